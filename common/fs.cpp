#include "common/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "common/beneath.h"
#include "common/file_lock.h"
#include "common/text.h"

#include <fmt/format.h>

#include "common/settings.h"

namespace oxv::fs {

namespace {

std::string fs_os_error(int err) { return std::system_category().message(err); }

bool fs_has_nul(const std::filesystem::path& path) {
  return path.native().find('\0') != std::string::npos;
}

// Paths go into error texts that end up in JSON, so invalid UTF-8 is replaced.
std::string fs_display(const std::filesystem::path& path) { return oxv::text::to_valid_utf8(path.native()); }

class FsFd {
 public:
  explicit FsFd(int fd = -1) : fd_(fd) {}
  ~FsFd() { reset(); }
  FsFd(FsFd&& other) noexcept : fd_(other.release()) {}
  FsFd& operator=(FsFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.release();
    }
    return *this;
  }
  FsFd(const FsFd&) = delete;
  FsFd& operator=(const FsFd&) = delete;

  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// ---------------------------------------------------------------------------------------------------
// Atomic write

std::atomic<uint64_t> g_fs_write_counter{0};

uint64_t fs_random64() {
  uint64_t value = 0;
  if (::getrandom(&value, sizeof value, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof value)) return value;
  // Without kernel randomness the pid and the counter still make the name unique among live writers;
  // the clock only separates this name from leftovers of a crashed process that had the same pid.
  return static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()) *
         0x9E3779B97F4A7C15ull;
}

// "<name>.<pid>.<counter>.<random>.tmp": unique per write, so two writers of one target never share a
// temporary file, and ending in ".tmp", so listings of ".json" records skip leftovers of a crash.
std::string fs_temp_name(const std::string& name) {
  std::string suffix = fmt::format(".{}.{}.{:016x}.tmp", ::getpid(),
                                   g_fs_write_counter.fetch_add(1, std::memory_order_relaxed), fs_random64());
  // A target name near the file-name limit must still leave room for the suffix.
  const size_t keep = std::min(name.size(), static_cast<size_t>(NAME_MAX) - suffix.size());
  return name.substr(0, keep) + suffix;
}

int fs_write_all(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, std::min(left, static_cast<size_t>(1) << 30));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------------
// Removal

// Which file system a removal started on, and what it left in place because another one is mounted
// there: a bind mount of a user's folder inside a store's folder must never be emptied through it.
struct FsRemoval {
  uint64_t count = 0;
  uint64_t device = 0;
  uint64_t mount_id = 0;
  bool has_mount_id = false;
  std::vector<std::string> kept_mounts;
};

struct FsMountIdentity {
  uint64_t device = 0;
  uint64_t mount_id = 0;
  bool has_mount_id = false;
};

// The device and mount of the open entry `fd`. The mount id tells a bind mount of a folder of the same
// file system apart, which the device number alone does not.
std::optional<FsMountIdentity> fs_mount_identity(int fd) {
  struct statx stx{};
  if (::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_MNT_ID, &stx) != 0) {
    return std::nullopt;
  }
  FsMountIdentity out;
  out.device = (static_cast<uint64_t>(stx.stx_dev_major) << 32) | stx.stx_dev_minor;
  out.has_mount_id = (stx.stx_mask & STATX_MNT_ID) != 0;
  out.mount_id = stx.stx_mnt_id;
  return out;
}

bool fs_on_start_mount(const FsMountIdentity& id, const FsRemoval& removal) {
  if (id.device != removal.device) return false;
  return !(id.has_mount_id && removal.has_mount_id && id.mount_id != removal.mount_id);
}

