/*
 * Turns market packages already on disk into plugins that a runtime can load. A module is located,
 * its receipt and declaration are read, the signed manifest and the package files are checked
 * against them, and the result is wrapped in a loader closure. When the runtime calls that
 * closure, it repeats the disk checks, copies an MCP package into a run folder and connects the
 * server from the copy. Start-up hydration holds the store lock while it gathers loaders for the
 * modules that pass, offers them to the runtime as one batch, and falls back to single installs
 * when the batch is refused.
 */
#include "plugin_runtime/market_hydration.h"

#include <fmt/format.h>

#include <cstdio>
#include <set>

#include "common/crypto.h"
#include "common/fs.h"
#include "common/text.h"
#include "mcp/manager.h"
#include "module_market/manifest_signature.h"
#include "module_market/market_package_files.h"
#include "module_market/market_recovery.h"
#include "module_market/store.h"
#include "plugin_runtime/host_plugins.h"

namespace plugin_runtime {

namespace fsys = std::filesystem;
namespace mm = module_market;

namespace {

oxv::Result<fsys::path> hydration_resolve(const fsys::path& path) {
  auto resolved = oxv::fs::canonical(path);
  if (!resolved) return oxv::fail(fmt::format("failed to resolve {}: {}", path.string(), resolved.error()));
  return resolved;
}

// Gives read_market_metadata a parser whose address it can take, in the same way as the receipt
// and manifest parsers.
oxv::Result<PluginManifest> hydration_plugin_from_text(std::string_view text) {
  return PluginManifest::from_json_text(text);
}

// The version directory of `location` in canonical form.
oxv::Result<fsys::path> hydration_version_dir(const mm::MarketModuleLocation& location, std::string_view version) {
  auto resolved = oxv::fs::canonical(location.module_dir / std::string(version));
  if (!resolved) {
    return oxv::fail(fmt::format("failed to resolve market version {}@{}: {}", location.receipt.module_id, version,
                                 resolved.error()));
  }
  return resolved;
}

// The checked version folder copied into a fresh folder of this program's own, and the copy checked
// against the signed manifest again. The server runs from the copy: what was checked is what runs, the
// entry program and every file beside it that it loads, whatever is renamed into the installed folder
// meanwhile.
oxv::Result<fsys::path> market_run_copy(const fsys::path& store_root, const mm::AgentPackageManifest& manifest,
                                        const fsys::path& version_dir) {
  OXV_TRY(const fsys::path run, mm::copy_market_package_to_run(store_root, manifest.module_id, manifest.version,
                                                               version_dir));
  // A copy that fails the check is removed before returning. The result of the removal is dropped,
  // so the caller gets the verification error and not a cleanup error.
  if (auto verified = mm::verify_market_package_files(manifest, run, true); !verified) {
    (void)oxv::fs::remove_all(run);
    return oxv::fail(fmt::format("market pack {}@{} changed while it was copied to run: {}", manifest.module_id,
                                 manifest.version, verified.error()));
  }
  return run;
}

// The entry program as the signed manifest pins it. The start reads it once more and runs only bytes
// with that digest: a compiled entry from exactly those bytes, so nothing written into the copy between
// its check and the exec starts; a script entry from its path once its digest matched.
oxv::Result<mcp::runtime::ApprovedCommand> market_entry_identity(const mm::AgentPackageManifest& manifest,
                                                                 const fsys::path& run_dir, const fsys::path& command) {
  // Looks for the signed record that resolves to the same path as the command. A record that
  // cannot be resolved is passed over like one that does not match, so the error after the loop
  // covers both cases.
  for (const auto& record : manifest.files) {
    auto resolved = mm::resolve_market_package_file(run_dir, record.path);
    if (!resolved || *resolved != command) continue;
    std::error_code ec;
    const fsys::path canonical = fsys::canonical(command, ec);
    if (ec) return oxv::fail(fmt::format("failed to resolve {}: {}", command.string(), ec.message()));
    mcp::runtime::ApprovedCommand approved;
    approved.path = canonical.string();
    // The digest is taken from the signed record and not computed from the copied file. Lowering
    // it makes "AB12" and "ab12" the same text.
    approved.sha256 = oxv::text::ascii_lower(record.sha256);
    return approved;
  }
  return oxv::fail(fmt::format("market MCP plugin {} entrypoint {} is not a signed file of the package",
                               manifest.module_id, manifest.entrypoint ? manifest.entrypoint->path : std::string()));
}

// What a loader closure keeps between calls. It holds the store's root path and not the store, so
// a loader does not depend on how long the store object lives.
struct MarketLoaderState {
  fsys::path root;
  PluginManifest declared;
  // The manifest as it stood when the loader was built. Each load compares the manifest on disk
  // with it.
  mm::AgentPackageManifest verified;
  // May be null: market_load then refuses MCP packages, while a builtin_native plugin returns
  // before the pointer is looked at.
  std::shared_ptr<mcp::manager::McpManager> mcp;
};

// Checks that the request, the disk and the captured state agree, then acts by plugin kind.
// Success without a disposer means there is nothing to shut down; for an MCP process the disposer
// disconnects the server connected here.
oxv::Result<std::optional<PluginDisposer>> market_load(const MarketLoaderState& state, const PluginManifest& plugin) {
  // A loader serves exactly one declaration. One built for version 1.0.0 of a module refuses
  // version 1.1.0 of the same module, so an update needs a new loader.
  if (!(plugin == state.declared)) {
    return oxv::fail(fmt::format("market loader for {}@{} cannot load {}@{}", state.declared.id, state.declared.version,
                                 plugin.id, plugin.version));
  }
  OXV_TRY(const mm::MarketModuleLocation location, mm::locate_market_module(state.root, plugin.id));
  OXV_TRY(const MarketPluginDeclaration declaration, load_market_plugin_declaration(location, plugin.version));
  if (!(declaration.manifest == plugin)) {
    return oxv::fail(fmt::format("market pack {}@{} declaration differs from disk metadata", plugin.id, plugin.version));
  }
  OXV_TRY(const mm::AgentPackageManifest current, load_verified_market_manifest(location, plugin.version));
  // Comparing the whole JSON form catches a change in any serialized field. A version folder
  // rewritten so that its receipt, declaration and manifest agree among themselves still fails if
  // its manifest is no longer the one captured.
  if (!(current.to_json_value() == state.verified.to_json_value())) {
    return oxv::fail(fmt::format("market pack {}@{} changed after signature verification", plugin.id, plugin.version));
  }
  // Only mcp_process goes past the switch. A native plugin has passed the same disk checks by now
  // but starts no process, hence the empty optional.
  switch (plugin.kind) {
    case PluginKind::builtin_native: return std::optional<PluginDisposer>();
    case PluginKind::wasi_component: return oxv::fail(fmt::format("market WASI plugin {} is not supported", plugin.id));
    case PluginKind::mcp_process: break;
  }
  // These refusals come before market_run_copy, so a package that cannot run leaves no run folder
  // behind.
  if (!state.mcp) return oxv::fail(fmt::format("market MCP plugin {} has no MCP runtime", plugin.id));
  if (!current.entrypoint) return oxv::fail(fmt::format("market MCP plugin {} has no process entrypoint", current.module_id));
  if (!current.entrypoint->secret_refs.empty()) {
    return oxv::fail(fmt::format("market MCP plugin {} uses unsupported unbound secret_refs", current.module_id));
  }
  // The server's tool entries are built from tools_add alone, so an empty list would connect a
  // server with no tools configured.
  if (!current.capability || current.capability->tools_add.empty()) {
    return oxv::fail(fmt::format("market MCP plugin {} declares no allowed tools", current.module_id));
  }
  OXV_TRY(const fsys::path version_dir, hydration_version_dir(location, current.version));
  OXV_TRY(const fsys::path run_dir, market_run_copy(state.root, current, version_dir));
  // Resolved against the copy and not the installed version, so the command, the working directory
  // and the approved entry all refer to the run folder.
  OXV_TRY(const fsys::path command, mm::resolve_market_package_file(run_dir, current.entrypoint->path));
  const auto config = market_mcp_server_config(current, command, run_dir);
  OXV_TRY(const mcp::runtime::ApprovedCommand entry, market_entry_identity(current, run_dir, command));
  auto connected = state.mcp->connect_market_plugin(plugin.id, config, declaration.receipt.sha256, entry);
  if (!connected) return oxv::fail(connected.error().to_string());
  // The disposer owns copies of the two ids and a share of the manager, so it still works after
  // the loader and its state are gone.
  PluginDisposer disposer = [owner = plugin.id, server = config.id, mcp = state.mcp]() -> oxv::Status {
    if (auto closed = mcp->disconnect_market_plugin(owner, server); !closed) return oxv::fail(closed.error().to_string());
    return {};
  };
  return std::optional<PluginDisposer>(std::move(disposer));
}

}  // namespace

// Reads the declaration of any installed version, not just the active one: the location supplies
// the module id and type, the argument supplies the version. The package files and the manifest
// are not looked at here.
oxv::Result<MarketPluginDeclaration> load_market_plugin_declaration(const mm::MarketModuleLocation& location,
                                                                    std::string_view version) {
  // The version becomes a path component below, so it is validated before it is joined to the
  // module directory.
  OXV_TRY_VOID(mm::validate_market_version(version));
  OXV_TRY(const fsys::path module_dir, hydration_resolve(location.module_dir));
  const fsys::path version_path = module_dir / std::string(version);
  {
    std::error_code ec;
    // Tested ahead of resolving, so that a missing version is reported by package and version. An
    // error from the file system counts as no directory.
    if (!fsys::is_directory(version_path, ec)) {
      return oxv::fail(fmt::format("market package {}@{} has no version directory", location.receipt.module_id, version));
    }
  }
  OXV_TRY(const fsys::path version_dir, hydration_resolve(version_path));
  OXV_TRY_VOID(mm::ensure_inside_market_root(module_dir, version_dir, "version directory"));
  // Takes the path as it was before resolving: version_dir is canonical, so a symbolic link at
  // this place would no longer show in it.
  OXV_TRY_VOID(mm::ensure_regular_directory(version_path, "version directory"));
  OXV_TRY(auto receipt, mm::read_market_metadata(version_dir, mm::kVersionReceiptFile, &mm::receipt_from_json_text));
  // The receipt must name the requested version, whatever location.receipt holds. With 1.2.0
  // active, a kept 1.1.0 can be loaded through the same location as long as its own receipt says
  // 1.1.0.
  OXV_TRY_VOID(mm::validate_market_receipt(receipt, location.receipt.module_id, location.package_type, version));
  OXV_TRY(auto manifest, mm::read_market_metadata(version_dir, mm::kPluginDeclarationFile, &hydration_plugin_from_text));
  if (manifest.id != receipt.module_id || manifest.version != receipt.version) {
    return oxv::fail(
        fmt::format("market plugin declaration identity mismatch for {}@{}", receipt.module_id, receipt.version));
  }
  return MarketPluginDeclaration{std::move(receipt), std::move(manifest)};
}

// Builds a chain of agreement: the receipt vouches for the manifest's identity, the manifest for
// the package files, and the converted manifest for the v2 declaration. A break at any link fails
// the call.
oxv::Result<mm::AgentPackageManifest> load_verified_market_manifest(const mm::MarketModuleLocation& location,
                                                                    std::string_view version) {
  OXV_TRY(const MarketPluginDeclaration declaration, load_market_plugin_declaration(location, version));
  const auto& receipt = declaration.receipt;
  OXV_TRY(const fsys::path version_dir, hydration_version_dir(location, version));
  OXV_TRY(auto manifest, mm::read_market_metadata(version_dir, mm::kPackageManifestFile, &mm::manifest_from_json_text));
  if (manifest.module_id != receipt.module_id ||
      mm::package_type_name(manifest.package_type) != receipt.package_type || manifest.version != receipt.version ||
      !mm::market_digest_equal(manifest.sha256, receipt.sha256) ||
      manifest.distribution != mm::ModuleDistribution::kMarket) {
    return oxv::fail(
        fmt::format("market v1 manifest identity mismatch for {}@{}", location.receipt.module_id, version));
  }
  // Runs after the identity check, so the file list being used already belongs to the manifest
  // that the receipt describes.
  OXV_TRY_VOID(mm::verify_market_package_files(manifest, version_dir, true));
  // The declaration on disk must equal what the manifest converts to, so an edit to the
  // declaration file alone is refused.
  if (!(host_plugins::v1_to_v2_plugin_manifest(manifest) == declaration.manifest)) {
    return oxv::fail(fmt::format("market v2 declaration for {}@{} does not match its signed v1 manifest",
                                 location.receipt.module_id, version));
  }
  return manifest;
}

// The result has 27 characters however long the module id is. The version plays no part, so the
// server id stays the same across updates of a module.
std::string market_mcp_server_id(std::string_view module_id) {
  return "market-" + oxv::crypto::sha256_hex(module_id).substr(0, 20);
}

mcp::config::McpStdioServerConfig market_mcp_server_config(const mm::AgentPackageManifest& manifest,
                                                           const fsys::path& command, const fsys::path& version_dir) {
  namespace cfg = mcp::config;
  cfg::McpStdioServerConfig config;
  config.id = market_mcp_server_id(manifest.module_id);
  config.transport = cfg::McpTransport::stdio;
  config.command = command.string();
  // Without an entrypoint the arguments stay empty; market_load refuses such a package before it
  // gets here.
  if (manifest.entrypoint) config.args = manifest.entrypoint->args;
  config.cwd = version_dir.string();
  config.startup = cfg::McpStartupMode::eager;
  // Ask is set for the server here and for each tool below, so the package has no say in its
  // approval policy.
  config.approval = cfg::McpApprovalPolicy::ask;
  config.timeouts = {15000, 120000, 3000};
  config.environment.inherit = {"PATH", "PATHEXT", "SYSTEMROOT", "WINDIR", "TEMP", "TMP", "TMPDIR", "LANG"};
  // The set drops duplicates and fixes the order: tools_add of "read", "list", "read" gives two
  // entries, "list" and then "read".
  std::set<std::string> tools;
  if (manifest.capability) tools.insert(manifest.capability->tools_add.begin(), manifest.capability->tools_add.end());
  for (const auto& tool : tools) config.tools.push_back({tool, cfg::McpApprovalPolicy::ask});
  return config;
}

oxv::Result<PluginLoader> build_market_plugin_loader(const mm::ModuleStore& store, const PluginManifest& declared,
                                                     const mm::AgentPackageManifest& verified,
                                                     std::shared_ptr<mcp::manager::McpManager> mcp) {
  // Checked while building, because market_load later compares the disk with both values
  // separately and could not succeed if they disagreed.
  if (!(host_plugins::v1_to_v2_plugin_manifest(verified) == declared)) {
    return oxv::fail(fmt::format("verified market manifest for {}@{} differs from its v2 declaration",
                                 verified.module_id, verified.version));
  }
  // Both manifests are copied into the state, so the caller may move or drop its own afterwards.
  // Nothing is read from disk or connected until the loader is called, and copies of the loader
  // share this state.
  auto state = std::make_shared<const MarketLoaderState>(MarketLoaderState{store.root(), declared, verified, std::move(mcp)});
  return PluginLoader([state](const PluginManifest& plugin) { return market_load(*state, plugin); });
}

oxv::Result<MarketPluginActivation> load_market_plugin_activation(const mm::ModuleStore& store,
                                                                  std::string_view module_id,
                                                                  const mm::InstalledModuleReceipt& receipt,
                                                                  std::shared_ptr<mcp::manager::McpManager> mcp) {
  OXV_TRY(const mm::MarketModuleLocation location, mm::locate_market_module(store.root(), module_id));
  OXV_TRY(MarketPluginDeclaration declaration, load_market_plugin_declaration(location, receipt.version));
  // This call reads the declaration a second time for itself. If the file changed between the two
  // reads, build_market_plugin_loader notices, since it compares the first declaration with this
  // manifest.
  OXV_TRY(const mm::AgentPackageManifest verified, load_verified_market_manifest(location, receipt.version));
  // load_verified_market_manifest does not check the signature, so it is checked here before a
  // loader exists.
  OXV_TRY_VOID(mm::verify_agent_manifest_signature(verified));
  OXV_TRY(PluginLoader loader, build_market_plugin_loader(store, declaration.manifest, verified, std::move(mcp)));
  // Moving the manifest out is possible only now that the loader holds its own copy.
  return MarketPluginActivation{std::move(declaration.manifest), std::move(loader)};
}

oxv::Result<std::vector<std::string>> hydrate_market_plugins(const mm::ModuleStore& store, PluginRuntime& runtime) {
  OXV_TRY(auto guard, store.lock());
  // Nothing found on disk stops the start-up: what cannot be recovered or loaded is left out, noted for
  // module health and told on standard error, and every other module is hydrated.
  auto leave_out = [&](const std::string& id, const std::string& cause) {
    std::fputs(fmt::format("market package {} left out at start-up: {}\n", id, cause).c_str(), stderr);
    store.note_market_module_left_out(id, cause);
  };
  // A failed recovery is kept and not returned: it is consulted for each module below, and only
  // those with a leftover transaction file suffer from it.
  const oxv::Status recovered = mm::recover_market_transactions(store.root());
  if (!recovered) std::fputs(fmt::format("market recovery incomplete: {}\n", recovered.error()).c_str(), stderr);
  auto listed = mm::list_market_module_ids(store.root());
  // Even a failed listing counts as success with no plugins, so the host starts without market
  // modules.
  if (!listed) {
    std::fputs(fmt::format("market packages left out at start-up: {}\n", listed.error()).c_str(), stderr);
    return std::vector<std::string>{};
  }
  const auto mcp = runtime.mcp_manager();
  std::vector<std::string> ids;
  std::vector<std::pair<PluginManifest, PluginLoader>> batch;
  for (const auto& id : *listed) {
    // The lambda gives OXV_TRY a scope of its own: a failure ends the work on this module and not
    // the whole hydration.
    auto loaded = [&]() -> oxv::Result<std::pair<PluginManifest, PluginLoader>> {
      OXV_TRY(const mm::MarketModuleLocation location, mm::locate_market_module(store.root(), id));
      // A transaction that recovery could not finish leaves the module out until it is repaired.
      std::error_code ec;
      if (!recovered && fsys::exists(fsys::symlink_status(location.module_dir / mm::kTransactionFile, ec))) {
        return oxv::fail(recovered.error());
      }
      const auto& active = location.receipt;
      OXV_TRY(MarketPluginDeclaration declaration, load_market_plugin_declaration(location, active.version));
      // The whole receipts are compared, not just the versions, so a different digest or install
      // time also leaves the module out.
      if (!(declaration.receipt == active)) {
        return oxv::fail(
            fmt::format("active market receipt differs from version receipt for {}@{}", active.module_id, active.version));
      }
      OXV_TRY(const mm::AgentPackageManifest verified, load_verified_market_manifest(location, active.version));
      OXV_TRY_VOID(mm::verify_agent_manifest_signature(verified));
      OXV_TRY(PluginLoader loader, build_market_plugin_loader(store, declaration.manifest, verified, mcp));
      return std::pair{std::move(declaration.manifest), std::move(loader)};
    }();
    if (!loaded) {
      leave_out(id, loaded.error());
      continue;
    }
    // ids and batch grow together, so index i names the same module in both; the fallback loop
    // relies on that.
    ids.push_back(id);
    batch.push_back(std::move(*loaded));
  }
  // Copied before the move below empties the batch, since the fallback needs every manifest and
  // loader again.
  const auto single = batch;
  if (runtime.install_batch(std::move(batch))) return ids;
  // One plugin that fails to load (its files changed since the check, its server does not start) fails
  // the batch as a whole; then each joins on its own.
  std::vector<std::string> installed;
  // With modules a, b and c where b's server does not start, the batch fails, then a and c are
  // installed singly, b is noted as left out, and the result is a and c.
  for (size_t i = 0; i < single.size(); ++i) {
    if (auto added = runtime.install(single[i].first, single[i].second); !added) {
      leave_out(ids[i], added.error());
      continue;
    }
    installed.push_back(ids[i]);
  }
  return installed;
}

}  // namespace plugin_runtime
