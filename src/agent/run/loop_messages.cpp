/*
 * Finds the tool calls in assistant messages and follows MCP servers through a conversation, next
 * to the lookups for budget verdicts and audit references. pending_mcp_server reads each assistant
 * message through tool_calls_of, so a call written as text counts like a native one. That works
 * because the id of a text call is derived from its action name: reading the same message again
 * gives the same id, which the tool result can be matched with.
 */
#include "agent/run/loop_messages.h"

#include <map>
#include <set>

#include "agent/run/run_intent.h"
#include "agent/tool_registry.h"
#include "common/text.h"

namespace agent {

namespace {

constexpr std::string_view kLoopFence = "```";

std::optional<agent_records::message::ToolCall> loop_inline_call(std::string_view candidate) {
  auto action = parse_inline_action(candidate);
  if (!action) return std::nullopt;
  agent_records::message::ToolCall call;
  // Depends on the action alone, for example "jsonact-mcp_connect", so it is stable over repeated
  // reads but not unique within a conversation.
  call.id = "jsonact-" + action->action;
  call.function.name = action->action;
  // An action without parameters gets an empty object, so the arguments can be parsed like those
  // of a native call.
  call.function.arguments = action->params ? oxv::json::compact(*action->params) : "{}";
  return call;
}

// The first "{" of the text up to the "}" that closes it, skipping quoted text; none when it never closes.
std::optional<std::string_view> loop_first_brace_object(std::string_view text) {
  const size_t start = text.find('{');
  if (start == text.npos) return std::nullopt;
  size_t depth = 0;
  bool quoted = false;
  for (size_t i = start; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      // Steps over the escaped character, so that \" does not end the quoted text. Braces inside
      // quotes are not counted: x {"a":"}"} y gives {"a":"}"}.
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        quoted = false;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == '{') {
      // The scan starts on a "{", so depth is at least 1 whenever a "}" is counted, and the
      // function returns as soon as it is back at 0; the unsigned count cannot wrap.
      ++depth;
    } else if (c == '}' && --depth == 0) {
      return text.substr(start, i - start + 1);
    }
  }
  return std::nullopt;
}

// A value that is no object, a missing key and a member of another type all give none.
std::optional<std::string> loop_string_member(const oxv::Json& value, std::string_view key) {
  if (!value.is_object()) return std::nullopt;
  auto it = value.find(key);
  if (it == value.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

std::string_view budget_verdict_code(BudgetVerdict verdict) {
  // There is no default: a verdict added to the enum needs a case here and in the message switch
  // below, or it yields empty text.
  switch (verdict) {
    case BudgetVerdict::token_exhausted: return "agent_token_budget_exhausted";
    case BudgetVerdict::cost_exhausted: return "agent_cost_budget_exhausted";
    case BudgetVerdict::wall_time_exhausted: return "agent_wall_time_budget_exhausted";
    case BudgetVerdict::token_usage_unavailable: return "agent_token_usage_unavailable";
    case BudgetVerdict::cost_usage_unavailable: return "agent_cost_usage_unavailable";
    case BudgetVerdict::within_budget: break;
  }
  return {};
}

std::string_view budget_verdict_message(BudgetVerdict verdict) {
  switch (verdict) {
    case BudgetVerdict::token_exhausted: return "本次运行的 Token 预算已耗尽。";
    case BudgetVerdict::cost_exhausted: return "本次运行的费用预算已耗尽。";
    case BudgetVerdict::wall_time_exhausted: return "本次运行的时间预算已耗尽。";
    case BudgetVerdict::token_usage_unavailable: return "网关没有返回 Token 用量，有限 Token 预算下已停止运行。";
    case BudgetVerdict::cost_usage_unavailable: return "网关没有返回精确费用，有限费用预算下已停止运行。";
    case BudgetVerdict::within_budget: break;
  }
  return {};
}

std::vector<agent_records::message::ToolCall> tool_calls_of(const agent_records::message::AgentMessage& message) {
  // Native calls win; the text is then not searched at all.
  if (!message.tool_calls.empty()) return message.tool_calls;
  if (!message.content) return {};
  const std::string_view content = *message.content;
  if (const size_t open = content.find(kLoopFence); open != content.npos) {
    std::string_view rest = content.substr(open + kLoopFence.size());
    // Only these two spellings of the language tag are removed; another tag stays in the
    // candidate.
    if (rest.starts_with("json")) rest.remove_prefix(4);
    if (rest.starts_with("JSON")) rest.remove_prefix(4);
    if (const size_t close = rest.find(kLoopFence); close != rest.npos) {
      if (auto call = loop_inline_call(rest.substr(0, close))) return {std::move(*call)};
    }
  }
  // Also reached when the fence never closes or its block holds no action. The search covers the
  // whole text again, not just what follows the fence.
  const auto object = loop_first_brace_object(content);
  if (!object) return {};
  if (auto call = loop_inline_call(*object)) return {std::move(*call)};
  return {};
}

std::optional<std::string> pending_mcp_server(bool mcp_setup_requested,
                                              std::span<const agent_records::message::AgentMessage> messages) {
  if (!mcp_setup_requested) return std::nullopt;
  std::map<std::string, std::string, std::less<>> server_of_call;
  std::set<std::string, std::less<>> connected;
  std::optional<std::string> pending;
  // Order matters. Saving "a" makes it pending; a connect call c1 for "a" followed by the result
  // of c1 clears it; saving "a" once more leaves nothing pending, as it is already in connected.
  for (const auto& m : messages) {
    if (m.role == "assistant") {
      for (const auto& call : tool_calls_of(m)) {
        if (call.function.name != "mcp_connect") continue;
        auto args = oxv::json::parse(call.function.arguments);
        if (!args) continue;
        if (auto server = loop_string_member(*args, "server_id")) server_of_call[call.id] = *server;
      }
    } else if (m.role == "tool" && m.name == "mcp_connect" && m.tool_call_id) {
      // The server is taken from the call with the same id, so a result without a known call is
      // ignored.
      auto it = server_of_call.find(*m.tool_call_id);
      if (it == server_of_call.end()) continue;
      connected.insert(it->second);
      // Connecting some other server leaves the pending one in place.
      if (pending == it->second) pending.reset();
    } else if (m.role == "tool" && m.name == "mcp_manage" && m.content) {
      auto result = oxv::json::parse(*m.content);
      if (!result) continue;
      if (auto saved = loop_string_member(*result, "saved_server_id")) {
        // Only the latest save is tracked: it replaces an earlier pending server.
        pending = connected.contains(*saved) ? std::nullopt : std::optional<std::string>(*saved);
      }
    }
  }
  return pending;
}

std::vector<agent_records::message::AgentMessage> budget_exhausted_tool_results(std::span<const agent_records::message::ToolCall> calls) {
  return cancelled_tool_results(calls, kBudgetCancelledToolResult);
}

run_records::audit::AuditToolRef audit_tool_ref_of(const tool::ToolDescriptor& d) {
  // Filled by position, as in tool_catalog_refs and the fallback below, so a change to the order
  // of AuditToolRef's members affects all three.
  return run_records::audit::AuditToolRef{d.tool_id,         d.schema_version,
                             d.provider_module_id, d.provider_version,
                             d.provider_digest, std::string(tool::danger_class_name(d.danger)),
                             d.permissions};
}

run_records::audit::AuditToolRef audit_tool_ref_for(const registry::ToolRegistry& tools, std::string_view tool_id) {
  for (const auto& entry : tools.normalized_catalog()) {
    if (entry.descriptor.tool_id == tool_id) return audit_tool_ref_of(entry.descriptor);
  }
  // The model may name a tool that does not exist; the audit event still gets a reference with the
  // name it used, but no provider version, digest or permissions.
  return run_records::audit::AuditToolRef{std::string(tool_id), "1.0.0", "com.oxvantis.core.desktop", std::nullopt,
                             std::nullopt,          "safe_read", {}};
}

}  // namespace agent
