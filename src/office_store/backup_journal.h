// Where the workspace backup journal of a session lives and the lock every change to a journal takes.
// The session store removes a deleted session's journal here; the backup journal itself (entries, blobs,
// restore) builds on these.
#pragma once
#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>

namespace office_store::backup_journal {

// Serialises every append, read, rewrite and removal of every session's journal. A plain mutex is
// never left unusable by a crashed holder, so nothing needs to take it over.
std::mutex& backup_journal_mutex();

// <office root>/backups/journals
std::filesystem::path journals_dir();
// None for an unsafe session id.
std::optional<std::filesystem::path> session_journal_path(std::string_view session_id);
// Removes the session's journal under the journal lock; any failure is ignored. Blobs stay for the
// retention sweep.
void delete_session_backup_journal(std::string_view session_id);

}  // namespace office_store::backup_journal
