// Whole runs in-process against the scripted loopback gateway: the entry's refusals in their order,
// permissions and tiers as the model sees them, tool calls and their answers, step limits, nudges,
// budgets, cancellation, stream failures, token refresh, quotas, run ids that are no file names, and
// the journal and audit records a run leaves.
#include "agent/run/run_loop.h"

#include <gtest/gtest.h>

#include <thread>

#include "agent/brokers/approval.h"
#include "agent/quota.h"
#include "agent/run/budget.h"
#include "agent/run/run_registry.h"
#include "agent/tool_registry.h"
#include "agent/tools/fs_read.h"
#include "agent/tools/fs_write.h"
#include "agent/tools/plan.h"
#include "common/settings.h"
#include "run_records/audit.h"
#include "run_records/run_journal.h"
#include "support/recording_app.h"
#include "support/scripted_gateway.h"
#include "support/temp_home.h"
#include "support/test_files.h"

namespace {

using agent::StopReason;
using agent_records::message::AgentMessage;
using oxv::Json;
namespace script = oxv::testing::gateway_script;

// Builds a whole JSON reply, not a stream, with one tool call per pair. Ids restart at call_0 in
// each reply. Without usage the field is left out altogether, which the loop treats differently
// from a count.
Json rl_calls(const std::vector<std::pair<std::string, Json>>& calls, Json usage = nullptr, std::string content = "") {
  Json tool_calls = Json::array();
  int i = 0;
  for (const auto& [name, args] : calls) {
    tool_calls.push_back({{"id", "call_" + std::to_string(i++)},
                          {"type", "function"},
                          {"function", {{"name", name}, {"arguments", args.is_string() ? args.get<std::string>() : oxv::json::compact(args)}}}});
  }
  Json message{{"role", "assistant"}, {"content", content}, {"tool_calls", tool_calls}};
  Json reply{{"model", "m-1"}, {"choices", {{{"index", 0}, {"message", message}, {"finish_reason", "tool_calls"}}}}};
  if (!usage.is_null()) reply["usage"] = usage;
  return Json{{"json", reply}};
}

script::StreamOptions rl_stream_options(Json usage, int delay_ms = 0) {
  script::StreamOptions options;
  options.usage = std::move(usage);
  options.delay_ms = delay_ms;
  return options;
}

// The tools these runs call, registered as the host registers them: "plan" built in, the file tools as
// the plugin tools of "builtin.filesystem".
agent::registry::ToolRegistry rl_registry() {
  namespace tools = agent::tools;
  // A tool missing here is unknown to the runs, which is how the call to "nope" gets its error
  // answer.
  agent::registry::ToolRegistry registry;
  registry.register_tool(std::make_shared<tools::plan::PlanTool>());
  registry.register_plugin_tools("builtin.filesystem",
                                 {std::make_shared<tools::fs_read::ReadTool>(), std::make_shared<tools::fs_read::ListTool>(),
                                  std::make_shared<tools::fs_write::WriteTool>()});
  return registry;
}

// The surroundings shared by the runs of one test. Gateway requests and application events pile up
// across those runs, so indexes and counts in a test cover everything since its start. Requests
// hold plain pointers into this object, which must outlive them.
struct RlEnv {
  oxv::testing::TempHome home;
  oxv::settings::ScopedOverrides env;
  oxv::testing::ScriptedGateway gateway;
  oxv::testing::RecordingApp app;
  std::shared_ptr<agent::run::RunRegistry> runs = std::make_shared<agent::run::RunRegistry>();
  std::filesystem::path workspace = home.root() / "ws";
  int sessions = 0;

  RlEnv() {
    env.set("OXVANTIS_GATEWAY_BASE_URL", gateway.base_url());
    env.set("OXVANTIS_AGENT_GATEWAY_RETRY_DELAY_MS", "0");
    // One attempt per request means that a failed request isn't simply repeated, so request counts
    // show what the loop itself decided to send again.
    env.set("OXVANTIS_AGENT_GATEWAY_MAX_ATTEMPTS", "1");
    env.set("OXVANTIS_AGENT_MAX_STEPS", std::nullopt);
    env.set("OXVANTIS_AGENT_JOURNAL", std::nullopt);
    oxv::testing::write_file(workspace / "a.txt", "alpha\n");
  }

