/*
 * Keeps the declared plugins, the loaded ones with their states, and optional permission grants.
 * Registering only records a manifest and its loader; the two load functions work out an order
 * with dependencies first and hand it to load_order, which runs the loaders and undoes its own
 * work on failure. Unloading runs a plugin's disposer and drops its entry, and is refused while
 * another loaded plugin depends on it. Draining changes just the state: a draining plugin still
 * counts as loaded.
 */
#include "plugin_runtime/plugin_registry.h"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace plugin_runtime {

namespace {

using LoadList = std::vector<std::pair<std::string, PluginState>>;

LoadError cycle_error(std::vector<std::string> ids) {
  // Sorted so that the message does not depend on the order in which the ids were collected.
  std::sort(ids.begin(), ids.end());
  return {LoadErrorKind::dependency_cycle, fmt::format("dependency cycle involving [{}]", fmt::join(ids, ", "))};
}

LoadError missing_dependency(std::string_view plugin, std::string_view dependency) {
  return {LoadErrorKind::missing_dependency,
          fmt::format("plugin {} depends on unregistered plugin {}", plugin, dependency)};
}

}  // namespace

// The manifest is validated before its id is used as a key, and a second registration of an id is
// refused, leaving the first untouched. Dependencies are not looked up here, so plugins can be
// registered in any order.
LoadStatus PluginRegistry::register_plugin(PluginManifest manifest, PluginLoader loader) {
  if (auto valid = validate_plugin_manifest(manifest); !valid) return std::unexpected(valid.error());
  if (declarations_.contains(manifest.id))
    return load_fail(LoadErrorKind::invalid_manifest, fmt::format("plugin {} is already registered", manifest.id));
  // The key is copied out first, because the manifest is moved in the same call that inserts it.
  std::string id = manifest.id;
  declarations_.emplace(std::move(id), PluginDeclaration{std::move(manifest), std::move(loader)});
  return {};
}

// Orders all declarations by counting unmet dependencies: a plugin is ready when its count is 0,
// and placing it lowers the count of its dependents. Among ready plugins the greatest id goes
// first. With a, b, and c depending on a, the ready list is [a, b]; b is taken, then a, which
// frees c, giving b, a, c.
LoadResult<LoadList> PluginRegistry::load_all() {
  std::map<std::string, std::size_t, std::less<>> counts;
  std::map<std::string, std::vector<std::string>, std::less<>> dependents;
  for (const auto& [id, declaration] : declarations_) {
    // Creates the entry even for a plugin without dependencies; otherwise it would be missing from
    // the candidates.
    auto& count = counts[id];
    for (const auto& dependency : declaration.manifest.dependencies) {
      if (!declarations_.contains(dependency)) return std::unexpected(missing_dependency(id, dependency));
      // A dependency listed twice is counted twice and also entered twice in `dependents`, so the
      // count still gets down to 0.
      ++count;
      dependents[dependency].push_back(id);
    }
  }
  std::vector<std::string> candidates;
  for (const auto& [id, count] : counts) {
    if (count == 0) candidates.push_back(id);
  }
  std::vector<std::string> order;
  while (!candidates.empty()) {
    std::sort(candidates.begin(), candidates.end());
    std::string next = std::move(candidates.back());
    candidates.pop_back();
    for (const auto& dependent : dependents[next]) {
      if (--counts[dependent] == 0) candidates.push_back(dependent);
    }
    order.push_back(std::move(next));
  }
  // Plugins left over never reached 0: they are in a cycle or depend on one, and the error names
  // both kinds. No loader has run yet.
  if (order.size() < declarations_.size()) {
    std::vector<std::string> stuck;
    for (const auto& [id, count] : counts) {
      if (count > 0) stuck.push_back(id);
    }
    return std::unexpected(cycle_error(std::move(stuck)));
  }
  return load_order(order);
}

