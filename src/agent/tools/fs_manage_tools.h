// The file-management tools that inspect, create, copy, move, rename and permanently delete workspace
// entries: fs_stat, fs_mkdir, fs_copy, fs_move, fs_rename and fs_delete. Each decodes its strict argument
// record, guards its paths, plans (dry runs answer there), rechecks before writing and answers with a JSON
// result that also goes to the main window as "agent://file_change". The tool registry offers them.
#pragma once
#include <string>

#include "agent/builtin_tools.h"
#include "agent/tools/fs_manage_frame.h"

namespace agent::tools::fs_manage {

class FsStatTool : public tool::BuiltinTool {
 public:
  FsStatTool() : BuiltinTool("fs_stat") {}
  std::string description() const override;
  oxv::Json params_schema() const override;
  oxv::Json output_schema() const override;
  agent_records::tool::ToolResult<agent_records::tool::ToolOutput> execute(oxv::Json args, const tool::ToolContext& context) const override;
};

class FsMkdirTool : public tool::BuiltinTool {
 public:
  FsMkdirTool() : BuiltinTool("fs_mkdir") {}
  std::string description() const override;
  oxv::Json params_schema() const override;
  oxv::Json output_schema() const override;
  agent_records::tool::ToolResult<agent_records::tool::ToolOutput> execute(oxv::Json args, const tool::ToolContext& context) const override;
};

class FsCopyTool : public tool::BuiltinTool {
 public:
  FsCopyTool() : BuiltinTool("fs_copy") {}
  std::string description() const override;
  oxv::Json params_schema() const override;
  oxv::Json output_schema() const override;
  agent_records::tool::ToolResult<agent_records::tool::ToolOutput> execute(oxv::Json args, const tool::ToolContext& context) const override;
};

class FsMoveTool : public tool::BuiltinTool {
 public:
  FsMoveTool() : BuiltinTool("fs_move") {}
  std::string description() const override;
  oxv::Json params_schema() const override;
  oxv::Json output_schema() const override;
  agent_records::tool::ToolResult<agent_records::tool::ToolOutput> execute(oxv::Json args, const tool::ToolContext& context) const override;
};

class FsRenameTool : public tool::BuiltinTool {
 public:
  FsRenameTool() : BuiltinTool("fs_rename") {}
  std::string description() const override;
  oxv::Json params_schema() const override;
  oxv::Json output_schema() const override;
  agent_records::tool::ToolResult<agent_records::tool::ToolOutput> execute(oxv::Json args, const tool::ToolContext& context) const override;
};

class FsDeleteTool : public tool::BuiltinTool {
 public:
  FsDeleteTool() : BuiltinTool("fs_delete") {}
  std::string description() const override;
  oxv::Json params_schema() const override;
  oxv::Json output_schema() const override;
  agent_records::tool::ToolResult<agent_records::tool::ToolOutput> execute(oxv::Json args, const tool::ToolContext& context) const override;
};

// The body of fs_move without the journal and the event, for callers holding an FsOpContext.
agent_records::tool::ToolResult<oxv::Json> run_fs_move(const oxv::Json& args, const FsOpContext& context);

}  // namespace agent::tools::fs_manage
