/*
 * Holds the issue taxonomy as embedded JSON, parses it once into a shared read-only object and
 * checks model replies against it. The prompt builder reads the same object, so the ids the model
 * is offered are the ids accepted here. Validation has two stages: each entry is checked on its
 * own and the first problem ends the check, then the page numbers gathered on the way are compared
 * with the batch. A caller gets either nothing, for a good reply, or one JSON error object.
 */
#include "agent/tools/inspect_deck/taxonomy.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "common/fault.h"

namespace agent::tools::inspect_deck {

// The loader below reads the version, the id, the severities, the verdicts and each issue's id,
// label and definition; it passes over the other members. The validator names "pass" and "low"
// literally, so those words must stay in the lists. Any change to a value the prompt quotes also
// changes the prompt's fingerprint.
const std::string_view kVisualQaTaxonomyJson = R"json({
  "schema_version": 1,
  "taxonomy_id": "oxvantis.visual_qa.issue.v1",
  "severities": ["low", "medium", "high"],
  "verdicts": ["pass", "warn", "fail"],
  "actionable_severities": ["medium", "high"],
  "issues": [
    {"id": "text_overflow", "category": "geometry", "label_zh": "文字溢出", "definition_zh": "文字超出文本框、被截断或被省略到影响阅读；不要把正常换行记为缺陷。", "actionable": true},
    {"id": "content_clipped", "category": "geometry", "label_zh": "内容裁切", "definition_zh": "图片、图表、形状或关键文字被页面边缘、蒙版或容器非预期裁掉；有意的全幅出血不属于缺陷。", "actionable": true},
    {"id": "element_out_of_bounds", "category": "geometry", "label_zh": "元素越界", "definition_zh": "元素非预期落到幻灯片画布之外，导致内容缺失或边缘残片。", "actionable": true},
    {"id": "title_subtitle_overlap", "category": "geometry", "label_zh": "标题副标题重叠", "definition_zh": "标题与副标题发生遮挡或间距小到无法区分层级。", "actionable": true},
    {"id": "unexpected_overlap", "category": "geometry", "label_zh": "非预期重叠", "definition_zh": "除标题与副标题之外的文字、图表、图片或形状互相遮挡；设计允许的叠字和蒙版不属于缺陷。", "actionable": true},
    {"id": "crowded_text", "category": "density", "label_zh": "文字过密", "definition_zh": "正文密度、行长、段落数或字号组合导致演示场景中难以快速扫读。", "actionable": true},
    {"id": "excess_whitespace", "category": "density", "label_zh": "无意留白过量", "definition_zh": "内容量与占位关系失衡，出现缺少信息或布局未完成感；有意的高级留白不属于缺陷。", "actionable": true},
    {"id": "low_contrast", "category": "readability", "label_zh": "对比度不足", "definition_zh": "文字、数据或关键图形与背景的明度或颜色差不足，影响识别。", "actionable": true},
    {"id": "misaligned", "category": "composition", "label_zh": "对齐失序", "definition_zh": "本应共享网格、边线、基线或间距节奏的元素明显错位。", "actionable": true},
    {"id": "visual_imbalance", "category": "composition", "label_zh": "视觉重心失衡", "definition_zh": "页面视觉重量不受控地偏向一侧或角落，主次关系不清；有明确方向性的非对称构图不属于缺陷。", "actionable": true},
    {"id": "weak_spatial_anchor", "category": "composition", "label_zh": "空间锚点薄弱", "definition_zh": "标题、主视觉、核心数字或正文缺少可感知的对齐锚点，元素像漂浮且阅读起点不明确。", "actionable": true},
    {"id": "blueprint_inconsistency", "category": "system", "label_zh": "蓝图一致性破坏", "definition_zh": "页面的标题区、色彩角色、字体层级、留白或页型节奏明显偏离同一演示文稿的设计系统。", "actionable": true},
    {"id": "chart_unreadable", "category": "data_visualization", "label_zh": "图表不可读", "definition_zh": "图表标签、坐标轴、图例、系列区分、数字格式或重点强调不足，无法可靠读取结论。", "actionable": true},
    {"id": "image_distortion", "category": "visual_asset", "label_zh": "视觉形变", "definition_zh": "图片、截图、Logo、证书或产品界面被非等比拉伸、压扁、旋转或透视变形。", "actionable": true},
    {"id": "render_font_missing", "category": "render_environment", "label_zh": "渲染字体缺失或替代", "definition_zh": "渲染机缺字或错误字体替代导致方框、豆腐块、乱码、意外娃娃体/手写体、异常中文字宽或字距；这是环境告警，不是 PPT 内容缺陷，不应驱动重建。", "actionable": false}
  ]
}
)json";

