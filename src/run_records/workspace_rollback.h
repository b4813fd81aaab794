// Rolling a session's workspace back to a point of its conversation from the backup journal: every
// change agent tools made from message K on is undone file by file, newest first, after every path,
// link, open document and blob has been checked. The session rollback undoes and drops the entries;
// the revert staging undoes them and keeps the journal, leaving alone the paths it handles itself.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/beneath.h"
#include "common/json.h"
#include "common/result.h"
#include "run_records/undo_guard.h"
#include "run_records/workspace_backup.h"

namespace run_records::workspace_backup {

struct WorkspaceRollbackSummary {
  std::string session_id;
  uint32_t keep_messages = 0;
  uint64_t entries_reverted = 0;
  std::vector<std::string> restored_files;         // absolute, sorted
  std::vector<std::string> deleted_created_files;  // absolute, sorted
  // Every file the undo left as it was: later work, and files it could not restore (too large to have
  // been saved, not recorded).
  std::vector<std::string> skipped_files;
  // Every file whose later content the undo kept, or that it could not restore, with its reason and
  // where that content is.
  std::vector<undo_guard::KeptFile> kept_files;
  // Files deleted since the turns that the undo wrote again, taking back the turns' change (absolute).
  std::vector<std::string> recreated_files;

  // Keys in field order, then "notice" (what the undo did not do) when there is anything to say.
  oxv::Json to_json() const;
};

// What a rollback will do, decided before it changes anything: what stands in the way (refused as a
// whole when anything does), the entries to apply, the files to keep a copy of, and what it leaves.
struct RollbackPlan {
  std::string session_id;
  uint32_t keep_messages = 0;
  std::optional<oxv::fs::BeneathDir> dir;  // the canonical workspace held open; none: nothing to undo
  std::vector<BackupEntry> kept_entries;   // the journal's entries before keep_messages
  std::vector<BackupEntry> to_apply;       // journal order
  std::vector<std::filesystem::path> relative_of;  // per entry of to_apply
  std::set<std::string> copies;                    // absolute paths to copy beside before undoing
  std::vector<undo_guard::Obstacle> obstacles;
  // Workspace-relative paths the journal answers for (undone or left): other undos leave them alone.
  std::set<std::string> handled;
  WorkspaceRollbackSummary summary;  // what is already known: skipped, kept and recreated files
  bool anything = false;             // entries made at keep_messages or later exist
};

// Plans the undo of the entries made with `keep_messages` or more messages stored. Paths in `skip`
// (workspace-relative) are left to the caller. A file holding anything but what the undone operations
// `turns` left is kept as it is and named; see undo_guard.
oxv::Result<RollbackPlan> plan_workspace_rollback(std::string_view session_id,
                                                  const std::filesystem::path& workspace_root, uint32_t keep_messages,
                                                  const std::set<std::string>* skip,
                                                  const std::vector<undo_guard::TurnMark>& turns);
// Carries a plan out (refused with every obstacle named when it has any), dropping the undone entries
// from the journal when `destructive`.
oxv::Result<WorkspaceRollbackSummary> apply_workspace_rollback(RollbackPlan& plan, bool destructive);

// Plans and applies the undo of the entries made with `keep_messages` or more messages stored, then
// drops them from the journal.
oxv::Result<WorkspaceRollbackSummary> rollback_workspace_for_session(
    std::string_view session_id, const std::filesystem::path& workspace_root, uint32_t keep_messages,
    const std::vector<undo_guard::TurnMark>& turns = {});

// The same undo, leaving the journal as it is and the workspace-relative paths of `skip` untouched.
oxv::Result<WorkspaceRollbackSummary> rollback_workspace_non_destructive_for_session(
    std::string_view session_id, const std::filesystem::path& workspace_root, uint32_t keep_messages,
    const std::set<std::string>& skip, const std::vector<undo_guard::TurnMark>& turns = {});

}  // namespace run_records::workspace_backup
