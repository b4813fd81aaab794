// Holds the line-break and crowding claims of an accepted verdict reply to the batch's rendered-line
// evidence ("oxvantis.rendered_line_evidence.v1"): a line finding must quote a finding measured in this
// rendering, a crowding note must describe a concrete region or quote a verified slot's explicit break.
// The batch step runs it after validate_visual_verdicts; the repair suggestions use
// is_style_only_crowding.
#pragma once
#include <optional>
#include <string_view>

#include "common/json.h"

namespace agent::tools::inspect_deck {

// {"error": "rendered_line_claim_invalid", "page", "reason", "claim"}.
oxv::Json rendered_line_claim_error(const oxv::Json& page, std::string_view reason, const oxv::Json& claim);
// {"error": "crowding_claim_invalid", "page", "reason", "claim"}.
oxv::Json crowding_claim_error(const oxv::Json& page, std::string_view reason, const oxv::Json& claim);

// Nothing when every claim holds, else the first claim error: all line faults (every entry) are
// reported before any crowding fault. Never fails itself.
std::optional<oxv::Json> check_review_claims(const oxv::Json& reply, const oxv::Json& evidence);

// True when the entry's only crowding evidence is explicit-break style notes: `line_findings` is an
// empty array, `rendered_text_findings` is not a non-empty array, and `crowding_findings` is a
// non-empty array of "explicit_break_style" notes only.
bool is_style_only_crowding(const oxv::Json& entry);

}  // namespace agent::tools::inspect_deck
