/*
 * Gives the words and JSON objects by which a finished run is shown: an outcome's to_json nests
 * the JSON of its plan steps, messages and trace entries, each list in its stored order.
 */
#include "agent/run/outcome.h"

namespace agent {

std::string_view stop_reason_name(StopReason reason) {
  switch (reason) {
    case StopReason::finished: return "finished";
    case StopReason::max_steps: return "max_steps";
    case StopReason::error: return "error";
    case StopReason::cancelled: return "cancelled";
  }
  // Reached only by a value outside the four enumerators, which then reads as an error.
  return "error";
}

std::string_view completion_state_name(CompletionState state) {
  return state == CompletionState::complete ? "complete" : "incomplete";
}

oxv::Json AgentTraceEvent::to_json() const {
  oxv::Json out = oxv::Json::object();
  out["at_epoch_ms"] = at_epoch_ms;
  out["step"] = step;
  out["kind"] = kind;
  // An absent name or time leaves its key out instead of writing null, while metadata is written
  // even when it is an empty object.
  if (name) out["name"] = *name;
  if (elapsed_ms) out["elapsed_ms"] = *elapsed_ms;
  out["metadata"] = metadata;
  return out;
}

oxv::Json AgentOutcome::to_json() const {
  oxv::Json out = oxv::Json::object();
  out["reply"] = reply;
  out["steps_used"] = steps_used;
  out["stopped_reason"] = stop_reason_name(stopped_reason);
  out["completion_state"] = completion_state_name(completion_state);
  oxv::Json plan = oxv::Json::array();
  for (const auto& step : final_plan) plan.push_back(step.to_json());
  out["final_plan"] = std::move(plan);
  oxv::Json messages = oxv::Json::array();
  for (const auto& message : transcript) messages.push_back(message.to_json_value());
  out["transcript"] = std::move(messages);
  oxv::Json entries = oxv::Json::array();
  for (const auto& entry : trace) entries.push_back(entry.to_json());
  out["trace"] = std::move(entries);
  return out;
}

}  // namespace agent
