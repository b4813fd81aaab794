/*
 * Compares market package files on disk with a manifest and makes the private copy that a version
 * is run from. The check goes both ways: a first pass takes each manifest record and looks for its
 * file, then, for process packages, a second pass walks the folder and looks each file up in the
 * table the first pass filled. Manifest paths reach the disk through one resolver, so the same
 * path rules hold for records and entrypoint. The copy step does not look at the contents, and
 * nothing is kept in memory between calls.
 */
#include "module_market/market_package_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <system_error>
#include <unordered_map>

#include <fmt/format.h>

#include "common/crypto.h"
#include "common/fs.h"
#include "common/text.h"
#include "module_market/market_lookup.h"
#include "module_market/market_records.h"
#include "ui_contrib/ui_contribution.h"

namespace module_market {

namespace fsys = std::filesystem;

namespace {

// A folder of this program's own, closed to everyone else: made with mode 0700 when missing, refused
// when it is a link, not a folder or not ours.
oxv::Status pkgfiles_private_dir(const fsys::path& dir) {
  // A folder that is already there is no failure at this point; the lstat below judges old and new
  // folders alike.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return oxv::fail(fmt::format("failed to create {}: {}", dir.string(), std::strerror(errno)));
  }
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    return oxv::fail(fmt::format("failed to inspect {}: {}", dir.string(), std::strerror(errno)));
  }
  // lstat describes a link itself, so a link to a folder fails the directory test even when its
  // target belongs to this user.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    return oxv::fail(fmt::format("{} is not a private folder of this program", dir.string()));
  }
  // Comparing all twelve mode bits also catches setgid or sticky bits: an existing folder with
  // 0755 or 02700 is brought to 0700, one with exactly 0700 is left alone.
  if ((st.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) {
    return oxv::fail(fmt::format("failed to close {}: {}", dir.string(), std::strerror(errno)));
  }
  return {};
}

bool pkgfiles_is_reserved(std::string_view key) {
  return key == kVersionReceiptFile || key == kPluginDeclarationFile || key == kPackageManifestFile;
}

