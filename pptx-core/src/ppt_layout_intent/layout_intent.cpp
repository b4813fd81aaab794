/*
 * Sorts each slide of a deck outline, held as JSON, into a content shape and proposes up to three
 * layouts for it. The shape comes from structured fields first, then from words, bullet count and
 * page type; it selects a short list of preferred layouts and the fill rules. Preferred layouts
 * that do not fit the page are dropped; when none is left the contract ranking is asked, and after
 * that the page type's fallback. Slides are handled in outline order, because the first candidate
 * of each is fed to the next ones to break up runs of one layout.
 */
#include "ppt_layout_intent/layout_intent.h"

#include <algorithm>
#include <clocale>
#include <cwctype>
#include <locale.h>

#include "common/text.h"
#include "pptx_gen/layout_contract.h"

namespace ppt_layout_intent {

namespace {

using pptx_gen::LayoutVariant;
using pptx_gen::PageType;
using LV = LayoutVariant;

// Compared with lower-cased text, so a Latin word added here must be in lower case. The list
// counts only for slides with exactly four bullets.
const std::vector<std::string_view> kQuadrantWords = {"四象限", "矩阵", "swot", "优势", "劣势", "机会", "威胁"};
const std::vector<std::string_view> kCycleWords = {"闭环", "循环", "pdca", "生命周期"};
const std::vector<std::string_view> kHierarchyWords = {"组织架构", "汇报线", "组织分层"};
// Too general to decide alone: these count only when the text also holds "组织".
const std::vector<std::string_view> kHierarchyPairWords = {"架构", "汇报", "分层"};
const std::vector<std::string_view> kOverlapWords = {"交集", "覆盖", "重叠"};
// A label holding one of these keeps its bullet from being read as a role: "收入：增长" is a metric.
const std::vector<std::string_view> kMetricLabels = {"指标", "收入", "成本", "完成率", "占比", "增速", "营收", "利润", "金额", "数量"};
const std::vector<std::string_view> kCompareWords = {"前后", "优劣势", "对比"};

// The reason is a view of a string literal, so it needs no owner; it is copied when it becomes a
// candidate.
struct IntentPreferred {
  LV::Value variant;
  std::string_view reason;
};

std::string intent_lowercase(std::string_view text) { return oxv::text::unicode_lower(text); }

PageType intent_page_type(const oxv::Json& page) {
  auto it = page.is_object() ? page.find("page_type") : page.end();
  if (!page.is_object() || it == page.end() || !it->is_string()) return PageType::from_slug("");
  return PageType::from_slug(it->get_ref<const std::string&>());
}

// The value must be an object: "chart": null does not count as a chart. For "visual", by contrast,
// the key's presence is enough.
bool intent_has_object(const oxv::Json& page, const char* key) {
  return page.is_object() && page.contains(key) && page[key].is_object();
}

bool intent_has_visual(const oxv::Json& page) { return page.is_object() && page.contains("visual"); }

// A bullet "label：value" naming a role, not a metric with its figure.
bool intent_role_pair(std::string_view bullet) {
  // Split into code points, so that the full-width colon is one element and the positions count
  // characters, not bytes.
  const std::u32string chars = oxv::text::to_chars32(bullet);
  // A full-width colon wins over an ASCII one wherever it stands: "A:B：C" splits into "A:B" and
  // "C". A bullet opening with the full-width colon is turned down without trying the other.
  std::size_t colon = chars.find(U'：');
  if (colon == 0) return false;
  if (colon == std::u32string::npos) colon = chars.find(U':');
  if (colon == std::u32string::npos || colon == 0) return false;
  std::string label, value;
  for (std::size_t i = 0; i < colon; ++i) oxv::text::append_utf8(label, chars[i]);
  for (std::size_t i = colon + 1; i < chars.size(); ++i) oxv::text::append_utf8(value, chars[i]);
  const std::string_view label_t = oxv::text::trim(label), value_t = oxv::text::trim(value);
  const std::size_t label_chars = oxv::text::char_count(label_t);
  if (label_chars < 2 || label_chars > 8 || contains_any(label_t, kMetricLabels)) return false;
  if (value_t.empty()) return false;
  // One character other than a digit or a dot makes the value a description: "产品：需求评审" is a role
  // pair, "产品：3.5" is not, and "产品：30%" is one because of the percent sign.
  for (char32_t c : oxv::text::to_chars32(value_t))
    if (!((c >= U'0' && c <= U'9') || c == U'.')) return true;
  return false;
}

// Finds "第", then digits, dashes and white space in a row, ending at "周". "第3-5周" matches; "第3周"
// has no dash, and "第3周-第5周" fails too, since each scan stops at its own "周" before a dash is
// seen.
bool intent_week_range(std::string_view text) {
  const std::u32string chars = oxv::text::to_chars32(text);
  for (std::size_t start = 0; start < chars.size(); ++start) {
    if (chars[start] != U'第') continue;
    bool digit = false, dash = false;
    std::size_t i = start + 1;
    for (; i < chars.size(); ++i) {
      const char32_t c = chars[i];
      if (c >= U'0' && c <= U'9') digit = true;
      else if (c == U'-' || c == U'\u2013' || c == U'\u2014') dash = true;
      else if (!oxv::text::is_white_space(c)) break;
    }
    // The scan may have run off the end of the text, so the index is checked before the character
    // is read.
    if (i < chars.size() && chars[i] == U'周' && digit && dash) return true;
  }
  return false;
}

// Accepts "第…步" or leading digits followed by a dot or "、". A bare number such as "3" is not an
// item number.
bool intent_numbered(std::string_view bullet) {
  const std::u32string chars = oxv::text::to_chars32(oxv::text::trim(bullet));
  if (chars.empty()) return false;
  if (chars[0] == U'第') return chars.find(U'步') != std::u32string::npos;
  std::size_t i = 0;
  while (i < chars.size() && chars[i] >= U'0' && chars[i] <= U'9') ++i;
  if (i == 0 || i >= chars.size()) return false;
  if (chars[i] != U'.' && chars[i] != U'、' && chars[i] != U'．') return false;
  // A digit after the separator means a decimal: "1.5倍" is not numbered, while "1. 调研" and a lone
  // "2." are.
  return i + 1 == chars.size() || !(chars[i + 1] >= U'0' && chars[i + 1] <= U'9');
}

std::vector<FillRule> intent_fill_rules(ContentShape shape) {
  std::vector<FillRule> rules;
  switch (shape) {
    case ContentShape::Quadrant:
    case ContentShape::Sequence: rules = {FillRule::IconBullets}; break;
    case ContentShape::Geo: rules = {FillRule::MapLegend}; break;
    case ContentShape::Metrics: rules = {FillRule::IconBullets, FillRule::MetricHero}; break;
    case ContentShape::Compare:
    case ContentShape::ChartAnswer: rules = {FillRule::ConclusionBand}; break;
    default: break;
  }
  // Added for every shape, after the shape's own rules, so the list is never empty.
  rules.push_back(FillRule::NoEmptyPrimary);
  return rules;
}

// Order is preference, as intent_for_slide scores by position. Shapes without an entry return an
// empty list, which sends the slide to the contract ranking.
std::vector<IntentPreferred> intent_preferred(ContentShape shape, PageType page_type) {
  switch (shape) {
    case ContentShape::Quadrant: return {{LV::MatrixQuadrant, "four-quadrant structure"}, {LV::ValueTrio, "quadrant legal alternative"}};
    case ContentShape::Cycle: return {{LV::Cycle, "cycle/loop structure"}};
    case ContentShape::Hierarchy: return {{LV::OrgChart, "org hierarchy structure"}, {LV::Pyramid, "hierarchy pyramid alternative"}};
    case ContentShape::Funnel: return {{LV::Funnel, "funnel/conversion structure"}};
    case ContentShape::Overlap: return {{LV::Venn, "overlap/venn structure"}};
    case ContentShape::Roles: return {{LV::Swimlane, "role/swimlane structure"}};
    case ContentShape::Schedule: return {{LV::Gantt, "schedule/gantt structure"}};
    case ContentShape::Metrics: return {{LV::MetricFocus, "short KPI bullets"}, {LV::ValueTrio, "three parallel items"}};
    case ContentShape::Sequence: return {{LV::StepsHorizontal, "step sequence"}, {LV::MilestoneTimeline, "timeline sequence"}};
    case ContentShape::Compare: return {{LV::BeforeAfter, "before/after compare"}, {LV::Benchmark, "benchmark compare"}};
    case ContentShape::ChartAnswer:
      if (page_type == PageType::Comparison)
        return {{LV::DataConclusion, "chart/table evidence page"},
                {LV::Benchmark, "comparison evidence alternative"},
                {LV::BeforeAfter, "comparison evidence alternative"}};
      return {{LV::DataConclusion, "chart/table evidence page"}};
    default: return {};
  }
}

pptx_gen::LayoutRequest intent_request(const oxv::Json& page, PageType page_type, std::size_t page_index,
                                       std::vector<LayoutVariant> recent) {
  pptx_gen::LayoutRequest r;
  r.recent_layouts = std::move(recent);
  r.bullet_count = bullet_count(page);
  r.page_index = page_index;
  r.page_type = page_type;
  r.has_visual = intent_has_visual(page);
  r.has_chart = intent_has_object(page, "chart");
  r.has_table = intent_has_object(page, "table");
  return r;
}

}  // namespace

std::string_view content_shape_slug(ContentShape shape) {
  // Indexed by the enum's numeric value with no bounds check, so the order must match the
  // enumerators of ContentShape; a new shape needs its slug at the same position.
  static constexpr std::string_view slugs[] = {"quadrant", "cycle",    "hierarchy", "funnel",   "overlap",
                                               "roles",    "schedule", "geo",       "metrics",  "sequence",
                                               "compare",  "chart_answer", "narrative"};
  return slugs[static_cast<std::size_t>(shape)];
}

std::string_view fill_rule_slug(FillRule rule) {
  static constexpr std::string_view slugs[] = {"icon_bullets", "metric_hero", "conclusion_band", "map_legend",
                                               "no_empty_primary"};
  return slugs[static_cast<std::size_t>(rule)];
}

// Entries that are not strings are dropped, so positions in the result may differ from those in
// the JSON array. bullet_count must keep the same filter, or the two would disagree about a slide.
std::vector<std::string> bullet_texts(const oxv::Json& page) {
  std::vector<std::string> out;
  if (!page.is_object()) return out;
  auto it = page.find("bullets");
  if (it == page.end() || !it->is_array()) return out;
  for (const auto& b : *it)
    if (b.is_string()) out.push_back(b.get<std::string>());
  return out;
}

std::size_t bullet_count(const oxv::Json& page) {
  if (!page.is_object()) return 0;
  auto it = page.find("bullets");
  if (it == page.end() || !it->is_array()) return 0;
  return static_cast<std::size_t>(std::count_if(it->begin(), it->end(), [](const oxv::Json& b) { return b.is_string(); }));
}

bool has_map_regions(const oxv::Json& page) {
  if (!page.is_object()) return false;
  auto map = page.find("map");
  if (map == page.end() || !map->is_object()) return false;
  auto regions = map->find("regions");
  return regions != map->end() && regions->is_array() && !regions->empty();
}

// Plain substring search on bytes. With valid UTF-8 a match cannot begin inside a character, so
// Chinese words need no decoding; Latin words also match inside longer ones.
bool contains_any(std::string_view text, const std::vector<std::string_view>& words) {
  for (auto w : words)
    if (text.find(w) != std::string_view::npos) return true;
  return false;
}

// The first test that matches wins, so the order is part of the rules: map and chart data outrank
// wording, and a test moved up takes slides from those below it.
ContentShape detect_content_shape(const oxv::Json& page) {
  if (has_map_regions(page)) return ContentShape::Geo;
  if (intent_has_object(page, "chart") || intent_has_object(page, "table")) return ContentShape::ChartAnswer;
  std::string title;
  if (page.is_object() && page.contains("title") && page["title"].is_string()) title = page["title"].get<std::string>();
  const auto bullets = bullet_texts(page);
  // The line breaks keep a word from forming across two items, as when one ends in "组" and the
  // next begins with "织".
  std::string raw = title + "\n";
  for (std::size_t i = 0; i < bullets.size(); ++i) {
    if (i) raw += "\n";
    raw += bullets[i];
  }
  const std::string text = intent_lowercase(raw);
  const std::size_t n = bullets.size();
  const PageType page_type = intent_page_type(page);
  auto has = [&](std::string_view w) { return text.find(w) != std::string::npos; };
  if (n == 4 && contains_any(text, kQuadrantWords)) return ContentShape::Quadrant;
  if (contains_any(text, kCycleWords)) return ContentShape::Cycle;
  if (n >= 3 && n <= 8 && (contains_any(text, kHierarchyWords) || (has("组织") && contains_any(text, kHierarchyPairWords))))
    return ContentShape::Hierarchy;
  if (has("漏斗") || has("筛选")) return ContentShape::Funnel;
  // "转化" alone is weak evidence: a content slide with three bullets and no "线索" goes on to the
  // later tests.
  if (has("转化") && (n > 3 || page_type == PageType::Process || has("线索"))) return ContentShape::Funnel;
  if ((n == 2 || n == 3) && contains_any(text, kOverlapWords)) return ContentShape::Overlap;
  // Looks at the title alone; a bullet that mentions "泳道" does not decide the shape.
  if (title.find("泳道") != std::string::npos) return ContentShape::Roles;
  std::size_t pairs = 0, numbered = 0;
  for (const auto& b : bullets) {
    pairs += intent_role_pair(b);
    numbered += intent_numbered(b);
  }
  if (pairs > 1) return ContentShape::Roles;
  if (has("排期") || has("甘特")) return ContentShape::Schedule;
  if (intent_week_range(text)) return ContentShape::Schedule;
  if (has("步骤")) return ContentShape::Sequence;
  if (numbered > 1) return ContentShape::Sequence;
  if (page_type == PageType::Agenda || page_type == PageType::Process) return ContentShape::Sequence;
  if (page_type == PageType::Comparison) return ContentShape::Compare;
  // Tested before the compare words, so a content page with three bullets of at most 18 characters
  // is Metrics even when its title says "对比".
  if ((page_type == PageType::KeyMessage || page_type == PageType::Content) && (n == 3 || n == 4)) {
    bool short_items = true;
    for (const auto& b : bullets) short_items = short_items && oxv::text::char_count(b) <= 18;
    if (short_items) return ContentShape::Metrics;
  }
  if (contains_any(text, kCompareWords)) return ContentShape::Compare;
  return ContentShape::Narrative;
}

bool variant_fits_page(LayoutVariant variant, PageType page_type, const oxv::Json& page) {
  if (!variant.is_valid_for(page_type)) return false;
  const bool diagram = variant == LV::OrgChart || variant == LV::Venn || variant == LV::Swimlane || variant == LV::Gantt;
  if (diagram && has_map_regions(page)) return false;
  // Built with index 0 and no history, so the answer depends on the slide and not on its place in
  // the deck.
  return pptx_gen::LayoutContract::of(variant).supports_media(intent_request(page, page_type, 0, {}));
}

PageLayoutIntent intent_for_slide(std::size_t page_index, const oxv::Json& page, const std::vector<LayoutVariant>& recent) {
  const ContentShape shape = detect_content_shape(page);
  const PageType page_type = intent_page_type(page);
  PageLayoutIntent intent;
  intent.page_index = page_index;
  intent.content_shape = shape;
  intent.fill_rules = intent_fill_rules(shape);
  std::vector<LayoutIntentCandidate> candidates;
  const auto preferred = intent_preferred(shape, page_type);
  for (std::size_t k = 0; k < preferred.size(); ++k) {
    // The score follows the place in the preferred list, 20, 16, 12, not the place among the
    // candidates: when the first does not fit, the second still scores 16.
    if (variant_fits_page(preferred[k].variant, page_type, page))
      candidates.push_back({preferred[k].variant, static_cast<int32_t>(20 - 4 * k), std::string(preferred[k].reason)});
  }
  if (candidates.empty()) {
    const auto ranked = pptx_gen::layout_contract::rank_layouts(intent_request(page, page_type, page_index, recent));
    for (const auto& entry : ranked) {
      if (candidates.size() >= 3) break;
      if (!entry.compatible || !variant_fits_page(entry.variant, page_type, page)) continue;
      const auto silhouette = pptx_gen::LayoutContract::of(entry.variant).silhouette;
      bool seen = false;
      // Keeps one layout per silhouette, the earliest in the ranking, so that the alternatives
      // differ in outline.
      for (const auto& c : candidates) seen = seen || pptx_gen::LayoutContract::of(c.variant).silhouette == silhouette;
      if (seen) continue;
      candidates.push_back({entry.variant, entry.score, "narrative-compatible"});
    }
  }
  if (candidates.empty()) {
    const LayoutVariant v = LayoutVariant::fallback_for(page_type, page_index, intent_has_visual(page), bullet_count(page));
    // The fallback must pass the same test, so the candidate list can still end up empty.
    if (variant_fits_page(v, page_type, page)) candidates.push_back({v, 1, "page-type-fallback"});
  }
  std::vector<LayoutIntentCandidate> kept, set_aside;
  const std::size_t r = recent.size();
  for (auto& c : candidates) {
    if (kept.size() >= 3) break;
    // A layout that fills the last two entries of the history is held back. The size check comes
    // first because r - 2 would wrap around on a shorter history.
    if (r >= 2 && recent[r - 1] == c.variant && recent[r - 2] == c.variant) set_aside.push_back(std::move(c));
    else kept.push_back(std::move(c));
  }
  // Repeating beats offering nothing: a Cycle slide after two Cycle layouts has that one
  // candidate, and gets it back here.
  if (kept.empty()) {
    for (auto& c : set_aside) {
      if (kept.size() >= 3) break;
      kept.push_back(std::move(c));
    }
  }
  intent.layout_candidates = std::move(kept);
  return intent;
}

std::vector<PageLayoutIntent> intents_for_action(const oxv::Json& action) {
  std::vector<PageLayoutIntent> out;
  const oxv::Json* outline = oxv::json::pointer(action, "/params/outline");
  if (!outline || !outline->is_array()) return out;
  std::vector<LayoutVariant> recent;
  for (std::size_t i = 0; i < outline->size(); ++i) {
    auto intent = intent_for_slide(i, (*outline)[i], recent);
    // Assumes the first candidate is the one used. If both layouts fit, a run of Sequence slides
    // gets StepsHorizontal twice, then MilestoneTimeline, then StepsHorizontal again. Slides
    // without candidates add nothing, so the last two entries need not be adjacent slides.
    if (!intent.layout_candidates.empty()) recent.push_back(intent.layout_candidates.front().variant);
    out.push_back(std::move(intent));
  }
  return out;
}

oxv::Json PageLayoutIntent::to_json() const {
  oxv::Json out = oxv::Json::object();
  out["page_index"] = page_index;
  out["content_shape"] = std::string(content_shape_slug(content_shape));
  // Starts as an array, so a slide without candidates is written as an empty list and not as null.
  // Candidate order is kept, best choice first.
  oxv::Json candidates = oxv::Json::array();
  for (const auto& c : layout_candidates)
    candidates.push_back(oxv::Json{{"id", std::string(c.variant.as_slug())}, {"score", c.score}, {"reason", c.reason}});
  out["layout_candidates"] = std::move(candidates);
  oxv::Json rules = oxv::Json::array();
  for (auto r : fill_rules) rules.push_back(std::string(fill_rule_slug(r)));
  out["fill_rules"] = std::move(rules);
  return out;
}

}  // namespace ppt_layout_intent
