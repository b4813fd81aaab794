// Process tasks against a plain shell doing the same work: 1,000 runs of /bin/true, each started and
// waited for to its result, beside a shell loop running it 1,000 times; and 1 GiB of output captured to
// "succeeded", beside the same bytes piped through cat into /dev/null. Both sides are measured from this
// process, to the end of the last child.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "common/process.h"
#include "process/task_registry.h"

namespace {

namespace stdfs = std::filesystem;

const process_task::ProcessTaskOwner& bench_owner() {
  static const process_task::ProcessTaskOwner owner{"run_bench", std::nullopt, std::nullopt};
  return owner;
}

void bench_run_to_result(process_task::ProcessTaskRegistry& registry, const process_task::ProcessStartRequest& request,
                         benchmark::State& state) {
  auto handle = registry.start(bench_owner(), stdfs::temp_directory_path(), request);
  if (!handle) {
    state.SkipWithError(handle.error().display().c_str());
    return;
  }
  for (;;) {
    auto result = registry.process_result(handle->task_id, bench_owner());
    if (!result) {
      state.SkipWithError(result.error().display().c_str());
      return;
    }
    if (*result) {
      if ((*result)->status != process_task::ProcessTaskStatus::succeeded) state.SkipWithError("task did not succeed");
      return;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

void BM_TaskTrueThousand(benchmark::State& state) {
  process_task::ProcessTaskRegistry registry;
  process_task::ProcessStartRequest request;
  request.program = "/bin/true";
  for (auto _ : state) {
    for (int i = 0; i < 1000 && !state.error_occurred(); ++i) bench_run_to_result(registry, request, state);
  }
}
BENCHMARK(BM_TaskTrueThousand)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_ShellLoopTrueThousand(benchmark::State& state) {
  for (auto _ : state) {
    auto out = oxv::process::run({"/bin/sh", "-c", "i=0; while [ $i -lt 1000 ]; do /bin/true; i=$((i+1)); done"});
    if (!out || !out->success()) state.SkipWithError("shell loop failed");
  }
}
BENCHMARK(BM_ShellLoopTrueThousand)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_TaskCaptureGiB(benchmark::State& state) {
  process_task::ProcessTaskRegistry registry;
  process_task::ProcessStartRequest request;
  request.program = "head";
  request.args = {"-c", "1G", "/dev/zero"};
  for (auto _ : state) bench_run_to_result(registry, request, state);
  state.SetBytesProcessed(state.iterations() * (int64_t{1} << 30));
}
BENCHMARK(BM_TaskCaptureGiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_ShellPipeGiB(benchmark::State& state) {
  for (auto _ : state) {
    auto out = oxv::process::run({"/bin/sh", "-c", "head -c 1G /dev/zero | cat >/dev/null"});
    if (!out || !out->success()) state.SkipWithError("shell pipe failed");
  }
  state.SetBytesProcessed(state.iterations() * (int64_t{1} << 30));
}
BENCHMARK(BM_ShellPipeGiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
