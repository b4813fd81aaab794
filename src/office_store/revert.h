// The staged revert of a session: the transcript point the session is cut back to and everything needed
// to undo the staging, kept in the session record's "revert" field. The message store reads `keep_seq`
// to hide and later drop the taken-back messages; the revert operations fill the rest.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/record.h"
#include "office_store/turn_change.h"

namespace office_store {

struct SessionRevertState {
  uint32_t keep_seq = 0;
  uint32_t prev_head_seq = 0;
  uint64_t staged_at = 0;
  uint32_t reverted_turn_count = 0;
  std::string reverted_prompt{};
  std::string pre_revert_snapshot_id{};
  std::string pre_revert_artifact_revision{};
  std::optional<oxv::Json> pre_revert_artifact_state{};
  std::vector<std::string> pre_revert_artifacts{};
  std::vector<std::string> touched_paths{};
  // Per-file change summaries of the reverted turns.
  std::vector<office_store::TurnFileChangeSummary> touched_files{};
  // The workspace snapshot taken right after the latest staging: what the revert left, so that taking
  // it back (or staging further) leaves alone a file changed since.
  std::optional<std::string> post_revert_snapshot_id{};

  bool operator==(const SessionRevertState&) const = default;
};
const oxv::Record<SessionRevertState>& record_fields(oxv::Of<SessionRevertState>);

}  // namespace office_store
