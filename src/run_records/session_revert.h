// Taking the last turns of a session back in two steps, and what one turn changed. Staging cuts the
// transcript view back to a sequence number, puts the files the reverted turns touched back from the
// turn snapshots and the backup journal, resets the deck state to the last kept revision and remembers
// how to undo all this in the session's `revert`; clearing undoes it. The revert commands, the session
// rollback and the turn diff command call these.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "office_store/session.h"
#include "run_records/turn_snapshot.h"

namespace office_store {

struct SessionRevertResult {
  SessionInfo session;
  uint32_t keep_seq = 0;
  uint32_t reverted_turn_count = 0;
  std::string reverted_prompt;
  std::vector<std::string> restored_files;  // workspace-relative, "/"-separated
  std::vector<std::string> deleted_files;

  // {"session","keep_seq","reverted_turn_count","reverted_prompt","restored_files","deleted_files"}.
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
// they were before the first staging. The record unchanged when none is staged.
oxv::Result<SessionInfo> office_session_revert_clear(std::string_view session_id,
                                                     const std::optional<std::string>& workspace);

// The file diff between the first start snapshot and the last end snapshot of the turns in
// [start_seq, end_seq); empty when either is missing.
oxv::Result<std::vector<agent::turn_snapshot::TurnFileDiffDetail>> office_session_turn_diff(
    std::string_view session_id, uint32_t start_seq, uint32_t end_seq, const std::optional<std::string>& path,
    const std::filesystem::path& workspace);

// Puts a managed deck snapshot in place of the deck at `output_path`, unless an office application
// holds the deck open (waivers honoured): then the deck stays as it is. Written to a sibling temporary
// file and renamed, so a failed copy never leaves a truncated deck.
oxv::Status restore_deck_from_snapshot(const std::filesystem::path& snapshot, const std::filesystem::path& output_path);

}  // namespace office_store
