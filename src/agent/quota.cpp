/*
 * Keeps running usage totals for each project and decides whether another run still fits its
 * limits. A project's state is one JSON file plus an entry in a table held in memory under a lock;
 * the file is read when the table has no entry, and after that the entry is what counts. Before a
 * run, the preflight adds the run's budget to the totals and compares the sums with the limits
 * without changing either. After the run, its real usage is added once per run id and the file is
 * rewritten. An adapter at the end offers both steps through the RunQuota interface.
 */
#include "agent/quota.h"

#include <charconv>
#include <cstdio>
#include <limits>

#include <fmt/format.h>

#include "agent/run/budget.h"
#include "agent/run/run_request.h"
#include "common/clock.h"
#include "common/fs.h"
#include "office_store/store.h"
#include "run_records/audit.h"

namespace agent::quota {

const oxv::Record<ProjectQuota>& record_fields(oxv::Of<ProjectQuota>) {
  using Q = ProjectQuota;
  static const oxv::Record<Q> record("ProjectQuota", {}, oxv::required("tokens", &Q::tokens),
                                     oxv::required("cost_micros", &Q::cost_micros),
                                     oxv::required("wall_time_ms", &Q::wall_time_ms),
                                     oxv::required("storage_bytes", &Q::storage_bytes),
                                     oxv::required("updated_at_ms", &Q::updated_at_ms));
  return record;
}

const oxv::Record<RunUsageDelta>& record_fields(oxv::Of<RunUsageDelta>) {
  using D = RunUsageDelta;
  // quota_state_text writes these four members by hand, so a field added, renamed or moved here
  // needs the same change there.
  static const oxv::Record<D> record("RunUsageDelta", {}, oxv::required("tokens", &D::tokens),
                                     oxv::required("cost_micros", &D::cost_micros),
                                     oxv::required("wall_time_ms", &D::wall_time_ms),
                                     oxv::required("storage_bytes", &D::storage_bytes));
  return record;
}

const oxv::Record<PersistedProject>& record_fields(oxv::Of<PersistedProject>) {
  using P = PersistedProject;
  // applied_runs has to stay the last field: quota_state_text cuts the end off the encoded text
  // and continues from there.
  static const oxv::Record<P> record("PersistedProject", {}, oxv::required("project_id", &P::project_id),
                                     oxv::required("quota", &P::quota), oxv::required("applied_runs", &P::applied_runs));
  return record;
}

const oxv::EnumWords<QuotaViolation>& enum_words(oxv::Of<QuotaViolation>) {
  // These words go into the JSON details; display_name gives the other spelling, used for
  // quota_name, so WallTime is "wall_time" here and "WallTime" there.
  static const oxv::EnumWords<QuotaViolation> words{{QuotaViolation::Tokens, "tokens"},
                                                    {QuotaViolation::Cost, "cost"},
                                                    {QuotaViolation::WallTime, "wall_time"},
                                                    {QuotaViolation::Storage, "storage"}};
  return words;
}

std::string_view display_name(QuotaViolation violation) {
  switch (violation) {
    case QuotaViolation::Tokens: return "Tokens";
    case QuotaViolation::Cost: return "Cost";
    case QuotaViolation::WallTime: return "WallTime";
    case QuotaViolation::Storage: return "Storage";
  }
  return "Tokens";
}

oxv::Json QuotaPreflight::to_json() const {
  oxv::Json out = oxv::Json::object();
  // The key is present even when no limit is passed; its value is then null.
  out["violation"] = violation ? oxv::encode(*violation) : oxv::Json(nullptr);
  out["current"] = oxv::encode(current);
  out["projected"] = oxv::encode(projected);
  return out;
}

namespace {

uint64_t quota_add(uint64_t a, uint64_t b) {
  // The test comes before the sum because unsigned addition wraps. With b = 10 and a five below
  // the maximum, a is greater than max - 10 and the result is the maximum; a wrapped sum would be
  // 4 and would slip under a limit.
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

// What loading a project's state found: its state, or no file at all.
using LoadedProject = oxv::Result<std::optional<PersistedProject>>;

LoadedProject load_project(const std::filesystem::path& path, std::string_view project_id) {
  auto bytes = oxv::fs::read_file(path);
  if (!bytes) {
    // Only a missing file means a project without history. Any other read failure is an error, so
    // a state that exists but cannot be read is not taken for zero usage.
    if (bytes.error().kind == oxv::fs::ReadErrorKind::not_found) return std::optional<PersistedProject>();
    return oxv::fail(fmt::format("failed to read quota state for {}: {}", project_id, bytes.error().cause));
  }
  auto parsed = oxv::json::parse(*bytes);
  if (!parsed) return oxv::fail(fmt::format("failed to parse quota state for {}: {}", project_id, parsed.error()));
  auto project = oxv::decode<PersistedProject>(*parsed);
  if (!project) return oxv::fail(fmt::format("failed to parse quota state for {}: {}", project_id, project.error()));
  return std::optional<PersistedProject>(std::move(*project));
}

// The state file's text: the record's two-space form, with the applied runs written straight into it.
// The file keeps one entry for each run the project ever recorded and is rewritten whole at every run,
// so the runs are not built as JSON values first: their map gives them sorted and once each, and every
// entry has the four members of RunUsageDelta's record in its order. The tests hold this text to
// oxv::json::pretty(oxv::encode(project)).
std::string quota_state_text(const PersistedProject& project) {
  // Encoded with no runs, the text ends in "applied_runs": {} followed by a newline and the
  // closing brace. Cutting those four characters leaves it right after the colon and space, where
  // the hand-written map begins.
  std::string head = oxv::json::pretty(oxv::encode(PersistedProject{project.project_id, project.quota, {}}));
  constexpr std::string_view kNoRuns = "{}\n}";
  // The general encoder takes over when there are no runs, or when the text does not end as
  // expected, for instance because another field now follows applied_runs.
  if (project.applied_runs.empty() || !std::string_view(head).ends_with(kNoRuns)) {
    return oxv::json::pretty(oxv::encode(project));
  }
  head.resize(head.size() - kNoRuns.size());
  std::string out = std::move(head);
  // An estimate for each entry that saves reallocations; longer entries merely let the string
  // grow.
  out.reserve(out.size() + project.applied_runs.size() * 160);
  auto member = [&out](std::string_view name, uint64_t value, bool last) {
    // Two spaces for each level: members of the project at two, run ids at four, the members of a
    // run at six.
    out += "      \"";
    out += name;
    out += "\": ";
    // The largest uint64_t has 20 digits, so the conversion cannot run out of room and its error
    // code needs no check.
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof(digits), value).ptr;
    out.append(digits, end);
    out += last ? "\n" : ",\n";
  };
  out += '{';
  bool first = true;
  for (const auto& [run_id, delta] : project.applied_runs) {
    out += first ? "\n    " : ",\n    ";
    first = false;
    // The id goes through the JSON writer so that quoting and escaping are not done by hand.
    oxv::json::append_compact(out, oxv::Json(run_id));
    out += ": {\n";
    member("tokens", delta.tokens, false);
    member("cost_micros", delta.cost_micros, false);
    member("wall_time_ms", delta.wall_time_ms, false);
    member("storage_bytes", delta.storage_bytes, true);
    out += "    }";
  }
  out += "\n  }\n}";
  return out;
}

// Written as a whole new file that replaces the old one: a crash in the middle of an in-place write would
// leave a file that no longer parses, and every later run of the project would be refused.
std::optional<std::string> persist_project(const std::filesystem::path& path, const PersistedProject& project) {
  if (!path.has_parent_path()) return std::string("quota path has no parent");
  std::string bytes;
  try {
    bytes = quota_state_text(project);
  } catch (const std::exception& e) {
    return fmt::format("failed to encode quota state: {}", e.what());
  }
  // The content is synced before the rename, the folder not: a power loss may bring back the state before
  // the last write, never a torn one.
  auto written = oxv::fs::write_atomic(path, bytes, {.create_parents = true, .sync_folder = false});
  // An empty result means success; otherwise the caller gets the text of the failure.
  if (written) return std::nullopt;
  if (written.error().stage == oxv::fs::WriteStage::create_dir) {
    return fmt::format("failed to create quota directory: {}", written.error().cause);
  }
  return fmt::format("failed to write quota state: {}", written.error().cause);
}

}  // namespace

QuotaStore::QuotaStore() = default;

QuotaStore::QuotaStore(std::filesystem::path root) : root_(std::move(root)) {}

// Without a root of its own the store asks for the office root at each call. The table is keyed by
// the full path, so states under different roots stay apart.
std::filesystem::path QuotaStore::root() const { return root_ ? *root_ : office_store::office_root(); }

std::filesystem::path QuotaStore::state_path(std::string_view project_id) const {
  // The id becomes a file name unchecked here, so callers validate it first, as preflight and
  // record_usage do.
  return root() / "quota" / (std::string(project_id) + ".json");
}

oxv::Result<QuotaPreflight> QuotaStore::preflight(std::string_view project_id, const QuotaLimits& limits,
                                                  const RunUsageDelta& reserve) {
  OXV_TRY_VOID(run_records::audit::validate_path_component(project_id, "project_id"));
  const std::filesystem::path path = state_path(project_id);
  ProjectQuota current;
  bool known = false;
  {
    OXV_TRY(auto table, table_.lock());
    if (auto it = table->find(path); it != table->end()) {
      current = it->second.quota;
      known = true;
    }
  }
  if (!known) {
    // Read outside the lock, so one slow disk does not hold up the runs of every other project.
    OXV_TRY(auto loaded, load_project(path, project_id));
    // With no file, nothing enters the table and the next preflight looks at the disk again;
    // record_usage is what creates the entry. When there is one, a run may have been recorded
    // since the read, and replacing the newer entry with the loaded state would lose that run.
    if (loaded) {
      OXV_TRY(auto table, table_.lock());
      // An entry that appeared meanwhile stays and is used.
      current = table->try_emplace(path, std::move(*loaded)).first->second.quota;
    }
  }
  QuotaPreflight out;
  out.current = current;
  out.projected = {quota_add(current.tokens, reserve.tokens), quota_add(current.cost_micros, reserve.cost_micros),
                   quota_add(current.wall_time_ms, reserve.wall_time_ms),
                   quota_add(current.storage_bytes, reserve.storage_bytes), current.updated_at_ms};
  // A limit of 0 means no limit, and reaching a limit exactly is allowed. With 900 tokens used and
  // a limit of 1000, a reserve of 100 passes and 101 is refused.
  const std::pair<QuotaViolation, bool> checks[] = {
      {QuotaViolation::Tokens, limits.tokens != 0 && out.projected.tokens > limits.tokens},
      {QuotaViolation::Cost, limits.cost_micros != 0 && out.projected.cost_micros > limits.cost_micros},
      {QuotaViolation::WallTime, limits.wall_time_ms != 0 && out.projected.wall_time_ms > limits.wall_time_ms},
      {QuotaViolation::Storage, limits.storage_bytes != 0 && out.projected.storage_bytes > limits.storage_bytes}};
  // When several limits are passed, the first in the order above is the one reported.
  for (const auto& [violation, exceeded] : checks) {
    if (exceeded) {
      out.violation = violation;
      break;
    }
  }
  out.allowed = !out.violation;
  return out;
}

oxv::Result<ProjectQuota> QuotaStore::record_usage(std::string_view project_id, std::string_view run_id,
                                                   const RunUsageDelta& delta) {
  OXV_TRY_VOID(run_records::audit::validate_path_component(project_id, "project_id"));
  OXV_TRY_VOID(run_records::audit::validate_path_component(run_id, "run_id"));
  const std::filesystem::path path = state_path(project_id);
  // Held across the load and the write, so two runs of one project never write over each other.
  OXV_TRY(auto table, table_.lock());
  auto it = table->find(path);
  if (it == table->end()) {
    // A failed load returns before anything is added to the table, so an unreadable state is
    // neither replaced nor counted on top of, and the next call tries the file again.
    OXV_TRY(auto loaded, load_project(path, project_id));
    PersistedProject fresh;
    fresh.project_id = std::string(project_id);
    it = table->emplace(path, loaded ? std::move(*loaded) : std::move(fresh)).first;
  }
  PersistedProject& project = it->second;
  // Recording a run again changes nothing and returns the present totals: a run of 50 tokens
  // reported twice adds 50, even after a restart if the file holds its id.
  if (project.applied_runs.contains(std::string(run_id))) return project.quota;
  project.quota.tokens = quota_add(project.quota.tokens, delta.tokens);
  project.quota.cost_micros = quota_add(project.quota.cost_micros, delta.cost_micros);
  project.quota.wall_time_ms = quota_add(project.quota.wall_time_ms, delta.wall_time_ms);
  project.quota.storage_bytes = quota_add(project.quota.storage_bytes, delta.storage_bytes);
  project.quota.updated_at_ms = oxv::clock::now_ms();
  project.applied_runs.emplace(std::string(run_id), delta);
  // A failed write is logged, not returned. The totals in memory keep the run, and as the file is
  // written whole, the next successful write for this project includes it.
  if (auto failure = persist_project(path, project)) {
    std::fprintf(stderr, "[quota] failed to persist %.*s: %s\n", static_cast<int>(project_id.size()),
                 project_id.data(), failure->c_str());
  }
  return project.quota;
}

std::shared_ptr<QuotaStore> shared_quota_store() {
  // One store for the process, so its users share one table and one lock; separate stores on the
  // same root could overwrite each other's files.
  static const std::shared_ptr<QuotaStore> store = std::make_shared<QuotaStore>();
  return store;
}

namespace {

// An unlimited budget gives no amount to project, so it reserves 0 and only the usage so far is
// held against the limit.
uint64_t quota_reserve(uint64_t budget) { return budget == kUnlimitedBudget ? 0 : budget; }

class StoreRunQuota final : public RunQuota {
 public:
  StoreRunQuota(std::shared_ptr<QuotaStore> store, QuotaLimits limits) : store_(std::move(store)), limits_(limits) {}

