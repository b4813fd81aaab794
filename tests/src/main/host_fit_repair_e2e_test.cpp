// A new user's ten-page request with a chart, a table and a picture, and two dense English consulting
// pages whose body boxes are exactly as tall as the engine's own line estimate needs and may not
// shrink, under the default "required" QA policy. This machine's LibreOffice lays a line of a 15.5 pt
// body out a fifth taller than the engine's line height, so those boxes would leave their boxes: the
// agent's preflight, measuring by the host's own lines, refuses the two pages with the height their
// text needs, says its line prediction is the host's, and the agent's ppt_create refuses the same and
// writes nothing. `oxvantis --headless`, the scripted gateway as the model, real LibreOffice.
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


// Needs LibreOffice and pdftoppm; the suite holds the "libreoffice" lock.
TEST(LibreOffice, BoxesTheHostWouldOverflowAreRefusedBeforeAnyDeckIsWritten) {
  ASSERT_TRUE(oxv::testing::deck_render_tools_installed());
  oxv::testing::TempHome home;
  fs::create_directories(home.root() / "ws");
  const fs::path workspace = fs::canonical(home.root() / "ws");
  const fs::path picture = workspace / "depot.png";
  oxv::testing::write_file(picture, pptx_test::solid_png(320, 180, 40, 120, 200));
  const Json made = hf_request(picture);
  Json replies = Json::array({
      script::tool_call("p1", "ppt_preflight", {{"page_ir", made["page_ir"]}, {"expected_pages", kHfPages}}),
      script::tool_call("c1", "office_job", {{"action", "ppt_create"}, {"params", made}}),
  });
  for (int i = 0; i < 4; ++i) replies.push_back(script::text_stream({"这两页需要更大的文本框"}));

  oxv::testing::ScriptedDeckRun deck_run(home, replies, "tok-host-fit-refusal-E2E", {}, std::chrono::seconds(300));
  const std::string session = deck_run.create_session(workspace);
  ASSERT_FALSE(session.empty());
  (void)deck_run.run(session, "帮我做一份 10 页的运营复盘演示文稿，要有图表、表格和一张图片");
  std::map<std::string, Json> results = deck_run.tool_results(session);
  const auto brief = [&](const char* id) { return oxv::json::compact(results[id]).substr(0, 3000); };

  // The preflight refuses exactly the two dense boxes, with the height their lines need, by the host's lines.
  const Json& preflight = results["p1"];
  ASSERT_TRUE(preflight.is_object()) << brief("p1");
  EXPECT_EQ(preflight.value("status", ""), "needs_fix") << brief("p1");
  EXPECT_EQ(preflight["line_prediction"]["basis"], "host_measured") << brief("p1");
  std::vector<int> refused;
  for (const Json& error : preflight["errors"])
    if (error.value("code", "") == "page_ir_text_capacity") {
      refused.push_back(error["page"].get<int>());
      EXPECT_NE(error.value("message", "").find("约"), std::string::npos) << error;
    }
  EXPECT_EQ(refused, (std::vector<int>{2, 3})) << brief("p1");

  // The create refuses the same and writes no deck.
  EXPECT_NE(oxv::json::compact(results["c1"]).find("page_ir_text_capacity"), std::string::npos) << brief("c1");
  EXPECT_FALSE(fs::exists(workspace / "deck.pptx"));
}

}  // namespace
