// A built-in plugin is a manifest and a loader bound to the shared objects it registers into; the two
// plugin sets of the host (host_plugins and spike) build theirs with the helpers here.
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent_records/service_registry.h"
#include "plugin_runtime/plugin_registry.h"
#include "plugin_runtime/runtime.h"

namespace plugin_runtime {

struct BuiltinPlugin {
  PluginManifest manifest;
  PluginLoader loader;
};

// A plugin that registers one service under the manifest's id as owner; its disposer unregisters it.
// `make` is called on every load (a re-activated plugin may get a new object).
template <class T>
PluginLoader service_loader(agent_records::SharedServiceRegistry services, std::string service_id, std::function<std::shared_ptr<T>()> make);

PluginLoader erased_service_loader(agent_records::SharedServiceRegistry services, std::string service_id,
                                   std::function<std::pair<std::shared_ptr<void>, std::type_index>()> make);

template <class T>
PluginLoader service_loader(agent_records::SharedServiceRegistry services, std::string service_id, std::function<std::shared_ptr<T>()> make) {
  return erased_service_loader(std::move(services), std::move(service_id), [make = std::move(make)] {
    return std::pair<std::shared_ptr<void>, std::type_index>(make(), typeid(T));
  });
}

// A plugin that registers a group of tools as its plugin tools; its disposer removes the group.
PluginLoader tool_group_loader(SharedToolRegistry tools, std::function<std::vector<agent::registry::ToolPtr>()> make);

}  // namespace plugin_runtime
