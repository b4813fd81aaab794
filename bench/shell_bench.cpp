// Event emission through the headless shell into a pipe that a reader thread drains: the cost of one
// event line (formatting, the output lock, the write) as the application's emitters pay it.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <thread>

#include "common/json.h"
#include "platform/shell.h"

namespace {

struct ShellBenchRig {
  std::unique_ptr<platform::Shell> shell;

  ShellBenchRig() {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
    shell = platform::make_headless_shell({"bench"}, in[0], out[1]);
    ::close(in[0]);
    ::close(out[1]);
    // Lives as long as the program: the output pipe is drained until the process ends.
    std::thread([fd = out[0]] {
      static char buffer[1 << 16];
      for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) return;
      }
    }).detach();
  }
};

ShellBenchRig& shell_bench_rig() {
  static auto* rig = new ShellBenchRig();
  return *rig;
}

void BM_EmitAll(benchmark::State& state) {
  auto& rig = shell_bench_rig();
  oxv::Json payload = {
      {"run_id", "run_lx2k9_1a"}, {"seq", 0}, {"text", std::string(static_cast<std::size_t>(state.range(0)), 'x')}};
  std::int64_t seq = 0;
  for (auto _ : state) {
    payload["seq"] = seq++;
    benchmark::DoNotOptimize(rig.shell->handle().emit_all("agent://stream", payload));
  }
  state.SetItemsProcessed(state.iterations());
  const oxv::Json line = {{"event", "agent://stream"}, {"target", "all"}, {"payload", payload}};
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(oxv::json::compact(line).size() + 1));
}
BENCHMARK(BM_EmitAll)->Arg(16)->Arg(1024)->Arg(64 * 1024)->UseRealTime();
BENCHMARK(BM_EmitAll)->Arg(1024)->Threads(4)->UseRealTime();

}  // namespace
