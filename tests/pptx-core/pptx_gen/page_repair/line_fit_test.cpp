#include "pptx_gen/page_repair/line_fit.h"

#include <gtest/gtest.h>

#include "common/text.h"
#include "pptx_gen/document.h"
#include "pptx_gen/engine/create_deck.h"
#include "pptx_gen/page_ir/text_fit.h"
#include "pptx_gen/template/readers.h"
#include "pptx_gen/page_repair/plan.h"
#include "pptx_gen/page_repair/repair.h"
#include "pptx_gen/page_repair/snapshot.h"
#include "pptx_gen/template/text_slots.h"
#include "pptx_gen/text_metrics.h"
#include "pptx-core/pptx_gen/pptx_test_deck.h"
#include "support/temp_home.h"

namespace {

using oxv::Json;
using namespace pptx_gen::page_repair;

std::string lf_box(const std::string& name, double w, double h, const std::vector<std::string>& lines) {
  return pptx_test::measured_text_box(2, name, 36, 36, w, h, lines);
}

std::string lf_slide(const std::string& content) { return pptx_test::slide_with(content); }

// The audit's record of the box: the host drew each line `widening` times as wide as the engine's estimate.
Json lf_mismatch(const std::string& name, double w, double h, const std::vector<std::string>& shown, double widening,
                 double size = 30) {
  Json rendered = Json::array();
  for (std::size_t i = 0; i < shown.size(); ++i) {
    double estimate = 0;
    for (char32_t c : oxv::text::to_chars32(shown[i])) estimate += pptx_gen::estimate_char_width(c, true, size);
    rendered.push_back(Json{{"line_number", i + 1}, {"text", shown[i]}, {"width", estimate * widening}, {"font_size", size}});
  }
  return Json{{"page", 1},           {"replacement_key", "@shape:2/p:1"}, {"shape_name", name},
              {"bounds", {36, 36, 36 + w, 36 + h}}, {"rendered_lines", std::move(rendered)}};
}

double lf_estimate(const std::string& line, double size) {
  double width = 0;
  for (char32_t c : oxv::text::to_chars32(line)) width += pptx_gen::estimate_char_width(c, true, size);
  return width;
}

TEST(LineFit, BreaksAgainForTheHostWidthAndShrinksWithinTheRole) {
  const std::vector<std::string> title = {"Regional Operating Model Redesign", "Drives Margin Expansion"};
  struct Case {
    std::string name, shape;
    double w, h, widening;
    std::optional<double> size;  // none: refused
    std::size_t lines = 0;
  } cases[] = {
      // Two lines of 30 pt fill the title box: a 25 % wider face needs a smaller size to stay on two lines.
      {"title shrinks", "OXVANTIS_TITLE", 575, 78, 1.25, 25.5, 2},
      // A body box with room below takes a third line at the same size.
      {"body breaks again", "OXVANTIS_BODY", 575, 140, 1.25, 30.0, 3},
      // No size of the title's range fits a face three times as wide.
      {"beyond the role", "OXVANTIS_TITLE", 575, 78, 3.0, std::nullopt},
  };
  for (const auto& c : cases) {
    const std::string other = R"(<p:sp><p:nvSpPr><p:cNvPr id="9" name="Rule"/><p:cNvSpPr/><p:nvPr/></p:nvSpPr><p:spPr/></p:sp>)";
    const std::string slide = lf_slide(lf_box(c.shape, c.w, c.h, title) + other);
    auto fit = fit_rendered_lines(slide, lf_mismatch(c.shape, c.w, c.h, {"Regional Operating Model", "Redesign", "Drives Margin Expansion"}, c.widening));
    ASSERT_TRUE(fit) << c.name << ": " << fit.error();
    if (!c.size) {
      EXPECT_FALSE(fit->fitted) << c.name;
      EXPECT_NE(fit->reason.find("最小字号 20 pt"), std::string::npos) << fit->reason;
      continue;
    }
    ASSERT_TRUE(fit->fitted) << c.name << ": " << fit->reason;
    EXPECT_NEAR(fit->widening, c.widening, 1e-9) << c.name;
    EXPECT_DOUBLE_EQ(fit->font_size, *c.size) << c.name;
    ASSERT_EQ(fit->lines.size(), c.lines) << c.name;
    // Each line, as wide as the host draws it and with the margin, fits the box less its insets.
    for (const auto& line : fit->lines)
      EXPECT_LE(lf_estimate(line, fit->font_size) * c.widening * kLineFitMargin, c.w - 14.4 + 1e-6) << c.name << ": " << line;
    // The words are the same, the lines are written as measured, the rest of the slide is untouched.
    auto slots = pptx_gen::tmpl::collect_text_slots(fit->slide);
    ASSERT_TRUE(slots);
    ASSERT_EQ(slots->size(), 1u);
    EXPECT_EQ((*slots)[0].explicit_line_breaks, c.lines - 1) << c.name;
    std::string words;
    for (const auto& line : fit->lines) words += (words.empty() ? "" : " ") + line;
    EXPECT_EQ(words, "Regional Operating Model Redesign Drives Margin Expansion") << c.name;
    EXPECT_EQ((*slots)[0].runs[0].size, uint32_t(std::lround(*c.size * 100))) << c.name;
    EXPECT_NE(fit->slide.find("<a:latin typeface=\"Helvetica Neue\"/>"), std::string::npos);
    EXPECT_NE(fit->slide.find(other), std::string::npos);
    EXPECT_TRUE(fit->slide.starts_with(slide.substr(0, slide.find("<a:r>")))) << c.name;
  }
}

TEST(LineFit, MarkedPageRepairFitsTheBoxesItsReviewSaw) {
  auto document = pptx_gen::PptxDocument::from_bytes(pptx_test::deck_bytes({"One", "Two"})).value();
  const std::vector<std::string> title = {"Regional Operating Model Redesign", "Drives Margin Expansion"};
  ASSERT_TRUE(document.replace_slide_xml(1, lf_slide(lf_box("OXVANTIS_TITLE", 575, 78, title))));
  const std::string deck_sha(64, 'a');
  const Json mismatch = lf_mismatch("OXVANTIS_TITLE", 575, 78, {"Regional Operating Model", "Redesign", "Drives Margin Expansion"}, 1.25);
  auto record = [&](std::size_t i, std::string status, Json extra) {
    Json r{{"page", i + 1}, {"edit_index", i}, {"page_xml_sha256", sha256_hex(document.slide_xml(i).value_or(""))},
           {"qa_status", std::move(status)}};
    for (auto it = extra.begin(); it != extra.end(); ++it) r[it.key()] = it.value();
    return r;
  };
  struct Case {
    std::string name, revision;
    bool fitted;
  } cases[] = {{"seen on these bytes", deck_sha, true}, {"seen on other bytes", std::string(64, 'b'), false}};
  for (const auto& c : cases) {
    auto working = document;
    const Json state{{"schema", "oxvantis.ppt_run_state.v1"},
                     {"qa_accepted", false},
                     {"next_step", "ppt_edit"},
                     {"artifacts", {{"pptx_sha256", deck_sha}}},
                     {"pages", {record(0, "passed", Json::object()),
                                record(1, "failed", {{"rendered_line_mismatches", Json::array({mismatch})},
                                                     {"rendered_line_revision", c.revision}})}}};
    auto plan = plan_page_repair(state);
    ASSERT_TRUE(plan) << plan.error();
    EXPECT_EQ((*plan)["pages"][0]["line_fit_repair_available"], c.fitted) << c.name;
    auto result = repair_placeholder_pages(working, state, Json::object());
    ASSERT_TRUE(result) << c.name << ": " << result.error();
    EXPECT_EQ(working.slide_xml(0), document.slide_xml(0)) << c.name;
    if (!c.fitted) {
      EXPECT_EQ(working.slide_xml(1), document.slide_xml(1)) << c.name;
      EXPECT_EQ((*result)["repaired"], Json::array()) << c.name;
      continue;
    }
    ASSERT_EQ((*result)["repaired"].size(), 1u) << c.name;
    const Json& fitted = (*result)["repaired"][0]["fitted_boxes"];
    ASSERT_EQ(fitted.size(), 1u);
    EXPECT_EQ(fitted[0]["replacement_key"], "@shape:2/p:1");
    EXPECT_EQ(fitted[0]["font_size"], 25.5);
    EXPECT_NE(working.slide_xml(1), document.slide_xml(1));
    EXPECT_NE(std::string(*working.slide_xml(1)).find("sz=\"2550\""), std::string::npos);
  }
}

TEST(LineFit, ParagraphsAreTheSourcesOrTheListItems) {
  const std::string bullets = "• Shippers book\ncapacity early\n• Carriers\n• Brokers match\nloads";
  struct Case {
    std::string name, written;
    LineFitSource source;
    std::string paragraphs;
  } cases[] = {
      {"wrapped title joins", "Regional Operating Model\nRedesign", {}, "Regional Operating Model Redesign"},
      {"bullets stay apart", bullets, {}, "• Shippers book capacity early\n• Carriers\n• Brokers match loads"},
      {"dashes and numbers", "- one\ntwo\n1. three\n2) four\n3.5 m tons\n① five", {},
       "- one two\n1. three\n2) four 3.5 m tons\n① five"},
      {"East Asian lines join without a space", "收入增长\n成本下降\n\n客户满意", {}, "收入增长成本下降\n\n客户满意"},
      // The source's line feeds are the paragraphs, whatever the lines start with.
      {"source paragraphs", "Plan the\nroute\nShip it", {"Plan the route\nShip it", "body"}, "Plan the route\nShip it"},
      // A source with other words is not the box's: the written lines decide.
      {"stale source", bullets, {"• Shippers\n• Carriers", "body"}, "• Shippers book capacity early\n• Carriers\n• Brokers match loads"},
  };
  for (const auto& c : cases) EXPECT_EQ(paragraph_text(c.written, c.source), c.paragraphs) << c.name;
}

// Five bullets written one line each in a body box; the host draws them wider: each bullet is broken
// again on its own and the breaks between bullets stay.
TEST(LineFit, BulletsStaySeparateLines) {
  const std::vector<std::string> bullets = {"• Shippers book capacity weeks ahead", "• Carriers confirm within one day",
                                            "• Brokers match spare loads", "• Ports publish berth windows",
                                            "• Customers track every container"};
  const double w = 440, h = 330, size = 20;
  std::string source;
  for (const auto& b : bullets) source += (source.empty() ? "" : "\n") + b;
  for (const LineFitSource& given : {LineFitSource{}, LineFitSource{source, "body"}}) {
    SCOPED_TRACE(given.text.empty() ? "no source" : "page IR source");
    const std::string slide = lf_slide(pptx_test::measured_text_box(2, "OXVANTIS_PAGEIR_body", 36, 36, w, h, bullets, 2000));
    auto fit = fit_rendered_lines(slide, lf_mismatch("OXVANTIS_PAGEIR_body", w, h, bullets, 1.3, size), given);
    ASSERT_TRUE(fit) << fit.error();
    // Every bullet opens a line of its own and every line belongs to one bullet, in order.
    std::vector<std::string> items;
    for (const auto& line : fit->lines) {
      if (line.starts_with("•")) items.push_back(line);
      else if (!items.empty()) items.back() += " " + line;
    }
    EXPECT_EQ(items, bullets);
    EXPECT_GT(fit->lines.size(), bullets.size()) << "a face 30 % wider wraps some bullets";
    for (const auto& line : fit->lines)
      EXPECT_LE(lf_estimate(line, fit->font_size) * 1.3 * kLineFitMargin, w - 14.4 + 1e-6) << line;
    auto slots = pptx_gen::tmpl::collect_text_slots(fit->slide);
    ASSERT_TRUE(slots);
    ASSERT_EQ(slots->size(), 1u);
    EXPECT_EQ((*slots)[0].explicit_line_breaks, fit->lines.size() - 1);
  }
}

}  // namespace

