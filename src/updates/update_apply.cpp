/*
 * Applies a signed update manifest, from a local file or the update mirror, to the modules folder
 * under the user's home. Both entry points validate the manifest, take the apply lock, refuse a
 * version that is not newer, clear what a cut-off apply left and then place each artifact by a
 * verified copy that ends in a rename. ApplyRun carries the rollback list through the loop, so a
 * failed install puts back the modules already replaced. The version record is written after the
 * loop, and only then are downloads and backups removed, because until that point they are needed
 * to undo the work.
 */
#include "updates/update_apply.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fmt/format.h>
#include <system_error>

#include "common/clock.h"
#include "common/crypto.h"
#include "common/file_lock.h"
#include "common/fs.h"
#include "common/settings.h"
#include "common/http.h"
#include "common/text.h"
#include "updates/signed_bundle.h"

namespace updates {

namespace {

// One mebibyte (1,048,576 bytes): the buffer of a local copy, and also the unit in which a
// download is written and hashed.
constexpr size_t kApplyCopyBlock = 1 << 20;
constexpr const char* kApplyLockName = ".apply.lock";

std::string apl_os_text(int err) { return std::system_category().message(err); }

// An error naming the step, the file and the cause, e.g. "failed to rename <path>: No such file or
// directory": with several applies or a cleaning user about, the cause alone says nothing.
std::string apl_step_error(std::string_view step, const std::filesystem::path& path, int err) {
  return fmt::format("{} {}: {}", step, path.string(), apl_os_text(err));
}
std::string apl_step_error(std::string_view step, const std::filesystem::path& path, const std::error_code& ec) {
  return fmt::format("{} {}: {}", step, path.string(), ec.message());
}

// Manifests may write the hex digest in upper case or with space around it, while the digests
// computed here are lower case, so both sides are normalised first.
bool apl_same_digest(std::string_view a, std::string_view b) {
  return oxv::text::ascii_lower(oxv::text::trim(a)) == oxv::text::ascii_lower(oxv::text::trim(b));
}

std::string apl_file_name(const std::filesystem::path& path) { return path.filename().string(); }

// A sibling of `target` that no other write uses.
std::filesystem::path apl_temporary_beside(const std::filesystem::path& target) {
  // The process id separates processes, and the counter separates two calls that read the same
  // nanosecond. Staying in the target's folder keeps the later rename on one file system. For
  // core.bin the result looks like .core.bin.tmp-412-900-0, a shape that apl_is_temporary_name has
  // to recognise, so change the two together.
  static std::atomic<uint64_t> counter{0};
  return target.parent_path() / fmt::format(".{}.tmp-{}-{}-{}", apl_file_name(target), ::getpid(),
                                            oxv::clock::now_ns(), counter.fetch_add(1));
}

// An empty sha256 or size means that point is not checked, as when backing up whatever file is
// installed now. The name is only a view, so its string must outlive the copy.
struct ExpectedCopy {
  std::optional<std::string> sha256;
  std::optional<uint64_t> size;
  std::string_view name;  // module name for the mismatch texts
};

// Copies `from` into a temporary sibling of `to`, hashing it on the way; when the copy is whole, synced
// and matches what is expected, renames it over `to`. On any failure the temporary file is removed and
// `to` is as it was. Gives the digest of what was placed.
oxv::Result<std::string> apl_verified_copy(const std::filesystem::path& from, const std::filesystem::path& to,
                                           const ExpectedCopy& expected, const ApplyHooks& hooks) {
  // O_NONBLOCK keeps the open from hanging when the path is a FIFO without a writer; the fstat
  // below then refuses it. Reads from a regular file are not affected by the flag.
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (in < 0) return oxv::fail(apl_step_error("failed to open", from, errno));
  struct stat st {};
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(in);
    return oxv::fail(fmt::format("{} artifact is not a regular file", expected.name));
  }
  const std::filesystem::path temporary = apl_temporary_beside(to);
  // O_EXCL makes the open fail if the name exists, even as a link, so the copy never writes into a
  // file it did not create.
  const int out = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (out < 0) {
    const int err = errno;
    ::close(in);
    return oxv::fail(apl_step_error("failed to create", temporary, err));
  }
  // For use only while both descriptors are open; the failures after the closes below clean up by
  // themselves. The text is built before the call, so errno is read before close or remove can
  // change it.
  auto give_up = [&](std::string text) -> oxv::Result<std::string> {
    ::close(in);
    ::close(out);
    std::error_code ec;
    std::filesystem::remove(temporary, ec);
    return oxv::fail(std::move(text));
  };
  oxv::crypto::Sha256 hasher;
  std::string buffer(kApplyCopyBlock, '\0');
  uint64_t written = 0;
  while (true) {
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return give_up(apl_step_error("failed to read", from, errno));
    if (n == 0) break;
    std::string_view piece(buffer.data(), static_cast<size_t>(n));
    // Hashing the very bytes that are written ties the digest to this copy, even if the source
    // changes while it is read.
    hasher.update(piece);
    while (!piece.empty()) {
      const ssize_t w = ::write(out, piece.data(), piece.size());
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return give_up(apl_step_error("failed to write", temporary, errno));
      piece.remove_prefix(static_cast<size_t>(w));
    }
    written += static_cast<uint64_t>(n);
    // Called after each block with the temporary path and the bytes written so far; an error it
    // returns takes the same way out as a real write failure.
    if (hooks.write_fault) {
      if (auto fault = hooks.write_fault(temporary, written); !fault) return give_up(fault.error());
    }
  }
  // The data must reach the disk before the rename, or a power loss could leave the final name on
  // an empty or partial file.
  if (::fsync(out) != 0) return give_up(apl_step_error("failed to sync", temporary, errno));
  const std::string digest = hasher.finish_hex();
  // Both comparisons come before the rename, so content that does not match never appears under
  // the final name.
  if (expected.sha256 && !apl_same_digest(digest, *expected.sha256)) {
    return give_up(fmt::format("{} artifact hash mismatch", expected.name));
  }
  if (expected.size && written != *expected.size) {
    return give_up(fmt::format("{} artifact size {} does not match declared {}", expected.name, written, *expected.size));
  }
  ::close(in);
  // close can report a write error that came late, so its result decides whether the copy counts.
  // The descriptor is not closed again after a failure.
  if (::close(out) != 0) {
    const int err = errno;
    std::error_code ec;
    std::filesystem::remove(temporary, ec);
    return oxv::fail(apl_step_error("failed to write", temporary, err));
  }
  // The rename replaces `to` in one step: a reader opens either the old file or the new one. If
  // `to` is a symbolic link, the link itself is replaced, not the file it points at.
  if (::rename(temporary.c_str(), to.c_str()) != 0) {
    const int err = errno;
    std::error_code ec;
    std::filesystem::remove(temporary, ec);
    return oxv::fail(apl_step_error("failed to replace", to, err));
  }
  return digest;
}

// The backup of `target`: its last extension replaced by "bak.<seconds>" (proxy-core.tar.gz becomes
// proxy-core.tar.bak.<seconds>), or ".bak.<seconds>" appended to a name without one.
std::filesystem::path apl_backup_path(const std::filesystem::path& target) {
  const uint64_t seconds = oxv::clock::now_ms() / 1000;
  const std::string name = apl_file_name(target);
  const auto dot = name.rfind('.');
  // A dot at position 0 marks a hidden name, not an extension. At 5000 ms, core.bin gives
  // core.bak.5 and .profile gives .profile.bak.5. is_backup_name must go on matching this form, or
  // cleanup_after_apply would leave the backups behind.
  std::string stem = (dot == std::string::npos || dot == 0) ? name : name.substr(0, dot);
  return target.parent_path() / fmt::format("{}.bak.{}", stem, seconds);
}

}  // namespace

