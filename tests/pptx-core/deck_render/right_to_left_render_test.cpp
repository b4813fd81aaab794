// Right-to-left decks as this machine's LibreOffice draws them: the bullets of a Hebrew, Arabic and
// Persian page (with Latin words and digits in their lines) sit at the right of each line, where the
// line starts, and the rendered-text reading finds the words in their written order; an English page's
// bullets stay at the left. Arabic and Hebrew charts draw their words in their script's face.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <map>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "deck_render/render.h"
#include "deck_render/text_layout.h"
#include "pptx-core/deck_render/deck_render_test_support.h"
#include "pptx-core/pptx_gen/engine/engine_test_support.h"
#include "pptx-core/pptx_gen/pptx_test_images.h"
#include "pptx-core/pptx_gen/pptx_test_office.h"
#include "pptx_gen/document.h"
#include "pptx_gen/engine/create_deck.h"
#include "pptx_gen/text_script.h"
#include "support/render_tools.h"
#include "support/temp_home.h"

namespace {

using oxv::Json;
namespace stdfs = std::filesystem;

struct DrawnWord {
  double x_min, x_max, y_mid;
  std::string text;
};

// The words of one PDF page as pdftotext -bbox places them.
std::vector<DrawnWord> rtl_drawn_words(const stdfs::path& pdf, int page, const stdfs::path& out) {
  const auto program = oxv::process::find_in_path("pdftotext");
  EXPECT_TRUE(program) << "pdftotext is missing: apt-get install poppler-utils";
  if (!program) return {};
  const std::string command = fmt::format("'{}' -q -bbox -f {} -l {} '{}' '{}'", program->string(), page, page,
                                          pdf.string(), out.string());
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  std::ifstream in(out);
  std::stringstream buffer;
  buffer << in.rdbuf();
  const std::string html = buffer.str();
  std::vector<DrawnWord> words;
  const std::regex word(R"rx(<word xMin="([0-9.]+)" yMin="([0-9.]+)" xMax="([0-9.]+)" yMax="([0-9.]+)">([^<]*)</word>)rx");
  for (std::sregex_iterator it(html.begin(), html.end(), word), end; it != end; ++it)
    words.push_back({std::stod((*it)[1]), std::stod((*it)[3]), (std::stod((*it)[2]) + std::stod((*it)[4])) / 2, (*it)[5]});
  return words;
}

TEST(LibreOffice, RightToLeftBulletsStartAtTheRightOfTheirLines) {
  oxv::testing::TempHome home;
  EXPECT_TRUE(oxv::testing::deck_render_tools_installed());
  const auto audit_tools = render_test::audit_tools();
  ASSERT_TRUE(audit_tools);
  const deck_render::RenderTools& tools = *audit_tools;
  const stdfs::path png = home.root() / "field.png";
  pptx_test::write_file(png, pptx_test::solid_png(320, 180, 40, 120, 200));
  // A page with a picture writes its bullets as a bulleted text box beside it.
  auto page = [&](const std::string& title, const Json& bullets) {
    return engine_test::page("content", title, {{"bullets", bullets}, {"visual", {{"path", png.string()}}}});
  };
  struct Case {
    std::string name;
    Json page;
    bool bullets_right;
  } cases[] = {
      {"hebrew", page("השקת אפליקציה חדשה", {"השקת אפליקציה חדשה • Shuk Plus 2025", "צמיחה של 12% בתל אביב"}), true},
      {"arabic", page("إطلاق تطبيق جديد", {"نمو السوق في دبي بنسبة 18% عام 2027", "مرحبا بكم في Dubai Expo"}), true},
      {"persian", page("گزارش فروش سالانه", {"رشد فروش در تهران ۱۲٪", "گزارش سالانه برای Board"}), true},
      {"english", page("Quarterly review", {"Revenue grew 18% in Dubai", "Open a second centre"}), false},
  };
  std::vector<Json> pages;
  for (const auto& c : cases) pages.push_back(c.page);
  const stdfs::path deck = home.root() / "rtl.pptx";
  auto made = pptx_gen::engine::create_deck(engine_test::outline_request(pages, {{"qa_policy", "best_effort"}}), deck);
  ASSERT_TRUE(made) << made.error();
  auto rendered = deck_render::render_deck_to_pngs(deck, home.root() / "render", {}, tools);
  ASSERT_TRUE(rendered) << rendered.error().message;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    const auto words = rtl_drawn_words(rendered->pdf, static_cast<int>(i + 1), home.root() / fmt::format("words-{}.html", i));
    std::string dump;
    for (const auto& w : words) dump += fmt::format("{} [{:.1f}..{:.1f} @{:.1f}]\n", w.text, w.x_min, w.x_max, w.y_mid);
    std::size_t bullets = 0;
    for (const auto& mark : words) {
      if (mark.text != "•") continue;
      double line_min = 1e9, line_max = -1e9;
      for (const auto& w : words)
        if (&w != &mark && w.text != "•" && std::abs(w.y_mid - mark.y_mid) < 4) {
          line_min = std::min(line_min, w.x_min);
          line_max = std::max(line_max, w.x_max);
        }
      if (line_max < line_min) continue;  // the Hebrew line's own "•" is inside its text
      if (mark.x_min > line_min && mark.x_max < line_max) continue;
      ++bullets;
      if (cases[i].bullets_right) EXPECT_GE(mark.x_min, line_max) << dump;
      else EXPECT_LE(mark.x_max, line_min) << dump;
    }
    EXPECT_EQ(bullets, 2u) << dump;
  }
  // The rendered-text reading finds every line's words in the order they were written.
  const Json report = deck_render::text_layout::audit_pdf(rendered->pdf, deck, tools);
  EXPECT_TRUE(report["rendered_word_mismatches"].empty()) << report["rendered_word_mismatches"].dump();
  EXPECT_GE(report["word_covered_boxes"].get<uint64_t>(), 8u) << report["verified_word_boxes"].dump();
}

