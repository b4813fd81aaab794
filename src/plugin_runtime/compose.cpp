/*
 * Assembles the plugin host in one pass: a tool registry and a service registry come first, then
 * the plugins bound to them, then the loaded plugin registry wrapped in a locked runtime. The
 * plugins and the returned host share the same two registries, so what a loader registers is
 * visible to the caller. The first error ends the composition and is returned instead of a partly
 * built host.
 */
#include "plugin_runtime/compose.h"

#include "mcp/manager.h"
#include "module_market/store.h"
#include "plugin_runtime/host_plugins.h"
#include "plugin_runtime/host_tools.h"
#include "plugin_runtime/market_hydration.h"
#include "plugin_runtime/spike.h"

namespace plugin_runtime {

std::vector<agent::registry::ToolPtr> builtin_tools() { return plugin_runtime::host_tools::builtin_tools(); }

LoadResult<ComposedHost> compose_host(std::shared_ptr<mcp::manager::McpManager> mcp,
                                      std::shared_ptr<module_market::ModuleStore> store,
                                      const ExtraPlugins& extra_plugins) {
  // A second handle, because `store` is moved into the market store plugin below and hydration
  // still needs it at the end.
  const std::shared_ptr<module_market::ModuleStore> market_store = store;
  agent::registry::ToolRegistry registry;
  for (auto& tool : builtin_tools()) registry.register_tool(std::move(tool));
  SharedToolRegistry tools = make_shared_tool_registry(std::move(registry));
  agent_records::SharedServiceRegistry services = agent_records::make_shared_service_registry();

  std::vector<BuiltinPlugin> plugins;
  plugins.push_back(spike::filesystem_plugin(tools));
  plugins.push_back(spike::document_plugin(tools));
  plugins.push_back(spike::report_plugin(tools));
  plugins.push_back(host_plugins::mcp_runtime_plugin(tools, mcp));
  plugins.push_back(host_plugins::market_store_plugin(services, std::move(store)));
  plugins.push_back(spike::quality_plugin(services));
  plugins.push_back(host_plugins::shared_services_plugin(services));
  plugins.push_back(host_plugins::ui_registry_plugin(services));
  plugins.push_back(host_plugins::deck_renderer_plugin(services));
  plugins.push_back(host_plugins::presentation_engine_plugin(services));
  plugins.push_back(host_plugins::prompt_assembler_plugin(services));
  plugins.push_back(host_plugins::llm_provider_plugin(services));
  plugins.push_back(host_plugins::approval_service_plugin(services));
  plugins.push_back(host_plugins::agent_loop_plugin(services));
  // Extra plugins join before the grants are computed, so they pass through the same grant,
  // registration and load steps as the others.
  if (extra_plugins) {
    for (auto& plugin : extra_plugins(tools, services)) plugins.push_back(std::move(plugin));
  }

  // The grants mirror what the manifests declare. They are collected before the manifests are
  // moved into the registry, and two plugins with the same id would share one merged set.
  PermissionGrants grants;
  for (const auto& plugin : plugins) {
    auto& granted = grants[plugin.manifest.id];
    granted.insert(plugin.manifest.permissions.begin(), plugin.manifest.permissions.end());
  }
  PluginRegistry plugin_registry(std::move(grants));
  for (auto& plugin : plugins) {
    if (auto registered = plugin_registry.register_plugin(std::move(plugin.manifest), std::move(plugin.loader)); !registered)
      return std::unexpected(registered.error());
  }
  if (auto loaded = plugin_registry.load_all(); !loaded) return std::unexpected(loaded.error());

  auto runtime = std::make_shared<oxv::Mutex<PluginRuntime>>("plugin runtime", std::move(plugin_registry), tools, services);
  {
    // The inner block ends this lock before hydration takes it again. The manager is attached
    // first, and UI contributions are registered for the active plugins alone.
    auto host = runtime->lock_ignoring_poison();
    host->with_mcp_manager(mcp);
    for (const auto& id : host->registry().active_ids()) {
      if (auto registered = host->register_ui_contributions(id); !registered)
        return load_fail(LoadErrorKind::loader_failed, registered.error());
    }
  }
  // The installed market modules join as plugins last, once the MCP manager is attached.
  if (market_store) {
    auto host = runtime->lock_ignoring_poison();
    if (auto hydrated = hydrate_market_plugins(*market_store, *host); !hydrated) {
      return load_fail(LoadErrorKind::loader_failed, "market plugin hydration failed: " + hydrated.error());
    }
  }
  return ComposedHost{std::move(runtime), std::move(tools), std::move(services)};
}

}  // namespace plugin_runtime
