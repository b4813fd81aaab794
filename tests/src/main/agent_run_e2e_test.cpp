// "agent_run" through `oxvantis --headless`, signed in, with the scripted gateway program as the model
// gateway and an in-process stand-in serving the model catalog: the main road (write, bash, answer,
// stored turn, "agent://done"), cancellation with an approval card open, a failing gateway, a run
// without a session, reference material outside the workspace, the refusals of bad input, two runs
// racing for one session, runs whose process ended under them (killed, or quit) and what the next
// start keeps of them, a command trying to read the program's memory, and the end of input (finishing what was asked, cancelling cards nobody can
// answer) against the quit item and SIGTERM (at once).
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "run_records/turn_snapshot.h"
#include "support/headless.h"
#include "support/office_docs.h"
#include "support/process_probe.h"
#include "support/scripted_gateway.h"
#include "support/test_files.h"

namespace {

using oxv::Json;
using oxv::testing::HeadlessApp;
namespace fs = std::filesystem;
namespace script = oxv::testing::gateway_script;

constexpr const char* kArToken = "tok-agent-run-E2E-77";
constexpr const char* kArCatalogPath = "/api/oxvantis/model-catalog";

Json ar_catalog() {
  Json models = Json::array();
  for (auto [id, enabled] : {std::pair{"m1", true}, {"m-off", false}}) {
    models.push_back({{"id", id}, {"label", id}, {"description", "d"}, {"enabled", enabled},
                      {"is_default", std::string(id) == "m1"}});
  }
  return {{"schema_version", "1.0.0"}, {"catalog_version", "c1"}, {"price_version", "p1"}, {"generated_at", 1},
          {"default_model_id", "m1"},   {"models", models}};
}

Json ar_calls(const std::vector<std::pair<std::string, Json>>& calls, const std::string& prefix) {
  std::vector<Json> lists;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    lists.push_back(script::tool_call_events(i, prefix + std::to_string(i), calls[i].first,
                                             {oxv::json::compact(calls[i].second)}));
  }
  return script::tool_call_stream(lists);
}

// One product process with its gateway program and catalog stand-in.
struct ArRun {
  oxv::testing::TempHome home;
  fs::path workspace = home.root() / "ws";
  fs::path record = home.root() / "requests.jsonl";
  oxv::testing::ScriptedGateway catalog;
  std::unique_ptr<oxv::testing::ScriptedGatewayProgram> gateway;
  std::unique_ptr<HeadlessApp> app;
  oxv::testing::HeadlessAppOptions options;

  explicit ArRun(const Json& replies, bool signed_in = true) {
    fs::create_directories(workspace);
    catalog.push(Json{{"path", kArCatalogPath}, {"json", ar_catalog()}, {"times", 100}});
    const fs::path script_path = home.root() / "script.json";
    oxv::testing::write_file(script_path, oxv::json::compact(Json{{"replies", replies}}));
    gateway = std::make_unique<oxv::testing::ScriptedGatewayProgram>(OXV_BINARY_DIR "/tests/scripted_gateway",
                                                                     script_path, record);
    options.home = &home;
    options.env = {"OXVANTIS_GATEWAY_BASE_URL=" + gateway->base_url(),
                   "OXVANTIS_MODEL_CATALOG_URL=http://127.0.0.1:" + std::to_string(catalog.port()) + kArCatalogPath,
                   "OXVANTIS_AGENT_GATEWAY_RETRY_DELAY_MS=0",
                   "OXVANTIS_AGENT_GATEWAY_MAX_ATTEMPTS=1",
                   "OXVANTIS_DEFAULT_MODEL=",
                   "OXV_CHAT_MODEL=",
                   "OXVANTIS_MODEL_CATALOG_SOURCE="};
    if (signed_in) options.env.push_back(std::string("OXVANTIS_SESSION_TOKEN=") + kArToken);
    app = std::make_unique<HeadlessApp>(options);
  }

  // The same home, gateway and environment in a fresh process, after the last one ended.
  void restart() {
    app.reset();
    app = std::make_unique<HeadlessApp>(options);
  }

  std::string session(bool write_and_shell = true) {
    Json created = app->ok("office_session_create", {{"mode", "agent"},
                                                     {"workspace", workspace.string()},
                                                     {"allowWrite", write_and_shell},
                                                     {"allowBash", write_and_shell}});
    return created.value("id", "");
  }
  std::string start(Json args) {
    Json reply = app->ok("agent_run", std::move(args));
    EXPECT_TRUE(reply.is_object() && reply.size() == 1u && reply.contains("run_id")) << reply;
    return reply.value("run_id", "");
  }
  Json done_approving(const std::string& run_id) { return app->done_approving(run_id); }
  Json done(const std::string& run_id) {
    auto line = app->wait_line(
        [&](const Json& l) { return l.value("event", "") == "agent://done" && l["payload"].value("run_id", "") == run_id; },
        "the end of " + run_id);
    return line ? (*line)["payload"] : Json();
  }
  std::vector<Json> requests() const { return oxv::testing::recorded_requests(record); }
  Json only_task(const std::string& session_id) {
    Json tasks = app->ok("office_tasks", {{"sessionId", session_id}});
    EXPECT_EQ(tasks.size(), 1u) << tasks;
    return tasks.empty() ? Json() : tasks[0];
  }
};

