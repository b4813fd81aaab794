// What a started command prints on its standard output up to its end, for tests of how it was started.
#pragma once
#include <span>
#include <string>
#include <vector>

#include "common/process.h"

namespace oxv::testing {

// The command's standard output, then (with `with_exit`) "exit=" and its exit code, or -1000 minus the
// signal that ended it; the start's or the wait's error in angle brackets instead.
inline std::string spawned_output(const std::vector<std::string>& argv, const oxv::process::SpawnOptions& options,
                                  bool with_exit = true) {
  auto child = oxv::process::spawn(argv, options);
  if (!child) return "<spawn: " + child.error() + ">";
  std::string out;
  char buffer[4096];
  for (;;) {
    auto got = child->read_stdout(std::span<char>(buffer, sizeof buffer));
    if (!got || *got == 0) break;
    out.append(buffer, *got);
  }
  auto status = child->wait();
  if (!with_exit) return out;
  if (!status) return "<wait: " + status.error() + ">";
  return out + "exit=" + std::to_string(status->code.value_or(-1000 - status->signal.value_or(0)));
}

}  // namespace oxv::testing
