// The agent-run job around a run engine of the test's own: a run that ends well stores its turn and
// releases the queue; a message batch that cannot be written and an engine that throws each end as a
// stated error with the failure recorded, the queue paused and "agent://done" sent. With the product's
// engine and the loopback gateway: a cancel while the long session's history is being summarised ends
// the run as cancelled without waiting for the summary, and the system prompt of a deck run carries the
// office guidance whichever agent runs it.
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "agent/run/run_registry.h"
#include "common/settings.h"
#include "main/agent_run_worker.h"
#include "office_store/compaction.h"
#include "office_store/message.h"
#include "office_store/queue.h"
#include "office_store/session.h"
#include "office_store/store.h"
#include "office_store/task.h"
#include "support/recording_app.h"
#include "support/scripted_gateway.h"
#include "support/temp_home.h"

namespace {

using oxv::Json;

// Each test builds a job with input(), hands it to main_app::agent_run_job, then reads the outcome
// through done() and only_task(). The session, the run registry and the recording app live in the
// fixture, so what the job leaves behind can still be examined after the job input has been moved
// away.
class AgentRunJobTest : public ::testing::Test {
 protected:
  // GoogleTest's ASSERT macros return from the enclosing function and cannot be used in a
  // constructor, so a failed session creation is recorded with EXPECT and session_id_ stays empty.
  AgentRunJobTest() {
    env_.set("OXVANTIS_SESSION_TOKEN", "tok-job-test-0123456789");
    env_.set("OXVANTIS_SESSION_TOKEN_EXPIRES_AT", std::nullopt);
    app_.windows["main"] = {};
    auto session = office_store::office_session_create_for_agent(std::nullopt, std::nullopt, "agent", true, true,
                                                                 "com.oxvantis.agent.general");
    EXPECT_TRUE(session) << session.error();
    session_id_ = session ? session->id : "";
  }
  // The hook is set through a free function and is not owned by the fixture. Clearing it here
  // keeps a fault installed by one test from failing writes in the next one.
  ~AgentRunJobTest() override { office_store::set_write_fault_hook({}); }

  // The run is opened in runs_ before the job is built, so the job's run id and cancel handle come
  // from the same ticket. That is what lets a test call runs_->cancel or runs_->status with
  // in.identity.run_id and reach this very run. An empty engine is accepted, and two tests below
  // pass one.
  main_app::AgentRunJobInput input(main_app::AgentRunEngine engine) {
    agent_records::run::RunSpec spec;
    spec.scope.session_id = session_id_;
    spec.max_steps = 4;
    auto ticket = runs_->try_begin_root(spec, std::nullopt);
    EXPECT_TRUE(ticket) << ticket.error();
    main_app::AgentRunJobInput in;
    in.app = &app_;
    in.orc = std::make_shared<const orchestrator::Orchestrator>(
        orchestrator::Orchestrator::app_options(home_.root() / "logs"));
    in.prompt = "整理一下";
    in.approval_mode = agent::registry::AgentMode::automatic;
    in.session_id = session_id_;
    in.model = "m1";
    in.reasoning_effort = "medium";
    in.agent_id = "com.oxvantis.agent.general";
    in.identity.run_id = ticket->run_id;
    in.identity.session_id = session_id_;
    // A root run is its own root, so both ids come from the ticket.
    in.identity.root_run_id = ticket->run_id;
    in.cancel = ticket->cancel;
    in.runs = runs_;
    in.engine = std::move(engine);
    return in;
  }

  static agent::AgentOutcome finished(std::string reply) {
    agent::AgentOutcome outcome;
    // The reply is copied here and moved into the transcript two lines down. Swapping the two
    // steps could leave outcome.reply without its text. The single transcript message is what the
    // stored transcript_len of 1 counts.
    outcome.reply = reply;
    outcome.steps_used = 1;
    outcome.transcript = {agent_records::message::AgentMessage::assistant_text(std::move(reply))};
    return outcome;
  }

  // Waits for the event and expects exactly one, so it suits a test that runs a single job. If
  // none arrived the failure is recorded and a null value is returned.
  Json done() {
    auto events = app_.wait_events("agent://done");
    EXPECT_EQ(events.size(), 1u);
    return events.empty() ? Json() : events.front().payload;
  }
  // A store error or an empty list yields a default record after the failure is recorded. With
  // more than one task the check also fails, but the first task is still returned.
  office_store::TaskRecord only_task() {
    auto tasks = office_store::office_tasks(session_id_);
    EXPECT_TRUE(tasks && tasks->size() == 1u);
    return tasks && !tasks->empty() ? tasks->front() : office_store::TaskRecord{};
  }

