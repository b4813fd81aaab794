/*
 * Walks the market tree from the store root through the package type folders down to the module
 * folders and undoes or finishes what an interrupted operation left there.
 * recover_market_transactions resolves each level, checks it against the one above, takes the
 * module's lock and hands the folder to recovery_examine_module. That function clears install
 * stages first and then settles the transaction marker. The marker is the state on disk that ties
 * the steps together: it goes last, so a pass cut short can start over and reach the same result.
 * Folder listings are completed before the entries found in them are removed.
 */
#include "module_market/market_recovery.h"

#include <system_error>

#include <fmt/format.h>

#include "common/fs.h"
#include "common/text.h"
#include "module_market/market_lookup.h"
#include "module_market/market_records.h"

namespace module_market {

namespace fsys = std::filesystem;

namespace {

// False for empty text, so a stage or tombstone name with a missing number, such as one ending in
// "812-", is not taken for a stale entry.
bool recovery_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The resolved path is what the containment checks compare, since a link in the middle of a path
// would otherwise hide where a folder really lies.
oxv::Result<fsys::path> recovery_resolve(const fsys::path& path) {
  auto resolved = oxv::fs::canonical(path);
  if (!resolved) return oxv::fail(fmt::format("failed to resolve {}: {}", path.string(), resolved.error()));
  return resolved;
}

// Looks at the entry itself without following a link, so a dangling link counts as present and
// goes on to the checks of the caller instead of being passed over as absent.
bool recovery_exists(const fsys::path& path) {
  std::error_code ec;
  return fsys::exists(fsys::symlink_status(path, ec));
}

// The version is left open in the validation, because the callers compare the whole receipt with
// the ones in the transaction afterwards.
oxv::Result<InstalledModuleReceipt> recovery_active_receipt(const fsys::path& module_dir, std::string_view name,
                                                            MarketPackageType type) {
  OXV_TRY(auto active, read_market_metadata(module_dir, kActiveReceiptFile, &receipt_from_json_text));
  OXV_TRY_VOID(validate_market_receipt(active, name, type, std::nullopt));
  return active;
}

// A version folder that neither "active.json" nor a marker names, in a module folder without either:
// a first install stopped between its activation and its marker. Only folders whose receipt is a
// market receipt of this module naming the folder itself are removed; anything else stays.
oxv::Status recovery_remove_unnamed_versions(const fsys::path& module_dir, const std::string& name,
                                             MarketPackageType type) {
  std::error_code ec;
  fsys::directory_iterator it(module_dir, ec);
  if (ec) return oxv::fail(fmt::format("failed to list {}: {}", module_dir.string(), ec.message()));
  // Candidates are collected first and removed after the loop, so the iterator never runs over a
  // folder that is changing under it.
  std::vector<fsys::path> versions;
  for (; it != fsys::directory_iterator(); it.increment(ec)) {
    const fsys::path path = it->path();
    const std::string version = path.filename().string();
    std::error_code type_ec;
    // Links are not followed here: a linked version folder is no candidate and stays.
    if (version.starts_with('.') || !fsys::is_directory(fsys::symlink_status(path, type_ec))) continue;
    if (!fsys::is_regular_file(fsys::symlink_status(path / kVersionReceiptFile, type_ec))) continue;
    auto receipt = read_market_metadata(path, kVersionReceiptFile, &receipt_from_json_text);
    // An unreadable or foreign receipt is no error, it only keeps the folder. Passing the folder
    // name as the version means that a folder "1.2.0" whose receipt says "1.3.0" stays as well.
    if (!receipt || !validate_market_receipt(*receipt, name, type, version)) continue;
    versions.push_back(path);
  }
  // A failed increment also ends the loop, so this check is what tells a complete listing from a
  // broken one. Nothing has been removed up to here.
  if (ec) return oxv::fail(ec.message());
  for (const auto& path : versions) {
    OXV_TRY(const fsys::path canonical, recovery_resolve(path));
    OXV_TRY_VOID(ensure_inside_market_root(module_dir, canonical, "version directory"));
    OXV_TRY_VOID(remove_market_dir_if_exists(canonical));
  }
  return {};
}

// Works in a fixed order: check the folder, clear install stages, then act on the marker. Without
// a marker only a folder lacking an active receipt is cleaned; a committed marker is dropped once
// the active receipt matches; a pending one is rolled back. The caller must hold the module's
// lock, since a stage of a running install has the same kind of name as a stale one.
oxv::Status recovery_examine_module(const fsys::path& type_canonical, const fsys::path& entry_path,
                                    const std::string& name, MarketPackageType type) {
  // A skill folder (linked in, or missing its active version) is the skills market's to repair.
  if (is_market_skill_folder(type, entry_path)) return {};
  OXV_TRY_VOID(validate_market_module_id(name));
  OXV_TRY(const fsys::path module_dir, recovery_resolve(entry_path));
  OXV_TRY_VOID(ensure_inside_market_root(type_canonical, module_dir, "module directory"));
  // Takes the unresolved path, because the resolved one no longer shows whether the entry itself
  // was a link.
  OXV_TRY_VOID(ensure_regular_directory(entry_path, "module directory"));
  {
    std::error_code ec;
    if (!fsys::is_directory(module_dir, ec)) {
      return oxv::fail(fmt::format("market module path {} is not a directory", module_dir.string()));
    }
  }
  {
    std::error_code ec;
    fsys::directory_iterator it(module_dir, ec);
    if (ec) return oxv::fail(fmt::format("failed to list {}: {}", module_dir.string(), ec.message()));
    // Pairs each stage path with the version taken from its name; as with the version folders,
    // removal waits until the listing is complete.
    std::vector<std::pair<fsys::path, std::string>> stages;
    for (; it != fsys::directory_iterator(); it.increment(ec)) {
      const std::string entry_name = it->path().filename().string();
      if (!oxv::text::is_valid_utf8(entry_name)) return oxv::fail("market stage name is not valid UTF-8");
      if (auto stem = stale_market_entry_stem(entry_name, kInstallStageMarker)) stages.emplace_back(it->path(), *stem);
    }
    if (ec) return oxv::fail(ec.message());
    for (const auto& [path, stem] : stages) {
      // The stem of an install stage is a version. One that does not pass as a version stops the
      // pass with its folder still in place.
      OXV_TRY_VOID(validate_market_version(stem));
      OXV_TRY_VOID(remove_stale_market_dir(module_dir, path, "install stage"));
    }
  }
  const fsys::path marker = module_dir / kTransactionFile;
  if (!recovery_exists(marker)) {
    // A folder that an interrupted first install left without an active receipt would otherwise be
    // listed as a module and fail every later lookup.
    if (!recovery_exists(module_dir / kActiveReceiptFile)) {
      OXV_TRY_VOID(recovery_remove_unnamed_versions(module_dir, name, type));
    }
    return remove_dir_if_empty(module_dir);
  }
  OXV_TRY(const auto transaction, read_market_metadata(module_dir, kTransactionFile, &transaction_from_json_text));
  if (transaction.schema_version != "1.0.0") {
    return oxv::fail(
        fmt::format("market transaction for {} has unsupported schema {}", name, transaction.schema_version));
  }
  OXV_TRY_VOID(validate_market_receipt(transaction.next, name, type, std::nullopt));
  if (transaction.previous) {
    OXV_TRY_VOID(validate_market_receipt(*transaction.previous, name, type, std::nullopt));
    // The rollback restores the previous receipt and then deletes the folder of the next version.
    // With 1.2.0 on both sides it would delete the very folder the restored receipt names, so such
    // a marker is refused before anything changes.
    if (transaction.previous->version == transaction.next.version) {
      return oxv::fail(fmt::format("market transaction for {} repeats version {}", name, transaction.next.version));
    }
    std::error_code ec;
    // Checked before the first change to the receipt: restoring a receipt whose version folder is
    // gone would leave the module active but without files.
    if (!fsys::is_directory(module_dir / transaction.previous->version, ec)) {
      return oxv::fail(fmt::format("market transaction for {} cannot restore missing version {}", name,
                                   transaction.previous->version));
    }
  }
  const fsys::path active_path = module_dir / kActiveReceiptFile;
  // Committed means the switch to the next version is complete, so only the marker is left to
  // remove. An active receipt that differs from the marker's next one is reported and both files
  // stay.
  if (transaction.committed) {
    OXV_TRY(const auto active, recovery_active_receipt(module_dir, name, type));
    if (!(active == transaction.next)) {
      return oxv::fail(fmt::format("committed market transaction for {} differs from active receipt", name));
    }
    std::error_code ec;
    fsys::remove(marker, ec);
    if (ec) return oxv::fail(fmt::format("failed to finalize committed market transaction for {}: {}", name, ec.message()));
    return {};
  }
  if (recovery_exists(active_path)) {
    OXV_TRY(const auto active, recovery_active_receipt(module_dir, name, type));
    // An install can stop before or after the active receipt is switched, so a pending marker fits
    // either the previous or the next receipt. A missing active receipt is accepted too; a third
    // one is a conflict and nothing is touched.
    const bool is_previous = transaction.previous && active == *transaction.previous;
    if (!is_previous && !(active == transaction.next)) {
      return oxv::fail(fmt::format("pending market transaction for {} conflicts with active receipt", name));
    }
  }
  // The receipt is restored before the next version's folder is deleted. Stopped between the two
  // steps, the module names its previous version again, and the marker still there makes the next
  // pass repeat the rollback.
  OXV_TRY_VOID(restore_active_receipt(active_path, transaction.previous));
  const fsys::path version_path = module_dir / transaction.next.version;
  // The folder may be absent, either because the install never got that far or because an earlier
  // pass already deleted it.
  if (recovery_exists(version_path)) {
    OXV_TRY(const fsys::path version_canonical, recovery_resolve(version_path));
    OXV_TRY_VOID(ensure_inside_market_root(module_dir, version_canonical, "version directory"));
    OXV_TRY_VOID(remove_market_dir_if_exists(version_canonical));
  }
  std::error_code ec;
  // Removed only after the receipt and the version folder are settled; without the marker a later
  // pass would no longer know which version to roll back.
  fsys::remove(marker, ec);
  if (ec) return oxv::fail(fmt::format("failed to remove recovered market transaction for {}: {}", name, ec.message()));
  // Rolling back a first install can leave nothing in the module folder.
  return remove_dir_if_empty(module_dir);
}

// The module's lock for the time of its examination: held (possibly by the caller itself, which then
// gets an empty lock back), or none when another holder owns the module.
oxv::Result<std::optional<std::optional<oxv::fs::FileLock>>> recovery_lock(const fsys::path& store_root,
                                                                            std::string_view module_id,
                                                                            std::optional<std::string_view> held) {
  using Held = std::optional<std::optional<oxv::fs::FileLock>>;
  // The outer optional says whether to go on, the inner one carries a lock to release. With the
  // module held by the caller the result is a filled outer and an empty inner value, so the module
  // is examined and its lock stays with the caller.
  if (held && *held == module_id) return Held(std::optional<oxv::fs::FileLock>());
  OXV_TRY(auto lock, try_lock_market_module(store_root, module_id));
  if (!lock) return Held();
  return Held(std::move(lock));
}

}  // namespace

// For ".1.2.0.tmp-install-812-3" and the install marker, the text after the dot holds the marker
// at position 5, the tail is "812-3", and the stem is "1.2.0". A tail such as "1-2-3" fails,
// because everything after its first dash must be digits.
std::optional<std::string> stale_market_entry_stem(std::string_view name, std::string_view marker) {
  if (!name.starts_with('.')) return std::nullopt;
  const std::string_view rest = name.substr(1);
  const size_t at = rest.find(marker);
  if (at == std::string_view::npos || at == 0) return std::nullopt;
  const std::string_view tail = rest.substr(at + marker.size());
  const size_t dash = tail.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  if (!recovery_digits(tail.substr(0, dash)) || !recovery_digits(tail.substr(dash + 1))) return std::nullopt;
  return std::string(rest.substr(0, at));
}

oxv::Status recover_market_transactions(const fsys::path& store_root, std::optional<std::string_view> held_module) {
  const fsys::path market = store_root / "market";
  {
    std::error_code ec;
    if (!fsys::exists(market, ec)) return {};  // a dangling link counts as absent
  }
  OXV_TRY(const fsys::path root_canonical, recovery_resolve(store_root));
  OXV_TRY(const fsys::path market_canonical, recovery_resolve(market));
  OXV_TRY_VOID(ensure_inside_market_root(root_canonical, market_canonical, "market root"));
  OXV_TRY_VOID(ensure_regular_directory(market, "market root"));
  for (const MarketPackageType type : kMarketPackageTypes) {
    const fsys::path type_dir = market / std::string(package_type_name(type));
    // A package type without a folder is normal. A dangling link passes this test and then fails
    // to resolve, which stops the pass.
    if (!recovery_exists(type_dir)) continue;
    OXV_TRY(const fsys::path type_canonical, recovery_resolve(type_dir));
    OXV_TRY_VOID(ensure_inside_market_root(market_canonical, type_canonical, "package type root"));
    OXV_TRY_VOID(ensure_regular_directory(type_dir, "package type root"));
    std::error_code ec;
    fsys::directory_iterator it(type_dir, ec);
    if (ec) return oxv::fail(fmt::format("failed to list {}: {}", type_dir.string(), ec.message()));
    // The listing is taken first: the pass removes entries of this folder as it goes.
    std::vector<fsys::path> entries;
    for (; it != fsys::directory_iterator(); it.increment(ec)) entries.push_back(it->path());
    if (ec) return oxv::fail(ec.message());
    for (const auto& path : entries) {
      const std::string name = path.filename().string();
      if (!oxv::text::is_valid_utf8(name)) return oxv::fail("market module directory is not valid UTF-8");
      // Dot names are never modules. Those that are not tombstones are left alone without an
      // error.
      if (name.starts_with('.')) {
        if (auto stem = stale_market_entry_stem(name, kUninstallTombstoneMarker)) {
          OXV_TRY_VOID(validate_market_module_id(*stem));
          // Named so that it lives to the end of this block: the lock has to cover the removal
          // below. For a tombstone the stem is the module id, so it is the same lock as for the
          // module's own folder.
          OXV_TRY(const auto lock, recovery_lock(store_root, *stem, held_module));
          if (!lock) continue;  // an uninstall of another process is still deleting it
          OXV_TRY_VOID(remove_stale_market_dir(type_canonical, path, "uninstall tombstone"));
        }
        continue;
      }
      OXV_TRY_VOID(validate_market_module_id(name));
      // Must stay in scope until the examination returns; a temporary would release the module
      // before its folder is looked at.
      OXV_TRY(const auto lock, recovery_lock(store_root, name, held_module));
      if (!lock) continue;  // another process is installing or removing it right now
      OXV_TRY_VOID(recovery_examine_module(type_canonical, path, name, type));
    }
  }
  return {};
}

}  // namespace module_market