// The relative text's components as plain names, or none when one of them is not a plain name. Empty
// components (doubled or trailing separators) and "." after the first component are dropped.
std::optional<std::vector<std::string>> pkgfiles_components(std::string_view relative) {
  // "a//b/./c/" gives a, b, c; "./a" and "a/../b" give none. ".." is refused rather than resolved,
  // so no component can lead upwards.
  std::vector<std::string> out;
  size_t start = 0;
  bool first = true;
  // The bound includes size() so that text ending in a separator yields one last empty part, which
  // is dropped, and the loop then ends on npos.
  while (start <= relative.size()) {
    const size_t end = relative.find('/', start);
    const std::string_view part = relative.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (part == ".") {
      if (first) return std::nullopt;
    } else if (part == "..") {
      return std::nullopt;
    } else if (!part.empty()) {
      out.emplace_back(part);
    }
    first = false;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  // Text made only of separators leaves no name behind and counts as invalid.
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace

oxv::Result<fsys::path> copy_market_package_to_run(const fsys::path& store_root, std::string_view module_id,
                                                   std::string_view version, const fsys::path& version_dir) {
  // The version becomes part of a folder name below, so it must be free of separators before any
  // path is built from it.
  OXV_TRY_VOID(validate_market_version(version));
  if (module_id.empty() || module_id.find('/') != std::string_view::npos || module_id == "." || module_id == "..") {
    return oxv::fail(fmt::format("market module id {} cannot name a folder", module_id));
  }
  const fsys::path runs = store_root / "run";
  const fsys::path module_runs = runs / std::string(module_id);
  // mkdir makes one level at a time: the store root must exist already, and the outer folder has
  // to come before the module's.
  OXV_TRY_VOID(pkgfiles_private_dir(runs));
  OXV_TRY_VOID(pkgfiles_private_dir(module_runs));
  std::error_code ec;
  // Copies of every version of the module go, not only of this one, so a folder returned by an
  // earlier call for the same module is gone once this call succeeds.
  for (fsys::directory_iterator it(module_runs, ec), end; !ec && it != end; it.increment(ec)) {
    if (auto removed = oxv::fs::remove_all(it->path()); !removed) {
      return oxv::fail(fmt::format("failed to remove {}: {}", it->path().string(), removed.error()));
    }
  }
  // The loop also stops on a listing error, so only this test tells a finished listing from a
  // broken one.
  if (ec) return oxv::fail(fmt::format("failed to list {}: {}", module_runs.string(), ec.message()));
  // mkdtemp overwrites the six X's in this buffer with the name it chose, hence a mutable string;
  // the final path may be read from it only after the call.
  std::string pattern = (module_runs / (std::string(version) + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    return oxv::fail(fmt::format("failed to create a run folder in {}: {}", module_runs.string(), std::strerror(errno)));
  }
  const fsys::path run(pattern);
  // The target exists already, so the contents of the version folder land directly in it and not
  // in a subfolder. Without copy_symlinks the files that links point to would be copied in their
  // place.
  fsys::copy(version_dir, run, fsys::copy_options::recursive | fsys::copy_options::copy_symlinks, ec);
  // A half-made copy is removed, and the copy's own error is the one reported.
  if (ec) {
    (void)oxv::fs::remove_all(run);
    return oxv::fail(fmt::format("failed to copy {} to {}: {}", version_dir.string(), run.string(), ec.message()));
  }
  return run;
}

// Computed digests are lower case while a manifest may use either case: "AB12" matches "ab12". The
// length test comes first and keeps b[i] in range.
bool market_digest_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (oxv::text::ascii_lower(a[i]) != oxv::text::ascii_lower(b[i])) return false;
  }
  return true;
}

oxv::Result<std::string> file_sha256_hex(const fsys::path& path) { return oxv::crypto::sha256_file_hex(path); }

oxv::Result<fsys::path> resolve_market_package_file(const fsys::path& root, std::string_view relative) {
  const std::string invalid = "invalid market package file path " + market_quoted(relative);
  if (relative.empty() || relative.front() == '/') return oxv::fail(invalid);
  const auto components = pkgfiles_components(relative);
  if (!components) return oxv::fail(invalid);
  // The root may itself be reached through links, so its canonical form serves for the final
  // comparison while the walk starts from the root as given.
  auto root_canonical = oxv::fs::canonical(root);
  if (!root_canonical) return oxv::fail(fmt::format("failed to resolve {}: {}", root.string(), root_canonical.error()));
  fsys::path current = root;
  for (size_t i = 0; i < components->size(); ++i) {
    current /= (*components)[i];
    std::error_code ec;
    const auto status = fsys::symlink_status(current, ec);
    if (ec) return oxv::fail(fmt::format("failed to inspect package path {}: {}", current.string(), ec.message()));
    // Links are refused at every level, before the next component is added, so the walk never
    // steps through one.
    if (fsys::is_symlink(status)) {
      return oxv::fail(fmt::format("market package path {} contains a symbolic link", current.string()));
    }
    // For "bin/tool", "bin" must be a directory and "tool" a regular file; a missing component, a
    // device or a pipe is an error.
    const bool last = i + 1 == components->size();
    if (!last && !fsys::is_directory(status)) {
      return oxv::fail(fmt::format("market package path {} is not a directory", current.string()));
    }
    if (last && !fsys::is_regular_file(status)) {
      return oxv::fail(fmt::format("market package path {} is not a file", current.string()));
    }
  }
  auto file_canonical = oxv::fs::canonical(current);
  if (!file_canonical) {
    return oxv::fail(fmt::format("failed to resolve package file {}: {}", current.string(), file_canonical.error()));
  }
  OXV_TRY_VOID(ensure_inside_market_root(*root_canonical, *file_canonical, "package file"));
  return *file_canonical;
}

oxv::Status verify_market_package_files(const AgentPackageManifest& manifest, const fsys::path& root, bool installed) {
  const std::string& id = manifest.module_id;
  if (manifest.schema_version != "1.0.0") {
    return oxv::fail(fmt::format("market package {} has unsupported schema {}", id, manifest.schema_version));
  }
  if (auto valid = ui_contrib::validate_ui_contribution_set(manifest.ui_contributions); !valid) {
    return oxv::fail(fmt::format("market package {} has invalid UI contributions: {}", id, valid.error()));
  }
  if (manifest.distribution != ModuleDistribution::kMarket) return oxv::fail(fmt::format("{} is not a market package", id));
  // The pointers refer to elements of manifest.files, which must stay unchanged while this table
  // is in use.
  std::unordered_map<std::string, const ModuleFileRecord*> declared;
  for (const auto& record : manifest.files) {
    // Paths are compared as written. The tree walk looks up keys with single separators, so a
    // process package that lists a file only as "bin//tool" resolves here but fails there.
    if (!declared.emplace(record.path, &record).second) {
      return oxv::fail(fmt::format("market package {} declares duplicate file {}", id, record.path));
    }
    OXV_TRY(const fsys::path resolved, resolve_market_package_file(root, record.path));
    std::error_code ec;
    const auto size = fsys::file_size(resolved, ec);
    if (ec) return oxv::fail(fmt::format("failed to inspect {}: {}", resolved.string(), ec.message()));
    // The cheap length test spares hashing a file that cannot match.
    if (size != record.length) {
      return oxv::fail(fmt::format("market package file {} length mismatch: expected {}, got {}", record.path,
                                   record.length, size));
    }
    OXV_TRY(const std::string digest, file_sha256_hex(resolved));
    if (!market_digest_equal(digest, record.sha256)) {
      return oxv::fail(fmt::format("market package file {} digest mismatch", record.path));
    }
  }
  // Other package types end here: their declared files are verified, but the folder is not
  // searched for undeclared ones.
  if (!is_process_package(manifest.package_type)) return {};
  if (!manifest.entrypoint) return oxv::fail(fmt::format("market process package {} is missing its entrypoint", id));
  const ModuleEntrypoint& entry = *manifest.entrypoint;
  if (entry.kind != "mcp_process") {
    return oxv::fail(fmt::format("market package {} has unsupported entrypoint kind {}", id, market_quoted(entry.kind)));
  }
  const auto record = declared.find(entry.path);
  if (record == declared.end()) {
    return oxv::fail(fmt::format("market package entrypoint {} is absent from the integrity file list", entry.path));
  }
  // The manifest states the entrypoint's digest twice, and both statements must agree before the
  // file is hashed again below.
  if (!market_digest_equal(record->second->sha256, entry.sha256)) {
    return oxv::fail(fmt::format("market package entrypoint {} digest differs from its file record", entry.path));
  }
  OXV_TRY(const fsys::path entry_file, resolve_market_package_file(root, entry.path));
  OXV_TRY(const std::string entry_digest, file_sha256_hex(entry_file));
  if (!market_digest_equal(entry_digest, entry.sha256)) {
    return oxv::fail(fmt::format("market package entrypoint {} digest mismatch", entry.path));
  }
  // Breadth first over the whole tree, in the order the listings give.
  std::deque<fsys::path> queue{root};
  while (!queue.empty()) {
    const fsys::path directory = std::move(queue.front());
    queue.pop_front();
    std::error_code ec;
    fsys::directory_iterator it(directory, ec);
    if (ec) return oxv::fail(fmt::format("failed to list package directory {}: {}", directory.string(), ec.message()));
    for (; it != fsys::directory_iterator(); it.increment(ec)) {
      if (ec) return oxv::fail(ec.message());
      const fsys::path path = it->path();
      // The type is read without following links, so a link to a directory is not queued; the walk
      // can neither leave the root nor run in a circle.
      const auto status = fsys::symlink_status(path, ec);
      if (ec) return oxv::fail(fmt::format("failed to inspect package path {}: {}", path.string(), ec.message()));
      if (fsys::is_directory(status)) {
        queue.push_back(path);
        continue;
      }
      if (fsys::is_symlink(status)) {
        return oxv::fail(fmt::format("market package path {} contains a symbolic link", path.string()));
      }
      if (!fsys::is_regular_file(status)) {
        return oxv::fail(fmt::format("market package path {} is not a regular file", path.string()));
      }
      // Rebuilds the manifest's spelling: with root "/s/m/1.0", the path "/s/m/1.0/bin/tool"
      // becomes "bin/tool".
      std::string key;
      for (const auto& component : path.lexically_relative(root)) {
        const std::string text = component.string();
        if (!oxv::text::is_valid_utf8(text)) {
          return oxv::fail(fmt::format("package file {} is not valid UTF-8", oxv::text::to_valid_utf8(path.string())));
        }
        if (!key.empty()) key += '/';
        key += text;
      }
      // The whole key is compared, so "receipt.json" in the root is reserved while
      // "docs/receipt.json" is an ordinary file that must be declared. The test precedes the
      // lookup, so declaring a reserved name does not admit it to a fresh package.
      if (pkgfiles_is_reserved(key)) {
        if (installed) continue;
        return oxv::fail(fmt::format("market process package file {} uses a reserved metadata name", key));
      }
      // The first pass proved that every declared file exists; this proves that every other file
      // is declared. Directories are not looked up, so an empty one passes.
      if (!declared.contains(key)) {
        return oxv::fail(fmt::format("market process package file {} is absent from the integrity file list", key));
      }
    }
    if (ec) return oxv::fail(ec.message());
  }
  return {};
}

}  // namespace module_market
