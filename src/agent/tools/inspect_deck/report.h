// The last step of every deck review result: the fixed report keys, the staleness check against the
// deck as it is now, and for a fresh deck the merge into its run state with the QA gate's answer.
// A result for a deck that changed or became unreadable during the review becomes "inspection_stale"
// and can never count as acceptance.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "agent/tools/inspect_deck/fingerprint.h"
#include "common/json.h"

namespace agent::tools::inspect_deck {

// {"status", "reason_code", "detail", "visual_qa": {"status": "not_run", "inspection_complete": false}}.
oxv::Json failure_result(std::string_view status, std::string_view reason_code, std::string_view detail);
// failure_result with status "inspection_failed".
oxv::Json inspection_failed_result(std::string_view reason_code, std::string_view detail);

// `result` with the report keys, re-checked against the deck `recorded` names. The deck's run state is
// merged and read back only when the deck lies inside `workspace`: a deck in the read-only reference
// folders is never written beside. With a session, the run state written is noted in its sidecar ledger,
// so the session's deck gates trust it. Never fails.
oxv::Json finalize_inspection_result(oxv::Json result, const DeckFingerprint& recorded,
                                     const std::filesystem::path& workspace,
                                     const std::optional<std::string>& session_id = std::nullopt);

// "<deck stem>.run_state.json" beside the deck.
std::filesystem::path run_state_path_for(const std::filesystem::path& pptx_path);

}  // namespace agent::tools::inspect_deck
