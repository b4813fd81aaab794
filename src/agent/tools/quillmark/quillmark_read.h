// quillmark_read: structured reads, consistency checks, link lists, page audits and the editing guide of
// the headless Quillmark office engine for Word, Excel, PowerPoint and PDF files, without changing them;
// also the engine's installation status. One call runs at most one engine process.
#pragma once
#include <string>

#include "agent/builtin_tools.h"
#include "agent/tools/quillmark/quillmark_params.h"

namespace agent::tools::quillmark {

class QuillmarkReadTool : public tool::BuiltinTool {
 public:
  QuillmarkReadTool() : BuiltinTool("quillmark_read") {}
  std::string description() const override;
  oxv::Json params_schema() const override;
  agent_records::tool::ToolResult<agent_records::tool::ToolOutput> execute(oxv::Json args, const tool::ToolContext& context) const override;
};

}  // namespace agent::tools::quillmark
