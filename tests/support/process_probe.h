// What a test can see of other processes through /proc: whether one still runs, and whose parent it is. Header only, so that
// the tests of the common library can use it too.
#pragma once
#include <sys/types.h>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace oxv::testing {

// A file under /proc, read with plain system calls: a process that ends while it is read makes the read
// fail with ESRCH, which a stream buffer would throw for. Empty when the process is gone.
inline std::string read_proc_file(const std::string& path) {
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got <= 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return text;
}

// The first line of /proc/<pid>/stat, empty when the process is gone.
inline std::string process_stat_line(const std::string& pid) {
  std::string line = read_proc_file("/proc/" + pid + "/stat");
  if (const auto end = line.find('\n'); end != std::string::npos) line.resize(end);
  return line;
}

// A process that has ended is either gone or a zombie waiting for whoever adopted it.
inline bool process_is_running(pid_t pid) {
  const std::string line = process_stat_line(std::to_string(pid));
  if (line.empty()) return false;
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// The processes whose parent is `parent`, zombies included. A child started through oxv::process is
// the supervisor's child: process_children(child.pid()) names the started program.
inline std::vector<pid_t> process_children(pid_t parent) {
  std::vector<pid_t> children;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return children;
  while (dirent* entry = ::readdir(proc)) {
    if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
    const std::string line = process_stat_line(entry->d_name);
    if (line.empty()) continue;
    const auto close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size()) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    if (rest >> state >> ppid && ppid == parent) children.push_back(static_cast<pid_t>(std::stol(entry->d_name)));
  }
  ::closedir(proc);
  return children;
}

// The running processes one of whose arguments `matches`.
inline std::vector<pid_t> processes_with_argument_where(const std::function<bool(const std::string&)>& matches) {
  std::vector<pid_t> found;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return found;
  while (dirent* entry = ::readdir(proc)) {
    if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
    const std::string line = read_proc_file(std::string("/proc/") + entry->d_name + "/cmdline");
    std::istringstream args(line);
    for (std::string arg; std::getline(args, arg, '\0');) {
      if (!matches(arg)) continue;
      const pid_t pid = static_cast<pid_t>(std::stol(entry->d_name));
      if (process_is_running(pid)) found.push_back(pid);
      break;
    }
  }
  ::closedir(proc);
  return found;
}

// The running processes that have `word` as one of their arguments: a marker a test puts on a command
// line to find what that command started, wherever it went (another group, session, parent or PID
// namespace: a pid a command reports about itself may be one of its namespace, meaningless here).
inline std::vector<pid_t> processes_with_argument(const std::string& word) {
  return processes_with_argument_where([&](const std::string& arg) { return arg == word; });
}

// The running processes with an argument that holds `text`: a shell run with `sh -c <command>` has the
// whole command as one argument, so a marker in the command finds the shell as well as what it started.
inline std::vector<pid_t> processes_with_argument_containing(const std::string& text) {
  return processes_with_argument_where([&](const std::string& arg) { return arg.find(text) != std::string::npos; });
}

// The running processes whose environment holds `entry` ("NAME=VALUE"): a marker a test puts in a
// program's environment to find everything it started, Chromium's helpers included, wherever they went.
inline std::vector<pid_t> processes_with_environment(const std::string& entry) {
  std::vector<pid_t> found;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return found;
  while (dirent* dir = ::readdir(proc)) {
    if (dir->d_name[0] < '1' || dir->d_name[0] > '9') continue;
    const std::string environment = read_proc_file(std::string("/proc/") + dir->d_name + "/environ");
    std::istringstream entries(environment);
    for (std::string item; std::getline(entries, item, '\0');) {
      if (item != entry) continue;
      const pid_t pid = static_cast<pid_t>(std::stol(dir->d_name));
      if (process_is_running(pid)) found.push_back(pid);
      break;
    }
  }
  ::closedir(proc);
  return found;
}

// Whether every process with `word` among its arguments is gone within `wait`. A SIGKILL sent to a
// group is delivered at once, but a loaded machine may take a moment to schedule each member's exit.
inline bool processes_with_argument_gone(const std::string& word, std::chrono::milliseconds wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  while (!processes_with_argument(word).empty()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace oxv::testing
