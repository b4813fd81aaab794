/*
 * Checks how the text and shapes around a slide's body are sized, placed and written as slide XML:
 * title, subtitle, bullets, numbered cards, icons, caption and footer. Some tests check
 * measurements alone, while others render into a string and compare it with one assembled from the
 * lower-level shape writers. The renderers append to that string, and those that take the shape id
 * by reference advance it by one for each shape written, so a string must be cleared before it is
 * reused. Frames are in EMU on a 12192000 by 6858000 slide, 12700 to the point, while title bands
 * are fractions of the slide height.
 */
#include "pptx_gen/title_block.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>

#include "pptx_gen/icon.h"
#include "pptx_gen/shape.h"

namespace {

// Starts from the default preset and replaces the four face names with made-up ones, so an
// expected string shows whether the heading or the body pair was used. Colours and the subtitle
// size stay those of the preset.
pptx_gen::Theme title_block_theme(uint32_t title_size = 4000) {
  pptx_gen::Theme theme = pptx_gen::Theme::preset("");
  theme.heading_latin = "Heading";
  theme.heading_ea = "HeadingEA";
  theme.body_latin = "Body";
  theme.body_ea = "BodyEA";
  theme.title_size = title_size;
  return theme;
}

// Shared by the tests as a constant. A test that needs another title size calls the function
// again, and a master takes its own copy.
const pptx_gen::Theme kTitleBlockFaces = title_block_theme();

}  // namespace

TEST(TitleBlock, ShortTitleKeepsThemeSize) {
  auto band = pptx_gen::fit_title("Quarterly Review", kTitleBlockFaces);
  EXPECT_EQ(band.size, 4000u);
  // One line of 40 pt × 1.16 is under the band's 0.11 floor.
  EXPECT_DOUBLE_EQ(band.band_height, 0.11);
  // At 60 pt the line is 69.6 pt high, and 69.6 / 540 + 0.005 is about 0.134, above the floor, so
  // here the formula shows. At 40 pt the same sum gives about 0.091 and the floor wins.
  EXPECT_NEAR(pptx_gen::fit_title("Quarterly Review", title_block_theme(6000)).band_height,
              60.0 * 1.16 / 540.0 + 0.005, 1e-12);
  // The offset 0.082 is the title's top at 0.07 of the slide height plus a gap of 0.012. With a
  // band of 0.11 the divider falls at 0.192, or 1316736 EMU, the value the header test below
  // expects.
  EXPECT_NEAR(band.divider_top, band.band_height + 0.082, 1e-12);
  EXPECT_NEAR(band.subtitle_top, band.divider_top + 0.012, 1e-12);
  auto layout = pptx_gen::measure_slide_text("Quarterly Review", 4000, pptx_gen::TextRole::Title, true, 0.87,
                                             1.16, kTitleBlockFaces);
  // 0.87 of the 960 pt slide width is 835.2 pt. The 14.4 pt taken off are the left and right text
  // insets of 91440 EMU, 7.2 pt each.
  EXPECT_DOUBLE_EQ(layout.max_width_pt, 835.2 - 14.4);
  EXPECT_EQ(pptx_gen::join_lines(layout), "Quarterly Review");
}

TEST(TitleBlock, LongTitlesShrinkButNotBelowTheMinimum) {
  std::string long_title;
  for (int i = 0; i < 40; ++i) long_title += "growth ";
  auto band = pptx_gen::fit_title(long_title, kTitleBlockFaces);
  // The title asks for 40 pt, but text this long must come down to 28 pt or less, and it stops at
  // 18 pt even if it still needs more than two lines.
  EXPECT_LE(band.size, 2800u);
  EXPECT_GE(band.size, 1800u);
  // Still more than two lines: the band counts two.
  auto layout = pptx_gen::measure_slide_text(long_title, band.size, pptx_gen::TextRole::Title, true, 0.87,
                                             1.16, kTitleBlockFaces);
  EXPECT_GT(layout.lines.size(), 2u);
  // The floor is needed in the expectation because the size may land anywhere in the range: two
  // lines at 28 pt give about 0.125, but at 18 pt only about 0.082.
  EXPECT_NEAR(band.band_height, std::max(2 * layout.line_height_pt / 540.0 + 0.005, 0.11), 1e-12);

  std::string word(200, 'm');  // one unbreakable word far wider than 820.8 pt
  auto shrunk = pptx_gen::shrink_font_to_width(word, 2800, 1800, pptx_gen::TextRole::Title, 0.87, 1.16,
                                               kTitleBlockFaces, true);
  // The minimum is returned although the word still does not fit: at 18 pt each of the 200 letters
  // would have to be narrower than 0.23 em. A caller cannot take the result as proof that the text
  // fits.
  EXPECT_EQ(shrunk.size, 1800u);
}

