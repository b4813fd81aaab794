#include "agent/run/run_registry.h"

#include <algorithm>
#include <deque>
#include <filesystem>
#include <limits>
#include <map>
#include <set>
#include <unordered_set>

#include <fmt/format.h>

#include "common/clock.h"
#include "common/fs.h"
#include "common/text.h"

namespace agent::run {
// Named rather than anonymous: RunRegistry::Tables holds these.
namespace registry_detail {

struct RunEntry {
  agent_records::run::RunSpec spec;
  agent_records::run::RunLineage lineage;
  agent_records::run::RunStatus status = agent_records::run::RunStatus::running;
  uint64_t started_at_ms = 0;
  std::optional<uint64_t> finished_at_ms;
  std::optional<uint64_t> finish_seq;
  uint32_t step = 0;
  uint32_t max_steps = 0;
  std::optional<uint32_t> steps_used;
  agent_records::run::RunUsage usage;
  agent_records::run::RunUsage child_usage;
  agent_records::run::BudgetGrant reserved_budget;
  agent_records::CancelToken cancel;
  std::optional<std::string> cancellation_reason;
  std::optional<std::string> error;
  std::optional<std::string> reply;
  std::optional<std::string> stopped_reason;
  std::optional<std::string> completion_state;
  std::optional<AgentOutcome> outcome;
  std::vector<std::string> result_artifact_ids;
  std::optional<std::string> task_id;
  std::deque<agent_records::run::SteerMessage> steer_queue;
  std::optional<uint32_t> max_parallel_runs;

