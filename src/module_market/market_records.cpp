/*
 * Stores the market's JSON records and supplies the steps that installs and their undoing are
 * built from. A record is written to a temporary sibling, synced and renamed into place, so a
 * reader finds either the old record or the new one. The steps used in compensation accept that
 * their target is already gone, so they also fit an install that stopped halfway, and multi-step
 * clean-ups collect error texts instead of stopping at the first. The name counter is the only
 * changing state in memory; locks are files in the store.
 */
#include "module_market/market_records.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/fs.h"
#include "common/text.h"

namespace module_market {

namespace fsys = std::filesystem;

namespace {

std::atomic<uint64_t> market_name_counter{0};

std::string records_cause(std::error_code ec) { return ec.message(); }

oxv::Status records_write_new_file(const fsys::path& path, std::string_view bytes) {
  // O_TRUNC empties a leftover of the same name, which an earlier process with the same pid can
  // have left after a failed write.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return oxv::fail(records_cause(std::error_code(errno, std::generic_category())));
  // write may take fewer bytes than offered: if 60 of 100 go out, the view shrinks to the other 40
  // and the loop continues. Empty input skips the loop and gives an empty file.
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    // An interrupted call wrote nothing, so it is repeated with the same view.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may change errno, so the cause is saved first.
      const int err = errno;
      ::close(fd);
      return oxv::fail(records_cause(std::error_code(err, std::generic_category())));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  // The contents must be on disk before the caller renames the file; otherwise a crash could leave
  // the final name on an empty or partial record.
  if (::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    return oxv::fail(records_cause(std::error_code(err, std::generic_category())));
  }
  if (::close(fd) != 0) return oxv::fail(records_cause(std::error_code(errno, std::generic_category())));
  return {};
}

// Plain ASCII ranges keep the answer independent of the locale.
bool records_name_char(char c, bool plus) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || (plus && c == '+');
}

// The separator is not among the allowed characters, so a valid name is one path component. Just
// the two special dot names need their own test; "1.2.0" passes.
bool records_valid_name(std::string_view name, bool plus) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    if (!records_name_char(c, plus)) return false;
  }
  return true;
}

// False with a clear `ec` means nothing is there; false with `ec` set means it could not be found
// out, so callers test `ec` before using the answer. A link counts as present even when its target
// is missing.
bool records_exists(const fsys::path& path, std::error_code& ec) {
  const auto status = fsys::symlink_status(path, ec);
  // A parent that is missing or is a plain file also means absence, so the error is cleared.
  if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) {
    ec.clear();
    return false;
  }
  return !ec && fsys::exists(status);
}

}  // namespace

const oxv::Record<InstalledModuleReceipt>& record_fields(oxv::Of<InstalledModuleReceipt>) {
  using R = InstalledModuleReceipt;
  // Built on the first call, once even with several threads, and kept until the program ends, so
  // the returned reference stays valid.
  static const oxv::Record<R> record(
      "InstalledModuleReceipt", {}, oxv::required("schema_version", &R::schema_version),
      oxv::required("module_id", &R::module_id), oxv::required("package_type", &R::package_type),
      oxv::required("version", &R::version), oxv::required("sha256", &R::sha256), oxv::required("source", &R::source),
      oxv::required("installed_at", &R::installed_at), oxv::required("last_used_at", &R::last_used_at));
  return record;
}

const oxv::Record<MarketInstallTransaction>& record_fields(oxv::Of<MarketInstallTransaction>) {
  using T = MarketInstallTransaction;
  static const oxv::Record<T> record("MarketInstallTransaction", {},
                                     oxv::required("schema_version", &T::schema_version),
                                     oxv::required("committed", &T::committed), oxv::required("next", &T::next),
                                     oxv::optional("previous", &T::previous));
  return record;
}

oxv::Json InstalledModuleReceipt::to_json_value() const { return oxv::encode(*this); }
oxv::Json MarketInstallTransaction::to_json_value() const { return oxv::encode(*this); }

// Returns the value before the addition, so the first call gives 0. Relaxed order is enough
// because the number only has to be distinct and guards no other data.
uint64_t next_market_name_counter() { return market_name_counter.fetch_add(1, std::memory_order_relaxed); }

std::string market_quoted(std::string_view text) { return oxv::json::compact(oxv::Json(std::string(text))); }

