// Installed market packages as plugins of the host: loading one installed version's declaration and its
// verified signed manifest from disk, the market plugin loader that re-verifies the version on every
// call and, for a package that runs an MCP server, connects that server through the MCP manager (its
// disposer disconnects it), and the hydration of every installed market module at start-up. Install,
// rollback and uninstall reuse the declaration, verification and loader.
#pragma once
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "mcp/config.h"
#include "module_market/market_lookup.h"
#include "module_market/package_manifest.h"
#include "plugin_runtime/runtime.h"

namespace module_market {
class ModuleStore;
}

namespace plugin_runtime {

// One installed version as declared: its "receipt.json" and its "plugin-v2.json".
struct MarketPluginDeclaration {
  module_market::InstalledModuleReceipt receipt;
  PluginManifest manifest;
};

oxv::Result<MarketPluginDeclaration> load_market_plugin_declaration(const module_market::MarketModuleLocation& location,
                                                                    std::string_view version);
// The version's "manifest-v1.json", agreeing with its receipt and declaration, with every package file
// checked in the installed form. The signature is left to the caller.
oxv::Result<module_market::AgentPackageManifest> load_verified_market_manifest(
    const module_market::MarketModuleLocation& location, std::string_view version);

// "market-" + the first 20 hex digits of the SHA-256 of the module id.
std::string market_mcp_server_id(std::string_view module_id);
// The MCP server of a market package whose entrypoint file is `command` in `version_dir`.
mcp::config::McpStdioServerConfig market_mcp_server_config(const module_market::AgentPackageManifest& manifest,
                                                           const std::filesystem::path& command,
                                                           const std::filesystem::path& version_dir);

// The loader of a market plugin: `declared` must be what `verified` converts to.
oxv::Result<PluginLoader> build_market_plugin_loader(const module_market::ModuleStore& store,
                                                     const PluginManifest& declared,
                                                     const module_market::AgentPackageManifest& verified,
                                                     std::shared_ptr<mcp::manager::McpManager> mcp);

// The installed version of `module_id` that `receipt` names, verified (signature included), as the
// declared manifest and its loader: what install, rollback and uninstall hand to the runtime.
struct MarketPluginActivation {
  PluginManifest manifest;
  PluginLoader loader;
};
oxv::Result<MarketPluginActivation> load_market_plugin_activation(const module_market::ModuleStore& store,
                                                                  std::string_view module_id,
                                                                  const module_market::InstalledModuleReceipt& receipt,
                                                                  std::shared_ptr<mcp::manager::McpManager> mcp);

// Recovers the market tree, then loads every installed market module's active version and installs them
// all as one batch. Takes the store-wide mutex for the whole call; the caller holds the runtime. The
// hydrated module ids, ascending. A module that cannot be recovered, read, verified or loaded is left
// out and noted on the store (ModuleStore::note_market_module_left_out) instead of failing the call;
// only a poisoned store lock fails it.
oxv::Result<std::vector<std::string>> hydrate_market_plugins(const module_market::ModuleStore& store,
                                                             PluginRuntime& runtime);

}  // namespace plugin_runtime
