// Taking the last turns of a session back in two steps, and what one turn changed. Staging cuts the
// transcript view back to a sequence number, puts the files the reverted turns touched back from the
// turn snapshots and the backup journal, resets the deck state to the last kept revision and remembers
// how to undo all this in the session's `revert`; clearing undoes it. The revert commands, the session
// rollback and the turn diff command call these.
#pragma once
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/beneath.h"
#include "common/json.h"
#include "common/result.h"
#include "office_store/session.h"
#include "run_records/turn_snapshot.h"
#include "run_records/undo_guard.h"

namespace run_records::session_revert {

// What an undo did beside its lists: the files it kept (later work, or files it could not restore) and
// the files deleted since that it wrote again, taking back a change of the undone operations.
struct UndoNotes {
  std::vector<run_records::undo_guard::KeptFile> kept;
  std::vector<std::string> recreated;  // workspace-relative
};

struct SessionRevertResult {
  office_store::SessionInfo session;
  uint32_t keep_seq = 0;
  uint32_t reverted_turn_count = 0;
  std::string reverted_prompt;
  std::vector<std::string> restored_files;  // workspace-relative, "/"-separated
  std::vector<std::string> deleted_files;
  // Files the revert left as they are because they changed after the turns (workspace-relative), and
  // every file whose later content it kept, with its reason and where that content is.
  std::vector<std::string> skipped_files;
  std::vector<run_records::undo_guard::KeptFile> kept_files;
  std::vector<std::string> recreated_files;  // deleted since the turns, written again
  // {"session","keep_seq","reverted_turn_count","reverted_prompt","restored_files","deleted_files",
  // "skipped_files","kept_files","recreated_files"}, then "notice" when the revert left anything.
  oxv::Json to_json_value() const;
};

// Where taking back the last turn cuts: the message count when files changed after the last stored
// message, else the last visible user prompt (else the last user prompt, else 0).
oxv::Result<uint32_t> office_session_default_rollback_target(std::string_view session_id);

// Stages (or extends) a revert to `keep_seq` (the default target when none). With `restore_files` and a
// workspace the touched files are put back. "当前没有可回退的对话轮次" when nothing is left to take back,
// "工作区目录不可访问 <path>: <cause>" for a workspace that cannot be resolved.
oxv::Result<SessionRevertResult> office_session_revert_stage(std::string_view session_id,
                                                             std::optional<uint32_t> keep_seq, bool restore_files,
                                                             const std::optional<std::string>& workspace);

// Undoes the staged revert: files of the touched paths, deck state, artifacts and transcript view as
// they were before the first staging. The record unchanged when none is staged. A touched file changed
// since the staging is left as it is and named in `notes`, as is a deleted one written again; a link or
// folder in the way of any touched file refuses the whole, naming them all, before anything changes.
oxv::Result<office_store::SessionInfo> office_session_revert_clear(std::string_view session_id,
                                                     const std::optional<std::string>& workspace,
                                                     UndoNotes* notes = nullptr);

// The turns stored at `from_seq` or later, oldest first: their runs and the snapshots taken when each
// began and ended.
oxv::Result<std::vector<run_records::undo_guard::TurnMark>> office_session_undo_turns(std::string_view session_id,
                                                                               uint32_t from_seq);

// The file diff between the first start snapshot and the last end snapshot of the turns in
// [start_seq, end_seq); empty when either is missing.
oxv::Result<std::vector<run_records::turn_snapshot::TurnFileDiffDetail>> office_session_turn_diff(
    std::string_view session_id, uint32_t start_seq, uint32_t end_seq, const std::optional<std::string>& path,
    const std::filesystem::path& workspace);

// A changed file an undo left as it is, and why.
struct UnrevertedFile {
  std::string path;  // workspace-relative, "/"-separated
  std::string reason;
};

// What the turns' own snapshots put back beside the backup journal: the journal only knows the files
// the file tools wrote, a snapshot also those a command made.
struct TurnSnapshotUndo {
  std::vector<std::string> restored;   // absolute
  std::vector<std::string> deleted;    // absolute
  std::vector<std::string> recreated;  // absolute: deleted since the turns, written again
  std::vector<UnrevertedFile> left;    // sorted by path
  std::vector<run_records::undo_guard::KeptFile> kept;  // changed after or between the turns, or kept in a copy
};

// The undo of those files, decided before anything is written.
struct TurnSnapshotPlan {
  std::filesystem::path root;  // canonical workspace
  std::optional<oxv::fs::BeneathDir> dir;
  std::map<std::string, std::string> restore;  // workspace-relative path -> start snapshot
  std::set<std::string> copies;                // kept in a copy beside before they are put back
  std::set<std::string> recreated;
  std::vector<run_records::undo_guard::Obstacle> obstacles;
  TurnSnapshotUndo undo;  // what is already known: the files left and kept
};

// Plans putting every file that the turns stored at `keep` or later changed, and that `handled`
// (workspace-relative paths the journal answers for) does not name, back to the first such turn's start
// snapshot. A file is only touched while it holds nothing but what the turns `turns` made (else it is
// kept, see undo_guard); a file without both snapshots ("no_turn_snapshot") or outside the workspace is
// left and named. Reads the transcript, so it runs before the truncation.
oxv::Result<TurnSnapshotPlan> office_session_plan_turn_files(std::string_view session_id, uint32_t keep,
                                                             const std::filesystem::path& workspace,
                                                             const std::set<std::string>& handled,
                                                             const std::vector<run_records::undo_guard::TurnMark>& turns);
// Carries the plan out (refused with every obstacle named when it has any); a file the capture could not
// hold ("not_in_snapshot") or whose restore fails (the failure's text) is left and named.
oxv::Result<TurnSnapshotUndo> office_session_apply_turn_files(TurnSnapshotPlan& plan);

// Puts a managed deck snapshot in place of the deck at `output_path`, unless an office application
// holds the deck open (waivers honoured): then the deck stays as it is. Written to a sibling temporary
// file and renamed in the deck's folder held open, so a failed copy never leaves a truncated deck; a
// deck below `workspace` (canonical) has its folder opened below it, no link followed on the way.
oxv::Status restore_deck_from_snapshot(const std::filesystem::path& snapshot, const std::filesystem::path& output_path,
                                       const std::optional<std::filesystem::path>& workspace);

}  // namespace run_records::session_revert
