// Acting below a folder the program trusts (a workspace, a deck's folder, a render folder) while the
// run's commands and other programs may change the tree under it at any moment. The folder is held open
// as a descriptor, and every open, create, mkdir, rename, unlink, chmod and replace below it names its
// target relative to that descriptor in the same system call that refuses any symbolic link and any step
// out of the folder: openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS where the
// kernel has it, else a walk of O_NOFOLLOW | O_DIRECTORY descriptors one component at a time. No path is
// checked by name first and acted on afterwards, so a link planted before the call or a folder swapped in
// during it makes the call fail instead of reaching outside. The file tools, the deck road and every
// other writer of workspace files are the callers.
#pragma once
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/fs.h"
#include "common/result.h"

namespace oxv::fs {

// Why an act below the folder failed: the system's errno and the relative path it was asked for.
struct BeneathError {
  int code = 0;
  std::filesystem::path relative;
  // Set instead of a plain errno text for the refusals of our own (kNotRegularFile).
  std::string detail;

  // A link on the way or at the target, or a step out of the folder: what a planted link or a folder
  // swapped for a link during the call looks like.
  bool link_met() const;
  bool not_found() const { return code == ENOENT; }
  // The operating system's text, or the detail.
  std::string cause() const;
};

template <typename T>
using Beneath = std::expected<T, BeneathError>;

// One entry of a folder listed below: its name and what lstat says of it (a link is a link).
struct BeneathEntry {
  std::string name;
  struct ::stat st {};
};

// Options of BeneathDir::write_atomic: the same as write_atomic's, without parent creation (make_dirs
// first).
struct BeneathWriteOptions {
  bool owner_only = false;  // mode 0600
  bool sync = true;         // fsync the file before the rename and the folder after it
  bool executable = false;  // the execute bits 0o111
  // The mode of a new file before the umask (without owner_only); an existing target keeps its mode
  // when `keep_mode` is set.
  mode_t mode = 0666;
  bool keep_mode = false;
};

// An open folder. Relative paths given to its operations are plain components: no "..", no absolute
// path, no NUL; "." components are dropped and an empty path (or ".") names the folder itself where an
// operation allows it. The descriptor is closed with the object.
class BeneathDir {
 public:
  BeneathDir() = default;
  ~BeneathDir();
  BeneathDir(BeneathDir&& other) noexcept;
  BeneathDir& operator=(BeneathDir&& other) noexcept;
  BeneathDir(const BeneathDir&) = delete;
  BeneathDir& operator=(const BeneathDir&) = delete;

  // Opens `path` itself as the top (a link on the way to it is followed: the caller names a folder it
  // trusts, such as a workspace's canonical path). Error: the system's text.
  static Result<BeneathDir> open(const std::filesystem::path& path);
  // This instance's private area (oxv::fs::instance_private_dir()) as the folder the program holds
  // open, so that what is made below it lands there whatever its path leads to meanwhile.
  static Result<BeneathDir> instance_area();

  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // The path the folder was opened by, for messages and for the places that still need a name (never
  // for acting below it).
  const std::filesystem::path& path() const { return path_; }

  // The folder at `relative` below this one (this folder again for an empty path).
  Beneath<BeneathDir> open_dir(const std::filesystem::path& relative) const;
  // open_dir, creating each missing component with `mode` (before the umask) on the way.
  Beneath<BeneathDir> make_dirs(const std::filesystem::path& relative, mode_t mode = 0777) const;
  // Creates one folder; EEXIST when something is there.
  Beneath<void> make_dir(const std::filesystem::path& relative, mode_t mode = 0777) const;

  // Opens a regular file below. `flags` are the access mode with O_CREAT, O_EXCL, O_TRUNC or O_APPEND as
  // wanted; O_NOFOLLOW and O_CLOEXEC are always added. A FIFO, socket or device is refused without
  // blocking (kNotRegularFile), a folder with EISDIR, and O_TRUNC is applied only once the file is known
  // to be regular. The descriptor is the caller's to close.
  Beneath<int> open_file(const std::filesystem::path& relative, int flags, mode_t mode = 0666) const;
  // The whole regular file; with `max_bytes` a larger file is refused with EFBIG without being read.
  Beneath<std::string> read_file(const std::filesystem::path& relative,
                                 std::optional<uint64_t> max_bytes = std::nullopt) const;
  // Truncates and writes the file where it is (created when missing), for the callers whose file keeps
  // its inode and links; the bytes are written through the descriptor that was checked.
  Beneath<void> write_in_place(const std::filesystem::path& relative, std::string_view bytes) const;
  // A temporary sibling (unique, ending in ".tmp") is created in the target's folder, written, synced and
  // renamed over the target: a reader sees the old or the new whole file. On failure the temporary file
  // is gone and the target untouched.
  Beneath<void> write_atomic(const std::filesystem::path& relative, std::string_view bytes,
                             const BeneathWriteOptions& options = {}) const;
  // The bytes of an open regular file `from_fd` (from anywhere, for instance a private render folder)
  // copied into `relative` by write_atomic's steps, streamed.
  Beneath<void> copy_in(int from_fd, const std::filesystem::path& relative,
                        const BeneathWriteOptions& options = {}) const;

