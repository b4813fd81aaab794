// Icon words found in page texts and the preset shape drawn for each.
#include <gtest/gtest.h>

#include "pptx_gen/icon.h"
#include "pptx_gen/shape.h"

namespace {

// Words are looked up in a fixed order, so a text with two of them gets the icon of the earlier
// row, not of the word that comes first in the text: "市场机会与亮点" gives opportunity. English words
// match in either letter case. A text without a known word gives nullopt rather than a default
// icon.
TEST(Icon, SlugForText) {
  struct Case {
    const char* text;
    std::optional<std::string_view> icon;
  } cases[] = {
      {"Revenue GROWTH in Q3", "growth"},
      {"风险与增长并存", "risk"},  // the earlier row wins
      {"市场机会与亮点", "opportunity"},
      {"本季亮点: opportunity", "highlight"},  // 亮点 is checked before the English word
      {"Key Strength", "strength"},
      {"Decline of churn", "decline"},
      {"年度目标", "target"},
      {"里程碑与排期", "milestone"},
      {"实施步骤", "process"},
      {"核心模块", "module"},
      {"方案对比", "compare"},
      {"客户调研", "document"},  // 调研 precedes 客户
      {"决策依据", "decision"},
      {"提效：缩短周期", "growth"},
      {"试点城市", "process"},
      {"全国推广", "growth"},
      {"线索转化", "process"},
      {"按时交付", "target"},
      {"研发质量", "module"},
      {"合规要求", "risk"},
      {"重点客户", "compare"},
      {"全部达标", "check"},
      {"Quarterly review", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(pptx_gen::icon_slug_for_text(c.text), c.icon) << c.text;
}

// The expected string comes from decor_shape with the same id, rectangle and colour, so the test
// pins the choice of geometry and leaves the XML to the shape builder. Unknown slugs become a
// diamond. Slugs are case-sensitive, unlike page texts, so "Growth" is unknown too.
TEST(Icon, RenderDrawsPresetGeometry) {
  const pptx_gen::Rect rect{10, 20, 30, 40};
  const auto color = pptx_gen::Color::from_hex("F59E0B");
  struct Case {
    const char* icon;
    const char* geometry;
  } cases[] = {
      {"growth", "upArrow"},        {"decline", "downArrow"},           {"strength", "rightArrow"},
      {"opportunity", "star5"},     {"risk", "lightningBolt"},          {"target", "donut"},
      {"milestone", "diamond"},     {"module", "hexagon"},              {"process", "chevron"},
      {"compare", "leftRightArrow"}, {"highlight", "star5"},            {"document", "flowChartDocument"},
      {"decision", "flowChartDecision"}, {"check", "flowChartConnector"}, {"unknown", "diamond"},
      {"Growth", "diamond"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(pptx_gen::render_icon(c.icon, 9, rect, color), pptx_gen::decor_shape(9, rect, c.geometry, color))
        << c.icon;
}

}  // namespace
