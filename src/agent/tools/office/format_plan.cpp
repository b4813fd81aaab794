/*
 * Takes a conversion plan from the model, refuses it at the first broken rule, and otherwise sends
 * a normalised copy to the main window. Arguments are decoded through the record tables into plain
 * structs; settings stays raw JSON and is read separately by fp_read_settings. Nodes are checked
 * before links, because a link is resolved by looking up node ids and formats that the node pass
 * has already trimmed and lower-cased. Status, origin and the two confirmation flags are
 * overwritten last, just before fp_plan_json serialises the plan, so what is shown never carries
 * the model's own values for them.
 */
#include "agent/tools/office/format_plan.h"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>

#include "agent/run/run_event.h"
#include "common/record.h"
#include "common/text.h"
#include "platform/shell.h"

namespace agent::tools::format_plan {

namespace {

using oxv::Json;

// Read by both params_schema and execute, so the limit told to the model and the limit enforced
// change together.
constexpr std::size_t kMaxNodes = 24;
constexpr std::size_t kMaxLinks = 32;

// The format names a node may carry, used for the schema's enum and for the membership test in
// execute. Being listed makes a node valid, not a link: geotiff, for instance, is in no pair of
// fp_verified_conversion, so a geotiff node can be placed but not connected.
const std::vector<std::string_view>& fp_formats() {
  static const std::vector<std::string_view> formats = {"glb",     "leapfrog", "eff",  "udbx",    "3dtiles",
                                                        "geojson", "shp",      "osgb", "las",     "filegdb",
                                                        "geotiff", "udd",      "supermap_osgb_cache"};
  return formats;
}

// Directed, and expects lower-case names: glb to udbx is accepted, udbx to glb is not. No format
// is both a start and an end of a pair, so two accepted links can never form a chain through a
// middle node. Adding a pair that breaks this would allow multi-step plans.
bool fp_verified_conversion(std::string_view from, std::string_view to) {
  if (from == "glb" || from == "leapfrog" || from == "eff") return to == "udbx";
  if (from == "filegdb" || from == "udd") return to == "geojson" || to == "shp";
  if (from == "osgb" || from == "las" || from == "supermap_osgb_cache") return to == "3dtiles";
  return false;
}

// Both coordinates are required when decoding, so the zeros are only initial values and not a
// fallback position.
struct PlanPosition {
  double x = 0;
  double y = 0;
};
// Holds the text as decoded until execute normalises it: id and format are replaced by their
// trimmed form, while role must match exactly and path is kept as given.
struct PlanNode {
  std::string id;
  std::string role;
  std::string format;
  std::string path;
  PlanPosition position;
};
// Ends are node ids, not positions in the node list, and the link has a direction.
struct PlanLink {
  std::string from;
  std::string to;
};
// Decoded so that its shape is checked, then replaced as a whole by execute; a case_id given by
// the model does not survive.
struct PlanOrigin {
  std::string kind;
  std::optional<std::string> case_id;
};
// settings is kept as JSON because it may hold keys beyond the two known flags, which have to
// reach the canvas unchanged.
struct FormatPlan {
  std::string schema_version;
  std::string plan_id;
  std::string title;
  std::string status;
  PlanOrigin origin;
  std::vector<PlanNode> nodes;
  std::vector<PlanLink> links;
  Json settings;
  std::optional<std::string> trace_id;
};
struct FormatPlanParams {
  FormatPlan plan;
};

// A key outside the tables fails the decoding instead of being dropped, so a misspelt field is
// reported to the model. Keys inside settings escape this, since that member has no table of its
// own.
constexpr oxv::RecordPolicy kRefuseUnknown{.unknown = oxv::UnknownKeys::kRefuse};

const oxv::Record<PlanPosition>& record_fields(oxv::Of<PlanPosition>) {
  using P = PlanPosition;
  static const oxv::Record<P> record("PlanPosition", kRefuseUnknown, oxv::required("x", &P::x),
                                     oxv::required("y", &P::y));
  return record;
}
const oxv::Record<PlanNode>& record_fields(oxv::Of<PlanNode>) {
  using P = PlanNode;
  // path alone may be absent. It is then empty, which execute accepts for a source or transform
  // node and refuses for a target.
  static const oxv::Record<P> record("PlanNode", kRefuseUnknown, oxv::required("id", &P::id),
                                     oxv::required("role", &P::role), oxv::required("format", &P::format),
                                     oxv::defaulted("path", &P::path), oxv::required("position", &P::position));
  return record;
}
const oxv::Record<PlanLink>& record_fields(oxv::Of<PlanLink>) {
  using P = PlanLink;
  static const oxv::Record<P> record("PlanLink", kRefuseUnknown, oxv::required("from", &P::from),
                                     oxv::required("to", &P::to));
  return record;
}
const oxv::Record<PlanOrigin>& record_fields(oxv::Of<PlanOrigin>) {
  using P = PlanOrigin;
  static const oxv::Record<P> record("PlanOrigin", kRefuseUnknown, oxv::required("kind", &P::kind),
                                     oxv::optional("case_id", &P::case_id));
  return record;
}
const oxv::Record<FormatPlan>& record_fields(oxv::Of<FormatPlan>) {
  using P = FormatPlan;
  // The settings key must be present even though both flags inside it may be missing; trace_id is
  // the only member that can be left out.
  static const oxv::Record<P> record(
      "FormatPlan", kRefuseUnknown, oxv::required("schema_version", &P::schema_version),
      oxv::required("plan_id", &P::plan_id), oxv::required("title", &P::title), oxv::required("status", &P::status),
      oxv::required("origin", &P::origin), oxv::required("nodes", &P::nodes), oxv::required("links", &P::links),
      oxv::required("settings", &P::settings), oxv::optional("trace_id", &P::trace_id));
  return record;
}
const oxv::Record<FormatPlanParams>& record_fields(oxv::Of<FormatPlanParams>) {
  using P = FormatPlanParams;
  static const oxv::Record<P> record("FormatPlanParams", kRefuseUnknown, oxv::required("plan", &P::plan));
  return record;
}

// The settings record: both flags (absent means false), then every other key as given.
oxv::Result<Json> fp_read_settings(const Json& value) {
  if (!value.is_object()) return oxv::fail(oxv::record_detail::invalid_type(value, "struct PlanSettings"));
  Json out = Json::object();
  // Written first, so the result has both flags whatever was given. execute later sets them to
  // true, which leaves the loop below mainly as a type check: false is accepted and overridden,
  // while "yes" or null is refused.
  out["probe_before_convert"] = false;
  out["requires_confirmation"] = false;
  for (const char* flag : {"probe_before_convert", "requires_confirmation"}) {
    auto it = value.find(flag);
    if (it == value.end()) continue;
    if (!it->is_boolean()) return oxv::fail(oxv::record_detail::invalid_type(*it, "a boolean"));
    out[flag] = it->get<bool>();
  }
  // The two flags are skipped here so the checked booleans are not overwritten by a second copy.
  for (const auto& [key, member] : value.items())
    if (key != "probe_before_convert" && key != "requires_confirmation") out[key] = member;
  return out;
}

// Trimmed, non-empty, at most `limit` characters; the trimmed text replaces the field.
agent_records::tool::ToolResult<void> fp_text_rule(std::string& field, std::string_view name, std::size_t limit) {
  // Length is measured after trimming and in characters, so a title of 120 Chinese characters
  // passes the limit of 120 although it takes more bytes. On failure the field keeps its old text.
  const std::string trimmed(oxv::text::trim(field));
  if (trimmed.empty()) return agent_records::tool::tool_error(fmt::format("{} 不能为空", name));
  if (oxv::text::char_count(trimmed) > limit) return agent_records::tool::tool_error(fmt::format("{} 超过 {} 字符", name, limit));
  field = trimmed;
  return {};
}

// Serialises by hand, separately from the record tables: a member added to a struct must be added
// here too or the canvas never receives it. Absent optionals are left out rather than written as
// null.
Json fp_plan_json(const FormatPlan& plan) {
  Json out = Json::object();
  out["schema_version"] = plan.schema_version;
  out["plan_id"] = plan.plan_id;
  out["title"] = plan.title;
  out["status"] = plan.status;
  Json origin = Json::object();
  origin["kind"] = plan.origin.kind;
  if (plan.origin.case_id) origin["case_id"] = *plan.origin.case_id;
  out["origin"] = std::move(origin);
  Json nodes = Json::array();
  for (const auto& node : plan.nodes) {
    Json item = Json::object();
    item["id"] = node.id;
    item["role"] = node.role;
    item["format"] = node.format;
    item["path"] = node.path;
    item["position"] = Json{{"x", node.position.x}, {"y", node.position.y}};
    nodes.push_back(std::move(item));
  }
  out["nodes"] = std::move(nodes);
  Json links = Json::array();
  for (const auto& link : plan.links) links.push_back(Json{{"from", link.from}, {"to", link.to}});
  out["links"] = std::move(links);
  out["settings"] = plan.settings;
  if (plan.trace_id) out["trace_id"] = *plan.trace_id;
  return out;
}

// Compares ids exactly, so both sides must be trimmed beforehand. The pointer refers into
// plan.nodes and lasts only while that vector is not resized; null means no such node.
const PlanNode* fp_node(const FormatPlan& plan, std::string_view id) {
  for (const auto& node : plan.nodes)
    if (node.id == id) return &node;
  return nullptr;
}

}  // namespace

// Tells the model the order of the steps that follow a plan, and that the returned plan_id must be
// handed to format_convert.
std::string FormatPlanProposeTool::description() const {
  return "把一个 oxformat-plan/v1 转换计划安全地展示到格式画布。只布置节点、连线、路径和推荐设置，不探测文件、"
         "不运行转换、不写盘。调用后如需转换，仍必须按 mcp_connect -> format_probe -> 用户确认 -> format_convert "
         "执行，并把返回的 plan_id 传给 format_convert。";
}

// States the limits execute enforces, as far as a schema can. Unique ids, links between existing
// nodes, at least one source and one target, and verified format pairs are left to execute.
Json FormatPlanProposeTool::params_schema() const {
  Json formats = Json::array();
  for (auto format : fp_formats()) formats.push_back(format);
  // A minimum length of 1 still admits a single space; fp_text_rule refuses that once it has
  // trimmed the value.
  auto text = [](int max) { return Json{{"type", "string"}, {"minLength", 1}, {"maxLength", max}}; };
  Json coordinate = {{"type", "number"}, {"minimum", 0}, {"maximum", 10000}};
  Json position = {{"type", "object"},
                   {"additionalProperties", false},
                   {"properties", {{"x", coordinate}, {"y", coordinate}}},
                   {"required", {"x", "y"}}};
  Json node_properties = Json::object();
  node_properties["id"] = text(64);
  node_properties["role"] = {{"type", "string"}, {"enum", {"source", "transform", "target"}}};
  node_properties["format"] = {{"type", "string"}, {"enum", formats}};
  node_properties["path"] = {{"type", "string"}, {"maxLength", 4096}};
  node_properties["position"] = position;
  Json node = {{"type", "object"},
               {"additionalProperties", false},
               {"properties", node_properties},
               {"required", {"id", "role", "format", "path", "position"}}};
  Json link = {{"type", "object"},
               {"additionalProperties", false},
               {"properties", {{"from", text(64)}, {"to", text(64)}}},
               {"required", {"from", "to"}}};
  Json origin_properties = Json::object();
  origin_properties["kind"] = {{"type", "string"}, {"enum", {"manual", "case", "agent"}}};
  origin_properties["case_id"] = {{"type", "string"}, {"maxLength", 96}};
  Json settings_properties = Json::object();
  settings_properties["probe_before_convert"] = {{"type", "boolean"}};
  settings_properties["requires_confirmation"] = {{"type", "boolean"}};
  Json plan_properties = Json::object();
  plan_properties["schema_version"] = {{"type", "string"}, {"const", "oxformat-plan/v1"}};
  plan_properties["plan_id"] = text(128);
  plan_properties["title"] = text(120);
  plan_properties["status"] = {{"type", "string"}, {"enum", {"draft", "proposed", "validated"}}};
  plan_properties["origin"] = {{"type", "object"},
                               {"additionalProperties", false},
                               {"properties", origin_properties},
                               {"required", {"kind"}}};
  plan_properties["nodes"] = {{"type", "array"}, {"minItems", 2}, {"maxItems", kMaxNodes}, {"items", node}};
  plan_properties["links"] = {{"type", "array"}, {"minItems", 1}, {"maxItems", kMaxLinks}, {"items", link}};
  // The one object without additionalProperties set to false, matching fp_read_settings, which
  // passes further keys through.
  plan_properties["settings"] = {{"type", "object"},
                                 {"properties", settings_properties},
                                 {"required", {"probe_before_convert", "requires_confirmation"}}};
  Json plan = {{"type", "object"},
               {"additionalProperties", false},
               {"properties", plan_properties},
               {"required", {"schema_version", "plan_id", "title", "status", "origin", "nodes", "links", "settings"}}};
  return {{"type", "object"}, {"additionalProperties", false}, {"properties", {{"plan", plan}}}, {"required", {"plan"}}};
}

// Stops at the first broken rule, so the model gets one message per call. Nothing is emitted until
// the whole plan has passed.
agent_records::tool::ToolResult<agent_records::tool::ToolOutput> FormatPlanProposeTool::execute(Json args, const tool::ToolContext& context) const {
  if (context.agent_id != kFormatConverterAgentId) return agent_records::tool::tool_error("format_plan_propose 仅供格式转换 Agent 使用");
  // Settles only keys and types; the ranges and relations between values are checked below.
  auto decoded = oxv::decode<FormatPlanParams>(args);
  if (!decoded) return agent_records::tool::tool_error("参数无效：" + decoded.error());
  FormatPlan& plan = decoded->plan;
  auto settings = fp_read_settings(plan.settings);
  if (!settings) return agent_records::tool::tool_error("参数无效：" + settings.error());
  plan.settings = std::move(*settings);

  if (plan.schema_version != "oxformat-plan/v1") return agent_records::tool::tool_error("plan.schema_version 必须是 oxformat-plan/v1");
  if (auto ok = fp_text_rule(plan.plan_id, "plan_id", 128); !ok) return std::unexpected(ok.error());
  if (auto ok = fp_text_rule(plan.title, "title", 120); !ok) return std::unexpected(ok.error());
  if (plan.nodes.size() < 2 || plan.nodes.size() > kMaxNodes)
    return agent_records::tool::tool_error(fmt::format("nodes 数量必须在 2..={}", kMaxNodes));
  if (plan.links.size() < 1 || plan.links.size() > kMaxLinks)
    return agent_records::tool::tool_error(fmt::format("links 数量必须在 1..={}", kMaxLinks));
  std::size_t sources = 0, targets = 0;
  for (std::size_t i = 0; i < plan.nodes.size(); ++i) {
    PlanNode& node = plan.nodes[i];
    // Trimmed before the duplicate test, so "a" and " a " count as the same id.
    if (auto ok = fp_text_rule(node.id, "node.id", 64); !ok) return std::unexpected(ok.error());
    if (auto ok = fp_text_rule(node.format, "node.format", 64); !ok) return std::unexpected(ok.error());
    // The lower-cased name is stored, not just compared: " GLB " becomes "glb" for the list
    // lookup, for the link check and on the canvas.
    node.format = oxv::text::ascii_lower(node.format);
    const auto& formats = fp_formats();
    if (std::find(formats.begin(), formats.end(), node.format) == formats.end())
      return agent_records::tool::tool_error("不支持的格式：" + node.format);
    if (node.role != "source" && node.role != "transform" && node.role != "target")
      return agent_records::tool::tool_error(fmt::format("节点 {} 的 role 无效", node.id));
    // Both ends are inclusive, so 0 and 10000 are accepted.
    auto in_range = [](double v) { return std::isfinite(v) && v >= 0.0 && v <= 10000.0; };
    if (!in_range(node.position.x) || !in_range(node.position.y))
      return agent_records::tool::tool_error(fmt::format("节点 {} 的 position 无效", node.id));
    if (oxv::text::char_count(node.path) > 4096) return agent_records::tool::tool_error(fmt::format("节点 {} 的 path 过长", node.id));
    // Only earlier nodes are compared because only they are already trimmed; each later node makes
    // the same comparison on its own turn. With 24 nodes that is at most 276 comparisons.
    for (std::size_t j = 0; j < i; ++j)
      if (plan.nodes[j].id == node.id) return agent_records::tool::tool_error("重复节点 id：" + node.id);
    if (node.role == "source") ++sources;
    if (node.role == "target") ++targets;
  }
  // Transform nodes are optional and are not counted.
  if (sources == 0 || targets == 0) return agent_records::tool::tool_error("计划至少需要一个 source 和一个 target 节点");
  // Sources may go without a path here; a target needs one that is not blank.
  for (const auto& node : plan.nodes)
    if (node.role == "target" && oxv::text::trim(node.path).empty())
      return agent_records::tool::tool_error("target 节点必须提供工作区内输出路径");
  for (std::size_t i = 0; i < plan.links.size(); ++i) {
    PlanLink& link = plan.links[i];
    if (auto ok = fp_text_rule(link.from, "link.from", 64); !ok) return std::unexpected(ok.error());
    if (auto ok = fp_text_rule(link.to, "link.to", 64); !ok) return std::unexpected(ok.error());
    const PlanNode* from = fp_node(plan, link.from);
    const PlanNode* to = fp_node(plan, link.to);
    // Covers a node linked to itself and an id that names no node. It must come before the format
    // check, which dereferences both pointers.
    if (link.from == link.to || !from || !to)
      return agent_records::tool::tool_error(fmt::format("无效连线：{} -> {}", link.from, link.to));
    // Direction counts, so only the same from and to in the same order is a repeat.
    for (std::size_t j = 0; j < i; ++j)
      if (plan.links[j].from == link.from && plan.links[j].to == link.to)
        return agent_records::tool::tool_error(fmt::format("重复连线：{} -> {}", link.from, link.to));
    // Judged on the normalised formats of the two ends: osgb to 3dtiles passes, glb to 3dtiles is
    // refused.
    if (!fp_verified_conversion(from->format, to->format))
      return agent_records::tool::tool_error(
          fmt::format("未验证的转换连线：{} ({}) -> {} ({})", link.from, from->format, link.to, to->format));
  }
  // Fixed whatever the model sent: a plan that arrives as "validated" with origin "manual" and
  // confirmation off leaves as "proposed", from "agent", with probing and confirmation on.
  plan.status = "proposed";
  plan.origin = PlanOrigin{"agent", std::nullopt};
  plan.settings["probe_before_convert"] = true;
  plan.settings["requires_confirmation"] = true;
  const Json written = fp_plan_json(plan);
  // Without an app or a main window nothing is emitted and the call still succeeds; the emit
  // result is ignored as well.
  if (context.app && context.app->has_window("main")) {
    Json payload = Json::object();
    payload["plan"] = written;
    (void)agent::emit_to_main(context.app, "agent://format_plan", context.identity.stamp(std::move(payload)));
  }
  Json result = Json::object();
  result["ok"] = true;
  result["schema_version"] = "oxformat-plan/v1";
  // The trimmed id, identical to the one sent to the canvas, so a later format_convert call can
  // name the same plan.
  result["plan_id"] = plan.plan_id;
  result["status"] = "proposed";
  result["nodes"] = plan.nodes.size();
  result["next"] = "计划已显示到画布。转换时必须把该 plan_id 传给 format_convert，并保留 MCP 用户确认。";
  agent_records::tool::ToolOutput output;
  output.structured = std::move(result);
  return output;
}

}  // namespace agent::tools::format_plan
