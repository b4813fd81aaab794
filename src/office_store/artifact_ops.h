// Loading, saving and patching a session's deck editing state under its stripe, the conflict status of a
// deck changed behind the state's back, the managed snapshots kept beside the state (one copy of the deck
// per revision, pruned to 40 unreferenced ones), and whether the deck is open in an office editor. The
// IPC commands, the office tools, the agent workers and the run loop call these.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/record.h"
#include "common/result.h"
#include "office_store/artifact_state.h"
#include "office_store/office_open_lock.h"
#include "office_store/session.h"

namespace office_store {

inline constexpr std::size_t kArtifactSnapshotKeep = 40;

struct OfficeArtifactConflictStatus {
  std::string status;  // "ok" or "conflict"
  std::string output_path;
  std::string expected_revision;
  std::string actual_revision;  // "" when the deck cannot be resolved or read
  bool snapshot_available = false;
  OfficeArtifactState persisted_state;

  oxv::Json to_json_value() const;
};

// The session's state, recovered from the deck's current sidecar when it can be, else imported from an
// older conversation message; none when the session has no state.
oxv::Result<std::optional<OfficeArtifactState>> office_artifact_state_get(std::string_view session_id);
// None without a session id.
oxv::Result<std::optional<OfficeArtifactState>> artifact_state_for_optional_session(
    const std::optional<std::string>& session_id);

// Stores the state with the stored revision plus one; "artifact_state_conflict" when `expected_revision`
// is given and is not the stored revision (0 when none is stored).
oxv::Result<OfficeArtifactState> office_artifact_state_save_with_expected(std::string_view session_id,
                                                                          OfficeArtifactState state,
                                                                          std::optional<uint64_t> expected_revision);

struct DeckPatchWithHistory {
  uint64_t expected_revision = 0;
  std::string output_path;
  std::string artifact_revision;
  oxv::Json resolved_params;
  // Each list replaces the stored one when given and leaves it as it is otherwise.
  std::optional<std::vector<oxv::Json>> undo_stack;
  uint64_t selected_index = 0;
  std::optional<std::string> selected_object_id;
  std::optional<std::vector<oxv::Json>> redo_stack;
  std::optional<std::vector<oxv::Json>> version_history;
  std::optional<std::vector<oxv::Json>> annotations;
};
// "artifact_state_not_found" without a state, "artifact_state_conflict" for a stale expected revision.
oxv::Result<OfficeArtifactState> office_artifact_state_apply_deck_patch_with_history(std::string_view session_id,
                                                                                     DeckPatchWithHistory patch);

oxv::Result<OfficeArtifactConflictStatus> office_artifact_conflict_status(std::string_view session_id);

// The stored state as read, without touching the deck; its revision must be a SHA-256 and its deck
// registered with the session. "artifact_state_not_found" when none is stored.
oxv::Result<OfficeArtifactState> load_persisted_artifact_state(std::string_view session_id,
                                                               const SessionInfo& session);

// Makes sure the snapshot folder holds the deck of `revision`, copied from `deck` through a synced and
// verified temporary file.
oxv::Status sync_artifact_snapshot(std::string_view session_id, const std::filesystem::path& deck,
                                   std::string_view revision);
// The snapshot of `revision` when it exists and still hashes to it.
std::optional<std::filesystem::path> verified_artifact_snapshot(std::string_view session_id,
                                                                std::string_view revision);
// Removes the oldest snapshots nothing refers to while more than 40 remain; never fails.
void prune_artifact_snapshots(std::string_view session_id, const OfficeArtifactState& state);

// The tail every store of a state shares, under the caller's stripe: the snapshot of its revision (error
// final), `active.json` (error final), the state copy beside the snapshot (failure ignored), pruning.
oxv::Status store_artifact_state(std::string_view session_id, const OfficeArtifactState& state);

// Whether the deck (or `target_path`, which must be registered with the session) is open in an office
// editor; "target_path is not registered in this session".
oxv::Result<office_open_lock::OfficeOpenLockStatus> office_artifact_open_lock_status(
    std::string_view session_id, const std::optional<std::string>& target_path);
// The same status, and a waiver for its document whenever it names one.
oxv::Result<office_open_lock::OfficeOpenLockStatus> office_artifact_waive_open_lock(
    std::string_view session_id, const std::optional<std::string>& target_path);

}  // namespace office_store
