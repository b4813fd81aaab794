// The product's start-up with its module catalog extended in code by two market packages signed with a
// test key: an agent package and a tool pack whose entrypoint starts the scripted stdio MCP server (made
// deterministically, so the tests build the very same archives to serve from the mirror). Switches:
//   --market-key=FILE      the Ed25519 private key (PEM) the entries are signed with
//   --tool-pack-version=N  the version of the tool pack offered (1 or 2; default 1)
//   --kill-after-step=N    SIGKILL the process once step N of a market install has succeeded
//   --kill-after-uninstall-step=N  the same for step N of an uninstall (1: the tombstone rename)
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "module_market/official_catalog.h"
#include "plugin_runtime/market_install.h"
#include "plugin_runtime/market_rollback.h"
#include "support/market_packages.h"
#include "support/product_fixture.h"

namespace {

std::string market_app_switch(int argc, char** argv, std::string_view name) {
  const std::string prefix = "--" + std::string(name) + "=";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.starts_with(prefix)) return arg.substr(prefix.size());
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  const std::string key = market_app_switch(argc, argv, "market-key");
  const std::string version_text = market_app_switch(argc, argv, "tool-pack-version");
  const std::string kill_text = market_app_switch(argc, argv, "kill-after-step");
  const std::string kill_uninstall_text = market_app_switch(argc, argv, "kill-after-uninstall-step");
  if (!key.empty()) {
    const auto self = std::filesystem::canonical("/proc/self/exe");
    const auto server = self.parent_path() / "mcp_script_server";
    const auto work = std::filesystem::path(key).parent_path() / ("sign-" + std::to_string(::getpid()));
    auto agent = oxv::testing::test_agent_offer();
    auto pack = oxv::testing::test_tool_pack_offer(server, version_text.empty() ? 1 : std::stoi(version_text));
    oxv::testing::market_package_sign(agent.manifest, key, work);
    oxv::testing::market_package_sign(pack.manifest, key, work);
    std::filesystem::remove_all(work);
    module_market::set_official_catalog_extension({agent.manifest, pack.manifest});
  }
  if (!kill_text.empty()) {
    const int kill_step = std::stoi(kill_text);
    plugin_runtime::set_market_install_step_hook([kill_step](int step) {
      if (step == kill_step) ::kill(::getpid(), SIGKILL);
    });
  }
  if (!kill_uninstall_text.empty()) {
    const int kill_step = std::stoi(kill_uninstall_text);
    plugin_runtime::set_market_uninstall_step_hook([kill_step](int step) {
      if (step == kill_step) ::kill(::getpid(), SIGKILL);
    });
  }
  return oxv::testing::run_product_with_front(argc, argv, "market_pack_app",
                                              [](platform::AppHandle&, platform::Invocation&) { return false; });
}
