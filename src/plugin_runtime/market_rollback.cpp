/*
 * Switches an installed market module back to another installed version, or removes it with its
 * versions, keeping the runtime and the disk in step. Both operations take the store lock and then
 * the module's lock, let recovery deal with leftovers of interrupted transactions, and load and
 * verify what they need before their first change. Rollback updates the runtime and then
 * overwrites the active receipt. Uninstall renames the folder to a tombstone, removes the plugin
 * and then deletes the tombstone, so the module's path is gone in one step. When a later step
 * fails, the earlier ones are undone in reverse, and failures of the undoing are joined to the
 * returned error.
 */
#include "plugin_runtime/market_rollback.h"

#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "common/file_lock.h"
#include "common/fs.h"
#include "common/text.h"
#include "module_market/manifest_signature.h"
#include "module_market/market_lookup.h"
#include "module_market/market_records.h"
#include "module_market/market_recovery.h"
#include "module_market/official_catalog.h"
#include "module_market/store.h"
#include "plugin_runtime/market_hydration.h"

namespace plugin_runtime {

namespace fsys = std::filesystem;
namespace mm = module_market;

namespace {

// Guards the step hook. Mutex and hook are function-local statics, so each is built at first use,
// whatever the order in which static objects are initialised.
std::mutex& rollback_hook_mutex() {
  static std::mutex mutex;
  return mutex;
}

MarketUninstallStepHook& rollback_uninstall_hook() {
  static MarketUninstallStepHook hook;
  return hook;
}

// Copies the hook under the mutex and calls the copy after releasing it, so a hook may itself call
// set_market_uninstall_step_hook without deadlocking. With no hook set, the step passes silently.
void uninstall_after_step(int step) {
  MarketUninstallStepHook hook;
  {
    std::lock_guard lock(rollback_hook_mutex());
    hook = rollback_uninstall_hook();
  }
  if (hook) hook(step);
}

// The steps both operations begin with, the store lock already held: recovery, the built-in refusal,
// the module's location.
oxv::Result<mm::MarketModuleLocation> rollback_locate(const mm::ModuleStore& store, std::string_view module_id,
                                                      std::string_view built_in_text) {
  // Recovery comes before the lookup, so that the location and active receipt are read only after
  // leftovers of an interrupted transaction have been dealt with.
  OXV_TRY_VOID(mm::recover_market_transactions(store.root(), module_id));
  // Only a catalog entry marked built-in is refused; a module the catalog does not know goes on to
  // the lookup.
  if (auto entry = mm::official_manifest(module_id); entry && entry->distribution == mm::ModuleDistribution::kBuiltIn) {
    return oxv::fail(std::string(built_in_text));
  }
  return mm::locate_market_module(store.root(), module_id);
}

// The folder of a module that may be unreadable as a module: the located one, else the one real folder
// named after the id in a package type folder; without one, the lookup's error.
oxv::Result<fsys::path> rollback_damaged_module_dir(const mm::ModuleStore& store, std::string_view module_id) {
  // A successful lookup settles it; the search by name below is for folders the lookup cannot
  // read.
  auto location = mm::locate_market_module(store.root(), module_id);
  if (location) return location->module_dir;
  std::vector<fsys::path> found;
  for (const mm::MarketPackageType type : mm::kMarketPackageTypes) {
    const fsys::path type_dir = store.root() / "market" / std::string(mm::package_type_name(type));
    const fsys::path candidate = type_dir / std::string(module_id);
    std::error_code ec;
    // symlink_status does not follow links, so a link standing in for the type folder or the
    // module folder is skipped. A missing or unreadable path also counts as no directory, which is
    // why ec is not looked at.
    if (!fsys::is_directory(fsys::symlink_status(type_dir, ec)) ||
        !fsys::is_directory(fsys::symlink_status(candidate, ec)) || mm::is_market_skill_folder(type, candidate)) {
      continue;
    }
    auto type_canonical = oxv::fs::canonical(type_dir);
    auto canonical = oxv::fs::canonical(candidate);
    if (!type_canonical || !canonical) continue;
    // The resolved path has to lie inside the resolved type folder, because the caller deletes
    // what is returned here.
    if (!mm::ensure_inside_market_root(*type_canonical, *canonical, "module directory")) continue;
    found.push_back(*canonical);
  }
  // Exactly one match is accepted. With none there is nothing to delete, and with two, such as the
  // same id under two package types, the choice would be a guess; both cases return the error of
  // the first lookup.
  if (found.size() != 1) return oxv::fail(location.error());
  return found.front();
}

// Moves the module folder aside under a tombstone name beside it, the first step of an uninstall; the
// tombstone's path.
oxv::Result<fsys::path> rollback_move_aside(const fsys::path& module_dir, std::string_view module_id) {
  // A filesystem root is its own parent, so it would pass the first test alone; the tombstone
  // needs a real parent folder to stand in.
  if (!module_dir.has_parent_path() || module_dir.parent_path() == module_dir) {
    return oxv::fail("market module directory has no package root");
  }
  // The tombstone stays in the same parent folder, so moving there is a plain rename and no copy.
  // For id "notes", process 812 and counter 3 the name is ".notes", the marker, then "812-3";
  // process id and counter keep separate attempts apart.
  const fsys::path tombstone =
      module_dir.parent_path() / fmt::format(".{}{}{}-{}", module_id, mm::kUninstallTombstoneMarker, ::getpid(),
                                             mm::next_market_name_counter());
  std::error_code ec;
  fsys::rename(module_dir, tombstone, ec);
  if (ec) return oxv::fail(fmt::format("failed to stage market module {} for uninstall: {}", module_id, ec.message()));
  return tombstone;
}

// Moves the module folder aside under a tombstone name and deletes it; when deleting fails the folder
// is put back.
oxv::Status rollback_delete_module_dir(const fsys::path& module_dir, std::string_view module_id) {
  OXV_TRY(const fsys::path tombstone, rollback_move_aside(module_dir, module_id));
  const auto deleted = oxv::fs::remove_all(tombstone);
  if (deleted) return {};
  std::vector<std::string> errors;
  // The restore is tried once. If it fails too, the folder stays under its tombstone name and the
  // error carries both messages.
  std::error_code restore_ec;
  fsys::rename(tombstone, module_dir, restore_ec);
  if (restore_ec) errors.push_back(fmt::format("restore market module directory failed: {}", restore_ec.message()));
  return oxv::fail(mm::with_compensation_errors(
      fmt::format("failed to delete market module {}: {}", module_id, deleted.error()), errors));
}

// One version loaded and checked the way it will run.
struct RollbackVersion {
  MarketPluginDeclaration declaration;
  mm::AgentPackageManifest manifest;
};

}  // namespace

oxv::Json ModuleRollbackResult::to_json_value() const {
  return {{"module_id", module_id}, {"from_version", from_version}, {"to_version", to_version}};
}

// Replaces the earlier hook; an empty one switches the calls off. Steps that have already copied
// the old hook still call that one.
void set_market_uninstall_step_hook(MarketUninstallStepHook hook) {
  std::lock_guard lock(rollback_hook_mutex());
  rollback_uninstall_hook() = std::move(hook);
}

oxv::Result<ModuleRollbackResult> rollback_market_module(const mm::ModuleStore& store, std::string_view module_id,
                                                         PluginRuntime& runtime) {
  // Lock order is store, then module, the same as in uninstall_market_module. Both are held until
  // the function returns, so the receipts read below still describe the disk when the active one
  // is overwritten.
  OXV_TRY(auto guard, store.lock());
  OXV_TRY_VOID(mm::validate_market_module_id(module_id));
  OXV_TRY(const oxv::fs::FileLock module_lock, mm::lock_market_module(store.root(), module_id));
  OXV_TRY(const mm::MarketModuleLocation location,
          rollback_locate(store, module_id, "built-in modules roll back with the desktop application"));
  const mm::InstalledModuleReceipt& active = location.receipt;
  const fsys::path active_path = location.module_dir / mm::kActiveReceiptFile;

  // Candidates: every version folder with a receipt, in listing order.
  std::vector<mm::InstalledModuleReceipt> candidates;
  {
    std::error_code ec;
    fsys::directory_iterator it(location.module_dir, ec);
    if (ec) return oxv::fail(ec.message());
    for (; it != fsys::directory_iterator(); it.increment(ec)) {
      const fsys::path path = it->path();
      std::error_code type_ec;
      if (!fsys::is_directory(path, type_ec)) continue;
      // A version folder without its receipt is passed over and is no candidate.
      if (!fsys::is_regular_file(path / mm::kVersionReceiptFile, type_ec)) continue;
      const std::string name = path.filename().string();
      if (!oxv::text::is_valid_utf8(name)) return oxv::fail("market version directory is not valid UTF-8");
      // One version folder that has a receipt but does not load ends the whole rollback, even if
      // it would not have been chosen; nothing has been switched by then.
      OXV_TRY(MarketPluginDeclaration declaration, load_market_plugin_declaration(location, name));
      candidates.push_back(std::move(declaration.receipt));
    }
    // A failed increment turns the iterator into the end iterator, so the loop stops as if
    // finished. Without this check a listing cut short would pass for a complete one.
    if (ec) return oxv::fail(ec.message());
  }
  // Candidates are all versions but the active one, and install time decides, not the version
  // number: if 1.0 was installed before 0.9, then 0.9 wins. The active version's own install time
  // is not compared, so with just 1.1 and 1.2 on disk a second rollback returns to 1.2. Equal
  // times keep listing order.
  std::erase_if(candidates, [&](const mm::InstalledModuleReceipt& c) { return c.version == active.version; });
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const auto& a, const auto& b) { return a.installed_at > b.installed_at; });
  if (candidates.empty()) return oxv::fail("no previous verified module version is available");
  const mm::InstalledModuleReceipt target = candidates.front();

  // Both versions verified before anything changes, each step first for the active one.
  OXV_TRY(MarketPluginDeclaration active_declaration, load_market_plugin_declaration(location, active.version));
  OXV_TRY(MarketPluginDeclaration target_declaration, load_market_plugin_declaration(location, target.version));
  OXV_TRY(const mm::AgentPackageManifest active_manifest, load_verified_market_manifest(location, active.version));
  OXV_TRY(const mm::AgentPackageManifest target_manifest, load_verified_market_manifest(location, target.version));
  OXV_TRY_VOID(mm::verify_agent_manifest_signature(active_manifest));
  OXV_TRY_VOID(mm::verify_agent_manifest_signature(target_manifest));
  const auto mcp = runtime.mcp_manager();
  OXV_TRY(PluginLoader target_loader,
          build_market_plugin_loader(store, target_declaration.manifest, target_manifest, mcp));
  // The active version's loader is needed only if the receipt cannot be written. Building it now
  // means that a failure to build it ends the rollback while the old version is still running.
  OXV_TRY(PluginLoader active_loader,
          build_market_plugin_loader(store, active_declaration.manifest, active_manifest, mcp));

  // The runtime first.
  const PluginManifest& target_plugin = target_declaration.manifest;
  // A state exists for active and draining plugins alike, and both are updated in place; a plugin
  // that is not loaded is installed instead.
  if (runtime.registry().state(target_plugin.id)) {
    OXV_TRY_VOID(runtime.update(target_plugin, target_loader));
  } else {
    OXV_TRY_VOID(runtime.install(target_plugin, target_loader));
  }
  // Then the disk: the target's receipt exactly as read.
  if (auto written = mm::write_json_atomic(active_path, target.to_json_value()); !written) {
    // The runtime already has the target while the disk still names the old version, so the old
    // one is put back. `restore` stays empty when that works; otherwise its text is added to the
    // write error.
    std::optional<std::string> restore;
    if (auto restored = runtime.update(active_declaration.manifest, active_loader); !restored) restore = restored.error();
    return oxv::fail(mm::with_cleanup_error(written.error(), "restore active kernel version", restore));
  }
  return ModuleRollbackResult{std::string(module_id), active.version, target.version};
}

