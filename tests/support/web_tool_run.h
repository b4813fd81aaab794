// What the end-to-end tests of the web tools share: a headless app in a fresh home whose scripted model
// makes the given tool calls and then answers "完成", with only the named loopback hosts allowed; and the
// check that the real browser render can run here.
#pragma once
#include <functional>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/process.h"
#include "support/headless.h"
#include "support/scripted_gateway.h"
#include "support/test_files.h"

namespace oxv::testing {

struct WebToolRun {
  TempHome home;
  std::filesystem::path workspace = home.root() / "ws";
  std::filesystem::path record = home.root() / "requests.jsonl";
  std::unique_ptr<ScriptedGatewayProgram> gateway;
  ScriptedGateway catalog;
  std::unique_ptr<HeadlessApp> app;
  std::string session_id;

  // `allowed_hosts` names the loopback sites the run may reach; `extra_env` is added to the app's
  // environment after the gateway's settings (a later value of a name replaces an earlier one);
  // `prepare`, when given, readies the home before the app starts and may add to that environment.
  WebToolRun(const std::vector<std::pair<std::string, oxv::Json>>& wanted, const std::string& allowed_hosts,
             std::vector<std::string> extra_env = {},
             const std::function<void(const TempHome&, std::vector<std::string>&)>& prepare = {}) {
    if (prepare) prepare(home, extra_env);
    namespace script = gateway_script;
    constexpr const char* kCatalogPath = "/api/oxvantis/model-catalog";
    std::filesystem::create_directories(workspace);
    std::vector<oxv::Json> calls;
    for (std::size_t i = 0; i < wanted.size(); ++i) {
      calls.push_back(script::tool_call_events(i, "c" + std::to_string(i), wanted[i].first,
                                               {oxv::json::compact(wanted[i].second)}));
    }
    const std::filesystem::path script_path = home.root() / "script.json";
    write_file(script_path, oxv::json::compact(oxv::Json{
                                {"replies", oxv::Json::array({script::tool_call_stream(calls), script::text_stream({"完成"})})}}));
    gateway = std::make_unique<ScriptedGatewayProgram>(OXV_BINARY_DIR "/tests/scripted_gateway", script_path, record);
    const oxv::Json model = {{"id", "m1"}, {"label", "m1"}, {"description", "d"}, {"enabled", true}, {"is_default", true}};
    catalog.push(oxv::Json{{"path", kCatalogPath},
                           {"json", {{"schema_version", "1.0.0"}, {"catalog_version", "c1"}, {"price_version", "p1"},
                                     {"generated_at", 1}, {"default_model_id", "m1"}, {"models", oxv::Json::array({model})}}},
                           {"times", 100}});
    HeadlessAppOptions options;
    options.home = &home;
    options.env = {"OXVANTIS_GATEWAY_BASE_URL=" + gateway->base_url(),
                   "OXVANTIS_MODEL_CATALOG_URL=http://127.0.0.1:" + std::to_string(catalog.port()) + kCatalogPath,
                   "OXVANTIS_AGENT_GATEWAY_RETRY_DELAY_MS=0",
                   "OXVANTIS_AGENT_GATEWAY_MAX_ATTEMPTS=1",
                   "OXVANTIS_DEFAULT_MODEL=",
                   "OXV_CHAT_MODEL=",
                   "OXVANTIS_MODEL_CATALOG_SOURCE=",
                   "OXVANTIS_SESSION_TOKEN=tok-web-tools",
                   "OXVANTIS_WEB_ALLOW_HOSTS=" + allowed_hosts};
    for (auto& entry : extra_env) options.env.push_back(std::move(entry));
    app = std::make_unique<HeadlessApp>(options);
  }

  // Starts an agent run with the web allowed in a new session; its run id.
  std::string start(const std::string& prompt) {
    const oxv::Json session = app->ok("office_session_create", {{"mode", "agent"}, {"workspace", workspace.string()}});
    session_id = session.value("id", "");
    const oxv::Json started = app->ok("agent_run", {{"prompt", prompt}, {"sessionId", session_id}, {"allowWeb", true}});
    return started.value("run_id", "");
  }

  // Runs to its end, approving every card; the results of its `calls` tool calls by call id.
  std::map<std::string, std::string> run(const std::string& prompt, std::size_t calls) {
    const oxv::Json done = app->done_approving(start(prompt));
    EXPECT_EQ(done["reply"], "完成") << done;
    auto results = recorded_tool_results(record, 1);
    EXPECT_EQ(results.size(), calls);
    return results;
  }
};

// Why the real browser render cannot run here, with how to install what is missing; empty when it can.
inline std::string browser_render_missing() {
  if (!oxv::process::find_in_path("chromium")) return "chromium is missing: apt-get install chromium (scripts/setup.sh)";
  if (!oxv::process::find_in_path("node")) return "Node.js is missing: apt-get install nodejs (scripts/setup.sh)";
  if (!std::filesystem::exists(std::filesystem::path(OXV_PLAYWRIGHT_MODULES) / "playwright-core")) {
    return "playwright-core is missing: run scripts/setup.sh (npm ci in web-render/)";
  }
  return {};
}

}  // namespace oxv::testing
