#include "pptx_gen/table_layout.h"

#include <gtest/gtest.h>

#include <numeric>

namespace {

namespace tl = pptx_gen::table_layout;

const pptx_gen::TableTextStyle kTableStyle{"Body", "BodyEA", 1600};

double table_sum(const std::vector<double>& v) { return std::accumulate(v.begin(), v.end(), 0.0); }

}  // namespace

TEST(TableLayout, WidthsFillTheFrameAndRespectTheCap) {
  EXPECT_FALSE(tl::layout_table({{"a"}}, kTableStyle, 1.0));
  EXPECT_FALSE(tl::layout_table({}, kTableStyle, 500));
  EXPECT_FALSE(tl::layout_table({{}, {}}, kTableStyle, 500));
  EXPECT_TRUE(tl::paginate_table({{"a"}, {"b"}}, kTableStyle, 500, 1.0).empty());

  auto ragged = tl::layout_table({{"A", "B", "C"}, {"x"}, {"y", "z"}}, kTableStyle, 600);
  ASSERT_TRUE(ragged);
  ASSERT_EQ(ragged->cells.size(), 3u);
  for (const auto& row : ragged->cells) EXPECT_EQ(row.size(), 3u);
  EXPECT_EQ(ragged->cells[1][1], "");
  EXPECT_DOUBLE_EQ(table_sum(ragged->column_widths), 600);
  EXPECT_EQ(ragged->font_size, 1600u);
  // Header rows are at least 1.9 × the size, body rows 1.7 ×.
  EXPECT_GE(ragged->row_heights[0], 1.9 * 16);
  EXPECT_GE(ragged->row_heights[1], 1.7 * 16);
  EXPECT_DOUBLE_EQ(ragged->total_height_points(), table_sum(ragged->row_heights));

  // One long column would take most of a wide frame; it is held at 62 % and the rest spread.
  const std::string long_text(120, 'x');
  std::string words;
  for (int i = 0; i < 60; ++i) words += "word ";
  auto capped = tl::layout_table({{"Name", "Detail"}, {"a", words}}, kTableStyle, 1000);
  ASSERT_TRUE(capped);
  EXPECT_NEAR(capped->column_widths[1], 620, 0.02);
  EXPECT_NEAR(capped->column_widths[0], 380, 0.02);

  // Minimums beyond the frame: scaled proportionally, below their minimum, no cap.
  auto squeezed = tl::layout_table({{long_text, "b"}, {"c", "d"}}, kTableStyle, 100);
  ASSERT_TRUE(squeezed);
  EXPECT_DOUBLE_EQ(table_sum(squeezed->column_widths), 100);
  EXPECT_GT(squeezed->column_widths[0], 62);
}

TEST(TableLayout, PaginationRepeatsHeadersAndCutsTallRows) {
  auto header_only = tl::paginate_table({{"A", "B"}}, kTableStyle, 500, 300);
  ASSERT_EQ(header_only.size(), 1u);
  EXPECT_EQ(header_only[0].cells.size(), 1u);

  tl::Rows many = {{"Item", "Value"}};
  for (int i = 0; i < 30; ++i) many.push_back({"row " + std::to_string(i), std::to_string(i * 7)});
  auto pages = tl::paginate_table(many, kTableStyle, 500, 200);
  ASSERT_GT(pages.size(), 1u);
  std::size_t body_rows = 0;
  for (const auto& page : pages) {
    EXPECT_EQ(page.cells[0][0], "Item");
    EXPECT_LE(page.total_height_points(), 200 + 0.01);
    body_rows += page.cells.size() - 1;
  }
  EXPECT_EQ(body_rows, 30u);

  // One cell of 40 wrapped lines in a page holding 10 lines: four chunks, later chunks marked.
  std::string forty;
  for (int i = 0; i < 40; ++i) forty += (i ? "\n" : "") + std::string("line") + std::to_string(i);
  const double s = 16, header = 1.9 * s;  // a one-line header row is at its 1.9 × minimum
  ASSERT_LT(s * 1.18 + 9, header);
  const double height = header + 9 + 10 * s * 1.18 + 0.001;
  auto chunked = tl::paginate_table({{"K", "Text"}, {"", forty}}, kTableStyle, 500, height);
  ASSERT_EQ(chunked.size(), 4u);
  EXPECT_EQ(chunked[0].cells[1][0], "");
  for (std::size_t k = 1; k < 4; ++k) EXPECT_EQ(chunked[k].cells[1][0], "cont.");
  EXPECT_EQ(chunked[3].cells[1][1].substr(0, 6), "line30");
  // A Chinese first cell marks continuations with 续 (the first cell itself has one line, so later
  // chunks see it empty).
  auto chinese = tl::paginate_table({{"K", "Text"}, {"项目", forty}}, kTableStyle, 500, height);
  ASSERT_EQ(chinese.size(), 4u);
  EXPECT_EQ(chinese[0].cells[1][0], "项目");
  EXPECT_EQ(chinese[2].cells[1][0], "续");

  // Ten wide columns whose minimums do not fit: groups that each repeat column 0.
  tl::Rows wide(2);
  for (int c = 0; c < 10; ++c) {
    wide[0].push_back("Header-" + std::to_string(c) + "-long-word");
    wide[1].push_back("value_" + std::to_string(c) + "_unbroken_token");
  }
  auto groups = tl::paginate_table(wide, kTableStyle, 600, 400);
  ASSERT_GT(groups.size(), 1u);
  std::size_t columns_seen = 0;
  for (const auto& page : groups) {
    EXPECT_EQ(page.cells[0][0].substr(0, 8), "Header-0");
    columns_seen += page.column_widths.size() - 1;
    EXPECT_NEAR(table_sum(page.column_widths), 600, 1e-9);
  }
  EXPECT_EQ(columns_seen, 9u);
}

TEST(TableLayout, CompactComparisonFits) {
  const tl::Rows two = {{"指标", "之前", "之后"}, {"效率", "3 天", "1 天"}};
  EXPECT_TRUE(tl::compact_comparison_fits(two, kTableStyle, 960, 540));
  EXPECT_FALSE(tl::compact_comparison_fits({{"a", "b", "c"}}, kTableStyle, 960, 540));
  tl::Rows five = two;
  for (int i = 0; i < 3; ++i) five.push_back({"x", "y", "z"});
  EXPECT_FALSE(tl::compact_comparison_fits(five, kTableStyle, 960, 540));
  EXPECT_FALSE(tl::compact_comparison_fits({{"a", "b", "c", "d"}, {"1", "2", "3", "4"}}, kTableStyle, 960, 540));
  // A tiny slot: the header row is taller than 7.5 % of it.
  EXPECT_FALSE(tl::compact_comparison_fits(two, kTableStyle, 960, 200));
}
