// The office model rules (model id, reasoning effort, agent tier) and the one-shot chat client against
// a loopback gateway.
#include "skills_market/chat.h"

#include <gtest/gtest.h>

#include "common/settings.h"
#include "profiles/catalog_source.h"
#include "skills_market/office_model.h"
#include "support/scripted_gateway.h"

namespace {

using oxv::Json;
using skills_market::ChatMessage;
namespace script = oxv::testing::gateway_script;

// The model half pairs an optional setting with its outcome, and an absent or blank one falls back
// to the configured chat model or the built-in default. Outer blanks are trimmed before the check,
// and the error text quotes the trimmed value.
TEST(OfficeModel, ModelAndEffortRules) {
  oxv::settings::ScopedOverrides env;
  // Hides any value from the surrounding environment, which would otherwise replace the default
  // that the first two rows expect.
  env.set("OXV_CHAT_MODEL", std::nullopt);
  struct Case {
    std::optional<std::string> model;
    // Holds either the accepted value or "error: " plus the message, so one column serves both
    // results. The last two rows mark the length limit: 64 characters pass, 65 do not.
    std::string outcome;
  } models[] = {
      {std::nullopt, "deepseek-v4-flash"},
      {"  ", "deepseek-v4-flash"},
      {" vendor/model-2.5 ", "vendor/model-2.5"},
      {"a//b", "a//b"},
      {"./x", "./x"},
      {"a/../b", "error: unsupported office model: a/../b"},
      {"a:b", "error: unsupported office model: a:b"},
      {std::string(65, 'm'), "error: unsupported office model: " + std::string(65, 'm')},
      {std::string(64, 'm'), std::string(64, 'm')},
  };
  for (const auto& c : models) {
    auto got = skills_market::normalize_office_model(c.model);
    EXPECT_EQ(got ? *got : "error: " + got.error(), c.outcome) << c.model.value_or("<none>");
  }
  // chat_model() trims the setting but does not check it, while normalize_office_model applies its
  // rules to the fallback too. The inner blank therefore passes the first call and is refused by
  // the second.
  env.set("OXV_CHAT_MODEL", " has space ");
  EXPECT_EQ(skills_market::chat_model(), "has space");
  EXPECT_EQ(skills_market::normalize_office_model("").error(), "unsupported office model: has space");

  // Effort names are matched by case after trimming: " xhigh " passes, "HIGH" does not, and "max "
  // is refused under its trimmed name.
  struct Effort {
    std::optional<std::string> effort;
    std::string outcome;
  } efforts[] = {{std::nullopt, "medium"}, {" ", "medium"},  {" xhigh ", "xhigh"}, {"low", "low"},
                 {"HIGH", "error: unsupported reasoning effort: HIGH"}, {"max ", "error: unsupported reasoning effort: max"}};
  for (const auto& c : efforts) {
    auto got = skills_market::normalize_reasoning_effort(c.effort);
    EXPECT_EQ(got ? *got : "error: " + got.error(), c.outcome);
  }
}

TEST(OfficeModel, TierFromTheRuntimeCatalog) {
  using skills_market::OfficeModelTier;
  // These two checks must come before the install below. With no runtime catalog only the built-in
  // id ranks Full here, and "m-full" gets Minimal whatever its name suggests.
  EXPECT_EQ(skills_market::office_model_tier(" oxvantis "), OfficeModelTier::Full);
  EXPECT_EQ(skills_market::office_model_tier("m-full"), OfficeModelTier::Minimal);

  model_catalog::OfficialModelCatalog catalog;
  catalog.catalog_version = "c";
  catalog.price_version = "p";
  catalog.default_model_id = "m-full";
  // "oxvantis" is listed as minimal on purpose: its tier has to drop from Full once the catalog is
  // installed, which shows that the catalog overrides the built-in answer.
  for (auto [id, tier] : {std::pair{"m-full", "full"}, {"m-structured", "structured"}, {"oxvantis", "minimal"}}) {
    model_catalog::OfficialModelOption option;
    option.id = id;
    option.agent_tier = tier;
    catalog.models.push_back(option);
  }
  model_catalog::install_runtime_catalog(catalog);
  EXPECT_EQ(skills_market::office_model_tier("m-full"), OfficeModelTier::Full);
  EXPECT_EQ(skills_market::office_model_tier("m-structured "), OfficeModelTier::Structured);
  EXPECT_EQ(skills_market::office_model_tier("oxvantis"), OfficeModelTier::Minimal);
  // An id the installed catalog does not list gets the lowest tier instead of an error.
  EXPECT_EQ(skills_market::office_model_tier("unknown"), OfficeModelTier::Minimal);
}

// Points the chat client at a scripted gateway of its own for each test. A test pushes replies
// first, then sends, then reads back the recorded requests.
class ChatSend : public ::testing::Test {
 protected:
  ChatSend() {
    env_.set("OXVANTIS_GATEWAY_BASE_URL", gw_.base_url());
    env_.set("OXV_CHAT_MODEL", std::nullopt);
  }
  // Flattens the result to one string. An unexpected success gives "ok", which matches no expected
  // error, so a case that should fail cannot pass silently.
  std::string send_error(const std::vector<ChatMessage>& messages, std::optional<std::string> model = std::nullopt,
                         std::optional<std::string> effort = std::nullopt, std::string token = "tok") {
    auto result = skills_market::chat_send_with_options(token, messages, model, effort);
    return result ? "ok" : result.error();
  }

