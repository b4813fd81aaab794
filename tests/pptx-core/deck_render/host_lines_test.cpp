// The host's own line measures, taken by this machine's LibreOffice: a calibration of the engine's faces
// measures every kind of line; a page IR text box the engine's estimate fits exactly (a 4-line agenda at
// 16 pt with a line height of 1.15 in a box of 80.8 pt) is drawn running out of its box by LibreOffice,
// is refused by the host's measures when it may not shrink, and is drawn inside its box when it may; a
// face the host lacks is measured in its substitute and says so.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "deck_render/host_lines.h"
#include "deck_render/render.h"
#include "deck_render/text_layout.h"
#include "pptx-core/deck_render/deck_render_test_support.h"
#include "pptx_gen/engine/create_deck.h"
#include "pptx_gen/engine/preflight.h"
#include "pptx_gen/page_ir/text_fit.h"
#include "pptx_gen/table_layout.h"
#include "support/render_tools.h"
#include "support/temp_home.h"

namespace {

using oxv::Json;
namespace stdfs = std::filesystem;

Json hl_text(const std::string& id, const std::string& text, double y, double h, double size, double line_height,
             const std::string& overflow, const std::string& latin = "") {
  Json style = {{"role", "body"}, {"font_size", size}, {"line_height", line_height}, {"color", "#1F2937"}};
  if (!latin.empty()) style["latin_font"] = latin;
  return {{"id", id}, {"kind", "text"}, {"overflow", overflow}, {"bounds", {{"x", 60}, {"y", y}, {"w", 600}, {"h", h}}},
          {"text", text}, {"style", std::move(style)}};
}

Json hl_request(const std::vector<Json>& elements) {
  Json outline = Json::array(), pages = Json::array();
  for (const auto& element : elements) {
    outline.push_back({{"page_type", "content"}, {"title", "议程"}});
    pages.push_back({{"elements", Json::array({element})}});
  }
  return {{"outline", outline}, {"page_ir", {{"schema", "oxvantis.page_ir.v1"}, {"pages", pages}}}};
}

// The rendered-text audit's text_outside_box findings of each page of `deck`.
std::vector<int> hl_outside_pages(const stdfs::path& deck, const stdfs::path& out, const deck_render::RenderTools& tools) {
  auto rendered = deck_render::render_deck_to_pngs(deck, out, {}, tools);
  EXPECT_TRUE(rendered) << (rendered ? "" : rendered.error().message);
  if (!rendered) return {};
  const Json report = deck_render::text_layout::audit_pdf(rendered->pdf, deck, tools);
  EXPECT_EQ(report.value("status", ""), "completed") << report.dump().substr(0, 600);
  std::vector<int> pages;
  for (const Json& m : report.value("rendered_line_mismatches", Json::array()))
    if (m.value("kind", "") == "text_outside_box") pages.push_back(m.value("page", 0));
  return pages;
}

// The suite holds the "libreoffice" lock.
TEST(LibreOffice, TheHostsOwnLinesSizeTheBoxesItDraws) {
  oxv::testing::TempHome home;
  ASSERT_TRUE(oxv::testing::deck_render_tools_installed());
  const auto audit_tools = render_test::audit_tools();
  ASSERT_TRUE(audit_tools);
  const deck_render::RenderTools& tools = *audit_tools;

  // The engine's estimate fits the agenda exactly, and LibreOffice draws it out of its box.
  const std::string agenda = "1. 市场回顾\n2. 渠道进展\n3. 客户反馈\n4. 下季度计划";
  const Json fixed = hl_request({hl_text("agenda", agenda, 60, 80.8, 16, 1.15, "fail")});
  auto estimated = pptx_gen::engine::create_deck(fixed, home.root() / "estimated.pptx");
  ASSERT_TRUE(estimated) << estimated.error();
  EXPECT_EQ(hl_outside_pages(home.root() / "estimated.pptx", home.root() / "estimated", tools), std::vector<int>{1});

  // Measured once: every kind of line of the faces the request names.
  Json measured = fixed;
  const Json prediction = deck_render::measure_request_host_lines(measured, tools);
  ASSERT_EQ(prediction.value("basis", ""), "host_measured") << prediction.dump();
  EXPECT_TRUE(prediction.value("host_measured", false));
  const auto table = pptx_gen::host_lines_of(measured);
  ASSERT_TRUE(table);
  const auto faces = pptx_gen::engine::page_ir_text_faces(measured);
  ASSERT_EQ(faces.size(), 1u);
  for (const std::string text : {"Revenue", "议程", "نمو", "צמיחה"}) {
    const auto measure = table->measure(faces[0].first, faces[0].second, false, 16, text);
    ASSERT_TRUE(measure) << text;
    EXPECT_GT(measure->pitch, 1.0) << text;
  }

  // The fixed agenda is refused with the height it needs; the one that may shrink is drawn smaller, inside.
  auto refused = pptx_gen::engine::create_deck(measured, home.root() / "refused.pptx");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("page_ir_text_capacity"), std::string::npos) << refused.error();
  measured["page_ir"]["pages"][0]["elements"][0]["overflow"] = "shrink";
  auto made = pptx_gen::engine::create_deck(measured, home.root() / "measured.pptx");
  ASSERT_TRUE(made) << made.error();
  const Json& shrunk = made->resolved_params["page_ir_render"]["pages"][0]["elements"][0];
  EXPECT_LT(shrunk.value("font_size", 16.0), 16.0) << shrunk.dump();
  EXPECT_TRUE(hl_outside_pages(home.root() / "measured.pptx", home.root() / "measured", tools).empty());

