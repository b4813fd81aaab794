// Whole agent runs in a real application process (the product's start-up with a command that starts a
// run, tests/programs/agent_loop_app) against the scripted gateway program: the main road through file
// tools, plan and a question, approvals, steering, cancellation, the records on disk, and a run killed
// inside a side-effect call that the restarted product lists and discards.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "support/headless.h"
#include "support/scripted_gateway.h"
#include "support/test_files.h"

namespace {

using oxv::Json;
using oxv::testing::HeadlessApp;
namespace script = oxv::testing::gateway_script;

// The scripted gateway program serving one script, with its requests recorded in a file.
class E2eGateway {
 public:
  // The members are initialised in the order they are declared, not as written here, so record_ is
  // ready when program_ receives it. The script file is written while the arguments are built,
  // before the program starts.
  E2eGateway(const oxv::testing::TempHome& home, const Json& replies)
      : record_(home.root() / "requests.jsonl"), program_(OXV_BINARY_DIR "/tests/scripted_gateway",
                                                          e2e_script(home, replies), record_) {
    EXPECT_FALSE(program_.base_url().empty()) << "scripted_gateway did not start";
  }

  std::string env() const { return "OXVANTIS_GATEWAY_BASE_URL=" + program_.base_url(); }
  // The request bodies received so far.
  std::vector<Json> bodies() const {
    std::vector<Json> out;
    std::ifstream in(record_);
    // Each recorded line is a JSON object whose "body" is itself JSON text in a string, hence the
    // two parses. If the file can't be opened the loop doesn't run and the result is empty.
    for (std::string line; std::getline(in, line);) out.push_back(Json::parse(Json::parse(line)["body"].get<std::string>()));
    return out;
  }

 private:
  // Static because it runs while the members are still being initialised and must not depend on
  // them.
  static std::filesystem::path e2e_script(const oxv::testing::TempHome& home, const Json& replies) {
    const auto path = home.root() / "script.json";
    oxv::testing::write_file(path, oxv::json::compact(Json{{"replies", replies}}));
    return path;
  }

  // Must stay above program_, whose construction uses this path.
  std::filesystem::path record_;
  oxv::testing::ScriptedGatewayProgram program_;
};

// Builds one streamed reply holding a tool call per pair. Ids are the prefix plus the position, so
// prefix "w" gives "w0"; a separate prefix for each step keeps the ids of one run distinct.
Json e2e_calls(const std::vector<std::pair<std::string, Json>>& calls, const std::string& prefix = "c") {
  std::vector<Json> lists;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    lists.push_back(script::tool_call_events(i, prefix + std::to_string(i), calls[i].first,
                                             {oxv::json::compact(calls[i].second)}));
  }
  return script::tool_call_stream(lists);
}

// A stream with its usage and pauses; without an end it can be followed by more events.
script::StreamOptions e2e_stream_options(Json usage, int delay_ms = 0, bool ends = true) {
  script::StreamOptions options;
  options.usage = std::move(usage);
  options.delay_ms = delay_ms;
  // Leaving out both the finish reason and the end marker keeps the reply open, so a caller can
  // append events to it and the client still reads them as one stream.
  if (!ends) {
    options.finish_reason = nullptr;
    options.done = false;
  }
  return options;
}

// One application with its gateway and home. Members are destroyed in reverse order, so the
// application goes first, then the gateway, and the home directory both of them work in goes last.
// The workspace path is built from home and so has to follow it.
struct E2eRun {
  oxv::testing::TempHome home;
  std::filesystem::path workspace = home.root() / "ws";
  std::unique_ptr<E2eGateway> gateway;
  std::unique_ptr<HeadlessApp> app;

