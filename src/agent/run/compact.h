// The history a new run of a session starts from: the newest stored messages as they are, preceded,
// when older ones exist, by one system message holding a model-made summary of the older conversation,
// framed as untrusted background. The summary is kept as the session's compaction record and reused
// until new messages arrive. The agent-run worker and the child-run start call it once per run, before
// the run loop starts, with the run's cancel flag.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "agent_records/cancel.h"
#include "agent_records/message.h"

namespace agent::compact {

// The system message of the summary request.
extern const std::string_view kSummaryInstruction;
// What the summary's system message begins with; the summary text follows it directly.
extern const std::string_view kSummaryFrame;
// The older transcript sent for summarising keeps at most its newest this many characters.
inline constexpr std::size_t kMaxTranscriptChars = 12000;

// Never fails: unreadable messages give an empty history, a failed or empty summary falls back to the
// stored one, else to the recent messages alone. At most one gateway request, with `token` and `model`;
// setting `cancel` ends it at once as a failed one, so nothing is stored and the run loop, which reads
// the same flag before its first step, ends the run as cancelled.
std::vector<agent_records::message::AgentMessage> history_for_run(std::string_view session_id, const std::string& token,
                                                   const std::string& model, const agent_records::CancelToken& cancel);

// The transcript of the older messages that the summary request carries: "<label>：<trimmed content>\n"
// per message with text (labels 用户, 助手, 工具结果; other roles as they are), cut to its newest
// 12,000 characters.
std::string older_transcript(const std::vector<agent_records::message::AgentMessage>& older);

}  // namespace agent::compact