oxv::Json AppliedModuleResult::to_json() const {
  oxv::Json out = oxv::Json::object();
  out["name"] = name;
  out["version"] = version;
  out["installed_path"] = installed_path;
  // The key is present in either case, null when there is no backup, so a reader need not test for
  // it.
  out["backup_path"] = backup_path ? oxv::Json(*backup_path) : oxv::Json(nullptr);
  return out;
}

oxv::Json ApplyUpdateResult::to_json() const {
  oxv::Json out = oxv::Json::object();
  out["accepted"] = accepted;
  out["manifest_version"] = manifest_version;
  out["install_dir"] = install_dir;
  // Created before the loop so that a run without installs still gives an empty array rather than
  // a missing key.
  out["installed_modules"] = oxv::Json::array();
  for (const auto& module : installed_modules) out["installed_modules"].push_back(module.to_json());
  out["skipped_modules"] = oxv::Json::array();
  for (const auto& module : skipped_modules) {
    out["skipped_modules"].push_back(oxv::Json{{"name", module.name}, {"reason", module.reason}});
  }
  return out;
}

// HOME is preferred to USERPROFILE. With neither set, the folder is relative to the working
// directory, so it changes with where the program was started.
std::filesystem::path modules_dir() {
  auto home = oxv::settings::get("HOME");
  if (!home) home = oxv::settings::get("USERPROFILE");
  return std::filesystem::path(home.value_or(".")) / ".oxvantis" / "modules";
}