  explicit E2eRun(const Json& replies) {
    oxv::testing::write_file(workspace / "a.txt", "alpha\n");
    gateway = std::make_unique<E2eGateway>(home, replies);
    oxv::testing::HeadlessAppOptions options;
    options.program = OXV_BINARY_DIR "/tests/agent_loop_app";
    options.home = &home;
    // With one attempt per request the recorded bodies match the model steps one to one, which the
    // tests rely on when they pick a body by index.
    options.env = {gateway->env(), "OXVANTIS_AGENT_GATEWAY_RETRY_DELAY_MS=0", "OXVANTIS_AGENT_GATEWAY_MAX_ATTEMPTS=1"};
    app = std::make_unique<HeadlessApp>(options);
  }

  std::string start(const std::string& prompt) {
    // The session id is fixed, so the runs of a test share a session; a test waits for done()
    // before it starts the next run. A reply that is no string becomes an empty id, which the
    // later run id checks then report.
    Json id = app->ok("fixture_run", {{"prompt", prompt}, {"sessionId", "ses_e2e"}, {"workspace", workspace.string()}});
    return id.is_string() ? id.get<std::string>() : "";
  }
  // Waits until the run has streamed some text.
  void first_delta(const std::string& run_id) {
    auto line = app->wait_line(
        [&](const Json& l) { return l.value("event", "") == "agent://delta" && l["payload"].value("run_id", "") == run_id; },
        "a delta of " + run_id);
    EXPECT_TRUE(line.has_value());
  }
  Json done(const std::string& run_id) {
    Json done = app->wait_event_payload("fixture://run_done");
    EXPECT_EQ(done["run_id"], run_id);
    // The payload is a non-const Json, so a missing outcome is reported here and then returned as
    // null.
    EXPECT_TRUE(done.contains("outcome")) << done;
    return done["outcome"];
  }
};

