#include "agent/run/worker_guard.h"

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
    // The crash payload is dropped on purpose: the parent only needs to know that the child failed.
  }
  return oxv::fail(std::string(kWorkerPanicked));
}

}  // namespace agent::run
