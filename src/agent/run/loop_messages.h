// Small readers and writers of messages that the run loop and its neighbours share: the tool calls of an
// assistant reply (native, or one action the model wrote as JSON text), the MCP server a setup run saved
// but has not connected yet, the stop codes and texts of the budget verdicts with the tool results that
// stand in for calls a spent budget stopped, and the audit reference of a tool the model named.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent_records/message.h"
#include "common/json.h"
#include "run_records/audit.h"

namespace agent::registry {
class ToolRegistry;
}
namespace agent::tool {
struct ToolDescriptor;
}

namespace agent {

// The loop's verdict on its budgets before a step.
enum class BudgetVerdict : uint8_t {
  token_exhausted = 0,
  cost_exhausted = 1,
  wall_time_exhausted = 2,
  token_usage_unavailable = 3,
  cost_usage_unavailable = 4,
  within_budget = 5,
};

// The stop code and the user's text of a verdict other than within_budget (which has neither: empty).
std::string_view budget_verdict_code(BudgetVerdict verdict);
std::string_view budget_verdict_message(BudgetVerdict verdict);

// The native tool calls of the message, else the one action written as JSON in its text (in the first
// fenced block, else in the first brace object), else none.
std::vector<agent_records::message::ToolCall> tool_calls_of(const agent_records::message::AgentMessage& message);

// The MCP server the conversation saved (through "mcp_manage") but has not connected (through
// "mcp_connect") since; none when MCP setup was not asked for.
std::optional<std::string> pending_mcp_server(bool mcp_setup_requested,
                                              std::span<const agent_records::message::AgentMessage> messages);

// One tool-result message per call with the budget cancellation text.
std::vector<agent_records::message::AgentMessage> budget_exhausted_tool_results(std::span<const agent_records::message::ToolCall> calls);

// The audit reference of a tool's descriptor.
run_records::audit::AuditToolRef audit_tool_ref_of(const tool::ToolDescriptor& descriptor);

// The catalog entry's reference, or the default one of a built-in safe read for a tool the catalog lacks.
run_records::audit::AuditToolRef audit_tool_ref_for(const registry::ToolRegistry& tools, std::string_view tool_id);

}  // namespace agent