  agent::QuotaPreflight preflight(const std::string& project_id, const agent_records::run::BudgetGrant& budget) override {
    // Storage is 0 here and in record_usage below, so runs going through this adapter never move
    // the storage total.
    const RunUsageDelta reserve{quota_reserve(budget.token_budget), quota_reserve(budget.cost_budget_micros),
                                quota_reserve(budget.wall_time_budget_ms), 0};
    agent::QuotaPreflight out;
    auto checked = store_->preflight(project_id, limits_, reserve);
    // A state that cannot be checked is reported apart from a used-up quota. In the second branch
    // the violation is present, because allowed is set to false only together with one.
    if (!checked) {
      out.kind = agent::QuotaPreflight::Kind::unavailable;
      out.error = checked.error();
    } else if (!checked->allowed) {
      out.kind = agent::QuotaPreflight::Kind::exhausted;
      out.quota_name = std::string(display_name(*checked->violation));
      out.details = checked->to_json();
    }
    return out;
  }

  oxv::Status record_usage(const std::string& project_id, const std::string& run_id,
                           const agent_records::run::RunUsage& usage) override {
    // The new totals are dropped. An error comes from a bad id, the lock or loading the state, not
    // from a failed write.
    OXV_TRY_VOID(store_->record_usage(project_id, run_id, {usage.tokens, usage.cost_micros, usage.wall_time_ms, 0}));
    return {};
  }

 private:
  std::shared_ptr<QuotaStore> store_;
  QuotaLimits limits_;
};

}  // namespace

std::shared_ptr<RunQuota> run_quota(std::shared_ptr<QuotaStore> store, QuotaLimits limits) {
  return std::make_shared<StoreRunQuota>(std::move(store), limits);
}

}  // namespace agent::quota