TEST(TitleBlock, FittedBullets) {
  // Never grows text that fits.
  pptx_gen::Rect frame{0, 0, 5000000, 3000000};
  auto fitted = pptx_gen::fit_bullets({"short", "两行"}, frame, 1000, kTitleBlockFaces);
  EXPECT_EQ(fitted.size, 1000u);
  EXPECT_EQ(fitted.texts, (std::vector<std::string>{"short", "两行"}));
  // One unbreakable word 1.25 times the usable width at 16 pt: 16 × 0.52 × 10 = 83.2 pt over 66.56 pt.
  pptx_gen::Rect narrow{0, 0, 1378712, 3000000};
  fitted = pptx_gen::fit_bullets({"aaaaaaaaaa"}, narrow, 1600, kTitleBlockFaces);
  // Dividing 1600 by 1.25 gives 1280, where the word would fill the width exactly. The expected
  // size is 5 percent lower, 1216, at which the word takes about 63.2 pt of the 66.56 pt.
  EXPECT_EQ(fitted.size, 1216u);
}

TEST(TitleBlock, BodyFrameBelowTheTitle) {
  pptx_gen::SlidePage page;
  page.title = "Plan";
  pptx_gen::Rect f{100, 1000000, 9000000, 4000000};
  pptx_gen::Master master;
  master.theme = kTitleBlockFaces;
  // Without a content frame there is no template area to give out, so the result is an empty
  // optional.
  EXPECT_FALSE(pptx_gen::body_frame_for_page(master, page));
  master.content_frame = f;
  master.title_placeholder = pptx_gen::Placeholder{};
  EXPECT_EQ(pptx_gen::body_frame_for_page(master, page), f);
  page.subtitle = "Why now";
  // The subtitle takes 514350 EMU, 0.075 of the slide height, from the top of the frame. The
  // height shrinks by the same amount, so the bottom edge stays at 5000000.
  EXPECT_EQ(pptx_gen::body_frame_for_page(master, page), (pptx_gen::Rect{100, 1514350, 9000000, 3485650}));
  master.body_placeholder = pptx_gen::Placeholder{};
  // With a body placeholder the subtitle has a place of its own, so the frame comes back whole
  // although the page still has a subtitle.
  EXPECT_EQ(pptx_gen::body_frame_for_page(master, page), f);
  master.title_placeholder.reset();
  master.body_placeholder.reset();
  double b = pptx_gen::fit_title("Plan", kTitleBlockFaces).band_height;
  // The space for a drawn title and subtitle is capped at a third of the frame, which leaves the
  // body at least two thirds. The cap applies here: (0.11 + 0.087) × 6858000 is 1351026, more than
  // 4000000 / 3 = 1333333.
  int64_t d = std::min<int64_t>(4000000 / 3, static_cast<int64_t>((b + 0.02 + 0.067) * 6858000));
  EXPECT_EQ(pptx_gen::body_frame_for_page(master, page), (pptx_gen::Rect{100, 1000000 + d, 9000000, 4000000 - d}));
}

TEST(TitleBlock, CardGrid) {
  pptx_gen::Rect frame{1000, 2000, 4000, 3000};
  auto cells = pptx_gen::card_grid_cells(7, frame, 4);
  ASSERT_EQ(cells.size(), 7u);
  EXPECT_EQ(cells[4].index, "05");
  // Seven items in four columns need two rows, so a cell is 1000 by 1500. The fifth item opens the
  // second row, at the left edge and at y = 2000 + 1500.
  EXPECT_EQ(cells[4].cell, (pptx_gen::Rect{1000, 3500, 1000, 1500}));
  EXPECT_EQ(cells[6].cell, (pptx_gen::Rect{3000, 3500, 1000, 1500}));
  EXPECT_TRUE(pptx_gen::card_grid_cells(0, frame, 4).empty());
  // The column count is a maximum: two items get two columns of 2000 and the full height, not two
  // of four narrow columns.
  EXPECT_EQ(pptx_gen::card_grid_cells(2, frame, 4)[1].cell, (pptx_gen::Rect{3000, 2000, 2000, 3000}));
}

