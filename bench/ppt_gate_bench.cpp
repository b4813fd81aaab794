// One step's deck judgements on a 100 MB deck (progress signature, gate, breakpoint, required tool, call
// guard, office_job narrowing, delivery failure), against `sha256sum` of the same file run as many times
// as the step reads the deck whole. The step re-reads and re-hashes the deck for every verdict by design;
// the count is measured from the bytes the step reads (/proc/self/io), so both sides read the same.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <random>

#include "agent/run/loop_hooks.h"
#include "agent/run/ppt_driver.h"
#include "agent/run/ppt_state.h"
#include "common/fs.h"
#include "common/process.h"
#include "pptx_gen/document.h"
#include "pptx_gen/engine/create_deck.h"

namespace {

using oxv::Json;
namespace fs = std::filesystem;

struct BigDeck {
  fs::path dir;
  fs::path deck;
  agent::PptContinuationState state;
  bool ready = false;

  BigDeck() {
    auto temp = oxv::fs::private_temp_dir();
    if (!temp) return;
    dir = *temp / "ppt_gate_bench";
    fs::create_directories(dir);
    deck = dir / "big.pptx";
    const Json outline = Json::array({{{"page_type", "cover"}, {"title", "A"}}, {{"page_type", "content"}, {"title", "B"}}});
    if (!pptx_gen::engine::create_deck(Json{{"outline", outline}}, deck)) return;
    auto document = pptx_gen::PptxDocument::open(deck);
    if (!document) return;
    // Two incompressible 50 MB media parts: a deck of about 100 MB within the package limits.
    std::mt19937_64 random(7);
    for (int part = 0; part < 2; ++part) {
      std::string bytes(50u << 20, '\0');
      for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
        const uint64_t v = random();
        std::memcpy(bytes.data() + i, &v, 8);
      }
      document->replace_part("ppt/media/pad" + std::to_string(part) + ".bin", std::move(bytes));
    }
    if (!document->save(deck)) return;
    const std::string sha = *agent::file_sha256_hex(deck);
    std::ofstream(agent::deck_sidecar(deck, "run_state.json"))
        << oxv::json::compact(Json{{"schema", "oxvantis.ppt_run_state.v1"}, {"qa_accepted", false},
                                   {"artifacts", {{"pptx_sha256", sha}}}, {"next_step", "inspect_deck"},
                                   {"pages", Json::array({{{"page", 1}, {"qa_status", "passed"}}})}});
    state.deck_requested = true;
    state.observe_tool_exchange("office_job", {{"action", "ppt_create"}, {"params", {{"qa_policy", "required"}}}},
                                agent_records::message::AgentMessage::tool_result(
                                    "c", "office_job", oxv::json::compact(Json{{"ok", true}, {"output_path", deck.string()}})));
    state.observe_tool_exchange("office_job", {{"action", "inspect_ppt"}, {"params", {{"target", deck.string()}}}},
                                agent_records::message::AgentMessage::tool_result("i", "office_job", R"({"ok":true})"));
    state.run_state_open = true;
    ready = true;
  }
  ~BigDeck() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

BigDeck& big_deck() {
  static BigDeck deck;
  return deck;
}

void bench_step(const agent::PptContinuationState& state) {
  std::vector<Json> tools = {{{"type", "function"}, {"function", {{"name", "office_job"}, {"parameters", Json::object()}}}}};
  benchmark::DoNotOptimize(agent::ppt_progress_signature(state));
  benchmark::DoNotOptimize(state.gate_prompt());
  benchmark::DoNotOptimize(state.breakpoint_prompt());
  benchmark::DoNotOptimize(state.required_next_tool(true));
  benchmark::DoNotOptimize(state.check_tool_call("office_job", {{"action", "ppt_create"}}));
  agent::restrict_ppt_tool_surface(state, tools);
  benchmark::DoNotOptimize(agent::narrow_office_job(state, tools));
  benchmark::DoNotOptimize(state.delivery_failure());
}

uint64_t bench_bytes_read() {
  std::ifstream io("/proc/self/io");
  std::string key;
  uint64_t value = 0;
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  return 0;
}

// How many whole reads of the deck one step makes.
int64_t bench_reads_per_step() {
  BigDeck& d = big_deck();
  const uint64_t before = bench_bytes_read();
  bench_step(d.state);
  const uint64_t read = bench_bytes_read() - before;
  return static_cast<int64_t>((read + fs::file_size(d.deck) / 2) / fs::file_size(d.deck));
}

void BM_DeckStepJudgements(benchmark::State& st) {
  BigDeck& d = big_deck();
  if (!d.ready) {
    st.SkipWithError("deck not built");
    return;
  }
  st.counters["deck_reads"] = static_cast<double>(bench_reads_per_step());
  for (auto _ : st) bench_step(d.state);
}

void BM_Sha256sumSameReads(benchmark::State& st) {
  BigDeck& d = big_deck();
  auto tool = oxv::process::find_in_path("sha256sum");
  if (!d.ready || !tool) {
    st.SkipWithError("deck or sha256sum missing");
    return;
  }
  const int64_t reads = bench_reads_per_step();
  st.counters["deck_reads"] = static_cast<double>(reads);
  for (auto _ : st) {
    for (int64_t i = 0; i < reads; ++i) {
      oxv::process::RunOptions options;
      options.timeout = std::chrono::seconds(60);
      auto out = oxv::process::run({tool->string(), d.deck.string()}, options);
      benchmark::DoNotOptimize(out);
    }
  }
}

BENCHMARK(BM_DeckStepJudgements)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Sha256sumSameReads)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
