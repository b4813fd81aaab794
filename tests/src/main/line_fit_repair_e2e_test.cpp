// A deck run under the default "required" QA policy whose Page IR deck, made by the program through the
// agent's own "office_job", writes long English titles and a five-bullet box in a face this machine
// lacks ("Helvetica Neue"): the machine's LibreOffice draws a wider substitute than the engine measured
// for, so the review reports the boxes whose rendered lines differ from the written ones and fails their
// pages whatever the page reviewer says. The model follows the review's hint with its own "ppt_edit"
// call; the session's canvas admits the marked-page repair, which breaks each box again for the host's
// width, every bullet still a line of its own; the repaired bytes are reviewed again, pass, and the deck
// is accepted. `oxvantis --headless`, the scripted gateway as the model and the page reviewer, real
// LibreOffice and pdftotext.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>

#include "common/crypto.h"
#include "common/text.h"
#include "pptx-core/pptx_gen/pptx_test_office.h"
#include "pptx_gen/document.h"
#include "pptx_gen/page_ir/text_fit.h"
#include "pptx_gen/template/text_slots.h"
#include "pptx_gen/text_metrics.h"
#include "support/scripted_deck_run.h"
#include "support/render_tools.h"
#include "support/scripted_gateway.h"
#include "support/test_files.h"
#include "support/test_fontconfig.h"

