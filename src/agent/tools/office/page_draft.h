// The compact summary of a planned deck the user reviews before anything is rendered: per-page digests of
// the first 100 outline pages and the plan's system, palette, rhythm, image budget, deck style and plan
// context, every text clipped, every list capped, colours and links checked. It travels in the
// "ppt_draft_ready" progress event and in the design checkpoint.
#pragma once
#include <optional>

#include "common/json.h"

namespace agent::tools::office {

inline constexpr std::size_t kDraftLimitBytes = 262144;

// none when `outline` is not a non-empty array or the summary exceeds 262,144 bytes.
std::optional<oxv::Json> build_page_draft_summary(const oxv::Json& request);

}  // namespace agent::tools::office
