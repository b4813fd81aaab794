#include "agent/workspace_backup.h"

#include <mutex>
#include <string>
#include <system_error>

#include "office_store/store.h"

namespace agent::workspace_backup {

namespace {
std::mutex& backup_journal_mutex() {
  static auto* const mutex = new std::mutex();
  return *mutex;
}
}  // namespace

void delete_session_backup_journal(std::string_view session_id) {
  if (!office_store::is_safe_id(session_id)) return;
  std::lock_guard<std::mutex> guard(backup_journal_mutex());
  std::error_code ec;
  std::filesystem::remove(office_store::office_root() / "backups" / "journals" / (std::string(session_id) + ".jsonl"),
                          ec);
}

}  // namespace agent::workspace_backup
