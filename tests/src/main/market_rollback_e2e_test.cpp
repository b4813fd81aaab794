// module_rollback and market_pack_uninstall through the headless protocol of the product with two signed
// market packages added to its catalog: rollback between the two installed versions of the tool pack with
// the market MCP server's process switched each time, the refusals (one version only, built-in ids, bad
// ids, an older version changed on disk), the uninstall with the server's process gone and project files
// kept, and a kill after the tombstone rename completed by the next start-up.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/crypto.h"
#include "common/json.h"
#include "support/bundle_mirror.h"
#include "support/headless.h"
#include "support/market_pack_fixture.h"
#include "support/market_packages.h"
#include "support/temp_home.h"
#include "support/test_files.h"

namespace {

namespace fs = std::filesystem;
using oxv::Json;
using oxv::testing::HeadlessApp;
using oxv::testing::HeadlessAppOptions;
using oxv::testing::MirrorServer;

// Drives install, rollback and uninstall of a two-version tool pack through a headless program,
// checking the replies, the module folder on disk and the versions its server runs from. The tests
// first call install_both, which ends with 2.0.0 active beside 1.0.0, and then start another
// program on the same home with options(2). No program outlives its scope in that setup, so the
// installed state reaches the next one through files. The number of tools the server reports, 2
// for 2.0.0 and 1 for 1.0.0, shows which version is really running.
struct RollbackE2e : oxv::testing::MarketPackFixture {
  std::string pack_id{oxv::testing::kTestToolPackId};
  std::string agent_id{oxv::testing::kTestAgentPackageId};

  // A step of zero or less means no kill, so the flag is left out; 1 becomes
  // --kill-after-uninstall-step=1.
  HeadlessAppOptions options(int pack_version, int kill_after_uninstall_step = 0) const {
    if (kill_after_uninstall_step <= 0) return program_options(pack_version);
    return program_options(pack_version,
                           {"--kill-after-uninstall-step=" + std::to_string(kill_after_uninstall_step)});
  }