std::vector<std::string> ar_keys(const Json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

TEST(AgentRunEndToEnd, WriteThenBashThenAnswer) {
  ArRun r(Json::array({
      ar_calls({{"write", {{"path", "note.txt"}, {"content", "hello-e2e"}}}}, "w"),
      ar_calls({{"bash", {{"command", "cat note.txt"}}}}, "b"),
      script::text_stream({"文件", "已写好"}),
  }));
  const std::string session_id = r.session();
  ASSERT_FALSE(session_id.empty());
  r.app->ok("office_queue_enqueue", {{"sessionId", session_id}, {"text", "排队的下一条"}});

  const std::string run_id = r.start({{"prompt", "写一个文件再读出来"}, {"sessionId", session_id}});
  const Json done = r.done_approving(run_id);
  EXPECT_EQ(done["reply"], "文件已写好");
  EXPECT_EQ(done["steps_used"], 3);
  EXPECT_EQ(done["stopped_reason"], "finished");
  EXPECT_EQ(done["completion_state"], "complete");
  EXPECT_EQ(done["session_id"], session_id);
  for (const char* key : {"final_plan", "user_seq", "start_seq", "end_seq", "turn_meta"}) {
    EXPECT_TRUE(done.contains(key)) << key << " " << done;
  }
  EXPECT_EQ(oxv::testing::read_file(r.workspace / "note.txt"), "hello-e2e");

  // The stored turn: prompt, tool calls and results, the answer, the view-only result card.
  const Json messages = r.app->ok("office_messages", {{"sessionId", session_id}});
  ASSERT_GE(messages.size(), 6u) << messages;
  EXPECT_EQ(messages[0]["msg"]["role"], "user");
  EXPECT_EQ(messages[0]["msg"]["content"], "写一个文件再读出来");
  bool saw_cat = false;
  for (const auto& m : messages) {
    if (m["msg"]["role"] == "tool" && m["msg"].value("content", "").find("hello-e2e") != std::string::npos) saw_cat = true;
  }
  EXPECT_TRUE(saw_cat) << messages;
  const Json card = messages.back();
  EXPECT_EQ(card["to_model"], false);
  EXPECT_EQ(card["display"]["kind"], "agent_result");
  EXPECT_EQ(card["display"]["run_id"], run_id);
  EXPECT_TRUE(card["display"]["turn_meta"].is_object());

  // The turn's file changes come from the snapshots taken around the loop, and the start snapshot
  // takes the written file back.
  const Json turn = card["display"]["turn_meta"];
  EXPECT_EQ(turn["changed_files"], Json::array({{{"path", "note.txt"}, {"status", "added"}, {"added", 1},
                                                 {"deleted", 0}, {"is_binary", false}}}))
      << turn;
  EXPECT_EQ(turn["total_added"], 1);
  EXPECT_EQ(turn["start_snapshot"]["engine"], "cas_manifest");
  const std::string start_id = turn["start_snapshot"].value("id", ""), end_id = turn["end_snapshot"].value("id", "");
  auto details = run_records::turn_snapshot::diff_snapshot_details(r.workspace, start_id, end_id, std::nullopt);
  ASSERT_TRUE(details.has_value()) << details.error();
  ASSERT_EQ(details->size(), 1u);
  EXPECT_EQ((*details)[0].after_text, "hello-e2e");
  auto reverted = run_records::turn_snapshot::restore_paths_from_map(r.workspace, {{"note.txt", start_id}});
  ASSERT_TRUE(reverted.has_value()) << reverted.error();
  EXPECT_EQ(reverted->deleted, std::vector<std::string>{"note.txt"});
  EXPECT_FALSE(fs::exists(r.workspace / "note.txt"));

  const Json task = r.only_task(session_id);
  EXPECT_EQ(task["kind"], "agent_run");
  EXPECT_EQ(task["status"], "success");
  const std::vector<std::string> meta_keys = ar_keys(task["meta"]);
  const std::vector<std::string> head(meta_keys.begin(), meta_keys.begin() + 9);
  EXPECT_EQ(head, (std::vector<std::string>{"run_id", "approval_mode", "allow_write", "allow_bash", "allow_web",
                                            "model", "reasoning_effort", "workspace", "reference_count"}));
  const std::vector<std::string> tail(meta_keys.end() - 6, meta_keys.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"steps_used", "stopped_reason", "completion_state", "final_plan",
                                            "transcript_len", "artifact_count"}));
  EXPECT_EQ(r.app->ok("office_session_get", {{"sessionId", session_id}})["model"], "m1");

  // The queued prompt is still queued, not paused.
  const Json queue = r.app->ok("office_queue_get", {{"sessionId", session_id}});
  EXPECT_EQ(queue["items"].size(), 1u);
  EXPECT_EQ(queue["paused"], false);

  // What the gateway saw.
  const auto requests = r.requests();
  ASSERT_EQ(requests.size(), 3u);
  const Json first = requests[0];
  EXPECT_EQ(first["headers"].value("authorization", first["headers"].value("Authorization", "")),
            std::string("Bearer ") + kArToken);
  const Json body = Json::parse(first["body"].get<std::string>());
  EXPECT_EQ(body["model"], "m1");
  std::vector<std::string> tools;
  for (const auto& t : body["tools"]) tools.push_back(t["function"]["name"]);
  EXPECT_NE(std::find(tools.begin(), tools.end(), "write"), tools.end());
  EXPECT_NE(std::find(tools.begin(), tools.end(), "bash"), tools.end());
}

