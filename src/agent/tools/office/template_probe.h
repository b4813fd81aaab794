// template_probe: the read-only analysis of one enterprise template (.pptx / .potx) before a deck is
// built on it: the deck engine's template profile with the template contract derived from the same file.
#pragma once
#include <string>

#include "agent/builtin_tools.h"
#include "common/json.h"

namespace agent::tools::office {

class TemplateProbeTool : public tool::BuiltinTool {
 public:
  TemplateProbeTool() : BuiltinTool("template_probe") {}
  std::string description() const override;
  oxv::Json params_schema() const override;
  agent_records::tool::ToolResult<agent_records::tool::ToolOutput> execute(oxv::Json args, const tool::ToolContext& context) const override;
};

}  // namespace agent::tools::office
