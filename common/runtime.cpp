#include "common/runtime.h"
#include "common/runtime_helpers.h"
#include "common/usable_cores.h"

#include <pthread.h>

#include <algorithm>
#include <system_error>
#include <thread>
#include <unordered_map>

#include <spdlog/spdlog.h>

namespace oxv::runtime {
namespace {

// Linux keeps 15 bytes of a thread name (plus the terminating NUL).
constexpr std::size_t kOsThreadNameBytes = 15;
// Enough for every agent run of a busy desktop at once; past it jobs wait for a free thread.
constexpr std::size_t kMaxBlockingThreads = 512;
constexpr auto kBlockingIdleRetire = std::chrono::seconds(10);

thread_local std::string runtime_thread_name;
std::atomic<FaultHook> runtime_fault_hook{nullptr};

void runtime_name_this_thread(const std::string& name) {
  runtime_thread_name = name;
  std::string os_name = name.substr(0, kOsThreadNameBytes);
  pthread_setname_np(pthread_self(), os_name.c_str());
}

// The last net under every thread body; the bodies built by the templates already catch.
void runtime_run_guarded(std::move_only_function<void()>& body, std::string_view what) {
  try {
    body();
  } catch (...) {
    std::exception_ptr error = std::current_exception();
    detail::log_escaped(what, detail::describe_exception(error), error);
  }
}

std::unexpected<std::string> runtime_thread_error(std::string_view name, const std::system_error& error) {
  return oxv::fail(fmt::format("failed to start thread {}: {}", name, error.what()));
}

// The workers for short tasks: one per core the process may use, at least two (so that one slow task,
// such as one waiting on a child process, does not hold up every other) and at most kMaxWorkers. Each
// starts when a task finds every running worker busy, so a process that serves a few commands at a time
// never starts the rest.
class Workers {
 public:
  Status submit(std::move_only_function<void()> task) {
    std::unique_lock lock(mutex_);
    queue_.push_back(std::move(task));
    if (queue_.size() > idle_ && !growth_failed_ && threads_.size() < kMaxWorkers &&
        threads_.size() < worker_limit()) {
      std::string name = fmt::format("oxvantis-worker-{}", threads_.size());
      try {
        threads_.emplace_back([this, name] {
          runtime_name_this_thread(name);
          loop();
        });
      } catch (const std::system_error& error) {
        if (threads_.empty()) {
          queue_.pop_back();
          return runtime_thread_error(name, error);
        }
        // The task waits for one of the running workers; no further start is tried.
        growth_failed_ = true;
        spdlog::warn("runtime started {} of {} workers: {}", threads_.size(), worker_limit(), error.what());
      }
    }
    lock.unlock();
    wake_.notify_one();
    return {};
  }

  void shutdown() {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    // Tasks queued while stopping may start fresh workers; keep joining until none are left.
    while (!threads_.empty()) {
      std::vector<std::thread> threads = std::exchange(threads_, {});
      lock.unlock();
      wake_.notify_all();
      for (auto& thread : threads) thread.join();
      lock.lock();
    }
    stopping_ = false;
    growth_failed_ = false;
  }

 private:
  void loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_;
      wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      --idle_;
      if (queue_.empty()) return;
      {
        auto task = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        runtime_run_guarded(task, "task on thread");
      }  // the task's captures go before the lock is taken again: their destructors may submit work
      lock.lock();
    }
  }

  static constexpr std::size_t kMaxWorkers = 8;

  // Asked when a worker would start, not once: the cores the process may use can change while it runs.
  static std::size_t worker_limit() { return std::clamp<std::size_t>(usable_cores(), 2, kMaxWorkers); }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::move_only_function<void()>> queue_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool growth_failed_ = false;
  bool stopping_ = false;
};

// Threads for long jobs. A job never waits behind another job while fewer than the cap run: when no
// thread is idle a new one starts. Threads idle for a while retire.
class BlockingPool {
 public:
  Status submit(std::move_only_function<void()> job) {
    std::unique_lock lock(mutex_);
    std::vector<std::thread> retired = std::exchange(finished_, {});
    queue_.push_back(std::move(job));
    if (queue_.size() > idle_ && live_ < kMaxBlockingThreads) {
      std::string name = fmt::format("oxvantis-blocking-{}", next_number_++);
      try {
        std::thread thread([this, name] {
          runtime_name_this_thread(name);
          loop();
        });
        auto id = thread.get_id();
        threads_.emplace(id, std::move(thread));
        ++live_;
      } catch (const std::system_error& error) {
        if (live_ == 0) {
          queue_.pop_back();
          lock.unlock();
          join_all(retired);
          return runtime_thread_error(name, error);
        }
        // The job waits for one of the running threads.
        spdlog::warn("blocking pool could not grow past {} threads: {}", live_, error.what());
      }
    }
    lock.unlock();
    wake_.notify_one();
    join_all(retired);
    return {};
  }

  void shutdown() {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    for (;;) {
      std::vector<std::thread> threads = std::exchange(finished_, {});
      for (auto& [id, thread] : threads_) threads.push_back(std::move(thread));
      threads_.clear();
      if (threads.empty() && live_ == 0) break;
      lock.unlock();
      wake_.notify_all();
      join_all(threads);
      lock.lock();
    }
    stopping_ = false;
  }

