#include "pptx_gen/title_block.h"

#include <gtest/gtest.h>

#include <string>

namespace {

pptx_gen::Theme title_block_theme(uint32_t title_size = 4000) {
  pptx_gen::Theme theme = pptx_gen::Theme::preset("");
  theme.heading_latin = "Heading";
  theme.heading_ea = "HeadingEA";
  theme.body_latin = "Body";
  theme.body_ea = "BodyEA";
  theme.title_size = title_size;
  return theme;
}

const pptx_gen::Theme kTitleBlockFaces = title_block_theme();

}  // namespace

TEST(TitleBlock, ShortTitleKeepsThemeSize) {
  auto band = pptx_gen::fit_title("Quarterly Review", kTitleBlockFaces);
  EXPECT_EQ(band.size, 4000u);
  // One line of 40 pt × 1.16 is under the band's 0.11 floor.
  EXPECT_DOUBLE_EQ(band.band_height, 0.11);
  EXPECT_NEAR(pptx_gen::fit_title("Quarterly Review", title_block_theme(6000)).band_height,
              60.0 * 1.16 / 540.0 + 0.005, 1e-12);
  EXPECT_NEAR(band.divider_top, band.band_height + 0.082, 1e-12);
  EXPECT_NEAR(band.subtitle_top, band.divider_top + 0.012, 1e-12);
  auto layout = pptx_gen::measure_slide_text("Quarterly Review", 4000, pptx_gen::TextRole::Title, true, 0.87,
                                             1.16, kTitleBlockFaces);
  EXPECT_DOUBLE_EQ(layout.max_width_pt, 835.2 - 14.4);
  EXPECT_EQ(pptx_gen::join_lines(layout), "Quarterly Review");
}

TEST(TitleBlock, LongTitlesShrinkButNotBelowTheMinimum) {
  std::string long_title;
  for (int i = 0; i < 40; ++i) long_title += "growth ";
  auto band = pptx_gen::fit_title(long_title, kTitleBlockFaces);
  EXPECT_LE(band.size, 2800u);
  EXPECT_GE(band.size, 1800u);
  // Still more than two lines: the band counts two.
  auto layout = pptx_gen::measure_slide_text(long_title, band.size, pptx_gen::TextRole::Title, true, 0.87,
                                             1.16, kTitleBlockFaces);
  EXPECT_GT(layout.lines.size(), 2u);
  EXPECT_NEAR(band.band_height, std::max(2 * layout.line_height_pt / 540.0 + 0.005, 0.11), 1e-12);

  std::string word(200, 'm');  // one unbreakable word far wider than 820.8 pt
  auto shrunk = pptx_gen::shrink_font_to_width(word, 2800, 1800, pptx_gen::TextRole::Title, 0.87, 1.16,
                                               kTitleBlockFaces, true);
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
  EXPECT_EQ(fitted.size, 1216u);
}

TEST(TitleBlock, BodyFrameBelowTheTitle) {
  pptx_gen::SlidePage page;
  page.title = "Plan";
  pptx_gen::Rect f{100, 1000000, 9000000, 4000000};
  pptx_gen::Master master;
  master.theme = kTitleBlockFaces;
  EXPECT_FALSE(pptx_gen::body_frame_for_page(master, page));
  master.content_frame = f;
  master.title_placeholder = pptx_gen::Placeholder{};
  EXPECT_EQ(pptx_gen::body_frame_for_page(master, page), f);
  page.subtitle = "Why now";
  EXPECT_EQ(pptx_gen::body_frame_for_page(master, page), (pptx_gen::Rect{100, 1514350, 9000000, 3485650}));
  master.body_placeholder = pptx_gen::Placeholder{};
  EXPECT_EQ(pptx_gen::body_frame_for_page(master, page), f);
  master.title_placeholder.reset();
  master.body_placeholder.reset();
  double b = pptx_gen::fit_title("Plan", kTitleBlockFaces).band_height;
  int64_t d = std::min<int64_t>(4000000 / 3, static_cast<int64_t>((b + 0.02 + 0.067) * 6858000));
  EXPECT_EQ(pptx_gen::body_frame_for_page(master, page), (pptx_gen::Rect{100, 1000000 + d, 9000000, 4000000 - d}));
}

TEST(TitleBlock, CardGrid) {
  pptx_gen::Rect frame{1000, 2000, 4000, 3000};
  auto cells = pptx_gen::card_grid_cells(7, frame, 4);
  ASSERT_EQ(cells.size(), 7u);
  EXPECT_EQ(cells[4].index, "05");
  EXPECT_EQ(cells[4].cell, (pptx_gen::Rect{1000, 3500, 1000, 1500}));
  EXPECT_EQ(cells[6].cell, (pptx_gen::Rect{3000, 3500, 1000, 1500}));
  EXPECT_TRUE(pptx_gen::card_grid_cells(0, frame, 4).empty());
  EXPECT_EQ(pptx_gen::card_grid_cells(2, frame, 4)[1].cell, (pptx_gen::Rect{3000, 2000, 2000, 3000}));
}