std::string fs_child_path(const std::string& folder, const char* name) {
  if (folder.empty() || folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

// Outcome of removing one entry: 0 (gone), or an errno value; `kept` says that something below was
// left in place on purpose (a mount point), so the folders above it stay too.
int fs_remove_entry(int parent, const char* name, bool dir_hint, const std::string& path, FsRemoval& removal,
                    bool& kept);

// Empties the folder open as `fd` (taken over and closed here).
int fs_remove_children(int fd, const std::string& path, FsRemoval& removal, bool& kept) {
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    const int err = errno;
    ::close(fd);
    return err;
  }
  int err = 0;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (!entry) {
      err = errno;
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    err = fs_remove_entry(::dirfd(dir), entry->d_name, entry->d_type == DT_DIR, fs_child_path(path, entry->d_name),
                          removal, kept);
    if (err != 0) break;
  }
  ::closedir(dir);
  return err;
}

// Removes one entry of the folder `parent`. Every step works relative to an open folder and opens
// folders with O_NOFOLLOW, so a link swapped in while we work is unlinked, never descended into. A
// folder on another file system (a mount point) is neither entered nor removed.
int fs_remove_entry(int parent, const char* name, bool dir_hint, const std::string& path, FsRemoval& removal,
                    bool& kept) {
  if (!dir_hint) {
    if (::unlinkat(parent, name, 0) == 0) {
      ++removal.count;
      return 0;
    }
    if (errno == ENOENT) return 0;
    if (errno == EBUSY) {  // a file something is mounted on
      removal.kept_mounts.push_back(path);
      kept = true;
      return 0;
    }
    if (errno != EISDIR && errno != EPERM) return errno;  // Linux says EISDIR for a folder, POSIX EPERM
  }
  // A folder that someone fills while we empty it is retried a few times before rmdir's error stands.
  for (int attempt = 0;; ++attempt) {
    const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT) return 0;
      if (errno != ENOTDIR && errno != ELOOP) return errno;
      // Not a folder (a link, or a file that replaced the folder): remove the entry itself.
      if (::unlinkat(parent, name, 0) == 0) {
        ++removal.count;
        return 0;
      }
      if (errno == EBUSY) {
        removal.kept_mounts.push_back(path);
        kept = true;
        return 0;
      }
      return errno == ENOENT ? 0 : errno;
    }
    const auto identity = fs_mount_identity(fd);
    if (!identity) {
      const int err = errno;
      ::close(fd);
      return err;
    }
    if (!fs_on_start_mount(*identity, removal)) {
      ::close(fd);
      removal.kept_mounts.push_back(path);
      kept = true;
      return 0;
    }
    bool kept_below = false;
    if (const int err = fs_remove_children(fd, path, removal, kept_below); err != 0) return err;
    if (kept_below) {
      kept = true;
      return 0;
    }
    if (::unlinkat(parent, name, AT_REMOVEDIR) == 0) {
      ++removal.count;
      return 0;
    }
    if (errno == ENOENT) return 0;
    if (errno == EBUSY) {
      removal.kept_mounts.push_back(path);
      kept = true;
      return 0;
    }
    if (errno != ENOTEMPTY || attempt >= 2) return errno;
  }
}

// ---------------------------------------------------------------------------------------------------
// Paths

std::vector<std::string_view> fs_components(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < s.size()) {
    size_t j = s.find('/', i);
    if (j == std::string_view::npos) j = s.size();
    if (j > i) parts.push_back(s.substr(i, j - i));
    i = j + 1;
  }
  return parts;
}

// Components after folding "." and ".."; `absolute` tells whether the path started at the root.
std::vector<std::string_view> fs_folded(std::string_view s, bool& absolute) {
  absolute = !s.empty() && s.front() == '/';
  std::vector<std::string_view> out;
  for (std::string_view part : fs_components(s)) {
    if (part == ".") continue;
    if (part == "..") {
      if (!out.empty() && out.back() != "..") out.pop_back();
      else if (!absolute) out.push_back(part);
      continue;
    }
    out.push_back(part);
  }
  return out;
}

std::string fs_join(bool absolute, const std::vector<std::string_view>& parts) {
  std::string out = absolute ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  if (out.empty()) out = ".";
  return out;
}

// ---------------------------------------------------------------------------------------------------
// Private temporary folder

bool fs_runtime_dir_usable(const std::string& dir, uid_t uid) {
  if (dir.empty() || dir.front() != '/' || dir.find('\0') != std::string::npos) return false;
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == uid && (st.st_mode & 077) == 0;
}

// Why a private folder whose mode cannot be changed because it is read-only cannot be used. A program a
// command started sees the instances' private areas as an empty, read-only in-memory folder (that is how
// commands are kept out of them): it can have no private area of its own there.
std::string fs_read_only_private_dir(int fd, const std::string& shown) {
  struct statfs info {};
  bool empty = true;
  if (const int listing = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); listing >= 0) {
    if (DIR* dir = ::fdopendir(listing)) {
      while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") empty = false;
      }
      ::closedir(dir);
    } else {
      ::close(listing);
    }
  }
  if (::fstatfs(fd, &info) == 0 && info.f_type == TMPFS_MAGIC && empty)
    return fmt::format(
        "private temp folder {} is the empty read-only folder that commands run by an oxvantis instance see in "
        "place of the instances' private areas: a program started by such a command has no private area there",
        shown);
  return fmt::format("private temp folder {} is on a read-only file system and cannot be restricted to its owner",
                     shown);
}

Result<std::filesystem::path> fs_ensure_private_dir(const std::filesystem::path& dir, uid_t uid) {
  const std::string shown = fs_display(dir);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return fail(fmt::format("failed to create private temp folder {}: {}", shown, fs_os_error(errno)));
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0)
    return fail(fmt::format("failed to inspect private temp folder {}: {}", shown, fs_os_error(errno)));
  if (S_ISLNK(st.st_mode)) return fail(fmt::format("private temp folder {} is a symbolic link", shown));
  if (!S_ISDIR(st.st_mode)) return fail(fmt::format("private temp folder {} is not a directory", shown));
  // The owner and mode are checked and fixed on the opened folder, so a swap after the look above
  // cannot make us trust a folder someone else controls.
  FsFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.ok() || ::fstat(fd.get(), &st) != 0)
    return fail(fmt::format("failed to inspect private temp folder {}: {}", shown, fs_os_error(errno)));
  if (st.st_uid != uid)
    return fail(fmt::format("private temp folder {} is not owned by the current user", shown));
  if ((st.st_mode & 0777) != 0700 && ::fchmod(fd.get(), 0700) != 0) {
    const int err = errno;
    if (err == EROFS) return fail(fs_read_only_private_dir(fd.get(), shown));
    return fail(fmt::format("private temp folder {} is open to other users and cannot be restricted: {}", shown,
                            fs_os_error(err)));
  }
  return dir;
}

