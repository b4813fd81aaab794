// `oxvantis --headless` as a user would start it from a shell, with the scripted gateway program as the
// model and an agent session on a workspace that may write and run commands: as the test's user, or as
// nobody (through setpriv) when the test runs as root. The tests of what a run's commands may do start
// their program this way, once for each user of command_users().
#pragma once
#include <unistd.h>

#include <chrono>
#include <map>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/process.h"
#include "support/headless.h"
#include "support/scripted_gateway.h"
#include "support/temp_home.h"
#include "support/test_files.h"
#include "support/unprivileged.h"

namespace oxv::testing {

// The users a test of commands tries: itself, then nobody when it runs as root.
inline std::vector<bool> command_users() {
  std::vector<bool> nobody{false};
  if (::geteuid() == 0) nobody.push_back(true);
  return nobody;
}

// The result text of tool call `id` among those a run collected.
inline std::string collected_text(const std::map<std::string, oxv::Json>& results, const std::string& id) {
  const auto found = results.find(id);
  if (found == results.end()) return "<no result>";
  return found->second.is_string() ? found->second.get<std::string>() : found->second.dump();
}

struct ScriptedAgentProgram {
  ScriptedGateway catalog;
  std::unique_ptr<ScriptedGatewayProgram> gateway;
  std::unique_ptr<HeadlessApp> app;
  std::string session;

  // The gateway program plays `replies` and records the requests in `record`; `env` is added to the
  // program's environment. The home (and all of it) goes to nobody first when the program runs as nobody.
  ScriptedAgentProgram(TempHome& home, bool nobody, const std::filesystem::path& workspace, const oxv::Json& replies,
                       const std::filesystem::path& record, const std::vector<std::string>& env = {},
                       std::chrono::seconds timeout = std::chrono::seconds(300)) {
    static constexpr const char* kCatalogPath = "/api/oxvantis/model-catalog";
    const std::filesystem::path script_path = home.root() / "script.json";
    write_file(script_path, oxv::json::compact(oxv::Json{{"replies", replies}}));
    if (nobody) give_to_nobody(home.root());
    catalog.push(oxv::Json{{"path", kCatalogPath}, {"json", gateway_script::one_model_catalog()}, {"times", 100}});
    gateway = std::make_unique<ScriptedGatewayProgram>(OXV_BINARY_DIR "/tests/scripted_gateway", script_path, record);
    HeadlessAppOptions options;
    options.home = &home;
    options.env = gateway_script::headless_env(
        gateway->base_url(), "http://127.0.0.1:" + std::to_string(catalog.port()) + kCatalogPath, "tok-agent-program-1");
    options.env.insert(options.env.end(), env.begin(), env.end());
    // With the privileges of its user, as a shell starts it.
    options.from_shell = true;
    options.timeout = timeout;
    if (nobody) {
      options.program = oxv::process::find_in_path("setpriv").value_or("setpriv (apt-get install util-linux)").string();
      options.args = {"--reuid=" + std::to_string(kNobody), "--regid=" + std::to_string(kNobody), "--clear-groups", "--",
                      OXV_BINARY_DIR "/src/oxvantis", "--headless"};
    }
    app = std::make_unique<HeadlessApp>(options);
    if (!app->started()) return;
    session = app->ok("office_session_create", {{"mode", "agent"},
                                                {"workspace", workspace.string()},
                                                {"allowWrite", true},
                                                {"allowBash", true}})
                  .value("id", "");
  }
};

}  // namespace oxv::testing