  bool running() const { return status == agent_records::run::RunStatus::running; }
  agent_records::run::RunUsage total_usage() const { return agent_records::run::saturating_add(usage, child_usage); }
};

using RegistryRuns = std::map<std::string, RunEntry, std::less<>>;
using RegistryChildren = std::map<std::string, std::vector<std::string>, std::less<>>;

}  // namespace registry_detail

namespace {

using registry_detail::RegistryChildren;
using registry_detail::RunEntry;
using registry_detail::RegistryRuns;

uint64_t registry_sat_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}
uint64_t registry_floor_sub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

agent_records::run::BudgetGrant registry_add_budget(const agent_records::run::BudgetGrant& a, const agent_records::run::BudgetGrant& b) {
  return {registry_sat_add(a.token_budget, b.token_budget), registry_sat_add(a.cost_budget_micros, b.cost_budget_micros),
          registry_sat_add(a.wall_time_budget_ms, b.wall_time_budget_ms)};
}

agent_records::run::BudgetGrant registry_sub_budget(const agent_records::run::BudgetGrant& a, const agent_records::run::BudgetGrant& b) {
  return {registry_floor_sub(a.token_budget, b.token_budget),
          registry_floor_sub(a.cost_budget_micros, b.cost_budget_micros),
          registry_floor_sub(a.wall_time_budget_ms, b.wall_time_budget_ms)};
}

agent_records::run::BudgetGrant registry_remaining_of(const RunEntry& entry) {
  const agent_records::run::RunUsage total = entry.total_usage();
  const agent_records::run::BudgetGrant after_usage = registry_sub_budget(entry.spec.budget, {total.tokens, total.cost_micros, total.wall_time_ms});
  return registry_sub_budget(after_usage, entry.reserved_budget);
}

// The scopes trimmed, made canonical (they must exist), sorted component by component, without repeats.
oxv::Status registry_normalize_scopes(std::vector<std::string>& scopes) {
  std::vector<std::filesystem::path> paths;
  paths.reserve(scopes.size());
  for (const std::string& scope : scopes) {
    const std::string_view trimmed = oxv::text::trim(scope);
    if (trimmed.empty()) return oxv::fail("agent_file_scope_empty");
    auto canonical = oxv::fs::canonical(std::filesystem::path(trimmed));
    if (!canonical) return oxv::fail(fmt::format("agent_file_scope_not_canonicalizable:{}:{}", trimmed, canonical.error()));
    paths.push_back(std::move(*canonical));
  }
  std::stable_sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  scopes.clear();
  for (const auto& path : paths) scopes.push_back(oxv::text::to_valid_utf8(path.native()));
  return {};
}

bool registry_within_any(const std::string& scope, const std::vector<std::string>& ceiling) {
  return std::any_of(ceiling.begin(), ceiling.end(), [&](const std::string& root) {
    return oxv::fs::is_within(std::filesystem::path(scope), std::filesystem::path(root));
  });
}

bool registry_subset(const std::vector<std::string>& wanted, const std::vector<std::string>& allowed) {
  return std::all_of(wanted.begin(), wanted.end(), [&](const std::string& item) {
    return std::find(allowed.begin(), allowed.end(), item) != allowed.end();
  });
}

std::optional<std::string> registry_parallel_refusal(const RegistryRuns& runs, const std::optional<std::string>& project,
                                                     std::optional<uint32_t> limit) {
  if (!project || !limit || *limit == 0) return std::nullopt;
  const auto count = std::count_if(runs.begin(), runs.end(), [&](const auto& item) {
    return item.second.running() && item.second.spec.scope.project_id == project;
  });
  if (static_cast<uint64_t>(count) >= *limit) return fmt::format("agent_project_parallel_limit:{}", *limit);
  return std::nullopt;
}

agent_records::run::RunState registry_state_of(const std::string& id, const RunEntry& e) {
  agent_records::run::RunState s;
  s.run_id = id;
  s.spec = e.spec;
  s.lineage = e.lineage;
  s.status = e.status;
  s.usage = e.total_usage();
  s.reserved_budget = e.reserved_budget;
  s.step = e.step;
  s.max_steps = e.max_steps;
  s.started_at_ms = e.started_at_ms;
  s.finished_at_ms = e.finished_at_ms;
  s.cancel_requested = e.cancel.is_cancelled();
  s.cancellation_reason = e.cancellation_reason;
  s.error = e.error;
  s.reply = e.reply;
  s.steps_used = e.steps_used;
  s.stopped_reason = e.stopped_reason;
  s.completion_state = e.completion_state;
  s.result_artifact_ids = e.result_artifact_ids;
  return s;
}

agent_records::run::RunStatusView registry_status_of(const std::string& id, const RunEntry& e) {
  return agent_records::run::RunStatusView{id,          e.spec.scope.session_id, e.spec.scope.project_id, e.status,
                       e.step,      e.max_steps,             e.started_at_ms,           e.finished_at_ms,
                       e.cancel.is_cancelled(), e.error};
}

agent_records::run::ChildResult registry_child_result_of(const std::string& id, const RunEntry& e) {
  agent_records::run::ChildResult r;
  r.run_id = id;
  r.agent_id = e.spec.package.agent_id;
  if (e.status == agent_records::run::RunStatus::failed) {
    r.disposition = agent_records::run::ChildDisposition::failed;
  } else if (e.cancellation_reason || e.stopped_reason == stop_reason_name(StopReason::cancelled)) {
    r.disposition = agent_records::run::ChildDisposition::cancelled;
  } else {
    r.disposition = agent_records::run::ChildDisposition::finished;
  }
  r.status = e.status;
  if (e.reply) {
    const std::string_view head = oxv::text::first_chars(*e.reply, agent_records::run::kChildReplyLimit);
    r.reply = head.size() == e.reply->size() ? *e.reply : std::string(head) + "…";
  }
  r.error = e.error;
  r.cancellation_reason = e.cancellation_reason;
  r.steps_used = e.steps_used.value_or(0);
  r.stopped_reason = e.stopped_reason;
  r.completion_state = e.completion_state;
  r.usage = e.total_usage();
  r.artifact_ids = e.result_artifact_ids;
  return r;
}

// Sets the flags of the given running runs ("cancel_requested") and of every running run below them
// ("parent_cancelled"); finished runs keep theirs, but their children are still visited.
void registry_cancel_subtree(RegistryRuns& runs, const RegistryChildren& children, const std::vector<std::string>& ids) {
  const std::set<std::string, std::less<>> requested(ids.begin(), ids.end());
  std::vector<std::string> stack(ids.begin(), ids.end());
  std::set<std::string, std::less<>> visited;
  while (!stack.empty()) {
    std::string id = std::move(stack.back());
    stack.pop_back();
    if (!visited.insert(id).second) continue;
    if (auto kids = children.find(id); kids != children.end()) stack.insert(stack.end(), kids->second.begin(), kids->second.end());
    auto it = runs.find(id);
    if (it == runs.end() || !it->second.running()) continue;
    it->second.cancel.cancel();
    it->second.cancellation_reason = requested.contains(id) ? "cancel_requested" : "parent_cancelled";
  }
}

// Drops finished leaves, first finished first, while more than the kept number of runs are finished.
void registry_evict(RegistryRuns& runs, RegistryChildren& children) {
  for (;;) {
    const auto finished = std::count_if(runs.begin(), runs.end(), [](const auto& item) { return !item.second.running(); });
    if (static_cast<size_t>(finished) <= kFinishedRunsKept) return;
    RegistryRuns::iterator victim = runs.end();
    for (auto it = runs.begin(); it != runs.end(); ++it) {
      if (it->second.running()) continue;
      if (auto kids = children.find(it->first); kids != children.end() && !kids->second.empty()) continue;
      if (victim == runs.end() || it->second.finish_seq.value_or(0) < victim->second.finish_seq.value_or(0)) victim = it;
    }
    if (victim == runs.end()) return;
    const std::string id = victim->first;
    const auto parent = victim->second.lineage.parent_run_id;
    runs.erase(victim);
    children.erase(id);
    if (parent) {
      if (auto list = children.find(*parent); list != children.end()) {
        std::erase(list->second, id);
        if (list->second.empty()) children.erase(list);
      }
    }
  }
}

struct RunningSets {
  std::set<std::string, std::less<>> projects;
  std::set<std::string, std::less<>> sessions;
};

// Kept for the whole process (never destroyed), so a registry that ends during exit can still leave it.
oxv::Mutex<std::map<uint64_t, RunningSets>>& registry_running_index() {
  static auto* index = new oxv::Mutex<std::map<uint64_t, RunningSets>>("running index");
  return *index;
}

uint64_t registry_next_registry_id() {
  static std::atomic<uint64_t> counter{1};
  return counter.fetch_add(1);
}

bool registry_running_anywhere(std::string_view id, bool project) {
  const std::string_view trimmed = oxv::text::trim(id);
  if (trimmed.empty()) return false;
  auto index = registry_running_index().lock_ignoring_poison();
  return std::any_of(index->begin(), index->end(), [&](const auto& item) {
    const auto& set = project ? item.second.projects : item.second.sessions;
    return set.find(trimmed) != set.end();
  });
}

}  // namespace