oxv::Status write_json_atomic(const fsys::path& path, const oxv::Json& value) {
  const fsys::path parent = path.parent_path();
  // A bare file name such as "state.json" has no parent part and is refused rather than written to
  // the working directory.
  if (parent.empty()) return oxv::fail(fmt::format("{} has no parent", path.string()));
  std::error_code ec;
  fsys::create_directories(parent, ec);
  if (ec) return oxv::fail(fmt::format("failed to create {}: {}", parent.string(), records_cause(ec)));
  std::string name = path.filename().string();
  // The substitute is used in the temporary name only; the record still goes to `path`.
  if (name.empty() || !oxv::text::is_valid_utf8(name)) name = "state.json";
  // The temporary file sits in the same folder because rename cannot cross file systems. The pid
  // separates processes and the counter separates calls, as in ".active.json.tmp-4211-7".
  const fsys::path temp = parent / fmt::format(".{}.tmp-{}-{}", name, ::getpid(), next_market_name_counter());
  const std::string bytes = oxv::json::pretty(value);
  if (auto written = records_write_new_file(temp, bytes); !written) {
    return oxv::fail(fmt::format("failed to write {}: {}", temp.string(), written.error()));
  }
  fsys::rename(temp, path, ec);
  if (ec) {
    // A separate code for the removal keeps the rename's cause in `ec` for the message.
    std::error_code ignored;
    fsys::remove(temp, ignored);
    return oxv::fail(fmt::format("failed to replace {}: {}", path.string(), records_cause(ec)));
  }
  // The rename itself reaches the disk before the next step of a transaction relies on it.
  const int dir = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // From here on the new record is already in place, so a failure means that it may not survive a
  // crash, not that the old record is still there.
  if (dir < 0) return oxv::fail(fmt::format("failed to replace {}: {}", path.string(), records_cause(std::error_code(errno, std::generic_category()))));
  // EINVAL is how a file system says that it cannot sync a directory, and this counts as done.
  // errno is read only when fsync failed.
  const bool synced = ::fsync(dir) == 0 || errno == EINVAL;
  const int err = errno;
  ::close(dir);
  if (!synced) return oxv::fail(fmt::format("failed to replace {}: {}", path.string(), records_cause(std::error_code(err, std::generic_category()))));
  return {};
}

fsys::path market_module_lock_path(const fsys::path& store_root, std::string_view module_id) {
  return store_root / "market" / ".locks" / (std::string(module_id) + ".lock");
}

oxv::Result<std::optional<oxv::fs::FileLock>> try_lock_market_module(const fsys::path& store_root,
                                                                     std::string_view module_id) {
  return oxv::fs::FileLock::try_acquire(market_module_lock_path(store_root, module_id));
}

oxv::Result<oxv::fs::FileLock> lock_market_module(const fsys::path& store_root, std::string_view module_id) {
  // A failure to try the lock at all is passed on as its own error; an empty result means that
  // another holder has it.
  OXV_TRY(auto lock, try_lock_market_module(store_root, module_id));
  if (!lock) return oxv::fail(fmt::format("market package {} is being changed by another process", module_id));
  return std::move(*lock);
}

oxv::Status validate_market_module_id(std::string_view id) {
  if (!records_valid_name(id, false)) return oxv::fail("invalid market module id " + market_quoted(id));
  return {};
}

// "1.0.0+b2" is a valid version but not a valid module id.
oxv::Status validate_market_version(std::string_view version) {
  if (!records_valid_name(version, true)) return oxv::fail("invalid market package version " + market_quoted(version));
  return {};
}

oxv::Status ensure_inside_market_root(const fsys::path& root, const fsys::path& path, std::string_view label) {
  // Equality is tested separately so that the root itself is refused: a caller about to delete
  // `path` must not delete the whole root.
  if (oxv::fs::normalize_lexical(path) == oxv::fs::normalize_lexical(root) || !oxv::fs::is_within(path, root)) {
    return oxv::fail(fmt::format("{} {} escapes market root {}", label, path.string(), root.string()));
  }
  return {};
}

oxv::Status ensure_regular_directory(const fsys::path& path, std::string_view label) {
  std::error_code ec;
  const auto status = fsys::symlink_status(path, ec);
  if (ec) return oxv::fail(fmt::format("failed to inspect {} {}: {}", label, path.string(), records_cause(ec)));
  if (!fsys::is_directory(status)) {
    return oxv::fail(fmt::format("{} {} is not a regular directory", label, path.string()));
  }
  return {};
}

oxv::Status remove_stale_market_dir(const fsys::path& module_dir, const fsys::path& path, std::string_view label) {
  std::error_code ec;
  // This has to come before the canonical paths are taken, since resolving would follow a link and
  // hide it. Unlike in remove_market_dir_if_exists, a missing path is an error.
  const auto status = fsys::symlink_status(path, ec);
  if (ec) return oxv::fail(fmt::format("failed to inspect stale {} {}: {}", label, path.string(), records_cause(ec)));
  if (!fsys::is_directory(status)) {
    return oxv::fail(fmt::format("stale {} {} is not a regular directory", label, path.string()));
  }
  // Both sides are resolved so that they compare in the same form; a path like "<module>/../other"
  // comes out beside the module directory and is refused.
  auto module_canonical = oxv::fs::canonical(module_dir);
  if (!module_canonical) {
    return oxv::fail(fmt::format("failed to resolve {}: {}", module_dir.string(), module_canonical.error()));
  }
  auto path_canonical = oxv::fs::canonical(path);
  if (!path_canonical) return oxv::fail(fmt::format("failed to resolve {}: {}", path.string(), path_canonical.error()));
  OXV_TRY_VOID(ensure_inside_market_root(*module_canonical, *path_canonical, label));
  if (auto removed = oxv::fs::remove_all(path); !removed) {
    return oxv::fail(fmt::format("failed to remove stale {} {}: {}", label, path.string(), removed.error()));
  }
  return {};
}