TEST(AgentRunEndToEnd, CancelWithCardOpenPausesTheQueue) {
  ArRun r(Json::array({ar_calls({{"bash", {{"command", "echo hi"}}}}, "b"), script::text_stream({"不会到这里"})}));
  const std::string session_id = r.session();
  r.app->ok("office_queue_enqueue", {{"sessionId", session_id}, {"text", "下一条"}});
  const std::string run_id = r.start({{"prompt", "运行一个命令"}, {"sessionId", session_id}});
  ASSERT_TRUE(r.app->wait_event("agent://approval"));
  r.app->ok("agent_cancel", {{"runId", run_id}});
  const Json done = r.done(run_id);
  EXPECT_EQ(done["stopped_reason"], "cancelled") << done;
  EXPECT_EQ(r.only_task(session_id)["status"], "cancelled");
  // The queue is paused before the front end hears of the end.
  std::optional<std::size_t> paused_at, done_at;
  const auto lines = r.app->lines();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string name = lines[i].value("event", "");
    if (name == "office://queue_updated" && lines[i]["payload"].value("paused", false) &&
        lines[i]["payload"].value("pause_reason", "") == "上一轮任务已手动停止，排队消息已自动暂停") {
      paused_at = i;
    }
    if (name == "agent://done") done_at = i;
  }
  ASSERT_TRUE(paused_at && done_at);
  EXPECT_LT(*paused_at, *done_at);
}

TEST(AgentRunEndToEnd, GatewayErrorEndsTheTaskInError) {
  ArRun r(Json::array({script::status(500, "upstream broke")}));
  const std::string session_id = r.session();
  r.app->ok("office_queue_enqueue", {{"sessionId", session_id}, {"text", "下一条"}});
  const std::string run_id = r.start({{"prompt", "你好"}, {"sessionId", session_id}});
  const Json done = r.done(run_id);
  EXPECT_EQ(done["stopped_reason"], "error") << done;
  EXPECT_EQ(r.only_task(session_id)["status"], "error");
  const Json queue = r.app->ok("office_queue_get", {{"sessionId", session_id}});
  EXPECT_EQ(queue["paused"], true);
  const std::string reason = queue.value("pause_reason", "");
  EXPECT_TRUE(reason == "上一轮任务执行出错，排队消息已自动暂停" || reason == "上一轮任务未完全结束，排队消息已自动暂停")
      << reason;
}

TEST(AgentRunEndToEnd, SessionlessRunStoresNothing) {
  ArRun r(Json::array({ar_calls({{"write", {{"path", "out.txt"}, {"content", "free"}}}}, "w"),
                       script::text_stream({"好"})}));
  const std::string run_id =
      r.start({{"prompt", "写文件"}, {"workspace", r.workspace.string()}, {"approvalMode", "full"}});
  const Json done = r.done_approving(run_id);
  EXPECT_EQ(done["reply"], "好");
  EXPECT_FALSE(done.contains("start_seq"));
  EXPECT_EQ(oxv::testing::read_file(r.workspace / "out.txt"), "free");
  EXPECT_EQ(r.app->ok("office_sessions", Json::object()).size(), 0u);
}

TEST(AgentRunEndToEnd, ReferenceOutsideTheWorkspaceIsReadable) {
  oxv::testing::TempHome probe;  // only for a path outside every workspace
  const fs::path outside = probe.root() / "refs" / "brief.md";
  oxv::testing::write_file(outside, "reference-body-42\n");
  ArRun r(Json::array({ar_calls({{"read", {{"path", outside.string()}}}}, "r"), script::text_stream({"读到了"})}));
  const std::string session_id = r.session();
  const Json entry = {{"id", "ref_1"}, {"session_id", session_id}, {"path", outside.string()}, {"kind", "text"},
                      {"purpose", "reference"}, {"title", "brief.md"}, {"summary", "简报"}, {"size_bytes", 18},
                      {"template_selected", false}, {"time", {{"created", 1}, {"updated", 1}}}};
  oxv::testing::write_file(r.home.app_home() / "office" / "reference" / session_id / "ref_1.json",
                           oxv::json::compact(entry));
  const std::string run_id = r.start({{"prompt", "看看参考资料"}, {"sessionId", session_id}});
  const Json done = r.done_approving(run_id);
  EXPECT_EQ(done["reply"], "读到了");
  const auto requests = r.requests();
  ASSERT_EQ(requests.size(), 2u);
  const std::string first_body = requests[0]["body"];
  EXPECT_NE(first_body.find("当前会话参考资料"), std::string::npos);
  EXPECT_NE(first_body.find(outside.string()), std::string::npos);
  EXPECT_NE(requests[1]["body"].get<std::string>().find("reference-body-42"), std::string::npos);
  EXPECT_EQ(r.only_task(session_id)["meta"]["reference_count"], 1);
}

