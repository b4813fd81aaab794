// Builds the plugin host once at start-up: the tool registry with the built-in tools, the fourteen
// built-in plugins declared and activated in dependency order, the runtime over them with the MCP
// manager, and the UI contributions of the active plugins. Its three results are what the rest of the
// process reaches tools and shared services through.
#pragma once
#include <functional>
#include <memory>
#include <vector>

#include "plugin_runtime/builtin_plugin.h"
#include "plugin_runtime/runtime.h"

namespace module_market {
class ModuleStore;
}

namespace mcp::manager {
class McpManager;
}

namespace plugin_runtime {

struct ComposedHost {
  SharedPluginRuntime runtime;
  SharedToolRegistry tools;
  agent_records::SharedServiceRegistry services;
};

// Plugins declared after the built-in ones, with their declared permissions granted (embedders and test
// programs that extend the host).
using ExtraPlugins = std::function<std::vector<BuiltinPlugin>(const SharedToolRegistry&, const agent_records::SharedServiceRegistry&)>;

// The built-in tools of the tool registry's own list, in their fixed order.
std::vector<agent::registry::ToolPtr> builtin_tools();

// `mcp` is the MCP manager (a tool provider, and the handle market plugins connect their servers
// through); none while the process has no MCP host. Without a store no market plugin is hydrated.
LoadResult<ComposedHost> compose_host(std::shared_ptr<mcp::manager::McpManager> mcp,
                                      std::shared_ptr<module_market::ModuleStore> store,
                                      const ExtraPlugins& extra_plugins = {});

}  // namespace plugin_runtime
