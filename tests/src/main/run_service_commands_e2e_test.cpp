// The run-service commands through the real `oxvantis --headless`: the power guard's status and wake
// probe, the shell's wake reaching the guard and coming back as "agent://system_wake", the keep-awake
// stand-in held while a run is running, project command discovery for a workspace, and the retention
// sweep with and without a dry run.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "support/headless.h"
#include "support/process_probe.h"
#include "support/stand_in_env.h"
#include "support/test_files.h"

namespace {

using oxv::Json;
using oxv::testing::HeadlessApp;
using oxv::testing::HeadlessAppOptions;
namespace fs = std::filesystem;

HeadlessAppOptions simulated_guard() {
  HeadlessAppOptions options;
  options.env = {"OXVANTIS_DISABLE_OS_POWER_ASSERTION=yes"};
  return options;
}

TEST(RunServiceCommandsEndToEnd, WakeProbeAndShellWakeReachThePowerGuard) {
  HeadlessApp app(simulated_guard());
  const Json fresh = app.ok("power_guard_status");
  EXPECT_EQ(oxv::json::compact(fresh),
            R"({"assertion_active":false,"active_runs":0,"acquire_count":0,"release_count":0,"wake_count":0,"backend":"simulated"})");

  // A probe without a source is "ui_probe" and makes no window event.
  const Json probe = app.ok("system_wake_probe", {{"sleepGapMs", 60000}, {"source", "  "}});
  EXPECT_EQ(probe["wake_event"]["source"], "ui_probe");
  EXPECT_EQ(probe["wake_event"]["sleep_gap_ms"], 60000);
  EXPECT_EQ(probe["power_guard"]["wake_count"], 1);
  EXPECT_EQ(probe["power_guard"]["last_sleep_gap_ms"], 60000);
  EXPECT_EQ(probe["active_runs"], Json::array());
  EXPECT_EQ(oxv::json::compact(probe["mcp"]),
            R"({"checked_servers":0,"healthy_servers":0,"reconnected_servers":[],"failed_servers":[]})");
  for (const Json& bad : {Json(-5), Json("60000")}) {
    EXPECT_TRUE(app.err("system_wake_probe", {{"sleepGapMs", bad}}).starts_with("invalid args `sleepGapMs` for command `system_wake_probe`"))
        << bad;
  }

  // The shell's wake is a clock jump of the guard with the injected gap.
  app.inject("wake", {{"sleep_gap_ms", 90000}});
  const Json wake = app.wait_event_payload("agent://system_wake");
  EXPECT_EQ(wake["wake_event"]["source"], "clock_jump");
  EXPECT_EQ(wake["wake_event"]["sleep_gap_ms"], 90000);
  EXPECT_EQ(wake["active_runs"], Json::array());
  const Json after = app.ok("power_guard_status");
  EXPECT_EQ(after["wake_count"], 2);
  EXPECT_EQ(after["last_sleep_gap_ms"], 90000);
  EXPECT_EQ(after["last_wake_at_ms"], wake["wake_event"]["wake_at_ms"]);

  // A probe naming "clock_jump" is handled like a real wake.
  app.ok("system_wake_probe", {{"source", "clock_jump"}});
  EXPECT_TRUE(app.wait_event_payload("agent://system_wake").is_object());
  EXPECT_EQ(app.events("agent://system_wake").size(), 2u);
}

TEST(RunServiceCommandsEndToEnd, KeepAwakeIsHeldWhileARunIsRunning) {
  oxv::testing::TempHome home;
  const fs::path log = home.root() / "keep_awake.log";
  HeadlessAppOptions options;
  options.program = OXV_BINARY_DIR "/tests/broker_park_app";
  options.home = &home;
  options.env = {"OXVANTIS_SYSTEMD_INHIBIT=" + oxv::testing::stand_in_with(log.parent_path(),
                                                                           OXV_TEST_FIXTURES "/keep_awake/systemd-inhibit",
                                                                           {{"OXV_KEEP_AWAKE_LOG", log.string()}})
                                                   .string()};
  HeadlessApp app(options);
  EXPECT_EQ(app.ok("power_guard_status")["backend"], "systemd_inhibit");
  const Json run_id = app.ok("fixture_begin_run", {{"sessionId", "ses_busy"}});
  ASSERT_TRUE(run_id.is_string()) << run_id;
  Json status;
  for (int i = 0; i < 400; ++i) {
    status = app.ok("power_guard_status");
    if (status["acquire_count"] == 1) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_EQ(status["assertion_active"], true) << status;
  EXPECT_EQ(status["active_runs"], 1);
  const std::string started = oxv::testing::read_file_or_missing(log);
  EXPECT_NE(started.find("--what=idle:sleep --mode=block"), std::string::npos) << started;
  // The waiter follows the program itself, not the supervisor that started it for the test.
  const std::vector<pid_t> program = oxv::testing::process_children(app.pid());
  ASSERT_EQ(program.size(), 1u);
  EXPECT_NE(started.find("--pid=" + std::to_string(program[0])), std::string::npos) << started;

  const Json probe = app.ok("system_wake_probe");
  ASSERT_EQ(probe["active_runs"].size(), 1u);
  EXPECT_EQ(probe["active_runs"][0]["run_id"], run_id);
  EXPECT_EQ(app.quit().code, 0);
}

TEST(RunServiceCommandsEndToEnd, ProjectCommandsForAWorkspace) {
  HeadlessApp app(simulated_guard());
  const fs::path ws = app.home().root() / "repo";
  oxv::testing::write_file(ws / "package.json", R"({"scripts":{"test":"t"}})");
  oxv::testing::write_file(ws / "AGENTS.md", "- Run the tests before pushing\n");
  const Json found = app.ok("project_commands_discover", {{"workspace", "  " + ws.string() + " "}});
  EXPECT_EQ(found["workspace"], fs::canonical(ws).string());
  EXPECT_EQ(oxv::json::compact(found["packages"]),
            R"([{"rel_dir":".","ecosystem":"node","package_manager":"npm","commands":["npm test"]}])");
  EXPECT_EQ(found["contributor_highlights"], Json::array({"[AGENTS.md] Run the tests before pushing"}));

  // No workspace: a fresh managed one, with nothing in it.
  const Json managed = app.ok("project_commands_discover", {{"workspace", " "}});
  const fs::path managed_dir = managed["workspace"].get<std::string>();
  EXPECT_TRUE(fs::is_directory(managed_dir));
  EXPECT_TRUE(managed_dir.filename().string().starts_with("cws_")) << managed_dir;
  EXPECT_EQ(managed["packages"], Json::array());

  // A missing folder is created; a file is refused.
  const fs::path created = app.home().root() / "new" / "deep";
  EXPECT_EQ(app.ok("project_commands_discover", {{"workspace", created.string()}})["packages"], Json::array());
  EXPECT_TRUE(fs::is_directory(created));
  EXPECT_EQ(app.err("project_commands_discover", {{"workspace", (ws / "package.json").string()}}),
            "工作区路径不是目录：" + (ws / "package.json").string() + "（请在会话设置里改为一个目录）");
}

TEST(RunServiceCommandsEndToEnd, RetentionSweepOnRequest) {
  oxv::testing::TempHome home;
  HeadlessAppOptions options = simulated_guard();
  options.home = &home;
  HeadlessApp app(options);
  // The start-up sweep of the empty home is over by then; the orphan appears after it.
  app.ok("power_guard_status");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const fs::path orphan = home.app_home() / "office" / "workspaces" / "cws_orphan";
  oxv::testing::write_file(orphan / "f.txt", "x");
  // Only a workspace left untouched for an hour counts as an orphan.
  const auto hours_ago = fs::file_time_type::clock::now() - std::chrono::hours(2);
  fs::last_write_time(orphan / "f.txt", hours_ago);
  fs::last_write_time(orphan, hours_ago);
  const Json dry = app.ok("office_data_retention_sweep", {{"dryRun", true}});
  EXPECT_EQ(dry["dry_run"], true);
  EXPECT_EQ(dry["orphan_workspaces_removed"], 1) << dry;
  EXPECT_TRUE(fs::exists(orphan));
  const Json real = app.ok("office_data_retention_sweep");
  EXPECT_EQ(real["dry_run"], false);
  EXPECT_EQ(real["orphan_workspaces_removed"], 1) << real;
  EXPECT_EQ(real["bytes_reclaimed"], dry["bytes_reclaimed"]);
  EXPECT_FALSE(fs::exists(orphan));
  std::vector<std::string> keys;
  for (const auto& [key, value] : real.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"dry_run", "preview_dirs_removed", "qa_temp_dirs_removed",
                                            "orphan_journals_removed", "expired_journal_entries_pruned",
                                            "cas_blobs_removed", "intermediate_snapshots_removed",
                                            "orphan_workspaces_removed", "bytes_reclaimed"}));
}

}  // namespace
