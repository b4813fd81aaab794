// The retention sweep over 20,000 backup blobs in 256 folders referenced from 500 session journals (a
// quarter of the blobs unreferenced, half of them older than a week), as a whole process: a dry run and
// a real sweep (the removed blobs are put back between rounds), each against
// `find BLOBS -type f -mtime +7 -printf '%s\n'` over the same blob tree. The sides alternate within each
// iteration; medians and ratios are reported as counters. Not the same work: find only lists old files,
// while the sweep also reads the 500 journals, checks every blob against them and sizes it.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/clock.h"
#include "common/fs.h"
#include "common/process.h"
#include "common/settings.h"
#include "office_store/store.h"
#include "run_records/data_retention.h"
#include "run_records/workspace_backup.h"

namespace {

namespace fs = std::filesystem;
namespace wb = run_records::workspace_backup;

// The two counts must divide evenly: 20000 / 500 gives 40 blobs a session. With a remainder the
// last blobs would appear in no journal, and the removal count the child checks would no longer
// hold. The blob count must also be a multiple of 4.
constexpr int kRetentionBenchBlobs = 20000;
constexpr int kRetentionBenchSessions = 500;

// Makes a 64-digit hex name from the index alone, unrelated to the blob's content. The first two
// digits are i % 256, which spreads the blobs over 256 folders; the other 62 are i itself, which
// keeps names unique. For i = 300 the name starts with 2c and ends in 12c.
std::string retention_bench_digest(int i) { return fmt::format("{:02x}{:062x}", i % 256, i); }

fs::path retention_bench_blob(const fs::path& office, int i) {
  const std::string digest = retention_bench_digest(i);
  return office / "backups" / "blobs" / digest.substr(0, 2) / (digest + ".blob");
}

// Puts back every missing blob; builds journals and session records on the first call.
void retention_bench_tree(const fs::path& office, bool first) {
  const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(24 * 10);
  for (int i = 0; i < kRetentionBenchBlobs; ++i) {
    const fs::path blob = retention_bench_blob(office, i);
    // Blobs still in place keep their content and time, so a call between rounds writes only what
    // the last sweep removed.
    if (fs::exists(blob)) continue;
    fs::create_directories(blob.parent_path());
    std::ofstream(blob, std::ios::binary) << std::string(256, 'b');
    // Odd blobs are dated ten days back, which find's -mtime +7 matches. The stream above is a
    // temporary, already closed here, so no later write can reset the time.
    if (i % 2 == 1) fs::last_write_time(blob, old_time);
  }
  if (!first) return;
  const uint64_t now = oxv::clock::now_ms();
  const int per_session = kRetentionBenchBlobs / kRetentionBenchSessions;
  for (int s = 0; s < kRetentionBenchSessions; ++s) {
    const std::string session = fmt::format("ses_bench{}", s);
    std::ofstream(office / "session" / "info" / (session + ".json")) << "{}";
    std::ofstream journal(office / "backups" / "journals" / (session + ".jsonl"), std::ios::binary);
    for (int k = 0; k < per_session; ++k) {
      // Session s owns a run of 40 indexes: s = 3 and k = 5 give blob 125. Multiples of 4 get no
      // entry, which leaves 30 entries a journal and 5,000 blobs that no journal names.
      const int i = s * per_session + k;
      if (i % 4 == 0) continue;
      wb::BackupEntry entry;
      entry.entry_id = fmt::format("bk_{}", i);
      entry.session_id = session;
      entry.timestamp_ms = now;
      entry.tool_name = "write";
      entry.target_path = "/w/file.txt";
      entry.blob_sha256 = retention_bench_digest(i);
      journal << oxv::json::compact(oxv::encode(entry)) << '\n';
    }
  }
}

// Body of the child process that is timed as the sweep. It exits with 0 only if the report counts
// exactly 5,000 removed blobs, in a dry run as well, so a sweep that did other work counts as a
// failed side.
int retention_bench_child(const std::string& home, bool dry_run) {
  oxv::settings::set_override("OXVANTIS_HOME", home);
  auto report = run_records::data_retention::sweep_with_roots(fs::path(), office_store::office_root(),
                                                        run_records::data_retention::DataRetentionPolicy::defaults(), dry_run);
  return report && report->cas_blobs_removed == kRetentionBenchBlobs / 4 ? 0 : 1;
}

// Wall time of a whole process, its start and exit included. A failed start or a nonzero exit
// gives -1, which the caller tells apart by its sign.
double retention_bench_run_ms(const std::vector<std::string>& argv) {
  const auto start = std::chrono::steady_clock::now();
  oxv::process::RunOptions options;
  options.timeout = std::chrono::minutes(5);
  auto out = oxv::process::run(argv, options);
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  if (!out || !out->success()) return -1;
  return ms;
}

// Takes a copy, so the caller's order survives the sort. The input must not be empty. Five values
// give the third smallest; an even count gives the upper of the two middle ones.
double retention_bench_median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Path of the running binary, which the benchmarks start again as the sweep child. main sets it
// before any benchmark runs.
std::string g_self;

void retention_bench(benchmark::State& state, bool dry_run) {
  std::string pattern = "retention_bench-XXXXXX";
  if (!::mkdtemp(pattern.data())) {
    state.SkipWithError("cannot create a folder in the working directory");
    return;
  }
  // Made absolute because the path is handed to the child processes and used for the final
  // removal.
  const fs::path home = fs::absolute(pattern);
  const fs::path office = home / "office";
  fs::create_directories(office / "session" / "info");
  fs::create_directories(office / "backups" / "journals");
  // The folders for records and journals must exist by now, since an ofstream does not create
  // them.
  retention_bench_tree(office, true);
  std::vector<double> sweep_ms, find_ms;
  bool sweep_first = true;
  for (auto _ : state) {
    // Runs outside the two measured spans. With manual timing, only the value given to
    // SetIterationTime counts, so restoring blobs costs the result nothing.
    retention_bench_tree(office, false);
    auto run_sweep = [&] { return retention_bench_run_ms({g_self, "--sweep-child", home.string(), dry_run ? "1" : "0"}); };
    auto run_find = [&] {
      return retention_bench_run_ms({"find", (office / "backups" / "blobs").string(), "-type", "f", "-mtime", "+7",
                                     "-printf", "%s\n"});
    };
    double s = 0, f = 0;
    // Whichever side runs second may find the file metadata already cached by the first. Swapping
    // the order each round keeps that gain from always falling to one side.
    if (sweep_first) {
      s = run_sweep();
      f = run_find();
    } else {
      f = run_find();
      s = run_sweep();
    }
    sweep_first = !sweep_first;
    if (s < 0 || f < 0) {
      state.SkipWithError("a side failed");
      // Leaves the loop but not the function, so the folder is still removed below.
      break;
    }
    sweep_ms.push_back(s);
    find_ms.push_back(f);
    // The sweep alone is the reported time, in seconds: 250 ms becomes 0.25. find shows up only in
    // the counters.
    state.SetIterationTime(s / 1000.0);
  }
  if (!sweep_ms.empty()) {
    const double s = retention_bench_median(sweep_ms), f = retention_bench_median(find_ms);
    state.counters["sweep_ms"] = s;
    state.counters["find_ms"] = f;
    state.counters["sweep_per_find"] = s / f;
  }
  (void)oxv::fs::remove_all(home);
}

void BM_RetentionDryRunVsFind(benchmark::State& state) { retention_bench(state, true); }
void BM_RetentionSweepVsFind(benchmark::State& state) { retention_bench(state, false); }
BENCHMARK(BM_RetentionDryRunVsFind)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_RetentionSweepVsFind)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  // Handled before the benchmark library sees the arguments, so the child does one sweep and exits
  // without running benchmarks. The four arguments are the program, the flag, the home folder and
  // "1" or "0" for a dry run.
  if (argc == 4 && std::string(argv[1]) == "--sweep-child") return retention_bench_child(argv[2], std::string(argv[3]) == "1");
  std::error_code ec;
  // The link names the binary itself, whatever argv[0] or the working directory is. With ec, a
  // failed read gives an empty path and does not throw.
  g_self = fs::read_symlink("/proc/self/exe", ec).string();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
