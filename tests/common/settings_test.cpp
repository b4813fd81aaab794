#include "common/settings.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/temp_home.h"

namespace {

using oxv::settings::ScopedOverrides;

TEST(Settings, NumbersAreTrimmedParsedDefaultedAndClamped) {
  struct Case { std::optional<std::string> raw; uint64_t want; } cases[] = {
      {std::nullopt, 50}, {"", 50}, {"  70 ", 70}, {"+70", 70}, {"7x", 50}, {"-3", 50},
      {"5.0", 50},        {"1", 10}, {"100000", 1000}, {"99999999999999999999999", 50},
  };
  for (const auto& c : cases) {
    ScopedOverrides o;
    o.set("OXVANTIS_TEST_NUMBER", c.raw);
    EXPECT_EQ(oxv::settings::get_u64("OXVANTIS_TEST_NUMBER", 50, 10, 1000), c.want) << c.raw.value_or("<unset>");
  }
  ScopedOverrides o;
  o.set("OXVANTIS_TEST_NUMBER", " -12 ");
  EXPECT_EQ(oxv::settings::get_i64("OXVANTIS_TEST_NUMBER", 0, -10, 10), -10);
  o.set("OXVANTIS_TEST_NUMBER", "2.5");
  EXPECT_DOUBLE_EQ(oxv::settings::get_f64("OXVANTIS_TEST_NUMBER", 1.0, 0.0, 3.0), 2.5);
  o.set("OXVANTIS_TEST_NUMBER", "nan");
  EXPECT_DOUBLE_EQ(oxv::settings::get_f64("OXVANTIS_TEST_NUMBER", 1.0, 0.0, 3.0), 1.0);
}

TEST(Settings, FlagsAcceptTheUsualWords) {
  struct Case { const char* raw; bool want; } cases[] = {
      {"1", true}, {" TRUE ", true}, {"on", true}, {"0", false}, {"No", false}, {"maybe", true}, {"", true}};
  for (const auto& c : cases) {
    ScopedOverrides o;
    o.set("OXVANTIS_TEST_FLAG", std::string(c.raw));
    EXPECT_EQ(oxv::settings::get_flag("OXVANTIS_TEST_FLAG", true), c.want) << c.raw;
  }
}

TEST(Settings, OverridesHideAndRestoreTheEnvironment) {
  ::setenv("OXVANTIS_TEST_ENV", "from-env", 1);
  EXPECT_EQ(oxv::settings::get("OXVANTIS_TEST_ENV"), "from-env");
  {
    ScopedOverrides o;
    o.set("OXVANTIS_TEST_ENV", std::nullopt);
    EXPECT_EQ(oxv::settings::get("OXVANTIS_TEST_ENV"), std::nullopt);
    o.set("OXVANTIS_TEST_ENV", "second");  // a second set still restores the original state
    auto env = oxv::settings::user_environment();
    EXPECT_NE(std::find(env.begin(), env.end(), "OXVANTIS_TEST_ENV=second"), env.end());
  }
  EXPECT_EQ(oxv::settings::get("OXVANTIS_TEST_ENV"), "from-env");
  ::unsetenv("OXVANTIS_TEST_ENV");
}

TEST(Settings, SessionTokenNeverReachesAChild) {
  ::setenv("OXVANTIS_SESSION_TOKEN", "from-env", 1);
  for (bool overridden : {false, true}) {
    ScopedOverrides o;
    if (overridden) o.set("OXVANTIS_SESSION_TOKEN", "from-override");
    for (const auto& entry : oxv::settings::user_environment()) {
      EXPECT_FALSE(entry.starts_with("OXVANTIS_SESSION_TOKEN=")) << entry;
    }
  }
  ::unsetenv("OXVANTIS_SESSION_TOKEN");
}

TEST(TempHome, PointsEveryRootIntoItsFolderAndRemovesIt) {
  std::filesystem::path root;
  {
    oxv::testing::TempHome home;
    root = home.root();
    EXPECT_EQ(oxv::settings::get("OXVANTIS_HOME"), home.app_home().string());
    EXPECT_EQ(oxv::settings::get("HOME"), home.home().string());
    EXPECT_EQ(oxv::settings::get("TMPDIR"), home.tmp_dir().string());
    EXPECT_TRUE(std::filesystem::is_directory(home.app_home()));
    auto env = home.child_environment();
    EXPECT_NE(std::find(env.begin(), env.end(), "XDG_STATE_HOME=" + home.state_dir().string()), env.end());
  }
  EXPECT_FALSE(std::filesystem::exists(root));
  EXPECT_NE(oxv::settings::get("OXVANTIS_HOME"), std::optional<std::string>(root.string() + "/home/.oxvantis"));
}

}  // namespace
