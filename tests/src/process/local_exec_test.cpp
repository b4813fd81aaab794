// Local execution: the settings file read afresh (bad files read as empty, other keys kept), the path
// confinement rule, scope normalisation, and the stop that kills a recorded process group.
#include "process/local_exec.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "common/clock.h"
#include "common/fs.h"
#include "common/process.h"
#include "main/wake.h"
#include "support/recording_app.h"
#include "support/temp_home.h"
#include "support/test_files.h"

namespace {

namespace fsys = std::filesystem;
using oxv::Json;

// Folds success and failure into one string so a single table can expect either. The "error: "
// prefix keeps a refusal from ever comparing equal to a resolved absolute path.
std::string lxt_resolve(const fsys::path& home, std::string_view input) {
  auto resolved = local_exec::resolve_in(home, input);
  return resolved ? resolved->string() : "error: " + resolved.error();
}

// Reads the file from disk instead of going through settings(), so a test can tell what was saved
// from what was merely reported. A missing file gives null and unparsable text gives a plain
// string; neither equals a settings object.
Json lxt_file(const oxv::testing::TempHome& home) {
  auto text = oxv::fs::read_file(home.home() / ".oxvantis" / "local_exec.json");
  if (!text) return nullptr;
  auto parsed = oxv::json::parse(*text);
  return parsed ? *parsed : Json("<invalid>");
}

// A real `sleep` in a process group of its own; the group id is its pid.
oxv::process::Child lxt_sleeping_group() {
  // Thirty seconds outlasts the roughly five that lxt_group_gone waits, so a sleep that ends by
  // itself cannot pass for one that was killed.
  auto child = oxv::process::spawn({"sleep", "30"});
  if (!child) throw std::runtime_error("sleep could not start: " + child.error() + " (install coreutils)");
  return std::move(*child);
}

// Callers ask this before they reap the child, so a killed process that is still a zombie has to
// count as not running.
bool lxt_group_gone(pid_t group) {
  for (int i = 0; i < 500; ++i) {
    auto running = oxv::process::group_has_running_members(group);
    // A failed query is not taken as proof that the group is gone; it is simply tried again.
    if (running && !*running) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(LocalExec, ResolveInConfinesPathsToTheHomeFolder) {
  const fsys::path home = "/home/u";
  const std::string outside(local_exec::kOutsideHome), invalid(local_exec::kInvalidPath),
      secret(local_exec::kProtectedPath);
  // Prefixes are judged by whole path components: "/home/user2/x" begins with the text "/home/u"
  // yet is outside, and ".sshx" is not ".ssh". Any ".." here is invalid even when the path starts
  // outside or inside home, and "~//etc" is invalid because "/etc" remains after "~/".
  const std::pair<std::string, std::string> cases[] = {
      {"", "/home/u"},
      {"  ~ ", "/home/u"},
      {"~/Documents/a.txt", "/home/u/Documents/a.txt"},
      {"Documents/./x", "/home/u/Documents/x"},
      {"/home/u/Desktop", "/home/u/Desktop"},
      {"/home/u", "/home/u"},
      {"~/.sshx", "/home/u/.sshx"},
      {"../x", "error: " + invalid},
      {"a/../../etc", "error: " + invalid},
      {"~//etc", "error: " + invalid},
      {"/home/u/../etc", "error: " + invalid},
      {"/etc", "error: " + outside},
      {"/home/user2/x", "error: " + outside},
      {"~/.ssh/id_rsa", "error: " + secret},
      {"/home/u/.ssh", "error: " + secret},
      {".gnupg", "error: " + secret},
      {"~/.oxvantis/local_exec.json", "error: " + secret},
      {"Library/Application Support/Firefox/x", "error: " + secret},
      {"library/keychains", "/home/u/library/keychains"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(lxt_resolve(home, input), expected) << input;
}

TEST(LocalExec, SettingsAreReadAfreshWithADeviceIdAndKeptKeys) {
  oxv::testing::TempHome home;
  const fsys::path file = home.home() / ".oxvantis" / "local_exec.json";
  const Json first = local_exec::settings();
  EXPECT_EQ(first["enabled"], true);
  const std::string id = first["device_id"];
  // Four characters of "dev_" plus sixteen hex digits.
  EXPECT_EQ(id.size(), 20u);
  EXPECT_TRUE(id.starts_with("dev_")) << id;
  // The search starts at index 4 because "v" and "_" in the prefix are not hex digits.
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 4), std::string::npos) << id;
  // Saved at once, compact, with what was filled in.
  EXPECT_EQ(oxv::testing::read_file_or_missing(file), oxv::json::compact(Json{{"enabled", true}, {"device_id", id}}));
  // A second call returning the same id shows that it came from the saved file and was not
  // generated again.
  EXPECT_EQ(local_exec::settings()["device_id"], id);

  // Other keys are kept; a wrong-typed "enabled" reads as true without being written back.
  oxv::testing::write_file(file, R"({"enabled":"yes","custom":{"k":1},"device_id":"dev_0123456789abcdef"})");
  const Json kept = local_exec::settings();
  EXPECT_EQ(kept["enabled"], true);
  EXPECT_EQ(kept["custom"], Json({{"k", 1}}));
  EXPECT_EQ(kept["device_id"], "dev_0123456789abcdef");
  EXPECT_EQ(lxt_file(home)["enabled"], "yes");
  // A device id shorter than 8 bytes is replaced and saved.
  oxv::testing::write_file(file, R"({"enabled":false,"device_id":"dev_1"})");
  const Json renewed = local_exec::settings();
  // Replacing the id must not reset the user's choice: a valid false survives the rewrite.
  EXPECT_EQ(renewed["enabled"], false);
  EXPECT_NE(renewed["device_id"], "dev_1");
  EXPECT_EQ(lxt_file(home), renewed);

  // Empty, truncated, and valid JSON that is not an object all fall back to the default.
  for (const char* bad : {"", "{", "[1]", "null"}) {
    oxv::testing::write_file(file, bad);
    EXPECT_EQ(local_exec::settings()["enabled"], true) << bad;
  }
  // The file is replaced whole: no temporary file stays beside it.
  for (const auto& entry : fsys::directory_iterator(file.parent_path()))
    EXPECT_EQ(entry.path().filename(), "local_exec.json");
}

TEST(LocalExec, SetScopeNormalisesAndRefusesWithoutSaving) {
  oxv::testing::TempHome home;
  const std::string h = home.home().string();
  // Traced: "Projects" stays, the blank entry is dropped, "~/Projects" repeats the first, "~" is
  // home itself and is dropped, the absolute path becomes "Docs", and "./Docs" repeats that.
  auto scope = local_exec::set_scope({"Projects", "  ", "~/Projects", "~", h + "/Docs/", "./Docs"}, {"~/.sshx"});
  ASSERT_TRUE(scope) << scope.error();
  EXPECT_EQ(oxv::json::compact(*scope), R"({"allowed_dirs":["Projects","Docs"],"blocked_dirs":[".sshx"]})");
  const Json saved = lxt_file(home);
  EXPECT_EQ(saved["allowed_dirs"], Json::array({"Projects", "Docs"}));

  // Each bad entry follows a valid one, so saving entry by entry would leave "Other" in the file
  // and fail the comparison below.
  for (const std::string& bad : {std::string("../x"), std::string("~/.ssh/id_rsa"), h + "/.ssh", std::string("/etc")}) {
    auto refused = local_exec::set_scope({"Other", bad}, {});
    EXPECT_FALSE(refused) << bad;
  }
  EXPECT_EQ(lxt_file(home), saved);

  // Only the first 50 entries count: the 51st and later are ignored, also when they would be refused.
  std::vector<std::string> many;
  // Entries 50 to 59 are "/etc", which is refused on its own, so success here means the cut to 50
  // comes before validation.
  for (int i = 0; i < 60; ++i) many.push_back(i < 50 ? "d" + std::to_string(i) : "/etc");
  auto capped = local_exec::set_scope(many, {});
  ASSERT_TRUE(capped) << capped.error();
  EXPECT_EQ((*capped)["allowed_dirs"].size(), 50u);
  EXPECT_EQ((*capped)["allowed_dirs"].back(), "d49");
}

// The recorded group and the pause belong to the whole process, not to an object, so the test
// first clears the record with 0.
TEST(LocalExec, StopKillsTheRecordedGroupAndHoldsOff) {
  oxv::testing::TempHome home;
  // No group recorded: only the flag and the pause.
  local_exec::record_running_group(0);
  // Taken before the stop and rounded down to seconds, so the lower bound holds however long the
  // call takes.
  const uint64_t before = oxv::clock::now_ms() / 1000;
  local_exec::stop();
  EXPECT_TRUE(local_exec::stop_requested());
  EXPECT_GE(local_exec::paused_until(), before + local_exec::kStopPauseSecs);

  // Switching off saves "enabled": false and stops the recorded group.
  auto child = lxt_sleeping_group();
  local_exec::record_running_group(child.pid());
  auto off = local_exec::set_enabled(false);
  ASSERT_TRUE(off) << off.error();
  EXPECT_EQ((*off)["enabled"], false);
  EXPECT_EQ(lxt_file(home)["enabled"], false);
  // Zero means no group is recorded, so a later stop has no old group id to signal.
  EXPECT_EQ(local_exec::running_group(), 0);
  EXPECT_TRUE(lxt_group_gone(child.pid()));
  (void)child.wait();
}

TEST(LocalExec, StopShortcutEndsARecordedSleepGroup) {
  auto child = lxt_sleeping_group();
  local_exec::record_running_group(child.pid());
  oxv::testing::RecordingApp app;
  // The real stop is passed in, so this covers both the kill and the event sent to the app.
  main_app::on_global_shortcut_stop(app, local_exec::stop);
  EXPECT_TRUE(lxt_group_gone(child.pid()));
  (void)child.wait();
  auto events = app.events("local-exec://active");
  // Must be an assertion that ends the test, since events[0] is read next.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(oxv::json::compact(events[0].payload), R"({"active":false,"stopped":true})");
}

TEST(LocalExec, PermissionPanes) {
  EXPECT_EQ(local_exec::permission_url("screen"),
            "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture");
  EXPECT_EQ(local_exec::permission_url("full_disk"),
            "x-apple.systempreferences:com.apple.preference.security?Privacy_AllFiles");
  EXPECT_FALSE(local_exec::permission_url("camera"));
  // An unknown name is refused with its own message, while a known one gets as far as opening the
  // settings and reports that this failed; the second expectation relies on running where they
  // cannot be opened.
  EXPECT_EQ(local_exec::open_permission("camera").error(), "未知权限");
  EXPECT_EQ(local_exec::open_permission("accessibility").error(), "打不开系统设置");
}

}  // namespace
