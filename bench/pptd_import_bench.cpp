// The whole PPTX import (convert_project: staging, walk, source binding, project check, publication) of
// two decks of 500 slides over one padded layout and master (3,000 placeholder shapes with 2,500
// characters of text each, on both parts): the plain one, and one whose layout also carries 240 objects
// PPTD has no form for, so that every slide adds 240 loss entries and the import report outgrows the
// 20 MiB document limit. Each is imported under the default time budget (median of alternating rounds,
// with the outcome), then both again under a one-second budget: how far past the budget each
// import ends, and with which reason. No outside program does this work, so the numbers stand alone.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "bench_engine_deck.h"
#include "common/json.h"
#include "pptd/import.h"
#include "support/padded_pptx.h"
#include "support/test_files.h"

namespace {

namespace pc = pptd::convert;

#ifdef OXV_BENCH_CHECK_ONLY
constexpr int kImportBenchSlides = 20;
constexpr int kImportBenchPadding = 100;
constexpr int kImportBenchRounds = 1;
#else
constexpr int kImportBenchSlides = 500;
constexpr int kImportBenchPadding = 3000;
constexpr int kImportBenchRounds = 3;
#endif

const bench_deck::BenchFolder& import_bench_folder() {
  static const bench_deck::BenchFolder folder("pptd-import-bench");
  return folder;
}

// The deck written once into the bench folder; `objects` layout objects without a PPTD form.
std::filesystem::path import_bench_deck(int objects) {
  const auto path = import_bench_folder().path() / ("padded-" + std::to_string(objects) + ".pptx");
  if (!std::filesystem::exists(path)) {
    oxv::testing::PaddedLayoutDeck deck;
    deck.slides = kImportBenchSlides;
    deck.padding_shapes = kImportBenchPadding;
    deck.layout_objects = objects;
    oxv::testing::write_file(path, oxv::testing::padded_layout_pptx(deck));
  }
  return path;
}

double import_bench_median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

struct ImportOutcome {
  double seconds = 0;
  std::string result;  // "published", or the failure's reason
};

ImportOutcome import_bench_run(const std::filesystem::path& deck, const pc::ImportOptions& options) {
  static int n = 0;
  const auto out = import_bench_folder().path() / ("out-" + std::to_string(n++));
  const auto start = std::chrono::steady_clock::now();
  auto report = pc::convert_project(deck, out, options);
  ImportOutcome outcome;
  outcome.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!report) {
    outcome.result = report.error();
  } else if (report->value("ok", oxv::Json(false)) == oxv::Json(true)) {
    outcome.result = "published";
  } else {
    outcome.result = report->value("error", oxv::Json("")).get<std::string>();
  }
  // The published project or the staging folder left behind as the audit; neither is needed again.
  for (const auto& e : std::filesystem::directory_iterator(import_bench_folder().path())) {
    if (e.is_directory()) (void)oxv::fs::remove_all(e.path());
  }
  return outcome;
}

// Both decks under the default budget, alternating: seconds per import and what became of it.
void BM_PptdImportPaddedLayout(benchmark::State& state) {
  const auto plain = import_bench_deck(0);
  const auto lossy = import_bench_deck(240);
  std::vector<double> plain_s, lossy_s;
  std::string plain_result, lossy_result;
  for (auto _ : state) {
    for (int round = 0; round < kImportBenchRounds; ++round) {
      const ImportOutcome a = import_bench_run(plain, {});
      const ImportOutcome b = import_bench_run(lossy, {});
      plain_s.push_back(a.seconds);
      lossy_s.push_back(b.seconds);
      plain_result = a.result;
      lossy_result = b.result;
    }
    state.SetIterationTime(import_bench_median(plain_s));
  }
  state.counters["deck_kb"] = static_cast<double>(std::filesystem::file_size(plain)) / 1024.0;
  state.counters["lossy_deck_kb"] = static_cast<double>(std::filesystem::file_size(lossy)) / 1024.0;
  state.counters["padded_s"] = import_bench_median(plain_s);
  state.counters["padded_lossy_s"] = import_bench_median(lossy_s);
  state.SetLabel("padded: " + plain_result + "; padded+losses: " + lossy_result);
}
BENCHMARK(BM_PptdImportPaddedLayout)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

// Both decks under a one-second budget, which neither import fits in: how far past it each ends.
void BM_PptdImportPastItsBudget(benchmark::State& state) {
  const auto plain = import_bench_deck(0);
  const auto lossy = import_bench_deck(240);
  pc::ImportOptions options;
  options.time_budget = std::chrono::seconds(1);
  std::vector<double> plain_over, lossy_over;
  std::string plain_result, lossy_result;
  for (auto _ : state) {
    for (int round = 0; round < kImportBenchRounds; ++round) {
      const ImportOutcome a = import_bench_run(plain, options);
      const ImportOutcome b = import_bench_run(lossy, options);
      plain_over.push_back(a.seconds - 1.0);
      lossy_over.push_back(b.seconds - 1.0);
      plain_result = a.result;
      lossy_result = b.result;
    }
    state.SetIterationTime(1.0 + import_bench_median(plain_over));
  }
  state.counters["padded_over_budget_s"] = import_bench_median(plain_over);
  state.counters["padded_lossy_over_budget_s"] = import_bench_median(lossy_over);
  state.SetLabel("padded: " + plain_result + "; padded+losses: " + lossy_result);
}
BENCHMARK(BM_PptdImportPastItsBudget)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

}  // namespace
