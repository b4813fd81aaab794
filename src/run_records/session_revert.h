// Taking the last turns of a session back in two steps, and what one turn changed. Staging cuts the
// transcript view back to a sequence number, puts the files the reverted turns touched back from the
// turn snapshots and the backup journal, resets the deck state to the last kept revision and remembers
// how to undo all this in the session's `revert`; clearing undoes it. The revert commands, the session
// rollback and the turn diff command call these.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "office_store/session.h"
#include "run_records/turn_snapshot.h"
#include "run_records/undo_guard.h"

namespace office_store {

struct SessionRevertResult {
  SessionInfo session;
  uint32_t keep_seq = 0;
  uint32_t reverted_turn_count = 0;
  std::string reverted_prompt;
  std::vector<std::string> restored_files;  // workspace-relative, "/"-separated
  std::vector<std::string> deleted_files;
  // Files the revert left as they are because they changed after the turns (workspace-relative), and
  // every file whose later content it kept, with its reason and where that content is.
  std::vector<std::string> skipped_files;
  std::vector<agent::undo_guard::KeptFile> kept_files;
  // {"session","keep_seq","reverted_turn_count","reverted_prompt","restored_files","deleted_files",
  // "skipped_files","kept_files"}.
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
// since the staging is left as it is and added to `kept`.
oxv::Result<SessionInfo> office_session_revert_clear(std::string_view session_id,
                                                     const std::optional<std::string>& workspace,
                                                     std::vector<agent::undo_guard::KeptFile>* kept = nullptr);

// The end snapshot of the last turn stored at `from_seq` or later: what the turns from there on left.
oxv::Result<std::vector<agent::undo_guard::SnapshotMark>> office_session_undo_marks(std::string_view session_id,
                                                                                   uint32_t from_seq);

// The file diff between the first start snapshot and the last end snapshot of the turns in
// [start_seq, end_seq); empty when either is missing.
oxv::Result<std::vector<agent::turn_snapshot::TurnFileDiffDetail>> office_session_turn_diff(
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
  std::vector<std::string> restored;  // absolute
  std::vector<std::string> deleted;   // absolute
  std::vector<UnrevertedFile> left;   // sorted by path
  std::vector<agent::undo_guard::KeptFile> kept;  // changed after the turns, or kept in a copy
};

// Puts every file that the turns stored at `keep` or later changed, and that `handled` (workspace-relative
// paths the journal undid) does not name, back to the first such turn's start snapshot. A file is only
// touched while it still is what the last turn left (else it is kept, see undo_guard); a file without both
// snapshots ("no_turn_snapshot"), one the capture could not hold ("not_in_snapshot") or one whose restore
// fails (the failure's text) is left and named. Reads the transcript, so it runs before the truncation.
oxv::Result<TurnSnapshotUndo> office_session_rollback_turn_files(std::string_view session_id, uint32_t keep,
                                                                 const std::filesystem::path& workspace,
                                                                 const std::set<std::string>& handled);

// Puts a managed deck snapshot in place of the deck at `output_path`, unless an office application
// holds the deck open (waivers honoured): then the deck stays as it is. Written to a sibling temporary
// file and renamed in the deck's folder held open, so a failed copy never leaves a truncated deck; a
// deck below `workspace` (canonical) has its folder opened below it, no link followed on the way.
oxv::Status restore_deck_from_snapshot(const std::filesystem::path& snapshot, const std::filesystem::path& output_path,
                                       const std::optional<std::filesystem::path>& workspace);

}  // namespace office_store
