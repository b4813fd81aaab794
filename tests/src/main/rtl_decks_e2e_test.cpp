// Right-to-left, Hindi and mixed-script decks through `oxvantis --headless` under the "required" policy,
// the scripted gateway program as the model and as a page reviewer that passes every page, drawn by this
// machine's LibreOffice. Each deck has bullets whose second line starts with digits after a line ending
// in a Latin word, a table with number-only and mixed cells, a chart and a closing page. Each is
// accepted, and is written and drawn in its direction: the right-to-left table with its property set,
// every cell paragraph right to left and column 1 drawn at the right; every bullet at its line's start
// (the right end of a right-to-left line); every run in the language of its script, digits and signs in
// their paragraph's or table's, Chinese tags only on Han text; chart titles in their language with a
// complex-script face.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <regex>

#include "common/text.h"
#include "deck_render/render.h"
#include "pptx-core/pptx_gen/pptx_test_office.h"
#include "support/render_tools.h"
#include "support/script_matrix.h"
#include "support/scripted_deck_run.h"
#include "support/test_files.h"

namespace {

using oxv::Json;
namespace fs = std::filesystem;
using oxv::testing::ScriptDeck;

struct RdDeck {
  ScriptDeck deck;
  std::string lang;  // of the deck's own script, and of digits standing in its paragraphs
  bool rtl;
};

std::vector<RdDeck> rd_decks() {
  return {
      {{"arabic", "خطة المبيعات 2027", "• توسع جديد في Riyadh Park\n• 12 متجرا جديدا في الخليج\n• رضا العملاء (NPS +47)",
        {{"المنطقة", "الإيرادات", "النمو"}, {"الرياض", "3.1 مليون", "18%"}, {"جدة", "2.4 مليون", "12%"}, {"الدمام", "NPS +47", "9%"}},
        "الإيرادات حسب المنطقة", "الإيرادات الفصلية", "الإيرادات", {"الربع الأول", "الربع الثاني", "الربع الثالث", "الربع الرابع"},
        "شكرا لكم"},
       "ar-SA", true},
      {{"persian", "برنامه فروش ۱۴۰۶", "• گسترش فروش در Tehran Mall\n• 12 فروشگاه تازه در شیراز\n• رضایت مشتریان (NPS +47)",
        {{"منطقه", "درآمد", "رشد"}, {"تهران", "۳٫۱ میلیون", "۱۸٪"}, {"مشهد", "۲٫۴ میلیون", "۱۲٪"}, {"اصفهان", "NPS +47", "۹٪"}},
        "درآمد به تفکیک منطقه", "درآمد فصلی", "درآمد", {"فصل اول", "فصل دوم", "فصل سوم", "فصل چهارم"}, "سپاس از شما"},
       "fa-IR", true},
      {{"urdu", "فروخت کا منصوبہ 2027", "• کراچی میں نیا Flagship Store\n• 12 نئے اسٹور کھلے 🎉\n• صارفین کا اطمینان (NPS +47)",
        {{"علاقہ", "آمدنی", "اضافہ"}, {"کراچی", "3.1 ملین", "18%"}, {"لاہور", "2.4 ملین", "12%"}, {"ملتان", "NPS +47", "9%"}},
        "علاقے کے لحاظ سے آمدنی", "سہ ماہی آمدنی", "آمدنی", {"پہلی سہ ماہی", "دوسری سہ ماہی", "تیسری سہ ماہی", "چوتھی سہ ماہی"},
        "بہت شکریہ Thank you"},
       "ur-PK", true},
      {{"hebrew", "תוכנית מכירות 2027", "• השקה במרכז Tel Aviv Mall\n• 12 חנויות חדשות בצפון\n• שביעות רצון (NPS +47)",
        {{"אזור", "הכנסות", "צמיחה"}, {"תל אביב", "3.1 מיליון", "18%"}, {"חיפה", "2.4 מיליון", "12%"}, {"ירושלים", "NPS +47", "9%"}},
        "הכנסות לפי אזור", "הכנסות לפי רבעון", "הכנסות", {"רבעון 1", "רבעון 2", "רבעון 3", "רבעון 4"}, "תּוֹדָה רַבָּה Thank you"},
       "he-IL", true},
      {{"hindi", "बिक्री योजना 2027", "• मुंबई और पुणे में 4 नए स्टोर\n• ग्राहक संतुष्टि 18% बढ़ी\n• नया ऐप Shop Plus",
        {{"क्षेत्र", "राजस्व", "वृद्धि"}, {"मुंबई", "3.1 करोड़", "18%"}, {"दिल्ली", "2.4 करोड़", "12%"}, {"पुणे", "1.8 करोड़", "9%"}},
        "क्षेत्र के अनुसार राजस्व", "तिमाही राजस्व", "राजस्व", {"पहली तिमाही", "दूसरी तिमाही", "तीसरी तिमाही", "चौथी तिमाही"}, "धन्यवाद"},
       "hi-IN", false},
      {{"mixed", "季度回顾 Q3 Review", "• 收入增长 18% in APAC\n• Новые рынки в Казахстане\n• Hello 世界 🌏",
        {{"地区", "Revenue", "增长"}, {"华东", "3.1 亿", "18%"}, {"Europe", "2.4 M", "12%"}, {"Москва", "1.8 M", "9%"}},
        "地区收入 Revenue", "季度收入 Quarterly", "收入", {"Q1", "Q2", "Q3", "Q4"}, "谢谢 Thank you"},
       "zh-CN", false},
  };
}

// The language a run of `text` must carry: its letters' script's, else (digits, signs, emoji) its
// paragraph's (`own` for the deck's script and its paragraphs).
std::string rd_expected_lang(const std::string& text, const std::string& own) {
  bool han = false, latin = false, cyrillic = false, other = false;
  for (char32_t c : oxv::text::to_chars32(text)) {
    if ((c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF)) han = true;
    else if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) latin = true;
    else if (c >= 0x0400 && c <= 0x04FF) cyrillic = true;
    else if ((c >= 0x0590 && c <= 0x06FF) || (c >= 0x0900 && c <= 0x097F)) other = true;
  }
  if (han + latin + cyrillic + other > 1) return "several scripts in one run";
  if (han) return "zh-CN";
  if (latin) return "en-US";
  if (cyrillic) return "ru-RU";
  return own;
}

