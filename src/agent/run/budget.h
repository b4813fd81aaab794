// The budget bookkeeping of one agent run: what the run may spend (tokens, cost in micro-units, wall
// time in milliseconds) and what it has spent, with the two checks the loop makes: the reached-budget
// check before each step and tool call (a budget is spent when its use equals or exceeds it) and the
// check after a model reply (only use beyond the budget stops the run there). The run loop owns one.
#pragma once
#include <cstdint>
#include <limits>
#include <optional>

#include "agent/run/loop_messages.h"
#include "agent_records/run_spec.h"

namespace agent {

inline constexpr uint64_t kUnlimitedBudget = std::numeric_limits<uint64_t>::max();

class RunBudgetTracker {
 public:
  // Nanoseconds of a monotonic clock; tests give their own.
  using Clock = uint64_t (*)();

  // Without a budget every component is unlimited; with one the components are taken as they are (a
  // caller that means "unlimited" passes the largest value).
  explicit RunBudgetTracker(const std::optional<agent_records::run::BudgetGrant>& budget, Clock clock = nullptr);

  uint64_t token_budget = kUnlimitedBudget;
  uint64_t cost_budget_micros = kUnlimitedBudget;
  uint64_t wall_time_budget_ms = kUnlimitedBudget;
  uint64_t tokens_used = 0;
  uint64_t cost_micros_used = 0;
  uint64_t wall_time_ms = 0;

  // Saturating.
  void add_tokens(uint64_t tokens);
  void add_cost(uint64_t cost_micros);

  // Whole milliseconds since the tracker was made.
  uint64_t elapsed_ms() const;
  // A wall-time budget is set and the elapsed time has reached it.
  bool wall_time_exhausted() const;
  // Updates wall_time_ms, then copies the three counters.
  agent_records::run::RunUsage usage_snapshot();
  // Wall time, then tokens, then cost, each spent at equality.
  BudgetVerdict check();
  // The same order, each spent only when strictly exceeded.
  BudgetVerdict post_reply_verdict();
  // {"tokens","cost_micros","wall_time_ms"} budgets; an unlimited component is null.
  oxv::Json budget_json() const;

 private:
  Clock clock_;
  uint64_t started_ns_;
};

}  // namespace agent
