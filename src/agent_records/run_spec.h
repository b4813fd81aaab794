// The records of the run registry: what a run is given (RunSpec with its scope, principal, package,
// grants, budget and process limits), where it sits in the delegation tree, what it used, its steering
// messages, and the read-only views of runs and child results with the JSON forms in which they reach the
// front end, the delegation tools and a parent run's model context.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_records/message.h"
#include "common/json.h"
#include "common/record.h"
#include "common/result.h"

namespace agent_records::run {

struct RunScope {
  std::optional<std::string> session_id;
  std::optional<std::string> project_id;
  std::optional<std::string> conversation_id;
  std::optional<std::string> branch_id;
  // Digest of the project agent lock the run was prepared with.
  std::optional<std::string> lock_digest;
  std::optional<std::string> model_catalog_version;
  std::optional<std::string> provider_kind;
  bool delegation_authorized = false;
};

struct RunPrincipal {
  std::string principal_id;
  std::string principal_type;
};

struct PackageIdentity {
  std::string agent_id;
  std::string agent_version;
  std::string package_digest;
};

struct RunGrants {
  std::vector<std::string> granted_tools;
  std::vector<std::string> granted_permissions;
  // Absolute canonical folders once the registry has admitted the run.
  std::vector<std::string> file_scopes;
};

// Tokens, cost in micro-units and wall time in milliseconds.
struct BudgetGrant {
  uint64_t token_budget = 0;
  uint64_t cost_budget_micros = 0;
  uint64_t wall_time_budget_ms = 0;

  bool operator==(const BudgetGrant&) const = default;
};
const oxv::Record<BudgetGrant>& record_fields(oxv::Of<BudgetGrant>);

// Limits of the processes a run starts.
struct ProcessPolicy {
  std::optional<uint64_t> timeout_ms;
  std::optional<uint64_t> cpu_time_limit_ms;
  std::optional<uint64_t> memory_limit_bytes;

  bool operator==(const ProcessPolicy&) const = default;
};
const oxv::Record<ProcessPolicy>& record_fields(oxv::Of<ProcessPolicy>);

struct RunSpec {
  RunScope scope;
  RunPrincipal principal;
  PackageIdentity package;
  RunGrants grants;
  BudgetGrant budget;
  uint32_t max_steps = 0;
  // The largest lineage depth a child of this run may have.
  uint8_t max_delegation_depth = 0;
  std::optional<ProcessPolicy> process_policy;
};

struct RunLineage {
  std::string root_run_id;
  std::optional<std::string> parent_run_id;
  uint8_t depth = 0;
};

enum class RunStatus : uint8_t { running, finished, failed };
std::string_view run_status_name(RunStatus status);

struct RunUsage {
  uint64_t tokens = 0;
  uint64_t cost_micros = 0;
  uint64_t wall_time_ms = 0;

  bool operator==(const RunUsage&) const = default;
};
// {"tokens","cost_micros","wall_time_ms"}, every key required: the form run_usage_to_value writes.
const oxv::Record<RunUsage>& record_fields(oxv::Of<RunUsage>);

// Per dimension, saturating at the largest value.
RunUsage saturating_add(const RunUsage& a, const RunUsage& b);
// Per dimension, the larger value.
RunUsage per_dimension_max(const RunUsage& a, const RunUsage& b);

struct SteerMessage {
  std::string id;
  std::string content;
  uint64_t created_at_ms = 0;

  // {"id","content","created_at_ms"}.
  oxv::Json to_json() const;
  bool operator==(const SteerMessage&) const = default;
};

// A snapshot of one run. `usage` is the run's own usage plus that of its finished descendants.
struct RunState {
  std::string run_id;
  RunSpec spec;
  RunLineage lineage;
  RunStatus status = RunStatus::running;
  RunUsage usage;
  BudgetGrant reserved_budget;
  uint32_t step = 0;
  uint32_t max_steps = 0;
  uint64_t started_at_ms = 0;
  std::optional<uint64_t> finished_at_ms;
  bool cancel_requested = false;
  std::optional<std::string> cancellation_reason;
  std::optional<std::string> error;
  std::optional<std::string> reply;
  std::optional<uint32_t> steps_used;
  std::optional<std::string> stopped_reason;
  std::optional<std::string> completion_state;
  std::vector<std::string> result_artifact_ids;
};

struct RunStatusView {
  std::string run_id;
  std::optional<std::string> session_id;
  std::optional<std::string> project_id;
  RunStatus status = RunStatus::running;
  uint32_t step = 0;
  uint32_t max_steps = 0;
  uint64_t started_at_ms = 0;
  std::optional<uint64_t> finished_at_ms;
  bool cancel_requested = false;
  std::optional<std::string> error;

  // Absent session, project, finish time and error left out.
  oxv::Json to_json() const;
};

enum class ChildDisposition : uint8_t { finished, cancelled, failed };
std::string_view child_disposition_name(ChildDisposition disposition);

// What a parent learns of one child run.
struct ChildResult {
  std::string run_id;
  std::string agent_id;
  ChildDisposition disposition = ChildDisposition::finished;
  RunStatus status = RunStatus::running;
  // At most 8000 characters, "…" appended when cut.
  std::optional<std::string> reply;
  std::optional<std::string> error;
  std::optional<std::string> cancellation_reason;
  uint32_t steps_used = 0;
  std::optional<std::string> stopped_reason;
  std::optional<std::string> completion_state;
  RunUsage usage;
  std::vector<std::string> artifact_ids;

  oxv::Json to_json() const;
  // An assistant message whose text is the compact JSON of the result.
  agent_records::message::AgentMessage to_bounded_message() const;
};

inline constexpr std::size_t kChildReplyLimit = 8000;

oxv::Json run_usage_to_value(const RunUsage& usage);
oxv::Json budget_grant_to_value(const BudgetGrant& budget);
oxv::Json process_policy_to_value(const ProcessPolicy& policy);
oxv::Json run_state_to_value(const RunState& state);

// An object with the three keys (others ignored) or an array of the three numbers in key order; the
// errors are the record decoder's, naming "struct BudgetGrant".
oxv::Result<BudgetGrant> budget_grant_from_json_map(const oxv::Json& value);
oxv::Result<BudgetGrant> budget_grant_from_json_map(const oxv::json::MultiKeyJson& value);
// Each key when present; others ignored.
oxv::Result<ProcessPolicy> process_policy_from_json_map(const oxv::Json& value);

}  // namespace agent_records::run
