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

ToolOutput ToolOutput::text(std::string text) {
  ToolOutput out;
  out.blocks.push_back(TextBlock{std::move(text)});
  return out;
}

ToolOutput ToolOutput::text(std::string_view text) { return ToolOutput::text(std::string(text)); }

ToolOutput ToolOutput::artifact_of(std::string_view artifact_id, std::string_view media_type, uint64_t size_bytes,
                                   std::string_view sha256) {
  ToolOutput out = ToolOutput::text(fmt::format("已登记工件 {}（{}，{} 字节）", artifact_id, media_type, size_bytes));
  out.structured = oxv::Json::object();
  out.structured["artifact_id"] = std::string(artifact_id);
  out.structured["media_type"] = std::string(media_type);
  out.structured["size_bytes"] = size_bytes;
  out.structured["sha256"] = std::string(sha256);
  return out;
}

std::string ToolOutput::to_model_string() const {
  if (!blocks.empty()) {
    std::string out;
    for (const auto& block : blocks) {
      if (!out.empty()) out.push_back('\n');
      if (const auto* text_block = std::get_if<TextBlock>(&block)) {
        out += text_block->text;
      } else {
        const auto& file = std::get<FileBlock>(block);
        out += fmt::format("[文件 {} ({})]", file.name ? *file.name : std::string("未命名"), file.media_type);
      }
    }
    return out;
  }
  if (structured.is_null()) return {};
  return oxv::json::compact(structured);
}

approval::ApprovalOutcome ToolContext::confirm(std::string_view kind, std::string_view title,
                                               std::string_view detail) const {
  // A read-only run never waives consent for a shell command: "bash" is asked like every other kind.
  if (!approvals) return approval::ApprovalOutcome::no_channel;
  return approvals->ask(app, identity, kind, title, detail, cancel);
}

}  // namespace agent::tool
