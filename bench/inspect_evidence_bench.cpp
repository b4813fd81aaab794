// The deck review's evidence bundle at the size of a long deck: one persist of a 60-page bundle (60
// per-page records, the manifest and the review document, each replaced whole) and one finish that
// re-hashes and decodes the 60 page screenshots before the report is released.
// Reported, never asserted. Built for checking only (OXV_BENCH_CHECK_ONLY) it uses 3 small pages and one
// round so it ends at once.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "agent/tools/inspect_deck/evidence/visual_evidence.h"
#include "support/gradient_jpeg.h"
#include "support/review_evidence.h"
#include "support/temp_home.h"
#include "support/test_files.h"

namespace {

namespace stdfs = std::filesystem;
using agent::tools::inspect_deck::evidence::VisualEvidence;

#ifdef OXV_BENCH_CHECK_ONLY
constexpr int kIebPages = 3;
constexpr int kIebWidth = 64, kIebHeight = 36;
constexpr int kIebIterations = 1;
#else
constexpr int kIebPages = 60;
// A 16:9 page at the review's render resolution.
constexpr int kIebWidth = 1100, kIebHeight = 619;
constexpr int kIebIterations = 20;
#endif

struct IebScene {
  oxv::testing::TempHome home;
  stdfs::path workspace;
  agent::tools::inspect_deck::DeckFingerprint deck;
  std::vector<stdfs::path> pngs;
  int runs = 0;

  IebScene() {
    workspace = stdfs::canonical(home.root()) / "ws";
    oxv::testing::write_file(workspace / "deck.pptx", "bench deck");
    deck = *agent::tools::inspect_deck::read_deck_fingerprint(workspace / "deck.pptx");
  }

  // A fresh run folder with the rendered pages and its bundle.
  std::unique_ptr<VisualEvidence> bundle() {
    const stdfs::path run = workspace / ".oxvantis" / "deck-inspect" / deck.sha256 / ("run-" + std::to_string(runs++));
    std::vector<stdfs::path> pages;
    for (int page = 1; page <= kIebPages; ++page) {
      const auto png = run / ("page-image-" + std::to_string(page) + ".png");
      oxv::testing::write_file(png, inspect_deck_testing::evsup_png(kIebWidth, kIebHeight, unsigned(page)));
      pages.push_back(png);
    }
    auto created = VisualEvidence::create(run, deck, pages, "bench", "bench-renderer");
    return created ? std::move(*created) : nullptr;
  }
};

void BM_InspectEvidencePersist(benchmark::State& state) {
  IebScene scene;
  auto bundle = scene.bundle();
  if (!bundle) {
    state.SkipWithError("bundle not created");
    return;
  }
  for (auto _ : state) {
    auto written = bundle->persist();
    if (!written) state.SkipWithError(written.error().c_str());
  }
  state.counters["files"] = kIebPages + 2;
}

void BM_InspectEvidenceFinish(benchmark::State& state) {
  IebScene scene;
  for (auto _ : state) {
    state.PauseTiming();
    auto bundle = scene.bundle();
    state.ResumeTiming();
    if (!bundle) {
      state.SkipWithError("bundle not created");
      break;
    }
    auto report = bundle->finish(oxv::Json::object(), scene.deck, scene.workspace);
    if (report.value("evidence_verified", false) != true) state.SkipWithError("evidence not verified");
    benchmark::DoNotOptimize(report);
  }
  state.counters["receipts"] = kIebPages;
}

}  // namespace

BENCHMARK(BM_InspectEvidencePersist)->Iterations(kIebIterations)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InspectEvidenceFinish)->Iterations(kIebIterations)->Unit(benchmark::kMillisecond);
