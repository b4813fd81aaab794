// The rendered-text audit's word comparison against what this machine's LibreOffice really draws: decks
// the program makes from outside requests (English, bilingual, with bullets, a table, a chart and a
// picture) and a user's page with list numbers, symbol bullets, autofit, turned and vertical text, a
// slide-number field and a hidden box show their written words or say why a box cannot be matched, as does a
// deck in every script whose words an extraction reads out of order; a twin whose page shows "100%" where
// the deck says "0%" fails that page, while the same words laid out in other lines do not, and twins in
// every script fail the boxes that show other words, as do a table cell and a chart's title, category
// and data label showing other words than their deck.
#include <gtest/gtest.h>

#include <map>

#include <fmt/format.h>

#include "common/xml.h"
#include "deck_render/render.h"
#include "deck_render/text_layout.h"
#include "pptx-core/deck_render/deck_render_test_support.h"
#include "pptx-core/pptx_gen/engine/engine_test_support.h"
#include "pptx-core/pptx_gen/pptx_test_images.h"
#include "pptx-core/pptx_gen/pptx_test_office.h"
#include "pptx_gen/engine/create_deck.h"
#include "pptx_gen/xml_static.h"
#include "support/every_script_deck.h"
#include "support/render_tools.h"
#include "support/temp_home.h"

