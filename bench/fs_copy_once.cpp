// One fs_copy call as a whole process: `fs_copy_once <workspace> <source> <destination>`. The copy
// benchmark starts it beside `cp -a`, so both sides pay for a process start. Exit status 0 on success;
// the tool's error text goes to standard error.
#include <cstdio>

#include "agent/tools/fs_manage_tools.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: fs_copy_once <workspace> <source> <destination>\n");
    return 2;
  }
  agent::tool::ToolContext context;
  context.workspace = argv[1];
  agent::tools::fs_manage::FsCopyTool copy;
  auto out = copy.execute({{"source", argv[2]}, {"destination", argv[3]}, {"max_entries", 100000}}, context);
  if (!out) {
    std::fprintf(stderr, "%s\n", out.error().message.c_str());
    return 1;
  }
  return 0;
}