// The private folders this process made or found, each held open from then on, by the path it was
// reached by. At most kFsHeldMax are held (a process that goes through many homes, such as a test run,
// lets the oldest go).
struct FsHeld {
  std::string path;
  int fd = -1;
  dev_t dev = 0;
  ino_t ino = 0;
};
constexpr std::size_t kFsHeldMax = 64;

struct FsHeldFolders {
  std::mutex lock;
  std::vector<FsHeld> folders;
};
FsHeldFolders& fs_held_folders() {
  static auto* held = new FsHeldFolders;  // never destroyed: callers may run during exit
  return *held;
}

std::string fs_moved_text(const std::string& shown) {
  return fmt::format("私有目录 {} 在本程序打开后被移动或替换，已拒绝使用（不跟随换上的目录）", shown);
}

// `dir` as a private folder this process holds. At the first call it is made or found as
// fs_ensure_private_dir makes or finds it, and opened; from then on the path is used only while it
// still names the folder held open: a folder moved away and another put in its place, or a level
// above it renamed or replaced (which changes what the path leads to), is refused by name and never
// followed. A held folder that is gone (removed by the user, or by a cleaner of the temporary folder) is
// made again by this process itself: a folder someone put there first is refused too.
Result<std::filesystem::path> fs_held_private_dir(const std::filesystem::path& dir, uid_t uid) {
  const std::string shown = fs_display(dir);
  FsHeldFolders& held = fs_held_folders();
  std::lock_guard guard(held.lock);
  auto it = std::find_if(held.folders.begin(), held.folders.end(),
                         [&](const FsHeld& folder) { return folder.path == dir.native(); });
  if (it != held.folders.end()) {
    FsFd now(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st{};
    if (now.ok()) {
      if (::fstat(now.get(), &st) == 0 && st.st_dev == it->dev && st.st_ino == it->ino) return dir;
      return fail(fs_moved_text(shown));
    }
    // A link or a file in its place (ELOOP, ENOTDIR) is a replacement as well.
    if (errno != ENOENT) return fail(fs_moved_text(shown));
    ::close(it->fd);
    held.folders.erase(it);
    if (::mkdir(dir.c_str(), 0700) != 0) {
      if (errno == EEXIST) return fail(fs_moved_text(shown));
      return fail(fmt::format("failed to create private temp folder {}: {}", shown, fs_os_error(errno)));
    }
  }
  OXV_TRY_VOID(fs_ensure_private_dir(dir, uid));
  FsFd fd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st{};
  if (!fd.ok() || ::fstat(fd.get(), &st) != 0)
    return fail(fmt::format("failed to inspect private temp folder {}: {}", shown, fs_os_error(errno)));
  // The folder held is the one checked: ours and closed to others.
  if (st.st_uid != uid || (st.st_mode & 0777) != 0700) return fail(fs_moved_text(shown));
  if (held.folders.size() >= kFsHeldMax) {
    ::close(held.folders.front().fd);
    held.folders.erase(held.folders.begin());
  }
  held.folders.push_back(FsHeld{dir.native(), fd.release(), st.st_dev, st.st_ino});
  return dir;
}

// Lets the held folder at `dir` go (this process removed it).
void fs_release_private_dir(const std::filesystem::path& dir) {
  FsHeldFolders& held = fs_held_folders();
  std::lock_guard guard(held.lock);
  std::erase_if(held.folders, [&](const FsHeld& folder) {
    if (folder.path != dir.native()) return false;
    ::close(folder.fd);
    return true;
  });
}

}  // namespace

// ---------------------------------------------------------------------------------------------------

std::string temp_sibling_name(const std::string& name) { return fs_temp_name(name); }

std::string WriteError::store_text() const {
  switch (stage) {
    case WriteStage::create_dir: return "create dir failed: " + cause;
    case WriteStage::write:
    case WriteStage::restrict: return "write failed: " + cause;
    case WriteStage::rename: break;
  }
  return "rename failed: " + cause;
}

std::string WriteError::text() const {
  if (stage == WriteStage::restrict) return fmt::format("failed to restrict {} to 0600: {}", fs_display(target), cause);
  return fmt::format("failed to replace {}: {}", fs_display(target), cause);
}

