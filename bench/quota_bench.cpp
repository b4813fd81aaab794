// record_usage of a project whose state file already holds N applied runs, N doubled from 1,250 to
// 20,000: every call adds one run and rewrites the whole file through the atomic writer (with its
// fsyncs), in-process. BM_QuotaStateWrite writes a state file of the same N runs through the atomic
// writer alone: the floor of the call, which no change to how the state is encoded can lower.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

#include "agent/quota.h"
#include "common/fs.h"
#include "common/json.h"

namespace {

struct QuotaBenchHome {
  std::filesystem::path root;
  std::string state;  // the state file's bytes
  ~QuotaBenchHome() {
    if (!root.empty()) (void)oxv::fs::remove_all(root);
  }
};

// A folder in the working directory holding quota/prj_bench.json with `runs` applied runs.
bool quota_bench_home(benchmark::State& state, QuotaBenchHome& home, int runs) {
  std::string pattern = "quota_bench-XXXXXX";
  if (!::mkdtemp(pattern.data())) {
    state.SkipWithError("cannot create a folder in the working directory");
    return false;
  }
  home.root = std::filesystem::absolute(pattern);
  agent::quota::PersistedProject project;
  project.project_id = "prj_bench";
  for (int i = 0; i < runs; ++i) project.applied_runs["run_" + std::to_string(i)] = {100, 10, 1000, 0};
  project.quota = {1000000, 100000, 10000000, 0, 1700000000000};
  home.state = oxv::json::pretty(oxv::encode(project));
  if (!oxv::fs::write_file_atomic(home.root / "quota" / "prj_bench.json", home.state, {.create_parents = true})) {
    state.SkipWithError("cannot write the state file");
    return false;
  }
  return true;
}

void BM_QuotaRecordUsage(benchmark::State& state) {
  const int runs = static_cast<int>(state.range(0));
  QuotaBenchHome home;
  if (!quota_bench_home(state, home, runs)) return;
  agent::quota::QuotaStore store(home.root);
  int next = runs;
  for (auto _ : state) {
    auto total = store.record_usage("prj_bench", "run_" + std::to_string(next++), {100, 10, 1000, 0});
    if (!total) {
      state.SkipWithError(total.error().c_str());
      break;
    }
    benchmark::DoNotOptimize(total->tokens);
  }
}
BENCHMARK(BM_QuotaRecordUsage)->Arg(1250)->Arg(2500)->Arg(5000)->Arg(10000)->Arg(20000)->Unit(benchmark::kMillisecond);

void BM_QuotaStateWrite(benchmark::State& state) {
  QuotaBenchHome home;
  if (!quota_bench_home(state, home, static_cast<int>(state.range(0)))) return;
  for (auto _ : state) {
    if (!oxv::fs::write_file_atomic(home.root / "quota" / "prj_bench.json", home.state, {.create_parents = true})) {
      state.SkipWithError("cannot write the state file");
      break;
    }
  }
}
BENCHMARK(BM_QuotaStateWrite)->Arg(1250)->Arg(2500)->Arg(5000)->Arg(10000)->Arg(20000)->Unit(benchmark::kMillisecond);

}  // namespace
