/*
 * Adds, replaces and removes plugins by keeping permission grants, declarations, UI contributions
 * and loaded plugins in step. An install stages them in that order and a failure takes them back,
 * with errors of the undo steps appended to the first error's text. Unloading drains first: it
 * waits on the tracker until the pins taken by run snapshots and service lookups are gone. The
 * plugin registry has no lock of its own, so callers need the runtime's lock around these methods;
 * the service, tool and UI registries have their own locks, taken inside.
 */
#include "plugin_runtime/runtime.h"

#include <algorithm>
#include <tuple>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace plugin_runtime {

namespace {

// Thirty seconds, used by remove and update; remove_with_timeout lets the caller choose another
// wait.
constexpr std::chrono::milliseconds kDrainTimeout{30'000};
constexpr std::string_view kAbortDrain = "abort drain";
constexpr std::string_view kReloadPrevious = "reload previous plugin";

// Flattens a registry error to its text so that it can be the follow-up of append_stage_failure.
oxv::Status as_status(const LoadStatus& status) {
  if (status) return {};
  return oxv::fail(status.error().text());
}

// Drops the list of loaded plugins and keeps only success or the error text.
template <class T>
oxv::Status as_status(const LoadResult<T>& result) {
  if (result) return {};
  return oxv::fail(result.error().text());
}

}  // namespace

SharedToolRegistry make_shared_tool_registry(agent::registry::ToolRegistry registry) {
  return std::make_shared<oxv::RwLock<agent::registry::ToolRegistry>>("tool registry", std::move(registry));
}

std::string append_stage_failure(std::string primary, std::string_view stage, const oxv::Status& follow_up) {
  if (follow_up) return primary;
  return fmt::format("{}; {} failed: {}", primary, stage, follow_up.error());
}

std::string append_rollback_failures(std::string primary, const std::vector<std::string>& failures) {
  if (failures.empty()) return primary;
  return fmt::format("{}; rollback failed: {}", primary, fmt::join(failures, "; "));
}

oxv::Json UiContributionView::to_json() const {
  oxv::Json out = oxv::Json::object();
  out["plugin_id"] = plugin_id;
  out["kind"] = std::string(ui_contrib::kind_word(kind));
  out["id"] = id;
  out["label"] = label;
  out["slot"] = slot;
  out["content"] = content;
  return out;
}

PluginRuntime::PluginRuntime(PluginRegistry registry, SharedToolRegistry tools, agent_records::SharedServiceRegistry services)
    : registry_(std::move(registry)),
      tools_(std::move(tools)),
      services_(std::move(services)),
      tracker_(std::make_shared<InflightTracker>()) {}

PluginRuntime& PluginRuntime::with_mcp_manager(std::shared_ptr<mcp::manager::McpManager> manager) {
  mcp_manager_ = std::move(manager);
  return *this;
}

oxv::Result<std::shared_ptr<SharedUiRegistry>> PluginRuntime::ui_registry() {
  // The service registry is released before the contribution registry is locked.
  auto services = services_->lock();
  if (!services) return oxv::fail(std::string(agent_records::kServiceRegistryPoisoned));
  auto ui = (*services)->resolve<SharedUiRegistry>(kUiRegistryService);
  if (!ui) return oxv::fail("service ui.registry unavailable");
  return ui;
}

oxv::Status PluginRuntime::register_ui_contributions(std::string_view plugin_id) {
  auto declaration = registry_.declarations().find(plugin_id);
  if (declaration == registry_.declarations().end())
    return oxv::fail(fmt::format("plugin {} has no registered declaration", plugin_id));
  const auto& contributions = declaration->second.manifest.ui_contributions;
  // A plugin without contributions succeeds before ui.registry is looked up, so it can be
  // installed while that service does not exist.
  if (contributions.empty()) return {};
  OXV_TRY(auto ui, ui_registry());
  auto guard = ui->lock();
  if (!guard) return oxv::fail("ui registry poisoned");
  return (*guard)->register_owner(std::string(plugin_id), contributions);
}

oxv::Status PluginRuntime::unregister_ui_contributions(std::string_view plugin_id) {
  auto declaration = registry_.declarations().find(plugin_id);
  // An undeclared plugin counts as done here, while registration fails for it, so cleanup can call
  // this freely. Call it while the declaration is still in place: once that is erased, this
  // returns success and leaves the contributions registered.
  if (declaration == registry_.declarations().end() || declaration->second.manifest.ui_contributions.empty()) return {};
  OXV_TRY(auto ui, ui_registry());
  auto guard = ui->lock();
  if (!guard) return oxv::fail("ui registry poisoned");
  (*guard)->unregister_owner(std::string(plugin_id));
  return {};
}

// Contributions are staged before the load, so a bad contribution fails before any loader runs. A
// failed load withdraws them again, which needs the declaration; callers therefore erase it only
// after this returns.
oxv::Status PluginRuntime::activate(std::string_view plugin_id) {
  OXV_TRY_VOID(register_ui_contributions(plugin_id));
  if (auto loaded = registry_.load_with_dependencies(plugin_id); !loaded) {
    return oxv::fail(append_stage_failure(loaded.error().text(), "unregister staged UI contributions",
                                          unregister_ui_contributions(plugin_id)));
  }
  return {};
}

oxv::Status PluginRuntime::install(PluginManifest manifest, PluginLoader loader) {
  // Copied because the manifest is moved into the registry below, while the rollback still needs
  // the id.
  const std::string id = manifest.id;
  // The grant precedes activation so that the loader runs with the declared permissions already in
  // place. The value replaced is kept for restore_grant on both failure paths.
  auto previous = registry_.grant_declared_permissions(id, manifest.permissions);
  if (auto registered = registry_.register_plugin(std::move(manifest), std::move(loader)); !registered) {
    registry_.restore_grant(id, std::move(previous));
    return oxv::fail(registered.error().text());
  }
  if (auto activated = activate(id); !activated) {
    registry_.declarations().erase(id);
    registry_.restore_grant(id, std::move(previous));
    return activated;
  }
  return {};
}

// Stages all grants and declarations, then all UI contributions, and only then loads. Plugins in
// the batch may therefore depend on each other in any order, since load_all sorts them. Each phase
// undoes the earlier ones when it fails.
oxv::Status PluginRuntime::install_batch(std::vector<std::pair<PluginManifest, PluginLoader>> plugins) {
  std::vector<std::pair<std::string, std::optional<PermissionSet>>> staged;
  auto roll_back_staged = [&] {
    for (auto it = staged.rbegin(); it != staged.rend(); ++it) {
      // A plugin that is still loaded after a failure keeps its declaration and grant, because
      // unloading it later and withdrawing its contributions depend on them.
      if (registry_.is_loaded(it->first)) continue;
      registry_.declarations().erase(it->first);
      registry_.restore_grant(it->first, std::move(it->second));
    }
  };
  // Works backwards and carries on past a failure, collecting the texts so that one stuck plugin
  // does not stop the cleanup of the others.
  auto unregister_ui = [&](const std::vector<std::string>& ids) {
    std::vector<std::string> failures;
    for (auto it = ids.rbegin(); it != ids.rend(); ++it) {
      if (auto removed = unregister_ui_contributions(*it); !removed)
        failures.push_back(fmt::format("unregister UI contributions for {}: {}", *it, removed.error()));
    }
    return failures;
  };
  for (auto& [manifest, loader] : plugins) {
    const std::string id = manifest.id;
    auto previous = registry_.grant_declared_permissions(id, manifest.permissions);
    if (auto registered = registry_.register_plugin(std::move(manifest), std::move(loader)); !registered) {
      registry_.restore_grant(id, std::move(previous));
      roll_back_staged();
      return oxv::fail(registered.error().text());
    }
    staged.emplace_back(id, std::move(previous));
  }
  std::vector<std::string> registered_ui;
  for (const auto& [id, previous] : staged) {
    // Loaders run only in load_all below, so a batch plugin's loader cannot supply ui.registry in
    // time for this step; the service has to exist beforehand if a manifest has contributions.
    if (auto registered = register_ui_contributions(id); !registered) {
      // The plugin that just failed is not in registered_ui, so only earlier ones are withdrawn.
      // This must come before roll_back_staged, which erases the declarations that
      // unregister_ui_contributions reads.
      auto failures = unregister_ui(registered_ui);
      roll_back_staged();
      return oxv::fail(append_rollback_failures(registered.error(), failures));
    }
    registered_ui.push_back(id);
  }
  // load_all takes every declared plugin not loaded yet, so one declared before this batch can
  // also make it fail.
  if (auto loaded = registry_.load_all(); !loaded) {
    std::vector<std::string> not_loaded;
    // Contributions are withdrawn only for plugins that are not loaded, matching the test in
    // roll_back_staged, so a loaded plugin keeps all its parts.
    for (const auto& [id, previous] : staged) {
      if (!registry_.is_loaded(id)) not_loaded.push_back(id);
    }
    auto failures = unregister_ui(not_loaded);
    roll_back_staged();
    return oxv::fail(append_rollback_failures(loaded.error().text(), failures));
  }
  return {};
}

// Both failure paths, a wait that times out and a refused unload (for example because another
// plugin depends on this one), call abort_drain so that the plugin does not stay Draining. The
// wait happens inside the call, so a caller holding the runtime's lock keeps it for up to the
// timeout.
oxv::Status PluginRuntime::wait_and_unload(const std::string& plugin_id, std::chrono::milliseconds timeout) {
  (void)registry_.begin_drain(plugin_id);
  if (auto idle = tracker_->wait_until_empty(plugin_id, timeout); !idle) {
    return oxv::fail(append_stage_failure(idle.error(), kAbortDrain, as_status(registry_.abort_drain(plugin_id))));
  }
  if (auto unloaded = registry_.unload(plugin_id); !unloaded) {
    return oxv::fail(
        append_stage_failure(unloaded.error().text(), kAbortDrain, as_status(registry_.abort_drain(plugin_id))));
  }
  return {};
}

oxv::Status PluginRuntime::remove(const std::string& plugin_id) { return remove_with_timeout(plugin_id, kDrainTimeout); }

// An unknown id succeeds, as each step then has nothing to do. If withdrawing the contributions
// fails after the unload, declaration and grant remain, and a second call skips the drain and
// resumes from there.
oxv::Status PluginRuntime::remove_with_timeout(const std::string& plugin_id, std::chrono::milliseconds timeout) {
  if (registry_.is_loaded(plugin_id)) OXV_TRY_VOID(wait_and_unload(plugin_id, timeout));
  OXV_TRY_VOID(unregister_ui_contributions(plugin_id));
  registry_.declarations().erase(plugin_id);
  registry_.remove_grant(plugin_id);
  return {};
}

oxv::Status PluginRuntime::update(PluginManifest manifest, PluginLoader loader) {
  // The new declaration is put into the map directly instead of through register_plugin, so the
  // manifest is validated here, before anything has changed.
  if (auto valid = validate_plugin_manifest(manifest); !valid) return oxv::fail(valid.error().text());
  const std::string id = manifest.id;
  const bool was_loaded = registry_.is_loaded(id);
  auto previous_grant = registry_.grant_declared_permissions(id, manifest.permissions);
  if (was_loaded) {
    if (auto unloaded = wait_and_unload(id, kDrainTimeout); !unloaded) {
      registry_.restore_grant(id, std::move(previous_grant));
      return unloaded;
    }
    // Done while the old declaration is still in the map, because the old manifest tells whether
    // there are contributions to withdraw. On failure the old plugin is loaded again under its
    // restored grant.
    if (auto removed = unregister_ui_contributions(id); !removed) {
      registry_.restore_grant(id, std::move(previous_grant));
      return oxv::fail(append_stage_failure(removed.error(), kReloadPrevious, as_status(registry_.load_with_dependencies(id))));
    }
  }
  // Stays empty when the id was not declared before; update then acts as an install, and a failure
  // leaves no declaration behind.
  std::optional<PluginDeclaration> previous_declaration;
  if (auto it = registry_.declarations().find(id); it != registry_.declarations().end()) {
    previous_declaration = std::move(it->second);
    registry_.declarations().erase(it);
  }
  registry_.declarations().emplace(id, PluginDeclaration{std::move(manifest), std::move(loader)});
  if (auto activated = activate(id); !activated) {
    registry_.declarations().erase(id);
    if (previous_declaration) registry_.declarations().emplace(id, std::move(*previous_declaration));
    // Declaration and grant are both back before the old plugin is activated, so it loads with its
    // own manifest and permissions.
    registry_.restore_grant(id, std::move(previous_grant));
    // A default status is a success, so when nothing was loaded before, append_stage_failure
    // returns the activation error alone.
    oxv::Status reloaded;
    if (was_loaded) reloaded = activate(id);
    return oxv::fail(append_stage_failure(activated.error(), kReloadPrevious, reloaded));
  }
  return {};
}

oxv::Result<RunSnapshot> pin_run_snapshot(const SharedPluginRuntime& runtime) {
  auto locked = runtime->lock();
  if (!locked) return oxv::fail(std::string(kPluginRuntimePoisoned));
  return (*locked)->run_snapshot_pinned();
}

oxv::Result<RunSnapshot> PluginRuntime::run_snapshot_pinned() {
  const auto active = registry_.active_ids();
  const auto draining = registry_.draining_ids();
  // The pins are taken before the copying starts and move into the snapshot at the end; an early
  // return drops them.
  InflightGuard guard = InflightGuard::acquire(tracker_, active);
  // The block ends the read lock before the service registry is locked, so the two are not held
  // together here.
  agent::registry::ToolRegistry tools_copy;
  {
    auto tools = tools_->read();
    if (!tools) return oxv::fail(std::string(kToolRegistryPoisoned));
    tools_copy = **tools;
  }
  // Draining plugins are removed from the copy only. For a draining plugin "demo", both the
  // providers "demo" and "mcp:demo" are excluded, so its MCP tools go as well.
  for (const auto& id : draining) {
    tools_copy.unregister_plugin_tools(id);
    tools_copy.exclude_provider(id);
    tools_copy.exclude_provider("mcp:" + id);
  }
  agent_records::ServiceRegistry services_copy;
  {
    auto services = services_->lock();
    if (!services) return oxv::fail(std::string(agent_records::kServiceRegistryPoisoned));
    services_copy = (*services)->snapshot_excluding(draining);
  }
  // The run gets its own registries, so later installs and removals change the live ones and not
  // this run's.
  return RunSnapshot{std::make_shared<const agent::registry::ToolRegistry>(std::move(tools_copy)),
                     agent_records::make_shared_service_registry(std::move(services_copy)), std::move(guard)};
}

oxv::Result<std::pair<std::shared_ptr<void>, InflightGuard>> PluginRuntime::resolve_service_pinned_erased(
    std::string_view service_id, std::optional<std::type_index> type) {
  auto services = services_->lock();
  if (!services) return oxv::fail(std::string(agent_records::kServiceRegistryPoisoned));
  auto service = type ? (*services)->resolve_erased(service_id, *type) : (*services)->resolve_any(service_id);
  if (!service) return oxv::fail(fmt::format("service {} unavailable", service_id));
  auto owner = (*services)->owner_of(service_id);
  if (!owner) return oxv::fail(fmt::format("service {} has no owning plugin", service_id));
  auto state = registry_.state(*owner);
  if (!state) return oxv::fail(fmt::format("service {} is unavailable", service_id));
  if (*state == PluginState::Draining)
    return oxv::fail(fmt::format("service {} is draining; wait for the upgrade to finish", service_id));
  // Pinned while the service registry is still locked, so the owner cannot start draining in between.
  auto guard = InflightGuard::acquire(tracker_, {*owner});
  return std::pair{std::move(service), std::move(guard)};
}

oxv::Result<std::vector<UiContributionView>> PluginRuntime::list_ui_contributions() {
  // The service registry's lock is released when this returns, before the UI lock is taken, while
  // the pin on the owner of ui.registry lasts until the end of the method.
  OXV_TRY(auto pinned, resolve_service_pinned<SharedUiRegistry>(kUiRegistryService));
  std::vector<UiContributionView> views;
  {
    auto ui = pinned.service->lock();
    if (!ui) return oxv::fail("ui registry poisoned");
    for (const auto& [owner, contributions] : (*ui)->all()) {
      // Contributions are registered before their plugin loads, so an owner may have no state yet;
      // an empty state differs from Active and is skipped, as is a draining owner.
      if (registry_.state(owner) != PluginState::Active) continue;
      for (const auto& c : contributions) {
        if (c.required_permission && !registry_.plugin_has_permission(owner, *c.required_permission)) continue;
        views.push_back(UiContributionView{owner, c.kind, c.id, c.label, c.slot, c.content});
      }
    }
  }
  // Within one plugin the slot decides before the id: slot "a" with id "z" comes before slot "b"
  // with id "a". Full ties keep the registry's order.
  std::stable_sort(views.begin(), views.end(), [](const UiContributionView& a, const UiContributionView& b) {
    return std::tie(a.plugin_id, a.slot, a.id) < std::tie(b.plugin_id, b.slot, b.id);
  });
  return views;
}

}  // namespace plugin_runtime
