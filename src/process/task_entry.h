// What the registry and the supervisors share, inside the process task module only: one task (the fixed
// facts of its start, the detached flag, the two output buffers, the input-error slot and the mutable
// state behind the task's state lock, with the "done" condition the supervisor signals when it has
// finished the task) and the registry's table with its start lock and counters.
// Lock order: start lock, table lock, a task's state lock, then its buffer and input-error locks.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/command_scope.h"
#include "common/process.h"
#include "process/output_capture.h"
#include "process/task_records.h"

namespace process_task {

struct ProcessTaskState {
  ProcessTaskStatus status = ProcessTaskStatus::running;
  std::optional<ProcessCancellationReason> cancellation_reason;
  // Present until the supervisor or a forced reap takes it out.
  std::optional<oxv::process::Child> child;
  // Interactive tasks only, until standard input is closed.
  std::optional<InputSender> stdin_sender;
  std::optional<uint64_t> finished_at_ms;
  std::optional<uint64_t> duration_ms;
  std::optional<uint64_t> completion;
  std::optional<ProcessExitIdentity> exit;
  std::optional<std::string> error;
  // What the task left in the run's scratch, said once it has ended.
  std::optional<std::string> confinement_note;
  bool tree_terminated = false;
  std::vector<std::string> artifact_ids;
  // Raised by a stop request so that the supervisor acts at once; present while it supervises.
  std::shared_ptr<WakeSignal> supervisor_wake;
};

struct ProcessTaskEntry {
  std::string task_id;
  ProcessTaskOwner owner;
  uint64_t started_at_ms = 0;
  std::chrono::steady_clock::time_point started;
  std::chrono::steady_clock::time_point deadline;
  uint64_t timeout_ms = 0;
  std::string workspace_root;
  std::string workdir;
  uint32_t pid = 0;
  bool interactive = false;
  // The limits the child was started with: an end they caused is reported as such.
  std::optional<uint64_t> cpu_time_limit_ms;
  std::optional<uint64_t> memory_limit_bytes;
  // The run's namespaces the task runs in (null without them) and a moment just before its start: a
  // write they refused, a path of the machine's /tmp they hide and what the task left in their scratch
  // are said when it ends.
  std::shared_ptr<const oxv::process::CommandScope> scope;
  oxv::process::ScratchMark scratch_since;
  std::string command_line;  // the program and its arguments, for the paths they name
  std::string program;       // the program as started (the approved canonical path for the agent's tasks)
  // Started from an approved identity of an interpreter that takes code no file pins (from standard
  // input, or inline code that may read it): every write to its standard input is asked for first.
  bool input_is_code = false;
  std::atomic<bool> detached{false};
  std::shared_ptr<ProcessOutputBuffer> stdout_buffer;
  std::shared_ptr<ProcessOutputBuffer> stderr_buffer;
  std::shared_ptr<InputErrorSlot> input_error;

  mutable std::mutex state_mutex;
  ProcessTaskState state;
  // Signalled when the supervisor has finished the task.
  std::condition_variable done;

  // Records the reason and moves a running task to "cancelling"; false when the task is not active
  // or a stop was recorded already (the first reason stays).
  bool request_stop(ProcessCancellationReason reason);
  // Takes the child and the stdin sender out and stops the child's tree without a supervisor; the
  // status is left as it is.
  void force_reap_without_supervisor();
  ProcessTaskStatusView status_view() const;
};

using TaskTable = std::vector<std::pair<std::string, std::shared_ptr<ProcessTaskEntry>>>;

class RegistryInner {
 public:
  // Held for the whole of one start, so starts never overlap.
  std::mutex start_mutex;
  std::atomic<uint64_t> task_counter{0};
  std::atomic<uint64_t> completion_counter{0};

  // Runs `step` on the table (in insertion order) under the table lock; every table access goes here.
  template <class F>
  auto with_tasks(F&& step) {
    std::lock_guard lock(table_mutex_);
    return step(tasks_);
  }

  // 32 active tasks in all, then 8 of the owner; "cancelling" counts as active.
  Expected<void> check_capacity(const ProcessTaskOwner& owner);
  // Keeps the 32 most recently finished tasks; the ones that finished longest ago go first.
  void prune_finished();

 private:
  std::mutex table_mutex_;
  TaskTable tasks_;
};

}  // namespace process_task
