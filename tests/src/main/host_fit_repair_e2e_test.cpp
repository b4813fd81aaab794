// A new user's ten-page request with a chart, a table and a picture, and two dense English consulting
// pages, under the default "required" QA policy: the program makes the deck from the agent's own
// "office_job" and every box passes the engine's capacity check, but this machine's LibreOffice lays a
// line of a 15.5 pt body out a fifth taller than the engine's line height, so the last lines of the
// dense boxes leave them. The review fails those pages; the model follows the review's hint with one
// "ppt_edit" call of "repair_marked_pages": the box with free space below it grows at its size, the
// box with a source line right under it is set smaller within the body's range, and the repaired bytes
// are reviewed again, pass and are accepted, the whole run within fifteen model steps. The preflight
// says that its line prediction is the engine's. `oxvantis --headless`, the scripted gateway as the
// model and the page reviewer, real LibreOffice.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>

#include "common/crypto.h"
#include "common/text.h"
#include "pptx-core/pptx_gen/pptx_test_images.h"
#include "pptx_gen/document.h"
#include "pptx_gen/template/readers.h"
#include "pptx_gen/template/text_slots.h"
#include "support/render_tools.h"
#include "support/scripted_deck_run.h"
#include "support/scripted_gateway.h"
#include "support/test_files.h"

namespace {

using oxv::Json;
namespace fs = std::filesystem;
namespace script = oxv::testing::gateway_script;

constexpr double kHfBodySize = 15.5;
constexpr int kHfPages = 10;

Json hf_box(double x, double y, double w, double h) { return {{"x", x}, {"y", y}, {"w", w}, {"h", h}}; }

Json hf_text(const std::string& id, const std::string& text, const Json& bounds, const std::string& role, double size) {
  return {{"id", id}, {"kind", "text"}, {"overflow", "fail"}, {"bounds", bounds}, {"text", text},
          {"style", {{"role", role}, {"font_size", size}, {"color", "#1F2937"}}}};
}

std::string hf_join(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) out += (out.empty() ? "" : "\n") + line;
  return out;
}

// A body box of these lines whose height is what the engine needs for them, and half a point more.
Json hf_dense(const std::vector<std::string>& lines, double y = 130) {
  const double h = double(lines.size()) * 1.2 * kHfBodySize + 7.2 + 0.5;
  return hf_text("body", hf_join(lines), hf_box(60, y, 800, h), "body", kHfBodySize);
}

const std::vector<std::string> kHfFindings = {
    "Revenue grew 18% on East region demand", "Costs fell 6% as purchasing consolidated",
    "Customer satisfaction reached 92 points", "New products drove a third of revenue",
    "Next: expand the South delivery centre"};
const std::vector<std::string> kHfDiagnosis = {
    "Service levels slipped in four of nine depots", "Overtime doubled while volumes grew by 7%",
    "Route planning still runs on weekly spreadsheets", "Depot managers lack a shared cost baseline",
    "Carrier contracts renew without tender"};

