/*
 * Exercises two file helpers of the format converter inside a temporary home: one renames a
 * temporary file over its target, the other narrows a file to mode 0600. Both return a result that
 * tests true on success and otherwise carries an error text with the path and the system's reason,
 * which the tests compare word for word.
 */
#include "converter_bridge/format_converter.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/temp_home.h"
#include "support/test_files.h"

namespace {

namespace fcv_fs = std::filesystem;

TEST(FormatConverterFiles, ReplaceFileRenamesOverTheTarget) {
  oxv::testing::TempHome home;
  const auto dir = home.root();
  struct Case {
    std::string what;
    bool temporary_exists;
    bool target_exists;
  } cases[] = {{"new target", true, false}, {"existing target", true, true}, {"missing temporary", false, true}};
  for (const auto& c : cases) {
    const auto temporary = dir / "data.json.tmp";
    const auto target = dir / "data.json";
    // The cases share the same two names, so whatever the case before left is cleared first;
    // removing an absent file is not an error.
    fcv_fs::remove(temporary);
    fcv_fs::remove(target);
    if (c.target_exists) oxv::testing::write_file(target, "old");
    if (c.temporary_exists) {
      oxv::testing::write_file(temporary, "new");
      // Finding 0640 on the target afterwards shows that the temporary itself moved, mode
      // included, instead of its text being written into the old file.
      fcv_fs::permissions(temporary, fcv_fs::perms(0640));
    }
    auto replaced = format_converter::replace_file(temporary, target);
    if (c.temporary_exists) {
      ASSERT_TRUE(replaced) << c.what << ": " << replaced.error();
      EXPECT_EQ(oxv::testing::read_file(target), "new") << c.what;
      EXPECT_EQ(oxv::testing::file_mode(target), 0640u) << c.what;
      EXPECT_FALSE(fcv_fs::exists(temporary)) << c.what;
    } else {
      ASSERT_FALSE(replaced) << c.what;
      EXPECT_EQ(replaced.error(), "failed to replace " + target.string() + ": No such file or directory");
      EXPECT_EQ(oxv::testing::read_file(target), "old");
    }
  }
}

TEST(FormatConverterFiles, RestrictToOwnerSetsExactly0600) {
  oxv::testing::TempHome home;
  const auto file = home.root() / "secret.json";
  oxv::testing::write_file(file, "{}");
  fcv_fs::permissions(file, fcv_fs::perms(0644));
  ASSERT_TRUE(format_converter::restrict_to_owner(file));
  EXPECT_EQ(oxv::testing::file_mode(file), 0600u);
  auto missing = format_converter::restrict_to_owner(home.root() / "none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "failed to restrict " + (home.root() / "none").string() + " to 0600: No such file or directory");
}

}  // namespace