  // Returns a request that would run as it stands; tests change single fields afterwards. The run
  // is registered first because its id and cancel token come from the ticket.
  agent::RunRequest request(std::string prompt, uint32_t max_steps = 12) {
    // A session has one running root run, and the loop leaves finishing the run to its caller.
    const std::string session = "ses_" + std::to_string(++sessions);
    agent_records::run::RunSpec spec;
    spec.scope.session_id = session;
    spec.scope.project_id = "prj_1";
    spec.package.agent_id = "com.oxvantis.agent.general";
    spec.max_steps = max_steps;
    auto ticket = runs->try_begin_root(spec, std::nullopt);
    EXPECT_TRUE(ticket) << ticket.error();
    agent::RunRequest r;
    r.app = &app;
    r.tool_registry = std::make_shared<agent::registry::ToolRegistry>(rl_registry());
    r.account_token = "tok-1";
    r.prompt = std::move(prompt);
    r.workspace = workspace.string();
    r.cancel_token = ticket->cancel;
    r.identity.run_id = ticket->run_id;
    r.identity.session_id = session;
    r.identity.project_id = "prj_1";
    // A root run is its own root, so both ids are the same.
    r.identity.root_run_id = ticket->run_id;
    r.run_registry = runs;
    // In this mode the write tool runs without an approval, which nobody would answer here. Tests
    // of the read-only limits replace it.
    r.approval_mode = agent::registry::AgentMode::automatic;
    r.audit_store = std::make_shared<run_records::audit::AuditStore>(home.root() / "office");
    r.model = "m-1";
    r.agent_id = "com.oxvantis.agent.general";
    return r;
  }

  // The index starts at zero and runs over all requests of the environment, not those of one run.
  // Asking for a request that was not made throws.
  Json body(std::size_t i) const { return gateway.requests().at(i).json(); }

  // Reads the kind of each record in file order, one JSON object per line. The project is part of
  // the path, so a run under another project needs that name passed in.
  std::vector<std::string> audit_kinds(const std::string& run_id, std::string_view project = "prj_1") const {
    std::vector<std::string> kinds;
    const auto path = home.root() / "office" / "audit" / std::string(project) / "runs" / (run_id + ".audit.jsonl");
    std::string text = oxv::testing::read_file(path);
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t end = text.find('\n', at);
      kinds.push_back(Json::parse(text.substr(at, end - at))["kind"]);
      at = end + 1;
    }
    return kinds;
  }
};

TEST(RunLoop, EntryRefusalsInOrder) {
  RlEnv e;
  // A path that exists but is no directory, for the workspace case.
  oxv::testing::write_file(e.home.root() / "file", "x");
  struct Case {
    std::function<void(agent::RunRequest&)> change;
    std::string error;
  } cases[] = {
      {[](auto& r) { r.account_token = " \t"; r.prompt = " "; }, "not_authenticated"},
      {[](auto& r) { r.prompt = "\n "; }, "prompt required"},
      {[&](auto& r) { r.workspace = (e.home.root() / "file").string(); },
       "工作区路径不是目录：" + (e.home.root() / "file").string() + "（请在会话设置里改为一个目录）"},
      {[](auto& r) { r.model = "bad model"; }, "unsupported office model: bad model"},
      {[](auto& r) { r.reasoning_effort = "max"; }, "unsupported reasoning effort: max"},
      {[](auto& r) { r.agent_id = " com.example.nobody "; }, "unknown agent module: com.example.nobody"},
  };
  // Each case starts from a valid request and breaks what it names. The first breaks both token
  // and prompt and expects the token error, which pins the order of those two checks. The last
  // passes an agent id with spaces around it and expects the trimmed id in the message.
  for (const auto& c : cases) {
    auto request = e.request("你好");
    c.change(request);
    auto result = agent::run_with_checkpoint(std::move(request));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
  }
  // A service registry without the loop service refuses before any other check.
  struct NoLoop final : agent::ServiceResolver {
    // The lookup succeeds but yields a null pointer, so the loop has to check the pointer as well
    // as the result.
    oxv::Result<std::shared_ptr<void>> resolve(std::string_view) override { return std::shared_ptr<void>(); }
  };
  auto request = e.request(" ");
  // The blank prompt would be refused too, so getting the service error shows that the service is
  // looked up earlier.
  request.service_registry = std::make_shared<NoLoop>();
  EXPECT_EQ(agent::run_with_checkpoint(std::move(request)).error(),
            "service agent.loop unavailable; the desktop host must compose the kernel");
  EXPECT_EQ(e.gateway.request_count(), 0u);
}

