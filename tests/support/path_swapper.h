// A hostile command as the tests stand it in: a child process that, as fast as it can for a bounded
// time, swaps entries of a workspace (each folder on the way to a target, and the target itself, in
// turn) with links to places outside it, by rename exchange, and swaps them back. Optionally as the user
// nobody. The tests of the program's writers run a tool call while it swaps and then count what reached
// the outside.
#pragma once
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "support/unprivileged.h"

namespace oxv::testing {

// One entry to swap: the workspace entry and the outside place its stand-in link points to. The link
// lives beside the entry as "<name>.swap-link" (a command can make one there).
struct SwapPair {
  std::filesystem::path entry;
  std::filesystem::path outside;
};

// Each folder from the workspace (excluded) down to `target` (included), paired with the same relative
// place below `outside`: the shapes a swap of "every component in turn" takes.
inline std::vector<SwapPair> swap_every_component(const std::filesystem::path& workspace,
                                                  const std::filesystem::path& target,
                                                  const std::filesystem::path& outside) {
  std::vector<SwapPair> pairs;
  std::filesystem::path at = workspace, mirror = outside;
  for (const auto& part : target.lexically_relative(workspace)) {
    at /= part;
    mirror /= part;
    pairs.push_back({at, mirror});
  }
  return pairs;
}

class PathSwapper {
 public:
  // Starts swapping at once; stops by itself after `limit`, or at stop().
  PathSwapper(std::vector<SwapPair> pairs, std::chrono::milliseconds limit, bool as_nobody = false)
      : pairs_(std::move(pairs)) {
    for (const auto& pair : pairs_) {
      std::error_code ec;
      std::filesystem::remove(link_of(pair), ec);
      std::filesystem::create_symlink(pair.outside, link_of(pair), ec);
      if (as_nobody) ::lchown(link_of(pair).c_str(), kNobody, kNobody);
    }
    // The child of a process with threads may not allocate (another thread may hold the allocator's lock
    // at the fork): every name it uses is made here.
    std::vector<std::string> entries, links;
    for (const auto& pair : pairs_) {
      entries.push_back(pair.entry.string());
      links.push_back(link_of(pair).string());
    }
    void* shared = ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    shared_ = shared == MAP_FAILED ? nullptr : new (shared) Shared{};
    if (shared_ == nullptr) return;
    pid_ = ::fork();
    if (pid_ != 0) return;
    if (as_nobody && ::geteuid() == 0 && (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) ::_exit(3);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (shared_->stop.load() == 0 && std::chrono::steady_clock::now() < deadline) {
      for (std::size_t i = 0; i < entries.size(); ++i) {
        const char* entry = entries[i].c_str();
        const char* link = links[i].c_str();
        // Swapped out and back: the pair is whole again whenever the loop looks at the stop flag.
        if (::renameat2(AT_FDCWD, entry, AT_FDCWD, link, RENAME_EXCHANGE) == 0) {
          shared_->swaps.fetch_add(1);
          for (int spin = 0; spin < 64; ++spin) sched_yield();
          ::renameat2(AT_FDCWD, entry, AT_FDCWD, link, RENAME_EXCHANGE);
          // As long in the honest shape as in the swapped one, so that calls also meet the tree whole.
          for (int spin = 0; spin < 64; ++spin) sched_yield();
        } else if (errno == ENOENT && ::renameat2(AT_FDCWD, link, AT_FDCWD, entry, RENAME_NOREPLACE) == 0) {
          // Nothing there yet (a file about to be created): the link is planted at the name for a moment.
          shared_->swaps.fetch_add(1);
          for (int spin = 0; spin < 64; ++spin) sched_yield();
          struct stat st {};
          if (::lstat(entry, &st) == 0 && S_ISLNK(st.st_mode)) ::renameat2(AT_FDCWD, entry, AT_FDCWD, link, RENAME_NOREPLACE);
        }
      }
    }
    ::_exit(0);
  }

  ~PathSwapper() {
    stop();
    if (shared_ != nullptr) ::munmap(shared_, sizeof(Shared));
  }
  PathSwapper(const PathSwapper&) = delete;
  PathSwapper& operator=(const PathSwapper&) = delete;

  // Stops the child and puts every entry back where it was; how many swaps it made.
  uint64_t stop() {
    if (pid_ > 0) {
      shared_->stop.store(1);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
      for (const auto& pair : pairs_) {
        struct stat st {};
        // A child stopped between its two steps left the link at the entry's name.
        if (::lstat(pair.entry.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
          if (::renameat2(AT_FDCWD, pair.entry.c_str(), AT_FDCWD, link_of(pair).c_str(), RENAME_EXCHANGE) != 0)
            ::unlink(pair.entry.c_str());
        }
        std::error_code ec;
        std::filesystem::remove(link_of(pair), ec);
      }
    }
    return shared_ == nullptr ? 0 : shared_->swaps.load();
  }

 private:
  struct Shared {
    std::atomic<int> stop{0};
    std::atomic<uint64_t> swaps{0};
  };
  static std::filesystem::path link_of(const SwapPair& pair) {
    return pair.entry.parent_path() / (pair.entry.filename().string() + ".swap-link");
  }

  std::vector<SwapPair> pairs_;
  Shared* shared_ = nullptr;
  pid_t pid_ = -1;
};

}  // namespace oxv::testing
