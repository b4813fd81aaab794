// The crash guard around the body of a child-run worker: whatever the body throws becomes the ordinary
// error "agent_worker_panicked: ...", so the child is still finished in the run registry and its parent
// learns that it failed. The child-run thread calls it and finishes the run with its result.
#pragma once
#include <functional>
#include <string_view>

#include "agent/run/outcome.h"
#include "common/result.h"

namespace platform {
class AppHandle;
}

namespace agent::run {

inline constexpr std::string_view kWorkerPanicked = "agent_worker_panicked: 后台任务异常，本次运行已停止，请重试。";
inline constexpr std::string_view kWorkerMissingApp = "child agent worker requires the application handle";

using WorkerResult = oxv::Result<AgentOutcome>;

// What a child worker runs with.
struct ChildWorkerInputs {
  // The application the child's loop reaches shared state and windows through; may be absent.
  platform::AppHandle* app = nullptr;
  // Runs instead of the run loop when set (the child's loop replaced as a whole, for tests of the
  // child-run machinery).
  std::function<WorkerResult(ChildWorkerInputs&)> replacement_runner;
  // The child's run loop with its request, called with the application handle.
  std::function<WorkerResult(platform::AppHandle&)> run_loop;
};

// The replacement runner's result; else the missing-handle error without an application; else the run
// loop's (a child without one counts as crashed). A crash anywhere in there is reported to the runtime's
// fault hook (the start-up log's crash line) and then gives kWorkerPanicked. Only C++ exceptions are
// contained: a fault signal (a bad memory access) still ends the process.
WorkerResult catch_worker_panic(ChildWorkerInputs inputs) noexcept;

}  // namespace agent::run