oxv::Status uninstall_market_module(const mm::ModuleStore& store, std::string_view module_id, PluginRuntime& runtime) {
  OXV_TRY(auto guard, store.lock());
  OXV_TRY_VOID(mm::validate_market_module_id(module_id));
  OXV_TRY(const oxv::fs::FileLock module_lock, mm::lock_market_module(store.root(), module_id));
  constexpr std::string_view kBuiltIn = "built-in modules uninstall with the desktop application";
  // The test is for registration, not for being loaded: a registered plugin that is not running
  // still takes the full path below.
  if (!runtime.registry().declarations().contains(std::string(module_id))) {
    // Left out at start-up (or never loaded): nothing runs that could be put back, and its files may be
    // the damage the user repairs by uninstalling.
    OXV_TRY_VOID(mm::recover_market_transactions(store.root(), module_id));
    // The built-in refusal is repeated here because rollback_locate would also insist on a
    // readable module, which this branch cannot expect.
    if (auto entry = mm::official_manifest(module_id); entry && entry->distribution == mm::ModuleDistribution::kBuiltIn) {
      return oxv::fail(std::string(kBuiltIn));
    }
    OXV_TRY(const fsys::path module_dir, rollback_damaged_module_dir(store, module_id));
    OXV_TRY_VOID(rollback_delete_module_dir(module_dir, module_id));
    // Reached only after the folder is deleted; when deletion fails, the left-out record stays.
    store.clear_market_module_left_out(module_id);
    return {};
  }
  OXV_TRY(const mm::MarketModuleLocation location, rollback_locate(store, module_id, kBuiltIn));
  const mm::InstalledModuleReceipt& active = location.receipt;
  // Declaration, manifest and signature are checked although the module is going away, because a
  // failed deletion installs this same version again.
  OXV_TRY(const MarketPluginDeclaration declaration, load_market_plugin_declaration(location, active.version));
  OXV_TRY(const mm::AgentPackageManifest manifest, load_verified_market_manifest(location, active.version));
  OXV_TRY_VOID(mm::verify_agent_manifest_signature(manifest));
  // Serves only to put the plugin back when deleting fails.
  OXV_TRY(PluginLoader loader, build_market_plugin_loader(store, declaration.manifest, manifest, runtime.mcp_manager()));

  const fsys::path module_dir = location.module_dir;
  // The first change this operation makes itself; a failure up to here leaves the module's folder
  // and plugin as they were.
  OXV_TRY(const fsys::path tombstone, rollback_move_aside(module_dir, module_id));
  uninstall_after_step(1);

  if (auto removed = runtime.remove(declaration.manifest.id); !removed) {
    std::error_code ec;
    // The plugin could not be removed, so only the rename has to be undone. If that fails as well,
    // both errors are returned.
    fsys::rename(tombstone, module_dir, ec);
    if (ec) {
      return oxv::fail(mm::with_cleanup_error(removed.error(), "restore market module directory",
                                              fmt::format("failed to restore market module directory: {}", ec.message())));
    }
    return oxv::fail(removed.error());
  }
  uninstall_after_step(2);

  const auto deleted = oxv::fs::remove_all(tombstone);
  if (deleted) return {};
  // Undoing runs backwards: first the folder returns to its path, and only then is the plugin
  // installed again. If the rename fails, the install is skipped, since the module's folder is not
  // in its place.
  std::vector<std::string> errors;
  std::error_code restore_ec;
  fsys::rename(tombstone, module_dir, restore_ec);
  if (restore_ec) {
    errors.push_back(fmt::format("restore market module directory failed: {}", restore_ec.message()));
  } else if (auto reinstalled = runtime.install(declaration.manifest, loader); !reinstalled) {
    errors.push_back(fmt::format("restore market kernel declaration failed: {}", reinstalled.error()));
  }
  return oxv::fail(mm::with_compensation_errors(
      fmt::format("failed to delete market module {}: {}", module_id, deleted.error()), errors));
}

oxv::Result<ModuleRollbackResult> module_rollback_with_supervisor(const mm::ModuleStore& store,
                                                                  std::string_view module_id,
                                                                  const SharedPluginRuntime& runtime) {
  // The runtime lock is held in `locked` until the return, so it spans the store and module locks
  // taken inside; taking them in the opposite order elsewhere could deadlock.
  auto locked = runtime->lock();
  if (!locked) return oxv::fail(std::string(kPluginRuntimePoisoned));
  return rollback_market_module(store, module_id, **locked);
}

oxv::Status module_uninstall_with_supervisor(const mm::ModuleStore& store, std::string_view module_id,
                                             const SharedPluginRuntime& runtime) {
  // Same lock order as for rollback: runtime, store, module.
  auto locked = runtime->lock();
  if (!locked) return oxv::fail(std::string(kPluginRuntimePoisoned));
  return uninstall_market_module(store, module_id, **locked);
}

}  // namespace plugin_runtime
