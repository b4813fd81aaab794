// 5,000 audit appends to one run file, each through the store, against appending the very same lines
// with `cat >>` in a bash loop. Both sides are whole processes started the same way: this program
// re-started in its appender mode, and bash. They alternate within each iteration; the medians and
// their ratio are reported as counters.
// BM_AuditAppendGrowth: N appends to one run file in-process, N doubled from 625 to 10,000, reported
// per append: the store remembers what its last append left, so the cost of one append stays flat as
// the file grows. BM_JournalCheckpointGrowth: a live run's journal over N checkpoints, each adding one
// tool exchange (a reply with a call, its 2 KiB result), N doubled from 32 to 512, reported per
// checkpoint (each one appended and synced).
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/fs.h"
#include "common/json.h"
#include "common/process.h"
#include "run_records/audit.h"
#include "run_records/run_journal.h"

namespace {

constexpr int kAuditBenchEvents = 5000;

// The events both sides write, in the store's own line format, so the bytes on disk are the same.
run_records::audit::AuditEvent audit_bench_event(int i) {
  run_records::RunIdentity id;
  id.run_id = "run_bench";
  id.session_id = "ses_bench";
  run_records::audit::AuditEvent event("tool_finished", id);
  event.occurred_at_ms = 1700000000000 + i;
  event.tool = run_records::audit::AuditToolRef{"fs_read", "1.0.0", "com.oxvantis.core.desktop", std::nullopt,
                                          std::nullopt, "safe_read", {}};
  event.timing = run_records::audit::AuditTiming{1, 2, 1};
  event.status = run_records::audit::AuditStatus{true, std::nullopt, false};
  return event;
}

int audit_bench_child(const std::filesystem::path& root, int count) {
  run_records::audit::AuditStore store(root);
  for (int i = 0; i < count; ++i) {
    if (auto appended = store.append(audit_bench_event(i)); !appended) {
      std::fprintf(stderr, "%s\n", appended.error().c_str());
      return 1;
    }
  }
  return 0;
}

double audit_bench_run_ms(const std::vector<std::string>& argv) {
  const auto start = std::chrono::steady_clock::now();
  oxv::process::RunOptions options;
  options.timeout = std::chrono::minutes(10);
  auto out = oxv::process::run(argv, options);
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  if (!out || !out->success()) return -1;
  return ms;
}

double audit_bench_median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string g_self;

void BM_AuditAppendVsCatLoop(benchmark::State& state) {
  std::string pattern = "audit_bench-XXXXXX";
  if (!::mkdtemp(pattern.data())) {
    state.SkipWithError("cannot create a folder in the working directory");
    return;
  }
  const std::filesystem::path folder = std::filesystem::absolute(pattern);
  // Lines exactly as the store writes them (ids and sequences filled in).
  {
    std::ofstream lines(folder / "lines.jsonl", std::ios::binary);
    for (int i = 0; i < kAuditBenchEvents; ++i) {
      auto event = audit_bench_event(i);
      event.sequence = static_cast<uint64_t>(i) + 1;
      event.event_id = "run_bench#" + std::to_string(i + 1);
      lines << oxv::json::compact(event.to_json()) << '\n';
    }
  }
  const std::string cat_loop =
      "while IFS= read -r line; do cat >> \"$1\" <<<\"$line\"; done < \"$2\"";
  std::vector<double> store_ms, cat_ms;
  bool store_first = true;
  for (auto _ : state) {
    const auto store_root = folder / "store";
    const auto cat_file = folder / "cat.jsonl";
    (void)oxv::fs::remove_all(store_root);
    std::filesystem::remove(cat_file);
    auto run_store = [&] {
      return audit_bench_run_ms({g_self, "--append-child", store_root.string(), std::to_string(kAuditBenchEvents)});
    };
    auto run_cat = [&] {
      return audit_bench_run_ms({"bash", "-c", cat_loop, "bash", cat_file.string(), (folder / "lines.jsonl").string()});
    };
    double s = 0, c = 0;
    if (store_first) {
      s = run_store();
      c = run_cat();
    } else {
      c = run_cat();
      s = run_store();
    }
    store_first = !store_first;
    if (s < 0 || c < 0) {
      state.SkipWithError("a side failed");
      break;
    }
    store_ms.push_back(s);
    cat_ms.push_back(c);
    state.SetIterationTime(s / 1000.0);
  }
  if (!store_ms.empty()) {
    const double s = audit_bench_median(store_ms), c = audit_bench_median(cat_ms);
    state.counters["store_ms"] = s;
    state.counters["cat_loop_ms"] = c;
    state.counters["store_per_cat"] = s / c;
  }
  (void)oxv::fs::remove_all(folder);
}
BENCHMARK(BM_AuditAppendVsCatLoop)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// Wall and CPU time of the calling thread, in nanoseconds.
uint64_t audit_bench_wall_ns() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}
uint64_t audit_bench_cpu_ns() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(now.tv_nsec);
}

