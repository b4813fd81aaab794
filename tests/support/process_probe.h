// What a test can see of other processes through /proc: whether one still runs, and whose parent it is. Header only, so that
// the tests of the common library can use it too.
#pragma once
#include <sys/types.h>

#include <dirent.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace oxv::testing {

// A process that has ended is either gone or a zombie waiting for whoever adopted it.
inline bool process_is_running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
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
    std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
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

// The running processes that have `word` as one of their arguments: a marker a test puts on a command
// line to find what that command started, wherever it went (another group, session or parent).
inline std::vector<pid_t> processes_with_argument(const std::string& word) {
  std::vector<pid_t> found;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return found;
  while (dirent* entry = ::readdir(proc)) {
    if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
    std::ifstream in(std::string("/proc/") + entry->d_name + "/cmdline", std::ios::binary);
    const std::string line((std::istreambuf_iterator<char>(in)), {});
    std::istringstream args(line);
    for (std::string arg; std::getline(args, arg, '\0');) {
      if (arg != word) continue;
      const pid_t pid = static_cast<pid_t>(std::stol(entry->d_name));
      if (process_is_running(pid)) found.push_back(pid);
      break;
    }
  }
  ::closedir(proc);
  return found;
}

}  // namespace oxv::testing