// --- Boxes the host draws taller than the engine's line height ---------------------------------------

// What this machine's LibreOffice measured of a 15.5 pt Arial (Liberation Sans) body written as five
// lines at 1.2 line spacing, per point of the size: the first line's top below the box's top (inside its
// inset), the line pitch, one line's height. The engine estimates a pitch of 1.2.
constexpr double kHostTop = 5.1498 / 15.506, kHostPitch = 22.3090 / 15.506, kHostLine = 17.3231 / 15.506;

const std::vector<std::string> kDenseLines = {
    "Revenue grew 18% on East region demand", "Costs fell 6% as purchasing consolidated",
    "Customer satisfaction reached 92 points", "New products drove a third of revenue",
    "Next: expand the South delivery centre",  "Margins held at 31% through the year",
    "Pricing review with the top twenty accounts"};

Json lf_dense_text(const std::string& id, const std::vector<std::string>& lines, double y, double h,
                   const std::string& role = "body", double size = 15.5) {
  std::string text;
  for (const auto& line : lines) text += (text.empty() ? "" : "\n") + line;
  return {{"id", id}, {"kind", "text"}, {"overflow", "fail"}, {"bounds", {{"x", 60}, {"y", y}, {"w", 800}, {"h", h}}},
          {"text", text}, {"style", {{"role", role}, {"font_size", size}, {"color", "#1F2937"}}}};
}

