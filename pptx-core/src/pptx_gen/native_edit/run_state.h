// The run state file of a native deck version records what checking remains after its transaction. Only
// three operations replace it, all guarded by the deck's digest so that a run state never describes
// other bytes: resetting it after the deck was changed outside the system and reloaded, merging a deck
// review into it, and recording the host check of the deck's bytes. The deck, params and change report of a version never change here.
#pragma once
#include <filesystem>
#include <string>

#include "common/json.h"
#include "common/result.h"

namespace pptx_gen::native_edit {

// Every page back to "needs_reinspect", nothing accepted, "completed_transaction" an external reload;
// the bytes written.
oxv::Result<std::string> reset_inspection(const std::filesystem::path& pptx_path);

// Merges a review of the deck (its inspection result) into the version's run state; the bytes written.
oxv::Result<std::string> persist_inspection(const std::filesystem::path& pptx_path, const oxv::Json& inspection);

// Records the host check of the deck (the gate's host check record, bound to the deck's SHA-256) in the
// version's run state; the bytes written. "artifact_revision_conflict" when the record, the run state
// and the deck do not name the same bytes.
oxv::Result<std::string> persist_host_check(const std::filesystem::path& pptx_path, const oxv::Json& record);

// Replaces the deck's run state file through a staging folder beside it, after checking that the deck
// still has the params' digest.
oxv::Status write_run_state(const std::filesystem::path& pptx_path, const oxv::Json& params, const oxv::Json& run_state);

}  // namespace pptx_gen::native_edit
