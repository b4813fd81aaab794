// The prompt section that tells a model what the user has selected on the desktop: the session's deck
// (from its stored deck state, else the newest artifact card of its transcript) merged with the front
// end's canvas context, under a fixed heading and instruction, as one fenced JSON block. The agent-run
// worker and the office chat worker append it to their system text; agent runs and the child runs the
// front end starts get it behind the presentation guidance, as their office context.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"

namespace main_app {

// The artifact view of a stored deck state: {schema_version, output_path, artifact_revision,
// resolved_params, deck_document, workspace_state{...}}.
oxv::Json artifact_view_from_state(const oxv::Json& state);

// Never fails: every read that fails only removes what it would have given; nothing when the merge
// gives no view.
std::optional<std::string> workspace_selection_context(const std::optional<std::string>& session_id,
                                                       const std::optional<oxv::Json>& canvas_context);

// The office context of a run the desktop starts (an agent run, or a child run the front end starts):
// the presentation guidance for the prompt and the session's reference digest, followed by the
// selection section, when the prompt and references ask for PPT work or there is a selection; nothing
// otherwise.
std::optional<std::string> run_office_context(std::string_view prompt, std::string_view references,
                                              const std::optional<std::string>& selection);

}  // namespace main_app