// The audit's record of the body box at (60, 130) of height `h`, drawn as LibreOffice drew it: each line
// as wide as the engine estimates it (the face is no wider), stacked at the host's pitch.
Json lf_host_mismatch(const std::vector<std::string>& lines, double h, double size = 15.5) {
  const double x0 = 60 + 7.2, y0 = 130 + 3.6, x1 = 60 + 800 - 7.2, y1 = 130 + h - 3.6;
  Json rendered = Json::array();
  double bottom = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const double top = y0 + kHostTop * size + double(i) * kHostPitch * size;
    double width = 0;
    for (char32_t c : oxv::text::to_chars32(lines[i])) width += pptx_gen::estimate_char_width(c, false, size);
    bottom = top + kHostLine * size;
    rendered.push_back(Json{{"line_number", i + 1}, {"text", lines[i]}, {"bounds", {x0, top, x0 + width, bottom}},
                            {"width", width}, {"font_size", size}, {"fonts", {"LiberationSans"}}});
  }
  return Json{{"page", 1}, {"replacement_key", "@shape:3/p:1"}, {"shape_id", "3"}, {"shape_name", "OXVANTIS_PAGEIR_body"},
              {"kind", "text_outside_box"}, {"bounds", {x0, y0, x1, y1}}, {"unit", "pdf_pt"}, {"box_width", x1 - x0},
              {"font_size", size}, {"written_lines", lines}, {"written_line_count", lines.size()},
              {"rendered_lines", std::move(rendered)}, {"rendered_line_count", lines.size()}, {"outside_box", true},
              {"overflow", bottom - y1}};
}

