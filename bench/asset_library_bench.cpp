// The deck asset library. (1) A catalog build over 500 PNGs in one read root: the first build decodes
// and hashes every file, the second finds them in the probe cache; beside them ImageMagick's
// `identify -format '%w %h'` plus `sha256sum` over the same files (whole processes; identify decodes
// less, so no ratio is given). (2) `select` over a full 500-record catalog, 1,000 requests.
// Reported, never asserted.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "asset_library/asset_catalog.h"
#include "asset_library/asset_index.h"
#include "common/process.h"
#include "common/settings.h"
#include "support/image_files.h"
#include "support/temp_home.h"

namespace {

namespace fs = std::filesystem;

#ifdef OXV_BENCH_CHECK_ONLY
// A check-only build shrinks the file and request counts, while the select benchmark still builds
// its catalog of 500 records.
constexpr int kAlFiles = 10;
constexpr int kAlRequests = 10;
#else
constexpr int kAlFiles = 500;
constexpr int kAlRequests = 1000;
#endif

// The order of the members matters: workspace and root are initialised from home, so home must
// stay declared above them.
struct AlFixture {
  oxv::testing::TempHome home;
  oxv::settings::ScopedOverrides env;
  fs::path workspace = home.root() / "ws";
  fs::path root = home.root() / "refs";
  std::vector<std::string> files;

  AlFixture() {
    env.set("OXVANTIS_ASSET_LIBRARY", "");
    fs::create_directories(workspace);
    fs::create_directories(root);
    const char* words[] = {"logo", "harbour", "team", "factory", "dashboard", "certificate", "product", "city"};
    for (int i = 0; i < kAlFiles; ++i) {
      const std::string name = std::string(words[i % 8]) + "-" + std::to_string(i) + ".png";
      // The sizes cycle through 35 combinations, widths 160 to 256 and heights 90 to 154; i = 9
      // gives harbour-9.png at 192 by 154.
      const int w = 160 + (i % 7) * 16, h = 90 + (i % 5) * 16;
      // The temporary stream closes at the end of this statement, so the file is complete before
      // its path is recorded. The last noise argument, i + 1, differs for each file.
      std::ofstream(root / name, std::ios::binary)
          << oxv::testing::png_of(oxv::testing::noise_pixels(w, h, 3, static_cast<std::uint32_t>(i + 1)), w, h, 3);
      files.push_back((root / name).string());
    }
  }
};

// Built on the first call and shared by the benchmarks that call it. They call it ahead of their
// timing loops, so writing the PNGs is not measured.
AlFixture& al_fixture() {
  static AlFixture fixture;
  return fixture;
}

void BM_CatalogBuildFirstThenCached(benchmark::State& state) {
  auto& f = al_fixture();
  for (auto _ : state) {
    // Touching every file makes the probe cache miss: the first build reads, decodes and hashes.
    for (const auto& file : f.files) fs::last_write_time(file, fs::file_time_type::clock::now());
    // The clock starts after the touching, so the counters leave it out; the benchmark's own time
    // covers the touching and both builds.
    const auto first_start = std::chrono::steady_clock::now();
    const auto first = asset_library::build_catalog_with_options(f.workspace, {f.root}, {});
    const auto first_end = std::chrono::steady_clock::now();
    // Nothing may touch the files between the two builds, or this one would no longer measure the
    // cached case.
    const auto second = asset_library::build_catalog_with_options(f.workspace, {f.root}, {});
    const auto second_end = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(first.assets.size() + second.assets.size());
    state.counters["first_build_ms"] = std::chrono::duration<double, std::milli>(first_end - first_start).count();
    state.counters["cached_build_ms"] = std::chrono::duration<double, std::milli>(second_end - first_end).count();
    state.counters["records"] = static_cast<double>(second.assets.size());
  }
}
BENCHMARK(BM_CatalogBuildFirstThenCached)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_IdentifyAndSha256sumFloor(benchmark::State& state) {
  auto& f = al_fixture();
  if (!oxv::process::find_in_path("identify") || !oxv::process::find_in_path("sha256sum")) {
    state.SkipWithError("identify or sha256sum missing: apt-get install imagemagick coreutils");
    return;
  }
  for (auto _ : state) {
    // identify adds no line break of its own after a -format string, so the format carries one to
    // keep a line per file.
    std::vector<std::string> identify = {"identify", "-format", "%w %h\n"};
    std::vector<std::string> sum = {"sha256sum"};
    // All paths go into a single command line, so each tool's process start is paid once, not per
    // file.
    identify.insert(identify.end(), f.files.begin(), f.files.end());
    sum.insert(sum.end(), f.files.begin(), f.files.end());
    // The tools run one after the other, so the reported time is the sum of both.
    auto a = oxv::process::run(identify);
    auto b = oxv::process::run(sum);
    benchmark::DoNotOptimize(a.has_value() && b.has_value());
  }
}
BENCHMARK(BM_IdentifyAndSha256sumFloor)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_SelectOverFullCatalog(benchmark::State& state) {
  asset_library::AssetCatalog catalog;
  const char* words[] = {"logo", "harbour", "team", "factory", "dashboard", "certificate", "product", "city"};
  for (int i = 0; i < 500; ++i) {
    asset_library::AssetRecord record;
    record.id = "user-" + std::to_string(100000 + i);
    record.path = "/refs/" + std::to_string(i) + ".png";
    record.label = std::string(words[i % 8]) + " picture " + std::to_string(i);
    // The steps build on each other: the tags and the role come from the label, and the protected
    // flag from the role.
    record.tags = asset_library::tokens(record.label);
    record.role = asset_library::infer_role(record.label, asset_library::AssetRole::photo);
    record.protected_evidence = asset_library::is_protected(record.role);
    // Widths run from 800 to 1600 at a fixed height, so the shapes range from 4:3 to 8:3; i = 4
    // gives 1200 by 600.
    record.width = 800 + static_cast<std::uint32_t>(i % 9) * 100;
    record.height = 600;
    catalog.assets.push_back(std::move(record));
  }
  const char* intents[] = {"company logo for the cover", "harbour at dusk", "our team", "factory floor overview"};
  const char* placements[] = {"hero", "split", "portrait", "contain"};
  for (auto _ : state) {
    std::size_t chosen = 0;
    for (int i = 0; i < kAlRequests; ++i) {
      // Both arrays use the same index, so there are four distinct requests, each repeated 250
      // times in a full run.
      asset_library::AssetSelectRequest request{.intent = intents[i % 4], .placement = placements[i % 4]};
      // Summing the sizes makes the final value depend on every call, so the compiler cannot drop
      // the selections as unused.
      chosen += asset_library::select(catalog, request).size();
    }
    benchmark::DoNotOptimize(chosen);
  }
  // One iteration is the whole batch; with 1,000 requests, its milliseconds read directly as
  // microseconds per request.
  state.counters["requests"] = kAlRequests;
}
BENCHMARK(BM_SelectOverFullCatalog)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

