// Files and folders the way every store and tool handles them: whole-file writes that no reader and no
// crash ever sees half done, whole-file reads, removal that never follows links, canonical paths with
// containment checks, and the per-user private temporary folder used instead of the shared one.
#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

struct stat;

namespace oxv::fs {

// ---------------------------------------------------------------------------------------------------
// Atomic write

// Where an atomic write stopped.
enum class WriteStage {
  create_dir,  // the missing parent folders could not be created
  write,       // the temporary file could not be created, written, synced or closed
  restrict,    // the temporary file could not be brought to mode 0600
  rename,      // the temporary file could not replace the target, or the folder could not be synced
};

struct WriteError {
  WriteStage stage = WriteStage::write;
  std::filesystem::path target;
  std::string cause;  // the operating system's error text
  // The temporary file, once one was created (empty when the failure came before it).
  std::filesystem::path temp;

  // The record store's texts: "create dir failed: ", "write failed: " or "rename failed: " + cause
  // (a failed restriction counts as a failed write there).
  std::string store_text() const;
  // The general texts: "failed to restrict <target> to 0600: <cause>" for the restriction, else
  // "failed to replace <target>: <cause>". The path is shown with invalid UTF-8 replaced.
  std::string text() const;
};

struct WriteOptions {
  bool create_parents = false;  // create the target's missing parent folders first
  bool owner_only = false;      // mode 0600, for files that hold credentials
  bool sync = true;             // fsync the file before the rename and the folder after it
  bool sync_folder = true;      // with `sync`: also the folder; without it a power loss may bring back the old file
  bool executable = false;      // the execute bits 0o111 added before the rename
};

// Writes `bytes` to a temporary sibling of `target` whose name is unique to this write and ends in
// ".tmp", then renames it over `target`. A reader sees the old or the new whole file, also when two
// writers race on one target (the last rename wins). On failure the temporary file is gone and the
// target is untouched. Without `owner_only` the file gets the default permissions of new files.
std::expected<void, WriteError> write_atomic(const std::filesystem::path& target, std::string_view bytes,
                                             const WriteOptions& options = {});

// write_atomic with the general error texts (WriteError::text).
Status write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                         const WriteOptions& options = {});

// ---------------------------------------------------------------------------------------------------
// Whole-file read

enum class ReadErrorKind {
  not_found,  // the file does not exist
  too_large,  // the file holds more than the cap
  io,         // anything else
};

struct ReadError {
  ReadErrorKind kind = ReadErrorKind::io;
  std::string cause;  // the operating system's error text
  // Set by the regular-file openers when the path names a folder, FIFO, socket or device.
  bool not_regular = false;

  // The record store's texts: exactly "not_found" for a missing file, else "read failed: " + cause.
  std::string store_text() const;
};

// The whole content of `path`. With `max_bytes`, a file larger than that is refused (kind too_large)
// without being read whole, so a caller's memory stays bounded.
std::expected<std::string, ReadError> read_file(const std::filesystem::path& path,
                                                std::optional<uint64_t> max_bytes = std::nullopt);

// read_file from a descriptor the caller opened (open_regular_file, open_regular_file_below) and closes.
std::expected<std::string, ReadError> read_open_file(int fd, std::optional<uint64_t> max_bytes = std::nullopt);

// What a refused special file reports as its cause.
inline constexpr std::string_view kNotRegularFile = "not a regular file";

// Opens an existing regular file for reading without ever blocking: a FIFO, socket or device is refused
// with kNotRegularFile, a folder with the system's "Is a directory". With `no_follow` a link at the path
// itself is refused too. The descriptor is the caller's to close.
std::expected<int, ReadError> open_regular_file(const std::filesystem::path& path, bool no_follow = false);

// open_regular_file for `relative` (plain names, no "." or "..") below the open folder `dir_fd`, one
// component at a time without following any link: a link anywhere on the way gives the system's "Too
// many levels of symbolic links" (or "Not a directory"), so the file opened is really below the folder
// even when the tree changes meanwhile.
std::expected<int, ReadError> open_regular_file_below(int dir_fd, const std::filesystem::path& relative);

// read_file for regular files only, refused the same way: for paths an agent or another program may
// have turned into a FIFO or a device.
std::expected<std::string, ReadError> read_regular_file(const std::filesystem::path& path,
                                                        std::optional<uint64_t> max_bytes = std::nullopt);

// ---------------------------------------------------------------------------------------------------
// Renaming without replacing

// Moves `from` to `to` only while nothing is at `to`, in one step no other writer can slip into:
// 0, EEXIST when the name is taken (nothing has moved), or another errno value. Where the file system
// refuses the no-replace flag, rename_no_replace_fallback does the same work.
// Writes all of `bytes` to the open file `fd`, going on after short writes and interruptions; 0, or the
// errno of the write that failed.
int write_all(int fd, std::string_view bytes);

int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);
// A file is hard-linked to `to` (which fails while the name is taken) and then unlinked at `from`; a
// folder, which cannot be linked, first claims `to` as an empty folder and is then renamed onto it (the
// kernel replaces an empty folder only, so a folder someone filled meanwhile stays). Where links are
// refused too, an empty file claims the name the same way.
int rename_no_replace_fallback(const std::filesystem::path& from, const std::filesystem::path& to);

// ---------------------------------------------------------------------------------------------------
// Removal

