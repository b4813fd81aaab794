// The process-wide task runtime: a few worker threads for short tasks (one per asynchronous command),
// a blocking pool that grows on demand so that long jobs (each agent run holds a pool thread for its
// whole life) never starve short ones, channels, scoped thread batches and named threads.
// Every thread started here runs its body inside a guard: an exception that escapes ends the task,
// job or thread (logged, and handed to whoever joins), never the process.
#pragma once
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/result.h"

namespace oxv::runtime {

// The full name given to the calling thread by this module, or "unnamed".
std::string current_thread_name();
// The same without allocating (for signal handlers): nullptr when the thread has no name.
const char* current_thread_name_or_null();
// Names the calling thread (the OS sees the first 15 bytes); for threads this module did not start.
void set_current_thread_name(const std::string& name);

// Called by every guard of this module when an exception escapes a task, job or thread body, on that
// thread, after the line is logged: the application installs its crash report here. `what` says what
// ended ("blocking job"). One hook per process; nullptr removes it.
using FaultHook = void (*)(std::string_view what, std::exception_ptr error);
void set_fault_hook(FaultHook hook);

// For a guard of another module that contains an exception itself (a worker that turns a crash into an
// error result): logs the line and calls the fault hook, on the calling thread, as the guards here do.
void report_escaped(std::string_view what, std::exception_ptr error);

// Joins everything the runtime started (workers and blocking pool) after their queued work is done.
// For tests; the runtime starts again on next use. Must not be called from a runtime thread.
void shutdown();

namespace detail {

template <class T>
struct JoinState {
  std::mutex mutex;
  std::condition_variable done;
  std::optional<Result<T>> result;
  bool taken = false;

  void finish(Result<T> value) {
    {
      std::lock_guard lock(mutex);
      result.emplace(std::move(value));
    }
    done.notify_all();
  }
};

std::string describe_exception(std::exception_ptr error);
// One log line naming the thread and the message, then the fault hook; `what` says what ended.
void log_escaped(std::string_view what, std::string_view message, std::exception_ptr error);

// Runs `body` and turns an escaping exception into the error of the result.
template <class T, class F>
Result<T> guarded(F& body, std::string_view what) {
  try {
    if constexpr (std::is_void_v<T>) {
      std::invoke(body);
      return {};
    } else {
      return Result<T>(std::in_place, std::invoke(body));
    }
  } catch (...) {
    std::exception_ptr error = std::current_exception();
    std::string message = describe_exception(error);
    log_escaped(what, message, error);
    return oxv::fail(std::move(message));
  }
}

// Each gives an error, and drops the function, when it could not be handed to a thread.
Status submit_task(std::move_only_function<void()> task);
Status submit_blocking(std::move_only_function<void()> job);
Status start_named(std::string name, std::move_only_function<void()> body);
// Starts one thread per body, joins them all; per body whether its thread could be started.
std::vector<Status> run_scoped_bodies(std::string_view name, std::vector<std::move_only_function<void()>> bodies);

}  // namespace detail

// The outcome of a task, job or named thread. Dropping the handle lets the work run on unobserved.
template <class T>
class JoinHandle {
 public:
  JoinHandle() = default;
  explicit JoinHandle(std::shared_ptr<detail::JoinState<T>> state) : state_(std::move(state)) {}

  bool is_finished() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->result.has_value() || state_->taken;
  }

  // The value, or the message of the exception that ended the work. The result is handed out once.
  Result<T> join() {
    if (!state_) return oxv::fail("join handle is empty");
    std::unique_lock lock(state_->mutex);
    state_->done.wait(lock, [&] { return state_->result.has_value() || state_->taken; });
    return take(lock);
  }

  // std::nullopt when the work has not finished within the time-out.
  std::optional<Result<T>> join_for(std::chrono::milliseconds timeout) {
    if (!state_) return Result<T>(oxv::fail("join handle is empty"));
    std::unique_lock lock(state_->mutex);
    if (!state_->done.wait_for(lock, timeout, [&] { return state_->result.has_value() || state_->taken; }))
      return std::nullopt;
    return take(lock);
  }

 private:
  Result<T> take(std::unique_lock<std::mutex>&) {
    if (state_->taken) return oxv::fail("join handle already joined");
    state_->taken = true;
    Result<T> value = std::move(*state_->result);
    state_->result.reset();
    return value;
  }

  std::shared_ptr<detail::JoinState<T>> state_;
};

// A short task on the runtime's fixed workers. Tasks must not block for long: that is what
// spawn_blocking is for.
template <class F, class T = std::invoke_result_t<std::decay_t<F>&>>
JoinHandle<T> spawn(F&& task) {
  auto state = std::make_shared<detail::JoinState<T>>();
  auto queued = detail::submit_task([state, task = std::forward<F>(task)]() mutable {
    state->finish(detail::guarded<T>(task, "task on thread"));
  });
  if (!queued) state->finish(oxv::fail(queued.error()));
  return JoinHandle<T>(state);
}

