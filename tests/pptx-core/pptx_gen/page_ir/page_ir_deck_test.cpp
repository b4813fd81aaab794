// A six-page Page IR document as a real reader sees it: compiled and validated without findings, every
// page rendered and assembled with the package builder (pictures, a native chart with its part and
// workbook, a shape-drawn sankey), well-formed with unique shape ids, and converted by LibreOffice into six
// PDF pages whose texts and table cells pdftotext finds and whose images carry ink.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <regex>
#include <set>

#include "support/gradient_jpeg.h"

#include "../chart/chart_test_support.h"
#include "../pptx_test_deck.h"
#include "../pptx_test_images.h"
#include "../pptx_test_office.h"
#include "pptx_gen/chart/encoded.h"
#include "pptx_gen/chart/render.h"
#include "pptx_gen/chart/workbook.h"
#include "pptx_gen/engine/chart_spec.h"
#include "pptx_gen/page_ir/design_system.h"
#include "pptx_gen/page_ir/render.h"
#include "pptx_gen/page_ir/validate.h"
#include "pptx_gen/xml_static.h"
#include "support/temp_home.h"

namespace page_ir_deck_test {

using oxv::Json;
namespace pir = pptx_gen::page_ir;
namespace stdfs = std::filesystem;

// Pixels on a 960 by 540 page. The common box of x 48 and width 864 leaves 48 on the right as
// well.
Json deck_box(double x, double y, double w, double h) { return {{"x", x}, {"y", y}, {"w", w}, {"h", h}}; }

// Overflow defaults to "fail", so text that does not fit is an error unless extra says otherwise,
// as the fitted element on the second page does with "shrink".
Json deck_el(const std::string& id, const std::string& kind, const Json& bounds, const Json& extra = Json::object()) {
  Json e = {{"id", id}, {"kind", kind}, {"overflow", "fail"}, {"bounds", bounds}};
  for (auto it = extra.begin(); it != extra.end(); ++it) e[it.key()] = it.value();
  return e;
}

// Relies on the headline style that six_page_document defines in its design system. The id "title"
// returns on each page, so element ids are unique within a page only.
Json deck_title(const std::string& text) {
  return deck_el("title", "text", deck_box(48, 30, 864, 60), {{"text", text}, {"style_ref", "headline"}});
}

// Page and element order matter to build_page_ir_deck: it finds the pictures at index 2, the
// native chart at 4 and the sankey at 5, and takes each chart from elements[1], right after the
// title. Ids such as png, bars and sankey are the keys under which it supplies resources.
Json six_page_document() {
  // The two charts use different forms. This one names a type with categories and values and goes
  // to parse_chart_spec; the sankey has a data table with an encode mapping and goes to
  // parse_encoded_spec.
  const Json bar = {{"type", "bar"}, {"title", "Sales by team"}, {"categories", {"Alpha", "Beta", "Gamma"}},
                    {"series", {{{"name", "Sales"}, {"values", {12, 19, 7}}}}}};
  // The flows balance at the middle node: Power receives 40 + 20 and passes on 35 + 25, 60 each
  // way.
  const Json sankey = Json::parse(
      R"({"title":"Energy flow","data":{"cols":["from","to","amount"],"rows":[["Coal","Power",40],["Gas","Power",20],["Power","Homes",35],["Power","Industry",25]]},"series":[{"type":"sankey","encode":{"source":"from","target":"to","flow":"amount"}}]})");
  Json pages = Json::array();
  pages.push_back({{"page_id", "cover"}, {"background", "$paper"}, {"elements", {
      deck_title("季度经营回顾 Quarterly Review"),
      deck_el("sub", "text", deck_box(48, 110, 864, 40), {{"text", "Prepared for the board 董事会汇报"}, {"style", {{"role", "subtitle"}}}}),
      deck_el("band", "shape", deck_box(48, 200, 864, 12), {{"style", {{"fill", "$brand"}}}}),
      deck_el("rule", "line", deck_box(48, 240, 864, 0), {{"style", {{"color", "$brand"}, {"line_width", 2}, {"line_dash", "dash"}}}}),
      deck_el("tick", "icon", deck_box(48, 300, 60, 60), {{"icon", "check"}}),
      deck_el("grow", "icon", deck_box(140, 300, 60, 60), {{"icon", "growth"}, {"style", {{"fill", "#059669"}}}})}}});
  // The fitted element is the one text with overflow "shrink", in a box only 22 high. It accounts
  // for the single warning that build_page_ir_deck expects.
  pages.push_back({{"page_id", "body"}, {"elements", {
      deck_title("增长来自新客户 Growth from new customers"),
      deck_el("text", "text", deck_box(48, 110, 600, 120), {{"text", "New customers brought most of the growth. 新客户贡献了大部分增长，老客户保持稳定。"}}),
      deck_el("fitted", "text", deck_box(48, 250, 600, 22), {{"text", "Shrunk note 收缩说明"}, {"overflow", "shrink"}}),
      deck_el("cap", "text", deck_box(48, 480, 600, 30), {{"text", "Source: internal ledger 内部账本"}, {"style", {{"role", "caption"}}}})}}});
  // Neither picture has the 4:3 shape of its box. The 400 by 200 png has to grow to 600 by 300 to
  // cover 400 by 300, losing 200 of its width; the square jpg is contained at 300 by 300 and
  // leaves 100 of the width free.
  pages.push_back({{"page_id", "pictures"}, {"elements", {
      deck_title("Pictures 图片"),
      deck_el("png", "image", deck_box(48, 120, 400, 300), {{"src", "wide.png"}, {"fit", "cover"}}),
      deck_el("jpg", "image", deck_box(500, 120, 400, 300), {{"src", "photo.jpg"}, {"fit", "contain"}}),
      deck_el("pcap", "text", deck_box(48, 440, 600, 30), {{"text", "Cover and contain 铺满与适应"}, {"style", {{"role", "caption"}}}})}}});
  // The rows are built with Json::array because nested braces holding pairs of strings would be
  // read as an object, with the first column as its keys.
  pages.push_back({{"page_id", "table"}, {"elements", {
      deck_title("Revenue by region 分区营收"),
      deck_el("tab", "table", deck_box(48, 120, 600, 300),
              {{"rows", Json::array({Json::array({"Region", "Revenue"}), Json::array({"North 北区", "120"}), Json::array({"South 南区", "95"})})}})}}});
  pages.push_back({{"page_id", "chart"}, {"elements", {deck_title("Team sales 团队销售"), deck_el("bars", "chart", deck_box(48, 110, 864, 400), {{"chart", bar}})}}});
  pages.push_back({{"page_id", "flow"}, {"elements", {deck_title("Energy flow 能源流向"), deck_el("sankey", "chart", deck_box(48, 110, 864, 400), {{"chart", sankey}})}}});
  // paper points at the built-in background colour, so the cover's "$paper" takes two steps to
  // resolve.
  return {{"schema", "oxvantis.page_ir.v1"},
          {"design_system", {{"palette", {{"brand", "#1F6FEB"}, {"paper", "$background"}}},
                             {"text_styles", {{"headline", {{"role", "title"}, {"bold", true}}}}}}},
          {"pages", pages}};
}

// The slide XML is kept beside the finished package so that it can be checked without unzipping.
// Both members stay empty when the build gives up early.
struct PageIrDeck {
  std::string bytes;
  std::vector<std::string> slides;
};

// Checks along the way use EXPECT because the ASSERT macros need a function that returns void.
// Where going on would be pointless it returns an empty deck, and the callers' size and emptiness
// checks stop their tests.
PageIrDeck build_page_ir_deck() {
  const pptx_gen::Theme theme = pptx_gen::Theme::preset("executive-clean");
  const Json doc = six_page_document();
  // Validation gets the document as authored, before references are resolved, with the theme's
  // font names. Rendering below gets the compiled one.
  const auto validation = pir::validate_with_theme(doc, 6, false, 0, {theme.heading_latin, theme.heading_ea, theme.body_latin, theme.body_ea});
  // A finding that belongs to no page is shown as page 0.
  for (const auto& e : validation.errors) ADD_FAILURE() << "page " << e.page.value_or(0) << ": " << e.text();
  // The one text that may shrink says so; nothing else is found.
  EXPECT_EQ(validation.warnings.size(), 1u);
  for (const auto& w : validation.warnings) EXPECT_EQ(w.code, "page_ir_text_shrink");
  auto compiled = pir::design_system::compile_design(doc);
  EXPECT_TRUE(compiled) << (compiled ? "" : compiled.error());
  if (!compiled) return {};

  pptx_gen::PackageBuilder b;
  const std::string png = pptx_test::solid_png(400, 200, 220, 120, 40);
  const std::string jpg = oxv::testing::gradient_jpeg(300, 300);
  EXPECT_TRUE(jpg.starts_with("\xFF\xD8"));
  // The media names must equal those given to add_image below, or validate reports dangling
  // relationships. The slides themselves are added in the loop.
  pptx_test::add_deck_frame(b, 6, pptx_test::theme_xml(), {{"ppt/media/image1.png", png}, {"ppt/media/image2.jpg", jpg}});
  PageIrDeck deck;
  for (std::size_t i = 0; i < 6; ++i) {
    const Json& page = (*compiled)["pages"][i];
    // Each slide has its own relationships, so ids start over at rId2 on each one.
    pptx_gen::SlideRels rels;
    pir::PageRenderResources res;
    if (i == 2) {
      // Keyed by element id. The pixel size repeats that of the generated picture above and must
      // change with it. Relationship ids are handed out before rendering, since the slide XML has
      // to contain them.
      res.images["png"] = {rels.add_image("image1.png"), 400, 200};
      res.images["jpg"] = {rels.add_image("image2.jpg"), 300, 300};
    } else if (i == 4) {
      // A native chart takes four pieces: the chart part, its relationships, the embedded workbook
      // and a link from the slide. The workbook's file name must be the same in the chart's
      // relationships and in the embeddings path.
      auto spec = pptx_gen::engine::parse_chart_spec(page["elements"][1]["chart"]);
      EXPECT_TRUE(spec);
      auto xlsx = pptx_gen::chart::render_workbook(*spec);
      EXPECT_TRUE(xlsx);
      b.add_xml("ppt/charts/chart1.xml", pptx_gen::chart::render_chart(*spec));
      b.add_xml("ppt/charts/_rels/chart1.xml.rels", pptx_gen::chart::render_chart_relationships("Microsoft_Excel_Worksheet1.xlsx"));
      b.add_binary("ppt/embeddings/Microsoft_Excel_Worksheet1.xlsx", xlsx ? *xlsx : "");
      // As an XML part the chart needs its own override, while the workbook is covered by the
      // default for its extension.
      b.set_ct_override("ppt/charts/chart1.xml", "application/vnd.openxmlformats-officedocument.drawingml.chart+xml");
      res.native_charts["bars"] = rels.add_chart("chart1.xml");
    } else if (i == 5) {
      // The sankey is drawn with shapes inside the slide, so it needs no part and no relationship,
      // just the parsed spec under its element id.
      auto spec = pptx_gen::chart::parse_encoded_spec(page["elements"][1]["chart"]);
      EXPECT_TRUE(spec) << (spec ? "" : spec.error());
      res.shape_charts["sankey"] = *spec;
    }
    auto rendered = pir::render_page(page, theme, res);
    EXPECT_TRUE(rendered) << "page " << i + 1 << ": " << (rendered ? "" : rendered.error());
    if (!rendered) return {};
    const std::string name = fmt::format("ppt/slides/slide{}.xml", i + 1);
    b.add_xml(name, rendered->slide_xml);
    // finish comes after the add calls for this slide, so the images and charts registered above
    // are in the text.
    b.add_xml(fmt::format("ppt/slides/_rels/slide{}.xml.rels", i + 1), rels.finish());
    b.set_ct_override(name, std::string(pptx_test::kCt) + "presentationml.slide+xml");
    deck.slides.push_back(rendered->slide_xml);
  }
  // validate has to run first, because build_zip uses the builder up.
  const auto problems = b.validate();
  EXPECT_TRUE(problems) << (problems ? "" : fmt::format("{}", fmt::join(problems.error(), "; ")));
  auto bytes = std::move(b).build_zip();
  EXPECT_TRUE(bytes) << (bytes ? "" : bytes.error());
  deck.bytes = bytes ? std::move(*bytes) : "";
  return deck;
}

TEST(PageIrDeck, SlidesAreWellFormedWithUniqueShapeIds) {
  const PageIrDeck deck = build_page_ir_deck();
  // Also stops here when the build gave up early, so the loop cannot pass by having nothing to
  // check.
  ASSERT_EQ(deck.slides.size(), 6u);
  const std::regex id_attr(R"re(<p:cNvPr id="(\d+)")re");
  for (const auto& xml : deck.slides) {
    EXPECT_EQ(chart_test::xml_error(xml), "");
    // A new set for each slide: an id may occur again on another slide, but not within one.
    std::set<std::string> ids;
    // insert reports false for an id that is already in the set, which makes a repeat fail with
    // the id in the message.
    for (auto it = std::sregex_iterator(xml.begin(), xml.end(), id_attr); it != std::sregex_iterator(); ++it)
      EXPECT_TRUE(ids.insert((*it)[1]).second) << "shape id " << (*it)[1] << " repeats";
  }
}

TEST(LibreOffice, PageIrDeckConvertsToSixPagesWithTextsAndInk) {
  oxv::testing::TempHome home;
  pptx_test::LibreOfficeRunner office(home);
  auto pdftoppm = pptx_test::program("pdftoppm", "poppler-utils");
  auto pdftotext = pptx_test::program("pdftotext", "poppler-utils");
  // Without LibreOffice or either of the two poppler tools there is nothing to convert or read
  // with, so the test ends here.
  if (!office.available() || !pdftoppm || !pdftotext) return;
  const PageIrDeck deck = build_page_ir_deck();
  ASSERT_FALSE(deck.bytes.empty());
  const stdfs::path path = home.root() / "page_ir.pptx";
  pptx_test::write_file(path, deck.bytes);
  const stdfs::path pdf = office.convert(path, "pdf", home.root() / "pdf");
  // The header is checked first, so a failed conversion shows up here and not as a confusing page
  // count.
  ASSERT_TRUE(pptx_test::read_file(pdf).starts_with("%PDF-"));
  const auto pages = pptx_test::pdf_pages(*pdftoppm, pdf, home.root() / "pages");
  ASSERT_EQ(pages.size(), 6u);
  // Line breaks and column gaps are collapsed to single spaces; otherwise a phrase that wraps in
  // the PDF, such as "Growth from new customers", would not be found.
  const std::string text = std::regex_replace(pptx_test::run({*pdftotext, pdf.string(), "-"}).out, std::regex("\\s+"), " ");
  // The words come from all six pages: titles and captions, table cells, category labels of the
  // native chart and node names of the sankey.
  for (const char* expected : {"Quarterly Review", "Prepared for the board", "Growth from new customers", "Shrunk note",
                               "internal ledger", "Cover and contain", "Region", "Revenue", "North", "120", "South", "95",
                               "Alpha", "Gamma", "Coal", "Industry"})
    EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
  // Chinese texts come through when a CJK font is installed for LibreOffice to substitute.
  if (oxv::process::find_in_path("fc-list")) {
    // An empty answer means no installed font covers Chinese. The checks below are then left out,
    // since the glyphs could not be expected in the PDF.
    auto zh = pptx_test::run({"fc-list", ":lang=zh", "family"});
    if (!zh.out.empty()) {
      for (const char* expected : {"季度经营回顾", "董事会汇报", "北区"}) EXPECT_NE(text.find(expected), std::string::npos) << expected;
    }
  }
  for (std::size_t i = 0; i < pages.size(); ++i) {
    auto image = pptx_test::read_ppm(pptx_test::read_file(pages[i]));
    ASSERT_TRUE(image) << pages[i];
    // Text extraction does not notice missing drawings, so each page image must also have more
    // than 0.01 of its area inked.
    EXPECT_GT(pptx_test::ink_share(*image), 0.01) << "page " << i + 1 << " renders blank";
  }
}

}  // namespace page_ir_deck_test
