/*
 * Turns the run registry's records into JSON, and reads budgets and process limits back from it.
 * Small records with a fixed set of keys go through record tables, while the larger views are
 * built key by key, with absent optional values left out instead of written as null.
 * run_state_to_value nests the smaller forms into one snapshot of a run. The usage helpers combine
 * two records per dimension without wrapping around.
 */
#include "agent_records/run_spec.h"

#include <limits>

#include "common/text.h"

namespace agent_records::run {
namespace {

// Compares against the room left above b, because a + b itself could wrap before any check. With b
// = 3 and a one below the maximum, a exceeds max - 3 and the result is the maximum; 5 and 7 give
// 12.
uint64_t spec_saturating_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

// Absent means no key at all. A present but empty string is still written, so readers can tell the
// two apart.
void spec_put_optional(oxv::Json& out, const char* key, const std::optional<std::string>& value) {
  if (value) out[key] = *value;
}

}  // namespace

const oxv::Record<BudgetGrant>& record_fields(oxv::Of<BudgetGrant>) {
  using B = BudgetGrant;
  // Unknown keys are ignored, so input with extra fields still decodes, but leaving out one of the
  // three amounts is an error and does not count as zero.
  static const oxv::Record<B> record("BudgetGrant", {.unknown = oxv::UnknownKeys::kIgnore},
                                     oxv::required("token_budget", &B::token_budget),
                                     oxv::required("cost_budget_micros", &B::cost_budget_micros),
                                     oxv::required("wall_time_budget_ms", &B::wall_time_budget_ms));
  return record;
}

const oxv::Record<ProcessPolicy>& record_fields(oxv::Of<ProcessPolicy>) {
  using P = ProcessPolicy;
  // Each limit stands alone: {} decodes to a policy with no limits set, and such a policy encodes
  // back without these keys.
  static const oxv::Record<P> record("ProcessPolicy", {.unknown = oxv::UnknownKeys::kIgnore},
                                     oxv::optional("timeout_ms", &P::timeout_ms).omit_when_absent(),
                                     oxv::optional("cpu_time_limit_ms", &P::cpu_time_limit_ms).omit_when_absent(),
                                     oxv::optional("memory_limit_bytes", &P::memory_limit_bytes).omit_when_absent());
  return record;
}

const oxv::Record<RunUsage>& record_fields(oxv::Of<RunUsage>) {
  using U = RunUsage;
  // The keys must stay equal to those run_usage_to_value writes by hand, or stored usage would no
  // longer decode.
  static const oxv::Record<U> record("RunUsage", {.unknown = oxv::UnknownKeys::kIgnore},
                                     oxv::required("tokens", &U::tokens), oxv::required("cost_micros", &U::cost_micros),
                                     oxv::required("wall_time_ms", &U::wall_time_ms));
  return record;
}

std::string_view run_status_name(RunStatus status) {
  switch (status) {
    case RunStatus::running: return "running";
    case RunStatus::finished: return "finished";
    case RunStatus::failed: return "failed";
  }
  // Reached just for a value outside the enumerators, for example one cast from a number; it reads
  // as a failure, not as a run still going.
  return "failed";
}

std::string_view child_disposition_name(ChildDisposition disposition) {
  switch (disposition) {
    case ChildDisposition::finished: return "finished";
    case ChildDisposition::cancelled: return "cancelled";
    case ChildDisposition::failed: return "failed";
  }
  return "failed";
}

// Brace initialisation follows the field order of RunUsage. The three fields share one type, so
// swapped entries would compile unnoticed.
RunUsage saturating_add(const RunUsage& a, const RunUsage& b) {
  return {spec_saturating_add(a.tokens, b.tokens), spec_saturating_add(a.cost_micros, b.cost_micros),
          spec_saturating_add(a.wall_time_ms, b.wall_time_ms)};
}

// The result may match neither input: {10, 5, 1} and {3, 9, 1} give {10, 9, 1}.
RunUsage per_dimension_max(const RunUsage& a, const RunUsage& b) {
  return {std::max(a.tokens, b.tokens), std::max(a.cost_micros, b.cost_micros),
          std::max(a.wall_time_ms, b.wall_time_ms)};
}

oxv::Json SteerMessage::to_json() const {
  return oxv::Json{{"id", id}, {"content", content}, {"created_at_ms", created_at_ms}};
}

// Step, limit, start time and the cancel flag are written even when zero or false, so a reader can
// rely on those keys.
oxv::Json RunStatusView::to_json() const {
  oxv::Json out = oxv::Json::object();
  out["run_id"] = run_id;
  spec_put_optional(out, "session_id", session_id);
  spec_put_optional(out, "project_id", project_id);
  out["status"] = run_status_name(status);
  out["step"] = step;
  out["max_steps"] = max_steps;
  out["started_at_ms"] = started_at_ms;
  if (finished_at_ms) out["finished_at_ms"] = *finished_at_ms;
  out["cancel_requested"] = cancel_requested;
  spec_put_optional(out, "error", error);
  return out;
}

// Disposition and status are both sent because RunStatus has no cancelled value; the disposition
// is what tells a parent that a child was cancelled and did not fail by itself.
oxv::Json ChildResult::to_json() const {
  oxv::Json out = oxv::Json::object();
  out["run_id"] = run_id;
  out["agent_id"] = agent_id;
  out["disposition"] = child_disposition_name(disposition);
  out["status"] = run_status_name(status);
  spec_put_optional(out, "reply", reply);
  spec_put_optional(out, "error", error);
  spec_put_optional(out, "cancellation_reason", cancellation_reason);
  out["steps_used"] = steps_used;
  spec_put_optional(out, "stopped_reason", stopped_reason);
  spec_put_optional(out, "completion_state", completion_state);
  out["usage"] = run_usage_to_value(usage);
  out["artifact_ids"] = artifact_ids;
  return out;
}

// Wraps the to_json form unchanged, so a key added there also reaches the parent's model context
// and takes up room in it. The reply goes in at its stored length.
agent_records::message::AgentMessage ChildResult::to_bounded_message() const {
  return agent_records::message::AgentMessage::assistant_text(oxv::json::compact(to_json()));
}

oxv::Json run_usage_to_value(const RunUsage& usage) {
  return oxv::Json{{"tokens", usage.tokens}, {"cost_micros", usage.cost_micros}, {"wall_time_ms", usage.wall_time_ms}};
}

oxv::Json budget_grant_to_value(const BudgetGrant& budget) { return oxv::encode(budget); }

oxv::Json process_policy_to_value(const ProcessPolicy& policy) { return oxv::encode(policy); }

// Builds from the inside out: scope goes into the spec, then spec and lineage go into the result.
// The inner objects are moved, so anything added to them must be set before that point.
oxv::Json run_state_to_value(const RunState& state) {
  const RunSpec& spec = state.spec;
  oxv::Json scope = oxv::Json::object();
  spec_put_optional(scope, "session_id", spec.scope.session_id);
  spec_put_optional(scope, "project_id", spec.scope.project_id);
  spec_put_optional(scope, "conversation_id", spec.scope.conversation_id);
  spec_put_optional(scope, "branch_id", spec.scope.branch_id);
  spec_put_optional(scope, "lock_digest", spec.scope.lock_digest);
  spec_put_optional(scope, "model_catalog_version", spec.scope.model_catalog_version);
  spec_put_optional(scope, "provider_kind", spec.scope.provider_kind);
  // A plain bool, written even when false, so the scope object has at least this key when no id is
  // known.
  scope["delegation_authorized"] = spec.scope.delegation_authorized;

  oxv::Json spec_value = oxv::Json::object();
  spec_value["scope"] = std::move(scope);
  spec_value["principal"] = {{"principal_id", spec.principal.principal_id},
                             {"principal_type", spec.principal.principal_type}};
  spec_value["package"] = {{"agent_id", spec.package.agent_id},
                           {"agent_version", spec.package.agent_version},
                           {"package_digest", spec.package.package_digest}};
  spec_value["grants"] = {{"granted_tools", spec.grants.granted_tools},
                          {"granted_permissions", spec.grants.granted_permissions},
                          {"file_scopes", spec.grants.file_scopes}};
  spec_value["budget"] = budget_grant_to_value(spec.budget);
  spec_value["max_steps"] = spec.max_steps;
  spec_value["max_delegation_depth"] = spec.max_delegation_depth;
  // No policy leaves the key out, while a policy without limits still writes an object.
  if (spec.process_policy) spec_value["process_policy"] = process_policy_to_value(*spec.process_policy);

  oxv::Json lineage = oxv::Json::object();
  lineage["root_run_id"] = state.lineage.root_run_id;
  spec_put_optional(lineage, "parent_run_id", state.lineage.parent_run_id);
  lineage["depth"] = state.lineage.depth;

  oxv::Json out = oxv::Json::object();
  out["run_id"] = state.run_id;
  out["spec"] = std::move(spec_value);
  out["lineage"] = std::move(lineage);
  out["status"] = run_status_name(state.status);
  out["usage"] = run_usage_to_value(state.usage);
  // Kept apart from spec.budget, which is what the run was granted; both use the same three keys.
  out["reserved_budget"] = budget_grant_to_value(state.reserved_budget);
  out["step"] = state.step;
  // The step limit appears twice, here from the state and inside the spec from spec.max_steps; the
  // two are separate fields and nothing here makes them agree.
  out["max_steps"] = state.max_steps;
  out["started_at_ms"] = state.started_at_ms;
  if (state.finished_at_ms) out["finished_at_ms"] = *state.finished_at_ms;
  out["cancel_requested"] = state.cancel_requested;
  spec_put_optional(out, "cancellation_reason", state.cancellation_reason);
  spec_put_optional(out, "error", state.error);
  spec_put_optional(out, "reply", state.reply);
  // Tests presence, not value, so a run that used 0 steps still reports steps_used as 0.
  if (state.steps_used) out["steps_used"] = *state.steps_used;
  spec_put_optional(out, "stopped_reason", state.stopped_reason);
  spec_put_optional(out, "completion_state", state.completion_state);
  out["result_artifact_ids"] = state.result_artifact_ids;
  return out;
}

// Both overloads decode through the BudgetGrant record, so a change to its fields applies to
// either input form. Given just token_budget, decoding fails on the other two.
oxv::Result<BudgetGrant> budget_grant_from_json_map(const oxv::Json& value) { return oxv::decode<BudgetGrant>(value); }

oxv::Result<BudgetGrant> budget_grant_from_json_map(const oxv::json::MultiKeyJson& value) {
  return oxv::decode<BudgetGrant>(value);
}

// Succeeds on an object with none of the limits; callers that need one must check the optional
// fields themselves.
oxv::Result<ProcessPolicy> process_policy_from_json_map(const oxv::Json& value) {
  return oxv::decode<ProcessPolicy>(value);
}

}  // namespace agent_records::run