// The review's direction finding on real renders: a page written the old way (right-to-left text in
// left-to-right paragraphs, flush left) is found; the same text as the deck writer writes it, centred
// right-to-left titles, left-to-right text quoting a Hebrew name, Chinese, Hindi and table cells are not.
TEST(LibreOffice, RightToLeftTextDrawnLeftToRightIsAFinding) {
  oxv::testing::TempHome home;
  const auto audit_tools = render_test::audit_tools();
  ASSERT_TRUE(audit_tools);
  const deck_render::RenderTools& tools = *audit_tools;
  const stdfs::path png = home.root() / "field.png";
  pptx_test::write_file(png, pptx_test::solid_png(320, 180, 40, 120, 200));
  using engine_test::page;
  auto bullets = [&](const std::string& title, const Json& items) {
    return page("content", title, {{"bullets", items}, {"visual", {{"path", png.string()}}}});
  };
  const Json hebrew = bullets("השקת אפליקציה חדשה", {"השקת אפליקציה חדשה • Shuk Plus 2025", "צמיחה של 12% בתל אביב"});
  const Json arabic = bullets("إطلاق تطبيق جديد", {"نمو السوق في دبي بنسبة 18% عام 2027", "مرحبا بكم في Dubai Expo"});
  const Json persian = bullets("گزارش فروش سالانه", {"رشد فروش در تهران ۱۲٪", "گزارش سالانه برای Board"});
  Json table = {{"headers", {"אזור", "רבעון", "הכנסות"}}, {"rows", Json::array()}};
  for (int r = 0; r < 3; ++r) table["rows"].push_back({"תל אביב " + std::to_string(r + 1), "Q" + std::to_string(r + 1), std::to_string(120 + r)});
  enum class Edit { None, OldWay, Centred, CentredOldWay };
  struct Case {
    std::string name;
    Json page;
    Edit edit;
    bool finding;
  } cases[] = {
      {"Hebrew written the old way", hebrew, Edit::OldWay, true},
      {"Arabic written the old way", arabic, Edit::OldWay, true},
      {"Persian written the old way", persian, Edit::OldWay, true},
      {"Hebrew as the writer writes it", hebrew, Edit::None, false},
      {"Arabic as the writer writes it", arabic, Edit::None, false},
      {"Persian as the writer writes it", persian, Edit::None, false},
      {"a centred right-to-left title", page("cover", "השקת אפליקציה חדשה", {{"subtitle", "סקירה רבעונית 2026"}}), Edit::Centred, false},
      // Centred Hebrew draws the same in either direction.
      {"a centred Hebrew title written left to right", page("cover", "השקת אפליקציה חדשה", {{"subtitle", "סקירה רבעונית 2026"}}),
       Edit::CentredOldWay, false},
      {"English quoting a Hebrew name", bullets("Quarterly review", {"We met Yael Cohen (יעל כהן) in Tel Aviv", "Revenue grew 18%"}),
       Edit::OldWay, false},
      {"Chinese and English", bullets("全年要点 Highlights", {"收入增长 18% · Revenue up 18%", "成本下降 6%"}), Edit::None, false},
      {"Hindi", bullets("तिमाही समीक्षा", {"राजस्व में 18% की वृद्धि", "नया केंद्र खोलें"}), Edit::None, false},
      {"Hebrew table cells written the old way", page("data-report", "Regional revenue", {{"table", table}}), Edit::OldWay, false},
  };
  std::vector<Json> pages;
  for (const auto& c : cases) pages.push_back(c.page);
  const stdfs::path deck = home.root() / "direction.pptx";
  auto made = pptx_gen::engine::create_deck(engine_test::outline_request(pages, {{"qa_policy", "best_effort"}}), deck);
  ASSERT_TRUE(made) << made.error();
  {
    auto document = pptx_gen::PptxDocument::open(deck);
    ASSERT_TRUE(document);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      std::string xml(*document->slide_xml(i));
      if (cases[i].edit == Edit::OldWay) {
        // As the writers wrote every paragraph before: left to right, flush left.
        xml = std::regex_replace(xml, std::regex(R"( rtl="1")"), "");
        xml = std::regex_replace(xml, std::regex(R"(algn="r")"), R"(algn="l")");
      } else if (cases[i].edit == Edit::Centred || cases[i].edit == Edit::CentredOldWay) {
        ASSERT_NE(xml.find(R"(rtl="1")"), std::string::npos);
        xml = std::regex_replace(xml, std::regex(R"(algn="r")"), R"(algn="ctr")");
        if (cases[i].edit == Edit::CentredOldWay) xml = std::regex_replace(xml, std::regex(R"( rtl="1")"), "");
      }
      ASSERT_TRUE(document->replace_slide_xml(i, xml));
    }
    ASSERT_TRUE(document->save(deck));
  }
  auto rendered = deck_render::render_deck_to_pngs(deck, home.root() / "render", {}, tools);
  ASSERT_TRUE(rendered) << rendered.error().message;
  const Json report = deck_render::text_layout::audit_pdf(rendered->pdf, deck, tools);
  ASSERT_EQ(report["status"], "completed") << report.dump();
  Json verdicts = Json::array();
  for (std::size_t i = 0; i < std::size(cases); ++i) verdicts.push_back(Json{{"page", i + 1}, {"verdict", "pass"}});
  deck_render::text_layout::enforce_findings(verdicts, report);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    Json found = Json::array();
    for (const Json& f : report["text_direction_findings"])
      if (f["page"] == i + 1) found.push_back(f);
    EXPECT_EQ(!found.empty(), cases[i].finding) << found.dump();
    if (cases[i].finding) {
      // The bullets' box itself, not only the title.
      EXPECT_TRUE(std::any_of(found.begin(), found.end(), [](const Json& f) { return f["shape_name"] == "OXVANTIS_BODY"; }))
          << found.dump();
      EXPECT_EQ(verdicts[i]["verdict"], "fail");
      EXPECT_FALSE(verdicts[i]["rendered_text_direction_findings"].empty());
    } else {
      EXPECT_FALSE(verdicts[i].contains("rendered_text_direction_findings")) << verdicts[i].dump();
    }
  }
}