bool is_backup_name(std::string_view file_name) {
  const auto at = file_name.rfind(".bak.");
  // The last marker counts and only digits may follow it: core.bak.5 matches, while core.bak. and
  // core.bak.5x do not. The 5 added below is the length of ".bak.".
  if (at == std::string_view::npos) return false;
  const std::string_view digits = file_name.substr(at + 5);
  if (digits.empty()) return false;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Call it with the apply lock held, otherwise another apply could change the record between this
// check and the install. A record that is absent, unreadable or without a text version counts as
// nothing installed and lets the apply go on.
oxv::Status ensure_newer_than_installed(const std::filesystem::path& modules, std::string_view manifest_version) {
  auto text = oxv::fs::read_file(modules / "current-version.json");
  if (!text) return {};
  auto value = oxv::json::parse(*text);
  if (!value || !value->is_object() || !value->contains("version") || !(*value)["version"].is_string()) return {};
  const std::string installed = (*value)["version"].get<std::string>();
  if (version_is_newer(manifest_version, installed)) return {};
  return oxv::fail(fmt::format("rollback rejected: manifest version {} is not newer than installed {}", manifest_version,
                               installed));
}

oxv::Result<std::filesystem::path> download_module_artifact(const UpdateModule& module, std::string_view base,
                                                            const std::filesystem::path& target) {
  // The scheme and mirror checks run on the resolved URL, since a relative module.url shows
  // neither before it is joined to the base.
  OXV_TRY(const std::string url, resolve_artifact_url(base, module.url));
  if (!url.starts_with("https://")) return oxv::fail(module.name + " artifact is not downloadable");
  OXV_TRY_VOID(require_update_mirror(url));
  const uint64_t limit = module.size.value_or(kMaxArtifactBytes);
  // The file name comes from the URL as the manifest writes it: core/proxy.bin gives proxy.bin. An
  // address ending in a slash leaves nothing, and the module's name is used instead. A backslash
  // or a dot name is replaced in the same way, so the file stays directly inside the module's
  // folder.
  std::string_view written_url = module.url;
  const auto slash = written_url.rfind('/');
  std::string file_name(oxv::text::trim(slash == std::string_view::npos ? written_url : written_url.substr(slash + 1)));
  if (file_name.empty() || file_name.find('\\') != std::string::npos || file_name == "." || file_name == "..") {
    file_name = module.name;
  }
  const std::filesystem::path folder = target / module.name;
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return oxv::fail(apl_step_error("failed to create", folder, ec));
  const std::filesystem::path path = folder / file_name;

  // The artifact streams into a temporary sibling under its cap (an artifact may be hundreds of
  // megabytes, so it is never held in memory) and takes its name only once size and digest match.
  const std::filesystem::path partial = apl_temporary_beside(path);
  // Removing a partial file that was never created is harmless, so every failure from here on can
  // use this one way out.
  auto give_up = [&](std::string text) -> oxv::Result<std::filesystem::path> {
    std::error_code ignored;
    std::filesystem::remove(partial, ignored);
    return oxv::fail(std::move(text));
  };
  oxv::http::Request request;
  request.url = url;
  request.connect_timeout = std::chrono::seconds(30);
  request.total_timeout = std::chrono::seconds(120);
  const signed_bundle::StreamLimits limits{.max_bytes = limit, .chunk_bytes = kApplyCopyBlock, .check_content_length = true};
  auto streamed = signed_bundle::stream_to_file(request, partial, limits, "update");
  // The order of these tests picks the message: passing the cap also sets `fatal`, and a status of
  // 400 or more also sets `error`, so the more specific cause has to be asked for first.
  if (streamed.too_large) return give_up(fmt::format("update response exceeds {} byte limit", limit));
  if (streamed.status >= 400) return give_up("HTTPS update download failed: " + signed_bundle::status_error(streamed.status, url));
  if (streamed.fatal) {
    // A system error alone (the download file could not be opened, written or synced) gets its path.
    if (streamed.fatal->starts_with("update-")) return give_up(*streamed.fatal);
    return give_up(fmt::format("failed to write the download {}: {}", partial.string(), *streamed.fatal));
  }
  if (streamed.error) {
    // after_head separates a body that broke off from an exchange that never got an answer.
    if (streamed.error->after_head) return give_up("update response read failed: " + streamed.error->message);
    return give_up("HTTPS update download failed: " + streamed.error->message);
  }
  const uint64_t received = std::filesystem::file_size(partial, ec);
  if (ec) return give_up(apl_step_error("failed to read the size of", partial, ec));
  // Catches the short body, which the cap cannot: with 100 bytes declared, a body of 101 is
  // stopped by the cap and one of 99 arrives here.
  if (module.size && received != *module.size) {
    return give_up(fmt::format("{} artifact size {} does not match declared {}", module.name, received, *module.size));
  }
  if (!apl_same_digest(streamed.digest, module.sha256)) return give_up(module.name + " artifact hash mismatch");
  if (::rename(partial.c_str(), path.c_str()) != 0) return give_up(apl_step_error("failed to rename the download", partial, errno));
  return path;
}

// Places one artifact under its own file name in the module's folder, first copying the file it
// replaces to a backup. `rollback` is filled only on success; on failure the target is as it was
// and the caller has nothing to undo for this module.
oxv::Result<AppliedModuleResult> install_module_artifact(const std::filesystem::path& artifact,
                                                         const std::filesystem::path& modules, const UpdateModule& module,
                                                         RollbackEntry& rollback, const ApplyHooks& hooks) {
  const std::filesystem::path folder = modules / module.name;
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return oxv::fail(apl_step_error("failed to create", folder, ec));
  const std::filesystem::path file_name = artifact.filename();
  if (file_name.empty() || file_name == "." || file_name == "..") {
    return oxv::fail(module.name + " artifact filename is invalid");
  }
  const std::filesystem::path target = folder / file_name;
  std::optional<std::filesystem::path> backup;
  std::string backup_sha256;
  // symlink_status does not follow a link, so a dangling one counts as present. Its backup then
  // fails, and the install with it, instead of the link being replaced without a backup.
  if (std::filesystem::exists(std::filesystem::symlink_status(target, ec))) {
    backup = apl_backup_path(target);
    // A copy, not a rename, so the installed file stays usable until the new one takes its place.
    // The digest is kept so that a rollback can tell whether the backup is still intact.
    OXV_TRY(backup_sha256, apl_verified_copy(target, *backup, ExpectedCopy{.sha256 = std::nullopt, .size = std::nullopt, .name = module.name}, hooks));
  }
  if (hooks.before_install) hooks.before_install(artifact);
  // The artifact is hashed again during the copy, so a change made after the caller's own check,
  // even inside the hook above, ends in a mismatch and not in an install.
  auto placed = apl_verified_copy(artifact, target,
                                  ExpectedCopy{.sha256 = module.sha256, .size = module.size, .name = module.name}, hooks);
  if (!placed) return oxv::fail(placed.error());
  rollback = RollbackEntry{target, backup, backup_sha256};
  AppliedModuleResult result;
  result.name = module.name;
  result.version = module.version;
  result.installed_path = target.string();
  if (backup) result.backup_path = backup->string();
  return result;
}

// Works from the latest install back to the first. It is best effort: a step that fails is passed
// over so that the others are still undone, and the caller reports the error that led here.
void rollback_installed_modules(const std::vector<RollbackEntry>& entries, const ApplyHooks& hooks) {
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    if (it->backup_path) {
      (void)apl_verified_copy(*it->backup_path, it->installed_path,
                              ExpectedCopy{.sha256 = it->backup_sha256, .size = std::nullopt, .name = "backup"}, hooks);
    } else {
      // No backup means there was no file before the install, so undoing it is a removal. The
      // module's folder stays.
      std::error_code ec;
      std::filesystem::remove(it->installed_path, ec);
    }
  }
}

