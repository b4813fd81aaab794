// The process task registry: every supervised child process the system starts for an agent run or for
// the front end. It hands out task ids ("process_<ms>_<n>"), holds at most 32 active tasks (8 per
// owner), answers a task only to its owner (run, session, project), stops the tasks of a run or an
// owner in bulk, keeps the 32 most recently finished tasks readable, and stops everything at shutdown.
// One process-wide instance (shared_registry) serves the IPC process task commands, the process agent
// tools, the end of a run and the quit sequence.
//
// Locks, always in this order: the start lock, the table lock, a task's state lock, then a buffer or
// input-error lock. Nothing is signalled, waited for or read from a pipe under the table lock.
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "process/task_records.h"

namespace process_task {

struct ProcessTaskEntry;
class RegistryInner;
struct CommandIdentity;

inline constexpr std::size_t kMaxActiveTasks = 32;
inline constexpr std::size_t kMaxActiveTasksPerOwner = 8;
inline constexpr std::size_t kFinishedTasksKept = 32;
inline constexpr std::chrono::seconds kShutdownWait{6};

// What process_input must know of a task before it writes: whether an input would be taken now
// (interactive, running, standard input open), and whether what it reads there may run as code; its
// program and command line, for the card.
struct ProcessInputTarget {
  bool accepts_input = false;
  bool input_is_code = false;
  std::string program;
  std::string command_line;
};

class ProcessTaskRegistry {
 public:
  ProcessTaskRegistry();
  // The last holder's release stops every task (as shutdown does).
  ~ProcessTaskRegistry();
  ProcessTaskRegistry(const ProcessTaskRegistry&) = delete;
  ProcessTaskRegistry& operator=(const ProcessTaskRegistry&) = delete;

  // Validates, launches the child in its own group and starts its supervisor; nothing is left behind
  // when it fails. The program runs from the bytes hashed when it is spawned.
  Expected<ProcessTaskHandle> start(const ProcessTaskOwner& owner, const std::filesystem::path& workspace,
                                    const ProcessStartRequest& request);
  // The start of a program the user approved: the request's program must still resolve to the approved
  // path, and only bytes with the approved digest run ("process_binary_changed" otherwise).
  Expected<ProcessTaskHandle> start(const ProcessTaskOwner& owner, const std::filesystem::path& workspace,
                                    const ProcessStartRequest& request, const CommandIdentity& approved);

  Expected<ProcessTaskStatusView> status(const std::string& task_id, const ProcessTaskOwner& owner) const;
  Expected<ProcessPoll> poll(const std::string& task_id, const ProcessTaskOwner& owner,
                             const ProcessPollRequest& request) const;
  Expected<ProcessInputReceipt> input(const std::string& task_id, const ProcessTaskOwner& owner,
                                      const ProcessInputRequest& request) const;
  Expected<ProcessInputTarget> input_target(const std::string& task_id, const ProcessTaskOwner& owner) const;
  // Whether this call recorded the stop.
  Expected<bool> cancel(const std::string& task_id, const ProcessTaskOwner& owner) const;
  // Nothing while the task is active.
  Expected<std::optional<ProcessTaskResult>> process_result(const std::string& task_id,
                                                            const ProcessTaskOwner& owner) const;
  Expected<void> mark_detached(const std::string& task_id, const ProcessTaskOwner& owner) const;
  Expected<void> attach_artifact(const std::string& task_id, const ProcessTaskOwner& owner,
                                 const std::string& artifact_id) const;

  // Every task of the run, detached and finished ones too, oldest start first.
  std::vector<ProcessTaskStatusView> tasks_for_run(std::string_view run_id) const;
  // Stop requests ("owner_cancel") for the run's tasks that are not detached.
  void cancel_for_run(std::string_view run_id) const;
  // The same by owner; how many stops this call recorded.
  uint64_t cancel_owner(const ProcessTaskOwner& owner) const;
  bool has_active_for_session(std::string_view session_id) const;
  // Without any owner check.
  Expected<ProcessTaskOwner> owner_of(const std::string& task_id) const;
  // Asks every task to stop ("registry_drop"), waits at most 6 s in all, then stops what is left
  // directly. Returns how many stops it recorded.
  uint64_t shutdown() const;

  // The task of exactly this owner; an unknown, pruned or foreign task is "process_task_not_found".
  Expected<std::shared_ptr<ProcessTaskEntry>> entry(const std::string& task_id, const ProcessTaskOwner& owner) const;

 private:
  Expected<ProcessTaskHandle> start_task(const ProcessTaskOwner& owner, const std::filesystem::path& workspace,
                                         const ProcessStartRequest& request, const CommandIdentity* approved);

  std::shared_ptr<RegistryInner> inner_;
};

// The process-wide registry, created empty on first use and never destroyed.
std::shared_ptr<ProcessTaskRegistry> shared_registry();

}  // namespace process_task