  // Members are destroyed in reverse order of declaration, so the home outlives the overrides, the
  // app and the registry declared after it.
  oxv::testing::TempHome home_;
  oxv::settings::ScopedOverrides env_;
  oxv::testing::RecordingApp app_;
  std::shared_ptr<agent::run::RunRegistry> runs_ = std::make_shared<agent::run::RunRegistry>();
  std::string session_id_;
};

TEST_F(AgentRunJobTest, FinishedRunStoresTheTurn) {
  // With a message waiting, the check at the end that the queue is not paused is made on a queue
  // that has something to release.
  ASSERT_TRUE(office_store::office_queue_enqueue(session_id_, "下一个", std::nullopt));
  auto in = input([](agent::RunRequest request) -> oxv::Result<agent::AgentOutcome> {
    EXPECT_EQ(request.account_token, "tok-job-test-0123456789");
    return finished("好了");
  });
  // The id is copied first because in is moved into the job on the next line.
  const std::string run_id = in.identity.run_id;
  main_app::agent_run_job(std::move(in));
  const Json payload = done();
  EXPECT_EQ(payload["reply"], "好了");
  EXPECT_EQ(payload["stopped_reason"], "finished");
  EXPECT_EQ(payload["completion_state"], "complete");
  EXPECT_EQ(payload["run_id"], run_id);
  EXPECT_EQ(payload["start_seq"], 0);
  // end_seq is one past the last message. The turn stores three messages with seq 0, 1 and 2 (the
  // prompt, the assistant's reply and the result card), so the range runs from 0 to 3.
  EXPECT_EQ(payload["end_seq"], 3);
  EXPECT_TRUE(payload["turn_meta"].is_object());
  const auto task = only_task();
  EXPECT_EQ(task.status, "success");
  EXPECT_EQ(task.meta->at("transcript_len"), 1);
  EXPECT_EQ(task.meta->at("artifact_count"), 0);
  auto messages = office_store::office_messages(session_id_);
  ASSERT_TRUE(messages && messages->size() == 3u);
  EXPECT_TRUE((*messages)[0].to_model);
  EXPECT_EQ((*messages)[2].display->at("kind"), "agent_result");
  EXPECT_FALSE(office_store::office_queue_get(session_id_)->paused);
  EXPECT_EQ(runs_->status(run_id)->status, agent_records::run::RunStatus::finished);
}

TEST_F(AgentRunJobTest, MessageWriteFaultIsAPersistenceFailure) {
  // Just the writes that land directly in this session's message directory fail. Task records are
  // kept elsewhere and can still be written, which is how the failure itself gets recorded. The
  // directory is captured by value because the hook is kept after this statement ends.
  office_store::set_write_fault_hook([dir = office_store::message_dir(session_id_)](const std::filesystem::path& target) -> oxv::Status {
    if (target.parent_path() == dir) return oxv::fail("disk full");
    return {};
  });
  main_app::agent_run_job(input([](agent::RunRequest) -> oxv::Result<agent::AgentOutcome> { return finished("好了"); }));
  const Json payload = done();
  EXPECT_TRUE(payload["error"].get<std::string>().starts_with("agent_terminal_persistence_failed: messages: "))
      << payload;
  EXPECT_EQ(payload["error_code"], "agent_terminal_persistence_failed");
  EXPECT_EQ(payload["persistence_failed"], true);
  const auto task = only_task();
  EXPECT_EQ(task.status, "error");
  EXPECT_EQ(task.meta->at("stopped_reason"), "error");
  // The two reasons differ on purpose: stopped_reason tells how the turn ended once storing
  // failed, while agent_stopped_reason keeps what the engine had reported before that.
  EXPECT_EQ(task.meta->at("agent_stopped_reason"), "finished");
  EXPECT_EQ(task.meta->at("persistence_stage"), "messages");
}

TEST_F(AgentRunJobTest, ThrowingEngineEndsWithTheCrashText) {
  ASSERT_TRUE(office_store::office_queue_enqueue(session_id_, "下一个", std::nullopt));
  main_app::agent_run_job(input([](agent::RunRequest) -> oxv::Result<agent::AgentOutcome> {
    throw std::runtime_error("boom");
  }));
  const Json payload = done();
  // The exception's own text, "boom", does not reach the event; the fixed crash text takes its
  // place.
  EXPECT_EQ(payload["error"], std::string(main_app::kWorkerPanicked));
  EXPECT_EQ(payload["reply"], "");
  EXPECT_EQ(payload["steps_used"], 0);
  // A crash is not a persistence failure, so the payload carries no code.
  EXPECT_FALSE(payload.contains("error_code"));
  EXPECT_EQ(only_task().status, "error");
  const auto queue = office_store::office_queue_get(session_id_);
  EXPECT_TRUE(queue->paused);
  EXPECT_EQ(queue->pause_reason, "上一轮任务执行出错，排队消息已自动暂停");
}

TEST_F(AgentRunJobTest, CancelDuringTheHistorySummaryEndsTheRunCancelled) {
  oxv::testing::ScriptedGateway gateway;
  env_.set("OXVANTIS_GATEWAY_BASE_URL", gateway.base_url());
  env_.set("OXVANTIS_AGENT_GATEWAY_RETRY_DELAY_MS", "0");
  // With one attempt per call, a second request at the gateway could not be a retry of the
  // summary, which gives the count of 1 below its meaning.
  env_.set("OXVANTIS_AGENT_GATEWAY_MAX_ATTEMPTS", "1");
  // The summary request stalls for a minute; any other request would be the run's own model call.
  Json summary = Json{{"body_contains", "你在压缩一段较早的对话历史"},
                      {"delay_ms", 60000},
                      {"json", {{"choices", {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", "新摘要"}}}}}}}}};
  gateway.push(summary);
  // This answer is there to be left unused. If the run went on to its model call after the cancel,
  // the call would succeed and show up as a second request.
  gateway.push(Json{{"json", {{"choices", {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", "不该回答"}}}}}}}}});

  // Two older messages that no longer fit the history window, and a summary that covers only one.
  const std::string long_text(13000, 'L');
  std::vector<office_store::StoredMessageInput> older;
  for (auto m : {agent_records::message::AgentMessage::user(long_text), agent_records::message::AgentMessage::assistant_text("ok"),
                 agent_records::message::AgentMessage::user(long_text)}) {
    older.push_back({true, true, std::nullopt, m});
  }
  ASSERT_TRUE(office_store::office_messages_append_batch(session_id_, older));
  // The messages have seq 0, 1 and 2. The stored summary reaches up to 2, so the second long text
  // is still uncovered and the run has to ask for a new summary.
  ASSERT_TRUE(office_store::office_compaction_put(session_id_, "旧摘要", 2));
  const auto before = office_store::office_compaction_get(session_id_);

  auto in = input(nullptr);
  in.workspace = (home_.root() / "ws").string();
  const std::string run_id = in.identity.run_id;
  // Waiting for the first request places the cancel inside the stalled summary and not before it.
  // The locals are captured by reference, so the thread must be joined before the test returns.
  std::thread canceller([&] {
    gateway.wait_requests(1, std::chrono::seconds(30));
    runs_->cancel(run_id);
  });
  const auto started = std::chrono::steady_clock::now();
  main_app::agent_run_job(std::move(in));
  const Json payload = done();
  // The time is taken before the join, so it measures the job and its event alone.
  const auto waited = std::chrono::steady_clock::now() - started;
  canceller.join();

  // The bound sits between the canceller's 30 second wait limit and the 60 second stall. A job
  // that sat out the summary would take at least 60 seconds and fail here.
  EXPECT_LT(waited, std::chrono::seconds(40));
  EXPECT_EQ(payload["stopped_reason"], "cancelled") << payload;
  EXPECT_EQ(payload["completion_state"], "incomplete");
  EXPECT_EQ(only_task().status, "cancelled");
  EXPECT_EQ(gateway.request_count(), 1u);
  // A cancelled summary must leave the stored one as it was, so the record is compared with the
  // copy taken before the run.
  EXPECT_EQ(office_store::office_compaction_get(session_id_), before);
}

// The system prompt the gateway got first in a run; empty when the run asked nothing.
std::string arj_system_prompt(const oxv::testing::ScriptedGateway& gateway, std::size_t request_index) {
  const auto requests = gateway.requests();
  // An index past the end means the run sent no request, and the caller gets an empty string.
  if (request_index >= requests.size()) return {};
  const Json body = requests[request_index].json();
  if (!body.contains("messages") || body["messages"].empty()) return {};
  const Json& first = body["messages"][0];
  // Content that is not a plain string, or a first message with another role, also gives an empty
  // string.
  return first.value("role", "") == "system" && first["content"].is_string() ? first["content"].get<std::string>() : "";
}

// Counts matches that do not overlap, since each search resumes after the previous match: "aa" is
// found twice in "aaaa". The part must not be empty, or the position would not move on.
std::size_t arj_count(const std::string& text, std::string_view part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// Every agent the worker runs gets the presentation guidance when its prompt asks for a deck or the
// desktop has a selection, the built-in PPT agent (no primary agent) included; the selection follows
// the guidance, and a primary agent gets the guidance once, not again from the run loop.
TEST_F(AgentRunJobTest, DeckRunsGetTheOfficeGuidance) {
  oxv::testing::ScriptedGateway gateway;
  env_.set("OXVANTIS_GATEWAY_BASE_URL", gateway.base_url());
  env_.set("OXVANTIS_AGENT_GATEWAY_RETRY_DELAY_MS", "0");
  env_.set("OXVANTIS_AGENT_GATEWAY_MAX_ATTEMPTS", "1");
  constexpr std::string_view kGuidance = "# 中国大陆简中 PPT 成稿知识";
  constexpr std::string_view kSelection = "# 当前工作区选区";
  const std::string deck_prompt = "做一份季度经营汇报 PPT";
  const Json canvas = {{"current_slide", {{"index", 0}}}};
  // The rows separate the two triggers. A deck prompt without a canvas brings the guidance alone,
  // a plain prompt with a canvas brings both sections, and a plain prompt without a canvas brings
  // neither.
  struct Case {
    std::string agent;
    std::string prompt;
    std::optional<Json> canvas;
    bool guidance;
    bool selection;
  } cases[] = {
      {"com.oxvantis.agent.ppt", deck_prompt, std::nullopt, true, false},
      {"com.oxvantis.agent.ppt", "整理一下", canvas, true, true},
      {"com.oxvantis.agent.ppt", "整理一下", std::nullopt, false, false},
      {"com.oxvantis.agent.general", deck_prompt, std::nullopt, true, false},
      {"com.oxvantis.agent.general", "整理一下", canvas, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.agent + " " + c.prompt);
    gateway.push(oxv::testing::gateway_script::text_stream({"好"}));
    // One gateway serves all the cases and its request list keeps growing. The count taken before
    // the run is therefore the index of this run's first request.
    const std::size_t first = gateway.request_count();
    auto in = input(nullptr);
    in.workspace = (home_.root() / "ws").string();
    in.agent_id = c.agent;
    in.prompt = c.prompt;
    in.canvas_context = c.canvas;
    main_app::agent_run_job(std::move(in));
    const std::string system = arj_system_prompt(gateway, first);
    // Without this check the case that expects neither section would also pass on a run that sent
    // no system prompt at all.
    ASSERT_FALSE(system.empty());
    // An exact count is compared, not mere presence, so guidance added a second time fails the
    // test.
    EXPECT_EQ(arj_count(system, kGuidance), c.guidance ? 1u : 0u);
    EXPECT_EQ(arj_count(system, kSelection), c.selection ? 1u : 0u);
    if (c.guidance && c.selection) {
      EXPECT_LT(system.find(kGuidance), system.find(kSelection));
    }
  }
}

// "agent://done" names a persistence failure by the flag the worker set, not by the error's words.
TEST(AgentDonePayload, ErrorCodeFollowsThePersistenceFlag) {
  // "gateway read failed: reset" appears with the flag both on and off, and the persistence prefix
  // appears with it off. A payload built by looking at the text would fail one of these rows.
  struct Case { std::string text; bool persistence_failed; bool coded; } cases[] = {
      {"agent_terminal_persistence_failed: task: disk full", true, true},
      {"gateway read failed: reset", true, true},
      {"agent_terminal_persistence_failed: quoted by the model", false, false},
      {"gateway read failed: reset", false, false},
  };
  for (const auto& c : cases) {
    const main_app::AgentRunOutcome outcome = std::unexpected(main_app::AgentRunFailure(c.text, c.persistence_failed));
    const Json payload = main_app::agent_done_payload(outcome);
    EXPECT_EQ(payload["error"], c.text);
    EXPECT_EQ(payload.contains("error_code"), c.coded) << c.text;
    // Both keys appear together or not at all.
    EXPECT_EQ(payload.contains("persistence_failed"), c.coded) << c.text;
    if (c.coded) {
      EXPECT_EQ(payload["error_code"], "agent_terminal_persistence_failed");
    }
  }
}

}  // namespace
