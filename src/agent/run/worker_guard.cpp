#include "agent/run/worker_guard.h"

#include "common/runtime.h"

namespace agent::run {

WorkerResult catch_worker_panic(ChildWorkerInputs inputs) noexcept {
  try {
    if (inputs.replacement_runner) {
      auto runner = std::move(inputs.replacement_runner);
      return runner(inputs);
    }
    if (inputs.app == nullptr) return oxv::fail(std::string(kWorkerMissingApp));
    if (!inputs.run_loop) return oxv::fail(std::string(kWorkerPanicked));
    return inputs.run_loop(*inputs.app);
  } catch (...) {
    // The crash is logged (the start-up log's crash line included) before the failure is handed back; the
    // payload goes no further, since the parent only needs to know that the child failed.
    try {
      oxv::runtime::report_escaped("child worker", std::current_exception());
    } catch (...) {
      // Reporting must not end the process the guard protects.
    }
  }
  return oxv::fail(std::string(kWorkerPanicked));
}

}  // namespace agent::run
