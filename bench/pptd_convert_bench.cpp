// The PPTX conversion's package reading and walk on a 100-slide engine deck (a title and three bullets
// per slide). open_package plus parse_part_xml of every XML part, beside Python's zipfile plus
// xml.etree.ElementTree.fromstring of the same parts, both timed in-process around the same work in
// alternating rounds, with the ratio; and convert_presentation of the same deck into a fresh folder each
// round: time per slide and the process's peak resident memory over the conversions (no outside program
// does this work, so it is reported alone).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_engine_deck.h"
#include "common/process.h"
#include "pptd/convert/context.h"
#include "pptd/convert/convert.h"
#include "pptd/convert/ooxml.h"

namespace {

namespace pc = pptd::convert;
constexpr int kPptdBenchSlides = 100;
constexpr int kPptdBenchRounds = 5;

const bench_deck::BenchFolder& pptd_bench_folder() {
  static const bench_deck::BenchFolder folder("pptd-convert-bench");
  return folder;
}

const std::string& pptd_bench_deck() {
  static const std::string bytes = [] {
    const auto path = pptd_bench_folder().path() / "deck.pptx";
    const auto deck = bench_deck::save_engine_deck(path, kPptdBenchSlides);
    if (deck.path.empty()) return std::string();
    auto read = oxv::fs::read_file(deck.path);
    return read ? *read : std::string();
  }();
  return bytes;
}

double pptd_bench_median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double pptd_bench_ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// One in-process timing by Python of opening the package and parsing every XML part, in milliseconds.
double pptd_bench_python_ms(const std::filesystem::path& deck) {
  static constexpr const char* kScript = R"PY(
import sys, time, zipfile, xml.etree.ElementTree as ET
path = sys.argv[1]
start = time.perf_counter()
with zipfile.ZipFile(path) as z:
    for name in z.namelist():
        if name.endswith(".xml") or name.endswith(".rels"):
            ET.fromstring(z.read(name))
print((time.perf_counter() - start) * 1000)
)PY";
  auto out = oxv::process::run({"/usr/bin/python3", "-c", kScript, deck.string()});
  if (!out || !out->success()) return 0;
  return std::strtod(out->out.c_str(), nullptr);
}

void BM_PptdOpenAndParseAllParts(benchmark::State& state) {
  const std::string& bytes = pptd_bench_deck();
  if (bytes.empty()) {
    state.SkipWithError("the engine deck could not be made");
    return;
  }
  const auto deck = pptd_bench_folder().path() / "deck.pptx";
  std::vector<double> ours, theirs;
  std::size_t parts = 0;
  for (auto _ : state) {
    for (int round = 0; round < kPptdBenchRounds; ++round) {
      const auto start = std::chrono::steady_clock::now();
      auto package = pc::open_package(bytes);
      parts = 0;
      if (package) {
        for (const auto& [name, index] : package->index) {
          if (!name.ends_with(".xml") && !name.ends_with(".rels")) continue;
          auto node = pc::parse_part_xml(*package, name);
          benchmark::DoNotOptimize(node);
          ++parts;
        }
      }
      ours.push_back(pptd_bench_ms_since(start));
      theirs.push_back(pptd_bench_python_ms(deck));
    }
    state.SetIterationTime(pptd_bench_median(ours) / 1000.0);
  }
  const double ours_ms = pptd_bench_median(ours), python_ms = pptd_bench_median(theirs);
  state.counters["xml_parts"] = static_cast<double>(parts);
  state.counters["ours_ms"] = ours_ms;
  state.counters["python_ms"] = python_ms;
  state.counters["python_over_ours"] = ours_ms > 0 ? python_ms / ours_ms : 0;
}
BENCHMARK(BM_PptdOpenAndParseAllParts)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

void pptd_bench_reset_peak() {
  if (std::FILE* refs = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", refs);
    std::fclose(refs);
  }
}

double pptd_bench_peak_mb() {
  auto status = oxv::fs::read_file("/proc/self/status");
  if (!status) return 0;
  const auto at = status->find("VmHWM:");
  return at == std::string::npos ? 0 : std::strtod(status->c_str() + at + 6, nullptr) / 1024.0;
}

void BM_PptdConvertPresentation(benchmark::State& state) {
  const std::string& bytes = pptd_bench_deck();
  if (bytes.empty()) {
    state.SkipWithError("the engine deck could not be made");
    return;
  }
  std::vector<double> times;
  int n = 0;
  pptd_bench_reset_peak();
  for (auto _ : state) {
    for (int round = 0; round < kPptdBenchRounds; ++round) {
      const auto root = pptd_bench_folder().path() / ("out-" + std::to_string(n++));
      std::filesystem::create_directories(root);
      const auto start = std::chrono::steady_clock::now();
      pc::ConversionContext context;
      auto package = pc::open_package(bytes);
      if (!package) {
        state.SkipWithError(package.error().c_str());
        return;
      }
      context.package = std::move(*package);
      context.output_root = root;
      auto summary = pc::convert_presentation(context);
      times.push_back(pptd_bench_ms_since(start));
      if (!summary) {
        state.SkipWithError(summary.error().c_str());
        return;
      }
      (void)oxv::fs::remove_all(root);
    }
    state.SetIterationTime(pptd_bench_median(times) / 1000.0);
  }
  state.counters["ms_per_slide"] = pptd_bench_median(times) / kPptdBenchSlides;
  state.counters["peak_rss_mb"] = pptd_bench_peak_mb();
}
BENCHMARK(BM_PptdConvertPresentation)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

}  // namespace
