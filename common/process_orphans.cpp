#include "common/process_orphans.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

namespace oxv::process {
namespace {

std::string orphans_os_error(int err) { return std::system_category().message(err); }

// A supervisor killed by a SIGKILL to its group (the last step of every stop) leaves what put itself
// outside the group to whoever adopts orphans. Once adopt_orphans() has made this process a subreaper,
// that is this process: every child of ours that is not a supervisor we started came to us that way.

// The supervisors started and not yet reaped. Each is added in the same hold of the lock as its fork and
// removed in the same hold as its reaping, so a look at our children with the lock held tells the
// orphans apart, and none of them can be a supervisor reaped meanwhile whose pid went to someone else.
// Orphans are reaped only by end_orphans(), one call at a time.
struct OwnedChildren {
  std::mutex mutex;
  std::unordered_set<pid_t> pids;
  std::mutex sweep;
};

OwnedChildren& owned_children() {
  static auto* owned = new OwnedChildren;  // never destroyed: Child destructors may run at exit
  return *owned;
}

std::atomic<bool> adopting_orphans{false};
struct OrphanProcess {
  pid_t pid;
  bool running;
};

// The pids the kernel lists as children of this process's threads (an adopted orphan's parent is one
// of them); nullopt where the kernel keeps no such list or it cannot be read.
std::optional<std::vector<pid_t>> own_children_listed() {
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return std::nullopt;
  std::vector<pid_t> children;
  bool readable = true;
  char path[sizeof("/children") + sizeof(dirent::d_name)];
  std::string text;
  while (dirent* entry = ::readdir(tasks)) {
    if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
    std::snprintf(path, sizeof(path), "%s/children", entry->d_name);
    int fd = ::openat(::dirfd(tasks), path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT && ::faccessat(::dirfd(tasks), entry->d_name, F_OK, 0) != 0) continue;  // thread ended
      readable = false;
      break;
    }
    text.clear();
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof(buffer))) > 0) text.append(buffer, static_cast<size_t>(n));
    ::close(fd);
    if (n < 0) {
      readable = false;
      break;
    }
    for (const char* at = text.c_str(); *at != '\0';) {
      char* end = nullptr;
      const long pid = std::strtol(at, &end, 10);
      if (end == at) break;
      if (pid > 0) children.push_back(static_cast<pid_t>(pid));
      at = end;
    }
  }
  ::closedir(tasks);
  if (!readable) return std::nullopt;
  return children;
}

// The children of this process that are no supervisor of ours, zombies included. Where the kernel lists
// each thread's children, only those are looked at; otherwise every process /proc shows is.
std::vector<OrphanProcess> orphans_list() {
  OwnedChildren& owned = owned_children();
  std::lock_guard lock(owned.mutex);
  std::vector<OrphanProcess> found;
  const pid_t self = ::getpid();
  if (auto children = own_children_listed()) {
    char path[64];
    char stat_line[512];
    for (const pid_t pid : *children) {
      if (owned.pids.contains(pid)) continue;
      std::snprintf(path, sizeof(path), "/proc/%d/stat", static_cast<int>(pid));
      int fd = ::open(path, O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;  // reaped meanwhile
      ssize_t n = ::read(fd, stat_line, sizeof(stat_line) - 1);
      ::close(fd);
      if (n <= 0) continue;
      stat_line[n] = '\0';
      const char* close_paren = std::strrchr(stat_line, ')');
      char state = 0;
      long parent = 0;
      if (close_paren == nullptr || std::sscanf(close_paren + 1, " %c %ld", &state, &parent) != 2) continue;
      if (parent == self) found.push_back({pid, state != 'Z' && state != 'X'});
    }
    return found;
  }
  (void)process_scan([&](pid_t pid, char state, long parent, long) {
    if (parent == self) found.push_back({pid, state != 'Z' && state != 'X'});
    return true;
  });
  std::erase_if(found, [&](const OrphanProcess& p) { return owned.pids.contains(p.pid); });
  return found;
}

// Reaps the orphan when it has ended; true then. Only the orphan's own pid is waited for: a wait for
// any child would take the status of a supervisor that a Child keeps for its caller.
bool orphan_reaped(pid_t pid) {
  for (;;) {
    const pid_t got = ::waitpid(pid, nullptr, WNOHANG | __WALL);
    if (got == pid || (got < 0 && errno == ECHILD)) return true;
    if (got < 0 && errno == EINTR) continue;
    return false;
  }
}
}  // namespace

void owned_reap(pid_t pid) {
  OwnedChildren& owned = owned_children();
  std::lock_guard lock(owned.mutex);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  owned.pids.erase(pid);
}

pid_t owned_fork_running(void (*child)(void* context), void* context, int& error) {
  OwnedChildren& owned = owned_children();
  std::lock_guard lock(owned.mutex);
  const pid_t pid = ::fork();
  if (pid == 0) child(context);
  error = errno;
  if (pid > 0) owned.pids.insert(pid);
  return pid;
}

int process_scan(const std::function<bool(pid_t pid, char state, long parent, long group)>& visit) {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return errno;
  char path[sizeof("/stat") + sizeof(dirent::d_name)];
  char stat_line[512];
  while (dirent* entry = ::readdir(proc)) {
    if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
    std::snprintf(path, sizeof(path), "%s/stat", entry->d_name);
    int fd = ::openat(::dirfd(proc), path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;  // ended while the folder was read
    ssize_t n = ::read(fd, stat_line, sizeof(stat_line) - 1);
    ::close(fd);
    if (n <= 0) continue;
    stat_line[n] = '\0';
    // "pid (comm) state ppid pgrp ...": the command name may hold anything, so read after its last ')'.
    const char* close_paren = std::strrchr(stat_line, ')');
    if (close_paren == nullptr) continue;
    char state = 0;
    long parent = 0, group = 0;
    if (std::sscanf(close_paren + 1, " %c %ld %ld", &state, &parent, &group) != 3) continue;
    if (!visit(static_cast<pid_t>(std::atol(entry->d_name)), state, parent, group)) break;
  }
  ::closedir(proc);
  return 0;
}

Status adopt_orphans() {
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0)
    return oxv::fail(fmt::format("failed to become a subreaper: {}", orphans_os_error(errno)));
  adopting_orphans = true;
  return {};
}

void end_orphans() {
  if (!adopting_orphans) return;
  std::lock_guard sweeping(owned_children().sweep);
  constexpr auto kGrace = std::chrono::milliseconds(100);
  constexpr auto kLook = std::chrono::milliseconds(5);
  // What an ended orphan started comes here in turn, so the look is repeated until it finds none.
  for (int round = 0; round < 64; ++round) {
    std::vector<OrphanProcess> orphans = orphans_list();
    bool any_running = false;
    for (const OrphanProcess& orphan : orphans) {
      if (!orphan.running) continue;
      any_running = true;
      ::kill(orphan.pid, SIGTERM);
    }
    const auto grace_end = std::chrono::steady_clock::now() + kGrace;
    for (;;) {
      std::erase_if(orphans, [](const OrphanProcess& orphan) { return orphan_reaped(orphan.pid); });
      if (orphans.empty() || std::chrono::steady_clock::now() >= grace_end) break;
      std::this_thread::sleep_for(kLook);
    }
    for (const OrphanProcess& orphan : orphans) {
      ::kill(orphan.pid, SIGKILL);
      while (::waitpid(orphan.pid, nullptr, __WALL) < 0 && errno == EINTR) {
      }
    }
    if (!any_running && orphans.empty()) return;
  }
}

}  // namespace oxv::process
