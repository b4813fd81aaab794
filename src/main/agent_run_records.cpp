/*
 * Builds and stores what a run leaves in its session, including runs whose process ended before it
 * could store anything. Task writes share one path: an AgentTaskContext becomes the record's meta,
 * and finish_agent_task either updates the running record or appends a whole one. When a write
 * fails, the caller joins the errors into one text with terminal_persistence_error and passes it
 * to recover_terminal_failure. turn_summary_meta has to run after the engine has stopped, so that
 * its diff sees the finished files. store_interrupted_turns works from the run journals instead
 * and marks a journal once its messages are in.
 */
#include "main/agent_run_records.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "agent/run/run_registry.h"
#include "common/clock.h"
#include "common/text.h"
#include "common/timing.h"
#include "main/workspace_dir.h"
#include "office_store/artifact_ops.h"
#include "office_store/task.h"
#include "run_records/run_journal.h"
#include "run_records/workspace_backup.h"

namespace main_app {
namespace {

constexpr std::size_t kTaskTitlePromptChars = 24;

oxv::Json records_plan_json(const std::vector<agent::tool::TrackedPlanStep>& plan) {
  oxv::Json out = oxv::Json::array();
  for (const auto& step : plan) out.push_back(step.to_json());
  return out;
}

// Keeps the first position of a key given again.
void records_merge(oxv::Json& into, const oxv::Json& from) {
  // A null or other non-object value adds nothing, so callers need not check first. Keys are
  // assigned in turn, so a value merged later replaces an earlier one.
  if (!from.is_object()) return;
  for (auto it = from.begin(); it != from.end(); ++it) into[it.key()] = it.value();
}

// Builds a whole record for the two writes that may find no running record: the append in
// finish_agent_task and the recovery in recover_terminal_failure. Title and input both come from
// the prompt, as in the record the worker appends at the start.
office_store::TaskRecordInput records_task_input(const AgentTaskContext& context, std::string_view status,
                                                 const std::string& output, const oxv::Json& extra) {
  office_store::TaskRecordInput input;
  input.kind = "agent_run";
  input.title = agent_task_title(context.prompt);
  input.status = std::string(status);
  input.input = context.prompt;
  input.output = output;
  input.meta = agent_task_meta(context, extra);
  return input;
}

}  // namespace

oxv::Result<oxv::Json> session_artifact_state_get(std::string_view session_id) {
  // A failed read leaves here as the store's error, while a session without state is a success
  // holding JSON null. turn_summary_meta treats both alike and reports a null revision.
  OXV_TRY(const auto state, office_store::office_artifact_state_get(session_id));
  if (!state) return oxv::Json(nullptr);
  return state->to_json_value();
}

office_store::StoredMessageInput agent_result_message(const std::string& run_id, const std::string& reply,
                                                      agent::StopReason stop_reason,
                                                      agent::CompletionState completion_state,
                                                      const std::vector<agent::tool::TrackedPlanStep>& final_plan,
                                                      std::optional<oxv::Json> turn_meta) {
  oxv::Json card = oxv::Json::object();
  card["kind"] = "agent_result";
  card["run_id"] = run_id;
  card["reply"] = reply;
  card["stopped_reason"] = std::string(agent::stop_reason_name(stop_reason));
  card["completion_state"] = std::string(agent::completion_state_name(completion_state));
  card["final_plan"] = records_plan_json(final_plan);
  // Without a summary the key is left out, not set to null. The failure card of
  // recover_terminal_failure is such a card.
  if (turn_meta) card["turn_meta"] = std::move(*turn_meta);
  office_store::StoredMessageInput message;
  message.msg = agent_records::message::AgentMessage::assistant_text(reply);
  message.display = std::move(card);
  // The card is for the transcript view; what the model gets of a turn are the messages stored
  // around it.
  message.to_model = false;
  message.to_view = true;
  return message;
}

std::string terminal_persistence_error(const std::optional<std::string>& agent_error,
                                       const PersistenceFailures& failures) {
  std::vector<std::string> parts;
  // A blank agent error adds no part. Agent error "boom" with one failure ("task", "disk full")
  // gives "agent_terminal_persistence_failed: agent: boom; task: disk full".
  if (agent_error && !oxv::text::trim(*agent_error).empty()) parts.push_back("agent: " + *agent_error);
  for (const auto& [stage, error] : failures) parts.push_back(stage + ": " + error);
  return "agent_terminal_persistence_failed: " + fmt::format("{}", fmt::join(parts, "; "));
}

oxv::Result<std::optional<std::string>> session_work_dir(const office_store::SessionInfo& session) {
  // Trimming makes a path of blanks count as not set, so it falls through to the workspace.
  std::string_view chosen = oxv::text::trim(session.worktree_path);
  if (chosen.empty()) chosen = oxv::text::trim(session.workspace);
  if (chosen.empty()) return std::optional<std::string>();
  // A path that is named but cannot be resolved is an error, unlike the empty result above, which
  // is a success.
  OXV_TRY(std::string dir, resolve_workspace_dir(chosen));
  return std::optional<std::string>(std::move(dir));
}

oxv::Json turn_summary_meta(std::string_view session_id, const std::optional<std::string>& workspace,
                            const std::string& run_id, const agent::run::RunRegistry* runs,
                            std::chrono::steady_clock::time_point started, uint64_t started_ms,
                            const std::optional<run_records::turn_snapshot::TurnSnapshotRef>& before_snapshot) {
  // The duration comes from the steady clock, so a change of the wall clock during the run cannot
  // distort it. started_ms is wall time and serves the backup journal alone.
  const auto elapsed = std::chrono::steady_clock::now() - started;
  const uint64_t duration_ms =
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  oxv::Json usage(nullptr);
  if (runs != nullptr) {
    // The registry's state comes first and the direct usage is the fallback. Usage stays null
    // without a registry or when neither lookup knows the run.
    if (auto state = runs->state(run_id)) usage = agent_records::run::run_usage_to_value(state->usage);
    else if (auto direct = runs->direct_usage(run_id)) usage = agent_records::run::run_usage_to_value(*direct);
  }
  // A turn whose changes cannot be computed reports none; the run itself has still completed.
  run_records::turn_snapshot::TurnChanges changes;
  if (workspace) {
    oxv::timing::Span span("turn.snapshot_after_and_diff");
    if (auto finalized = run_records::turn_snapshot::finalize_turn_changes(*workspace, before_snapshot)) {
      changes = std::move(*finalized);
    }
  }
  // Runs even without a workspace or after a failed diff, because it depends on neither.
  run_records::workspace_backup::record_run_results(std::string(session_id), started_ms);
  oxv::Json revision(nullptr);
  if (auto state = session_artifact_state_get(session_id); state && state->is_object()) {
    auto it = state->find("artifact_revision");
    // Only a non-blank string is taken as the revision; a missing key or another JSON type leaves
    // null.
    if (it != state->end() && it->is_string() && !oxv::text::trim(it->get_ref<const std::string&>()).empty()) {
      revision = *it;
    }
  }
  oxv::Json meta = oxv::Json::object();
  meta["duration_ms"] = duration_ms;
  meta["usage"] = std::move(usage);
  meta["start_snapshot"] = run_records::turn_snapshot::to_json_value(changes.start_snapshot);
  meta["end_snapshot"] = run_records::turn_snapshot::to_json_value(changes.end_snapshot);
  meta["total_added"] = changes.total_added;
  meta["total_deleted"] = changes.total_deleted;
  meta["changed_files"] = oxv::Json::array();
  for (const auto& file : changes.changed_files) meta["changed_files"].push_back(oxv::encode(file));
  meta["deliverables"] = oxv::Json::array();
  for (const auto& deliverable : changes.deliverables) {
    meta["deliverables"].push_back(run_records::turn_snapshot::to_json_value(deliverable));
  }
  meta["artifact_revision"] = std::move(revision);
  return meta;
}

std::string agent_task_title(std::string_view prompt) {
  const std::string_view trimmed = oxv::text::trim(prompt);
  if (trimmed.empty()) return "智能体任务";
  // head is a prefix of trimmed, so comparing byte sizes tells whether something was cut, also for
  // multi-byte text. A prompt of 24 characters is shown whole; one of 25 shows its first 24 and
  // the ellipsis.
  const std::string_view head = oxv::text::first_chars(trimmed, kTaskTitlePromptChars);
  return fmt::format("智能体：{}{}", head, head.size() < trimmed.size() ? "…" : "");
}

oxv::Json agent_task_meta(const AgentTaskContext& context, const oxv::Json& extra) {
  // "read_only" turns off writing and the shell together. Another mode with bash_withheld set
  // gives allow_write true and allow_bash false.
  const bool writes = context.approval_mode != "read_only";
  oxv::Json meta = oxv::Json::object();
  meta["run_id"] = context.identity.run_id;
  meta["approval_mode"] = context.approval_mode;
  meta["allow_write"] = writes;
  meta["allow_bash"] = writes && !context.bash_withheld;
  meta["allow_web"] = context.allow_web;
  meta["model"] = context.model;
  meta["reasoning_effort"] = context.reasoning_effort;
  meta["workspace"] = context.workspace ? oxv::Json(*context.workspace) : oxv::Json(nullptr);
  meta["reference_count"] = context.reference_count;
  // The order decides who wins: the run context can replace a base key such as "workspace", and
  // `extra` can replace both.
  if (context.run_context) records_merge(meta, *context.run_context);
  records_merge(meta, extra);
  return meta;
}

oxv::Status finish_agent_task(const AgentTaskContext& context, std::string_view status, const std::string& output,
                              const oxv::Json& extra) {
  // A run outside a session has no record to close, which counts as success.
  if (!context.session_id) return {};
  if (context.task_id) {
    auto updated = office_store::office_task_update(*context.session_id, *context.task_id, status, output,
                                                    agent_task_meta(context, extra));
    if (!updated) return oxv::fail("task update failed: " + updated.error());
    return {};
  }
  // Reached when no running record was stored, so the whole record is written now.
  auto appended =
      office_store::office_task_append(*context.session_id, records_task_input(context, status, output, extra));
  if (!appended) {
    return oxv::fail(fmt::format("initial task append failed: {}; terminal task append failed: {}",
                                 context.task_create_error.value_or(std::string()), appended.error()));
  }
  return {};
}

oxv::Status recover_terminal_failure(const AgentTaskContext& context, const std::string& failure_text,
                                     const oxv::Json& extra) {
  if (!context.session_id) return {};
  // The card's error is held back so that the task record is still tried. If both fail, the
  // record's error is the one returned.
  std::optional<std::string> card_error;
  if (context.root_run()) {
    auto card = office_store::office_message_append(
        *context.session_id,
        agent_result_message(context.identity.run_id, "任务未完成：" + failure_text, agent::StopReason::error,
                             agent::CompletionState::incomplete, {}, std::nullopt));
    if (!card) card_error = "terminal display recovery failed: " + card.error();
  }
  auto recorded = office_store::office_task_record_terminal_failure(
      *context.session_id, context.task_id, records_task_input(context, "error", failure_text, extra));
  if (!recorded) return oxv::fail("task failure recovery failed: " + recorded.error());
  if (card_error) return oxv::fail(*card_error);
  return {};
}

InterruptedTurns store_interrupted_turns(const std::filesystem::path& journal_root, agent::quota::QuotaStore& quota) {
  namespace journal = run_records::run_journal;
  InterruptedTurns out;
  for (journal::RunCheckpoint run : journal::RunJournal::left_running(journal_root)) {
    // recovered_at_ms marks a journal whose messages went in at an earlier start; without this
    // test the same turn would be appended again. A run without a session has nowhere to store
    // them.
    if (run.recovered_at_ms || !run.session_id) continue;
    auto failed = [&](const std::string& error) { out.failures.push_back(fmt::format("{}: {}", run.run_id, error)); };
    const std::vector<agent_records::message::AgentMessage> turn = journal::completed_turn(run);
    // The same messages the run's end stores before its result card, which a dead run never got to.
    std::vector<office_store::StoredMessageInput> batch;
    office_store::StoredMessageInput user;
    user.msg = agent_records::message::AgentMessage::user(run.prompt);
    // With no completed reply the prompt is kept from the model, the rule agent_run_worker applies
    // to an empty transcript.
    user.to_model = !turn.empty();
    batch.push_back(std::move(user));
    for (const auto& message : turn) {
      office_store::StoredMessageInput stored;
      stored.msg = message;
      batch.push_back(std::move(stored));
    }
    if (auto stored = office_store::office_messages_append_batch(*run.session_id, batch); !stored) {
      failed(stored.error());
      // Leaving before recovered_at_ms is set keeps the journal eligible for the next start. The
      // quota has not been charged yet either.
      continue;
    }
    const auto session = office_store::office_session_get(*run.session_id);
    if (session && !session->project_id.empty() && run.usage) {
      const agent::quota::RunUsageDelta usage{run.usage->tokens, run.usage->cost_micros, run.usage->wall_time_ms, 0};
      // A quota failure is reported but does not stop the marking below, since the messages are
      // already stored and must not be appended again.
      if (auto recorded = quota.record_usage(session->project_id, run.run_id, usage); !recorded) {
        failed(recorded.error());
      }
    }
    // The update time stays: it orders the resumable list by when the run itself last wrote.
    run.recovered_at_ms = oxv::clock::now_ms();
    if (auto saved = journal::RunJournal::save(journal_root, run); !saved) failed(saved.error());
    // Counts turns whose messages went in, so a turn with a quota or save failure shows up both
    // here and in the failures.
    ++out.stored;
  }
  return out;
}

}  // namespace main_app
