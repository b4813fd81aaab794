// The previews image_inspect prepares: eight 4000 x 3000 photographs decoded, area-averaged to
// 1600 x 1200 and encoded as JPEG at quality 90, timed in process; and the same work as whole processes,
// one per photograph (image_preview_once), raced against ImageMagick's `convert -resize 1600x1600>
// -quality 90` doing the same, alternating run by run; the counters are the medians and their ratio.
// Built with OXV_BENCH_CHECK_ONLY the photographs are small and each benchmark runs once.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <optional>

#include "agent/tools/image_inspect/image_preview.h"
#include "common/process.h"
#include "support/image_files.h"
#include "support/temp_home.h"
#include "support/test_files.h"

namespace {

namespace fs = std::filesystem;

#ifdef OXV_BENCH_CHECK_ONLY
constexpr int kIibWidth = 400, kIibHeight = 300, kIibPhotos = 2, kIibRounds = 1;
#else
constexpr int kIibWidth = 4000, kIibHeight = 3000, kIibPhotos = 8, kIibRounds = 7;
#endif

// A photograph-like picture: a smooth gradient under fine grain, so the JPEG is of ordinary size.
std::string iib_photo(std::uint32_t seed) {
  std::vector<unsigned char> pixels = oxv::testing::pattern_pixels(kIibWidth, kIibHeight, 3);
  const std::vector<unsigned char> grain = oxv::testing::noise_pixels(kIibWidth, kIibHeight, 3, seed);
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<unsigned char>((pixels[i] * 7 + grain[i]) / 8);
  return oxv::testing::jpeg_of(pixels, kIibWidth, kIibHeight, 90);
}

struct IibPhotos {
  oxv::testing::TempHome home;
  std::vector<fs::path> paths;
  std::vector<std::string> bytes;
  IibPhotos() {
    for (int i = 0; i < kIibPhotos; ++i) {
      bytes.push_back(iib_photo(static_cast<std::uint32_t>(i + 1)));
      paths.push_back(home.root() / ("photo" + std::to_string(i) + ".jpg"));
      oxv::testing::write_file(paths.back(), bytes.back());
    }
  }
};

double iib_median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n == 0 ? 0 : n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Milliseconds of running each command to its end one after the other; none when one failed.
std::optional<double> iib_timed(const std::vector<std::vector<std::string>>& commands) {
  const auto start = std::chrono::steady_clock::now();
  for (const auto& argv : commands) {
    auto ran = oxv::process::run(argv);
    if (!ran || !ran->success()) return std::nullopt;
  }
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

void BM_PreviewPhotosInProcess(benchmark::State& state) {
  IibPhotos photos;
  for (auto _ : state) {
    for (const auto& bytes : photos.bytes) {
      auto preview = agent::tools::image_inspect::make_image_preview(bytes);
      if (!preview) {
        state.SkipWithError(preview.error().c_str());
        return;
      }
      benchmark::DoNotOptimize(preview->bytes.data());
    }
  }
  state.counters["photos"] = kIibPhotos;
}
BENCHMARK(BM_PreviewPhotosInProcess)->Unit(benchmark::kMillisecond)->Iterations(kIibRounds);

void BM_PreviewPhotosWholeProcessVsConvert(benchmark::State& state) {
  if (!oxv::process::find_in_path("convert")) {
    state.SkipWithError("ImageMagick's convert is missing: apt-get install imagemagick");
    return;
  }
  IibPhotos photos;
  std::vector<std::vector<std::string>> ours, theirs;
  for (const auto& path : photos.paths) {
    ours.push_back({OXV_IMAGE_PREVIEW_ONCE, path.string(), path.string() + ".ours.jpg"});
    theirs.push_back({"convert", path.string(), "-resize", "1600x1600>", "-quality", "90", path.string() + ".magick.jpg"});
  }
  std::vector<double> ours_ms, theirs_ms;
  for (auto _ : state) {
    const auto a = iib_timed(ours);
    const auto b = iib_timed(theirs);
    if (!a || !b) {
      state.SkipWithError(!a ? "image_preview_once failed" : "convert failed");
      return;
    }
    ours_ms.push_back(*a);
    theirs_ms.push_back(*b);
    state.SetIterationTime((*a + *b) / 1000);
  }
  const double ours_median = iib_median(ours_ms), theirs_median = iib_median(theirs_ms);
  state.counters["ours_ms"] = ours_median;
  state.counters["convert_ms"] = theirs_median;
  state.counters["ratio"] = theirs_median > 0 ? ours_median / theirs_median : 0;
}
BENCHMARK(BM_PreviewPhotosWholeProcessVsConvert)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(kIibRounds);

}  // namespace
