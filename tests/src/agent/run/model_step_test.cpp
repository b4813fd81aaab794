// One model request of a step: the body and tool choice, delta batching, the lenient usage and cost
// reading with the post-reply verdict, and the reading of replies that are malformed or carry their
// tool call as text.
#include "agent/run/model_step.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

using agent::BudgetVerdict;
using oxv::Json;

TEST(ModelStep, BodyKeysAndToolChoice) {
  std::vector<agent_records::message::AgentMessage> messages = {agent_records::message::AgentMessage::user("hi")};
  const std::vector<Json> tools = {Json::parse(R"({"type":"function","function":{"name":"read"}})")};
  // The text comparison fixes the key order too. With stream on, include_usage is what asks the
  // gateway for token counts, which account_usage needs later.
  EXPECT_EQ(oxv::json::compact(agent::chat_request_body("m", messages, "high", tools, "auto")),
            R"({"model":"m","messages":[{"role":"user","content":"hi"}],"reasoning_effort":"high","stream":true,)"
            R"("stream_options":{"include_usage":true},"tools":[{"type":"function","function":{"name":"read"}}],"tool_choice":"auto"})");
  // Without a tool list the key is absent, not an empty array.
  EXPECT_FALSE(agent::chat_request_body("m", messages, "high", std::nullopt, nullptr).contains("tools"));

  // A forced name counts only if that tool is offered. Here only read is, so forcing mcp_connect
  // falls back to the required flag, and with neither a usable name nor the flag the choice is
  // "auto".
  struct Case {
    std::optional<std::string> forced;
    bool required;
    std::string choice;
  } cases[] = {
      {"read", false, R"({"type":"function","function":{"name":"read"}})"},
      {"mcp_connect", true, R"("required")"},
      {std::nullopt, true, R"("required")"},
      {std::nullopt, false, R"("auto")"},
  };
  // The choice is compared as JSON text, which is why the plain words in the table carry their own
  // quotes.
  for (const auto& c : cases) EXPECT_EQ(oxv::json::compact(agent::tool_choice_for(tools, c.forced, c.required)), c.choice);
}

// RequestMessages and chat_request_body build the same body by two routes. Each edit to kept is
// repeated by hand on plain, so a stored text that was not renewed after an edit shows up as a
// difference.
TEST(ModelStep, KeptWireTextsGiveTheSameBody) {
  agent::RequestMessages kept;
  std::vector<agent_records::message::AgentMessage> plain;
  // The newline, the quotes and the non-ASCII text make escaping part of the comparison.
  for (auto m : {agent_records::message::AgentMessage::system("s\n\"q\""), agent_records::message::AgentMessage::user("你好"),
                 agent_records::message::AgentMessage::tool_result("c1", "read", "x")}) {
    kept.push_back(m);
    plain.push_back(m);
  }
  kept.set_last_content("y");
  plain.back().content = "y";
  // The callback sees the messages by reference and edits only the user one, so its neighbours
  // must keep their texts.
  kept.reshape([](agent_records::message::AgentMessage& m) {
    if (m.role == "user") m.content = "改过";
  });
  plain[1].content = "改过";
  // The extra message belongs to one body only. The loop below calls body_text three times on the
  // same kept, so an extra that stayed behind would appear twice in the second round.
  const std::vector<agent_records::message::AgentMessage> extra = {agent_records::message::AgentMessage::system("最后一步")};
  std::vector<agent_records::message::AgentMessage> all = plain;
  all.push_back(extra[0]);
  // Tools written in place: none, one, and several with a forced choice.
  const std::vector<std::vector<Json>> tool_lists = {
      {},
      {Json::parse(R"({"type":"function","function":{"name":"read"}})")},
      {Json::parse(R"({"type":"function","function":{"name":"read","parameters":{"type":"object"}}})"),
       Json::parse(R"({"type":"function","function":{"name":"写","description":"a\"b"}})")}};
  for (const auto& tools : tool_lists) {
    const Json choice = tools.size() > 1 ? Json{{"type", "function"}, {"function", {{"name", "写"}}}} : Json("auto");
    EXPECT_EQ(kept.body_text("m", "low", tools, choice, extra),
              oxv::json::compact(agent::chat_request_body("m", all, "low", tools, choice)));
  }
  // With no messages, no tools and a null choice, the hand-joined text must still be valid where
  // lists are empty.
  EXPECT_EQ(agent::RequestMessages().body_text("m", "low", std::nullopt, nullptr),
            oxv::json::compact(agent::chat_request_body("m", {}, "low", std::nullopt, nullptr)));
}

