#include "agent/run/result_shaping.h"

#include <algorithm>
#include <initializer_list>
#include <optional>
#include <vector>
#include <string_view>

#include "agent/run/run_intent.h"
#include "common/text.h"

namespace agent {
namespace {

using oxv::Json;

constexpr std::string_view kShapeResearchNext =
    "优先直接使用 fact_index 中带 source_refs 的高价值事实完成创作；只有关键事实缺失时才 read brief_path 或 "
    "page_index 的具体页，不要逐块读完整份 brief。asset_index 可直接用于 image_inspect；若某个索引被截断，"
    "按需从 manifest_path 精确选择，完整审计数据保存在 manifest_path。";
constexpr std::string_view kShapeReadMarker = "… [Agent context compacted; full read output remains in trace] …";

// The member, or null when the value is no object or lacks it.
const Json& shape_get(const Json& value, std::string_view key) {
  static const Json null_value;
  if (!value.is_object()) return null_value;
  auto it = value.find(key);
  return it == value.end() ? null_value : *it;
}

bool shape_has(const Json& value, std::string_view key) { return value.is_object() && value.contains(key); }

Json shape_pick(const Json& source, std::initializer_list<std::string_view> keys) {
  Json out = Json::object();
  for (auto key : keys) out[std::string(key)] = shape_get(source, key);
  return out;
}

std::size_t shape_len(const Json& value) { return value.is_array() ? value.size() : 0; }

// The first `limit` elements of an array (none for anything else), each mapped.
template <class Map>
Json shape_first(const Json& value, std::size_t limit, Map map) {
  Json out = Json::array();
  if (!value.is_array()) return out;
  for (std::size_t i = 0; i < value.size() && i < limit; ++i) out.push_back(map(value[i]));
  return out;
}

Json shape_research(const Json& parsed) {
  const Json& m = shape_get(parsed, "manifest");
  const Json& pages = shape_get(m, "pages");
  const Json& assets = shape_get(m, "assets");
  const Json& facts = shape_get(m, "facts");
  Json out = shape_pick(parsed, {"root", "manifest_path", "brief_path"});
  Json summary = Json::object();
  summary["pages"] = shape_len(pages);
  summary["assets"] = shape_len(assets);
  summary["facts"] = shape_len(facts);
  summary["page_index_truncated"] = shape_len(pages) > 8;
  summary["asset_index_truncated"] = shape_len(assets) > 12;
  summary["fact_index_truncated"] = shape_len(facts) > 16;
  for (auto key : {"static_pages", "browser_pages", "conflicts", "warnings"}) summary[key] = shape_get(m, key);
  out["summary"] = std::move(summary);
  out["fact_index"] = shape_first(facts, 16, [](const Json& fact) {
    Json entry = Json::object();
    entry["id"] = shape_get(fact, "id");
    entry["claim"] = truncate_json_string_value(shape_get(fact, "claim"), 480);
    entry["source_refs"] = shape_first(shape_get(fact, "source_refs"), 3, [](const Json& ref) { return ref; });
    entry["confidence"] = shape_get(fact, "confidence");
    entry["verification"] = shape_get(fact, "verification");
    return entry;
  });
  out["page_index"] = shape_first(pages, 8, [](const Json& page) {
    Json entry = shape_pick(page, {"id"});
    entry["title"] = truncate_json_string_value(shape_get(page, "title"), 180);
    for (auto key : {"url", "method", "source_rank", "local_text_path"}) entry[key] = shape_get(page, key);
    return entry;
  });
  out["asset_index"] = shape_first(assets, 12, [](const Json& asset) {
    Json entry = shape_pick(asset, {"id", "local_path", "source_page"});
    entry["alt"] = truncate_json_string_value(shape_get(asset, "alt"), 240);
    entry["width"] = shape_get(asset, "width");
    entry["height"] = shape_get(asset, "height");
    return entry;
  });
  out["next"] = kShapeResearchNext;
  return out;
}

Json shape_image_inspection(const Json& parsed) {
  Json out = shape_pick(parsed, {"model", "images"});
  const Json& analysis = shape_get(parsed, "analysis");
  if (analysis.is_array()) {
    out["analysis"] = shape_first(analysis, analysis.size(), [](const Json& item) {
      return shape_pick(item, {"index", "asset_type", "subject", "protected_evidence", "focal_point", "crop_safe",
                               "recommended_treatment", "fit", "prompt_seed"});
    });
  } else {
    out["analysis"] = analysis;
  }
  out["asset_library_updated"] = shape_get(parsed, "asset_library_updated");
  out["asset_library_warning"] = shape_get(parsed, "asset_library_warning");
  return out;
}

Json shape_assets(const Json& parsed) {
  const Json& ranked = shape_get(parsed, "ranked_assets");
  if (ranked.is_array()) {
    Json out = shape_pick(parsed, {"count"});
    out["ranked_assets"] = shape_first(ranked, 10, [](const Json& item) {
      Json entry = Json::object();
      entry["asset"] = compact_visual_asset_entry(shape_get(item, "asset"));
      entry["visual"] = shape_get(item, "visual");
      return entry;
    });
    out["warnings"] = shape_get(parsed, "warnings");
    out["next"] = shape_get(parsed, "next");
    return out;
  }
  Json out = shape_pick(parsed, {"count"});
  out["assets"] = shape_first(shape_get(parsed, "assets"), 50, compact_visual_asset_entry);
  out["warnings"] = shape_get(parsed, "warnings");
  out["policy"] = shape_get(parsed, "policy");
  return out;
}

// One object of a native deck's manifest as edits address it: its id, role, text and what it may do. An
// object the model may edit keeps its box and, with several runs, each run's text and emphasis (bold or
// italic when set; its edits go run by run); a one-run object's text is its run. Read-only objects keep
// no geometry or runs, the slide's id stands once on its slide, and sizes, languages and font provenance
// stay in the trace.
Json shape_manifest_object(const Json& object) {
  const bool editable = shape_get(object, "editable") == true;
  Json out = Json::object();
  for (auto key : {"object_id", "role", "editable", "edit_ops", "text", "read_only_reason", "table_cell",
                   "explicit_line_breaks"}) {
    const Json& value = shape_get(object, key);
    const std::string_view name = key;
    const bool says_nothing = value.is_null() || (name == "edit_ops" && !editable) ||
                              (name == "read_only_reason" && value == "") || (name == "explicit_line_breaks" && value == 0);
    if (!says_nothing) out[key] = value;
  }
  if (!editable) return out;
  if (shape_has(object, "bounds")) {
    const Json& bounds = object["bounds"];
    if (shape_has(bounds, "px")) {
      out["bounds"] = Json{{"unit", "px"}, {"rect", bounds["px"]}};
    } else {
      out["bounds"] = bounds;
    }
  }
  const Json& runs = shape_get(object, "runs");
  if (runs.is_array() && runs.size() > 1) {
    Json shaped = Json::array();
    for (const Json& run : runs) {
      Json entry = Json::object();
      if (shape_has(run, "text")) entry["text"] = run["text"];
      for (auto key : {"bold", "italic"}) {
        if (shape_get(run, key) == true) entry[key] = true;
      }
      shaped.push_back(std::move(entry));
    }
    out["runs"] = std::move(shaped);
  }
  return out;
}

bool shape_is_native_manifest(const Json& manifest_slides) {
  if (!manifest_slides.is_array()) return false;
  for (const Json& slide : manifest_slides) {
    const Json& id = shape_get(slide, "slide_id");
    if (id.is_string() && id.get_ref<const std::string&>().starts_with("slide-native-")) return true;
  }
  return false;
}

void shape_native_deck(Json& data) {
  if (!data.is_object()) return;
  Json* manifest_slides = oxv::json::pointer(data, "/slide_object_manifest/slides");
  if (manifest_slides == nullptr || !shape_is_native_manifest(*manifest_slides)) return;
  if (auto it = data.find("slides"); it != data.end() && it->is_array()) {
    for (Json& slide : *it) {
      if (slide.is_object()) (void)oxv::json::swap_remove(slide, "text_slots");
    }
  }
  if (auto it = data.find("font_audit"); it != data.end() && it->is_object()) {
    (void)oxv::json::swap_remove(*it, "slide_text_usage");
  }
  for (Json& slide : *manifest_slides) {
    if (!slide.is_object()) continue;
    auto objects = slide.find("objects");
    if (objects == slide.end() || !objects->is_array()) continue;
    for (Json& object : *objects) object = shape_manifest_object(object);
  }
  data["context_compaction"] = Json{{"duplicate_slots_omitted", true},
                                    {"font_provenance_omitted", true},
                                    {"all_object_ids_and_text_runs_retained", true},
                                    {"read_only_geometry_and_run_styles_omitted", true}};
}

std::string shape_style_statement(const Json& system, const Json& style, const Json& palette, const Json& layouts) {
  std::string out = "终稿设计系统：";
  out += system.is_string() ? system.get<std::string>() : "platform-default";
  out += "；视觉风格：";
  const Json& name = shape_get(style, "name");
  const Json& id = shape_get(style, "id");
  out += name.is_string() ? name.get<std::string>() : id.is_string() ? id.get<std::string>() : "通用受控风格";
  out += "；色板角色：";
  std::string roles;
  if (palette.is_object()) {
    for (auto role : {"primary", "secondary", "highlight", "background", "text"}) {
      const Json& value = shape_get(palette, role);
      if (!value.is_string()) continue;
      if (!roles.empty()) roles += ", ";
      roles += role;
      roles += '=';
      roles += value.get<std::string>();
    }
  }
  out += roles.empty() ? "按平台默认语义色板" : roles;
  out += "；布局：";
  std::vector<std::string> seen;
  for (const Json& layout : layouts) {
    const Json& variant = shape_get(layout, "layout_variant");
    if (!variant.is_string()) continue;
    const std::string& text = variant.get_ref<const std::string&>();
    if (std::find(seen.begin(), seen.end(), text) == seen.end()) seen.push_back(text);
  }
  for (std::size_t i = 0; i < seen.size(); ++i) {
    if (i > 0) out += " / ";
    out += seen[i];
  }
  return out;
}

std::optional<Json> shape_design_summary(const Json& parsed) {
  if (!shape_has(parsed, "resolved_params")) return std::nullopt;
  const Json& rp = parsed["resolved_params"];
  Json layouts = shape_first(shape_get(rp, "outline"), 30, [](const Json& page) {
    return shape_pick(page, {"page_type", "layout_variant", "title"});
  });
  const Json& plan = shape_get(rp, "design_plan");
  const bool has_system = shape_has(plan, "system");
  const bool has_palette = shape_has(plan, "palette");
  const bool has_style = shape_has(rp, "selected_visual_style");
  Json style = has_style ? shape_pick(rp["selected_visual_style"], {"id", "name", "confidence", "palette_direction"})
                         : Json(nullptr);
  if (!has_system && !has_palette && !has_style && layouts.empty()) return std::nullopt;
  const Json system = has_system ? plan["system"] : Json(nullptr);
  const Json palette = has_palette ? plan["palette"] : Json(nullptr);
  std::string statement = shape_style_statement(system, style, palette, layouts);
  Json out = Json::object();
  out["design_system"] = system;
  out["palette"] = palette;
  out["selected_visual_style"] = std::move(style);
  out["layouts"] = std::move(layouts);
  out["final_style_statement"] = std::move(statement);
  return out;
}

Json shape_office_job(const Json& parsed) {
  Json out = parsed;
  if (!out.is_object()) return out;
  if (auto it = out.find("data"); it != out.end()) shape_native_deck(*it);
  std::optional<Json> design = shape_design_summary(parsed);
  (void)oxv::json::swap_remove(out, "resolved_params");
  if (design) out["resolved_design"] = std::move(*design);
  return out;
}

Json shape_artifact(const Json& parsed) {
  Json out = Json::object();
  for (auto key : {"artifact_id", "media_type", "size_bytes", "sha256"}) {
    if (shape_has(parsed, key)) out[key] = parsed[key];
  }
  return out;
}

// The last `count` characters of the text.
std::string_view shape_last_chars(std::string_view text, std::size_t count) {
  std::size_t total = oxv::text::char_count(text);
  if (total <= count) return text;
  std::size_t skip = total - count;
  std::size_t pos = 0;
  while (skip > 0 && pos < text.size()) {
    pos += oxv::text::char_at(text, pos).len;
    --skip;
  }
  return text.substr(pos);
}

// The JSON document a read shows whole: the read's lines from line 0 on ("<n>\t<line>", numbered without
// a gap, no paging trailer) or the bare text, parsed as one object or array. A page of a longer file, or
// text that is no JSON, gives none.
std::optional<Json> shape_read_json(std::string_view content) {
  std::string text;
  uint64_t expected = 0;
  bool numbered = true;
  for (std::string_view rest = content; !rest.empty();) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    const std::size_t tab = line.find('\t');
    const std::string number = std::to_string(expected);
    if (tab == std::string_view::npos || line.substr(0, tab) != number) {
      numbered = false;
      break;
    }
    text.append(line.substr(tab + 1));
    text.push_back('\n');
    ++expected;
  }
  const std::string_view source = numbered && expected > 0 ? std::string_view(text) : content;
  const std::string_view start = oxv::text::trim(source);
  if (start.empty() || (start.front() != '{' && start.front() != '[')) return std::nullopt;
  auto parsed = oxv::json::parse(source);
  if (!parsed || !(parsed->is_object() || parsed->is_array())) return std::nullopt;
  return std::move(*parsed);
}

// How far an outline of a JSON document goes: characters of a text, items of an array, members of an
// object, and the depth below which containers are only counted.
struct OutlineLimits {
  std::size_t text;
  std::size_t items;
  std::size_t members;
  std::size_t depth;
};

Json shape_outline(const Json& value, const OutlineLimits& limits, std::size_t depth) {
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    const std::size_t n = oxv::text::char_count(text);
    if (n <= limits.text) return value;
    return std::string(oxv::text::first_chars(text, limits.text)) + "…（共 " + std::to_string(n) + " 字）";
  }
  if (value.is_array()) {
    if (value.empty()) return value;
    if (depth >= limits.depth) return "[… " + std::to_string(value.size()) + " 项]";
    Json out = Json::array();
    for (std::size_t i = 0; i < value.size() && i < limits.items; ++i)
      out.push_back(shape_outline(value[i], limits, depth + 1));
    if (value.size() > limits.items) out.push_back("…另有 " + std::to_string(value.size() - limits.items) + " 项");
    return out;
  }
  if (value.is_object()) {
    if (value.empty()) return value;
    if (depth >= limits.depth) return "{… " + std::to_string(value.size()) + " 个键}";
    Json out = Json::object();
    std::size_t kept = 0;
    for (const auto& [key, member] : value.items()) {
      if (kept++ == limits.members) break;
      out[key] = shape_outline(member, limits, depth + 1);
    }
    if (value.size() > limits.members)
      out["…"] = "另有 " + std::to_string(value.size() - limits.members) + " 个键";
    return out;
  }
  return value;
}

