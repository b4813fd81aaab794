// The environment check and the browser profile store.
// BM_EnvironmentCheck: check_environment with 500 extra `sleep` processes running, beside
// BM_PsListing, `ps -axo comm=` alone (the floor: the check runs it and parses its output).
// BM_ProfileCreates: 1,000 profile creates in one project (each makes a folder and rewrites the whole
// index through the atomic writer), beside BM_ProfileCreatesOutside: `mkdir` of the same folders plus a
// `python3` rewrite of the same index after each.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/fs.h"
#include "common/process.h"
#include "browser_profile/browser_profile.h"
#include "process/environment.h"

namespace {

constexpr int kEnvExtraProcesses = 500;
constexpr int kProfileCount = 1000;

struct EnvBenchSleepers {
  std::vector<oxv::process::Child> children;
  explicit EnvBenchSleepers(int count) {
    for (int i = 0; i < count; ++i) {
      auto child = oxv::process::spawn({"sleep", "600"});
      if (child) children.push_back(std::move(*child));
    }
  }
  ~EnvBenchSleepers() {
    for (auto& child : children) child.kill();
    for (auto& child : children) (void)child.wait();
  }
};

void BM_EnvironmentCheck(benchmark::State& state) {
  EnvBenchSleepers sleepers(kEnvExtraProcesses);
  for (auto _ : state) benchmark::DoNotOptimize(environment::check_environment().supported);
}
BENCHMARK(BM_EnvironmentCheck)->Unit(benchmark::kMillisecond);

void BM_PsListing(benchmark::State& state) {
  EnvBenchSleepers sleepers(kEnvExtraProcesses);
  for (auto _ : state) {
    auto run = oxv::process::run({"ps", "-axo", "comm="});
    if (!run || !run->success()) {
      state.SkipWithError("ps failed (install procps)");
      break;
    }
    benchmark::DoNotOptimize(run->out.size());
  }
}
BENCHMARK(BM_PsListing)->Unit(benchmark::kMillisecond);

std::filesystem::path env_bench_folder() {
  std::string pattern = "profile_bench-XXXXXX";
  if (!::mkdtemp(pattern.data())) return {};
  return std::filesystem::absolute(pattern);
}

void BM_ProfileCreates(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    const auto root = env_bench_folder();
    browser_profile::ProfileStore store(root / "office");
    state.ResumeTiming();
    for (int i = 0; i < kProfileCount; ++i) {
      auto created = store.create("bench-project", "profile-" + std::to_string(i), "Profile");
      if (!created) {
        state.SkipWithError(created.error().c_str());
        break;
      }
    }
    state.PauseTiming();
    (void)oxv::fs::remove_all(root);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ProfileCreates)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_ProfileCreatesOutside(benchmark::State& state) {
  // One python3 process keeps the index and rewrites it after each mkdir.
  const std::string script =
      "import json, os, sys, time\n"
      "root = sys.argv[1]\n"
      "project = os.path.join(root, 'browser_profiles', 'bench-project')\n"
      "os.makedirs(project, mode=0o700)\n"
      "index = {'schema_version': '1.0.0', 'project_id': 'bench-project', 'entries': []}\n"
      "for i in range(int(sys.argv[2])):\n"
      "    pid = 'profile-%d' % i\n"
      "    os.mkdir(os.path.join(project, pid), 0o700)\n"
      "    index['entries'].append({'profile_id': pid, 'display_name': 'Profile',\n"
      "                             'created_at_ms': int(time.time() * 1000)})\n"
      "    tmp = os.path.join(project, 'profiles.json.tmp')\n"
      "    with open(tmp, 'w') as f:\n"
      "        json.dump(index, f, indent=2)\n"
      "        f.flush(); os.fsync(f.fileno())\n"
      "    os.rename(tmp, os.path.join(project, 'profiles.json'))\n";
  for (auto _ : state) {
    state.PauseTiming();
    const auto root = env_bench_folder();
    state.ResumeTiming();
    auto run = oxv::process::run({"python3", "-c", script, (root / "office").string(), std::to_string(kProfileCount)});
    if (!run || !run->success()) {
      state.SkipWithError("python3 failed");
      break;
    }
    state.PauseTiming();
    (void)oxv::fs::remove_all(root);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ProfileCreatesOutside)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
