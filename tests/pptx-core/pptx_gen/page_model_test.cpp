/*
 * Checks the conversions behind a slide page model: slugs to enumerated kinds, fractions to
 * integer positions, one frame's coordinates to another's, and page text to labels. Each test
 * stands alone; several run a table of inputs through one function and print the input when a row
 * fails. Much of what is pinned down is the fallback, since unmatched words, NaN, zero-sized
 * frames and blank text must all give a defined result rather than an error.
 */
#include "pptx_gen/page_model.h"

#include <gtest/gtest.h>

#include <string>

using pptx_gen::PageType;

TEST(PageModel, PageTypeSlugsAndLabels) {
  // Case, outer spaces and the separator do not matter, so three spellings reach KeyMessage. A
  // space inside the word does matter: "结 束" becomes Content, the same result as for "Conclusion".
  struct Case { std::string slug; PageType::Value expected; } cases[] = {
      {" Key_Message ", PageType::KeyMessage}, {"KEY-MESSAGE", PageType::KeyMessage},
      {"keymessage", PageType::KeyMessage}, {"Conclusion", PageType::Content}, {"致谢", PageType::Closing},
      {"封面", PageType::Cover}, {"TOC", PageType::Agenda}, {"分隔", PageType::Section},
      {"visual_story", PageType::VisualStory}, {"数据", PageType::DataReport}, {"对照", PageType::Comparison},
      {"步骤", PageType::Process}, {"", PageType::Content}, {"content", PageType::Content},
      {"结 束", PageType::Content}};
  for (const auto& c : cases) EXPECT_EQ(PageType::from_slug(c.slug), c.expected) << c.slug;
  EXPECT_EQ(PageType(PageType::DataReport).as_slug(), "data-report");
  EXPECT_EQ(PageType(PageType::VisualStory).english_label(), "PRODUCT STORY");
  EXPECT_EQ(PageType(PageType::Closing).chinese_label(), "收尾");
}

TEST(PageModel, VisualSlugs) {
  using pptx_gen::Placement;
  using pptx_gen::PictureFit;
  using pptx_gen::PictureFocus;
  EXPECT_EQ(Placement::from_slug("TopRight"), Placement::TopRight);
  EXPECT_EQ(Placement::from_slug(" top_right "), Placement::TopRight);
  // An inner space is no separator, unlike the underscore above, so this slug ends as Default.
  EXPECT_EQ(Placement::from_slug("top right"), Placement::Default);
  EXPECT_EQ(Placement::from_slug("FULL"), Placement::Full);
  EXPECT_EQ(PictureFit::from_slug("COVER"), PictureFit::Cover);
  EXPECT_EQ(PictureFit::from_slug("contain"), PictureFit::Contain);
  EXPECT_EQ(PictureFit::from_slug(""), PictureFit::Contain);
  EXPECT_EQ(PictureFocus::from_slug(" Bottom").kind, PictureFocus::Bottom);
  EXPECT_EQ(PictureFocus::from_slug("middle").kind, PictureFocus::Center);

  // Each fraction is clamped to 0..1 and stored in units of 1/100000: 1.7 becomes 100000 and -0.2
  // becomes 0. Below, 0.333334 gives 33333.4, which rounds to 33333.
  auto focus = PictureFocus::from_normalized(1.7, -0.2);
  EXPECT_EQ(focus.kind, PictureFocus::Normalized);
  EXPECT_EQ(focus.x, 100000u);
  EXPECT_EQ(focus.y, 0u);
  focus = PictureFocus::from_normalized(0.333334, 0.5);
  EXPECT_EQ(focus.x, 33333u);
  EXPECT_EQ(focus.y, 50000u);
  // NaN has no place in the range and must come out as 0 before it reaches an unsigned field.
  focus = PictureFocus::from_normalized(0.000005, std::nan(""));
  EXPECT_EQ(focus.x, 1u);  // 0.5 rounds away from zero
  EXPECT_EQ(focus.y, 0u);
}

TEST(PageModel, FallbackKinds) {
  using pptx_gen::VisualFallbackKind;
  // A recognised role outranks the page type: " product-detail " on a Closing page gives
  // ProductShell, though Closing without a role gives CtaEmblem.
  struct Case { std::optional<std::string_view> role; PageType::Value page; VisualFallbackKind::Value kind; } cases[] = {
      {"Product_Hero", PageType::Section, VisualFallbackKind::ProductShell},
      {" product-detail ", PageType::Closing, VisualFallbackKind::ProductShell},
      {"SCENARIO_PROOF", PageType::Cover, VisualFallbackKind::WorkflowCanvas},
      {"benchmark-proof", PageType::Content, VisualFallbackKind::WorkflowCanvas},
      {"cta_product", PageType::Content, VisualFallbackKind::CtaEmblem},
      {std::nullopt, PageType::Cover, VisualFallbackKind::ProductShell},
      {std::nullopt, PageType::Closing, VisualFallbackKind::CtaEmblem},
      {std::nullopt, PageType::Process, VisualFallbackKind::BrandGeometry},
      {"other", PageType::Content, VisualFallbackKind::BrandGeometry}};
  for (const auto& c : cases) {
    EXPECT_EQ(VisualFallbackKind::from_style_role(c.role, c.page), c.kind) << c.role.value_or("(none)");
  }
  EXPECT_EQ(VisualFallbackKind(VisualFallbackKind::WorkflowCanvas).as_slug(), "workflow-canvas");
  EXPECT_EQ(VisualFallbackKind(VisualFallbackKind::CtaEmblem).shape_name(),
            "OXVANTIS_DECOR_FALLBACK_CTA_EMBLEM");
}

