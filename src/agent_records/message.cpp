/*
 * Maps chat messages and their tool calls to and from JSON through one record table per struct, so
 * reading and writing share the same keys, defaults and omission rules. to_json_string compacts
 * what to_json_value encodes, and decoding starts from text or from a parsed value. Tool arguments
 * stay raw text inside a message and are parsed on request, so a message with malformed arguments
 * still decodes.
 */
#include "agent_records/message.h"

#include "common/text.h"

namespace agent_records::message {

std::string default_tool_type() { return "function"; }

const oxv::Record<FunctionCall>& record_fields(oxv::Of<FunctionCall>) {
  using F = FunctionCall;
  // Built on the first call and then shared by reference. A missing name fails decoding, while
  // missing arguments become an empty string.
  static const oxv::Record<F> record("FunctionCall", {}, oxv::required("name", &F::name),
                                     oxv::defaulted("arguments", &F::arguments, std::string()));
  return record;
}

const oxv::Record<ToolCall>& record_fields(oxv::Of<ToolCall>) {
  using T = ToolCall;
  static const oxv::Record<T> record("ToolCall", {}, oxv::defaulted("id", &T::id, std::string()),
                                     oxv::defaulted("type", &T::type, [] { return default_tool_type(); }),
                                     oxv::required("function", &T::function));
  return record;
}

const oxv::Record<AgentMessage>& record_fields(oxv::Of<AgentMessage>) {
  using M = AgentMessage;
  // A user message holding just text encodes as two keys, role and content, because the empty list
  // and the absent fields are dropped.
  static const oxv::Record<M> record(
      "AgentMessage", {}, oxv::required("role", &M::role), oxv::optional("content", &M::content).omit_when_absent(),
      oxv::defaulted("tool_calls", &M::tool_calls, std::vector<ToolCall>{}).omit_when_empty(),
      oxv::optional("tool_call_id", &M::tool_call_id).omit_when_absent(),
      oxv::optional("name", &M::name).omit_when_absent());
  return record;
}

// Tells blank from malformed text, which parsed_args both turns into {}: blank text gives true
// here, "{a" gives false.
bool ToolCall::arguments_parse() const {
  const std::string_view text = oxv::text::trim(function.arguments);
  return text.empty() || oxv::json::parse(text).has_value();
}

// The result may be an array or a number, so callers must check its kind before looking up keys.
oxv::Json ToolCall::parsed_args() const {
  const std::string_view text = oxv::text::trim(function.arguments);
  if (text.empty()) return oxv::Json::object();
  auto parsed = oxv::json::parse(text);
  if (!parsed) return oxv::Json::object();
  return std::move(*parsed);
}

AgentMessage AgentMessage::system(std::string content) {
  AgentMessage m;
  m.role = "system";
  m.content = std::move(content);
  return m;
}

AgentMessage AgentMessage::user(std::string content) {
  AgentMessage m;
  m.role = "user";
  m.content = std::move(content);
  return m;
}

AgentMessage AgentMessage::assistant_text(std::string content) {
  AgentMessage m;
  m.role = "assistant";
  m.content = std::move(content);
  return m;
}

AgentMessage AgentMessage::tool_result(std::string tool_call_id, std::string tool_name, std::string content) {
  AgentMessage m;
  m.role = "tool";
  m.content = std::move(content);
  m.tool_call_id = std::move(tool_call_id);
  m.name = std::move(tool_name);
  return m;
}

oxv::Result<std::string> AgentMessage::to_json_string() const { return oxv::json::compact(to_json_value()); }

oxv::Json AgentMessage::to_json_value() const { return oxv::encode(*this); }

oxv::Result<AgentMessage> agent_message_from_json_text(std::string_view text) {
  return oxv::decode_text<AgentMessage>(text);
}

oxv::Result<AgentMessage> agent_message_from_value(const oxv::Json& value) { return oxv::decode<AgentMessage>(value); }

}  // namespace agent_records::message