// Removes `path` and everything below it; returns how many entries went. A symbolic link, at the top
// or anywhere inside, is removed itself and its target is never touched, even when the tree changes
// while it is being removed. The removal stays on the file system (device and mount) of the folder
// holding `path`: a mount point met on the way (a bind mount included) is neither entered nor removed,
// the rest is removed, and the result is the error "<paths> left in place: another file system is
// mounted there" (the folders above a kept mount point stay too). A missing path removes nothing.
// Otherwise the error is the operating system's text of the first failure; what was removed before it
// stays removed.
Result<uint64_t> remove_all(const std::filesystem::path& path);

// ---------------------------------------------------------------------------------------------------
// Paths

// The absolute path of an existing entry with every link, "." and ".." resolved. Error: the operating
// system's text.
Result<std::filesystem::path> canonical(const std::filesystem::path& path);

// Like canonical, for a path whose tail need not exist yet: the existing part is resolved on disk,
// the missing rest is folded lexically onto it. Errors other than a missing entry are returned.
Result<std::filesystem::path> canonical_lenient(const std::filesystem::path& path);

// "." and empty components dropped, ".." folded into its parent (at the root it stays the root), no
// trailing separator; an empty relative result is ".". Touches no disk.
std::filesystem::path normalize_lexical(const std::filesystem::path& path);

// Whether `path` is `root` or lies below it, compared component by component after lexical
// normalisation ("/a/bc" is not inside "/a/b"). An absolute and a relative path are never inside one
// another. Callers that must not be fooled by links pass canonical paths.
bool is_within(const std::filesystem::path& path, const std::filesystem::path& root);

// Whether git could find a repository from `folder`: GIT_DIR is set, or there is a ".git" entry (folder
// or worktree file) in it or a folder above, or a folder on the way is a git folder itself (has a HEAD).
// Without any, asking git is a child process spent on a known answer. A path that cannot be resolved,
// or a check that fails for another reason than a missing entry, answers true (left to git).
bool may_be_in_git_repository(const std::filesystem::path& folder);

// ---------------------------------------------------------------------------------------------------
// File stamps

// What identifies one version of a file: a replacement (a new inode) or a rewrite in place changes at
// least one member. Caches of what was read from a file keep it beside what they read.
struct FileStamp {
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t size = 0;
  int64_t modified_ns = 0;
  int64_t changed_ns = 0;
  bool operator==(const FileStamp&) const = default;
};
FileStamp file_stamp(const struct ::stat& st);
// The stamp of what `path` names (links followed); none when it cannot be examined or, with
// `regular_only`, is not a regular file.
std::optional<FileStamp> file_stamp(const std::filesystem::path& path, bool regular_only = false);

// ---------------------------------------------------------------------------------------------------
// Private temporary folder

// The folder for scratch files that would otherwise go to the shared temporary folder:
// "$XDG_RUNTIME_DIR/oxvantis" when XDG_RUNTIME_DIR names a folder of ours closed to other users, else
// "<TMPDIR or /tmp>/oxvantis-<uid>". It is created with mode 0700 when missing and refused when it is
// a link, not a folder, not ours, or open to other users in a way that cannot be fixed.
// Found or made at the first call, it is held open by this process from then on, and so are
// instances_root() and instance_private_dir(): a later call gives the path only while it still names
// the folder held, and refuses by name ("私有目录 … 被移动或替换") a folder moved aside and another put in
// its place, or a level above it renamed or replaced. One that is gone is made again by this process.
Result<std::filesystem::path> private_temp_dir();

// The folder that holds this program instance's own private area among those of every instance of the
// account: "<private_temp_dir>/instances". Commands the program runs see it empty (common/command_sandbox.h).
Result<std::filesystem::path> instances_root();

// Every folder where an instance of this account may keep the private areas (instances_root() as that
// instance's environment gives it): this instance's own root first, then
// "$XDG_RUNTIME_DIR/oxvantis/instances" (when XDG_RUNTIME_DIR names a folder of ours closed to others),
// "/run/user/<uid>/oxvantis/instances" (the same), "<TMPDIR>/oxvantis-<uid>/instances",
// "/tmp/oxvantis-<uid>/instances" and "/var/tmp/oxvantis-<uid>/instances". Commands see every one of them
// empty, so that none of them is a command's to write whatever environment another instance started
// with. Each is made as private_temp_dir() and instances_root() make theirs, so that it exists before any
// command could make it; one that is a link, not ours, or open to others in a way that cannot be fixed
// is left out, never followed. Canonical paths, each once; one inside a root listed before it is hidden
// through that one and left out.
std::vector<std::filesystem::path> instances_roots();

// This program instance's own private area, "<instances_root>/<pid>-<process start ticks>", made 0700 at
// the first call: what the checks render and read (a deck's private copy, its PDF, page images, contact
// sheet, the office suite's profile) lives here and nowhere another instance or a command can reach.
Result<std::filesystem::path> instance_private_dir();

// A new descriptor (O_RDONLY | O_DIRECTORY, the caller's to close) of the folder instance_private_dir()
// holds, with its path: what is made or read through it lands in the area this process made or found,
// whatever the path leads to by then.
Result<std::pair<int, std::filesystem::path>> open_instance_private_dir();

// Removes the areas under instances_root() whose instance ended: the pid in the name runs no process, or
// runs one that started at another time. What an instance's checks left behind when it was killed goes
// at the next start; an area of a running instance, and any entry not named like an area, stays. Links
// are removed themselves, never followed. How many areas went; the error names those that could not go.
Result<uint64_t> remove_stale_instance_dirs();

// Removes this instance's own area with everything in it, at an orderly end of the program. A later
// instance_private_dir() makes it again.
Status remove_instance_private_dir();

}  // namespace oxv::fs
