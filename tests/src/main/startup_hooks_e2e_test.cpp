// The services that start-up hands to other subsystems, seen from outside through a running program:
// the office store asks the run registry before it removes a managed workspace, a committed revert
// prunes the session's backup journal, and a wake lists the runs that are still running.
#include <gtest/gtest.h>

#include <filesystem>

#include "office_store/session.h"
#include "office_store/store.h"
#include "run_records/workspace_backup.h"
#include "support/headless.h"

namespace {

using oxv::Json;
using oxv::testing::HeadlessApp;

namespace wb = run_records::workspace_backup;

// The product's start-up with a command that registers runs which stay running.
oxv::testing::HeadlessAppOptions hooks_app_options() {
  oxv::testing::HeadlessAppOptions options;
  options.program = OXV_BINARY_DIR "/tests/broker_park_app";
  return options;
}

TEST(StartupHooksEndToEnd, RunningRunsKeepTheirWorkspaceAndAreListedOnWake) {
  HeadlessApp app(hooks_app_options());
  const Json busy = app.ok("office_session_create", {{"mode", "agent"}});
  const Json idle = app.ok("office_session_create", {{"mode", "agent"}});
  ASSERT_TRUE(busy["workspace_managed"].get<bool>() && idle["workspace_managed"].get<bool>()) << busy << idle;
  const std::filesystem::path busy_workspace = busy["workspace"].get<std::string>();
  const std::filesystem::path idle_workspace = idle["workspace"].get<std::string>();

  // The run belongs to the busy session's project; another session of no project holds it.
  const Json run_id = app.ok("fixture_begin_run", {{"sessionId", "ses_elsewhere"}, {"projectId", busy["project_id"]}});
  ASSERT_TRUE(run_id.is_string()) << run_id;

  EXPECT_TRUE(app.ok("office_session_delete", {{"sessionId", busy["id"]}}).is_null());
  EXPECT_TRUE(app.ok("office_session_delete", {{"sessionId", idle["id"]}}).is_null());
  EXPECT_TRUE(std::filesystem::is_directory(busy_workspace)) << "removed while its project runs";
  EXPECT_FALSE(std::filesystem::exists(idle_workspace));

  app.inject("wake", {{"sleep_gap_ms", 60000}});
  const Json wake = app.wait_event_payload("agent://system_wake");
  ASSERT_TRUE(wake.is_object()) << wake;
  EXPECT_EQ(wake["wake_event"]["sleep_gap_ms"], 60000);
  EXPECT_EQ(wake["wake_event"]["source"], "clock_jump");
  ASSERT_EQ(wake["active_runs"].size(), 1u) << wake;
  EXPECT_EQ(wake["active_runs"][0]["run_id"], run_id);
  EXPECT_EQ(wake["active_runs"][0]["project_id"], busy["project_id"]);
  EXPECT_EQ(oxv::json::compact(wake["mcp"]),
            R"({"checked_servers":0,"healthy_servers":0,"reconnected_servers":[],"failed_servers":[]})");
}

TEST(StartupHooksEndToEnd, CommittedRevertPrunesTheBackupJournal) {
  oxv::testing::TempHome home;
  oxv::testing::HeadlessAppOptions options;
  options.home = &home;
  HeadlessApp app(options);
  const std::string sid = app.ok("office_session_create", {{"mode", "agent"}})["id"];
  for (int i = 0; i < 4; ++i)
    app.ok("office_message_append", {{"sessionId", sid}, {"input", {{"msg", {{"role", "user"}, {"content", "m"}}}}}});

  // Backups taken before messages 1, 2 and 3, then a revert staged back to message 2.
  std::vector<wb::BackupEntry> entries;
  for (uint32_t before = 1; before <= 3; ++before) {
    wb::BackupEntry entry;
    entry.entry_id = "bk_" + std::to_string(before);
    entry.session_id = sid;
    entry.message_count_before = before;
    entry.tool_name = "write";
    entry.target_path = "/w/a.txt";
    entries.push_back(entry);
  }
  ASSERT_TRUE(wb::write_session_journal(sid, entries));
  auto session = office_store::read_record<office_store::SessionInfo>(office_store::session_info_path(sid));
  ASSERT_TRUE(session) << session.error();
  session->revert = office_store::SessionRevertState{};
  session->revert->keep_seq = 2;
  ASSERT_TRUE(office_store::write_record(office_store::session_info_path(sid), *session));

  // The next message commits the revert.
  app.ok("office_message_append", {{"sessionId", sid}, {"input", {{"msg", {{"role", "user"}, {"content", "again"}}}}}});
  EXPECT_EQ(app.ok("office_messages", {{"sessionId", sid}}).size(), 3u);
  const auto kept = wb::read_session_journal(sid);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].entry_id, "bk_1");
}

}  // namespace
