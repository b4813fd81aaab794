// What an agent run returns when its loop ends: the reply, why it stopped, whether its work is
// complete, its final plan, the messages it added and its trace. The run loop builds it, the run
// registry keeps it for finished runs and "agent_run_result" shows it to the front end.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/tool_context.h"
#include "agent_records/message.h"
#include "common/json.h"

namespace agent {

enum class StopReason : uint8_t { finished, max_steps, error, cancelled };
enum class CompletionState : uint8_t { complete, incomplete };

// "finished", "max_steps", "error", "cancelled".
std::string_view stop_reason_name(StopReason reason);
// "complete", "incomplete".
std::string_view completion_state_name(CompletionState state);

// One entry of a run's execution trace.
struct AgentTraceEvent {
  uint64_t at_epoch_ms = 0;
  uint32_t step = 0;
  std::string kind;
  std::optional<std::string> name;
  std::optional<uint64_t> elapsed_ms;
  oxv::Json metadata = oxv::Json::object();

  // {"at_epoch_ms","step","kind","name","elapsed_ms","metadata"}; absent name and elapsed time left out.
  oxv::Json to_json() const;
};

struct AgentOutcome {
  std::string reply;
  std::vector<tool::TrackedPlanStep> final_plan;
  // The messages this run added: steering, assistant and tool-result messages.
  std::vector<agent_records::message::AgentMessage> transcript;
  std::vector<AgentTraceEvent> trace;
  uint32_t steps_used = 0;
  CompletionState completion_state = CompletionState::complete;
  StopReason stopped_reason = StopReason::finished;

  // {"reply","steps_used","stopped_reason","completion_state","final_plan","transcript","trace"}.
  oxv::Json to_json() const;
};

}  // namespace agent
