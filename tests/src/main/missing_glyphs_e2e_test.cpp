// Decks in a script the host has no font for, through `oxvantis --headless` with the scripted gateway
// program as the model and as a page reviewer that passes every page, and real LibreOffice: a
// two-page deck, a Latin cover and a Thai page with an emoji line, rendered while a fontconfig of the
// test hides every font that draws Thai or emoji. The review files the Thai and emoji characters the
// host drew as boxes or dropped on page 2 as render_font_missing, the cover clean; the deck is not
// accepted, the font step says where and which font draws them. The same deck, rendered with the
// machine's fonts (Noto Sans Thai, Symbola), draws every glyph and is accepted.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <map>

#include "common/fs.h"
#include "common/text.h"
#include "pptx-core/pptx_gen/pptx_test_office.h"
#include "support/headless.h"
#include "support/scripted_deck_run.h"
#include "support/scripted_gateway.h"
#include "support/test_files.h"
#include "support/test_fontconfig.h"

namespace {

using oxv::Json;
namespace fs = std::filesystem;
namespace script = oxv::testing::gateway_script;


Json mg_text(const std::string& id, const std::string& text, Json bounds, const std::string& role, int size) {
  return {{"id", id}, {"kind", "text"}, {"overflow", "fail"}, {"bounds", std::move(bounds)}, {"text", text},
          {"style", {{"role", role}, {"font_size", size}, {"color", "#1F2937"}}}};
}

Json mg_request() {
  const Json title_box = {{"x", 60}, {"y", 36}, {"w", 840}, {"h", 70}};
  const Json body_box = {{"x", 60}, {"y", 140}, {"w", 840}, {"h", 220}};
  const std::string body = "ยอดขายเพิ่มขึ้น 12%\n📱 แอปใหม่ 2026";
  Json outline = Json::array({Json{{"page_type", "cover"}, {"title", "Regional Review 2026"}},
                              Json{{"page_type", "content"}, {"title", "ภาพรวมยอดขาย"}}});
  Json pages = Json::array(
      {Json{{"elements", Json::array({mg_text("title", "Regional Review 2026", title_box, "title", 32),
                                      mg_text("body", "Revenue grew in every region", body_box, "body", 20)})}},
       Json{{"elements", Json::array({mg_text("title", "ภาพรวมยอดขาย", title_box, "title", 32),
                                      mg_text("body", body, body_box, "body", 20)})}}});
  return {{"qa_policy", "required"}, {"save_path", "deck.pptx"}, {"outline", outline},
          {"page_ir", {{"schema", "oxvantis.page_ir.v1"}, {"pages", pages}}}};
}

// A fontconfig of the machine's own set-up that leaves out every font drawing Thai or emoji.
struct MgHidingFontconfig : oxv::testing::TestFontconfig {
  MgHidingFontconfig()
      : TestFontconfig("    <pattern><patelt name=\"lang\"><string>th</string></patelt></pattern>\n"
                       "    <glob>*Emoji*</glob><glob>*Symbola*</glob>") {}
};

struct MgRun {
  Json done;
  Json review;  // the inspect_deck result
  Json state;   // the deck's run state after it
  Json create;  // the ppt_create result
};

// `failing`: the page reviewer's issues by page number ({"3": ["misaligned"]}); it passes the others.
MgRun mg_run(const Json& request, const std::vector<std::string>& env, Json failing = Json::object()) {
  oxv::testing::TempHome home;
  fs::create_directories(home.root() / "ws");
  const fs::path workspace = fs::canonical(home.root() / "ws");
  const std::size_t pages = request["outline"].size();
  Json replies = Json::array({
      script::tool_call("p1", "ppt_preflight", {{"page_ir", request["page_ir"]}, {"expected_pages", pages}}),
      script::tool_call("c1", "office_job", {{"action", "ppt_create"}, {"params", request}}),
      script::tool_call("i1", "office_job", {{"action", "inspect_ppt"}, {"params", {{"target", (workspace / "deck.pptx").string()}}}}),
      script::tool_call("r1", "inspect_deck", {{"path", "deck.pptx"}, {"objective", "整稿验收"}}),
      Json{{"page_verdicts", std::move(failing)}, {"body_contains", {"这是第 ", "整稿验收"}}, {"times", 4}},
  });
  for (int i = 0; i < 4; ++i) replies.push_back(script::text_stream({"演示已完成"}));
  oxv::testing::ScriptedDeckRun run(home, replies, "tok-missing-glyphs-E2E", env);
  oxv::testing::HeadlessApp& app = run.app();
  const std::string session = run.create_session(workspace);
  MgRun out;
  if (session.empty()) {
    ADD_FAILURE() << "no session";
    return out;
  }
  std::map<std::string, Json> results;
  out.done = oxv::testing::run_collecting_results(app, session, "做一份两页的泰语销售回顾", results);
  out.review = results["r1"];
  EXPECT_EQ(results["c1"].value("ok", Json()), true) << results["c1"].dump().substr(0, 2000);
  out.create = results["c1"];
  if (auto text = oxv::fs::read_file(workspace / "deck.run_state.json", 1 << 22))
    out.state = oxv::json::parse(*text).value_or(Json());
  app.quit();
  return out;
}

// The findings the review filed on `page`, as "Script:characters" joined by "|".
std::string mg_page_findings(const Json& review, int page) {
  std::string out;
  for (const Json& entry : review.value("analysis", Json::array()))
    if (entry.value("page", 0) == page)
      for (const Json& f : entry.value("rendered_glyph_findings", Json::array()))
        out += (out.empty() ? "" : "|") + f.value("script", "") + ":" + f.value("characters", "");
  return out;
}

const Json* mg_step(const Json& state, std::string_view id) {
  if (!state.is_object() || !state.contains("open_steps") || !state["open_steps"].is_array()) return nullptr;
  for (const Json& step : state["open_steps"])
    if (step.value("id", "") == id) return &step;
  return nullptr;
}

// Needs LibreOffice, PyMuPDF and a font that draws Thai; the suite holds the "libreoffice" lock.
TEST(LibreOffice, PagesWhoseGlyphsTheHostCannotDrawAreNotAccepted) {
  if (!pptx_test::program("soffice", "libreoffice-impress-nogui") || !pptx_test::program("pdftoppm", "poppler-utils"))
    return;
  auto thai_fonts = pptx_test::run({"fc-list", ":lang=th", "family"});
  ASSERT_FALSE(oxv::text::trim(thai_fonts.out).empty()) << "no font draws Thai: apt-get install fonts-noto-core";
  const MgHidingFontconfig hiding;
  ASSERT_FALSE(hiding.env().empty()) << "this test needs a writable /dev/shm";

  {
    SCOPED_TRACE("Thai and emoji hidden");
    const MgRun run = mg_run(mg_request(), {hiding.env()});
    ASSERT_EQ(run.review.value("status", ""), "inspected") << run.review.dump().substr(0, 3000);
    EXPECT_EQ(mg_page_findings(run.review, 1), "");
    const std::string found = mg_page_findings(run.review, 2);
    EXPECT_TRUE(found.starts_with("Thai:")) << found;
    EXPECT_NE(found.find("Emoji:📱"), std::string::npos) << found;
    for (const Json& entry : run.review["analysis"])
      if (entry.value("page", 0) == 2) {
        EXPECT_EQ(entry["issues"], Json::array({"render_font_missing"})) << entry.dump();
        EXPECT_EQ(entry["verdict"], "warn") << entry.dump();
      }
    // Nothing to repair in the deck; the summary names the pages, scripts and fonts.
    EXPECT_EQ(run.review["summary"]["fixable_pages"], Json::array()) << run.review["summary"].dump();
    const std::string fix = run.review["summary"].value("render_glyph_fix", "");
    EXPECT_NE(fix.find("第 2 页 Thai"), std::string::npos) << fix;
    EXPECT_NE(fix.find("fonts-noto-core（Noto Sans Thai）"), std::string::npos) << fix;
    EXPECT_NE(fix.find("fonts-symbola"), std::string::npos) << fix;
    EXPECT_EQ(run.state["qa_accepted"], false) << run.state.dump(1).substr(0, 3000);
    const Json* step = mg_step(run.state, "font_audit");
    ASSERT_NE(step, nullptr) << run.state.dump(1).substr(0, 3000);
    EXPECT_EQ((*step)["status"], "failed");
    EXPECT_EQ((*step)["detail"], fix);
    EXPECT_NE(run.done.value("completion_state", ""), "complete") << run.done;
    // The run's last word names them too.
    EXPECT_NE(run.done.value("reply", "").find(fix), std::string::npos) << run.done.value("reply", "");
  }
  {
    SCOPED_TRACE("Thai and emoji with the machine's fonts");
    const MgRun run = mg_run(mg_request(), {});
    ASSERT_EQ(run.review.value("status", ""), "inspected") << run.review.dump().substr(0, 3000);
    EXPECT_EQ(mg_page_findings(run.review, 1), "");
    EXPECT_EQ(mg_page_findings(run.review, 2), "") << run.review["rendered_text_qa"].dump().substr(0, 3000);
    EXPECT_FALSE(run.review["summary"].contains("render_glyph_missing"));
    EXPECT_EQ(run.state["qa_accepted"], true) << run.state.dump(1).substr(0, 3000);
    EXPECT_EQ(run.done.value("completion_state", ""), "complete") << run.done;
  }
}

// A Tamil deck: a cover, a page of bullets, a table and a closing page, every character in Tamil, so
// that with Tamil fonts hidden each page is drawn in boxes from top to bottom.
Json mg_boxed_request() {
  const Json title_box = {{"x", 60}, {"y", 36}, {"w", 840}, {"h", 70}};
  const Json body_box = {{"x", 60}, {"y", 140}, {"w", 840}, {"h", 220}};
  Json outline = Json::array({Json{{"page_type", "cover"}, {"title", "ஆண்டு விற்பனை மதிப்பாய்வு"}},
                              Json{{"page_type", "content"}, {"title", "முக்கிய முடிவுகள்"}},
                              Json{{"page_type", "content"}, {"title", "பகுதிவாரி விற்பனை"}},
                              Json{{"page_type", "closing"}, {"title", "நன்றி"}}});
  Json table = {{"id", "regions"}, {"kind", "table"}, {"overflow", "fail"}, {"bounds", body_box},
                {"rows", Json::array({Json::array({"பகுதி", "விற்பனை"}), Json::array({"வடக்கு", "௧௨"}),
                                      Json::array({"தெற்கு", "௯"})})},
                {"style", {{"font_size", 16}}}};
  Json pages = Json::array(
      {Json{{"elements", Json::array({mg_text("title", "ஆண்டு விற்பனை மதிப்பாய்வு", {{"x", 60}, {"y", 160}, {"w", 840}, {"h", 110}}, "title", 32),
                                      mg_text("subtitle", "பிராந்திய குழு அறிக்கை", {{"x", 80}, {"y", 300}, {"w", 800}, {"h", 50}}, "body", 20)})}},
       Json{{"elements", Json::array({mg_text("title", "முக்கிய முடிவுகள்", title_box, "title", 32),
                                      mg_text("body", "விற்பனை உயர்ந்தது\nபுதிய வாடிக்கையாளர்கள்\nசெலவு குறைந்தது", body_box, "body", 20)})}},
       Json{{"elements", Json::array({mg_text("title", "பகுதிவாரி விற்பனை", title_box, "title", 32), table})}},
       Json{{"elements", Json::array({mg_text("title", "நன்றி", {{"x", 60}, {"y", 200}, {"w", 840}, {"h", 80}}, "title", 32)})}}});
  return {{"qa_policy", "required"}, {"save_path", "deck.pptx"}, {"outline", outline},
          {"page_ir", {{"schema", "oxvantis.page_ir.v1"}, {"pages", pages}}}};
}

struct MgHidingTamil : oxv::testing::TestFontconfig {
  MgHidingTamil() : TestFontconfig("    <pattern><patelt name=\"lang\"><string>ta</string></patelt></pattern>") {}
};

// Every page of a deck drawn in boxes, one of them a table: none of them passes, each names the
// missing font, and the run's last word keeps the font fix whatever else the pages need.
TEST(LibreOffice, PagesDrawnWhollyInBoxesAreNeverPassed) {
  if (!pptx_test::program("soffice", "libreoffice-impress-nogui") || !pptx_test::program("pdftoppm", "poppler-utils"))
    return;
  const MgHidingTamil hiding;
  ASSERT_FALSE(hiding.env().empty()) << "this test needs a writable /dev/shm";
  const MgRun run = mg_run(mg_boxed_request(), {hiding.env()});
  ASSERT_EQ(run.review.value("status", ""), "inspected") << run.review.dump().substr(0, 3000);
  ASSERT_EQ(run.review["analysis"].size(), 4u) << run.review["analysis"].dump().substr(0, 3000);
  for (const Json& entry : run.review["analysis"]) {
    SCOPED_TRACE(entry.value("page", 0));
    EXPECT_NE(entry.value("verdict", ""), "pass") << entry.dump().substr(0, 2000);
    const Json issues = entry.value("issues", Json::array());
    EXPECT_NE(std::find(issues.begin(), issues.end(), Json("render_font_missing")), issues.end()) << issues.dump();
    EXPECT_TRUE(mg_page_findings(run.review, entry.value("page", 0)).starts_with("Tamil:")) << entry.dump().substr(0, 2000);
  }
  const std::string fix = run.review["summary"].value("render_glyph_fix", "");
  EXPECT_NE(fix.find("fonts-noto-core（Noto Sans Tamil）"), std::string::npos) << fix;
  // A page the review also asks to repair keeps the font fix in its own hint.
  for (const Json& page : run.review["summary"].value("fixable_pages", Json::array()))
    EXPECT_NE(page.value("fix_hint", "").find("Noto Sans Tamil"), std::string::npos) << page.dump().substr(0, 2000);
  EXPECT_EQ(run.state["qa_accepted"], false) << run.state.dump(1).substr(0, 3000);
  for (const Json& page : run.state.value("pages", Json::array())) EXPECT_NE(page.value("qa_status", ""), "passed") << page.dump();
  EXPECT_NE(run.done.value("completion_state", ""), "complete") << run.done;
  const std::string reply = run.done.value("reply", "");
  EXPECT_NE(reply.find("Tamil"), std::string::npos) << reply;
  EXPECT_NE(reply.find("fonts-noto-core（Noto Sans Tamil）"), std::string::npos) << reply;
}

}  // namespace