std::expected<void, WriteError> write_atomic(const std::filesystem::path& target, std::string_view bytes,
                                             const WriteOptions& options) {
  auto failed = [&](WriteStage stage, int err) {
    return std::unexpected(WriteError{stage, target, fs_os_error(err), {}});
  };
  // A NUL would silently cut the path short and write somewhere else.
  if (fs_has_nul(target)) return failed(WriteStage::write, EINVAL);
  if (target.empty()) return failed(WriteStage::write, ENOENT);
  const std::filesystem::path name = target.filename();
  if (name.empty() || name == "." || name == "..") return failed(WriteStage::rename, EISDIR);
  const std::filesystem::path folder = target.parent_path();

  if (options.create_parents && !folder.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return std::unexpected(WriteError{WriteStage::create_dir, target, ec.message(), {}});
  }

  // Everything below works relative to the open folder, so the temporary file, the rename and the
  // folder sync all concern the same folder even if its path is changed meanwhile.
  FsFd dir(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.ok()) return failed(WriteStage::write, errno);

  std::string temp;
  FsFd file;
  // Credentials are never readable by others, not even for the moment before a chmod.
  const mode_t create_mode = options.owner_only ? 0600 : 0666;
  for (int attempt = 0;; ++attempt) {
    temp = fs_temp_name(name.native());
    file = FsFd(::openat(dir.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                         create_mode));
    if (file.ok()) break;
    if (errno != EEXIST || attempt >= 8) return failed(WriteStage::write, errno);
  }
  auto abandon = [&](WriteStage stage, int err) {
    file.reset();
    ::unlinkat(dir.get(), temp.c_str(), 0);  // best effort: the write has failed either way
    return std::unexpected(WriteError{stage, target, fs_os_error(err), folder / temp});
  };

  if (options.owner_only) {
    // The umask may have narrowed the mode further; the file must end up exactly 0600.
    if (::fchmod(file.get(), 0600) != 0) return abandon(WriteStage::restrict, errno);
    struct stat st{};
    if (::fstat(file.get(), &st) != 0) return abandon(WriteStage::restrict, errno);
    if ((st.st_mode & 07777) != 0600) return abandon(WriteStage::restrict, EPERM);
  }
  if (const int err = fs_write_all(file.get(), bytes); err != 0) return abandon(WriteStage::write, err);
  if (options.executable) {
    struct stat st{};
    if (::fstat(file.get(), &st) != 0 || ::fchmod(file.get(), (st.st_mode & 07777) | 0111) != 0)
      return abandon(WriteStage::write, errno);
  }
  if (options.sync && ::fsync(file.get()) != 0) return abandon(WriteStage::write, errno);
  if (::close(file.release()) != 0) return abandon(WriteStage::write, errno);
  if (::renameat(dir.get(), temp.c_str(), dir.get(), name.c_str()) != 0) return abandon(WriteStage::rename, errno);
  // The new name only survives a power loss once the folder itself is on disk. Some file systems do
  // not sync folders at all (EINVAL); nothing more can be done there.
  if (options.sync && options.sync_folder && ::fsync(dir.get()) != 0 && errno != EINVAL)
    return failed(WriteStage::rename, errno);
  return {};
}

Status write_file_atomic(const std::filesystem::path& target, std::string_view bytes, const WriteOptions& options) {
  auto written = write_atomic(target, bytes, options);
  if (!written) return fail(written.error().text());
  return {};
}

// ---------------------------------------------------------------------------------------------------

std::string ReadError::store_text() const {
  if (kind == ReadErrorKind::not_found) return "not_found";
  return "read failed: " + cause;
}

namespace {

// read_open_file once the descriptor's status `st` is known.
std::expected<std::string, ReadError> fs_read_open_file(int fd, const struct stat& st, std::optional<uint64_t> max_bytes) {
  auto failed = [](ReadErrorKind kind, int err) { return std::unexpected(ReadError{kind, fs_os_error(err)}); };
  if (S_ISDIR(st.st_mode)) return failed(ReadErrorKind::io, EISDIR);
  const uint64_t size = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
  if (max_bytes && size > *max_bytes) return failed(ReadErrorKind::too_large, EFBIG);

  std::string out;
  try {
    // The size is a first guess only: the file may grow, and some files report 0.
    constexpr size_t kChunk = 64 * 1024;
    out.resize(static_cast<size_t>(size) + 1);
    size_t used = 0;
    for (;;) {
      if (used == out.size()) out.resize(out.size() + kChunk);
      const ssize_t n = ::read(fd, out.data() + used, out.size() - used);
      if (n < 0) {
        if (errno == EINTR) continue;
        return failed(ReadErrorKind::io, errno);
      }
      if (n == 0) break;
      used += static_cast<size_t>(n);
      if (max_bytes && used > *max_bytes) return failed(ReadErrorKind::too_large, EFBIG);
    }
    out.resize(used);
  } catch (const std::bad_alloc&) {
    return failed(ReadErrorKind::io, ENOMEM);
  } catch (const std::length_error&) {
    return failed(ReadErrorKind::io, ENOMEM);
  }
  return out;
}

// open_regular_file, also handing back the status it checked.
std::expected<int, ReadError> fs_open_regular_file(const std::filesystem::path& path, bool no_follow, struct stat& st) {
  auto failed = [](ReadErrorKind kind, std::string cause) { return std::unexpected(ReadError{kind, std::move(cause)}); };
  if (fs_has_nul(path)) return failed(ReadErrorKind::io, fs_os_error(EINVAL));
  // O_NONBLOCK: opening a FIFO must not wait for its other end; it is refused right after.
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  if (no_follow) flags |= O_NOFOLLOW;
  FsFd fd(::open(path.c_str(), flags));
  if (!fd.ok()) {
    const int err = errno;
    return failed(err == ENOENT ? ReadErrorKind::not_found : ReadErrorKind::io, fs_os_error(err));
  }
  if (::fstat(fd.get(), &st) != 0) return failed(ReadErrorKind::io, fs_os_error(errno));
  if (S_ISDIR(st.st_mode)) return std::unexpected(ReadError{ReadErrorKind::io, fs_os_error(EISDIR), true});
  if (!S_ISREG(st.st_mode)) return std::unexpected(ReadError{ReadErrorKind::io, std::string(kNotRegularFile), true});
  // The status flags are the ones just opened with, so they are set without asking for them first.
  ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return fd.release();
}

}  // namespace

