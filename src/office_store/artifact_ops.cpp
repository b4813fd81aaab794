#include "office_store/artifact_ops.h"

namespace office_store {

oxv::Json OfficeArtifactConflictStatus::to_json_value() const { return oxv::Json::object(); }
oxv::Result<std::optional<OfficeArtifactState>> office_artifact_state_get(std::string_view) {
  return oxv::fail("not built");
}
oxv::Result<std::optional<OfficeArtifactState>> artifact_state_for_optional_session(
    const std::optional<std::string>& session_id) {
  if (!session_id) return std::optional<OfficeArtifactState>();
  return office_artifact_state_get(*session_id);
}
oxv::Result<OfficeArtifactState> office_artifact_state_save_with_expected(std::string_view, OfficeArtifactState,
                                                                          std::optional<uint64_t>) {
  return oxv::fail("not built");
}
oxv::Result<OfficeArtifactState> office_artifact_state_apply_deck_patch_with_history(std::string_view,
                                                                                     DeckPatchWithHistory) {
  return oxv::fail("not built");
}
oxv::Result<OfficeArtifactConflictStatus> office_artifact_conflict_status(std::string_view) {
  return oxv::fail("not built");
}
oxv::Result<OfficeArtifactState> load_persisted_artifact_state(std::string_view, const SessionInfo&) {
  return oxv::fail("not built");
}
oxv::Status sync_artifact_snapshot(std::string_view, const std::filesystem::path&, std::string_view) {
  return oxv::fail("not built");
}
std::optional<std::filesystem::path> verified_artifact_snapshot(std::string_view, std::string_view) {
  return std::nullopt;
}
void prune_artifact_snapshots(std::string_view, const OfficeArtifactState&) {}
oxv::Status store_artifact_state(std::string_view, const OfficeArtifactState&) { return oxv::fail("not built"); }
oxv::Result<office_open_lock::OfficeOpenLockStatus> office_artifact_open_lock_status(
    std::string_view, const std::optional<std::string>&) {
  return oxv::fail("not built");
}
oxv::Result<office_open_lock::OfficeOpenLockStatus> office_artifact_waive_open_lock(
    std::string_view, const std::optional<std::string>&) {
  return oxv::fail("not built");
}

}  // namespace office_store