namespace {

using oxv::Json;
namespace stdfs = std::filesystem;

Json rw_text(const std::string& id, const std::string& text, Json bounds, const std::string& role, int size) {
  return {{"id", id}, {"kind", "text"}, {"overflow", "fail"}, {"bounds", std::move(bounds)}, {"text", text},
          {"style", {{"role", role}, {"font_size", size}, {"color", "#1F2937"}}}};
}

Json rw_box(double x, double y, double w, double h) { return {{"x", x}, {"y", y}, {"w", w}, {"h", h}}; }

// A Page IR request: each page a title and a body.
Json rw_page_ir(const std::vector<std::pair<std::string, std::string>>& pages) {
  Json outline = Json::array(), list = Json::array();
  for (const auto& [title, body] : pages) {
    outline.push_back({{"title", title}});
    list.push_back({{"elements", Json::array({rw_text("title", title, rw_box(60, 36, 840, 70), "title", 32),
                                              rw_text("body", body, rw_box(60, 130, 600, 300), "body", 20)})}});
  }
  return Json{{"qa_policy", "best_effort"}, {"save_path", "deck.pptx"}, {"outline", outline},
              {"page_ir", {{"schema", "oxvantis.page_ir.v1"}, {"pages", list}}}};
}

// An outline request as a user writes it: bullets, a table, a chart, a picture.
Json rw_outline(const stdfs::path& png) {
  using namespace engine_test;
  return outline_request(
      {page("cover", "Launch review 2026", {{"subtitle", "Board briefing"}}),
       page("agenda", "Agenda", {{"bullets", {"Results", "Channels", "Regions", "Next steps"}}}),
       page("content", "Product in the field",
            {{"bullets", {"Installed in 40 sites", "Uptime 99.9% across the fleet, with the state-of-the-art monitoring we shipped"}},
             {"visual", {{"path", png.string()}, {"caption", "Site photo"}}}}),
       page("data-report", "区域收入明细", {{"table", long_table(6)}}),
       page("data-report", "Revenue by quarter", {{"chart", simple_chart("column", "Quarterly revenue")}}),
       page("content", "下一步 Next Steps",
            {{"bullets", {"扩大华东产能并在华南设立第二个交付中心",
                          "Expand capacity in the East and open a second delivery centre, then review pricing."}}}),
       page("closing", "Thank you", {{"bullets", {"Questions welcome"}}})});
}

// One text box of a user's slide, in points; `body` is the a:bodyPr's attributes and children,
// `paragraphs` the a:p elements.
std::string rw_shape(int id, const std::string& name, double x, double y, double w, double h, const std::string& xfrm,
                     const std::string& body, const std::string& paragraphs) {
  auto emu = [](double pt) { return static_cast<int64_t>(pt * 12700); };
  return fmt::format(R"(<p:sp><p:nvSpPr><p:cNvPr id="{}" name="{}"/><p:cNvSpPr txBox="1"/><p:nvPr/></p:nvSpPr>)"
                     R"(<p:spPr><a:xfrm{}><a:off x="{}" y="{}"/><a:ext cx="{}" cy="{}"/></a:xfrm><a:prstGeom prst="rect"><a:avLst/>)"
                     R"(</a:prstGeom><a:noFill/></p:spPr><p:txBody><a:bodyPr wrap="square" anchor="t"{}</a:bodyPr><a:lstStyle/>{}</p:txBody></p:sp>)",
                     id, name, xfrm, emu(x), emu(y), emu(w), emu(h), body, paragraphs);
}

std::string rw_paragraph(const std::string& text, const std::string& ppr = "", int sz = 1800) {
  return fmt::format(R"(<a:p>{}<a:r><a:rPr lang="en-US" sz="{}"><a:latin typeface="Liberation Sans"/></a:rPr><a:t>{}</a:t></a:r></a:p>)", ppr,
                     sz, oxv::xml::escape_markup(text));
}

// A user's page of the boxes the comparison covers and those it says it cannot match.
void rw_user_page(pptx_gen::PptxDocument& document) {
  const std::string numbered = R"(<a:pPr marL="342900" indent="-342900"><a:buFont typeface="+mj-lt"/><a:buAutoNum type="arabicPeriod"/></a:pPr>)";
  const std::string symbol = R"(<a:pPr marL="285750" indent="-285750"><a:buFont typeface="Wingdings"/><a:buChar char="&#216;"/></a:pPr>)";
  const std::string field =
      R"(<a:p><a:r><a:rPr lang="en-US" sz="1800"/><a:t>Page </a:t></a:r><a:fld id="{B6F15528-21DE-4FAA-801E-634DDDAF4B2B}" type="slidenum">)"
      R"(<a:rPr lang="en-US" sz="1800"/><a:t>7</a:t></a:fld></a:p>)";
  const std::string tree =
      rw_shape(2, "Numbered", 40, 30, 400, 120, "", ">", rw_paragraph("Results") + rw_paragraph("Channels", numbered) + rw_paragraph("Regions", numbered)) +
      rw_shape(3, "Symbols", 480, 30, 400, 120, "", ">", rw_paragraph("Installed in 40 sites", symbol) + rw_paragraph("Uptime 99.9%", symbol)) +
      rw_shape(4, "Shrunk", 40, 170, 300, 60, "", R"(><a:normAutofit fontScale="55000" lnSpcReduction="20000"/>)",
               rw_paragraph("Expand capacity in the East and open a second delivery centre in the South")) +
      rw_shape(5, "Grown", 380, 170, 300, 30, "", R"(><a:spAutoFit/>)",
               rw_paragraph("Review pricing with the top twenty accounts before the second quarter closes")) +
      rw_shape(6, "Turned", 700, 300, 200, 40, R"( rot="5400000")", ">", rw_paragraph("Sideways note")) +
      rw_shape(7, "Vertical", 40, 300, 60, 200, "", R"( vert="eaVert">)", rw_paragraph("Tall words")) +
      rw_shape(8, "Footer", 300, 480, 300, 40, "", ">", field) +
      rw_shape(9, "Hidden\" hidden=\"1", 500, 300, 150, 40, "", ">", rw_paragraph("Not drawn"));
  ASSERT_TRUE(document.replace_slide_xml(0, pptx_test::slide_with(tree)));
}

const std::vector<std::pair<std::string, std::string>> kRwRightToLeft = {
    {"السوق العربية", "نمو السوق في دبي بنسبة 18% عام 2027 شكراً"},
    {"שוק ישראלי", "צמיחה של 12% בתל אביב בשנת 2026"},
    {"سلام الإمارات GCC 2027", "مرحبا بكم في Dubai Expo\nبازار ایران ۱۴۰۳"}};

// A bold CJK line of a user's deck: LibreOffice embeds the bold face as a Type 1 font.
std::string rw_bold_title(const std::string& text) {
  return rw_shape(2, "Title", 40, 30, 700, 80, "", ">",
                  fmt::format(R"(<a:p><a:r><a:rPr lang="zh-CN" sz="3600" b="1"><a:latin typeface="Liberation Sans"/>)"
                              R"(<a:ea typeface="Noto Sans CJK SC"/></a:rPr><a:t>{}</a:t></a:r></a:p>)",
                              oxv::xml::escape_markup(text)));
}

// Two slides whose bold titles share a glyph: "⽬" (a Kangxi radical, as text copied out of a PDF often
// has it) and "目" are one glyph of the face. LibreOffice maps the glyph to the first character it drew
// it for and marks the other with the text it stands for (/ActualText), which PyMuPDF does not read:
// it reads the second title as "⽬录", poppler as "目录".
stdfs::path rw_shared_glyph_deck(const stdfs::path& path, const std::string& second_title) {
  return render_test::write_deck(path, {"One", "Two"}, [&](pptx_gen::PptxDocument& document) {
    ASSERT_TRUE(document.replace_slide_xml(0, pptx_test::slide_with(rw_bold_title("⽬标 Goals"))));
    ASSERT_TRUE(document.replace_slide_xml(1, pptx_test::slide_with(rw_bold_title(second_title))));
  });
}

struct RwTools {
  deck_render::RenderTools tools;
  bool ok = false;
};

// Needs LibreOffice, Poppler and PyMuPDF.
RwTools rw_tools() {
  RwTools out;
  EXPECT_TRUE(oxv::testing::deck_render_tools_installed());
  auto pdftoppm = oxv::process::find_in_path("pdftoppm");
  if (!pdftoppm || !oxv::process::find_in_path("soffice")) return out;
  if (!deck_render::probe_pymupdf("/usr/bin/python3")) {
    ADD_FAILURE() << "/usr/bin/python3 cannot import fitz: apt-get install python3-fitz";
    return out;
  }
  out.tools = render_test::rasterizers_only(
      {{deck_render::RasterizerKind::Pdftoppm, pdftoppm->string()}, {deck_render::RasterizerKind::PyMuPdf, "/usr/bin/python3"}});
  out.ok = true;
  return out;
}

Json rw_audit(const stdfs::path& deck, const stdfs::path& against, const stdfs::path& folder, const deck_render::RenderTools& tools) {
  auto rendered = deck_render::render_deck_to_pngs(deck, folder, {}, tools);
  EXPECT_TRUE(rendered) << rendered.error().message;
  if (!rendered) return Json();
  return deck_render::text_layout::audit_pdf(rendered->pdf, against, tools);
}

Json rw_reasons(const Json& report) { return report.value("word_unmatched_box_reasons", Json::object()); }

TEST(LibreOffice, HonestDecksShowTheirWrittenWords) {
  oxv::testing::TempHome home;
  const RwTools t = rw_tools();
  ASSERT_TRUE(t.ok);
  const stdfs::path png = home.root() / "field.png";
  pptx_test::write_file(png, pptx_test::solid_png(320, 180, 40, 120, 200));
  auto made = [&](const std::string& name, const Json& request) {
    const stdfs::path deck = home.root() / (name + ".pptx");
    auto out = pptx_gen::engine::create_deck(request, deck);
    EXPECT_TRUE(out) << name << ": " << (out ? "" : out.error());
    return deck;
  };
  struct Case {
    std::string name;
    stdfs::path deck;
    uint64_t covered;  // at least
    Json reasons;      // why the other boxes cannot be matched
  } cases[] = {
      {"English", made("english", rw_page_ir({{"Quarterly Results", "Revenue grew 18% year over year\nMargins held at 31.5% while costs fell"},
                                              {"Next Steps", "Open a second delivery centre in the South, then review pricing with the "
                                                             "top twenty accounts before the state-of-the-art platform ships."}})),
       4, Json::object()},
      {"bilingual", made("bilingual", rw_page_ir({{"全年要点 Highlights", "收入增长 18% · Revenue up 18%\n成本下降 6% · Cost down 6%"},
                                                  {"下一步 Next Steps", "扩大华东产能并在华南设立第二个交付中心；Expand capacity in the "
                                                                       "East and open a second delivery centre in the South."}})),
       4, Json::object()},
      {"outline", made("outline", rw_outline(png)), 12, Json::object()},
      {"user page", render_test::write_deck(home.root() / "user.pptx", {"One"}, rw_user_page), 4,
       Json{{"rotated_text", 1}, {"vertical_text", 1}, {"field_text", 1}, {"hidden_shape", 1}}},
      // Arabic, Hebrew and Persian, with numbers, Latin words and lam-alef ligatures in their lines.
      {"right to left", made("rtl", rw_page_ir(kRwRightToLeft)), 6, Json::object()},
      {"every script", made("scripts", rw_page_ir(oxv::testing::every_script_pages())), 20, Json::object()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json report = rw_audit(c.deck, c.deck, home.root() / ("render-" + c.deck.stem().string()), t.tools);
    EXPECT_TRUE(report["rendered_word_mismatches"].empty()) << report["rendered_word_mismatches"].dump();
    // Every box shows its words through the extraction program: poppler is not started. (A wrapped
    // Arabic line carries a glyph PyMuPDF maps to no character; poppler reads that box.)
    if (c.name != "right to left" && c.name != "every script") {
      EXPECT_EQ(report["word_second_extraction"], "not_needed") << report["verified_word_boxes"].dump();
    }
    EXPECT_GE(report["word_covered_boxes"].get<uint64_t>(), c.covered) << report["verified_word_boxes"].dump();
    EXPECT_EQ(rw_reasons(report), c.reasons) << report["word_unmatched_boxes"].dump();
    uint64_t unmatched = 0;
    for (const auto& [reason, count] : c.reasons.items()) unmatched += count.get<uint64_t>();
    EXPECT_EQ(report["word_eligible_boxes"].get<uint64_t>(), report["word_covered_boxes"].get<uint64_t>() + unmatched);
  }
}

// The page of deck A is drawn, and audited as if it were the page of deck B.
TEST(LibreOffice, ATwinShowingOtherNumbersFailsItsPage) {
  oxv::testing::TempHome home;
  const RwTools t = rw_tools();
  ASSERT_TRUE(t.ok);
  const stdfs::path shown = home.root() / "shown.pptx", written = home.root() / "written.pptx";
  ASSERT_TRUE(pptx_gen::engine::create_deck(
      rw_page_ir({{"Quarterly Results", "Revenue grew 100% year over year\nMargins held at 31.5%"},
                  {"全年要点 Highlights", "收入增长 18% · Revenue up 18% while costs fell"}}),
      shown));
  // The same words on the second page broken in another place: laid out in other lines, not other words.
  ASSERT_TRUE(pptx_gen::engine::create_deck(
      rw_page_ir({{"Quarterly Results", "Revenue grew 0% year over year\nMargins held at 31.5%"},
                  {"全年要点 Highlights", "收入增长 18% ·\nRevenue up 18% while costs fell"}}),
      written));
  const Json report = rw_audit(shown, written, home.root() / "render", t.tools);
  ASSERT_EQ(report.value("status", ""), "completed") << report.dump();
  EXPECT_EQ(report["word_covered_boxes"], 4) << report["word_unmatched_boxes"].dump();
  const Json& found = report["rendered_word_mismatches"];
  ASSERT_EQ(found.size(), 1u) << found.dump();
  EXPECT_EQ(found[0]["page"], 1);
  EXPECT_EQ(found[0]["kind"], "rendered_words_differ");
  EXPECT_EQ(found[0]["shape_name"], "OXVANTIS_PAGEIR_body");
  EXPECT_EQ(found[0]["differences"], Json::array({Json{{"written", "0%"}, {"rendered", "100%"}}}));

  Json verdicts = Json::array({Json{{"page", 1}, {"verdict", "pass"}, {"severity", "low"}, {"issues", Json::array()}},
                               Json{{"page", 2}, {"verdict", "pass"}, {"severity", "low"}, {"issues", Json::array()}}});
  deck_render::text_layout::enforce_findings(verdicts, report);
  EXPECT_EQ(verdicts[0]["verdict"], "fail");
  EXPECT_EQ(verdicts[0]["model_verdict"], "pass");
  EXPECT_EQ(verdicts[0]["issues"], Json::array({"crowded_text"}));
  EXPECT_EQ(verdicts[0]["rendered_text_findings"][0]["reason"], "text_mismatch");
  const std::string said = verdicts[0]["visual_observation"].get<std::string>();
  EXPECT_NE(said.find("OXVANTIS_PAGEIR_body"), std::string::npos) << said;
  EXPECT_NE(said.find("写的是“0%”，页面上是“100%”"), std::string::npos) << said;
  EXPECT_EQ(verdicts[0]["rendered_word_mismatches"], found);
  EXPECT_FALSE(verdicts[1].contains("rendered_word_mismatches"));
}

}  // namespace

namespace {

// Twins in every script: the page shows another word, the same letters in another order or another
// number, and the box that shows it fails, with the words that differ.
// A table page and a chart page with data labels; `shown` gives the twin's words.
Json rw_table_and_chart(bool shown) {
  using namespace engine_test;
  Json table = long_table(5);
  table["rows"][0][2] = shown ? "24 억 원" : "42억 원";
  const Json chart = {{"type", "column"},
                      {"title", shown ? "매출 (조 원)" : "매출 (억 원)"},
                      {"categories", {shown ? "5 분기" : "1분기", "2분기", "3분기", "4분기"}},
                      {"series", {{{"name", "매출"}, {"values", {shown ? 2.4 : 4.2, 3.1, 5.0, 2.7}}}}},
                      {"options", {{"show_data_labels", true}, {"number_format", "0.0"}, {"unit", "εκ. €"}}}};
  return outline_request({page("data-report", "지역별 매출", {{"table", table}}), page("data-report", "분기별 매출", {{"chart", chart}})});
}

TEST(LibreOffice, TwinsInTablesAndChartsFailTheirPages) {
  oxv::testing::TempHome home;
  const RwTools t = rw_tools();
  ASSERT_TRUE(t.ok);
  const stdfs::path shown = home.root() / "shown.pptx", written = home.root() / "written.pptx";
  ASSERT_TRUE(pptx_gen::engine::create_deck(rw_table_and_chart(true), shown));
  ASSERT_TRUE(pptx_gen::engine::create_deck(rw_table_and_chart(false), written));

  const Json honest = rw_audit(written, written, home.root() / "honest", t.tools);
  ASSERT_EQ(honest.value("status", ""), "completed") << honest.dump();
  EXPECT_TRUE(honest["rendered_word_mismatches"].empty()) << honest["rendered_word_mismatches"].dump();
  EXPECT_EQ(rw_reasons(honest), Json::object()) << honest["word_unmatched_boxes"].dump();
  // Title and heading of both pages, every non-empty cell, the chart.
  EXPECT_GE(honest["word_covered_boxes"].get<uint64_t>(), 10u) << honest["verified_word_boxes"].dump();

  const Json report = rw_audit(shown, written, home.root() / "twin", t.tools);
  ASSERT_EQ(report.value("status", ""), "completed") << report.dump();
  const Json& found = report["rendered_word_mismatches"];
  ASSERT_EQ(found.size(), 2u) << found.dump() << report["verified_word_boxes"].dump() << report["word_unmatched_boxes"].dump();
  EXPECT_EQ(found[0]["page"], 1);
  EXPECT_EQ(found[0]["reason"], "text_mismatch");
  ASSERT_EQ(found[0]["replacement_keys"].size(), 1u);
  EXPECT_NE(found[0]["replacement_keys"][0].get<std::string>().find("/cell:2:3/"), std::string::npos) << found[0].dump();
  EXPECT_EQ(found[0]["differences"], Json::array({Json{{"written", "42"}, {"rendered", "24"}}}));
  EXPECT_EQ(found[1]["page"], 2);
  EXPECT_EQ(found[1]["reason"], "text_mismatch");
  EXPECT_NE(found[1].value("chart_part", "").find("chart"), std::string::npos) << found[1].dump();
  std::vector<std::string> missing, extra;
  for (const Json& d : found[1]["differences"]) {
    if (!d["written"].get<std::string>().empty()) missing.push_back(d["written"]);
    if (!d["rendered"].get<std::string>().empty()) extra.push_back(d["rendered"]);
  }
  EXPECT_EQ(missing, (std::vector<std::string>{"매출 (억 원)", "1분기", "4.2"})) << found[1].dump();
  EXPECT_EQ(extra, std::vector<std::string>{"조"}) << found[1].dump();

  Json verdicts = Json::array({Json{{"page", 1}, {"verdict", "pass"}}, Json{{"page", 2}, {"verdict", "pass"}}});
  deck_render::text_layout::enforce_findings(verdicts, report);
  EXPECT_EQ(verdicts[0]["verdict"], "fail");
  EXPECT_EQ(verdicts[1]["verdict"], "fail");
}

TEST(LibreOffice, TwinsInEveryScriptFailTheirPages) {
  oxv::testing::TempHome home;
  const RwTools t = rw_tools();
  ASSERT_TRUE(t.ok);
  const stdfs::path shown = home.root() / "shown.pptx", written = home.root() / "written.pptx";
  ASSERT_TRUE(pptx_gen::engine::create_deck(rw_page_ir(oxv::testing::every_script_twin_pages()), shown));
  ASSERT_TRUE(pptx_gen::engine::create_deck(rw_page_ir(oxv::testing::every_script_pages()), written));
  const Json report = rw_audit(shown, written, home.root() / "render", t.tools);
  ASSERT_EQ(report.value("status", ""), "completed") << report.dump();
  EXPECT_EQ(report["word_covered_boxes"], 20) << report["word_unmatched_boxes"].dump();
  std::map<std::pair<uint64_t, std::string>, Json> found;
  for (const Json& f : report["rendered_word_mismatches"]) {
    EXPECT_EQ(f["reason"], "text_mismatch");
    found[{f["page"].get<uint64_t>(), f["shape_name"].get<std::string>()}] = f["differences"];
  }
  for (const auto& twin : oxv::testing::every_script_twin_findings()) {
    SCOPED_TRACE(fmt::format("page {} {}", twin.page, twin.box));
    const auto where = std::make_pair(uint64_t{twin.page}, "OXVANTIS_PAGEIR_" + twin.box);
    ASSERT_TRUE(found.count(where)) << report["rendered_word_mismatches"].dump();
    EXPECT_EQ(found[where], oxv::testing::script_differences(twin.differences));
  }
  EXPECT_EQ(found.size(), oxv::testing::every_script_twin_findings().size()) << report["rendered_word_mismatches"].dump();
}

// A glyph PyMuPDF misreads is read through poppler's word boxes: the honest deck shows its words, a twin
// whose bold title says other words still fails.
TEST(LibreOffice, BoldCjkTitlesAreReadThroughTheSecondExtraction) {
  oxv::testing::TempHome home;
  const RwTools t = rw_tools();
  ASSERT_TRUE(t.ok);
  ASSERT_TRUE(oxv::process::find_in_path("pdftotext")) << "pdftotext is missing: apt-get install poppler-utils";
  const stdfs::path honest = rw_shared_glyph_deck(home.root() / "honest.pptx", "目录 Contents");
  const Json report = rw_audit(honest, honest, home.root() / "honest", t.tools);
  ASSERT_EQ(report.value("status", ""), "completed") << report.dump();
  EXPECT_EQ(report["word_second_extraction"], "pdftotext_word_boxes");
  EXPECT_TRUE(report["rendered_word_mismatches"].empty()) << report["rendered_word_mismatches"].dump();
  ASSERT_EQ(report["verified_word_boxes"].size(), 2u) << report["word_unmatched_boxes"].dump();
  EXPECT_EQ(report["verified_word_boxes"][0]["extraction"], "pymupdf");
  EXPECT_EQ(report["verified_word_boxes"][1]["extraction"], "pdftotext_word_boxes");

  const stdfs::path twin = rw_shared_glyph_deck(home.root() / "twin.pptx", "目次 Contents");
  const Json caught = rw_audit(twin, honest, home.root() / "twin", t.tools);
  ASSERT_EQ(caught.value("status", ""), "completed") << caught.dump();
  const Json& found = caught["rendered_word_mismatches"];
  ASSERT_EQ(found.size(), 1u) << found.dump();
  EXPECT_EQ(found[0]["page"], 2);
  EXPECT_EQ(found[0]["differences"], Json::array({Json{{"written", "录"}, {"rendered", "次"}}}));
}

}  // namespace
