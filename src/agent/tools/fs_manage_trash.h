// The workspace trash of the file-management tools: fs_trash moves a file or folder into its own entry
// folder under ".oxvantis-trash" beside a manifest naming where it came from, and fs_untrash puts it
// back by original path or trash id under a collision policy. The tool registry offers both tools.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>

#include "agent/builtin_tools.h"
#include "agent/tools/fs_manage_frame.h"

namespace agent::tools::fs_manage {

inline constexpr std::string_view kTrashFolder = ".oxvantis-trash";

// The four manifest keys both tools agree on; a missing key reads as 0 or empty text.
struct TrashManifest {
  uint64_t schema_version = 0;
  std::string trash_id;
  std::string original_path;
  std::string payload;
};

// Reads and checks "manifest.json" of a trash entry folder. Only reads.
agent_records::tool::ToolResult<TrashManifest> read_trash_manifest(const std::filesystem::path& entry_folder);

agent_records::tool::ToolResult<oxv::Json> run_fs_trash(const oxv::Json& args, const FsOpContext& context);
agent_records::tool::ToolResult<oxv::Json> run_fs_untrash(const oxv::Json& args, const FsOpContext& context);

class FsTrashTool : public tool::BuiltinTool {
 public:
  FsTrashTool() : BuiltinTool("fs_trash") {}
  std::string description() const override;
  oxv::Json params_schema() const override;
  oxv::Json output_schema() const override;
  agent_records::tool::ToolResult<agent_records::tool::ToolOutput> execute(oxv::Json args, const tool::ToolContext& context) const override;
};

class FsUntrashTool : public tool::BuiltinTool {
 public:
  FsUntrashTool() : BuiltinTool("fs_untrash") {}
  std::string description() const override;
  oxv::Json params_schema() const override;
  oxv::Json output_schema() const override;
  agent_records::tool::ToolResult<agent_records::tool::ToolOutput> execute(oxv::Json args, const tool::ToolContext& context) const override;
};

}  // namespace agent::tools::fs_manage
