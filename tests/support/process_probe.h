// What a test can see of other processes through /proc: whether one still runs. Header only, so that
// the tests of the common library can use it too.
#pragma once
#include <sys/types.h>

#include <fstream>
#include <string>

namespace oxv::testing {

// A process that has ended is either gone or a zombie waiting for whoever adopted it.
inline bool process_is_running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

}  // namespace oxv::testing