namespace {

// Keeps the order of the array, which the prompt shows to the model. An empty array is accepted,
// and a single item that is not a string refuses the whole list.
oxv::Result<std::vector<std::string>> taxonomy_string_list(const oxv::Json& value, std::string_view key) {
  if (!value.is_array()) return oxv::fail(std::string(key) + " must be an array of strings");
  std::vector<std::string> out;
  for (const auto& item : value) {
    if (!item.is_string()) return oxv::fail(std::string(key) + " must be an array of strings");
    out.push_back(item.get<std::string>());
  }
  return out;
}

// The caller must have checked that the value is an object. An empty string counts as present.
oxv::Result<std::string> taxonomy_required_string(const oxv::Json& object, std::string_view key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return oxv::fail("missing string `" + std::string(key) + "`");
  return found->get<std::string>();
}

// `name` is the key that receives the offending value. For a third entry with verdict "ok" the
// result is error "invalid_verdict", item_index 2 and value "ok".
oxv::Json taxonomy_item_error(std::string_view error, std::size_t item_index, std::string_view name,
                              oxv::Json value) {
  oxv::Json out = oxv::Json::object();
  out["error"] = error;
  out["item_index"] = item_index;
  out[std::string(name)] = std::move(value);
  return out;
}

// The member as the reply has it, null when absent.
oxv::Json taxonomy_member_or_null(const oxv::Json& entry, std::string_view key) {
  const auto found = entry.find(key);
  return found == entry.end() ? oxv::Json(nullptr) : *found;
}

// Starts from an explicit array so that an empty list is written as [] and not as null.
oxv::Json taxonomy_u64_list(const std::vector<std::uint64_t>& values) {
  oxv::Json out = oxv::Json::array();
  for (const auto v : values) out.push_back(v);
  return out;
}

}  // namespace

// Repeated keys are refused because otherwise one of two conflicting definitions would be dropped
// unnoticed. Parsing stops at the first problem and returns its message, so a half-filled taxonomy
// does not reach the caller.
oxv::Result<VisualQaTaxonomy> load_visual_qa_taxonomy(std::string_view document) {
  auto parsed = oxv::json::parse(document, {.repeated = oxv::json::RepeatedKeys::kRefuse});
  if (!parsed) return oxv::fail(parsed.error());
  const oxv::Json& root = *parsed;
  if (!root.is_object()) return oxv::fail("taxonomy must be an object");
  VisualQaTaxonomy out;
  const auto version = root.find("schema_version");
  if (version == root.end()) return oxv::fail("missing `schema_version`");
  const auto number = oxv::json::as_u64(*version);
  if (!number) return oxv::fail("`schema_version` must be an unsigned integer");
  out.schema_version = *number;
  auto id = taxonomy_required_string(root, "taxonomy_id");
  if (!id) return oxv::fail(id.error());
  out.taxonomy_id = std::move(*id);
  // Both lists follow the same rules; the key decides which field receives the result.
  for (const auto key : {"severities", "verdicts"}) {
    const auto found = root.find(key);
    if (found == root.end()) return oxv::fail(std::string("missing `") + key + "`");
    auto list = taxonomy_string_list(*found, key);
    if (!list) return oxv::fail(list.error());
    (std::string_view(key) == "severities" ? out.severities : out.verdicts) = std::move(*list);
  }
  const auto issues = root.find("issues");
  if (issues == root.end() || !issues->is_array()) return oxv::fail("missing array `issues`");
  for (const auto& item : *issues) {
    if (!item.is_object()) return oxv::fail("an issue must be an object");
    VisualQaIssue issue;
    // Pairs each key with the address of the field it fills. The pointers refer to the local
    // issue, which is moved into the list only after this loop has ended.
    for (auto [key, field] : {std::pair{"id", &issue.id}, std::pair{"label_zh", &issue.label_zh},
                              std::pair{"definition_zh", &issue.definition_zh}}) {
      auto text = taxonomy_required_string(item, key);
      if (!text) return oxv::fail(text.error());
      *field = std::move(*text);
    }
    out.issues.push_back(std::move(issue));
  }
  return out;
}