// A page IR request of one page: a title and the dense body; `below` adds a caption right under the body.
Json lf_dense_request(const std::vector<std::string>& lines, double h, bool below, double size = 15.5) {
  Json elements = Json::array({lf_dense_text("title", {"Quarterly Results"}, 36, 60, "title", 28),
                               lf_dense_text("body", lines, 130, h, "body", size)});
  if (below) elements.push_back(lf_dense_text("note", {"Source: management accounts"}, 130 + h + 4, 30, "caption", 12));
  return Json{{"qa_policy", "best_effort"}, {"save_path", "deck.pptx"}, {"outline", {{{"title", "Quarterly Results"}}}},
              {"page_ir", {{"schema", "oxvantis.page_ir.v1"}, {"pages", {{{"elements", elements}}}}}}};
}

// The deck the engine writes from the request.
pptx_gen::PptxDocument lf_dense_deck(const oxv::testing::TempHome& home, const Json& request) {
  const std::filesystem::path path = home.root() / "deck.pptx";
  auto made = pptx_gen::engine::create_deck(request, path);
  EXPECT_TRUE(made) << made.error();
  auto document = pptx_gen::PptxDocument::open(path);
  EXPECT_TRUE(document) << document.error();
  return document ? std::move(*document) : pptx_gen::PptxDocument{};
}