struct RunRegistry::Tables {
  RegistryRuns runs;
  RegistryChildren children;
};

namespace {

// The entry of a run, only while it is listed among the children of that parent.
const RegistryRuns::value_type* registry_listed_child(const RegistryRuns& runs, const RegistryChildren& children,
                                                      const std::string& parent_run_id,
                                                      const std::string& child_run_id) {
  auto kids = children.find(parent_run_id);
  if (kids == children.end() ||
      std::find(kids->second.begin(), kids->second.end(), child_run_id) == kids->second.end()) {
    return nullptr;
  }
  auto it = runs.find(child_run_id);
  return it == runs.end() ? nullptr : &*it;
}

}  // namespace

oxv::Result<std::string> normalize_steer_content(std::string_view content) {
  const std::string_view trimmed = oxv::text::trim(content);
  if (trimmed.empty()) return oxv::fail("steer_content_empty");
  if (oxv::text::char_count(trimmed) > kSteerContentLimit) {
    return oxv::fail(fmt::format("steer_content_too_long:{}", kSteerContentLimit));
  }
  return std::string(trimmed);
}

RunRegistry::RunRegistry(std::shared_ptr<ActiveRunsObserver> power_guard)
    : registry_id_(registry_next_registry_id()),
      power_guard_(std::move(power_guard)),
      tables_(std::make_unique<oxv::Mutex<Tables>>("run registry")) {}

RunRegistry::~RunRegistry() {
  auto index = registry_running_index().lock_ignoring_poison();
  index->erase(registry_id_);
}

