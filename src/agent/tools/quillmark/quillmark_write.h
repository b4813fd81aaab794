// quillmark_write: edits, conversions, new documents, template merges and page renders in the run's
// workspace through the headless Quillmark engine, with the bookkeeping that makes each write reversible
// and visible: a pre-write snapshot in the session's backup journal, a created-file record, the
// "agent://file_change" event to the main window and an artifact record of the output.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "agent/builtin_tools.h"
#include "agent/tools/quillmark/quillmark_params.h"

namespace agent::tools::quillmark {

// By the lower-cased extension; "application/octet-stream" for any other.
std::string_view quillmark_media_type(const std::filesystem::path& path);

// The workspace path the call is expected to write, from the arguments alone; none in a dry run, for
// `render`, for unknown actions and when the path does not resolve inside the workspace.
std::optional<std::filesystem::path> pre_write_target(const QuillmarkWriteParams& params,
                                                      const std::filesystem::path& workspace,
                                                      const std::vector<std::filesystem::path>& read_roots);

class QuillmarkWriteTool : public tool::BuiltinTool {
 public:
  QuillmarkWriteTool() : BuiltinTool("quillmark_write") {}
  std::string description() const override;
  oxv::Json params_schema() const override;
  agent_records::tool::ToolResult<agent_records::tool::ToolOutput> execute(oxv::Json args, const tool::ToolContext& context) const override;
};

}  // namespace agent::tools::quillmark