// The box's height and the host's predicted bottom of its lines after the fit, in points from the box's
// top inset, with the measures above.
struct LfAfter {
  double size = 0, frame_h = 0, host_bottom = 0;
  std::size_t lines = 0;
};
LfAfter lf_after(const std::string& slide) {
  LfAfter out;
  auto slots = pptx_gen::tmpl::collect_text_slots(slide);
  EXPECT_TRUE(slots);
  for (const auto& slot : *slots) {
    if (slot.shape_name != std::optional<std::string>("OXVANTIS_PAGEIR_body")) continue;
    out.size = *slot.runs.front().size / 100.0;
    out.lines = slot.explicit_line_breaks + 1;
    const std::string_view element = std::string_view(slide).substr(slot.element_start, slot.element_end - slot.element_start);
    const std::size_t at = element.find(" cy=\"") + 5;
    out.frame_h = std::stod(std::string(element.substr(at, element.find('"', at) - at))) / 12700.0;
  }
  out.host_bottom = kHostTop * out.size + double(out.lines - 1) * kHostPitch * out.size + kHostLine * out.size;
  return out;
}

// The box height in which the engine fits `lines` lines at `size`, with half a point to spare.
double lf_engine_height(std::size_t lines, double size) { return double(lines) * 1.2 * size + 7.2 + 0.5; }

// Five lines the engine fits into the box at 15.5 pt; LibreOffice lays them 20 % taller and the last
// one leaves the box. A fit on widths alone keeps them as they are (each line is as wide as estimated);
// with the host's pitch the repair grows the box into the free space below at the same size, or, with
// a caption right under it, shrinks the text within the body's range. Seven lines at 13 pt with the
// caption under them fit at no size of the range: the answer says so and how tall the box would be.
TEST(LineFit, HostLinePitchDecidesTheFit) {
  const std::vector<std::string> five(kDenseLines.begin(), kDenseLines.begin() + 5);
  struct Case {
    std::string name;
    std::vector<std::string> lines;
    double written_size;
    bool below;
    bool fitted, grown;
    double size;
  } cases[] = {
      {"free space below: the box grows", five, 15.5, false, true, true, 15.5},
      {"a caption below: the text shrinks", five, 15.5, true, true, false, 12.5},
      {"seven lines near the smallest size and a caption below: no fit", kDenseLines, 13, true, false, false, 13},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    oxv::testing::TempHome home;
    const double h = lf_engine_height(c.lines.size(), c.written_size);
    const auto document = lf_dense_deck(home, lf_dense_request(c.lines, h, c.below, c.written_size));
    const std::string slide(document.slide_xml(0).value_or(""));
    ASSERT_FALSE(slide.empty());
    // The engine's own measure fits the lines in the box: it is only the host's pitch that does not.
    std::string written;
    for (const auto& l : c.lines) written += (written.empty() ? "" : "\n") + l;
    const auto measured = pptx_gen::page_ir::measure_text_box(written, pptx_gen::TextRole::Body, false, "Arial", "PingFang SC", c.written_size, 1.2, 800);
    ASSERT_EQ(measured.lines, c.lines.size());
    ASSERT_TRUE(pptx_gen::page_ir::text_box_fits(measured, 8, h));
    const Json mismatch = lf_host_mismatch(c.lines, h, c.written_size);
    const LfAfter before = lf_after(slide);
    ASSERT_GT(before.host_bottom, h - 7.2) << "the host's lines leave the box";

    // The source the repair passes for a page IR box: its element's text, each written line a paragraph.
    std::string text;
    for (const auto& l : c.lines) text += (text.empty() ? "" : "\n") + l;
    auto fit = fit_rendered_lines(slide, mismatch, {text, "body"}, LineFitCanvas{12192000, 6858000});
    ASSERT_TRUE(fit) << fit.error();
    EXPECT_NEAR(fit->pitch_factor, kHostPitch / 1.2, 1e-3);
    EXPECT_EQ(fit->fitted, c.fitted) << fit->reason;
    if (!c.fitted) {
      EXPECT_TRUE(fit->slide.empty());
      EXPECT_NE(fit->reason.find("最小字号 12 pt"), std::string::npos) << fit->reason;
      EXPECT_NE(fit->reason.find("OXVANTIS_PAGEIR_note"), std::string::npos) << fit->reason;
      EXPECT_GT(fit->needed_box_height, h) << fit->reason;
      EXPECT_NEAR(fit->free_below, 4, 0.01);
      continue;
    }
    ASSERT_NE(fit->slide, slide);
    EXPECT_EQ(fit->box_grown, c.grown);
    EXPECT_DOUBLE_EQ(fit->font_size, c.size);
    // The host's lines, as measured, end inside the box the repair wrote, and the words are the same.
    const LfAfter after = lf_after(fit->slide);
    EXPECT_DOUBLE_EQ(after.size, c.size);
    EXPECT_EQ(after.lines, c.lines.size());
    EXPECT_LE(after.host_bottom, after.frame_h - 7.2) << fit->slide;
    EXPECT_NEAR(fit->host_height, after.host_bottom, 0.05);
    EXPECT_EQ(fit->lines, c.lines);
    if (c.grown) {
      EXPECT_GT(after.frame_h, h);
      EXPECT_LE(130 + after.frame_h, 540 * kLineFitFooterTop);
    } else {
      EXPECT_NEAR(after.frame_h, h, 0.01);
    }
    // Only the body's height and its runs changed: the title, the caption and the body's place stay.
    const auto shapes_before = pptx_gen::tmpl::shape_elements(slide), shapes_after = pptx_gen::tmpl::shape_elements(fit->slide);
    ASSERT_EQ(shapes_before.size(), shapes_after.size());
    for (std::size_t i = 0; i < shapes_before.size(); ++i) {
      const auto was = pptx_gen::tmpl::shape_frame(shapes_before[i].of(slide)), is = pptx_gen::tmpl::shape_frame(shapes_after[i].of(fit->slide));
      ASSERT_TRUE(was && is);
      EXPECT_EQ(is->x, was->x);
      EXPECT_EQ(is->y, was->y);
      EXPECT_EQ(is->cx, was->cx);
      if (pptx_gen::tmpl::shape_name(shapes_before[i].of(slide)) != "OXVANTIS_PAGEIR_body") {
        EXPECT_EQ(is->cy, was->cy);
        EXPECT_EQ(shapes_after[i].of(fit->slide), shapes_before[i].of(slide));
      }
    }
  }
}

