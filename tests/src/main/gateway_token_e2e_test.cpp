// The session token a gateway quotes back in its error ("invalid credentials: Bearer <token>") through
// `oxvantis --headless`: an agent run, the one-shot chat_send and an office chat turn, each against a
// loopback gateway that echoes the request's bearer token in every error shape it can take. The error
// texts keep their words with "[REDACTED]" in the token's place, and no event, reply, record or log
// holds the token.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/headless.h"
#include "support/scripted_gateway.h"
#include "support/test_files.h"

namespace {

using oxv::Json;
using oxv::testing::HeadlessApp;
using oxv::testing::ScriptedGateway;
namespace fs = std::filesystem;

constexpr const char* kGtToken = "tok-quoted-back-S3cret-4417";
constexpr const char* kGtCatalogPath = "/api/oxvantis/model-catalog";
constexpr const char* kGtMarker = "@BEARER@";

Json gt_catalog() {
  Json models = Json::array({{{"id", "m1"}, {"label", "m1"}, {"description", "d"}, {"enabled", true},
                              {"is_default", true}}});
  return {{"schema_version", "1.0.0"}, {"catalog_version", "c1"}, {"price_version", "p1"}, {"generated_at", 1},
          {"default_model_id", "m1"},   {"models", models}};
}

// One error shape: the reply the gateway gives and the error text the product reports for it.
struct GtShape {
  std::string name;
  Json reply;
  std::string error;
};

const std::string kGtQuoted = std::string("invalid credentials: Bearer ") + kGtMarker;
const std::string kGtRedacted = "invalid credentials: Bearer [REDACTED]";

std::vector<GtShape> gt_shapes(bool streamed) {
  const Json error_object = {{"message", kGtQuoted}, {"type", "invalid_request_error"}};
  const Json redacted_object = {{"message", kGtRedacted}, {"type", "invalid_request_error"}};
  std::vector<GtShape> shapes = {
      {"json 400",
       {{"status", 400}, {"json", {{"error", error_object}}}, {"echo_bearer", kGtMarker}},
       "gateway_error 400: " + oxv::json::compact(Json{{"error", redacted_object}})},
      {"plain 403",
       {{"status", 403}, {"body", kGtQuoted + "\n"}, {"content_type", "text/plain"}, {"echo_bearer", kGtMarker}},
       "gateway_error 403: " + kGtRedacted},
  };
  if (streamed) {
    shapes.push_back({"stream error event",
                      {{"events", Json::array({{{"data", {{"error", error_object}}}}})}, {"echo_bearer", kGtMarker}},
                      "gateway stream error: " + oxv::json::compact(redacted_object)});
  }
  return shapes;
}

struct GtApp {
  ScriptedGateway gateway;
  ScriptedGateway catalog;
  std::unique_ptr<HeadlessApp> app;

  GtApp() {
    catalog.push(Json{{"path", kGtCatalogPath}, {"json", gt_catalog()}, {"times", 100}});
    oxv::testing::HeadlessAppOptions options;
    options.env = {"OXVANTIS_GATEWAY_BASE_URL=" + gateway.base_url(),
                   "OXVANTIS_MODEL_CATALOG_URL=http://127.0.0.1:" + std::to_string(catalog.port()) + kGtCatalogPath,
                   "OXVANTIS_MODEL_LIST_URL=http://127.0.0.1:" + std::to_string(catalog.port()) + "/v1/models",
                   "OXVANTIS_AGENT_GATEWAY_RETRY_DELAY_MS=0",
                   "OXVANTIS_AGENT_GATEWAY_MAX_ATTEMPTS=1",
                   "OXVANTIS_DEFAULT_MODEL=",
                   "OXV_CHAT_MODEL=",
                   "OXVANTIS_MODEL_CATALOG_SOURCE=",
                   std::string("OXVANTIS_SESSION_TOKEN=") + kGtToken};
    app = std::make_unique<HeadlessApp>(options);
  }

  // After an orderly quit (so every log is written): the token is in no output line, nothing on standard
  // error and no file of the home, and the gateway did receive it.
  void expect_token_nowhere(const std::string& shape) {
    ASSERT_GE(gateway.request_count(), 1u) << shape;
    EXPECT_EQ(gateway.requests()[0].header("Authorization"), std::string("Bearer ") + kGtToken) << shape;
    EXPECT_EQ(app->quit().code, 0) << shape;
    for (const auto& line : app->lines())
      EXPECT_EQ(oxv::json::compact(line).find(kGtToken), std::string::npos) << shape << ": " << line;
    EXPECT_EQ(app->stderr_text().find(kGtToken), std::string::npos) << shape;
    EXPECT_EQ(oxv::testing::files_holding(app->home().root(), kGtToken), std::vector<std::string>{}) << shape;
  }
};

TEST(GatewayTokenEndToEnd, AgentRunErrorHidesTheToken) {
  for (const auto& shape : gt_shapes(true)) {
    GtApp r;
    r.gateway.push(shape.reply);
    const fs::path workspace = r.app->home().root() / "ws";
    fs::create_directories(workspace);
    const std::string session_id =
        r.app->ok("office_session_create", {{"mode", "agent"}, {"workspace", workspace.string()}}).value("id", "");
    const std::string run_id =
        r.app->ok("agent_run", {{"prompt", "你好"}, {"sessionId", session_id}}).value("run_id", "");
    auto done = r.app->wait_line(
        [&](const Json& l) { return l.value("event", "") == "agent://done" && l["payload"].value("run_id", "") == run_id; },
        "the end of " + run_id);
    ASSERT_TRUE(done) << shape.name;
    EXPECT_EQ((*done)["payload"]["stopped_reason"], "error") << shape.name;
    EXPECT_EQ((*done)["payload"]["reply"], shape.error) << shape.name;
    const auto errors = r.app->events("agent://error");
    ASSERT_EQ(errors.size(), 1u) << shape.name;
    EXPECT_EQ(errors[0]["payload"]["message"], shape.error) << shape.name << ": " << errors[0];
    const Json tasks = r.app->ok("office_tasks", {{"sessionId", session_id}});
    ASSERT_EQ(tasks.size(), 1u) << shape.name;
    EXPECT_EQ(tasks[0]["status"], "error") << shape.name;
    EXPECT_EQ(tasks[0]["output"], shape.error) << shape.name;
    r.expect_token_nowhere(shape.name);
  }
}

TEST(GatewayTokenEndToEnd, ChatSendAndOfficeChatErrorsHideTheToken) {
  for (const auto& shape : gt_shapes(false)) {
    GtApp r;
    r.gateway.push(shape.reply);
    r.gateway.push(shape.reply);
    EXPECT_EQ(r.app->err("chat_send", {{"messages", Json::array({{{"role", "user"}, {"content", "hi"}}})}}),
              shape.error)
        << shape.name;
    const std::string session_id = r.app->ok("office_session_create", {{"mode", "agent"}}).value("id", "");
    EXPECT_EQ(r.app->err("office_chat_send", {{"sessionId", session_id}, {"prompt", "问一下"}}), shape.error)
        << shape.name;
    const Json tasks = r.app->ok("office_tasks", {{"sessionId", session_id}});
    ASSERT_EQ(tasks.size(), 1u) << shape.name;
    EXPECT_EQ(tasks[0]["output"], shape.error) << shape.name;
    EXPECT_EQ(tasks[0]["meta"]["content_llm"]["error"], shape.error) << shape.name;
    r.expect_token_nowhere(shape.name);
  }
}

}  // namespace