std::expected<std::string, ReadError> read_open_file(int fd, std::optional<uint64_t> max_bytes) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return std::unexpected(ReadError{ReadErrorKind::io, fs_os_error(errno)});
  return fs_read_open_file(fd, st, max_bytes);
}

std::expected<std::string, ReadError> read_file(const std::filesystem::path& path,
                                                std::optional<uint64_t> max_bytes) {
  if (fs_has_nul(path)) return std::unexpected(ReadError{ReadErrorKind::io, fs_os_error(EINVAL)});
  FsFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.ok()) {
    const int err = errno;
    return std::unexpected(ReadError{err == ENOENT ? ReadErrorKind::not_found : ReadErrorKind::io, fs_os_error(err)});
  }
  return read_open_file(fd.get(), max_bytes);
}

std::expected<int, ReadError> open_regular_file(const std::filesystem::path& path, bool no_follow) {
  struct stat st{};
  return fs_open_regular_file(path, no_follow, st);
}

std::expected<int, ReadError> open_regular_file_below(int dir_fd, const std::filesystem::path& relative) {
  auto failed = [](int err) {
    return std::unexpected(ReadError{err == ENOENT ? ReadErrorKind::not_found : ReadErrorKind::io, fs_os_error(err)});
  };
  if (relative.empty() || relative.is_absolute() || fs_has_nul(relative)) return failed(EINVAL);
  FsFd folder;
  int at = dir_fd;
  auto part = relative.begin();
  for (auto next = std::next(part); next != relative.end(); part = next++) {
    if (part->native() == "." || part->native() == "..") return failed(EINVAL);
    FsFd inner(::openat(at, part->c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY | O_NOFOLLOW));
    if (!inner.ok()) return failed(errno);
    folder = std::move(inner);
    at = folder.get();
  }
  if (part->native() == "." || part->native() == "..") return failed(EINVAL);
  constexpr int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW;
  FsFd fd(::openat(at, part->c_str(), flags));
  if (!fd.ok()) return failed(errno);
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return failed(errno);
  if (S_ISDIR(st.st_mode)) return std::unexpected(ReadError{ReadErrorKind::io, fs_os_error(EISDIR), true});
  if (!S_ISREG(st.st_mode)) return std::unexpected(ReadError{ReadErrorKind::io, std::string(kNotRegularFile), true});
  ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return fd.release();
}

std::expected<std::string, ReadError> read_regular_file(const std::filesystem::path& path,
                                                        std::optional<uint64_t> max_bytes) {
  struct stat st{};
  auto opened = fs_open_regular_file(path, false, st);
  if (!opened) return std::unexpected(std::move(opened).error());
  const FsFd fd(*opened);
  return fs_read_open_file(fd.get(), st, max_bytes);
}

// ---------------------------------------------------------------------------------------------------

Result<uint64_t> remove_all(const std::filesystem::path& path) {
  if (fs_has_nul(path)) return fail(fs_os_error(EINVAL));
  std::string s = path.native();
  while (s.size() > 1 && s.back() == '/') s.pop_back();  // "dir/" names the entry "dir", link or not
  if (s.empty()) return 0;
  if (s == "/") return fail(fs_os_error(EINVAL));
  const std::filesystem::path entry(s);
  const std::filesystem::path name = entry.filename();
  if (name == "." || name == "..") return fail(fs_os_error(EINVAL));
  const std::filesystem::path folder = entry.parent_path();

  FsFd parent(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent.ok()) {
    if (errno == ENOENT) return 0;
    return fail(fs_os_error(errno));
  }
  const auto start = fs_mount_identity(parent.get());
  if (!start) return fail(fs_os_error(errno));
  FsRemoval removal;
  removal.device = start->device;
  removal.mount_id = start->mount_id;
  removal.has_mount_id = start->has_mount_id;
  bool kept = false;
  if (const int err = fs_remove_entry(parent.get(), name.c_str(), false, entry.native(), removal, kept); err != 0)
    return fail(fs_os_error(err));
  if (!removal.kept_mounts.empty()) {
    std::sort(removal.kept_mounts.begin(), removal.kept_mounts.end());
    std::string list;
    for (const auto& mount : removal.kept_mounts) {
      if (!list.empty()) list += ", ";
      list += oxv::text::to_valid_utf8(mount);
    }
    return fail(fmt::format("{} left in place: another file system is mounted there", list));
  }
  return removal.count;
}