TEST(RunLoop, ToolCallsThenAnswer) {
  RlEnv e;
  // The first reply reports 5 tokens, the second none and the third 7, which gives the direct
  // usage of 12 checked below.
  e.gateway.push(rl_calls({{"list", {{"path", "."}}}, {"read", {{"path", "a.txt"}}}}, {{"total_tokens", 5}}, "先看看"));
  e.gateway.push(rl_calls({{"write", {{"path", "out.txt"}, {"content", "done"}}}, {"nope", Json::object()},
                           {"read", "{not json"}}));
  e.gateway.push(script::text_stream({"全部", "完成"}, rl_stream_options(Json{{"total_tokens", 7}})));
  auto request = e.request("整理 a.txt，见 https://example.com/doc");
  // Copied out now because the request is moved into the run.
  const std::string run_id = request.identity.run_id;
  auto result = agent::run_with_checkpoint(std::move(request));
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->reply, "全部完成");
  EXPECT_EQ(result->stopped_reason, StopReason::finished);
  EXPECT_EQ(result->completion_state, agent::CompletionState::complete);
  EXPECT_EQ(result->steps_used, 3u);
  EXPECT_EQ(oxv::testing::read_file(e.workspace / "out.txt"), "done");

  // The transcript holds what the run added; every call has its answer.
  std::vector<std::string> roles;
  for (const auto& m : result->transcript) roles.push_back(m.role);
  EXPECT_EQ(roles, (std::vector<std::string>{"assistant", "tool", "tool", "assistant", "tool", "tool", "tool", "assistant"}));
  // The first step fills entries 0 to 2, an assistant message and two answers. Entry 3 is the
  // second assistant message and 4 the write, so 5 and 6 are the two bad calls. Their errors go
  // back to the model as answers and the run carries on.
  EXPECT_EQ(result->transcript[5].content, "错误：未知工具 nope");
  EXPECT_TRUE(result->transcript[6].content->starts_with("错误：参数无效：")) << *result->transcript[6].content;

  const Json first = e.body(0);
  EXPECT_EQ(first["tool_choice"], "auto");
  // The system text and the prompt.
  EXPECT_EQ(first["messages"].size(), 2u);
  const std::string system = first["messages"][0]["content"];
  // The expected platform is Linux, so this check holds on that system alone.
  EXPECT_NE(system.find("平台：Linux"), std::string::npos);
  EXPECT_NE(system.find("# 自适应工程执行准则"), std::string::npos);
  // Automatic mode adds no section on permission limits; the read-only run in the next test has
  // one.
  EXPECT_EQ(system.find("# 当前权限边界"), std::string::npos);
  // The two opening messages, then an assistant message with two answers, then one with three: 2 +
  // 3 + 4 = 9.
  EXPECT_EQ(e.body(2)["messages"].size(), 2u + 3 + 4);

  std::vector<std::string> kinds;
  for (const auto& t : result->trace) kinds.push_back(t.kind);
  EXPECT_EQ(kinds.front(), "llm_response");
  EXPECT_EQ(kinds.back(), "final_plan");
  EXPECT_EQ(e.app.events("agent://step").size(), 3u);
  // The second reply has empty content and gives no text event, so three steps give two.
  EXPECT_EQ(e.app.events("agent://text").size(), 2u);
  // The text of step 1 came in a whole JSON reply and made no delta. The first delta is therefore
  // the first piece of the streamed last step.
  EXPECT_EQ(e.app.events("agent://delta").front().payload["text"], "全部");
  EXPECT_EQ(e.runs->direct_usage(run_id)->tokens, 12u);

  const auto audits = e.audit_kinds(run_id);
  EXPECT_EQ(audits.front(), "run_started");
  EXPECT_EQ(audits.back(), "run_finished");
  // Two calls failed, the unknown tool and the unreadable arguments, yet one is recorded as
  // denied.
  EXPECT_EQ(std::count(audits.begin(), audits.end(), "tool_denied"), 1);
  auto journal = run_records::run_journal::RunJournal::load(run_records::run_journal::default_root(), run_id);
  ASSERT_TRUE(journal) << journal.error();
  EXPECT_EQ(journal->status, "finished");
  EXPECT_EQ(journal->step, 3u);
  // The journal kept every step's messages: the prompt, then what the run added.
  std::vector<std::string> journaled;
  for (const auto& m : journal->messages) journaled.push_back(m.role);
  // The transcript leaves out the prompt while the journal keeps it, so it is added before
  // comparing. Neither holds the system message.
  roles.insert(roles.begin(), "user");
  EXPECT_EQ(journaled, roles);
}