TEST(AgentRunEndToEnd, BadInputStartsNothing) {
  ArRun r(Json::array({}));
  const std::string session_id = r.session();
  const fs::path file = r.home.root() / "a-file";
  oxv::testing::write_file(file, "x");
  struct Case {
    Json args;
    std::string error;
  } cases[] = {
      {Json::object(), "invalid args `prompt` for command `agent_run`: command agent_run missing required key prompt"},
      {{{"prompt", "   "}}, "prompt required"},
      {{{"prompt", "p"}, {"branchId", std::string(129, 'a')}}, "invalid branch_id"},
      {{{"prompt", "p"}, {"branchId", "a/b"}}, "invalid branch_id"},
      {{{"prompt", "p"}, {"sessionId", session_id}, {"parentRunId", "run_nope"}, {"agentId", "com.oxvantis.agent.general"},
        {"delegationBudget", {{"token_budget", 1}, {"cost_budget_micros", 1}, {"wall_time_budget_ms", 1}}}},
       "agent_parent_run_not_found"},
      {{{"prompt", "p"}, {"sessionId", session_id}, {"parentRunId", "run_x"}}, "delegated run requires agent_id"},
      {{{"prompt", "p"}, {"sessionId", "../etc"}}, "not_found"},
      {{{"prompt", "p"}, {"sessionId", "ses_unknown"}}, "not_found"},
      {{{"prompt", "p"}, {"workspace", file.string()}},
       "工作区路径不是目录：" + file.string() + "（请在会话设置里改为一个目录）"},
  };
  for (const auto& c : cases) EXPECT_EQ(r.app->err("agent_run", c.args), c.error) << c.args;
  const auto budget_error =
      r.app->err("agent_run", {{"prompt", "p"}, {"delegationBudget", {{"token_budget", 1}, {"cost_budget_micros", 0}}}});
  EXPECT_TRUE(budget_error.starts_with("invalid args `delegationBudget` for command `agent_run`: ")) << budget_error;
  EXPECT_EQ(r.app->ok("office_tasks", {{"sessionId", session_id}}).size(), 0u);
  EXPECT_EQ(r.app->ok("office_messages", {{"sessionId", session_id}}).size(), 0u);
  EXPECT_TRUE(r.requests().empty());

  ArRun signed_out(Json::array({}), false);
  EXPECT_THAT(signed_out.app->err("agent_run", {{"prompt", "p"}}),
              ::testing::StartsWith("not_authenticated; sign-in is not built: set OXVANTIS_SESSION_TOKEN"));
}

TEST(AgentRunEndToEnd, OneRunPerSession) {
  ArRun r(Json::array({ar_calls({{"bash", {{"command", "echo hi"}}}}, "b"), script::text_stream({"好"})}));
  const std::string session_id = r.session();
  // Both requests are in flight before either is answered.
  const Json first = r.app->send("agent_run", {{"prompt", "运行"}, {"sessionId", session_id}});
  const Json second = r.app->send("agent_run", {{"prompt", "也运行"}, {"sessionId", session_id}});
  const auto a = r.app->wait_reply(first);
  const auto b = r.app->wait_reply(second);
  ASSERT_NE(a.ok(), b.ok()) << a << " " << b;
  const auto& started = a.ok() ? a : b;
  const auto& refused = a.ok() ? b : a;
  EXPECT_EQ(refused.error(), "agent_run_already_active");
  const std::string run_id = started.value()["run_id"];
  const auto card = r.app->wait_event("agent://approval");
  ASSERT_TRUE(card);
  EXPECT_EQ(r.app->ok("agent_approve", {{"requestId", (*card)["payload"]["id"]}, {"decision", "approve"}}), true);
  EXPECT_EQ(r.done(run_id)["reply"], "好");
  EXPECT_EQ(r.app->ok("office_tasks", {{"sessionId", session_id}}).size(), 1u);
}

}  // namespace

namespace {

TEST(AgentRunEndToEnd, KilledWithCardOpenThenResumed) {
  ArRun r(Json::array({ar_calls({{"bash", {{"command", "echo first"}}}}, "b"), script::text_stream({"接着做完了"})}));
  const std::string session_id = r.session();
  const std::string run_id = r.start({{"prompt", "运行一个命令"}, {"sessionId", session_id}});
  ASSERT_TRUE(r.app->wait_event("agent://approval"));
  ::kill(r.app->pid(), SIGKILL);
  r.restart();
  EXPECT_EQ(r.only_task(session_id)["status"], "interrupted");

  // The journaled run goes on under a new id, from its journaled messages.
  const std::string resumed = r.start({{"prompt", "ignored"}, {"sessionId", session_id}, {"resumeRunId", run_id}});
  EXPECT_NE(resumed, run_id);
  const Json done = r.done_approving(resumed);
  EXPECT_EQ(done["reply"], "接着做完了") << done;
  const Json journal = Json::parse(oxv::testing::read_file(r.home.app_home() / "agent-runs" / (run_id + ".json")));
  EXPECT_EQ(journal["status"], "resumed");
  const auto requests = r.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[1]["body"].get<std::string>().find("运行一个命令"), std::string::npos);
}

}  // namespace