namespace {

// Sets the theme alone. With no content frame and no placeholders the renderers use the built-in
// layout, and a test adds template parts as it needs them.
pptx_gen::Master title_block_master() {
  pptx_gen::Master master;
  master.theme = kTitleBlockFaces;
  return master;
}

}  // namespace

TEST(TitleBlock, HeaderBlockOnBuiltInFrame) {
  namespace pg = pptx_gen;
  const pg::Master master = title_block_master();
  const pg::Theme& t = master.theme;
  pg::SlidePage page;
  page.title = "Quarterly Review";
  page.subtitle = "Why now";
  page.page_type = pg::PageType::Content;
  std::string out;
  uint32_t id = 2;
  pg::render_title_block(out, id, page, master);
  // Five shapes are written with the ids 2 to 6, and id is left at the next free one, so the
  // caller can go on numbering from it.
  EXPECT_EQ(id, 7u);
  const pg::TitleBand band = pg::fit_title(page.title, t);
  const std::string expected =
      pg::kicker_bar(2, 670560, 342900, 548640, t.primary) +
      pg::text_box_with_font(3, "OXVANTIS_HEADER_INTENT", {1365504, 219456, 4389120, 164592},
                             page.page_type.english_label(), 950, true, t.primary, "Body", "BodyEA",
                             pg::TextAlign::Left) +
      pg::text_box_with_font(4, "OXVANTIS_TITLE", {670560, 480060, 10607040, 754380}, "Quarterly Review",
                             band.size, true, t.title, "Heading", "HeadingEA", pg::TextAlign::Left) +
      pg::title_divider(5, 670560, 1316736, 10607040, t.faint) +
      pg::text_box_with_font(6, "OXVANTIS_SUBTITLE", {670560, 1399032, 10607040, 377190}, "Why now",
                             t.subtitle_size, false, t.subtitle, "Body", "BodyEA", pg::TextAlign::Left);
  // The expected side calls the same shape writers, so this checks order, ids, frames and
  // arguments but would not notice a change inside a writer. The literal text that follows covers
  // that for one text box.
  EXPECT_EQ(out, expected);
  // The subtitle box as written, byte for byte.
  const std::string golden = fmt::format(
      "<p:sp>\n"
      "<p:nvSpPr><p:cNvPr id=\"6\" name=\"OXVANTIS_SUBTITLE\"/><p:cNvSpPr txBox=\"1\"/><p:nvPr/></p:nvSpPr>\n"
      "<p:spPr>\n"
      "<a:xfrm><a:off x=\"670560\" y=\"1399032\"/><a:ext cx=\"10607040\" cy=\"377190\"/></a:xfrm>\n"
      "<a:prstGeom prst=\"rect\"><a:avLst/></a:prstGeom>\n"
      "<a:noFill/>\n"
      "</p:spPr>\n"
      "<p:txBody>\n"
      "<a:bodyPr wrap=\"square\" rtlCol=\"0\" anchor=\"t\" lIns=\"91440\" rIns=\"91440\" tIns=\"45720\" "
      "bIns=\"45720\"/>\n"
      "<a:p><a:pPr algn=\"l\"/><a:r><a:rPr lang=\"en-US\" altLang=\"en-US\" sz=\"{}\" spc=\"0\"><a:solidFill>"
      "<a:srgbClr val=\"{}\"/></a:solidFill><a:latin typeface=\"Body\"/><a:ea typeface=\"BodyEA\"/></a:rPr>"
      "<a:t>Why now</a:t></a:r></a:p>\n"
      "</p:txBody>\n"
      "</p:sp>",
      t.subtitle_size, t.subtitle.as_hex());
  EXPECT_TRUE(out.ends_with(golden)) << out;

  // East Asian text anywhere on the page picks the Chinese label; no subtitle, no subtitle box.
  page.title = "季度回顾";
  page.subtitle = "";
  out.clear();
  id = 2;
  pg::render_title_block(out, id, page, master);
  // A subtitle that is not drawn uses up no id, so the four remaining shapes end at 5.
  EXPECT_EQ(id, 6u);
  EXPECT_NE(out.find(fmt::format("<a:t>{}</a:t>", page.page_type.chinese_label())), std::string::npos);
  EXPECT_EQ(out.find("OXVANTIS_SUBTITLE"), std::string::npos);
}