oxv::Status write_current_version(const std::filesystem::path& modules, const UpdateManifest& manifest) {
  // All labels are checked before the file is opened, so a bad one leaves the old record
  // untouched.
  OXV_TRY_VOID(validate_version_label(manifest.version));
  for (const auto& module : manifest.modules) OXV_TRY_VOID(validate_version_label(module.version));
  oxv::Json record = oxv::Json::object();
  record["version"] = manifest.version;
  record["released_at"] = manifest.released_at;
  record["modules"] = oxv::Json::array();
  for (const auto& module : manifest.modules) {
    record["modules"].push_back(oxv::Json{{"name", module.name}, {"version", module.version}});
  }
  const std::string text = oxv::json::compact(record) + "\n";
  const std::filesystem::path target = modules / "current-version.json";
  // A fixed name is enough because applies run one at a time under the lock. One left by a crash
  // is removed by apl_remove_interrupted_leftovers or truncated here.
  const std::filesystem::path temporary = modules / "current-version.json.tmp";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return oxv::fail(apl_step_error("failed to create", temporary, errno));
  std::string_view rest = text;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return oxv::fail(apl_step_error("failed to write", temporary, err));
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) return oxv::fail(apl_step_error("failed to write", temporary, errno));
  // This rename is the point at which the new version counts as installed:
  // ensure_newer_than_installed compares later manifests with the record it puts in place.
  if (::rename(temporary.c_str(), target.c_str()) != 0) return oxv::fail(apl_step_error("failed to replace", target, errno));
  return {};
}