namespace {

// A run that completed a write and then waits on the model ends with the process; the next start gives
// the session what the run got through and the project its reported usage, and the run after it carries on.
TEST(AgentRunEndToEnd, AnEndedProcessLosesNoCompletedTurn) {
  struct Case {
    const char* name;
    bool kill;     // else the menu's quit
    bool resume;   // the next run resumes the journal, else it is a new prompt
  } cases[] = {{"kill -9", true, true}, {"quit", false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json write = ar_calls({{"write", {{"path", "note.txt"}, {"content", "kept"}}}}, "w");
    write["events"].insert(write["events"].end() - 1,
                           Json{{"data", {{"choices", Json::array()},
                                          {"usage", {{"prompt_tokens", 1000},
                                                     {"completion_tokens", 234},
                                                     {"total_tokens", 1234}}}}}});
    // The next run's reply serves only its own request (a resume's prompt starts "（恢复运行）"), so the
    // model call that never answers may have been sent or not when the process ended.
    Json next = script::text_stream({"接着做完了"});
    next["body_contains"] = c.resume ? "（恢复运行）" : "再写一个";
    ArRun r(Json::array({write, next, Json{{"delay_ms", 600000}, {"json", Json::object()}}}));
    const std::string session_id = r.session();
    r.app->ok("office_session_set_approval_mode", {{"sessionId", session_id}, {"mode", "full"}});
    const std::string run_id = r.start({{"prompt", "写一个文件"}, {"sessionId", session_id}});
    // The second step's model call is the one that never answers; the write is journaled before it.
    auto second_step = [](const Json& l) {
      return l.value("event", "") == "agent://step" && l["payload"].value("step", -1) == 1;
    };
    ASSERT_TRUE(r.app->wait_line(second_step, "the second step"));
    if (c.kill) {
      r.app->kill();
    } else {
      r.app->inject("menu", {{"id", "quit"}});
    }
    r.app->wait_exit();
    r.restart();
    r.restart();  // a second start stores nothing again

    // A quit cancels the run, which then ends as a cancelled run does: its turn and its result card.
    const Json messages = r.app->ok("office_messages", {{"sessionId", session_id}});
    ASSERT_EQ(messages.size(), c.kill ? 3u : 4u) << messages;
    if (!c.kill) {
      EXPECT_EQ(messages[3]["display"]["stopped_reason"], "cancelled") << messages[3];
    }
    EXPECT_EQ(messages[0]["msg"], Json({{"role", "user"}, {"content", "写一个文件"}}));
    EXPECT_EQ(messages[1]["msg"]["tool_calls"][0]["id"], "w0");
    EXPECT_EQ(messages[2]["msg"]["role"], "tool");
    EXPECT_EQ(messages[2]["msg"]["tool_call_id"], "w0");
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(messages[i]["to_model"], true) << messages[i];
    const std::string project = r.app->ok("office_session_get", {{"sessionId", session_id}}).value("project_id", "");
    const Json quota =
        Json::parse(oxv::testing::read_file(r.home.app_home() / "office" / "quota" / (project + ".json")));
    EXPECT_EQ(quota["quota"]["tokens"], 1234) << quota;
    EXPECT_TRUE(quota["applied_runs"].contains(run_id)) << quota;

    Json args{{"prompt", "再写一个"}, {"sessionId", session_id}};
    if (c.resume) args["resumeRunId"] = run_id;
    const Json done = r.done(r.start(args));
    EXPECT_EQ(done["reply"], "接着做完了") << done;
    const auto requests = r.requests();
    ASSERT_GE(requests.size(), 2u);
    const std::string body = requests.back()["body"].get<std::string>();
    EXPECT_NE(body.find("写一个文件"), std::string::npos) << body;
    if (c.resume) {
      EXPECT_EQ(oxv::testing::recorded_tool_results(r.record, requests.size() - 1).count("w0"), 1u) << body;
    }
  }
}

TEST(AgentRunEndToEnd, EightParkedRunsDoNotStopANinth) {
  Json replies = Json::array();
  for (int i = 0; i < 8; ++i) replies.push_back(ar_calls({{"bash", {{"command", "echo parked"}}}}, "p" + std::to_string(i)));
  replies.push_back(script::text_stream({"第九个"}));
  ArRun r(replies);
  std::vector<std::string> parked;
  for (int i = 0; i < 8; ++i) {
    parked.push_back(r.start({{"prompt", "等待批准"}, {"workspace", r.workspace.string()}, {"approvalMode", "auto"}}));
    auto card = r.app->wait_line(
        [&](const Json& l) { return l.value("event", "") == "agent://approval" && l["payload"].value("run_id", "") == parked.back(); },
        "the card of run " + std::to_string(i));
    ASSERT_TRUE(card);
  }
  const std::string ninth = r.start({{"prompt", "打个招呼"}, {"workspace", r.workspace.string()}});
  EXPECT_EQ(r.done(ninth)["reply"], "第九个");
  for (const auto& id : parked) r.app->ok("agent_cancel", {{"runId", id}});
  for (const auto& id : parked) EXPECT_EQ(r.done(id)["stopped_reason"], "cancelled");
}

}  // namespace

namespace {

// References attached through the command: the document's section reaches the model, and an attached
// file outside the workspace may be read.
TEST(AgentRunEndToEnd, AttachedDocumentSectionAndRead) {
  oxv::testing::TempHome probe;  // only for paths outside every workspace
  const fs::path docx = probe.root() / "refs" / "plan.docx";
  oxv::testing::write_file(docx, oxv::testing::make_docx({{"Launch plan", "Heading1"}, {"Ship in spring", ""}}));
  const fs::path notes = probe.root() / "refs" / "notes.txt";
  // The marker lies past the eight lines of the excerpt, so only a read can show it.
  oxv::testing::write_file(notes, "1\n2\n3\n4\n5\n6\n7\n8\nattached-marker-93\n");
  ArRun r(Json::array({ar_calls({{"read", {{"path", notes.string()}}}}, "d"), script::text_stream({"好"})}));
  const std::string session_id = r.session();
  Json attached = r.app->ok("office_reference_attach", {{"sessionId", session_id}, {"paths", {docx.string(), notes.string()}}});
  ASSERT_EQ(attached.size(), 2u) << attached;
  const std::string run_id = r.start({{"prompt", "读参考资料"}, {"sessionId", session_id}});
  EXPECT_EQ(r.done_approving(run_id)["reply"], "好");
  const auto requests = r.requests();
  ASSERT_EQ(requests.size(), 2u);
  const std::string first = requests[0]["body"];
  EXPECT_NE(first.find("[word] plan.docx"), std::string::npos) << first;
  EXPECT_NE(first.find("document_outline:"), std::string::npos);
  EXPECT_NE(first.find("## Launch plan"), std::string::npos);
  EXPECT_EQ(first.find("attached-marker-93"), std::string::npos);
  EXPECT_NE(requests[1]["body"].get<std::string>().find("attached-marker-93"), std::string::npos);
}

}  // namespace

// A tool call whose arguments are cut off reaches no tool: the model is told the arguments are not valid
// JSON, and the run goes on to its answer.
TEST(AgentRunEndToEnd, ArgumentsThatAreNotJsonAreNamed) {
  ArRun r(Json::array({
      script::tool_call_stream({script::tool_call_events(0, "w0", "write", {R"({"path": "cut.txt", "content": )"})}),
      script::text_stream({"好的"}),
  }));
  const std::string session_id = r.session();
  const std::string run_id = r.start({{"prompt", "写一个文件"}, {"sessionId", session_id}});
  const Json done = r.done(run_id);
  EXPECT_EQ(done["stopped_reason"], "finished") << done;
  EXPECT_FALSE(fs::exists(r.workspace / "cut.txt"));
  const auto requests = r.requests();
  ASSERT_EQ(requests.size(), 2u);
  const Json body = Json::parse(requests[1]["body"].get<std::string>());
  const Json& told = body["messages"].back();
  EXPECT_EQ(told["role"], "tool") << told;
  EXPECT_EQ(told["content"], "错误：参数无效：参数不是有效的 JSON") << told;
}

// A flood of output through the run's bash tool: the command runs to its own end, the model is shown the
// kept start and told how much was not kept.
TEST(AgentRunEndToEnd, BashFloodIsCountedNotKept) {
  ArRun r(Json::array({
      ar_calls({{"bash", {{"command", "yes | head -c 256M; echo end >&2; exit 3"}}}}, "b"),
      script::text_stream({"完成"}),
  }));
  const std::string session_id = r.session();
  const std::string run_id = r.start({{"prompt", "刷屏"}, {"sessionId", session_id}});
  const Json done = r.done_approving(run_id);
  EXPECT_EQ(done["stopped_reason"], "finished") << done;
  const auto results = oxv::testing::recorded_tool_results(r.record, 1);
  ASSERT_EQ(results.count("b0"), 1u);
  const std::string& shown = results.at("b0");
  EXPECT_TRUE(shown.starts_with("exit=3\ny\ny\n")) << shown.substr(0, 40);
  EXPECT_NE(shown.find("…（未保留的输出：stdout 267386879 字节，stderr 0 字节）"), std::string::npos)
      << shown.substr(shown.size() - std::min<std::size_t>(shown.size(), 300));
  EXPECT_LT(shown.size(), 2u << 20);
}

namespace {

// A marker for the command lines of one test: a sleep of "<seconds>.<test process><n>" seconds is a
// number no other process of the machine sleeps. A command cannot tell its own pid to the test: it runs
// in the PID namespace of the program's commands, where the pids it sees mean nothing outside.
std::string ar_sleep_marker(int seconds) {
  static int next = 0;
  return std::to_string(seconds) + "." + std::to_string(::getpid()) + std::to_string(++next);
}

// The processes whose command line holds `marker`, once there is one; a failure when none comes.
std::vector<pid_t> ar_wait_marked(const std::string& marker) {
  for (int i = 0; i < 1500; ++i) {
    auto found = oxv::testing::processes_with_argument_containing(marker);
    if (!found.empty()) return found;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ADD_FAILURE() << "no process runs with " << marker;
  return {};
}

// Whether no process with `marker` in its command line runs any more, within `wait`.
bool ar_marked_gone(const std::string& marker, std::chrono::milliseconds wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  while (!oxv::testing::processes_with_argument_containing(marker).empty()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// What a test left running past its failure goes; found by marker, so only what the test started.
void ar_kill_marked(const std::string& marker) {
  for (pid_t pid : oxv::testing::processes_with_argument_containing(marker)) ::kill(pid, SIGKILL);
}

// The stop shortcut ends the agent's running shell command, its whole group, while the run goes on: the
// model is told the command was cancelled and answers. Without the stop the command would sleep a minute.
TEST(AgentRunEndToEnd, TheStopShortcutEndsTheRunningCommand) {
  const std::string sleeper = ar_sleep_marker(60);
  ArRun r(Json::array({ar_calls({{"bash", {{"command", "sleep " + sleeper + " & wait"}}}}, "b"),
                       script::text_stream({"已停止"})}));
  const std::string session_id = r.session();
  const std::string run_id = r.start({{"prompt", "睡一会儿"}, {"sessionId", session_id}});
  auto card = r.app->wait_event("agent://approval");
  ASSERT_TRUE(card);
  EXPECT_EQ(r.app->ok("agent_approve", {{"requestId", (*card)["payload"]["id"]}, {"decision", "approve"}}), true);
  ASSERT_FALSE(ar_wait_marked(sleeper).empty());
  r.app->inject("shortcut", {{"accelerator", "CmdOrCtrl+Shift+."}});
  EXPECT_EQ(oxv::json::compact(r.app->wait_event_payload("local-exec://active")), R"({"active":false,"stopped":true})");
  // Well within the minute the command would take.
  const auto done = r.app->wait_line(
      [&](const Json& l) { return l.value("event", "") == "agent://done" && l["payload"].value("run_id", "") == run_id; },
      "the end of the stopped run", std::chrono::seconds(20));
  ASSERT_TRUE(done);
  EXPECT_EQ((*done)["payload"]["reply"], "已停止") << *done;
  EXPECT_EQ(oxv::testing::recorded_tool_results(r.record, 1).at("b0"), "错误：命令已取消");
  EXPECT_TRUE(ar_marked_gone(sleeper, std::chrono::seconds(10)));
  ar_kill_marked(sleeper);
}

TEST(AgentRunEndToEnd, NoCommandOutlivesTheProgram) {
  struct Case {
    const char* name;
    bool killed;  // SIGKILL to the program instead of the quit item
  } cases[] = {{"quit", false}, {"kill -9", true}};
  for (const auto& c : cases) {
    // The bash command sleeps, and so does a process it put in a session of its own.
    const std::string command = ar_sleep_marker(321), stray = ar_sleep_marker(321);
    const std::string lingering = "setsid sh -c 'exec sleep " + stray + "' >/dev/null 2>&1 & sleep " + command;
    ArRun r(Json::array({ar_calls({{"bash", {{"command", lingering}}}}, "b"), script::text_stream({"不会到这里"})}));
    const std::string session_id = r.session();
    const std::string run_id = r.start({{"prompt", "运行一个命令"}, {"sessionId", session_id}});
    auto card = r.app->wait_event("agent://approval");
    ASSERT_TRUE(card) << c.name;
    EXPECT_EQ(r.app->ok("agent_approve", {{"requestId", (*card)["payload"]["id"]}, {"decision", "approve"}}), true);
    std::vector<std::string> markers{command, stray};
    ar_wait_marked(command);
    ar_wait_marked(stray);
    if (c.killed) {
      const std::string task = ar_sleep_marker(321);
      const Json request{{"program", "/bin/sh"}, {"args", {"-c", "exec sleep " + task}}};
      EXPECT_TRUE(r.app->ok("process_task_start", {{"runId", run_id}, {"request", request}}).contains("task_id"));
      ar_wait_marked(task);
      markers.push_back(task);
      r.app->kill();
      r.app->wait_exit();
      // Nothing is left to stop them but their supervisors, which see the program gone.
      for (const auto& marker : markers) EXPECT_TRUE(ar_marked_gone(marker, std::chrono::seconds(10))) << c.name << ": " << marker;
    } else {
      r.app->inject("menu", {{"id", "quit"}});
      EXPECT_EQ(r.app->wait_exit().code, 0);
      for (const auto& marker : markers)
        EXPECT_TRUE(oxv::testing::processes_with_argument_containing(marker).empty()) << c.name << ": " << marker;
    }
    for (const auto& marker : markers) ar_kill_marked(marker);
    if (!c.killed) {
      // The quit cancelled the run and waited for it: its task ended before the program did.
      r.app.reset();
      oxv::testing::HeadlessAppOptions options;
      options.home = &r.home;
      r.app = std::make_unique<HeadlessApp>(options);
      EXPECT_EQ(r.only_task(session_id)["status"], "cancelled");
    }
  }
}

// A command of the run tries to read and trace the program's memory (where the key of its seals lives):
// every way is refused, also when the program and the command run as root. In the commands' PID
// namespace the program is not even there (no such file, no such process); the processes of the program
// that are there, the namespace's holder and the commands' supervisors, began as copies of its memory and
// are refused at the permission check.
TEST(AgentRunEndToEnd, ACommandCannotReadOrTraceTheProgramsMemory) {
  ArRun r(Json::array({ar_calls({{"bash", {{"command", "sh probe.sh"}}}}, "b"), script::text_stream({"读不到"})}));
  const pid_t program = r.app->program_pid();
  ASSERT_GT(program, 0);
  // A copy in the workspace: the build may lie below /tmp, which a run's commands see as their own.
  std::filesystem::copy_file(OXV_BINARY_DIR "/tests/memory_probe", r.workspace / "memory_probe");
  const std::string probe = (r.workspace / "memory_probe").string();
  const std::string program_file = OXV_BINARY_DIR "/src/oxvantis";
  oxv::testing::write_file(r.workspace / "probe.sh",
                           "echo '== the program'; " + probe + " " + std::to_string(program) + "\n" +
                               "prog='" + program_file + "'\n"
                               "for p in $(ls /proc); do\n"
                               "  case $p in *[!0-9]*) continue;; esac\n"
                               "  [ \"$(head -c ${#prog} /proc/$p/cmdline 2>/dev/null)\" = \"$prog\" ] || continue\n"
                               "  echo \"== copy $p\"; " + probe + " $p\n"
                               "done\n");
  const std::string session_id = r.session();
  const std::string run_id = r.start({{"prompt", "读一下程序的内存"}, {"sessionId", session_id}});
  const Json done = r.done_approving(run_id);
  EXPECT_EQ(done["reply"], "读不到") << done;
  const std::string shown = oxv::testing::recorded_tool_results(r.record, 1).at("b0");
  // The program itself: refused at the permission check where it is visible, absent where it is not.
  const std::string own = shown.substr(0, shown.find("== copy"));
  EXPECT_TRUE(own.find("maps: refused EACCES") != std::string::npos || own.find("maps: refused ENOENT") != std::string::npos)
      << shown;
  EXPECT_TRUE(own.find("mem: refused EACCES") != std::string::npos || own.find("mem: refused EPERM") != std::string::npos ||
              own.find("mem: refused ENOENT") != std::string::npos)
      << shown;
  EXPECT_TRUE(own.find("vm_readv: refused EPERM") != std::string::npos || own.find("vm_readv: refused ESRCH") != std::string::npos)
      << shown;
  EXPECT_TRUE(own.find("ptrace: refused EPERM") != std::string::npos || own.find("ptrace: refused ESRCH") != std::string::npos)
      << shown;
  // Whatever else runs the program's file (at least the command's own supervisor), each way refused.
  std::istringstream lines(shown);
  std::size_t copies = 0, refused = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("== copy")) ++copies;
    for (const char* way : {"mem: ", "vm_readv: ", "ptrace: "}) {
      if (!line.starts_with(way)) continue;
      EXPECT_TRUE(line.find(": refused ") != std::string::npos) << line << "\n" << shown;
      ++refused;
    }
  }
  EXPECT_GE(copies, 1u) << shown;
  EXPECT_EQ(refused, 3 * (copies + 1)) << shown;
}

}  // namespace

namespace {

// A file of requests piped in: the input ends right after the last one, and still every request gets its
// reply and the run goes to its end before the program exits.
TEST(AgentRunEndToEnd, EndOfInputFinishesWhatWasAsked) {
  script::StreamOptions slow;
  slow.delay_ms = 200;  // the run is still streaming when the end of input is read
  Json chat_reply = {{"body_contains", "问候一下"},
                     {"json", {{"model", "m1"},
                               {"choices", Json::array({{{"message", {{"role", "assistant"}, {"content", "你好呀"}}}}})}}}};
  ArRun r(Json::array({chat_reply, script::text_stream({"跑", "完了"}, slow)}));
  const Json chat = r.app->send("chat_send", {{"messages", Json::array({{{"role", "user"}, {"content", "问候一下"}}})}});
  const Json run = r.app->send("agent_run", {{"prompt", "打个招呼"}, {"workspace", r.workspace.string()}});
  r.app->close_input();
  EXPECT_EQ(r.app->wait_exit().code, 0);
  EXPECT_EQ(r.app->wait_reply(chat).value()["reply"], "你好呀");
  const std::string run_id = r.app->wait_reply(run).value().value("run_id", "");
  ASSERT_FALSE(run_id.empty());
  EXPECT_EQ(r.done(run_id)["reply"], "跑完了");
}

// Nobody can answer a card once the input is closed: the approval ends cancelled at once, whether it was
// open when the input ended or asked afterwards, the tool is refused as when the user stops the run, and
// the run goes on to its end.
TEST(AgentRunEndToEnd, EndOfInputCancelsApprovals) {
  struct Case {
    const char* name;
    bool card_open;
  } cases[] = {{"card open at the end of input", true}, {"card asked after the end of input", false}};
  for (const auto& c : cases) {
    Json bash_call = ar_calls({{"bash", {{"command", "touch made"}}}}, "b");
    // Without a card to wait for, the model's answer comes late enough for the input to end first.
    if (!c.card_open) bash_call["delay_ms"] = 300;
    ArRun r(Json::array({bash_call, script::text_stream({"没有执行"})}));
    const std::string run_id =
        r.start({{"prompt", "运行一个命令"}, {"workspace", r.workspace.string()}, {"approvalMode", "auto"}});
    if (c.card_open) {
      ASSERT_TRUE(r.app->wait_event("agent://approval")) << c.name;
    }
    r.app->close_input();
    EXPECT_EQ(r.app->wait_exit().code, 0) << c.name;
    EXPECT_EQ(r.done(run_id)["reply"], "没有执行") << c.name;
    EXPECT_FALSE(fs::exists(r.workspace / "made")) << c.name;
    const auto results = oxv::testing::recorded_tool_results(r.record, 1);
    ASSERT_TRUE(results.contains("b0")) << c.name;
    EXPECT_NE(results.at("b0").find("用户已停止本次运行，操作未执行。"), std::string::npos) << results.at("b0");
    for (const auto& settled : r.app->events("agent://approval_settled"))
      EXPECT_EQ(settled["payload"]["outcome"], "cancelled") << c.name;
    EXPECT_EQ(r.app->events("agent://approval_settled").size(), r.app->events("agent://approval").size()) << c.name;
  }
}

// The quit item and SIGTERM do not wait for a run to go on: the one shutdown cancels it (its card settles,
// its end is told as cancelled) and the program exits with 0.
TEST(AgentRunEndToEnd, QuitItemAndTerminateSignalQuitDuringARun) {
  struct Case {
    const char* name;
    std::function<void(HeadlessApp&)> quit;
  } cases[] = {
      {"quit item", [](HeadlessApp& a) { a.inject("menu", {{"id", "quit"}}); }},
      {"SIGTERM", [](HeadlessApp& a) { ::kill(a.pid(), SIGTERM); }},
  };
  for (const auto& c : cases) {
    ArRun r(Json::array({ar_calls({{"bash", {{"command", "echo hi"}}}}, "b"), script::text_stream({"不会到这里"})}));
    r.start({{"prompt", "运行一个命令"}, {"workspace", r.workspace.string()}, {"approvalMode", "auto"}});
    ASSERT_TRUE(r.app->wait_event("agent://approval")) << c.name;
    c.quit(*r.app);
    EXPECT_EQ(r.app->wait_exit().code, 0) << c.name;
    const auto done = r.app->events("agent://done");
    ASSERT_EQ(done.size(), 1u) << c.name;
    EXPECT_EQ(done[0]["payload"]["stopped_reason"], "cancelled") << c.name;
    const std::string log =
        oxv::testing::read_file(r.home.state_dir() / "oxvantis" / "logs" / "startup-crash.log");
    std::size_t shutdowns = 0;
    for (auto at = log.find("] shutdown stopped "); at != std::string::npos; at = log.find("] shutdown stopped ", at + 1))
      ++shutdowns;
    EXPECT_EQ(shutdowns, 1u) << c.name << "\n" << log;
  }
}

}  // namespace
