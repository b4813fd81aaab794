// The bookkeeping core of the plugin host: declared plugins (manifest and loader), loaded plugins in load
// order with their state, and the permission grants. It orders loading by dependencies, rolls a partial
// load back, refuses to unload a plugin others depend on, and moves plugins between Active and Draining
// so the runtime can replace or remove them safely. It has no lock: the runtime's holder serialises it.
#pragma once
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "plugin_runtime/manifest.h"

namespace plugin_runtime {

// Undoes what its loader registered.
using PluginDisposer = std::function<oxv::Status()>;
// Registers what the plugin offers under the manifest's id; may be called again after an unload.
using PluginLoader = std::function<oxv::Result<std::optional<PluginDisposer>>(const PluginManifest&)>;

enum class PluginState { Active, Draining };

struct PluginDeclaration {
  PluginManifest manifest;
  PluginLoader loader;
};

struct LoadedPlugin {
  PluginManifest manifest;
  std::optional<PluginDisposer> disposer;
  PluginState state = PluginState::Active;
};

using PermissionSet = std::set<std::string, std::less<>>;
using PermissionGrants = std::map<std::string, PermissionSet, std::less<>>;

class PluginRegistry {
 public:
  // Without a grants table every plugin holds every permission.
  explicit PluginRegistry(std::optional<PermissionGrants> grants = std::nullopt) : grants_(std::move(grants)) {}

  LoadStatus register_plugin(PluginManifest manifest, PluginLoader loader);

  // Every declared plugin not loaded yet, dependencies first; ties go to the greatest id.
  LoadResult<std::vector<std::pair<std::string, PluginState>>> load_all();
  // One plugin and its missing dependencies, depth first in manifest order.
  LoadResult<std::vector<std::pair<std::string, PluginState>>> load_with_dependencies(std::string_view plugin_id);
  LoadStatus unload(std::string_view plugin_id);

  std::optional<PluginState> state(std::string_view plugin_id) const;
  LoadStatus begin_drain(std::string_view plugin_id);
  LoadStatus abort_drain(std::string_view plugin_id);
  std::vector<std::string> active_ids() const;
  std::vector<std::string> draining_ids() const;
  bool is_loaded(std::string_view plugin_id) const { return find_loaded(plugin_id) != nullptr; }

  bool plugin_has_permission(std::string_view plugin_id, std::string_view permission) const;
  std::optional<PermissionSet> grant_declared_permissions(const std::string& plugin_id,
                                                          const std::vector<std::string>& permissions);
  void restore_grant(const std::string& plugin_id, std::optional<PermissionSet> previous);
  void remove_grant(std::string_view plugin_id);

  std::map<std::string, PluginDeclaration, std::less<>>& declarations() { return declarations_; }
  const std::map<std::string, PluginDeclaration, std::less<>>& declarations() const { return declarations_; }

 private:
  LoadResult<std::vector<std::pair<std::string, PluginState>>> load_order(const std::vector<std::string>& order);
  LoadStatus unload_single(std::string_view plugin_id);
  LoadedPlugin* find_loaded(std::string_view plugin_id);
  const LoadedPlugin* find_loaded(std::string_view plugin_id) const;

  std::vector<LoadedPlugin> loaded_;
  std::map<std::string, PluginDeclaration, std::less<>> declarations_;
  std::optional<PermissionGrants> grants_;
};

}  // namespace plugin_runtime
