// An exclusive lock across processes on a lock file (flock). The lock belongs to one open file: it is
// held until the FileLock is destroyed, and the kernel drops it when the holding process dies, so a
// crashed holder never leaves a stale lock behind. Two FileLocks of one process on the same file
// exclude each other as well.
#pragma once
#include <filesystem>
#include <optional>

#include "common/result.h"

namespace oxv::fs {

class FileLock {
 public:
  // Creates the lock file and its missing parent folders and takes the lock without waiting: none when
  // another holder has it. Errors: "failed to create <dir>: <cause>", "failed to open lock file <path>:
  // <cause>", "failed to lock <path>: <cause>".
  static Result<std::optional<FileLock>> try_acquire(const std::filesystem::path& path);

  FileLock(FileLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// fsyncs every regular file and folder below `dir` and `dir` itself, never following a link, so that
// a rename of `dir` that follows publishes complete contents. "failed to sync <path>: <cause>".
Status sync_tree(const std::filesystem::path& dir);

}  // namespace oxv::fs
