// The form in which the model sees a tool result: the full result stays in the transcript, while the
// next request carries a shorter copy that keeps ids, paths, counts, short excerpts and the suggested
// next step, and drops research manifests, per-slot text, font provenance, full design parameters and
// the middle of long file reads. The run loop shapes incoming history and every executed call with it.
#pragma once
#include "agent_records/message.h"
#include "common/json.h"

namespace agent {

// A "read" result longer than this many characters keeps only its head and tail for the model; a whole
// JSON document read at such length is given as one compact line, or an outline of it, never cut.
inline constexpr std::size_t kReadContextLimit = 12000;

// The message with only its content changed, by the rule of its tool name; content that is absent, not
// JSON, or from a tool without a rule passes unchanged. Never fails.
agent_records::message::AgentMessage tool_result_for_context(const agent_records::message::AgentMessage& message);

// {id, path, source, source_url, source_page, source_asset_id, role, treatment, fit, focal_point,
// protected_evidence, width, height, label, inspection}, each copied or null.
oxv::Json compact_visual_asset_entry(const oxv::Json& asset);

}  // namespace agent
