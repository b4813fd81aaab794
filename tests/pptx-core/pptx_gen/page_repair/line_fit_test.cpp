#include "pptx_gen/page_repair/line_fit.h"

#include <gtest/gtest.h>

#include "common/text.h"
#include "pptx_gen/document.h"
#include "pptx_gen/page_repair/plan.h"
#include "pptx_gen/page_repair/repair.h"
#include "pptx_gen/page_repair/snapshot.h"
#include "pptx_gen/template/text_slots.h"
#include "pptx_gen/text_metrics.h"
#include "pptx-core/pptx_gen/pptx_test_deck.h"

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
