// The tool calls of one reply: read-only batches and their limits, calls run alone, cancellation and
// budget stops that still answer every call, crashing batch workers, deck-gate refusals, text-mode
// results, the MCP catalog refresh and the artifact guard.
#include "agent/run/tool_steps.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <stdexcept>

#include "agent/tool_registry.h"
#include "common/redaction.h"

namespace {

using agent_records::message::AgentMessage;
using agent_records::message::ToolCall;
using oxv::Json;
namespace tool = agent::tool;

run_records::RunIdentity ts_identity() {
  run_records::RunIdentity identity;
  identity.run_id = "run_t";
  return identity;
}

// A tool whose name, danger level and behaviour come from the test. The context passed to execute
// is ignored, so a body that needs the budget or the cancel token captures it instead, and an
// exception from the body leaves execute unhandled.
class TsTool final : public tool::Tool {
 public:
  using Body = std::function<std::string(const Json&)>;
  TsTool(std::string name, tool::Danger danger, Body body) : name_(std::move(name)), danger_(danger), body_(std::move(body)) {}
  std::string name() const override { return name_; }
  std::string description() const override { return name_ + " tool"; }
  Json params_schema() const override { return Json::object(); }
  tool::Danger danger() const override { return danger_; }
  agent_records::tool::ToolResult<agent_records::tool::ToolOutput> execute(Json args, const tool::ToolContext&) const override {
    return agent_records::tool::ToolOutput::text(body_(args));
  }

 private:
  std::string name_;
  tool::Danger danger_;
  Body body_;
};

// Owns everything a tool step needs. The run and frame members hold raw pointers to their siblings
// and the callbacks capture this, so an object must stay where it was built; the atomic members
// already rule out copying and moving it.
struct TsRun {
  agent::registry::ToolRegistry tools;
  agent::registry::AgentToolSurface surface;
  agent::registry::ToolGrantPolicy grants;
  agent::ToolCatalogRefs catalog;
  run_records::RunIdentity identity = ts_identity();
  oxv::redaction::SecretRedactor redactor;
  struct NoHooks final : agent::LoopHooks {
    agent::StepDecision pre_step(uint32_t, uint32_t, agent::PreStepContext&) override { return {}; }
    void pre_execute(std::string_view, std::string_view, const Json&) override {}
    void post_execute(std::string_view, std::string_view, std::string_view, bool) override {}
    void on_result(std::string_view, std::string_view, bool, uint64_t, uint64_t) override {}
  } hooks;
  tool::ToolContext context;
  // Only the first limit is finite, so a single add_tokens(100) exhausts the tokens while the
  // other two limits cannot be reached.
  agent::RunBudgetTracker budget{agent_records::run::BudgetGrant{100, agent::kUnlimitedBudget, agent::kUnlimitedBudget}};
  agent::ArtifactGuard guard;
  agent::RequestMessages request;
  std::vector<AgentMessage> transcript;
  std::vector<agent::AgentTraceEvent> trace;
  std::vector<std::string> events;  // "call:<id>" and "result:<id>"
  std::vector<run_records::audit::AuditEvent> audits;
  agent::ToolStepRun run;
  // The number of probe bodies running now and the highest number seen at once. They are atomic
  // because the reads of a batch run on several threads.
  std::atomic<int> running{0};
  std::atomic<int> peak{0};
  // Long enough for all reads of a batch to overlap on a loaded machine, where that is checked.
  std::atomic<int> sleep_ms{1};

