// The size walk and the cache clearing of the module store on real folders with links: a link back to
// an ancestor counted once instead of looping, a link to a large file counted, and a cache folder that is
// a link removed as a link, with nothing outside the store deleted.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "module_market/module_storage.h"
#include "module_market/store.h"
#include "support/temp_home.h"
#include "support/test_files.h"

namespace {

namespace fs = std::filesystem;

TEST(ModuleStorage, SizeWalkFollowsLinksButEntersNoFolderOnItsPathTwice) {
  oxv::testing::TempHome home;
  const fs::path tree = home.root() / "tree";
  oxv::testing::write_file(tree / "a" / "one", std::string(10, 'x'));
  oxv::testing::write_file(home.root() / "big", std::string(500, 'y'));
  fs::create_directory_symlink(tree, tree / "a" / "loop");   // back to an ancestor
  fs::create_directory_symlink(tree / "a", tree / "alias");  // a sibling seen twice counts twice
  fs::create_symlink(home.root() / "big", tree / "big-link");
  fs::create_symlink(home.root() / "nowhere", tree / "dangling");
  const auto size = module_market::directory_size(tree);
  ASSERT_TRUE(size) << size.error();
  EXPECT_EQ(*size, 10u + 10u + 500u);
  EXPECT_EQ(module_market::directory_size(home.root() / "absent"), 0u);
  EXPECT_EQ(module_market::directory_size(tree / "a" / "one"), 10u);
}

TEST(ModuleStorage, ClearingALinkedCacheRemovesTheLinkOnly) {
  oxv::testing::TempHome home;
  const module_market::ModuleStore store(home.app_home());
  const std::string git = "com.oxvantis.tool.git";
  const fs::path outside = home.root() / "outside";
  oxv::testing::write_file(outside / "keep.txt", "keep");
  oxv::testing::write_file(home.app_home() / "cache" / "placeholder", "");
  fs::create_directory_symlink(outside, home.app_home() / "cache" / git);
  const auto cleared = module_market::module_clear_cache(store, git);
  ASSERT_TRUE(cleared) << cleared.error();
  EXPECT_EQ(cleared->cleared_bytes, 4u);
  EXPECT_FALSE(fs::exists(fs::symlink_status(home.app_home() / "cache" / git)));
  EXPECT_EQ(oxv::testing::read_file(outside / "keep.txt"), "keep");

  // A cache folder holding a link out keeps the target; the folder goes.
  oxv::testing::write_file(home.app_home() / "cache" / git / "own", "abc");
  fs::create_directory_symlink(outside, home.app_home() / "cache" / git / "out");
  ASSERT_TRUE(module_market::module_clear_cache(store, git));
  EXPECT_FALSE(fs::exists(home.app_home() / "cache" / git));
  EXPECT_EQ(oxv::testing::read_file(outside / "keep.txt"), "keep");

  // "cache" itself leading out of the store: refused, nothing deleted.
  fs::remove_all(home.app_home() / "cache");
  oxv::testing::write_file(outside / git / "data", "d");
  fs::create_directory_symlink(outside, home.app_home() / "cache");
  const auto refused = module_market::module_clear_cache(store, git);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("failed to clear module cache ")) << refused.error();
  EXPECT_EQ(oxv::testing::read_file(outside / git / "data"), "d");
}

TEST(ModuleStorage, ProjectsWalkWithALinkLoopEnds) {
  oxv::testing::TempHome home;
  const module_market::ModuleStore store(home.app_home());
  const fs::path projects = home.app_home() / "projects";
  fs::create_directories(projects / "p" / "q");
  fs::create_directory_symlink(projects, projects / "p" / "q" / "root");
  fs::create_directory_symlink(projects / "p", projects / "p" / "self");
  const auto usage = module_market::module_storage_usage(store, "com.oxvantis.tool.git");
  ASSERT_TRUE(usage) << usage.error();
  EXPECT_TRUE(usage->referenced_projects.empty());
}

}  // namespace
