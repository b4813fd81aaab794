// What the page shows that no box check sees, through `oxvantis --headless` under the default
// "required" policy, the scripted gateway program as the model and as the page reviewer (who passes
// every page), real LibreOffice drawing the deck: a page IR deck with a red note beside the bullets and
// dark text is made, read back, reviewed and accepted; the same deck with the note over the bullets
// (declared to overlap them) and its last body white on the white page fails both pages with their
// reasons, and is not accepted. An edit of an accepted deck that would leave its second page with no
// text is refused before anything is written.
#include <gtest/gtest.h>

#include <map>

#include "support/headless.h"
#include "support/render_tools.h"
#include "support/scripted_deck_run.h"
#include "support/scripted_gateway.h"
#include "support/test_files.h"

namespace {

using oxv::Json;
namespace fs = std::filesystem;
namespace script = oxv::testing::gateway_script;
using oxv::testing::deck_run_state;
using oxv::testing::make_and_review_replies;

Json pce_text(const std::string& id, const std::string& text, double x, double y, double w, double h, const std::string& role,
              int size, const std::string& color) {
  return {{"id", id},   {"kind", "text"}, {"overflow", "fail"}, {"bounds", {{"x", x}, {"y", y}, {"w", w}, {"h", h}}},
          {"text", text}, {"style", {{"role", role}, {"font_size", size}, {"color", color}}}};
}

// Three pages: a plain one, one with a red note (over the bullets when `defective`, declared so), one
// whose body is white (when `defective`) or dark.
Json pce_request(const std::string& save_path, bool defective) {
  Json note = pce_text("note", "Red note across the bullets", 80, defective ? 150 : 380, 600, 50, "body", 20, "#DC2626");
  if (defective) note["allow_overlap_with"] = Json::array({"body"});
  const Json pages = Json::array(
      {Json{{"elements", Json::array({pce_text("title", "Quarterly review", 60, 36, 840, 70, "title", 32, "#1F2937"),
                                      pce_text("body", "Revenue grew 18% while costs fell", 60, 140, 840, 120, "body", 20, "#1F2937")})}},
       Json{{"elements", Json::array({pce_text("title", "Next steps", 60, 36, 840, 70, "title", 32, "#1F2937"),
                                      pce_text("body", "Open a second delivery centre in the South", 60, 140, 840, 120, "body", 20, "#1F2937"),
                                      note})}},
       Json{{"elements", Json::array({pce_text("title", "Thank you", 60, 36, 840, 70, "title", 32, "#1F2937"),
                                      pce_text("body", "Questions are welcome", 60, 140, 840, 120, "body", 20,
                                               defective ? "#FFFFFF" : "#1F2937")})}}});
  return {{"qa_policy", "required"},
          {"save_path", save_path},
          {"outline", Json::array({{{"title", "Quarterly review"}}, {{"title", "Next steps"}}, {{"title", "Thank you"}}})},
          {"page_ir", {{"schema", "oxvantis.page_ir.v1"}, {"pages", pages}}}};
}

// Field `key` of a tool call's result; null when there is none (a result may be text).
Json pce_field(const Json& result, const char* key) {
  return result.is_object() && result.contains(key) ? result[key] : Json();
}

// Needs LibreOffice, pdftoppm and PyMuPDF; the suite holds the "libreoffice" lock.
TEST(LibreOffice, TextOverTextAndInvisibleTextFailTheReviewWhateverWasDeclared) {
  ASSERT_TRUE(oxv::testing::deck_render_tools_installed());
  oxv::testing::TempHome home;
  fs::create_directories(home.root() / "ws");
  const fs::path workspace = fs::canonical(home.root() / "ws");
  // The honest deck first: an accepted run takes one answer, so the next run's replies come next.
  Json replies = make_and_review_replies("1", "good.pptx", pce_request("good.pptx", false), "整稿验收", 1);
  for (const Json& reply : make_and_review_replies("2", "bad.pptx", pce_request("bad.pptx", true), "对照验收", 4)) replies.push_back(reply);
  oxv::testing::ScriptedDeckRun deck(home, replies, "tok-page-checks-e2e", {}, std::chrono::seconds(400));
  const std::string session = deck.create_session(workspace);
  ASSERT_FALSE(session.empty());

  const Json good_done = deck.run(session, "做一份三页的季度简报");
  std::map<std::string, Json> results = deck.tool_results(session);
  const Json& good = results["r1"];
  ASSERT_EQ(pce_field(good, "status"), "inspected") << good.dump().substr(0, 3000) << good_done.dump().substr(0, 2000);
  for (const Json& page : good["analysis"]) EXPECT_EQ(page["verdict"], "pass") << page.dump();
  EXPECT_EQ(deck_run_state(workspace, "good")["qa_accepted"], true) << deck_run_state(workspace, "good").dump().substr(0, 2000);
  EXPECT_EQ(good_done["completion_state"], "complete") << good_done;

  const Json done = deck.run(session, "再做一份对照版");
  results = deck.tool_results(session);
  ASSERT_EQ(pce_field(results["c2"], "ok"), true) << results["c2"].dump().substr(0, 3000) << done.dump().substr(0, 2000);
  const Json& review = results["r2"];
  ASSERT_EQ(pce_field(review, "status"), "inspected") << review.dump().substr(0, 3000);
  const Json& pages = review["analysis"];
  ASSERT_EQ(pages.size(), 3u) << pages.dump();
  EXPECT_EQ(pages[0]["verdict"], "pass") << pages[0].dump();
  EXPECT_EQ(pages[1]["verdict"], "fail") << pages[1].dump();
  EXPECT_EQ(pages[1]["issues"], Json::array({"unexpected_overlap"})) << pages[1].dump();
  ASSERT_EQ(pages[1]["rendered_text_overlap_findings"].size(), 1u) << pages[1].dump();
  EXPECT_EQ(pages[2]["verdict"], "fail") << pages[2].dump();
  EXPECT_EQ(pages[2]["issues"], Json::array({"low_contrast"})) << pages[2].dump();
  ASSERT_EQ(pages[2]["rendered_invisible_text_findings"].size(), 1u) << pages[2].dump();
  EXPECT_EQ(pages[2]["rendered_invisible_text_findings"][0]["line_text"], "Questions are welcome");
  EXPECT_EQ(deck_run_state(workspace, "bad")["qa_accepted"], false);
  EXPECT_EQ(done["completion_state"], "incomplete") << done;
}

// Needs LibreOffice, pdftoppm and PyMuPDF; the suite holds the "libreoffice" lock.
TEST(LibreOffice, AnEditThatEmptiesAPageIsRefusedAtItsPreflight) {
  ASSERT_TRUE(oxv::testing::deck_render_tools_installed());
  oxv::testing::TempHome home;
  fs::create_directories(home.root() / "ws");
  const fs::path workspace = fs::canonical(home.root() / "ws");
  Json emptied = Json::array();
  for (const char* element : {"title", "body", "note"})
    emptied.push_back({{"op", "patch_page_ir"}, {"index", 1}, {"object_id", std::string("slide-2:element:") + element},
                       {"patch", {{"text", ""}}}});
  Json replies = make_and_review_replies("1", "deck.pptx", pce_request("deck.pptx", false), "整稿验收", 0);
  // The edit names the revision the deck's making returned, as a model reads it from that result.
  Json edit = script::tool_call("e1", "office_job",
                                {{"action", "ppt_edit"},
                                 {"params", {{"target", "deck.pptx"}, {"expected_sha256", "{{capture:0}}"}, {"ops", emptied}}}});
  edit["captures"] = R"(output_sha256\\":\\"([0-9a-f]{64}))";
  replies.push_back(edit);
  for (int i = 0; i < 4; ++i) replies.push_back(script::text_stream({"第二页已清空"}));
  oxv::testing::ScriptedDeckRun deck(home, replies, "tok-page-checks-edit-e2e", {}, std::chrono::seconds(400));
  const std::string session = deck.create_session(workspace);
  ASSERT_FALSE(session.empty());

  const Json done = deck.run(session, "做一份三页的季度简报，然后把第二页清空");
  std::map<std::string, Json> results = deck.tool_results(session);
  ASSERT_EQ(pce_field(results["r1"], "status"), "inspected") << results["r1"].dump().substr(0, 3000);
  const std::string accepted = oxv::testing::read_file(workspace / "deck.pptx");
  const Json& edited = results["e1"];
  EXPECT_EQ(pce_field(edited, "ok"), false) << edited.dump().substr(0, 3000);
  const std::string said = oxv::json::compact(edited);
  EXPECT_NE(said.find("page_ir_empty_page"), std::string::npos) << said;
  EXPECT_EQ(oxv::testing::read_file(workspace / "deck.pptx"), accepted);
  // The run says the edit was refused and why, before the model's own words.
  EXPECT_EQ(done["completion_state"], "incomplete") << done;
  EXPECT_NE(done.value("reply", "").find("page_ir_empty_page"), std::string::npos) << done;
}

}  // namespace