// The ten pages. Page 2's dense box has the page to itself below it; page 3's dense box has its source
// line right under it.
Json hf_request(const fs::path& picture) {
  Json outline = Json::array(), pages = Json::array();
  const auto add = [&](const std::string& type, const std::string& title, Json elements) {
    outline.push_back({{"page_type", type}, {"title", title}});
    pages.push_back({{"elements", std::move(elements)}});
  };
  const auto title = [](const std::string& text) { return hf_text("title", text, hf_box(60, 36, 840, 64), "title", 28); };
  add("cover", "Operations Review 2026",
      {hf_text("title", "Operations Review 2026", hf_box(80, 170, 800, 80), "title", 28),
       hf_text("subtitle", "Board briefing · 董事会汇报", hf_box(80, 270, 800, 40), "subtitle", 18)});
  add("content", "Key Findings", {title("Key Findings"), hf_dense(kHfFindings)});
  const Json diagnosis = hf_dense(kHfDiagnosis);
  const double under = 130 + diagnosis["bounds"]["h"].get<double>() + 4;
  add("content", "Diagnosis",
      {title("Diagnosis"), diagnosis,
       hf_text("source", "Source: depot cost survey, March 2026", hf_box(60, under, 800, 26), "caption", 12)});
  add("content", "Regional Detail",
      {title("Regional Detail"),
       {{"id", "regions"}, {"kind", "table"}, {"overflow", "fail"}, {"bounds", hf_box(60, 130, 840, 220)},
        {"rows", Json::array({Json::array({"Region", "Revenue", "Growth"}), Json::array({"East", "42", "21%"}),
                              Json::array({"South", "35", "16%"}), Json::array({"North", "28", "12%"})})},
        {"style", {{"font_size", 16}}}}});
  add("content", "Quarterly Revenue",
      {title("Quarterly Revenue"),
       {{"id", "revenue"}, {"kind", "chart"}, {"overflow", "fail"}, {"bounds", hf_box(60, 130, 840, 360)},
        {"chart", {{"type", "column"}, {"title", "Revenue (M)"}, {"categories", {"Q1", "Q2", "Q3", "Q4"}},
                   {"series", {{{"name", "Revenue"}, {"values", {24, 27, 31, 36}}}}}}}}});
  add("content", "The New Depot",
      {title("The New Depot"),
       {{"id", "photo"}, {"kind", "image"}, {"path", picture.string()}, {"overflow", "fail"},
        {"bounds", hf_box(60, 130, 480, 270)}},
       hf_text("caption", "Opened in May", hf_box(580, 130, 320, 40), "body", kHfBodySize)});
  add("content", "全年要点 Highlights",
      {title("全年要点 Highlights"),
       hf_text("body", "收入增长 18% · Revenue up 18%\n成本下降 6% · Cost down 6%", hf_box(60, 130, 800, 120), "body",
               kHfBodySize)});
  add("content", "Recommendations",
      {title("Recommendations"),
       hf_text("body", "Tender carrier contracts before renewal and plan routes daily in one shared tool.",
               hf_box(60, 130, 800, 120), "body", kHfBodySize)});
  add("content", "Next Steps",
      {title("Next Steps"), hf_text("body", "Pilot in two depots, then roll out by region.", hf_box(60, 130, 800, 80),
                                    "body", kHfBodySize)});
  add("closing", "Thank You", {hf_text("title", "Thank You", hf_box(60, 200, 840, 80), "title", 28)});
  return {{"qa_policy", "required"}, {"save_path", "deck.pptx"}, {"outline", std::move(outline)},
          {"page_ir", {{"schema", "oxvantis.page_ir.v1"}, {"pages", std::move(pages)}}}};
}


