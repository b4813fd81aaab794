// A 1 GiB `yes` flood through the agent's bash tool (the command's output drained, its start kept, the
// rest counted), beside the same command with its output sent to /dev/null by the shell. Both sides are
// started from this process through the same process layer and run to the command's own end; they
// alternate, and the medians of wall time and their ratio are reported as counters. Disk use is sampled
// every 5 ms on both sides as the total size of the files the bash tool spools under this user's private
// temporary folder; its peak is reported (the tool keeps what it shows in memory, so it stays 0).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "agent/brokers/approval.h"
#include "agent/tool_context.h"
#include "agent/tools/bash.h"
#include "common/fs.h"
#include "common/json.h"
#include "common/process.h"

namespace {

namespace stdfs = std::filesystem;

constexpr int kFloodRounds = 5;
constexpr const char* kFloodCommand = "yes | head -c 1073741824";

// Consents to every command, as a user in full mode would.
class FloodApprovals final : public agent::approval::ApprovalBroker {
 public:
  agent::approval::ApprovalOutcome ask(platform::AppHandle*, const run_records::RunIdentity&, std::string_view,
                                       std::string_view, std::string_view, const agent_records::CancelToken&) override {
    return agent::approval::ApprovalOutcome::approved;
  }
};

// The largest total size of the bash tool's spool files seen while `work` runs.
template <class Work>
uint64_t flood_peak_spool(Work&& work) {
  const std::string prefix = "oxvantis-agent-bash-" + std::to_string(::getpid()) + "-";
  const stdfs::path spool = oxv::fs::private_temp_dir().value();
  std::atomic<bool> running{true};
  std::atomic<uint64_t> peak{0};
  std::thread sampler([&] {
    while (running) {
      uint64_t total = 0;
      std::error_code ec;
      for (stdfs::directory_iterator it(spool, ec), end; !ec && it != end; it.increment(ec)) {
        if (!it->path().filename().string().starts_with(prefix)) continue;
        std::error_code size_ec;
        if (it->is_regular_file(size_ec)) total += stdfs::file_size(it->path(), size_ec);
      }
      if (total > peak) peak = total;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  work();
  running = false;
  sampler.join();
  return peak;
}

double flood_median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void BM_BashToolFloodVsShellToNull(benchmark::State& state) {
  const stdfs::path workspace = stdfs::temp_directory_path() / ("bash_flood_bench-" + std::to_string(::getpid()));
  stdfs::create_directories(workspace);
  agent::tool::ToolContext context;
  context.workspace = workspace;
  context.approvals = std::make_shared<FloodApprovals>();
  agent::tools::bash::BashTool bash;
  const oxv::Json args{{"command", kFloodCommand}, {"timeout_ms", 600000}};

  for (auto _ : state) {
    std::vector<double> tool_ms, shell_ms;
    uint64_t tool_peak = 0, shell_peak = 0;
    for (int round = 0; round < kFloodRounds && !state.error_occurred(); ++round) {
      auto start = std::chrono::steady_clock::now();
      bool tool_ok = false;
      tool_peak = std::max(tool_peak, flood_peak_spool([&] {
        auto result = bash.execute(args, context);
        tool_ok = result.has_value();
      }));
      tool_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
      if (!tool_ok) state.SkipWithError("the bash tool failed");

      start = std::chrono::steady_clock::now();
      bool shell_ok = false;
      shell_peak = std::max(shell_peak, flood_peak_spool([&] {
        oxv::process::RunOptions options;
        options.timeout = std::chrono::minutes(10);
        auto out = oxv::process::run({"/bin/sh", "-c", std::string(kFloodCommand) + " > /dev/null"}, options);
        shell_ok = out && out->success();
      }));
      shell_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
      if (!shell_ok) state.SkipWithError("the shell failed");
    }
    if (state.error_occurred()) break;
    const double tool = flood_median(tool_ms);
    const double shell = flood_median(shell_ms);
    state.counters["tool_ms"] = tool;
    state.counters["shell_ms"] = shell;
    state.counters["tool_over_shell"] = tool / shell;
    state.counters["tool_peak_spool_bytes"] = static_cast<double>(tool_peak);
    state.counters["shell_peak_spool_bytes"] = static_cast<double>(shell_peak);
  }
  std::error_code ec;
  stdfs::remove_all(workspace, ec);
}
BENCHMARK(BM_BashToolFloodVsShellToNull)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
