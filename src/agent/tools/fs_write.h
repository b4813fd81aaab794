// The agent's everyday hands on files: `write` creates or overwrites a whole file, `edit` replaces an
// exact piece of text in an existing one. Both stay inside the workspace, refuse documents open in an
// office editor, leave the old content in the session's backup journal, announce the change to the main
// window as "agent://file_change" and return the change report to the model. The tool registry offers
// them to runs.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "agent/builtin_tools.h"
#include "common/record.h"

namespace agent::tools::fs_write {

struct WriteParams {
  std::string path;
  std::string content;
};

struct EditParams {
  std::string path;
  std::string old_string;
  std::string new_string;
  bool replace_all = false;
};

const oxv::Record<WriteParams>& record_fields(oxv::Of<WriteParams>);
const oxv::Record<EditParams>& record_fields(oxv::Of<EditParams>);

// A change told by lines: the equal lines at both ends are set aside and what remains counted.
struct FileChangeSummary {
  std::string change;  // "created" or "modified"
  uint64_t added_lines = 0;
  uint64_t removed_lines = 0;
  std::string preview;  // "+"/"-" lines joined by line feeds, at most 40
};

// `previous` is none when there was no readable text before.
FileChangeSummary summarize_file_change(const std::optional<std::string>& previous, std::string_view next);

// The report {"path","change","added_lines","removed_lines","preview"}; a stamped copy goes to the main
// window as "agent://file_change" when that window exists. Returns the unstamped report.
oxv::Json report_file_change(const tool::ToolContext& context, const std::filesystem::path& path,
                             const FileChangeSummary& summary);

class WriteTool : public tool::BuiltinTool {
 public:
  WriteTool() : BuiltinTool("write") {}
  std::string description() const override;
  oxv::Json params_schema() const override;
  agent_records::tool::ToolResult<agent_records::tool::ToolOutput> execute(oxv::Json args, const tool::ToolContext& context) const override;
};

class EditTool : public tool::BuiltinTool {
 public:
  EditTool() : BuiltinTool("edit") {}
  std::string description() const override;
  oxv::Json params_schema() const override;
  agent_records::tool::ToolResult<agent_records::tool::ToolOutput> execute(oxv::Json args, const tool::ToolContext& context) const override;
};

}  // namespace agent::tools::fs_write
