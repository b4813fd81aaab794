/*
 * Checks where the startup crash log goes, how lines are appended to it, and what the startup
 * guard returns, prints and logs. The path cases override four environment settings and compare
 * the resulting path. The guard cases run one success and three failures in the same temporary
 * home, so their log entries build up in one file and the order of the calls matters.
 */
#include "main/startup.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "common/fault.h"
#include "common/settings.h"
#include "support/temp_home.h"

namespace {

// A file that can't be opened reads as an empty string, so a missing log shows up in the callers'
// text checks.
std::string startup_test_read(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The first setting that applies decides the path. An empty LOCALAPPDATA still counts as set and
// gives a relative path, while an empty or relative XDG_STATE_HOME is passed over for HOME.
TEST(StartupLog, PathRulesInOrder) {
  oxv::testing::TempHome home;
  struct Case {
    std::optional<std::string> local_app_data, user_profile, xdg_state, home;
    std::string want;
  } cases[] = {
      {"/w/local", "/w/profile", "/x/state", "/u", "/w/local/OXVANTIS/logs/startup-crash.log"},
      {std::nullopt, "/w/profile", "/x/state", "/u", "/w/profile/AppData/Local/OXVANTIS/logs/startup-crash.log"},
      {std::nullopt, std::nullopt, "/x/state", "/u", "/x/state/oxvantis/logs/startup-crash.log"},
      {std::nullopt, std::nullopt, "relative", "/u", "/u/.local/state/oxvantis/logs/startup-crash.log"},
      {std::nullopt, std::nullopt, "", "/u", "/u/.local/state/oxvantis/logs/startup-crash.log"},
      {std::nullopt, std::nullopt, std::nullopt, "/u", "/u/.local/state/oxvantis/logs/startup-crash.log"},
      {std::nullopt, std::nullopt, std::nullopt, "", ".local/state/oxvantis/logs/startup-crash.log"},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, "startup-crash.log"},
      {"", std::nullopt, std::nullopt, "/u", "OXVANTIS/logs/startup-crash.log"},
  };
  for (const auto& c : cases) {
    oxv::settings::ScopedOverrides o;
    // All four are set in every round, so the machine's own environment can't decide a case.
    o.set("LOCALAPPDATA", c.local_app_data);
    o.set("USERPROFILE", c.user_profile);
    o.set("XDG_STATE_HOME", c.xdg_state);
    o.set("HOME", c.home);
    EXPECT_EQ(main_app::startup_log_path().string(), c.want);
  }
}

TEST(StartupLog, AppendsLinesAndCreatesTheFolder) {
  oxv::testing::TempHome home;
  auto path = main_app::startup_log_path();
  EXPECT_EQ(path, home.state_dir() / "oxvantis" / "logs" / "startup-crash.log");
  main_app::append_startup_log("first");
  main_app::append_startup_log("second");
  auto text = startup_test_read(path);
  EXPECT_TRUE(text.starts_with("[")) << text;
  // The bracket after the line break shows that the second call started a new line and kept the
  // first.
  EXPECT_NE(text.find("] first\n["), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("] second\n")) << text;

  // An unwritable location loses the line and nothing else.
  oxv::settings::ScopedOverrides o;
  // The temporary stream closes at the end of this statement, leaving a regular file where the log
  // path needs a folder.
  std::ofstream(home.root() / "blocker") << "x";
  o.set("XDG_STATE_HOME", (home.root() / "blocker").string());
  // Nothing is asserted: the test fails here only if the call throws or crashes.
  main_app::append_startup_log("lost");
}

TEST(StartupGuard, ReportsFailureAndCrash) {
  oxv::testing::TempHome home;
  auto path = main_app::startup_log_path();
  EXPECT_EQ(main_app::run_startup_guarded([] { return oxv::Result<int>(0); }), 0);
  // A successful start leaves no log, so what is read later comes from the failures.
  EXPECT_FALSE(std::filesystem::exists(path));

  testing::internal::CaptureStderr();
  EXPECT_EQ(main_app::run_startup_guarded(
                [] { return oxv::Result<int>(oxv::fail("host kernel composition failed: missing_dependency: x")); }),
            1);
  auto err = testing::internal::GetCapturedStderr();
  // The failing step and its cause, and no advice about a Windows web-view runtime.
  EXPECT_EQ(err, "沃凡缇启动失败。\n\n原因：host kernel composition failed: missing_dependency: x\n\n详细日志：" +
                     path.string() + "\n");
  auto log = startup_test_read(path);
  EXPECT_NE(log.find("] startup error: host kernel composition failed: missing_dependency: x\n"), std::string::npos);

  testing::internal::CaptureStderr();
  // The lambda returns nothing, so its result type must be spelled out.
  EXPECT_EQ(main_app::run_startup_guarded([]() -> oxv::Result<int> { oxv::fault("registry broke"); }), 1);
  err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "沃凡缇启动时发生异常。\n\n异常：registry broke\n\n详细日志：" + path.string() + "\n");
  log = startup_test_read(path);
  // The searches below start at this offset, which skips the earlier error entry and proves the
  // panic record comes before its summary line.
  auto panic = log.find("runtime panic version=0.3.25 os=linux arch=");
  ASSERT_NE(panic, std::string::npos) << log;
  EXPECT_NE(log.find("startup_test.cpp:", panic), std::string::npos) << log;  // the fault's location
  EXPECT_NE(log.find("] startup panic: registry broke\n", panic), std::string::npos) << log;

  testing::internal::CaptureStderr();
  // An int carries no message, hence the fixed text.
  EXPECT_EQ(main_app::run_startup_guarded([]() -> oxv::Result<int> { throw 42; }), 1);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("异常：unknown panic"), std::string::npos);
}

}  // namespace
