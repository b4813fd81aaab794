// Per-project quotas of agent runs: the usage all runs of a project have consumed (tokens, cost, wall
// time, storage), kept in one small JSON file per project under "<office root>/quota", checked before a
// run against the project's limits and added once per finished run. The run loop checks and records
// through run_quota(); the process shares one store, offered by the plugin host as "service.quota".
#pragma once
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/lock.h"
#include "common/record.h"
#include "common/result.h"

namespace agent {
class RunQuota;
}

namespace agent::quota {

// What a project has consumed so far; updated_at_ms is the time of the last recorded run (0 before).
struct ProjectQuota {
  uint64_t tokens = 0;
  uint64_t cost_micros = 0;
  uint64_t wall_time_ms = 0;
  uint64_t storage_bytes = 0;
  uint64_t updated_at_ms = 0;

  bool operator==(const ProjectQuota&) const = default;
};
const oxv::Record<ProjectQuota>& record_fields(oxv::Of<ProjectQuota>);

// One run's usage.
struct RunUsageDelta {
  uint64_t tokens = 0;
  uint64_t cost_micros = 0;
  uint64_t wall_time_ms = 0;
  uint64_t storage_bytes = 0;

  bool operator==(const RunUsageDelta&) const = default;
};
const oxv::Record<RunUsageDelta>& record_fields(oxv::Of<RunUsageDelta>);

// The content of a project's state file. applied_runs keeps every run ever recorded, so a run that is
// recorded again is never counted twice.
struct PersistedProject {
  std::string project_id;
  ProjectQuota quota;
  std::map<std::string, RunUsageDelta> applied_runs;
};
const oxv::Record<PersistedProject>& record_fields(oxv::Of<PersistedProject>);

// The first limit a run would exceed, in checking order.
enum class QuotaViolation { Tokens, Cost, WallTime, Storage };
const oxv::EnumWords<QuotaViolation>& enum_words(oxv::Of<QuotaViolation>);
// "Tokens", "Cost", "WallTime", "Storage".
std::string_view display_name(QuotaViolation violation);

// Per-project limits; 0 means no limit.
struct QuotaLimits {
  uint64_t tokens = 0;
  uint64_t cost_micros = 0;
  uint64_t wall_time_ms = 0;
  uint64_t storage_bytes = 0;
};

struct QuotaPreflight {
  ProjectQuota current;
  // current + reserve, each field saturating; updated_at_ms copied from current.
  ProjectQuota projected;
  std::optional<QuotaViolation> violation;
  bool allowed = true;

  // {"violation", "current", "projected"}: the usage details of a refused run's audit event.
  oxv::Json to_json() const;
};

class QuotaStore {
 public:
  // Follows the office root, looked up on every call.
  QuotaStore();
  // Kept under `root` (the state files go to "<root>/quota").
  explicit QuotaStore(std::filesystem::path root);
  QuotaStore(const QuotaStore&) = delete;
  QuotaStore& operator=(const QuotaStore&) = delete;

  std::filesystem::path root() const;

  // Never writes. Errors: "invalid project_id", "quota store lock poisoned", "failed to read quota state
  // for <project>: <error>", "failed to parse quota state for <project>: <error>". A projected value
  // equal to its limit passes.
  oxv::Result<QuotaPreflight> preflight(std::string_view project_id, const QuotaLimits& limits,
                                        const RunUsageDelta& reserve);

  // Adds the run's usage once per run id and returns the project's totals. A state file that cannot be
  // read or parsed fails the call rather than being replaced by one that lacks the earlier totals. A
  // failed write is printed to standard error ("[quota] failed to persist <project>: <reason>"); the
  // totals in memory stay updated.
  oxv::Result<ProjectQuota> record_usage(std::string_view project_id, std::string_view run_id,
                                         const RunUsageDelta& delta);

 private:
  std::filesystem::path state_path(std::string_view project_id) const;

  std::optional<std::filesystem::path> root_;
  // By state file path, so a store that follows the office root never mixes two roots.
  oxv::Mutex<std::map<std::filesystem::path, PersistedProject>> table_{"quota store"};
};

// The one store of the process, created on first use.
std::shared_ptr<QuotaStore> shared_quota_store();

// The store as one run's loop uses it, with the project's limits of that run. The run's token, cost and
// wall-time budgets are the reserve; an unlimited budget component reserves nothing (it would otherwise
// saturate the projection and refuse the run under any limit, even at zero usage).
std::shared_ptr<RunQuota> run_quota(std::shared_ptr<QuotaStore> store, QuotaLimits limits);

}  // namespace agent::quota
