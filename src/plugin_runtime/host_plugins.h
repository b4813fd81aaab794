// The built-in plugins that register the host's shared services ("prompt.assembler", "llm.provider",
// "approval", "agent.loop", "ui.registry", "market.store", the marker services and the shared stores)
// and the MCP manager as a tool provider; and the conversion of a market package's signed manifest into
// a plugin manifest for the install and hydration code.
#pragma once
#include <memory>

#include "agent_records/deck_renderer.h"
#include "agent_records/presentation_engine.h"
#include "plugin_runtime/builtin_plugin.h"

namespace module_market {
class ModuleStore;
struct AgentPackageManifest;
}  // namespace module_market

namespace plugin_runtime::host_plugins {

// Marker services: their presence says the host composed the part; they offer nothing else.
struct AgentLoop {};

// Without a manager (the MCP host not composed) the plugin loads and registers nothing.
BuiltinPlugin mcp_runtime_plugin(SharedToolRegistry tools, std::shared_ptr<const agent::registry::ToolProvider> mcp);
BuiltinPlugin market_store_plugin(agent_records::SharedServiceRegistry services, std::shared_ptr<module_market::ModuleStore> store);
BuiltinPlugin shared_services_plugin(agent_records::SharedServiceRegistry services);
BuiltinPlugin ui_registry_plugin(agent_records::SharedServiceRegistry services);
BuiltinPlugin deck_renderer_plugin(agent_records::SharedServiceRegistry services);
BuiltinPlugin presentation_engine_plugin(agent_records::SharedServiceRegistry services);
BuiltinPlugin prompt_assembler_plugin(agent_records::SharedServiceRegistry services);
BuiltinPlugin llm_provider_plugin(agent_records::SharedServiceRegistry services);
BuiltinPlugin approval_service_plugin(agent_records::SharedServiceRegistry services);
BuiltinPlugin agent_loop_plugin(agent_records::SharedServiceRegistry services);

PluginManifest v1_to_v2_plugin_manifest(const module_market::AgentPackageManifest& package);

}  // namespace plugin_runtime::host_plugins