  // Declared before env_ because the constructor body needs its address, and because members are
  // destroyed in reverse order, so the overrides go while the gateway still exists.
  oxv::testing::ScriptedGateway gw_;
  oxv::settings::ScopedOverrides env_;
};

TEST_F(ChatSend, ChecksBeforeSending) {
  const std::vector<ChatMessage> one = {{"user", "hi"}};
  // One message more than the 40 that RequestAndReply sends successfully.
  std::vector<ChatMessage> too_many(41, ChatMessage{"user", "x"});
  // The total is 65535 + 2 = 65537 bytes, one over the limit. Were " b" trimmed before counting,
  // the sum would be 65536 and the request would go out.
  const std::vector<ChatMessage> too_long = {{"system", std::string(65535, 'a')}, {"user", " b"}};  // blank counts
  // Role names are matched by case, so "User" fails. In the "bot" row the second message is blank
  // as well, yet the role of the first is what gets reported.
  struct Case {
    std::vector<ChatMessage> messages;
    std::optional<std::string> model, effort;
    std::string token;
    std::string error;
  } cases[] = {
      {one, std::nullopt, std::nullopt, " \t", "not_authenticated"},
      {{}, std::nullopt, std::nullopt, "tok", "invalid_messages"},
      {too_many, std::nullopt, std::nullopt, "tok", "invalid_messages"},
      {{{"User", "hi"}}, std::nullopt, std::nullopt, "tok", "invalid_role"},
      {{{"tool", "hi"}}, std::nullopt, std::nullopt, "tok", "invalid_role"},
      {{{"bot", "hi"}, {"user", " "}}, std::nullopt, std::nullopt, "tok", "invalid_role"},
      {{{"user", "hi"}, {"assistant", " \n"}}, std::nullopt, std::nullopt, "tok", "empty_message"},
      {too_long, std::nullopt, std::nullopt, "tok", "message_too_long"},
      {one, "a:b", std::nullopt, "tok", "unsupported office model: a:b"},
      {one, std::nullopt, "HIGH", "tok", "unsupported reasoning effort: HIGH"},
  };
  for (const auto& c : cases) EXPECT_EQ(send_error(c.messages, c.model, c.effort, c.token), c.error) << c.error;
  // Counts over all the rows at once: a single request sent before its checks were done would show
  // here.
  EXPECT_EQ(gw_.request_count(), 0u);
}

TEST_F(ChatSend, RequestAndReply) {
  // The reply has to be queued before the send that consumes it.
  gw_.push(script::completion("Hello", Json{{"prompt_tokens", 12}, {"completion_tokens", 3}}));
  auto result = skills_market::chat_send(" tok ", {{"system", "be brief"}, {"user", " hi "}});
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(oxv::json::compact(result->to_json()),
            R"({"reply":"Hello","model":"scripted-model","content_model":"scripted-model","prompt_tokens":12,)"
            R"("completion_tokens":3})");

  // The token was passed as " tok " and arrives trimmed, while the blanks in the message " hi "
  // are kept. The body is compared as text, so key order counts and an added field fails the test.
  const auto request = gw_.requests().at(0);
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/v1/chat/completions");
  EXPECT_EQ(request.header("Authorization"), "Bearer tok");
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  EXPECT_EQ(request.header("Accept"), "application/json");
  EXPECT_EQ(request.body,
            R"({"model":"deepseek-v4-flash","messages":[{"role":"system","content":"be brief"},)"
            R"({"role":"user","content":" hi "}],"reasoning_effort":"medium","stream":false})");

  // A blank model takes the configured chat model unchecked; 40 messages and 65536 bytes are sent.
  env_.set("OXV_CHAT_MODEL", "odd model");
  // 40 messages of 1638 bytes make 65520, and the next line adds the remaining 16 as blanks to the
  // first message, which reaches 65536 exactly.
  std::vector<ChatMessage> full(40, ChatMessage{"user", std::string(1638, 'x')});
  full[0].content.append(65536 - 40 * 1638, ' ');
  // Carries neither "model" nor "usage", so the result has to fill in the requested model and zero
  // tokens.
  Json bare = {{"choices", Json::array({{{"message", {{"content", "ok"}}}}})}};
  gw_.push(Json{{"json", bare}});
  auto sent = skills_market::chat_send_with_options("tok", full, " ", "high");
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_EQ(sent->model, "odd model");  // no "model" in the reply: the requested one
  EXPECT_EQ(sent->content_model, "odd model");
  EXPECT_EQ(sent->prompt_tokens, 0u);
  EXPECT_EQ(gw_.requests().at(1).json()["reasoning_effort"], "high");
  EXPECT_EQ(gw_.requests().at(1).json()["messages"].size(), 40u);
}

TEST_F(ChatSend, GatewayOutcomes) {
  const std::vector<ChatMessage> one = {{"user", "hi"}};
  // Starts with two blanks, which the quoted error text must drop: the expected piece begins at
  // offset 2. As outcomes are compared by prefix, this row requires at least 2046 bytes of the
  // page to be quoted.
  const std::string html = "  <html>" + std::string(10000, 'h') + "</html>";
  // Blank content makes the client take reasoning_content, and the code fence around it is
  // returned unchanged.
  const Json action = {{"choices", Json::array({{{"message", {{"content", " "},
                                                              {"reasoning_content", "```json\n{\"action\":\"go\"}\n```"}}}}})}};
  const Json empty = {{"choices", Json::array({{{"message", {{"content", " "}}}}})}};
  // Padding puts this small reply on both sides of the size limit: 4194304 bytes (4 MiB) are read,
  // one more is refused.
  const Json small = {{"choices", Json::array({{{"message", {{"content", "big"}}}}})}};
  struct Case {
    Json reply;
    std::string outcome;
  } cases[] = {
      {script::status(401, "{\"error\":\"anything\"}"), "not_authenticated"},
      {script::status(500, html), "gateway_error 500: " + html.substr(2, 2046)},
      {Json{{"body", "not json"}}, "gateway response parse failed: "},
      {Json{{"json", empty}}, "gateway response missing non-empty choices[0].message.content/reasoning_content"},
      {Json{{"json", action}}, "ok: ```json\n{\"action\":\"go\"}\n```"},
      {Json{{"json", small}, {"pad_to", 4194304}}, "ok: big"},
      {Json{{"json", small}, {"pad_to", 4194305}}, "gateway response too large"},
      {Json{{"json", small}, {"pad_to", 1000}, {"cut_after", 10}}, "gateway read failed: "},
  };
  for (const auto& c : cases) {
    gw_.push(c.reply);
    auto result = skills_market::chat_send("tok", one);
    // The "ok: " prefix keeps a successful reply apart from an error, and the prefix compare below
    // leaves room for the variable detail after a colon.
    const std::string got = result ? "ok: " + result->reply : result.error();
    EXPECT_TRUE(got.starts_with(c.outcome)) << got.substr(0, 200);
  }
  env_.set("OXVANTIS_GATEWAY_BASE_URL", "http://127.0.0.1:1/v1");  // nothing listens
  EXPECT_TRUE(send_error(one).starts_with("gateway connect failed: ")) << send_error(one);
}

// A redirect is named as the agent run's gateway client names it, target resolved and cleaned, and
// never followed.
TEST_F(ChatSend, NamesARedirectLikeTheGatewayClient) {
  const std::vector<ChatMessage> one = {{"user", "hi"}};
  // Must be the token that is really sent, since the 308 row puts it in the target's query and
  // expects it to be replaced by [REDACTED]. The same row expects the "u:p@" part to be dropped.
  const std::string token = "session-token-123";
  const std::string base = gw_.base_url();  // ends in "/v1"
  const auto redirect = [](int code, std::optional<std::string> location) {
    Json reply = {{"status", code}, {"body", "{\"choices\":[]}"}};
    if (location) reply["headers"] = Json{{"Location", *location}};
    return reply;
  };
  // A relative target replaces the last segment of the request's own address: "elsewhere?x=1"
  // against base + "/chat/completions" gives base + "/chat/elsewhere?x=1".
  struct Case {
    Json reply;
    std::string error;
  } cases[] = {
      {redirect(307, "http://127.0.0.1:9/v1/chat/completions"),
       "gateway redirect 307 to http://127.0.0.1:9/v1/chat/completions not followed"},
      {redirect(302, "elsewhere?x=1"), "gateway redirect 302 to " + base + "/chat/elsewhere?x=1 not followed"},
      {redirect(308, "http://u:p@127.0.0.1:9/x?t=" + token), "gateway redirect 308 to http://127.0.0.1:9/x?t=[REDACTED] not followed"},
      {redirect(301, std::nullopt), "gateway redirect 301 without Location not followed"},
  };
  for (const auto& c : cases) {
    gw_.push(c.reply);
    EXPECT_EQ(send_error(one, std::nullopt, std::nullopt, token), c.error);
  }
  // One request per case: the relative target, on the gateway itself, was not asked for.
  EXPECT_EQ(gw_.request_count(), std::size(cases));
}

}  // namespace
