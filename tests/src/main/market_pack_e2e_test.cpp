// market_pack_install through the headless protocol of a program that is the product with two signed
// market packages added to its catalog in code: installs from the loopback mirror, start-up hydration
// of every installed module with the market MCP server reconnected, the switch of the server to a new
// version's process, a changed file ending start-up, and crashes at the steps of the install.
#include <gtest/gtest.h>

#include <csignal>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <fstream>
#include <string>
#include <vector>

#include "common/crypto.h"
#include "common/json.h"
#include "support/bundle_mirror.h"
#include "support/headless.h"
#include "support/loopback_server.h"
#include "support/market_pack_fixture.h"
#include "support/market_packages.h"
#include "support/market_tree.h"
#include "support/temp_home.h"
#include "support/test_files.h"

namespace {

namespace fs = std::filesystem;
using oxv::Json;
using oxv::testing::BundleMirror;
using oxv::testing::HeadlessApp;
using oxv::testing::HeadlessAppOptions;
using oxv::testing::MirrorServer;

// The mirror and program of the market package tests; `options` adds the crash hook's step.
struct MarketPackE2e : oxv::testing::MarketPackFixture {
  HeadlessAppOptions options(int pack_version, int kill_after_step = 0) const {
    if (kill_after_step <= 0) return program_options(pack_version);
    return program_options(pack_version, {"--kill-after-step=" + std::to_string(kill_after_step)});
  }
};

TEST(MarketPackHeadless, InstallsHydratesSwitchesVersionsAndRefusesAChangedFile) {
  MarketPackE2e e2e;
  const std::string agent_id(oxv::testing::kTestAgentPackageId);
  const std::string pack_id(oxv::testing::kTestToolPackId);
  {
    HeadlessApp app(e2e.options(1));
    const Json receipt = app.ok("market_pack_install", e2e.install_args(agent_id, "1.0.0", "agent-1.zip"));
    std::vector<std::string> keys;
    for (auto it = receipt.begin(); it != receipt.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"schema_version", "module_id", "package_type", "version", "sha256", "source",
                                              "installed_at", "last_used_at"}));
    EXPECT_EQ(receipt["module_id"], agent_id);
    EXPECT_EQ(receipt["source"], "market");
    const Json health = app.ok("module_health", {{"moduleId", agent_id}});
    ASSERT_EQ(health.size(), 1u);
    EXPECT_EQ(health[0]["state"], "ready") << health.dump();
    EXPECT_EQ(health[0]["version"], "1.0.0");

    app.ok("market_pack_install", e2e.install_args(pack_id, "1.0.0", "pack-1.zip"));
    const Json status = oxv::testing::market_server_status(app, e2e.server_id());
    EXPECT_EQ(status["state"], "connected") << status.dump();
    EXPECT_EQ(status["tool_count"], 1);
    // Another version than the catalog offers is refused before any request.
    EXPECT_EQ(app.err("market_pack_install", e2e.install_args(pack_id, "2.0.0", "pack-2.zip")),
              "market package " + pack_id + "@1.0.0 does not match requested version 2.0.0");
    EXPECT_EQ(e2e.mirror.count("pack-2.zip"), 0u);
    EXPECT_EQ(app.err("market_pack_install", {{"moduleId", pack_id}, {"archiveUrl", "x"}}),
              "invalid args `version` for command `market_pack_install`: command market_pack_install missing required key "
              "version");
    EXPECT_EQ(app.quit().code, 0);
  }
  {
    // Version 2 offered: the start-up hydrates version 1, the install switches the server's process.
    HeadlessApp app(e2e.options(2));
    EXPECT_EQ(oxv::testing::market_server_status(app, e2e.server_id())["tool_count"], 1);
    const Json receipt = app.ok("market_pack_install", e2e.install_args(pack_id, "2.0.0", "pack-2.zip"));
    EXPECT_EQ(receipt["version"], "2.0.0");
    const Json status = oxv::testing::market_server_status(app, e2e.server_id());
    EXPECT_EQ(status["state"], "connected");
    EXPECT_EQ(status["tool_count"], 2);
    EXPECT_TRUE(fs::is_directory(e2e.module_dir() / "1.0.0"));
    EXPECT_TRUE(fs::is_directory(e2e.module_dir() / "2.0.0"));
    // The server runs from its checked copy of the active version.
    EXPECT_EQ(oxv::testing::market_server_run_versions(e2e.server, fs::canonical(e2e.home.app_home()) / "run" / pack_id),
              std::vector<std::string>{"2.0.0"});
    EXPECT_EQ(app.quit().code, 0);
  }
  {
    // A restart hydrates every module and reconnects the server.
    HeadlessApp app(e2e.options(2));
    const Json status = oxv::testing::market_server_status(app, e2e.server_id());
    EXPECT_EQ(status["state"], "connected");
    EXPECT_EQ(status["tool_count"], 2);
    const Json health = app.ok("module_health", {{"moduleId", agent_id}});
    EXPECT_EQ(health[0]["state"], "ready");
    EXPECT_EQ(app.quit().code, 0);
  }
  {
    // A file of the active version changed on disk: the program starts without that module, its server
    // is not started, and module health names the damage and the repair; the other module still runs.
    std::ofstream(e2e.module_dir() / "2.0.0" / "README.md", std::ios::app) << "changed\n";
    HeadlessApp app(e2e.options(2));
    EXPECT_TRUE(app.wait_stderr("market package " + pack_id + " left out at start-up: market package file README.md "
                                "length mismatch"))
        << app.stderr_text();
    EXPECT_TRUE(oxv::testing::market_server_status(app, e2e.server_id()).is_null());
    const Json health = app.ok("module_health", {{"moduleId", pack_id}});
    EXPECT_EQ(health[0]["state"], "unavailable") << health.dump();
    EXPECT_NE(health[0].value("message", "").find("uninstall it with market_pack_uninstall"), std::string::npos);
    EXPECT_EQ(app.ok("module_health", {{"moduleId", agent_id}})[0]["state"], "ready");
    EXPECT_EQ(app.quit().code, 0);
  }
}

