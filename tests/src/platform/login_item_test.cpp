// Launch at login as an XDG autostart entry: the Exec quoting of the Desktop Entry rules, the folder
// chosen from XDG_CONFIG_HOME or HOME, and an entry that desktop-file-validate accepts.
#include "platform/login_item.h"

#include <gtest/gtest.h>

#include "common/process.h"
#include "common/settings.h"
#include "support/temp_home.h"
#include "support/test_files.h"

namespace {

namespace fsys = std::filesystem;

TEST(LoginItem, ExecArgumentQuoting) {
  const std::pair<const char*, const char*> cases[] = {
      {"/opt/oxvantis/oxvantis", R"("/opt/oxvantis/oxvantis")"},
      {"/a b/x", R"("/a b/x")"},
      {R"(/a"b)", R"("/a\\"b")"},
      {"/a`b$c", R"("/a\\`b\\$c")"},
      {R"(/a\b)", R"("/a\\\\b")"},
      {"/100%/x", R"("/100%%/x")"},
      {"/a&b;c'd", R"("/a&b;c'd")"},
      {"/a\nb", R"("/a\nb")"},
  };
  for (const auto& [raw, quoted] : cases) EXPECT_EQ(autostart::quote_exec_argument(raw), quoted) << raw;
  EXPECT_EQ(autostart::desktop_entry("/opt/o/oxvantis"),
            "[Desktop Entry]\nType=Application\nName=沃凡缇\nExec=\"/opt/o/oxvantis\" --background\n");
}

TEST(LoginItem, FolderAndEntryOnDisk) {
  oxv::testing::TempHome home;
  oxv::settings::ScopedOverrides env;
  env.set("XDG_CONFIG_HOME", "relative/config");
  EXPECT_EQ(autostart::autostart_dir(), home.home() / ".config" / "autostart");
  env.set("XDG_CONFIG_HOME", home.config_dir().string());
  const fsys::path entry = home.config_dir() / "autostart" / "cn.merudai.oxvantis.desktop";
  EXPECT_EQ(autostart::entry_path(*autostart::autostart_dir()), entry);

  EXPECT_FALSE(autostart::is_enabled());
  EXPECT_EQ(autostart::set_enabled(false), false);
  EXPECT_FALSE(fsys::exists(home.config_dir() / "autostart"));
  EXPECT_EQ(autostart::set_enabled(true), true);
  EXPECT_EQ(autostart::set_enabled(true), true);
  EXPECT_TRUE(autostart::is_enabled());
  const std::string text = oxv::testing::read_file_or_missing(entry);
  EXPECT_NE(text.find("Exec=\"" + fsys::read_symlink("/proc/self/exe").string() + "\" --background\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(std::distance(fsys::directory_iterator(entry.parent_path()), fsys::directory_iterator()), 1);
  EXPECT_EQ(autostart::set_enabled(false), false);
  EXPECT_FALSE(fsys::exists(entry));

  env.set("XDG_CONFIG_HOME", std::nullopt);
  env.set("HOME", std::nullopt);
  EXPECT_FALSE(autostart::is_enabled());
  EXPECT_EQ(autostart::set_enabled(true).error(), "home_unavailable");
}

TEST(LoginItem, EntryPassesDesktopFileValidate) {
  auto validate = oxv::process::find_in_path("desktop-file-validate");
  ASSERT_TRUE(validate) << "desktop-file-validate is needed: install it with `apt-get install desktop-file-utils`";
  oxv::testing::TempHome home;
  const fsys::path file = home.root() / "cn.merudai.oxvantis.desktop";
  oxv::testing::write_file(file, autostart::desktop_entry("/opt/a b&%x\"q`$\\/oxvantis"));
  auto run = oxv::process::run({validate->string(), file.string()});
  ASSERT_TRUE(run) << run.error();
  EXPECT_TRUE(run->success()) << run->out << run->err;
  EXPECT_EQ(run->out + run->err, "");
}

}  // namespace
