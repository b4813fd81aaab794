/*
 * Describes to the record codec how a SessionRevertState maps to JSON, through one field table
 * that is built on the first call and shared by all later ones.
 */
#include "office_store/revert.h"

namespace office_store {

const oxv::Record<SessionRevertState>& record_fields(oxv::Of<SessionRevertState>) {
  using R = SessionRevertState;
  // A decode needs keep_seq, prev_head_seq and staged_at; the defaulted fields may be missing. The
  // two optional fields are left out when unset, so an unset post_revert_snapshot_id is not
  // written as an empty string.
  static const oxv::Record<R> record(
      "SessionRevertState", {}, oxv::required("keep_seq", &R::keep_seq),
      oxv::required("prev_head_seq", &R::prev_head_seq), oxv::required("staged_at", &R::staged_at),
      oxv::defaulted("reverted_turn_count", &R::reverted_turn_count, uint32_t{0}),
      oxv::defaulted("reverted_prompt", &R::reverted_prompt, std::string()),
      oxv::defaulted("pre_revert_snapshot_id", &R::pre_revert_snapshot_id, std::string()),
      oxv::defaulted("pre_revert_artifact_revision", &R::pre_revert_artifact_revision, std::string()),
      oxv::optional("pre_revert_artifact_state", &R::pre_revert_artifact_state).omit_when_absent(),
      oxv::defaulted("pre_revert_artifacts", &R::pre_revert_artifacts, std::vector<std::string>{}),
      oxv::defaulted("touched_paths", &R::touched_paths, std::vector<std::string>{}),
      oxv::defaulted("touched_files", &R::touched_files,
                     std::vector<office_store::TurnFileChangeSummary>{}),
      oxv::optional("post_revert_snapshot_id", &R::post_revert_snapshot_id).omit_when_absent());
  return record;
}

}  // namespace office_store