TEST(PageModel, SplitLabel) {
  using Split = std::optional<std::pair<std::string, std::string>>;
  // A full-width colon splits by itself, while an ASCII colon needs a following space, so "10:30
  // meeting" stays whole and "T 10:30: go" splits at its second colon. The full-width colon wins
  // even when ": " comes first. Both sides must have text, and the label may hold at most 8
  // characters, counted as characters and not bytes: nine are refused here, and the eight checked
  // after the loop take 24 bytes in UTF-8.
  struct Case { std::string text; Split expected; } cases[] = {
      {"目标：提升转化", std::make_pair("目标", "提升转化")},
      {"Note: see appendix", std::make_pair("Note", "see appendix")},
      {"10:30 meeting", std::nullopt},
      {"T 10:30: go", std::make_pair("T 10:30", "go")},
      {"A very long label: text", std::nullopt},
      {"：开头", std::nullopt},
      {"九个字的标签正好了：正文", std::nullopt},
      {"标签: 正文：更多", std::make_pair("标签: 正文", "更多")},
      {"Label:", std::nullopt},
      {"no colon", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(pptx_gen::split_label(c.text), c.expected) << c.text;
  EXPECT_EQ(pptx_gen::split_label("八个字的标签正好：正文"), Split(std::make_pair("八个字的标签正好", "正文")));
}

TEST(PageModel, FrameGeometry) {
  using pptx_gen::Rect;
  Rect r{1000, 2000, 3000, 4000};
  EXPECT_EQ(pptx_gen::remap_to_content_frame(std::nullopt, r), r);
  Rect half{0, 0, 5425440, 2091690};
  EXPECT_EQ(pptx_gen::remap_to_content_frame(half, pptx_gen::kBuiltInContentFrame), half);
  // Never past the frame's right or bottom edge; positions clamp inside the frame.
  Rect wide{670560 + 10850880 / 2, 1920240, 10850880, 4183380 * 2};
  // wide starts half a frame width in, so x is 0.5 * 5425440 = 2712720. Its full width would map
  // to 5425440, but only 2712720 is left before the right edge; the doubled height is likewise cut
  // to 2091690.
  EXPECT_EQ(pptx_gen::remap_to_content_frame(half, wide), (Rect{2712720, 0, 2712720, 2091690}));
  // A position left of or above the source frame clamps to the target's corner, and a size never
  // drops below 1, even when the target frame is itself empty.
  EXPECT_EQ(pptx_gen::remap_to_content_frame(half, Rect{0, 0, 0, 0}), (Rect{0, 0, 1, 1}));
  EXPECT_EQ(pptx_gen::remap_to_content_frame(Rect{5, 5, 0, 0}, r), (Rect{5, 5, 1, 1}));

  Rect frame{100, 200, 1000, 2000};
  // x is 100 + 0.25 * 1000 = 350 and y is 200 + 0.5 * 2000 = 1200; the zero height is raised to 1.
  EXPECT_EQ(pptx_gen::rect_in_frame(frame, 0.25, 0.5, 0.5, 0.0), (Rect{350, 1200, 500, 1}));
  // Halves round up here: 0.5 becomes 1 and 1.5 becomes 2. NaN counts as 0, leaving y at the
  // frame's top.
  EXPECT_EQ(pptx_gen::rect_in_frame(frame, 0.0005, std::nan(""), 0.0015, 1.0), (Rect{101, 200, 2, 2000}));
}

TEST(PageModel, ScriptAndLeadText) {
  pptx_gen::SlidePage page;
  page.title = "Quarterly review";
  EXPECT_EQ(pptx_gen::script_label(page, "中", "EN"), "EN");
  EXPECT_EQ(pptx_gen::lead_text(page), "Quarterly review");
  // A subtitle of spaces counts as absent, so the title still leads.
  page.subtitle = "  ";
  EXPECT_EQ(pptx_gen::lead_text(page), "Quarterly review");
  page.subtitle = " Growth ";
  EXPECT_EQ(pptx_gen::lead_text(page), "Growth");
  // One Chinese character in a bullet is enough to switch the label, although title and subtitle
  // are still English.
  page.bullets = {"one", "二"};
  EXPECT_EQ(pptx_gen::script_label(page, "中", "EN"), "中");
  EXPECT_EQ(pptx_gen::lead_text(pptx_gen::SlidePage{}), std::nullopt);
  EXPECT_EQ(pptx_gen::leading_space_count("   x "), (std::pair<std::size_t, bool>{3, true}));
  // Only spaces count as indentation; a tab ends the count at 0.
  EXPECT_EQ(pptx_gen::leading_space_count("\tx"), (std::pair<std::size_t, bool>{0, false}));
}