struct RdRun {
  std::string rpr, text;
};
std::vector<RdRun> rd_runs(const std::string& xml) {
  std::vector<RdRun> out;
  static const std::regex run("<a:r><a:rPr([^>]*)>(.*?)</a:rPr><a:t[^>]*>([^<]*)</a:t></a:r>");
  for (auto it = std::sregex_iterator(xml.begin(), xml.end(), run); it != std::sregex_iterator(); ++it)
    out.push_back({(*it)[1].str() + (*it)[2].str(), (*it)[3].str()});
  return out;
}
std::string rd_attr(const std::string& rpr, const std::string& name) {
  std::smatch m;
  return std::regex_search(rpr, m, std::regex(" " + name + "=\"([^\"]*)\"")) ? m[1].str() : std::string();
}

std::string rd_face(const std::string& rpr, const std::string& channel) {
  std::smatch m;
  return std::regex_search(rpr, m, std::regex("<a:" + channel + " typeface=\"([^\"]*)\"")) ? m[1].str() : std::string();
}

struct RdWord {
  double x_min, x_max, y_mid;
  std::string text;
};
// The words of one PDF page as pdftotext -bbox places them.
std::vector<RdWord> rd_words(const fs::path& pdf, int page) {
  const std::string out = pptx_test::run({"pdftotext", "-q", "-bbox", "-f", std::to_string(page), "-l", std::to_string(page),
                                          pdf.string(), "-"})
                              .out;
  std::vector<RdWord> words;
  static const std::regex word(R"rx(<word xMin="([0-9.]+)" yMin="([0-9.]+)" xMax="([0-9.]+)" yMax="([0-9.]+)">([^<]*)</word>)rx");
  for (std::sregex_iterator it(out.begin(), out.end(), word), end; it != end; ++it)
    words.push_back({std::stod((*it)[1]), std::stod((*it)[3]), (std::stod((*it)[2]) + std::stod((*it)[4])) / 2, (*it)[5]});
  return words;
}
// The word that reads `text`, in the order its glyphs were drawn or (a right-to-left word) the other.
const RdWord* rd_find(const std::vector<RdWord>& words, const std::string& text) {
  std::u32string reversed = oxv::text::to_chars32(text);
  std::reverse(reversed.begin(), reversed.end());
  for (const auto& w : words)
    if (w.text == text || oxv::text::to_chars32(w.text) == reversed) return &w;
  return nullptr;
}

