// The plugin host's per-run costs on the composed host: a pinned run snapshot taken and dropped, one
// pinned service resolution, and the drain latency from dropping the last snapshot to a removal.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "module_market/store.h"
#include "plugin_runtime/compose.h"
#include "plugin_runtime/spike.h"

namespace {

plugin_runtime::ComposedHost composed() {
  auto root = std::filesystem::temp_directory_path() / "oxv_plugin_host_bench";
  auto host = plugin_runtime::compose_host(nullptr, std::make_shared<module_market::ModuleStore>(root));
  if (!host) std::abort();
  return std::move(*host);
}

void BM_RunSnapshotPinned(benchmark::State& state) {
  auto host = composed();
  auto runtime = host.runtime->lock_ignoring_poison();
  for (auto _ : state) {
    auto snapshot = runtime->run_snapshot_pinned();
    benchmark::DoNotOptimize(snapshot);
  }
}
BENCHMARK(BM_RunSnapshotPinned);

void BM_ResolveServicePinned(benchmark::State& state) {
  auto host = composed();
  auto runtime = host.runtime->lock_ignoring_poison();
  for (auto _ : state) {
    auto pinned = runtime->resolve_service_pinned<plugin_runtime::spike::QualityEvaluator>("quality.evaluator");
    benchmark::DoNotOptimize(pinned);
  }
}
BENCHMARK(BM_ResolveServicePinned);

// Time from dropping the only snapshot (on another thread) to remove returning.
void BM_DrainLatency(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto host = composed();
    auto runtime = host.runtime->lock_ignoring_poison();
    auto snapshot = runtime->run_snapshot_pinned();
    std::chrono::steady_clock::time_point dropped;
    std::thread holder([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      dropped = std::chrono::steady_clock::now();
      snapshot = oxv::fail("dropped");
    });
    state.ResumeTiming();
    auto removed = runtime->remove("builtin.quality");
    auto done = std::chrono::steady_clock::now();
    holder.join();
    if (!removed) state.SkipWithError(removed.error().c_str());
    state.SetIterationTime(std::chrono::duration<double>(done - dropped).count());
  }
}
BENCHMARK(BM_DrainLatency)->UseManualTime()->Iterations(20);

}  // namespace
