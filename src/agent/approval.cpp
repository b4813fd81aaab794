#include "agent/approval.h"

namespace agent::approval {

std::optional<std::string_view> outcome_name(ApprovalOutcome outcome) {
  switch (outcome) {
    case ApprovalOutcome::approved: return "approved";
    case ApprovalOutcome::approved_by_grant: return "approved_by_grant";
    case ApprovalOutcome::not_required: return "not_required";
    case ApprovalOutcome::denied: return "denied";
    case ApprovalOutcome::timed_out: return "timed_out";
    case ApprovalOutcome::cancelled: return "cancelled";
    case ApprovalOutcome::no_channel: return std::nullopt;
  }
  return std::nullopt;
}

bool is_consent(ApprovalOutcome outcome) {
  return outcome == ApprovalOutcome::approved || outcome == ApprovalOutcome::approved_by_grant ||
         outcome == ApprovalOutcome::not_required;
}

std::string_view refusal_text(ApprovalOutcome outcome) {
  switch (outcome) {
    case ApprovalOutcome::denied:
      return "用户拒绝了这个操作。不要重试同一条命令，请换一种不需要该权限的做法，或先说明你为什么需要它。";
    case ApprovalOutcome::timed_out: return "等待用户确认超时，操作未执行。";
    case ApprovalOutcome::cancelled: return "用户已停止本次运行，操作未执行。";
    case ApprovalOutcome::no_channel: return "没有可用的确认通道，按最保守处理：操作未执行。";
    default: return "操作未执行。";
  }
}

}  // namespace agent::approval