TEST(RunLoopEndToEnd, FilesPlanAndQuestion) {
  E2eRun r(Json::array({
      e2e_calls({{"list", {{"path", "."}}}, {"read", {{"path", "a.txt"}}}}),
      e2e_calls({{"write", {{"path", "out.txt"}, {"content", "hello"}}}}, "w"),
      e2e_calls({{"plan", Json::parse(R"({"steps":[{"title":"整理文件","status":"done"}]})")}}, "p"),
      e2e_calls({{"ask_user_question", Json::parse(R"({"questions":[{"question":"用哪种格式？","options":[{"label":"A"},{"label":"B"}]}]})")}}, "q"),
      script::text_stream({"已", "完成"}, e2e_stream_options(Json{{"total_tokens", 3}})),
  }));
  const std::string run_id = r.start("整理工作区");
  const Json question = r.app->wait_event_payload("agent://question");
  EXPECT_EQ(question["run_id"], run_id);
  const std::string item = question["questions"][0]["id"];
  // Two ids are in play: the request id names the whole question card, the item id names one
  // question in it. The run stays at this step until the answer arrives.
  EXPECT_EQ(r.app->ok("agent_answer_question",
                      {{"requestId", question["id"]}, {"answers", {{{"id", item}, {"selected", {"A"}}}}}}),
            true);
  const Json outcome = r.done(run_id);
  EXPECT_EQ(outcome["reply"], "已完成");
  EXPECT_EQ(outcome["stopped_reason"], "finished");
  EXPECT_EQ(outcome["steps_used"], 5);
  EXPECT_EQ(outcome["final_plan"], Json::parse(R"([{"title":"整理文件","status":"done"}])"));
  EXPECT_EQ(oxv::testing::read_file(r.workspace / "out.txt"), "hello");

  // The run's events in order (deltas aside), each stamped with the run.
  std::vector<std::string> names;
  std::string streamed;
  for (const auto& line : r.app->events()) {
    const std::string name = line["event"];
    if (!name.starts_with("agent://")) continue;
    EXPECT_EQ(line["payload"]["run_id"], run_id) << name;
    if (name == "agent://delta") {
      streamed += line["payload"]["text"].get<std::string>();
      continue;
    }
    // These events are checked for their run id but kept out of the order, so the expected list
    // holds wherever they fall.
    if (name == "agent://file_change") continue;
    names.push_back(name);
  }
  EXPECT_EQ(streamed, "已完成");
  const std::vector<std::string> step = {"agent://pre-step", "agent://step"};
  // The opening events of a tool that reports an event of its own between its call and its result,
  // as the plan and the question do.
  auto frame = [](const std::string& tool_event) {
    return std::vector<std::string>{"agent://tools/pre-execute", "agent://tool_call", tool_event};
  };
  const std::vector<std::string> finish = {"agent://tools/post-execute", "agent://tool_result", "agent://tools/result"};
  std::vector<std::string> expected;
  auto add = [&](const std::vector<std::string>& part) { expected.insert(expected.end(), part.begin(), part.end()); };
  add(step);
  // The list and read calls of the first step both open before either one finishes, so two
  // openings are followed by two endings instead of alternating.
  add({"agent://tools/pre-execute", "agent://tool_call", "agent://tools/pre-execute", "agent://tool_call"});
  add(finish);
  add(finish);
  add(step);
  add({"agent://tools/pre-execute", "agent://tool_call"});
  add(finish);
  add(step);
  add(frame("agent://plan"));
  add(finish);
  add(step);
  add(frame("agent://question"));
  add({"agent://question_settled"});
  add(finish);
  add(step);
  add({"agent://text"});
  EXPECT_EQ(names, expected);

  // The question's answer reached the model; the records are on disk.
  const auto bodies = r.gateway->bodies();
  // Five steps make five requests. The question was asked in the fourth, so its answer is the last
  // message of the fifth, bodies[4].
  ASSERT_EQ(bodies.size(), 5u);
  EXPECT_NE(oxv::json::compact(bodies[4]["messages"].back()).find("answered"), std::string::npos);
  // The application is quit before its files are read, so nothing is still writing to them.
  EXPECT_EQ(r.app->quit().code, 0);
  const auto app_home = r.home.app_home();
  auto journal = oxv::json::parse(oxv::testing::read_file(app_home / "agent-runs" / (run_id + ".json")));
  ASSERT_TRUE(journal);
  EXPECT_EQ((*journal)["status"], "finished");
  const std::string audit =
      oxv::testing::read_file(app_home / "office" / "audit" / "prj_fixture" / "runs" / (run_id + ".audit.jsonl"));
  // Records take one line each, so the newlines count them: 2 + 2 * 5 = 12. This script has five
  // steps and also five tool calls, so a change to either number needs a look at this sum.
  EXPECT_EQ(std::count(audit.begin(), audit.end(), '\n'), 2 + 2 * 5);
  EXPECT_NE(audit.find(R"("kind":"run_finished")"), std::string::npos);
}

