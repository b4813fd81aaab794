// The IPC commands that reach the run registry: steer and cancel runs, read a run's status and result,
// list the running runs, and list, read and cancel the child runs of a parent. The start-up routine adds
// them to the dispatcher; they use the registry registered as shared state.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "agent/run/run_registry.h"
#include "main/dispatch.h"

namespace main_app {

// What the commands call in services registered at start-up. A hook that is not set is skipped (its
// service does not exist in this build).
struct AgentRunServices {
  // Asks every supervised process task of one run to stop.
  std::function<void(const std::string& run_id)> cancel_process_tasks_for_run;
};

// The registry is registered under this type.
using SharedRunRegistry = std::shared_ptr<agent::run::RunRegistry>;

// The registered registry ("state not managed for field `runs` on command `<cmd>`" without one).
oxv::Result<agent::run::RunRegistry*> agent_run_registry(const CommandCall& call);

void add_agent_run_commands(std::map<std::string, CommandBody, std::less<>>& bodies, AgentRunServices services = {});

// The process tasks of the run and of each of its descendants, in subtree order.
void cancel_run_subtree_processes(const AgentRunServices& services, const agent::run::RunRegistry& runs,
                                  const std::string& run_id);

// The quit's step for agent runs: cancels every running run, so that each tool stops the processes it
// started, and waits up to `limit` until no run is running any more. Returns how many it cancelled.
uint64_t stop_agent_runs(agent::run::RunRegistry& runs, std::chrono::milliseconds limit);

}  // namespace main_app