// ---------------------------------------------------------------------------------------------------

Result<std::filesystem::path> canonical(const std::filesystem::path& path) {
  if (fs_has_nul(path)) return fail(fs_os_error(EINVAL));
  if (path.empty()) return fail(fs_os_error(ENOENT));
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) return fail(fs_os_error(errno));
  std::filesystem::path out(resolved);
  std::free(resolved);
  return out;
}

Result<std::filesystem::path> canonical_lenient(const std::filesystem::path& path) {
  if (fs_has_nul(path)) return fail(fs_os_error(EINVAL));
  if (path.empty()) return fail(fs_os_error(ENOENT));
  if (char* resolved = ::realpath(path.c_str(), nullptr)) {
    std::filesystem::path out(resolved);
    std::free(resolved);
    return out;
  }
  if (errno != ENOENT) return fail(fs_os_error(errno));

  std::string full = path.native();
  if (full.front() != '/') {
    std::error_code ec;
    const auto cwd = std::filesystem::current_path(ec);
    if (ec) return fail(ec.message());
    full = cwd.native() + "/" + full;
  }
  // Walk one component at a time: each existing step is resolved on disk (so a link after a ".." that
  // climbed out of a missing part is still followed); below the first missing component nothing can
  // exist, so the rest is kept as written, with ".." folding it back.
  std::string current = "/";
  std::vector<std::string> missing;
  for (std::string_view part : fs_components(full)) {
    if (part == ".") continue;
    if (part == "..") {
      if (!missing.empty()) {
        missing.pop_back();
      } else {
        const size_t cut = current.rfind('/');
        current.resize(cut == 0 ? 1 : cut);
      }
      continue;
    }
    if (!missing.empty()) {
      missing.emplace_back(part);
      continue;
    }
    std::string candidate = current == "/" ? "/" : current + "/";
    candidate += part;
    char* resolved = ::realpath(candidate.c_str(), nullptr);
    if (resolved) {
      current = resolved;
      std::free(resolved);
    } else if (errno == ENOENT) {
      missing.emplace_back(part);
    } else {
      return fail(fs_os_error(errno));
    }
  }
  for (const auto& part : missing) {
    if (current.back() != '/') current += '/';
    current += part;
  }
  return std::filesystem::path(current);
}

std::filesystem::path normalize_lexical(const std::filesystem::path& path) {
  bool absolute = false;
  const auto parts = fs_folded(path.native(), absolute);
  return std::filesystem::path(fs_join(absolute, parts));
}

bool is_within(const std::filesystem::path& path, const std::filesystem::path& root) {
  bool path_absolute = false, root_absolute = false;
  const auto inner = fs_folded(path.native(), path_absolute);
  const auto outer = fs_folded(root.native(), root_absolute);
  if (path_absolute != root_absolute || inner.size() < outer.size()) return false;
  for (size_t i = 0; i < outer.size(); ++i)
    if (inner[i] != outer[i]) return false;
  return true;
}

bool may_be_in_git_repository(const std::filesystem::path& folder) {
  if (oxv::settings::get("GIT_DIR")) return true;
  char resolved[PATH_MAX];
  if (::realpath(folder.c_str(), resolved) == nullptr) return true;
  struct stat st{};
  for (std::filesystem::path dir(resolved);; dir = dir.parent_path()) {
    if (::lstat((dir / ".git").c_str(), &st) == 0 || ::lstat((dir / "HEAD").c_str(), &st) == 0) return true;
    if (errno != ENOENT && errno != ENOTDIR) return true;
    if (dir == dir.root_path() || dir.parent_path() == dir) return false;
  }
}

// ---------------------------------------------------------------------------------------------------

FileStamp file_stamp(const struct ::stat& st) {
  return FileStamp{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), static_cast<int64_t>(st.st_size),
                   static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
                   static_cast<int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec};
}

std::optional<FileStamp> file_stamp(const std::filesystem::path& path, bool regular_only) {
  struct ::stat st{};
  if (::stat(path.c_str(), &st) != 0 || (regular_only && !S_ISREG(st.st_mode))) return std::nullopt;
  return file_stamp(st);
}