TEST(RunLoopEndToEnd, ApprovalSteerAndCancel) {
  // The slow reply of step 1 streams while the steering message arrives; it lands in step 2.
  Json slow = script::text_stream({"想", "一", "想"}, e2e_stream_options(nullptr, 300, false));
  const Json call = e2e_calls({{"list", {{"path", "."}}}});
  // The call's events follow the three text pieces in the same reply. That gives step 1 both slow
  // text to steer into and a tool call that makes a second step necessary.
  for (const auto& event : call["events"]) slow["events"].push_back(event);
  // Three runs share these five replies in order: the first run takes two, the second two and the
  // third one. Adding a step to a run shifts the replies of the runs after it.
  E2eRun r(Json::array({
      e2e_calls({{"fixture_confirm", {{"detail", "删除旧文件"}}}}),
      script::text_stream({"确认过了"}),
      slow,
      script::text_stream({"看到了 b"}),
      script::text_stream({"写到", "一半", "还没完", "不会", "发出"}, e2e_stream_options(nullptr, 300)),
  }));

  std::string run_id = r.start("确认后继续");
  const Json card = r.app->wait_event_payload("agent://approval");
  EXPECT_EQ(card["detail"], "删除旧文件");
  EXPECT_EQ(r.app->ok("agent_approve", {{"requestId", card["id"]}, {"decision", "approve"}}), true);
  Json outcome = r.done(run_id);
  EXPECT_EQ(outcome["transcript"][1]["content"], "confirmed");
  EXPECT_EQ(outcome["reply"], "确认过了");

  run_id = r.start("看看目录");
  // Steering is sent after the first delta, so step 1 is known to be streaming and its request has
  // already gone out without the new message.
  r.first_delta(run_id);
  EXPECT_FALSE(r.app->ok("agent_steer", {{"runId", run_id}, {"content", "顺便看看 b"}}).is_null());
  outcome = r.done(run_id);
  EXPECT_EQ(outcome["reply"], "看到了 b");
  const Json steered = r.app->wait_event_payload("agent://steered");
  EXPECT_EQ(steered["step"], 2);
  EXPECT_EQ(steered["content"], "顺便看看 b");
  std::vector<std::string> roles;
  for (const auto& m : outcome["transcript"]) roles.push_back(m["role"]);
  // The steering message comes after the tool's answer, so a call and its answer stay next to each
  // other.
  EXPECT_EQ(roles, (std::vector<std::string>{"assistant", "tool", "user", "assistant"}));
  // Bodies are counted over all runs: two from the approval run, then this run's two, so index 3
  // is its second step.
  EXPECT_EQ(r.gateway->bodies()[3]["messages"].back()["content"], "顺便看看 b");

  run_id = r.start("写一篇");
  r.first_delta(run_id);
  EXPECT_TRUE(r.app->ok("agent_cancel", {{"runId", run_id}}).is_null());
  outcome = r.done(run_id);
  EXPECT_EQ(outcome["stopped_reason"], "cancelled");
  // How many pieces arrive before the cancel takes effect depends on timing, so the check asks for
  // the first piece at the start and the last piece to be absent.
  EXPECT_TRUE(outcome["reply"].get<std::string>().starts_with("写到")) << outcome["reply"];
  EXPECT_EQ(outcome["reply"].get<std::string>().find("发出"), std::string::npos);
}

TEST(RunLoopEndToEnd, KilledRunIsResumableUntilDiscarded) {
  E2eRun r(Json::array({e2e_calls({{"list", {{"path", "."}}}, {"fixture_side_effect", Json::object()}})}));
  const std::string run_id = r.start("改一改");
  r.app->wait_line(
      [&](const Json& line) {
        return line.value("event", "") == "agent://tool_call" && line["payload"]["name"] == "fixture_side_effect";
      },
      "the side-effect call");
  // The tool_call event doesn't prove that the tool has begun its work; the marker file does. The
  // wait is at most 500 * 10 ms = 5 s, after which the test goes on to the kill.
  for (int i = 0; i < 500 && !std::filesystem::exists(r.workspace / "side-effect.started"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  r.app->kill();
  // The old process has to be gone before another one opens the same home.
  r.app->wait_exit();

  // The product, restarted in the same home, lists the run with its unfinished side effect.
  oxv::testing::HeadlessAppOptions options;
  // No program is named, unlike in E2eRun, so the default one starts. It borrows the home of r,
  // which was declared earlier and therefore outlives it.
  options.home = &r.home;
  HeadlessApp product(options);
  const Json listed = product.ok("agent_runs_resumable");
  ASSERT_EQ(listed.size(), 1u) << listed;
  EXPECT_EQ(listed[0]["run_id"], run_id);
  // The list call from the same reply isn't named, because it changes nothing.
  EXPECT_EQ(listed[0]["pending_side_effects"], Json::array({"fixture_side_effect"}));
  EXPECT_EQ(listed[0]["prompt_preview"], "改一改");
  EXPECT_TRUE(product.ok("agent_run_discard", {{"runId", run_id}}).is_null());
  EXPECT_EQ(product.ok("agent_runs_resumable"), Json::array());
}

}  // namespace