oxv::Status remove_market_dir_if_exists(const fsys::path& path) {
  std::error_code ec;
  const bool present = records_exists(path, ec);
  if (ec) return oxv::fail(fmt::format("failed to remove {}: {}", path.string(), records_cause(ec)));
  if (!present) return {};
  if (auto removed = oxv::fs::remove_all(path); !removed) {
    return oxv::fail(fmt::format("failed to remove {}: {}", path.string(), removed.error()));
  }
  return {};
}

oxv::Status remove_dir_if_empty(const fsys::path& path) {
  std::error_code ec;
  const bool present = records_exists(path, ec);
  if (ec) return oxv::fail(fmt::format("failed to inspect {}: {}", path.string(), records_cause(ec)));
  if (!present) return {};
  fsys::directory_iterator entries(path, ec);
  if (ec) return oxv::fail(fmt::format("failed to inspect {}: {}", path.string(), records_cause(ec)));
  // A directory that still holds something is left alone, and that counts as success.
  if (entries != fsys::directory_iterator()) return {};
  // Removes an empty directory only, so an entry that appears after the listing makes this fail
  // instead of being lost.
  fsys::remove(path, ec);
  if (ec) return oxv::fail(fmt::format("failed to remove empty {}: {}", path.string(), records_cause(ec)));
  return {};
}

oxv::Status restore_active_receipt(const fsys::path& active_path, const std::optional<InstalledModuleReceipt>& receipt) {
  if (receipt) return write_json_atomic(active_path, receipt->to_json_value());
  std::error_code ec;
  const bool present = records_exists(active_path, ec);
  // Runs only when the check succeeded, so `ec` carries the error of whichever step failed. A
  // receipt that is already gone is success.
  if (!ec && present) fsys::remove(active_path, ec);
  if (ec) return oxv::fail(fmt::format("failed to remove {}: {}", active_path.string(), records_cause(ec)));
  return {};
}

std::optional<std::string> remove_stage_and_empty_module_dir(const fsys::path& stage, const fsys::path& module_dir) {
  std::vector<std::string> failures;
  // The stage goes first, because a stage inside the module directory would keep that from being
  // empty. The second step runs even when this one fails.
  if (auto removed = remove_market_dir_if_exists(stage); !removed) failures.push_back(removed.error());
  if (auto removed = remove_dir_if_empty(module_dir); !removed) failures.push_back(removed.error());
  if (failures.empty()) return std::nullopt;
  return fmt::format("{}", fmt::join(failures, "; "));
}

std::string with_cleanup_error(std::string primary, std::string_view label, const std::optional<std::string>& cleanup) {
  if (!cleanup) return primary;
  return fmt::format("{}; {} failed: {}", primary, label, *cleanup);
}

std::string with_compensation_errors(std::string primary, const std::vector<std::string>& errors) {
  if (errors.empty()) return primary;
  return fmt::format("{}; compensation failed: {}", primary, fmt::join(errors, "; "));
}

std::vector<std::string> compensate_market_install(const fsys::path& active_path,
                                                   const std::optional<InstalledModuleReceipt>& previous,
                                                   const fsys::path& version_dir, const fsys::path& marker_path,
                                                   const fsys::path& module_dir) {
  std::vector<std::string> failures;
  // The active receipt is put back before the version's files go, so that it does not name a
  // version whose folder is already being removed.
  if (auto restored = restore_active_receipt(active_path, previous); !restored) {
    failures.push_back("restore active receipt failed: " + restored.error());
  }
  if (auto removed = remove_market_dir_if_exists(version_dir); !removed) {
    failures.push_back("remove activated version failed: " + removed.error());
  }
  std::error_code ec;
  // The marker outlasts the two steps above: a process that stops during them leaves it on disk as
  // the sign of an unfinished install.
  const bool marker_present = records_exists(marker_path, ec);
  if (!ec && marker_present) fsys::remove(marker_path, ec);
  if (ec) failures.push_back("remove transaction marker failed: " + records_cause(ec));
  // Comes last, since the removals above may be what empties the directory; when another version
  // remains it stays, without a failure.
  if (auto removed = remove_dir_if_empty(module_dir); !removed) {
    failures.push_back("remove empty module directory failed: " + removed.error());
  }
  return failures;
}

}  // namespace module_market
