// The long stages of one ppt_create as the user follows them: the engine's build of the deck, the QA
// gate's render of the saved bytes (the office suite's PDF, the pages drawn, the host's load) and the
// gate's checks. The application's office engine call hands the engine this notice.
#pragma once
#include "agent/tool_context.h"
#include "office_engine/ppt_create.h"

namespace agent::tools::office {

// Announces each engine stage of the call as it begins; the notice lives as long as `context`.
office_engine::JobStageNotice create_stage_notice(const tool::ToolContext& context);

}  // namespace agent::tools::office