 private:
  static void join_all(std::vector<std::thread>& threads) {
    for (auto& thread : threads)
      if (thread.joinable()) thread.join();
  }

  void loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (queue_.empty()) {
        if (stopping_) break;
        ++idle_;
        bool woken = wake_.wait_for(lock, kBlockingIdleRetire, [&] { return stopping_ || !queue_.empty(); });
        --idle_;
        if (!woken) break;
        continue;
      }
      {
        auto job = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        runtime_run_guarded(job, "blocking job on thread");
      }
      lock.lock();
    }
    // Hand the own thread object to whoever comes next (a submit or the shut-down) to join.
    if (auto it = threads_.find(std::this_thread::get_id()); it != threads_.end()) {
      finished_.push_back(std::move(it->second));
      threads_.erase(it);
    }
    --live_;
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::move_only_function<void()>> queue_;
  std::unordered_map<std::thread::id, std::thread> threads_;
  std::vector<std::thread> finished_;
  std::size_t live_ = 0;
  std::size_t idle_ = 0;
  std::uint64_t next_number_ = 0;
  bool stopping_ = false;
};

struct Runtime {
  Workers workers;
  BlockingPool blocking;
};

Runtime& runtime_instance() {
  // Never destroyed: at process exit its threads may still be running jobs, and a destructor that
  // joined them could hang the exit.
  static Runtime* instance = new Runtime;
  return *instance;
}

}  // namespace

std::string current_thread_name() { return runtime_thread_name.empty() ? "unnamed" : runtime_thread_name; }

void shutdown() {
  auto& runtime = runtime_instance();
  runtime.workers.shutdown();
  runtime.blocking.shutdown();
}

const char* current_thread_name_or_null() { return runtime_thread_name.empty() ? nullptr : runtime_thread_name.c_str(); }

void set_current_thread_name(const std::string& name) { runtime_name_this_thread(name); }

void set_fault_hook(FaultHook hook) { runtime_fault_hook.store(hook, std::memory_order_release); }

void report_escaped(std::string_view what, std::exception_ptr error) {
  detail::log_escaped(what, detail::describe_exception(error), error);
}

namespace {

struct HelperShare {
  std::mutex mutex;
  std::condition_variable idle;
  std::size_t running = 0;
  bool closed = false;
  const std::function<void()>* body = nullptr;
};

}  // namespace

void run_with_helpers(std::size_t helpers, const std::function<void()>& body) {
  auto share = std::make_shared<HelperShare>();
  share->body = &body;
  for (std::size_t i = 0; i < helpers; ++i) {
    auto queued = detail::submit_blocking([share] {
      {
        std::lock_guard lock(share->mutex);
        if (share->closed) return;
        ++share->running;
      }
      struct Leave {
        HelperShare& share;
        ~Leave() {
          std::lock_guard lock(share.mutex);
          if (--share.running == 0) share.idle.notify_all();
        }
      } leave{*share};
      (*share->body)();
    });
    if (!queued) break;
  }
  // Closing first keeps any helper that has not begun from touching `body` once this call returns.
  struct Close {
    HelperShare& share;
    ~Close() {
      std::unique_lock lock(share.mutex);
      share.closed = true;
      share.idle.wait(lock, [&] { return share.running == 0; });
    }
  } close{*share};
  body();
}

namespace detail {

std::string describe_exception(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

void log_escaped(std::string_view what, std::string_view message, std::exception_ptr error) {
  spdlog::error("{} \"{}\" ended by an exception: {}", what, current_thread_name(), message);
  if (FaultHook hook = runtime_fault_hook.load(std::memory_order_acquire)) hook(what, error);
}

Status submit_task(std::move_only_function<void()> task) { return runtime_instance().workers.submit(std::move(task)); }

Status submit_blocking(std::move_only_function<void()> job) {
  return runtime_instance().blocking.submit(std::move(job));
}

Status start_named(std::string name, std::move_only_function<void()> body) {
  try {
    std::thread thread([name, body = std::move(body)]() mutable {
      runtime_name_this_thread(name);
      runtime_run_guarded(body, "thread");
    });
    thread.detach();
    return {};
  } catch (const std::system_error& error) {
    return runtime_thread_error(name, error);
  }
}

std::vector<Status> run_scoped_bodies(std::string_view name, std::vector<std::move_only_function<void()>> bodies) {
  std::vector<Status> started(bodies.size());
  std::vector<std::thread> threads;
  threads.reserve(bodies.size());
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    std::string thread_name = fmt::format("{}-{}", name, i);
    try {
      threads.emplace_back([thread_name, body = std::move(bodies[i])]() mutable {
        runtime_name_this_thread(thread_name);
        runtime_run_guarded(body, "scoped closure on thread");
      });
    } catch (const std::system_error& error) {
      started[i] = runtime_thread_error(thread_name, error);
    }
  }
  for (auto& thread : threads) thread.join();
  return started;
}

}  // namespace detail
}  // namespace oxv::runtime
