// Page IR pages per second (compile + validate + render of a 50-page document with a title, body text,
// table, native chart frame, picture and shape on each page), side by side in the same run with the
// outline renderer drawing the same 50 pages from their outline form; the shrink search of a 200,000-
// character text from 1000 pt; and layout selection over a 200-page outline with rhythm and bias.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "common/json.h"
#include "pptx_gen/design/layout_selection.h"
#include "pptx_gen/master.h"
#include "pptx_gen/page_ir/design_system.h"
#include "pptx_gen/page_ir/render.h"
#include "pptx_gen/page_ir/text_fit.h"
#include "pptx_gen/page_ir/validate.h"
#include "pptx_gen/page_model.h"
#include "pptx_gen/slide.h"

namespace {

using oxv::Json;
namespace pir = pptx_gen::page_ir;

// Each benchmark prepares its input before its timed loop, so the figures cover the library calls
// and little else. The two rendering benchmarks draw their titles, body text and table rows from
// the same helpers, which keeps their pages_per_s counters comparable. One compiles and validates
// a whole JSON document and then renders the compiled pages one by one; the other fills a
// SlidePage for each page and renders it directly. The shrink and layout benchmarks stand alone,
// and no benchmark leaves state behind for the next.
constexpr int kBenchPages = 50;

std::string bench_title(int i) { return "第 " + std::to_string(i + 1) + " 页：季度增长 Quarterly growth"; }
std::string bench_body() { return "渠道覆盖扩展到 12 个城市，转化率提升 5%。Coverage grew to twelve cities."; }
// The first row is the header. Every row needs at least three cells, because the outline benchmark
// reads r[0] to r[2] without a check.
const std::vector<std::vector<std::string>> kBenchRows = {{"Region", "Q1", "Q2"}, {"North", "120", "130"}, {"South", "95", "99"}};

// The boxes on a page do not overlap: the body ends at x = 48 + 400 = 448 and the chart starts at
// 500, ending at 900.
Json bench_box(double x, double y, double w, double h) { return {{"x", x}, {"y", y}, {"w", w}, {"h", h}}; }

// Element ids repeat on every page while page ids run from p0 to p49, so one resource entry per
// element id can serve all pages.
Json bench_document() {
  Json pages = Json::array();
  for (int i = 0; i < kBenchPages; ++i) {
    Json rows = Json::array();
    for (const auto& r : kBenchRows) rows.push_back(r);
    pages.push_back({{"page_id", "p" + std::to_string(i)}, {"elements", {
        {{"id", "title"}, {"kind", "text"}, {"text", bench_title(i)}, {"overflow", "fail"}, {"style", {{"role", "title"}}}, {"bounds", bench_box(48, 20, 864, 50)}},
        {{"id", "body"}, {"kind", "text"}, {"text", bench_body()}, {"overflow", "shrink"}, {"bounds", bench_box(48, 80, 400, 100)}},
        {{"id", "table"}, {"kind", "table"}, {"rows", rows}, {"overflow", "fail"}, {"bounds", bench_box(48, 200, 400, 150)}},
        {{"id", "chart"}, {"kind", "chart"}, {"overflow", "fail"}, {"bounds", bench_box(500, 80, 400, 200)},
         {"chart", {{"type", "bar"}, {"categories", {"A", "B"}}, {"series", {{{"name", "s"}, {"values", {1, 2}}}}}}}},
        {{"id", "pic"}, {"kind", "image"}, {"src", "a.png"}, {"fit", "cover"}, {"overflow", "fail"}, {"bounds", bench_box(500, 300, 200, 150)}},
        {{"id", "mark"}, {"kind", "shape"}, {"shape", "roundRect"}, {"overflow", "fail"}, {"bounds", bench_box(720, 300, 180, 150)}}}}});
  }
  return {{"schema", "oxvantis.page_ir.v1"}, {"pages", pages}};
}

void BM_PageIrCompileValidateRender(benchmark::State& state) {
  const pptx_gen::Theme theme = pptx_gen::Theme::preset("executive-clean");
  // Validation gets the heading and body fonts of the same theme that render_page draws with, so
  // both work from one set of fonts.
  const pir::ThemeFonts fonts{theme.heading_latin, theme.heading_ea, theme.body_latin, theme.body_ea};
  const Json doc = bench_document();
  pir::PageRenderResources res;
  // The keys must equal the element ids in bench_document, "pic" here and "chart" below. The
  // relationship id and the 640 by 360 size match what the outline benchmark sets.
  res.images["pic"] = {"rId2", 640, 360};
  res.native_charts["chart"] = "rId3";
  for (auto _ : state) {
    auto compiled = pir::design_system::compile_design(doc);
    auto validation = pir::validate_with_theme(doc, kBenchPages, false, 0, fonts);
    if (!compiled || !validation.ok()) state.SkipWithError("document does not validate");
    std::size_t bytes = 0;
    for (const auto& page : (*compiled)["pages"]) {
      auto out = pir::render_page(page, theme, res);
      if (!out) state.SkipWithError(out.error().c_str());
      bytes += out ? out->slide_xml.size() : 0;
    }
    benchmark::DoNotOptimize(bytes);
  }
  // kIsRate divides the total by the measured time: 10 iterations in 0.5 s are 500 pages, reported
  // as 1000 per second.
  state.counters["pages_per_s"] = benchmark::Counter(double(kBenchPages) * double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_OutlineRenderWithMaster(benchmark::State& state) {
  const pptx_gen::Master master = pptx_gen::Master::preset("professional", "");
  std::vector<std::string> titles;
  for (int i = 0; i < kBenchPages; ++i) titles.push_back(bench_title(i));
  const std::string body = bench_body();
  // The cells are views into kBenchRows, which lives as long as the program, so copying the table
  // into a page copies no text.
  std::vector<std::vector<std::string_view>> table;
  for (const auto& r : kBenchRows) table.push_back({r[0], r[1], r[2]});
  for (auto _ : state) {
    std::size_t bytes = 0;
    for (int i = 0; i < kBenchPages; ++i) {
      // The page is filled inside the timed loop, so that cost counts towards the outline figure.
      // Nothing is set here for the "mark" shape of the Page IR document.
      pptx_gen::SlidePage page;
      page.title = titles[i];
      page.bullets = {body};
      page.table_rows = table;
      page.chart_rel_id = "rId3";
      page.image_rel_id = "rId2";
      page.image_size = std::pair{uint32_t{640}, uint32_t{360}};
      page.page_type = pptx_gen::PageType::Content;
      // Page numbers passed to the renderer start at 1, so the loop gives 1 to 50 of 50.
      bytes += pptx_gen::slide::render_with_master(page, master, i + 1, kBenchPages).size();
    }
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["pages_per_s"] = benchmark::Counter(double(kBenchPages) * double(state.iterations()), benchmark::Counter::kIsRate);
}

// 200,000 characters in words that fit nowhere: every half-point round from 1000 pt down to 12 pt.
void BM_ShrinkSearch200k(benchmark::State& state) {
  std::string text;
  while (text.size() < 200000) text += "word ";
  // 40,000 repeats of the five-character word give exactly 200,000, so this cuts nothing now; it
  // keeps the length exact if the word changes.
  text.resize(200000);
  for (auto _ : state) {
    auto fitted = pir::fit_text_box(text, pptx_gen::TextRole::Body, false, "Arial", "PingFang SC", 1000, 1.2, 960, 540, 8, true);
    benchmark::DoNotOptimize(fitted);
  }
}

void BM_SelectLayout200(benchmark::State& state) {
  const char* types[] = {"cover", "agenda", "content", "key-message", "comparison", "process", "data-report", "visual-story", "section", "closing"};
  // The three vectors run in parallel: index i is the same page in each, so every pass of the loop
  // must add one entry to all of them.
  std::vector<Json> outline;
  std::vector<pptx_gen::design::PlannedLayoutPage> planned;
  std::vector<pptx_gen::design::RhythmRole> roles;
  for (int i = 0; i < 200; ++i) {
    Json page = {{"page_type", types[i % 10]}, {"title", "第 " + std::to_string(i) + " 页 对比 转化"}, {"bullets", {"产品经理：张三", "第1-4周 调研", "3. 上线"}}};
    // This marks pages 3, 10, 17 and so on, 29 in all. As 7 and 10 share no factor, the variant
    // falls on every page type in turn.
    if (i % 7 == 3) page["layout_variant"] = "venn";
    // Charts land on i % 10 of 2 or 7, so only "content" and "visual-story" pages carry one.
    if (i % 5 == 2) page["chart"] = Json::object();
    outline.push_back(page);
    pptx_gen::design::PlannedLayoutPage p;
    p.page_type = pptx_gen::PageType::from_slug(types[i % 10]);
    // The count repeats the three bullets of the JSON page, and has_chart repeats its chart
    // condition; change both sides together.
    p.bullet_count = 3;
    p.has_chart = i % 5 == 2;
    planned.push_back(p);
    // The cast checks nothing, so the 6 has to stay within the values that RhythmRole defines.
    roles.push_back(static_cast<pptx_gen::design::RhythmRole>(i % 6));
  }
  const std::vector<pptx_gen::LayoutVariant> bias = {pptx_gen::LayoutVariant::Cycle, pptx_gen::LayoutVariant::StoryRight};
  for (auto _ : state) {
    // Each iteration starts from a fresh copy, so nothing the selection writes into the pages
    // carries over. The copy is part of the measured time.
    auto pages = planned;
    auto decisions = pptx_gen::design::select_layout(outline, pages, roles, pptx_gen::DesignSystem::LaunchStage, bias, false);
    benchmark::DoNotOptimize(decisions);
  }
  // Rate and invert together give time per page in seconds: 10 iterations in 0.01 s are 2,000
  // pages, so 0.000005 s, which the console shows with a micro prefix.
  state.counters["us_per_page"] = benchmark::Counter(200.0 * double(state.iterations()),
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert,
                                                     benchmark::Counter::OneK::kIs1000);
}

}  // namespace

BENCHMARK(BM_PageIrCompileValidateRender)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OutlineRenderWithMaster)->Unit(benchmark::kMillisecond);
// One iteration stops the library from repeating a slow search to fill its minimum time, so the
// result is a single sample.
BENCHMARK(BM_ShrinkSearch200k)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(BM_SelectLayout200)->Unit(benchmark::kMillisecond);