  TsRun() {
    // Raises peak to the current count without a lock. When the exchange fails, seen is reloaded
    // with the newer peak, so the loop ends once another thread has stored a value at least as
    // high. Three overlapping reads count 1, 2 and 3 and leave a peak of 3.
    auto read_body = [this](const Json&) {
      const int now = ++running;
      int seen = peak.load();
      while (now > seen && !peak.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(sleep_ms.load()));
      --running;
      return std::string("read ok");
    };
    tools.register_tool(std::make_shared<TsTool>("probe", tool::Danger::safe, read_body));
    // A call with neither argument just reports "changed". With "spend" it uses up the whole token
    // grant, and with "cancel" it cancels the run from inside the tool.
    tools.register_tool(std::make_shared<TsTool>("change", tool::Danger::destructive, [this](const Json& args) {
      if (args.value("spend", false)) budget.add_tokens(100);
      if (args.value("cancel", false)) context.cancel.cancel();
      return std::string("changed");
    }));
    // Marked safe so that it shares a batch with other reads: the cancel then arrives while the
    // batch is under way.
    tools.register_tool(std::make_shared<TsTool>("stopper", tool::Danger::safe, [this](const Json&) {
      context.cancel.cancel();
      return std::string("read ok");
    }));
    // The return type has to be spelled out. A body that only throws would be deduced as void,
    // which does not fit the Body signature.
    tools.register_tool(std::make_shared<TsTool>("crash", tool::Danger::safe, [](const Json&) -> std::string {
      throw std::runtime_error("boom");
    }));
    tools.register_tool(std::make_shared<TsTool>("mcp_connect", tool::Danger::shell, [](const Json&) {
      return std::string(R"({"connected":true})");
    }));
    // Reports success and a path as the arguments dictate, so a test can stage a saved file or a
    // failed save without touching the disk.
    tools.register_tool(std::make_shared<TsTool>("office_job", tool::Danger::destructive, [](const Json& args) {
      return oxv::json::compact(Json{{"ok", args.value("ok", true)}, {"output_path", args.value("path", "")}});
    }));
    // Computed from the registry, so it comes after the registrations above. Tests may still add
    // tools later, because run and frame refer to the registry itself by pointer.
    catalog = agent::tool_catalog_refs(tools);
    run.tools = &tools;
    run.flags = {.write = true, .bash = true, .web = false, .plan = true, .delegate = false};
    run.grants = &grants;
    run.surface = &surface;
    run.context = &context;
    run.frame = {&tools, &surface, &catalog, &identity, &redactor, &hooks,
                 [this](std::string_view event, Json payload) {
                   events.push_back((event == "agent://tool_call" ? "call:" : "result:") +
                                    payload["tool_call_id"].get<std::string>());
                 },
                 [this](run_records::audit::AuditEvent event) { audits.push_back(std::move(event)); }, &trace, &context};
    run.budget = &budget;
    // The same token that the "change" and "stopper" bodies cancel through the context.
    run.cancel = context.cancel;
    run.identity = identity;
    run.guard = &guard;
    run.request_messages = &request;
    run.transcript = &transcript;
    run.trace = &trace;
    run.safe_read_batch_limit = 8;
  }

