// The in-process plugin host: it owns the plugin registry and the in-flight tracker, shares the tool and
// service registries with the plugins' loaders and disposers, and adds, replaces and removes plugins
// while keeping grants, declarations, loaded plugins and UI contributions all changed or all restored.
// Runs take pinned snapshots of it; commands resolve single services pinned to their owner.
#pragma once
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

#include "agent/tool_registry.h"
#include "agent_records/service_registry.h"
#include "common/lock.h"
#include "plugin_runtime/inflight.h"
#include "plugin_runtime/plugin_registry.h"

namespace mcp::manager {
class McpManager;
}

namespace plugin_runtime {

using SharedToolRegistry = std::shared_ptr<oxv::RwLock<agent::registry::ToolRegistry>>;
SharedToolRegistry make_shared_tool_registry(agent::registry::ToolRegistry registry = {});

inline constexpr std::string_view kToolRegistryPoisoned = "tool registry poisoned";
inline constexpr std::string_view kUiRegistryService = "ui.registry";

// The "ui.registry" service: the contribution registry behind its own lock.
using SharedUiRegistry = oxv::Mutex<ui_contrib::UiContributionRegistry>;

// "{primary}; {stage} failed: {follow-up}", or the primary text alone without a follow-up error.
std::string append_stage_failure(std::string primary, std::string_view stage, const oxv::Status& follow_up);
// "{primary}; rollback failed: {list joined by "; "}", or the primary text alone.
std::string append_rollback_failures(std::string primary, const std::vector<std::string>& failures);

struct RunSnapshot {
  std::shared_ptr<const agent::registry::ToolRegistry> tools;
  agent_records::SharedServiceRegistry services;
  InflightGuard guard;
};

template <class T>
struct PinnedService {
  std::shared_ptr<T> service;
  InflightGuard guard;
};

struct UiContributionView {
  std::string plugin_id;
  ui_contrib::UiContributionKind kind = ui_contrib::UiContributionKind::kMenuItem;
  std::string id;
  std::string label;
  std::string slot;
  oxv::Json content;

  // {"plugin_id","kind","id","label","slot","content"}
  oxv::Json to_json() const;
};

class PluginRuntime {
 public:
  PluginRuntime(PluginRegistry registry, SharedToolRegistry tools, agent_records::SharedServiceRegistry services);

  // The MCP manager market plugin loaders connect their servers through; a previous one is released.
  PluginRuntime& with_mcp_manager(std::shared_ptr<mcp::manager::McpManager> manager);
  const std::shared_ptr<mcp::manager::McpManager>& mcp_manager() const { return mcp_manager_; }

  oxv::Status install(PluginManifest manifest, PluginLoader loader);
  oxv::Status install_batch(std::vector<std::pair<PluginManifest, PluginLoader>> plugins);
  oxv::Status update(PluginManifest manifest, PluginLoader loader);
  oxv::Status remove(const std::string& plugin_id);
  oxv::Status remove_with_timeout(const std::string& plugin_id, std::chrono::milliseconds timeout);

  oxv::Status register_ui_contributions(std::string_view plugin_id);
  oxv::Status unregister_ui_contributions(std::string_view plugin_id);
  oxv::Status activate(std::string_view plugin_id);

  // Copies of the live registries without the draining plugins, and a pin on every active plugin. A
  // registry lock left poisoned gives its text rather than a copy of what a crashed writer left behind.
  oxv::Result<RunSnapshot> run_snapshot_pinned();

  template <class T>
  oxv::Result<PinnedService<T>> resolve_service_pinned(std::string_view service_id) {
    OXV_TRY(auto pinned, resolve_service_pinned_erased(service_id, typeid(T)));
    return PinnedService<T>{std::static_pointer_cast<T>(std::move(pinned.first)), std::move(pinned.second)};
  }
  // With `type` empty any type is taken.
  oxv::Result<std::pair<std::shared_ptr<void>, InflightGuard>> resolve_service_pinned_erased(
      std::string_view service_id, std::optional<std::type_index> type);

  // The active plugins' contributions whose permission is granted, by plugin id, then slot, then id.
  oxv::Result<std::vector<UiContributionView>> list_ui_contributions();

  PluginRegistry& registry() { return registry_; }
  const SharedToolRegistry& tools() const { return tools_; }
  const agent_records::SharedServiceRegistry& services() const { return services_; }
  const std::shared_ptr<InflightTracker>& tracker() const { return tracker_; }

 private:
  oxv::Result<std::shared_ptr<SharedUiRegistry>> ui_registry();
  oxv::Status wait_and_unload(const std::string& plugin_id, std::chrono::milliseconds timeout);

  PluginRegistry registry_;
  SharedToolRegistry tools_;
  agent_records::SharedServiceRegistry services_;
  std::shared_ptr<InflightTracker> tracker_;
  std::shared_ptr<mcp::manager::McpManager> mcp_manager_;
};

using SharedPluginRuntime = std::shared_ptr<oxv::Mutex<PluginRuntime>>;
inline constexpr std::string_view kPluginRuntimePoisoned = "plugin runtime poisoned";

// A run's snapshot, pinned while the runtime's lock is held and released before it returns; the lock's
// kPluginRuntimePoisoned or the pinning's own failure otherwise. The agent-run, sub-run and delegate
// paths start their runs from it.
oxv::Result<RunSnapshot> pin_run_snapshot(const SharedPluginRuntime& runtime);

}  // namespace plugin_runtime