TEST(RunLoop, PermissionsAndTiersShapeWhatTheModelSees) {
  RlEnv e;
  e.gateway.push(script::completion("只读答复"));
  auto request = e.request("看看这个项目");
  request.approval_mode = agent::registry::AgentMode::read_only;
  ASSERT_TRUE(agent::run_with_checkpoint(std::move(request)));
  const Json body = e.body(0);
  std::vector<std::string> tools;
  for (const auto& t : body["tools"]) tools.push_back(t["function"]["name"]);
  EXPECT_TRUE(std::find(tools.begin(), tools.end(), "read") != tools.end());
  EXPECT_TRUE(std::find(tools.begin(), tools.end(), "plan") != tools.end());
  // Read-only mode drops the write tool from the offer itself, so the model doesn't see it. The
  // plan tool stays because it leaves the workspace alone.
  EXPECT_TRUE(std::find(tools.begin(), tools.end(), "write") == tools.end());
  EXPECT_NE(body["messages"][0]["content"].get<std::string>().find("# 当前权限边界：只读"), std::string::npos);

  e.gateway.push(script::completion("无工具"));
  request = e.request("你好");
  // The mode is the same as before, so the missing tools in this second run come from the tier.
  request.approval_mode = agent::registry::AgentMode::read_only;
  request.model_tier = [](std::string_view) { return std::string("minimal"); };
  ASSERT_TRUE(agent::run_with_checkpoint(std::move(request)));
  EXPECT_FALSE(e.body(1).contains("tools"));
  // The choice field goes together with the tools; a request without tools must not carry it.
  EXPECT_FALSE(e.body(1).contains("tool_choice"));
}

TEST(RunLoop, StepLimitNoticeAndMaxSteps) {
  RlEnv e;
  e.gateway.push(rl_calls({{"list", Json::object()}}));
  e.gateway.push(rl_calls({{"list", Json::object()}}));
  // Both allowed steps are spent on tool calls, so the run ends without an answer and the reply
  // stays empty.
  auto result = agent::run_with_checkpoint(e.request("列一下", 2));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->stopped_reason, StopReason::max_steps);
  EXPECT_EQ(result->reply, "");
  EXPECT_EQ(result->steps_used, 2u);
  EXPECT_EQ(e.body(0)["messages"].back()["role"], "user");
  // The second step is the last one allowed, and its request closes with the limit notice. The
  // size counts UTF-8 bytes, not characters, so a change to the wording has to change 246 too.
  EXPECT_EQ(e.body(1)["messages"].back()["content"].get<std::string>().size(), 246u);
  // The step in the event starts at zero: the second of two steps reports 1, beside a max_steps of
  // 2.
  EXPECT_EQ(e.app.events("agent://step")[1].payload["step"], 1);
  EXPECT_EQ(e.app.events("agent://step")[1].payload["max_steps"], 2);

  // A blank answer on the last step gives up at once.
  e.gateway.push(script::completion("  "));
  // With a limit of one step there is no room to ask the model again. Unlike the run above, this
  // one gets a fixed reply and an error event.
  result = agent::run_with_checkpoint(e.request("继续", 1));
  EXPECT_EQ(result->stopped_reason, StopReason::max_steps);
  EXPECT_EQ(result->reply, "模型连续未返回可执行操作或最终答复。当前文件和未完成进度已保留，任务未完成。");
  EXPECT_EQ(e.app.events("agent://error").back().payload["code"], "agent_empty_final_response");
}

