// Cost of one atomic record write (4 KiB), with and without syncing file and folder to disk.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <string>

#include "common/fs.h"

namespace {

// The writes go to a folder under the working directory, on a real disk, because the private temp
// folder may live in memory where a sync costs nothing.
class FsBenchFolder {
 public:
  FsBenchFolder() {
    std::string pattern = "fs_bench-XXXXXX";
    if (::mkdtemp(pattern.data())) path_ = pattern;
  }
  ~FsBenchFolder() {
    if (!path_.empty()) (void)oxv::fs::remove_all(path_);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

void fs_bench_atomic_write(benchmark::State& state, bool sync) {
  FsBenchFolder folder;
  if (folder.path().empty()) {
    state.SkipWithError("cannot create a folder in the working directory");
    return;
  }
  const std::filesystem::path target = folder.path() / "record.json";
  const std::string record(4096, 'r');
  oxv::fs::WriteOptions options;
  options.sync = sync;
  for (auto _ : state) {
    auto written = oxv::fs::write_atomic(target, record, options);
    if (!written) {
      state.SkipWithError(written.error().text().c_str());
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(record.size()));
}

void BM_AtomicWrite4KiB_Sync(benchmark::State& state) { fs_bench_atomic_write(state, true); }
void BM_AtomicWrite4KiB_NoSync(benchmark::State& state) { fs_bench_atomic_write(state, false); }

BENCHMARK(BM_AtomicWrite4KiB_Sync);
BENCHMARK(BM_AtomicWrite4KiB_NoSync);

}  // namespace
