/*
 * Starts child processes as tasks, keeps them in a table and lets their owners watch, feed and
 * stop them. start_task checks the request, spawns the child, starts its pipe threads, puts the
 * entry in the table and hands child and threads over to a supervisor thread. From then on callers
 * reach a task by id and owner through entry(), and a stop is a request recorded in the task's
 * state that the supervisor carries out. The table lock is held just long enough to find or copy
 * entries; each task's changing state has its own lock, taken after the table lock when both are
 * needed. Shutdown asks all tasks to stop, waits for a shared deadline and reaps by force what is
 * still active.
 */
#include "process/task_registry.h"

#include <signal.h>

#include <algorithm>
#include <functional>
#include <initializer_list>

#include <fmt/format.h>

#include "common/clock.h"
#include "common/command_scope.h"
#include "common/text.h"
#include "process/launch.h"
#include "process/supervision.h"
#include "process/task_entry.h"

namespace process_task {
namespace {

using Clock = std::chrono::steady_clock;
namespace stdfs = std::filesystem;

// One text serves for an unknown id and for another owner's task, so the answer does not tell a
// caller that the id exists.
constexpr std::string_view kNotFound = "任务不存在、已过期或不属于当前 run/session/project";

// A POSIX path may hold bytes that are not UTF-8, while these strings end up in JSON records and
// messages. The result is for display; opening a file needs the original path.
std::string registry_display(const stdfs::path& path) { return oxv::text::to_valid_utf8(path.native()); }

// A start that failed after the spawn: the child's whole group is stopped (and the leader reaped when
// the process goes), then the pipe threads already running are stopped and joined.
void registry_undo_start(oxv::process::Child& child, PipeStop& stop,
                         std::initializer_list<oxv::runtime::JoinHandle<void>*> threads) {
  (void)terminate_tree(child);
  // The stop is raised before the joins, because a join waits until its thread returns and a
  // reader could otherwise still be waiting on its pipe.
  stop.stop();
  for (auto* thread : threads) (void)thread->join();
}

// Copies the shared pointers out, so callers can take state locks or wait without blocking the
// whole table, and an entry pruned meanwhile stays alive for them. The filter runs under the table
// lock: it may lock a task's state, but a call to with_tasks from it would deadlock, as the mutex
// is not recursive.
std::vector<std::shared_ptr<ProcessTaskEntry>> registry_collect(
    RegistryInner& inner, const std::function<bool(const ProcessTaskEntry&)>& keep) {
  return inner.with_tasks([&](TaskTable& tasks) {
    std::vector<std::shared_ptr<ProcessTaskEntry>> found;
    for (const auto& [id, entry] : tasks)
      if (keep(*entry)) found.push_back(entry);
    return found;
  });
}

}  // namespace

// ---- Entry -------------------------------------------------------------------------------------------

bool ProcessTaskEntry::request_stop(ProcessCancellationReason reason) {
  std::lock_guard lock(state_mutex);
  // A task cancelled by its user and then met by shutdown keeps user_cancel; the second call
  // returns false and so is not counted as a stop.
  if (!is_active(state.status) || state.cancellation_reason) return false;
  // Reason and status change under one lock, so status_view cannot show "cancelling" without a
  // reason.
  state.cancellation_reason = reason;
  state.status = ProcessTaskStatus::cancelling;
  // The signal is absent before a supervisor is set up and once it has let go of it, hence the
  // test.
  if (state.supervisor_wake) state.supervisor_wake->raise();
  return true;
}

void ProcessTaskEntry::force_reap_without_supervisor() {
  std::optional<oxv::process::Child> taken;
  std::optional<InputSender> sender;
  {
    // Moving the child out under the lock gives it a single owner: whichever of the supervisor and
    // this method comes second finds nothing to stop.
    std::lock_guard lock(state_mutex);
    sender = std::move(state.stdin_sender);
    // A moved-from std::optional still reports a value, so without the reset input would go on
    // using an emptied sender. The same applies to the child below.
    state.stdin_sender.reset();
    taken = std::move(state.child);
    state.child.reset();
    if (state.supervisor_wake) state.supervisor_wake->raise();
  }
  // The slow part runs after the lock is released: terminate_tree can wait 200 ms for the leader
  // and up to 500 ms for the group, and status readers would be held up that long.
  sender.reset();
  if (taken) (void)terminate_tree(*taken);
}

// The fields outside the lock are set before the entry enters the table and do not change
// afterwards, except detached, which is atomic.
ProcessTaskStatusView ProcessTaskEntry::status_view() const {
  ProcessTaskStatusView view;
  view.task_id = task_id;
  view.owner = owner;
  view.pid = pid;
  view.workspace_root = workspace_root;
  view.workdir = workdir;
  view.interactive = interactive;
  view.detached = detached.load();
  view.timeout_ms = timeout_ms;
  view.started_at_ms = started_at_ms;
  {
    std::lock_guard lock(state_mutex);
    view.status = state.status;
    view.finished_at_ms = state.finished_at_ms;
    view.cancel_requested = state.cancellation_reason.has_value();
    view.cancellation_reason = state.cancellation_reason;
    view.exit = state.exit;
    view.error = state.error;
    view.confinement_note = state.confinement_note;
  }
  // The buffers and the input error are read after the state lock is released, so the output
  // positions can be slightly newer than the status beside them.
  view.stdout_view = stdout_buffer->view();
  view.stderr_view = stderr_buffer->view();
  view.input_error = input_error->get();
  return view;
}

// ---- Table -------------------------------------------------------------------------------------------

Expected<void> RegistryInner::check_capacity(const ProcessTaskOwner& owner) {
  // The result holds only as long as no other start adds a task, so the caller must keep
  // start_mutex from here until the entry is in the table.
  return with_tasks([&](TaskTable& tasks) -> Expected<void> {
    std::size_t active = 0, of_owner = 0;
    for (const auto& [id, entry] : tasks) {
      bool running;
      {
        // The state lock is taken inside the table lock, as the lock order demands, and covers
        // just the read of the status.
        std::lock_guard lock(entry->state_mutex);
        running = is_active(entry->state.status);
      }
      if (!running) continue;
      ++active;
      if (entry->owner == owner) ++of_owner;
    }
    // The new task is not in the table yet, so the test is >=: with 31 active tasks a start passes
    // and makes 32, with 32 it is refused. The overall limit comes first and decides the error
    // when both are reached.
    if (active >= kMaxActiveTasks)
      return task_error("process_task_capacity", fmt::format("同时最多运行 {} 个进程任务", kMaxActiveTasks));
    if (of_owner >= kMaxActiveTasksPerOwner)
      return task_error("process_owner_capacity",
                        fmt::format("同一 run/session/project 同时最多运行 {} 个进程任务", kMaxActiveTasksPerOwner));
    return {};
  });
}

void RegistryInner::prune_finished() {
  with_tasks([](TaskTable& tasks) {
    struct Finished {
      std::size_t index;
      uint64_t completion;
    };
    std::vector<Finished> finished;
    for (std::size_t i = 0; i < tasks.size(); ++i) {
      std::lock_guard lock(tasks[i].second->state_mutex);
      const ProcessTaskState& state = tasks[i].second->state;
      // A finished task without a completion number counts as 0 and so is among the first to go.
      if (!is_active(state.status)) finished.push_back({i, state.completion.value_or(0)});
    }
    // This return also protects the unsigned subtraction below, which would wrap around with fewer
    // finished tasks than are kept.
    if (finished.size() <= kFinishedTasksKept) return;
    std::stable_sort(finished.begin(), finished.end(),
                     [](const Finished& a, const Finished& b) { return a.completion < b.completion; });
    // The marks are indexed by table position, not by completion, so the rebuilt table keeps its
    // insertion order and active tasks are never marked.
    std::vector<bool> drop(tasks.size(), false);
    // With 35 finished tasks and 32 kept, the first 3 in completion order are marked.
    for (std::size_t i = 0; i < finished.size() - kFinishedTasksKept; ++i) drop[finished[i].index] = true;
    TaskTable kept;
    kept.reserve(tasks.size());
    for (std::size_t i = 0; i < tasks.size(); ++i)
      if (!drop[i]) kept.push_back(std::move(tasks[i]));
    // After the swap the old rows go away with the local vector. That drops just the table's
    // reference; a caller still holding a pruned entry can go on using it.
    tasks.swap(kept);
  });
}

// ---- Registry ----------------------------------------------------------------------------------------

ProcessTaskRegistry::ProcessTaskRegistry() : inner_(std::make_shared<RegistryInner>()) {}

// Blocks until the tasks have stopped or have been reaped by force, which can take longer than the
// shared wait.
ProcessTaskRegistry::~ProcessTaskRegistry() { (void)shutdown(); }

Expected<ProcessTaskHandle> ProcessTaskRegistry::start(const ProcessTaskOwner& owner, const stdfs::path& workspace,
                                                       const ProcessStartRequest& request) {
  return start_task(owner, workspace, request, nullptr);
}

// The identity is used only during the call, so the caller need not keep it afterwards.
Expected<ProcessTaskHandle> ProcessTaskRegistry::start(const ProcessTaskOwner& owner, const stdfs::path& workspace,
                                                       const ProcessStartRequest& request,
                                                       const CommandIdentity& approved) {
  return start_task(owner, workspace, request, &approved);
}

// The steps run from what is free to undo to what is not: checks, spawn, pipe threads, table
// entry, supervisor. Once the spawn has succeeded, each failing return must first stop the child
// and the threads started so far, because no supervisor exists to do it.
Expected<ProcessTaskHandle> ProcessTaskRegistry::start_task(const ProcessTaskOwner& owner, const stdfs::path& workspace,
                                                            const ProcessStartRequest& request,
                                                            const CommandIdentity* approved) {
  // The checks that need no shared state come before the start lock, so a malformed request is
  // refused without waiting for another start.
  OXV_TRY_VOID(validate_owner(owner));
  OXV_TRY_VOID(validate_request(request));
  OXV_TRY(const stdfs::path root, canonical_workspace(workspace));
  OXV_TRY(const stdfs::path workdir, resolve_workdir(root, request.workdir));
  OXV_TRY(const auto environment, sanitized_environment(request.environment));
  // A timeout of 0 becomes 1 ms and anything above a day becomes 86400000 ms; neither is refused
  // here.
  const uint64_t timeout_ms = std::max<uint64_t>(std::min(request.timeout_ms, kMaxTimeoutMs), 1);

  // Held until the function returns. Without it two starts could both count 31 active tasks and
  // both go ahead.
  std::lock_guard start_lock(inner_->start_mutex);
  inner_->prune_finished();
  OXV_TRY_VOID(inner_->check_capacity(owner));
  // The program is hashed once, by the spawn, from the descriptor whose bytes then run; an approved
  // identity is what those bytes are compared with, never a digest taken again here.
  OXV_TRY(const stdfs::path program, resolve_program(request.program, workdir));
  // Compares the path alone, after the same resolution the spawn will use; the content is compared
  // later through the digest passed to the spawn.
  if (approved && program != approved->path)
    return task_error("process_binary_changed",
                      fmt::format("程序文件 {} 在批准后被修改，已拒绝启动", registry_display(approved->path)));
  std::optional<std::string> approved_sha256;
  std::optional<InterpreterIdentity> approved_interpreter;
  std::optional<std::vector<InterpreterIdentity>> approved_later;
  std::optional<InterpreterScripts> approved_scripts;
  std::optional<std::vector<OriginLibrary>> approved_libraries;
  if (approved) {
    // What runs with the program (its arguments and environment) is what the card showed.
    if (!approved->scope_sha256.empty() && approval_scope_sha256(*approved, request) != approved->scope_sha256)
      return task_error("process_scope_changed", "批准后命令的参数、工作目录或环境被修改，已拒绝启动");
    // Copied because the approval belongs to the caller while the spawn request takes its values
    // by move. Without an approval these optionals stay empty.
    approved_sha256 = approved->sha256;
    approved_interpreter = approved->interpreter;
    approved_later = approved->later_interpreters;
    approved_scripts = approved->scripts;
    approved_libraries = approved->libraries;
  }
  // The run's commands share their scratch folders and write only its workspace (and the folders the
  // user added).
  auto scope = oxv::process::command_scope(owner.run_id, root);
  if (!scope)
    return std::unexpected(ProcessTaskError::io(
        "process_spawn_failed", fmt::format("启动进程 {} 失败", registry_display(program)), scope.error()));
  // Copied before the spawn request moves the scope away, since the entry needs it when the task
  // ends. The pointer may be null, which the TMPDIR step tests for.
  const std::shared_ptr<const oxv::process::CommandScope> task_scope = *scope;
  auto task_environment = environment;
  // A TMPDIR the commands cannot write gives way to their own (one the caller set is theirs to keep).
  if (task_scope && task_scope->tmpdir() && !request.environment.contains("TMPDIR"))
    if (auto found = task_environment.find("TMPDIR");
        found != task_environment.end() && found->second == task_scope->user_tmpdir())
      found->second = *task_scope->tmpdir();
  // Taken before the spawn: a fast child could otherwise write to the scratch before the mark and
  // have those files missed.
  const oxv::process::ScratchMark scratch_since = oxv::process::scratch_mark();
  OXV_TRY(ManagedProcess process,
          spawn_process(SpawnRequest{program, std::move(approved_sha256), request.args, workdir, task_environment,
                                     request.interactive, request.cpu_time_limit_ms, request.memory_limit_bytes,
                                     std::move(approved_interpreter), std::move(*scope), std::move(approved_later),
                                     std::move(approved_scripts), std::move(approved_libraries)}));

  // Shared between the reader threads, which fill them, and the entry, from which polls read them,
  // so neither side has to outlive the other.
  auto stdout_buffer = std::make_shared<ProcessOutputBuffer>();
  auto stderr_buffer = std::make_shared<ProcessOutputBuffer>();
  auto input_error = std::make_shared<InputErrorSlot>();
  auto pipe_stop = std::make_shared<PipeStop>();
  // The readers start before the bookkeeping, so a child that writes a lot at once does not stay
  // blocked on a full pipe.
  auto out_reader = spawn_output_reader("oxvantis-process-stdout", std::move(process.stdout_pipe), stdout_buffer, pipe_stop);
  if (!out_reader) {
    registry_undo_start(process.child, *pipe_stop, {});
    return std::unexpected(ProcessTaskError::io("process_output_supervisor_failed", "启动 stdout 监督线程失败",
                                                out_reader.error()));
  }
  auto err_reader = spawn_output_reader("oxvantis-process-stderr", std::move(process.stderr_pipe), stderr_buffer, pipe_stop);
  if (!err_reader) {
    registry_undo_start(process.child, *pipe_stop, {&*out_reader});
    return std::unexpected(ProcessTaskError::io("process_output_supervisor_failed", "启动 stderr 监督线程失败",
                                                err_reader.error()));
  }
  std::optional<InputWriter> writer;
  // Without a stdin pipe there is no writer thread, and stdin_sender stays absent in the task's
  // state.
  if (process.stdin_pipe) {
    auto started = spawn_input_writer(std::move(process.stdin_pipe), input_error, pipe_stop);
    if (!started) {
      registry_undo_start(process.child, *pipe_stop, {&*out_reader, &*err_reader});
      return std::unexpected(ProcessTaskError::io("process_input_supervisor_failed", "启动 stdin 监督线程失败",
                                                  started.error()));
    }
    writer = std::move(*started);
  }

  auto entry = std::make_shared<ProcessTaskEntry>();
  // The counter keeps ids apart when two starts fall in the same millisecond: the second differs
  // in its last number.
  const uint64_t sequence = inner_->task_counter.fetch_add(1);
  entry->task_id = fmt::format("process_{}_{}", oxv::clock::now_ms(), sequence);
  entry->started_at_ms = oxv::clock::now_ms();
  // The deadline is measured on the steady clock, so setting the system time does not shorten or
  // extend a task; the wall-clock value above is for display. Counting starts here, after the
  // spawn, so the time spent on hashing and launching is not charged to the task.
  entry->started = Clock::now();
  entry->deadline = entry->started + std::chrono::milliseconds(timeout_ms);
  entry->owner = owner;
  entry->timeout_ms = timeout_ms;
  entry->workspace_root = registry_display(root);
  entry->workdir = registry_display(workdir);
  // Must be read before the child is moved into the state further down.
  entry->pid = static_cast<uint32_t>(process.child.pid());
  entry->interactive = request.interactive;
  entry->cpu_time_limit_ms = request.cpu_time_limit_ms;
  entry->memory_limit_bytes = request.memory_limit_bytes;
  entry->scope = task_scope;
  entry->scratch_since = scratch_since;
  entry->command_line = request.program;
  entry->program = request.program;
  entry->input_is_code = approved && approved->scripts.input_is_code();
  // The arguments are joined with plain spaces and no quoting, so "a b" as one argument looks like
  // two. The text is fit for searching and display, not for running again.
  for (const auto& arg : request.args) entry->command_line += " " + arg;
  entry->detached = request.detached;
  entry->stdout_buffer = stdout_buffer;
  entry->stderr_buffer = stderr_buffer;
  entry->input_error = input_error;
  // The state is written without its lock because no other thread can see the entry until it is in
  // the table.
  entry->state.child = std::move(process.child);
  entry->state.supervisor_wake = std::make_shared<WakeSignal>();
  SupervisedThreads threads{std::nullopt, std::move(*out_reader), std::move(*err_reader), pipe_stop};
  if (writer) {
    entry->state.stdin_sender = std::move(writer->sender);
    threads.writer = std::move(writer->handle);
  }
  // From here on other threads can find, cancel or poll the task, even before its supervisor runs,
  // so later changes to its state have to take the lock.
  inner_->with_tasks([&](TaskTable& tasks) { tasks.emplace_back(entry->task_id, entry); });

  // The closure holds the entry strongly, so a task outlives its table row while supervised, and
  // the registry weakly. The entry is captured as a copy because the failure path below still
  // needs it.
  auto supervisor = oxv::runtime::try_spawn_named(
      fmt::format("oxvantis-process-{}", entry->pid),
      [entry, threads = std::move(threads), registry = std::weak_ptr<RegistryInner>(inner_)]() mutable {
        supervise_process(entry, std::move(threads), registry);
      });
  if (!supervisor) {
    // The row is removed first so that no new caller finds the task; one that already holds the
    // entry sees it as "cancelling" after the request below.
    inner_->with_tasks([&](TaskTable& tasks) {
      std::erase_if(tasks, [&](const auto& row) { return row.second == entry; });
    });
    entry->request_stop(ProcessCancellationReason::registry_drop);
    entry->force_reap_without_supervisor();
    // The thread handles were moved into the closure, so the pipe threads are told to end here and
    // not joined.
    pipe_stop->stop();
    return std::unexpected(
        ProcessTaskError::io("process_supervisor_failed", "启动进程监督线程失败", supervisor.error()));
  }
  return ProcessTaskHandle{entry->task_id};
}

Expected<std::shared_ptr<ProcessTaskEntry>> ProcessTaskRegistry::entry(const std::string& task_id,
                                                                       const ProcessTaskOwner& owner) const {
  auto found = inner_->with_tasks([&](TaskTable& tasks) -> std::shared_ptr<ProcessTaskEntry> {
    for (const auto& [id, entry] : tasks)
      if (id == task_id) return entry;
    return nullptr;
  });
  // The owner is fixed before the entry is published, so it can be compared after the table lock
  // is released. The returned pointer stays usable even if the task is pruned right away.
  if (!found || found->owner != owner) return task_error("process_task_not_found", std::string(kNotFound));
  return found;
}

Expected<ProcessTaskStatusView> ProcessTaskRegistry::status(const std::string& task_id,
                                                            const ProcessTaskOwner& owner) const {
  OXV_TRY(auto found, entry(task_id, owner));
  return found->status_view();
}

Expected<ProcessPoll> ProcessTaskRegistry::poll(const std::string& task_id, const ProcessTaskOwner& owner,
                                                const ProcessPollRequest& request) const {
  OXV_TRY(auto found, entry(task_id, owner));
  // Clamped as a 64-bit value before the cast, so a huge request cannot be cut down to a small
  // number. The limit applies to each stream, so one poll can ask for up to 131072 bytes in all.
  const std::size_t limit =
      static_cast<std::size_t>(std::clamp<uint64_t>(request.max_bytes_per_stream, 1, kMaxPollBytes));
  ProcessPoll out;
  OXV_TRY(out.stdout_chunk, found->stdout_buffer->read_chunk(request.stdout_cursor, limit));
  OXV_TRY(out.stderr_chunk, found->stderr_buffer->read_chunk(request.stderr_cursor, limit));
  // The status is taken after both chunks and can already say finished while output that arrived
  // in between is not in them. A reader should therefore continue from next_cursor and go by eof,
  // not by the status.
  out.task = found->status_view();
  return out;
}

Expected<ProcessInputTarget> ProcessTaskRegistry::input_target(const std::string& task_id,
                                                              const ProcessTaskOwner& owner) const {
  OXV_TRY(auto found, entry(task_id, owner));
  ProcessInputTarget target;
  target.input_is_code = found->input_is_code;
  target.program = found->program;
  target.command_line = found->command_line;
  if (found->interactive) {
    std::lock_guard lock(found->state_mutex);
    // A snapshot only: the task can stop right after it, and input makes the same checks again
    // under the lock.
    target.accepts_input = found->state.status == ProcessTaskStatus::running && found->state.stdin_sender.has_value();
  }
  return target;
}

Expected<ProcessInputReceipt> ProcessTaskRegistry::input(const std::string& task_id, const ProcessTaskOwner& owner,
                                                         const ProcessInputRequest& request) const {
  OXV_TRY(auto found, entry(task_id, owner));
  if (!found->interactive)
    return task_error("process_not_interactive", "该任务未显式启用 interactive，stdin 已关闭");
  if (request.data.size() > kMaxInputBytes)
    return task_error("process_input_too_large", fmt::format("单次输入最多允许 {} 字节", kMaxInputBytes));
  std::optional<InputSender> closed;
  {
    // One lock spans the checks and the send, so a cancel or another caller's eof cannot slip in
    // between them.
    std::lock_guard lock(found->state_mutex);
    ProcessTaskState& state = found->state;
    // "cancelling" is refused as well, although such a task still counts as active elsewhere.
    if (state.status != ProcessTaskStatus::running)
      return task_error("process_not_running", "任务已停止或正在停止，不能再写入 stdin");
    if (!state.stdin_sender) return task_error("process_stdin_closed", "任务 stdin 已关闭");
    // An empty request without eof queues nothing, yet it has passed the checks above and so
    // confirms that stdin is open.
    if (!request.data.empty() || request.eof) {
      switch (state.stdin_sender->try_send(InputMessage{request.data, request.eof})) {
        case InputSender::SendResult::full:
          return task_error("process_input_backpressure", "stdin 队列已满，请等待任务消费后重试");
        case InputSender::SendResult::writer_gone:
          return task_error("process_stdin_closed", "任务 stdin 已关闭");
        case InputSender::SendResult::queued:
          break;
      }
      if (request.eof) {
        // The sender moves to a variable declared outside the locked block, so it is destroyed
        // after the mutex is released. The reset then makes the next input fail with
        // process_stdin_closed.
        closed = std::move(state.stdin_sender);
        state.stdin_sender.reset();
      }
    }
  }
  return ProcessInputReceipt{request.data.size(), request.eof};
}

Expected<bool> ProcessTaskRegistry::cancel(const std::string& task_id, const ProcessTaskOwner& owner) const {
  OXV_TRY(auto found, entry(task_id, owner));
  // Returns without waiting for the process to end. False covers both a finished task and one
  // whose stop was already recorded.
  return found->request_stop(ProcessCancellationReason::user_cancel);
}

Expected<std::optional<ProcessTaskResult>> ProcessTaskRegistry::process_result(const std::string& task_id,
                                                                               const ProcessTaskOwner& owner) const {
  OXV_TRY(auto found, entry(task_id, owner));
  std::lock_guard lock(found->state_mutex);
  const ProcessTaskState& state = found->state;
  // An unfinished task, including one being cancelled, gives an empty optional and not an error,
  // so callers can tell "not yet" from "not found".
  if (is_active(state.status)) return std::optional<ProcessTaskResult>();
  ProcessTaskResult result;
  result.task_id = found->task_id;
  result.owner = found->owner;
  result.status = state.status;
  result.exit = state.exit;
  result.started_at_ms = found->started_at_ms;
  // A finished task without a recorded time gets the current one, because the record requires a
  // value.
  result.finished_at_ms = state.finished_at_ms.value_or(oxv::clock::now_ms());
  result.duration_ms = state.duration_ms.value_or(0);
  result.stdout_view = found->stdout_buffer->view();
  result.stderr_view = found->stderr_buffer->view();
  result.tree_terminated = state.tree_terminated;
  result.artifact_ids = state.artifact_ids;
  result.input_error = found->input_error->get();
  result.error = state.error;
  result.confinement_note = state.confinement_note;
  return std::optional<ProcessTaskResult>(std::move(result));
}

Expected<void> ProcessTaskRegistry::mark_detached(const std::string& task_id, const ProcessTaskOwner& owner) const {
  OXV_TRY(auto found, entry(task_id, owner));
  // Exempts the task from cancel_for_run and cancel_owner, but not from a direct cancel, its
  // deadline or shutdown.
  found->detached = true;
  return {};
}

Expected<void> ProcessTaskRegistry::attach_artifact(const std::string& task_id, const ProcessTaskOwner& owner,
                                                    const std::string& artifact_id) const {
  OXV_TRY(auto found, entry(task_id, owner));
  // Trimming serves only the test for blank ids; the id is stored as given, so "a" and " a" are
  // two entries.
  if (oxv::text::trim(artifact_id).empty() || artifact_id.size() > kMaxArtifactIdBytes)
    return task_error("process_artifact_id_invalid",
                      fmt::format("artifact_id 不能为空且不能超过 {} 字节", kMaxArtifactIdBytes));
  std::lock_guard lock(found->state_mutex);
  auto& ids = found->state.artifact_ids;
  // Tested before the limit, so attaching a known id again succeeds even when the task already has
  // 64.
  if (std::find(ids.begin(), ids.end(), artifact_id) != ids.end()) return {};
  if (ids.size() >= kMaxArtifactIds)
    return task_error("process_artifact_limit", fmt::format("单个任务最多关联 {} 个 artifact", kMaxArtifactIds));
  ids.push_back(artifact_id);
  return {};
}

std::vector<ProcessTaskStatusView> ProcessTaskRegistry::tasks_for_run(std::string_view run_id) const {
  auto found = registry_collect(*inner_, [&](const ProcessTaskEntry& e) { return e.owner.run_id == run_id; });
  std::vector<ProcessTaskStatusView> views;
  views.reserve(found.size());
  for (const auto& e : found) views.push_back(e->status_view());
  // Tasks started in the same millisecond keep their order in the table, because the sort is
  // stable.
  std::stable_sort(views.begin(), views.end(),
                   [](const auto& a, const auto& b) { return a.started_at_ms < b.started_at_ms; });
  return views;
}

void ProcessTaskRegistry::cancel_for_run(std::string_view run_id) const {
  // Matches the run id alone, whatever the session or project, whereas cancel_owner needs all
  // three fields to agree.
  auto found = registry_collect(*inner_,
                                [&](const ProcessTaskEntry& e) { return e.owner.run_id == run_id && !e.detached; });
  for (const auto& e : found) e->request_stop(ProcessCancellationReason::owner_cancel);
}

uint64_t ProcessTaskRegistry::cancel_owner(const ProcessTaskOwner& owner) const {
  auto found = registry_collect(*inner_, [&](const ProcessTaskEntry& e) { return e.owner == owner && !e.detached; });
  uint64_t stopped = 0;
  // Counts the tasks this call moved to "cancelling"; those finished or already stopping add
  // nothing.
  for (const auto& e : found)
    if (e->request_stop(ProcessCancellationReason::owner_cancel)) ++stopped;
  return stopped;
}

bool ProcessTaskRegistry::has_active_for_session(std::string_view session_id) const {
  const std::string_view trimmed = oxv::text::trim(session_id);
  if (trimmed.empty()) return false;
  auto found = registry_collect(*inner_, [&](const ProcessTaskEntry& e) {
    // An absent session_id never equals the trimmed text, so tasks without a session are passed
    // over. Detached tasks do count.
    if (e.owner.session_id != trimmed) return false;
    std::lock_guard lock(e.state_mutex);
    return is_active(e.state.status);
  });
  return !found.empty();
}

Expected<ProcessTaskOwner> ProcessTaskRegistry::owner_of(const std::string& task_id) const {
  auto owner = inner_->with_tasks([&](TaskTable& tasks) -> std::optional<ProcessTaskOwner> {
    // Looks the task up by id alone and copies the owner while the table lock is held.
    for (const auto& [id, entry] : tasks)
      if (id == task_id) return entry->owner;
    return std::nullopt;
  });
  if (!owner) return task_error("process_task_not_found", "任务不存在或已过期");
  return *owner;
}

uint64_t ProcessTaskRegistry::shutdown() const {
  auto all = registry_collect(*inner_, [](const ProcessTaskEntry&) { return true; });
  uint64_t stopped = 0;
  // All requests go out before the first wait, so the tasks wind down side by side. Detached tasks
  // are included.
  for (const auto& e : all)
    if (e->request_stop(ProcessCancellationReason::registry_drop)) ++stopped;
  // One deadline for all tasks: ten slow ones share a single kShutdownWait instead of adding up
  // ten of them.
  const auto deadline = Clock::now() + kShutdownWait;
  for (const auto& e : all) {
    bool still_active;
    {
      std::unique_lock lock(e->state_mutex);
      // The predicate is tested first, so a finished task costs no wait, and once the deadline has
      // passed the remaining tasks are just checked.
      e->done.wait_until(lock, deadline, [&] { return !is_active(e->state.status); });
      still_active = is_active(e->state.status);
    }
    // Called with the lock released, because the reap takes the same non-recursive mutex.
    if (still_active) e->force_reap_without_supervisor();
  }
  return stopped;
}

// The pointer kept here holds a reference for good, so the registry's destructor never runs and
// its tasks are stopped at exit only if shutdown is called.
std::shared_ptr<ProcessTaskRegistry> shared_registry() {
  // Never destroyed: supervisors and the quit sequence may still use it while the process ends.
  static auto* registry = new std::shared_ptr<ProcessTaskRegistry>(std::make_shared<ProcessTaskRegistry>());
  return *registry;
}

}  // namespace process_task