TEST(RunLoop, PlanNudgesThenGivesUp) {
  RlEnv e;
  // The plan is left with a running step, so a plain text answer afterwards doesn't count as the
  // end of the work.
  e.gateway.push(rl_calls({{"plan", Json::parse(R"({"steps":[{"title":"写报告","status":"running"}]})")}}));
  e.gateway.push(script::completion("我准备开始了", nullptr));
  // This entry serves two requests. With the plan call and the first text answer that makes the
  // four requests counted below.
  e.gateway.push(Json{{"times", 2}, {"json", script::completion("我准备开始了")["json"]}});
  auto result = agent::run_with_checkpoint(e.request("写报告"));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->stopped_reason, StopReason::error);
  EXPECT_EQ(result->reply, "我准备开始了\n\n任务尚未完成，当前文件和进度已保留。模型连续未执行下一步或返回有效答复，已停止重复响应。");
  EXPECT_EQ(result->completion_state, agent::CompletionState::incomplete);
  EXPECT_EQ(e.gateway.request_count(), 4u);
  // The third request is the first one after a text answer without a call. Its last message is the
  // nudge, which quotes the current plan as JSON so that the model sees what is still open.
  const std::string nudge = e.body(2)["messages"].back()["content"];
  EXPECT_TRUE(nudge.starts_with("上一条响应没有可执行工具调用，任务尚未完成。当前计划：[{\"title\":\"写报告\",\"status\":\"running\"}]"));
  ASSERT_EQ(result->final_plan.size(), 1u);
}

TEST(RunLoop, BudgetsStopTheRun) {
  RlEnv e;
  e.gateway.push(rl_calls({{"list", Json::object()}, {"read", {{"path", "a.txt"}}}}, {{"total_tokens", 15}}, "看一下"));
  auto request = e.request("看");
  // Tokens are limited to 10 and the other two amounts are unlimited. The first reply alone costs
  // 15, so the run stops before it executes the calls in that reply.
  request.budget = agent_records::run::BudgetGrant{10, agent::kUnlimitedBudget, agent::kUnlimitedBudget};
  auto result = agent::run_with_checkpoint(std::move(request));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->stopped_reason, StopReason::error);
  EXPECT_EQ(result->reply, "看一下\n\n本次运行的 Token 预算已耗尽。");
  // The assistant message and one answer for each of its two calls. Calls that were not executed
  // are still answered, so the transcript has no call left open.
  ASSERT_EQ(result->transcript.size(), 3u);
  EXPECT_EQ(result->transcript[2].content, R"({"cancelled":true,"reason":"本次运行预算已耗尽，该工具未执行"})");
  EXPECT_EQ(e.app.events("agent://error").back().payload["code"], "agent_token_budget_exhausted");

  // Without usage in the reply a finite token budget cannot be kept.
  e.gateway.push(script::completion("好"));
  request = e.request("看");
  request.budget = agent_records::run::BudgetGrant{10, agent::kUnlimitedBudget, agent::kUnlimitedBudget};
  result = agent::run_with_checkpoint(std::move(request));
  // A missing count can't be taken as zero under a finite limit. The text already received is
  // kept, with the reason after it.
  EXPECT_EQ(result->reply, "好\n\n网关没有返回 Token 用量，有限 Token 预算下已停止运行。");
}

TEST(RunLoop, CancelMidStreamKeepsTheText) {
  RlEnv e;
  // The 400 ms pauses leave time to cancel between the pieces.
  e.gateway.push(script::text_stream({"已经写了", "一半", "不会到这里"}, rl_stream_options(nullptr, 400)));
  auto request = e.request("写点东西");
  // A copy taken before the request is moved away; cancelling the copy reaches the run as well.
  agent_records::CancelToken cancel = request.cancel_token;
  // The run blocks this thread, so the cancel has to come from another one. It waits for the first
  // delta, so some text has certainly arrived.
  std::thread canceller([&] {
    e.app.wait_events("agent://delta", 1);
    cancel.cancel();
  });
  auto result = agent::run_with_checkpoint(std::move(request));
  // Joined before the assertions, because ASSERT_TRUE returns on failure and destroying a thread
  // that is still joinable ends the whole test program.
  canceller.join();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->stopped_reason, StopReason::cancelled);
  EXPECT_TRUE(result->reply.starts_with("已经写了")) << result->reply;
  EXPECT_EQ(result->reply.find("不会到这里"), std::string::npos);
  // The partial text is also stored as the last message, so the transcript and the reply agree.
  EXPECT_EQ(result->transcript.back().content, result->reply);
  // The cancellation is the last event but one, since the trace gets a closing entry after it.
  EXPECT_EQ(result->trace[result->trace.size() - 2].kind, "cancelled");
}

