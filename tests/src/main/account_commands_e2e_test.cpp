// The account, chat and model commands through `oxvantis --headless`, with a loopback gateway that
// serves the chat, the model catalog and the model list.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/headless.h"
#include "support/scripted_gateway.h"
#include "support/test_files.h"

namespace {

using oxv::Json;
using oxv::testing::HeadlessApp;
using oxv::testing::ScriptedGateway;

// The same value is set as the session token, expected in the bearer header and searched for in
// logs, files and output. It has to be a string that would not turn up there by chance, or the
// leak checks lose their meaning.
constexpr const char* kToken = "tok-E2E-5ecret-91";
constexpr const char* kCatalogPath = "/api/oxvantis/model-catalog";

// Points the gateway, the catalog and the model list at the one loopback port, so a single request
// count covers them all. `signed_in` decides only whether a session token is configured.
HeadlessApp ac_app(const ScriptedGateway& gw, bool signed_in) {
  oxv::testing::HeadlessAppOptions options;
  options.env = {"OXVANTIS_GATEWAY_BASE_URL=" + gw.base_url(),
                 "OXVANTIS_MODEL_CATALOG_URL=http://127.0.0.1:" + std::to_string(gw.port()) + kCatalogPath,
                 "OXVANTIS_MODEL_LIST_URL=http://127.0.0.1:" + std::to_string(gw.port()) + "/v1/models",
                 "OXVANTIS_DEFAULT_MODEL=", "OXV_CHAT_MODEL=", "OXVANTIS_MODEL_CATALOG_SOURCE="};
  // The padding is deliberate: the tests expect the Authorization header to hold the token without
  // these spaces, so this also checks trimming.
  if (signed_in) options.env.push_back(std::string("OXVANTIS_SESSION_TOKEN= ") + kToken + " ");
  return HeadlessApp(std::move(options));
}

Json ac_catalog() {
  Json models = Json::array();
  // Only the first element spells out std::pair. The list's element type is deduced from it and
  // the other braces convert to that type, so one element must keep the name.
  for (auto [id, enabled] : {std::pair{"m1", true}, {"m2", true}, {"m-off", false}}) {
    // `id` is a plain character pointer, so it is wrapped in std::string below to compare the text
    // and not the addresses.
    models.push_back({{"id", id}, {"label", std::string("Model ") + id}, {"description", "d"}, {"enabled", enabled},
                      {"is_default", std::string(id) == "m1"}});
  }
  // The default named here and the entry flagged `is_default` are both m1. Keep the two in step
  // when changing the models.
  return {{"schema_version", "1.0.0"}, {"catalog_version", "c7"}, {"price_version", "p7"}, {"generated_at", 1},
          {"default_model_id", "m1"},   {"models", models}};
}

// One accepted chat comes first, then refusals that must not reach the gateway, then the account
// commands, and the leak search last, after the program has quit.
TEST(AccountCommandsEndToEnd, ChatSendWithTheConfiguredToken) {
  ScriptedGateway gw;
  // The served model's name differs from the one the request carries, which proves that the reply
  // reports what the gateway answered and not what was asked for.
  gw.push(Json{{"path", "/v1/chat/completions"},
               {"json", {{"model", "served-model"},
                         {"choices", Json::array({{{"message", {{"role", "assistant"}, {"content", "你好"}}}}})},
                         {"usage", {{"prompt_tokens", 9}, {"completion_tokens", 2}}}}}});
  HeadlessApp app = ac_app(gw, true);

  const Json reply = app.ok("chat_send", {{"messages", Json::array({{{"role", "user"}, {"content", "hi"}}})}});
  // Comparing the compact text pins the order of the keys as well as the values, and shows the
  // nested choices and usage flattened into one object.
  EXPECT_EQ(oxv::json::compact(reply),
            R"({"reply":"你好","model":"served-model","content_model":"served-model","prompt_tokens":9,)"
            R"("completion_tokens":2})");
  // This stops the test on a wrong count, because the next step indexes the first request.
  ASSERT_EQ(gw.request_count(), 1u);
  const auto request = gw.requests()[0];
  EXPECT_EQ(request.header("Authorization"), std::string("Bearer ") + kToken);
  // The command passed only messages, so the model, the medium effort and the disabled streaming
  // in this body are defaults filled in by the program.
  EXPECT_EQ(request.body, R"({"model":"deepseek-v4-flash","messages":[{"role":"user","content":"hi"}],)"
                          R"("reasoning_effort":"medium","stream":false})");

  // An empty list is a well-formed argument refused by its own check, while the missing key
  // further down fails earlier, as an argument error with a different text.
  EXPECT_EQ(app.err("chat_send", {{"messages", Json::array()}}), "invalid_messages");
  EXPECT_EQ(app.err("chat_send", {{"messages", Json::array({{{"role", "tool"}, {"content", "x"}}})}}), "invalid_role");
  EXPECT_EQ(app.err("chat_send", {{"messages", Json::array({{{"role", "user"}}})}}),
            "invalid args `messages` for command `chat_send`: missing field `content`");
  EXPECT_EQ(app.err("chat_send", Json::object()),
            "invalid args `messages` for command `chat_send`: command chat_send missing required key messages");
  // Still one request: the four refusals above were decided without contacting the gateway.
  EXPECT_EQ(gw.request_count(), 1u);

  const Json status = app.ok("get_status");
  EXPECT_EQ(status["authenticated"], true);
  EXPECT_EQ(status["account"]["account_kind"], "configured");
  EXPECT_EQ(status["account"]["plan"], "free");
  // The configured session stays through a sign-out; the account service answers it is not there.
  EXPECT_EQ(app.ok("logout")["authenticated"], true);
  EXPECT_EQ(app.err("login", {{"phone", "1"}, {"password", "p"}}),
            "account service not available: sign-in is not supported by this build");
  // Zero is a valid number that fails the range check; the string "10" in the next call is refused
  // for its type and is not converted.
  EXPECT_EQ(app.err("recharge", {{"amount", 0}}), "amount must be positive");
  EXPECT_EQ(app.err("recharge", {{"amount", "10"}}),
            "invalid args `amount` for command `recharge`: invalid type: string \"10\", expected f64");

  // Quitting comes before the searches so that whatever is written during shutdown is searched
  // too.
  EXPECT_EQ(app.quit().code, 0);
  // The token reaches no log, no file of the home and nothing on standard error.
  EXPECT_EQ(app.stderr_text().find(kToken), std::string::npos);
  EXPECT_EQ(oxv::testing::files_holding(app.home().root(), kToken), std::vector<std::string>{});
  for (const auto& line : app.lines()) EXPECT_EQ(oxv::json::compact(line).find(kToken), std::string::npos);
  // This is the counterpart of the token search: the same helper over the same directory does find
  // a line known to be logged, so the empty result above is not due to looking in the wrong place.
  EXPECT_EQ(oxv::testing::files_holding(app.home().root(), "shutdown cleanup completed").size(), 1u);
}

TEST(AccountCommandsEndToEnd, NobodySignedIn) {
  ScriptedGateway gw;
  HeadlessApp app = ac_app(gw, false);
  // The gateway is set: the reply names the token setting that is missing.
  const std::string no_token =
      "not_authenticated; sign-in is not built: set OXVANTIS_SESSION_TOKEN to the bearer token of the gateway "
      "OXVANTIS_GATEWAY_BASE_URL names";
  EXPECT_EQ(app.err("chat_send", {{"messages", Json::array({{{"role", "user"}, {"content", "hi"}}})}}), no_token);
  EXPECT_EQ(app.err("official_model_catalog"), no_token);
  EXPECT_EQ(app.err("office_model_options"), no_token);
  // No reply was scripted and none was needed: all three commands are refused before a request
  // goes out.
  EXPECT_EQ(gw.request_count(), 0u);
  EXPECT_EQ(app.ok("get_status")["authenticated"], false);
  // Stopping works without a session, whereas starting and refreshing a recharge both require one.
  EXPECT_EQ(app.ok("stop")["state"], "stopped");
  EXPECT_EQ(app.err("start"), "please login first");
  EXPECT_EQ(app.err("refresh_recharge", {{"orderId", "o"}}), "please login first");
  EXPECT_EQ(app.ok("logout")["account"], nullptr);
}

TEST(AccountCommandsEndToEnd, ModelCatalogAndSessionModel) {
  ScriptedGateway gw;
  gw.push(Json{{"path", kCatalogPath}, {"json", ac_catalog()}, {"times", 5}});
  HeadlessApp app = ac_app(gw, true);

  const Json catalog = app.ok("official_model_catalog");
  EXPECT_EQ(catalog["source"], "network");
  EXPECT_EQ(catalog["stale"], false);
  EXPECT_EQ(catalog["catalog_version"], "c7");
  EXPECT_EQ(catalog["models"].size(), 3u);
  // The scripted entries carry no relative price, so 1.0 is the value the program fills in when
  // the field is absent.
  EXPECT_EQ(catalog["models"][2]["relative_price"], 1.0);
  EXPECT_EQ(gw.requests().at(0).header("Authorization"), std::string("Bearer ") + kToken);

  const Json options = app.ok("office_model_options");
  // The catalog reports all three models, but the options leave out the disabled m-off, so 3
  // entries become 2. The size is asserted because the entries are indexed next.
  ASSERT_EQ(options.size(), 2u);
  EXPECT_EQ(options[0]["id"], "m1");
  EXPECT_EQ(options[1]["id"], "m2");

  // A session made once the catalog is installed starts with the catalog's default model.
  const Json session = app.ok("office_session_create", {{"mode", "agent"}});
  EXPECT_EQ(session["model"], "m1");
  const std::string id = session["id"];
  auto set = [&](const char* model, const char* effort) {
    return Json{{"sessionId", id}, {"model", model}, {"reasoningEffort", effort}};
  };
  // The first refusal is for a well-formed id that the catalog has disabled.
  EXPECT_EQ(app.err("office_session_set_ai_options", set("m-off", "high")),
            "official model is not available in the current account catalog: m-off");
  // The padded model is acceptable here, so the capitals in the effort are what is refused:
  // efforts are matched by case, although the padding of " high " is accepted below.
  EXPECT_EQ(app.err("office_session_set_ai_options", set(" m2 ", "HIGH")), "unsupported reasoning effort: HIGH");
  EXPECT_EQ(app.err("office_session_set_ai_options", set("a:b", "high")), "unsupported office model: a:b");
  // Both values are stored trimmed, so later comparisons against catalog ids work on "m2" and not
  // on " m2 ".
  const Json stored = app.ok("office_session_set_ai_options", set(" m2 ", " high "));
  EXPECT_EQ(stored["model"], "m2");
  EXPECT_EQ(stored["reasoning_effort"], "high");

  // With the catalog endpoint and the model list failing, the account's cache answers.
  gw.push(Json{{"path", kCatalogPath}, {"status", 503}, {"body", "down"}, {"times", 2}});
  gw.push(Json{{"path", "/v1/models"}, {"status", 500}, {"body", "down"}, {"times", 2}});
  const Json cached = app.ok("official_model_catalog");
  // The first call in this test reported "network" and not stale. The same command now succeeds
  // from the copy it kept, and the two flags are how a caller can tell.
  EXPECT_EQ(cached["source"], "cache");
  EXPECT_EQ(cached["stale"], true);
  EXPECT_EQ(app.ok("office_model_options").size(), 2u);
}

}  // namespace