// Depth-first walk with its own stack instead of recursion. An id is popped twice: first
// unexpanded, when it is marked and its dependencies are pushed above it, then expanded, when they
// are all finished and it joins the order. If a needs b and c, and b needs c, the order is c, b,
// a.
LoadResult<LoadList> PluginRegistry::load_with_dependencies(std::string_view plugin_id) {
  enum class Mark { visiting, done };
  std::map<std::string, Mark, std::less<>> marks;
  std::vector<std::pair<std::string, bool>> stack{{std::string(plugin_id), false}};
  std::vector<std::string> order;
  while (!stack.empty()) {
    auto [id, expanded] = std::move(stack.back());
    stack.pop_back();
    auto mark = marks.find(id);
    if (expanded) {
      if (mark != marks.end() && mark->second == Mark::visiting) {
        mark->second = Mark::done;
        order.push_back(id);
      }
      continue;
    }
    if (mark != marks.end()) {
      // Already placed through another dependent, as c is in the example when a's own entry for it
      // comes up.
      if (mark->second == Mark::done) continue;
      // An unexpanded id still marked as visiting is its own ancestor, hence a cycle. The error
      // lists the whole current path, including plugins that merely lead into the cycle.
      std::vector<std::string> visiting;
      for (const auto& [marked, state] : marks) {
        if (state == Mark::visiting) visiting.push_back(marked);
      }
      return std::unexpected(cycle_error(std::move(visiting)));
    }
    auto declaration = declarations_.find(id);
    if (declaration == declarations_.end())
      return load_fail(LoadErrorKind::invalid_manifest, fmt::format("plugin {} is not registered", id));
    marks.emplace(id, Mark::visiting);
    stack.emplace_back(id, true);
    const auto& dependencies = declaration->second.manifest.dependencies;
    // Pushed in reverse, so that the first dependency in the manifest is popped and loaded first.
    for (auto it = dependencies.rbegin(); it != dependencies.rend(); ++it) {
      if (!declarations_.contains(*it)) return std::unexpected(missing_dependency(id, *it));
      stack.emplace_back(*it, false);
    }
  }
  return load_order(order);
}

// Loads the ids in the given order, which must put dependencies first. The result holds just the
// plugins loaded by this call, and on failure only these are unloaded again.
LoadResult<LoadList> PluginRegistry::load_order(const std::vector<std::string>& order) {
  LoadList loaded_now;
  auto roll_back = [&](LoadError error) -> LoadError {
    std::vector<std::string> failures;
    // Newest first, so dependents go before what they depend on; that is why unload_single can be
    // used without the check for dependents. A plugin whose disposer fails stays loaded, and its
    // error is appended to the original one.
    for (auto it = loaded_now.rbegin(); it != loaded_now.rend(); ++it) {
      if (auto unloaded = unload_single(it->first); !unloaded) failures.push_back(unloaded.error().text());
    }
    if (!failures.empty()) error.message = fmt::format("{}; rollback failed: {}", error.message, fmt::join(failures, "; "));
    return error;
  };
  for (const auto& id : order) {
    // Draining plugins are skipped too and keep their state.
    if (find_loaded(id) != nullptr) continue;
    const auto& declaration = declarations_.at(id);
    PluginManifest manifest = declaration.manifest;
    // Permissions are checked before the loader runs, so a plugin lacking a grant never gets to
    // run its loader.
    if (grants_) {
      for (const auto& permission : manifest.permissions) {
        if (!plugin_has_permission(id, permission)) {
          return std::unexpected(roll_back({LoadErrorKind::invalid_manifest,
                                            fmt::format("plugin {} requires ungranted permission {}", id, permission)}));
        }
      }
    }
    auto disposer = declaration.loader(manifest);
    if (!disposer) {
      return std::unexpected(
          roll_back({LoadErrorKind::loader_failed, fmt::format("plugin {} failed to load: {}", id, disposer.error())}));
    }
    // The entry is added only after the loader succeeded; while a loader runs, its plugin does not
    // yet appear as loaded.
    loaded_.push_back(LoadedPlugin{std::move(manifest), std::move(*disposer), PluginState::Active});
    loaded_now.emplace_back(id, PluginState::Active);
  }
  return loaded_now;
}

// Unloading a plugin that is not loaded succeeds. Loaded dependents block it whatever their state,
// so a draining dependent has to be unloaded first as well.
LoadStatus PluginRegistry::unload(std::string_view plugin_id) {
  if (find_loaded(plugin_id) == nullptr) return {};
  std::vector<std::string> dependents;
  for (const auto& plugin : loaded_) {
    const auto& deps = plugin.manifest.dependencies;
    if (std::find(deps.begin(), deps.end(), plugin_id) != deps.end()) dependents.push_back(plugin.manifest.id);
  }
  if (!dependents.empty()) {
    return load_fail(LoadErrorKind::invalid_manifest, fmt::format("plugin {} has dependents [{}]; unload/drain them first",
                                                                  plugin_id, fmt::join(dependents, ", ")));
  }
  return unload_single(plugin_id);
}