// The product itself over a market tree that used to stop every start-up: a first install stopped
// between its activation and its marker (a version folder and nothing else), and a module whose active
// receipt was garbled. The program starts; the first is undone, the second is left out with its repair.
TEST(MarketPackHeadless, TheProductStartsOverAHalfInstalledAndADamagedModule) {
  oxv::testing::TempHome home;
  const fs::path market = home.app_home() / "market";
  const fs::path half = market / "coordinator" / "com.oxvantis.agent.office";
  oxv::testing::write_file(half / "0.1.0-preview.1" / "receipt.json",
                           oxv::json::pretty(oxv::testing::market_receipt("com.oxvantis.agent.office", "coordinator",
                                                                          "0.1.0-preview.1")));
  const fs::path damaged = market / "runtime_pack" / "com.oxvantis.runtime.opencode";
  oxv::testing::write_file(damaged / "0.1.0-preview.1" / "receipt.json", "{}");
  oxv::testing::write_file(damaged / "active.json", "{\"schema_version\": ");
  HeadlessAppOptions options;
  options.home = &home;
  HeadlessApp app(options);
  const Json health = app.ok("module_health", {{"moduleId", "com.oxvantis.runtime.opencode"}});
  ASSERT_EQ(health.size(), 1u);
  EXPECT_EQ(health[0]["state"], "unavailable") << health.dump();
  EXPECT_EQ(health[0]["executable"], false);
  const std::string message = health[0].value("message", "");
  EXPECT_TRUE(message.starts_with("installed market package is damaged and was not loaded: failed to decode ")) << message;
  EXPECT_NE(message.find("repair: uninstall it with market_pack_uninstall, then install it again with market_pack_install"),
            std::string::npos)
      << message;
  EXPECT_FALSE(fs::exists(half));
  const Json office = app.ok("module_health", {{"moduleId", "com.oxvantis.agent.office"}})[0];
  EXPECT_EQ(office["installed"], false);
  EXPECT_EQ(office["message"], "official package not released");  // what it says of a package never installed
  // The repair path: the damaged module is removed.
  app.ok("market_pack_uninstall", {{"moduleId", "com.oxvantis.runtime.opencode"}});
  EXPECT_FALSE(fs::exists(damaged));
  EXPECT_EQ(app.quit().code, 0);
}

