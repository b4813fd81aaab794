// The start of a command in its run's namespaces (what the `bash` tool and process tasks use) against the
// same start outside them, side by side in one run, with the instance's namespace alone (an MCP server's)
// as a third side: the `bash` tool's shape (/bin/sh -c with both outputs on descriptors, standard input null)
// and a process task's shape (a compiled program run from its held descriptor, outputs piped), each from
// spawn to the end of the command (`true`), through the same process layer. The sides alternate and
// the medians and their ratio are reported as counters, with the difference in microseconds. The
// namespaces are made once before the rounds (their one-time costs are reported apart, as `holder_us`
// and `scope_us`). A last pair times a child of the program's own that reads a user's deck (a rasteriser's
// shape: a private /tmp, a work folder it writes and a PDF it reads) shielded under the commands' plan,
// against the same start as it was before it had a namespace of its own. Another pair times a `bash`
// call with the look at what it left in the run's scratch against the call without it.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "common/command_sandbox.h"
#include "common/command_scope.h"
#include "common/fs.h"
#include "common/process.h"

namespace {

namespace proc = oxv::process;
namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kSandboxRounds = 200;

double sandbox_median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Microseconds from spawn to the command's end.
double sandbox_start_us(const std::vector<std::string>& argv, proc::SpawnOptions options) {
  const auto start = Clock::now();
  auto child = proc::spawn(argv, options);
  if (!child) return -1;
  (void)child->wait();
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

void sandbox_compare(benchmark::State& state, const std::vector<std::string>& argv, proc::SpawnOptions options) {
  const stdfs::path work = stdfs::temp_directory_path() / ("command_sandbox_bench-" + std::to_string(::getpid()));
  stdfs::create_directories(work);
  options.working_dir = work;
  const auto holder_start = Clock::now();
  proc::configure_command_sandbox(proc::default_sandbox_plan());
  const proc::SandboxState sandbox = proc::command_sandbox_state();
  const double holder_us = std::chrono::duration<double, std::micro>(Clock::now() - holder_start).count();
  if (!sandbox.shielded) {
    state.SkipWithError(("no namespace for commands here: " + sandbox.reason).c_str());
    return;
  }
  // The run's namespaces, made once per run (their cost reported apart, as `scope_us`).
  const auto scope_start = Clock::now();
  auto scope = proc::command_scope("bench-run", work);
  const double scope_us = std::chrono::duration<double, std::micro>(Clock::now() - scope_start).count();
  if (!scope || !*scope) {
    state.SkipWithError(("no namespaces for a run's commands here: " + (scope ? sandbox.reason : scope.error())).c_str());
    return;
  }
  std::vector<double> outside, inside, instance;
  for (auto _ : state) {
    outside.clear();
    inside.clear();
    instance.clear();
    for (int round = 0; round < kSandboxRounds; ++round) {
      options.confined = false;
      options.scope = nullptr;
      outside.push_back(sandbox_start_us(argv, options));
      options.confined = true;
      options.scope = *scope;
      inside.push_back(sandbox_start_us(argv, options));
      options.scope = nullptr;
      instance.push_back(sandbox_start_us(argv, options));
    }
  }
  const double today = sandbox_median(outside);
  const double confined = sandbox_median(inside);
  state.counters["outside_us"] = today;
  state.counters["inside_us"] = confined;
  state.counters["ratio"] = confined / today;
  state.counters["extra_us"] = confined - today;
  // The instance's namespace alone, as an MCP server starts.
  state.counters["instance_us"] = sandbox_median(instance);
  state.counters["holder_us"] = holder_us;
  state.counters["scope_us"] = scope_us;
  proc::end_command_scope("bench-run");
  std::error_code ec;
  stdfs::remove_all(work, ec);
}

void BM_BashCommandStartInsideVsOutside(benchmark::State& state) {
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  proc::SpawnOptions options;
  options.stdin_mode = proc::Stdio::null;
  options.stdout_fd = null;
  options.stderr_fd = null;
  sandbox_compare(state, {"/bin/sh", "-c", "true"}, options);
  ::close(null);
}
BENCHMARK(BM_BashCommandStartInsideVsOutside)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ProcessTaskStartInsideVsOutside(benchmark::State& state) {
  const int program = ::open("/bin/true", O_RDONLY | O_CLOEXEC);
  proc::SpawnOptions options;
  options.stdin_mode = proc::Stdio::null;
  options.stdout_mode = proc::Stdio::piped;
  options.stderr_mode = proc::Stdio::piped;
  options.program_fd = program;
  sandbox_compare(state, {"/bin/true"}, options);
  ::close(program);
}
BENCHMARK(BM_ProcessTaskStartInsideVsOutside)->Iterations(1)->Unit(benchmark::kMillisecond);

// A `bash` call's start and end with the looks at what it left behind (the processes still running, the
// scratch of the run and the paths below /tmp it names, for a call that failed) against the same call
// without them, alternating.
// The run's scratch holds the number of files of the argument (a virtual environment in /tmp is some
// thousands), made before the rounds by a command of the run.
void BM_BashStartWithResultCheckVsToday(benchmark::State& state) {
  const stdfs::path work = stdfs::temp_directory_path() / ("command_sandbox_bench-check-" + std::to_string(::getpid()));
  stdfs::create_directories(work);
  proc::configure_command_sandbox(proc::default_sandbox_plan());
  auto scope = proc::command_scope("bench-check", work);
  if (!scope || !*scope) {
    state.SkipWithError("no namespaces for a run's commands here");
    return;
  }
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  proc::SpawnOptions options;
  options.stdin_mode = proc::Stdio::null;
  options.stdout_fd = null;
  options.stderr_fd = null;
  options.working_dir = work;
  options.confined = true;
  options.scope = *scope;
  const std::string files = std::to_string(state.range(0));
  (void)sandbox_start_us({"/bin/sh", "-c", "mkdir -p /tmp/venv && cd /tmp/venv && i=0; while [ $i -lt " + files +
                                               " ]; do mkdir -p d$((i / 50)); : > d$((i / 50))/f$i; i=$((i + 1)); done"},
                         options);
  const std::string output = "Traceback (most recent call last):\n  File \"/tmp/venv/run.py\", line 3\n"
                             "FileNotFoundError: [Errno 2] No such file or directory: '/tmp/download.csv'\n";
  std::vector<double> today, checked;
  std::size_t said = 0;
  for (auto _ : state) {
    for (int round = 0; round < kSandboxRounds; ++round) {
      today.push_back(sandbox_start_us({"/bin/sh", "-c", "true"}, options));
      const auto start = Clock::now();
      const proc::ScratchMark mark = proc::scratch_mark();
      proc::SpawnOptions counted = options;
      counted.count_strays = true;
      if (auto child = proc::spawn({"/bin/sh", "-c", "true"}, counted)) {
        (void)child->wait();
        said += child->strays_ended().value_or(0);
      }
      said += proc::scratch_left_note(**scope, mark).size();
      said += proc::machine_tmp_note(**scope, true, "python3 /tmp/venv/run.py", output).size();
      checked.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
  }
  benchmark::DoNotOptimize(said);
  state.counters["today_us"] = sandbox_median(today);
  state.counters["checked_us"] = sandbox_median(checked);
  state.counters["ratio"] = sandbox_median(checked) / sandbox_median(today);
  state.counters["extra_us"] = sandbox_median(checked) - sandbox_median(today);
  ::close(null);
  proc::end_command_scope("bench-check");
  std::error_code ec;
  stdfs::remove_all(work, ec);
}
BENCHMARK(BM_BashStartWithResultCheckVsToday)->Arg(0)->Arg(5000)->Iterations(1)->Unit(benchmark::kMillisecond);

// A rasteriser's start: before, with its own environment and a TMPDIR in the private area; now, in a
// mount namespace with a /tmp of its own, the program and its home read-only and every private area
// hidden but its work folder and its input.
void BM_OwnChildStartShieldedVsBefore(benchmark::State& state) {
  proc::configure_command_sandbox(proc::default_sandbox_plan());
  auto area = oxv::fs::instance_private_dir();
  if (!area || proc::private_tmp_refusal()) {
    state.SkipWithError("no private area or no namespace for the program's children here");
    return;
  }
  const stdfs::path work = *area / "shield-bench";
  stdfs::create_directories(work / "tmp");
  stdfs::create_directories(work / "pages");
  (void)oxv::fs::write_file_atomic(work / "deck.pdf", std::string_view("%PDF-1.4\n"), {.sync = false});
  proc::SpawnOptions before;
  before.stdin_mode = proc::Stdio::null;
  proc::SpawnOptions shielded = before;
  shielded.private_tmp = work / "tmp";
  shielded.private_tmp_keep = {work / "pages"};
  shielded.private_tmp_read = {work / "deck.pdf"};
  std::vector<double> plain, inside;
  for (auto _ : state) {
    for (int round = 0; round < kSandboxRounds; ++round) {
      plain.push_back(sandbox_start_us({"/bin/true"}, before));
      inside.push_back(sandbox_start_us({"/bin/true"}, shielded));
    }
  }
  const double today = sandbox_median(plain), now = sandbox_median(inside);
  state.counters["before_us"] = today;
  state.counters["shielded_us"] = now;
  state.counters["ratio"] = now / today;
  state.counters["extra_us"] = now - today;
  std::error_code ec;
  stdfs::remove_all(work, ec);
}
BENCHMARK(BM_OwnChildStartShieldedVsBefore)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
