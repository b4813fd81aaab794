// Measuring and breaking 1 MB of mixed Chinese and English slide text into lines, the work a deck build
// repeats for every title, bullet and table cell it fits.
#include <benchmark/benchmark.h>

#include <string>

#include "pptx_gen/text_metrics.h"

namespace {

std::string text_metrics_bench_corpus() {
  const std::string pieces[] = {
      "我们的产品在第三季度实现了用户增长，", "Revenue grew 42% year over year to $12.5M. ",
      "详见 https://example.com/report/q3?lang=zh 。", "核心指标：留存率、转化率、客单价。",
      "• Launch the new onboarding flow in October\n", "（试点城市）包括北京、上海和深圳，",
      "The team shipped 17 features, fixed 230 bugs and cut latency by half.\n",
      "下一步：扩大渠道合作，提升品牌认知度。\n"};
  std::string out;
  std::size_t k = 0;
  while (out.size() < (1u << 20)) out += pieces[k++ % std::size(pieces)];
  return out;
}

void BM_TextMetricsLayout1MB(benchmark::State& state) {
  const std::string corpus = text_metrics_bench_corpus();
  pptx_gen::TextLayoutStyle style;
  style.size_pt = 18.0;
  style.line_spacing = 1.2;
  style.role = pptx_gen::TextRole::Body;
  std::size_t lines = 0;
  for (auto _ : state) {
    auto layout = pptx_gen::layout_text(corpus, style, 560.0, 14.4);
    lines = layout.lines.size();
    benchmark::DoNotOptimize(layout);
    benchmark::DoNotOptimize(pptx_gen::measure_unwrapped_width(corpus, style));
  }
  state.counters["lines"] = static_cast<double>(lines);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(corpus.size()));
}
BENCHMARK(BM_TextMetricsLayout1MB)->Unit(benchmark::kMillisecond);

}  // namespace
