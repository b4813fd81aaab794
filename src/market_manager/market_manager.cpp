/*
 * Runs market tasks from the start request to a final status. A start resolves the app id, stores
 * a queued status and hands an MkmTask to a named thread; the task then works through the bundle
 * module and publishes a status at each step. Each publication replaces the app's whole entry in
 * the shared table before it is emitted, and that entry is also what a later start checks to
 * refuse a second task. Errors travel up as results and become one failed status at the end of the
 * task, while problems with refreshing an app's configuration only change the message text.
 */
#include "market_manager/market_manager.h"

#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "codex_bundle/bundle_lifecycle.h"
#include "codex_bundle/inspection.h"
#include "codex_bundle/install_plan.h"
#include "codex_bundle/installer_commands.h"
#include "common/clock.h"
#include "common/runtime.h"
#include "common/text.h"
#include "profiles/codex_provider.h"
#include "profiles/profile_operations.h"

namespace market_manager {

namespace {

using orchestrator::Orchestrator;

// Whole seconds, rounded down: 1999 ms gives 1.
std::uint64_t mkm_now_secs() { return oxv::clock::now_ms() / 1000; }

// An empty optional becomes JSON null, so the key stays present for the receiver.
template <class T>
oxv::Json mkm_optional(const std::optional<T>& value) {
  return value ? oxv::Json(*value) : oxv::Json(nullptr);
}

const char* mkm_action_word(std::string_view action) {
  if (action == "update") return "更新";
  if (action == "uninstall") return "卸载";
  return "安装";
}

// Byte counts, install command, installer pid and error stay at their defaults. Since a published
// status replaces the previous one entirely, a caller that wants such a value to remain visible
// must set it again on every later status.
MarketTaskStatus mkm_status(std::string app_id, std::string display_name, std::string_view action, std::string phase,
                            std::uint8_t progress, std::string message) {
  MarketTaskStatus status;
  status.app_id = std::move(app_id);
  status.action = std::string(action);
  status.display_name = std::move(display_name);
  status.phase = std::move(phase);
  status.progress = progress;
  status.message = std::move(message);
  status.updated_at = mkm_now_secs();
  return status;
}

// Recognises a missing login by the wording of the error. If that wording changes, the refresh
// messages below report a failed refresh instead of one that waits for login.
bool mkm_login_error(const std::string& error) { return error.find("please login first") != std::string::npos; }

// The work of one background thread. The start method fills the leading members by position, so
// their order matters. The thread's lambda holds the task as const, which is why the methods are
// const and the byte counts mutable.
struct MkmTask {
  const MarketManager* manager;
  platform::AppHandle* app;
  std::optional<Orchestrator> orc;
  std::string app_id;  // canonical
  std::string action;
  // What the download got so far, for the failed status of a download that stopped part-way.
  mutable std::uint64_t downloaded_bytes = 0;
  mutable std::optional<std::uint64_t> total_bytes = std::nullopt;

  // Callers that check this result end the task when the event cannot be emitted, even though the
  // table already holds the new status.
  oxv::Status publish(const MarketTaskStatus& status) const { return manager->publish_status(*app, status); }

