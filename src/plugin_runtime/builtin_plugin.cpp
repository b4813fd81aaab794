/*
 * Turns a factory for one service or for a group of tools into a loader that registers what the
 * factory makes, with the manifest's id as owner. Success hands back a disposer that undoes just
 * that registration. Loader and disposer share the registry by captured handle and take its lock
 * on each call, reporting a poisoned lock as an error.
 */
#include "plugin_runtime/builtin_plugin.h"

namespace plugin_runtime {

PluginLoader erased_service_loader(agent_records::SharedServiceRegistry services, std::string service_id,
                                   std::function<std::pair<std::shared_ptr<void>, std::type_index>()> make) {
  return [services, service_id, make](const PluginManifest& manifest) -> oxv::Result<std::optional<PluginDisposer>> {
    auto guard = services->lock();
    if (!guard) return oxv::fail(std::string(agent_records::kServiceRegistryPoisoned));
    // The factory runs with the registry's lock held, so it must not lock the same registry
    // itself.
    auto [object, type] = make();
    OXV_TRY(agent_records::ServiceRegistration registration, (*guard)->register_erased(service_id, manifest.id, std::move(object), type));
    PluginDisposer disposer = [services, registration]() -> oxv::Status {
      auto locked = services->lock();
      if (!locked) return oxv::fail(std::string(agent_records::kServiceRegistryPoisoned));
      (*locked)->unregister_owned(registration);
      return {};
    };
    return std::optional<PluginDisposer>(std::move(disposer));
  };
}

PluginLoader tool_group_loader(SharedToolRegistry tools, std::function<std::vector<agent::registry::ToolPtr>()> make) {
  return [tools, make](const PluginManifest& manifest) -> oxv::Result<std::optional<PluginDisposer>> {
    auto guard = tools->write();
    if (!guard) return oxv::fail(std::string(kToolRegistryPoisoned));
    (*guard)->register_plugin_tools(manifest.id, make());
    // The id is copied because `manifest` is a reference for the load call, while the disposer
    // runs later.
    PluginDisposer disposer = [tools, id = manifest.id]() -> oxv::Status {
      auto locked = tools->write();
      if (!locked) return oxv::fail(std::string(kToolRegistryPoisoned));
      (*locked)->unregister_plugin_tools(id);
      return {};
    };
    return std::optional<PluginDisposer>(std::move(disposer));
  };
}

}  // namespace plugin_runtime
