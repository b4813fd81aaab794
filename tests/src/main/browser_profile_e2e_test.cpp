// The browser profile commands through `oxvantis --headless`: a project whose policy enables the
// browser tool pack, installed as a real market tree whose "agent.json" grants
// "browser_profile_persist", keeps profiles; a project without it lists "approved" false and is refused.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "module_market/official_catalog.h"
#include "support/headless.h"
#include "support/market_tree.h"
#include "support/test_files.h"

namespace {

namespace fsys = std::filesystem;
using oxv::Json;
using oxv::testing::HeadlessApp;

constexpr const char* kBpeBrowserPack = "com.oxvantis.tool.browser";
constexpr const char* kBpeNotApproved = "browser_profile_persist is not approved for this project";

Json bpe_policy(const std::string& project, Json packs) {
  return {{"schema_version", "1.0.0"}, {"project_id", project}, {"allowed_tool_pack_ids", std::move(packs)},
          {"budgets", {{"max_parallel_runs", 1}}}, {"updated_at", 0}};
}

void bpe_write_manifest(const fsys::path& store, bool grants) {
  auto manifest = module_market::official_manifest(kBpeBrowserPack);
  ASSERT_TRUE(manifest) << manifest.error();
  manifest->version = "0.1.0";
  if (!grants) std::erase(manifest->permissions, "browser_profile_persist");
  oxv::testing::write_file(store / "market" / "tool_pack" / kBpeBrowserPack / "0.1.0" / "agent.json",
                           oxv::json::pretty(manifest->to_json_value()));
}

TEST(BrowserProfileEndToEnd, ApprovedProjectKeepsProfilesOthersAreRefused) {
  HeadlessApp app;
  const fsys::path store = app.home().app_home();
  // Start-up hydrates the market tree: the hand-made module goes in once it is over.
  EXPECT_TRUE(app.ok("ui_contributions").is_array());
  oxv::testing::install_market_module(store, "tool_pack", kBpeBrowserPack, "0.1.0");
  bpe_write_manifest(store, true);
  app.ok("agent_project_policy_set", {{"policy", bpe_policy("proj-a", Json::array({kBpeBrowserPack}))}});

  EXPECT_EQ(app.ok("browser_profile_list", {{"projectId", "proj-a"}}), Json({{"approved", true}, {"profiles", Json::array()}}));
  const Json created =
      app.ok("browser_profile_create", {{"projectId", "proj-a"}, {"profileId", "work"}, {"displayName", "工作"}});
  std::vector<std::string> keys;
  for (const auto& [key, value] : created.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"profile_id", "display_name", "created_at_ms"}));
  EXPECT_EQ(created["display_name"], "工作");
  const fsys::path folder = store / "office" / "browser_profiles" / "proj-a" / "work";
  struct stat st{};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(app.ok("browser_profile_list", {{"projectId", "proj-a"}})["profiles"], Json::array({created}));
  EXPECT_EQ(app.err("browser_profile_create", {{"projectId", "proj-a"}, {"profileId", "a/b"}, {"displayName", "x"}}),
            "profile_id is invalid");
  EXPECT_EQ(app.err("browser_profile_create", {{"projectId", "proj-a"}, {"profileId", "work"}, {"displayName", "x"}}),
            "browser profile already exists");
  EXPECT_TRUE(app.ok("browser_profile_remove", {{"projectId", "proj-a"}, {"profileId", "work"}}).is_null());
  EXPECT_FALSE(fsys::exists(folder));
  EXPECT_EQ(app.err("browser_profile_remove", {{"projectId", "proj-a"}, {"profileId", "work"}}),
            "browser profile not found");

  // A project that does not enable the pack lists without approval and may not change anything.
  EXPECT_EQ(app.ok("browser_profile_list", {{"projectId", "proj-b"}}), Json({{"approved", false}, {"profiles", Json::array()}}));
  EXPECT_EQ(app.err("browser_profile_create", {{"projectId", "proj-b"}, {"profileId", "w"}, {"displayName", "w"}}),
            kBpeNotApproved);
  EXPECT_EQ(app.err("browser_profile_remove", {{"projectId", "proj-b"}, {"profileId", "w"}}), kBpeNotApproved);
  EXPECT_FALSE(fsys::exists(store / "office" / "browser_profiles" / "proj-b"));

  // The pack's manifest decides: without the permission the project is not approved; without the file
  // the approval cannot be read.
  bpe_write_manifest(store, false);
  EXPECT_EQ(app.ok("browser_profile_list", {{"projectId", "proj-a"}})["approved"], false);
  EXPECT_EQ(app.err("browser_profile_create", {{"projectId", "proj-a"}, {"profileId", "w"}, {"displayName", "w"}}),
            kBpeNotApproved);
  fsys::remove(store / "market" / "tool_pack" / kBpeBrowserPack / "0.1.0" / "agent.json");
  EXPECT_TRUE(app.err("browser_profile_list", {{"projectId", "proj-a"}})
                  .starts_with("read Browser Tool Pack manifest failed: "));
  EXPECT_EQ(app.quit().code, 0);
}

}  // namespace