constexpr std::string_view kShapeJsonWhole = "[JSON 全文：为节省上下文压缩为一行，内容未删减]\n";
constexpr std::string_view kShapeJsonOutline =
    "[JSON 文件过长，上下文中只给出它的结构摘要，不是原文：长文本已截短，长数组只列前几项，深层只给计数。"
    "顶层键与简单值尽量照原样；需要细节时用 read 的 offset/limit 分段读取原文件]\n";

// A whole JSON document read at length reaches the model as valid JSON: the document itself on one
// line when that fits, else an outline that keeps its structure; never a cut through an object.
std::optional<std::string> shape_read_document(std::string_view content) {
  auto document = shape_read_json(content);
  if (!document) return std::nullopt;
  std::string whole = std::string(kShapeJsonWhole) + oxv::json::compact(*document);
  if (oxv::text::char_count(whole) <= kReadContextLimit) return whole;
  static constexpr OutlineLimits kLevels[] = {
      {400, 24, 80, 8}, {200, 12, 60, 6}, {120, 6, 40, 5}, {80, 4, 30, 4}, {40, 3, 24, 3}, {24, 2, 16, 2}, {16, 1, 12, 1}};
  for (const auto& limits : kLevels) {
    std::string outline = std::string(kShapeJsonOutline) + oxv::json::compact(shape_outline(*document, limits, 0));
    if (oxv::text::char_count(outline) <= kReadContextLimit) return outline;
  }
  const std::string kind = document->is_object() ? "对象，" + std::to_string(document->size()) + " 个键"
                                                 : "数组，" + std::to_string(document->size()) + " 项";
  return std::string(kShapeJsonOutline) + oxv::json::compact(Json{{"…", "JSON " + kind + "，无法在上下文中摘要"}});
}

