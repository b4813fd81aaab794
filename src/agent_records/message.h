// The one chat message type of the agent framework, in the wire form shared by the model gateway, the
// session transcripts, the front end and the tool registry. Stores, IPC handlers and the run engine read
// and write messages only through here, so every reader reports the same decoder texts.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/record.h"
#include "common/result.h"

namespace agent_records::message {

// "function": the only tool-call type the gateway knows.
std::string default_tool_type();

struct FunctionCall {
  std::string name;
  // The model's argument text, kept unchanged (never re-encoded).
  std::string arguments;

  bool operator==(const FunctionCall&) const = default;
};
const oxv::Record<FunctionCall>& record_fields(oxv::Of<FunctionCall>);

struct ToolCall {
  std::string id;
  std::string type = default_tool_type();
  FunctionCall function;

  // The argument text as one JSON value of any kind; blank or unparsable text gives an empty object.
  oxv::Json parsed_args() const;
  // False when the argument text is not blank and not valid JSON.
  bool arguments_parse() const;

  bool operator==(const ToolCall&) const = default;
};
const oxv::Record<ToolCall>& record_fields(oxv::Of<ToolCall>);

struct AgentMessage {
  std::string role;
  std::optional<std::string> content;
  std::vector<ToolCall> tool_calls;
  std::optional<std::string> tool_call_id;
  std::optional<std::string> name;

  static AgentMessage system(std::string content);
  static AgentMessage user(std::string content);
  static AgentMessage assistant_text(std::string content);
  static AgentMessage tool_result(std::string tool_call_id, std::string tool_name, std::string content);

  // Compact text, keys in field order, absent fields and an empty tool-call list left out.
  oxv::Result<std::string> to_json_string() const;
  oxv::Json to_json_value() const;

  bool operator==(const AgentMessage&) const = default;
};
const oxv::Record<AgentMessage>& record_fields(oxv::Of<AgentMessage>);

// Object or positional-array form. Text refuses a key given twice in one object ("duplicate field");
// an already parsed value can no longer hold one.
oxv::Result<AgentMessage> agent_message_from_json_text(std::string_view text);
oxv::Result<AgentMessage> agent_message_from_value(const oxv::Json& value);

}  // namespace agent_records::message
