/*
 * Renders single slides to XML strings and checks their ids, texts, positions and font sizes. A
 * case is described as a PageSpec, which slide_page turns into the SlidePage the renderer takes;
 * that page only borrows its strings, so the SlideTexts holding them must outlive the render.
 * slide_render wraps both steps for cases that need no extra page fields. Results are read in two
 * ways: pptx_test::read_slide gives ids, shape counts and texts for the whole slide, while
 * slide_shape cuts out one named shape for slide_rect and slide_size to measure. Positions are in
 * EMU on a slide of 12192000 by 6858000.
 */
#include "pptx_gen/slide.h"

#include <gtest/gtest.h>

#include <deque>
#include <regex>

#include "pptx_gen/main_visual.h"
#include "pptx_gen/map.h"
#include "pptx_gen/picture.h"
#include "pptx_gen/table_layout.h"
#include "pptx_test_slides.h"

// Page specs name only the fields a case sets.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using pptx_gen::LayoutVariant;
using pptx_gen::PageType;
using pptx_gen::Rect;

// Owns the texts a SlidePage borrows.
struct SlideTexts {
  // Must be a deque: adding a string leaves the earlier ones where they are. A vector would move
  // them when it grows, and views of short strings, stored inside the string object, would dangle.
  std::deque<std::string> strings;
  std::string_view keep(std::string text) { return strings.emplace_back(std::move(text)); }
};

// Owning description of a page, with defaults for a titled content page that has no visuals.
// Designated initializers must name the fields in this order, so moving a field breaks the cases
// that set it.
struct PageSpec {
  PageType type = PageType::Content;
  std::optional<LayoutVariant> variant;
  std::vector<std::string> bullets;
  std::vector<std::vector<std::string>> table;
  std::vector<std::pair<std::string, double>> regions;
  std::string title = "Quarterly review";
  std::string subtitle;
  std::string caption;
  bool image = false, chart = false, logo = false, requested = false, template_in_use = false;
};

// Copies every string of the spec into texts and points the page at the copies. The spec may
// therefore change or go away afterwards, but texts must live as long as the page.
pptx_gen::SlidePage slide_page(SlideTexts& texts, const PageSpec& spec) {
  pptx_gen::SlidePage page;
  page.page_type = spec.type;
  page.layout_variant = spec.variant;
  for (const auto& b : spec.bullets) page.bullets.push_back(texts.keep(b));
  // An empty table or region list leaves the page's optional unset, so a spec cannot express a
  // table that is present but has no rows.
  if (!spec.table.empty()) {
    page.table_rows.emplace();
    for (const auto& row : spec.table) {
      page.table_rows->emplace_back();
      for (const auto& cell : row) page.table_rows->back().push_back(texts.keep(cell));
    }
  }
  if (!spec.regions.empty()) {
    page.map_regions.emplace();
    for (const auto& [name, value] : spec.regions) page.map_regions->push_back({texts.keep(name), value});
  }
  page.title = texts.keep(spec.title);
  page.subtitle = texts.keep(spec.subtitle);
  page.caption = texts.keep(spec.caption);
  if (spec.image) {
    // Relationship ids are fixed text here; the cases inspect only the slide XML and build no
    // relationship part. The 1600 by 900 size is repeated in the cover picture check.
    page.image_rel_id = "rId2";
    page.image_size = std::pair{uint32_t{1600}, uint32_t{900}};
  }
  if (spec.chart) page.chart_rel_id = "rId3";
  if (spec.logo) {
    page.logo_rel_id = "rId4";
    page.logo_size = std::pair{uint32_t{400}, uint32_t{100}};
  }
  page.visual_requested = spec.requested;
  page.template_in_use = spec.template_in_use;
  return page;
}

// A master as a user template would give it: its own content frame and no drawn background. The
// frame leaves 457200 EMU on both sides, since 457200 + 11277600 = 11734800 and the slide is
// 12192000 wide. With placeholders set, the title and body areas are defined as well.
pptx_gen::Master slide_template_master(bool placeholders) {
  pptx_gen::Master master = pptx_gen::Master::preset("professional", "");
  master.content_frame = Rect{457200, 1371600, 11277600, 4800600};
  master.suppress_background = true;
  if (placeholders) {
    master.title_placeholder = pptx_gen::Placeholder{Rect{457200, 274320, 11277600, 914400}, "title", std::nullopt, 4400};
    master.body_placeholder = pptx_gen::Placeholder{Rect{457200, 1371600, 11277600, 4800600}, std::nullopt, 1, 2000};
  }
  return master;
}

