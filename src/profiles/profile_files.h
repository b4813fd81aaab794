// The file handling every agent-host profile writer shares: reading a configuration file that may be
// missing, writing a file that holds a token or key (whole, atomic, mode 0600 from its creation, no
// temporary file left behind), and keeping a private copy of a user's own file before the profile
// writers replace it for the first time. The files belong to other programs and live in the user's
// home, so a FIFO, a device or a link may stand where a file is expected: reads never block on one and
// refuse what is not a regular file, and writes go through a link to the file it names.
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

// The whole file; none when it does not exist. A FIFO, socket or device (also behind a link) is
// refused without waiting for it, with the cause "not a regular file". Every failure other than a
// missing file: "failed to read <path>: <cause>".
oxv::Result<std::optional<std::string>> read_optional_bytes(const std::filesystem::path& path);

// read_optional_bytes as UTF-8 text; invalid UTF-8 fails with "failed to read <path>: stream did not
// contain valid UTF-8".
oxv::Result<std::optional<std::string>> read_optional_text(const std::filesystem::path& path);

// The path a whole-file write of `path` replaces: `path` itself, or, when `path` is a symbolic link,
// the regular file the link leads to, so the user's link stays and the file it names gets the new
// content. A link that leads nowhere, to something that is not a regular file, or in a loop is
// refused ("failed to replace <path>: <cause>") rather than replaced by a plain file; so is anything
// at `path` that is neither a regular file nor a link (a FIFO, a socket, a device).
oxv::Result<std::filesystem::path> write_target(const std::filesystem::path& path);

// Writes `bytes` exactly as given over write_target(path) through a unique temporary sibling created
// with mode 0600, creating the missing parent folders. A path without a parent folder fails with "<path>
// has no parent directory"; the other failures are those of write_target and oxv::fs::write_file_atomic.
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
// once kept is never overwritten. A `backup_root` that is a link is refused (the "failed to create"
// text, the cause "Too many levels of symbolic links"), nothing written through it.
oxv::Result<std::filesystem::path> keep_backup(const std::filesystem::path& backup_root, std::string_view prefix,
                                               const std::filesystem::path& file, std::string_view content,
                                               BackupTexts texts = {});

// keep_backup into <home>/oxvantis-backup with the prefix "user-config", for a user file that a
// profile writer is about to replace although it carries no marker of ours; nothing is kept for a
// file that does not exist (`content` none).
oxv::Status keep_user_file(const std::filesystem::path& home, const std::filesystem::path& file,
                           const std::optional<std::string>& content);

}  // namespace profile_files
