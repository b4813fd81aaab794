// The file handling every agent-host profile writer shares: reading a configuration file that may be
// missing, writing a file that holds a token or key (whole, atomic, mode 0600 from its creation, no
// temporary file left behind), and keeping a private copy of a user's own file before the profile
// writers replace it for the first time.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"

namespace profile_files {

// A path as text, invalid UTF-8 replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

// The whole file as UTF-8 text; none when it does not exist. Every other failure, invalid UTF-8
// included: "failed to read <path>: <cause>".
oxv::Result<std::optional<std::string>> read_optional_text(const std::filesystem::path& path);

// Writes `bytes` exactly as given over `path` through a unique temporary sibling created with mode
// 0600, creating the missing parent folders. A path without a parent folder fails with "<path> has
// no parent directory"; the other failures are those of oxv::fs::write_file_atomic.
oxv::Status write_private_bytes(const std::filesystem::path& path, std::string_view bytes);

// The JSON value pretty-printed with two-space indentation and one final line feed.
std::string pretty_json_line(const oxv::Json& value);

// The name of the folder, inside a configuration home, that holds the copies kept by the writers.
inline constexpr const char* kBackupDirName = "oxvantis-backup";

// Texts of a failed backup: "failed to create <what> backup <folder>: <cause>" and
// "failed to back up <what> <file>: <cause>".
struct BackupTexts {
  std::string_view what = "config";
};

// Keeps `content` (the current bytes of `file`) as <backup_root>/<prefix>-<unix secs>-<n>/<file's
// name>, mode 0600, and returns that folder. `n` comes from one process-wide counter; a folder name
// that is already taken (another process, the same second) moves on to the next number, so a copy
// once kept is never overwritten.
oxv::Result<std::filesystem::path> keep_backup(const std::filesystem::path& backup_root, std::string_view prefix,
                                               const std::filesystem::path& file, std::string_view content,
                                               BackupTexts texts = {});

// keep_backup into <home>/oxvantis-backup with the prefix "user-config", for a user file that a
// profile writer is about to replace although it carries no marker of ours; nothing is kept for a
// file that does not exist (`content` none).
oxv::Status keep_user_file(const std::filesystem::path& home, const std::filesystem::path& file,
                           const std::optional<std::string>& content);

}  // namespace profile_files
