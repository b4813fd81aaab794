/*
 * Keeps one process-wide count of live jobs under a mutex: building a hold adds one, destroying it
 * takes one off and wakes the waiters.
 */
#include "main/run_jobs.h"

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace main_app {
namespace {

struct RunJobCount {
  std::mutex mutex;
  std::condition_variable ended;
  std::size_t live = 0;
};

// Never destroyed: a job may give its hold back while the process ends.
RunJobCount& run_job_count() {
  static auto* count = new RunJobCount;
  return *count;
}

}  // namespace

RunJobHold::RunJobHold() {
  auto& count = run_job_count();
  std::lock_guard lock(count.mutex);
  ++count.live;
}

RunJobHold::~RunJobHold() {
  auto& count = run_job_count();
  {
    std::lock_guard lock(count.mutex);
    --count.live;
  }
  count.ended.notify_all();
}

std::shared_ptr<RunJobHold> hold_run_job() { return std::make_shared<RunJobHold>(); }

void await_run_jobs() {
  auto& count = run_job_count();
  std::unique_lock lock(count.mutex);
  // The condition is tested before sleeping and after each wake-up, so this returns at once when
  // nothing runs and ignores wake-ups while other jobs remain.
  count.ended.wait(lock, [&] { return count.live == 0; });
}

}  // namespace main_app
