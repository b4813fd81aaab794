// The per-session journal of workspace backups, kept under the office root's "backups/journals". The
// office store removes a deleted session's journal through here; the backup and rollback operations of
// the run records join this module with their own issue.
#pragma once
#include <string_view>

namespace agent::workspace_backup {

// Removes backups/journals/<session id>.jsonl under the office root, under the process-wide journal
// lock. An unsafe id does nothing; a missing file and a failed removal are ignored.
void delete_session_backup_journal(std::string_view session_id);

}  // namespace agent::workspace_backup
