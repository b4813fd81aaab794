// What the run loop does with a deck run's state at its fixed points: binding a continuation to the
// session's existing deck before the first step, the deterministic reports that end a bounded turn
// without another model call, the narrowing of the offered tools (the surface restriction and the one
// exact office_job action of a request), the final-answer gates with their progress signature, and the
// compaction that keeps a long deck run's request small. Pure functions of the state, the files it
// names and the messages; the loop owns the effects (messages, trace, events, stop).
#pragma once
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/run/outcome.h"
#include "agent/run/ppt_state.h"
#include "agent_records/message.h"
#include "common/json.h"
#include "common/result.h"

namespace agent {

// Request compaction of deck runs: the assistant and tool messages a request may carry before older
// exchanges are left out, and the notice that says so (301 bytes).
inline constexpr std::size_t kPptRecentExecutionBudget = 98'304;
extern const std::string_view kPptCompactionNotice;

// The two restore phrases of the template restore report when the engine changed something.
extern const std::string_view kRestoredPrintSettingsPhrase;
extern const std::string_view kRestoredMediaPhrase;

// A reply the loop gives in place of a model answer.
struct PptReport {
  std::string reply;
  std::string kind;
  std::optional<std::string> name;
  oxv::Json metadata;
  StopReason stop = StopReason::error;
};

// Builds the run's state and, for a continuation of a session that is not a rejection validation,
// rebuilds it from the session's stored messages and binds it to the session's deck. An error ends the
// run before its first step.
oxv::Result<PptContinuationState> bind_ppt_continuation(bool new_deck_requested, std::string_view prompt,
                                                        std::span<const agent_records::message::AgentMessage> history,
                                                        const std::optional<std::string>& session_id,
                                                        const std::filesystem::path& workspace);

// The report that ends the turn at the start of a step: rejection validation, bounded review, completed
// review with only external conditions left.
std::optional<PptReport> ppt_deterministic_report(const PptContinuationState& state);
// The report that ends a deck run whose next step needs a tool `offered` does not hold: forcing another
// call could only make the model repeat itself, so the run ends incomplete naming the step.
std::optional<PptReport> ppt_unavailable_step_report(const PptContinuationState& state,
                                                     const std::vector<oxv::Json>& offered);
// The report of a finished template restore that was read back.
std::optional<PptReport> ppt_restore_report(const PptContinuationState& state);

// Narrows the tools offered in one request to the deck round in progress.
void restrict_ppt_tool_surface(const PptContinuationState& state, std::vector<oxv::Json>& tools);
// Replaces office_job's schema and description with the one exact action the state asks for; true when
// it did (the request then forces office_job).
bool narrow_office_job(const PptContinuationState& state, std::vector<oxv::Json>& tools);

// The compact JSON that changes when the deck or its run state makes progress.
std::string ppt_progress_signature(const PptContinuationState& state);

// Which request messages a deck run sends once its assistant and tool messages pass the budget: none
// when all are sent; else one flag per message (1: kept).
std::optional<std::vector<char>> ppt_compaction_keep(const std::vector<agent_records::message::AgentMessage>& messages,
                                                     const std::function<std::size_t(std::size_t)>& size_of);

}  // namespace agent