// Needs LibreOffice, pdftoppm and PyMuPDF; the suite holds the "libreoffice" lock.
TEST(LibreOffice, RightToLeftHindiAndMixedDecksAreWrittenAndDrawnInTheirDirection) {
  ASSERT_TRUE(oxv::testing::deck_render_tools_installed());
  ASSERT_TRUE(deck_render::probe_pymupdf("/usr/bin/python3")) << "/usr/bin/python3 cannot import fitz: apt-get install python3-fitz";
  oxv::testing::TempHome home;
  fs::create_directories(home.root() / "ws");
  const fs::path workspace = fs::canonical(home.root() / "ws");
  int id = 0;
  for (const RdDeck& d : rd_decks()) {
    SCOPED_TRACE(d.deck.name);
    const std::string file = d.deck.name + ".pptx", n = std::to_string(++id);
    {
      oxv::testing::ScriptedDeckRun run(
          home, oxv::testing::make_and_review_replies(n, file, oxv::testing::script_matrix_request(d.deck, file), "整稿验收", 4),
          "tok-rtl-decks-e2e", {}, std::chrono::seconds(400));
      const std::string session = run.create_session(workspace);
      ASSERT_FALSE(session.empty());
      const Json done = run.run(session, fmt::format("做一份{}的销售简报", d.deck.name));
      const Json review = run.tool_results(session)["r" + n];
      ASSERT_EQ(review.value("status", ""), "inspected") << review.dump().substr(0, 3000) << done.dump().substr(0, 2000);
      for (const Json& page : review["analysis"]) {
        SCOPED_TRACE(page.value("page", 0));
        EXPECT_EQ(page["verdict"], "pass") << page.dump().substr(0, 3000);
      }
      EXPECT_EQ(oxv::testing::deck_run_state(workspace, d.deck.name)["qa_accepted"], true);
      EXPECT_EQ(done["completion_state"], "complete") << done;
    }
    const fs::path deck = workspace / file;

    // Every run in its language; the Hebrew face has no digits, so Hebrew numbers name the Latin one.
    for (int slide = 1; slide <= 4; ++slide) {
      const std::string xml = oxv::testing::zip_part(deck, fmt::format("ppt/slides/slide{}.xml", slide));
      ASSERT_FALSE(xml.empty());
      for (const RdRun& r : rd_runs(xml)) {
        SCOPED_TRACE(r.text);
        if (r.rpr.find("Apple Color Emoji") != std::string::npos) continue;  // an emoji run: its face is checked elsewhere
        EXPECT_EQ(rd_attr(r.rpr, "lang"), rd_expected_lang(r.text, d.lang)) << r.rpr;
        const bool own_script = rd_attr(r.rpr, "lang") == d.lang;
        EXPECT_EQ(r.rpr.find("<a:cs ") != std::string::npos, d.rtl && own_script) << r.rpr;
        if (d.lang == "he-IL" && std::regex_search(r.text, std::regex("^[0-9.%]+$"))) {
          EXPECT_EQ(rd_face(r.rpr, "cs"), rd_face(r.rpr, "latin")) << r.rpr;
        }
      }
    }
    // The table: its direction set and every cell paragraph in it, or none of that.
    const std::string table = oxv::testing::zip_part(deck, "ppt/slides/slide2.xml");
    EXPECT_EQ(table.find(R"(<a:tblPr firstRow="1" rtl="1"/>)") != std::string::npos, d.rtl) << table.substr(0, 3000);
    const auto tbl = table.find("<a:tbl>");
    ASSERT_NE(tbl, std::string::npos);
    std::size_t cell_paragraphs = 0;
    static const std::regex paragraph_properties("<a:pPr[^>]*>");
    for (auto it = std::sregex_iterator(table.begin() + static_cast<std::ptrdiff_t>(tbl), table.end(), paragraph_properties);
         it != std::sregex_iterator(); ++it) {
      ++cell_paragraphs;
      EXPECT_EQ(it->str().find(R"(algn="r" rtl="1")") != std::string::npos, d.rtl) << it->str();
    }
    EXPECT_GE(cell_paragraphs, 12u);
    // The chart's title in its language, with a complex-script face where its script is right to left.
    const std::string chart = oxv::testing::zip_part(deck, "ppt/charts/chart1.xml");
    const auto title = chart.find("<c:title>");
    ASSERT_NE(title, std::string::npos);
    const std::string title_xml = chart.substr(title, chart.find("</c:title>", title) - title);
    const auto title_runs = rd_runs(title_xml);
    EXPECT_FALSE(title_runs.empty()) << title_xml;
    for (const RdRun& r : title_runs) {
      EXPECT_EQ(rd_attr(r.rpr, "lang"), rd_expected_lang(r.text, d.lang)) << title_xml;
      EXPECT_EQ(r.rpr.find("<a:cs ") != std::string::npos, d.rtl && rd_attr(r.rpr, "lang") == d.lang) << title_xml;
    }

    // On the page: column 1 at the right of a right-to-left table, at the left of the others; each
    // bullet at its line's start.
    auto rendered = deck_render::render_deck_to_pngs(deck, home.root() / ("render-" + d.deck.name), {});
    ASSERT_TRUE(rendered) << rendered.error().message;
    const auto cells = rd_words(rendered->pdf, 2);
    std::string dump;
    for (const auto& w : cells) dump += fmt::format("{} [{:.1f}..{:.1f} @{:.1f}]\n", w.text, w.x_min, w.x_max, w.y_mid);
    const std::string first_header = d.deck.table[0][0].substr(0, d.deck.table[0][0].find(' '));
    const std::string last_header = d.deck.table[0][2];
    const RdWord *first = rd_find(cells, first_header), *last = rd_find(cells, last_header);
    ASSERT_TRUE(first && last) << dump;
    if (d.rtl) {
      EXPECT_GT(first->x_min, last->x_max) << dump;
    } else {
      EXPECT_LT(first->x_max, last->x_min) << dump;
    }
    const auto bullets = rd_words(rendered->pdf, 1);
    dump.clear();
    for (const auto& w : bullets) dump += fmt::format("{} [{:.1f}..{:.1f} @{:.1f}]\n", w.text, w.x_min, w.x_max, w.y_mid);
    std::size_t marks = 0;
    for (const auto& mark : bullets) {
      if (mark.text != "•") continue;
      ++marks;
      for (const auto& w : bullets)
        if (&w != &mark && std::abs(w.y_mid - mark.y_mid) < 4) {
          if (d.rtl) {
            EXPECT_GE(mark.x_min, w.x_max - 0.5) << w.text << "\n" << dump;
          } else {
            EXPECT_LE(mark.x_max, w.x_min + 0.5) << w.text << "\n" << dump;
          }
        }
    }
    EXPECT_EQ(marks, 3u) << dump;
  }
}

}  // namespace