Result<std::filesystem::path> private_temp_dir() {
  const uid_t uid = ::geteuid();
  if (auto runtime = settings::get("XDG_RUNTIME_DIR"); runtime && fs_runtime_dir_usable(*runtime, uid))
    return fs_held_private_dir(std::filesystem::path(*runtime) / "oxvantis", uid);
  std::string base = "/tmp";
  if (auto tmp = settings::get("TMPDIR"); tmp && !tmp->empty() && tmp->front() == '/' &&
                                          tmp->find('\0') == std::string::npos)
    base = *tmp;
  return fs_held_private_dir(std::filesystem::path(base) / fmt::format("oxvantis-{}", uid), uid);
}

Result<std::filesystem::path> instances_root() {
  OXV_TRY(const std::filesystem::path base, private_temp_dir());
  return fs_held_private_dir(base / "instances", ::geteuid());
}

std::vector<std::filesystem::path> instances_roots() {
  const uid_t uid = ::geteuid();
  std::vector<std::filesystem::path> roots;
  const auto add = [&](const Result<std::filesystem::path>& root) {
    if (!root) return;
    auto resolved = oxv::fs::canonical(*root);
    if (!resolved) return;
    for (const auto& listed : roots)
      if (is_within(*resolved, listed)) return;
    roots.push_back(*resolved);
  };
  // "<base>/instances" for the folder an instance would take as its private temporary folder.
  const auto below = [&](const std::filesystem::path& base) -> Result<std::filesystem::path> {
    OXV_TRY(const std::filesystem::path folder, fs_ensure_private_dir(base, uid));
    return fs_ensure_private_dir(folder / "instances", uid);
  };
  add(instances_root());
  if (auto runtime = settings::get("XDG_RUNTIME_DIR"); runtime && fs_runtime_dir_usable(*runtime, uid))
    add(below(std::filesystem::path(*runtime) / "oxvantis"));
  if (const std::string runtime = fmt::format("/run/user/{}", uid); fs_runtime_dir_usable(runtime, uid))
    add(below(std::filesystem::path(runtime) / "oxvantis"));
  const std::string own = fmt::format("oxvantis-{}", uid);
  if (auto tmp = settings::get("TMPDIR"); tmp && !tmp->empty() && tmp->front() == '/' &&
                                          tmp->find('\0') == std::string::npos)
    add(below(std::filesystem::path(*tmp) / own));
  for (const char* base : {"/tmp", "/var/tmp"}) add(below(std::filesystem::path(base) / own));
  return roots;
}

namespace {
// The start time of a running process in clock ticks after boot (field 22 of /proc/<pid>/stat); none when
// no such process runs.
std::optional<std::string> fs_start_ticks(const std::string& pid) {
  auto read = read_file("/proc/" + pid + "/stat", 4096);
  if (!read) return std::nullopt;
  const std::string& stat = *read;
  // The command name (field 2) may hold spaces and parentheses: fields are counted after its last ')'.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::size_t field = 2, at = close + 1;
  while (at < stat.size() && field < 22) {
    while (at < stat.size() && stat[at] == ' ') ++at;
    const std::size_t end = std::min(stat.find(' ', at), stat.size());
    if (++field == 22) return stat.substr(at, end - at);
    at = end;
  }
  return std::nullopt;
}

// "<pid>-<start ticks>": the start time tells this process apart from an ended one whose pid came back.
std::string fs_instance_name() {
  static const std::string name = [] {
    const std::string pid = std::to_string(::getpid());
    return fmt::format("{}-{}", pid, fs_start_ticks(pid).value_or("0"));
  }();
  return name;
}

bool fs_all_digits(std::string_view text) {
  return !text.empty() && text.size() <= 20 &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}
}  // namespace

Result<std::filesystem::path> instance_private_dir() {
  OXV_TRY(const std::filesystem::path root, instances_root());
  return fs_held_private_dir(root / fs_instance_name(), ::geteuid());
}

Result<std::pair<int, std::filesystem::path>> open_instance_private_dir() {
  OXV_TRY(const std::filesystem::path dir, instance_private_dir());
  FsHeldFolders& held = fs_held_folders();
  std::lock_guard guard(held.lock);
  for (const FsHeld& folder : held.folders) {
    if (folder.path != dir.native()) continue;
    const int fd = ::openat(folder.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail(fmt::format("failed to open private temp folder {}: {}", fs_display(dir), fs_os_error(errno)));
    return std::pair{fd, dir};
  }
  return fail(fs_moved_text(fs_display(dir)));
}

Result<uint64_t> remove_stale_instance_dirs() {
  OXV_TRY(const std::filesystem::path root, instances_root());
  DIR* dir = ::opendir(root.c_str());
  if (dir == nullptr) return fail(fs_os_error(errno));
  std::vector<std::string> stale;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    const auto dash = name.find('-');
    if (dash == std::string_view::npos) continue;
    const std::string pid(name.substr(0, dash));
    const std::string_view ticks = name.substr(dash + 1);
    // Only names an instance gives its area are judged; anything else is not ours to remove.
    if (!fs_all_digits(pid) || !fs_all_digits(ticks)) continue;
    // A pid that runs again with another start time belongs to another process: the area's one ended.
    if (fs_start_ticks(pid) == ticks) continue;
    stale.emplace_back(name);
  }
  ::closedir(dir);
  uint64_t removed = 0;
  std::string failures;
  for (const auto& name : stale) {
    auto gone = oxv::fs::remove_all(root / name);
    if (gone) {
      ++removed;
    } else {
      failures += (failures.empty() ? "" : "; ") + gone.error();
    }
  }
  if (!failures.empty()) return fail(failures);
  return removed;
}

