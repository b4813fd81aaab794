#include "agent/tools/office/external_edit.h"

#include <string>

#include <fmt/format.h>

#include "agent/run/ppt_state.h"
#include "agent/tools/office/deck_commit.h"
#include "agent/tools/office/office_rules.h"
#include "common/text.h"

namespace agent::tools::office {

namespace {

using approval::ApprovalOutcome;

constexpr std::string_view kCardKind = "office_external_deck_reload";
constexpr std::string_view kCardTitle = "采用外部修改后的演示？";

// A revision as the user can compare it at a glance; the card shows it whole.
std::string short_revision(std::string_view revision) {
  return revision.size() > 12 ? std::string(revision.substr(0, 12)) + "…" : std::string(revision);
}

std::string card_detail(const DeckStateStore::ConflictStatus& conflict) {
  return fmt::format(
      "演示 {} 在上一轮之后已在其他程序中被修改。\n沃凡缇记录的版本：{}\n磁盘上的当前版本：{}\n"
      "同意：沃凡缇采用你修改后的版本继续本次请求；你的文件保持原样，不会被旧版本覆盖。\n拒绝：本轮停止，这个文件不做任何改动。",
      conflict.path, conflict.expected_revision, conflict.actual_revision);
}

std::string_view outcome_reason(ApprovalOutcome outcome) {
  switch (outcome) {
    case ApprovalOutcome::denied: return "你没有同意采用这个版本，";
    case ApprovalOutcome::timed_out: return "等待你的确认超时，";
    case ApprovalOutcome::cancelled: return "本次运行已停止，";
    case ApprovalOutcome::no_channel: return "当前没有可以向你确认的渠道，";
    default: return "";
  }
}

// What the run ends with when the changed deck was not taken over: what changed, that nothing was
// written, and how the user takes the version over (the canvas's reload, or consent on the next card).
agent_records::tool::ToolError kept_refusal(const DeckStateStore::ConflictStatus& conflict, std::string_view reason) {
  std::string message = fmt::format(
      "{}：{}（沃凡缇记录的版本 SHA-256 {}，磁盘上现在是 {}）。{}本轮没有采用修改后的版本，也没有改动这个文件，你的修改完整保留。"
      "要在你修改后的版本上继续：在画布中查看外部修改冲突（office_artifact_conflict_status），选择“重新载入”采用外部版本"
      "（office_artifact_reload_external）后再提出修改；或者重新发送这次请求，在确认卡片上选择同意。",
      kExternalEditKeptLead, conflict.path, short_revision(conflict.expected_revision),
      short_revision(conflict.actual_revision), reason);
  return coded_failure("deck_external_edit_not_taken_over", std::move(message));
}

}  // namespace

agent_records::tool::ToolResult<std::optional<office_store::OfficeArtifactState>> load_deck_state_asking_on_external_edit(
    const tool::ToolContext& context, std::string_view session_id) {
  const auto store = deck_state_store();
  auto loaded = store->load(session_id);
  if (loaded) return std::move(*loaded);
  if (oxv::text::trim(loaded.error()) != "artifact_revision_conflict") return agent_records::tool::tool_error(loaded.error());
  // Only a deck that is there with other bytes is the user's version; a deck that is gone or cannot be
  // read keeps the store's refusal.
  auto conflict = store->conflict_status(session_id);
  if (!conflict || conflict->kind != "conflict" || conflict->actual_revision.empty() ||
      conflict->expected_revision.empty())
    return agent_records::tool::tool_error(loaded.error());

  const ApprovalOutcome outcome = context.confirm(kCardKind, kCardTitle, card_detail(*conflict));
  if (!approval::is_consent(outcome)) return std::unexpected(kept_refusal(*conflict, outcome_reason(outcome)));
  auto reloaded = store->reload_external(session_id, conflict->expected_revision, conflict->actual_revision);
  if (!reloaded)
    return std::unexpected(kept_refusal(*conflict, fmt::format("你同意了采用这个版本，但载入没有成功（{}），", reloaded.error())));
  return std::optional<office_store::OfficeArtifactState>(std::move(*reloaded));
}

}  // namespace agent::tools::office
