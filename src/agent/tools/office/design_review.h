// The user's review of a planned deck before anything is rendered: the draft goes out as a
// "ppt_draft_ready" progress event, the run parks at the design checkpoint, and the edits the user
// continues with are checked field by field against a fixed table and applied; what was applied and
// rejected is recorded in the request's generation_metadata.design_checkpoint, and the edited request
// is checked again.
#pragma once
#include <optional>
#include <string>

#include "agent/tool.h"
#include "common/json.h"

namespace agent::tools::office {

// Applies the edits table and writes the review record {"status":"continued","request_id",
// "edited_slide_count","applied_fields","rejected_fields"}, followed by "rejection_reasons" [{"field",
// "reason"}] when an edit could not land on the Page IR element its slide is drawn from. Rejected edits
// never fail the call.
agent_records::tool::ToolResult<void> apply_review_edits(oxv::Json& request, const oxv::Json& edits, const std::string& request_id);

// The whole review; a request whose page_ir deck generation would refuse ends with the engine's failure
// result before anything is shown. none: the job goes on with `request` (edited in place); a value: the result object
// that ends the call (cancelled, timed out, unavailable, or a failed re-check).
agent_records::tool::ToolResult<std::optional<oxv::Json>> run_design_review(const tool::ToolContext& context, oxv::Json& request,
                                                             bool strict, uint64_t expected_pages);

// The stamped "agent://tool_progress" payload for a draft; its message credits the design planner only
// when the planner's answer shaped the draft.
oxv::Json draft_progress_payload(const tool::ToolContext& context, const oxv::Json& draft, bool planner_ran);

}  // namespace agent::tools::office
