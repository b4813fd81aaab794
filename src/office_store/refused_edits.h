// The deck edits a session's runs were refused, kept beside the session's sidecar ledger
// ("<office root>/artifact/<session>/refused_edits.json"). The stored messages hold each refused call and
// its result, but not the deck version the call was refused on nor the native editor's judgement at the
// time; a run in a later process replays the messages with these entries, so the refusals it carries and
// the repeats it turns away are the ones the earlier process saw. A session without the file has none
// stored: its runs replay the messages alone, as before the file existed.
//
// Each entry is an object {"tool_call_id", "target", "deck_sha256", "op", "refusal"}: the refused call's
// id, the canonical deck path, the deck's SHA-256 when the op was refused (null when unknown), the op
// exactly as the model sent it, and the refusal as a run reports it ({"op", "page", "object_id",
// "reason"}). The file only adds to what the messages say: an entry forged into it can hold a run or
// turn away an op, never accept a deck.
#pragma once
#include <filesystem>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace office_store {

// "<office root>/artifact/<session>/refused_edits.json".
std::filesystem::path refused_edits_path(std::string_view session_id);

// Appends entries (objects as above; others are skipped). The file keeps the newest
// kRefusedEditsKept entries. Errors: the store's write errors.
inline constexpr std::size_t kRefusedEditsKept = 500;
oxv::Status record_refused_edits(std::string_view session_id, const std::vector<oxv::Json>& entries);

// The stored entries in the order they were recorded; none when the file is missing or cannot be read.
std::vector<oxv::Json> stored_refused_edits(std::string_view session_id);

}  // namespace office_store
