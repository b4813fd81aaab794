// Native charts: the chart part plus its embedded workbook for a column chart of 12 categories × 4
// series and for an encoded scatter of 10,000 rows, and a 50-slide deck of native charts (column, bar,
// stacked column, line, pie, doughnut, area, radar and scatter in turn, the same data on every slide)
// packaged by the builder in memory. scripts/bench.sh pptx_chart_bench then builds the same 50 chart
// slides with PptxGenJS (addChart), alternating runs of both, and reports the medians and their ratio.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "../tests/pptx-core/pptx_gen/pptx_test_deck.h"
#include "common/json.h"
#include "pptx_gen/chart/render.h"
#include "pptx_gen/chart/workbook.h"
#include "pptx_gen/engine/chart_spec.h"
#include "pptx_gen/package.h"
#include "pptx_gen/shape.h"
#include "pptx_gen/xml_static.h"

namespace {

constexpr uint32_t kChartDeckSlides = 50;

pptx_gen::chart::ChartSpec chart_bench_spec(const std::string& text) {
  auto json = oxv::json::parse(text);
  auto spec = json ? pptx_gen::engine::parse_chart_spec(*json) : std::nullopt;
  return spec ? *spec : pptx_gen::chart::ChartSpec{};
}

// The 12 × 4 column chart, with the same numbers the deck uses (series s, category c: 20 + 7s + 3c mod 17).
std::string chart_bench_json(const char* type, int categories, int series) {
  std::string cats, rows;
  for (int c = 0; c < categories; ++c) cats += (c ? "," : "") + fmt::format(R"("Month {}")", c + 1);
  for (int s = 0; s < series; ++s) {
    std::string values;
    for (int c = 0; c < categories; ++c) values += (c ? "," : "") + std::to_string(20 + (7 * s + 3 * c) % 17);
    rows += (s ? "," : "") + fmt::format(R"({{"name":"Series {}","values":[{}]}})", s + 1, values);
  }
  return fmt::format(R"({{"type":"{}","title":"季度渠道表现","categories":[{}],"series":[{}]}})", type, cats, rows);
}

// One iteration is one chart part and its workbook.
void chart_bench_part_and_workbook(benchmark::State& state, const pptx_gen::chart::ChartSpec& spec) {
  for (auto _ : state) {
    std::string part = pptx_gen::chart::render_chart(spec);
    auto workbook = pptx_gen::chart::render_workbook(spec);
    benchmark::DoNotOptimize(part.data());
    benchmark::DoNotOptimize(workbook);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_ChartColumn12x4PartAndWorkbook(benchmark::State& state) {
  chart_bench_part_and_workbook(state, chart_bench_spec(chart_bench_json("column", 12, 4)));
}
BENCHMARK(BM_ChartColumn12x4PartAndWorkbook);

void BM_ChartEncodedScatter10000Rows(benchmark::State& state) {
  std::string rows;
  for (int i = 0; i < 10000; ++i) rows += (i ? "," : "") + fmt::format("[{},{}]", i * 0.5, (i * 37 % 1000) / 10.0);
  const std::string text = R"({"title":"Latency","data":{"cols":["load","ms"],"rows":[)" + rows +
                           R"(]},"series":[{"type":"scatter","encode":{"x":"load","y":"ms"}}]})";
  chart_bench_part_and_workbook(state, chart_bench_spec(text));
}
BENCHMARK(BM_ChartEncodedScatter10000Rows)->Unit(benchmark::kMillisecond);

std::string chart_bench_slide(const std::string& frame) {
  return std::string(pptx_test::kDecl) + "<p:sld " + pptx_test::kPmlNs + "><p:cSld><p:spTree>" + pptx_test::empty_tree() +
         frame + "</p:spTree></p:cSld><p:clrMapOvr><a:masterClrMapping/></p:clrMapOvr></p:sld>";
}

// Per slide: the spec is read from its JSON, drawn into a chart part and a workbook, and framed on a slide.
std::string chart_bench_deck(const std::vector<std::string>& charts) {
  pptx_gen::PackageBuilder b;
  pptx_test::add_deck_frame(b, kChartDeckSlides, pptx_test::theme_xml());
  const pptx_gen::Rect frame{609600, 457200, 10972800, 5943600};
  for (uint32_t i = 1; i <= kChartDeckSlides; ++i) {
    auto json = oxv::json::parse(charts[(i - 1) % charts.size()]);
    auto spec = pptx_gen::engine::parse_chart_spec(*json);
    const std::string workbook = fmt::format("Microsoft_Excel_Worksheet{}.xlsx", i);
    b.add_xml(fmt::format("ppt/charts/chart{}.xml", i), pptx_gen::chart::render_chart(*spec));
    b.add_xml(fmt::format("ppt/charts/_rels/chart{}.xml.rels", i), pptx_gen::chart::render_chart_relationships(workbook));
    b.add_binary("ppt/embeddings/" + workbook, *pptx_gen::chart::render_workbook(*spec));
    b.set_ct_override(fmt::format("ppt/charts/chart{}.xml", i),
                      "application/vnd.openxmlformats-officedocument.drawingml.chart+xml");
    pptx_gen::SlideRels rels;
    const std::string rel = rels.add_chart(fmt::format("chart{}.xml", i));
    const std::string slide = fmt::format("ppt/slides/slide{}.xml", i);
    b.add_xml(slide, chart_bench_slide(pptx_gen::chart_frame(2, frame, rel)));
    b.add_xml(fmt::format("ppt/slides/_rels/slide{}.xml.rels", i), rels.finish());
    b.set_ct_override(slide, "application/vnd.openxmlformats-officedocument.presentationml.slide+xml");
  }
  auto bytes = std::move(b).build_zip();
  return bytes ? std::move(*bytes) : std::string();
}

void BM_ChartDeckFiftySlidesInMemory(benchmark::State& state) {
  std::vector<std::string> charts;
  for (const char* type : {"column", "bar", "stacked-column", "line", "pie", "doughnut", "area", "radar"})
    charts.push_back(chart_bench_json(type, 6, std::string_view(type) == "pie" || std::string_view(type) == "doughnut" ? 1 : 3));
  charts.push_back(R"({"type":"scatter","title":"季度渠道表现","categories":["1","2","3","4","5","6"],"series":[{"name":"Series 1","values":[20,27,34,24,31,21]},{"name":"Series 2","values":[23,30,20,27,34,24]}]})");
  int64_t bytes = 0;
  for (auto _ : state) {
    std::string deck = chart_bench_deck(charts);
    bytes += static_cast<int64_t>(deck.size());
    benchmark::DoNotOptimize(deck.data());
  }
  state.SetBytesProcessed(bytes);
  state.SetItemsProcessed(state.iterations() * kChartDeckSlides);
}
BENCHMARK(BM_ChartDeckFiftySlidesInMemory)->Unit(benchmark::kMillisecond);

}  // namespace
