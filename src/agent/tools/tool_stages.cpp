/*
 * Builds the progress event for a stage of a tool call and emits it on the run's event channel.
 * begin() finds the stage by name in the list given at construction, and its index becomes the
 * count of stages done.
 */
#include "agent/tools/tool_stages.h"

#include <utility>

#include "agent/run/run_event.h"

namespace agent::tools {

oxv::Json tool_stage_payload(std::string_view tool_name, std::string_view tool_call_id, const ToolStage& stage,
                             std::uint64_t progress, std::uint64_t total) {
  oxv::Json payload = oxv::Json::object();
  payload["name"] = std::string(tool_name);
  payload["tool_call_id"] = std::string(tool_call_id);
  payload["stage"] = stage.stage;
  payload["message"] = stage.message;
  payload["progress"] = progress;
  payload["total"] = total;
  return payload;
}

// The context is held by reference and must outlive this object.
ToolStages::ToolStages(const tool::ToolContext& context, std::string tool_name, std::vector<ToolStage> stages)
    : context_(context), tool_name_(std::move(tool_name)), stages_(std::move(stages)) {}

void ToolStages::begin(std::string_view stage) const {
  for (std::size_t i = 0; i < stages_.size(); ++i) {
    if (stages_[i].stage != stage) continue;
    // Beginning the second of three stages sends progress 1 and total 3.
    emit_run_event(context_.app, context_.identity, "agent://tool_progress",
                   tool_stage_payload(tool_name_, context_.tool_call_id, stages_[i], i, stages_.size()));
    return;
  }
}

}  // namespace agent::tools