// Runs once the new version is recorded, so a failure here goes to stderr or is passed over and
// never turns a finished apply into an error.
void cleanup_after_apply(const std::filesystem::path& modules, const std::vector<std::filesystem::path>& installed) {
  std::error_code ec;
  const auto downloads = modules / ".downloads";
  if (std::filesystem::exists(std::filesystem::symlink_status(downloads, ec))) {
    if (auto removed = oxv::fs::remove_all(downloads); !removed) {
      std::fprintf(stderr, "update download cleanup deferred: %s\n", removed.error().c_str());
    }
  }
  std::filesystem::directory_iterator top(modules, ec);
  if (ec) {
    std::fprintf(stderr, "update backup cleanup deferred: %s\n", ec.message().c_str());
    return;
  }
  for (const auto& entry : top) {
    std::error_code type_ec;
    if (entry.path().filename() == ".downloads" || !entry.is_directory(type_ec)) continue;
    std::error_code list_ec;
    std::filesystem::directory_iterator files(entry.path(), list_ec);
    if (list_ec) {
      std::fprintf(stderr, "update backup cleanup deferred for %s: %s\n", entry.path().c_str(), list_ec.message().c_str());
      continue;
    }
    for (const auto& file : files) {
      std::error_code file_ec;
      if (!file.is_regular_file(file_ec) || file.is_symlink(file_ec)) continue;
      if (!is_backup_name(apl_file_name(file.path()))) continue;
      // An artifact may itself have a name like core.bak.5; the list of installed paths keeps it
      // from being deleted as a backup. Both sides are built as modules folder, module name and
      // file name, so a plain comparison finds it.
      if (std::find(installed.begin(), installed.end(), file.path()) != installed.end()) continue;
      std::filesystem::remove(file.path(), file_ec);
    }
  }
}