  oxv::Status run_install(bool update) const {
    OXV_TRY(const codex_bundle::MarketInstallPlan plan, codex_bundle::market_install_plan(app_id));
    const Orchestrator* orc_ptr = orc ? &*orc : nullptr;
    // A plain install of an app that can already be launched fetches nothing and only refreshes
    // the configuration. An update skips this shortcut, so it fetches again even then.
    if (plan.launch_ready && !update) {
      auto refreshed = refresh_app_configuration(orc_ptr, app_id);
      return publish(mkm_status(plan.app_id, plan.display_name, action, "installed", 100,
                                refreshed.value_or("已安装，无需重复安装")));
    }
    if (update) {
      OXV_TRY_VOID(publish(mkm_status(plan.app_id, plan.display_name, action, "downloading", 1, "正在从官方组件源重新下载")));
    } else {
      OXV_TRY_VOID(publish(
          mkm_status(plan.app_id, plan.display_name, action, "checking_local", 1, "正在检查本地安装包，存在则直接复用")));
    }
    // Stays false when the fetch makes no progress report, which is how the verifying message
    // tells a reused local package from a fresh download.
    bool downloaded = false;
    // Runs during the fetch below and captures a local by reference, so it must not be kept beyond
    // this method. A failed publish is ignored here: a lost progress event does not stop the
    // download. The byte counts are saved first, for the failed status.
    const codex_bundle::ProgressObserver progress = [this, &downloaded](std::uint64_t written,
                                                                         std::optional<std::uint64_t> total) {
      downloaded = true;
      downloaded_bytes = written;
      total_bytes = total;
      (void)publish(download_status(app_id, action, written, total));
    };
    OXV_TRY(const codex_bundle::MarketInstallPlan fetched,
            update ? codex_bundle::update_bundle_with_progress(app_id, progress)
                   : codex_bundle::download_bundle_with_progress(app_id, progress));
    // The fixed steps go on from the download's ceiling of 90: 94 verifying, 98 ready, 99
    // installing, 100 done, so the bar does not run backwards.
    OXV_TRY_VOID(publish(mkm_status(fetched.app_id, fetched.display_name, action, "verifying", 94,
                                    downloaded ? "下载完成，正在校验完整性" : "已复用本地安装包，正在校验完整性")));

    OXV_TRY(const codex_bundle::ManagedAppBundleStatus installed, codex_bundle::status_for_market_prepared_app(app_id));
    std::optional<std::vector<std::string>> command = fetched.install_command;
    // The fetched plan may lack a command although a verified installer is present, so the plan is
    // asked for once more. If that lookup fails too, the command stays empty and no error is
    // raised.
    if (!command && (installed.bundle_kind == "installer" || installed.bundle_kind == "archive_installer") &&
        installed.installed && installed.verified) {
      if (auto again = codex_bundle::market_install_plan(app_id)) command = again->install_command;
    }
    MarketTaskStatus ready =
        mkm_status(installed.app_id, installed.display_name, action, "ready_to_install", 98, "校验通过，准备打开安装引导");
    ready.install_command = command;
    OXV_TRY_VOID(publish(ready));

    // Also writes the app's configuration, so call it only once the install step has returned
    // successfully. The refresh text is appended to the installer's message after a "；"; a missing
    // or blank one adds nothing.
    auto final_status = [&](const codex_bundle::ManagedAppBundleStatus& result, std::string phase) {
      std::string message = result.message;
      if (auto refreshed = refresh_app_configuration(orc_ptr, app_id);
          refreshed && !oxv::text::trim(*refreshed).empty()) {
        message += "；" + *refreshed;
      }
      MarketTaskStatus out = mkm_status(installed.app_id, installed.display_name, action, std::move(phase), 100,
                                        std::move(message));
      out.install_command = command;
      return out;
    };

    // Tested before the command, because this kind is deployed by the bundle module whether or not
    // a command is present.
    if (installed.bundle_kind == "archive_installer") {
      OXV_TRY_VOID(publish(mkm_status(installed.app_id, installed.display_name, action, "opening_installer", 99,
                                      "正在部署本地运行环境，请稍候")));
      OXV_TRY(const auto result, codex_bundle::install_market_prepared_app(app_id));
      return publish(final_status(result, "installed"));
    }
    // Without a command there is no installer to start: the checked bundle counts as installed,
    // and only the configuration remains to be written.
    if (!command) {
      auto refreshed = refresh_app_configuration(orc_ptr, app_id);
      return publish(mkm_status(installed.app_id, installed.display_name, action, "installed", 100,
                                refreshed.value_or("已安装并校验，等待登录后自动刷新配置")));
    }
    // This kind of command goes through the bundle module's install call, whose result decides the
    // last phase: "installed" if the app can be launched, otherwise "installer_started".
    if (codex_bundle::is_blocking_windows_install_command(*command)) {
      OXV_TRY_VOID(publish(mkm_status(installed.app_id, installed.display_name, action, "opening_installer", 99,
                                      "正在通过系统组件管理器安装，请稍候")));
      OXV_TRY(const auto result, codex_bundle::install_market_prepared_app(app_id));
      return publish(final_status(result, result.launch_ready ? "installed" : "installer_started"));
    }
    OXV_TRY_VOID(publish(mkm_status(installed.app_id, installed.display_name, action, "opening_installer", 99,
                                    "正在打开系统安装引导，请稍候")));
    // Here the installer is only started, so the task ends at "installer_started" without
    // refreshing the configuration. An empty pid is not an error: it means no installer was run on
    // this platform, and the message says so.
    OXV_TRY(const std::optional<unsigned> pid, codex_bundle::spawn_windows_install_command(*command));
    MarketTaskStatus started = mkm_status(installed.app_id, installed.display_name, action, "installer_started", 100,
                                          pid ? "已启动安装引导，请按安装器提示继续"
                                              : "安装器已准备完成；当前平台不执行 Windows 安装引导");
    started.install_command = command;
    if (pid) started.installer_pid = *pid;
    return publish(started);
  }