TEST(RunLoop, FailedStreamsAndTokenRefresh) {
  RlEnv e;
  // A cut stream outside PPT work stops the run with the gateway's text.
  e.gateway.push(Json{{"events", {script::content_event("半"), Json{{"cut", true}}}}});
  auto result = agent::run_with_checkpoint(e.request("写"));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->stopped_reason, StopReason::error);
  EXPECT_FALSE(result->reply.empty());
  // A transport failure reports no code here, unlike the budget and empty-answer stops.
  EXPECT_EQ(e.app.events("agent://error").back().payload.contains("code"), false);

  // In PPT work the run continues once after a broken stream; the second break stops it.
  const Json cut = Json{{"events", {script::content_event("半"), Json{{"cut", true}}}}};
  e.gateway.push(cut);
  e.gateway.push(cut);
  // The earlier run in this test has already made requests, so the count is taken as a difference.
  const std::size_t before = e.gateway.request_count();
  result = agent::run_with_checkpoint(e.request("做一份关于猫的 PPT"));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->stopped_reason, StopReason::error);
  EXPECT_EQ(e.gateway.request_count(), before + 2);
  // The second request ends with a message about continuing after the break, again pinned by its
  // length in bytes.
  EXPECT_EQ(e.body(before + 1)["messages"].back()["content"].get<std::string>().size(), 330u);
  // Both streams broke but one recovery is recorded: the second break ends the run and starts no
  // third request.
  EXPECT_EQ(std::count_if(result->trace.begin(), result->trace.end(),
                          [](const agent::AgentTraceEvent& t) { return t.kind == "llm_transport_recovery"; }),
            1);

  // A refused token is replaced once by a fresher one.
  struct Source final : agent::TokenSource {
    std::vector<std::optional<std::string>> asked;
    oxv::Result<std::string> current_token(std::optional<std::string_view> refused) override {
      // The refused token is kept as a string of its own, since the view passed in need not stay
      // valid after the call.
      asked.emplace_back(refused);
      return std::string(refused ? "tok-fresh" : "tok-1");
    }
  };
  auto source = std::make_shared<Source>();
  // The environment allows a single attempt, so the second request comes from replacing the token
  // and not from an ordinary retry.
  e.gateway.push(Json{{"status", 401}, {"body", "unauthorized"}});
  e.gateway.push(script::completion("好了"));
  auto request = e.request("写");
  request.token_source = source;
  result = agent::run_with_checkpoint(std::move(request));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->reply, "好了");
  // The first ask names no refused token, the second names "tok-1". The size is asserted first
  // because the next line reads entry 1.
  ASSERT_EQ(source->asked.size(), 2u);
  EXPECT_EQ(source->asked[1], "tok-1");
  EXPECT_EQ(e.gateway.requests().back().header("Authorization"), "Bearer tok-fresh");
}