// take_unchanged returns how many leading messages are the same as at the previous take, and each
// take sets the new point of comparison.
TEST(ModelStep, UnchangedMessagesCountedBetweenTakes) {
  agent::RequestMessages messages;
  using agent_records::message::AgentMessage;
  // The rows share one list and depend on their order. After three messages, replacing the last
  // gives 2. Changing the second and adding a fourth gives 1, since the untouched third no longer
  // belongs to the unbroken start. A reshape that edits nothing keeps all 4.
  struct Case {
    const char* name;
    std::function<void()> change;
    std::size_t unchanged;
  } cases[] = {
      {"the first take", [&] { messages.push_back(AgentMessage::user("a")); }, 0},
      {"messages added", [&] {
         messages.push_back(AgentMessage::assistant_text("b"));
         messages.push_back(AgentMessage::tool_result("c1", "read", "x"));
       }, 1},
      {"no change", [] {}, 3},
      {"the last one replaced", [&] { messages.set_last_content("y"); }, 2},
      {"a reshape that changes the second, then one added", [&] {
         messages.reshape([](AgentMessage& m) {
           if (m.role == "assistant") m.content = "改";
         });
         messages.push_back(AgentMessage::user("d"));
       }, 1},
      {"a reshape that changes nothing", [&] { messages.reshape([](AgentMessage&) {}); }, 4},
  };
  for (const auto& c : cases) {
    c.change();
    EXPECT_EQ(messages.take_unchanged(), c.unchanged) << c.name;
  }
}

TEST(ModelStep, DeltasGoOutInBatches) {
  agent::DeltaBuffer buffer;
  EXPECT_EQ(buffer.push("a", 1000), "a");  // the first piece at once
  EXPECT_EQ(buffer.push("b", 1010), std::nullopt);
  // The last batch left at 1000, so 49 later the text is still held; at 1050 the gap reaches 50
  // and b, c and d leave together.
  EXPECT_EQ(buffer.push("c", 1049), std::nullopt);
  // An empty piece adds nothing and does not push out the text already waiting.
  EXPECT_EQ(buffer.push("", 1049), std::nullopt);
  EXPECT_EQ(buffer.push("d", 1050), "bcd");
  // Only 1 has passed since the last batch, so it is the size of 4096 that sends this piece at
  // once.
  EXPECT_EQ(buffer.push(std::string(4096, 'x'), 1051), std::string(4096, 'x'));
  EXPECT_EQ(buffer.push("字", 1052), std::nullopt);
  // The end of the reply hands out what is still held, whatever the time. A second finish has
  // nothing left and returns nullopt instead of an empty string.
  EXPECT_EQ(buffer.finish(), "字");
  EXPECT_EQ(buffer.finish(), std::nullopt);
  // The count covers all pieces, sent or held: four letters, 4096 x and one for 字, which is three
  // bytes in UTF-8 but one character.
  EXPECT_EQ(buffer.chars(), 4 + 4096 + 1u);
}

