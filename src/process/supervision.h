// The supervisor of one process task and its stopping tools: the thread that watches the child on a
// 20 ms tick, enforces the deadline, carries out stop requests on the whole process group, joins the
// task's pipe threads and records the outcome. The child's group leader stays unreaped until its
// group is gone (a zombie still holds the group's number), so no signal can reach a process that
// later reused that number; whether the group is gone is judged by its other members.
#pragma once
#include <sys/types.h>

#include <memory>
#include <optional>

#include "common/process.h"
#include "common/result.h"
#include "common/runtime.h"
#include "process/output_capture.h"
#include "process/task_records.h"

namespace process_task {

struct ProcessTaskEntry;
class RegistryInner;

// The signal to the process group `pid`; a group that no longer exists counts as success.
oxv::Status signal_process_group(pid_t pid, int signal);
// Probes every 20 ms for up to 500 ms until no member of the group runs any more; else
// "process group <pid> still exists after termination".
oxv::Status wait_process_group_gone(pid_t pid);
// SIGTERM to the group, up to 200 ms for the leader, SIGKILL to the group (and to a leader still
// running, which is then waited for), then the wait for the group to be gone.
oxv::Result<ProcessExitIdentity> terminate_tree(oxv::process::Child& child);

ProcessExitIdentity exit_identity(pid_t pid, const oxv::process::ExitStatus& status);

// What the supervisor holds of the task's threads.
struct SupervisedThreads {
  std::optional<oxv::runtime::JoinHandle<void>> writer;
  oxv::runtime::JoinHandle<void> stdout_reader;
  oxv::runtime::JoinHandle<void> stderr_reader;
  std::shared_ptr<PipeStop> pipe_stop;
};

// Runs on the supervisor thread until the task is finished. `registry` is weak: a supervisor must not
// keep its registry alive.
void supervise_process(std::shared_ptr<ProcessTaskEntry> entry, SupervisedThreads threads,
                       std::weak_ptr<RegistryInner> registry);

}  // namespace process_task
