#include "process/supervision.h"

#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <thread>
#include <variant>

#include <fmt/format.h>

#include "common/clock.h"
#include "common/command_scope.h"
#include "process/task_entry.h"

namespace process_task {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kTick{20};
constexpr milliseconds kGroupGoneWait{500};
constexpr milliseconds kLeaderGrace{200};
constexpr milliseconds kCleanupPause{40};
// How long the pipe threads may still run once the group is gone: a process that left the group may
// hold the pipes open for ever, so after this they are stopped and close their ends.
constexpr milliseconds kPipeGrace{200};
// How far the CPU time the kernel reports may fall short of what it counted against the limit (one
// scheduler tick of rounding at most).
constexpr milliseconds kCpuSampleSlack{20};

struct Exited {
  oxv::process::ExitStatus status;
};
struct StopRequested {
  ProcessCancellationReason reason;
};
struct WaitFailed {
  std::string error;
};
struct StateLost {};
using Outcome = std::variant<Exited, StopRequested, WaitFailed, StateLost>;

// Step 1: the decision taken under the state lock, with the child (when there is one) taken out.
// Between decisions the supervisor sleeps for one tick, woken early when the child ends or a stop is
// recorded.
Outcome supervise_decide(ProcessTaskEntry& entry, std::optional<oxv::process::Child>& child,
                         std::optional<InputSender>& sender) {
  std::shared_ptr<WakeSignal> wake;
  OwnedFd exit_watch;
  {
    std::lock_guard lock(entry.state_mutex);
    wake = entry.state.supervisor_wake;
    if (entry.state.child) exit_watch = OwnedFd(entry.state.child->exit_watch_fd());
  }
  for (;;) {
    std::unique_lock lock(entry.state_mutex);
    ProcessTaskState& state = entry.state;
    if (!state.cancellation_reason && Clock::now() >= entry.deadline) {
      state.cancellation_reason = ProcessCancellationReason::timeout;
      state.status = ProcessTaskStatus::cancelling;
    }
    auto take = [&] {
      sender = std::move(state.stdin_sender);
      state.stdin_sender.reset();
      child = std::move(state.child);
      state.child.reset();
    };
    if (state.cancellation_reason) {
      take();
      return StopRequested{*state.cancellation_reason};
    }
    if (!state.child) return StateLost{};
    auto ended = state.child->try_wait();
    if (!ended) {
      take();
      return WaitFailed{ended.error()};
    }
    if (*ended) {
      oxv::process::ExitStatus status = **ended;
      take();
      return Exited{status};
    }
    lock.unlock();
    pollfd fds[2];
    nfds_t count = 0;
    if (wake) fds[count++] = {wake->fd(), POLLIN, 0};
    if (exit_watch) fds[count++] = {exit_watch.get(), POLLIN, 0};
    (void)::poll(fds, count, static_cast<int>(kTick.count()));
    if (wake) wake->clear();
  }
}

// What is left of the group after its leader exited: SIGTERM, a pause, SIGKILL, the wait for the group.
oxv::Status supervise_cleanup_group(pid_t pid) {
  // With no member left there is nobody to signal; the pause would only delay the result.
  auto running = oxv::process::group_has_running_members(pid);
  if (!running) return oxv::fail(running.error());
  if (!*running) return {};
  OXV_TRY_VOID(signal_process_group(pid, SIGTERM));
  std::this_thread::sleep_for(kCleanupPause);
  OXV_TRY_VOID(signal_process_group(pid, SIGKILL));
  return wait_process_group_gone(pid);
}

// Step 3: the writer, then both readers; whatever still runs after the grace is stopped. True when a
// reader ended by crashing.
bool supervise_join_threads(SupervisedThreads& threads) {
  const auto grace_end = Clock::now() + kPipeGrace;
  auto join = [&](oxv::runtime::JoinHandle<void>& handle) -> oxv::Status {
    auto left = std::chrono::duration_cast<milliseconds>(grace_end - Clock::now());
    if (auto joined = handle.join_for(std::max(left, milliseconds(0)))) return *joined;
    threads.pipe_stop->stop();
    return handle.join();
  };
  if (threads.writer) (void)join(*threads.writer);
  bool out_ok = join(threads.stdout_reader).has_value();
  bool err_ok = join(threads.stderr_reader).has_value();
  return !out_ok || !err_ok;
}

// The CPU time of the ended leader and of everything below it that was waited for (the started
// program, which its supervisor reaps), read without reaping the leader; none when the kernel does not
// tell.
std::optional<milliseconds> supervise_cpu_time(pid_t pid) {
  siginfo_t info{};
  rusage usage{};
  if (::syscall(SYS_waitid, P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | WNOHANG, &usage) != 0 ||
      info.si_pid != pid)
    return std::nullopt;
  auto in_ms = [](const timeval& t) { return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_usec / 1000; };
  return milliseconds(in_ms(usage.ru_utime) + in_ms(usage.ru_stime));
}

std::string supervise_failure_message(const ProcessTaskEntry& entry, const oxv::process::ExitStatus& status,
                                      std::optional<milliseconds> cpu_used) {
  // The kernel ends a program at its CPU limit with SIGXCPU at the soft limit the spawn sets (no one
  // else sends it), or with SIGKILL a second later when the program ignores that; a SIGKILL of anyone
  // else's is told apart by the time the program had used.
  const bool at_cpu_limit =
      entry.cpu_time_limit_ms &&
      (status.signal == SIGXCPU ||
       (status.signal == SIGKILL && cpu_used &&
        static_cast<uint64_t>((*cpu_used + kCpuSampleSlack).count()) >= *entry.cpu_time_limit_ms));
  if (at_cpu_limit)
    return fmt::format("CPU 时间超过限制（{} ms）", *entry.cpu_time_limit_ms);
  std::string message = status.code     ? fmt::format("进程退出码为 {}", *status.code)
                        : status.signal ? fmt::format("进程被信号 {} 终止", *status.signal)
                                        : std::string("进程未成功退出");
  // A program that cannot get memory fails in its own way (an exit code, SIGSEGV, SIGABRT): the limit
  // it ran under is the clue the caller needs.
  if (entry.memory_limit_bytes) message += fmt::format("（内存上限为 {} 字节）", *entry.memory_limit_bytes);
  return message;
}

}  // namespace

