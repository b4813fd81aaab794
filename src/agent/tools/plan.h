// The plan tool: the agent publishes its whole execution plan (and each update of it) without touching a
// file. The steps are normalised (at most 20, titles of at most 120 characters, statuses mapped onto
// "pending", "running", "done", "skipped" and "blocked"), replace the run's tracked plan that the run loop
// reads, and are shown in the main window as "agent://plan".
#pragma once
#include <string_view>

#include "agent/builtin_tools.h"

namespace agent::tools::plan {

inline constexpr std::size_t kMaxPlanSteps = 20;
inline constexpr std::size_t kMaxPlanTitleChars = 120;

// The canonical status of a given one (trimmed, compared exactly); absent and unknown give "pending".
std::string_view canonical_status(std::optional<std::string_view> status);

class PlanTool : public tool::BuiltinTool {
 public:
  PlanTool();

  std::string description() const override;
  oxv::Json params_schema() const override;
  agent_records::tool::ToolResult<agent_records::tool::ToolOutput> execute(oxv::Json args, const tool::ToolContext& context) const override;
};

}  // namespace agent::tools::plan
