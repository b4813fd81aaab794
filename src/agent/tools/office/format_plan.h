// format_plan_propose: the format-conversion agent shows a proposed conversion plan ("oxformat-plan/v1")
// on the front end's format canvas. The plan's shape and the conversions it names are checked, a few
// fields normalised, and the plan is sent to the main window as "agent://format_plan"; nothing is opened,
// probed, converted or written.
#pragma once
#include <string>

#include "agent/builtin_tools.h"
#include "common/json.h"

namespace agent::tools::format_plan {

inline constexpr std::string_view kFormatConverterAgentId = "com.oxvantis.agent.format.converter";

class FormatPlanProposeTool : public tool::BuiltinTool {
 public:
  FormatPlanProposeTool() : BuiltinTool("format_plan_propose") {}
  std::string description() const override;
  oxv::Json params_schema() const override;
  agent_records::tool::ToolResult<agent_records::tool::ToolOutput> execute(oxv::Json args, const tool::ToolContext& context) const override;
};

}  // namespace agent::tools::format_plan
