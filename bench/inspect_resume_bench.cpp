// Validating a deck review checkpoint at the size of a long deck: a 60-page interrupted review with 45
// pages reviewed, checked against a new run of the same deck (every screenshot and input re-hashed and
// decoded, every per-page record read) and turned into a plan with the reused inputs' data URLs.
// Reported, never asserted. Built for checking only (OXV_BENCH_CHECK_ONLY) it uses 3 small pages and one
// round so it ends at once.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "agent/tools/inspect_deck/evidence/visual_evidence.h"
#include "agent/tools/inspect_deck/resume.h"
#include "common/crypto.h"
#include "support/gradient_jpeg.h"
#include "support/review_evidence.h"
#include "support/temp_home.h"
#include "support/test_files.h"

namespace {

namespace stdfs = std::filesystem;
using agent::tools::inspect_deck::evidence::VisualEvidence;

#ifdef OXV_BENCH_CHECK_ONLY
constexpr int kIrbPages = 3;
constexpr int kIrbReviewed = 2;
constexpr int kIrbWidth = 64, kIrbHeight = 36;
constexpr int kIrbIterations = 1;
#else
constexpr int kIrbPages = 60;
constexpr int kIrbReviewed = 45;
// A 16:9 page at the review's render resolution.
constexpr int kIrbWidth = 1100, kIrbHeight = 619;
constexpr int kIrbIterations = 10;
#endif

void BM_InspectResumeValidate(benchmark::State& state) {
  oxv::testing::TempHome home;
  const stdfs::path workspace = stdfs::canonical(home.root()) / "ws";
  oxv::testing::write_file(workspace / "deck.pptx", "bench deck");
  const auto deck = *agent::tools::inspect_deck::read_deck_fingerprint(workspace / "deck.pptx");
  const stdfs::path search = workspace / ".oxvantis" / "deck-inspect" / deck.sha256;
  auto make_run = [&](const std::string& name) {
    std::vector<stdfs::path> pages;
    for (int page = 1; page <= kIrbPages; ++page) {
      const auto png = search / name / ("page-image-" + std::to_string(page) + ".png");
      oxv::testing::write_file(png, inspect_deck_testing::evsup_png(kIrbWidth, kIrbHeight, unsigned(page)));
      pages.push_back(png);
    }
    auto created = VisualEvidence::create(search / name, deck, pages, "bench", "bench-renderer");
    return created ? std::move(*created) : nullptr;
  };
  {
    auto old_run = make_run("run-old");
    if (!old_run) return state.SkipWithError("checkpoint not created");
    oxv::Json batch = oxv::Json::array();
    for (int page = 1; page <= kIrbReviewed; ++page) {
      const std::string url = "data:image/jpeg;base64," +
                              oxv::crypto::base64_encode(inspect_deck_testing::evsup_jpeg(kIrbWidth, kIrbHeight, unsigned(page)));
      if (!old_run->record_review_input(page, url)) return state.SkipWithError("input not recorded");
      batch.push_back(inspect_deck_testing::evsup_pass(page));
    }
    if (!old_run->record_batch(0, "bench-model", batch, std::nullopt)) return state.SkipWithError("batch not recorded");
  }
  auto current = make_run("run-new");
  if (!current) return state.SkipWithError("new run not created");
  const stdfs::path checkpoint = search / "run-old" / "visual-review.json";
  for (auto _ : state) {
    auto plan = agent::tools::inspect_deck::load_resume_checkpoint(*current, checkpoint, true);
    if (!plan) {
      state.SkipWithError(plan.error().c_str());
      break;
    }
    benchmark::DoNotOptimize(plan);
  }
  state.counters["pages"] = kIrbPages;
  state.counters["reused"] = kIrbReviewed;
}

}  // namespace

BENCHMARK(BM_InspectResumeValidate)->Iterations(kIrbIterations)->Unit(benchmark::kMillisecond);