std::string RunRegistry::next_id(std::string_view prefix) {
  const uint64_t n = id_counter_.fetch_add(1);
  return fmt::format("{}_{}_{}", prefix, oxv::clock::now_ms(), n);
}

size_t RunRegistry::refresh_running_index(const Tables& tables) const {
  RunningSets sets;
  size_t running = 0;
  for (const auto& [id, e] : tables.runs) {
    if (!e.running()) continue;
    ++running;
    for (const auto& [value, set] : {std::pair{&e.spec.scope.project_id, &sets.projects},
                                     std::pair{&e.spec.scope.session_id, &sets.sessions}}) {
      if (!value->has_value()) continue;
      const std::string_view trimmed = oxv::text::trim(**value);
      if (!trimmed.empty()) set->emplace(trimmed);
    }
  }
  auto index = registry_running_index().lock_ignoring_poison();
  if (sets.projects.empty() && sets.sessions.empty()) {
    index->erase(registry_id_);
  } else {
    (*index)[registry_id_] = std::move(sets);
  }
  return running;
}

void RunRegistry::notify_power_guard(size_t running) const {
  if (power_guard_) power_guard_->sync_active_runs(running);
}

oxv::Result<RunTicket> RunRegistry::try_begin_root(agent_records::run::RunSpec spec, std::optional<uint32_t> max_parallel_runs) {
  OXV_TRY_VOID(registry_normalize_scopes(spec.grants.file_scopes));
  spec.max_delegation_depth = std::clamp<uint8_t>(spec.max_delegation_depth, 1, kMaxDelegationDepth);
  RunTicket ticket{next_id("run"), agent_records::CancelToken()};
  size_t running = 0;
  {
    auto tables = tables_->lock_ignoring_poison();
    auto& runs = tables->runs;
    if (spec.scope.session_id) {
      for (const auto& [id, e] : runs) {
        if (e.running() && !e.lineage.parent_run_id && e.spec.scope.session_id == spec.scope.session_id) {
          return oxv::fail("agent_run_already_active");
        }
      }
    }
    if (auto refusal = registry_parallel_refusal(runs, spec.scope.project_id, max_parallel_runs)) {
      return oxv::fail(std::move(*refusal));
    }
    RunEntry entry;
    entry.lineage = agent_records::run::RunLineage{ticket.run_id, std::nullopt, 0};
    entry.started_at_ms = oxv::clock::now_ms();
    entry.max_steps = spec.max_steps;
    entry.cancel = ticket.cancel;
    if (max_parallel_runs && *max_parallel_runs > 0) entry.max_parallel_runs = max_parallel_runs;
    entry.spec = std::move(spec);
    runs.emplace(ticket.run_id, std::move(entry));
    running = refresh_running_index(*tables);
  }
  notify_power_guard(running);
  return ticket;
}

