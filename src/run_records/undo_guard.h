// What an undo may take back. Undoing turns (a rollback, a staged revert, taking a revert back) puts
// files back to an earlier state; bytes the undone turns did not make (written by the user's hand,
// another session sharing the folder, a later process) are later work and never lost. For every file an
// undo would touch, the state each undone turn began with is compared with the state the turn before it
// ended with, and the file as it is now with what the last turn left: a file that changed at any of
// those boundaries is left as it is and named. Where nothing recorded what the turns' newest change
// left, the undo goes ahead but first keeps the file's present bytes in a copy beside it. A file whose
// earlier state was too large to keep is left and named: it can only be restored by hand.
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

namespace run_records::undo_guard {

inline constexpr std::string_view kChangedAfterTurn = "changed_after_turn";
inline constexpr std::string_view kChangedBetweenTurns = "changed_between_turns";
inline constexpr std::string_view kTurnResultUnknown = "turn_result_unknown";
// A file a snapshot could not hold (over its size limit): the journal's own reason for such a file is
// workspace_backup::kSkippedTooLarge.
inline constexpr std::string_view kTooLargeForSnapshot = "exceeds_max_snapshot_bytes";

// A file whose later content an undo kept, or one it could not restore.
struct KeptFile {
  std::string path;     // absolute
  std::string reason;   // one of the reasons above, the journal's skipped reason, or why it could not be read
  std::string kept_at;  // absolute: the path itself when left as it is, else the copy beside it
};
// [{"path","reason","kept_at"}], sorted by path.
oxv::Json to_json_value(std::vector<KeptFile> files);

// A snapshot taken at a turn's start or end (or after a staged revert): what it holds of a path, for
// the paths `only` names (every path when it names none).
struct SnapshotMark {
  std::string id;
  uint64_t taken_at_ms = 0;
  std::optional<std::set<std::string>> only;
};

// One operation to undo, oldest first: a turn (its run, and the snapshots taken when it began and when
// it ended), or a staged revert (only the snapshot after it).
struct TurnMark {
  std::string run_id;
  std::optional<SnapshotMark> start;
  std::optional<SnapshotMark> end;
};

// What a record says one path held at one moment.
struct PathState {
  enum class Kind { unknown, absent, file, too_large };
  Kind kind = Kind::unknown;
  std::string digest;     // file: SHA-256 of its bytes
  std::string reason;     // too_large: why it was not kept
  bool fingerprinted = false;  // too_large: a snapshot's size and modification time are known
  uint64_t size = 0;
  uint64_t mtime_ns = 0;

  bool known() const { return kind == Kind::absent || kind == Kind::file || (kind == Kind::too_large && fingerprinted); }
  // Both known and the same state.
  bool same_as(const PathState& other) const;
};

// The state a journal entry saved from before its change.
PathState state_before(const workspace_backup::BackupEntry& entry);
// What the snapshot `mark` holds of `relative` (a cleaned "/" path below `root`); unknown when it cannot
// be read or does not cover the path.
PathState state_in_snapshot(const std::filesystem::path& root, const SnapshotMark& mark, const std::string& relative);

// What the operations to undo did to one path: for each that recorded anything of it, oldest first,
// the state when it began and when it ended.
struct PathHistory {
  struct Step {
    PathState first;
    PathState last;
  };
  std::vector<Step> steps;
};

// From the journal entries of one path (journal order) and the operations' snapshots, for `relative`
// below `root`. An entry belongs to the turn of its run; entries of a run no mark names form a turn of
// their own, placed by time. A snapshot that cannot be read says nothing.
PathHistory path_history(const std::filesystem::path& root, const std::string& relative,
                         const std::vector<const workspace_backup::BackupEntry*>& entries,
                         const std::vector<TurnMark>& turns);

// undo: put it back; keep: leave it, named; undo_keeping_copy: put it back after copying it beside
// itself; leave: nothing to take back (a file deleted since that the operations did not change).
enum class Verdict { undo, keep, undo_keeping_copy, leave };
struct Judgement {
  Verdict verdict = Verdict::undo;
  // The file is gone now though the turns left one: undoing writes it again.
  bool recreates = false;
};
// Whether the undo may put the file at `relative` (below the workspace `root` held open, read through
// its descriptor; `target` is its absolute path, for `kept`) back to `goal`, the state before the first
// undone change. Kept as it is, and named in `kept` with the reason: a goal too large to have been
// kept, bytes that appeared between two undone operations, a file that differs from what the last one
// left, and one that cannot be read. A deleted file is written again only when the undone operations
// changed it. Where nothing says what the newest change left, the file is undone keeping a copy.
Judgement judge(const oxv::fs::BeneathDir& root, const std::filesystem::path& relative,
                const std::filesystem::path& target, const PathHistory& history, const PathState& goal,
                std::vector<KeptFile>& kept);

// Copies the file's present bytes to a new file beside it ("<stem>-撤销前保留-<ms>[-n]<ext>"), read and
// created exclusively in the file's folder held open below `root`, never through a link, and names the
// copy in `kept` (kTurnResultUnknown). A link met on the way fails with `link_refusal` and the path.
oxv::Status keep_copy_beside(const oxv::fs::BeneathDir& root, const std::filesystem::path& relative,
                             const std::filesystem::path& target, std::string_view link_refusal,
                             std::vector<KeptFile>& kept);

// Something standing where an undo would write or remove a file.
struct Obstacle {
  std::filesystem::path path;  // absolute
  bool link = false;           // a symbolic link; else a folder or another entry that is not a file
};
// What stands in the way of writing (`writes`) or removing the file at `relative` below `root`: a link
// at any component, anything but a regular file at the file's own name, and for a write anything but a
// folder on the way. None when the way is clear.
std::optional<Obstacle> in_the_way(const oxv::fs::BeneathDir& root, const std::filesystem::path& relative, bool writes);
// The refusal of an undo that met `obstacles` before it changed anything: every path named, that
// nothing was undone and how to go on.
std::string refusal_text(std::vector<Obstacle> obstacles);

// The reply's note on what the undo did not do: the files it left and why (those to restore by hand
// said so), and the deleted files it wrote again. Empty when there is nothing to say.
std::string notice_text(const std::vector<KeptFile>& kept, const std::vector<std::string>& recreated);

}  // namespace run_records::undo_guard
