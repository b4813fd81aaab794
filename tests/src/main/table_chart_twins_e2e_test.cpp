// What the host draws in tables and charts is compared with the deck, through `oxvantis --headless` under
// the default "required" policy, the scripted gateway program as the model and as the page reviewer (who
// passes every page), and an office suite that draws twins: LibreOffice converting the deck with "42억 원"
// in a table cell drawn as "24 억 원", and in a chart the category "1분기" as "5 분기", the title's
// "(억 원)" as "(조 원)" and the data label 4.2 as 2.4. A deck of a Korean table and a chart with data
// labels that the twins do not touch is made, reviewed and accepted; the deck they touch fails its table
// page and its chart page with the words that differ, and is not accepted.
#include <gtest/gtest.h>

#include <map>

#include "deck_render/render.h"
#include "support/render_tools.h"
#include "support/scripted_deck_run.h"
#include "support/scripted_gateway.h"
#include "support/test_files.h"
#include "support/twin_converter.h"

namespace {

using oxv::Json;
namespace fs = std::filesystem;
namespace script = oxv::testing::gateway_script;
using oxv::testing::deck_run_state;
using oxv::testing::make_and_review_replies;

// In slide parts the table cell, in chart parts the category, the title and the first value.
const std::string kTctConverter = oxv::testing::twin_converter_script(
    "data = data.replace('42억 원'.encode(), '24 억 원'.encode())\n"
    "data = data.replace('<c:v>1분기</c:v>'.encode(), '<c:v>5 분기</c:v>'.encode())\n"
    "data = data.replace('(억 원)'.encode(), '(조 원)'.encode())\n"
    "data = data.replace(b'<c:v>4.2</c:v>', b'<c:v>2.4</c:v>')",
    false, {"ppt/slides/slide", "ppt/charts/chart"});

Json tct_box(double x, double y, double w, double h) { return {{"x", x}, {"y", y}, {"w", w}, {"h", h}}; }

Json tct_title(const std::string& text) {
  return {{"id", "title"}, {"kind", "text"}, {"overflow", "fail"}, {"bounds", tct_box(60, 36, 840, 70)}, {"text", text},
          {"style", {{"role", "title"}, {"font_size", 32}, {"color", "#1F2937"}}}};
}

// A table page and a chart page; `touched` puts in the words the twins change, else others.
Json tct_request(const std::string& save_path, bool touched) {
  const Json rows = Json::array({Json::array({"지역", "매출"}), Json::array({"서울", touched ? "42억 원" : "37억 원"}),
                                 Json::array({"부산", "18억 원"}), Json::array({"대구", "11억 원"})});
  const Json chart = {{"type", "column"},
                      {"title", touched ? "매출 (억 원)" : "매출 (만 원)"},
                      {"categories", {touched ? "1분기" : "1월", "2분기", "3분기", "4분기"}},
                      {"series", {{{"name", "매출"}, {"values", {touched ? 4.2 : 3.7, 3.1, 5.0, 2.7}}}}},
                      {"options", {{"show_data_labels", true}, {"number_format", "0.0"}}}};
  const Json pages = Json::array(
      {Json{{"elements", Json::array({tct_title("지역별 매출"), Json{{"id", "table"}, {"kind", "table"}, {"overflow", "fail"},
                                                                     {"bounds", tct_box(60, 130, 600, 240)}, {"rows", rows}}})}},
       Json{{"elements", Json::array({tct_title("분기별 매출"), Json{{"id", "chart"}, {"kind", "chart"}, {"overflow", "fail"},
                                                                     {"bounds", tct_box(60, 130, 720, 360)}, {"chart", chart}}})}}});
  return {{"qa_policy", "required"},
          {"save_path", save_path},
          {"outline", Json::array({{{"title", "지역별 매출"}}, {{"title", "분기별 매출"}}})},
          {"page_ir", {{"schema", "oxvantis.page_ir.v1"}, {"pages", pages}}}};
}

// Needs LibreOffice, pdftoppm and PyMuPDF; the suite holds the "libreoffice" lock.
TEST(LibreOffice, TwinsInATableCellAChartCategoryAndADataLabelFailTheirPages) {
  ASSERT_TRUE(oxv::testing::deck_render_tools_installed());
  ASSERT_TRUE(deck_render::probe_pymupdf("/usr/bin/python3")) << "/usr/bin/python3 cannot import fitz: apt-get install python3-fitz";
  oxv::testing::TempHome home;
  const fs::path converter = home.root() / "twin-soffice";
  oxv::testing::write_file(converter, kTctConverter);
  fs::permissions(converter, fs::perms(0755));
  fs::create_directories(home.root() / "ws");
  const fs::path workspace = fs::canonical(home.root() / "ws");
  Json replies = make_and_review_replies("1", "good.pptx", tct_request("good.pptx", false), "整稿验收", 1);
  for (const Json& reply : make_and_review_replies("2", "twin.pptx", tct_request("twin.pptx", true), "对照验收", 4)) replies.push_back(reply);
  oxv::testing::ScriptedDeckRun deck(home, replies, "tok-table-chart-twins-e2e", {"OXVANTIS_SOFFICE=" + converter.string()},
                                     std::chrono::seconds(400));
  const std::string session = deck.create_session(workspace);
  ASSERT_FALSE(session.empty());

  const Json good_done = deck.run(session, "做一份两页的销售简报");
  std::map<std::string, Json> results = deck.tool_results(session);
  const Json& good = results["r1"];
  ASSERT_TRUE(good.is_object() && good.value("status", "") == "inspected") << good.dump().substr(0, 3000) << good_done.dump().substr(0, 2000);
  for (const Json& page : good["analysis"]) EXPECT_EQ(page["verdict"], "pass") << page.dump();
  // Both titles, the table's non-empty cells and the chart are compared.
  EXPECT_GE(good["rendered_text_qa"].value("word_covered_boxes", 0), 11) << good["rendered_text_qa"].dump().substr(0, 3000);
  EXPECT_EQ(deck_run_state(workspace, "good")["qa_accepted"], true) << deck_run_state(workspace, "good").dump().substr(0, 2000);
  EXPECT_EQ(good_done["completion_state"], "complete") << good_done;

  const Json done = deck.run(session, "再做一份对照版");
  results = deck.tool_results(session);
  const Json& review = results["r2"];
  ASSERT_TRUE(review.is_object() && review.value("status", "") == "inspected") << review.dump().substr(0, 3000) << done.dump().substr(0, 2000);
  const Json& pages = review["analysis"];
  ASSERT_EQ(pages.size(), 2u) << pages.dump();
  for (const Json& page : pages) {
    SCOPED_TRACE(page.value("page", 0));
    EXPECT_EQ(page["verdict"], "fail") << page.dump();
    EXPECT_EQ(page["model_verdict"], "pass") << page.dump();
    EXPECT_EQ(page["issues"], Json::array({"crowded_text"})) << page.dump();
    ASSERT_EQ(page["rendered_word_mismatches"].size(), 1u) << page.dump();
    EXPECT_EQ(page["rendered_word_mismatches"][0]["reason"], "text_mismatch");
  }
  EXPECT_EQ(pages[0]["rendered_word_mismatches"][0]["differences"], Json::array({Json{{"written", "42"}, {"rendered", "24"}}}));
  const std::string said = pages[0].value("visual_observation", "");
  EXPECT_NE(said.find("写的是“42”，页面上是“24”"), std::string::npos) << said;
  std::vector<std::string> missing, extra;
  for (const Json& d : pages[1]["rendered_word_mismatches"][0]["differences"]) {
    if (!d["written"].get<std::string>().empty()) missing.push_back(d["written"]);
    if (!d["rendered"].get<std::string>().empty()) extra.push_back(d["rendered"]);
  }
  EXPECT_EQ(missing, (std::vector<std::string>{"매출 (억 원)", "1분기", "4.2"})) << pages[1].dump();
  EXPECT_EQ(extra, std::vector<std::string>{"조"}) << pages[1].dump();
  EXPECT_EQ(deck_run_state(workspace, "twin")["qa_accepted"], false);
  EXPECT_EQ(done["completion_state"], "incomplete") << done;
}

}  // namespace