  // Versions 1 and 2 of the tool pack installed, version 2 active, and the agent package.
  void install_both() const {
    {
      // The block ends this program before the one for version 2 opens the same home.
      HeadlessApp app(options(1));
      app.ok("market_pack_install", install_args(agent_id, "1.0.0", "agent-1.zip"));
      app.ok("market_pack_install", install_args(pack_id, "1.0.0", "pack-1.zip"));
      EXPECT_EQ(app.quit().code, 0);
    }
    HeadlessApp app(options(2));
    // Installing 2.0.0 keeps the 1.0.0 folder beside it, and that folder is what a rollback needs
    // as its target.
    app.ok("market_pack_install", install_args(pack_id, "2.0.0", "pack-2.zip"));
    EXPECT_EQ(app.quit().code, 0);
  }
};

TEST(MarketRollbackHeadless, RollsBackAndForthAndRefusesWhatCannotRun) {
  RollbackE2e e2e;
  e2e.install_both();
  HeadlessApp app(e2e.options(2));
  // canonical throws on a path that does not exist, so it can be called only after the install.
  const fs::path module_dir = fs::canonical(e2e.module_dir());
  ASSERT_EQ(oxv::testing::market_server_status(app, e2e.server_id())["tool_count"], 2);

  // An older version changed on disk: the inventory's text, nothing changed.
  const fs::path readme = module_dir / "1.0.0" / "README.md";
  const std::string readme_bytes = oxv::testing::read_file(readme);
  // The added text is 8 bytes, so the refusal speaks of the length.
  oxv::testing::write_file(readme, readme_bytes + "changed\n");
  const std::string changed = app.err("module_rollback", {{"moduleId", e2e.pack_id}});
  EXPECT_TRUE(changed.starts_with("market package file README.md length mismatch")) << changed;
  // The check of the older version has to come before the switch: after the refusal both the
  // active version and the running server are still those of 2.0.0.
  EXPECT_EQ(oxv::testing::market_active_version(module_dir), "2.0.0");
  EXPECT_EQ(oxv::testing::market_server_status(app, e2e.server_id())["tool_count"], 2);
  // With the original bytes back, the request that was just refused succeeds below, so a refusal
  // leaves no mark on the module.
  oxv::testing::write_file(readme, readme_bytes);

  EXPECT_EQ(oxv::json::compact(app.ok("module_rollback", {{"moduleId", e2e.pack_id}})),
            oxv::json::compact({{"module_id", e2e.pack_id}, {"from_version", "2.0.0"}, {"to_version", "1.0.0"}}));
  EXPECT_EQ(oxv::testing::market_active_version(module_dir), "1.0.0");
  // active.json is a byte-for-byte copy of the active version's receipt, so a rollback must
  // replace it with the receipt of 1.0.0.
  EXPECT_EQ(oxv::testing::read_file(module_dir / "active.json"), oxv::testing::read_file(module_dir / "1.0.0" / "receipt.json"));
  EXPECT_EQ(oxv::testing::market_server_status(app, e2e.server_id())["tool_count"], 1);
  const fs::path runs = fs::canonical(e2e.home.app_home()) / "run" / e2e.pack_id;
  // Comparing the whole list also proves that the 2.0.0 process ended; a server left running
  // beside the new one would add a second entry.
  EXPECT_EQ(oxv::testing::market_server_run_versions(e2e.server, runs), std::vector<std::string>{"1.0.0"});
  EXPECT_TRUE(fs::is_directory(module_dir / "2.0.0"));

  // With 1.0.0 active, the other installed version is 2.0.0, so the same command now goes forward
  // again.
  const Json back = app.ok("module_rollback", {{"moduleId", e2e.pack_id}});
  EXPECT_EQ(back["from_version"], "1.0.0");
  EXPECT_EQ(back["to_version"], "2.0.0");
  EXPECT_EQ(oxv::testing::market_server_status(app, e2e.server_id())["tool_count"], 2);
  EXPECT_EQ(oxv::testing::market_server_run_versions(e2e.server, runs), std::vector<std::string>{"2.0.0"});

  // The agent package was installed in version 1.0.0 alone, so it has nothing to go back to.
  EXPECT_EQ(app.err("module_rollback", {{"moduleId", e2e.agent_id}}), "no previous verified module version is available");
  EXPECT_EQ(app.err("module_rollback", {{"moduleId", "com.oxvantis.agent.general"}}),
            "built-in modules roll back with the desktop application");
  EXPECT_EQ(app.err("market_pack_uninstall", {{"moduleId", "com.oxvantis.agent.general"}}),
            "built-in modules uninstall with the desktop application");
  // Joined to a folder, these ids would mean the folder itself, its parent and a nested path. Both
  // commands must refuse them with the same text, which quotes the id as given.
  for (const char* bad : {"", "..", "a/b"}) {
    const std::string expected = "invalid market module id " + std::string("\"") + bad + "\"";
    EXPECT_EQ(app.err("module_rollback", {{"moduleId", bad}}), expected);
    EXPECT_EQ(app.err("market_pack_uninstall", {{"moduleId", bad}}), expected);
  }
  // A well-formed id that is not installed gets a different answer from a malformed one.
  EXPECT_EQ(app.err("module_rollback", {{"moduleId", "com.example.none"}}),
            "market module com.example.none has no install directory");
  EXPECT_EQ(oxv::testing::market_active_version(module_dir), "2.0.0");
  EXPECT_EQ(app.quit().code, 0);
}

TEST(MarketRollbackHeadless, UninstallRemovesTheModuleAndItsServerAndKeepsProjectFiles) {
  RollbackE2e e2e;
  e2e.install_both();
  const fs::path project = e2e.home.app_home() / "projects" / "proj1";
  // The project pins the version about to be uninstalled, and the file must still come through
  // byte for byte.
  const std::string policy = R"({"schema_version":"1.0.0","project_id":"proj1","pinned_versions":{")" + e2e.pack_id +
                             R"(":"2.0.0"},"updated_at":1})";
  oxv::testing::write_file(project / "agent-policy.json", policy);
  HeadlessApp app(e2e.options(2));
  const fs::path module_dir = fs::canonical(e2e.module_dir());
  // A connected server running from 2.0.0 is required first; otherwise finding no process after
  // the uninstall would prove nothing.
  ASSERT_EQ(oxv::testing::market_server_status(app, e2e.server_id())["state"], "connected");
  ASSERT_EQ(oxv::testing::market_server_run_versions(e2e.server, fs::canonical(e2e.home.app_home()) / "run" / e2e.pack_id),
            std::vector<std::string>{"2.0.0"});
  EXPECT_EQ(app.ok("market_pack_uninstall", {{"moduleId", e2e.pack_id}}), Json(nullptr));
  EXPECT_FALSE(fs::exists(module_dir));
  EXPECT_TRUE(fs::is_directory(e2e.type_root()));
  // The server is gone from the statuses altogether, not listed as disconnected.
  EXPECT_EQ(oxv::testing::market_server_status(app, e2e.server_id()), Json(nullptr));
  EXPECT_TRUE(oxv::testing::market_server_cwds(e2e.server, e2e.home.app_home()).empty());
  EXPECT_EQ(oxv::testing::read_file(project / "agent-policy.json"), policy);
  EXPECT_EQ(app.ok("module_health", {{"moduleId", e2e.pack_id}})[0]["state"], "not_installed");
  // A second uninstall is an error, not a silent success.
  EXPECT_EQ(app.err("market_pack_uninstall", {{"moduleId", e2e.pack_id}}),
            "market module " + e2e.pack_id + " has no install directory");
  EXPECT_EQ(app.quit().code, 0);
}

TEST(MarketRollbackHeadless, AKillAfterTheTombstoneRenameIsCompletedAtTheNextStartUp) {
  RollbackE2e e2e;
  e2e.install_both();
  {
    HeadlessApp app(e2e.options(2, 1));
    // send is used because the program is killed during this command and ok would expect a reply.
    app.send("market_pack_uninstall", {{"moduleId", e2e.pack_id}});
    EXPECT_EQ(app.wait_exit().signal, SIGKILL);
  }
  // The rename has already taken the module away from its usual name, so no half-removed version
  // can be found there.
  EXPECT_FALSE(fs::exists(e2e.module_dir()));
  std::vector<std::string> tombstones;
  for (const auto& entry : fs::directory_iterator(e2e.type_root())) tombstones.push_back(entry.path().filename().string());
  ASSERT_EQ(tombstones.size(), 1u);
  EXPECT_TRUE(tombstones[0].starts_with("." + e2e.pack_id + ".tmp-uninstall-")) << tombstones[0];
  HeadlessApp app(e2e.options(2));
  // This reply shows that start-up is over, so the folder can be listed without racing the
  // clean-up.
  EXPECT_EQ(app.ok("module_health", {{"moduleId", e2e.pack_id}})[0]["state"], "not_installed");
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(e2e.type_root())) left.push_back(entry.path().filename().string());
  // front() is evaluated only when the expectation fails, and then the list has at least one
  // entry.
  EXPECT_TRUE(left.empty()) << left.front();
  EXPECT_EQ(app.ok("module_health", {{"moduleId", e2e.pack_id}})[0]["state"], "not_installed");
  EXPECT_EQ(oxv::testing::market_server_status(app, e2e.server_id()), Json(nullptr));
  EXPECT_EQ(app.quit().code, 0);
}

}  // namespace