// The <p:sp> (or graphic frame / picture) element holding `name`, the n-th of them.
std::string slide_shape(const std::string& xml, const std::string& name, int nth = 0) {
  // npos marks that nothing has been found yet: the first search starts at 0, later ones just
  // behind the last hit. With nth = 1 the loop runs twice and stops at the second match.
  std::size_t at = std::string::npos;
  for (int i = 0; i <= nth; ++i) {
    at = xml.find("name=\"" + name + "\"", at == std::string::npos ? 0 : at + 1);
    // Too few shapes of that name give an empty string, which slide_size turns into 0 and
    // slide_rect into a default Rect, so a missing shape fails a comparison with real numbers
    // instead of crashing.
    if (at == std::string::npos) return {};
  }
  // The name sits inside the shape's element, so the nearest opening tag before it, of whichever
  // kind, starts the shape. Taking the largest position picks that tag.
  std::size_t begin = 0;
  for (const char* open : {"<p:sp>", "<p:pic>", "<p:graphicFrame>"}) {
    const std::size_t found = xml.rfind(open, at);
    if (found != std::string::npos) begin = std::max(begin, found);
  }
  // In the same way the nearest closing tag after the name ends the shape. A tag that is not found
  // yields npos, the largest value, which min ignores. The closing tag itself is left out of the
  // result.
  std::size_t end = xml.size();
  for (const char* close : {"</p:sp>", "</p:pic>", "</p:graphicFrame>"}) end = std::min(end, xml.find(close, at));
  return xml.substr(begin, end - begin);
}

// Reads the first offset and extent in the given text, so a caller must pass text that starts at
// the shape it means. Offsets may be negative.
Rect slide_rect(const std::string& shape) {
  static const std::regex re(R"re(<a:off x="(-?\d+)" y="(-?\d+)"/><a:ext cx="(-?\d+)" cy="(-?\d+)"/>)re");
  std::smatch m;
  if (!std::regex_search(shape, m, re)) return {};
  return Rect{std::stoll(m[1]), std::stoll(m[2]), std::stoll(m[3]), std::stoll(m[4])};
}

// First font size in the shape, in hundredths of a point: 4800 means 48 pt. The space before sz
// keeps attributes whose names merely end in sz from matching. Text without a size gives 0.
int slide_size(const std::string& shape) {
  static const std::regex re(R"re( sz="(\d+)")re");
  std::smatch m;
  return std::regex_search(shape, m, re) ? std::stoi(m[1]) : 0;
}

// The texts live until the XML has been built, and the result is a string of its own. The default
// numbers explain the footer "3 / 9" that many cases look for.
std::string slide_render(const PageSpec& spec, const pptx_gen::Master& master, uint64_t number = 3, uint64_t count = 9) {
  SlideTexts texts;
  return pptx_gen::slide::render_with_master(slide_page(texts, spec), master, number, count);
}

// Shared by the tests and const; a case that needs a different master changes a copy.
const pptx_gen::Master kBuiltIn = pptx_gen::Master::preset("showcase", "");

}  // namespace