oxv::Status signal_process_group(pid_t pid, int signal) {
  if (::kill(-pid, signal) == 0 || errno == ESRCH) return {};
  return oxv::fail(std::system_category().message(errno));
}

oxv::Status wait_process_group_gone(pid_t pid) {
  const auto deadline = Clock::now() + kGroupGoneWait;
  for (;;) {
    OXV_TRY(bool running, oxv::process::group_has_running_members(pid));
    if (!running) return {};
    if (Clock::now() >= deadline) return oxv::fail(fmt::format("process group {} still exists after termination", pid));
    std::this_thread::sleep_for(kTick);
  }
}

ProcessExitIdentity exit_identity(pid_t pid, const oxv::process::ExitStatus& status) {
  return ProcessExitIdentity{static_cast<uint32_t>(pid), status.success(), status.code, status.signal};
}

oxv::Result<ProcessExitIdentity> terminate_tree(oxv::process::Child& child) {
  const pid_t pid = child.pid();
  OXV_TRY_VOID(signal_process_group(pid, SIGTERM));
  std::optional<oxv::process::ExitStatus> ended;
  const auto grace_end = Clock::now() + kLeaderGrace;
  for (;;) {
    auto left = std::chrono::duration_cast<milliseconds>(grace_end - Clock::now());
    OXV_TRY(ended, child.wait_for(std::clamp(left, milliseconds(0), kTick)));
    if (ended || Clock::now() >= grace_end) break;
  }
  // Members of the group may remain even when the leader has ended.
  OXV_TRY_VOID(signal_process_group(pid, SIGKILL));
  if (!ended) {
    (void)::kill(pid, SIGKILL);
    OXV_TRY(ended, child.wait());
  }
  OXV_TRY_VOID(wait_process_group_gone(pid));
  return exit_identity(pid, *ended);
}