TEST(RunLoop, QuotaRefusalAndBadRunIds) {
  RlEnv e;
  struct Quota final : agent::RunQuota {
    // Refuses each run whatever its budget, so the loop's own handling of a refusal is what gets
    // tested.
    agent::QuotaPreflight preflight(const std::string&, const agent_records::run::BudgetGrant&) override {
      return {agent::QuotaPreflight::Kind::exhausted, "Tokens", Json{{"violation", "Tokens"}}, ""};
    }
    oxv::Status record_usage(const std::string&, const std::string&, const agent_records::run::RunUsage&) override {
      return {};
    }
  };
  auto request = e.request("做事");
  const std::string run_id = request.identity.run_id;
  request.quota_store = std::make_shared<Quota>();
  request.quota_checks = true;
  auto result = agent::run_with_checkpoint(std::move(request));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->reply, "项目配额已耗尽（Tokens），本次运行被拒绝");
  EXPECT_EQ(result->steps_used, 0u);
  EXPECT_EQ(result->stopped_reason, StopReason::error);
  // A refused run still leaves a start and an end record around the refusal, though it took no
  // step and sent no request.
  EXPECT_EQ(e.audit_kinds(run_id), (std::vector<std::string>{"run_started", "quota_overrun", "run_finished"}));
  EXPECT_EQ(e.gateway.request_count(), 0u);

  // Ids that cannot name files: no journal, no audit file, and the run still answers.
  struct Bad {
    std::string run_id;
    std::optional<std::string> project_id;
    std::string audit_error;
  } bad_ids[] = {{"../x", "prj_1", "invalid run_id"},
                 {"a/b", "prj_1", "invalid run_id"},
                 {" run", "prj_1", "invalid run_id"},
                 {std::string(129, 'r'), "prj/..", "invalid project_id"}};
  // Three cases have a bad run id under a good project. The last has a run id of plain letters
  // under a bad project, and there the error names the project.
  for (const auto& bad : bad_ids) {
    e.gateway.push(script::completion("好"));
    request = e.request("做事");
    // Replaced after registration, so the run goes by an id that the registry didn't give out.
    request.identity.run_id = bad.run_id;
    request.identity.project_id = bad.project_id;
    // Audit failures are printed and not returned, so stderr is the place to see them. The capture
    // is read back before the next assertion, which could leave the test while it is still active.
    testing::internal::CaptureStderr();
    result = agent::run_with_checkpoint(std::move(request));
    const std::string printed = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(result) << bad.run_id;
    EXPECT_EQ(result->reply, "好") << bad.run_id;
    EXPECT_NE(printed.find("[audit] failed to append event: " + bad.audit_error), std::string::npos) << printed;
  }
  EXPECT_FALSE(std::filesystem::exists(e.home.app_home() / "agent-runs" / (std::string(129, 'r') + ".json")));
  std::error_code ec;
  // Directory iteration skips the "." and ".." entries themselves, so a match would be a file or
  // directory made from one of the bad ids.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(e.home.root(), ec)) {
    EXPECT_EQ(entry.path().filename().string().find(".."), std::string::npos) << entry.path();
  }
}

// The project quota store itself behind the loop: an unlimited budget reserves nothing, a finished run
// is counted in its project's file, and a state file that cannot be read refuses the next run.
TEST(RunLoop, ProjectQuotaStoreGatesAndCountsRuns) {
  RlEnv e;
  const auto root = e.home.root() / "office";
  // Uses the same root as the audit store, each in its own subdirectory.
  auto store = std::make_shared<agent::quota::QuotaStore>(root);
  e.gateway.push(script::completion("好了", Json{{"total_tokens", 30}}));
  auto request = e.request("做事");
  const std::string run_id = request.identity.run_id;
  request.budget = agent_records::run::BudgetGrant{agent::kUnlimitedBudget, agent::kUnlimitedBudget, agent::kUnlimitedBudget};
  request.quota_store = agent::quota::run_quota(store, {100, 100, 0, 0});
  request.quota_checks = true;
  auto result = agent::run_with_checkpoint(std::move(request));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->reply, "好了");
  // The state is one file per project, named after the project id in the request. The 30 tokens
  // are those the scripted reply reported.
  const Json saved = Json::parse(oxv::testing::read_file(root / "quota" / "prj_1.json"));
  EXPECT_EQ(saved["quota"]["tokens"], 30);
  EXPECT_TRUE(saved["applied_runs"].contains(run_id)) << saved;

  // An opening brace alone is no complete JSON, so loading the state fails.
  oxv::testing::write_file(root / "quota" / "prj_1.json", "{");
  request = e.request("再做");
  const std::string refused_id = request.identity.run_id;
  // A new store has to read its state from the file, so it meets the broken text.
  request.quota_store = agent::quota::run_quota(std::make_shared<agent::quota::QuotaStore>(root), {});
  request.quota_checks = true;
  result = agent::run_with_checkpoint(std::move(request));
  ASSERT_TRUE(result);
  // Only the start is compared, because the parser's own message follows it.
  EXPECT_TRUE(result->reply.starts_with("项目配额无法校验，运行已拒绝：failed to parse quota state for prj_1: "))
      << result->reply;
  EXPECT_EQ(result->steps_used, 0u);
  EXPECT_EQ(e.app.events("agent://error").back().payload["code"], "quota_state_unavailable");
  // A state that can't be read leaves the same record kinds as a used-up quota; the error code
  // tells the two apart.
  EXPECT_EQ(e.audit_kinds(refused_id), (std::vector<std::string>{"run_started", "quota_overrun", "run_finished"}));
  // The one request is from the first run. The refused run sent none, and no reply was scripted
  // for it.
  EXPECT_EQ(e.gateway.request_count(), 1u);
}

}  // namespace
