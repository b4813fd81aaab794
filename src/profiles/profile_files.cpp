#include "profiles/profile_files.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "common/clock.h"
#include "common/fs.h"
#include "common/text.h"

namespace profile_files {

namespace {

// One counter for every backup folder of the process.
std::atomic<uint64_t> g_backup_counter{0};

}  // namespace

std::string path_text(const std::filesystem::path& path) { return oxv::text::to_valid_utf8(path.native()); }

oxv::Result<std::optional<std::string>> read_optional_bytes(const std::filesystem::path& path) {
  // Opened without blocking: another program's FIFO or device would otherwise hold the caller forever.
  auto bytes = oxv::fs::read_regular_file(path);
  if (!bytes) {
    if (bytes.error().kind == oxv::fs::ReadErrorKind::not_found) return std::optional<std::string>();
    return oxv::fail(fmt::format("failed to read {}: {}", path_text(path), bytes.error().cause));
  }
  return std::optional<std::string>(std::move(*bytes));
}

oxv::Result<std::optional<std::string>> read_optional_text(const std::filesystem::path& path) {
  OXV_TRY(auto bytes, read_optional_bytes(path));
  if (bytes && !oxv::text::is_valid_utf8(*bytes)) {
    return oxv::fail(fmt::format("failed to read {}: stream did not contain valid UTF-8", path_text(path)));
  }
  return bytes;
}

oxv::Result<std::filesystem::path> write_target(const std::filesystem::path& path) {
  const auto refused = [&](std::string_view cause) {
    return oxv::fail(fmt::format("failed to replace {}: {}", path_text(path), cause));
  };
  // A name the system cannot take is left to the writer, which refuses it with its own text.
  if (path.native().find('\0') != std::string::npos) return path;
  struct stat own {};
  // Nothing there yet: the write creates the file (and the writer reports a parent it cannot make).
  if (::lstat(path.c_str(), &own) != 0) return path;
  // A folder is left to the rename, which refuses to put a file over it.
  if (S_ISREG(own.st_mode) || S_ISDIR(own.st_mode)) return path;
  if (!S_ISLNK(own.st_mode)) return refused(oxv::fs::kNotRegularFile);
  // A link the user keeps (a dotfile kept elsewhere, say) names the file to update; replacing the link
  // itself would cut the user's file off from the program that reads it.
  struct stat target {};
  if (::stat(path.c_str(), &target) != 0) {
    const int error = errno;
    return refused(error == ENOENT ? std::string("link target does not exist") : std::generic_category().message(error));
  }
  if (!S_ISREG(target.st_mode)) return refused(oxv::fs::kNotRegularFile);
  auto resolved = oxv::fs::canonical(path);
  if (!resolved) return refused(resolved.error());
  return std::move(*resolved);
}

oxv::Status write_private_bytes(const std::filesystem::path& path, std::string_view bytes) {
  if (!path.has_parent_path()) return oxv::fail(fmt::format("{} has no parent directory", path_text(path)));
  OXV_TRY(const std::filesystem::path target, write_target(path));
  oxv::fs::WriteOptions options;
  options.create_parents = true;
  options.owner_only = true;
  return oxv::fs::write_file_atomic(target, bytes, options);
}

std::string pretty_json_line(const oxv::Json& value) { return oxv::json::pretty(value) + "\n"; }

oxv::Result<std::filesystem::path> keep_backup(const std::filesystem::path& backup_root, std::string_view prefix,
                                               const std::filesystem::path& file, std::string_view content,
                                               BackupTexts texts) {
  std::error_code ec;
  std::filesystem::create_directories(backup_root, ec);
  if (ec) return oxv::fail(fmt::format("failed to create {} backup {}: {}", texts.what, path_text(backup_root), ec.message()));
  // The copies hold the user's settings and keys: a backup folder that is a link (to anywhere) is
  // refused rather than written through.
  if (std::filesystem::is_symlink(std::filesystem::symlink_status(backup_root, ec)) || ec) {
    const std::error_code cause = ec ? ec : std::make_error_code(std::errc::too_many_symbolic_link_levels);
    return oxv::fail(fmt::format("failed to create {} backup {}: {}", texts.what, path_text(backup_root), cause.message()));
  }
  const uint64_t secs = oxv::clock::now_ms() / 1000;
  std::filesystem::path folder;
  for (;;) {
    folder = backup_root / fmt::format("{}-{}-{}", prefix, secs, g_backup_counter.fetch_add(1));
    // create_directory answers false for a folder that exists: its copy belongs to someone else.
    if (std::filesystem::create_directory(folder, ec)) break;
    if (ec) return oxv::fail(fmt::format("failed to create {} backup {}: {}", texts.what, path_text(folder), ec.message()));
  }
  if (auto kept = write_private_bytes(folder / file.filename(), content); !kept) {
    return oxv::fail(fmt::format("failed to back up {} {}: {}", texts.what, path_text(file), kept.error()));
  }
  return folder;
}

oxv::Status keep_user_file(const std::filesystem::path& home, const std::filesystem::path& file,
                           const std::optional<std::string>& content) {
  if (!content) return {};
  OXV_TRY_VOID(keep_backup(home / kBackupDirName, "user-config", file, *content));
  return {};
}

}  // namespace profile_files
