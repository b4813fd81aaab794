/*
 * Checks how the application home folder is found, first under a temporary home and then for a
 * table of values for OXVANTIS_HOME, HOME and USERPROFILE.
 */
#include "platform/app_home.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/settings.h"
#include "support/temp_home.h"

namespace {

TEST(AppHome, HomeFollowsSettings) {
  oxv::testing::TempHome home;
  EXPECT_EQ(platform::app_home(), home.app_home());
  EXPECT_EQ(platform::office_root(), home.app_home() / "office");
}

TEST(AppHome, HomeRules) {
  using Env = std::optional<std::string>;
  struct Case {
    Env oxvantis_home, home, userprofile;
    std::filesystem::path expected;
  } cases[] = {
      {"", "/h", "/u", ""},  // set but empty: the current folder, HOME not consulted
      {"/x/app", "/h", std::nullopt, "/x/app"},
      {std::nullopt, "/h/", "/u", "/h/.oxvantis"},
      {std::nullopt, std::nullopt, "/u", "/u/.oxvantis"},
      {std::nullopt, std::nullopt, std::nullopt, ".oxvantis"},
  };
  for (const auto& c : cases) {
    // The overrides are made anew for each row, so a variable set by one row cannot leak into the
    // next; nullopt is the unset case, distinct from the empty string.
    oxv::settings::ScopedOverrides env;
    env.set("OXVANTIS_HOME", c.oxvantis_home);
    env.set("HOME", c.home);
    env.set("USERPROFILE", c.userprofile);
    // Compared as locations: "./.oxvantis" is the relative ".oxvantis".
    EXPECT_EQ(platform::app_home().lexically_normal().string(), c.expected.string()) << c.expected;
  }
}

}  // namespace
