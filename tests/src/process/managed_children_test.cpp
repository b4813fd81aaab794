// The orchestrator's managed children as real processes: one per name, output in the log file, the
// session token kept out of their environment, TERM then KILL on stop, and a start error that keeps
// nothing.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/settings.h"
#include "process/managed_children.h"
#include "support/process_probe.h"
#include "support/temp_home.h"
#include "support/test_files.h"
#include "support/unprivileged.h"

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
  env.set("LANG", "C.UTF-8");
  const fsys::path logs = home.root() / "logs";
  managed_children::ManagedChildren children(logs);

  auto started = children.start("app", {"sh", "-c", "env; read line; echo after-read; exec sleep 300"});
  ASSERT_TRUE(started) << started.error();
  EXPECT_FALSE(started->already_running);
  const std::string log = mcht_wait_text(logs / "app.log", "after-read");
  // The program's own list for its children: the locale, not any other variable of the program's.
  EXPECT_NE(log.find("LANG=C.UTF-8"), std::string::npos);
  EXPECT_EQ(log.find("OXV_MCHT_MARK"), std::string::npos);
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

namespace {

// Ended children of this process still waiting to be reaped.
std::size_t mcht_zombies() {
  std::size_t count = 0;
  for (pid_t pid : oxv::testing::process_children(::getpid())) {
    const std::string line = oxv::testing::process_stat_line(std::to_string(pid));
    if (!line.empty() && !oxv::testing::process_is_running(pid)) ++count;
  }
  return count;
}

// The checks of how children end, run in a child of the test (as root, and as nobody where the test runs
// as root); what failed comes back as text.
std::string mcht_ends(const fsys::path& logs) {
  std::string failures;
  auto check = [&](bool ok, const std::string& what) {
    if (!ok) failures += what + "\n";
  };
  std::vector<std::string> observed;
  std::mutex observed_mutex;
  managed_children::ManagedChildren children(logs, [&](const std::string& name, const managed_children::EndedChild& e) {
    std::lock_guard lock(observed_mutex);
    observed.push_back(name + " " + e.describe());
  });

  // Ends within the start window fail the start, with the status and what the child logged this time.
  struct Case {
    std::string script;
    std::string error;
  } cases[] = {
      {"echo reading config; echo bad listen address >&2; exit 5",
       "core exited with code 5 during start; last lines of core.log:\nreading config\nbad listen address"},
      {"echo giving up; kill -9 $$", "core was ended by signal 9 during start; last lines of core.log:\ngiving up"},
      {"exit 7", "core exited with code 7 during start"},
      {"i=0; while [ $i -lt 30 ]; do i=$((i+1)); echo line $i; done; exit 1",
       "core exited with code 1 during start; last lines of core.log:\nline 11\n"},
  };
  for (const auto& c : cases) {
    auto started = children.start("core", {"sh", "-c", c.script});
    check(!started, "started: " + c.script);
    if (started) continue;
    check(started.error().starts_with(c.error), "error for " + c.script + ": " + started.error());
    check(started.error().find("line 10\n") == std::string::npos, "tail too long: " + started.error());
    check(!children.running("core") && !children.pid("core"), "kept: " + c.script);
    check(mcht_zombies() == 0, "zombie after " + c.script);
  }
  check(oxv::testing::read_file_or_missing(logs / "core.log").find("reading config") != std::string::npos,
        "the log keeps what was written");

  // A child that ends after its start is reaped as it ends, and how it ended is kept.
  const fsys::path go = logs / "go";
  auto started = children.start("app", {"sh", "-c", "echo up; while [ ! -e " + go.string() +
                                                        " ]; do sleep 0.05; done; echo bye; exit 3"});
  check(started.has_value(), "start: " + (started ? std::string() : started.error()));
  if (started) {
    check(children.running("app"), "app not running");
    check(!children.ended("app"), "app ended early");
    oxv::testing::write_file(go, "");
    std::optional<managed_children::EndedChild> ended;
    for (int i = 0; i < 1000 && !(ended = children.ended("app")); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    check(ended.has_value(), "the end was never seen");
    if (ended) {
      check(ended->status.code == 3, "status " + ended->describe());
      check(ended->pid == started->pid, "pid");
      check(ended->log_tail == "up\nbye", "tail " + ended->log_tail);
    }
    check(!children.running("app") && !children.pid("app"), "app still listed");
    for (int i = 0; i < 500 && mcht_zombies() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    check(mcht_zombies() == 0, "the ended app stays a zombie");
    check(::kill(started->pid, 0) != 0, "the leader's pid is still held");
    {
      std::lock_guard lock(observed_mutex);
      check(observed == std::vector<std::string>{"app exited with code 3"}, "observed " + fmt::format("{}", fmt::join(observed, "|")));
    }
    // Starting it again forgets the earlier end; stopping it too.
    std::filesystem::remove(go);
    check(children.start("app", {"sh", "-c", "exec sleep 300"}).has_value(), "restart");
    check(!children.ended("app"), "end kept over a restart");
    check(children.stop("app").has_value(), "stop");
  }
  return failures;
}

TEST(ManagedChildren, EndsAreReportedAndReaped) {
  std::vector<bool> as_nobody{false};
  if (::geteuid() == 0) as_nobody.push_back(true);
  for (bool nobody : as_nobody) {
    oxv::testing::TempHome home;
    const fsys::path logs = home.root() / "logs";
    fsys::create_directories(logs);
    EXPECT_EQ(oxv::testing::run_in_child([&] { return mcht_ends(logs); }, nobody, home.root()), "")
        << (nobody ? "as nobody" : "as the test's user");
  }
}

}  // namespace
