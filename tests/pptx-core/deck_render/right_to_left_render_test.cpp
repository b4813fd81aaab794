// Right-to-left decks as this machine's LibreOffice draws them: the bullets of a Hebrew, Arabic and
// Persian page (with Latin words and digits in their lines) sit at the right of each line, where the
// line starts, and the rendered-text reading finds the words in their written order; an English page's
// bullets stay at the left.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>

#include <fmt/format.h>

#include "deck_render/render.h"
#include "deck_render/text_layout.h"
#include "pptx-core/deck_render/deck_render_test_support.h"
#include "pptx-core/pptx_gen/engine/engine_test_support.h"
#include "pptx-core/pptx_gen/pptx_test_images.h"
#include "pptx-core/pptx_gen/pptx_test_office.h"
#include "pptx_gen/engine/create_deck.h"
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
  auto pdftoppm = oxv::process::find_in_path("pdftoppm");
  ASSERT_TRUE(pdftoppm && oxv::process::find_in_path("soffice")) << "needs LibreOffice and poppler-utils";
  ASSERT_TRUE(deck_render::probe_pymupdf("/usr/bin/python3")) << "/usr/bin/python3 cannot import fitz: apt-get install python3-fitz";
  const auto tools = render_test::rasterizers_only(
      {{deck_render::RasterizerKind::Pdftoppm, pdftoppm->string()}, {deck_render::RasterizerKind::PyMuPdf, "/usr/bin/python3"}});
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

}  // namespace
