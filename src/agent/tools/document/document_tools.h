// The read-only document tools: each a stateless built-in tool whose execute parses its path, reads the
// input through the frame and hands it to its reader. The "builtin.document" plugin registers them, in
// their fixed order, as its tool group.
#pragma once
#include <string>
#include <vector>

#include "agent/builtin_tools.h"
#include "agent/tool_registry.h"

namespace agent::tools::document {

class WordExtractTool : public tool::BuiltinTool {
 public:
  WordExtractTool() : BuiltinTool("word_extract") {}
  std::string description() const override;
  oxv::Json params_schema() const override;
  agent_records::tool::ToolResult<agent_records::tool::ToolOutput> execute(oxv::Json args, const tool::ToolContext& context) const override;
};

class ImageInspectLocalTool : public tool::BuiltinTool {
 public:
  ImageInspectLocalTool() : BuiltinTool("image_inspect_local") {}
  std::string description() const override;
  oxv::Json params_schema() const override;
  agent_records::tool::ToolResult<agent_records::tool::ToolOutput> execute(oxv::Json args, const tool::ToolContext& context) const override;
};

// "document_inspect", "word_extract", "doc_to_outline", "spreadsheet_inspect", "spreadsheet_extract",
// "image_inspect_local": those that exist, in that order.
std::vector<registry::ToolPtr> document_tools();

}  // namespace agent::tools::document
