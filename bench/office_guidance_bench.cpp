// The presentation know-how: the office guidance built for a 2 KB prompt and a 50 KB reference digest
// (microseconds per call), and the local colour analysis of a reference photograph of 4000 x 3000 pixels
// beside ImageMagick's `convert x.jpg -resize 64x64 -scale 1x1 txt:` on the same file, in the same run;
// the counters are the medians in milliseconds. Reported, never asserted. Built with
// OXV_BENCH_CHECK_ONLY the photograph is small and each benchmark runs once.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>

#include "common/process.h"
#include "office_engine/ppt_knowledge.h"
#include "office_engine/ppt_reference_style.h"
#include "support/image_files.h"
#include "support/temp_home.h"
#include "support/test_files.h"

namespace {

#ifdef OXV_BENCH_CHECK_ONLY
constexpr int kOgbWidth = 400, kOgbHeight = 300, kOgbRounds = 1;
#else
constexpr int kOgbWidth = 4000, kOgbHeight = 3000, kOgbRounds = 7;
#endif

std::string ogb_digest() {
  std::string digest = "以下参考资料可按需引用：\n";
  for (int i = 1; digest.size() < 50 * 1024; ++i) {
    digest += std::to_string(i) + ". [presentation] 季度经营 " + std::to_string(i) + ".pptx\n";
    digest += "   path: /tmp/refs/季度经营.pptx\n   summary: 二季度营收同比增长 18%，华东渠道贡献最大\n";
    digest += "   slide_topics:\n   - 经营总览 " + std::to_string(i) + "\n   - 渠道结构变化\n";
    digest += "   key_points:\n   - 毛利率提升 2 个点\n   image_paths:\n   - /tmp/refs/p" + std::to_string(i) + ".png\n";
  }
  return digest;
}

void BM_OfficePromptContext(benchmark::State& state) {
  std::string prompt = "请做一份周报演示文稿，重点看 kpi 和季度数据，面向管理层。";
  while (prompt.size() < 2 * 1024) prompt += "补充说明：本周新客达成 91%，下周补齐缺口。";
  const std::string digest = ogb_digest();
  for (auto _ : state) benchmark::DoNotOptimize(ppt_knowledge::office_prompt_context(prompt, digest));
  state.counters["digest_bytes"] = static_cast<double>(digest.size());
}
BENCHMARK(BM_OfficePromptContext)->Unit(benchmark::kMicrosecond);

double ogb_median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n == 0 ? 0 : n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void BM_ReferenceColourAnalysisBesideConvert(benchmark::State& state) {
  oxv::testing::TempHome home;
  std::vector<unsigned char> pixels = oxv::testing::pattern_pixels(kOgbWidth, kOgbHeight, 3);
  const std::vector<unsigned char> grain = oxv::testing::noise_pixels(kOgbWidth, kOgbHeight, 3, 7);
  for (std::size_t i = 0; i < pixels.size(); ++i)
    pixels[i] = static_cast<unsigned char>((pixels[i] * 7 + grain[i]) / 8);
  const auto photo = home.root() / "photo.jpg";
  oxv::testing::write_file(photo, oxv::testing::jpeg_of(pixels, kOgbWidth, kOgbHeight, 85));
  const bool have_convert = oxv::process::find_in_path("convert").has_value();
  std::vector<double> ours, theirs;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto profile = ppt_reference_style::analyze_reference_image_file(photo);
    ours.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (!profile) {
      state.SkipWithError("the photograph was not analysed");
      return;
    }
    if (have_convert) {
      const auto begin = std::chrono::steady_clock::now();
      auto ran = oxv::process::run({"convert", photo.string(), "-resize", "64x64", "-scale", "1x1", "txt:"});
      if (ran && ran->success())
        theirs.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count());
    }
  }
  state.counters["ours_ms"] = ogb_median(ours);
  if (!theirs.empty()) {
    state.counters["convert_ms"] = ogb_median(theirs);
    state.counters["convert_over_ours"] = ogb_median(theirs) / std::max(ogb_median(ours), 1e-9);
  } else {
    state.SetLabel("ImageMagick's convert is missing: apt-get install imagemagick");
  }
}
BENCHMARK(BM_ReferenceColourAnalysisBesideConvert)->Unit(benchmark::kMillisecond)->Iterations(kOgbRounds);

}  // namespace
