#include "main/session_history_commands.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>

#include "agent/run/run_registry.h"
#include "common/fs.h"
#include "common/text.h"
#include "main/agent_run_commands.h"
#include "main/agent_run_records.h"
#include "main/workspace_dir.h"
#include "office_store/message.h"
#include "office_store/session_assign.h"
#include "run_records/session_revert.h"
#include "run_records/workspace_rollback.h"

namespace main_app {
namespace {

constexpr std::string_view kRevertStageBusy = "当前会话仍有正在执行的任务，请先停止任务后再执行回退";
constexpr std::string_view kRevertClearBusy = "当前会话仍有正在执行的任务，无法重做恢复";
constexpr std::string_view kRollbackBusy = "当前会话仍有正在执行的任务，请先停止任务后再执行回滚";
constexpr std::string_view kAssignBusy = "请等待当前对话执行完成后再移入文件夹";

// Every store call refuses an id that cannot name a stored session with this text; loading alone would
// answer "not_found" for it, so the jobs check it first and the reply is the same whichever step looks.
oxv::Result<office_store::SessionInfo> history_session(const std::string& session_id) {
  if (!office_store::is_safe_id(session_id)) return oxv::fail("invalid session_id");
  return office_store::office_session_get(session_id);
}

// The rollback's folder: the worktree when it names one, else the workspace as it is stored; a blank
// one gives a new managed workspace, so the journal always has a folder to undo into.
oxv::Result<std::string> rollback_workspace(const office_store::SessionInfo& session) {
  const std::string& chosen = oxv::text::trim(session.worktree_path).empty() ? session.workspace : session.worktree_path;
  return resolve_workspace_dir(chosen);
}

// The journal's summary with what the turn snapshots put back merged into its lists, and every changed
// file left as it was named with its reason, in "unjournaled_files" and among the kept files, so an
// undo never answers clean while a file the turn made stays.
oxv::Json rollback_summary_json(run_records::workspace_backup::WorkspaceRollbackSummary summary,
                                const run_records::session_revert::TurnSnapshotUndo& turns, const std::filesystem::path& root) {
  auto merge = [](std::vector<std::string>& into, const std::vector<std::string>& more,
                  std::vector<std::string>& other) {
    for (const std::string& path : more) {
      std::erase(other, path);
      if (std::find(into.begin(), into.end(), path) == into.end()) into.push_back(path);
    }
    std::sort(into.begin(), into.end());
  };
  merge(summary.restored_files, turns.restored, summary.deleted_created_files);
  merge(summary.deleted_created_files, turns.deleted, summary.restored_files);
  std::vector<std::string> unused;
  merge(summary.recreated_files, turns.recreated, unused);
  auto skip = [&](const std::string& path) {
    if (std::find(summary.skipped_files.begin(), summary.skipped_files.end(), path) == summary.skipped_files.end())
      summary.skipped_files.push_back(path);
  };
  for (const auto& kept : turns.kept) {
    summary.kept_files.push_back(kept);
    if (kept.kept_at == kept.path) skip(kept.path);
  }
  oxv::Json left = oxv::Json::array();
  for (const auto& file : turns.left) {
    left.push_back({{"path", file.path}, {"reason", file.reason}});
    const std::string absolute = (root / file.path).string();
    summary.kept_files.push_back({absolute, file.reason, absolute});
    skip(absolute);
  }
  std::sort(summary.skipped_files.begin(), summary.skipped_files.end());
  oxv::Json out = summary.to_json();
  out["unjournaled_files"] = std::move(left);
  return out;
}

oxv::Result<oxv::Json> office_session_turn_diff(const CommandCall& call) {
  OXV_TRY(std::string session_id, arg<std::string>(call, "sessionId"));
  OXV_TRY(const uint32_t start_seq, arg<uint32_t>(call, "turnStartSeq"));
  OXV_TRY(const uint32_t end_seq, arg<uint32_t>(call, "turnEndSeq"));
  OXV_TRY(std::optional<std::string> path, arg<std::optional<std::string>>(call, "path"));
  return run_blocking([session_id = std::move(session_id), start_seq, end_seq,
                       path = std::move(path)]() -> oxv::Result<oxv::Json> {
    OXV_TRY(const auto session, history_session(session_id));
    OXV_TRY(const auto workspace, session_work_dir(session));
    oxv::Json out = oxv::Json::array();
    if (!workspace) return out;
    OXV_TRY(const auto details, run_records::session_revert::office_session_turn_diff(session_id, start_seq, end_seq, path, *workspace));
    for (const auto& detail : details) out.push_back(run_records::turn_snapshot::to_json_value(detail));
    return out;
  });
}

oxv::Result<oxv::Json> office_session_revert_stage(const CommandCall& call) {
  OXV_TRY(const auto* runs, agent_run_registry(call));
  OXV_TRY(std::string session_id, arg<std::string>(call, "sessionId"));
  OXV_TRY(const auto keep_seq, arg<std::optional<uint32_t>>(call, "keepSeq"));
  OXV_TRY(const auto restore_files, arg<std::optional<bool>>(call, "restoreFiles"));
  OXV_TRY_VOID(refuse_while_session_runs(*runs, session_id, kRevertStageBusy));
  return run_blocking([session_id = std::move(session_id), keep_seq,
                       restore = restore_files.value_or(true)]() -> oxv::Result<oxv::Json> {
    OXV_TRY(const auto session, history_session(session_id));
    std::optional<std::string> workspace;
    // Without files to put back the folder is never looked at, so a folder that is gone cannot stop it.
    if (restore) {
      OXV_TRY(workspace, session_work_dir(session));
    }
    OXV_TRY(const auto result, run_records::session_revert::office_session_revert_stage(session_id, keep_seq, restore, workspace));
    return result.to_json_value();
  });
}

oxv::Result<oxv::Json> office_session_revert_clear(const CommandCall& call) {
  OXV_TRY(const auto* runs, agent_run_registry(call));
  OXV_TRY(std::string session_id, arg<std::string>(call, "sessionId"));
  OXV_TRY_VOID(refuse_while_session_runs(*runs, session_id, kRevertClearBusy));
  return run_blocking([session_id = std::move(session_id)]() -> oxv::Result<oxv::Json> {
    OXV_TRY(const auto session, history_session(session_id));
    OXV_TRY(const auto workspace, revert_clear_workspace(session));
    run_records::session_revert::UndoNotes notes;
    OXV_TRY(const auto cleared, run_records::session_revert::office_session_revert_clear(session_id, workspace, &notes));
    oxv::Json reply = cleared.to_json_value();
    // Only in the reply: the files changed since the staging, which taking the revert back left alone,
    // and the deleted ones it wrote again.
    if (!notes.kept.empty()) reply["kept_files"] = run_records::undo_guard::to_json_value(notes.kept);
    if (!notes.recreated.empty()) reply["recreated_files"] = notes.recreated;
    if (std::string notice = run_records::undo_guard::notice_text(notes.kept, notes.recreated); !notice.empty()) {
      reply["notice"] = std::move(notice);
    }
    return reply;
  });
}

oxv::Result<oxv::Json> office_session_rollback(const CommandCall& call) {
  OXV_TRY(const auto* runs, agent_run_registry(call));
  OXV_TRY(std::string session_id, arg<std::string>(call, "sessionId"));
  OXV_TRY(const auto keep_messages, arg<std::optional<uint32_t>>(call, "keepMessages"));
  OXV_TRY(const auto restore_files, arg<std::optional<bool>>(call, "restoreFiles"));
  OXV_TRY_VOID(refuse_while_session_runs(*runs, session_id, kRollbackBusy));
  return run_blocking([session_id = std::move(session_id), keep_messages,
                       restore = restore_files.value_or(true)]() -> oxv::Result<oxv::Json> {
    OXV_TRY(const auto session, history_session(session_id));
    uint32_t keep = 0;
    if (keep_messages) {
      keep = *keep_messages;
    } else {
      OXV_TRY(keep, run_records::session_revert::office_session_default_rollback_target(session_id));
    }
    oxv::Json rollback(nullptr);
    if (restore) {
      OXV_TRY(const std::string workspace, rollback_workspace(session));
      // Both undos are decided, from the turns' record read before the journal entries and the messages
      // go, before either writes: what stands in the way of any file refuses the whole rollback.
      OXV_TRY(const auto turns, run_records::session_revert::office_session_undo_turns(session_id, keep));
      OXV_TRY(auto journal, run_records::workspace_backup::plan_workspace_rollback(session_id, workspace, keep, nullptr, turns));
      OXV_TRY(auto files, run_records::session_revert::office_session_plan_turn_files(session_id, keep, workspace, journal.handled, turns));
      std::vector<run_records::undo_guard::Obstacle> obstacles = journal.obstacles;
      obstacles.insert(obstacles.end(), files.obstacles.begin(), files.obstacles.end());
      if (!obstacles.empty()) return oxv::fail(run_records::undo_guard::refusal_text(std::move(obstacles)));
      OXV_TRY(auto summary, run_records::workspace_backup::apply_workspace_rollback(journal, true));
      OXV_TRY(const auto undone, run_records::session_revert::office_session_apply_turn_files(files));
      rollback = rollback_summary_json(std::move(summary), undone, files.root);
    }
    // A failure here leaves the files rolled back: the journal entries are gone and cannot be replayed.
    OXV_TRY(const auto cut, office_store::office_session_truncate_messages(session_id, keep));
    oxv::Json reply = oxv::Json::object();
    reply["session"] = cut.to_json_value();
    reply["keep_messages"] = keep;
    reply["workspace_rollback"] = std::move(rollback);
    return reply;
  });
}

oxv::Result<oxv::Json> office_session_assign_project(const CommandCall& call) {
  OXV_TRY(const auto* runs, agent_run_registry(call));
  OXV_TRY(std::string session_id, arg<std::string>(call, "sessionId"));
  OXV_TRY(std::string target_project_id, arg<std::string>(call, "targetProjectId"));
  OXV_TRY_VOID(refuse_while_session_runs(*runs, session_id, kAssignBusy));
  return run_blocking([session_id = std::move(session_id),
                       target = std::move(target_project_id)]() -> oxv::Result<oxv::Json> {
    OXV_TRY(const auto result, office_store::office_session_assign_project(session_id, target));
    return result.to_json_value();
  });
}

}  // namespace

oxv::Status refuse_while_session_runs(const agent::run::RunRegistry& runs, std::string_view session_id,
                                      std::string_view refusal) {
  for (const auto& run : runs.running()) {
    if (run.session_id && *run.session_id == session_id) return oxv::fail(std::string(refusal));
  }
  return {};
}

oxv::Result<std::optional<std::string>> revert_clear_workspace(const office_store::SessionInfo& session) {
  auto workspace = session_work_dir(session);
  if (workspace) return std::move(*workspace);
  const auto& staged = session.revert;
  if (staged && !staged->pre_revert_snapshot_id.empty() && !staged->touched_paths.empty()) {
    return oxv::fail(workspace.error());
  }
  return std::optional<std::string>();
}

void add_session_history_commands(std::map<std::string, CommandBody, std::less<>>& bodies) {
  bodies["office_session_turn_diff"] = office_session_turn_diff;
  bodies["office_session_revert_stage"] = office_session_revert_stage;
  bodies["office_session_revert_clear"] = office_session_revert_clear;
  bodies["office_session_rollback"] = office_session_rollback;
  bodies["office_session_assign_project"] = office_session_assign_project;
}

}  // namespace main_app
