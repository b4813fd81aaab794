// The pieces that frame a run's steps and tool calls: the argument sanitiser, the pre-step decision,
// the two halves of a tool call with their events, trace and audit, the budget checks and the file hash.
#include "agent/run/loop_hooks.h"

#include <gtest/gtest.h>

#include "agent/tool_registry.h"
#include "common/crypto.h"
#include "common/redaction.h"
#include "common/text.h"
#include "support/recording_app.h"
#include "support/temp_home.h"
#include "support/test_files.h"

namespace {

using agent::BudgetVerdict;
using agent::StepDecision;
using oxv::Json;

// Builds texts of an exact length for the limits on either side of a cut.
std::string lh_chars(std::size_t count) { return std::string(count, 'x'); }

run_records::RunIdentity lh_identity(std::string run_id) {
  run_records::RunIdentity identity;
  identity.run_id = std::move(run_id);
  return identity;
}

TEST(LoopHooks, SanitiserKeepsEventsSmallAndSecretFree) {
  // 30 members are more than the sanitiser keeps, so the cut and its marker show.
  Json wide = Json::object();
  for (int i = 0; i < 30; ++i) wide["k" + std::to_string(i)] = i;
  Json nested = {{"a", {{"b", {{"c", {{"d", 1}}}}}}}};
  // A secret-looking name hides its value whatever the type and case, even for names that only
  // resemble one, such as max_tokens. A text of 240 characters stays whole and the 241st is
  // replaced by an ellipsis. Four nested objects or arrays are kept, and whatever lies inside the
  // fourth is replaced, even a plain number.
  struct Case {
    Json in;
    std::string out;
  } cases[] = {
      {{{"command", "rm -rf /"}, {"path", "a.txt"}}, R"({"command":"[redacted]","path":"a.txt"})"},
      {{{"API_Key", 1}, {"max_tokens", 5}, {"content_type", "x"}, {"Authorization", {1}}},
       R"({"API_Key":"[redacted]","max_tokens":"[redacted]","content_type":"[redacted]","Authorization":"[redacted]"})"},
      {Json(lh_chars(240)), "\"" + lh_chars(240) + "\""},
      {Json(lh_chars(241)), "\"" + lh_chars(240) + "…\""},
      {nested, R"({"a":{"b":{"c":{"d":"[truncated]"}}}})"},
      {Json::array({Json::array({Json::array({Json::array({1})})})}), R"([[[["[truncated]"]]]])"},
      {nullptr, "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(oxv::json::compact(agent::sanitize_tool_params(c.in)), c.out) << c.in;

  const Json cut = agent::sanitize_tool_params(wide);
  // 24 members, k0 to k23, and the _truncated marker make 25. The array further down is cut to 24
  // entries as well but has no marker.
  EXPECT_EQ(cut.size(), 25u);
  EXPECT_EQ(cut["k23"], 23);
  EXPECT_EQ(cut["_truncated"], true);
  EXPECT_FALSE(cut.contains("k24"));
  EXPECT_EQ(agent::sanitize_tool_params(Json(std::vector<int>(30, 1))).size(), 24u);
}

// A clock the tests set by hand, so no check depends on real time. The value is static and
// therefore shared by all trackers here; a test that measures time must set it before making its
// tracker.
struct LhClock {
  static inline uint64_t now_ns = 0;
  static uint64_t read() { return now_ns; }
};

TEST(LoopHooks, PreStepDecidesCancelBudgetAndArtifactGuard) {
  oxv::testing::RecordingApp app;
  run_records::RunIdentity identity;
  identity.run_id = "run_1";
  agent::EventLoopHooks hooks(&app, identity);

  // Artifact ready at step 3: indexes 0 to 8 proceed, 9 is the seventh follow-up step.
  agent::RunBudgetTracker unlimited(std::nullopt, &LhClock::read);
  agent::PreStepContext context{.artifact_ready_step = 3, .cancel = {}, .budget = &unlimited};
  EXPECT_EQ(hooks.pre_step(8, 20, context).kind, StepDecision::Kind::proceed);
  const StepDecision guard = hooks.pre_step(9, 20, context);
  EXPECT_EQ(guard.kind, StepDecision::Kind::artifact_guard);
  EXPECT_EQ(guard.artifact_ready_step, 3u);
  // Index 9 is the tenth step, and 10 - 3 gives 7. Index 8 gives 6 and still goes on.
  EXPECT_EQ(guard.follow_up_steps, 7u);
  // Only the step that went ahead sent an event; the guarded one sent none.
  EXPECT_EQ(app.events("agent://pre-step").size(), 1u);
  EXPECT_EQ(oxv::json::compact(app.events("agent://pre-step")[0].payload),
            R"({"step":8,"max_steps":20,"run_id":"run_1"})");

  // Wall time equal to its budget and a token budget of 0 are spent; cancellation is asked first.
  LhClock::now_ns = 0;
  agent::RunBudgetTracker wall(agent_records::run::BudgetGrant{agent::kUnlimitedBudget, agent::kUnlimitedBudget, 5}, &LhClock::read);
  // 5,000,000 ns are 5 ms, exactly the budget. The clock moves after the tracker is made, so this
  // is time spent by the run.
  LhClock::now_ns = 5'000'000;
  agent::PreStepContext timed{.artifact_ready_step = std::nullopt, .cancel = {}, .budget = &wall};
  EXPECT_EQ(hooks.pre_step(0, 20, timed).verdict, BudgetVerdict::wall_time_exhausted);
  agent::RunBudgetTracker tokens(agent_records::run::BudgetGrant{0, agent::kUnlimitedBudget, agent::kUnlimitedBudget}, &LhClock::read);
  agent::PreStepContext spent{.artifact_ready_step = std::nullopt, .cancel = {}, .budget = &tokens};
  const StepDecision budget = hooks.pre_step(0, 20, spent);
  EXPECT_EQ(budget.kind, StepDecision::Kind::budget_exhausted);
  EXPECT_EQ(budget.verdict, BudgetVerdict::token_exhausted);
  // The token budget of this context is still spent, so the answer shows that the cancel wins when
  // both apply.
  spent.cancel.cancel();
  EXPECT_EQ(hooks.pre_step(0, 20, spent).kind, StepDecision::Kind::cancelled);
  // Still the one event from index 8: a step stopped by budget or cancel is not announced either.
  EXPECT_EQ(app.events("agent://pre-step").size(), 1u);
}

TEST(LoopHooks, BudgetChecksReachedAndExceeded) {
  agent::RunBudgetTracker budget(agent_records::run::BudgetGrant{100, 50, agent::kUnlimitedBudget}, &LhClock::read);
  // 100 of 100 tokens is the edge where the two checks differ. After a reply only going over
  // counts, so a reply that lands on the budget is accepted, while check() already calls the
  // budget spent.
  budget.add_tokens(100);
  EXPECT_EQ(budget.post_reply_verdict(), BudgetVerdict::within_budget);
  EXPECT_EQ(budget.check(), BudgetVerdict::token_exhausted);
  // The count stops at its maximum. Wrapping would turn a huge use into a small one and open the
  // budget again.
  budget.add_tokens(agent::kUnlimitedBudget);
  EXPECT_EQ(budget.tokens_used, agent::kUnlimitedBudget);
  agent::RunBudgetTracker cost(agent_records::run::BudgetGrant{agent::kUnlimitedBudget, 50, agent::kUnlimitedBudget}, &LhClock::read);
  cost.add_cost(51);
  EXPECT_EQ(cost.post_reply_verdict(), BudgetVerdict::cost_exhausted);
  // Without a grant there is no wall-time limit, whatever the clock says.
  EXPECT_FALSE(agent::RunBudgetTracker(std::nullopt).wall_time_exhausted());
}

// Gives the registry a known, destructive tool for the catalog to describe. Its own result plays
// no part in the checks, since LhFrame::call supplies the result text.
class LhTool final : public agent::tool::Tool {
 public:
  std::string name() const override { return "fs_write"; }
  std::string description() const override { return "d"; }
  Json params_schema() const override { return Json::object(); }
  agent::tool::Danger danger() const override { return agent::tool::Danger::destructive; }
  agent_records::tool::ToolResult<agent_records::tool::ToolOutput> execute(Json, const agent::tool::ToolContext&) const override {
    return agent_records::tool::ToolOutput::text("ok");
  }
};

// Everything a tool call frame points to, together with lists that collect what the call reports.
// The frame holds pointers to sibling members and its callbacks capture this, so an LhFrame must
// stay where it was built and not be copied or moved. hooks comes after app and identity because
// it is built from them.
struct LhFrame {
  agent::registry::ToolRegistry tools;
  agent::registry::AgentToolSurface surface;
  agent::ToolCatalogRefs catalog;
  run_records::RunIdentity identity = lh_identity("run_9");
  oxv::redaction::SecretRedactor redactor{"secret-token-value"};
  oxv::testing::RecordingApp app;
  agent::EventLoopHooks hooks{&app, identity};
  std::vector<std::pair<std::string, Json>> events;
  std::vector<run_records::audit::AuditEvent> audits;
  std::vector<agent::AgentTraceEvent> trace;
  agent::tool::ToolContext context;
  agent::ToolCallFrame frame;

  LhFrame() {
    tools.register_tool(std::make_shared<LhTool>());
    // The references are drawn from the registry, so the tool has to be registered first or
    // fs_write would be missing from them.
    catalog = agent::tool_catalog_refs(tools);
    frame = {&tools, &surface, &catalog, &identity, &redactor, &hooks,
             [this](std::string_view e, Json p) { events.emplace_back(std::string(e), std::move(p)); },
             [this](run_records::audit::AuditEvent a) { audits.push_back(std::move(a)); }, &trace, &context};
  }

  // Runs both halves of a call with a given result in place of a real execution, at step 2 and
  // with 7 ms as the time taken. The arguments carry the redactor's secret under a secret-looking
  // name, so the events and the audit can be checked for it.
  agent::FinishedToolCall call(const std::string& name, const std::string& result) {
    agent_records::message::ToolCall call{.id = "c1", .function = {name, R"({"path":"a","token":"secret-token-value"})"}};
    auto prepared = agent::begin_tool_call(frame, call, 2);
    agent::TimedToolResult timed{7, agent_records::message::AgentMessage::tool_result("c1", name, result)};
    return agent::finish_tool_call(frame, std::move(prepared), std::move(timed), false, 2);
  }
};

TEST(LoopHooks, ToolCallHalvesEmitTraceAndAudit) {
  LhFrame f;
  // Two blanks, three characters of label and 500 letters make 505 characters. The error label
  // follows the blanks, so it has to be recognised behind leading space.
  const std::string long_result = "  错误：" + std::string(500, 'y');
  auto finished = f.call("fs_write", long_result);
  std::vector<std::string> names;
  // Hook events go to the application and the others to the frame's callback. The two lists are
  // joined one after the other, so the names show the order within each list and not between them.
  for (const auto& event : f.app.events()) names.push_back(event.event);
  for (const auto& [name, payload] : f.events) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"agent://tools/pre-execute", "agent://tools/post-execute",
                                             "agent://tools/result", "agent://tool_call", "agent://tool_result"}));
  EXPECT_EQ(f.events[0].second["params"]["token"], "[redacted]");
  // The preview is cut to 400 characters, while the trace below still gives the full length of
  // 505.
  EXPECT_EQ(oxv::text::char_count(f.events[1].second["preview"].get<std::string>()), 400u);
  EXPECT_EQ(f.events[1].second["is_error"], true);

