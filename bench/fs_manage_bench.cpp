// fs_copy against `cp -a` on the same data (a 20,000-entry tree, whole process against whole process;
// one 1 GiB file when OXV_BENCH_LARGE_FILE=1), and the fs_stat summary of 100,000 entries against `du -s`. Data lives in a
// folder under the working directory, on a real disk.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "agent/tools/fs_manage_tools.h"
#include "bench_race.h"
#include "common/fs.h"
#include "common/process.h"
#include "common/settings.h"

namespace {

namespace stdfs = std::filesystem;

class FsManageBenchFolder {
 public:
  FsManageBenchFolder() {
    std::string pattern = "fs_manage_bench-XXXXXX";
    if (::mkdtemp(pattern.data())) path_ = *oxv::fs::canonical(pattern);
  }
  ~FsManageBenchFolder() {
    if (!path_.empty()) (void)oxv::fs::remove_all(path_);
  }
  const stdfs::path& path() const { return path_; }

 private:
  stdfs::path path_;
};

// `folders` folders of `files_per_folder` small files each under `root`.
void fs_manage_bench_tree(const stdfs::path& root, int folders, int files_per_folder, size_t file_bytes) {
  const std::string bytes(file_bytes, 'd');
  for (int d = 0; d < folders; ++d) {
    const auto folder = root / fmt::format("dir{}", d);
    stdfs::create_directories(folder);
    for (int f = 0; f < files_per_folder; ++f) std::ofstream(folder / fmt::format("f{}.txt", f)) << bytes;
  }
}

void fs_manage_bench_large_file(const stdfs::path& path, uint64_t size) {
  std::ofstream out(path, std::ios::binary);
  const std::string chunk(1 << 20, 'L');
  for (uint64_t done = 0; done < size; done += chunk.size()) out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
}

bool fs_manage_bench_run(const std::vector<std::string>& argv) {
  oxv::process::RunOptions options;
  options.timeout = std::chrono::minutes(10);
  auto out = oxv::process::run(argv, options);
  return out && out->status.success();
}

agent::tool::ToolContext fs_manage_bench_context(const stdfs::path& workspace) {
  agent::tool::ToolContext context;
  context.workspace = workspace;
  return context;
}

// Copies `source` (relative to the workspace) to a fresh destination each round, by fs_copy or by cp -a.
void fs_manage_bench_copy(benchmark::State& state, const stdfs::path& ws, const std::string& source, bool with_cp) {
  agent::tools::fs_manage::FsCopyTool copy;
  const auto context = fs_manage_bench_context(ws);
  for (auto _ : state) {
    if (with_cp) {
      if (!fs_manage_bench_run({"cp", "-a", (ws / source).string(), (ws / "copy").string()})) {
        state.SkipWithError("cp -a failed");
        return;
      }
    } else {
      oxv::Json args = {{"source", source}, {"destination", "copy"}, {"max_entries", 100000}};
      auto out = copy.execute(std::move(args), context);
      if (!out) {
        state.SkipWithError(out.error().message.c_str());
        return;
      }
    }
    state.PauseTiming();
    (void)oxv::fs::remove_all(ws / "copy");
    state.ResumeTiming();
  }
}

// Milliseconds of one whole-process run, or none when it failed.
std::optional<double> fs_manage_bench_timed(const std::vector<std::string>& argv) {
  const auto start = std::chrono::steady_clock::now();
  if (!fs_manage_bench_run(argv)) return std::nullopt;
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// fs_copy and `cp -a` of the same 20,000-entry tree, each a whole process (fs_copy_once), alternating
// run by run so that both meet the same disk state; the counters are the medians and their ratio.
void BM_CopyTree20kVsCp(benchmark::State& state) {
  FsManageBenchFolder folder;
  const stdfs::path& ws = folder.path();
  fs_manage_bench_tree(ws / "tree", 200, 99, 512);  // 200 + 19,800 entries below the root
  const auto timed_into_copy = [&ws](std::vector<std::string> argv) {
    const auto ms = fs_manage_bench_timed(argv);
    (void)oxv::fs::remove_all(ws / "copy");
    return ms;
  };
  bench_race::race(
      state, [&] { return timed_into_copy({OXV_FS_COPY_ONCE, ws.string(), "tree", "copy"}); },
      [&] { return timed_into_copy({"cp", "-a", (ws / "tree").string(), (ws / "copy").string()}); }, "fs_copy_ms",
      "cp_a_ms");
}
BENCHMARK(BM_CopyTree20kVsCp)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(7);

void BM_CopyFile1GiB(benchmark::State& state) {
  if (!oxv::settings::get_flag("OXV_BENCH_LARGE_FILE", false)) {
    state.SkipWithError("set OXV_BENCH_LARGE_FILE=1 to run (needs 3 GiB of free disk)");
    return;
  }
  FsManageBenchFolder folder;
  fs_manage_bench_large_file(folder.path() / "big.bin", 1ULL << 30);
  fs_manage_bench_copy(state, folder.path(), "big.bin", state.range(0) == 1);
  state.SetLabel(state.range(0) == 1 ? "cp -a" : "fs_copy");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (1LL << 30));
}
BENCHMARK(BM_CopyFile1GiB)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_StatSummary100k(benchmark::State& state) {
  FsManageBenchFolder folder;
  fs_manage_bench_tree(folder.path() / "tree", 1000, 99, 16);  // 1,000 + 99,000 entries
  agent::tools::fs_manage::FsStatTool stat;
  const auto context = fs_manage_bench_context(folder.path());
  const bool with_du = state.range(0) == 1;
  for (auto _ : state) {
    if (with_du) {
      if (!fs_manage_bench_run({"du", "-s", (folder.path() / "tree").string()})) {
        state.SkipWithError("du -s failed");
        return;
      }
    } else {
      oxv::Json args = {{"path", "tree"}, {"summarize", true}, {"max_entries", 100000}};
      auto out = stat.execute(std::move(args), context);
      if (!out || out->structured["summary"]["entries"] != 100000) {
        state.SkipWithError("fs_stat summary failed");
        return;
      }
    }
  }
  state.SetLabel(with_du ? "du -s" : "fs_stat");
}
BENCHMARK(BM_StatSummary100k)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