std::optional<std::string> shape_read(std::string_view content) {
  if (oxv::text::char_count(content) <= kReadContextLimit) return std::nullopt;
  if (auto document = shape_read_document(content)) return document;
  std::string out(oxv::text::first_chars(content, 9000));
  out += '\n';
  out += kShapeReadMarker;
  out += '\n';
  out += shape_last_chars(content, 1500);
  return out;
}

}  // namespace

Json compact_visual_asset_entry(const Json& asset) {
  return shape_pick(asset, {"id", "path", "source", "source_url", "source_page", "source_asset_id", "role", "treatment",
                            "fit", "focal_point", "protected_evidence", "width", "height", "label", "inspection"});
}

agent_records::message::AgentMessage tool_result_for_context(const agent_records::message::AgentMessage& message) {
  agent_records::message::AgentMessage out = message;
  if (!message.content || !message.name) return out;
  const std::string& name = *message.name;
  const std::string& content = *message.content;
  if (name == "read") {
    if (auto cut = shape_read(content)) out.content = std::move(*cut);
    return out;
  }
  Json (*rule)(const Json&) = nullptr;
  if (name == "web_research") rule = shape_research;
  else if (name == "image_inspect") rule = shape_image_inspection;
  else if (name == "asset_library_list" || name == "asset_library_select") rule = shape_assets;
  else if (name == "office_job") rule = shape_office_job;
  else if (name == "artifact_register") rule = shape_artifact;
  if (rule == nullptr) return out;
  auto parsed = oxv::json::parse(content);
  if (!parsed) return out;
  out.content = oxv::json::compact(rule(*parsed));
  return out;
}

}  // namespace agent