  // A table's rows are as tall as the host stacks their lines: in a frame of the engine's own height the
  // host grows the rows past it, a frame the host's measures ask for holds them, and a frame of the
  // engine's height is refused by them.
  const std::vector<std::vector<std::string>> rows = {
      {"区域", "收入（万元）", "增长"}, {"华东", "4,200", "21%"}, {"华南", "3,500", "16%"},
      {"华北", "2,800", "12%"},         {"西部", "1,900", "9%"},   {"合计", "12,400", "16%"}};
  const auto table_height = [&](const pptx_gen::HostLineTable* host) {
    const auto pages = pptx_gen::table_layout::paginate_table(rows, {"Arial", "PingFang SC", 1600, host}, 600, 500);
    return pages.size() == 1 ? pages.front().total_height_points() : 0.0;
  };
  const double engine_h = table_height(nullptr), host_h = table_height(&*table);
  ASSERT_GT(engine_h, 0);
  EXPECT_GT(host_h, engine_h + 6);
  const auto table_deck = [&](double h, bool measured_lines) {
    Json request = hl_request({{{"id", "table"}, {"kind", "table"}, {"overflow", "fail"},
                                {"bounds", {{"x", 60}, {"y", 60}, {"w", 600}, {"h", h}}}, {"rows", rows},
                                {"style", {{"font_size", 16}}}}});
    if (measured_lines) request[std::string(pptx_gen::kHostLinesMember)] = table->to_json();
    return request;
  };
  EXPECT_FALSE(pptx_gen::engine::create_deck(table_deck(engine_h, true), home.root() / "t-refused.pptx"));
  // The bottom of the last row's text as LibreOffice draws it.
  const auto last_row_bottom = [&](const Json& request, const std::string& name) {
    auto made_table = pptx_gen::engine::create_deck(request, home.root() / (name + ".pptx"));
    EXPECT_TRUE(made_table) << (made_table ? "" : made_table.error());
    auto rendered = deck_render::render_deck_to_pngs(home.root() / (name + ".pptx"), home.root() / name, {}, tools);
    EXPECT_TRUE(rendered);
    if (!made_table || !rendered) return 0.0;
    auto pages = deck_render::text_layout::extract_pdf_pages(rendered->pdf, "/usr/bin/python3");
    EXPECT_TRUE(pages);
    double bottom = 0;
    if (pages)
      for (const auto& block : pages->pages.at(0).blocks)
        for (const auto& line : block.lines)
          if (line.text.find("合计") != std::string::npos) bottom = std::max(bottom, line.bbox[3]);
    return bottom;
  };
  EXPECT_GT(last_row_bottom(table_deck(engine_h, false), "t-engine"), 60 + engine_h + 2);
  EXPECT_LE(last_row_bottom(table_deck(host_h, true), "t-host"), 60 + host_h);

  // A face the host lacks is measured in the substitute it draws, and the prediction says so.
  Json absent = hl_request({hl_text("title", "Quarterly review", 60, 60, 20, 1.2, "fail", "Oxvantis Absent Sans")});
  const Json substituted = deck_render::measure_request_host_lines(absent, tools);
  EXPECT_EQ(substituted.value("basis", ""), "host_measured") << substituted.dump();
  EXPECT_NE(substituted["substitutes"].dump().find("Oxvantis Absent Sans"), std::string::npos) << substituted.dump();
}

}  // namespace