void supervise_process(std::shared_ptr<ProcessTaskEntry> entry, SupervisedThreads threads,
                       std::weak_ptr<RegistryInner> registry) {
  std::optional<oxv::process::Child> child;
  std::optional<InputSender> sender;
  Outcome outcome = supervise_decide(*entry, child, sender);
  // Closing the queue lets the writer end after what is queued.
  sender.reset();

  std::optional<ProcessExitIdentity> exit;
  std::optional<std::string> outcome_message;
  std::optional<std::string> tree_message;
  bool tree_terminated = false;
  auto stop_tree = [&] {
    if (!child) return;
    auto stopped = terminate_tree(*child);
    if (stopped) {
      tree_terminated = true;
      exit = *stopped;
    } else {
      tree_message = "进程树终止失败：" + stopped.error();
    }
  };
  std::optional<milliseconds> cpu_used;
  if (auto* exited = std::get_if<Exited>(&outcome)) {
    exit = exit_identity(child->pid(), exited->status);
    if (!exited->status.success()) cpu_used = supervise_cpu_time(child->pid());
    if (auto cleaned = supervise_cleanup_group(child->pid())) tree_terminated = true;
    else tree_message = "进程树收尾失败：" + cleaned.error();
  } else if (std::holds_alternative<StopRequested>(outcome)) {
    // Without a child a forced reap has stopped the tree already; the task still ends here.
    stop_tree();
  } else if (auto* failed = std::get_if<WaitFailed>(&outcome)) {
    stop_tree();
    outcome_message = "查询进程状态失败：" + failed->error;
  } else {
    outcome_message = "进程监督状态丢失";
  }
  // The leader is reaped only now that its group is gone.
  child.reset();

  if (supervise_join_threads(threads)) tree_message = "进程输出监督线程异常退出";
  entry->stdout_buffer->close();
  entry->stderr_buffer->close();

  ProcessTaskStatus status = ProcessTaskStatus::failed;
  if (auto* exited = std::get_if<Exited>(&outcome)) {
    if (exited->status.success()) status = ProcessTaskStatus::succeeded;
    else outcome_message = supervise_failure_message(*entry, exited->status, cpu_used);
  } else if (auto* stop = std::get_if<StopRequested>(&outcome)) {
    status = stop->reason == ProcessCancellationReason::timeout ? ProcessTaskStatus::timed_out
                                                                : ProcessTaskStatus::cancelled;
  }
  std::optional<std::string> error;
  if (outcome_message && tree_message) error = *outcome_message + "; " + *tree_message;
  else if (outcome_message) error = outcome_message;
  else if (tree_message) error = tree_message;
  std::optional<std::string> confinement_note;
  if (entry->scope) {
    const auto add_to_error = [&error](const std::string& note) {
      if (!note.empty()) error = (error ? *error + "; " : std::string()) + note;
    };
    // A program that failed on a write the confinement refused: the error says where it may write; one
    // that failed on a path of the machine's /tmp, that it cannot see there.
    if (status == ProcessTaskStatus::failed) {
      const std::string out = entry->stdout_buffer->retained(), err = entry->stderr_buffer->retained();
      if (out.find(oxv::process::kReadOnlyFileSystem) != std::string::npos ||
          err.find(oxv::process::kReadOnlyFileSystem) != std::string::npos)
        add_to_error(oxv::process::command_write_refusal_note(*entry->scope));
      add_to_error(oxv::process::machine_tmp_note(*entry->scope, true, entry->command_line, err + "\n" + out));
    }
    if (auto left = oxv::process::scratch_left_note(*entry->scope, entry->scratch_since); !left.empty())
      confinement_note = std::move(left);
  }

  std::shared_ptr<RegistryInner> strong = registry.lock();
  const uint64_t completion = strong ? strong->completion_counter.fetch_add(1) : 0;
  const auto elapsed = std::chrono::duration_cast<milliseconds>(Clock::now() - entry->started).count();
  {
    std::lock_guard lock(entry->state_mutex);
    ProcessTaskState& state = entry->state;
    state.supervisor_wake.reset();
    state.status = status;
    state.exit = exit;
    state.tree_terminated = tree_terminated;
    state.error = std::move(error);
    state.confinement_note = std::move(confinement_note);
    state.finished_at_ms = oxv::clock::now_ms();
    state.duration_ms = static_cast<uint64_t>(std::max<int64_t>(elapsed, 0));
    state.completion = completion;
  }
  entry->done.notify_all();
  if (strong) strong->prune_finished();
}

}  // namespace process_task
