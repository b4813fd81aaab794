#include "agent/tool_context.h"

#include <fmt/format.h>

namespace agent::tool {

oxv::Json TrackedPlanStep::to_json() const {
  oxv::Json out = oxv::Json::object();
  out["title"] = title;
  out["status"] = status;
  return out;
}

PlanTracker::PlanTracker() : state_(std::make_shared<State>()) {}

// A std::mutex cannot be poisoned, and neither a copy nor a swap of the list throws while it is held
// except for want of memory, so a holder that crashed leaves a usable list behind.
std::vector<TrackedPlanStep> PlanTracker::latest() const {
  std::lock_guard lock(state_->mutex);
  return state_->steps;
}

void PlanTracker::replace(std::vector<TrackedPlanStep> steps) const {
  std::vector<TrackedPlanStep> old;
  {
    std::lock_guard lock(state_->mutex);
    old.swap(state_->steps);
    state_->steps.swap(steps);
  }
  // The old list is freed outside the lock.
}

approval::ApprovalOutcome ToolContext::confirm(std::string_view kind, std::string_view title,
                                               std::string_view detail) const {
  // A read-only run never waives consent for a shell command: "bash" is asked like every other kind.
  if (!approvals) return approval::ApprovalOutcome::no_channel;
  return approvals->ask(app, identity, kind, title, detail, cancel);
}

}  // namespace agent::tool