oxv::Result<RunTicket> RunRegistry::try_begin_child(const std::string& parent_run_id, agent_records::run::RunSpec spec,
                                                    std::optional<agent_records::run::RunGrants> requested_grants) {
  OXV_TRY_VOID(registry_normalize_scopes(spec.grants.file_scopes));
  RunTicket ticket{next_id("run"), agent_records::CancelToken()};
  size_t running = 0;
  {
    auto tables = tables_->lock_ignoring_poison();
    auto& runs = tables->runs;
    auto parent_it = runs.find(parent_run_id);
    if (parent_it == runs.end()) return oxv::fail("agent_parent_run_not_found");
    RunEntry& parent = parent_it->second;
    if (!parent.running() || parent.cancel.is_cancelled()) return oxv::fail("agent_parent_run_not_running");
    if (!parent.spec.scope.project_id) return oxv::fail("agent_parent_project_required");
    if (spec.scope.project_id != parent.spec.scope.project_id) return oxv::fail("agent_child_project_mismatch");
    if (spec.scope.lock_digest != parent.spec.scope.lock_digest) return oxv::fail("agent_child_lock_snapshot_mismatch");
    if (spec.scope.model_catalog_version != parent.spec.scope.model_catalog_version) {
      return oxv::fail("agent_child_model_catalog_snapshot_mismatch");
    }
    // The child's agent may not appear anywhere on the way up to the root: no agent delegates to itself,
    // directly or through others.
    std::optional<std::string> ancestor = parent_run_id;
    for (size_t hops = 0; ancestor && hops <= runs.size(); ++hops) {
      auto it = runs.find(*ancestor);
      if (it == runs.end()) break;
      if (it->second.spec.package.agent_id == spec.package.agent_id) return oxv::fail("agent_self_delegation_denied");
      ancestor = it->second.lineage.parent_run_id;
    }
    const uint8_t depth = parent.lineage.depth == 255 ? 255 : parent.lineage.depth + 1;
    if (depth > kMaxDelegationDepth) return oxv::fail(fmt::format("agent_delegation_depth_limit:{}", kMaxDelegationDepth));
    if (depth > parent.spec.max_delegation_depth) {
      return oxv::fail(fmt::format("agent_delegation_depth_limit:{}", parent.spec.max_delegation_depth));
    }
    agent_records::run::RunGrants ceiling = requested_grants ? std::move(*requested_grants) : parent.spec.grants;
    OXV_TRY_VOID(registry_normalize_scopes(ceiling.file_scopes));
    const bool within = registry_subset(spec.grants.granted_tools, ceiling.granted_tools) &&
                        registry_subset(spec.grants.granted_permissions, ceiling.granted_permissions) &&
                        std::all_of(spec.grants.file_scopes.begin(), spec.grants.file_scopes.end(),
                                    [&](const std::string& scope) { return registry_within_any(scope, ceiling.file_scopes); });
    if (!within) return oxv::fail("agent_child_grant_escalation");
    if (auto refusal = registry_parallel_refusal(runs, parent.spec.scope.project_id, parent.max_parallel_runs)) {
      return oxv::fail(std::move(*refusal));
    }
    const agent_records::run::BudgetGrant remaining = registry_remaining_of(parent);
    if (spec.budget.token_budget > remaining.token_budget || spec.budget.cost_budget_micros > remaining.cost_budget_micros ||
        spec.budget.wall_time_budget_ms > remaining.wall_time_budget_ms) {
      return oxv::fail("agent_parent_budget_exhausted");
    }
    parent.reserved_budget = registry_add_budget(parent.reserved_budget, spec.budget);

    RunEntry entry;
    entry.lineage = agent_records::run::RunLineage{parent.lineage.root_run_id, parent_run_id, depth};
    entry.started_at_ms = oxv::clock::now_ms();
    entry.max_steps = spec.max_steps;
    entry.cancel = ticket.cancel;
    entry.max_parallel_runs = parent.max_parallel_runs;
    entry.spec = std::move(spec);
    runs.emplace(ticket.run_id, std::move(entry));
    tables->children[parent_run_id].push_back(ticket.run_id);
    running = refresh_running_index(*tables);
  }
  notify_power_guard(running);
  return ticket;
}

void RunRegistry::finish_with_usage(const std::string& run_id, RunResult result, agent_records::run::RunUsage usage) {
  finish(run_id, std::move(result), usage);
}

void RunRegistry::finish(const std::string& run_id, RunResult result, agent_records::run::RunUsage usage) {
  const uint64_t seq = finish_seq_.fetch_add(1);
  size_t running = 0;
  {
    auto tables = tables_->lock_ignoring_poison();
    auto& runs = tables->runs;
    auto it = runs.find(run_id);
    if (it != runs.end() && it->second.running()) {
      RunEntry& e = it->second;
      e.usage = agent_records::run::per_dimension_max(e.usage, usage);
      e.finished_at_ms = oxv::clock::now_ms();
      e.finish_seq = seq;
      if (!result) {
        e.status = agent_records::run::RunStatus::failed;
        e.error = std::move(result).error();
      } else {
        e.status = agent_records::run::RunStatus::finished;
        e.stopped_reason = std::string(stop_reason_name(result->stopped_reason));
        e.completion_state = std::string(completion_state_name(result->completion_state));
        e.reply = result->reply;
        e.steps_used = result->steps_used;
        e.outcome = std::move(*result);
      }
      if (e.lineage.parent_run_id) {
        const agent_records::run::RunUsage total = e.total_usage();
        const agent_records::run::BudgetGrant budget = e.spec.budget;
        std::optional<std::string> ancestor = e.lineage.parent_run_id;
        bool first = true;
        for (size_t hops = 0; ancestor && hops <= runs.size(); ++hops) {
          auto up = runs.find(*ancestor);
          if (up == runs.end()) break;
          if (first) up->second.reserved_budget = registry_sub_budget(up->second.reserved_budget, budget);
          first = false;
          up->second.child_usage = agent_records::run::saturating_add(up->second.child_usage, total);
          // A running ancestor carries the usage further when it finishes itself.
          if (up->second.running()) break;
          ancestor = up->second.lineage.parent_run_id;
        }
      }
    }
    registry_evict(runs, tables->children);
    running = refresh_running_index(*tables);
  }
  notify_power_guard(running);
}

