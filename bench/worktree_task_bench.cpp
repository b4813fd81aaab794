// A task worktree made and inspected by the module (create_worktree then status_worktree: the root
// resolution, the exclude entry, `git worktree add -b`, and the status with its branch, porcelain and
// ahead count) against the same work typed by hand on the same repository (`git worktree add -b`,
// `git status --porcelain`, `git rev-list --count`). Both sides run git as child processes from this
// process; each round makes one worktree per side, alternating, and the medians and their ratio are
// counters. The worktrees of a round are removed outside the timed part.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/process.h"
#include "run_records/worktree_task.h"

namespace {

namespace fs = std::filesystem;
namespace wt = run_records::worktree_task;

void wtb_git(const fs::path& dir, std::vector<std::string> args) {
  std::vector<std::string> argv{"git", "-c", "user.name=b", "-c", "user.email=b@example.invalid"};
  argv.insert(argv.end(), args.begin(), args.end());
  oxv::process::RunOptions options;
  options.working_dir = dir;
  (void)oxv::process::run(argv, options);
}

double wtb_median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

void BM_CreateAndStatusVsGitByHand(benchmark::State& state) {
  std::string pattern = (fs::temp_directory_path() / "oxv-wtbench-XXXXXX").string();
  const fs::path root = ::mkdtemp(pattern.data());
  const fs::path repo = root / "repo";
  fs::create_directories(repo);
  wtb_git(repo, {"init", "-q", "-b", "main"});
  for (int i = 0; i < 200; ++i) {
    std::ofstream(repo / fmt::format("f{}.txt", i)) << "line " << i << "\n";
  }
  wtb_git(repo, {"add", "-A"});
  wtb_git(repo, {"commit", "-q", "-m", "base"});
  std::vector<double> module_ms, by_hand_ms;
  int round = 0;
  for (auto _ : state) {
    ++round;
    auto t0 = std::chrono::steady_clock::now();
    auto created = wt::create_worktree(repo, fmt::format("bench {}", round));
    if (created) benchmark::DoNotOptimize(wt::status_worktree(repo, created->worktree_id));
    auto t1 = std::chrono::steady_clock::now();
    const std::string branch = fmt::format("hand-{}", round);
    const fs::path path = root / branch;
    wtb_git(repo, {"worktree", "add", "-b", branch, path.string(), "HEAD"});
    wtb_git(path, {"status", "--porcelain"});
    wtb_git(path, {"rev-list", "--count", "main.." + branch});
    auto t2 = std::chrono::steady_clock::now();
    module_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    by_hand_ms.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
    state.PauseTiming();
    if (created) (void)wt::remove_worktree(repo, created->worktree_id, true);
    wtb_git(repo, {"worktree", "remove", "--force", path.string()});
    wtb_git(repo, {"branch", "-D", branch});
    state.ResumeTiming();
  }
  state.counters["module_median_ms"] = wtb_median(module_ms);
  state.counters["by_hand_median_ms"] = wtb_median(by_hand_ms);
  state.counters["ratio"] = wtb_median(by_hand_ms) > 0 ? wtb_median(module_ms) / wtb_median(by_hand_ms) : 0;
  std::error_code ec;
  fs::remove_all(root, ec);
}
BENCHMARK(BM_CreateAndStatusVsGitByHand)->Unit(benchmark::kMillisecond)->Iterations(15);

}  // namespace
