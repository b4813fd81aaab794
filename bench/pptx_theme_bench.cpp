// The look of one generated deck written out: the theme part, a master's cover, content and section
// ornaments, and 50 shapes of a slide (decor, cards, text and bullet boxes, icons, a table, a footer).
// One iteration is one such set; items per second is sets per second.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "pptx_gen/icon.h"
#include "pptx_gen/master.h"
#include "pptx_gen/shape.h"
#include "pptx_gen/theme.h"

namespace {

// Generates the markup of a themed deck look as strings and adds up their lengths, so the time
// measured is that of building text, with no package or file written. Each iteration makes one
// preset master, sizes its theme and three ornament lists, then passes the same theme to the slide
// function, which takes its colours and fonts from it. The running shape id has to advance once
// per shape to keep ids distinct. The byte total feeds the throughput figure and keeps the work
// observable.
size_t theme_bench_fifty_shapes(const pptx_gen::Theme& t) {
  size_t bytes = 0;
  uint32_t id = 2;
  const pptx_gen::TableStyle style{t.body_latin, t.body_ea, 1400, t.primary, t.background, t.background, t.text, true};
  // Three rows of two cells, matching the three heights and two widths passed to the table call
  // below; change them together.
  const std::vector<std::vector<std::string>> rows = {{"指标", "Value"}, {"营收", "12.4"}, {"Margin", "31%"}};
  const std::vector<std::string> bullets = {"Churn down 12% & rising", "交付周期缩短 30%", "试点城市扩展到 8 个"};
  for (int i = 0; i < 8; ++i) {
    // Cards are 1200000 wide on a 1300000 step, leaving 100000 between them. The last starts at
    // 9770560 and ends at 10970560, inside the 12192000 width used for the gradient band.
    const int64_t x = 670560 + i * 1300000;
    bytes += pptx_gen::decor_rect(id++, {x, 1920240, 1200000, 40000}, t.primary).size();
    bytes += pptx_gen::decor_card(id++, {x, 2011680, 1200000, 2000000}, t.background).size();
    bytes += pptx_gen::text_box(id++, "OXVANTIS_CARD", {x, 2100000, 1100000, 600000}, "季度营收 Revenue\n+12%", 1600,
                                i % 2 == 0, t.text)
                 .size();
    // The slug lookup runs again on each pass with the same text, so its cost is counted eight
    // times per set.
    bytes += pptx_gen::render_icon(pptx_gen::icon_slug_for_text("营收增长 growth").value_or(""), id++,
                                   {x, 3000000, 400000, 400000}, t.highlight)
                 .size();
    bytes += pptx_gen::decor_shape_alpha(id++, {x, 3500000, 1200000, 300000}, "roundRect", t.secondary, 30000).size();
  }
  // The loop used ids 2 to 41, so this box gets 42 and the kicker bar 49, leaving 50 and 51 for
  // the footer.
  bytes += pptx_gen::bullets_box_with_font(id++, "OXVANTIS_BODY", {670560, 4400000, 5000000, 1500000}, bullets,
                                           t.body_size, t.text, t.body_latin, t.body_ea)
               .size();
  bytes += pptx_gen::table_with_row_heights(id++, 6096000, 4400000, {2438400, 2438400}, {380000, 380000, 380000}, rows,
                                            style)
               .size();
  bytes += pptx_gen::decor_shape_gradient(id++, {0, 0, 12192000, 300000}, "rect", t.primary, t.secondary).size();
  bytes += pptx_gen::decor_ring(id++, {11000000, 400000, 500000, 500000}, t.highlight).size();
  bytes += pptx_gen::chart_frame(id++, {670560, 1920240, 5000000, 3000000}, "rId2").size();
  bytes += pptx_gen::picture(id++, {6096000, 1920240, 5000000, 3000000}, "rId3", pptx_gen::Crop{0, 2500, 0, 2500}).size();
  bytes += pptx_gen::placeholder_text(id++, "Title 1", "title", std::nullopt, "发布复盘 Launch review", 90000u,
                                      t.heading_latin, t.heading_ea)
               .size();
  bytes += pptx_gen::kicker_bar(id++, 670560, 500000, 1000000, t.primary).size();
  // 48 shapes so far; the footer is the last two.
  bytes += pptx_gen::footer(id, id + 1, 670560, 10850880, 3, 12, t.faint).size();
  return bytes;
}

void BM_ThemeMasterAndFiftyShapes(benchmark::State& state) {
  const char* masters[] = {"showcase", "technical", "contrast", "stage"};
  size_t n = 0;
  int64_t bytes = 0;
  for (auto _ : state) {
    // Built inside the loop, so making the preset is timed too. The index wraps: iterations 0 and
    // 4 both use "showcase".
    const pptx_gen::Master master = pptx_gen::Master::preset(masters[n++ % 4], "");
    size_t written = master.theme.to_xml().size();
    for (const auto& s : master.cover_ornaments(50)) written += s.size();
    for (const auto& s : master.content_ornaments(50)) written += s.size();
    for (const auto& s : master.section_ornaments(50)) written += s.size();
    written += theme_bench_fifty_shapes(master.theme);
    benchmark::DoNotOptimize(written);
    bytes += static_cast<int64_t>(written);
  }
  state.SetItemsProcessed(state.iterations());
  // The sum over all iterations is used because presets may differ in size.
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_ThemeMasterAndFiftyShapes);

}  // namespace