TEST(TitleBlock, HeaderBlockOnTemplate) {
  namespace pg = pptx_gen;
  pg::Master master = title_block_master();
  const pg::Theme& t = master.theme;
  // This frame is wider than the built-in margins, from 300000 to 11800000. The title keeps x =
  // 670560 and width 10607040 and takes only its top from the frame.
  master.content_frame = pg::Rect{300000, 900000, 11500000, 5000000};
  pg::SlidePage page;
  page.title = "Plan";
  page.subtitle = "Why now";
  const pg::TitleBand band = pg::fit_title(page.title, t);

  // Content frame, no title placeholder: no kicker, label or divider; the title keeps inside the margins.
  std::string out;
  uint32_t id = 2;
  pg::render_title_block(out, id, page, master);
  EXPECT_EQ(id, 4u);
  // The subtitle lies 836676 EMU below the title's top: the band of 754380 plus the 0.012 gap,
  // 82296.
  EXPECT_EQ(out, pg::text_box_with_font(2, "OXVANTIS_TITLE", {670560, 900000, 10607040, 754380}, "Plan", band.size,
                                        true, t.title, "Heading", "HeadingEA", pg::TextAlign::Left) +
                     pg::text_box_with_font(3, "OXVANTIS_SUBTITLE",
                                            {670560, 900000 + 836676, 10607040, 377190}, "Why now",
                                            t.subtitle_size, false, t.subtitle, "Body", "BodyEA",
                                            pg::TextAlign::Left));

  // Title placeholder: the title unbroken in it, the subtitle at the frame top.
  master.title_placeholder = pg::Placeholder{std::nullopt, "title", 0u, std::nullopt};
  master.title_font_scale = 80490u;
  out.clear();
  id = 2;
  pg::render_title_block(out, id, page, master);
  // The title no longer takes room in the content frame, so the subtitle moves up from 1736676 to
  // the frame's top at 900000.
  EXPECT_EQ(out, pg::placeholder_text(2, "OXVANTIS_TITLE", "title", 0u, "Plan", 80490u, "Heading", "HeadingEA") +
                     pg::text_box_with_font(3, "OXVANTIS_SUBTITLE", {670560, 900000, 10607040, 377190},
                                            "Why now", t.subtitle_size, false, t.subtitle, "Body", "BodyEA",
                                            pg::TextAlign::Left));

  // A body placeholder takes the subtitle itself.
  master.body_placeholder = pg::Placeholder{};
  master.title_font_scale.reset();
  out.clear();
  id = 2;
  pg::render_title_block(out, id, page, master);
  EXPECT_EQ(id, 3u);
  EXPECT_EQ(out, pg::placeholder_text(2, "OXVANTIS_TITLE", "title", 0u, "Plan", std::nullopt, "Heading",
                                      "HeadingEA"));
}

TEST(TitleBlock, FittedBulletsBoxWritesTheFittedSizeAndBreaks) {
  namespace pg = pptx_gen;
  const pg::Theme& t = kTitleBlockFaces;
  const pg::Rect narrow{0, 0, 1378712, 3000000};
  const pg::Color color = pg::Color::from_hex("123456");
  // One size serves the whole list: the long word sets 1216, and the short second bullet gets it
  // too.
  EXPECT_EQ(pg::fitted_bullets_box(9, narrow, {"aaaaaaaaaa", "b"}, 1600, color, t),
            pg::bullets_box_with_font(9, "OXVANTIS_BODY", narrow, {"aaaaaaaaaa", "b"}, 1216, color, "Body",
                                      "BodyEA"));
}

