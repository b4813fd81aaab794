// The market app tasks: installs, updates and uninstalls of the outside agent apps (Codex, OpenClaw,
// Claude Code, Hermes Agent, Zerak) run in the background, one thread per task. Every phase of a task
// is stored as the app's latest status in one table and sent to all windows as "oxvantis://market-task".
// A start is refused while the app's latest status is in a running phase. One manager per process,
// shared as application state; copies share the table.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account/orchestrator.h"
#include "common/json.h"
#include "common/lock.h"
#include "common/result.h"
#include "platform/shell.h"

namespace market_manager {

inline constexpr const char* kMarketTaskEvent = "oxvantis://market-task";

struct MarketTaskStatus {
  std::string app_id;
  std::string action;  // "install", "update" or "uninstall"
  std::string display_name;
  std::string phase;
  std::uint8_t progress = 0;
  std::uint64_t downloaded_bytes = 0;
  std::optional<std::uint64_t> total_bytes;
  std::string message;
  std::optional<std::vector<std::string>> install_command;
  std::optional<std::uint32_t> installer_pid;
  std::optional<std::string> error;
  std::uint64_t updated_at = 0;

  // All twelve keys in this order; absent values are null.
  oxv::Json to_json_value() const;
};

struct MarketInstallStartResult {
  bool accepted = false;
  MarketTaskStatus task;

  oxv::Json to_json_value() const;
};

// "<n> B", "<n/1024 with one decimal> KB" or "<n/1048576 with one decimal> MB".
std::string format_bytes(std::uint64_t bytes);
// "Codex 桌面端", "OpenClaw", "Claude Code", "Hermes Agent", "Zerak"; else "未知应用".
std::string app_display_name(std::string_view app_id);
// Trimmed and ASCII lower-cased, mapped through the accepted spellings; none for any other id.
std::optional<std::string> canonical_app_id(std::string_view app_id);
// Whether a task in this phase still runs.
bool is_running_phase(std::string_view phase);
// Download progress: with a known, non-zero total written×90/total (saturating), capped at 90, at least
// 1; otherwise 8.
std::uint8_t download_progress(std::uint64_t written, std::optional<std::uint64_t> total);
// The "downloading" status of one progress report.
MarketTaskStatus download_status(std::string_view app_id, std::string_view action, std::uint64_t written,
                                 std::optional<std::uint64_t> total);

// The configuration written after an install: a message, or none without orchestrator or for an app
// without a profile.
std::optional<std::string> refresh_app_configuration(const orchestrator::Orchestrator* orc, std::string_view app_id);

class MarketManager {
 public:
  MarketManager();

  // `app` must outlive the task (the application handle lives as long as the process).
  oxv::Result<MarketInstallStartResult> start_install(platform::AppHandle& app, const orchestrator::Orchestrator& orc,
                                                      std::string_view app_id) const;
  oxv::Result<MarketInstallStartResult> start_update(platform::AppHandle& app, const orchestrator::Orchestrator& orc,
                                                     std::string_view app_id) const;
  oxv::Result<MarketInstallStartResult> start_uninstall(platform::AppHandle& app, std::string_view app_id) const;

  // Every app's latest status; empty when the table lock is unusable.
  std::vector<MarketTaskStatus> snapshot() const;
  // Stores the status as its app's latest ("market task lock poisoned") and emits it to all windows.
  oxv::Status publish_status(platform::AppHandle& app, const MarketTaskStatus& status) const;

 private:
  oxv::Result<MarketInstallStartResult> start(platform::AppHandle& app,
                                              std::optional<orchestrator::Orchestrator> orc, std::string_view app_id,
                                              std::string action) const;

  std::shared_ptr<oxv::Mutex<std::map<std::string, MarketTaskStatus>>> table_;
};

}  // namespace market_manager
