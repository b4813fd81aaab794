// The IPC command "agent_subrun_start": the front end starts a child run of another agent under a run
// that is running in a project-owned conversation. The child takes its model, effort, history, references
// and office context from the conversation, is registered and started by the run engine's delegation
// and runs on its own thread; the command replies {"run_id"} at once and stores nothing itself.
#pragma once
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "agent_records/run_spec.h"
#include "main/dispatch.h"

namespace main_app {

// A delegation budget whose 0 fields mean no limit of the child's own: each becomes what the parent has
// left in that field (`parent_remaining`; none: the largest unsigned 64-bit value). The largest value
// itself would be refused as soon as the parent has used anything, as no child may be granted more than
// its parent has left.
agent_records::run::BudgetGrant subrun_budget(const agent_records::run::BudgetGrant& requested,
                                      const std::optional<agent_records::run::BudgetGrant>& parent_remaining);

void add_agent_subrun_command(std::map<std::string, CommandBody, std::less<>>& bodies);

}  // namespace main_app
