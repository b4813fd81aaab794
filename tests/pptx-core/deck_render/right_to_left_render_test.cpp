// Right-to-left decks as this machine's LibreOffice draws them: the bullets of a Hebrew, Arabic and
// Persian page (with Latin words and digits in their lines) sit at the right of each line, where the
// line starts, and the rendered-text reading finds the words in their written order; an English page's
// bullets stay at the left; a right-to-left table has its first column at the right. Arabic and Hebrew
// charts draw their words in their script's face.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <map>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "common/crypto.h"
#include "common/text.h"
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

// A right-to-left line that opens with a bullet or digits after a line ending in a Latin word: written
// with a line break in the line before's paragraph LibreOffice draws it in the Latin word's direction
// (the bullet behind the digits, mid-line); written as a paragraph of its own, as the writers do, the
// bullet stands at the line's right end, and the lines stand where they stood. The review names the old
// writing and accepts the new one; texts the break does not turn are written and drawn alike.
TEST(LibreOffice, RightToLeftLinesAfterBreaksStartAtTheRight) {
  oxv::testing::TempHome home;
  const auto audit_tools = render_test::audit_tools();
  ASSERT_TRUE(audit_tools);
  const deck_render::RenderTools& tools = *audit_tools;
  struct Case {
    std::string name;
    std::string text;
    std::string bullet;  // the marker drawn at the second line's right end, checked by its position
    bool turned;         // the old writing draws the second line's start mid-line
  } cases[] = {
      {"Persian digits", "گزارش سالانه برای Board\n• ۱۲ فروشگاه جدید در شیراز", "•", true},
      {"Western digits", "گزارش سالانه برای Board\n• 12 فروشگاه جدید در شیراز", "•", true},
      {"Hebrew", "דוח שנתי עבור Shuk Plus\n- 12 חנויות חדשות בחיפה", "-", true},
      {"numbered", "گزارش سالانه برای Board\n1. ۱۲ فروشگاه جدید در شیراز", "", true},
      {"Arabic-Indic digits", "تقرير سنوي عن Board\n• ١٢ متجرا جديدا في دبي", "•", false},
      {"after a Persian word", "گزارش فروش سالانه در تهران\n• ۱۲ فروشگاه جدید در شیراز", "•", false},
  };
  Json outline = Json::array(), pages = Json::array();
  for (const auto& c : cases) {
    outline.push_back({{"page_type", "content"}, {"title", "گزارش"}});
    pages.push_back({{"elements", Json::array({{{"id", "t"},
                                                {"kind", "text"},
                                                {"overflow", "fail"},
                                                {"bounds", {{"x", 120}, {"y", 100}, {"w", 600}, {"h", 90}}},
                                                {"text", c.text},
                                                {"style", {{"role", "body"}, {"font_size", 18}, {"line_height", 1.2}}}}})}});
  }
  const stdfs::path png = home.root() / "field.png";
  pptx_test::write_file(png, pptx_test::solid_png(320, 180, 40, 120, 200));
  const stdfs::path deck = home.root() / "lines.pptx", bullets_deck = home.root() / "bullets.pptx";
  auto made = pptx_gen::engine::create_deck(
      Json{{"outline", outline}, {"page_ir", {{"schema", "oxvantis.page_ir.v1"}, {"pages", pages}}}}, deck);
  ASSERT_TRUE(made) << made.error();
  // The outline's bulleted text box beside a picture.
  const Json bullet_page = engine_test::page("content", "گزارش فروش سالانه",
                                             {{"bullets", {cases[0].text, "رشد فروش در تهران"}}, {"visual", {{"path", png.string()}}}});
  made = pptx_gen::engine::create_deck(engine_test::outline_request({bullet_page}, {{"qa_policy", "best_effort"}}), bullets_deck);
  ASSERT_TRUE(made) << made.error();

  // The old writing: every line joined to the one before by a line break.
  auto joined = [&](const stdfs::path& from, const stdfs::path& to) {
    auto document = pptx_gen::PptxDocument::open(from);
    ASSERT_TRUE(document);
    for (std::size_t i = 0; document->slide_xml(i); ++i) {
      std::string xml(*document->slide_xml(i));
      xml = std::regex_replace(xml, std::regex(R"(</a:r></a:p><a:p><a:pPr algn="r" rtl="1"><a:lnSpc><a:spcPct val="\d+"/></a:lnSpc></a:pPr>)"),
                               "</a:r><a:br/>");
      xml = std::regex_replace(xml, std::regex(R"(</a:r></a:p><a:p><a:pPr marL="228600" indent="0"[^>]*><a:buNone/></a:pPr>)"), "</a:r><a:br/>");
      ASSERT_TRUE(document->replace_slide_xml(i, xml));
    }
    ASSERT_TRUE(document->save(to));
  };
  joined(deck, home.root() / "lines_old.pptx");
  joined(bullets_deck, home.root() / "bullets_old.pptx");

  struct Drawn {
    Json report;
    stdfs::path pdf;
  };
  auto draw = [&](const stdfs::path& pptx, const std::string& name) {
    auto rendered = deck_render::render_deck_to_pngs(pptx, home.root() / name, {}, tools);
    EXPECT_TRUE(rendered) << (rendered ? "" : rendered.error().message);
    if (!rendered) return Drawn{};
    Json report = deck_render::text_layout::audit_pdf(rendered->pdf, pptx, tools);
    EXPECT_EQ(report["status"], "completed") << report.dump().substr(0, 600);
    return Drawn{std::move(report), rendered->pdf};
  };
  auto findings_on = [](const Json& report, std::size_t page) {
    Json found = Json::array();
    for (const Json& f : report.value("text_direction_findings", Json::array()))
      if (f["page"] == page && f.value("reason", "") == "line_start_drawn_mid_line") found.push_back(f);
    return found;
  };
  // Rows of a page's words: (middle, right end, the right-most word).
  struct Row {
    double y, right;
    std::string last;
    bool bullet = false;  // a "•" is among its words
  };
  auto rows_of = [&](const stdfs::path& pdf, std::size_t page, const std::string& tag) {
    std::vector<Row> rows;
    for (const auto& w : rtl_drawn_words(pdf, static_cast<int>(page), home.root() / fmt::format("{}-{}.html", tag, page))) {
      if (w.y_mid < 60) continue;  // the title
      auto row = std::find_if(rows.begin(), rows.end(), [&](const Row& r) { return std::abs(r.y - w.y_mid) < 4; });
      if (row == rows.end()) row = rows.insert(rows.end(), Row{w.y_mid, w.x_max, w.text});
      else if (w.x_max > row->right) *row = {row->y, w.x_max, w.text, row->bullet};
      row->bullet = row->bullet || w.text == "•";
    }
    std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.y < b.y; });
    return rows;
  };

  const Drawn now = draw(deck, "now"), old = draw(home.root() / "lines_old.pptx", "old");
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    const auto new_rows = rows_of(now.pdf, i + 1, "now"), old_rows = rows_of(old.pdf, i + 1, "old");
    ASSERT_EQ(new_rows.size(), 2u);
    ASSERT_EQ(old_rows.size(), 2u);
    for (std::size_t r = 0; r < 2; ++r) {
      // The lines stand where the measured break put them.
      EXPECT_NEAR(new_rows[r].y, old_rows[r].y, 0.5);
      EXPECT_NEAR(new_rows[r].right, old_rows[r].right, 1.0);
    }
    if (!cases[i].bullet.empty()) {
      EXPECT_EQ(new_rows[1].last, cases[i].bullet);
      EXPECT_EQ(old_rows[1].last == cases[i].bullet, !cases[i].turned) << old_rows[1].last;
    }
    EXPECT_TRUE(findings_on(now.report, i + 1).empty()) << findings_on(now.report, i + 1).dump();
    EXPECT_EQ(!findings_on(old.report, i + 1).empty(), cases[i].turned) << old.report["text_direction_findings"].dump();
  }
  // The old writing's finding fails its page and says which line.
  Json verdicts = Json::array({Json{{"page", 1}, {"verdict", "pass"}}});
  deck_render::text_layout::enforce_findings(verdicts, old.report);
  EXPECT_EQ(verdicts[0]["verdict"], "fail");
  EXPECT_NE(verdicts[0]["visual_observation"].get<std::string>().find("第2行"), std::string::npos) << verdicts[0].dump();
  EXPECT_EQ(findings_on(old.report, 1)[0]["misplaced_line_starts"][0]["leading_marker"], "•");

  const Drawn bullets_now = draw(bullets_deck, "bullets_now"), bullets_old = draw(home.root() / "bullets_old.pptx", "bullets_old");
  std::size_t turned_rows = 0;
  for (const auto& [drawn, is_new] : {std::pair{&bullets_now, true}, std::pair{&bullets_old, false}}) {
    SCOPED_TRACE(is_new ? "bullets as written" : "bullets joined by a break");
    for (const Row& row : rows_of(drawn->pdf, 1, is_new ? "bn" : "bo"))
      if (row.bullet && row.last != "•") ++turned_rows;
    EXPECT_EQ(findings_on(drawn->report, 1).empty(), is_new) << drawn->report["text_direction_findings"].dump();
    if (is_new) {
      EXPECT_EQ(turned_rows, 0u);
    }
  }
  EXPECT_GE(turned_rows, 1u);
}

