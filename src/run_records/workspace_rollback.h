// Rolling a session's workspace back to a point of its conversation from the backup journal: every
// change agent tools made from message K on is undone file by file, newest first, after every path,
// link, open document and blob has been checked. The session rollback undoes and drops the entries;
// the revert staging undoes them and keeps the journal, leaving alone the paths it handles itself.
#pragma once
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "run_records/undo_guard.h"

namespace agent::workspace_backup {

struct WorkspaceRollbackSummary {
  std::string session_id;
  uint32_t keep_messages = 0;
  uint64_t entries_reverted = 0;
  std::vector<std::string> restored_files;         // absolute, sorted
  std::vector<std::string> deleted_created_files;  // absolute, sorted
  // Recorded paths of entries saved without content, and absolute paths of files kept as later work.
  std::vector<std::string> skipped_files;
  // Every file whose later content the undo kept, with its reason and where that content is.
  std::vector<undo_guard::KeptFile> kept_files;

  // Keys in field order.
  oxv::Json to_json() const;
};

// Undoes the entries made with `keep_messages` or more messages stored, then drops them from the journal.
// A file that holds anything but what the undone turns left (their runs' recorded results, or what the
// snapshots of `after` hold) is kept as it is and named; see undo_guard.
oxv::Result<WorkspaceRollbackSummary> rollback_workspace_for_session(
    std::string_view session_id, const std::filesystem::path& workspace_root, uint32_t keep_messages,
    const std::vector<undo_guard::SnapshotMark>& after = {});

// The same undo, leaving the journal as it is and the workspace-relative paths of `skip` untouched.
oxv::Result<WorkspaceRollbackSummary> rollback_workspace_non_destructive_for_session(
    std::string_view session_id, const std::filesystem::path& workspace_root, uint32_t keep_messages,
    const std::set<std::string>& skip, const std::vector<undo_guard::SnapshotMark>& after = {});

}  // namespace agent::workspace_backup