const VisualQaTaxonomy& visual_qa_taxonomy() {
  // A function-local static: the first caller parses, concurrent first callers wait for it.
  static const VisualQaTaxonomy taxonomy = [] {
    auto loaded = load_visual_qa_taxonomy(kVisualQaTaxonomyJson);
    // The text is compiled in, so a failure here is a mistake in the program and not bad input.
    // The next statement moves out of the result, so the fault call must not return.
    if (!loaded) oxv::fault("visual-qa-taxonomy.json must contain a valid VisualQaTaxonomy");
    return std::move(*loaded);
  }();
  return taxonomy;
}

// `page_indexes` counts from 0, while the reply and `total_pages` use page numbers counted from 1.
// An empty optional means the reply is valid.
std::optional<oxv::Json> validate_visual_verdicts(const oxv::Json& reply,
                                                  const std::vector<std::uint64_t>& page_indexes,
                                                  std::uint64_t total_pages) {
  if (!reply.is_array()) return oxv::Json{{"error", "response_not_array"}};
  const VisualQaTaxonomy& taxonomy = visual_qa_taxonomy();
  std::vector<std::uint64_t> expected;
  expected.reserve(page_indexes.size());
  // Indexes 4 and 5 become the expected pages 5 and 6.
  for (const auto index : page_indexes) expected.push_back(index + 1);
  std::set<std::string, std::less<>> issue_ids;
  for (const auto& issue : taxonomy.issues) issue_ids.insert(issue.id);
  const std::set<std::string, std::less<>> verdicts(taxonomy.verdicts.begin(), taxonomy.verdicts.end());
  const std::set<std::string, std::less<>> severities(taxonomy.severities.begin(), taxonomy.severities.end());

  std::vector<std::uint64_t> returned;
  std::uint64_t non_numeric = 0;
  // The position reported as item_index is counted from 0 within the reply and is unrelated to the
  // page number.
  for (std::size_t i = 0; i < reply.size(); ++i) {
    const oxv::Json& entry = reply[i];
    // A page must be an unsigned integer as written: 2.0, "2" and -1 are no page numbers.
    std::optional<std::uint64_t> page;
    if (entry.is_object()) {
      if (const auto found = entry.find("page"); found != entry.end() && found->is_number_integer())
        page = oxv::json::as_u64(*found);
    }
    // A bad page number does not end the loop. It is counted and reported with the coverage lists,
    // so an entry that also has a bad verdict is refused for the verdict first.
    if (page) returned.push_back(*page);
    else ++non_numeric;

    if (!entry.is_object()) {
      return oxv::Json{{"error", "invalid_verdict_shape"}, {"item_index", i},
                       {"detail", "verdict entry must be an object"}};
    }
    // Verdict, severity, issues and confidence are checked in this order, which decides the error
    // an entry with several problems gets.
    const auto verdict = entry.find("verdict");
    if (verdict == entry.end() || !verdict->is_string() || !verdicts.contains(verdict->get_ref<const std::string&>()))
      return taxonomy_item_error("invalid_verdict", i, "value", taxonomy_member_or_null(entry, "verdict"));
    const auto severity = entry.find("severity");
    if (severity == entry.end() || !severity->is_string() ||
        !severities.contains(severity->get_ref<const std::string&>()))
      return taxonomy_item_error("invalid_severity", i, "value", taxonomy_member_or_null(entry, "severity"));
    const auto issues = entry.find("issues");
    if (issues == entry.end() || !issues->is_array()) {
      return oxv::Json{{"error", "invalid_issues"}, {"item_index", i}, {"detail", "issues must be an array"}};
    }
    // Created anew for each entry: an issue may recur on another page but not within one.
    std::set<std::string, std::less<>> seen;
    for (const auto& issue : *issues) {
      if (!issue.is_string()) return taxonomy_item_error("invalid_issue", i, "value", issue);
      const auto& id = issue.get_ref<const std::string&>();
      if (!issue_ids.contains(id)) {
        auto error = taxonomy_item_error("unknown_issue", i, "value", issue);
        // Names the taxonomy the id was looked up in, next to the unknown id itself.
        error["taxonomy_id"] = taxonomy.taxonomy_id;
        return error;
      }
      if (!seen.insert(id).second) return taxonomy_item_error("duplicate_issue", i, "value", issue);
    }
    // The verdict and the issue list must agree in both directions: pass with severity "medium" is
    // refused, and so is warn with an empty list.
    const bool pass = verdict->get_ref<const std::string&>() == "pass";
    if (pass && (!issues->empty() || severity->get_ref<const std::string&>() != "low")) {
      return oxv::Json{{"error", "invalid_pass_verdict"}, {"item_index", i},
                       {"detail", "pass requires severity=low and no issues"}};
    }
    if (!pass && issues->empty()) {
      return oxv::Json{{"error", "invalid_non_pass_verdict"}, {"item_index", i},
                       {"detail", "warn/fail requires at least one issue"}};
    }
    // Confidence may be left out, but once present it must be a finite number from 0 to 1, both
    // ends included. A null or the string "0.8" is refused.
    if (const auto confidence = entry.find("confidence"); confidence != entry.end()) {
      const auto value = confidence->is_number() ? oxv::json::as_f64(*confidence) : std::nullopt;
      if (!value || !std::isfinite(*value) || *value < 0.0 || *value > 1.0)
        return taxonomy_item_error("invalid_confidence", i, "value", *confidence);
    }
  }

  // For expected pages 5 and 6 and returned pages 5, 5 and 7, the lists below come out as missing
  // 6, unexpected 7 and duplicate 5.
  std::vector<std::uint64_t> missing;
  for (const auto page : expected) {
    if (std::find(returned.begin(), returned.end(), page) == returned.end()) missing.push_back(page);
  }
  std::vector<std::uint64_t> unexpected;
  for (const auto page : returned) {
    // A page that exists in the deck but belongs to another batch is unexpected too. One returned
    // twice is listed here twice.
    if (page == 0 || page > total_pages || std::find(expected.begin(), expected.end(), page) == expected.end())
      unexpected.push_back(page);
  }
  // A copy is sorted so that the error can still show the returned pages in the reply's order.
  std::vector<std::uint64_t> sorted = returned;
  std::sort(sorted.begin(), sorted.end());
  std::vector<std::uint64_t> duplicates;
  for (std::size_t i = 1; i < sorted.size(); ++i) {
    // Equal pages are neighbours after sorting. Comparing with the last recorded duplicate lists
    // 5, 5, 5 once.
    if (sorted[i] == sorted[i - 1] && (duplicates.empty() || duplicates.back() != sorted[i]))
      duplicates.push_back(sorted[i]);
  }
  // The size test catches what the lists cannot: if `page_indexes` repeats a page, expected 5, 5
  // against returned 5 leaves every list empty although the counts differ.
  if (non_numeric == 0 && duplicates.empty() && missing.empty() && unexpected.empty() &&
      returned.size() == expected.size())
    return std::nullopt;
  // All lists are written even when empty, so a reader of the error finds the same members each
  // time.
  oxv::Json error = oxv::Json::object();
  error["error"] = "page_coverage_mismatch";
  error["expected_pages"] = taxonomy_u64_list(expected);
  error["returned_pages"] = taxonomy_u64_list(returned);
  error["missing_pages"] = taxonomy_u64_list(missing);
  error["unexpected_pages"] = taxonomy_u64_list(unexpected);
  error["duplicate_pages"] = taxonomy_u64_list(duplicates);
  error["non_numeric_page_entries"] = non_numeric;
  return error;
}

}  // namespace agent::tools::inspect_deck
