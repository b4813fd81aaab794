// The long stages of one tool call, announced to the user as "agent://tool_progress" as each begins, so a
// call that renders or builds for seconds shows where it is. office_job's deck creation and inspect_deck's
// render are the callers; the events go out like every other event of the run (stamped with its
// identity, to the main window only) and never change what the call answers.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent/tool_context.h"
#include "common/json.h"

namespace agent::tools {

// One stage: its snake_case name and the Chinese line the user reads while it runs.
struct ToolStage {
  std::string stage;
  std::string message;
};

// The progress payload before the run identity is stamped on it: "name", "tool_call_id", "stage",
// "message", "progress" (stages already done), "total" (stages of the call).
oxv::Json tool_stage_payload(std::string_view tool_name, std::string_view tool_call_id, const ToolStage& stage,
                             std::uint64_t progress, std::uint64_t total);

// The stages one call will go through, in order. A stage's progress is its place in the list, so a stage
// the call skips leaves the count of the ones after it honest.
class ToolStages {
 public:
  ToolStages(const tool::ToolContext& context, std::string tool_name, std::vector<ToolStage> stages);

  // Announces that `stage` begins; a name outside the list, or no main window, sends nothing.
  void begin(std::string_view stage) const;

 private:
  const tool::ToolContext& context_;
  std::string tool_name_;
  std::vector<ToolStage> stages_;
};

}  // namespace agent::tools
