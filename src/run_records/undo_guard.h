// What an undo may take back. Undoing turns (a rollback, a staged revert, taking a revert back) puts
// files back to an earlier state; a file that holds anything but what the undone turns themselves left
// (written since by the user's hand, another session sharing the folder, a later process) is later work,
// and the undo leaves it as it is and names it. Where nothing recorded what the turns' newest change
// left, the undo goes ahead but first keeps the file's present bytes in a copy beside it.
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
#include "run_records/workspace_backup.h"

namespace agent::undo_guard {

inline constexpr std::string_view kChangedAfterTurn = "changed_after_turn";
inline constexpr std::string_view kTurnResultUnknown = "turn_result_unknown";

// A file whose later content an undo kept.
struct KeptFile {
  std::string path;     // absolute
  std::string reason;   // kChangedAfterTurn, kTurnResultUnknown or the journal's skipped reason
  std::string kept_at;  // absolute: the path itself when left as it is, else the copy beside it
};
// [{"path","reason","kept_at"}], sorted by path.
oxv::Json to_json_value(std::vector<KeptFile> files);

// A snapshot taken after the turns to undo: what it holds of a path is what they (or the undo before)
// left there, for the paths `only` names (every path when it names none).
struct SnapshotMark {
  std::string id;
  uint64_t taken_at_ms = 0;
  std::optional<std::set<std::string>> only;
};

// What the turns to undo left at one path, as far as anything recorded it.
struct TurnLeft {
  std::vector<std::optional<std::string>> digests;  // SHA-256 of a file they left, none for no file
  bool newest_known = false;                        // the newest change to the path is among them
};

// From the journal entries of one path (journal order) and the snapshots, for `relative` below `root`;
// a snapshot that cannot be read adds nothing.
TurnLeft turn_left(const std::filesystem::path& root, const std::string& relative,
                                const std::vector<const workspace_backup::BackupEntry*>& entries,
                                const std::vector<SnapshotMark>& snapshots);

enum class Verdict { undo, keep, undo_keeping_copy };
// Undo when the file holds bytes the turns left, or nothing; keep it when it holds anything else and
// the newest change is known; undo keeping a copy when nothing says what the newest change left. A
// file to keep is named in `kept` (kChangedAfterTurn), and so is one that cannot be read (with why),
// which is kept too. The file is `relative` below the workspace `root` held open (read through its
// descriptor, never through a link); `target` is its absolute path, for `kept`.
Verdict judge(const oxv::fs::BeneathDir& root, const std::filesystem::path& relative,
              const std::filesystem::path& target, const TurnLeft& left, std::vector<KeptFile>& kept);

// Copies the file's present bytes to a new file beside it ("<stem>-撤销前保留-<ms>[-n]<ext>"), read and
// created exclusively in the file's folder held open below `root`, never through a link, and names the
// copy in `kept` (kTurnResultUnknown). A link met on the way fails with `link_refusal` and the path.
oxv::Status keep_copy_beside(const oxv::fs::BeneathDir& root, const std::filesystem::path& relative,
                             const std::filesystem::path& target, std::string_view link_refusal,
                             std::vector<KeptFile>& kept);

}  // namespace agent::undo_guard
