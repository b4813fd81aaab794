// "office_artifact_state_get" of a session whose deck is a 300-slide engine deck of about 10 MB (its
// manifest, identity and slide markers attached, plus a media part of incompressible bytes), through
// `oxvantis --headless`, beside `sha256sum` of the same file:
//   save_ms:  "office_artifact_state_save" of the state (the deck hashed, its snapshot written);
//   first_ms: the first get of a fresh process (the deck hashed, the state checked and its projection built);
//   later_ms: the median of the later gets of that process;
//   sha256sum_ms: the median of `sha256sum` on the deck, a whole process each.
// Reported, never asserted. Built for checking only (OXV_BENCH_CHECK_ONLY), it uses a 3-slide deck and
// one round so it ends at once.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "bench_engine_deck.h"
#include "bench_headless.h"
#include "common/json.h"
#include "common/process.h"
#include "support/temp_home.h"

namespace {

using oxv::Json;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

#ifdef OXV_BENCH_CHECK_ONLY
constexpr int kAsbSlides = 3;
constexpr std::size_t kAsbPaddingBytes = 1024;
constexpr int kAsbLaterGets = 1;
#else
constexpr int kAsbSlides = 300;
constexpr std::size_t kAsbPaddingBytes = 9 * 1024 * 1024;
constexpr int kAsbLaterGets = 9;
#endif

double asb_ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The engine deck with an incompressible media part, so the file has the size of a deck with pictures.
bool asb_make_deck(const fs::path& path, Json& params) {
  auto made = bench_deck::save_engine_deck(path, kAsbSlides);
  if (made.path.empty()) return false;
  auto document = pptx_gen::PptxDocument::open(path);
  if (!document) return false;
  std::mt19937_64 random(7);
  std::string padding(kAsbPaddingBytes, '\0');
  for (auto& byte : padding) byte = static_cast<char>(random());
  document->replace_part("ppt/media/bench-padding.bin", std::move(padding));
  if (!document->save(path)) return false;
  params = std::move(made.params);
  return true;
}

void BM_ArtifactStateGetBesideSha256sum(benchmark::State& state) {
  oxv::testing::TempHome home;
  const fs::path workspace = home.root() / "ws";
  fs::create_directories(workspace);
  const fs::path deck = workspace / "large.pptx";
  Json params;
  if (!asb_make_deck(deck, params)) {
    state.SkipWithError("the bench deck could not be made");
    return;
  }
  const auto sha256sum = oxv::process::find_in_path("sha256sum");
  if (!sha256sum) {
    state.SkipWithError("sha256sum is needed (coreutils)");
    return;
  }
  const std::vector<std::string> env = home.child_environment();

  for (auto _ : state) {
    std::string revision;
    std::vector<double> sums;
    for (int i = 0; i < kAsbLaterGets; ++i) {
      const auto start = Clock::now();
      auto run = oxv::process::run({sha256sum->string(), deck.string()});
      sums.push_back(asb_ms_since(start));
      if (!run || !run->success()) {
        state.SkipWithError("sha256sum failed");
        return;
      }
      revision = run->out.substr(0, 64);
    }

    double save_ms = 0;
    std::string session;
    {
      bench_headless::Shell shell(env, state);
      if (!shell.alive()) return;
      session = shell.ok("office_session_create", {{"mode", "agent"}, {"workspace", workspace.string()},
                                                   {"allowWrite", true}})
                    .value("id", "");
      if (session.empty()) return;
      shell.ok("office_artifact_append",
               {{"sessionId", session}, {"artifact", {{"kind", "artifact"}, {"paths", {deck.string()}}}}});
      const Json saved_state = {{"output_path", deck.string()}, {"artifact_revision", revision},
                                {"resolved_params", params}, {"canvas_mode", "editable"}};
      const auto start = Clock::now();
      shell.ok("office_artifact_state_save", {{"sessionId", session}, {"state", saved_state}});
      save_ms = asb_ms_since(start);
      if (state.error_occurred()) return;
    }

    bench_headless::Shell shell(env, state);
    if (!shell.alive()) return;
    auto start = Clock::now();
    shell.ok("office_artifact_state_get", {{"sessionId", session}});
    const double first_ms = asb_ms_since(start);
    std::vector<double> later;
    for (int i = 0; i < kAsbLaterGets && !state.error_occurred(); ++i) {
      start = Clock::now();
      shell.ok("office_artifact_state_get", {{"sessionId", session}});
      later.push_back(asb_ms_since(start));
    }
    if (state.error_occurred()) return;
    state.counters["deck_mb"] = static_cast<double>(fs::file_size(deck)) / (1024.0 * 1024.0);
    state.counters["save_ms"] = save_ms;
    state.counters["first_ms"] = first_ms;
    state.counters["later_ms"] = bench_deck::median(later);
    state.counters["sha256sum_ms"] = bench_deck::median(sums);
  }
}
BENCHMARK(BM_ArtifactStateGetBesideSha256sum)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