TEST(ModelStep, UsageIsReadLeniently) {
  // A usable total_tokens wins over the sum, so 20 is taken rather than 10 + 5. Strings may have
  // outer spaces or a plus sign. A fractional or negative total is passed over for the sum, giving
  // 1 + 2 = 3 and 4 + 2 = 6. The sum needs both parts, so prompt_tokens alone gives nothing.
  struct Case {
    std::string usage;
    std::optional<uint64_t> tokens;
  } cases[] = {
      {R"({"prompt_tokens":10,"completion_tokens":5})", 15},
      {R"({"prompt_tokens":10,"completion_tokens":5,"total_tokens":20})", 20},
      {R"({"total_tokens":" 12 "})", 12},
      {R"({"total_tokens":"+7"})", 7},
      {R"({"total_tokens":20.5,"prompt_tokens":1,"completion_tokens":2})", 3},
      {R"({"total_tokens":-3,"prompt_tokens":"4","completion_tokens":2})", 6},
      {R"({"total_tokens":"1 2"})", std::nullopt},
      {R"({"prompt_tokens":1})", std::nullopt},
  };
  for (const auto& c : cases) {
    // A fresh tracker per row keeps tokens_used to this one reply. Without a grant, unreadable
    // usage adds 0 and the verdict stays within_budget.
    agent::RunBudgetTracker budget(std::nullopt);
    const auto counted = agent::account_usage(Json{{"usage", Json::parse(c.usage)}}, budget);
    EXPECT_EQ(counted.tokens, c.tokens) << c.usage;
    EXPECT_EQ(budget.tokens_used, c.tokens.value_or(0)) << c.usage;
    EXPECT_EQ(counted.verdict, BudgetVerdict::within_budget) << c.usage;
  }

  // Missing usage stops a run only under the matching budget.
  agent::RunBudgetTracker token_budget(agent_records::run::BudgetGrant{100, agent::kUnlimitedBudget, agent::kUnlimitedBudget});
  EXPECT_EQ(agent::account_usage(Json::object(), token_budget).verdict, BudgetVerdict::token_usage_unavailable);
  // The second field of the grant limits the cost, the first the tokens.
  agent::RunBudgetTracker cost_budget(agent_records::run::BudgetGrant{agent::kUnlimitedBudget, 10, agent::kUnlimitedBudget});
  // The cost comes from billing, outside usage, and is also read from a string. 11 against a grant
  // of 10 is over the limit.
  const Json billed = Json::parse(R"({"usage":{"total_tokens":1},"billing":{"total_cost_micros":"11"}})");
  const auto cost = agent::account_usage(billed, cost_budget);
  EXPECT_EQ(cost.cost_micros, 11u);
  EXPECT_EQ(cost.verdict, BudgetVerdict::cost_exhausted);
  // A new tracker is needed because cost_budget has already been charged 11. The token count is
  // present here, so the verdict comes from the missing cost alone.
  agent::RunBudgetTracker no_cost(agent_records::run::BudgetGrant{agent::kUnlimitedBudget, 10, agent::kUnlimitedBudget});
  EXPECT_EQ(agent::account_usage(Json::parse(R"({"usage":{"total_tokens":1}})"), no_cost).verdict,
            BudgetVerdict::cost_usage_unavailable);
  // Exactly the token budget after a reply lets the run go on to its tool calls.
  agent::RunBudgetTracker exact(agent_records::run::BudgetGrant{100, agent::kUnlimitedBudget, agent::kUnlimitedBudget});
  EXPECT_EQ(agent::account_usage(Json::parse(R"({"usage":{"total_tokens":100}})"), exact).verdict,
            BudgetVerdict::within_budget);
}

TEST(ModelStep, RepliesAreReadAsMessagesTextOrInlineActions) {
  const auto native = agent::read_model_reply(Json::parse(
      R"({"choices":[{"message":{"role":"assistant","content":"x","tool_calls":[{"id":"c","type":"function",)"
      R"("function":{"name":"read","arguments":"{}"}}]}}]})"));
  EXPECT_EQ(native.tool_calls.size(), 1u);
  EXPECT_FALSE(native.text_mode);

  // A message the decoder refuses is still used as text.
  const auto malformed = agent::read_model_reply(Json::parse(R"({"choices":[{"message":{"content":"答案","tool_calls":5}}]})"));
  // The input has no role, so the fallback supplies one; the message can then join the transcript
  // as an assistant turn.
  EXPECT_EQ(malformed.message.role, "assistant");
  EXPECT_EQ(malformed.text, "答案");
  EXPECT_TRUE(malformed.tool_calls.empty());

  const auto inline_call = agent::read_model_reply(Json::parse(
      R"({"choices":[{"message":{"role":"assistant","content":"好的\n```json\n{\"action\":\"read\",\"params\":{\"path\":\"a\"}}\n```"}}]})"));
  // ASSERT stops the test here, since the index below would be out of range on an empty list.
  ASSERT_EQ(inline_call.tool_calls.size(), 1u);
  // text_mode tells a call found in the text from a native one, although both arrive in
  // tool_calls.
  EXPECT_TRUE(inline_call.text_mode);
  EXPECT_EQ(inline_call.tool_calls[0].id, "jsonact-read");

  // A reply without choices is no failure at this level: it reads as an assistant message with
  // empty text and no calls.
  const auto empty = agent::read_model_reply(Json::parse(R"({"choices":[]})"));
  EXPECT_EQ(empty.message.role, "assistant");
  EXPECT_EQ(empty.text, "");
  EXPECT_TRUE(empty.tool_calls.empty());
}

}  // namespace
