// Starts its arguments as a child through oxv::process::spawn and then waits for ever, so that a test
// can kill it while the child runs and look at what the child started.
//   spawn_holder <program> [arguments...]
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/process.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: spawn_holder <program> [arguments...]\n");
    return 2;
  }
  const std::vector<std::string> command(argv + 1, argv + argc);
  auto child = oxv::process::spawn(command);
  if (!child) {
    std::fprintf(stderr, "%s\n", child.error().c_str());
    return 1;
  }
  for (;;) ::pause();
}
