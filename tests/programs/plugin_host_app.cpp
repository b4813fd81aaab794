// The product's start-up with plugins added to the composed host, for the end-to-end tests of host
// composition: "--duplicate-plugin" declares a second "builtin.quality", "--ui-plugins" adds two
// plugins that contribute UI elements (one of them behind a permission its plugin is not granted).
// Commands of its own, in front of the product's, hold a run snapshot the way a run does, on a thread
// of its own, and remove a plugin meanwhile:
//   "fixture_hold_snapshot" -> null once the snapshot is taken and held
//   "fixture_drop_snapshot" {"afterMs"} -> null at once; the holder drops the snapshot after that delay
//   "fixture_remove_plugin" {"pluginId", "timeoutMs"} -> {"after_drop_ms"} (how long after the drop the
//       removal returned, -1 when nothing was dropped), or the removal's error
//   "fixture_shared_values" -> {"values": [{"name", "found", "position"}...], "count", "bare_process_tasks"}:
//       each shared value looked up in its registered form, with its place in the registration order
//       (-1 when absent); the number registered; whether the process task registry is found in another
//       form (without its shared handle)
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <typeindex>
#include <vector>

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include "account/collaboration.h"
#include "account/enterprise_portal.h"
#include "account/orchestrator.h"
#include "agent/brokers/approval.h"
#include "agent/brokers/checkpoint.h"
#include "agent/quota.h"
#include "agent/run/run_registry.h"
#include "artifact_store/store.h"
#include "converter_bridge/bridge.h"
#include "main/app.h"
#include "market_manager/market_manager.h"
#include "mcp/manager.h"
#include "module_market/store.h"
#include "browser_profile/browser_profile.h"
#include "desktop_runtime/desktop_runtime.h"
#include "process/task_registry.h"
#include "run_records/audit.h"
#include "main/startup.h"
#include "platform/shell.h"
#include "plugin_runtime/runtime.h"
#include "plugin_runtime/spike.h"
#include "support/product_fixture.h"

namespace {

using plugin_runtime::BuiltinPlugin;
using plugin_runtime::PluginKind;
using plugin_runtime::PluginManifest;

ui_contrib::UiContribution contribution(std::string id, ui_contrib::UiContributionKind kind,
                                        std::optional<std::string> permission = std::nullopt) {
  ui_contrib::UiContribution c;
  c.schema_version = std::string(ui_contrib::kUiContributionSchema);
  c.kind = kind;
  c.id = id;
  c.label = "Open " + id;
  c.slot = std::string(ui_contrib::kind_slot(kind));
  c.required_permission = std::move(permission);
  c.content = oxv::Json::object();
  return c;
}

plugin_runtime::PluginLoader nothing_to_load() {
  return [](const PluginManifest&) -> oxv::Result<std::optional<plugin_runtime::PluginDisposer>> {
    return std::optional<plugin_runtime::PluginDisposer>();
  };
}

bool has_switch(const std::vector<std::string>& args, std::string_view name) {
  return std::find(args.begin(), args.end(), name) != args.end();
}

using Clock = std::chrono::steady_clock;

// One run snapshot held on a thread of its own, as a running run holds it.
class SnapshotHolder {
 public:
  ~SnapshotHolder() {
    drop(std::chrono::milliseconds(0));
    join();
  }

