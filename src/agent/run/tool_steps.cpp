/*
 * Carries out the tool calls of one model step in order and answers the ones it does not run.
 * execute_tool_calls checks cancellation and budget, answers repeated or refused deck calls
 * without running them, runs neighbouring safe reads together on worker threads and runs the rest
 * one by one. Those results pass through append_tool_result, which updates the deck state, the
 * messages for the model, the transcript, the usage and the artifact guard. After a stop, the
 * remaining calls get a fixed answer pushed straight into both message lists. The shared
 * ToolStepRun is changed by the calling thread, after the workers of a batch have ended.
 */
#include "agent/run/tool_steps.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>

#include "agent/run/loop_messages.h"
#include "agent/run/ppt_state.h"
#include "agent/run/result_shaping.h"
#include "agent/run/run_intent.h"
#include "agent/run/run_registry.h"
#include "agent/tool_registry.h"
#include "common/clock.h"
#include "common/runtime.h"
#include "common/text.h"
#include "office_store/refused_edits.h"
#include "run_records/run_journal.h"

namespace agent {
namespace {

using oxv::Json;

// Placed before the refreshed tool list that append_tool_result sends after a successful MCP
// connection.
constexpr std::string_view kStepsCatalogHeader =
    "# MCP 工具目录已刷新\n上一步 `mcp_connect` 已成功。下一步只能从下列当前目录选择工具名；MCP "
    "工具名是宿主别名，必须逐字使用，不得改写为远端原始名称。\n\n";

constexpr std::string_view kInvalidJsonArguments = "错误：参数无效：参数不是有效的 JSON";

// Judged against the current grants, which append_tool_result may replace after an MCP connection.
// The answer therefore belongs to the moment of the call and is not kept between calls.
bool steps_is_safe_read(const ToolStepRun& run, const agent_records::message::ToolCall& call) {
  return run.tools->is_safe_read_call(call.function.name, run.flags, *run.grants, *run.surface);
}

// Gives an error code and the deck's message, or nothing when the call may go on or there is no
// deck. The code depends on the deck's state, not on the tool: a known deck path with read-only
// diagnosis gives the diagnostic code, and any other refusal gives the restart code.
std::optional<std::pair<std::string, std::string>> steps_deck_refusal(const ToolStepRun& run,
                                                                      const agent_records::message::ToolCall& call) {
  if (run.deck == nullptr) return std::nullopt;
  auto refusal = run.deck->check_tool_call(call.function.name, call.parsed_args());
  if (!refusal) return std::nullopt;
  const bool diagnosis = run.deck->deck_path && run.deck->read_only_diagnosis;
  return std::pair<std::string, std::string>(
      diagnosis ? "ppt_read_only_diagnostic_forbidden" : "ppt_resume_restart_forbidden", std::move(*refusal));
}

// The reached-budget check; within budget also when there is no tracker.
BudgetVerdict steps_budget(ToolStepRun& run) { return run.budget ? run.budget->check() : BudgetVerdict::within_budget; }

// Arms the guard at most once, at the first office_job result that is ok and names a .pptx output
// path in any letter case. A result that is absent, not JSON or not an object leaves it as it was.
void steps_arm_guard(ToolStepRun& run, const FinishedToolCall& finished, uint32_t step) {
  if (run.guard == nullptr || run.guard->artifact_ready || finished.name != "office_job") return;
  // The result is read from the transcript because append_tool_result has already moved it out of
  // `finished`. It must therefore be the last entry there; only the name and the duration are
  // still taken from `finished`.
  const agent_records::message::AgentMessage& last = run.transcript->back();
  if (!last.content) return;
  auto parsed = oxv::json::parse(*last.content);
  if (!parsed || !parsed->is_object() || !tool_result_ok(*last.content)) return;
  auto path = parsed->find("output_path");
  if (path == parsed->end() || !path->is_string()) return;
  if (!oxv::text::ascii_lower(path->get_ref<const std::string&>()).ends_with(".pptx")) return;
  run.guard->artifact_ready = true;
  run.guard->artifact_ready_step = step;
  run.trace->push_back(trace_event(step, "artifact_ready", finished.name, Json{{"post_artifact_max_steps", 6}},
                                   finished.duration_ms));
}

// A call answered without running it: `body` is its result; with `shaped`, the model's copy is shaped as
// an executed call's is (an earlier answer carries the deck's parameters), else it is the result itself.
void steps_answer_unrun(ToolStepRun& run, const agent_records::message::ToolCall& call, const Json& body, bool shaped, bool text_mode,
                        uint32_t step) {
  FinishedToolCall finished;
  finished.name = call.function.name;
  finished.args = call.parsed_args();
  finished.result_message = agent_records::message::AgentMessage::tool_result(call.id, call.function.name, oxv::json::compact(body));
  finished.context_message = shaped ? tool_result_for_context(finished.result_message) : finished.result_message;
  // The answer takes the same path as an executed call's, so the deck observes it and both message
  // lists receive it.
  append_tool_result(run, std::move(finished), text_mode, step);
}

void steps_refuse(ToolStepRun& run, const agent_records::message::ToolCall& call, const std::pair<std::string, std::string>& refusal,
                  bool text_mode, uint32_t step) {
  // The model's copy is left unshaped, so it sees the code and the message exactly as built here.
  steps_answer_unrun(run, call, Json{{"ok", false}, {"error", refusal.first}, {"message", refusal.second}}, false,
                     text_mode, step);
}

// An edit that changed nothing, asked again on the same deck version, would change nothing again: it
// gets the earlier answer with a stop hint, and the deck is not touched.
std::optional<Json> steps_repeated_no_op(const ToolStepRun& run, const agent_records::message::ToolCall& call) {
  if (run.deck == nullptr) return std::nullopt;
  return run.deck->repeated_no_op(call.function.name, call.parsed_args());
}

// Used for calls that are not safe reads, so no other tool call of this step runs beside it.
void steps_run_alone(ToolStepRun& run, const agent_records::message::ToolCall& call, bool text_mode, uint32_t step) {
  // Entered before the tool starts, with the last argument telling that the call is more than a
  // safe read.
  if (run.journal != nullptr) run.journal->mark_started(call.id, call.function.name, !steps_is_safe_read(run, call));
  PreparedToolCall prepared = begin_tool_call(run.frame, call, step);
  // Execution borrows the prepared arguments, so `prepared` can be moved into finish_tool_call
  // only after this returns.
  TimedToolResult timed = execute_tool_call_timed(run, call, prepared.args);
  FinishedToolCall finished = finish_tool_call(run.frame, std::move(prepared), std::move(timed), text_mode, step);
  append_tool_result(run, std::move(finished), text_mode, step);
}

// `end` is one past the last call of the batch. `stop` stays empty when the batch ended at its
// size limit, at the last call or at a call that does not belong in it.
struct StepsBatchEnd {
  std::size_t end = 0;
  std::optional<ToolStepOutcome> stop;
};

// Where the batch starting at `first` ends, and the stop that ended it early, if any.
StepsBatchEnd steps_batch_span(ToolStepRun& run, std::span<const agent_records::message::ToolCall> calls, std::size_t first) {
  // A limit of 0 becomes 1 and a limit above kMaxSafeReadBatch becomes that maximum. The minimum
  // is taken in 64 bits before the cast, so a huge limit cannot wrap to a small one where size_t
  // is narrower.
  const std::size_t cap =
      std::clamp<std::size_t>(static_cast<std::size_t>(std::min<uint64_t>(run.safe_read_batch_limit, kMaxSafeReadBatch)),
                              1, kMaxSafeReadBatch);
  // The caller has already checked the call at `first`, so the batch holds at least that one. With
  // `first` 2 and a cap of 3, `end` can grow from 3 to 5, which covers calls 2, 3 and 4.
  StepsBatchEnd out{first + 1, std::nullopt};
  // A call the deck refuses ends the batch without a stop. The main loop then meets it as the next
  // call and gives the refusal in its proper place.
  while (out.end < calls.size() && out.end < first + cap && steps_is_safe_read(run, calls[out.end]) &&
         !steps_deck_refusal(run, calls[out.end])) {
    // A stop found here keeps further calls out of the batch; those already taken in are still run
    // before the caller acts on it.
    if (run.cancel.is_cancelled()) {
      out.stop = ToolStepOutcome{ToolStepOutcome::Kind::cancelled, BudgetVerdict::within_budget};
      break;
    }
    if (BudgetVerdict verdict = steps_budget(run); verdict != BudgetVerdict::within_budget) {
      out.stop = ToolStepOutcome{ToolStepOutcome::Kind::budget_stopped, verdict};
      break;
    }
    ++out.end;
  }
  return out;
}

// Works in three phases: all calls are begun in order on this thread, executed together on
// workers, then finished and appended in call order. The messages thus keep the model's order
// whichever worker ends first.
void steps_run_batch(ToolStepRun& run, std::span<const agent_records::message::ToolCall> calls, std::size_t first, std::size_t end,
                     bool text_mode, uint32_t step) {
  std::vector<PreparedToolCall> prepared;
  prepared.reserve(end - first);
  for (std::size_t i = first; i < end; ++i) prepared.push_back(begin_tool_call(run.frame, calls[i], step));

  std::vector<std::move_only_function<TimedToolResult()>> work;
  work.reserve(prepared.size());
  for (std::size_t i = 0; i < prepared.size(); ++i) {
    // The closures refer to elements of `prepared`, so that vector must neither grow nor have its
    // elements moved until run_scoped has returned.
    work.emplace_back([&run, &call = calls[first + i], &args = prepared[i].args] {
      return execute_tool_call_timed(run, call, args);
    });
  }
  // Every worker ends before run_scoped returns, so the closures may hold references into this frame.
  std::vector<oxv::Result<TimedToolResult>> results = oxv::runtime::run_scoped<TimedToolResult>("safe-read", std::move(work));

  std::vector<FinishedToolCall> finished;
  finished.reserve(prepared.size());
  // Results are matched to calls by index, the order in which the work was added.
  for (std::size_t i = 0; i < prepared.size(); ++i) {
    const agent_records::message::ToolCall& call = calls[first + i];
    TimedToolResult timed;
    if (results[i]) {
      timed = std::move(*results[i]);
    } else {
      // A worker that gave no result still gets a message under its call id, so one failure does
      // not leave that call unanswered or drop the others.
      timed.message = agent_records::message::AgentMessage::tool_result(call.id, call.function.name, std::string(kSafeReadWorkerPanic));
    }
    finished.push_back(finish_tool_call(run.frame, std::move(prepared[i]), std::move(timed), text_mode, step));
  }
  // Appending can replace the run's grants, which the workers read during execution, so it waits
  // until all of them have ended.
  for (auto& call : finished) append_tool_result(run, std::move(call), text_mode, step);
}

// Bypasses append_tool_result: the deck, the usage and the guard are not touched for calls that
// never ran.
void steps_answer_unexecuted(ToolStepRun& run, std::span<const agent_records::message::ToolCall> rest, std::string_view reason) {
  for (auto& result : cancelled_tool_results(rest, reason)) {
    // The request list takes a copy first, since the next line moves the message away.
    run.request_messages->push_back(result);
    run.transcript->push_back(std::move(result));
  }
}

}  // namespace

// Reads the run without changing its own fields, which lets several workers of a batch call it
// with the same ToolStepRun.
TimedToolResult execute_tool_call_timed(const ToolStepRun& run, const agent_records::message::ToolCall& call, const Json& args) {
  const uint64_t started = oxv::clock::monotonic_ns();
  TimedToolResult out;
  // Arguments that do not parse would reach the tool as an empty object and come back as a misleading
  // "missing field"; the model is told what is actually wrong instead. Empty arguments stay `{}`.
  if (!call.arguments_parse()) {
    out.message = agent_records::message::AgentMessage::tool_result(call.id, call.function.name, std::string(kInvalidJsonArguments));
    return out;
  }
  out.message = run.tools->settle_with_surface(call.id, call.function.name, args, run.flags, *run.grants, *run.surface,
                                               *run.context);
  // Whole milliseconds, rounded down: 2,999,999 ns is recorded as 2. The early return above leaves
  // the duration at its default.
  out.duration_ms = (oxv::clock::monotonic_ns() - started) / 1'000'000;
  return out;
}

// The order matters: the deck reads the result before it is moved, the model's copy is queued, and
// the transcript gets the full result before the guard looks at it. The request list and the
// transcript may thus hold different texts for one call.
void append_tool_result(ToolStepRun& run, FinishedToolCall finished, bool json_action_fallback, uint32_t step) {
  if (run.deck != nullptr) {
    run.deck->observe_tool_exchange(finished.name, finished.args, finished.result_message);
    // Refusals a later process needs for its replay are kept with the session's records.
    if (!run.deck->unstored_refusals.empty() && run.deck->session_id) {
      if (auto stored = office_store::record_refused_edits(*run.deck->session_id, run.deck->unstored_refusals); !stored)
        std::fprintf(stderr, "[agent] refused edits not stored: %s\n", stored.error().c_str());
    }
    // Cleared even when storing failed or there is no session id, so the next call does not offer
    // the same refusals again. A failed store is only logged and does not stop the run.
    run.deck->unstored_refusals.clear();
  }
  // In this mode the result is sent as assistant text headed by the tool's name instead of as a
  // tool message.
  if (json_action_fallback) {
    std::string text = "【工具 " + finished.context_message.name.value_or("tool") + " 执行结果】\n";
    text += finished.context_message.content.value_or("");
    run.request_messages->push_back(agent_records::message::AgentMessage::assistant_text(std::move(text)));
  } else {
    run.request_messages->push_back(std::move(finished.context_message));
  }
  if (finished.mcp_connected) {
    // The server may be one the run's grants did not know yet (saved, or changed, during this run):
    // its tools are offered and callable from the next step, under the same policy as every other.
    *run.grants = run.grants->with_current_user_mcp_providers();
    // Built after the grants were renewed, so the list includes the tools they now allow.
    std::string catalog(kStepsCatalogHeader);
    catalog += run.tools->describe_with_surface(run.flags, *run.grants, *run.surface);
    run.request_messages->push_back(agent_records::message::AgentMessage::system(std::move(catalog)));
  }
  run.transcript->push_back(std::move(finished.result_message));
  // Usage is passed to the registry after each appended result, not just at the end of the step.
  if (run.budget != nullptr) {
    const agent_records::run::RunUsage usage = run.budget->usage_snapshot();
    if (run.registry != nullptr) run.registry->note_usage(run.identity.run_id, usage);
  }
  // Must come after the push to the transcript, whose last entry it reads.
  steps_arm_guard(run, finished, step);
}

// `i` is the first call without an answer, and each branch moves it past what it has answered. For
// two safe reads followed by a write, the reads run as one batch and `i` goes from 0 to 2; the
// write then runs alone and `i` becomes 3.
ToolStepOutcome execute_tool_calls(ToolStepRun& run, std::span<const agent_records::message::ToolCall> calls, bool text_mode,
                                   uint32_t step) {
  ToolStepOutcome outcome;
  std::size_t i = 0;
  while (i < calls.size()) {
    if (run.cancel.is_cancelled()) {
      outcome.kind = ToolStepOutcome::Kind::cancelled;
      break;
    }
    if (BudgetVerdict verdict = steps_budget(run); verdict != BudgetVerdict::within_budget) {
      outcome = {ToolStepOutcome::Kind::budget_stopped, verdict};
      break;
    }
    const agent_records::message::ToolCall& call = calls[i];
    // Checked before the refusals, so a repeated edit gets its earlier answer even if the deck
    // would also refuse it.
    if (auto repeated = steps_repeated_no_op(run, call)) {
      steps_answer_unrun(run, call, *repeated, true, text_mode, step);
      ++i;
      continue;
    }
    if (auto refusal = steps_deck_refusal(run, call)) {
      steps_refuse(run, call, *refusal, text_mode, step);
      ++i;
      continue;
    }
    if (steps_is_safe_read(run, call)) {
      StepsBatchEnd batch = steps_batch_span(run, calls, i);
      steps_run_batch(run, calls, i, batch.end, text_mode, step);
      // Moved past the batch before the stop is examined, so calls that did run are not answered
      // again as unexecuted.
      i = batch.end;
      if (batch.stop) {
        outcome = *batch.stop;
        break;
      }
      continue;
    }
    steps_run_alone(run, call, text_mode, step);
    ++i;
  }
  // Empty when every call was answered; otherwise it starts at the first call that was not.
  const std::span<const agent_records::message::ToolCall> rest = calls.subspan(i);
  if (outcome.kind == ToolStepOutcome::Kind::cancelled) {
    for (const auto& call : rest) {
      // The catalog may be absent. The default iterator is then only a placeholder: the condition
      // below tests the catalog first and does not compare it.
      auto known = run.frame.catalog ? run.frame.catalog->find(call.function.name) : ToolCatalogRefs::const_iterator{};
      run_records::audit::AuditToolRef ref = run.frame.catalog && known != run.frame.catalog->end()
                                    ? known->second
                                    : audit_tool_ref_for(*run.tools, call.function.name);
      // Each call left over by a cancellation gets its own audit event; the budget branch below
      // answers the calls without writing any here.
      run_records::audit::AuditEvent cancelled("tool_cancelled", run.identity);
      cancelled.status = run_records::audit::AuditStatus{false, std::string("user_cancelled"), true};
      run.frame.audit(std::move(cancelled).with_tool(std::move(ref)));
    }
    steps_answer_unexecuted(run, rest, kUserCancelledToolResult);
  } else if (outcome.kind == ToolStepOutcome::Kind::budget_stopped) {
    steps_answer_unexecuted(run, rest, kBudgetCancelledToolResult);
  }
  return outcome;
}

}  // namespace agent