// Per-item wall and CPU microseconds as counters.
void audit_bench_per_item(benchmark::State& state, const char* item, uint64_t wall_ns, uint64_t cpu_ns, double items) {
  state.counters[std::string("wall_us_per_") + item] = static_cast<double>(wall_ns) / 1000.0 / items;
  state.counters[std::string("cpu_us_per_") + item] = static_cast<double>(cpu_ns) / 1000.0 / items;
}

// A folder in the working directory, removed at the end.
struct AuditBenchFolder {
  std::filesystem::path path;
  explicit AuditBenchFolder(benchmark::State& state) {
    std::string pattern = "audit_bench-XXXXXX";
    if (!::mkdtemp(pattern.data())) {
      state.SkipWithError("cannot create a folder in the working directory");
      return;
    }
    path = std::filesystem::absolute(pattern);
  }
  ~AuditBenchFolder() {
    if (!path.empty()) (void)oxv::fs::remove_all(path);
  }
};

void BM_AuditAppendGrowth(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  AuditBenchFolder folder(state);
  if (folder.path.empty()) return;
  int round = 0;
  const uint64_t wall = audit_bench_wall_ns(), cpu = audit_bench_cpu_ns();
  for (auto _ : state) {
    run_records::audit::AuditStore store(folder.path / std::to_string(round++));
    for (int i = 0; i < count; ++i) {
      if (auto appended = store.append(audit_bench_event(i)); !appended) {
        state.SkipWithError(appended.error().c_str());
        return;
      }
    }
  }
  audit_bench_per_item(state, "append", audit_bench_wall_ns() - wall, audit_bench_cpu_ns() - cpu,
                       static_cast<double>(count) * static_cast<double>(state.iterations()));
}
BENCHMARK(BM_AuditAppendGrowth)->Arg(625)->Arg(1250)->Arg(2500)->Arg(5000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_JournalCheckpointGrowth(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  AuditBenchFolder folder(state);
  if (folder.path.empty()) return;
  int round = 0;
  const uint64_t wall = audit_bench_wall_ns(), cpu = audit_bench_cpu_ns();
  for (auto _ : state) {
    // A root of its own per round, so that the writer's first prune finds nothing to read.
    auto writer = run_records::run_journal::JournalWriter::begin(folder.path / std::to_string(round++), "run_bench",
                                                           std::string("ses_bench"), "agent", "model", "medium",
                                                           folder.path, "bench");
    if (!writer) {
      state.SkipWithError("no journal writer");
      return;
    }
    std::vector<agent_records::message::AgentMessage> transcript = {agent_records::message::AgentMessage::user("bench")};
    for (int i = 0; i < count; ++i) {
      const std::string id = "call_" + std::to_string(i);
      agent_records::message::ToolCall call;
      call.id = id;
      call.type = "function";
      call.function.name = "fs_read";
      call.function.arguments = "{}";
      auto reply = agent_records::message::AgentMessage::assistant_text("");
      reply.tool_calls.push_back(call);
      transcript.push_back(std::move(reply));
      transcript.push_back(agent_records::message::AgentMessage::tool_result(id, "fs_read", std::string(2048, 'r')));
      writer->checkpoint(transcript, static_cast<uint32_t>(i + 1), transcript.size() - 2);
    }
  }
  audit_bench_per_item(state, "checkpoint", audit_bench_wall_ns() - wall, audit_bench_cpu_ns() - cpu,
                       static_cast<double>(count) * static_cast<double>(state.iterations()));
}
BENCHMARK(BM_JournalCheckpointGrowth)->Arg(32)->Arg(64)->Arg(128)->Arg(256)->Arg(512)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--append-child") return audit_bench_child(argv[2], std::atoi(argv[3]));
  std::error_code ec;
  g_self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
