// The run state file of a native deck version records what checking remains after its transaction. Only
// two operations replace it, both guarded by the deck's digest so that a run state never describes
// other bytes: resetting it after the deck was changed outside the system and reloaded, and merging a
// deck review into it. The deck, params and change report of a version never change here.
#pragma once
#include <filesystem>

#include "common/json.h"
#include "common/result.h"

namespace pptx_gen::native_edit {

// Every page back to "needs_reinspect", nothing accepted, "completed_transaction" an external reload.
oxv::Status reset_inspection(const std::filesystem::path& pptx_path);

// Merges a review of the deck (its inspection result) into the version's run state.
oxv::Status persist_inspection(const std::filesystem::path& pptx_path, const oxv::Json& inspection);

// Replaces the deck's run state file through a staging folder beside it, after checking that the deck
// still has the params' digest.
oxv::Status write_run_state(const std::filesystem::path& pptx_path, const oxv::Json& params, const oxv::Json& run_state);

}  // namespace pptx_gen::native_edit
