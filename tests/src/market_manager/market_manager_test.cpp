// The market task manager in process with a recording application handle: the byte and progress
// texts, the refused ids, a task that fails, an uninstall with nothing there, the running-phase refusal
// and the table snapshot.
#include <gtest/gtest.h>

#include <filesystem>

#include "account/orchestrator.h"
#include "common/settings.h"
#include "market_manager/market_manager.h"
#include "support/recording_app.h"
#include "support/temp_home.h"

namespace {

namespace fsys = std::filesystem;

TEST(MarketManager, BytesAndProgress) {
  // The values sit on the unit steps: 1023 is still plain bytes and 1024 the first KB. From KB on
  // there is one decimal, so 5767168 / 1048576 reads 5.5 MB.
  for (auto [bytes, text] : std::vector<std::pair<uint64_t, std::string>>{
           {0, "0 B"}, {1023, "1023 B"}, {1024, "1.0 KB"}, {1536, "1.5 KB"}, {1048576, "1.0 MB"}, {5767168, "5.5 MB"}}) {
    EXPECT_EQ(market_manager::format_bytes(bytes), text) << bytes;
  }
  struct Case {
    uint64_t written;
    std::optional<uint64_t> total;
    int progress;
  };
  // A download fills at most 90 of the 100 points: 500 of 1000 gives 45, and 2000 of 1000 stays at
  // 90. A small start such as 5 of 1000 would be 0.45 and shows as 1. Without a total, or with a
  // total of 0, there is no ratio to take and the progress is 8.
  for (const Case& c : std::vector<Case>{{5, 1000, 1},
                                         {500, 1000, 45},
                                         {1000, 1000, 90},
                                         {2000, 1000, 90},
                                         {5, std::nullopt, 8},
                                         {5, 0, 8},
                                         {UINT64_MAX, UINT64_MAX, 1}}) {
    EXPECT_EQ(market_manager::download_progress(c.written, c.total), c.progress) << c.written;
  }
  const auto status = market_manager::download_status("claude_code", "update", 2048, std::nullopt);
  EXPECT_EQ(status.message, "正在下载：2.0 KB / 未知大小");
  EXPECT_EQ(status.phase, "downloading");
  EXPECT_EQ(status.display_name, "Claude Code");
  EXPECT_EQ(market_manager::app_display_name("codex"), "Codex 桌面端");
  EXPECT_EQ(market_manager::app_display_name("cursor"), "未知应用");
  // Capitals and outer spaces are accepted for a known app. An unknown name gives no value here,
  // whereas the display name above falls back to a text.
  EXPECT_EQ(market_manager::canonical_app_id(" HermesAgent "), "hermes_agent");
  EXPECT_EQ(market_manager::canonical_app_id("claude"), std::nullopt);
  EXPECT_EQ(market_manager::refresh_app_configuration(nullptr, "claude_code"), std::nullopt);
  // Walking the object checks the order as well as the names. The total was passed as nullopt and
  // total_bytes is still listed, so a field without a value keeps its key.
  std::vector<std::string> keys;
  const oxv::Json json = status.to_json_value();
  for (auto it = json.begin(); it != json.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"app_id", "action", "display_name", "phase", "progress", "downloaded_bytes",
                                            "total_bytes", "message", "install_command", "installer_pid", "error",
                                            "updated_at"}));
}

TEST(MarketManager, TasksFailUninstallAndSnapshot) {
  oxv::testing::TempHome home;
  // Set before the orchestrator and the manager exist. The bundle folder is one the test does not
  // create, and the variables cleared below could otherwise let the machine's own setup change how
  // the install ends.
  oxv::settings::ScopedOverrides env;
  env.set("OXVANTIS_OFFLINE_BUNDLES_DIR", (home.root() / "offline").string());
  env.set("OXVANTIS_SESSION_TOKEN", std::nullopt);
  for (const char* name : {"OXVANTIS_HERMES_AGENT_BUNDLE_URL", "OXVANTIS_HERMES_AGENT_BUNDLE_PATH", "VANTIS_HERMES_AGENT_CMD",
                           "OXVANTIS_ZERAK_INSTALL_DIR", "LOCALAPPDATA", "USERPROFILE"}) {
    env.set(name, std::nullopt);
  }
  orchestrator::OrchestratorOptions options;
  options.log_path = home.root() / "logs" / "orchestrator.log";
  const orchestrator::Orchestrator orc(options);
  oxv::testing::RecordingApp app;
  const market_manager::MarketManager manager;
  EXPECT_TRUE(manager.snapshot().empty());
  // The id is trimmed and lowercased before it is refused, and the error shows that form.
  EXPECT_EQ(manager.start_install(app, orc, " Open-Claw ").error(), "unknown market app: open-claw");

  auto started = manager.start_install(app, orc, "Hermes-Agent");
  ASSERT_TRUE(started) << started.error();
  EXPECT_TRUE(started->accepted);
  EXPECT_EQ(started->task.app_id, "hermes_agent");
  // The count is a total, not a number of new events: the install takes indexes 0 to 2, and the
  // uninstall waits for 6 and reads 3 to 5.
  auto events = app.wait_events(market_manager::kMarketTaskEvent, 3);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].target, "all");
  EXPECT_EQ(events[0].payload["phase"], "queued");
  EXPECT_EQ(events[1].payload["phase"], "checking_local");
  EXPECT_EQ(events[1].payload["message"], "正在检查本地安装包，存在则直接复用");
  const oxv::Json failed = events[2].payload;
  EXPECT_EQ(failed["phase"], "failed");
  // 100 marks the end of the task, not its success.
  EXPECT_EQ(failed["progress"], 100);
  const std::string error = failed["error"];
  EXPECT_EQ(failed["message"], "安装任务失败：" + error);
  EXPECT_NE(error.find("Hermes Agent"), std::string::npos) << error;

  started = manager.start_uninstall(app, "zerak");
  ASSERT_TRUE(started);
  events = app.wait_events(market_manager::kMarketTaskEvent, 6);
  ASSERT_EQ(events.size(), 6u);
  EXPECT_EQ(events[3].payload["message"], "已加入后台卸载队列");
  EXPECT_EQ(events[4].payload["phase"], "uninstalling");
  EXPECT_EQ(events[4].payload["progress"], 35);
  EXPECT_EQ(events[5].payload["phase"], "not_installed");
  // Six events but two rows: the table keeps one status per app.
  EXPECT_EQ(manager.snapshot().size(), 2u);

  // A status in a running phase refuses the next start of that app and starts nothing.
  ASSERT_TRUE(manager.publish_status(app, market_manager::download_status("zerak", "install", 1, 10)));
  // Counted after publish_status, so that an event of its own is not taken for one from the
  // refused start.
  const size_t before = app.events(market_manager::kMarketTaskEvent).size();
  started = manager.start_update(app, orc, "zerak");
  // A refusal is not an error: the result has a value, with accepted false and the task that is
  // already running.
  ASSERT_TRUE(started);
  EXPECT_FALSE(started->accepted);
  EXPECT_EQ(started->task.phase, "downloading");
  EXPECT_EQ(app.events(market_manager::kMarketTaskEvent).size(), before);
}

}  // namespace