namespace {

// The state of one apply. `rollback` and `installed` grow together, one element for each placed
// module, and `hooks` is a reference that must outlive the run.
struct ApplyRun {
  std::filesystem::path modules;
  ApplyUpdateResult result;
  std::vector<RollbackEntry> rollback;
  std::vector<std::filesystem::path> installed;
  const ApplyHooks& hooks;

  // Undoes the installs made so far before it hands back the error, so a caller only has to return
  // the result.
  std::unexpected<std::string> fail(std::string text) {
    rollback_installed_modules(rollback, hooks);
    return oxv::fail(std::move(text));
  }
  oxv::Status install(const std::filesystem::path& artifact, const UpdateModule& module) {
    RollbackEntry entry;
    auto applied = install_module_artifact(artifact, modules, module, entry, hooks);
    // The module that failed is not on the rollback list yet and need not be: its target changes
    // only by the final rename of a copy that succeeded.
    if (!applied) return fail(applied.error());
    rollback.push_back(entry);
    installed.push_back(entry.installed_path);
    result.installed_modules.push_back(std::move(*applied));
    return {};
  }
};

// Whether a file name is one of the temporary copies apl_temporary_beside names:
// ".<name>.tmp-<pid>-<nanoseconds>-<counter>".
bool apl_is_temporary_name(std::string_view file_name) {
  if (!file_name.starts_with('.')) return false;
  // For .core.bin.tmp-412-900-0 the tail is 412-900-0, and digits and hyphens alone make it a
  // match. A bare .tmp-1 is refused because no file name stands before the marker.
  const auto at = file_name.rfind(".tmp-");
  if (at == std::string_view::npos || at == 0) return false;
  const std::string_view tail = file_name.substr(at + 5);
  return !tail.empty() && std::all_of(tail.begin(), tail.end(), [](char c) { return (c >= '0' && c <= '9') || c == '-'; });
}

// What an apply that was cut off (a crash, a kill, a power loss) left behind: its ".downloads" folder,
// "current-version.json.tmp" and the temporary copies in the module folders. Applies never overlap, so
// none of them belongs to a running one. Backups stay: they may be the only copy of a replaced module.
void apl_remove_interrupted_leftovers(const std::filesystem::path& modules) {
  std::error_code ec;
  const auto downloads = modules / ".downloads";
  if (std::filesystem::exists(std::filesystem::symlink_status(downloads, ec))) {
    if (auto removed = oxv::fs::remove_all(downloads); !removed) {
      std::fprintf(stderr, "update download cleanup deferred: %s\n", removed.error().c_str());
    }
  }
  std::filesystem::remove(modules / "current-version.json.tmp", ec);
  std::filesystem::directory_iterator top(modules, ec);
  if (ec) return;
  for (const auto& entry : top) {
    std::error_code type_ec;
    // Linked folders are passed over, so the removal below stays inside the modules folder.
    if (entry.is_symlink(type_ec) || !entry.is_directory(type_ec)) continue;
    std::error_code list_ec;
    for (const auto& file : std::filesystem::directory_iterator(entry.path(), list_ec)) {
      std::error_code file_ec;
      if (file.is_symlink(file_ec) || !file.is_regular_file(file_ec)) continue;
      if (apl_is_temporary_name(apl_file_name(file.path()))) std::filesystem::remove(file.path(), file_ec);
    }
  }
}

// One apply at a time on a home, across processes too: a second apply would remove the first one's
// downloads, temporary copies and backups while it still uses them. The lock file sits in the modules
// folder, which the cleanups only look into by sub-folder. A second apply is refused, never queued, so
// it cannot run on a manifest the first one has just superseded.
oxv::Result<oxv::fs::FileLock> apl_lock(const std::filesystem::path& modules) {
  const std::filesystem::path path = modules / kApplyLockName;
  // There are two ways to fail: an error of the lock call itself is passed on as it is, while an
  // empty result means that another holder has the lock and gets the text below.
  OXV_TRY(std::optional<oxv::fs::FileLock> lock, oxv::fs::FileLock::try_acquire(path));
  if (!lock) {
    return oxv::fail(fmt::format("another update is being applied on this computer (lock {}); try again when it has finished",
                                 path.string()));
  }
  return std::move(*lock);
}

// Turns a refused check into an error carrying its reason, so that the apply functions can leave
// by the same macro as for other failures.
oxv::Result<UpdateCheckResult> apl_checked(const UpdateCheckResult& check) {
  if (!check.accepted) return oxv::fail(check.rejection_reason.value_or("manifest rejected"));
  return check;
}

oxv::Result<ApplyUpdateResult> apl_finish(ApplyRun& run, const UpdateManifest& manifest) {
  // The record comes first: if it cannot be written, the function returns before the cleanup, and
  // the backups are still on disk.
  OXV_TRY_VOID(write_current_version(run.modules, manifest));
  cleanup_after_apply(run.modules, run.installed);
  // The cleanup has just removed the backups, so the result must not name them.
  for (auto& module : run.result.installed_modules) module.backup_path.reset();
  return std::move(run.result);
}

}  // namespace

