// The converter bridge against the stand-in converter on a Unix domain socket: 10,000
// "converter.job.get" round trips through converter_bridge::invoke, beside a Python socket client doing
// the same exchanges on its own session; and the time from the job's finishing event to poll_job
// returning (at most one 250 ms pass of its loop). Reported, never asserted.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "common/process.h"
#include "common/runtime.h"
#include "converter_bridge/bridge.h"
#include "support/converter_standin.h"
#include "support/temp_home.h"

namespace {

using oxv::Json;

constexpr int kRoundTrips = 10000;

// The shared bridge paired with the stand-in; null, with the benchmark skipped, when pairing fails.
converter_bridge::SharedBridge converter_bench_paired(oxv::testing::ConverterStandIn& standin, benchmark::State& state) {
  standin.write_pairing("bench");
  auto bridge = converter_bridge::shared();
  if (!converter_bridge::connect_request(bridge, "bench")) {
    state.SkipWithError("pairing failed");
    return nullptr;
  }
  return bridge;
}

void BM_InvokeJobGet(benchmark::State& state) {
  oxv::testing::TempHome home;
  oxv::testing::ConverterStandIn standin(home.tmp_dir());
  auto bridge = converter_bench_paired(standin, state);
  if (!bridge) return;
  for (auto _ : state) {
    for (int i = 0; i < kRoundTrips; ++i) {
      auto job = converter_bridge::invoke(bridge, external_tool::ExternalToolMethod::kJobGet, Json{{"job_id", "job-1"}});
      benchmark::DoNotOptimize(job);
    }
    standin.clear_requests();
  }
  state.counters["round_trips"] = kRoundTrips;
}
BENCHMARK(BM_InvokeJobGet)->Unit(benchmark::kMillisecond)->Iterations(3);

constexpr const char* kPythonClient = R"(
import json, socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.connect(sys.argv[1])
f = s.makefile("rb")
def call(i, method, params):
    s.sendall((json.dumps({"jsonrpc": "2.0", "id": i, "method": method, "params": params}, separators=(",", ":")) + "\n").encode())
    return json.loads(f.readline())["result"]
call(1, "system.hello", {})
session = call(2, "session.open", {"challenge_id": "c", "challenge_response": "x"})["session_id"]
for i in range(int(sys.argv[2])):
    call(3 + i, "converter.job.get", {"job_id": "job-1", "protocol_version": "1.0", "session_id": session})
)";

void BM_PythonClientJobGet(benchmark::State& state) {
  oxv::testing::TempHome home;
  oxv::testing::ConverterStandIn standin(home.tmp_dir());
  for (auto _ : state) {
    auto run = oxv::process::run({"python3", "-c", kPythonClient, standin.socket_path().string(), std::to_string(kRoundTrips)});
    if (!run || run->status.code != 0) {
      state.SkipWithError("python3 client failed (install python3)");
      return;
    }
    standin.clear_requests();
  }
  state.counters["round_trips"] = kRoundTrips;
}
BENCHMARK(BM_PythonClientJobGet)->Unit(benchmark::kMillisecond)->Iterations(3);

// The finishing event is queued while the wait runs; the time until poll_job returns is reported.
void BM_PollJobAfterFinishingEvent(benchmark::State& state) {
  oxv::testing::TempHome home;
  oxv::testing::ConverterStandIn standin(home.tmp_dir());
  auto bridge = converter_bench_paired(standin, state);
  if (!bridge) return;
  for (auto _ : state) {
    standin.set_job_status("running");
    auto waiter = oxv::runtime::spawn_named("bench-poll", [bridge] {
      (void)converter_bridge::poll_job(bridge, "job-1", std::string("sub-1"), 0);
      return std::chrono::steady_clock::now();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto finished = std::chrono::steady_clock::now();
    standin.queue_events({{"next_sequence", 1}, {"items", {{{"job", {{"job_id", "job-1"}, {"status", "succeeded"}}}}}}});
    auto returned = waiter.join();
    if (returned) {
      state.SetIterationTime(std::chrono::duration<double>(*returned - finished).count());
    }
    standin.clear_requests();
  }
}
BENCHMARK(BM_PollJobAfterFinishingEvent)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
