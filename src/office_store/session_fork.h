// Forking a session: a new, independent session that starts with a renumbered copy of the source's
// visible transcript up to a boundary, its references, and the deck state and artifact list as they
// stood there. Tool calls left without a result are closed with a synthetic one, so the copy is a valid
// conversation for the model. The fork command and the move of a session into a project call it.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "office_store/session.h"

namespace office_store {

inline constexpr std::string_view kForkUnsettledToolResult =
    "[Session forked before tool execution settled; outcome unknown]";

// `boundary` trimmed: "" or "default", "before" or "through" ("invalid fork boundary: <text>" else).
// Messages with seq < `up_to_seq` are copied (all when none). In "before" mode the returned record
// carries the prompt at the boundary as "prefill_prompt", which is never written to disk.
oxv::Result<SessionInfo> office_session_fork_with_boundary(std::string_view source_session_id,
                                                           std::optional<uint32_t> up_to_seq,
                                                           std::string_view boundary,
                                                           const std::optional<std::string>& title);

}  // namespace office_store
