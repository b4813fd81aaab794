/*
 * Measures a module's package and cache folders, finds the projects whose lock files name it, and
 * empties its cache. module_storage_usage and module_clear_cache share directory_size, a recursive
 * walk that identifies folders by device and inode number, so that links cannot lead it in
 * circles. The project search uses the same identity but remembers folders for its whole run.
 * Reading usage takes no lock, so its figures can be out of date as soon as they are returned;
 * clearing holds the store lock from the measurement to the removal.
 */
#include "module_market/module_storage.h"

#include <sys/stat.h>

#include <algorithm>
#include <deque>
#include <limits>
#include <set>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "common/fs.h"
#include "module_market/official_catalog.h"
#include "module_market/project_policy.h"

namespace module_market {

namespace fsys = std::filesystem;

namespace {

using StorageFolderKey = std::pair<dev_t, ino_t>;

// Tests before adding, since an unsigned sum would wrap to a small number. With a three below the
// maximum and b = 5, a is greater than max - 5 and the result is the maximum.
uint64_t storage_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

std::string storage_errno_text(int code) { return std::error_code(code, std::generic_category()).message(); }

// `on_path` holds the folders from the start of the walk down to this one.
// Whatever has no readable metadata (nothing there, a dangling link) counts 0.
oxv::Result<uint64_t> storage_size(const fsys::path& path, std::set<StorageFolderKey>& on_path) {
  struct stat info {};
  // stat follows links, so a link counts with the size of its target.
  if (::stat(path.c_str(), &info) != 0) return uint64_t{0};
  if (S_ISREG(info.st_mode)) return static_cast<uint64_t>(info.st_size);
  const StorageFolderKey key{info.st_dev, info.st_ino};
  // Only folders on the current path are refused. A folder reached through two sibling entries is
  // therefore counted twice, while one that links back to its own parent adds 0.
  if (S_ISDIR(info.st_mode) && on_path.contains(key)) return uint64_t{0};
  std::error_code ec;
  // Anything that is neither file nor folder, such as a pipe, also gets here and fails to open as
  // a folder.
  fsys::directory_iterator it(path, ec);
  if (ec) return oxv::fail(ec.message());
  // Entered only once the folder is open; from here on each way out has to erase the key, or a
  // sibling leading to the same folder would wrongly count 0.
  on_path.insert(key);
  uint64_t total = 0;
  for (; it != fsys::directory_iterator(); it.increment(ec)) {
    auto size = storage_size(it->path(), on_path);
    if (!size) {
      on_path.erase(key);
      return size;
    }
    total = storage_add(total, *size);
  }
  on_path.erase(key);
  // An increment that fails ends the loop early, so the total would be too small to return.
  if (ec) return oxv::fail(ec.message());
  return total;
}

// Every "agent-lock.json" below `projects`, breadth first, each folder entered once.
oxv::Result<std::vector<fsys::path>> storage_lock_files(const fsys::path& projects) {
  std::vector<fsys::path> found;
  std::set<StorageFolderKey> visited;
  std::deque<fsys::path> queue{projects};
  struct stat info {};
  // The start folder is marked as well, so a link back to it does not queue it a second time.
  if (::stat(projects.c_str(), &info) == 0) visited.insert({info.st_dev, info.st_ino});
  while (!queue.empty()) {
    const fsys::path dir = std::move(queue.front());
    queue.pop_front();
    std::error_code ec;
    fsys::directory_iterator it(dir, ec);
    if (ec) return oxv::fail(ec.message());
    for (; it != fsys::directory_iterator(); it.increment(ec)) {
      const fsys::path entry = it->path();
      std::error_code type_ec;
      const bool is_dir = it->is_directory(type_ec);
      // The type test follows links, so linked project folders are searched too; the stat below
      // gives the identity of the target.
      if (is_dir) {
        struct stat entry_info {};
        if (::stat(entry.c_str(), &entry_info) != 0) return oxv::fail(storage_errno_text(errno));
        if (visited.insert({entry_info.st_dev, entry_info.st_ino}).second) queue.push_back(entry);
      } else if (entry.filename() == kProjectLockFile) {
        // Anything of that name that is not a folder is taken, pipes and dangling links included.
        // The caller has to check the type before reading.
        found.push_back(entry);
      }
    }
    if (ec) return oxv::fail(ec.message());
  }
  return found;
}

}  // namespace

oxv::Json ModuleStorageUsage::to_json_value() const {
  return {{"module_id", module_id},
          {"package_bytes", package_bytes},
          {"cache_bytes", cache_bytes},
          {"total_bytes", total_bytes},
          {"referenced_projects", referenced_projects}};
}

oxv::Json ModuleClearCacheResult::to_json_value() const {
  return {{"module_id", module_id}, {"cleared_bytes", cleared_bytes}};
}

oxv::Result<uint64_t> directory_size(const fsys::path& path) {
  std::set<StorageFolderKey> on_path;
  return storage_size(path, on_path);
}

oxv::Result<ModuleStorageUsage> module_storage_usage(const ModuleStore& store, std::string_view module_id) {
  // Rejects unknown ids and supplies the package type, which is part of the package folder's path.
  OXV_TRY(const AgentPackageManifest manifest, official_manifest(module_id));
  ModuleStorageUsage usage;
  usage.module_id = std::string(module_id);
  const fsys::path package_dir =
      store.root() / "market" / std::string(package_type_name(manifest.package_type)) / std::string(module_id);
  OXV_TRY(usage.package_bytes, directory_size(package_dir));
  OXV_TRY(usage.cache_bytes, directory_size(store.root() / "cache" / std::string(module_id)));
  usage.total_bytes = storage_add(usage.package_bytes, usage.cache_bytes);

  const fsys::path projects = store.root() / "projects";
  std::error_code ec;
  if (fsys::is_directory(projects, ec)) {
    OXV_TRY(const auto locks, storage_lock_files(projects));
    // The set gives the ascending order and drops repeats: several locks can carry the same
    // project id, and one lock can name the module more than once.
    std::set<std::string> referenced;
    for (const auto& path : locks) {
      // Only regular files are read: a pipe of that name would block the reader.
      std::error_code type_ec;
      if (!fsys::is_regular_file(path, type_ec)) continue;
      auto lock = read_project_lock(path);
      // A lock that cannot be read is skipped, so one broken project does not hide the usage. A
      // folder that cannot be listed does fail the call.
      if (!lock) continue;
      for (const auto& entry : lock->entries) {
        if (entry.module_id == module_id) referenced.insert(lock->project_id);
      }
    }
    usage.referenced_projects.assign(referenced.begin(), referenced.end());
  }
  return usage;
}

oxv::Result<ModuleClearCacheResult> module_clear_cache(const ModuleStore& store, std::string_view module_id) {
  OXV_TRY(auto guard, store.lock());
  OXV_TRY_VOID(official_manifest(module_id));
  const fsys::path cache_root = store.root() / "cache";
  const fsys::path path = cache_root / std::string(module_id);
  // Measured before the removal, as there is nothing left to count afterwards. A missing cache
  // folder gives 0 and the call succeeds.
  OXV_TRY(const uint64_t cleared, directory_size(path));
  std::error_code ec;
  // Tests the entry itself, so a dangling link is removed too.
  if (fsys::exists(fsys::symlink_status(path, ec))) {
    const auto fail_clear = [&](std::string_view cause) {
      return oxv::fail(fmt::format("failed to clear module cache {}: {}", path.string(), cause));
    };
    // The removal never leaves the store: "cache" itself must resolve inside the store root.
    auto root_real = oxv::fs::canonical(store.root());
    auto cache_real = oxv::fs::canonical(cache_root);
    if (!root_real) return fail_clear(root_real.error());
    if (!cache_real) return fail_clear(cache_real.error());
    // "cache" must resolve to a direct child of the store root. With the store at /s, a cache
    // folder resolving to /s/c passes, and one resolving to /other/c is refused because its parent
    // is /other.
    if (cache_real->parent_path() != *root_real) return fail_clear("the cache folder leads outside the module store");
    // Only a folder is cleared; a removal would also delete a file there, which is not a cache.
    if (!fsys::is_symlink(fsys::symlink_status(path, ec)) && !fsys::is_directory(fsys::symlink_status(path, ec))) {
      return fail_clear(std::error_code(ENOTDIR, std::generic_category()).message());
    }
    if (auto removed = oxv::fs::remove_all(path); !removed) return fail_clear(removed.error());
  }
  return ModuleClearCacheResult{std::string(module_id), cleared};
}

}  // namespace module_market
