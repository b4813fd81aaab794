#include "deck_render/scratch_folder.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "support/temp_home.h"

namespace {

namespace stdfs = std::filesystem;
using namespace deck_render::scratch_folder;

TEST(ScratchFolder, NamesAreUniqueAndFoldersGoAway) {
  // One counter for every prefix: no two names of the process are the same, whatever their prefix.
  const std::string pid = std::to_string(::getpid());
  std::set<std::string> numbers;
  for (const char* prefix : {".a-", ".a-", ".b-"}) {
    const std::string name = unique_name(prefix);
    ASSERT_TRUE(name.starts_with(std::string(prefix) + pid + "-")) << name;
    numbers.insert(name.substr(name.rfind('-') + 1));
  }
  EXPECT_EQ(numbers.size(), 3u);

  oxv::testing::TempHome home;
  const stdfs::path dir = home.root() / unique_name(".scratch-");
  stdfs::create_directories(dir / "inner");
  std::ofstream(dir / "inner" / "file") << "x";
  { RemoveOnExit cleanup{dir}; }
  EXPECT_FALSE(stdfs::exists(dir));
  // A cleared folder is kept.
  stdfs::create_directories(dir);
  {
    RemoveOnExit cleanup{dir};
    cleanup.dir.clear();
  }
  EXPECT_TRUE(stdfs::exists(dir));
}

}  // namespace