namespace {

using oxv::Json;
namespace fs = std::filesystem;
namespace script = oxv::testing::gateway_script;

constexpr const char* kLfFace = "Helvetica Neue";
constexpr double kLfTitleSize = 30, kLfBodySize = 20;

const std::vector<std::string> kLfBullets = {
    "• Shippers book capacity weeks ahead of peak season", "• Carriers confirm every load within one working day",
    "• Brokers match spare trucks to loads on the same lane", "• Ports publish berth windows a fortnight in advance",
    "• Customers track each container from gate to gate"};

// The widest box, at most 880 pt, in which the engine writes `text` as `lines` lines with one of them
// filling at least 95 % of the width: a host face a little wider must wrap that line again.
double lf_tight_width(const std::string& text, pptx_gen::TextRole role, double size, std::size_t lines) {
  const auto& metrics = pptx_gen::page_ir::role_metrics(role);
  for (double w = 880; w > 200; w -= 1) {
    const auto m = pptx_gen::page_ir::measure_text_box(text, role, false, kLfFace, "PingFang SC", size, metrics.line_height, w);
    if (m.lines != lines) continue;
    double widest = 0;
    for (const auto& line : m.texts) {
      double width = 0;
      for (char32_t c : oxv::text::to_chars32(line)) width += pptx_gen::estimate_char_width(c, false, size);
      widest = std::max(widest, width);
    }
    if (widest >= 0.95 * (w - pptx_gen::page_ir::kTextInsetsWidth)) return w;
  }
  ADD_FAILURE() << "no width writes " << text << " as " << lines << " tight lines";
  return 880;
}

Json lf_text(const std::string& id, const std::string& text, double w, double h, double y, const std::string& role,
             double size) {
  return {{"id", id}, {"kind", "text"}, {"overflow", "fail"}, {"bounds", {{"x", 60}, {"y", y}, {"w", w}, {"h", h}}},
          {"text", text},
          {"style", {{"role", role}, {"font_size", size}, {"latin_font", kLfFace}, {"color", "#1F2937"}}}};
}

// Three pages: two long titles written as two lines each, the five bullets one line each, a short closing.
Json lf_request() {
  using pptx_gen::TextRole;
  const std::string cover = "Regional Operating Model Redesign Drives Margin Expansion Across Every Unit";
  const std::string partners = "Freight Network Partners Who Carry the Operating Plan Forward This Year";
  std::string bullets;
  for (const auto& b : kLfBullets) bullets += (bullets.empty() ? "" : "\n") + b;
  const auto title = [&](const std::string& text, double y) {
    return lf_text("title", text, lf_tight_width(text, TextRole::Title, kLfTitleSize, 2), 100, y, "title", kLfTitleSize);
  };
  Json outline = Json::array({{{"page_type", "cover"}, {"title", cover}},
                              {{"page_type", "content"}, {"title", partners}},
                              {{"page_type", "closing"}, {"title", "Thank You"}}});
  Json pages = Json::array(
      {{{"elements", {title(cover, 150)}}},
       {{"elements", {title(partners, 30),
                      lf_text("body", bullets, lf_tight_width(bullets, TextRole::Body, kLfBodySize, 5), 380, 140, "body",
                              kLfBodySize)}}},
       {{"elements", {lf_text("title", "Thank You", 840, 80, 200, "title", kLfTitleSize)}}}});
  return {{"qa_policy", "required"}, {"save_path", "deck.pptx"}, {"outline", std::move(outline)},
          {"page_ir", {{"schema", "oxvantis.page_ir.v1"}, {"pages", std::move(pages)}}}};
}


// The lines of a paragraph's text that open a bullet, each with the lines up to the next one joined.
std::vector<std::string> lf_items(const std::vector<std::string>& lines) {
  std::vector<std::string> items;
  for (const auto& raw : lines) {
    const std::string line(oxv::text::trim(raw));
    if (line.starts_with("•")) items.push_back(line);
    else if (!items.empty() && !line.empty()) items.back() += " " + line;
  }
  return items;
}

std::vector<std::string> lf_split(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Needs LibreOffice, pdftoppm and pdftotext; the suite holds the "libreoffice" lock.
TEST(LibreOffice, AgentRepairsLongEnglishTitlesAndBulletsTheHostDrawsWider) {
  ASSERT_TRUE(oxv::testing::deck_render_tools_installed());
  ASSERT_TRUE(oxv::process::find_in_path("pdftotext")) << "pdftotext is missing: apt-get install poppler-utils";
  oxv::testing::TempHome home;
  fs::create_directories(home.root() / "ws");
  const fs::path workspace = fs::canonical(home.root() / "ws");
  const fs::path deck = workspace / "deck.pptx";
  const Json made = lf_request();
  if (HasFailure()) return;

  const Json replies = oxv::testing::repair_once_replies(made, 3);

  const oxv::testing::WideSubstituteFontconfig fonts;
  ASSERT_FALSE(fonts.env().empty()) << "this test needs a writable /dev/shm";
  oxv::testing::ScriptedDeckRun deck_run(home, replies, "tok-line-fit-repair-E2E", {fonts.env()},
                                         std::chrono::seconds(400));
  const std::string session = deck_run.create_session(workspace);
  ASSERT_FALSE(session.empty());
  const Json done = deck_run.run(session, "帮我做一份 3 页的英文物流合作伙伴演示文稿");
  std::map<std::string, Json> results = deck_run.tool_results(session);
  const auto brief = [&](const char* id) { return oxv::json::compact(results[id]).substr(0, 3000); };

  // The first review: the host's lines differ from the written ones on the two long-titled pages, and
  // the hint names the marked-page repair.
  ASSERT_TRUE(results["c1"].is_object() && results["c1"].value("ok", false)) << brief("c1");
  const Json& first = results["r1"];
  ASSERT_EQ(first.value("status", ""), "inspected") << brief("r1");
  std::map<int, std::vector<std::string>> mismatched;  // page: the shapes whose lines differ
  for (const Json& page : first["summary"]["fixable_pages"]) {
    for (const Json& m : page.value("rendered_line_mismatches", Json::array()))
      mismatched[page["page"].get<int>()].push_back(m.value("shape_name", ""));
    if (page.contains("rendered_line_mismatches")) {
      EXPECT_NE(page.value("fix_hint", "").find("repair_marked_pages"), std::string::npos) << page;
    }
  }
  ASSERT_TRUE(mismatched.contains(2)) << first["summary"].dump().substr(0, 4000);
  EXPECT_TRUE(std::find(mismatched[2].begin(), mismatched[2].end(), "OXVANTIS_PAGEIR_body") != mismatched[2].end())
      << first["summary"]["fixable_pages"].dump().substr(0, 4000);
  EXPECT_TRUE(mismatched.contains(1) || std::find(mismatched[2].begin(), mismatched[2].end(), "OXVANTIS_PAGEIR_title") !=
                                           mismatched[2].end())
      << "no long title was drawn wider: " << first["summary"]["fixable_pages"].dump().substr(0, 4000);
  EXPECT_EQ(first.value("qa_accepted", true), false);

  // The model's own edit was admitted by the canvas and ran the repair.
  const Json& edited = results["e1"];
  ASSERT_TRUE(edited.is_object()) << brief("e1");
  EXPECT_EQ(edited.value("ok", false), true) << brief("e1");
  EXPECT_EQ(edited["applied"], Json::array({"repair_marked_pages"})) << brief("e1");
  EXPECT_EQ(edited.dump().find("当前演示画布不允许"), std::string::npos);

  // The second review of the repaired bytes: nothing drawn otherwise than written, every page passes.
  const Json& second = results["r2"];
  ASSERT_EQ(second.value("status", ""), "inspected") << brief("r2");
  EXPECT_EQ(second["summary"]["failed"], 0) << second["summary"].dump().substr(0, 3000);
  EXPECT_EQ(second.dump().find("\"rendered_lines_differ\""), std::string::npos);
  EXPECT_EQ(second.dump().find("\"text_outside_box\""), std::string::npos);

  // The deck is accepted on its current bytes and the run ends complete.
  oxv::testing::expect_deck_accepted(workspace, done);
  const Json state = oxv::json::parse(oxv::testing::read_file(workspace / "deck.run_state.json")).value();
  EXPECT_EQ(state["host_check"]["status"], "passed") << state["host_check"];

  // The bullet box in the saved XML: one paragraph, each bullet opening a line after a break, its words
  // as written, a wrapped bullet continued on the lines after it.
  auto document = pptx_gen::PptxDocument::open(deck);
  ASSERT_TRUE(document) << document.error();
  const std::string slide(document->slide_xml(1).value_or(""));
  auto slots = pptx_gen::tmpl::collect_text_slots(slide);
  ASSERT_TRUE(slots) << slots.error();
  const auto body = std::find_if(slots->begin(), slots->end(),
                                 [](const auto& s) { return s.shape_name == std::optional<std::string>("OXVANTIS_PAGEIR_body"); });
  ASSERT_NE(body, slots->end()) << slide;
  EXPECT_EQ(lf_items(lf_split(body->text)), kLfBullets) << body->text;
  EXPECT_GT(body->explicit_line_breaks, kLfBullets.size() - 1) << "the wider face needs some bullets wrapped: " << body->text;
  for (std::size_t i = 1; i < kLfBullets.size(); ++i)
    EXPECT_NE(slide.find("<a:br/><a:r>", slide.find(kLfBullets[i - 1].substr(0, 12))), std::string::npos) << i;

  // LibreOffice's own render of the saved deck shows five bullet lines on that page, in order.
  pptx_test::LibreOfficeRunner office(home);
  const fs::path pdf = office.convert(deck, "pdf", home.root());
  ASSERT_TRUE(fs::exists(pdf));
  auto text = oxv::process::run({"pdftotext", "-f", "2", "-l", "2", pdf.string(), "-"});
  ASSERT_TRUE(text && text->success());
  const std::vector<std::string> shown = lf_split(text->out);
  EXPECT_EQ(std::count_if(shown.begin(), shown.end(), [](const std::string& l) { return oxv::text::trim(l).starts_with("•"); }),
            5)
      << text->out;
  EXPECT_EQ(lf_items(shown), kLfBullets) << text->out;
}

}  // namespace