// Through the marked-page repair: a page whose box cannot fit is answered with the box, why, and the
// next measure (a page drawn from page IR may be drawn again with a taller box), and the deck is left
// as it was; the same box on a page that has other boxes to fit is reported beside the fitted ones.
TEST(LineFit, MarkedPageRepairNamesTheNextMeasure) {
  oxv::testing::TempHome home;
  const double h = lf_engine_height(7, 13);
  const Json request = lf_dense_request(kDenseLines, h, true, 13);
  auto document = lf_dense_deck(home, request);
  const std::string deck_sha(64, 'c');
  auto state_for = [&](const pptx_gen::PptxDocument& deck, Json mismatches, bool page_ir) {
    Json record{{"page", 1}, {"edit_index", 0}, {"page_xml_sha256", sha256_hex(deck.slide_xml(0).value_or(""))},
                {"qa_status", "failed"}, {"native_page_ir", page_ir}, {"rendered_line_mismatches", std::move(mismatches)},
                {"rendered_line_revision", deck_sha}};
    if (page_ir) record["page_ir_hash"] = std::string(64, 'd');
    return Json{{"schema", "oxvantis.ppt_run_state.v1"}, {"qa_accepted", false}, {"next_step", "ppt_edit"},
                {"artifacts", {{"pptx_sha256", deck_sha}}}, {"pages", Json::array({record})}};
  };
  const Json unfit = lf_host_mismatch(kDenseLines, h, 13);
  struct Case {
    std::string name;
    bool page_ir;
    bool rebuild_named;
  } cases[] = {{"page drawn from page IR", true, true}, {"page without page IR", false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto working = document;
    auto result = repair_placeholder_pages(working, state_for(document, Json::array({unfit}), c.page_ir), request);
    ASSERT_FALSE(result) << result->dump();
    const std::string& said = result.error();
    EXPECT_TRUE(said.starts_with("page_repair_no_fit: 文件保持不变。")) << said;
    EXPECT_NE(said.find("第 1 页 OXVANTIS_PAGEIR_body"), std::string::npos) << said;
    EXPECT_NE(said.find("最小字号 12 pt"), std::string::npos) << said;
    EXPECT_NE(said.find("删减该框文字，或把内容拆成两页"), std::string::npos) << said;
    EXPECT_NE(said.find("不要再次调用 repair_marked_pages"), std::string::npos) << said;
    EXPECT_EQ(said.find("文本框加高到至少") != std::string::npos, c.rebuild_named) << said;
    EXPECT_EQ(said.find("rebuild_marked_pages") != std::string::npos, c.rebuild_named) << said;
    EXPECT_EQ(working.slide_xml(0), document.slide_xml(0));
  }

  // Two pages of the same body: the host's lines on the first fit once its box grows; on the second,
  // with the caption under it, a host that laid them out twice as tall leaves no size of the range. The
  // first page is repaired and the second box is named under "unfitted", the page left as it was.
  const double h5 = lf_engine_height(5, 15.5);
  const std::vector<std::string> five(kDenseLines.begin(), kDenseLines.begin() + 5);
  Json two = lf_dense_request(five, h5, false);
  two["outline"].push_back(two["outline"][0]);
  two["page_ir"]["pages"].push_back(lf_dense_request(five, h5, true)["page_ir"]["pages"][0]);
  oxv::testing::TempHome other;
  auto pair = lf_dense_deck(other, two);
  Json taller = lf_host_mismatch(five, h5);
  for (std::size_t i = 0; i < five.size(); ++i) {
    Json& bounds = taller["rendered_lines"][i]["bounds"];
    const double top = 133.6 + kHostTop * 15.5 + double(i) * 2 * kHostPitch * 15.5;
    bounds = {bounds[0], top, bounds[2], top + kHostLine * 15.5};
  }
  Json state = state_for(pair, Json::array({lf_host_mismatch(five, h5)}), true);
  Json second = state["pages"][0];
  second["page"] = 2;
  second["edit_index"] = 1;
  second["page_xml_sha256"] = sha256_hex(pair.slide_xml(1).value_or(""));
  second["rendered_line_mismatches"] = Json::array({taller});
  state["pages"].push_back(second);
  auto working = pair;
  auto result = repair_placeholder_pages(working, state, two);
  ASSERT_TRUE(result) << result.error();
  ASSERT_EQ((*result)["repaired"].size(), 1u) << result->dump();
  EXPECT_EQ((*result)["repaired"][0]["page"], 1);
  EXPECT_EQ((*result)["repaired"][0]["fitted_boxes"][0]["box_grown"], true);
  EXPECT_EQ((*result)["skipped"], Json::array({Json{{"page", 2}, {"reason", "超出的文本框在该角色字号范围和可用空间内排不下，见 unfitted"}}}));
  ASSERT_EQ((*result)["unfitted"].size(), 1u) << result->dump();
  const Json& left = (*result)["unfitted"][0];
  EXPECT_EQ(left["page"], 2);
  EXPECT_EQ(left["replacement_key"], "@shape:3/p:1");
  EXPECT_EQ(left["next_measures"], Json::array({"rebuild_with_taller_box", "fewer_words", "split_page"}));
  EXPECT_GT(left["needed_box_height"].get<double>(), h5);
  EXPECT_NE(left["message"].get<std::string>().find("OXVANTIS_PAGEIR_note"), std::string::npos) << left["message"];
  EXPECT_NE(working.slide_xml(0), pair.slide_xml(0));
  EXPECT_EQ(working.slide_xml(1), pair.slide_xml(1));
}
