// record_usage of a project whose state file already holds 10,000 applied runs: every call adds one run
// and rewrites the whole file through the atomic writer (with its fsyncs), in-process.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "agent/quota.h"
#include "common/fs.h"
#include "common/json.h"

namespace {

void BM_QuotaRecordUsageOver10kRuns(benchmark::State& state) {
  std::string pattern = "quota_bench-XXXXXX";
  if (!::mkdtemp(pattern.data())) {
    state.SkipWithError("cannot create a folder in the working directory");
    return;
  }
  const std::filesystem::path root = std::filesystem::absolute(pattern);
  agent::quota::PersistedProject project;
  project.project_id = "prj_bench";
  for (int i = 0; i < 10000; ++i) project.applied_runs["run_" + std::to_string(i)] = {100, 10, 1000, 0};
  project.quota = {1000000, 100000, 10000000, 0, 1700000000000};
  if (!oxv::fs::write_file_atomic(root / "quota" / "prj_bench.json", oxv::json::pretty(oxv::encode(project)),
                                  {.create_parents = true})) {
    state.SkipWithError("cannot write the state file");
    return;
  }
  agent::quota::QuotaStore store(root);
  int next = 10000;
  for (auto _ : state) {
    auto total = store.record_usage("prj_bench", "run_" + std::to_string(next++), {100, 10, 1000, 0});
    if (!total) {
      state.SkipWithError(total.error().c_str());
      break;
    }
    benchmark::DoNotOptimize(total->tokens);
  }
  (void)oxv::fs::remove_all(root);
}
BENCHMARK(BM_QuotaRecordUsageOver10kRuns)->Unit(benchmark::kMillisecond);

}  // namespace
