/*
 * Tests the China region map in its two stages: names are resolved to provinces with outlines, and
 * the resolved regions are rendered to DrawingML. The rendered text is not parsed as XML; two
 * regex helpers pull out fills and shape ids in document order, and the tests rely on that order
 * to tell regions from the legend.
 */
#include "pptx_gen/map.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <regex>

namespace {

// Matches a solid fill only when an outline element follows on the next line, so text colours and
// line colours are left out. A change to the renderer's line breaks would empty the result.
std::vector<std::string> map_fills(const std::string& xml) {
  std::vector<std::string> fills;
  static const std::regex fill_re(R"re(<a:solidFill><a:srgbClr val="([0-9A-F]{6})"/></a:solidFill>\n<a:ln)re");
  for (auto it = std::sregex_iterator(xml.begin(), xml.end(), fill_re); it != std::sregex_iterator(); ++it)
    fills.push_back((*it)[1]);
  return fills;
}

std::vector<uint32_t> map_ids(const std::string& xml) {
  std::vector<uint32_t> ids;
  static const std::regex id_re(R"re(cNvPr id="(\d+)")re");
  for (auto it = std::sregex_iterator(xml.begin(), xml.end(), id_re); it != std::sregex_iterator(); ++it)
    ids.push_back(static_cast<uint32_t>(std::stoul((*it)[1])));
  return ids;
}

}  // namespace

TEST(RegionMap, ResolvesProvinceNames) {
  const auto& provinces = pptx_gen::map::china_provinces();
  ASSERT_EQ(provinces.size(), 34u);
  for (const auto& province : provinces)
    for (const auto& outline : province.outlines)
      for (const auto& p : outline) {
        // Outline points are fractions of a unit square, independent of the frame they are drawn
        // in.
        EXPECT_TRUE(p.x >= 0 && p.x <= 1 && p.y >= 0 && p.y <= 1) << province.full_name;
      }
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Short and full names both resolve, and surrounding spaces are ignored. Four of the 14 entries
  // drop out: the Latin spelling, the empty name, the NaN value and the unknown place. A repeated
  // province is kept twice, in input order.
  const std::vector<pptx_gen::MapRegion> input = {
      {"广东", 1},   {" 广东省 ", 2}, {"广西", 3},    {"Guangdong", 4}, {"", 5},           {"北京", nan},
      {"北京", 6},   {"内蒙古", 7},   {"香港", 8},    {"上海市", 9},    {"新疆维吾尔自治区", 10}, {"宁夏回族自治区", 11},
      {"澳门", 12},  {"火星", 13}};
  const auto resolved = pptx_gen::map::resolve_china_regions(input);
  std::vector<std::pair<std::string, double>> got;
  for (const auto& r : resolved) got.emplace_back(r.name, r.value);
  const std::vector<std::pair<std::string, double>> want = {
      {"广东省", 1},         {"广东省", 2},         {"广西壮族自治区", 3},   {"北京市", 6},
      {"内蒙古自治区", 7},   {"香港特别行政区", 8}, {"上海市", 9},           {"新疆维吾尔自治区", 10},
      {"宁夏回族自治区", 11}, {"澳门特别行政区", 12}};
  EXPECT_EQ(got, want);
  EXPECT_EQ(resolved.back().outline.size(), 4u);  // Macau's single outline of four points
}

TEST(RegionMap, ColoursLegendAndIds) {
  const pptx_gen::Color base = pptx_gen::Color::from_hex("1D4ED8");
  const pptx_gen::Color ink = pptx_gen::Color::from_hex("111111");
  const pptx_gen::Rect frame{1000000, 2000000, 9000000, 3000000};

  const std::vector<pptx_gen::MapRegion> one = {{"浙江", 12.0000000001}};
  const std::string single = pptx_gen::map::render_region_map(pptx_gen::map::resolve_china_regions(one), frame, base, ink, 10);
  const auto fills = map_fills(single);
  // One region fill comes first, then five legend steps running from the lightest shade to the
  // full base colour.
  ASSERT_EQ(fills.size(), 1u + 5u);
  EXPECT_EQ(fills[0], base.lighten(0.75).as_hex());  // min = max: t = 0
  EXPECT_EQ(fills[1], base.lighten(0.75).as_hex());
  EXPECT_EQ(fills[5], base.as_hex());
  EXPECT_NE(single.find("<a:t>12</a:t>"), std::string::npos) << single;
  EXPECT_NE(single.find("<a:t>浙江省</a:t>"), std::string::npos);
  // Ids run without gaps from the start id passed in. One region uses 9 and the 34 below use 75,
  // which fits two per region plus seven.
  EXPECT_EQ(map_ids(single), (std::vector<uint32_t>{10, 11, 12, 13, 14, 15, 16, 17, 18}));

  std::vector<std::string> names;
  std::vector<pptx_gen::MapRegion> all;
  for (const auto& p : pptx_gen::map::china_provinces()) names.emplace_back(p.full_name);
  // Each value equals its index, so the first region is the minimum with the lightest shade and
  // region 33 the maximum with the base colour.
  for (std::size_t i = 0; i < names.size(); ++i) all.push_back({names[i], static_cast<double>(i)});
  const auto resolved = pptx_gen::map::resolve_china_regions(all);
  ASSERT_EQ(resolved.size(), 34u);
  const std::string full = pptx_gen::map::render_region_map(resolved, frame, base, ink, 2);
  const auto ids = map_ids(full);
  ASSERT_EQ(ids.size(), 75u);
  for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(ids[i], 2 + i);
  const auto many = map_fills(full);
  EXPECT_EQ(many.front(), base.lighten(0.75).as_hex());
  EXPECT_EQ(many[33], base.as_hex());
  EXPECT_NE(full.find("<a:t>33</a:t>"), std::string::npos);

  EXPECT_TRUE(pptx_gen::map::render_region_map({}, frame, base, ink, 2).empty());
  // Float noise is rounded away, trailing zeros are dropped, and a tiny negative value prints as
  // "0" rather than "-0".
  const std::pair<double, const char*> values[] = {{12.0000000001, "12"}, {-3.0, "-3"}, {0.5, "0.5"}, {2.25, "2.25"}, {-0.0000000001, "0"}};
  for (auto [value, text] : values) EXPECT_EQ(pptx_gen::map::format_map_value(value), text) << value;
}
