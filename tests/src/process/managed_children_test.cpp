// The orchestrator's managed children as real processes: one per name, output in the log file, the
// session token kept out of their environment, TERM then KILL on stop, and a start error that keeps
// nothing.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <thread>

#include "common/settings.h"
#include "process/managed_children.h"
#include "support/temp_home.h"
#include "support/test_files.h"

namespace {

namespace fsys = std::filesystem;

bool mcht_gone(pid_t pid) {
  for (int i = 0; i < 500; ++i) {
    if (::kill(pid, 0) != 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::string mcht_wait_text(const fsys::path& path, std::string_view needle) {
  for (int i = 0; i < 500; ++i) {
    std::string text = oxv::testing::read_file_or_missing(path);
    if (text.find(needle) != std::string::npos) return text;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return oxv::testing::read_file_or_missing(path);
}

TEST(ManagedChildren, StartOnceLogStopAndKill) {
  oxv::testing::TempHome home;
  oxv::settings::ScopedOverrides env;
  env.set("OXVANTIS_SESSION_TOKEN", "tok-CHILD-secret");
  env.set("OXV_MCHT_MARK", "visible");
  const fsys::path logs = home.root() / "logs";
  managed_children::ManagedChildren children(logs);

  auto started = children.start("app", {"sh", "-c", "env; read line; echo after-read; exec sleep 300"});
  ASSERT_TRUE(started) << started.error();
  EXPECT_FALSE(started->already_running);
  const std::string log = mcht_wait_text(logs / "app.log", "after-read");
  EXPECT_NE(log.find("OXV_MCHT_MARK=visible"), std::string::npos);
  EXPECT_EQ(log.find("tok-CHILD-secret"), std::string::npos);
  EXPECT_NE(log.find("after-read"), std::string::npos);  // standard input is /dev/null
  auto again = children.start("app", {"sh", "-c", "exit 0"});
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->already_running);
  EXPECT_EQ(again->pid, started->pid);
  EXPECT_TRUE(children.running("app"));
  ASSERT_TRUE(children.stop("app"));
  EXPECT_FALSE(children.running("app"));
  EXPECT_TRUE(mcht_gone(started->pid));
  EXPECT_TRUE(children.stop("app"));

  // A child that ignores TERM is killed after the grace.
  started = children.start("stubborn", {"sh", "-c", "trap '' TERM; echo ready; while true; do sleep 1; done"});
  ASSERT_TRUE(started);
  mcht_wait_text(logs / "stubborn.log", "ready");
  ASSERT_TRUE(children.stop_all());
  EXPECT_TRUE(mcht_gone(started->pid));

  const fsys::path missing = home.root() / "no-such-program";
  auto failed = children.start("missing", {missing.string()});
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("failed to start " + missing.string()), std::string::npos) << failed.error();
  EXPECT_FALSE(children.pid("missing"));
}

}  // namespace