void RunRegistry::note_usage(const std::string& run_id, agent_records::run::RunUsage usage) {
  auto tables = tables_->lock_ignoring_poison();
  auto it = tables->runs.find(run_id);
  if (it != tables->runs.end() && it->second.running()) it->second.usage = agent_records::run::per_dimension_max(it->second.usage, usage);
}

void RunRegistry::note_step(const std::string& run_id, uint32_t step, uint32_t max_steps) {
  auto tables = tables_->lock_ignoring_poison();
  auto it = tables->runs.find(run_id);
  if (it == tables->runs.end()) return;
  it->second.step = step;
  it->second.max_steps = max_steps;
}

void RunRegistry::attach_task(const std::string& run_id, std::string task_id) {
  auto tables = tables_->lock_ignoring_poison();
  auto it = tables->runs.find(run_id);
  if (it != tables->runs.end()) it->second.task_id = std::move(task_id);
}

void RunRegistry::set_result_artifact_ids(const std::string& run_id, std::vector<std::string> artifact_ids) {
  auto tables = tables_->lock_ignoring_poison();
  auto it = tables->runs.find(run_id);
  if (it != tables->runs.end()) it->second.result_artifact_ids = std::move(artifact_ids);
}

std::optional<agent_records::run::RunUsage> RunRegistry::direct_usage(const std::string& run_id) const {
  auto tables = tables_->lock_ignoring_poison();
  auto it = tables->runs.find(run_id);
  if (it == tables->runs.end()) return std::nullopt;
  return it->second.usage;
}

std::optional<agent_records::run::BudgetGrant> RunRegistry::remaining_budget(const std::string& run_id) const {
  auto tables = tables_->lock_ignoring_poison();
  auto it = tables->runs.find(run_id);
  if (it == tables->runs.end()) return std::nullopt;
  return registry_remaining_of(it->second);
}

oxv::Result<agent_records::run::SteerMessage> RunRegistry::push_steer(const std::string& run_id, std::string_view content) {
  OXV_TRY(std::string text, normalize_steer_content(content));
  agent_records::run::SteerMessage message{next_id("steer"), std::move(text), 0};
  message.created_at_ms = oxv::clock::now_ms();
  auto tables = tables_->lock_ignoring_poison();
  auto it = tables->runs.find(run_id);
  if (it == tables->runs.end()) return oxv::fail("agent_run_not_found");
  RunEntry& e = it->second;
  if (!e.running() || e.cancel.is_cancelled()) return oxv::fail("agent_run_not_running");
  if (e.steer_queue.size() >= kSteerQueueLimit) return oxv::fail(fmt::format("agent_steer_inbox_full:{}", kSteerQueueLimit));
  e.steer_queue.push_back(message);
  return message;
}

oxv::Result<SessionSteer> RunRegistry::push_steer_for_session(std::string_view session_id, std::string_view content) {
  OXV_TRY(std::string text, normalize_steer_content(content));
  const std::string_view session = oxv::text::trim(session_id);
  if (session.empty()) return oxv::fail("session_id_required");
  agent_records::run::SteerMessage message{next_id("steer"), std::move(text), 0};
  message.created_at_ms = oxv::clock::now_ms();
  auto tables = tables_->lock_ignoring_poison();
  for (auto& [id, e] : tables->runs) {
    if (!e.running() || e.lineage.parent_run_id || e.cancel.is_cancelled() || e.spec.scope.session_id != session) continue;
    if (e.steer_queue.size() >= kSteerQueueLimit) {
      return oxv::fail(fmt::format("agent_steer_inbox_full:{}", kSteerQueueLimit));
    }
    e.steer_queue.push_back(message);
    return SessionSteer{id, std::move(message)};
  }
  return oxv::fail("agent_run_not_running");
}

