/*
 * Installs one market package through numbered steps and keeps disk and runtime in agreement with
 * the help of a transaction marker. The archive is checked, unpacked into a stage directory, given
 * its metadata files and renamed to the version directory; then the active receipt is switched and
 * the runtime loads the plugin. From extraction up to the rename a failure removes the stage.
 * After the rename a failure is compensated, unless the runtime itself cannot be rolled back, and
 * once the commit is written, cleanup problems are only printed. The supervisor entry point
 * downloads the archive before it locks the runtime.
 */
#include "plugin_runtime/market_install.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "common/crypto.h"
#include "common/file_lock.h"
#include "common/fs.h"
#include "common/text.h"
#include "mcp/manager.h"
#include "module_market/manifest_signature.h"
#include "module_market/market_archive.h"
#include "module_market/market_lookup.h"
#include "module_market/market_package_files.h"
#include "module_market/market_recovery.h"
#include "module_market/store.h"
#include "plugin_runtime/host_plugins.h"
#include "plugin_runtime/market_hydration.h"

namespace plugin_runtime {

namespace fsys = std::filesystem;
namespace mm = module_market;

namespace {

// Guards the hook returned by install_hook; every access takes it.
std::mutex& install_hook_mutex() {
  static std::mutex mutex;
  return mutex;
}

// One hook for the whole process, created empty on first use. Hold install_hook_mutex while using
// the reference.
MarketInstallStepHook& install_hook() {
  static MarketInstallStepHook hook;
  return hook;
}

// The hook is copied under the mutex and called after it is released, so a hook may itself call
// set_market_install_step_hook without locking the mutex twice. An empty hook is skipped.
void install_after_step(int step) {
  MarketInstallStepHook hook;
  {
    std::lock_guard lock(install_hook_mutex());
    hook = install_hook();
  }
  if (hook) hook(step);
}

// Creates one link of the directory chain below its canonical parent and checks it; the canonical path.
oxv::Result<fsys::path> install_chain_link(const fsys::path& parent_canonical, const fsys::path& path,
                                           std::string_view create_label, std::string_view label) {
  std::error_code ec;
  // An existing directory is not an error, so the second package of a type passes through the same
  // links as the first.
  fsys::create_directories(path, ec);
  if (ec) return oxv::fail(fmt::format("failed to create {} {}: {}", create_label, path.string(), ec.message()));
  auto canonical = oxv::fs::canonical(path);
  if (!canonical) return oxv::fail(fmt::format("failed to resolve {}: {}", path.string(), canonical.error()));
  // Containment is tested on the resolved path, while the next check takes the path as given,
  // where a symbolic link is still visible.
  OXV_TRY_VOID(mm::ensure_inside_market_root(parent_canonical, *canonical, label));
  OXV_TRY_VOID(mm::ensure_regular_directory(path, label));
  return *canonical;
}

// Looks at the entry itself and does not follow links, so a dangling symbolic link counts as
// existing and blocks the name.
bool install_exists(const fsys::path& path) {
  std::error_code ec;
  return fsys::exists(fsys::symlink_status(path, ec));
}

// Keeps the original failure as the main message and hands the cleanup result to
// with_cleanup_error, so a failed cleanup does not replace the cause.
std::string install_clean_stage(std::string primary, std::string_view label, const fsys::path& stage,
                                const fsys::path& module_dir) {
  return mm::with_cleanup_error(std::move(primary), label, mm::remove_stage_and_empty_module_dir(stage, module_dir));
}

}  // namespace

// A running install reads the hook anew at each step, so a change applies from its next step on.
void set_market_install_step_hook(MarketInstallStepHook hook) {
  std::lock_guard lock(install_hook_mutex());
  install_hook() = std::move(hook);
}

// Keeps keep_version and the most recently installed other version, and removes the rest. With
// 1.0.0, 1.1.0 and 1.2.0 installed in that order and 1.2.0 kept, the candidates are 1.1.0 and
// 1.0.0, and only 1.0.0 goes.
oxv::Status prune_market_versions(const fsys::path& module_dir, std::string_view keep_version) {
  struct Candidate {
    uint64_t installed_at;
    fsys::path path;
  };
  std::vector<Candidate> candidates;
  std::error_code ec;
  fsys::directory_iterator it(module_dir, ec);
  if (ec) return oxv::fail(ec.message());
  for (; it != fsys::directory_iterator(); it.increment(ec)) {
    const fsys::path path = it->path();
    // A separate error code for the type lookups, so they cannot overwrite the iteration error
    // that is tested after the loop.
    std::error_code type_ec;
    if (!fsys::is_directory(fsys::symlink_status(path, type_ec))) continue;
    const std::string name = path.filename().string();
    if (!oxv::text::is_valid_utf8(name)) return oxv::fail("market version directory is not valid UTF-8");
    // Stage directories start with a dot, so they are never taken for versions here.
    if (name == keep_version || name.starts_with('.')) continue;
    const fsys::path receipt_path = path / mm::kVersionReceiptFile;
    if (!fsys::is_regular_file(fsys::symlink_status(receipt_path, type_ec))) continue;
    auto bytes = oxv::fs::read_regular_file(receipt_path);
    if (!bytes) return oxv::fail(bytes.error().cause);
    auto receipt = mm::receipt_from_json_text(*bytes);
    // An unreadable or invalid receipt ends the call during the scan, before any directory has
    // been removed.
    if (!receipt) return oxv::fail(fmt::format("invalid market receipt {}: {}", receipt_path.string(), receipt.error()));
    // A directory whose receipt names another version is left alone: it neither counts as the kept
    // version nor gets removed.
    if (receipt->version != name) continue;
    candidates.push_back({receipt->installed_at, path});
  }
  if (ec) return oxv::fail(ec.message());
  // Newest first; versions with the same install time stay in the order in which the directory
  // listed them.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.installed_at > b.installed_at; });
  // Starts at 1 because index 0 is the newest of the old versions, the one kept for rollback. With
  // no candidates or just one, nothing is removed.
  for (size_t i = 1; i < candidates.size(); ++i) {
    OXV_TRY_VOID(mm::remove_stale_market_dir(module_dir, candidates[i].path, "old market version"));
  }
  return {};
}

// The caller must hold the runtime for the whole call. The order of the steps carries the
// guarantees: what can be refused is refused before the rename, and the runtime changes only after
// the disk state it loads from is in place.
oxv::Result<mm::InstalledModuleReceipt> install_market_package(const mm::ModuleStore& store,
                                                               const mm::AgentPackageManifest& manifest,
                                                               std::string_view archive, PluginRuntime& runtime) {
  // 1. The store stays locked to the end.
  OXV_TRY(auto guard, store.lock());
  install_after_step(1);
  // 3. and 4. come first, so that a refused package writes nothing, not even the module's lock file.
  if (!mm::market_digest_equal(oxv::crypto::sha256_hex(archive), manifest.sha256)) {
    return oxv::fail(fmt::format("market package checksum mismatch for {}@{}", manifest.module_id, manifest.version));
  }
  // The id and the version become directory names further down, so both are validated before any
  // path is built from them.
  OXV_TRY_VOID(mm::validate_market_module_id(manifest.module_id));
  OXV_TRY_VOID(mm::validate_market_version(manifest.version));
  // Another process on the same home must not see this install half done and undo it: the module's
  // lock across processes is held to the end as well.
  OXV_TRY(const oxv::fs::FileLock module_lock, mm::lock_market_module(store.root(), manifest.module_id));
  // 2.
  OXV_TRY_VOID(mm::recover_market_transactions(store.root(), manifest.module_id));
  // Steps 3 and 4 have already run above; their hooks are reported here so that an observer still
  // sees the numbers in order.
  install_after_step(2);
  install_after_step(3);
  install_after_step(4);
  // 5. The directory chain, each link real and inside its parent.
  const fsys::path root = store.root();
  {
    std::error_code ec;
    // The root has to exist before it can be resolved, and on a first install it may not.
    fsys::create_directories(root, ec);
    if (ec) return oxv::fail(fmt::format("failed to create market store {}: {}", root.string(), ec.message()));
  }
  auto root_canonical = oxv::fs::canonical(root);
  if (!root_canonical) return oxv::fail(fmt::format("failed to resolve {}: {}", root.string(), root_canonical.error()));
  const fsys::path market = root / "market";
  // Each call returns the canonical path that the next one uses as parent: root, then market, then
  // the package type, then the module.
  OXV_TRY(const fsys::path market_canonical, install_chain_link(*root_canonical, market, "market root", "market root"));
  const fsys::path type_dir = market / std::string(mm::package_type_name(manifest.package_type));
  OXV_TRY(const fsys::path type_canonical,
          install_chain_link(market_canonical, type_dir, "market package root", "package type root"));
  OXV_TRY(const fsys::path module_dir, install_chain_link(type_canonical, type_dir / manifest.module_id,
                                                          "market module directory", "module directory"));
  install_after_step(5);
  // The marker records a transaction under way, the active receipt names the version in use, and
  // the version directory holds its files.
  const fsys::path marker_path = module_dir / mm::kTransactionFile;
  const fsys::path active_path = module_dir / mm::kActiveReceiptFile;
  const fsys::path version_dir = module_dir / manifest.version;
  // 6.
  if (install_exists(marker_path)) {
    return oxv::fail(fmt::format("market package {} has an unfinished transaction; restart recovery is required",
                                 manifest.module_id));
  }
  install_after_step(6);
  // 7. The active version and versions kept for rollback are never overwritten.
  if (install_exists(version_dir)) {
    return oxv::fail(fmt::format("market package {}@{} already has an installed version directory", manifest.module_id,
                                 manifest.version));
  }
  install_after_step(7);
  // 8.
  const fsys::path stage =
      module_dir / fmt::format(".{}{}{}-{}", manifest.version, mm::kInstallStageMarker, ::getpid(), mm::next_market_name_counter());
  {
    std::error_code ec;
    // The stage sits next to the version directories, so step 14 is a rename within one directory.
    // The process id and the counter in its name keep two attempts at the same version apart.
    fsys::create_directories(stage, ec);
    if (ec) return oxv::fail(fmt::format("failed to create market stage {}: {}", stage.string(), ec.message()));
  }
  install_after_step(8);
  // 9.
  if (auto extracted = mm::extract_market_archive(stage, archive); !extracted) {
    return oxv::fail(
        install_clean_stage(extracted.error(), "remove failed market stage and empty module directory", stage, module_dir));
  }
  install_after_step(9);
  // 10.
  if (auto verified = mm::verify_market_package_files(manifest, stage, false); !verified) {
    // The stage holds only what the archive brought, hence the false above; version directories,
    // which also hold the metadata files, are checked with true.
    return oxv::fail(
        install_clean_stage(verified.error(), "remove invalid market stage and empty module directory", stage, module_dir));
  }
  install_after_step(10);
  // 11.
  const PluginManifest plugin = host_plugins::v1_to_v2_plugin_manifest(manifest);
  // Asks the runtime and not the disk, as the two can differ: a module left out at start-up may
  // have an active receipt but no registered plugin, and then needs install and not update. Read
  // now, because step 18 changes the answer.
  const bool existed = runtime.registry().declarations().contains(plugin.id);
  const auto mcp = runtime.mcp_manager();
  mm::InstalledModuleReceipt receipt;
  receipt.schema_version = "1.0.0";
  receipt.module_id = manifest.module_id;
  receipt.package_type = std::string(mm::package_type_name(manifest.package_type));
  receipt.version = manifest.version;
  receipt.sha256 = manifest.sha256;
  receipt.source = "market";
  receipt.installed_at = mm::now_ms();
  // Reuses the value and does not read the clock again, so a new receipt has equal times.
  receipt.last_used_at = receipt.installed_at;
  install_after_step(11);
  // 12.
  for (const auto& [name, value] : {std::pair<std::string_view, oxv::Json>{mm::kVersionReceiptFile, receipt.to_json_value()},
                                    {mm::kPluginDeclarationFile, plugin.to_json()},
                                    {mm::kPackageManifestFile, manifest.to_json_value()}}) {
    // Written into the stage, so the rename publishes the metadata together with the package files
    // and no version directory appears without them.
    if (auto written = mm::write_json_atomic(stage / std::string(name), value); !written) {
      return oxv::fail(install_clean_stage(written.error(), "remove market metadata stage and empty module directory",
                                           stage, module_dir));
    }
  }
  install_after_step(12);
  // 13. The version active now must still verify, or nothing is switched away from it.
  std::optional<mm::InstalledModuleReceipt> previous;
  {
    std::error_code ec;
    // No active receipt means a first install: previous stays empty, and a later rollback removes
    // the plugin and does not restore one.
    if (fsys::is_regular_file(fsys::symlink_status(active_path, ec))) {
      auto checked = [&]() -> oxv::Result<mm::InstalledModuleReceipt> {
        OXV_TRY(auto active, mm::read_market_metadata(module_dir, mm::kActiveReceiptFile, &mm::receipt_from_json_text));
        // The active version is not known in advance, so no version is demanded; the id and the
        // type must still match.
        OXV_TRY_VOID(mm::validate_market_receipt(active, manifest.module_id, manifest.package_type, std::nullopt));
        OXV_TRY(const auto location, mm::locate_market_module(root, manifest.module_id));
        OXV_TRY(const auto current, load_verified_market_manifest(location, active.version));
        OXV_TRY_VOID(mm::verify_agent_manifest_signature(current));
        return active;
      }();
      if (!checked) {
        return oxv::fail(
            install_clean_stage(checked.error(), "remove market stage and empty module directory", stage, module_dir));
      }
      previous = std::move(*checked);
    }
  }
  install_after_step(13);
  // 14. Activation: the complete stage becomes the version directory, its files on disk before the
  // rename publishes them.
  if (auto synced = oxv::fs::sync_tree(stage); !synced) {
    return oxv::fail(install_clean_stage(synced.error(), "remove failed market stage and empty module directory", stage,
                                         module_dir));
  }
  {
    std::error_code ec;
    fsys::rename(stage, version_dir, ec);
    // The stage still exists when the rename fails, so stage cleanup is enough here.
    if (ec) {
      return oxv::fail(install_clean_stage(
          fmt::format("failed to activate market package {}: {}", version_dir.string(), ec.message()),
          "remove failed market stage and empty module directory", stage, module_dir));
    }
  }
  install_after_step(14);
  // From here on the stage has become the version directory, so failures are undone through this
  // helper. It is given previous, which says whether there is an earlier receipt to go back to.
  auto compensate = [&](std::string primary) {
    return mm::with_compensation_errors(
        std::move(primary), mm::compensate_market_install(active_path, previous, version_dir, marker_path, module_dir));
  };
  // The marker is written uncommitted and before the active receipt is switched. If the process
  // stops in between, recovery finds both the new and the previous receipt in it.
  mm::MarketInstallTransaction transaction{"1.0.0", false, receipt, previous};
  // 15.
  if (auto written = mm::write_json_atomic(marker_path, transaction.to_json_value()); !written) {
    return oxv::fail(compensate(written.error()));
  }
  install_after_step(15);
  // 16.
  if (auto written = mm::write_json_atomic(active_path, receipt.to_json_value()); !written) {
    return oxv::fail(compensate(written.error()));
  }
  install_after_step(16);
  // 17.
  auto loader = build_market_plugin_loader(store, plugin, manifest, mcp);
  // The loader reads the module back from disk when the runtime calls it, which is why the version
  // directory and the active receipt come before step 18.
  if (!loader) return oxv::fail(compensate(loader.error()));
  install_after_step(17);
  // 18.
  if (auto changed = existed ? runtime.update(plugin, *loader) : runtime.install(plugin, *loader); !changed) {
    return oxv::fail(compensate(changed.error()));
  }
  install_after_step(18);
  // 19. The commit; when it cannot be written the runtime goes back first.
  transaction.committed = true;
  // Replaces the marker with the same transaction, now committed. Up to this write a failure
  // undoes the install; after it the new version stands.
  if (auto committed = mm::write_json_atomic(marker_path, transaction.to_json_value()); !committed) {
    // The runtime goes back before the disk is compensated, since the new plugin may still be
    // using what compensation takes away.
    const oxv::Status rolled_back = [&]() -> oxv::Status {
      if (!previous) return runtime.remove(plugin.id);
      // Loads the old version by its own receipt, which works although the active receipt on disk
      // still names the new one.
      OXV_TRY(auto activation, load_market_plugin_activation(store, plugin.id, *previous, mcp));
      return runtime.update(std::move(activation.manifest), std::move(activation.loader));
    }();
    // Compensation is skipped here, so the marker and the new version directory stay in place for
    // recovery to work from.
    if (!rolled_back) {
      return oxv::fail(fmt::format("{}; rollback market kernel failed: {}; pending transaction retained for restart recovery",
                                   committed.error(), rolled_back.error()));
    }
    return oxv::fail(compensate(committed.error()));
  }
  install_after_step(19);
  // 20.
  {
    std::error_code ec;
    // A marker left behind already says committed, so a failed removal is printed and the install
    // still succeeds.
    fsys::remove(marker_path, ec);
    if (ec) {
      std::fputs(fmt::format("market package {}@{} committed; transaction marker cleanup deferred: {}\n",
                             manifest.module_id, manifest.version, ec.message())
                     .c_str(),
                 stderr);
    }
  }
  install_after_step(20);
  // 21.
  if (auto pruned = prune_market_versions(module_dir, manifest.version); !pruned) {
    // The new version is already in use, so an old version that cannot be removed does not turn
    // the install into a failure.
    std::fputs(fmt::format("market package {} old-version cleanup deferred: {}\n", manifest.module_id, pruned.error()).c_str(),
               stderr);
  }
  install_after_step(21);
  // Reached only on success, so a failed attempt keeps the earlier note for module health.
  store.clear_market_module_left_out(manifest.module_id);
  return receipt;
}

// Looks up the entry, downloads, then installs. An unknown entry costs no download, and a failed
// download never touches the runtime.
oxv::Result<mm::InstalledModuleReceipt> market_pack_install_with_supervisor(
    const mm::ModuleStore& store, std::string_view module_id, std::string_view version, const std::string& archive_url,
    const SharedPluginRuntime& runtime, const mm::MarketDownloadLimits& limits) {
  OXV_TRY(const mm::AgentPackageManifest entry, mm::market_install_entry(module_id, version, archive_url));
  OXV_TRY(const std::string archive, mm::download_market_archive(archive_url, limits));
  // Taken only after the download, so a slow transfer does not block other users of the runtime.
  // The lock is then held until the install returns, as install_market_package requires.
  auto locked = runtime->lock();
  if (!locked) return oxv::fail(std::string(kPluginRuntimePoisoned));
  return install_market_package(store, entry, archive, **locked);
}

}  // namespace plugin_runtime