  ASSERT_EQ(f.trace.size(), 2u);
  EXPECT_EQ(f.trace[1].kind, "tool_result");
  EXPECT_EQ(f.trace[1].elapsed_ms, 7u);
  EXPECT_EQ(f.trace[1].metadata["result_chars"], 505);
  EXPECT_EQ(f.trace[1].metadata["audit_result_chars"], 505);

  ASSERT_EQ(f.audits.size(), 2u);
  EXPECT_EQ(f.audits[0].kind, "tool_started");
  // The audit uses the catalog's wording for the danger, not the name of the tool's own enum
  // value.
  EXPECT_EQ(f.audits[0].tool->danger, "workspace_mutation");
  // The event keeps the name token with a redacted value; the audit summary leaves the member out
  // altogether.
  EXPECT_FALSE(f.audits[0].input->redacted_summary.contains("token"));
  EXPECT_EQ(f.audits[1].kind, "tool_finished");
  // An error from the tool itself is still a finished call with an error code; the denied kind is
  // kept for calls the registry refused.
  EXPECT_EQ(f.audits[1].status->error_code, "tool_error");
  EXPECT_EQ(f.audits[1].timing->duration_ms, 7u);
  EXPECT_FALSE(finished.mcp_connected);

  // Refusals of the registry are denials; an unknown tool gets the default reference.
  LhFrame g;
  g.call("nope", "错误：未知工具 nope");
  EXPECT_EQ(g.audits[1].kind, "tool_denied");
  EXPECT_EQ(g.audits[1].status->error_code, "tool_denied");
  EXPECT_EQ(g.audits[0].tool->danger, "safe_read");
  LhFrame h;
  // A connection counts only when the result is JSON with connected set to true; a text that
  // merely says so does not.
  EXPECT_TRUE(h.call("mcp_connect", R"({"connected":true})").mcp_connected);
  EXPECT_FALSE(h.call("mcp_connect", "connected").mcp_connected);
}

TEST(LoopHooks, FileHashStreams) {
  oxv::testing::TempHome home;
  const auto dir = home.tmp_dir();
  std::filesystem::create_directories(dir);
  // A missing file gives no value, so it cannot be mistaken for an empty one, which has a proper
  // hash.
  EXPECT_EQ(agent::file_sha256_hex(dir / "missing"), std::nullopt);
  oxv::testing::write_file(dir / "empty", "");
  EXPECT_EQ(agent::file_sha256_hex(dir / "empty"), oxv::crypto::sha256_hex(""));
  // The digest must equal that of the whole text hashed at once, so no part of a longer file may
  // be dropped or read twice.
  const std::string big(200000, 'q');
  oxv::testing::write_file(dir / "big", big);
  EXPECT_EQ(agent::file_sha256_hex(dir / "big"), oxv::crypto::sha256_hex(big));
}

}  // namespace
