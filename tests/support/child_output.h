// What a test reads of a child program's standard output. Header only, so that every test program can use
// it.
#pragma once
#include <poll.h>

#include <chrono>
#include <string>

#include "common/process.h"

namespace oxv::testing {

// The first line the child prints (without its newline), waited for at most `limit`; what came so far
// when the child closes its output or the time is up.
inline std::string first_output_line(oxv::process::Child& child,
                                     std::chrono::seconds limit = std::chrono::seconds(60)) {
  std::string out;
  char buffer[4096];
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (out.find('\n') == std::string::npos && std::chrono::steady_clock::now() < give_up) {
    struct pollfd watch {child.stdout_fd(), POLLIN, 0};
    if (::poll(&watch, 1, 1000) <= 0) continue;
    auto got = child.read_stdout(buffer);
    if (!got || *got == 0) break;
    out.append(buffer, *got);
  }
  return out.substr(0, out.find('\n'));
}

}  // namespace oxv::testing