  // Copies a folder of the program's own (`from_dir`, a private area no command reaches, opened as a
  // top) into `relative` below this one, made when missing: its folders are made and its regular files
  // copied by copy_in's steps; links, FIFOs, sockets and devices in it are left out. The copied files,
  // relative to `relative`, in walk order (names sorted, a folder's files before its subfolders').
  Beneath<std::vector<std::filesystem::path>> copy_tree_in(const std::filesystem::path& from_dir,
                                                           const std::filesystem::path& relative,
                                                           const BeneathWriteOptions& options = {}) const;

  // The entries of the folder at `relative` (this one for an empty path), "." and ".." left out, in the
  // order the system lists them.
  Beneath<std::vector<BeneathEntry>> list(const std::filesystem::path& relative = {}) const;

  // The entry itself (never a link's target): lstat below the folder.
  Beneath<struct ::stat> stat(const std::filesystem::path& relative) const;
  // Whether anything (a link included) is at `relative`; errors other than a missing entry are returned.
  Beneath<bool> exists(const std::filesystem::path& relative) const;
  // Removes a file, a link (itself) or an empty folder.
  Beneath<void> remove(const std::filesystem::path& relative) const;
  // Removes the entry and everything below it without following a link; a missing entry removes
  // nothing. How many entries went.
  Beneath<uint64_t> remove_all(const std::filesystem::path& relative) const;
  // Renames `from` (below this folder) to `to` below `to_dir` (which may be this folder). With
  // `no_replace` a taken name gives EEXIST and nothing moves.
  Beneath<void> rename(const std::filesystem::path& from, const BeneathDir& to_dir, const std::filesystem::path& to,
                       bool no_replace = false) const;
  // Swaps two entries in one step (RENAME_EXCHANGE).
  Beneath<void> exchange(const std::filesystem::path& a, const BeneathDir& b_dir, const std::filesystem::path& b) const;
  // Sets the permission bits of a regular file or folder (never through a link).
  Beneath<void> chmod(const std::filesystem::path& relative, mode_t mode) const;
  // Sets the size of a regular file.
  Beneath<void> truncate(const std::filesystem::path& relative, uint64_t size) const;

 private:
  BeneathDir(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::filesystem::path path_;
};

// A fresh folder in this instance's private area (instance_private_dir(), mode 0700), for what an
// outside program or a long job writes before the program moves it below a workspace itself through a
// BeneathDir. Removed with everything in it when the object goes.
class PrivateScratch {
 public:
  // "<instance area>/<prefix>-<counter>"; the error is the system's text.
  static Result<PrivateScratch> make(std::string_view prefix);
  PrivateScratch(PrivateScratch&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  PrivateScratch& operator=(PrivateScratch&&) = delete;
  PrivateScratch(const PrivateScratch&) = delete;
  ~PrivateScratch();
  const std::filesystem::path& path() const { return path_; }

 private:
  explicit PrivateScratch(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

// The text of a failed act below a trusted folder `root` at `path`: for a link or a swapped folder
// "路径途中遇到符号链接或被替换的目录，已拒绝（未写入任何内容）：<path>（工作区根 <root>）", else
// "<what> <path>: <cause>" (what: "写入失败", "读取失败", "建目录失败", ...).
std::string beneath_refusal_text(const std::filesystem::path& root, const std::filesystem::path& path,
                                 const BeneathError& error, std::string_view what);

// The name write_atomic gives its temporary sibling of a file called `name`: "<name>.<pid>.<counter>.
// <random>.tmp", cut to fit the file-name limit (defined with write_atomic).
std::string temp_sibling_name(const std::string& name);

// `path` relative to `root` when it lies below it or is it (compared by components after lexical
// normalisation; the empty path for the root itself); none otherwise. Both are canonical.
std::optional<std::filesystem::path> relative_below(const std::filesystem::path& path,
                                                    const std::filesystem::path& root);

// The folder `folder` opened below `top` when it lies there (`top` is canonical and `folder` a canonical
// path below it); otherwise `folder` opened as a top itself.
Result<BeneathDir> open_dir_within(const std::filesystem::path& top, const std::filesystem::path& folder);

namespace beneath_detail {
// Whether the kernel's openat2 is used (else the component walk). Tests turn it off to check the walk.
void use_openat2(bool on);
bool uses_openat2();
}  // namespace beneath_detail

}  // namespace oxv::fs