// Crosses ten page types, every variant and none, three masters and four contents, including pairs
// where the variant does not belong to the type. The renderer must produce valid XML for those
// too.
TEST(Slide, EveryLayoutIsWellFormedWithUniqueIds) {
  std::vector<std::string> many;
  // Bullets 0, 3, 6 and 9 carry a label before a colon and the rest do not, so layouts meet both
  // kinds in one list.
  for (int i = 0; i < 12; ++i) many.push_back(i % 3 ? "增长 " + std::to_string(i) : "目标：提升转化 " + std::to_string(i));
  std::vector<std::vector<std::string>> table = {{"指标", "之前", "之后"}, {"效率", "3 天", "1 天"}, {"成本", "100", "60"}};
  std::vector<std::pair<std::string, double>> regions;
  // The size is read before the new entry is added, so the values run from 0 upwards and the map
  // gets a full spread of shades to work with.
  for (const auto& p : pptx_gen::map::china_provinces()) regions.emplace_back(p.full_name, double(regions.size()));
  const std::vector<PageSpec> contents = {
      PageSpec{.bullets = {"CEO", "  CTO", "    Dev", "  CFO"}, .subtitle = "Sub", .caption = "Source: survey",
               .image = true, .logo = true},
      PageSpec{.bullets = many, .table = table, .title = "A long title that needs several lines " + std::string(80, 'w'),
               .subtitle = "副标题", .chart = true, .requested = true},
      PageSpec{.bullets = {"设计：原型", "开发：第1-3周", "测试: 4-8"}, .regions = regions, .logo = true, .requested = true},
      PageSpec{.title = "", .template_in_use = true},
  };
  const pptx_gen::Master masters[] = {kBuiltIn, slide_template_master(true), slide_template_master(false)};
  std::vector<std::optional<LayoutVariant>> variants = {std::nullopt};
  for (std::size_t v = 0; v < LayoutVariant::kCount; ++v) variants.push_back(LayoutVariant(LayoutVariant::Value(v)));
  std::size_t rendered = 0;
  for (int type = 0; type < 10; ++type)
    for (const auto& variant : variants)
      for (const auto& master : masters)
        for (PageSpec spec : contents) {
          // spec is a copy for this round, so the type and variant set here do not leak into the
          // next one.
          spec.type = PageType(PageType::Value(type));
          spec.variant = variant;
          const std::string xml = slide_render(spec, master);
          const std::string what = std::string(spec.type.as_slug()) + "/" +
                                   (variant ? std::string(variant->as_slug()) : "none") + "/" +
                                   std::to_string(&master - masters) + "/" + std::to_string(spec.bullets.size());
          ASSERT_TRUE(xml.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<p:sld ")) << what;
          const auto facts = pptx_test::read_slide(xml);
          ASSERT_TRUE(facts.well_formed) << what << ": " << facts.error;
          ASSERT_TRUE(facts.duplicate_ids().empty()) << what << ": id " << facts.duplicate_ids().front();
          // The logo comes last and has a fixed id far above the ones counted up for other shapes,
          // so it cannot clash with them.
          if (spec.logo) {
            EXPECT_EQ(facts.ids.back(), 65500u) << what;
          }
          ++rendered;
        }
  // 26 variants plus none make 27, so 10 * 27 * 3 * 4 = 3240 slides. A new variant changes the
  // product, and this number must then follow.
  EXPECT_EQ(rendered, 10u * 27 * 3 * 4);
}

TEST(Slide, AssemblyBackgroundOrnamentsAndLogo) {
  PageSpec spec{.bullets = {"One", "Two"}, .logo = true};
  const std::string xml = slide_render(spec, kBuiltIn);
  auto facts = pptx_test::read_slide(xml);
  ASSERT_TRUE(facts.well_formed);
  // Id 1 belongs to the root group of the shape tree, so drawn shapes start at index 1 of the
  // list.
  EXPECT_EQ(facts.ids[0], 1u);
  EXPECT_EQ(facts.ids[1], 50u);  // ornaments come first and start at 50
  EXPECT_EQ(facts.ids.back(), 65500u);
  EXPECT_NE(xml.find(std::string("<a:srgbClr val=\"") + std::string(kBuiltIn.theme.background.as_hex()) +
                     "\"/></a:solidFill><a:effectLst/></p:bgPr></p:bg>\n<p:spTree>"),
            std::string::npos);
  EXPECT_TRUE(xml.ends_with("</p:spTree></p:cSld>\n<p:clrMapOvr><a:masterClrMapping/></p:clrMapOvr>\n</p:sld>"));

  // Only the flag differs from the built-in master, so a missing background can come from nothing
  // else.
  pptx_gen::Master plain = kBuiltIn;
  plain.suppress_background = true;
  EXPECT_EQ(slide_render(spec, plain).find("<p:bg>"), std::string::npos);

  // White on primary for "cta-full-color", whatever the page type.
  spec.variant = LayoutVariant::CtaFullColor;
  const std::string full = slide_render(spec, kBuiltIn);
  EXPECT_NE(full.find(std::string("<p:bg><p:bgPr><a:solidFill><a:srgbClr val=\"") +
                      std::string(kBuiltIn.theme.primary.as_hex())),
            std::string::npos);
  EXPECT_NE(slide_shape(full, "OXVANTIS_TITLE").find("val=\"FFFFFF\""), std::string::npos);

  // A 34-province map pushes the body past id 50; ornaments then follow the body instead.
  std::vector<std::pair<std::string, double>> regions;
  for (const auto& p : pptx_gen::map::china_provinces()) regions.emplace_back(p.full_name, 1.0);
  const std::string crowded = slide_render(PageSpec{.bullets = {"a"}, .regions = regions}, kBuiltIn);
  facts = pptx_test::read_slide(crowded);
  EXPECT_TRUE(facts.duplicate_ids().empty());
  EXPECT_EQ(facts.count("OXVANTIS_MAP"), 34);
  // The first shape after the root still has an ornament's id, now above 80: the numbering moves
  // past the 34 provinces and the rest of the body, while the ornaments stay first in drawing
  // order.
  EXPECT_GT(facts.ids[1], 80u);
}

// Uses the entry point that takes a theme instead of a master. Rows on a plain content page, with
// no variant set, are enough to make it a table page.
TEST(Slide, RenderOnDefaultMasterMakesTablePages) {
  SlideTexts texts;
  PageSpec spec{.table = {{"Metric", "Value"}, {"Revenue", "12.4"}}};
  const std::string xml = pptx_gen::slide::render(slide_page(texts, spec), pptx_gen::Theme::preset(""), 4, 7);
  const auto facts = pptx_test::read_slide(xml);
  EXPECT_EQ(facts.count("OXVANTIS_TABLE"), 1);
  EXPECT_TRUE(facts.has_text("4 / 7"));
  EXPECT_TRUE(facts.has_text("Revenue"));
  const Rect table = slide_rect(slide_shape(xml, "OXVANTIS_TABLE"));
  EXPECT_EQ(table.x, 731520);
  // 731520 + 10728960 = 11460480, which leaves the same 731520 EMU margin on the right. Column
  // widths that lose a remainder in rounding would break this.
  EXPECT_EQ(table.w, 10728960);  // columns fill the frame exactly

  // A chart wins the main frame of a table page.
  spec.chart = true;
  const auto with_chart = pptx_test::read_slide(slide_render(spec, kBuiltIn));
  EXPECT_EQ(with_chart.count("OXVANTIS_TABLE"), 0);
  EXPECT_TRUE(with_chart.has_text("3 / 9"));
}

// Checks the choice between a page built around its table and a page that shows the table beside
// other content. It depends on type, variant, table height and, for comparisons, on whether a
// layout has already been planned.
TEST(Slide, TablePageDecision) {
  const pptx_gen::Theme theme = pptx_gen::Theme::preset("");
  SlideTexts texts;
  std::vector<std::vector<std::string>> small = {{"A", "B"}, {"1", "2"}};
  std::vector<std::vector<std::string>> tall = {{"A", "B"}};
  for (int i = 0; i < 12; ++i) tall.push_back({"row " + std::to_string(i), "value"});
  std::vector<std::vector<std::string>> four = {{"K", "Before", "After", "Note"}, {"x", "1", "2", "n"}};
  // A one-cell layout that matches none of the tables. What counts in the cases below is that the
  // page has a layout at all, not what it holds.
  const pptx_gen::TableLayout planned{{{"A"}}, {100}, {20}, 1600};
  struct Case {
    PageType type;
    std::optional<LayoutVariant> variant;
    // Points at the tables declared above instead of copying them, so those must stay alive while
    // the cases run.
    const std::vector<std::vector<std::string>>* rows;
    bool planned;
    bool table_page;
  } cases[] = {
      {PageType::Closing, LayoutVariant::CtaAction, &small, false, false},
      {PageType::Closing, LayoutVariant::CtaAction, &tall, false, true},
      {PageType::Closing, LayoutVariant::CtaProduct, &small, false, true},
      {PageType::Comparison, std::nullopt, &small, false, false},
      {PageType::Comparison, LayoutVariant::BeforeAfter, &small, true, true},
      {PageType::Comparison, LayoutVariant::Benchmark, &small, false, true},
      {PageType::Content, LayoutVariant::Venn, &small, false, false},
      {PageType::Process, std::nullopt, &four, false, true},
  };
  for (const auto& c : cases) {
    PageSpec spec{.type = c.type, .variant = c.variant, .table = *c.rows};
    auto page = slide_page(texts, spec);
    // The page keeps only a pointer, so planned must outlive it.
    if (c.planned) page.table_layout = &planned;
    EXPECT_EQ(pptx_gen::is_table_page(page, theme), c.table_page) << c.type.as_slug() << " " << c.rows->size();
  }
  // The closing threshold is the laid-out height at 326.4 pt against 216 pt.
  auto small_height = pptx_gen::table_layout::layout_table(small, pptx_gen::slide_table_text_style(theme), 326.4);
  auto tall_height = pptx_gen::table_layout::layout_table(tall, pptx_gen::slide_table_text_style(theme), 326.4);
  // Puts the first two cases on either side of the limit: the two-row table stays within 216 pt,
  // the one with a header and twelve rows exceeds it. If the text style changes, this shows
  // whether the cases still test the threshold.
  EXPECT_LE(small_height->total_height_points(), 216);
  EXPECT_GT(tall_height->total_height_points(), 216);

  // A comparison table page without bullets ends with the summary strip; a header-only table has none.
  PageSpec strip{.type = PageType::Comparison, .table = {{"指标", "之前", "之后"}, {"效率", "3 天", "1 天"}}};
  auto page = slide_page(texts, strip);
  page.table_layout = &planned;
  auto facts = pptx_test::read_slide(pptx_gen::slide::render_with_master(page, kBuiltIn, 1, 1));
  EXPECT_TRUE(facts.has_text("核心变化"));
  // Built from the second and third cells of the row. The planned layout contains only "A", so
  // this text has to come from the page's own rows.
  EXPECT_TRUE(facts.has_text("3 天  →  1 天"));
  strip.table = {{"指标", "之前", "之后"}};
  // The earlier page holds views of copied rows, so a change to strip shows only in a newly made
  // page.
  page = slide_page(texts, strip);
  page.table_layout = &planned;
  facts = pptx_test::read_slide(pptx_gen::slide::render_with_master(page, kBuiltIn, 1, 1));
  EXPECT_FALSE(facts.has_text("核心变化"));
}

// Separators are tried in a fixed order, not by position: "A|B: C" splits at the colon although
// the bar comes first. A separator that leaves one side blank is passed over, so "A | " gives
// nothing and "：x|y" goes on to the bar.
TEST(Slide, SplitPairTriesSeparatorsInOrder) {
  const std::pair<const char*, std::optional<std::pair<std::string, std::string>>> cases[] = {
      {"A|B: C", std::pair<std::string, std::string>{"A|B", "C"}},
      {"A | ", std::nullopt},
      {"设计：原型", std::pair<std::string, std::string>{"设计", "原型"}},
      {"：x|y", std::pair<std::string, std::string>{"：x", "y"}},  // an empty label skips the colon
      {"no separator", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(pptx_gen::split_pair(text), want) << text;
}

TEST(Slide, BasicLayouts) {
  // Cover without a picture or requested visual: the wide title.
  auto cover = slide_render(PageSpec{.type = PageType::Cover, .title = "Launch"}, kBuiltIn);
  EXPECT_EQ(slide_rect(slide_shape(cover, "OXVANTIS_TITLE")).w, 9997440);
  EXPECT_EQ(slide_size(slide_shape(cover, "OXVANTIS_TITLE")), 4800);
  EXPECT_EQ(cover.find("OXVANTIS_VISUAL"), std::string::npos);
  auto hero = slide_render(PageSpec{.type = PageType::Cover, .title = "Launch", .image = true}, kBuiltIn);
  // The expected rectangle comes from the same fitting function, so the case checks the frame and
  // the mode handed to it. The frame ends at 7071359 + 5120640 = 12191999, one EMU short of the
  // slide's edge. Contain fits 1600 by 900 to the width, giving a height of 5120640 * 900 / 1600 =
  // 2880360.
  EXPECT_EQ(slide_rect(slide_shape(hero, "OXVANTIS_VISUAL")),
            pptx_gen::fit_picture(1600, 900, Rect{7071359, 0, 5120640, 6858000}, pptx_gen::PictureFit::Contain, {})->rect);

  // Section pages: a two-digit number, no footer.
  for (auto [number, text] : {std::pair{7, "07"}, std::pair{12, "12"}}) {
    const auto facts = pptx_test::read_slide(slide_render(PageSpec{.type = PageType::Section}, kBuiltIn, number, 20));
    EXPECT_TRUE(facts.has_text(text));
    EXPECT_FALSE(facts.has_text(std::to_string(number) + " / 20"));
  }

  // Content cards: four bullets in two columns of two rows, three in one column; labels split off.
  const std::string four = slide_render(PageSpec{.bullets = {"目标：提升转化", "b", "c", "d"}}, kBuiltIn);
  // Cards fill row by row: labels 0 and 1 share the first row and label 2 starts the second, below
  // label 0.
  const Rect first = slide_rect(slide_shape(four, "OXVANTIS_LABEL", 0));
  const Rect second = slide_rect(slide_shape(four, "OXVANTIS_LABEL", 1));
  const Rect third = slide_rect(slide_shape(four, "OXVANTIS_LABEL", 2));
  EXPECT_EQ(second.y, first.y);
  // Two columns halve the 10607040 EMU width, so cards start 5303520 apart.
  EXPECT_EQ(second.x - first.x, 10607040 / 2);
  EXPECT_EQ(third.x, first.x);
  const auto facts = pptx_test::read_slide(four);
  EXPECT_TRUE(facts.has_text("目标"));
  EXPECT_TRUE(facts.has_text("提升转化"));
  EXPECT_TRUE(facts.has_text("03"));
  const std::string three = slide_render(PageSpec{.bullets = {"a", "b", "c"}}, kBuiltIn);
  EXPECT_EQ(slide_rect(slide_shape(three, "OXVANTIS_LABEL", 2)).x, slide_rect(slide_shape(three, "OXVANTIS_LABEL", 0)).x);

  // A template body placeholder takes the subtitle and bullets of an agenda.
  const auto agenda = pptx_test::read_slide(
      slide_render(PageSpec{.type = PageType::Agenda, .bullets = {"Plan"}, .subtitle = "Lead"}, slide_template_master(true)));
  // Subtitle and bullet share the one body shape, so no separate subtitle shape may appear, or the
  // lead would show twice.
  EXPECT_EQ(agenda.count("OXVANTIS_BODY"), 1);
  EXPECT_EQ(agenda.count("OXVANTIS_SUBTITLE"), 0);
  EXPECT_TRUE(agenda.has_text("Lead"));

  // Map names that match no province leave a content page.
  const auto unmatched = pptx_test::read_slide(slide_render(PageSpec{.bullets = {"x"}, .regions = {{"Atlantis", 1}}}, kBuiltIn));
  // With no province matched, the regions are dropped and the single bullet gets its usual card.
  EXPECT_EQ(unmatched.count("OXVANTIS_MAP"), 0);
  EXPECT_EQ(unmatched.count("OXVANTIS_LABEL"), 1);
}

TEST(Slide, KeyMessageStoryAndReport) {
  const std::string metric = slide_render(PageSpec{.type = PageType::KeyMessage, .variant = LayoutVariant::MetricFocus,
                                                   .bullets = {"35%: 转化提升"}, .title = "季度结论", .subtitle = "增长来自新渠道"},
                                          kBuiltIn);
  auto facts = pptx_test::read_slide(metric);
  EXPECT_EQ(facts.count("OXVANTIS_LABEL"), 2);  // two metric cards beside the hero card
  EXPECT_TRUE(facts.has_text("关键结论"));
  const std::string digits = slide_render(PageSpec{.type = PageType::KeyMessage, .variant = LayoutVariant::MetricFocus,
                                                   .bullets = {"a", "35%：x", "Growth：y", "增长率提升了：z", "123456：w"}},
                                          kBuiltIn);
  // In hundredths of a point: the first label is set at 23.5 pt, the next three at 17.5 pt.
  const int sizes[] = {2350, 1750, 1750, 1750};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(slide_size(slide_shape(digits, "OXVANTIS_LABEL", i)), sizes[i]) << i;
  // Three columns fit 9997440 EMU; three further statements sit side by side.
  EXPECT_EQ(slide_rect(slide_shape(digits, "OXVANTIS_LABEL", 1)).y, slide_rect(slide_shape(digits, "OXVANTIS_LABEL", 0)).y);

  // A visual-story page with nothing to show is a content page.
  facts = pptx_test::read_slide(slide_render(PageSpec{.type = PageType::VisualStory, .bullets = {"a"}}, kBuiltIn));
  EXPECT_FALSE(facts.has_text("STORY THREAD"));
  EXPECT_EQ(facts.count("OXVANTIS_LABEL"), 1);
  facts = pptx_test::read_slide(slide_render(PageSpec{.type = PageType::VisualStory, .bullets = {"a", "b"}, .image = true}, kBuiltIn));
  EXPECT_TRUE(facts.has_text("STORY THREAD"));
  // One index shape for each of the two bullets.
  EXPECT_EQ(facts.count("OXVANTIS_INDEX"), 2);

  // Data report: the lead text stands in for bullets, except on a user template.
  facts = pptx_test::read_slide(slide_render(PageSpec{.type = PageType::DataReport, .subtitle = "Lead line"}, kBuiltIn));
  EXPECT_TRUE(facts.has_text("Lead line"));
  facts = pptx_test::read_slide(slide_render(
      PageSpec{.type = PageType::DataReport, .subtitle = "Lead line", .template_in_use = true}, slide_template_master(false)));
  EXPECT_EQ(facts.count("OXVANTIS_BODY"), 0);
}

TEST(Slide, ComparisonAndProcess) {
  auto facts = pptx_test::read_slide(slide_render(
      PageSpec{.type = PageType::Comparison, .variant = LayoutVariant::MatrixQuadrant, .bullets = {"a", "b", "c", "d", "e"}},
      kBuiltIn));
  // The matrix has four quadrants, so the fifth bullet is left out.
  EXPECT_EQ(facts.count("OXVANTIS_BODY"), 4);
  // The title "Quarterly review" contains an e as well, so this holds only because has_text
  // compares whole texts and not parts of them.
  EXPECT_FALSE(facts.has_text("e"));

  // Three-cell rows make the before/after table; four cells leave the table as the page's visual.
  facts = pptx_test::read_slide(slide_render(
      PageSpec{.type = PageType::Comparison, .bullets = {"更快"}, .table = {{"指标", "之前", "之后"}, {"效率", "3 天", "1 天"}}},
      kBuiltIn));
  EXPECT_TRUE(facts.has_text("1 天"));
  // The before/after layout draws the rows with shapes of its own, so the values appear although
  // there is no table shape.
  EXPECT_EQ(facts.count("OXVANTIS_TABLE"), 0);
  facts = pptx_test::read_slide(slide_render(
      PageSpec{.type = PageType::Comparison, .table = {{"K", "B", "A", "N"}, {"x", "1", "2", "n"}}}, kBuiltIn));
  EXPECT_EQ(facts.count("OXVANTIS_TABLE"), 1);
  EXPECT_TRUE(facts.has_text("对比结论"));

  // Cycle with two steps: the first two of three positions, top then lower right.
  const std::string cycle =
      slide_render(PageSpec{.type = PageType::Process, .variant = LayoutVariant::Cycle, .bullets = {"a", "b"}}, kBuiltIn);
  const Rect top = slide_rect(slide_shape(cycle, "OXVANTIS_INDEX", 0));
  const Rect right = slide_rect(slide_shape(cycle, "OXVANTIS_INDEX", 1));
  // The badge is centred on the slide's middle, 6096000, and half its size is 377190, so it starts
  // at 5718810. Its centre lies one radius of 1097280 above the ring's centre at 3840480, which
  // puts its top at 2366010.
  EXPECT_EQ(top.x, 6096000 - 377190);
  EXPECT_EQ(top.y, 3840480 - 1097280 - 377190);
  // Three positions are 120 degrees apart even though only two are filled, so the second step lies
  // right of and below the first. Two evenly spaced steps would put it straight below.
  EXPECT_GT(right.x, top.x);
  EXPECT_GT(right.y, top.y);

  const std::string pyramid =
      slide_render(PageSpec{.type = PageType::Process, .variant = LayoutVariant::Pyramid, .bullets = {"only"}}, kBuiltIn);
  EXPECT_EQ(slide_rect(slide_shape(pyramid, "OXVANTIS_BODY")).w, 9753600);  // 0.8 of the slide

  const std::string milestones = slide_render(
      PageSpec{.type = PageType::Process, .variant = LayoutVariant::MilestoneTimeline, .bullets = {"a", "b", "c", "d", "e"}},
      kBuiltIn);
  for (int i = 0; i < 5; ++i) {
    // Cards alternate around the line: items 0, 2 and 4 start at 2194560, items 1 and 3 lower down
    // at about 4526280.
    const int64_t y = slide_rect(slide_shape(milestones, "OXVANTIS_BODY", i)).y;
    EXPECT_EQ(y, i % 2 == 0 ? 2194560 : int64_t(0.66 * 6858000)) << i;
  }
  facts = pptx_test::read_slide(slide_render(PageSpec{.type = PageType::Process, .variant = LayoutVariant::Funnel}, kBuiltIn));
  // A funnel without bullets draws no stages, yet the page still renders with its footer.
  EXPECT_EQ(facts.count("OXVANTIS_INDEX"), 0);
  EXPECT_TRUE(facts.has_text("3 / 9"));
}

TEST(Slide, ClosingLayouts) {
  const std::string plain = slide_render(PageSpec{.type = PageType::Closing, .bullets = {"Sign up"}}, kBuiltIn);
  const auto facts = pptx_test::read_slide(plain);
  EXPECT_EQ(facts.ids[1], 2u);  // no ornaments: the band at the top is the first shape
  // The text is cut at id 2 because slide_rect takes the first offset it meets, which must be that
  // of the band and not of anything before it.
  EXPECT_EQ(slide_rect(plain.substr(plain.find("id=\"2\""))), (Rect{0, 0, 12192000, 82296}));
  EXPECT_FALSE(facts.has_text("3 / 9"));

  std::string long_title;
  // Thirty times nine characters give a title of 270, far too long for the normal size; it comes
  // out at 24 pt.
  for (int i = 0; i < 30; ++i) long_title += "Momentum ";
  const std::string shrunk = slide_render(PageSpec{.type = PageType::Closing, .title = long_title}, kBuiltIn);
  EXPECT_EQ(slide_size(slide_shape(shrunk, "OXVANTIS_TITLE")), 2400);

  // Four actions in a 4389120 EMU area: one column fits at some size, else two.
  const std::string actions = slide_render(
      PageSpec{.type = PageType::Closing, .variant = LayoutVariant::CtaAction, .bullets = {"a", "b", "c", "d"}}, kBuiltIn);
  const auto action_facts = pptx_test::read_slide(actions);
  EXPECT_TRUE(action_facts.has_text("ACTION PLAN"));
  EXPECT_EQ(action_facts.count("OXVANTIS_INDEX"), 4);
  // 7315200 is 0.6 of the slide width. With the area's 4389120 the actions end at 11704320, inside
  // the right edge.
  EXPECT_EQ(slide_rect(slide_shape(actions, "OXVANTIS_INDEX", 0)).x, 7315200);

  // On a template frame a full-colour closing gets the action panel instead of the band.
  const auto panel = pptx_test::read_slide(
      slide_render(PageSpec{.type = PageType::Closing, .variant = LayoutVariant::CtaFullColor}, slide_template_master(false)));
  EXPECT_EQ(panel.count("OXVANTIS_DECOR"), 1);
}

TEST(Slide, DiagramsAndTheirFallbacks) {
  const std::string org = slide_render(
      PageSpec{.variant = LayoutVariant::OrgChart, .bullets = {"CEO", "  CTO", "    Dev", "  CFO"}}, kBuiltIn);
  // Leaves at 0.25 and 0.75, CTO over Dev at 0.25, CEO at 0.5; a card starts 0.08 left of its centre.
  const double centres[] = {0.5, 0.25, 0.25, 0.75};
  // Shapes follow bullet order. For Dev, 0.25 * 0.88 + 0.06 - 0.08 = 0.2, so its card starts at
  // about 2438400; for CEO the result is 0.42, or about 5120640. The 0.88 and 0.06 squeeze the
  // tree between side margins of 6 percent.
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(slide_rect(slide_shape(org, "OXVANTIS_BODY", i)).x, int64_t((centres[i] * 0.88 + 0.06 - 0.08) * 12192000)) << i;

  // Bullets a diagram cannot use. In order: an indent that skips a level, two roots, a bullet
  // without a lane label, no bullets at all, a week 0, a range that runs backwards, and a range
  // that reaches too far.
  struct Fallback {
    LayoutVariant variant;
    std::vector<std::string> bullets;
  } fallbacks[] = {
      {LayoutVariant::OrgChart, {"CEO", "    Dev", "  CTO"}},
      {LayoutVariant::OrgChart, {"CEO", "COO"}},
      {LayoutVariant::Swimlane, {"设计：原型", "随便写写"}},
      {LayoutVariant::Swimlane, {}},
      {LayoutVariant::Gantt, {"调研：0"}},
      {LayoutVariant::Gantt, {"调研：5-2"}},
      {LayoutVariant::Gantt, {"调研：1-60"}},
  };
  for (const auto& f : fallbacks) {
    auto facts = pptx_test::read_slide(slide_render(PageSpec{.variant = f.variant, .bullets = f.bullets}, kBuiltIn));
    // One label per bullet is the mark of content cards. The swimlane without bullets therefore
    // expects none.
    EXPECT_EQ(facts.count("OXVANTIS_LABEL"), int(f.bullets.size())) << f.variant.as_slug();  // content cards
  }

  const std::string gantt =
      slide_render(PageSpec{.variant = LayoutVariant::Gantt, .bullets = {"调研：第1-3周", "开发：4-8"}}, kBuiltIn);
  auto facts = pptx_test::read_slide(gantt);
  // The built-in master's ornaments use the same shape name, so the count of an empty page is
  // subtracted first. The latest week in the bullets is 8, which sets the number of grid lines and
  // week numbers; the difference is 18.
  EXPECT_EQ(facts.count("OXVANTIS_DECOR") - pptx_test::read_slide(slide_render(PageSpec{}, kBuiltIn)).count("OXVANTIS_DECOR"),
            8 + 8 + 2);  // eight grid lines, eight week numbers and the two bars
  EXPECT_TRUE(facts.has_text("8"));

  // The first and third bullets name the same lane, 设计. The second uses a half-width colon, which
  // must split like the full-width one.
  const std::string lanes = slide_render(
      PageSpec{.variant = LayoutVariant::Swimlane, .bullets = {"设计：原型", "开发: 接口", "设计：评审"}}, kBuiltIn);
  facts = pptx_test::read_slide(lanes);
  EXPECT_TRUE(facts.has_text("设计"));
  EXPECT_TRUE(facts.has_text("开发"));
  EXPECT_TRUE(facts.has_text("评审"));

  facts = pptx_test::read_slide(slide_render(PageSpec{.variant = LayoutVariant::Venn, .bullets = {"a", "b", "c", "d"}}, kBuiltIn));
  // The diagram has three circles, so three bullets are drawn and the fourth is dropped.
  EXPECT_EQ(facts.count("OXVANTIS_BODY"), 3);
  EXPECT_FALSE(facts.has_text("d"));
}

#pragma GCC diagnostic pop