  oxv::Status hold(plugin_runtime::PluginRuntime& runtime) {
    join();
    OXV_TRY(plugin_runtime::RunSnapshot snapshot, runtime.run_snapshot_pinned());
    drop_after_ms_ = -1;
    dropped_at_.reset();
    holder_ = std::thread([this, held = std::move(snapshot)]() mutable {
      while (drop_after_ms_ < 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      std::this_thread::sleep_for(std::chrono::milliseconds(drop_after_ms_));
      std::lock_guard lock(mutex_);
      { plugin_runtime::RunSnapshot released = std::move(held); }
      dropped_at_ = Clock::now();
    });
    return {};
  }

  void drop(std::chrono::milliseconds after) { drop_after_ms_ = after.count(); }

  std::optional<Clock::time_point> dropped_at() {
    std::lock_guard lock(mutex_);
    return dropped_at_;
  }

  void join() {
    if (holder_.joinable()) holder_.join();
  }

 private:
  std::thread holder_;
  std::atomic<int64_t> drop_after_ms_ = -1;
  std::mutex mutex_;
  std::optional<Clock::time_point> dropped_at_;
};

struct SharedValueProbe {
  const char* name;
  std::function<bool(const platform::StateRegistry&)> found;
  std::type_index type;
};

template <class T>
SharedValueProbe shared_value(const char* name) {
  return {name, [](const platform::StateRegistry& state) { return state.try_get<T>() != nullptr; },
          std::type_index(typeid(T))};
}

oxv::Json shared_values(const platform::StateRegistry& state) {
  const std::vector<SharedValueProbe> probes{
      shared_value<orchestrator::Orchestrator>("orchestrator"),
      shared_value<market_manager::MarketManager>("market_manager"),
      shared_value<module_market::ModuleStore>("module_store"),
      shared_value<std::shared_ptr<desktop_runtime::DesktopRuntimeCore>>("desktop_runtime_core"),
      shared_value<collaboration::CollaborationStore>("collaboration_store"),
      shared_value<enterprise_portal::EnterprisePortal>("enterprise_portal"),
      shared_value<std::shared_ptr<mcp::manager::McpManager>>("mcp_manager"),
      shared_value<plugin_runtime::SharedToolRegistry>("tool_registry"),
      shared_value<plugin_runtime::SharedPluginRuntime>("plugin_runtime"),
      shared_value<agent_records::SharedServiceRegistry>("service_registry"),
      shared_value<std::shared_ptr<artifact_store::ArtifactStore>>("artifact_store"),
      shared_value<std::shared_ptr<browser_profile::ProfileStore>>("browser_profile_store"),
      shared_value<std::shared_ptr<run_records::audit::AuditStore>>("audit_store"),
      shared_value<std::shared_ptr<agent::quota::QuotaStore>>("quota_store"),
      shared_value<std::shared_ptr<process_task::ProcessTaskRegistry>>("process_task_registry"),
      shared_value<std::shared_ptr<agent::run::RunRegistry>>("run_registry"),
      shared_value<std::shared_ptr<agent::approval::ApprovalBroker>>("approval_broker"),
      shared_value<std::shared_ptr<agent::checkpoint::DesignCheckpointBroker>>("design_checkpoint_broker"),
      shared_value<converter_bridge::SharedBridge>("converter_bridge"),
  };
  const std::vector<std::type_index> order = state.registration_order();
  oxv::Json values = oxv::Json::array();
  for (const auto& probe : probes) {
    const auto at = std::find(order.begin(), order.end(), probe.type);
    values.push_back({{"name", probe.name},
                      {"found", probe.found(state)},
                      {"position", at == order.end() ? int64_t{-1} : static_cast<int64_t>(at - order.begin())}});
  }
  return {{"values", values},
          {"count", order.size()},
          {"bare_process_tasks", state.try_get<process_task::ProcessTaskRegistry>() != nullptr}};
}

bool snapshot_command(const std::shared_ptr<SnapshotHolder>& holder, platform::AppHandle& app, platform::Invocation& call) {
  const std::string command = call.command();
  if (command == "fixture_shared_values") {
    call.resolve(shared_values(app.state()));
    return true;
  }
  if (command != "fixture_hold_snapshot" && command != "fixture_drop_snapshot" && command != "fixture_remove_plugin")
    return false;
  const oxv::Json args = call.args().is_object() ? call.args() : oxv::Json::object();
  if (command == "fixture_drop_snapshot") {
    holder->drop(std::chrono::milliseconds(args.value("afterMs", int64_t{0})));
    call.resolve(nullptr);
    return true;
  }
  auto* shared = app.state().try_get<plugin_runtime::SharedPluginRuntime>();
  if (shared == nullptr || !*shared) {
    call.reject("plugin runtime not registered");
    return true;
  }
  auto runtime = (*shared)->lock();
  if (!runtime) {
    call.reject(std::string(plugin_runtime::kPluginRuntimePoisoned));
    return true;
  }
  if (command == "fixture_hold_snapshot") {
    if (auto held = holder->hold(**runtime); !held) {
      call.reject(held.error());
    } else {
      call.resolve(nullptr);
    }
    return true;
  }
  auto removed = (*runtime)->remove_with_timeout(args.value("pluginId", std::string()),
                                                 std::chrono::milliseconds(args.value("timeoutMs", int64_t{0})));
  const auto returned = Clock::now();
  if (!removed) {
    call.reject(removed.error());
    return true;
  }
  const auto dropped = holder->dropped_at();
  const int64_t after_drop =
      dropped ? std::chrono::duration_cast<std::chrono::milliseconds>(returned - *dropped).count() : -1;
  call.resolve(oxv::Json{{"after_drop_ms", after_drop}});
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  spdlog::set_default_logger(spdlog::stderr_color_mt("plugin_host_app"));
  plugin_runtime::ExtraPlugins extra = [&args](const plugin_runtime::SharedToolRegistry&,
                                               const agent_records::SharedServiceRegistry& services) {
    using ui_contrib::UiContributionKind;
    std::vector<BuiltinPlugin> plugins;
    if (has_switch(args, "--duplicate-plugin")) plugins.push_back(plugin_runtime::spike::quality_plugin(services));
    if (has_switch(args, "--ui-plugins")) {
      plugins.push_back({PluginManifest("test.zeta", PluginKind::builtin_native)
                             .with_ui_contributions({contribution("z-menu", UiContributionKind::kMenuItem),
                                                     contribution("a-page", UiContributionKind::kPage)}),
                         nothing_to_load()});
      plugins.push_back({PluginManifest("test.alpha", PluginKind::builtin_native)
                             .with_ui_contributions({contribution("tools", UiContributionKind::kMenuItem),
                                                     contribution("secret", UiContributionKind::kMenuItem, "admin")}),
                         nothing_to_load()});
    }
    return plugins;
  };
  auto holder = std::make_shared<SnapshotHolder>();
  int status = main_app::run_startup_guarded([&]() -> oxv::Result<int> {
    oxv::testing::FrontCommandShell shell(platform::make_headless_shell(args),
                                          [holder](platform::AppHandle& app, platform::Invocation& call) {
                                            return snapshot_command(holder, app, call);
                                          });
    return main_app::run(shell, extra);
  });
  std::fflush(nullptr);
  ::_exit(status);
}
