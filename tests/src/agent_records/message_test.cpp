// The chat message model: its written form (key order, omissions) and its readers (object and array
// form, defaults, refusals) through the record decoder.
#include "agent_records/message.h"

#include <gtest/gtest.h>

namespace {

using agent_records::message::AgentMessage;
using agent_records::message::ToolCall;

// A failed write becomes the text `<error>`, so a comparison fails with readable output instead of
// reading a value that is not there.
std::string amt_text(const AgentMessage& m) { return m.to_json_string().value_or("<error>"); }

TEST(AgentMessage, WritesKeysInFieldOrderAndLeavesAbsentOnesOut) {
  EXPECT_EQ(amt_text(AgentMessage::user("hi")), R"({"role":"user","content":"hi"})");
  EXPECT_EQ(amt_text(AgentMessage::system("s")), R"({"role":"system","content":"s"})");
  EXPECT_EQ(amt_text(AgentMessage::assistant_text("a")), R"({"role":"assistant","content":"a"})");
  // Empty content is still written as `""`, because what decides is whether content is set, not
  // whether it has text. The message below never sets content, and there the key is gone.
  EXPECT_EQ(amt_text(AgentMessage::tool_result("call_1", "fs_read", "")),
            R"({"role":"tool","content":"","tool_call_id":"call_1","name":"fs_read"})");

  // Arguments are a string that holds JSON, not nested JSON. `{"x":1}` therefore goes out with its
  // quotes escaped, and the empty arguments of the second call stay as `""`.
  AgentMessage calls;
  calls.role = "assistant";
  calls.tool_calls = {ToolCall{"c1", "function", {"a", "{\"x\":1}"}}, ToolCall{"c2", "function", {"b", ""}}};
  EXPECT_EQ(amt_text(calls),
            R"({"role":"assistant","tool_calls":[{"id":"c1","type":"function","function":{"name":"a","arguments":"{\"x\":1}"}},)"
            R"({"id":"c2","type":"function","function":{"name":"b","arguments":""}}]})");
  EXPECT_EQ(calls.to_json_value(), oxv::json::parse(amt_text(calls)).value());
}

TEST(AgentMessage, ReadsObjectAndArrayForms) {
  // Key order is free on reading, the unknown key `extra` is skipped, and a null content reads the
  // same as an absent one.
  auto tool = agent_records::message::agent_message_from_json_text(R"({"extra": 1, "content": null, "role": "tool"})");
  ASSERT_TRUE(tool) << tool.error();
  EXPECT_EQ(tool->role, "tool");
  EXPECT_FALSE(tool->content);

  // In array form the position picks the field. Two elements are enough here, as the trailing
  // fields take their defaults.
  auto pair = agent_records::message::agent_message_from_json_text(R"(["user", "hello"])");
  ASSERT_TRUE(pair) << pair.error();
  EXPECT_EQ(*pair, AgentMessage::user("hello"));

  // Both forms may be mixed at any depth shown here: an object message holds one call as an object
  // and one as an array, whose function is an array too. The first call leaves out id, type and
  // arguments, which become `""`, `function` and `""`.
  auto call = agent_records::message::agent_message_from_json_text(
      R"({"role": "assistant", "tool_calls": [{"function": {"name": "x"}}, ["id2", "function", ["y", "[1]"]]]})");
  ASSERT_TRUE(call) << call.error();
  ASSERT_EQ(call->tool_calls.size(), 2u);
  EXPECT_EQ(call->tool_calls[0], (ToolCall{"", "function", {"x", ""}}));
  EXPECT_EQ(call->tool_calls[1].function.arguments, "[1]");
  // A tool call writes its defaulted fields out in full, unlike the message, which drops what is
  // absent.
  EXPECT_EQ(oxv::json::compact(oxv::encode(call->tool_calls[0])),
            R"({"id":"","type":"function","function":{"name":"x","arguments":""}})");

  auto missing_calls = agent_records::message::agent_message_from_value(oxv::Json{{"role", "assistant"}});
  ASSERT_TRUE(missing_calls);
  EXPECT_TRUE(missing_calls->tool_calls.empty());
}

TEST(AgentMessage, RefusesMalformedRecordsWithTheDecoderText) {
  // Errors are compared as whole strings, so a change of wording in the decoder breaks this table.
  // Null is refused for `tool_calls` though it is accepted for `content`, and a call of two
  // elements fails because `function` has no default.
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"content": "x"})", "missing field `role`"},
      {R"({"role": "user", "role": "assistant"})", "duplicate field `role`"},
      {R"({"role": "user", "content": "a", "content": "b"})", "duplicate field `content`"},
      {R"([])", "invalid length 0, expected struct AgentMessage with 5 elements"},
      {R"(["user", null, [], null, null, 6])", "invalid length 6, expected fewer elements in array"},
      {R"({"role": "assistant", "tool_calls": null})", "invalid type: null, expected a sequence"},
      {R"({"role": 5})", "invalid type: integer `5`, expected a string"},
      {R"({"role": "user", "content": [{"type": "text"}]})", "invalid type: sequence, expected a string"},
      {R"({"role": "assistant", "tool_calls": [{"function": {"name": "x", "arguments": {}}}]})",
       "invalid type: map, expected a string"},
      {R"({"role": "assistant", "tool_calls": [["id", "function"]]})",
       "invalid length 2, expected struct ToolCall with 3 elements"},
      {R"({"role": "assistant", "tool_calls": [{"id": "c"}]})", "missing field `function`"},
      {R"("user")", "invalid type: string \"user\", expected struct AgentMessage"},
  };
  for (const auto& c : cases) {
    auto read = agent_records::message::agent_message_from_json_text(c.text);
    ASSERT_FALSE(read) << c.text;
    EXPECT_EQ(read.error(), c.error) << c.text;
  }
}

TEST(AgentMessage, ParsedArgsNeverFails) {
  struct Case {
    const char* arguments;
    oxv::Json expected;
  } cases[] = {
      {"", oxv::Json::object()},
      {"  \n ", oxv::Json::object()},
      {R"( {"a": 1} )", oxv::Json{{"a", 1}}},
      {"[1, 2]", oxv::Json::array({1, 2})},
      {"\"s\"", oxv::Json("s")},
      {"not json", oxv::Json::object()},
      {R"({"a": 1} extra)", oxv::Json::object()},
  };
  // Blank or unreadable text falls back to an empty object, while valid JSON that is not an object
  // comes through unchanged. Text after a complete value spoils the whole: `{"a": 1} extra` gives
  // `{}`, not `{"a": 1}`.
  for (const auto& c : cases) {
    ToolCall call{"id", "function", {"t", c.arguments}};
    EXPECT_EQ(call.parsed_args(), c.expected) << c.arguments;
  }
}

}  // namespace
