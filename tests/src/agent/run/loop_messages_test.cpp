// The loop's message helpers: tool calls of a reply (native or inline JSON), the pending MCP server of a
// setup run, the budget texts with their stand-in results, and the audit reference of a tool.
#include "agent/run/loop_messages.h"

#include <gtest/gtest.h>

#include "agent/run/run_intent.h"
#include "agent/tool_registry.h"

namespace {

using agent_records::message::AgentMessage;
using agent_records::message::ToolCall;

AgentMessage lm_assistant(std::string text) { return AgentMessage::assistant_text(std::move(text)); }

// Only role and tool_calls are set, so a test can add content afterwards to build a message that
// carries both kinds of call.
AgentMessage lm_calls(std::vector<ToolCall> calls) {
  AgentMessage m;
  m.role = "assistant";
  m.tool_calls = std::move(calls);
  return m;
}

TEST(LoopMessagesToolCalls, NativeCallsElseOneInlineAction) {
  const ToolCall native{"c1", "function", {"ls", "{}"}};
  auto both = lm_calls({native});
  // The text holds a usable action too. The whole vector is compared, so the check fails if the
  // inline action is preferred to the native call or appended after it.
  both.content = R"({"action": "read"})";
  EXPECT_EQ(agent::tool_calls_of(both), std::vector<ToolCall>{native});

  // An inline call gets the id "jsonact-" plus its action, and its params as compact JSON. Absent
  // params become "{}", while an explicit null stays "null". Braces and escaped quotes inside
  // strings do not end the object, so {"q": "}{"} survives intact. The first complete object
  // decides: the ls after grep is ignored, and an object with only a note yields no call even
  // though an action follows it. A fence without JSON does not stop the search in the text after
  // it.
  struct Case {
    std::string text;
    std::optional<ToolCall> call;
  } cases[] = {
      {"我来读取文件。\n```json\n{\"action\": \"read\", \"params\": {\"path\": \"a.txt\"}}\n```",
       ToolCall{"jsonact-read", "function", {"read", R"({"path":"a.txt"})"}}},
      {"```JSON {\"action\":\"ls\"} ```", ToolCall{"jsonact-ls", "function", {"ls", "{}"}}},
      {"好的 {\"action\": \"grep\", \"params\": {\"q\": \"}{\"}} 还有 {\"action\": \"ls\"}",
       ToolCall{"jsonact-grep", "function", {"grep", R"({"q":"}{"})"}}},
      {"{\"note\": \"a } b\"} {\"action\": \"ls\"}", std::nullopt},
      {"```\nnot json\n``` then {\"action\": \"ls\", \"params\": null}", ToolCall{"jsonact-ls", "function", {"ls", "null"}}},
      {"{\"action\": \"ls\"", std::nullopt},
      {"{\"action\": \"a\\\"}\"}", ToolCall{"jsonact-a\"}", "function", {"a\"}", "{}"}}},
      {"plain words", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto calls = agent::tool_calls_of(lm_assistant(c.text));
    EXPECT_EQ(calls, c.call ? std::vector<ToolCall>{*c.call} : std::vector<ToolCall>{}) << c.text;
  }
  // Neither text nor calls, unlike the plain words row, which has text to search.
  AgentMessage empty;
  empty.role = "assistant";
  EXPECT_TRUE(agent::tool_calls_of(empty).empty());
}

TEST(LoopMessagesMcp, TracksSavedButUnconnectedServer) {
  const auto saved = [](std::string id) {
    return AgentMessage::tool_result("m" + id, "mcp_manage", R"({"saved_server_id":")" + id + R"("})");
  };
  // The server id stands only in the call's arguments. The result carries just the call id, so the
  // two must be joined through that id to know which server was tried.
  const auto connect_call = [](std::string call, std::string id) {
    return lm_calls({ToolCall{call, "function", {"mcp_connect", R"({"server_id":")" + id + R"("})"}}});
  };
  // The body says connected is false, yet the first row expects nothing pending: an answered
  // attempt settles the server, whatever its outcome.
  const auto connected = [](std::string call) {
    return AgentMessage::tool_result(call, "mcp_connect", R"({"connected":false})");
  };
  using History = std::vector<AgentMessage>;
  // A call without a result leaves s1 pending, as does an answered call for s2. An attempt
  // answered before the save still counts. An unreadable mcp_manage result does not erase the
  // earlier save, and a result for the unknown call zz settles nothing. The last row joins an
  // inline call to its result through the derived id jsonact-mcp_connect.
  struct Case {
    History history;
    std::optional<std::string> pending;
  } cases[] = {
      {{saved("s1"), connect_call("k1", "s1"), connected("k1")}, std::nullopt},
      {{saved("s1")}, "s1"},
      {{saved("s1"), connect_call("k1", "s1")}, "s1"},
      {{connect_call("k1", "s1"), connected("k1"), saved("s1")}, std::nullopt},
      {{saved("s1"), connect_call("k1", "s2"), connected("k1")}, "s1"},
      {{saved("s1"), AgentMessage::tool_result("m", "mcp_manage", "not json"), connected("zz")}, "s1"},
      {{lm_assistant("```json\n{\"action\":\"mcp_connect\",\"params\":{\"server_id\":\"s3\"}}\n```"), saved("s3"),
        AgentMessage::tool_result("jsonact-mcp_connect", "mcp_connect", "{}")},
       std::nullopt},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(agent::pending_mcp_server(true, cases[i].history), cases[i].pending) << "case " << i;
  }
  // The same history gives s1 when the first argument is true, so the flag alone switches the
  // lookup off.
  EXPECT_EQ(agent::pending_mcp_server(false, History{saved("s1")}), std::nullopt);
}

TEST(LoopMessagesBudget, CodesTextsAndStandInResults) {
  using agent::BudgetVerdict;
  EXPECT_EQ(agent::budget_verdict_code(BudgetVerdict::wall_time_exhausted), "agent_wall_time_budget_exhausted");
  EXPECT_EQ(agent::budget_verdict_message(BudgetVerdict::wall_time_exhausted), "本次运行的时间预算已耗尽。");
  EXPECT_EQ(agent::budget_verdict_code(BudgetVerdict::token_usage_unavailable), "agent_token_usage_unavailable");
  EXPECT_EQ(agent::budget_verdict_message(BudgetVerdict::cost_usage_unavailable),
            "网关没有返回精确费用，有限费用预算下已停止运行。");
  // A run within its budget has an empty code, so an empty string here means there is no stop to
  // report.
  EXPECT_EQ(agent::budget_verdict_code(BudgetVerdict::within_budget), "");

  // The cancelled call still gets a result under its own id and name, because chat APIs of this
  // format expect a tool message for every tool call in the history.
  const std::vector<ToolCall> calls = {{"c1", "function", {"write", "{}"}}};
  EXPECT_EQ(agent::budget_exhausted_tool_results(calls),
            std::vector<AgentMessage>{AgentMessage::tool_result("c1", "write", std::string(agent::kBudgetCancelledToolResult))});
}

class LmTool : public agent::tool::Tool {
 public:
  std::string name() const override { return "fs_write"; }
  std::string description() const override { return "writes"; }
  oxv::Json params_schema() const override { return oxv::Json::object(); }
  // The audit reference does not repeat this value: destructive appears there as
  // "workspace_mutation" with the permission "workspace_write".
  agent::tool::Danger danger() const override { return agent::tool::Danger::destructive; }
  std::optional<std::string> provider_version() const override { return "2.1.0"; }
  agent_records::tool::ToolResult<agent_records::tool::ToolOutput> execute(oxv::Json, const agent::tool::ToolContext&) const override {
    return agent_records::tool::ToolOutput::text("ok");
  }
};

TEST(LoopMessagesAudit, CatalogEntryOrDefaultReference) {
  agent::registry::ToolRegistry tools;
  tools.register_tool(std::make_shared<LmTool>());
  const auto known = agent::audit_tool_ref_for(tools, "fs_write");
  // Comparing the encoded text pins key order and omitted keys as well as the values.
  EXPECT_EQ(oxv::json::compact(oxv::encode(known)),
            R"({"tool_id":"fs_write","contract_version":"1.0.0","provider_module_id":"com.oxvantis.core.desktop",)"
            R"("provider_version":"2.1.0","danger":"workspace_mutation","permissions":["workspace_write"]})");
  // A name that is not registered still gets a reference, with danger "safe_read" and no
  // permissions. The provider_version key is left out rather than written as null.
  const auto unknown = agent::audit_tool_ref_for(tools, "mcp__x__y");
  EXPECT_EQ(oxv::json::compact(oxv::encode(unknown)),
            R"({"tool_id":"mcp__x__y","contract_version":"1.0.0","provider_module_id":"com.oxvantis.core.desktop",)"
            R"("danger":"safe_read","permissions":[]})");
}

}  // namespace
