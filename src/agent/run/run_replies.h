// The replies a run gives in its own words where the model's words are not the whole story: the
// program's refusal ahead of a claim it does not accept, the close of a run that used up its steps
// with a deck on disk, and the close of a run that its design checkpoint ended. The run loop composes
// its reply with them; each is a pure function of texts, the run's deck state and its transcript.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "agent/run/ppt_state.h"
#include "agent_records/message.h"

namespace agent {

// The line that marks the model's own text in a reply the program leads.
inline constexpr std::string_view kModelWordsLabel = "以下为模型原话：";

// The program's words first, then the model's text under its label; the program's words alone when the
// model said nothing. A user who reads the first line reads what the program found.
std::string program_words_first(std::string_view program, std::string_view model_text);

// The reply of a run that stopped at its step limit after `steps` steps while its deck state names a
// deck file that exists: that the steps ran out, the deck's delivery failure when it has one, the deck's
// path and SHA-256, and what its run state leaves open. None without a deck on disk.
std::optional<std::string> step_limit_reply(const PptContinuationState& deck, uint32_t steps);

// The reply of a run that its design checkpoint ended (cancelled there, timed out, no window to show it,
// nobody left to answer): what happened and the draft it had shown, read from the office_job result that
// ended the run. None when the transcript's last tool result is no such ending; a run the user stopped
// while the checkpoint waited is a stop like any other.
std::optional<std::string> checkpoint_end_reply(std::span<const agent_records::message::AgentMessage> transcript);

}  // namespace agent