Status remove_instance_private_dir() {
  OXV_TRY(const std::filesystem::path root, instances_root());
  OXV_TRY_VOID(oxv::fs::remove_all(root / fs_instance_name()));
  fs_release_private_dir(root / fs_instance_name());
  return {};
}

int write_all(int fd, std::string_view bytes) {
  const char* data = bytes.data();
  size_t size = bytes.size();
  while (size > 0) {
    const ssize_t n = ::write(fd, data, std::min(size, static_cast<size_t>(1) << 30));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return 0;
}

int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  const int err = errno;
  // Only a refusal of the flag itself is worth the fallback; every other answer is final. EINVAL is
  // ambiguous (also a folder moved into itself), and the fallback then meets the same refusal.
  if (err != EINVAL && err != ENOSYS && err != ENOTSUP) return err;
  return rename_no_replace_fallback(from, to);
}

int rename_no_replace_fallback(const std::filesystem::path& from, const std::filesystem::path& to) {
  struct stat info {};
  if (::lstat(from.c_str(), &info) != 0) return errno;
  if (!S_ISDIR(info.st_mode)) {
    if (::link(from.c_str(), to.c_str()) == 0) {
      if (::unlink(from.c_str()) == 0) return 0;
      const int err = errno;
      ::unlink(to.c_str());  // one name again, the original one
      return err;
    }
    const int err = errno;
    if (err != EPERM && err != ENOTSUP && err != ENOSYS) return err;
    // No hard links here either: an empty file claims the name, and rename replaces only that.
    const int claim = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (claim < 0) return errno;
    ::close(claim);
  } else if (::mkdir(to.c_str(), 0700) != 0) {
    // An empty folder claims the name; rename may replace an empty folder with a folder.
    return errno;
  }
  if (::rename(from.c_str(), to.c_str()) == 0) return 0;
  const int err = errno;
  if (S_ISDIR(info.st_mode)) {
    ::rmdir(to.c_str());
  } else {
    ::unlink(to.c_str());
  }
  return err;
}

}  // namespace oxv::fs

// ---------------------------------------------------------------------------------------------------
// File locks across processes and tree sync (common/file_lock.h)

namespace oxv::fs {

namespace {

std::string file_lock_cause(int err) { return std::error_code(err, std::generic_category()).message(); }

Status file_lock_sync_path(const std::filesystem::path& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return fail(fmt::format("failed to sync {}: {}", path.string(), file_lock_cause(errno)));
  // Some file systems cannot sync a folder (EINVAL); there is nothing more to do for it.
  const bool synced = ::fsync(fd) == 0 || errno == EINVAL;
  const int err = errno;
  ::close(fd);
  if (!synced) return fail(fmt::format("failed to sync {}: {}", path.string(), file_lock_cause(err)));
  return {};
}

}  // namespace

Result<std::optional<FileLock>> FileLock::try_acquire(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return fail(fmt::format("failed to create {}: {}", path.parent_path().string(), ec.message()));
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(fmt::format("failed to open lock file {}: {}", path.string(), file_lock_cause(errno)));
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    if (err == EINTR) continue;
    ::close(fd);
    if (err == EWOULDBLOCK) return std::optional<FileLock>();
    return fail(fmt::format("failed to lock {}: {}", path.string(), file_lock_cause(err)));
  }
  return std::optional<FileLock>(FileLock(fd));
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the only descriptor releases the lock
}

Status sync_tree(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::recursive_directory_iterator it(dir, std::filesystem::directory_options::none, ec);
  if (ec) return fail(fmt::format("failed to sync {}: {}", dir.string(), ec.message()));
  for (; it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    const auto status = it->symlink_status(ec);
    if (ec) return fail(fmt::format("failed to sync {}: {}", it->path().string(), ec.message()));
    if (std::filesystem::is_regular_file(status)) {
      if (auto synced = file_lock_sync_path(it->path(), O_RDONLY); !synced) return synced;
    } else if (std::filesystem::is_directory(status)) {
      if (auto synced = file_lock_sync_path(it->path(), O_RDONLY | O_DIRECTORY); !synced) return synced;
    }
  }
  if (ec) return fail(fmt::format("failed to sync {}: {}", dir.string(), ec.message()));
  return file_lock_sync_path(dir, O_RDONLY | O_DIRECTORY);
}

}  // namespace oxv::fs
