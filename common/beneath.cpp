/*
 * Does file work by paths relative to an open folder, refusing links on the way and names that
 * climb out. A path is first split into plain components; the parent folder is then opened by
 * openat2 or, where that is not available, one component at a time, and the last step acts on a
 * name inside that open descriptor. Replacements are written to a temporary sibling and renamed
 * over the target. Failures carry an errno and the relative path, with ELOOP standing for a link
 * or a folder swapped during the call. The choice between openat2 and the walk is shared by the
 * whole process.
 */
#include "common/beneath.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "common/text.h"

namespace oxv::fs {

namespace {

namespace stdfs = std::filesystem;

// 65536 bytes, used for stack buffers, so each read or copy in progress takes that much stack.
constexpr size_t kCopyBlock = 1 << 16;

// 1: openat2 in use; 0: the component walk (the kernel has no openat2, or a test asked for the walk).
std::atomic<int> g_beneath_openat2{1};

// Owns one descriptor, with -1 for none. It can be moved but not copied, so a descriptor has one
// owner and is closed once.
class BdFd {
 public:
  explicit BdFd(int fd = -1) : fd_(fd) {}
  ~BdFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  BdFd(BdFd&& other) noexcept : fd_(other.release()) {}
  BdFd& operator=(BdFd&& other) noexcept {
    if (this != &other) {
      // The descriptor held so far is closed before the new one is taken; the component walks rely
      // on this to drop each folder as they step into the next.
      if (fd_ >= 0) ::close(fd_);
      fd_ = other.release();
    }
    return *this;
  }
  BdFd(const BdFd&) = delete;
  BdFd& operator=(const BdFd&) = delete;
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it, either to a new owner or to an explicit ::close
  // whose result is checked.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// `code` is passed by value, so errno is captured at the call, before copying the path here could
// disturb it.
std::unexpected<BeneathError> bd_fail(int code, const stdfs::path& relative, std::string detail = {}) {
  return std::unexpected(BeneathError{code, relative, std::move(detail)});
}

// The plain components of `relative`: "." dropped; "..", a root, a NUL or an empty name refused.
std::optional<std::vector<std::string>> bd_components(const stdfs::path& relative) {
  std::vector<std::string> out;
  // A NUL would cut the name short at c_str(), so the kernel would see another path than the one
  // examined here.
  if (relative.native().find('\0') != std::string::npos || relative.is_absolute() || relative.has_root_name())
    return std::nullopt;
  for (const auto& part : relative) {
    const std::string& name = part.native();
    // A trailing slash yields an empty last part, which is skipped: "a/./b/" gives {a, b}. Both ""
    // and "." give an empty list, which callers either take as the folder itself or refuse with
    // EINVAL.
    if (name.empty() || name == ".") continue;
    // ".." is refused even where it would stay inside: "a/../b" gives nullopt, not {b}.
    if (name == ".." || name.find('/') != std::string::npos) return std::nullopt;
    out.push_back(name);
  }
  return out;
}

// Joins the first `count` parts: {a, b, c} with count 2 gives "a/b".
std::string bd_join(const std::vector<std::string>& parts, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) out.push_back('/');
    out += parts[i];
  }
  return out;
}

// openat2 beneath `dir` without links; ENOSYS switches the process to the walk for good.
int bd_openat2(int dir, const std::string& relative, int flags, mode_t mode) {
  open_how how{};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC | O_NOFOLLOW);
  // openat2 rejects a nonzero mode unless a file may be created. O_TMPFILE includes the
  // O_DIRECTORY bit, so a folder open passes this test as well; its callers therefore give mode 0.
  how.mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  for (;;) {
    const long fd = ::syscall(SYS_openat2, dir, relative.c_str(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    // EAGAIN can mean that a rename or mount raced with the lookup, so the call is made again, as
    // after a signal.
    if (errno == EINTR || errno == EAGAIN) continue;
    if (errno == ENOSYS || errno == EPERM) {
      // EPERM: a seccomp filter that does not know the call.
      g_beneath_openat2.store(0);
      // Both cases are reported as ENOSYS, the code on which bd_open_parts goes on to the walk.
      errno = ENOSYS;
    }
    return -1;
  }
}

// Opens parts[0..count) below `dir`, the last with `flags`, every one without following a link.
int bd_open_parts(int dir, const std::vector<std::string>& parts, size_t count, int flags, mode_t mode) {
  // No components means `dir` itself. A duplicate is returned so that the caller owns the result
  // in this case too and can close it without closing `dir`.
  if (count == 0) return ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
  if (g_beneath_openat2.load() != 0) {
    const int fd = bd_openat2(dir, bd_join(parts, count), flags, mode);
    // "Not a directory" is also what a link met where a folder is wanted reads; the walk below tells
    // which it was (and opens safely if the tree changed back meanwhile).
    if (fd >= 0 || (errno != ENOSYS && errno != ENOTDIR)) return fd;
  }
  // A link opened as a folder without following reads "Not a directory": told apart here as ELOOP. What
  // is a folder again (or gone) by the time it is looked at was swapped during the call: the same.
  const auto failed_at = [](int at, const std::string& name) {
    struct stat st {};
    // Relies on errno from the open that just failed, so nothing may run between the two. A
    // regular file at the name keeps ENOTDIR; a link there becomes ELOOP.
    if (errno == ENOTDIR &&
        (::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISLNK(st.st_mode) || S_ISDIR(st.st_mode)))
      errno = ELOOP;
    return -1;
  };
  // `held` owns the folder reached so far, while `at` is a plain copy of its number. `at` starts
  // as the caller's `dir`, which must not be closed here.
  BdFd held;
  int at = dir;
  for (size_t i = 0; i + 1 < count; ++i) {
    BdFd next(::openat(at, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.ok()) return failed_at(at, parts[i]);
    held = std::move(next);
    // The move closed the previous folder, so `at` has to be read again before the next openat.
    at = held.get();
  }
  // Only this last component gets the caller's flags and mode; the folders before it are opened
  // for reading and never created.
  const int fd = ::openat(at, parts[count - 1].c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  return fd >= 0 ? fd : failed_at(at, parts[count - 1]);
}

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY;

// The folder holding the last component, and that component's name.
struct BdParent {
  BdFd fd;
  std::string name;
};

Beneath<BdParent> bd_parent(int dir, const stdfs::path& relative) {
  auto parts = bd_components(relative);
  // An empty list has no last component to name, so "" and "." are refused here.
  if (!parts || parts->empty()) return bd_fail(EINVAL, relative);
  // For "a/b/c" this opens a/b and leaves "c" as the name; for "c" alone it duplicates `dir`. The
  // last name is neither opened nor examined, so callers must use calls that do not follow a link
  // there.
  BdFd parent(bd_open_parts(dir, *parts, parts->size() - 1, kDirFlags, 0));
  if (!parent.ok()) return bd_fail(errno, relative);
  return BdParent{std::move(parent), parts->back()};
}

int bd_write_all(int fd, const char* data, size_t size) { return write_all(fd, std::string_view(data, size)); }

// write_atomic's steps, with the bytes coming from `fill` (an errno on failure).
Beneath<void> bd_replace(int dir, const stdfs::path& relative, const BeneathWriteOptions& options,
                         const std::function<int(int)>& fill) {
  auto parent = bd_parent(dir, relative);
  if (!parent) return std::unexpected(std::move(parent).error());
  const int pfd = parent->fd.get();
  mode_t mode = options.owner_only ? 0600 : options.mode;
  // The mode given to openat is reduced by the umask. Where the bits must be exact an fchmod
  // follows; a plain options.mode is left to the umask.
  bool chmod_needed = options.owner_only || options.executable;
  // An existing regular file passes its bits on: 0664 under a umask of 022 would be created as
  // 0644, and the fchmod brings 0664 back. A link or a missing file leaves options.mode in force.
  if (options.keep_mode && !options.owner_only) {
    struct stat st {};
    if (::fstatat(pfd, parent->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
      mode = st.st_mode & 07777;
      chmod_needed = true;
    }
  }
  // The temporary file sits in the same folder, because a rename replaces atomically only within
  // one file system.
  const std::string temp = temp_sibling_name(parent->name);
  BdFd file(::openat(pfd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  // No discard yet: with O_EXCL a failure means that this call created nothing, and a file already
  // at that name belongs to someone else.
  if (!file.ok()) return bd_fail(errno, relative);
  // `err` is taken by value, so the original cause survives whatever unlinkat does to errno.
  auto discard = [&](int err) {
    ::unlinkat(pfd, temp.c_str(), 0);
    return bd_fail(err, relative);
  };
  if (const int err = fill(file.get()); err != 0) return discard(err);
  if (chmod_needed) {
    // The execute bits are added to the mode chosen above: 0644 becomes 0755.
    const mode_t bits = options.executable ? (mode | 0111) : mode;
    // Set on the temporary file before the rename, so the final name does not appear with the
    // wrong bits for a moment.
    if (::fchmod(file.get(), bits) != 0) return discard(errno);
  }
  // The data must reach the disk before the rename does; otherwise a crash could leave the new
  // name with missing contents.
  if (options.sync && ::fsync(file.get()) != 0) return discard(errno);
  // Some file systems report a write error only at close, so the result is checked while the old
  // file is still in place.
  if (::close(file.release()) != 0) return discard(errno);
  // The rename replaces the entry at the name, so a link there is itself replaced and its target
  // stays untouched.
  if (::renameat(pfd, temp.c_str(), pfd, parent->name.c_str()) != 0) return discard(errno);
  // Syncing the folder makes the rename last. Its result is ignored because the new file is
  // already in place and can no longer be discarded.
  if (options.sync) (void)::fsync(pfd);
  return {};
}

Beneath<uint64_t> bd_remove_tree(int parent, const std::string& name, dev_t device, const stdfs::path& relative) {
  BdFd dir(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.ok()) {
    // Not a folder: a file or a link, which is unlinked by name without touching a link's target,
    // and counts as one entry.
    if (errno == ENOTDIR || errno == ELOOP) {
      // A folder at the name again by now was swapped in during the call.
      if (::unlinkat(parent, name.c_str(), 0) != 0) return bd_fail(errno == EISDIR ? ELOOP : errno, relative);
      return uint64_t{1};
    }
    return bd_fail(errno, relative);
  }
  struct stat st {};
  if (::fstat(dir.get(), &st) != 0) return bd_fail(errno, relative);
  // `device` is the device of the folder that holds the top entry and is passed down unchanged, so
  // a mount point at any depth stops the removal before its contents are touched.
  if (st.st_dev != device) return bd_fail(EXDEV, relative, "another file system is mounted there");
  uint64_t removed = 0;
  // closedir closes the descriptor its stream was given, so the stream gets a duplicate and `dir`
  // stays open for the children and their removal.
  const int listing = ::fcntl(dir.get(), F_DUPFD_CLOEXEC, 0);
  if (listing < 0) return bd_fail(errno, relative);
  DIR* stream = ::fdopendir(listing);
  if (stream == nullptr) {
    ::close(listing);
    return bd_fail(errno, relative);
  }
  // The names are collected before anything is deleted: removing entries while readdir runs could
  // disturb the listing, and the stream need not stay open during the recursion.
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(stream)) {
    const std::string_view entry_name = entry->d_name;
    if (entry_name == "." || entry_name == "..") continue;
    names.emplace_back(entry_name);
  }
  ::closedir(stream);
  for (const auto& child : names) {
    // Each level keeps its folder open while it works on the children, so the depth of the tree
    // costs a descriptor per level.
    auto below = bd_remove_tree(dir.get(), child, device, relative / child);
    // The first failure ends the whole removal. Entries deleted by then stay deleted, and their
    // count is not returned.
    if (!below) return below;
    removed += *below;
  }
  // The folder just emptied is not a folder at its name any more: swapped during the call.
  if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0) return bd_fail(errno == ENOTDIR ? ELOOP : errno, relative);
  // The folder counts itself: one with two files in it gives 1 + 1 + 1 = 3.
  return removed + 1;
}

// The entries of the open folder `dir` ("." and ".." left out), each with its lstat.
Beneath<std::vector<BeneathEntry>> bd_list(int dir, const stdfs::path& relative) {
  // The duplicate goes to the stream and is closed with it; the caller's `dir` stays open and also
  // serves the fstatat calls below.
  const int listing = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
  if (listing < 0) return bd_fail(errno, relative);
  DIR* stream = ::fdopendir(listing);
  if (stream == nullptr) {
    ::close(listing);
    return bd_fail(errno, relative);
  }
  // fdopendir shares the offset with the folder's descriptor: start from the beginning every time.
  ::rewinddir(stream);
  std::vector<BeneathEntry> entries;
  while (dirent* entry = ::readdir(stream)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    BeneathEntry item;
    item.name = std::string(name);
    // An entry gone since the listing is left out.
    if (::fstatat(dir, item.name.c_str(), &item.st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    entries.push_back(std::move(item));
  }
  ::closedir(stream);
  return entries;
}

// copy_tree_in's walk of the private folder `from` (open) into `into` (open), `at` the relative path
// below the destination's top so far.
Beneath<void> bd_copy_tree(int from, const BeneathDir& into, const stdfs::path& at, const BeneathWriteOptions& options,
                           std::vector<stdfs::path>& copied) {
  auto entries = bd_list(from, at);
  if (!entries) return std::unexpected(std::move(entries).error());
  // readdir returns entries in no set order. Sorting makes the order of copying, and so of
  // `copied`, repeatable: at each level the files by name, then the folders.
  std::sort(entries->begin(), entries->end(), [](const BeneathEntry& a, const BeneathEntry& b) { return a.name < b.name; });
  for (const auto& entry : *entries) {
    if (!S_ISREG(entry.st.st_mode)) continue;
    // O_NONBLOCK keeps the open from waiting if a FIFO has taken the name since the listing.
    BdFd file(::openat(from, entry.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file.ok()) return bd_fail(errno, at / entry.name);
    struct stat st {};
    // Checked again on the open descriptor, because the listing's answer may be out of date.
    // Something other than a regular file is passed over, as in the test above.
    if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    auto done = into.copy_in(file.get(), entry.name, options);
    if (!done) {
      BeneathError error = done.error();
      // copy_in knows the name only relative to `into`. With `at` = "a" and a file "b" the error
      // is rewritten to name "a/b".
      error.relative = at / error.relative;
      return std::unexpected(std::move(error));
    }
    copied.push_back(at / entry.name);
  }
  for (const auto& entry : *entries) {
    if (!S_ISDIR(entry.st.st_mode)) continue;
    BdFd sub(::openat(from, entry.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub.ok()) continue;
    // make_dirs accepts a folder that exists already, so the copy merges into a tree that is
    // there.
    auto made = into.make_dirs(entry.name);
    if (!made) {
      BeneathError error = made.error();
      error.relative = at / error.relative;
      return std::unexpected(std::move(error));
    }
    // An error from the deeper level needs no prefix here: the `at` passed down already holds the
    // path from the top.
    OXV_TRY_VOID(bd_copy_tree(sub.get(), *made, at / entry.name, options, copied));
  }
  return {};
}

std::atomic<uint64_t> g_private_scratch_counter{0};

}  // namespace

// ELOOP comes from a refused link or a swapped folder. EXDEV comes from openat2 when a path would
// leave the folder, and from bd_remove_tree at a mount point. beneath_refusal_text picks its
// message by this answer.
bool BeneathError::link_met() const { return code == ELOOP || code == EXDEV || code == EMLINK; }

std::string BeneathError::cause() const {
  // A detail given where the error arose says more than the errno text, such as the one set for a
  // mounted file system, and so comes first.
  if (!detail.empty()) return detail;
  return std::system_category().message(code);
}

BeneathDir::~BeneathDir() {
  if (fd_ >= 0) ::close(fd_);
}

// The source is left with -1, so its destructor does not close the descriptor that now belongs to
// this object.
BeneathDir::BeneathDir(BeneathDir&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) { other.fd_ = -1; }

BeneathDir& BeneathDir::operator=(BeneathDir&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
  }
  return *this;
}

Result<BeneathDir> BeneathDir::open(const stdfs::path& path) {
  // There is no O_NOFOLLOW here: links in the path to this top folder are followed. The refusal of
  // links applies to what is later opened relative to it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(text::to_valid_utf8(path.native()) + ": " + std::system_category().message(errno));
  return BeneathDir(fd, path);
}

Result<BeneathDir> BeneathDir::instance_area() {
  OXV_TRY(auto opened, open_instance_private_dir());
  return BeneathDir(opened.first, std::move(opened.second));
}

Beneath<BeneathDir> BeneathDir::open_dir(const stdfs::path& relative) const {
  auto parts = bd_components(relative);
  if (!parts) return bd_fail(EINVAL, relative);
  // "" or "." gives a duplicate of this folder's own descriptor, so the new object can be closed
  // independently.
  const int fd = bd_open_parts(fd_, *parts, parts->size(), kDirFlags, 0);
  if (fd < 0) return bd_fail(errno, relative);
  // The stored path is joined from names; the descriptor decides which folder later calls work in.
  return BeneathDir(fd, path_ / relative);
}

Beneath<BeneathDir> BeneathDir::make_dirs(const stdfs::path& relative, mode_t mode) const {
  auto parts = bd_components(relative);
  if (!parts) return bd_fail(EINVAL, relative);
  // Starts from a duplicate because the loop replaces, and so closes, `at` at each step, and fd_
  // must stay open.
  BdFd at(::fcntl(fd_, F_DUPFD_CLOEXEC, 0));
  if (!at.ok()) return bd_fail(errno, relative);
  for (const auto& part : *parts) {
    // An existing entry is accepted for now, even a file; the open below is what insists on a
    // folder. The mode applies to each folder made here, less the umask, and those that exist keep
    // theirs. Folders made before a failure remain.
    if (::mkdirat(at.get(), part.c_str(), mode) != 0 && errno != EEXIST) return bd_fail(errno, relative);
    // What is at the name now, made by us or by anyone, is entered only as a real folder.
    BdFd next(::openat(at.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.ok()) {
      struct stat st {};
      // The same rule as in bd_open_parts: a link or a changing entry reads as ELOOP, while a
      // regular file at the name stays ENOTDIR.
      if (errno == ENOTDIR && (::fstatat(at.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
                               S_ISLNK(st.st_mode) || S_ISDIR(st.st_mode)))
        errno = ELOOP;
      return bd_fail(errno, relative);
    }
    at = std::move(next);
  }
  return BeneathDir(at.release(), path_ / relative);
}

Beneath<void> BeneathDir::make_dir(const stdfs::path& relative, mode_t mode) const {
  // Only the last component is created, so the parents must exist. Unlike make_dirs, a name
  // already taken fails with EEXIST.
  auto parent = bd_parent(fd_, relative);
  if (!parent) return std::unexpected(std::move(parent).error());
  if (::mkdirat(parent->fd.get(), parent->name.c_str(), mode) != 0) return bd_fail(errno, relative);
  return {};
}

Beneath<int> BeneathDir::open_file(const stdfs::path& relative, int flags, mode_t mode) const {
  auto parts = bd_components(relative);
  if (!parts || parts->empty()) return bd_fail(EINVAL, relative);
  // O_TRUNC is held back until the opened object is known to be a regular file, so a refused one
  // is not truncated first.
  const bool truncate = (flags & O_TRUNC) != 0;
  // O_NONBLOCK keeps the open from hanging on a FIFO, and O_NOCTTY keeps a terminal from becoming
  // the controlling one. Both matter before fstat can tell what was opened.
  const int open_flags = (flags & ~O_TRUNC) | O_NONBLOCK | O_NOCTTY;
  BdFd fd(bd_open_parts(fd_, *parts, parts->size(), open_flags, mode));
  if (!fd.ok()) {
    // A FIFO without a reader or a socket, opened for writing.
    if (errno == ENXIO || errno == EOPNOTSUPP) return bd_fail(errno, relative, std::string(kNotRegularFile));
    return bd_fail(errno, relative);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return bd_fail(errno, relative);
  if (S_ISDIR(st.st_mode)) return bd_fail(EISDIR, relative);
  if (!S_ISREG(st.st_mode)) return bd_fail(EINVAL, relative, std::string(kNotRegularFile));
  // The flag was added for the open alone, so it is cleared again unless the caller had asked for
  // it.
  if ((flags & O_NONBLOCK) == 0) {
    const int status = ::fcntl(fd.get(), F_GETFL);
    if (status >= 0) ::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK);
  }
  if (truncate && ::ftruncate(fd.get(), 0) != 0) return bd_fail(errno, relative);
  // The caller owns the descriptor from here and must close it; on the error paths above `fd`
  // closes it.
  return fd.release();
}

Beneath<std::string> BeneathDir::read_file(const stdfs::path& relative, std::optional<uint64_t> max_bytes) const {
  auto fd = open_file(relative, O_RDONLY);
  if (!fd) return std::unexpected(std::move(fd).error());
  const BdFd held(*fd);
  struct stat st {};
  if (::fstat(held.get(), &st) != 0) return bd_fail(errno, relative);
  // Refuses an oversized file before reading it. The cap is inclusive: with max_bytes 10 a file of
  // 10 bytes passes and one of 11 gives EFBIG.
  if (max_bytes && static_cast<uint64_t>(st.st_size) > *max_bytes) return bd_fail(EFBIG, relative);
  std::string out;
  // The size is a hint for the allocation; the loop reads to the end of the file whatever fstat
  // reported.
  out.reserve(static_cast<size_t>(st.st_size));
  char buffer[kCopyBlock];
  for (;;) {
    const ssize_t n = ::read(held.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return bd_fail(errno, relative);
    }
    if (n == 0) break;
    out.append(buffer, static_cast<size_t>(n));
    // A file that grows while it is read is still held to the cap.
    if (max_bytes && out.size() > *max_bytes) return bd_fail(EFBIG, relative);
  }
  return out;
}

Beneath<void> BeneathDir::write_in_place(const stdfs::path& relative, std::string_view bytes) const {
  // The existing file is emptied and rewritten, so it keeps its inode and mode, and a failure
  // part-way leaves it incomplete. write_atomic leaves the old contents in place instead.
  auto fd = open_file(relative, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (!fd) return std::unexpected(std::move(fd).error());
  BdFd held(*fd);
  if (const int err = bd_write_all(held.get(), bytes.data(), bytes.size()); err != 0) return bd_fail(err, relative);
  if (::close(held.release()) != 0) return bd_fail(errno, relative);
  return {};
}

Beneath<void> BeneathDir::write_atomic(const stdfs::path& relative, std::string_view bytes,
                                       const BeneathWriteOptions& options) const {
  // The lambda holds a view, not a copy; bd_replace runs it before returning, so the bytes need to
  // live only as long as this call.
  return bd_replace(fd_, relative, options, [bytes](int fd) { return bd_write_all(fd, bytes.data(), bytes.size()); });
}

Beneath<void> BeneathDir::copy_in(int from_fd, const stdfs::path& relative, const BeneathWriteOptions& options) const {
  return bd_replace(fd_, relative, options, [from_fd](int fd) {
    char buffer[kCopyBlock];
    for (;;) {
      // Reads from the current offset of from_fd, so one that is already part-way through gives
      // just the rest. The descriptor is not closed here and is left at the end of the file.
      const ssize_t n = ::read(from_fd, buffer, sizeof buffer);
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      if (n == 0) return 0;
      if (const int err = bd_write_all(fd, buffer, static_cast<size_t>(n)); err != 0) return err;
    }
  });
}

Beneath<struct ::stat> BeneathDir::stat(const stdfs::path& relative) const {
  struct stat st {};
  auto parts = bd_components(relative);
  if (!parts) return bd_fail(EINVAL, relative);
  // With no components the folder itself is meant, and its open descriptor answers without looking
  // up a name.
  if (parts->empty()) {
    if (::fstat(fd_, &st) != 0) return bd_fail(errno, relative);
    return st;
  }
  auto parent = bd_parent(fd_, relative);
  if (!parent) return std::unexpected(std::move(parent).error());
  // A link as the last component is described as a link, not as what it points to.
  if (::fstatat(parent->fd.get(), parent->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return bd_fail(errno, relative);
  return st;
}

Beneath<bool> BeneathDir::exists(const stdfs::path& relative) const {
  auto st = stat(relative);
  if (st) return true;
  // Only ENOENT means "no". For "a/b" where a is a regular file the caller gets the ENOTDIR error,
  // and a dangling link counts as existing.
  if (st.error().code == ENOENT) return false;
  return std::unexpected(std::move(st).error());
}

Beneath<void> BeneathDir::remove(const stdfs::path& relative) const {
  auto parent = bd_parent(fd_, relative);
  if (!parent) return std::unexpected(std::move(parent).error());
  if (::unlinkat(parent->fd.get(), parent->name.c_str(), 0) == 0) return {};
  // Linux answers EISDIR when unlink meets a folder, and POSIX names EPERM for it. Only then is
  // the name tried as a folder, which must be empty.
  if (errno != EISDIR && errno != EPERM) return bd_fail(errno, relative);
  if (::unlinkat(parent->fd.get(), parent->name.c_str(), AT_REMOVEDIR) != 0)
    return bd_fail(errno == ENOTDIR ? ELOOP : errno, relative);
  return {};
}

Beneath<uint64_t> BeneathDir::remove_all(const stdfs::path& relative) const {
  auto parent = bd_parent(fd_, relative);
  if (!parent) {
    // A missing parent means that there is nothing to remove, so it counts as zero entries and not
    // as an error.
    if (parent.error().code == ENOENT) return uint64_t{0};
    return std::unexpected(std::move(parent).error());
  }
  struct stat top {};
  // The parent's device is the reference, so a file system mounted at the named entry itself is
  // refused as well.
  if (::fstat(parent->fd.get(), &top) != 0) return bd_fail(errno, relative);
  struct stat st {};
  // Asks only whether something is at the name; bd_remove_tree finds out for itself what it is.
  if (::fstatat(parent->fd.get(), parent->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return uint64_t{0};
    return bd_fail(errno, relative);
  }
  auto removed = bd_remove_tree(parent->fd.get(), parent->name, top.st_dev, relative);
  if (!removed && removed.error().code == ENOENT) return uint64_t{0};
  return removed;
}

Beneath<void> BeneathDir::rename(const stdfs::path& from, const BeneathDir& to_dir, const stdfs::path& to,
                                 bool no_replace) const {
  // Both parent folders stay open until the rename, so it acts in those folders even if their
  // paths change meanwhile.
  auto source = bd_parent(fd_, from);
  if (!source) return std::unexpected(std::move(source).error());
  auto target = bd_parent(to_dir.fd_, to);
  if (!target) return std::unexpected(std::move(target).error());
  // With no_replace an existing target gives EEXIST, and the error then names `to`; other failures
  // name `from`.
  if (::renameat2(source->fd.get(), source->name.c_str(), target->fd.get(), target->name.c_str(),
                  no_replace ? RENAME_NOREPLACE : 0) != 0)
    return bd_fail(errno, errno == EEXIST ? to : from);
  return {};
}

Beneath<void> BeneathDir::exchange(const stdfs::path& a, const BeneathDir& b_dir, const stdfs::path& b) const {
  auto first = bd_parent(fd_, a);
  if (!first) return std::unexpected(std::move(first).error());
  auto second = bd_parent(b_dir.fd_, b);
  if (!second) return std::unexpected(std::move(second).error());
  // RENAME_EXCHANGE swaps the two entries in one step, so both must exist and neither name is ever
  // absent in between.
  if (::renameat2(first->fd.get(), first->name.c_str(), second->fd.get(), second->name.c_str(), RENAME_EXCHANGE) != 0)
    return bd_fail(errno, a);
  return {};
}

Beneath<void> BeneathDir::chmod(const stdfs::path& relative, mode_t mode) const {
  auto parts = bd_components(relative);
  if (!parts) return bd_fail(EINVAL, relative);
  // The folder itself has no name inside its own descriptor, so it is changed through fchmod.
  if (parts->empty()) {
    if (::fchmod(fd_, mode) != 0) return bd_fail(errno, relative);
    return {};
  }
  auto parent = bd_parent(fd_, relative);
  if (!parent) return std::unexpected(std::move(parent).error());
  // The C library refuses a link here (EOPNOTSUPP) and changes the entry it examined, never a target.
  if (::fchmodat(parent->fd.get(), parent->name.c_str(), mode, AT_SYMLINK_NOFOLLOW) != 0)
    return bd_fail(errno == EOPNOTSUPP ? ELOOP : errno, relative);
  return {};
}

Beneath<void> BeneathDir::truncate(const stdfs::path& relative, uint64_t size) const {
  // Opened without O_CREAT, so a missing file is an error. A size beyond the current end extends
  // the file with zero bytes.
  auto fd = open_file(relative, O_WRONLY);
  if (!fd) return std::unexpected(std::move(fd).error());
  const BdFd held(*fd);
  if (::ftruncate(held.get(), static_cast<off_t>(size)) != 0) return bd_fail(errno, relative);
  return {};
}

Beneath<std::vector<stdfs::path>> BeneathDir::copy_tree_in(const stdfs::path& from_dir, const stdfs::path& relative,
                                                          const BeneathWriteOptions& options) const {
  BdFd from(::open(from_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The source lies outside the destination, so the error carries an empty relative path and names
  // the source in its detail.
  if (!from.ok()) return bd_fail(errno, {}, text::to_valid_utf8(from_dir.native()) + ": " + std::strerror(errno));
  auto into = make_dirs(relative);
  if (!into) return std::unexpected(std::move(into).error());
  std::vector<stdfs::path> copied;
  if (auto done = bd_copy_tree(from.get(), *into, {}, options, copied); !done) {
    BeneathError error = done.error();
    // The walk reports paths below its own top: with `relative` = "x", an error at "a/b" becomes
    // "x/a/b". The entries of `copied`, by contrast, stay relative to `relative`. Files copied
    // before a failure are left in place.
    error.relative = relative / error.relative;
    return std::unexpected(std::move(error));
  }
  return copied;
}

Beneath<std::vector<BeneathEntry>> BeneathDir::list(const stdfs::path& relative) const {
  auto dir = open_dir(relative);
  if (!dir) return std::unexpected(std::move(dir).error());
  return bd_list(dir->fd(), relative);
}

Result<PrivateScratch> PrivateScratch::make(std::string_view prefix) {
  OXV_TRY(const stdfs::path area, instance_private_dir());
  // The counter gives each object its own name: prefix "job" yields "job-0" and then, for the next
  // object of any prefix, a name ending in 1.
  stdfs::path folder = area / fmt::format("{}-{}", prefix, g_private_scratch_counter.fetch_add(1));
  // A folder left by an earlier object of the same name cannot be: the counter is this instance's own.
  if (::mkdir(folder.c_str(), 0700) != 0)
    return fail(fmt::format("{}: {}", text::to_valid_utf8(folder.native()), std::strerror(errno)));
  return PrivateScratch(std::move(folder));
}

PrivateScratch::~PrivateScratch() {
  // An empty path means that this object has no folder to remove.
  if (!path_.empty()) (void)oxv::fs::remove_all(path_);
}

std::string beneath_refusal_text(const stdfs::path& root, const stdfs::path& path, const BeneathError& error,
                                 std::string_view what) {
  const auto shown = [](const stdfs::path& p) { return text::to_valid_utf8(p.native()); };
  // For a link the text is fixed, and neither `what` nor the cause appears in it; other errors
  // read as "what path: cause".
  if (error.link_met())
    return fmt::format("路径途中遇到符号链接或被替换的目录，已拒绝（未写入任何内容）：{}（工作区根 {}）", shown(path), shown(root));
  return fmt::format("{} {}: {}", what, shown(path), error.cause());
}

std::optional<stdfs::path> relative_below(const stdfs::path& path, const stdfs::path& root) {
  const stdfs::path p = normalize_lexical(path);
  const stdfs::path r = normalize_lexical(root);
  // An absolute and a relative path cannot be compared by their parts, so the answer is none.
  if (p.is_absolute() != r.is_absolute()) return std::nullopt;
  auto pi = p.begin();
  // Whole components are compared, not characters: "/a/bc" is not below "/a/b". If `path` runs out
  // first it lies above `root`, which also gives nullopt.
  for (auto ri = r.begin(); ri != r.end(); ++ri, ++pi) {
    if (pi == p.end() || *pi != *ri) return std::nullopt;
  }
  stdfs::path out;
  // What is left is the relative path: "/a/b/c" below "/a" gives "b/c", and equal paths give an
  // empty one, which open_dir takes as the folder itself.
  for (; pi != p.end(); ++pi) out /= *pi;
  return out;
}

Result<BeneathDir> open_dir_within(const stdfs::path& top, const stdfs::path& folder) {
  // The test works on the path text alone. Below `top`, links are refused on the way down to the
  // folder; elsewhere it is opened by its full path, where links are followed.
  if (auto relative = relative_below(folder, top)) {
    OXV_TRY(BeneathDir root, BeneathDir::open(top));
    auto opened = root.open_dir(*relative);
    if (!opened)
      return fail(text::to_valid_utf8(folder.native()) + ": " + opened.error().cause());
    return std::move(*opened);
  }
  return BeneathDir::open(folder);
}

namespace beneath_detail {
// Switching it on is a request: the first call that finds openat2 unavailable sets the flag back
// to 0.
void use_openat2(bool on) { g_beneath_openat2.store(on ? 1 : 0); }
bool uses_openat2() { return g_beneath_openat2.load() != 0; }
}  // namespace beneath_detail

}  // namespace oxv::fs
