// Loop overhead of an agent run: up to 500 steps, each a model reply with one tool call whose result is
// 8 KiB, then a final answer, against the scripted loopback gateway. The time spent inside the gateway
// client (HTTP, the gateway's own reading and assembly) is measured apart and left out; what remains is
// the loop's own work per step: request building, events, audit appends, journal checkpoints, result
// shaping and settling. Reported per step (wall time and the run thread's CPU time), with the process's
// peak resident memory; run one case per process (--benchmark_filter), since the peak only grows.
// With audit log and journal on, the run is timed at 20 to 500 steps (doubled four times, then 500): a
// per-step cost that stays flat across them is a loop whose total grows linearly with the run.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <time.h>

#include <atomic>
#include <memory>

#include "agent/brokers/approval.h"
#include "agent/prompt.h"
#include "agent/run/run_loop.h"
#include "agent/run/run_registry.h"
#include "common/clock.h"
#include "common/fs.h"
#include "common/settings.h"
#include "model_gateway/gateway.h"
#include "plugin_runtime/host_tools.h"
#include "run_records/audit.h"
#include "support/recording_app.h"
#include "support/scripted_gateway.h"
#include "support/temp_home.h"

namespace {

using oxv::Json;

constexpr std::size_t kBenchResultBytes = 8192;

class BlobTool final : public agent::tool::Tool {
 public:
  std::string name() const override { return "blob"; }
  std::string description() const override { return "returns 8 KiB"; }
  Json params_schema() const override { return Json{{"type", "object"}}; }
  agent::tool::Danger danger() const override { return agent::tool::Danger::safe; }
  agent_records::tool::ToolResult<agent_records::tool::ToolOutput> execute(Json, const agent::tool::ToolContext&) const override {
    return agent_records::tool::ToolOutput::text(std::string(kBenchResultBytes, 'b'));
  }
};

// CPU time of the calling thread: on a shared machine wall time also counts other programs.
uint64_t bench_thread_cpu_ns() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(now.tv_nsec);
}

// The gateway client with a stopwatch (wall and the run thread's CPU) around every call.
class TimedProvider final : public model_gateway::LlmProvider {
 public:
  model_gateway::GatewayResult post_chat_with_meta(const std::string& token, const std::string& body) override {
    return inner_.post_chat_with_meta(token, body);
  }
  model_gateway::GatewayResult post_chat_with_meta_streaming(const std::string& token, const std::string& body,
                                                              const model_gateway::DeltaFn& on_delta) override {
    const uint64_t start = oxv::clock::monotonic_ns();
    const uint64_t cpu_start = bench_thread_cpu_ns();
    auto result = inner_.post_chat_with_meta_streaming(token, body, on_delta);
    inside_ns += oxv::clock::monotonic_ns() - start;
    inside_cpu_ns += bench_thread_cpu_ns() - cpu_start;
    return result;
  }
  uint64_t inside_ns = 0;
  uint64_t inside_cpu_ns = 0;

 private:
  model_gateway::DefaultLlmProvider inner_;
};

class BenchServices final : public agent::ServiceResolver {
 public:
  std::shared_ptr<TimedProvider> provider = std::make_shared<TimedProvider>();
  oxv::Result<std::shared_ptr<void>> resolve(std::string_view id) override {
    if (id == "llm.provider") return std::static_pointer_cast<void>(provider);
    if (id == "prompt.assembler") return std::static_pointer_cast<void>(std::make_shared<agent::prompt::DefaultPromptAssembler>());
    if (id == "approval") return std::static_pointer_cast<void>(agent::approval::shared_broker());
    if (id == "agent.loop") return std::make_shared<int>(0);
    return std::shared_ptr<void>();
  }
};

Json bench_tool_reply(int step) {
  Json call{{"id", "call_" + std::to_string(step)}, {"type", "function"}, {"function", {{"name", "blob"}, {"arguments", "{}"}}}};
  Json message{{"role", "assistant"}, {"content", ""}, {"tool_calls", Json::array({call})}};
  return Json{{"json", {{"model", "bench"}, {"choices", {{{"index", 0}, {"message", message}}}}, {"usage", {{"total_tokens", 10}}}}}};
}

