// The session's deck changed outside the program since the last turn (the user saved it from an office
// program): before office_job works from the session's deck state, the user is asked on a card whether
// to take that version over. Approved, the state is re-bound to the file as the user left it, through
// the store's external reload; the file itself is never written here. Denied, or with nobody to ask, the
// call ends with a refusal that names the change and the way to take the version over, and the run
// ends on it (the refusal opens with kExternalEditKeptLead).
#pragma once
#include <optional>
#include <string_view>

#include "agent/tool.h"
#include "office_store/artifact_state.h"

namespace agent::tools::office {

// The session's deck state as the store loads it; when the load refuses the state because the deck
// changed on disk, the state after the user took the changed deck over, or the refusal.
agent_records::tool::ToolResult<std::optional<office_store::OfficeArtifactState>> load_deck_state_asking_on_external_edit(
    const tool::ToolContext& context, std::string_view session_id);

}  // namespace agent::tools::office
