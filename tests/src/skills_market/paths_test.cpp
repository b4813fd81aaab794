/*
 * Checks where skills live below the app home, how a skill's active version is resolved to a
 * folder, and which skill ids are accepted. Resolving reads .active-version, trims it and requires
 * a plain folder name with a SKILL.md inside; anything else yields no folder.
 */
#include "skills_market/paths.h"

#include <gtest/gtest.h>

#include "common/fs.h"
#include "common/settings.h"
#include "support/temp_home.h"

namespace {

TEST(SkillsMarketPaths, SkillRootInHome) {
  oxv::testing::TempHome home;
  EXPECT_EQ(skills_market::market_skill_root(), home.app_home() / "market" / "skill_pack");
}

TEST(SkillsMarketPaths, ActiveVersionFolder) {
  oxv::testing::TempHome home;
  auto skill = home.root() / "skill";
  std::filesystem::create_directories(skill / "1.2.0");
  ASSERT_TRUE(oxv::fs::write_atomic(skill / "1.2.0" / "SKILL.md", "x").has_value());
  std::filesystem::create_directories(skill / "empty");
  // "empty" exists but holds no SKILL.md. "../skill/1.2.0" would lead to the valid folder, so its
  // refusal shows that the name itself is checked.
  struct Case {
    const char* content;
    bool found;
  } cases[] = {{" 1.2.0\n", true}, {"empty", false}, {"..", false}, {"../skill/1.2.0", false},
               {"missing", false}, {"", false}};
  for (const auto& c : cases) {
    ASSERT_TRUE(oxv::fs::write_atomic(skill / ".active-version", c.content).has_value());
    auto dir = skills_market::active_skill_version_dir(skill);
    EXPECT_EQ(dir.has_value(), c.found) << c.content;
    if (c.found) {
      EXPECT_EQ(*dir, skill / "1.2.0");
    }
  }
  std::filesystem::remove(skill / ".active-version");
  EXPECT_FALSE(skills_market::active_skill_version_dir(skill));
}

TEST(SkillsMarketPaths, SkillIds) {
  // The last id has 6 * 10 + 4 = 64 characters, the longest accepted; the refused list ends with
  // one of 65.
  for (const char* ok : {"a", "docx-word", "9_x", "abcdefghijabcdefghijabcdefghijabcdefghijabcdefghijabcdefghij1234"}) {
    EXPECT_TRUE(skills_market::validate_skill_id(ok).has_value()) << ok;
  }
  for (const char* bad : {"", "-a", "_a", "Docx", "a.b", "a b",
                          "abcdefghijabcdefghijabcdefghijabcdefghijabcdefghijabcdefghij12345"}) {
    auto r = skills_market::validate_skill_id(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error(), "invalid_skill_id");
  }
}

}  // namespace
