// The time from the user's approval of a process task to its running child, for a 50 MB compiled
// program and a small script, side by side in one run: by path as starts went before (the approved
// file hashed again by path twice, then opened and hashed a third time and run from that descriptor)
// against one open that hashes, copies into a sealed in-memory file and runs it (the first start of
// those bytes) and the same with the copy kept from an earlier start. The three alternate round by
// round; the medians and the ratios to the start by path are reported as counters.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/crypto.h"
#include "common/process.h"
#include "common/sealed_program.h"
#include "process/launch.h"
#include "support/temp_home.h"

namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kLargeProgramBytes = std::size_t{50} << 20;

double identity_median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

double identity_ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The start by path: the tool's check after the card, the registry's identity, and the spawn that
// opens and hashes once more and runs from that descriptor (a script from its path).
double identity_by_path_ms(const stdfs::path& program, const stdfs::path& workdir,
                           const process_task::CommandIdentity& approved) {
  const auto start = Clock::now();
  auto checked = process_task::command_identity(program.string(), workdir);
  auto identity = process_task::command_identity(program.string(), workdir);
  auto opened = oxv::crypto::sha256_regular_file_open(program);
  if (!checked || !identity || *checked != approved || !opened || opened->hex != identity->sha256) return -1;
  char head[2] = {};
  const bool script = ::pread(opened->fd, head, 2, 0) == 2 && head[0] == '#' && head[1] == '!';
  oxv::process::SpawnOptions options;
  options.working_dir = workdir;
  options.environment = std::vector<std::string>{"PATH=/usr/bin:/bin"};
  options.stdin_mode = oxv::process::Stdio::null;
  if (!script) options.program_fd = opened->fd;
  auto child = oxv::process::spawn({program.string()}, options);
  const double ms = identity_ms_since(start);
  ::close(opened->fd);
  return child ? ms : -1;
}

// The start from the approved identity: one open, one read, the held bytes run.
double identity_held_ms(const stdfs::path& program, const stdfs::path& workdir,
                        const process_task::CommandIdentity& approved) {
  const std::vector<std::string> args;
  const std::map<std::string, std::string> environment = {{"PATH", "/usr/bin:/bin"}};
  const auto start = Clock::now();
  auto resolved = process_task::resolve_program(program.string(), workdir);
  if (!resolved || *resolved != approved.path) return -1;
  auto managed = process_task::spawn_process(
      {*resolved, approved.sha256, args, workdir, environment, false, std::nullopt, std::nullopt, approved.interpreter, nullptr});
  const double ms = identity_ms_since(start);
  return managed ? ms : -1;
}

void identity_compare(benchmark::State& state, const std::string& bytes, int rounds) {
  oxv::testing::TempHome home;
  const stdfs::path workdir = home.root();
  const stdfs::path program = workdir / "program";
  std::ofstream(program, std::ios::binary) << bytes;
  stdfs::permissions(program, stdfs::perms::owner_all);
  auto approved = process_task::command_identity(program.string(), workdir);
  if (!approved) {
    state.SkipWithError(approved.error().display().c_str());
    return;
  }
  std::vector<double> by_path, first, cached;
  for (auto _ : state) {
    for (int round = 0; round < rounds; ++round) {
      by_path.push_back(identity_by_path_ms(program, workdir, *approved));
      oxv::sealed_program::forget_cached_programs();
      first.push_back(identity_held_ms(program, workdir, *approved));
      cached.push_back(identity_held_ms(program, workdir, *approved));
    }
  }
  for (const auto* values : {&by_path, &first, &cached})
    if (std::find(values->begin(), values->end(), -1.0) != values->end()) {
      state.SkipWithError("a start failed");
      return;
    }
  const double before = identity_median(by_path);
  state.counters["by_path_ms"] = before;
  state.counters["sealed_first_ms"] = identity_median(first);
  state.counters["sealed_cached_ms"] = identity_median(cached);
  state.counters["first_ratio"] = identity_median(first) / before;
  state.counters["cached_ratio"] = identity_median(cached) / before;
  state.counters["first_extra_ms"] = identity_median(first) - before;
  oxv::sealed_program::forget_cached_programs();
}

void BM_ApprovedStartOfA50MbProgram(benchmark::State& state) {
  std::ifstream in("/bin/true", std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  // Bytes after the program's own are never loaded: it runs as /bin/true does, from a 50 MB file.
  bytes.resize(kLargeProgramBytes, '\x5a');
  identity_compare(state, bytes, 15);
}
BENCHMARK(BM_ApprovedStartOfA50MbProgram)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ApprovedStartOfASmallScript(benchmark::State& state) {
  identity_compare(state, "#!/bin/sh\nexit 0\n", 200);
}
BENCHMARK(BM_ApprovedStartOfASmallScript)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