double bench_peak_rss_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void BM_RunLoopOverhead(benchmark::State& state) {
  const bool journal = state.range(0) != 0;
  const bool audited = state.range(1) != 0;
  const int steps = static_cast<int>(state.range(2));
  for (auto _ : state) {
    state.PauseTiming();
    oxv::testing::TempHome home;
    const Json replies = Json::array({Json{{"times", steps - 1}, {"json", bench_tool_reply(0)["json"]}},
                                      oxv::testing::gateway_script::completion("done", Json{{"total_tokens", 10}})});
    (void)oxv::fs::write_file_atomic(home.root() / "script.json", oxv::json::compact(replies));
    // Out of process: what the gateway keeps of 500 large requests stays out of this process's memory.
    oxv::testing::ScriptedGatewayProgram gateway(OXV_BINARY_DIR "/tests/scripted_gateway", home.root() / "script.json");
    if (gateway.base_url().empty()) {
      state.SkipWithError("scripted_gateway did not start");
      break;
    }
    oxv::settings::ScopedOverrides env;
    env.set("OXVANTIS_GATEWAY_BASE_URL", gateway.base_url());
    env.set("OXVANTIS_AGENT_JOURNAL", journal ? "on" : "off");
    oxv::testing::RecordingApp app;
    auto runs = std::make_shared<agent::run::RunRegistry>();
    agent_records::run::RunSpec spec;
    spec.scope.session_id = "ses_bench";
    spec.package.agent_id = "com.oxvantis.agent.general";
    spec.max_steps = static_cast<uint32_t>(steps);
    auto ticket = runs->try_begin_root(spec, std::nullopt);
    auto tools = std::make_shared<agent::registry::ToolRegistry>(plugin_runtime::host_tools::compose_registry());
    tools->register_tool(std::make_shared<BlobTool>());
    auto services = std::make_shared<BenchServices>();
    agent::RunRequest request;
    request.app = &app;
    request.tool_registry = tools;
    request.account_token = "tok";
    request.prompt = "bench";
    request.workspace = (home.root() / "ws").string();
    request.cancel_token = ticket->cancel;
    request.identity.run_id = ticket->run_id;
    request.identity.session_id = "ses_bench";
    request.identity.root_run_id = ticket->run_id;
    request.run_registry = runs;
    request.approval_mode = agent::registry::AgentMode::automatic;
    if (audited) request.audit_store = std::make_shared<run_records::audit::AuditStore>(home.root() / "office");
    request.service_registry = services;
    request.model = "bench";
    request.agent_id = "com.oxvantis.agent.general";
    state.ResumeTiming();

    const uint64_t start = oxv::clock::monotonic_ns();
    const uint64_t cpu_start = bench_thread_cpu_ns();
    auto result = agent::run_with_checkpoint(std::move(request));
    const uint64_t total = oxv::clock::monotonic_ns() - start;
    const uint64_t total_cpu = bench_thread_cpu_ns() - cpu_start;

    state.PauseTiming();
    if (!result || result->steps_used != static_cast<uint32_t>(steps)) {
      state.SkipWithError(result ? "run ended early" : result.error().c_str());
      break;
    }
    const double loop_ns = static_cast<double>(total - services->provider->inside_ns);
    state.counters["loop_us_per_step"] = loop_ns / 1000.0 / steps;
    state.counters["loop_cpu_us_per_step"] =
        static_cast<double>(total_cpu - services->provider->inside_cpu_ns) / 1000.0 / steps;
    state.counters["gateway_ms_total"] = static_cast<double>(services->provider->inside_ns) / 1e6;
    state.counters["peak_rss_mib"] = bench_peak_rss_mib();
    state.ResumeTiming();
  }
}

// The loop alone, with its audit log, and with audit log and journal (the product's case), the last at
// growing lengths.
BENCHMARK(BM_RunLoopOverhead)
    ->Args({0, 0, 500})
    ->Args({0, 1, 500})
    ->Args({1, 1, 20})
    ->Args({1, 1, 40})
    ->Args({1, 1, 80})
    ->Args({1, 1, 160})
    ->Args({1, 1, 320})
    ->Args({1, 1, 500})
    ->ArgNames({"journal", "audit", "steps"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