// The body box of a slide: its size in points, its run size and its lines.
struct HfBody {
  double y = 0, h = 0, size = 0;
  std::vector<std::string> lines;
};
HfBody hf_body(const std::string& slide) {
  HfBody out;
  auto slots = pptx_gen::tmpl::collect_text_slots(slide);
  if (!slots) return out;
  for (const auto& slot : *slots) {
    if (slot.shape_name != std::optional<std::string>("OXVANTIS_PAGEIR_body")) continue;
    const auto frame = pptx_gen::tmpl::shape_frame(std::string_view(slide).substr(slot.element_start, slot.element_end - slot.element_start));
    if (frame) out = {double(frame->y) / 12700, double(frame->cy) / 12700, 0, {}};
    out.size = slot.runs.front().size.value_or(0) / 100.0;
    for (std::size_t start = 0;;) {
      const std::size_t end = slot.text.find('\n', start);
      out.lines.push_back(slot.text.substr(start, end == std::string::npos ? end : end - start));
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }
  return out;
}

// Needs LibreOffice and pdftoppm; the suite holds the "libreoffice" lock.
TEST(LibreOffice, HostTallerLinesAreRepairedInOneCallAndTheDeckIsAccepted) {
  ASSERT_TRUE(oxv::testing::deck_render_tools_installed());
  oxv::testing::TempHome home;
  fs::create_directories(home.root() / "ws");
  const fs::path workspace = fs::canonical(home.root() / "ws");
  const fs::path deck = workspace / "deck.pptx";
  const fs::path picture = workspace / "depot.png";
  oxv::testing::write_file(picture, pptx_test::solid_png(320, 180, 40, 120, 200));
  const Json made = hf_request(picture);

  const Json replies = oxv::testing::repair_once_replies(made, kHfPages);

  oxv::testing::ScriptedDeckRun deck_run(home, replies, "tok-host-fit-repair-E2E", {}, std::chrono::seconds(500));
  const std::string session = deck_run.create_session(workspace);
  ASSERT_FALSE(session.empty());
  const Json done = deck_run.run(session, "帮我做一份 10 页的运营复盘演示文稿，要有图表、表格和一张图片");
  std::map<std::string, Json> results = deck_run.tool_results(session);
  const auto brief = [&](const char* id) { return oxv::json::compact(results[id]).substr(0, 3000); };

  // The preflight passed the boxes and says its line prediction is the engine's, not the host's.
  ASSERT_EQ(results["p1"].value("ok", false), true) << results["p1"]["errors"].dump() << results["p1"]["template_review"].dump();
  EXPECT_EQ(results["p1"]["line_prediction"]["basis"], "engine_estimate") << brief("p1");
  ASSERT_TRUE(results["c1"].is_object() && results["c1"].value("ok", false)) << brief("c1");

  // The first review: the two dense boxes leave their boxes, their lines as written (the face is not
  // the problem), and the hint names the marked-page repair.
  const Json& first = results["r1"];
  ASSERT_EQ(first.value("status", ""), "inspected") << brief("r1");
  std::map<int, Json> outside;  // page: its body's mismatch
  for (const Json& page : first["summary"]["fixable_pages"])
    for (const Json& m : page.value("rendered_line_mismatches", Json::array()))
      if (m.value("shape_name", "") == "OXVANTIS_PAGEIR_body") {
        outside[page["page"].get<int>()] = m;
        EXPECT_NE(page.value("fix_hint", "").find("repair_marked_pages"), std::string::npos) << page;
        EXPECT_NE(page.value("fix_hint", "").find("不要重复调用"), std::string::npos) << page;
      }
  ASSERT_TRUE(outside.contains(2) && outside.contains(3)) << first["summary"]["fixable_pages"].dump().substr(0, 4000);
  for (int page : {2, 3}) {
    EXPECT_EQ(outside[page]["kind"], "text_outside_box") << outside[page];
    EXPECT_EQ(outside[page]["written_line_count"], outside[page]["rendered_line_count"]) << outside[page];
    EXPECT_GT(outside[page]["overflow"].get<double>(), 0) << outside[page];
  }
  EXPECT_EQ(first.value("qa_accepted", true), false);

  // One repair call fitted both boxes: page 2 grew at its size, page 3 (its source line below) shrank.
  const Json& edited = results["e1"];
  ASSERT_TRUE(edited.is_object()) << brief("e1");
  ASSERT_EQ(edited.value("ok", false), true) << brief("e1");
  EXPECT_EQ(edited["applied"], Json::array({"repair_marked_pages"})) << brief("e1");
  EXPECT_EQ(edited["skipped"], Json::array()) << brief("e1");
  std::map<int, Json> fitted;
  for (const Json& page : edited["applied_details"][0]["repaired"])
    for (const Json& box : page.value("fitted_boxes", Json::array())) fitted[page["page"].get<int>()] = box;
  ASSERT_TRUE(fitted.contains(2) && fitted.contains(3)) << brief("e1");
  EXPECT_EQ(fitted[2]["box_grown"], true) << fitted[2];
  EXPECT_EQ(fitted[2]["font_size"], kHfBodySize) << fitted[2];
  EXPECT_EQ(fitted[3]["box_grown"], false) << fitted[3];
  EXPECT_LT(fitted[3]["font_size"].get<double>(), kHfBodySize) << fitted[3];
  EXPECT_GE(fitted[3]["font_size"].get<double>(), 12.0) << fitted[3];
  for (int page : {2, 3}) EXPECT_GT(fitted[page]["pitch_factor"].get<double>(), 1.05) << fitted[page];

  // The second review of the repaired bytes: no box leaves its box, every page passes.
  const Json& second = results["r2"];
  ASSERT_EQ(second.value("status", ""), "inspected") << brief("r2");
  EXPECT_EQ(second["summary"]["failed"], 0) << second["summary"].dump().substr(0, 3000);
  EXPECT_EQ(second.dump().find("\"text_outside_box\""), std::string::npos);

  // Accepted on its current bytes, the run complete, within fifteen model steps.
  oxv::testing::expect_deck_accepted(workspace, done);
  std::size_t model_steps = 0;
  std::istringstream requests(oxv::testing::read_file(home.root() / "requests.jsonl"));
  for (std::string line; std::getline(requests, line);)
    model_steps += !line.empty() && line.find("这是第 ") == std::string::npos;  // the page reviewer's calls are not the model's steps
  EXPECT_LE(model_steps, 15u);

  // The saved slides: page 2's box taller at the same size, page 3's box as tall as before with smaller
  // text, both with their lines as written; the source line under page 3's box where it was.
  auto document = pptx_gen::PptxDocument::open(deck);
  ASSERT_TRUE(document) << document.error();
  const HfBody grown = hf_body(std::string(document->slide_xml(1).value_or("")));
  const HfBody shrunk = hf_body(std::string(document->slide_xml(2).value_or("")));
  const double dense_h = 5 * 1.2 * kHfBodySize + 7.7;
  EXPECT_GT(grown.h, dense_h + 5);
  EXPECT_DOUBLE_EQ(grown.size, kHfBodySize);
  EXPECT_EQ(grown.lines, kHfFindings);
  EXPECT_NEAR(shrunk.h, dense_h, 0.01);
  EXPECT_LT(shrunk.size, kHfBodySize);
  EXPECT_EQ(shrunk.lines, kHfDiagnosis);
  EXPECT_NE(std::string(document->slide_xml(2).value_or("")).find("Source: depot cost survey"), std::string::npos);
}

}  // namespace