oxv::Result<ApplyUpdateResult> apply_manifest_file(const std::filesystem::path& path, std::string_view public_key_base64,
                                                   const ApplyHooks& hooks) {
  ApplyRun run{.modules = modules_dir(), .result = {}, .rollback = {}, .installed = {}, .hooks = hooks};
  const std::string base = local_manifest_base(path.string());
  OXV_TRY(const std::string text, read_manifest_file(path));
  OXV_TRY(const UpdateManifest manifest, parse_update_manifest(text));
  // Validation needs no lock because it installs nothing, so a refused manifest never blocks
  // another apply.
  OXV_TRY(const UpdateCheckResult validated, validate_manifest(manifest, base, public_key_base64));
  OXV_TRY(const UpdateCheckResult check, apl_checked(validated));
  OXV_TRY(const oxv::fs::FileLock apply_lock, apl_lock(run.modules));
  // Read after the lock is taken, so a version that another apply has just recorded is seen.
  OXV_TRY_VOID(ensure_newer_than_installed(run.modules, manifest.version));
  apl_remove_interrupted_leftovers(run.modules);
  std::error_code ec;
  std::filesystem::create_directories(run.modules, ec);
  if (ec) return oxv::fail(apl_step_error("failed to create", run.modules, ec));
  run.result.manifest_version = manifest.version;
  run.result.install_dir = run.modules.string();
  for (size_t i = 0; i < check.modules.size(); ++i) {
    // The two lists are paired by position: entry i of the check must describe module i of the
    // manifest.
    const auto& entry = check.modules[i];
    const UpdateModule& module = manifest.modules[i];
    if (!entry.artifact_path) {
      run.result.skipped_modules.push_back({entry.name, "artifact is not local"});
    } else if (entry.artifact_verified) {
      // install has already rolled back when it fails, so returning its error is enough.
      OXV_TRY_VOID(run.install(*entry.artifact_path, module));
    } else if (entry.required) {
      // A bad required artifact undoes the whole run, while a bad optional one is only listed as
      // skipped.
      return run.fail(entry.name + " artifact hash mismatch");
    } else {
      run.result.skipped_modules.push_back({entry.name, "artifact hash mismatch"});
    }
  }
  return apl_finish(run, manifest);
}