LoadStatus PluginRegistry::unload_single(std::string_view plugin_id) {
  auto it = std::find_if(loaded_.begin(), loaded_.end(), [&](const LoadedPlugin& p) { return p.manifest.id == plugin_id; });
  if (it == loaded_.end()) return {};
  if (it->disposer) {
    // Copied so that a disposer cannot outlive the entry it belongs to while it runs.
    PluginDisposer disposer = *it->disposer;
    // A failed disposer leaves the entry in place, so the plugin still counts as loaded and
    // unloading can be tried again.
    if (auto disposed = disposer(); !disposed) {
      return load_fail(LoadErrorKind::disposer_failed, fmt::format("plugin {} failed to dispose: {}", plugin_id, disposed.error()));
    }
    // The entry is looked up again because the disposer may have changed loaded_, which can make
    // the old iterator invalid. If the entry is gone by now, the work is done.
    it = std::find_if(loaded_.begin(), loaded_.end(), [&](const LoadedPlugin& p) { return p.manifest.id == plugin_id; });
    if (it == loaded_.end()) return {};
  }
  loaded_.erase(it);
  return {};
}

LoadedPlugin* PluginRegistry::find_loaded(std::string_view plugin_id) {
  for (auto& plugin : loaded_) {
    if (plugin.manifest.id == plugin_id) return &plugin;
  }
  return nullptr;
}

const LoadedPlugin* PluginRegistry::find_loaded(std::string_view plugin_id) const {
  for (const auto& plugin : loaded_) {
    if (plugin.manifest.id == plugin_id) return &plugin;
  }
  return nullptr;
}

// Empty for a plugin that is registered but not loaded, as well as for an unknown id.
std::optional<PluginState> PluginRegistry::state(std::string_view plugin_id) const {
  const auto* plugin = find_loaded(plugin_id);
  if (plugin == nullptr) return std::nullopt;
  return plugin->state;
}

// Draining a plugin that is already draining succeeds and changes nothing, whereas abort_drain
// refuses one that is active.
LoadStatus PluginRegistry::begin_drain(std::string_view plugin_id) {
  auto* plugin = find_loaded(plugin_id);
  if (plugin == nullptr) return load_fail(LoadErrorKind::invalid_manifest, fmt::format("plugin {} is not active", plugin_id));
  plugin->state = PluginState::Draining;
  return {};
}

LoadStatus PluginRegistry::abort_drain(std::string_view plugin_id) {
  auto* plugin = find_loaded(plugin_id);
  if (plugin == nullptr) return load_fail(LoadErrorKind::invalid_manifest, fmt::format("plugin {} is not active", plugin_id));
  if (plugin->state == PluginState::Active)
    return load_fail(LoadErrorKind::invalid_manifest, fmt::format("plugin {} is not draining", plugin_id));
  plugin->state = PluginState::Active;
  return {};
}

// Ids come in load order, without the draining plugins.
std::vector<std::string> PluginRegistry::active_ids() const {
  std::vector<std::string> ids;
  for (const auto& plugin : loaded_) {
    if (plugin.state == PluginState::Active) ids.push_back(plugin.manifest.id);
  }
  return ids;
}

std::vector<std::string> PluginRegistry::draining_ids() const {
  std::vector<std::string> ids;
  for (const auto& plugin : loaded_) {
    if (plugin.state == PluginState::Draining) ids.push_back(plugin.manifest.id);
  }
  return ids;
}

// Without a grant table everything is allowed. Once there is one, a plugin with no entry has no
// permissions at all.
bool PluginRegistry::plugin_has_permission(std::string_view plugin_id, std::string_view permission) const {
  if (!grants_) return true;
  auto it = grants_->find(plugin_id);
  return it != grants_->end() && it->second.contains(permission);
}

// Replaces the plugin's whole set, not adding to it, and returns the old one for restore_grant.
// With {read} granted, declaring {write} leaves {write} and returns {read}. An empty return means
// that there was no entry or no grant table.
std::optional<PermissionSet> PluginRegistry::grant_declared_permissions(const std::string& plugin_id,
                                                                        const std::vector<std::string>& permissions) {
  if (!grants_) return std::nullopt;
  std::optional<PermissionSet> previous;
  if (auto it = grants_->find(plugin_id); it != grants_->end()) previous = std::move(it->second);
  (*grants_)[plugin_id] = PermissionSet(permissions.begin(), permissions.end());
  return previous;
}

// Undoes grant_declared_permissions: an empty `previous` means there was no entry, so the new one
// is erased and not left behind as an empty set.
void PluginRegistry::restore_grant(const std::string& plugin_id, std::optional<PermissionSet> previous) {
  if (!grants_) return;
  if (previous) {
    (*grants_)[plugin_id] = std::move(*previous);
  } else if (auto it = grants_->find(plugin_id); it != grants_->end()) {
    grants_->erase(it);
  }
}

void PluginRegistry::remove_grant(std::string_view plugin_id) {
  if (!grants_) return;
  if (auto it = grants_->find(plugin_id); it != grants_->end()) grants_->erase(it);
}

}  // namespace plugin_runtime
