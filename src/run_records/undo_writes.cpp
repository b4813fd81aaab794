#include "run_records/undo_writes.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace run_records::undo_writes {

namespace {

namespace uw_fs = std::filesystem;

int uw_write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), std::min(bytes.size(), static_cast<size_t>(1) << 30));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

// A name that is taken again as soon as it is freed (a command planting links there in a loop) is given
// up after a few tries rather than fought over for ever.
constexpr int kTempAttempts = 4;

}  // namespace

std::optional<uw_fs::path> link_on_way(const oxv::fs::BeneathDir& root, const uw_fs::path& relative) {
  uw_fs::path so_far;
  for (const uw_fs::path& part : relative) {
    if (part.empty() || part == ".") continue;
    so_far /= part;
    auto st = root.stat(so_far);
    if (!st) {
      // The folders above were real a moment ago: one of them was swapped for a link since.
      if (st.error().link_met()) return so_far;
      return std::nullopt;
    }
    if (S_ISLNK(st->st_mode)) return so_far;
    if (!S_ISDIR(st->st_mode)) return std::nullopt;
  }
  return std::nullopt;
}

uw_fs::path link_named(const oxv::fs::BeneathDir& root, const uw_fs::path& relative) {
  return root.path() / link_on_way(root, relative).value_or(relative);
}

std::expected<void, PutError> put_back(const oxv::fs::BeneathDir& root, const uw_fs::path& relative,
                                       const std::string& temp_name, std::string_view bytes, bool executable) {
  auto failed = [](PutStage stage, int code, uw_fs::path at) {
    return std::unexpected(PutError{stage, oxv::fs::BeneathError{code, std::move(at), {}}});
  };
  const uw_fs::path folder_relative = relative.parent_path();
  const std::string name = relative.filename().string();
  const uw_fs::path temp_relative = folder_relative / temp_name;
  auto folder = root.make_dirs(folder_relative);
  if (!folder) return std::unexpected(PutError{PutStage::parent, folder.error()});
  const int dir = folder->fd();

  // The name is a fixed one, so whatever sits there (an earlier run's leftover, or a link or a hard link
  // a command planted to have the bytes land in a file of its choosing) is unlinked, never opened, and
  // the file is created new: O_EXCL never follows a link and never opens an existing file.
  int fd = -1;
  int err = EEXIST;
  for (int attempt = 0; attempt < kTempAttempts && fd < 0 && err == EEXIST; ++attempt) {
    (void)::unlinkat(dir, temp_name.c_str(), 0);
    fd = ::openat(dir, temp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) err = errno;
  }
  if (fd < 0) return failed(PutStage::temp, err, temp_relative);
  auto discard = [&](PutStage stage, int code, uw_fs::path at) {
    if (fd >= 0) ::close(fd);
    ::unlinkat(dir, temp_name.c_str(), 0);
    return failed(stage, code, std::move(at));
  };
  if (const int code = uw_write_all(fd, bytes); code != 0) return discard(PutStage::write, code, temp_relative);
  // A failed flush still leaves the complete bytes for the rename; it costs only durability.
  (void)::fsync(fd);
  if (executable) {
    struct stat st {};
    if (::fstat(fd, &st) == 0) (void)::fchmod(fd, (st.st_mode & 07777) | 0111);
  }
  const int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return discard(PutStage::write, errno, temp_relative);
  // Both names in the one folder held open: the rename replaces whatever entry is at the target's name
  // (a link there is replaced, not followed) and cannot reach any other folder.
  if (::renameat(dir, temp_name.c_str(), dir, name.c_str()) != 0) return discard(PutStage::commit, errno, relative);
  (void)::fsync(dir);
  return {};
}

oxv::fs::Beneath<Removed> remove_entry(const oxv::fs::BeneathDir& root, const uw_fs::path& relative,
                                       bool regular_only) {
  auto folder = root.open_dir(relative.parent_path());
  if (!folder) {
    if (folder.error().not_found()) return Removed::absent;
    oxv::fs::BeneathError error = folder.error();
    error.relative = relative;
    return std::unexpected(std::move(error));
  }
  const std::string name = relative.filename().string();
  if (regular_only) {
    struct stat st {};
    if (::fstatat(folder->fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return Removed::absent;
      return std::unexpected(oxv::fs::BeneathError{errno, relative, {}});
    }
    if (!S_ISREG(st.st_mode)) return Removed::not_regular;
  }
  if (::unlinkat(folder->fd(), name.c_str(), 0) != 0) {
    if (errno == ENOENT) return Removed::absent;
    return std::unexpected(oxv::fs::BeneathError{errno, relative, {}});
  }
  return Removed::removed;
}

void prune_empty_folders(const oxv::fs::BeneathDir& root, const uw_fs::path& relative) {
  for (uw_fs::path folder = relative.parent_path(); !folder.empty(); folder = folder.parent_path()) {
    auto entries = root.list(folder);
    if (!entries || !entries->empty()) return;
    auto parent = root.open_dir(folder.parent_path());
    if (!parent) return;
    // rmdir only ever removes an empty folder; a link swapped in at the name fails it (ENOTDIR).
    if (::unlinkat(parent->fd(), folder.filename().c_str(), AT_REMOVEDIR) != 0) return;
  }
}

std::string fitted_name(std::string_view prefix, const std::string& name, std::string_view suffix) {
  const size_t room = static_cast<size_t>(NAME_MAX) > prefix.size() + suffix.size()
                          ? static_cast<size_t>(NAME_MAX) - prefix.size() - suffix.size()
                          : 0;
  return std::string(prefix) + name.substr(0, std::min(name.size(), room)) + std::string(suffix);
}

}  // namespace run_records::undo_writes