// Right-to-left charts of every kind that shows text, as this machine's LibreOffice draws them: the
// title, category labels, legend names and data labels come out as written, each Arabic or Hebrew word
// drawn in the script's own face (a host face without the script draws Arabic letters unjoined, from
// several fallback faces); the review passes the honest deck and fails the page whose twin shows
// another category word.
TEST(LibreOffice, RightToLeftChartsDrawTheirWordsInTheirScript) {
  oxv::testing::TempHome home;
  const auto audit_tools = render_test::audit_tools();
  ASSERT_TRUE(audit_tools);
  const deck_render::RenderTools& tools = *audit_tools;
  auto pdftotext = oxv::process::find_in_path("pdftotext");
  ASSERT_TRUE(pdftotext) << "pdftotext is missing: apt-get install poppler-utils";
  struct Chart {
    std::string type, title, face;
    std::vector<std::string> categories, series;
  };
  // Words without lam-alef: extraction splits that ligature into its letters in drawn order.
  const std::vector<std::string> cities = {"دبي", "الرياض", "القاهرة", "عمان"};
  const std::vector<std::string> regions = {"צפון", "דרום", "מרכז", "ירושלים"};
  const Chart charts[] = {
      {"column", "مبيعات الشركة السنوية", "NotoSansArabic", cities, {"المبيعات", "التكاليف"}},
      {"line", "نمو المبيعات", "NotoSansArabic", cities, {"المبيعات", "التكاليف"}},
      {"pie", "حصة المبيعات", "NotoSansArabic", cities, {"المبيعات"}},
      {"bar", "מכירות החברה השנתיות", "NotoSansHebrew", regions, {"מכירות", "הוצאות"}},
      {"line", "צמיחת המכירות", "NotoSansHebrew", regions, {"מכירות", "הוצאות"}},
      {"donut", "נתח המכירות", "NotoSansHebrew", regions, {"מכירות"}},
  };
  auto request = [&](const std::string& swapped_city, const std::string& swapped_region) {
    std::vector<Json> pages;
    for (const auto& c : charts) {
      Json categories = c.categories;
      if (categories[0] == cities[0]) categories[0] = swapped_city;
      if (categories[0] == regions[0]) categories[0] = swapped_region;
      Json series = Json::array();
      // Values apart, so that no two data labels of a line chart sit on one point.
      const Json values[] = {{12, 15, 9, 14}, {4, 6, 3, 5}};
      for (std::size_t i = 0; i < c.series.size(); ++i) series.push_back({{"name", c.series[i]}, {"values", values[i]}});
      const Json chart = {{"type", c.type}, {"title", c.title}, {"categories", categories}, {"series", series},
                          {"options", {{"show_data_labels", true}}}};
      pages.push_back(engine_test::page("data-report", c.title, {{"chart", chart}}));
    }
    return engine_test::outline_request(pages, {{"qa_policy", "best_effort"}});
  };
  const stdfs::path deck = home.root() / "charts.pptx", twin = home.root() / "twin.pptx";
  auto made = pptx_gen::engine::create_deck(request(cities[0], regions[0]), deck);
  ASSERT_TRUE(made) << made.error();
  made = pptx_gen::engine::create_deck(request("جدة", "חיפה"), twin);
  ASSERT_TRUE(made) << made.error();

  auto rendered = deck_render::render_deck_to_pngs(deck, home.root() / "render", {}, tools);
  ASSERT_TRUE(rendered) << rendered.error().message;
  const Json report = deck_render::text_layout::audit_pdf(rendered->pdf, deck, tools);
  ASSERT_EQ(report.value("status", ""), "completed") << report.dump();
  EXPECT_TRUE(report["rendered_word_mismatches"].empty()) << report["rendered_word_mismatches"].dump();
  std::set<uint64_t> verified;
  for (const Json& box : report["verified_word_boxes"])
    if (box.contains("chart_part")) verified.insert(box["page"].get<uint64_t>());
  EXPECT_EQ(verified.size(), std::size(charts)) << report["verified_word_boxes"].dump() << report["word_unmatched_boxes"].dump();

  // The evidence the audit extracted: the faces of every drawn line.
  auto evidence = oxv::json::parse(pptx_test::read_file(report["evidence_path"].get<std::string>()));
  ASSERT_TRUE(evidence && evidence->is_array() && evidence->size() == std::size(charts));
  for (std::size_t i = 0; i < std::size(charts); ++i) {
    const Chart& c = charts[i];
    SCOPED_TRACE(c.type + " " + c.title);
    // Read back in logical order, without the direction marks pdftotext puts around right-to-left text.
    const stdfs::path text_file = home.root() / fmt::format("page-{}.txt", i + 1);
    const std::string command = fmt::format("'{}' -q -layout -f {} -l {} '{}' '{}'", pdftotext->string(), i + 1, i + 1,
                                            rendered->pdf.string(), text_file.string());
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    const std::string page = std::regex_replace(pptx_test::read_file(text_file), std::regex("\u200e|\u200f|\u202a|\u202b|\u202c|\u202d|\u202e"), "");
    std::vector<std::string> words{c.title};
    words.insert(words.end(), c.categories.begin(), c.categories.end());
    words.insert(words.end(), c.series.begin(), c.series.end());
    if (c.series.size() == 1) words.pop_back();  // a pie's legend names its categories
    for (const auto& w : words) EXPECT_NE(page.find(w), std::string::npos) << w << "\n" << page;
    // Every right-to-left word of the page is drawn in the script's face: the chart's, and the page's
    // own title and text boxes, which the deck writer gives that face too.
    std::size_t spans = 0;
    for (const Json& block : (*evidence)[i]["blocks"])
      for (const Json& line : block["lines"])
        for (const Json& span : line["spans"]) {
          if (!pptx_gen::paragraph_is_rtl(span.value("text", ""))) continue;
          ++spans;
          EXPECT_NE(span.value("font", "").find(c.face), std::string::npos) << span.dump();
        }
    EXPECT_GE(spans, c.categories.size()) << (*evidence)[i].dump();
  }

  // The twin shows another first category on every chart.
  auto twin_render = deck_render::render_deck_to_pngs(twin, home.root() / "twin", {}, tools);
  ASSERT_TRUE(twin_render) << twin_render.error().message;
  const Json twin_report = deck_render::text_layout::audit_pdf(twin_render->pdf, deck, tools);
  ASSERT_EQ(twin_report.value("status", ""), "completed") << twin_report.dump();
  std::map<uint64_t, std::vector<std::string>> missing;
  for (const Json& f : twin_report["rendered_word_mismatches"]) {
    EXPECT_EQ(f["reason"], "text_mismatch");
    for (const Json& d : f["differences"])
      if (!d["written"].get<std::string>().empty()) missing[f["page"].get<uint64_t>()].push_back(d["written"]);
  }
  EXPECT_EQ(missing, (std::map<uint64_t, std::vector<std::string>>{
                         {1, {cities[0]}}, {2, {cities[0]}}, {3, {cities[0]}}, {4, {regions[0]}}, {5, {regions[0]}}, {6, {regions[0]}}}))
      << twin_report["rendered_word_mismatches"].dump();
}

}  // namespace
