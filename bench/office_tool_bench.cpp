// office_job's own overhead on a 50-page ppt_create, stage by stage, without generation or rendering:
// decoding the arguments, the preparation and checks of the whole call up to the engine (with an engine
// that only writes a small file), the page blueprints, the early stops, the draft summary, the output
// verification and the deck-state commit. Reported, never asserted.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "agent/tools/office/deck_commit.h"
#include "agent/tools/office/office_checks.h"
#include "agent/tools/office/office_job.h"
#include "agent/tools/office/office_schema.h"
#include "agent/tools/office/page_draft.h"
#include "common/crypto.h"
#include "pptx_gen/page_blueprint.h"

namespace {

using oxv::Json;
namespace office = agent::tools::office;
namespace fs = std::filesystem;

// The request the benchmarks below share. Each page carries three bullets, one source reference
// and a chart, so the per-page work is met 50 times. Charts alternate by index: i = 0 is titled
// page 1 and gets a column chart, i = 1 is page 2 with a line chart. It names no save_path.
Json fifty_pages() {
  Json outline = Json::array();
  for (int i = 0; i < 50; ++i)
    outline.push_back(Json{{"title", "第 " + std::to_string(i + 1) + " 页：季度结论"},
                           {"bullets", Json::array({"收入增长 12%", "成本下降 3%", "客户留存 91%"})},
                           {"source_refs", Json::array({"https://example.com/report#" + std::to_string(i)})},
                           {"chart", Json{{"type", i % 2 ? "line" : "column"},
                                          {"categories", Json::array({"Q1", "Q2", "Q3"})},
                                          {"series", Json::array({Json{{"name", "收入"}, {"values", {1, 2, 3}}}})}}}});
  return Json{{"qa_policy", "best_effort"}, {"outline", outline}, {"design_plan", {{"system", "launch-stage"}}}};
}

// The folder is created on the first call and the same path is returned afterwards. The process id
// in its name keeps two bench processes running at once from writing to each other's files.
const fs::path& bench_dir() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("office_job_bench_" + std::to_string(::getpid()));
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

void BM_Decode(benchmark::State& state) {
  // Built once outside the loop, so the figure covers decoding and not the construction of the 50
  // pages.
  const Json args = Json{{"action", "ppt_create"}, {"params", fifty_pages()}};
  for (auto _ : state) benchmark::DoNotOptimize(office::decode_office_params(args));
}
BENCHMARK(BM_Decode);

void BM_Blueprints(benchmark::State& state) {
  const Json request = fifty_pages();
  for (auto _ : state) {
    // attach_page_blueprints is given a fresh copy each time, so no iteration starts from pages
    // that an earlier one already worked on. The copy is made inside the loop and is part of the
    // figure.
    Json copy = request;
    benchmark::DoNotOptimize(pptx_gen::page_blueprint::attach_page_blueprints(copy));
  }
}
BENCHMARK(BM_Blueprints);

// One iteration runs all five checks on the same request, so the figure is their sum. The literal
// 50 matches the outline length in fifty_pages; change the two together.
void BM_EarlyStops(benchmark::State& state) {
  const Json request = fifty_pages();
  for (auto _ : state) {
    benchmark::DoNotOptimize(office::check_page_count_bounds("ppt_create", request));
    benchmark::DoNotOptimize(office::check_strict_page_count("ppt_create", request, true, 50));
    benchmark::DoNotOptimize(office::check_chart_provenance("ppt_create", request));
    benchmark::DoNotOptimize(office::check_data_report_chart_variety("ppt_create", request));
    benchmark::DoNotOptimize(office::check_table_page_capacity("ppt_create", request, true, 50));
  }
}
BENCHMARK(BM_EarlyStops);

void BM_DraftSummary(benchmark::State& state) {
  const Json request = fifty_pages();
  for (auto _ : state) benchmark::DoNotOptimize(office::build_page_draft_summary(request));
}
BENCHMARK(BM_DraftSummary);

void BM_Verification(benchmark::State& state) {
  const fs::path deck = bench_dir() / "verify.pptx";
  // 2 << 20 is 2,097,152 bytes, or 2 MiB.
  const std::string bytes(2 << 20, 'x');
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before verification looks at it.
  std::ofstream(deck, std::ios::binary) << bytes;
  // Hashed once from the bytes in memory, so the digest matches the file and its cost stays out of
  // the loop.
  const std::string sha = oxv::crypto::sha256_hex(bytes);
  for (auto _ : state) {
    Json result = {{"ok", true}, {"output_path", deck.string()}, {"output_sha256", sha}};
    benchmark::DoNotOptimize(office::verify_job_output("ppt_create", result, std::nullopt));
  }
}
BENCHMARK(BM_Verification);

void BM_Commit(benchmark::State& state) {
  agent::tool::ToolContext context;
  const Json request = fifty_pages();
  for (auto _ : state) {
    // Built anew per iteration, so the figure includes copying the 50-page request into
    // resolved_params. The digest is a placeholder of 64 hex digits, the length of a SHA-256.
    Json result = {{"ok", true}, {"output_path", "/x.pptx"}, {"output_sha256", std::string(64, 'a')}, {"resolved_params", request}};
    benchmark::DoNotOptimize(office::commit_office_artifact_state(context, "ppt_create", std::nullopt, result));
    // Built after the commit and from the same result object, so it sees whatever the commit left
    // there.
    benchmark::DoNotOptimize(office::ppt_ready_payload("c", "ppt_create", result));
  }
}
BENCHMARK(BM_Commit);

void BM_WholeCallWithoutEngine(benchmark::State& state) {
  agent::tool::ToolContext context;
  context.workspace = bench_dir();
  // Stands in for the engine: it writes four bytes and reports success, which leaves the tool's
  // own work as nearly all of the time.
  office::OfficeTool tool([](std::string_view, Json params, const std::optional<fs::path>&, const agent::tool::ToolContext&,
                             const office::PresentationEngineHandle&) -> oxv::Result<Json> {
    // The shared request has no save_path, so the tool must have filled it in before it calls the
    // engine. The path is copied into its own string here because params is moved into the result
    // below.
    const std::string path = params["save_path"];
    std::ofstream(path, std::ios::binary) << "deck";
    return Json{{"ok", true}, {"output_path", path}, {"resolved_params", std::move(params)}};
  });
  const Json args = Json{{"action", "ppt_create"}, {"params", fifty_pages()}};
  for (auto _ : state) benchmark::DoNotOptimize(tool.execute(args, context));
}
BENCHMARK(BM_WholeCallWithoutEngine);

}  // namespace