std::vector<agent_records::run::SteerMessage> RunRegistry::drain_steers(const std::string& run_id) {
  auto tables = tables_->lock_ignoring_poison();
  auto it = tables->runs.find(run_id);
  if (it == tables->runs.end() || !it->second.running()) return {};
  std::vector<agent_records::run::SteerMessage> out(std::make_move_iterator(it->second.steer_queue.begin()),
                                std::make_move_iterator(it->second.steer_queue.end()));
  it->second.steer_queue.clear();
  return out;
}

void RunRegistry::cancel(const std::string& run_id) {
  auto tables = tables_->lock_ignoring_poison();
  auto it = tables->runs.find(run_id);
  if (it == tables->runs.end() || !it->second.running()) return;
  registry_cancel_subtree(tables->runs, tables->children, {run_id});
}

void RunRegistry::cancel_session(std::string_view session_id) {
  auto tables = tables_->lock_ignoring_poison();
  std::vector<std::string> ids;
  for (const auto& [id, e] : tables->runs) {
    if (e.running() && e.spec.scope.session_id == session_id) ids.push_back(id);
  }
  registry_cancel_subtree(tables->runs, tables->children, ids);
}

std::optional<agent_records::run::RunState> RunRegistry::state(const std::string& run_id) const {
  auto tables = tables_->lock_ignoring_poison();
  auto it = tables->runs.find(run_id);
  if (it == tables->runs.end()) return std::nullopt;
  return registry_state_of(it->first, it->second);
}

std::optional<agent_records::run::RunStatusView> RunRegistry::status(const std::string& run_id) const {
  auto tables = tables_->lock_ignoring_poison();
  auto it = tables->runs.find(run_id);
  if (it == tables->runs.end()) return std::nullopt;
  return registry_status_of(it->first, it->second);
}

std::vector<agent_records::run::RunStatusView> RunRegistry::running() const {
  std::vector<agent_records::run::RunStatusView> out;
  {
    auto tables = tables_->lock_ignoring_poison();
    for (const auto& [id, e] : tables->runs) {
      if (e.running()) out.push_back(registry_status_of(id, e));
    }
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const agent_records::run::RunStatusView& a, const agent_records::run::RunStatusView& b) { return a.started_at_ms < b.started_at_ms; });
  return out;
}

std::optional<RunResult> RunRegistry::result(const std::string& run_id) const {
  auto tables = tables_->lock_ignoring_poison();
  auto it = tables->runs.find(run_id);
  if (it == tables->runs.end() || it->second.running()) return std::nullopt;
  const RunEntry& e = it->second;
  if (e.status == agent_records::run::RunStatus::failed || !e.outcome) return RunResult(oxv::fail(e.error.value_or("agent run failed")));
  return RunResult(*e.outcome);
}

std::vector<agent_records::run::RunState> RunRegistry::child_list(const std::string& parent_run_id) const {
  auto tables = tables_->lock_ignoring_poison();
  std::vector<agent_records::run::RunState> out;
  auto kids = tables->children.find(parent_run_id);
  if (kids == tables->children.end()) return out;
  for (const auto& id : kids->second) {
    if (auto it = tables->runs.find(id); it != tables->runs.end()) out.push_back(registry_state_of(id, it->second));
  }
  return out;
}

std::optional<agent_records::run::RunState> RunRegistry::child_status(const std::string& parent_run_id,
                                                  const std::string& child_run_id) const {
  auto tables = tables_->lock_ignoring_poison();
  const auto* it = registry_listed_child(tables->runs, tables->children, parent_run_id, child_run_id);
  if (it == nullptr) return std::nullopt;
  return registry_state_of(it->first, it->second);
}

