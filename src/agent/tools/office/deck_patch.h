// The deck_patch road of a "ppt_edit": object-level changes that name a generated deck's objects and
// pages by their stable ids are checked, the file target and the session's recorded canvas state are
// verified, and the working parameters are rewritten into engine operations (`ops`) over a normalised
// `resolved_params`. Comments and page moves of a session deck also prepare a state transaction, which
// is committed only after the PPTX job attested every operation. Nothing is written here.
#pragma once
#include <optional>

#include "agent/tool.h"
#include "common/json.h"

namespace agent::tools::office {

inline constexpr std::size_t kMaxDeckPatches = 256;
inline constexpr std::size_t kMaxDeckPatchBytes = 524288;

struct MaterializedDeckPatch {
  // The prepared state transaction ("status" "prepared"), when one was needed.
  std::optional<oxv::Json> transaction;
};

// none: the parameters carry no `deck_patch`. On a refusal the parameters are left as they were.
agent_records::tool::ToolResult<std::optional<MaterializedDeckPatch>> materialize_deck_patch(oxv::Json& params,
                                                                              const tool::ToolContext& context);

}  // namespace agent::tools::office
