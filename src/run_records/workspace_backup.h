// The per-session journal of workspace backups: before an agent tool changes a file of the session's
// workspace, the file's old bytes go into a content-addressed blob store under the office root and one
// entry line names the file, its blob, the tool, the run and the session's message count, so that a
// rollback can put the workspace back. The file tools (write, edit, fs_move, fs_rename, fs_trash,
// fs_delete) and the office engine's write tool record here; the office store queries, prunes and
// deletes journals; the retention sweep and the rollback read them. Recording never fails its caller.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/record.h"
#include "common/result.h"
#include "office_store/backup_journal.h"

namespace run_records::workspace_backup {

// Files above this size are journalled without their content.
inline constexpr uint64_t kMaxBackupBytes = 33554432;  // 32 MiB
// A file-management call saves at most this many files per path argument.
inline constexpr size_t kMaxFilesPerPath = 16;
inline constexpr std::string_view kSkippedTooLarge = "exceeds_max_backup_bytes";

struct BackupEntry {
  std::string entry_id;
  std::string session_id;
  std::string run_id;
  uint32_t message_count_before = 0;
  uint64_t timestamp_ms = 0;
  std::string tool_name;
  std::string target_path;
  bool existed_before = false;
  std::optional<std::string> blob_sha256;
  uint64_t size_bytes = 0;
  std::optional<std::string> skipped_reason;
  // What the entry's run had left at the path when it ended: the file's SHA-256, or that no file was
  // there. Set on the run's last entry of each path; absent for a run that never ended.
  std::optional<std::string> left_sha256;
  std::optional<bool> left_missing;

  bool operator==(const BackupEntry&) const = default;
};
const oxv::Record<BackupEntry>& record_fields(oxv::Of<BackupEntry>);

// The set of files a move or rename found already at its destination.
using PathSet = std::set<std::filesystem::path>;

// ---- Recorders: a session id that is absent, blank or unsafe makes each of them do nothing ----------

// The file's present state before `tool_name` writes it: its bytes, its absence, or its size alone when
// it is too large. A folder, a link or a special file records nothing.
void record_pre_write_snapshot(const std::optional<std::string>& session_id, std::string_view run_id,
                               std::string_view tool_name, const std::filesystem::path& target);

// The same for a writer that has read the file through the descriptor it is about to write by: `bytes`
// is what it read there (null: no file was there), so the entry holds exactly the bytes the write
// replaces, never what a name swapped meanwhile would show.
void record_pre_write_content(const std::optional<std::string>& session_id, std::string_view run_id,
                              std::string_view tool_name, const std::filesystem::path& target,
                              const std::string* bytes);

// A file the tool has just created: an entry saying that nothing was there before.
void record_created_file_post(const std::optional<std::string>& session_id, std::string_view run_id,
                              std::string_view tool_name, const std::filesystem::path& path);

// The files fs_move, fs_rename, fs_trash or fs_delete is about to move or remove (up to 16 per path
// argument, in path order, links never followed), from the call's raw arguments; nothing for a dry run,
// and nothing when the tool's path guard refuses any path argument (or fs_rename's new name).
// Returns the destination files that already existed (move and rename only).
PathSet record_pre_fs_manage(const std::optional<std::string>& session_id, std::string_view run_id,
                             const std::filesystem::path& workspace, std::string_view tool_name,
                             const oxv::Json& args);

// After a successful move or rename (result "status" "moved" or "renamed"): every file now at the
// destination that is not in `existed` is journalled as created.
void record_post_fs_move_or_rename(const std::optional<std::string>& session_id, std::string_view run_id,
                                   const std::filesystem::path& workspace, std::string_view tool_name,
                                   const oxv::Json& result, const PathSet& existed);

// At the end of a run: on the newest entry of each path made since `since_ms` that says nothing yet of
// what its run left, what is at the path now (its SHA-256, or nothing). An undo then tells the run's own
// bytes from a later change, even where no turn snapshot could hold the file.
void record_run_results(const std::optional<std::string>& session_id, uint64_t since_ms);

// ---- Queries and maintenance --------------------------------------------------------------------------

// Some entry has message_count_before >= n.
bool has_entries_at_or_after(std::string_view session_id, uint32_t n);
// Keeps the entries with message_count_before < n, in order.
oxv::Status prune_session_journal_at_or_after(std::string_view session_id, uint32_t n);

std::filesystem::path blobs_dir();
std::filesystem::path blob_path(std::string_view sha256_hex);
// The entries in file order; unreadable journals and malformed lines give nothing.
std::vector<BackupEntry> read_session_journal(std::string_view session_id);
// Replaces the whole journal; an empty list removes it.
oxv::Status write_session_journal(std::string_view session_id, const std::vector<BackupEntry>& entries);

}  // namespace run_records::workspace_backup
