/*
 * Measures a run's spending against its three limits. Tokens and cost are added by the caller,
 * while wall time is derived from a clock reading taken at construction. Both verdict methods
 * first take a snapshot, which refreshes wall_time_ms, then compare it with the limits. The
 * largest value doubles as the marker for no limit, so the comparisons test for it first.
 */
#include "agent/run/budget.h"

#include "common/clock.h"

namespace agent {
namespace {

// Testing the room left avoids the wrap that a + b could suffer: with a = max - 5 and b = 10, b
// exceeds the 5 left and the result stays at max. A wrapped sum would make a spent budget look
// nearly unused.
uint64_t budget_sat_add(uint64_t a, uint64_t b) { return b > kUnlimitedBudget - a ? kUnlimitedBudget : a + b; }

oxv::Json budget_component(uint64_t value) { return value == kUnlimitedBudget ? oxv::Json(nullptr) : oxv::Json(value); }

}  // namespace

// started_ns_ is read through clock_, so clock_ must stay declared before it in the class.
RunBudgetTracker::RunBudgetTracker(const std::optional<agent_records::run::BudgetGrant>& budget, Clock clock)
    : clock_(clock ? clock : &oxv::clock::monotonic_ns), started_ns_(clock_()) {
  if (budget) {
    token_budget = budget->token_budget;
    cost_budget_micros = budget->cost_budget_micros;
    wall_time_budget_ms = budget->wall_time_budget_ms;
  }
}

void RunBudgetTracker::add_tokens(uint64_t tokens) { tokens_used = budget_sat_add(tokens_used, tokens); }

void RunBudgetTracker::add_cost(uint64_t cost_micros) { cost_micros_used = budget_sat_add(cost_micros_used, cost_micros); }

uint64_t RunBudgetTracker::elapsed_ms() const {
  const uint64_t now = clock_();
  // A reading at or before the start gives 0 instead of an unsigned wrap. The division truncates:
  // 1,999,999 ns count as 1 ms.
  return now > started_ns_ ? (now - started_ns_) / 1'000'000 : 0;
}

bool RunBudgetTracker::wall_time_exhausted() const {
  return wall_time_budget_ms != kUnlimitedBudget && elapsed_ms() >= wall_time_budget_ms;
}

agent_records::run::RunUsage RunBudgetTracker::usage_snapshot() {
  wall_time_ms = elapsed_ms();
  return {tokens_used, cost_micros_used, wall_time_ms};
}

BudgetVerdict RunBudgetTracker::check() {
  const agent_records::run::RunUsage usage = usage_snapshot();
  if (wall_time_budget_ms != kUnlimitedBudget && usage.wall_time_ms >= wall_time_budget_ms) return BudgetVerdict::wall_time_exhausted;
  if (token_budget != kUnlimitedBudget && usage.tokens >= token_budget) return BudgetVerdict::token_exhausted;
  if (cost_budget_micros != kUnlimitedBudget && usage.cost_micros >= cost_budget_micros) return BudgetVerdict::cost_exhausted;
  return BudgetVerdict::within_budget;
}

BudgetVerdict RunBudgetTracker::post_reply_verdict() {
  // With a token budget of 1000 and 1000 used, this passes where check() reports token_exhausted;
  // 1001 fails both.
  const agent_records::run::RunUsage usage = usage_snapshot();
  if (wall_time_budget_ms != kUnlimitedBudget && usage.wall_time_ms > wall_time_budget_ms) return BudgetVerdict::wall_time_exhausted;
  if (token_budget != kUnlimitedBudget && usage.tokens > token_budget) return BudgetVerdict::token_exhausted;
  if (cost_budget_micros != kUnlimitedBudget && usage.cost_micros > cost_budget_micros) return BudgetVerdict::cost_exhausted;
  return BudgetVerdict::within_budget;
}

oxv::Json RunBudgetTracker::budget_json() const {
  oxv::Json out = oxv::Json::object();
  out["tokens"] = budget_component(token_budget);
  out["cost_micros"] = budget_component(cost_budget_micros);
  out["wall_time_ms"] = budget_component(wall_time_budget_ms);
  return out;
}

}  // namespace agent
