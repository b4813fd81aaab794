// One or more calls of a workspace file tool as a whole process:
// `fs_tool_once <workspace> <fs_copy|fs_unarchive|grep> <arguments JSON>...`, one call per arguments
// object, in order. The benchmarks start it beside `cp -a`, `unzip` and ripgrep, so both sides pay for a
// process start. Exit status 0 when every call succeeded; a tool's error text goes to standard error.
#include <cstdio>
#include <memory>
#include <string_view>

#include "agent/tools/fs_manage_archive.h"
#include "agent/tools/fs_manage_tools.h"
#include "agent/tools/fs_search.h"
#include "common/json.h"

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: fs_tool_once <workspace> <fs_copy|fs_unarchive|grep> <arguments JSON>...\n");
    return 2;
  }
  agent::tool::ToolContext context;
  context.workspace = argv[1];
  const std::string_view name = argv[2];
  std::unique_ptr<agent::tool::Tool> tool;
  if (name == "fs_copy") tool = std::make_unique<agent::tools::fs_manage::FsCopyTool>();
  if (name == "fs_unarchive") tool = std::make_unique<agent::tools::fs_manage::FsUnarchiveTool>();
  if (name == "grep") tool = std::make_unique<agent::tools::fs_search::GrepTool>();
  if (!tool) {
    std::fprintf(stderr, "fs_tool_once: unknown tool %s\n", argv[2]);
    return 2;
  }
  for (int i = 3; i < argc; ++i) {
    auto args = oxv::json::parse(argv[i]);
    if (!args) {
      std::fprintf(stderr, "fs_tool_once: %s\n", args.error().c_str());
      return 2;
    }
    auto out = tool->execute(std::move(*args), context);
    if (!out) {
      std::fprintf(stderr, "%s\n", out.error().message.c_str());
      return 1;
    }
  }
  return 0;
}