  agent::ToolStepOutcome execute(const std::vector<ToolCall>& calls, bool text_mode = false, uint32_t step = 1) {
    return agent::execute_tool_calls(run, calls, text_mode, step);
  }
};

// The arguments are turned into text, since a ToolCall carries them as a string: {{"spend", true}}
// becomes {"spend":true}. Malformed arguments therefore cannot be made with this helper.
ToolCall ts_call(const std::string& id, const std::string& name, Json args = Json::object()) {
  return ToolCall{.id = id, .function = {name, oxv::json::compact(args)}};
}

// Lists the events of successive batches, where all calls of a batch are announced before its
// first result. The groups {"a", "b"} and {"w"} give call:a, call:b, result:a, result:b, call:w,
// result:w.
std::vector<std::string> ts_expected(std::initializer_list<std::vector<std::string>> groups) {
  std::vector<std::string> out;
  for (const auto& group : groups) {
    for (const auto& id : group) out.push_back("call:" + id);
    for (const auto& id : group) out.push_back("result:" + id);
  }
  return out;
}

TEST(ToolSteps, ReadsRunInBatchesUpToTheTierLimit) {
  TsRun r;
  // With a short sleep the first read could end before the third starts, and the peak would then
  // be below 3.
  r.sleep_ms = 400;
  const auto outcome = r.execute({ts_call("a", "probe"), ts_call("b", "probe"), ts_call("c", "probe"),
                                  ts_call("w", "change"), ts_call("d", "probe"), ts_call("e", "probe")});
  EXPECT_EQ(outcome.kind, agent::ToolStepOutcome::Kind::processed);
  // The destructive call splits the reads: a, b and c share a batch, w runs alone, and d and e
  // form a new batch although the limit of 8 had room left.
  EXPECT_EQ(r.events, ts_expected({{"a", "b", "c"}, {"w"}, {"d", "e"}}));
  EXPECT_EQ(r.peak.load(), 3);
  ASSERT_EQ(r.transcript.size(), 6u);
  // The transcript follows the order of the calls, not the order in which threads finish.
  EXPECT_EQ(r.transcript[3].tool_call_id, "w");

  // A limit of 0 acts like 1, giving two batches of one read. A limit of 16 is cut to 10, so 12
  // reads run as 10 and then 2.
  struct Case {
    uint64_t limit;
    std::size_t reads;
    std::vector<std::size_t> batches;
  } cases[] = {{0, 2, {1, 1}}, {16, 12, {10, 2}}, {1, 1, {1}}};
  for (const auto& c : cases) {
    TsRun t;
    t.run.safe_read_batch_limit = c.limit;
    std::vector<ToolCall> calls;
    for (std::size_t i = 0; i < c.reads; ++i) calls.push_back(ts_call("r" + std::to_string(i), "probe"));
    t.execute(calls);
    std::vector<std::size_t> batches;
    // Recovers the batch sizes from the event list: a stretch of calls followed by a stretch of
    // results is one batch. Ten calls, ten results, two calls and two results yield {10, 2}.
    for (std::size_t i = 0; i < t.events.size();) {
      std::size_t n = 0;
      while (i < t.events.size() && t.events[i].starts_with("call:")) ++n, ++i;
      while (i < t.events.size() && t.events[i].starts_with("result:")) ++i;
      batches.push_back(n);
    }
    EXPECT_EQ(batches, c.batches) << c.limit;
    EXPECT_EQ(t.transcript.size(), c.reads);
  }
}

// Unparsable arguments never reach the tool; blank ones are an empty object as before.
TEST(ToolSteps, InvalidJsonArgumentsAreNamedNotRun) {
  // The first case lacks its closing brace and the second is not JSON at all; both give the same
  // error text. Blank and empty arguments still run the tool.
  struct Case {
    std::string arguments;
    std::string content;
  } cases[] = {
      {R"({"path": "a.txt")", "错误：参数无效：参数不是有效的 JSON"},
      {"path=a.txt", "错误：参数无效：参数不是有效的 JSON"},
      {"  ", "changed"},
      {"", "changed"},
      {R"({"spend":false})", "changed"},
  };
  for (const auto& c : cases) {
    TsRun r;
    bool ran = false;
    // The flag is needed because the transcript alone would not show whether the body ran before
    // the error was reported.
    r.tools.register_tool(std::make_shared<TsTool>("strict", tool::Danger::destructive, [&ran](const Json&) {
      ran = true;
      return std::string("changed");
    }));
    // Built by hand to keep the raw argument text, which ts_call would replace with valid JSON.
    r.execute({ToolCall{.id = "x", .function = {"strict", c.arguments}}});
    ASSERT_EQ(r.transcript.size(), 1u) << c.arguments;
    EXPECT_EQ(r.transcript[0].content, c.content) << c.arguments;
    EXPECT_EQ(ran, c.content == "changed") << c.arguments;
  }
}

TEST(ToolSteps, ManyCallsAllAnswered) {
  TsRun r;
  std::vector<ToolCall> calls;
  // Every third call, starting with the first, is a change: 14 changes separate the 26 reads into
  // pairs. The order of the answers must survive all these switches between batches and single
  // calls.
  for (int i = 0; i < 40; ++i) calls.push_back(ts_call("m" + std::to_string(i), i % 3 ? "probe" : "change"));
  r.execute(calls);
  ASSERT_EQ(r.transcript.size(), 40u);
  for (int i = 0; i < 40; ++i) EXPECT_EQ(r.transcript[i].tool_call_id, "m" + std::to_string(i));
}

TEST(ToolSteps, BudgetAndCancelStopsAnswerTheRest) {
  TsRun r;
  // Call 2 spends the whole grant but still completes with its own result. Calls 3 and 4 never run
  // and get the cancelled text instead, so all four calls are answered in the transcript and in
  // the request.
  auto outcome = r.execute({ts_call("1", "change"), ts_call("2", "change", {{"spend", true}}), ts_call("3", "change"),
                            ts_call("4", "probe")});
  EXPECT_EQ(outcome.kind, agent::ToolStepOutcome::Kind::budget_stopped);
  EXPECT_EQ(outcome.verdict, agent::BudgetVerdict::token_exhausted);
  ASSERT_EQ(r.transcript.size(), 4u);
  EXPECT_EQ(r.transcript[2].content, R"({"cancelled":true,"reason":"本次运行预算已耗尽，该工具未执行"})");
  EXPECT_EQ(r.request.size(), 4u);

  // A batch that sees the cancel finishes; the calls after it are answered and audited as cancelled.
  TsRun c;
  // The first two calls are safe and share a batch, so "probe" still returns its result after
  // "stopper" has cancelled. The last call names an unregistered tool and must be answered under
  // that name all the same.
  outcome = c.execute({ts_call("1", "stopper"), ts_call("2", "probe"), ts_call("3", "change"), ts_call("4", "nope")});
  EXPECT_EQ(outcome.kind, agent::ToolStepOutcome::Kind::cancelled);
  ASSERT_EQ(c.transcript.size(), 4u);
  EXPECT_EQ(c.transcript[1].content, "read ok");
  // The cancellation text is pinned only by its length in bytes, so rewording it changes this
  // number.
  EXPECT_EQ(c.transcript[2].content->size(), 78u);
  EXPECT_EQ(c.transcript[3].name, "nope");
  // Collects tool and error code of the audited cancellations. The two reads that finished must
  // not appear here, only the calls after the batch.
  std::vector<std::string> cancelled;
  for (const auto& audit : c.audits) {
    if (audit.kind == "tool_cancelled") cancelled.push_back(audit.tool->tool_id + "/" + *audit.status->error_code);
  }
  EXPECT_EQ(cancelled, (std::vector<std::string>{"change/user_cancelled", "nope/user_cancelled"}));
}

TEST(ToolSteps, CrashingReadYieldsItsOwnResult) {
  TsRun r;
  // The exception becomes the result of call 2 alone. Its neighbours in the batch keep their
  // results and positions, and the change after the batch still runs.
  r.execute({ts_call("1", "probe"), ts_call("2", "crash"), ts_call("3", "probe"), ts_call("4", "change")});
  ASSERT_EQ(r.transcript.size(), 4u);
  EXPECT_EQ(r.transcript[1].content, "错误：SafeRead 工具执行异常（safe_read_worker_panic）");
  EXPECT_EQ(r.transcript[1].name, "crash");
  EXPECT_EQ(r.transcript[2].content, "read ok");
  EXPECT_EQ(r.transcript[3].content, "changed");
}

// Covers what happens around a call rather than inside it. Each block builds a new TsRun, because
// the deck, the request and the guard would otherwise carry over from the block before.
TEST(ToolSteps, SettleStage) {
  // A deck-gate refusal answers the call without running it and ends the batch before it.
  // A read-only diagnosis of a named deck lets the listing tools run and refuses the rest with its code.
  TsRun d;
  // "probe" has the same danger level and body as this tool but is refused below, so the level
  // alone does not decide what a diagnosis may run.
  d.tools.register_tool(std::make_shared<TsTool>("grep", tool::Danger::safe, [](const Json&) { return std::string("read ok"); }));
  agent::PptContinuationState deck;
  deck.deck_path = "/nonexistent/deck.pptx";
  deck.read_only_diagnosis = true;
  // The run keeps only a pointer to the state, so the state has to live until execute returns.
  d.run.deck = &deck;
  d.execute({ts_call("1", "grep"), ts_call("2", "probe"), ts_call("3", "grep")});
  // Call 2 leaves no event and also splits its neighbours into two batches. Without the refusal
  // all three calls would be announced before the first result.
  EXPECT_EQ(d.events, (std::vector<std::string>{"call:1", "result:1", "call:3", "result:3"}));
  // The refused call is still answered in its place in the transcript, with a JSON object that
  // holds the code and a message for the model.
  const Json refused = Json::parse(*d.transcript[1].content);
  EXPECT_EQ(refused["error"], "ppt_read_only_diagnostic_forbidden");
  EXPECT_TRUE(refused["message"].get<std::string>().starts_with("本次用户仅授权只读诊断。"));
  // Without the diagnosis the same refusal of a continuation carries the restart code.
  TsRun r;
  agent::PptContinuationState rejection;
  rejection.rejection_validation = true;
  r.run.deck = &rejection;
  r.execute({ts_call("1", "probe")});
  EXPECT_EQ(Json::parse(*r.transcript[0].content)["error"], "ppt_resume_restart_forbidden");

  // Text-mode calls reach the model as assistant text; the transcript keeps the tool message.
  TsRun t;
  t.execute({ts_call("jsonact-probe", "probe")}, true);
  EXPECT_EQ(t.request.messages()[0].role, "assistant");
  EXPECT_EQ(t.request.messages()[0].content, "【工具 probe 执行结果】\nread ok");
  EXPECT_EQ(t.transcript[0].role, "tool");

  // A connection refreshes the catalog right after its result.
  TsRun m;
  // The body answers {"connected":true}. The tool result comes first in the request and the
  // refreshed catalog second, as a system message that lists each tool as its name, two spaces and
  // its description.
  m.execute({ts_call("1", "mcp_connect")});
  ASSERT_EQ(m.request.size(), 2u);
  EXPECT_EQ(m.request.messages()[1].role, "system");
  EXPECT_TRUE(m.request.messages()[1].content->starts_with("# MCP 工具目录已刷新\n"));
  EXPECT_NE(m.request.messages()[1].content->find("- probe  probe tool"), std::string::npos);

  // The first saved PPTX arms the guard, whatever the case of its extension; nothing else does.
  struct Case {
    // The second case has the wrong extension, and the third has the right one but reports "ok" as
    // false. Neither may arm the guard.
    Json args;
    bool arms;
  } cases[] = {{{{"path", "a/deck.PPTX"}}, true},
               {{{"path", "a/deck.pdf"}}, false},
               {{{"path", "a/deck.pptx"}, {"ok", false}}, false}};
  for (const auto& c : cases) {
    TsRun g;
    g.execute({ts_call("1", "office_job", c.args)}, false, 3);
    EXPECT_EQ(g.guard.artifact_ready, c.arms) << c.args;
    if (!c.arms) continue;
    EXPECT_EQ(g.guard.artifact_ready_step, 3u);
    // A second saved deck at step 5 does not move the recorded step, which stays at 3.
    g.execute({ts_call("2", "office_job", c.args)}, false, 5);
    EXPECT_EQ(g.guard.artifact_ready_step, 3u);
    // Two trace entries of the first call come before this one, hence index 2. The later call only
    // adds entries behind it.
    EXPECT_EQ(g.trace[2].kind, "artifact_ready");
    EXPECT_EQ(g.trace[2].metadata["post_artifact_max_steps"], 6);
  }
}

}  // namespace
