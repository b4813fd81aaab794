// Costs of handing work to the runtime, of asking how many cores the process may use, and of starting a
// child process.
#include <benchmark/benchmark.h>

#include "common/process.h"
#include "common/runtime.h"
#include "common/usable_cores.h"

namespace {

namespace rt = oxv::runtime;

void BM_SpawnTaskAndJoin(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(rt::spawn([] { return 1; }).join());
}
BENCHMARK(BM_SpawnTaskAndJoin);

void BM_SpawnBlockingAndJoin(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(rt::spawn_blocking([] { return 1; }).join());
}
BENCHMARK(BM_SpawnBlockingAndJoin);

// Many jobs in flight at once: how the pool grows and reuses its threads.
void BM_SpawnBlockingBurst(benchmark::State& state) {
  const auto jobs = static_cast<int>(state.range(0));
  for (auto _ : state) {
    std::vector<rt::JoinHandle<int>> handles;
    handles.reserve(jobs);
    for (int i = 0; i < jobs; ++i) handles.push_back(rt::spawn_blocking([i] { return i; }));
    for (auto& handle : handles) benchmark::DoNotOptimize(handle.join());
  }
  state.SetItemsProcessed(state.iterations() * jobs);
}
BENCHMARK(BM_SpawnBlockingBurst)->Arg(64)->Arg(512);

void BM_ChannelAcrossThreads(benchmark::State& state) {
  constexpr int kBatch = 10000;
  for (auto _ : state) {
    rt::Channel<int> channel;
    auto consumer = rt::spawn_named("oxvantis-bench-consumer", [channel]() mutable {
      long sum = 0;
      while (auto value = channel.recv()) sum += *value;
      return sum;
    });
    for (int i = 0; i < kBatch; ++i) channel.send(i);
    channel.close();
    benchmark::DoNotOptimize(consumer.join());
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_ChannelAcrossThreads);

// Asked before every parallel stage and worker start: the affinity mask on every call, the quota read once.
void BM_UsableCores(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(rt::usable_cores());
}
BENCHMARK(BM_UsableCores);

void BM_RunTrue(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(oxv::process::run({"/bin/true"}));
}
BENCHMARK(BM_RunTrue);

}  // namespace
