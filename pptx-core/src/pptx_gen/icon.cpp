/*
 * Picks an icon word for a text by keyword search and draws an icon word as a preset shape. The
 * two steps meet only in the icon words: each word the keyword table yields has a row in the
 * geometry table, and one added without a row would come out as a diamond. Both tables are
 * constant, so the functions keep no state between calls.
 */
#include "pptx_gen/icon.h"

#include <utility>

#include "common/text.h"
#include "pptx_gen/shape.h"

namespace pptx_gen {

namespace {

// Checked in this order: the first keyword found wins, so "风险" beats "增长" in one text.
constexpr std::pair<std::string_view, std::string_view> kIconKeywords[] = {
    {"威胁", "risk"},        {"风险", "risk"},        {"警示", "risk"},         {"警告", "risk"},
    {"risk", "risk"},        {"劣势", "decline"},     {"短板", "decline"},      {"下降", "decline"},
    {"减少", "decline"},     {"下滑", "decline"},     {"decline", "decline"},   {"机会", "opportunity"},
    {"亮点", "highlight"},   {"opportunity", "opportunity"},                   {"优势", "strength"},
    {"领先", "strength"},    {"strength", "strength"}, {"增长", "growth"},      {"上升", "growth"},
    {"提升", "growth"},      {"growth", "growth"},    {"目标", "target"},       {"target", "target"},
    {"里程碑", "milestone"}, {"流程", "process"},     {"步骤", "process"},      {"模块", "module"},
    {"对比", "compare"},     {"调研", "document"},    {"分析", "document"},     {"方案", "document"},
    {"文档", "document"},    {"决策", "decision"},    {"判断", "decision"},     {"缩短", "growth"},
    {"效率", "growth"},      {"营收", "growth"},      {"利润", "growth"},       {"销售", "growth"},
    {"试点", "process"},     {"推广", "growth"},      {"铺开", "process"},      {"落地", "process"},
    {"同步", "process"},     {"转化", "process"},     {"线索", "process"},      {"交付", "target"},
    {"过审", "target"},      {"留存", "target"},      {"周期", "milestone"},    {"排期", "milestone"},
    {"质量", "module"},      {"研发", "module"},      {"产品", "module"},       {"合规", "risk"},
    {"安全", "risk"},        {"客户", "compare"},     {"达标", "check"},
};

// DrawingML has no tick-mark preset, so "check" is drawn as a round badge.
constexpr std::pair<std::string_view, std::string_view> kIconGeometries[] = {
    {"growth", "upArrow"},
    {"decline", "downArrow"},
    {"strength", "rightArrow"},
    {"opportunity", "star5"},
    {"risk", "lightningBolt"},
    {"target", "donut"},
    {"milestone", "diamond"},
    {"module", "hexagon"},
    {"process", "chevron"},
    {"compare", "leftRightArrow"},
    {"highlight", "star5"},
    {"document", "flowChartDocument"},
    {"decision", "flowChartDecision"},
    {"check", "flowChartConnector"},
};

}  // namespace

// Matches substrings and not whole words, so "brisk" contains "risk" and gives "risk". Table order
// decides and not position in the text: "客户分析" gives "document", because "分析" is listed before
// "客户". The text is lowered because the English keywords are stored in lower case. The returned
// view points into the constant table and outlives `text`.
std::optional<std::string_view> icon_slug_for_text(std::string_view text) {
  const std::string lowered = oxv::text::ascii_lower(text);
  for (const auto& [keyword, icon] : kIconKeywords)
    if (lowered.find(keyword) != std::string::npos) return icon;
  return std::nullopt;
}

// The diamond set at the start stays when no row matches, so an unknown word looks the same as
// "milestone".
std::string render_icon(std::string_view icon, uint32_t id, const Rect& rect, const Color& color) {
  std::string_view geometry = "diamond";
  for (const auto& [word, prst] : kIconGeometries)
    if (word == icon) geometry = prst;
  return decor_shape(id, rect, geometry, color);
}

}  // namespace pptx_gen
