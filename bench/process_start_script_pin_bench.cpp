// The time from the user's approval of a process task to its running child when the program is an
// interpreter given a script: the script pinned (opened, hashed, copied into a sealed file and served
// to the interpreter under its path) against the same start with only the interpreter checked. The two
// alternate round by round; the medians, their difference and their ratio are reported as counters.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/sealed_program.h"
#include "process/launch.h"
#include "support/temp_home.h"

namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

double pin_median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

// One start from the approved identity; `pinned` gives the spawn the scripts the card showed.
double pin_start_ms(const process_task::CommandIdentity& approved, const std::vector<std::string>& args,
                    const stdfs::path& workdir, bool pinned) {
  const std::map<std::string, std::string> environment = {{"PATH", "/usr/bin:/bin"}};
  const auto start = Clock::now();
  process_task::SpawnRequest request{approved.path, approved.sha256, args, workdir, environment, false,
                                     std::nullopt, std::nullopt, approved.interpreter, nullptr};
  if (pinned) {
    request.approved_later_interpreters = approved.later_interpreters;
    request.approved_scripts = approved.scripts;
  }
  auto managed = process_task::spawn_process(request);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  return managed ? ms : -1;
}

void BM_ApprovedStartOfAPinnedScript(benchmark::State& state) {
  oxv::testing::TempHome home;
  const stdfs::path workdir = stdfs::canonical(home.root());
  std::ofstream(workdir / "job.py") << "import time\ntime.sleep(0.05)\n" << std::string(64 << 10, '#') << "\n";
  process_task::ProcessStartRequest request;
  request.program = "/usr/bin/python3";
  request.args = {"job.py"};
  auto approved = process_task::command_identity_for_request(request, workdir);
  if (!approved || approved->scripts.scripts.empty()) {
    state.SkipWithError(approved ? "the script was not pinned" : approved.error().display().c_str());
    return;
  }
  std::vector<double> unpinned, pinned;
  for (auto _ : state) {
    for (int round = 0; round < 30; ++round) {
      unpinned.push_back(pin_start_ms(*approved, request.args, workdir, false));
      pinned.push_back(pin_start_ms(*approved, request.args, workdir, true));
    }
  }
  for (const auto* values : {&unpinned, &pinned})
    if (std::find(values->begin(), values->end(), -1.0) != values->end()) {
      state.SkipWithError("a start failed");
      return;
    }
  const double before = pin_median(unpinned), after = pin_median(pinned);
  state.counters["unpinned_ms"] = before;
  state.counters["pinned_ms"] = after;
  state.counters["extra_ms"] = after - before;
  state.counters["ratio"] = after / before;
  oxv::sealed_program::forget_cached_programs();
}
BENCHMARK(BM_ApprovedStartOfAPinnedScript)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
