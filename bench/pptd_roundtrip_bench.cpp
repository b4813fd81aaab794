// The source-preserving import and export on a 100-slide engine deck: convert_project end to end
// (staging, walk, source binding, project check, publication), then export_roundtrip_if_current of the
// untouched project and of the project with one edited title. Time and the process's peak resident
// memory are reported; no outside program does this work, so nothing is raced.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_engine_deck.h"
#include "common/json.h"
#include "pptd/import.h"
#include "pptd/project.h"
#include "pptd/roundtrip/roundtrip.h"

namespace {

namespace fs = std::filesystem;
constexpr int kRoundtripBenchSlides = 100;

const bench_deck::BenchFolder& roundtrip_bench_folder() {
  static const bench_deck::BenchFolder folder("pptd-roundtrip-bench");
  return folder;
}

const fs::path& roundtrip_bench_deck() {
  static const fs::path path = [] {
    const auto deck = bench_deck::save_engine_deck(roundtrip_bench_folder().path() / "deck.pptx", kRoundtripBenchSlides);
    return deck.path;
  }();
  return path;
}

void roundtrip_bench_reset_peak() {
  if (std::FILE* refs = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", refs);
    std::fclose(refs);
  }
}

double roundtrip_bench_peak_mb() {
  auto status = oxv::fs::read_file("/proc/self/status");
  if (!status) return 0;
  const auto at = status->find("VmHWM:");
  return at == std::string::npos ? 0 : std::strtod(status->c_str() + at + 6, nullptr) / 1024.0;
}

double roundtrip_bench_ms(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Imports the deck into a new folder; empty on failure.
fs::path roundtrip_bench_import(benchmark::State& state, const std::string& name) {
  const fs::path out = roundtrip_bench_folder().path() / name;
  auto report = pptd::convert::convert_project(roundtrip_bench_deck(), out);
  if (!report || (*report)["ok"] != true) {
    state.SkipWithError(report ? oxv::json::compact((*report)["error"]).c_str() : report.error().c_str());
    return {};
  }
  return out;
}

void BM_PptdConvertProject(benchmark::State& state) {
  if (roundtrip_bench_deck().empty()) {
    state.SkipWithError("the engine deck could not be made");
    return;
  }
  int n = 0;
  roundtrip_bench_reset_peak();
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const fs::path out = roundtrip_bench_import(state, "import-" + std::to_string(n++));
    if (out.empty()) return;
    state.SetIterationTime(roundtrip_bench_ms(start) / 1000.0);
  }
  state.counters["peak_rss_mb"] = roundtrip_bench_peak_mb();
}
BENCHMARK(BM_PptdConvertProject)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

void BM_PptdExportRoundtrip(benchmark::State& state) {
  if (roundtrip_bench_deck().empty()) {
    state.SkipWithError("the engine deck could not be made");
    return;
  }
  const bool edit = state.range(0) != 0;
  const fs::path project = roundtrip_bench_import(state, edit ? "export-edited" : "export-same");
  if (project.empty()) return;
  if (edit) {
    // The first bound text of the first page gets one more word.
    const auto manifest = oxv::json::parse(oxv::fs::read_file(project / "source-ooxml/roundtrip.json").value_or(""));
    if (!manifest || (*manifest)["pages"][0]["text_bindings"].empty()) {
      state.SkipWithError("the first page has no bound text");
      return;
    }
    const oxv::Json binding = (*manifest)["pages"][0]["text_bindings"][0];
    const std::string old_text = binding["source_text"];
    const fs::path page_path = project / binding["page"].get<std::string>();
    auto page = oxv::json::parse(oxv::fs::read_file(page_path).value_or("")).value_or(oxv::Json());
    for (auto& element : page["elements"]) {
      if (element["elementId"] != binding["element_id"]) continue;
      std::string text = element["content"]["text"].get<std::string>();
      const auto at = text.find(old_text);
      if (at != std::string::npos) text.insert(at + old_text.size(), " edited");
      element["content"]["text"] = text;
    }
    (void)oxv::fs::write_file_atomic(page_path, oxv::json::pretty(page));
  }
  int n = 0;
  roundtrip_bench_reset_peak();
  for (auto _ : state) {
    const auto revision = pptd::load_deck(project / "presentation.pptd");
    if (!revision) {
      state.SkipWithError(revision.error().c_str());
      return;
    }
    const fs::path output = roundtrip_bench_folder().path() / ("out-" + std::to_string(edit) + "-" + std::to_string(n++) + ".pptx");
    const auto start = std::chrono::steady_clock::now();
    auto result = pptd::roundtrip::export_roundtrip_if_current(project / "presentation.pptd", output, revision->revision);
    state.SetIterationTime(roundtrip_bench_ms(start) / 1000.0);
    if (!result) {
      state.SkipWithError(result.error().c_str());
      return;
    }
  }
  state.counters["peak_rss_mb"] = roundtrip_bench_peak_mb();
}
BENCHMARK(BM_PptdExportRoundtrip)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

}  // namespace
