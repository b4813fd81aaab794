/*
 * Maps a session id to its journal file and removes that file while holding the one mutex that all
 * journals share.
 */
#include "office_store/backup_journal.h"

#include <string>
#include <system_error>

#include "office_store/store.h"

namespace office_store::backup_journal {

std::mutex& backup_journal_mutex() {
  // Allocated once and never destroyed, so code still running during static destruction can lock
  // it.
  static auto* const mutex = new std::mutex();
  return *mutex;
}

std::filesystem::path journals_dir() { return office_store::office_root() / "backups" / "journals"; }

std::optional<std::filesystem::path> session_journal_path(std::string_view session_id) {
  if (!office_store::is_safe_id(session_id)) return std::nullopt;
  return journals_dir() / (std::string(session_id) + ".jsonl");
}

void delete_session_backup_journal(std::string_view session_id) {
  const auto journal = session_journal_path(session_id);
  if (!journal) return;
  // Taken only after the id check, so a refused id never waits.
  std::lock_guard<std::mutex> guard(backup_journal_mutex());
  std::error_code ec;
  std::filesystem::remove(*journal, ec);
}

}  // namespace office_store::backup_journal
