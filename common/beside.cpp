/*
 * Reads or hashes one file through an open folder descriptor. The functions that take a path open
 * a top folder themselves and pass the rest of the path to BeneathDir or to sha256_below, which
 * does all the hashing. Failures come back as BeneathError values.
 */
#include "common/beside.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "common/crypto.h"

namespace oxv::fs {

namespace {

namespace stdfs = std::filesystem;

constexpr std::size_t kHashBlock = 65536;

Beneath<BeneathDir> folder_of(const stdfs::path& path) {
  // A bare name such as "deck.html" has no parent path, so the current folder is opened for it.
  auto opened = BeneathDir::open(path.has_parent_path() ? path.parent_path() : stdfs::path("."));
  if (!opened) return std::unexpected(BeneathError{ENOENT, path, opened.error()});
  return std::move(*opened);
}

}  // namespace

Beneath<std::string> read_beside(const stdfs::path& path, std::optional<uint64_t> max_bytes) {
  auto folder = folder_of(path);
  if (!folder) return std::unexpected(std::move(folder).error());
  return folder->read_file(path.filename(), max_bytes);
}

Beneath<std::string> sha256_beside(const stdfs::path& path) {
  auto folder = folder_of(path);
  if (!folder) return std::unexpected(std::move(folder).error());
  return sha256_below(*folder, path.filename());
}

Beneath<std::string> sha256_unlinked(const stdfs::path& absolute) {
  if (!absolute.is_absolute()) return std::unexpected(BeneathError{EINVAL, absolute, {}});
  auto top = BeneathDir::open("/");
  if (!top) return std::unexpected(BeneathError{EACCES, absolute, top.error()});
  // relative_path() drops the root: "/a/b.html" is looked up as "a/b.html" below "/", so a link at
  // "a" is refused too, where folder_of would follow it.
  return sha256_below(*top, absolute.relative_path());
}

Beneath<std::string> sha256_below(const BeneathDir& dir, const stdfs::path& relative) {
  auto fd = dir.open_file(relative, O_RDONLY);
  if (!fd) return std::unexpected(std::move(fd).error());
  crypto::Sha256 hasher;
  std::string block(kHashBlock, '\0');
  for (;;) {
    const ssize_t n = ::read(*fd, block.data(), block.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, since close may overwrite errno.
      const int err = errno;
      ::close(*fd);
      return std::unexpected(BeneathError{err, relative, {}});
    }
    if (n == 0) break;
    hasher.update(std::string_view(block.data(), static_cast<std::size_t>(n)));
  }
  ::close(*fd);
  return hasher.finish_hex();
}

}  // namespace oxv::fs