std::optional<agent_records::run::ChildResult> RunRegistry::child_typed_result(const std::string& parent_run_id,
                                                           const std::string& child_run_id) const {
  auto tables = tables_->lock_ignoring_poison();
  const auto* it = registry_listed_child(tables->runs, tables->children, parent_run_id, child_run_id);
  if (it == nullptr) return std::nullopt;
  return registry_child_result_of(it->first, it->second);
}

std::vector<std::string> RunRegistry::subtree_ids(const std::string& run_id) const {
  auto tables = tables_->lock_ignoring_poison();
  std::vector<std::string> out;
  if (!tables->runs.contains(run_id)) return out;
  std::deque<std::string> queue{run_id};
  while (!queue.empty()) {
    out.push_back(std::move(queue.front()));
    queue.pop_front();
    if (auto kids = tables->children.find(out.back()); kids != tables->children.end()) {
      queue.insert(queue.end(), kids->second.begin(), kids->second.end());
    }
  }
  return out;
}

std::optional<std::string> RunRegistry::invariant_violation() const {
  auto tables = tables_->lock_ignoring_poison();
  const auto& runs = tables->runs;
  const auto& children = tables->children;
  std::map<std::string, int, std::less<>> roots_per_session;
  struct ProjectLoad {
    size_t running = 0;
    uint32_t largest_limit = 0;
    bool all_limited = true;
  };
  std::map<std::string, ProjectLoad, std::less<>> projects;
  size_t finished_leaves = 0;
  for (const auto& [id, e] : runs) {
    const bool has_kids = children.contains(id) && !children.at(id).empty();
    if (!e.running() && !has_kids) ++finished_leaves;
    agent_records::run::BudgetGrant held;
    if (auto kids = children.find(id); kids != children.end()) {
      for (const auto& kid : kids->second) {
        auto k = runs.find(kid);
        if (k == runs.end()) return fmt::format("{} lists the unregistered child {}", id, kid);
        if (k->second.lineage.parent_run_id != id) return fmt::format("{} lists {} of another parent", id, kid);
        if (k->second.running()) held = registry_add_budget(held, k->second.spec.budget);
      }
    }
    if (held != e.reserved_budget) return fmt::format("{} reserves other than its running children's budgets", id);
    if (e.reserved_budget.token_budget > e.spec.budget.token_budget ||
        e.reserved_budget.cost_budget_micros > e.spec.budget.cost_budget_micros ||
        e.reserved_budget.wall_time_budget_ms > e.spec.budget.wall_time_budget_ms) {
      return fmt::format("{} reserves more than its budget", id);
    }
    if (e.lineage.parent_run_id) {
      auto list = children.find(*e.lineage.parent_run_id);
      if (list == children.end() || std::find(list->second.begin(), list->second.end(), id) == list->second.end()) {
        return fmt::format("{} is missing from its parent's children", id);
      }
    }
    if (!e.running()) continue;
    if (!e.lineage.parent_run_id && e.spec.scope.session_id && ++roots_per_session[*e.spec.scope.session_id] > 1) {
      return fmt::format("session {} has two running root runs", *e.spec.scope.session_id);
    }
    if (e.spec.scope.project_id) {
      ProjectLoad& load = projects[*e.spec.scope.project_id];
      ++load.running;
      if (e.max_parallel_runs) {
        load.largest_limit = std::max(load.largest_limit, *e.max_parallel_runs);
      } else {
        load.all_limited = false;
      }
    }
  }
  // Every admission kept its project under its own limit, so the runs still running cannot outnumber
  // the largest limit among them.
  for (const auto& [project, load] : projects) {
    if (load.all_limited && load.running > load.largest_limit) {
      return fmt::format("project {} runs {} runs over its limit {}", project, load.running, load.largest_limit);
    }
  }
  if (finished_leaves > kFinishedRunsKept) return fmt::format("{} finished leaves kept", finished_leaves);
  return std::nullopt;
}

bool is_project_running_anywhere(std::string_view project_id) { return registry_running_anywhere(project_id, true); }
bool is_session_running_anywhere(std::string_view session_id) { return registry_running_anywhere(session_id, false); }

}  // namespace agent::run
