// The host check of a 20-slide engine deck (LibreOffice opens a private copy and saves it as PPTX, our
// reader compares slides and visible text) beside a plain `soffice --convert-to pptx` of the same deck
// with a fresh profile, run directly: the ratio is what the check's copying, profile set-up, version
// look-up and comparison add to the one load. Beside them the whole local render and QA gate of the deck
// (render, host check, evaluation), and the host check's share of it. Reported, never asserted.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "bench_engine_deck.h"
#include "common/crypto.h"
#include "common/fs.h"
#include "common/process.h"
#include "deck_render/host_check.h"
#include "pptx_gen/document.h"
#include "pptx_gen/office_profile.h"
#include "pptx_gen/qa_gate/gate.h"

namespace {

constexpr int kHostBenchSlides = 20;

double host_bench_seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_HostCheckBesidePlainConversion(benchmark::State& state) {
  const auto soffice = oxv::process::find_in_path("soffice");
  if (!soffice) return state.SkipWithError("soffice is missing: apt-get install libreoffice-impress-nogui");
  static bench_deck::BenchFolder folder("host_check_bench");
  const auto made = bench_deck::save_engine_deck(folder.path() / "deck.pptx", kHostBenchSlides);
  if (made.path.empty()) return state.SkipWithError("the deck could not be made");
  auto document = pptx_gen::PptxDocument::open(made.path);
  auto digest = oxv::crypto::sha256_file_hex(made.path);
  if (!document || !digest) return state.SkipWithError("the deck does not open");
  int round = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    const auto seen = deck_render::host_check_deck(made.path);
    const double check = host_bench_seconds(start);
    if (seen.verdict != deck_render::HostVerdict::NotShown) return state.SkipWithError(seen.reason.c_str());

    const std::filesystem::path direct = folder.path() / ("direct" + std::to_string(round++));
    std::filesystem::create_directories(direct);
    (void)pptx_gen::prepare_office_profile(direct / "profile");
    start = std::chrono::steady_clock::now();
    oxv::process::RunOptions options;
    options.timeout = std::chrono::minutes(4);
    auto plain = oxv::process::run(
        {soffice->string(), "-env:UserInstallation=file://" + (direct / "profile").string(), "--headless",
         "--norestore", "--convert-to", "pptx", "--outdir", (direct / "out").string(), made.path.string()},
        options);
    const double convert = host_bench_seconds(start);
    if (!plain || !plain->success()) return state.SkipWithError("the plain conversion failed");

    start = std::chrono::steady_clock::now();
    const auto evidence = pptx_gen::qa_gate::evidence_from_local_render(made.path, direct / "render");
    const auto report = pptx_gen::qa_gate::evaluate("required", made.params, *document, evidence, *digest);
    const double whole = host_bench_seconds(start);
    benchmark::DoNotOptimize(report.status);

    state.SetIterationTime(check);
    state.counters["host_check_ms"] = check * 1000;
    state.counters["plain_convert_pptx_ms"] = convert * 1000;
    state.counters["check_over_plain"] = check / convert;
    state.counters["render_and_gate_ms"] = whole * 1000;
    state.counters["host_check_share"] = check / whole;
  }
}

BENCHMARK(BM_HostCheckBesidePlainConversion)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

}  // namespace
