// Turn snapshots over a 4,000-file workspace (200 folders of 20 files, 1 KiB each):
// - content-addressed capture, first (empty store and cache) and second (every file from the entry
//   cache), in-process;
// - shadow git capture with a new shadow repository, against `git add -A && git write-tree` with a fresh
//   index on the same tree: both sides are git over the same files, the capture adding its walk for
//   extras, the manifest and the repository set-up; timed as wall time of the whole work each round;
// - the line diff of two 10,000-line files differing in 1% of lines, as a whole process (this program
//   run again with --line-diff, reading both files and printing the patch), against `diff -u` on the same
//   two files.
// The sides of each comparison alternate within an iteration; medians and the ratio are counters.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/fs.h"
#include "common/process.h"
#include "common/settings.h"
#include "run_records/turn_snapshot.h"

namespace {

namespace fs = std::filesystem;
namespace ts = run_records::turn_snapshot;

std::string g_self;

struct SnapshotBenchHome {
  fs::path root;
  fs::path ws;
  oxv::settings::ScopedOverrides env;
  SnapshotBenchHome() {
    std::string pattern = (fs::temp_directory_path() / "oxv-snapbench-XXXXXX").string();
    root = ::mkdtemp(pattern.data());
    ws = root / "ws";
    env.set("OXVANTIS_HOME", (root / "home").string());
    for (int d = 0; d < 200; ++d) {
      fs::create_directories(ws / fmt::format("d{:03}", d));
      for (int f = 0; f < 20; ++f) {
        const std::string body = fmt::format("{:04}-{:02}\n", d, f) + std::string(1014, 'a' + (d + f) % 26) + "\n";
        (void)oxv::fs::write_atomic(ws / fmt::format("d{:03}", d) / fmt::format("f{:02}.txt", f), body, {.sync = false});
      }
    }
  }
  ~SnapshotBenchHome() { (void)oxv::fs::remove_all(root); }
  void clear_store() {
    (void)ts::purge_workspace_snapshots_in_root(root / "home" / "office", ws);
    (void)oxv::fs::remove_all(root / "home");
  }
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

template <class F>
double seconds(F&& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_CasCaptureFirstAndCached(benchmark::State& state) {
  SnapshotBenchHome home;
  home.env.set("OXVANTIS_FORCE_CAS_SNAPSHOT", "1");
  std::vector<double> first, cached;
  for (auto _ : state) {
    home.clear_store();
    first.push_back(seconds([&] { benchmark::DoNotOptimize(ts::capture_workspace_snapshot(home.ws)); }));
    cached.push_back(seconds([&] { benchmark::DoNotOptimize(ts::capture_workspace_snapshot(home.ws)); }));
  }
  state.counters["first_median_ms"] = median(first) * 1000;
  state.counters["cached_median_ms"] = median(cached) * 1000;
  state.counters["first_over_cached"] = median(first) / std::max(median(cached), 1e-9);
}
BENCHMARK(BM_CasCaptureFirstAndCached)->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_ShadowGitCaptureVsGitWriteTree(benchmark::State& state) {
  SnapshotBenchHome home;
  oxv::process::run({"git", "-C", home.ws.string(), "init", "-q"});
  const fs::path plain_index = home.root / "plain.index";
  std::vector<double> capture, plain;
  for (auto _ : state) {
    home.clear_store();
    capture.push_back(seconds([&] {
      auto ref = ts::capture_workspace_snapshot(home.ws);
      if (!ref || ref->engine != "shadow_git") state.SkipWithError("no shadow git capture");
    }));
    // The plain side gets a new bare repository too, so neither side finds the other's objects.
    const fs::path plain_repo = home.root / "plain.git";
    (void)oxv::fs::remove_all(plain_repo);
    fs::remove(plain_index);
    oxv::process::run({"git", "init", "--bare", "-q", plain_repo.string()});
    oxv::process::RunOptions options;
    options.environment = oxv::settings::user_environment();
    options.environment->push_back("GIT_DIR=" + plain_repo.string());
    options.environment->push_back("GIT_WORK_TREE=" + home.ws.string());
    options.environment->push_back("GIT_INDEX_FILE=" + plain_index.string());
    options.working_dir = home.ws;
    plain.push_back(seconds([&] { oxv::process::run({"sh", "-c", "git add -A && git write-tree >/dev/null"}, options); }));
  }
  state.counters["capture_median_ms"] = median(capture) * 1000;
  state.counters["git_add_write_tree_median_ms"] = median(plain) * 1000;
  state.counters["capture_over_git"] = median(capture) / std::max(median(plain), 1e-9);
}
BENCHMARK(BM_ShadowGitCaptureVsGitWriteTree)->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_LineDiffProcessVsDiffU(benchmark::State& state) {
  const fs::path dir = fs::temp_directory_path() / fmt::format("oxv-linediff-{}", ::getpid());
  fs::create_directories(dir);
  std::string before, after;
  for (int i = 0; i < 10000; ++i) {
    const std::string line = fmt::format("line {:05} of the report, with some words to compare\n", i);
    before += line;
    after += i % 100 == 37 ? fmt::format("line {:05} changed in the turn\n", i) : line;
  }
  (void)oxv::fs::write_atomic(dir / "before.txt", before, {.sync = false});
  (void)oxv::fs::write_atomic(dir / "after.txt", after, {.sync = false});
  std::vector<double> ours, theirs;
  for (auto _ : state) {
    ours.push_back(seconds([&] {
      oxv::process::run({g_self, "--line-diff", (dir / "before.txt").string(), (dir / "after.txt").string()});
    }));
    theirs.push_back(seconds([&] {
      oxv::process::run({"diff", "-u", (dir / "before.txt").string(), (dir / "after.txt").string()});
    }));
  }
  state.counters["line_diff_process_median_ms"] = median(ours) * 1000;
  state.counters["diff_u_median_ms"] = median(theirs) * 1000;
  state.counters["line_diff_over_diff_u"] = median(ours) / std::max(median(theirs), 1e-9);
  (void)oxv::fs::remove_all(dir);
}
BENCHMARK(BM_LineDiffProcessVsDiffU)->Iterations(15)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // The whole-process side of the line diff comparison: read both files, print the patch.
  if (argc == 4 && std::string(argv[1]) == "--line-diff") {
    auto before = oxv::fs::read_file(argv[2]);
    auto after = oxv::fs::read_file(argv[3]);
    if (!before || !after) return 2;
    const std::string patch = ts::line_diff(argv[3], *before, *after, true).patch;
    std::fwrite(patch.data(), 1, patch.size(), stdout);
    return 0;
  }
  g_self = fs::canonical("/proc/self/exe").string();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