  oxv::Status run_uninstall() const {
    OXV_TRY_VOID(publish(mkm_status(app_id, app_display_name(app_id), action, "uninstalling", 35, "正在卸载并清理托管缓存")));
    OXV_TRY(const auto result, codex_bundle::uninstall_market_app(app_id));
    // The phase depends on the wording of the bundle module's message: text containing "未发现" means
    // there was nothing to uninstall. Keep the two in step when changing that text.
    const bool nothing = result.message.find("未发现") != std::string::npos;
    return publish(mkm_status(app_id, app_display_name(app_id), action, nothing ? "not_installed" : "uninstalled", 100,
                              result.message));
  }

  // Last stop for errors of the thread: whatever the install or uninstall returns ends up in the
  // table, so a failed task leaves the running phases and the app can be started again.
  void run() const {
    oxv::Status outcome;
    {
      // Every writer of the app's bundle store (tasks, the OpenClaw install) takes this lock.
      std::lock_guard store(codex_bundle::app_store_lock(app_id));
      outcome = action == "uninstall" ? run_uninstall() : run_install(action == "update");
    }
    // Outside the store lock, so publishing the failure does not hold up other writers of the
    // bundle store.
    if (!outcome) {
      MarketTaskStatus failed = mkm_status(app_id, app_display_name(app_id), action, "failed", 100,
                                           fmt::format("{}任务失败：{}", mkm_action_word(action), outcome.error()));
      failed.error = outcome.error();
      // Copied from the task because mkm_status starts at zero. A download that broke off at 300
      // of 1000 bytes keeps both numbers here.
      failed.downloaded_bytes = downloaded_bytes;
      failed.total_bytes = total_bytes;
      (void)publish(failed);
    }
  }
};

}  // namespace

oxv::Json MarketTaskStatus::to_json_value() const {
  oxv::Json out = oxv::Json::object();
  out["app_id"] = app_id;
  out["action"] = action;
  out["display_name"] = display_name;
  out["phase"] = phase;
  out["progress"] = progress;
  out["downloaded_bytes"] = downloaded_bytes;
  out["total_bytes"] = mkm_optional(total_bytes);
  out["message"] = message;
  out["install_command"] = mkm_optional(install_command);
  out["installer_pid"] = mkm_optional(installer_pid);
  out["error"] = mkm_optional(error);
  out["updated_at"] = updated_at;
  return out;
}

oxv::Json MarketInstallStartResult::to_json_value() const {
  oxv::Json out = oxv::Json::object();
  out["accepted"] = accepted;
  out["task"] = task.to_json_value();
  return out;
}

// Units are powers of 1024: 1023 gives "1023 B", 1536 gives "1.5 KB" and 1572864 gives "1.5 MB".
// There is no larger unit, so 2 GiB reads "2048.0 MB".
std::string format_bytes(std::uint64_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  if (bytes < 1048576) return fmt::format("{:.1f} KB", static_cast<double>(bytes) / 1024.0);
  return fmt::format("{:.1f} MB", static_cast<double>(bytes) / 1048576.0);
}

std::string app_display_name(std::string_view app_id) {
  if (app_id == "codex") return "Codex 桌面端";
  if (app_id == "openclaw") return "OpenClaw";
  if (app_id == "claude_code") return "Claude Code";
  if (app_id == "hermes_agent") return "Hermes Agent";
  if (app_id == "zerak") return "Zerak";
  return "未知应用";
}

// The returned id is the key of the status table and the lock name for the bundle store, so all
// spellings of an app must meet in one value: " Claude-Code " becomes "claude_code".
std::optional<std::string> canonical_app_id(std::string_view app_id) {
  const std::string id = oxv::text::ascii_lower(oxv::text::trim(app_id));
  if (id == "codex" || id == "openclaw" || id == "zerak") return id;
  if (id == "claude_code" || id == "claude-code" || id == "claudecode") return "claude_code";
  if (id == "hermes_agent" || id == "hermes-agent" || id == "hermesagent") return "hermes_agent";
  return std::nullopt;
}

// Decides whether a new start is refused. A phase added to the middle of a task must be listed
// here, or a second task could start beside the first. "installer_started" is left out, so a new
// start is accepted once the installer has been launched.
bool is_running_phase(std::string_view phase) {
  for (const char* running :
       {"queued", "checking_local", "downloading", "uninstalling", "verifying", "ready_to_install", "opening_installer"}) {
    if (phase == running) return true;
  }
  return false;
}

std::uint8_t download_progress(std::uint64_t written, std::optional<std::uint64_t> total) {
  // A total of zero is handled like an unknown one, which also keeps the division below from
  // dividing by zero.
  if (!total || *total == 0) return 8;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Saturates instead of wrapping, since a wrapped product would make the bar jump back. For 50 of
  // 200 bytes the product is 4500 and the result 22; 0 of 200 gives 0 and is raised to 1.
  const std::uint64_t product = written > kMax / 90 ? kMax : written * 90;
  std::uint64_t percent = product / *total;
  if (percent > 90) percent = 90;
  if (percent < 1) percent = 1;
  return static_cast<std::uint8_t>(percent);
}

MarketTaskStatus download_status(std::string_view app_id, std::string_view action, std::uint64_t written,
                                 std::optional<std::uint64_t> total) {
  MarketTaskStatus status = mkm_status(std::string(app_id), app_display_name(app_id), action, "downloading",
                                       download_progress(written, total),
                                       fmt::format("正在下载：{} / {}", format_bytes(written),
                                                   total ? format_bytes(*total) : std::string("未知大小")));
  status.downloaded_bytes = written;
  status.total_bytes = total;
  return status;
}

// Failures come back as text rather than as an error, so an install that worked is not reported as
// failed because its configuration could not be written.
std::optional<std::string> refresh_app_configuration(const Orchestrator* orc, std::string_view app_id) {
  if (orc == nullptr) return std::nullopt;
  if (app_id == "claude_code" || app_id == "hermes_agent" || app_id == "zerak") {
    auto applied = profile_operations::apply_current_market_profile(*orc, std::string(app_id));
    if (applied) return fmt::format("已安装并写入沃凡缇配置：{} / {}", applied->display_name, applied->model);
    if (mkm_login_error(applied.error())) return std::string("已安装；登录后会自动写入沃凡缇配置");
    return fmt::format("已安装；配置刷新失败：{}", applied.error());
  }
  if (app_id == "openclaw") {
    auto applied = profile_operations::apply_current_openclaw_profile(*orc);
    if (applied) return fmt::format("已安装并写入 OpenClaw 配置：{}", applied->model);
    if (mkm_login_error(applied.error())) return std::string("已安装；登录后会自动写入 OpenClaw 配置");
    return fmt::format("已安装；OpenClaw 配置刷新失败：{}", applied.error());
  }
  if (app_id == "codex") {
    // A Codex profile that is not managed here is left untouched; the check has to come before the
    // apply call, which would write over it.
    if (!codex_provider::codex_profile_is_oxvantis_managed()) return std::string("已安装；已保留当前自定义 Codex API 来源");
    auto applied = profile_operations::apply_current_codex_profile(*orc);
    if (applied) return fmt::format("已安装并写入 Codex 配置：{}", applied->model);
    if (mkm_login_error(applied.error())) return std::string("已安装；登录后会自动写入 Codex 配置");
    return fmt::format("已安装；Codex 配置刷新失败：{}", applied.error());
  }
  return std::nullopt;
}

// The table is behind a shared pointer so that the copy made for each task thread writes to the
// same statuses that snapshot reads.
MarketManager::MarketManager()
    : table_(std::make_shared<oxv::Mutex<std::map<std::string, MarketTaskStatus>>>("market task")) {}

oxv::Result<MarketInstallStartResult> MarketManager::start_install(platform::AppHandle& app, const Orchestrator& orc,
                                                                   std::string_view app_id) const {
  return start(app, orc, app_id, "install");
}

oxv::Result<MarketInstallStartResult> MarketManager::start_update(platform::AppHandle& app, const Orchestrator& orc,
                                                                  std::string_view app_id) const {
  return start(app, orc, app_id, "update");
}

oxv::Result<MarketInstallStartResult> MarketManager::start_uninstall(platform::AppHandle& app,
                                                                     std::string_view app_id) const {
  // No orchestrator is passed, because an uninstall has no configuration to refresh.
  return start(app, std::nullopt, app_id, "uninstall");
}

// Copies the statuses under the lock, ordered by app id. Apps for which no status was stored since
// the process started are absent.
std::vector<MarketTaskStatus> MarketManager::snapshot() const {
  std::vector<MarketTaskStatus> out;
  auto guard = table_->lock();
  if (!guard) return out;
  for (const auto& [id, status] : **guard) out.push_back(status);
  return out;
}

oxv::Status MarketManager::publish_status(platform::AppHandle& app, const MarketTaskStatus& status) const {
  {
    // The guard ends with this block, so the table is not locked while the event goes out to the
    // windows.
    auto guard = table_->lock();
    if (!guard) return oxv::fail("market task lock poisoned");
    (**guard)[status.app_id] = status;
  }
  return app.emit_all(kMarketTaskEvent, status.to_json_value());
}

oxv::Result<MarketInstallStartResult> MarketManager::start(platform::AppHandle& app, std::optional<Orchestrator> orc,
                                                           std::string_view app_id, std::string action) const {
  // Used only for the error text; the lookup trims and lower-cases on its own.
  const std::string normalised = oxv::text::ascii_lower(oxv::text::trim(app_id));
  const auto canonical = canonical_app_id(app_id);
  if (!canonical) return oxv::fail("unknown market app: " + normalised);

  MarketTaskStatus queued;
  {
    auto guard = table_->lock();
    if (!guard) return oxv::fail("market task lock poisoned");
    if (auto it = (**guard).find(*canonical); it != (**guard).end() && is_running_phase(it->second.phase)) {
      // Being busy is not an error: the caller gets accepted false together with the status of the
      // task that is still running.
      return MarketInstallStartResult{false, it->second};
    }
    const char* message = action == "install"  ? "已加入后台安装队列"
                          : action == "update" ? "已加入后台更新队列"
                                               : "已加入后台卸载队列";
    queued = mkm_status(*canonical, app_display_name(*canonical), action, "queued", 0, message);
    // Stored under the same lock as the check, so a second start right after this one is refused.
    (**guard)[*canonical] = queued;
  }
  // A task that never runs must not leave its app in a running phase.
  auto give_up = [&](const std::string& error) {
    MarketTaskStatus failed = mkm_status(*canonical, app_display_name(*canonical), action, "failed", 100,
                                         fmt::format("{}任务失败：{}", mkm_action_word(action), error));
    failed.error = error;
    (void)publish_status(app, failed);
    return oxv::fail(error);
  };
  if (auto emitted = app.emit_all(kMarketTaskEvent, queued.to_json_value()); !emitted) return give_up(emitted.error());

  // The thread keeps its own copy of the manager, which shares the table.
  auto manager = std::make_shared<const MarketManager>(*this);
  // The raw manager pointer stays valid because the lambda captures the shared pointer next to the
  // task. The orchestrator is moved, the action copied, since give_up still reads it if the thread
  // cannot be started.
  MkmTask task{manager.get(), &app, std::move(orc), *canonical, action};
  auto started = oxv::runtime::try_spawn_named("market-task-" + *canonical,
                                               [task = std::move(task), manager]() { task.run(); });
  if (!started) return give_up(started.error());
  return MarketInstallStartResult{true, queued};
}

}  // namespace market_manager
