// The asset library over a research run made by the real `web_research` tool: an agent run of
// `oxvantis --headless` researches a loopback site (static fetch) into the workspace, then the catalog
// program reads that run beside a read root and answers a selection.
#include <gtest/gtest.h>

#include <sstream>

#include "common/fs.h"
#include "common/process.h"
#include "support/headless.h"
#include "support/image_files.h"
#include "support/loopback_server.h"
#include "support/scripted_gateway.h"
#include "support/test_files.h"

namespace {

using oxv::Json;
namespace fs = std::filesystem;
namespace script = oxv::testing::gateway_script;

constexpr const char* kAleCatalogPath = "/api/oxvantis/model-catalog";

Json ale_catalog() {
  Json model = {{"id", "m1"}, {"label", "m1"}, {"description", "d"}, {"enabled", true}, {"is_default", true}};
  return {{"schema_version", "1.0.0"}, {"catalog_version", "c1"}, {"price_version", "p1"}, {"generated_at", 1},
          {"default_model_id", "m1"},   {"models", Json::array({model})}};
}

}  // namespace

TEST(AssetLibraryEndToEnd, ResearchRunFeedsTheCatalog) {
  const std::string cert_png =
      oxv::testing::png_of(oxv::testing::pattern_pixels(320, 240, 3), 320, 240, 3);
  oxv::testing::LoopbackServer site([&](const oxv::testing::ReceivedRequest& request, oxv::testing::LoopbackConnection& c) {
    if (request.target == "/") {
      c.write(oxv::testing::http_reply(
          200, "text/html",
          "<html><head><title>Acme</title></head><body><main><h1>Acme certified quality</h1>"
          "<p>Acme builds harbour cranes and holds an ISO certificate.</p>"
          "<img src=\"/cert.png\" alt=\"ISO9001 certificate\" width=\"320\" height=\"240\"></main></body></html>"));
      return;
    }
    if (request.target == "/cert.png") {
      c.write(oxv::testing::http_reply(200, "image/png", cert_png));
      return;
    }
    c.write(oxv::testing::http_reply(404, "text/plain", "gone"));
  });

  oxv::testing::TempHome home;
  const fs::path workspace = *oxv::fs::canonical(home.root()) / "ws";
  fs::create_directories(workspace / "refs");
  oxv::testing::write_file(workspace / "refs" / "Company-LOGO_final.png",
                           oxv::testing::png_of(oxv::testing::noise_pixels(60, 30, 3, 7), 60, 30, 3));
  const Json call = {{"url", site.url("/")}, {"render_mode", "static"}, {"max_pages", 1}};
  const fs::path script_path = home.root() / "script.json";
  oxv::testing::write_file(
      script_path,
      oxv::json::compact(Json{{"replies", Json::array({script::tool_call_stream({script::tool_call_events(
                                                           0, "c0", "web_research", {oxv::json::compact(call)})}),
                                                       script::text_stream({"完成"})})}}));
  oxv::testing::ScriptedGatewayProgram gateway(OXV_BINARY_DIR "/tests/scripted_gateway", script_path,
                                               home.root() / "requests.jsonl");
  oxv::testing::ScriptedGateway catalog;
  catalog.push(Json{{"path", kAleCatalogPath}, {"json", ale_catalog()}, {"times", 100}});
  oxv::testing::HeadlessAppOptions options;
  options.home = &home;
  options.env = {"OXVANTIS_GATEWAY_BASE_URL=" + gateway.base_url(),
                 "OXVANTIS_MODEL_CATALOG_URL=http://127.0.0.1:" + std::to_string(catalog.port()) + kAleCatalogPath,
                 "OXVANTIS_AGENT_GATEWAY_RETRY_DELAY_MS=0",
                 "OXVANTIS_AGENT_GATEWAY_MAX_ATTEMPTS=1",
                 "OXVANTIS_DEFAULT_MODEL=",
                 "OXV_CHAT_MODEL=",
                 "OXVANTIS_MODEL_CATALOG_SOURCE=",
                 "OXVANTIS_SESSION_TOKEN=tok-asset-e2e",
                 "OXVANTIS_WEB_ALLOW_HOSTS=127.0.0.1:" + std::to_string(site.port())};
  oxv::testing::HeadlessApp app(options);
  const Json session = app.ok("office_session_create", {{"mode", "agent"}, {"workspace", workspace.string()}});
  const Json started =
      app.ok("agent_run", {{"prompt", "请调研 " + site.url("/")}, {"sessionId", session.value("id", "")}, {"allowWeb", true}});
  const Json done = app.done_approving(started.value("run_id", ""));
  ASSERT_EQ(done["stopped_reason"], "finished") << done;

  oxv::process::RunOptions run;
  run.environment = home.child_environment();
  run.stdin_data = R"({"intent":"company logo for the cover"})" "\n";
  auto ran = oxv::process::run(
      {OXV_BINARY_DIR "/tests/asset_catalog_app", workspace.string(), (workspace / "refs").string()}, run);
  ASSERT_TRUE(ran && ran->success()) << (ran ? ran->err : ran.error());
  std::istringstream lines(ran->out);
  std::string head_line, select_line;
  std::getline(lines, head_line);
  std::getline(lines, select_line);
  const Json head = *oxv::json::parse(head_line);
  const Json* cert = nullptr;
  for (const auto& asset : head["assets"])
    if (asset["source"] == "official-website") cert = &asset;
  ASSERT_NE(cert, nullptr) << head.dump();
  EXPECT_EQ((*cert)["protected_evidence"], true) << cert->dump();
  EXPECT_EQ((*cert)["source_url"], site.url("/cert.png"));
  EXPECT_EQ((*cert)["source_page"], site.url("/"));
  const Json selected = *oxv::json::parse(select_line);
  EXPECT_EQ(selected["selected"][0]["asset"]["role"], "logo") << selected.dump();
}
