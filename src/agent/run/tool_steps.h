// The tool calls of one model reply, run in the model's order: each call framed by its begin and finish
// halves (events, hooks, trace, audit), consecutive read-only calls executed together on scoped worker
// threads, everything else alone on the run's thread, cancellation and the budget checked before each
// call, and every call answered by exactly one tool result. The settle stage puts each result where the
// run needs it: the context form into the request, the full result into the transcript, the refreshed
// MCP catalog after a connection, and the artifact guard armed by the first saved PPTX.
#pragma once
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "agent/run/budget.h"
#include "agent/run/loop_hooks.h"
#include "agent/run/model_step.h"
#include "agent/run/ppt_state.h"
#include "agent/run/run_request.h"
#include "agent/tool_context.h"
#include "agent_records/message.h"

namespace run_records::run_journal {
class JournalWriter;
}

namespace agent {

inline constexpr std::size_t kMaxSafeReadBatch = 10;
inline constexpr std::string_view kSafeReadWorkerPanic = "错误：SafeRead 工具执行异常（safe_read_worker_panic）";

// Set once, at the first office_job result that saved a PPTX; never cleared during the run.
struct ArtifactGuard {
  bool artifact_ready = false;
  uint32_t artifact_ready_step = 0;
};

// Everything the calls of a reply touch, owned by the run loop.
struct ToolStepRun {
  const registry::ToolRegistry* tools = nullptr;
  RunPermissionFlags flags;
  // The run's grants; the settle stage reads the user's MCP servers into them again after a connect.
  registry::ToolGrantPolicy* grants = nullptr;
  const registry::AgentToolSurface* surface = nullptr;
  const tool::ToolContext* context = nullptr;
  ToolCallFrame frame;
  RunBudgetTracker* budget = nullptr;
  agent_records::CancelToken cancel;
  run_records::RunIdentity identity;
  run::RunRegistry* registry = nullptr;
  run_records::run_journal::JournalWriter* journal = nullptr;
  PptContinuationState* deck = nullptr;
  ArtifactGuard* guard = nullptr;
  RequestMessages* request_messages = nullptr;
  std::vector<agent_records::message::AgentMessage>* transcript = nullptr;
  std::vector<AgentTraceEvent>* trace = nullptr;
  // The machine's read-only batch limit (0 counts as 1, more than 10 as 10).
  uint64_t safe_read_batch_limit = 1;
};

struct ToolStepOutcome {
  enum class Kind { processed, cancelled, budget_stopped };
  Kind kind = Kind::processed;
  BudgetVerdict verdict = BudgetVerdict::within_budget;
};

ToolStepOutcome execute_tool_calls(ToolStepRun& run, std::span<const agent_records::message::ToolCall> calls, bool text_mode,
                                   uint32_t step);

// Runs one call through the registry and measures it. A tool that throws lets the exception through.
TimedToolResult execute_tool_call_timed(const ToolStepRun& run, const agent_records::message::ToolCall& call, const oxv::Json& args);

// The settle stage of one executed (or refused) call.
void append_tool_result(ToolStepRun& run, FinishedToolCall finished, bool json_action_fallback, uint32_t step);

}  // namespace agent