// A job on the blocking pool: it gets an idle pool thread, or a new one when none is idle.
template <class F, class T = std::invoke_result_t<std::decay_t<F>&>>
JoinHandle<T> spawn_blocking(F&& job) {
  auto state = std::make_shared<detail::JoinState<T>>();
  auto queued = detail::submit_blocking([state, job = std::forward<F>(job)]() mutable {
    state->finish(detail::guarded<T>(job, "blocking job on thread"));
  });
  if (!queued) state->finish(oxv::fail(queued.error()));
  return JoinHandle<T>(state);
}

// A thread of its own. The OS sees the first 15 bytes of the name (the Linux limit);
// current_thread_name() gives the full name.
template <class F, class T = std::invoke_result_t<std::decay_t<F>&>>
JoinHandle<T> spawn_named(std::string name, F&& body) {
  auto state = std::make_shared<detail::JoinState<T>>();
  auto started = detail::start_named(std::move(name), [state, body = std::forward<F>(body)]() mutable {
    state->finish(detail::guarded<T>(body, "thread"));
  });
  if (!started) state->finish(oxv::fail(started.error()));
  return JoinHandle<T>(state);
}

// spawn_named for callers that must know at once whether the thread runs (and undo their work when
// not): a thread that cannot be started is the error here, "failed to start thread <name>: <reason>".
template <class F, class T = std::invoke_result_t<std::decay_t<F>&>>
Result<JoinHandle<T>> try_spawn_named(std::string name, F&& body) {
  auto state = std::make_shared<detail::JoinState<T>>();
  auto started = detail::start_named(std::move(name), [state, body = std::forward<F>(body)]() mutable {
    state->finish(detail::guarded<T>(body, "thread"));
  });
  if (!started) return oxv::fail(started.error());
  return JoinHandle<T>(state);
}

// Runs every closure on a thread of its own (named "<name>-<index>") and returns once all of them
// have ended, so the closures may use the caller's locals. One result per closure, in order.
template <class T>
std::vector<Result<T>> run_scoped(std::string_view name, std::vector<std::move_only_function<T()>> closures) {
  std::vector<std::optional<Result<T>>> slots(closures.size());
  std::vector<std::move_only_function<void()>> bodies;
  bodies.reserve(closures.size());
  for (std::size_t i = 0; i < closures.size(); ++i) {
    bodies.emplace_back([&slot = slots[i], closure = std::move(closures[i])]() mutable {
      slot.emplace(detail::guarded<T>(closure, "scoped closure on thread"));
    });
  }
  std::vector<Status> started = detail::run_scoped_bodies(name, std::move(bodies));
  std::vector<Result<T>> results;
  results.reserve(slots.size());
  for (std::size_t i = 0; i < slots.size(); ++i) {
    if (!started[i]) results.emplace_back(oxv::fail(started[i].error()));
    else if (!slots[i]) results.emplace_back(oxv::fail("scoped closure did not finish"));
    else results.emplace_back(std::move(*slots[i]));
  }
  return results;
}

enum class RecvError { empty, timed_out, closed };

// A multi-producer, multi-consumer queue without bound. Copies share the same queue; any thread may
// send, receive or close. After close() no value is accepted, and receivers get what is left and then
// RecvError::closed.
template <class T>
class Channel {
 public:
  Channel() : state_(std::make_shared<State>()) {}

  // False (and the value is dropped) when the channel is closed.
  bool send(T value) {
    {
      std::lock_guard lock(state_->mutex);
      if (state_->closed) return false;
      state_->items.push_back(std::move(value));
    }
    state_->ready.notify_one();
    return true;
  }

  Result<T, RecvError> recv() {
    std::unique_lock lock(state_->mutex);
    state_->ready.wait(lock, [&] { return !state_->items.empty() || state_->closed; });
    return take(lock);
  }

  // RecvError::timed_out when nothing arrived in time, RecvError::closed when closed and empty.
  Result<T, RecvError> recv_for(std::chrono::milliseconds timeout) {
    std::unique_lock lock(state_->mutex);
    if (!state_->ready.wait_for(lock, timeout, [&] { return !state_->items.empty() || state_->closed; }))
      return std::unexpected(RecvError::timed_out);
    return take(lock);
  }

  // RecvError::empty when nothing is waiting, RecvError::closed when closed and empty.
  Result<T, RecvError> try_recv() {
    std::unique_lock lock(state_->mutex);
    if (state_->items.empty() && !state_->closed) return std::unexpected(RecvError::empty);
    return take(lock);
  }

  void close() {
    {
      std::lock_guard lock(state_->mutex);
      state_->closed = true;
    }
    state_->ready.notify_all();
  }

  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->closed;
  }

 private:
  struct State {
    mutable std::mutex mutex;
    std::condition_variable ready;
    std::deque<T> items;
    bool closed = false;
  };

  Result<T, RecvError> take(std::unique_lock<std::mutex>&) {
    if (state_->items.empty()) return std::unexpected(RecvError::closed);
    T value = std::move(state_->items.front());
    state_->items.pop_front();
    return value;
  }

  std::shared_ptr<State> state_;
};

}  // namespace oxv::runtime
