// Generated images of a deck job. (1) The visual resolution of a 10-visual "ppt_create" job against a
// loopback images stand-in answering one 1536x1024 PNG each (requests, Base64, decode check, cache
// writes, the record), beside the network floor: 10 `curl` POSTs of the same bodies to the same
// stand-in with the answer piped through `base64 -d`. Medians of alternating runs and their ratio are
// reported as counters; the same job from a warm cache is its own benchmark. (2) The cache collection
// over 2,000 cached PNGs beside `find <folder> -type f -printf '%s\n'` (the listing floor); the
// collection also decodes every file, so no ratio is given. Reported, never asserted.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "common/crypto.h"
#include "common/settings.h"
#include "support/image_files.h"
#include "support/images_standin.h"
#include "support/scripted_gateway.h"
#include "support/temp_home.h"
#include "visual_fetch/image_cache.h"
#include "visual_fetch/images_api.h"
#include "visual_fetch/job_visuals.h"

namespace {

namespace fs = std::filesystem;
using oxv::Json;

#ifdef OXV_BENCH_CHECK_ONLY
constexpr int kGbRounds = 1;
constexpr int kGbCacheFiles = 20;
#else
constexpr int kGbRounds = 5;
constexpr int kGbCacheFiles = 2000;
#endif
constexpr int kGbVisuals = 10;

struct GbFixture {
  oxv::testing::TempHome home;
  oxv::settings::ScopedOverrides env;
  std::string png = oxv::testing::png_of(oxv::testing::pattern_pixels(1536, 1024, 3), 1536, 1024, 3);
  oxv::testing::ScriptedGateway images;
  int job_counter = 0;

  GbFixture() {
    Json answer = oxv::testing::images_script::b64(png);
    answer["times"] = 1000000;
    images.push(answer);
    env.set("OXV_IMAGE_ENDPOINT", oxv::testing::images_script::endpoint(images));
    env.set("OXV_IMAGE_CACHE_GC", "0");
  }

  // A job of 10 visuals; a fresh nonce makes every picture new to the cache.
  Json job(const std::string& nonce) const {
    Json outline = Json::array();
    for (int i = 0; i < kGbVisuals; ++i)
      outline.push_back({{"title", "page " + std::to_string(i)},
                         {"visual", {{"prompt", "scene " + std::to_string(i)}, {"generation_nonce", nonce}}}});
    return {{"outline", outline}, {"design_plan", {{"image_budget", kGbVisuals}}}};
  }

  double resolve_ms(const std::string& nonce) {
    Json params = job(nonce);
    const auto start = std::chrono::steady_clock::now();
    visual_fetch::resolve_job_visuals_with_auth_context("ppt_create", params, std::nullopt, "tok-bench", std::nullopt);
    const auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (params["image_generation"]["succeeded"] != kGbVisuals) return -1;
    return ms;
  }

  double curl_ms() {
    const fs::path body = home.root() / "body.json";
    std::ofstream(body, std::ios::binary) << R"({"model":"m","prompt":"scene","size":"1536x1024","n":1})";
    const std::string one = "curl -s -X POST -H 'Content-Type: application/json' -H 'Authorization: Bearer tok' "
                            "--data-binary @" + body.string() + " '" + oxv::testing::images_script::endpoint(images) +
                            "' | grep -o '\"b64_json\":\"[^\"]*' | cut -d'\"' -f4 | base64 -d > /dev/null";
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kGbVisuals; ++i)
      if (std::system(one.c_str()) != 0) return -1;
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  }
};

GbFixture& gb_fixture() {
  static GbFixture fixture;
  return fixture;
}

double gb_median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

void BM_ResolveTenVisualsColdBesideCurl(benchmark::State& state) {
  auto& f = gb_fixture();
  for (auto _ : state) {
    std::vector<double> ours, floor;
    for (int round = 0; round < kGbRounds; ++round) {
      const double a = f.resolve_ms("cold-" + std::to_string(f.job_counter++));
      const double b = f.curl_ms();
      if (a < 0) state.SkipWithError("a visual was not generated");
      if (b < 0) state.SkipWithError("curl failed (apt-get install curl coreutils)");
      ours.push_back(a);
      floor.push_back(b);
    }
    state.counters["resolve_median_ms"] = gb_median(ours);
    state.counters["curl_median_ms"] = gb_median(floor);
    state.counters["ratio"] = gb_median(floor) > 0 ? gb_median(ours) / gb_median(floor) : 0;
  }
}
BENCHMARK(BM_ResolveTenVisualsColdBesideCurl)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_ResolveTenVisualsWarmCache(benchmark::State& state) {
  auto& f = gb_fixture();
  if (f.resolve_ms("warm") < 0) state.SkipWithError("a visual was not generated");
  for (auto _ : state) benchmark::DoNotOptimize(f.resolve_ms("warm"));
}
BENCHMARK(BM_ResolveTenVisualsWarmCache)->Unit(benchmark::kMillisecond)->UseRealTime();

struct GbCacheFolder {
  oxv::testing::TempHome home;
  fs::path folder = home.root() / "generated-images";
  GbCacheFolder() {
    fs::create_directories(folder);
    const std::string png = oxv::testing::png_of(oxv::testing::pattern_pixels(64, 48, 3), 64, 48, 3);
    for (int i = 0; i < kGbCacheFiles; ++i) {
      std::string name = oxv::crypto::sha256_hex(std::to_string(i)) + ".png";
      std::ofstream(folder / name, std::ios::binary) << png;
    }
  }
};

GbCacheFolder& gb_cache_folder() {
  static GbCacheFolder folder;
  return folder;
}

void BM_CollectCachedPngs(benchmark::State& state) {
  auto& c = gb_cache_folder();
  visual_fetch::CacheGcSettings settings;
  settings.gc_interval_secs = 0;
  settings.max_files = 100000;
  for (auto _ : state) {
    auto report = visual_fetch::collect_image_cache(c.folder, false, settings, {}, std::chrono::system_clock::now());
    if (report.cache_files_after != static_cast<std::uint64_t>(kGbCacheFiles)) state.SkipWithError("scan incomplete");
  }
  state.counters["files"] = kGbCacheFiles;
}
BENCHMARK(BM_CollectCachedPngs)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FindListingFloor(benchmark::State& state) {
  auto& c = gb_cache_folder();
  const std::string command = "find '" + c.folder.string() + "' -type f -printf '%s\\n' > /dev/null";
  for (auto _ : state)
    if (std::system(command.c_str()) != 0) state.SkipWithError("find failed (apt-get install findutils)");
}
BENCHMARK(BM_FindListingFloor)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
