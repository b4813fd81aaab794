// What the programs the program starts for itself get of its environment: the short list, never a
// variable that loads code or configuration into them, and a working folder no command can write.
#include "common/child_environment.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "common/fs.h"
#include "common/process.h"
#include "common/settings.h"
#include "support/temp_home.h"

namespace {

using oxv::process::OwnChildEnvironment;

std::map<std::string, std::string> ce_as_map(const std::vector<std::string>& environment) {
  std::map<std::string, std::string> out;
  for (const auto& entry : environment) {
    const auto eq = entry.find('=');
    out.emplace(entry.substr(0, eq), eq == std::string::npos ? "" : entry.substr(eq + 1));
  }
  return out;
}

// The user's environment as a hostile command would shape it, and what a user sets for real.
void ce_shape(oxv::settings::ScopedOverrides& o, const std::filesystem::path& root) {
  for (const char* name : {"LD_PRELOAD", "LD_LIBRARY_PATH", "LD_AUDIT", "NODE_OPTIONS", "NODE_PATH",
                           "PYTHONPATH", "PYTHONSTARTUP", "PLAYWRIGHT_BROWSERS_PATH", "PLAYWRIGHT_DRIVER_PATH",
                           "CHROME_PATH", "GIT_DIR", "GIT_CONFIG_GLOBAL", "MAGICK_CONFIGURE_PATH", "SAL_USE_VCLPLUGIN",
                           "OXVANTIS_WEB_ALLOW_HOSTS", "OXVANTIS_SESSION_TOKEN", "OPENAI_API_KEY"})
    o.set(name, std::string(":/planted/") + name);
  o.set("LANG", "zh_CN.UTF-8");
  o.set("LC_TIME", "de_DE.UTF-8");
  o.set("TZ", "Asia/Shanghai");
  o.set("https_proxy", "http://127.0.0.1:3128");
  o.set("NO_PROXY", "localhost");
  o.set("DISPLAY", ":7");
  o.set("PATH", "::relative/bin:/usr/bin:" + (root / "missing").string() + ":/usr/bin:/bin");
}

TEST(OwnChildEnvironment, PassesTheListAndNothingThatLoadsCode) {
  oxv::testing::TempHome home;
  oxv::settings::ScopedOverrides o;
  ce_shape(o, home.root());
  const auto own = ce_as_map(oxv::process::own_child_environment());
  for (const auto& [name, value] : own)
    EXPECT_TRUE(value.find("/planted/") == std::string::npos) << name << "=" << value;
  EXPECT_EQ(own.at("LANG"), "zh_CN.UTF-8");
  EXPECT_EQ(own.at("LC_TIME"), "de_DE.UTF-8");
  EXPECT_EQ(own.at("TZ"), "Asia/Shanghai");
  EXPECT_EQ(own.at("https_proxy"), "http://127.0.0.1:3128");
  EXPECT_EQ(own.at("NO_PROXY"), "localhost");
  EXPECT_FALSE(own.contains("DISPLAY"));
  // Absolute folders only, each once: an empty or relative entry would name the child's working folder.
  EXPECT_EQ(own.at("PATH"), "/usr/bin:" + (home.root() / "missing").string() + ":/bin");
  // HOME and TMPDIR in this instance's private area, which no command sees.
  const auto area = oxv::fs::instance_private_dir();
  ASSERT_TRUE(area) << area.error();
  EXPECT_EQ(own.at("HOME"), (*area / "home").string());
  EXPECT_EQ(own.at("TMPDIR"), (*area / "tmp").string());
  EXPECT_TRUE(std::filesystem::is_directory(own.at("HOME")));

  // The office suite sees the user's home and font settings; the desktop helpers the session; a child
  // gets the program settings its caller names.
  o.set("FONTCONFIG_FILE", (home.root() / "fonts.conf").string());
  const auto suite = ce_as_map(oxv::process::own_child_environment(
      {.home = OwnChildEnvironment::Home::user, .desktop = true, .settings = {"OXVANTIS_WEB_ALLOW_HOSTS"}}));
  EXPECT_EQ(suite.at("HOME"), *oxv::settings::get("HOME"));
  EXPECT_EQ(suite.at("FONTCONFIG_FILE"), (home.root() / "fonts.conf").string());
  EXPECT_EQ(suite.at("DISPLAY"), ":7");
  EXPECT_EQ(suite.at("OXVANTIS_WEB_ALLOW_HOSTS"), ":/planted/OXVANTIS_WEB_ALLOW_HOSTS");
  EXPECT_FALSE(suite.contains("LD_PRELOAD"));
  EXPECT_FALSE(suite.contains("OXVANTIS_SESSION_TOKEN"));

  o.set("PATH", std::nullopt);
  EXPECT_EQ(ce_as_map(oxv::process::own_child_environment()).at("PATH"), "/usr/local/bin:/usr/bin:/bin");
}

// A child started without an environment or a folder of its caller's: the list, in the private area. A
// command keeps the user's environment.
TEST(OwnChildEnvironment, IsWhatAChildStartsWithAndWhere) {
  oxv::testing::TempHome home;
  oxv::settings::ScopedOverrides o;
  ce_shape(o, home.root());
  oxv::process::RunOptions options;
  auto ran = oxv::process::run({"/bin/sh", "-c", "pwd; tr '\\000' '\\n' < /proc/$$/environ"}, options);
  ASSERT_TRUE(ran) << ran.error();
  ASSERT_TRUE(ran->success()) << ran->err;
  const auto area = oxv::fs::instance_private_dir();
  ASSERT_TRUE(area);
  EXPECT_TRUE(ran->out.starts_with(area->string() + "\n")) << ran->out;
  EXPECT_EQ(ran->out.find("/planted/"), std::string::npos) << ran->out;
  EXPECT_NE(ran->out.find("LANG=zh_CN.UTF-8\n"), std::string::npos) << ran->out;

  const auto user = ce_as_map(oxv::settings::user_environment());
  EXPECT_EQ(user.at("NODE_OPTIONS"), ":/planted/NODE_OPTIONS");
  EXPECT_FALSE(user.contains("OXVANTIS_SESSION_TOKEN"));
}

}  // namespace