oxv::Result<ApplyUpdateResult> apply_manifest_source(std::string_view source, std::string_view public_key_base64,
                                                     const ApplyHooks& hooks) {
  const std::string trimmed(oxv::text::trim(source));
  if (trimmed.starts_with("http://")) {
    return oxv::fail(fmt::format("OXVANTIS only downloads updates from {}; rejected {}", update_mirror_prefix(), trimmed));
  }
  // Whatever is not an http or https address is taken as the path of a local manifest.
  if (!trimmed.starts_with("https://")) return apply_manifest_file(trimmed, public_key_base64, hooks);

  ApplyRun run{.modules = modules_dir(), .result = {}, .rollback = {}, .installed = {}, .hooks = hooks};
  // Checked before the fetch, so no request goes to an address outside the mirror.
  OXV_TRY_VOID(require_update_mirror(trimmed));
  OXV_TRY(const std::string text, fetch_manifest_text(trimmed));
  const std::string base = manifest_base_url(trimmed);
  OXV_TRY(const UpdateManifest manifest, parse_update_manifest(text));
  OXV_TRY(const UpdateCheckResult validated, validate_manifest(manifest, base, public_key_base64));
  OXV_TRY(const UpdateCheckResult check, apl_checked(validated));
  OXV_TRY(const oxv::fs::FileLock apply_lock, apl_lock(run.modules));
  OXV_TRY_VOID(ensure_newer_than_installed(run.modules, manifest.version));
  apl_remove_interrupted_leftovers(run.modules);
  // Inside the modules folder, so that cleanup_after_apply, or the next apply after a crash, can
  // remove all downloads with their parent folder.
  const std::filesystem::path downloads = run.modules / ".downloads" / manifest.version;
  std::error_code ec;
  std::filesystem::create_directories(downloads, ec);
  if (ec) return oxv::fail(apl_step_error("failed to create", downloads, ec));
  run.result.manifest_version = manifest.version;
  run.result.install_dir = run.modules.string();
  for (size_t i = 0; i < manifest.modules.size(); ++i) {
    const UpdateModule& module = manifest.modules[i];
    const auto& entry = check.modules[i];
    std::filesystem::path artifact;
    if (entry.artifact_path) {
      artifact = *entry.artifact_path;
    } else {
      auto downloaded = download_module_artifact(module, base, downloads);
      if (!downloaded) {
        // If module 1 is in place and a required module 2 cannot be downloaded, module 1 is put
        // back and the apply fails. Were module 2 optional, it would be listed with the reason and
        // the loop would go on.
        if (module.required) return run.fail(downloaded.error());
        run.result.skipped_modules.push_back({module.name, downloaded.error()});
        continue;
      }
      artifact = *downloaded;
    }
    // This check may look doubled by the one in install, but it decides the outcome: a mismatch
    // found there rolls back the run even for an optional module, while one found here can be
    // skipped. An artifact that cannot be read at all ends the run in either case.
    auto digest = file_sha256_hex(artifact);
    if (!digest) return run.fail(digest.error());
    if (!apl_same_digest(*digest, module.sha256)) {
      if (module.required) return run.fail(module.name + " artifact hash mismatch");
      run.result.skipped_modules.push_back({module.name, "artifact hash mismatch"});
      continue;
    }
    OXV_TRY_VOID(run.install(artifact, module));
  }
  return apl_finish(run, manifest);
}

}  // namespace updates
