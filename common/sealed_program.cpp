#include "common/sealed_program.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

#include "common/crypto.h"

// Kernels from 6.3 on may refuse to run an in-memory file made without it (vm.memfd_noexec); older
// ones refuse the flag itself, and then run such a file anyway.
#ifndef MFD_EXEC
#define MFD_EXEC 0x0010U
#endif

namespace oxv::sealed_program {
namespace {

namespace stdfs = std::filesystem;

constexpr std::size_t kBlock = 64 * 1024;
// The in-memory file's name is what /proc/<pid>/exe shows after "/memfd:"; the kernel allows 249 bytes.
constexpr std::size_t kMaxNameBytes = 200;
constexpr unsigned kSeals = F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL;

struct SealedFd {
  int fd = -1;
  SealedFd() = default;
  explicit SealedFd(int f) : fd(f) {}
  SealedFd(const SealedFd&) = delete;
  SealedFd& operator=(const SealedFd&) = delete;
  ~SealedFd() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

std::unexpected<CheckError> sealed_failed(CheckFailure failure, int error) {
  return std::unexpected(CheckError{failure, error});
}

bool sealed_writable_by_others(const struct stat& st) { return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0; }

// Only root can write the file and rename anything in or out of the folders that lead to it.
bool sealed_held_by_root(const stdfs::path& path, const struct stat& file) {
  if (!path.is_absolute() || file.st_uid != 0 || sealed_writable_by_others(file)) return false;
  for (stdfs::path folder = path.parent_path();; folder = folder.parent_path()) {
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0 || sealed_writable_by_others(st))
      return false;
    if (folder == folder.root_path()) return true;
  }
}

// The file was not written while it was read: same file, size and times, and every byte of it read.
bool sealed_unchanged(const struct stat& before, const struct stat& after, uint64_t read) {
  return before.st_dev == after.st_dev && before.st_ino == after.st_ino && before.st_size == after.st_size &&
         static_cast<uint64_t>(after.st_size) == read && before.st_mtim.tv_sec == after.st_mtim.tv_sec &&
         before.st_mtim.tv_nsec == after.st_mtim.tv_nsec && before.st_ctim.tv_sec == after.st_ctim.tv_sec &&
         before.st_ctim.tv_nsec == after.st_ctim.tv_nsec;
}

int sealed_memfd(const stdfs::path& path) {
  std::string name = path.filename().string();
  if (name.size() > kMaxNameBytes) name.resize(kMaxNameBytes);
  if (name.empty()) name = "program";
  int fd = ::memfd_create(name.c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING | MFD_EXEC);
  if (fd < 0 && errno == EINVAL) fd = ::memfd_create(name.c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING);
  return fd;
}

int sealed_write_all(int fd, const char* bytes, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, bytes, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return 0;
}

// The SHA-256 of everything the descriptor holds, read from offset 0 without moving its offset.
std::expected<std::string, int> sealed_hash_fd(int fd, char* buffer) {
  oxv::crypto::Sha256 hash;
  for (off_t offset = 0;;) {
    const ssize_t n = ::pread(fd, buffer, kBlock, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) return hash.finish_hex();
    hash.update(std::string_view(buffer, static_cast<std::size_t>(n)));
    offset += n;
  }
}

// ---- The cache of sealed copies, by digest --------------------------------------------------------

struct CachedCopy {
  std::string sha256;
  oxv::process::HeldProgram program;
  uint64_t bytes = 0;
  uint64_t last_use = 0;
};

struct CopyCache {
  std::mutex mutex;
  std::vector<CachedCopy> copies;
  uint64_t uses = 0;
};

CopyCache& sealed_cache() {
  // Never destroyed: a start on another thread may still look here while the process ends.
  static auto* cache = new CopyCache();
  return *cache;
}

// The cached copy of those bytes, marked as just used; the cache's lock is held.
std::optional<oxv::process::HeldProgram> sealed_find_locked(CopyCache& cache, std::string_view sha256) {
  for (auto& copy : cache.copies) {
    if (copy.sha256 != sha256) continue;
    copy.last_use = ++cache.uses;
    return copy.program;
  }
  return std::nullopt;
}

std::optional<oxv::process::HeldProgram> sealed_cached(std::string_view sha256) {
  CopyCache& cache = sealed_cache();
  std::lock_guard lock(cache.mutex);
  return sealed_find_locked(cache, sha256);
}

// Keeps `program` under its digest, unless a copy of those bytes is there already (that one is then
// handed back, so that one copy serves every start) or it alone is larger than the whole budget.
oxv::process::HeldProgram sealed_keep(const std::string& sha256, oxv::process::HeldProgram program, uint64_t bytes) {
  CopyCache& cache = sealed_cache();
  std::lock_guard lock(cache.mutex);
  if (auto kept = sealed_find_locked(cache, sha256)) return std::move(*kept);
  if (bytes > kMaxCachedBytes) return program;
  auto total = [&cache] {
    uint64_t sum = 0;
    for (const auto& copy : cache.copies) sum += copy.bytes;
    return sum;
  };
  while (!cache.copies.empty() && (cache.copies.size() >= kMaxCachedPrograms || total() + bytes > kMaxCachedBytes)) {
    auto oldest = cache.copies.begin();
    for (auto it = cache.copies.begin(); it != cache.copies.end(); ++it)
      if (it->last_use < oldest->last_use) oldest = it;
    cache.copies.erase(oldest);
  }
  cache.copies.push_back(CachedCopy{sha256, program, bytes, ++cache.uses});
  return program;
}

std::expected<CheckedProgram, CheckError> sealed_check(const stdfs::path& path, std::optional<std::string_view> expected,
                                                       bool copy_scripts);

}  // namespace

std::string CheckError::cause() const {
  if (failure == CheckFailure::not_regular) return "not a regular file";
  if (failure == CheckFailure::changed) return "the file changed while it was read";
  return std::system_category().message(error);
}

std::expected<CheckedProgram, CheckError> check_program(const stdfs::path& path, std::optional<std::string_view> expected) {
  return sealed_check(path, expected, false);
}

std::expected<CheckedProgram, CheckError> check_served_program(const stdfs::path& path,
                                                              std::optional<std::string_view> expected) {
  return sealed_check(path, expected, true);
}

namespace {

std::expected<CheckedProgram, CheckError> sealed_check(const stdfs::path& path, std::optional<std::string_view> expected,
                                                       bool copy_scripts) {
  if (path.native().find('\0') != std::string::npos) return sealed_failed(CheckFailure::open, EINVAL);
  // O_NONBLOCK: opening a FIFO must not wait for a writer; the type check below refuses it.
  SealedFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (file.fd < 0) return sealed_failed(CheckFailure::open, errno);
  struct stat before {};
  if (::fstat(file.fd, &before) != 0) return sealed_failed(CheckFailure::inspect, errno);
  if (S_ISDIR(before.st_mode)) return sealed_failed(CheckFailure::folder, EISDIR);
  if (!S_ISREG(before.st_mode)) return sealed_failed(CheckFailure::not_regular, 0);
  // Some file systems (FUSE) honour O_NONBLOCK on regular files too; reads must not see EAGAIN.
  const int status = ::fcntl(file.fd, F_GETFL);
  if (status >= 0) ::fcntl(file.fd, F_SETFL, status & ~O_NONBLOCK);

  auto buffer = std::make_unique<char[]>(kBlock);
  oxv::crypto::Sha256 hash;
  uint64_t total = 0;
  bool first = true;
  CheckedProgram checked;
  SealedFd copy;
  std::optional<oxv::process::HeldProgram> reused;
  for (;;) {
    const ssize_t n = ::read(file.fd, buffer.get(), kBlock);
    if (n < 0) {
      if (errno == EINTR) continue;
      return sealed_failed(CheckFailure::read, errno);
    }
    if (first) {
      first = false;
      // Decided on the bytes that are hashed, so a file rewritten in between cannot pass for a script.
      checked.script = n >= 2 && buffer[0] == '#' && buffer[1] == '!';
      if ((copy_scripts || !checked.script) && !sealed_held_by_root(path, before)) {
        if (expected) reused = sealed_cached(*expected);
        if (!reused) {
          copy.fd = sealed_memfd(path);
          if (copy.fd < 0) return sealed_failed(CheckFailure::copy, errno);
        }
      }
    }
    if (n == 0) break;
    total += static_cast<uint64_t>(n);
    hash.update(std::string_view(buffer.get(), static_cast<std::size_t>(n)));
    if (copy.fd >= 0)
      if (int err = sealed_write_all(copy.fd, buffer.get(), static_cast<std::size_t>(n)))
        return sealed_failed(CheckFailure::copy, err);
  }
  struct stat after {};
  if (::fstat(file.fd, &after) != 0) return sealed_failed(CheckFailure::inspect, errno);
  if (!sealed_unchanged(before, after, total)) return sealed_failed(CheckFailure::changed, 0);
  checked.sha256 = hash.finish_hex();
  checked.mode = static_cast<unsigned>(before.st_mode & 07777);

  if (copy.fd >= 0) {
    if (::fcntl(copy.fd, F_ADD_SEALS, kSeals) != 0) return sealed_failed(CheckFailure::copy, errno);
    // Sealed, the copy can no longer change; but until then a process of the same user could have
    // written into it through /proc/<pid>/fd (where the commands share the program's process space).
    // Its bytes are therefore hashed once more and must be the ones the file gave.
    auto sealed_digest = sealed_hash_fd(copy.fd, buffer.get());
    if (!sealed_digest) return sealed_failed(CheckFailure::copy, sealed_digest.error());
    if (*sealed_digest != checked.sha256) return sealed_failed(CheckFailure::changed, 0);
    checked.sealed = true;
    checked.program = oxv::process::HeldProgram::adopt(copy.release());
    // Bytes the caller is about to refuse are not kept: a file flipped between versions must not push
    // the approved copy out.
    if (!expected || checked.sha256 == *expected) checked.program = sealed_keep(checked.sha256, checked.program, total);
  } else if (reused) {
    // The cached copy holds the expected bytes; a file that no longer hashes to them gets nothing to
    // start from, only its digest, which the caller refuses.
    if (checked.sha256 == *expected) {
      checked.sealed = true;
      checked.program = std::move(*reused);
    }
  } else {
    checked.program = oxv::process::HeldProgram::adopt(file.release());
  }
  return checked;
}

}  // namespace

void forget_cached_programs() {
  CopyCache& cache = sealed_cache();
  std::lock_guard lock(cache.mutex);
  cache.copies.clear();
}

}  // namespace oxv::sealed_program
