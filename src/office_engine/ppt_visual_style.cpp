/*
 * Builds the style table and the fallback once, then turns a deck request into ranked JSON
 * candidates. candidates_for_action collects request, outline and bullet texts separately, because
 * a keyword is worth a different amount in each, lower-cases them and adds up the signal weights
 * for each catalogue row. A named design system or master adds a fixed bonus, rows with weak
 * totals drop out, and the rest are cut relative to the best row. A parsed reference style goes in
 * ahead of this ranking and takes one of the three places. The state shared between calls is two
 * function-local statics, unchanged once built.
 */
#include "office_engine/ppt_visual_style.h"

#include <algorithm>
#include <limits>
#include <string>

#include "common/text.h"
#include "office_engine/ppt_reference_style.h"

namespace ppt_visual_style {
namespace {

using oxv::Json;

// Keywords are found by substring search in lower-cased text, so Latin keywords have to be written
// in lower case here. Overlapping keywords each count: the title "产品发布" gives the first row 产品发布
// 12, 产品 4 and 发布 4, doubled to 40. The views point at string literals, so they stay valid for the
// whole run.
std::vector<VisualStyle> vs_build_catalogue() {
  std::vector<VisualStyle> rows;
  rows.push_back({"premium-product-clean", "浅色产品高级感", "product", "spacious", "contrast", {"launch-premium"},
                  "明亮中性底，深灰文字，钴蓝主色与绿色辅助色分工", "modern-sans",
                  "真实产品主体、干净棚拍光、克制反射与充足留字区",
                  "产品主视觉与结论形成非对称平衡，重点页减少组件数量",
                  {"hero-right", "product-closeup", "story-left", "cta-product"},
                  {"整套只用蓝色", "装饰性科技线条淹没产品", "图片内生成文字或 UI"},
                  {{"产品发布", 12}, {"新品发布", 12}, {"产品宣传", 10}, {"产品介绍", 9}, {"客户发布", 9},
                   {"科技产品", 8}, {"product launch", 12}},
                  {{"产品", 4}, {"发布", 4}, {"高级感", 5}, {"科技", 3}}});
  // Shares the keyword 发布 with the row above, at weight 3. The title "产品发布" alone gives 6 points
  // here, enough to be listed but less than half of the other row's 40, so this row is then cut.
  rows.push_back({"stage-keynote-drama", "深色舞台宣言", "keynote", "spacious", "stage", {"launch-stage"},
                  "近黑舞台底，电光蓝承担结构，暖黄只用于关键宣言", "stage-display",
                  "单一发光主体、强轮廓光、深景深与大面积暗部", "一页一条主张，主体和大标题分占两侧或形成舞台中心",
                  {"stage-statement", "story-full-bleed", "metric-focus", "cta-full-color"},
                  {"小字号密集正文", "每页都使用发光边框", "暗底低对比图表"},
                  {{"发布会", 12}, {"现场演讲", 10}, {"主题演讲", 10}, {"keynote", 12}, {"舞台", 9}, {"强宣言", 8}},
                  {{"演讲", 4}, {"深色", 4}, {"震撼", 3}, {"发布", 3}}});
  // "editorial" is both this row's master and one of its primary keywords. Since deck_style.master
  // also goes into the request text, asking for that master scores 2 * 10 + 6 = 26 here, while
  // warm-human-story, which has the same master but no such keyword, gets 6.
  rows.push_back({"editorial-brand-story", "编辑式品牌叙事", "editorial", "balanced", "editorial",
                  {"launch-editorial"}, "白或暖白底，黑色文字，红黄作为少量编辑标记", "editorial-serif",
                  "纪实摄影、自然材质、纸张质感与统一暖色调", "严格栏网与大留白交替，标题、引文和图片形成杂志节奏",
                  {"story-left", "story-right", "story-full-bleed", "cta-action"},
                  {"卡片堆叠", "伪复古滤镜过重", "正文使用不可控生图文字"},
                  {{"品牌故事", 12}, {"企业文化", 10}, {"品牌叙事", 11}, {"观点型", 8}, {"editorial", 10}, {"杂志", 9}},
                  {{"品牌", 4}, {"故事", 4}, {"文化", 4}, {"人文", 3}}});
  // From this row down compatible_design_systems is empty, so a requested design system can lift
  // only the three rows above.
  rows.push_back({"consulting-answer-first", "咨询式结论先行", "business-report", "compact", "professional", {},
                  "白底深色文字，以一组品牌主色和状态色表达层级", "modern-sans",
                  "证据图优先，装饰图极少，示意图保持扁平和可解释", "标题直接写结论，正文按证据、影响、动作组成严格栅格",
                  {"metric-focus", "benchmark", "data-conclusion", "steps-horizontal", "matrix-quadrant"},
                  {"标题只写主题名", "同页多个竞争结论", "无来源比例图"},
                  {{"咨询报告", 12}, {"客户提案", 11}, {"解决方案", 8}, {"战略建议", 10}, {"商业建议", 9},
                   {"consulting", 12}},
                  {{"客户", 3}, {"方案", 4}, {"战略", 4}, {"建议", 3}}});
  rows.push_back({"boardroom-restraint", "管理层克制汇报", "executive", "compact", "restrained", {},
                  "低饱和中性色为底，单一主色组织结构，状态色仅表达风险", "modern-sans",
                  "真实业务证据、现场照片与少量抽象图形，不使用营销海报感",
                  "稳定页眉、统一信息区和清晰对齐，优先支持快速扫描与决策",
                  {"metric-focus", "benchmark", "steps-vertical", "data-conclusion"},
                  {"大面积渐变", "过多装饰卡片", "夸张口号替代事实"},
                  {{"管理层汇报", 12}, {"经营复盘", 11}, {"董事会", 12}, {"经营分析", 10}, {"高管", 9}, {"决策会", 9}},
                  {{"汇报", 3}, {"经营", 4}, {"复盘", 4}, {"管理", 3}}});
  rows.push_back({"data-ink-analysis", "数据墨水分析", "data", "compact", "technical", {},
                  "中性底色承载大部分信息，六色图表色板只按语义分配", "technical-sans",
                  "不使用无关配图，数据证据和高亮系列承担主要视觉重量", "答案在图表上方，KPI、趋势和解释按阅读顺序组织",
                  {"data-conclusion", "benchmark", "metric-focus", "before-after", "funnel"},
                  {"彩虹色图表", "3D 图表", "图表页叠加装饰性生图"},
                  {{"数据报告", 12}, {"数据分析", 11}, {"经营数据", 10}, {"财务分析", 10}, {"指标看板", 10},
                   {"dashboard", 9}},
                  {{"数据", 4}, {"图表", 4}, {"指标", 4}, {"同比", 3}, {"环比", 3}, {"kpi", 4}}});
  rows.push_back({"systems-blueprint", "系统蓝图技术感", "technical", "balanced", "technical", {},
                  "深浅中性色配冷色强调，节点、路径和状态使用固定语义色", "technical-sans",
                  "真实架构图和产品界面原样保留，概念图使用精确材质和结构隐喻",
                  "先讲系统边界，再讲模块关系和路径，避免把复杂架构塞进装饰图",
                  {"steps-horizontal", "story-right", "benchmark", "milestone-timeline", "org-chart"},
                  {"伪代码装饰", "无意义科技网格", "把生成图冒充真实架构图"},
                  {{"技术分享", 12}, {"架构评审", 12}, {"系统架构", 11}, {"工程实践", 9}, {"技术方案", 9},
                   {"architecture", 10}},
                  {{"技术", 4}, {"架构", 5}, {"系统", 3}, {"研发", 3}, {"ai", 2}}});
  rows.push_back({"institutional-clarity", "政企机构清晰表达", "institutional", "compact", "restrained", {},
                  "蓝白灰或品牌标准色，风险和进度状态保持统一", "modern-sans",
                  "证书、工程现场、组织标识和数据证据必须真实且完整呈现",
                  "标题正式完整，内容按依据、任务、进展、成效、风险、计划展开",
                  {"steps-vertical", "milestone-timeline", "benchmark", "cta-action", "pyramid"},
                  {"营销化口号", "虚假证书与客户标识", "过强舞台效果"},
                  {{"央企", 12}, {"国企", 11}, {"政府汇报", 12}, {"专项汇报", 10}, {"政策汇报", 10}, {"正式材料", 8}},
                  {{"政企", 5}, {"政府", 4}, {"政策", 4}, {"项目汇报", 4}}});
  rows.push_back({"training-stepwise", "培训步骤化表达", "training", "balanced", "professional", {},
                  "高可读中性色底，主色区分章节，状态色表达正确与风险", "modern-sans",
                  "操作截图和示范照片保持真实，插画仅用于帮助理解抽象概念", "按目标、步骤、示例、练习和检查点形成教学节奏",
                  {"steps-horizontal", "steps-vertical", "story-left", "value-trio", "cycle", "funnel"},
                  {"一页塞完整课程讲义", "连续多页同一三卡片", "装饰图替代步骤"},
                  {{"培训课件", 12}, {"教学课件", 12}, {"课程培训", 10}, {"员工培训", 10}, {"操作指南", 9}, {"教程", 8}},
                  {{"培训", 5}, {"教学", 5}, {"课程", 4}, {"学习", 3}}});
  rows.push_back({"visual-explainer", "可视化解释型", "explainer", "balanced", "showcase", {},
                  "明亮中性色底配两组互补强调色，结构色与重点色分离", "modern-sans",
                  "概念插画、剖面、流程隐喻和实物特写保持同一视觉语言", "图承担解释，文字承担结论；复杂主题拆成连续的视觉步骤",
                  {"story-left", "story-right", "steps-horizontal", "product-closeup", "venn"},
                  {"信息图内生成长文字", "一页展示所有层级", "图片与结论无关"},
                  {{"科普", 10}, {"原理讲解", 11}, {"工作原理", 10}, {"概念解释", 9}, {"可视化讲解", 11}, {"explainer", 10}},
                  {{"流程", 3}, {"原理", 5}, {"说明", 2}, {"介绍", 2}}});
  rows.push_back({"warm-human-story", "温暖人文故事", "story", "spacious", "editorial", {},
                  "暖白、深灰与低饱和自然色，避免单一棕色统治整套", "editorial-serif",
                  "真实人物与环境摄影、自然光和统一颗粒感，保持证据属性", "以人物、地点或事件作为视觉锚点，短文案和引语控制节奏",
                  {"story-full-bleed", "story-left", "story-right", "cta-action"},
                  {"廉价怀旧滤镜", "素材照片冒充真实人物", "大段散文正文"},
                  {{"人物故事", 11}, {"公益项目", 10}, {"文化传播", 9}, {"旅游宣传", 9}, {"品牌人物", 9}, {"人文", 8}},
                  {{"人物", 4}, {"故事", 4}, {"文化", 3}, {"温暖", 4}}});
  rows.push_back({"minimal-project-update", "轻量项目周报", "project-update", "balanced", "minimal", {},
                  "浅色背景、清晰状态色和少量品牌主色，减少装饰", "modern-sans",
                  "只保留必要截图、里程碑证据和风险示意，不主动生图", "进展、问题、计划和需协同事项按固定节奏快速扫描",
                  {"metric-focus", "steps-horizontal", "benchmark", "cta-action"},
                  {"发布会式封面", "每页强行配图", "过度包装普通进度"},
                  {{"项目周报", 12}, {"工作周报", 12}, {"项目进展", 10}, {"迭代复盘", 9}, {"例会汇报", 9},
                   {"weekly update", 11}},
                  {{"周报", 6}, {"进展", 4}, {"计划", 2}, {"风险", 2}}});
  return rows;
}

// Kept apart from the catalogue on purpose of scoring: as a catalogue row it would collect the 6
// points for the master "professional" and compete with real matches, although it has no signals
// of its own.
VisualStyle vs_build_fallback() {
  return {"general-polished", "通用专业成稿", "general", "balanced", "professional", {},
          "中性底色配两种职责明确的非中性色，保证对比和层级", "modern-sans",
          "真实素材优先，缺图时只生成无文字且有留字区的主视觉", "结论先行、稳定栅格、跨页轮廓变化和克制装饰",
          {"metric-focus", "story-left", "benchmark", "steps-horizontal"},
          {"连续三页同构图", "整套单一色调", "图片内生成文字"}, {}, {}};
}

// Appends a trimmed fragment of at most `limit` characters, one blank apart.
void vs_append(std::string& text, const Json* fragment, std::size_t limit) {
  if (!fragment || !fragment->is_string()) return;
  // Trimming comes before the cut, so surrounding blanks do not use up the character limit.
  const std::string_view t = oxv::text::trim(fragment->get_ref<const std::string&>());
  if (t.empty()) return;
  // The blank keeps words of neighbouring fields apart: a title ending in 产品 followed by a topic
  // starting with 发布 must not read as the keyword 产品发布.
  if (!text.empty()) text += ' ';
  text += oxv::text::first_chars(t, limit);
}

// A missing key and a value that is not an object both give null, which lets lookups be nested
// into vs_append and vs_trimmed without checks. The pointer refers into the given object and is
// good only while that object lives unchanged. A key holding JSON null still gives a pointer, so
// callers test the type.
const Json* vs_member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Blank text counts as absent, so an empty master or system field is not treated as a request for
// one.
std::optional<std::string> vs_trimmed(const Json* value) {
  if (!value || !value->is_string()) return std::nullopt;
  const std::string_view t = oxv::text::trim(value->get_ref<const std::string&>());
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

Json vs_strings(const std::vector<std::string_view>& items) {
  Json out = Json::array();
  for (auto item : items) out.push_back(std::string(item));
  return out;
}

// Copies each view into an owned string, so the candidate does not depend on the catalogue. The
// keys are the same as those of the reference candidate built in candidates_for_action, except
// that primary_color appears only there.
Json vs_style_object(const VisualStyle& style, uint64_t score, std::string_view confidence,
                  const std::vector<std::string_view>& matched) {
  Json out = Json::object();
  out["id"] = std::string(style.id);
  out["name"] = std::string(style.name);
  out["category"] = std::string(style.category);
  out["density"] = std::string(style.density);
  out["recommended_master"] = std::string(style.recommended_master);
  out["compatible_design_systems"] = vs_strings(style.compatible_design_systems);
  out["palette_direction"] = std::string(style.palette_direction);
  out["typography_profile"] = std::string(style.typography_profile);
  out["image_treatment"] = std::string(style.image_treatment);
  out["composition"] = std::string(style.composition);
  out["layout_bias"] = vs_strings(style.layout_bias);
  out["avoid"] = vs_strings(style.avoid);
  out["score"] = score;
  out["confidence"] = std::string(confidence);
  out["matched_signals"] = vs_strings(matched);
  return out;
}

// Saturates instead of wrapping. The comparison subtracts from the maximum because a + b itself
// could already have overflowed.
uint64_t vs_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

}  // namespace

const std::vector<VisualStyle>& catalogue() {
  // Built on the first call and kept until the program ends, so references to rows and the keyword
  // views taken from them stay valid between calls.
  static const std::vector<VisualStyle> rows = vs_build_catalogue();
  return rows;
}

const VisualStyle& fallback_style() {
  static const VisualStyle style = vs_build_fallback();
  return style;
}

std::vector<Json> candidates_for_action(const Json& request) {
  // Without a "params" member the request itself is read as the params. A value of the wrong type
  // is no error: its lookups all give null and the fallback is returned.
  const Json* params_member = vs_member(request, "params");
  const Json& params = params_member ? *params_member : request;
  std::vector<Json> out;

  // The reference style is not scored against the rows. It comes first whatever they reach, leaves
  // at most two places for them, and its presence also means that the fallback is not added.
  if (const Json* stored = vs_member(params, "_reference_style"))
    if (auto profile = ppt_reference_style::parse_reference_style(*stored)) {
      Json ref = Json::object();
      ref["id"] = "reference-replica";
      ref["name"] = "参考图复刻";
      ref["category"] = "reference";
      ref["density"] = profile->density;
      ref["recommended_master"] = profile->recommended_master;
      ref["compatible_design_systems"] = Json::array();
      ref["palette_direction"] = profile->palette_direction;
      ref["typography_profile"] = profile->typography_profile;
      ref["image_treatment"] = profile->image_treatment;
      ref["composition"] = profile->composition;
      ref["layout_bias"] = profile->layout_bias;
      ref["avoid"] = profile->avoid;
      // The key is present even without a colour, as null, so a reader can tell "none found" from
      // a candidate that does not carry the key.
      ref["primary_color"] = profile->primary_color ? Json(*profile->primary_color) : Json(nullptr);
      // This fixed score is for the reader of the candidate only; the cut further down compares
      // rows with the best catalogue score, not with this one.
      ref["score"] = 30;
      ref["confidence"] = "high";
      ref["matched_signals"] = Json::array({"参考图复刻", "视觉参考"});
      out.push_back(std::move(ref));
    }

  // Three separate texts, because a keyword counts double in the request, once in the outline and
  // about a quarter in the bullets.
  std::string request_text, outline_text, bullet_text;
  std::optional<std::string> requested_system, requested_master;
  for (const char* key : {"title", "topic", "audience", "purpose", "style", "objective", "request", "prompt", "description"})
    vs_append(request_text, vs_member(params, key), 240);
  if (const Json* deck_style = vs_member(params, "deck_style")) {
    vs_append(request_text, vs_member(*deck_style, "preset"), 80);
    vs_append(request_text, vs_member(*deck_style, "master"), 80);
    // The trimmed name is kept whole for an exact, case-sensitive comparison with
    // recommended_master, besides its use as searchable text.
    requested_master = vs_trimmed(vs_member(*deck_style, "master"));
  }
  if (const Json* plan = vs_member(params, "design_plan"))
    if (auto system = vs_trimmed(vs_member(*plan, "system"))) {
      requested_system = system;
      vs_append(request_text, vs_member(*plan, "system"), 80);
    }
  if (const Json* outline = vs_member(params, "outline"); outline && outline->is_array()) {
    // Only the first 30 pages are read, which bounds the text that each keyword search has to
    // scan.
    for (std::size_t i = 0; i < outline->size() && i < 30; ++i) {
      const Json& page = (*outline)[i];
      for (const char* key : {"title", "subtitle", "page_type"}) vs_append(outline_text, vs_member(page, key), 160);
      if (const Json* bullets = vs_member(page, "bullets"); bullets && bullets->is_array()) {
        std::size_t taken = 0;
        for (const Json& b : *bullets) {
          if (taken == 4) break;
          // Items that are not strings do not use up one of the four places; a blank string does,
          // although it adds no text.
          if (!b.is_string()) continue;
          vs_append(bullet_text, &b, 120);
          ++taken;
        }
      }
      // Stands in for the words a chart page may not contain. On its own it hits 数据, 图表 and 指标 of
      // data-ink-analysis, 4 each, for 12 points. Further chart pages add nothing, since a keyword
      // counts once however often it occurs.
      if (const Json* chart = vs_member(page, "chart"); chart && chart->is_object()) outline_text += " 数据 图表 指标 分析";
      if (const Json* table = vs_member(page, "table"); table && table->is_object()) outline_text += " 表格 对比 决策";
      if (const Json* visual = vs_member(page, "visual"); visual && visual->is_object()) {
        vs_append(outline_text, vs_member(*visual, "style_role"), 80);
        vs_append(outline_text, vs_member(*visual, "asset_type"), 80);
      }
    }
  }
  // Has to happen before scoring, as the search is case-sensitive: "KPI" in a title matches the
  // keyword "kpi" only after this.
  request_text = oxv::text::unicode_lower(request_text);
  outline_text = oxv::text::unicode_lower(outline_text);
  bullet_text = oxv::text::unicode_lower(bullet_text);

  struct Scored {
    std::size_t index;
    uint64_t score;
    std::vector<std::string_view> matched;
  };
  std::vector<Scored> scored;
  const auto& rows = catalogue();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const VisualStyle& style = rows[i];
    Scored s{i, 0, {}};
    for (const auto* list : {&style.primary_signals, &style.secondary_signals})
      for (const StyleSignal& signal : *list) {
        // A keyword counts once, at the strongest place it occurs. Weight 12 gives 24 in the
        // request, 12 in the outline or 3 in the bullets; weight 2 gives 4, 2 or 1, where the
        // lower bound of 1 keeps the integer division from dropping the hit.
        uint64_t add = 0;
        if (request_text.find(signal.keyword) != std::string::npos) add = 2ull * signal.weight;
        else if (outline_text.find(signal.keyword) != std::string::npos) add = signal.weight;
        else if (bullet_text.find(signal.keyword) != std::string::npos) add = std::max<uint64_t>(1, signal.weight / 4);
        if (add == 0) continue;
        s.score = vs_add(s.score, add);
        s.matched.push_back(signal.keyword);
      }
    // A matching design system outweighs most single keywords: its 18 points are enough by
    // themselves for confidence "high".
    if (requested_system &&
        std::find(style.compatible_design_systems.begin(), style.compatible_design_systems.end(), *requested_system) !=
            style.compatible_design_systems.end())
      s.score = vs_add(s.score, 18);
    if (requested_master && *requested_master == style.recommended_master) s.score = vs_add(s.score, 6);
    // The threshold equals the master bonus, so a requested master alone still lists its rows. A
    // single weight-4 keyword passes from the request with 8 points but not from the outline with
    // 4.
    if (s.score >= 6) scored.push_back(std::move(s));
  }
  // The sort must be stable to keep catalogue order between equals: the master "professional"
  // alone gives consulting-answer-first and training-stepwise 6 points each, and they come out in
  // that order.
  std::stable_sort(scored.begin(), scored.end(), [](const Scored& a, const Scored& b) { return a.score > b.score; });
  if (!scored.empty()) {
    const uint64_t top = scored.front().score;
    std::vector<std::string_view> categories;
    // A row needs at least half of the best score: with a best of 40, a row with 20 stays and one
    // with 19 goes, since 1900 < 2000. The best row itself passes, so a non-empty list yields at
    // least one candidate.
    for (const Scored& s : scored) {
      if (out.size() >= 3) break;
      // Scores are far below the overflow range of these products.
      if (s.score * 100 < top * 50) continue;
      const VisualStyle& style = rows[s.index];
      if (out.size() >= 2 &&
          std::find(categories.begin(), categories.end(), style.category) != categories.end())
        continue;
      categories.push_back(style.category);
      // Confidence follows the absolute score, not the rank, so the first candidate may still be
      // "low" with 6 to 8 points.
      const std::string_view confidence = s.score >= 18 ? "high" : s.score >= 9 ? "medium" : "low";
      out.push_back(vs_style_object(style, s.score, confidence, s.matched));
    }
  }
  if (out.empty()) out.push_back(vs_style_object(fallback_style(), 0, "fallback", {}));
  return out;
}

}  // namespace ppt_visual_style