// The download runs off the plugin runtime's lock: while the mirror holds back its answer, a command
// that takes the runtime lock answers; the install answers once the mirror does.
TEST(MarketPackHeadless, ADownloadInProgressHoldsNoRuntimeLock) {
  MarketPackE2e e2e;
  std::mutex mutex;
  std::condition_variable changed;
  bool asked = false, released = false;
  oxv::testing::LoopbackServer slow([&](const oxv::testing::ReceivedRequest&, oxv::testing::LoopbackConnection& conn) {
    std::unique_lock lock(mutex);
    asked = true;
    changed.notify_all();
    changed.wait(lock, [&] { return released; });
    conn.write("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  });
  auto options = e2e.options(1);
  const std::string base = slow.url("/downloads/oxvantis-bundles/");
  std::erase_if(options.env, [](const std::string& entry) { return entry.starts_with("OXVANTIS_BUNDLE_MIRROR_BASE="); });
  options.env.push_back("OXVANTIS_BUNDLE_MIRROR_BASE=" + base);
  HeadlessApp app(options);
  const Json id = app.send("market_pack_install",
                           {{"moduleId", oxv::testing::kTestToolPackId}, {"version", "1.0.0"}, {"archiveUrl", base + "pack.zip"}});
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(15), [&] { return asked; }));
  }
  EXPECT_EQ(app.ok("ui_contributions"), Json::array());
  {
    std::lock_guard lock(mutex);
    released = true;
  }
  changed.notify_all();
  const auto reply = app.wait_reply(id);
  EXPECT_TRUE(reply.error().starts_with("market-download: HTTP status 500")) << reply.error();
  EXPECT_EQ(app.quit().code, 0);
}

// A first install killed before its activation leaves a stage in a module folder of its own: the next
// start-up removes both, and the index of installed modules and a new install work again.
TEST(MarketPackHeadless, AFirstInstallKilledBeforeActivationLeavesNoModuleFolder) {
  MarketPackE2e e2e;
  const std::string pack_id(oxv::testing::kTestToolPackId);
  {
    HeadlessApp app(e2e.options(1, 12));
    app.send("market_pack_install", e2e.install_args(pack_id, "1.0.0", "pack-1.zip"));
    EXPECT_EQ(app.wait_exit().signal, SIGKILL);
  }
  ASSERT_TRUE(fs::exists(e2e.module_dir()));
  HeadlessApp app(e2e.options(1));
  EXPECT_EQ(app.ok("module_health", {{"moduleId", pack_id}})[0]["state"], "not_installed");
  EXPECT_FALSE(fs::exists(e2e.module_dir()));
  EXPECT_EQ(app.ok("market_pack_install", e2e.install_args(pack_id, "1.0.0", "pack-1.zip"))["version"], "1.0.0");
  EXPECT_EQ(app.quit().code, 0);
}

// Killed after each chosen step of installing version 2 over version 1, the next start-up succeeds with
// version 1 (before the commit) or version 2 (after it) active and its server connected.
class MarketPackCrash : public ::testing::TestWithParam<int> {};

TEST_P(MarketPackCrash, TheNextStartUpRecoversACommittedVersion) {
  const int step = GetParam();
  MarketPackE2e e2e;
  const std::string pack_id(oxv::testing::kTestToolPackId);
  {
    HeadlessApp app(e2e.options(1));
    app.ok("market_pack_install", e2e.install_args(pack_id, "1.0.0", "pack-1.zip"));
    EXPECT_EQ(app.quit().code, 0);
  }
  {
    HeadlessApp app(e2e.options(2, step));
    app.send("market_pack_install", e2e.install_args(pack_id, "2.0.0", "pack-2.zip"));
    EXPECT_EQ(app.wait_exit().signal, SIGKILL);
  }
  HeadlessApp app(e2e.options(2));
  const std::string expected = step >= 19 ? "2.0.0" : "1.0.0";
  const Json status = oxv::testing::market_server_status(app, e2e.server_id());
  EXPECT_EQ(status["state"], "connected") << status.dump() << app.stderr_text();
  EXPECT_EQ(status["tool_count"], step >= 19 ? 2 : 1);
  EXPECT_EQ(oxv::testing::market_active_version(e2e.module_dir()), expected);
  EXPECT_FALSE(fs::exists(e2e.module_dir() / "market-transaction-v1.json"));
  for (const auto& entry : fs::directory_iterator(e2e.module_dir())) {
    EXPECT_EQ(entry.path().filename().string().find(".tmp-install-"), std::string::npos) << entry.path();
  }
  // Before the activation the new version can be installed again; a version folder that a crash left
  // between activation and marker is refused as installed until it is pruned.
  if (step < 14) {
    EXPECT_EQ(app.ok("market_pack_install", e2e.install_args(pack_id, "2.0.0", "pack-2.zip"))["version"], "2.0.0");
  } else if (step >= 15 && step < 19) {
    EXPECT_FALSE(fs::exists(e2e.module_dir() / "2.0.0"));
  }
  EXPECT_EQ(app.quit().code, 0);
}

INSTANTIATE_TEST_SUITE_P(Steps, MarketPackCrash, ::testing::Values(8, 12, 14, 15, 16, 18, 19, 20));

}  // namespace