TEST(TitleBlock, NumberedCardGrid) {
  namespace pg = pptx_gen;
  const pg::Theme& t = kTitleBlockFaces;
  const pg::Rect frame{731520, 2057400, 10607040, 3703320};
  std::string out;
  uint32_t id = 2;
  pg::numbered_card_grid(out, id, {}, t, frame, 2, 1600, true);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(id, 2u);

  // The first item names an icon, the second does not.
  const std::vector<std::string_view> items{"Revenue growth", "Team"};
  pg::numbered_card_grid(out, id, items, t, frame, 2, 1600, true);
  // The first card writes four shapes (badge, number, icon, text) and the second three, since it
  // has no icon. Starting from 2, the next free id is 9.
  EXPECT_EQ(id, 9u);
  // The width is reserved only when icons are switched on and the text names one. That makes the
  // first card's text box 3885438 wide and the second's 4389120.
  ASSERT_EQ(pg::icon_reserve(items[0], true), 503682);
  EXPECT_EQ(pg::icon_reserve(items[0], false), 0);
  EXPECT_EQ(pg::icon_reserve(items[1], true), 0);
  const int64_t cw = 5303520, rh = 3703320;
  const int64_t tw0 = cw - 503682 - 914400, tw1 = cw - 914400;
  // The text is measured at the box's own width, given as a fraction of the slide, and then
  // written with the breaks found. The expected box has to repeat this measuring, or its line
  // breaks could differ.
  auto body = [&](uint32_t body_id, int64_t x, std::string_view text, int64_t tw) {
    auto layout = pg::measure_slide_text(text, 1600, pg::TextRole::Body, false, tw / 12192000.0, 1.2, t);
    return pg::text_box_with_font(body_id, "OXVANTIS_BODY", {x + 707136, 2057400, tw, rh - 123443},
                                  pg::join_lines(layout), 1600, false, t.text, "Body", "BodyEA",
                                  pg::TextAlign::Left);
  };
  // A badge takes two ids on the same frame. The rectangle must come first, because later shapes
  // are drawn over earlier ones and it would otherwise hide the number.
  auto badge = [&](uint32_t badge_id, int64_t x, std::string_view number) {
    return pg::decor_rect(badge_id, {x, 2057400, 548640, 425196}, t.primary) +
           pg::text_box_with_font(badge_id + 1, "OXVANTIS_INDEX", {x, 2057400, 548640, 425196}, number, 1200,
                                  true, pg::Color::from_hex("FFFFFF"), "Heading", "HeadingEA",
                                  pg::TextAlign::Center);
  };
  const std::string expected =
      badge(2, 731520, "01") +
      pg::render_icon("growth", 4, {731520 + cw - 454914, 2057400 + 146304, 308610, 308610}, t.chart_palette[0]) +
      body(5, 731520, items[0], tw0) + badge(6, 731520 + cw, "02") + body(8, 731520 + cw, items[1], tw1);
  EXPECT_EQ(out, expected);
}

TEST(TitleBlock, TextIconCaptionAndFooter) {
  namespace pg = pptx_gen;
  const pg::Color color = pg::Color::from_hex("AA0000");
  std::string out;
  uint32_t id = 2;
  // A cell narrower than the icon offset keeps the icon at its left edge.
  pg::draw_text_icon(out, id, "risk", {100, 200, 300000, 400000}, color);
  // Placed from the right edge, the icon would start at 100 + 300000 − 454914, a negative x
  // outside the cell.
  EXPECT_EQ(out, pg::render_icon("risk", 2, {100, 200 + 146304, 308610, 308610}, color));
  pg::draw_text_icon(out, id, "nothing here", {100, 200, 300000, 400000}, color);
  // The second call found no icon word, so id still shows only the first icon.
  EXPECT_EQ(id, 3u);

  pg::Master master = title_block_master();
  pg::SlidePage page;
  page.caption = "  \t";
  out.clear();
  pg::render_caption(out, id, page, master.theme, {1, 2, 3, 4});
  EXPECT_TRUE(out.empty());
  page.caption = " Source: survey ";
  pg::render_caption(out, id, page, master.theme, {1, 2, 3, 4});
  EXPECT_EQ(id, 4u);
  // Trimming only decides whether there is a caption at all. The text is written with its outer
  // spaces kept.
  EXPECT_EQ(out, pg::text_box_with_font(3, "OXVANTIS_CAPTION", {1, 2, 3, 4}, " Source: survey ", 1000, false,
                                        master.theme.subtitle, "Body", "BodyEA", pg::TextAlign::Left));

  out.clear();
  pg::render_footer(out, 7, master, 3, 12);
  // The footer gets its first id by value and also uses the one after it, here 7 and 8, so the
  // caller must keep both free.
  EXPECT_EQ(out, pg::footer(7, 8, 670560, 10607040, 3, 12, master.theme.faint));
  EXPECT_NE(out.find("<a:t>3 / 12</a:t>"), std::string::npos);
  // A content frame of any size marks a template deck, and the footer is then left out entirely.
  master.content_frame = pg::Rect{0, 0, 10, 10};
  out.clear();
  pg::render_footer(out, 7, master, 3, 12);
  EXPECT_TRUE(out.empty());
}