// Right-to-left tables on real renders. The deck writer writes an Arabic and a Hebrew table as
// right-to-left tables (column 1 first in the XML); LibreOffice ignores the table's direction, so the
// render gives it a copy with the columns mirrored: the first column's header is drawn at the right, the
// review reads every cell's words and finds nothing, and the user's deck is left as written. Converted
// as written (no mirrored copy), LibreOffice draws column 1 at the left, and the review names the table.
TEST(LibreOffice, RightToLeftTableDrawnWithItsFirstColumnAtTheRight) {
  oxv::testing::TempHome home;
  const auto audit_tools = render_test::audit_tools();
  ASSERT_TRUE(audit_tools);
  const deck_render::RenderTools& tools = *audit_tools;
  using engine_test::page;
  struct Case {
    std::string name;
    std::vector<std::string> headers;
    std::vector<std::vector<std::string>> rows;
  } cases[] = {
      {"arabic", {"المنطقة", "الحصة", "النمو"}, {{"دبي", "18%", "3.1"}, {"الرياض", "NPS +47", "22%"}, {"جدة", "12%", "2.4"}}},
      {"hebrew", {"אזור", "נתח", "צמיחה"}, {{"חיפה", "18%", "3.1"}, {"ירושלים", "NPS +47", "22%"}, {"אילת", "12%", "2.4"}}},
  };
  std::vector<Json> pages;
  for (const auto& c : cases) {
    Json table = {{"headers", c.headers}, {"rows", c.rows}};
    pages.push_back(page("data-report", c.name == "arabic" ? "حصة السوق حسب المدينة" : "נתוני שוק לפי עיר", {{"table", table}}));
  }
  const stdfs::path deck = home.root() / "tables.pptx";
  auto made = pptx_gen::engine::create_deck(engine_test::outline_request(pages, {{"qa_policy", "best_effort"}}), deck);
  ASSERT_TRUE(made) << made.error();
  {
    auto document = pptx_gen::PptxDocument::open(deck);
    ASSERT_TRUE(document);
    for (std::size_t i = 0; i < std::size(cases); ++i)
      EXPECT_NE(std::string(*document->slide_xml(i)).find(R"(<a:tblPr firstRow="1" bandRow="1" rtl="1"/>)"), std::string::npos)
          << cases[i].name;
  }
  const std::string written = pptx_test::read_file(deck);

  // A word as pdftotext gives it: right-to-left words may come in drawn order.
  auto find_word = [](const std::vector<DrawnWord>& words, const std::string& text) -> const DrawnWord* {
    std::u32string chars = oxv::text::to_chars32(text);
    std::string reversed;
    for (auto c = chars.rbegin(); c != chars.rend(); ++c) oxv::text::append_utf8(reversed, *c);
    for (const auto& w : words)
      if (w.text == text || w.text == reversed) return &w;
    return nullptr;
  };
  // Whether each page's first column is drawn right of its last one, header and first row.
  auto first_column_at_right = [&](const stdfs::path& pdf, const std::string& tag) {
    std::vector<bool> out;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      const auto words = rtl_drawn_words(pdf, static_cast<int>(i + 1), home.root() / fmt::format("{}-{}.html", tag, i));
      std::string dump;
      for (const auto& w : words) dump += fmt::format("{} [{:.1f}..{:.1f} @{:.1f}]\n", w.text, w.x_min, w.x_max, w.y_mid);
      const DrawnWord* first = find_word(words, cases[i].headers.front());
      const DrawnWord* last = find_word(words, cases[i].headers.back());
      const DrawnWord* name = find_word(words, cases[i].rows[0][0]);
      const DrawnWord* figure = find_word(words, cases[i].rows[0][2]);
      EXPECT_TRUE(first && last && name && figure) << cases[i].name << "\n" << dump;
      if (!(first && last && name && figure)) return std::vector<bool>(std::size(cases), false);
      EXPECT_EQ(first->x_min > last->x_max, name->x_min > figure->x_max) << cases[i].name << "\n" << dump;
      out.push_back(first->x_min > last->x_max);
    }
    return out;
  };

  auto rendered = deck_render::render_deck_to_pngs(deck, home.root() / "render", {}, tools);
  ASSERT_TRUE(rendered) << rendered.error().message;
  EXPECT_EQ(pptx_test::read_file(deck), written);
  EXPECT_EQ(rendered->pptx_sha256, oxv::crypto::sha256_hex(written));
  EXPECT_EQ(first_column_at_right(rendered->pdf, "mirrored"), std::vector<bool>(std::size(cases), true));
  const Json report = deck_render::text_layout::audit_pdf(rendered->pdf, deck, tools);
  ASSERT_EQ(report["status"], "completed") << report.dump();
  EXPECT_TRUE(report["text_direction_findings"].empty()) << report["text_direction_findings"].dump();
  EXPECT_TRUE(report["rendered_word_mismatches"].empty()) << report["rendered_word_mismatches"].dump();
  std::size_t cells = 0;
  for (const Json& box : report["verified_word_boxes"]) cells += box["shape_name"] == "OXVANTIS_TABLE";
  EXPECT_EQ(cells, 2u * 12u) << report["word_unmatched_boxes"].dump();

  // The deck as written, converted without the mirrored copy.
  const stdfs::path old_dir = home.root() / "as-written";
  stdfs::create_directories(old_dir / "scratch");
  const auto converter = deck_render::resolve_converter(tools);
  ASSERT_TRUE(converter);
  auto converted = deck_render::run_office_conversion(converter->file.string(), deck, "pdf", old_dir, old_dir / "scratch", tools);
  ASSERT_TRUE(converted) << converted.error().message;
  ASSERT_TRUE(converted->run && converted->run->status.success());
  const stdfs::path old_pdf = deck_render::pdf_output_path(old_dir, deck);
  EXPECT_EQ(first_column_at_right(old_pdf, "as-written"), std::vector<bool>(std::size(cases), false));
  const Json old_report = deck_render::text_layout::audit_pdf(old_pdf, deck, tools);
  ASSERT_EQ(old_report["status"], "completed") << old_report.dump();
  Json verdicts = Json::array();
  for (std::size_t i = 0; i < std::size(cases); ++i) verdicts.push_back(Json{{"page", i + 1}, {"verdict", "pass"}});
  deck_render::text_layout::enforce_findings(verdicts, old_report);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    Json found = Json::array();
    for (const Json& f : old_report["text_direction_findings"])
      if (f["page"] == i + 1) found.push_back(f);
    ASSERT_EQ(found.size(), 1u) << old_report["text_direction_findings"].dump();
    EXPECT_EQ(found[0]["kind"], "text_direction_mismatch");
    EXPECT_EQ(found[0]["table"], true);
    EXPECT_EQ(found[0]["shape_name"], "OXVANTIS_TABLE");
    EXPECT_EQ(verdicts[i]["verdict"], "fail");
    EXPECT_NE(verdicts[i]["visual_observation"].get<std::string>().find("表格OXVANTIS_TABLE"), std::string::npos);
  }
  // The cells' words are read where LibreOffice drew them: the direction is the fault, not the words.
  EXPECT_TRUE(old_report["rendered_word_mismatches"].empty()) << old_report["rendered_word_mismatches"].dump();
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
