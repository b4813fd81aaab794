/*
 * Lists and ranks pictures from an asset catalogue, and holds the parameters of deck actions to
 * such a catalogue. The two tools share one path: decode the arguments, translate role and source
 * words, build the catalogue, filter or rank it, and answer with structured JSON.
 * apply_asset_policy edits the parameters in place: it collects the visuals, has
 * check_visual_asset rewrite those that name a protected asset, and then confine_reference_path
 * limits the reference picture that is left. A catalogue is built anew for each call, and the
 * record pointers used in the checks point into it, so it must outlive them.
 */
#include "agent/tools/office/asset_tools.h"

#include <algorithm>

#include "asset_library/asset_catalog.h"
#include "asset_library/asset_index.h"
#include "common/record.h"
#include "common/text.h"
#include "path_guard/tool_paths.h"

namespace agent::tools::assets {

namespace {

using oxv::Json;
namespace al = asset_library;

// Empty lists mean "no filter", and an absent limit takes the default in execute.
struct AssetListParams {
  std::vector<std::string> roles;
  std::vector<std::string> sources;
  bool protected_only = false;
  bool include_history = false;
  std::optional<std::uint64_t> limit;
};

// `role` is a single optional word here, where the list tool takes several.
struct AssetSelectParams {
  std::string intent;
  std::optional<std::string> role;
  std::vector<std::string> sources;
  bool protected_only = false;
  bool include_history = false;
  std::optional<std::string> placement;
  std::optional<std::uint64_t> limit;
};

const oxv::Record<AssetListParams>& record_fields(oxv::Of<AssetListParams>) {
  using P = AssetListParams;
  static const oxv::Record<P> record("AssetListParams", {}, oxv::defaulted("roles", &P::roles),
                                     oxv::defaulted("sources", &P::sources),
                                     oxv::defaulted("protected_only", &P::protected_only),
                                     oxv::defaulted("include_history", &P::include_history),
                                     oxv::optional("limit", &P::limit));
  return record;
}

const oxv::Record<AssetSelectParams>& record_fields(oxv::Of<AssetSelectParams>) {
  using P = AssetSelectParams;
  static const oxv::Record<P> record(
      "AssetSelectParams", {}, oxv::required("intent", &P::intent), oxv::optional("role", &P::role),
      oxv::defaulted("sources", &P::sources), oxv::defaulted("protected_only", &P::protected_only),
      oxv::defaulted("include_history", &P::include_history), oxv::optional("placement", &P::placement),
      oxv::optional("limit", &P::limit));
  return record;
}

constexpr std::string_view kHistoryDescription = "显式包含历史研究 run 和历史生图；默认只使用当前来源域的最新研究 run";

// Both schemas offer these words and both execute methods pass them to al::parse_role, so a word
// added here must be one that parse_role knows, or the tool refuses what its own schema offers.
Json at_role_names() {
  return Json::array({"logo", "certificate", "screenshot", "product-render", "photo", "evidence", "diagram",
                      "concept-visual", "unknown"});
}

// The same bond holds between these words and al::parse_source.
Json at_sources_schema() {
  return {{"type", "array"}, {"items", {{"type", "string"}, {"enum", {"user", "official-website", "generated"}}}}};
}

// One unknown word fails the whole list, so a misspelt source can't silently widen or narrow the
// result. An empty list gives an empty vector, not an error.
agent_records::tool::ToolResult<std::vector<al::AssetSource>> at_parse_sources(const std::vector<std::string>& words) {
  std::vector<al::AssetSource> out;
  for (const auto& word : words) {
    auto source = al::parse_source(word);
    if (!source) return agent_records::tool::tool_error("sources 包含不支持的素材来源");
    out.push_back(*source);
  }
  return out;
}

al::AssetCatalog at_catalog(const tool::ToolContext& context, bool include_history) {
  al::AssetCatalogOptions options;
  // Limits the research runs considered to the origins of the current task.
  options.origin_scope = context.web_origins;
  options.include_history = include_history;
  return al::build_catalog_with_options(context.workspace, context.read_roots, options);
}

Json at_warnings(const al::AssetCatalog& catalog) {
  // Starting from an array makes a catalogue without warnings answer [] and not null.
  Json out = Json::array();
  for (const auto& warning : catalog.warnings) out.push_back(warning);
  return out;
}

agent_records::tool::ToolOutput at_structured(Json value) {
  agent_records::tool::ToolOutput output;
  output.structured = std::move(value);
  return output;
}

// A missing key and a value that isn't text both read as none; an empty string counts as present.
std::optional<std::string> at_text(const Json& visual, std::string_view key) {
  auto it = visual.find(key);
  if (it == visual.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

std::string AssetLibraryListTool::description() const {
  return "列出当前任务可用的统一 PPT 素材库：用户上传/本地资产、官网研究下载资产和历史 GPT Image 资产。返回来源、职责、"
         "尺寸、证据保护、裁切策略和来源引用。做 PPT 前先看库，不要自己猜路径；素材优先级固定为用户真资产 > 官网真图 > 生图。";
}

Json AssetLibraryListTool::params_schema() const {
  // Built once: the schema depends on nothing that changes while the program runs.
  static const Json cached = []() -> Json {
    Json properties = Json::object();
    properties["roles"] = {{"type", "array"}, {"items", {{"type", "string"}, {"enum", at_role_names()}}}};
    properties["sources"] = at_sources_schema();
    properties["protected_only"] = {{"type", "boolean"}, {"default", false}};
    properties["include_history"] = {{"type", "boolean"}, {"default", false}, {"description", kHistoryDescription}};
    // The bounds and the default are repeated in execute (50, 1 to 100) and must change together
    // with it.
    properties["limit"] = {{"type", "integer"}, {"minimum", 1}, {"maximum", 100}, {"default", 50}};
    return {{"type", "object"}, {"properties", properties}};
  }();
  return cached;
}

agent_records::tool::ToolResult<agent_records::tool::ToolOutput> AssetLibraryListTool::execute(Json args, const tool::ToolContext& context) const {
  auto params = oxv::decode<AssetListParams>(args);
  if (!params) return agent_records::tool::tool_error("参数无效：" + params.error());
  // Words are translated before the catalogue is built, so a bad argument costs no scan.
  std::vector<al::AssetRole> roles;
  for (const auto& word : params->roles) {
    auto role = al::parse_role(word);
    if (!role) return agent_records::tool::tool_error("roles 包含不支持的素材职责");
    roles.push_back(*role);
  }
  auto sources = at_parse_sources(params->sources);
  if (!sources) return std::unexpected(sources.error());
  const al::AssetCatalog catalog = at_catalog(context, params->include_history);
  // The schema's bounds are enforced again here: an absent limit gives 50, 0 gives 1 and 500 gives
  // 100.
  const std::uint64_t limit = std::clamp<std::uint64_t>(params->limit.value_or(50), 1, 100);
  Json assets = Json::array();
  for (const auto& asset : catalog.assets) {
    // The limit counts assets kept, not assets looked at: with limit 2 and matches at positions 1,
    // 4 and 9, the loop keeps the first two and stops when it reaches the fifth. The answer keeps
    // the catalogue's order.
    if (assets.size() >= limit) break;
    // The filters combine: an asset must pass the role, the source and the protection test, while
    // within one list a single match is enough.
    if (!roles.empty() && std::find(roles.begin(), roles.end(), asset.role) == roles.end()) continue;
    if (!sources->empty() && std::find(sources->begin(), sources->end(), asset.source) == sources->end()) continue;
    if (params->protected_only && !asset.protected_evidence) continue;
    assets.push_back(al::record_to_json(asset));
  }
  Json result = Json::object();
  // Read before the move below empties `assets`. It is the number returned, which the limit may
  // have cut, not the number of matches in the library.
  result["count"] = assets.size();
  result["assets"] = std::move(assets);
  result["warnings"] = at_warnings(catalog);
  result["policy"] = "用户真资产 > 官网真图 > 生图；受保护素材只能 preserve+contain";
  return at_structured(std::move(result));
}

std::string AssetLibrarySelectTool::description() const {
  return "按页面文案意图、素材职责和构图位置，从统一 PPT 素材库确定性选择素材。返回 ranked_assets 以及可直接放入 "
         "outline[].visual 的 visual 字段；Logo、证书、产品截图、已有图示和证据会强制 preserve+contain，普通照片/产品渲染"
         "才允许 crop+cover。";
}

Json AssetLibrarySelectTool::params_schema() const {
  // Built once: the schema depends on nothing that changes while the program runs.
  static const Json cached = []() -> Json {
    Json properties = Json::object();
    properties["intent"] = {{"type", "string"}, {"description", "页面标题、核心卖点、证据职责和想表达的主体"}};
    properties["role"] = {{"type", "string"}, {"enum", at_role_names()}};
    properties["sources"] = at_sources_schema();
    properties["protected_only"] = {{"type", "boolean"}, {"default", false}};
    properties["placement"] = {{"type", "string"},
                               {"enum", {"hero", "background", "full-bleed", "image-left", "image-right", "split",
                                         "portrait", "contain"}}};
    properties["include_history"] = {{"type", "boolean"}, {"default", false}, {"description", kHistoryDescription}};
    // execute repeats this range and default in its own clamp.
    properties["limit"] = {{"type", "integer"}, {"minimum", 1}, {"maximum", 10}, {"default", 3}};
    return {{"type", "object"}, {"properties", properties}, {"required", {"intent"}}};
  }();
  return cached;
}

agent_records::tool::ToolResult<agent_records::tool::ToolOutput> AssetLibrarySelectTool::execute(Json args, const tool::ToolContext& context) const {
  auto params = oxv::decode<AssetSelectParams>(args);
  if (!params) return agent_records::tool::tool_error("参数无效：" + params.error());
  // A required key may still hold nothing but blanks, which would leave nothing to rank by.
  if (oxv::text::trim(params->intent).empty()) return agent_records::tool::tool_error("intent 不能为空");
  std::optional<al::AssetRole> role;
  if (params->role) {
    role = al::parse_role(std::string_view(*params->role));
    if (!role) return agent_records::tool::tool_error("role 不受支持");
  }
  auto sources = at_parse_sources(params->sources);
  if (!sources) return std::unexpected(sources.error());
  // include_history takes effect here, by deciding what the catalogue holds; the query below does
  // not carry it.
  const al::AssetCatalog catalog = at_catalog(context, params->include_history);
  al::AssetSelectRequest query;
  query.intent = params->intent;
  query.role = role;
  query.sources = std::move(*sources);
  query.protected_only = params->protected_only;
  query.placement = params->placement;
  query.limit = static_cast<std::size_t>(std::clamp<std::uint64_t>(params->limit.value_or(3), 1, 10));
  Json ranked = Json::array();
  for (const auto& asset : al::select(catalog, query)) {
    Json entry = Json::object();
    entry["asset"] = al::record_to_json(asset);
    entry["visual"] = al::visual_json(asset);
    ranked.push_back(std::move(entry));
  }
  Json result = Json::object();
  result["count"] = ranked.size();
  // Taken before `ranked` is moved into the result, since the hint chosen below depends on it.
  const bool any = !ranked.empty();
  result["ranked_assets"] = std::move(ranked);
  result["warnings"] = at_warnings(catalog);
  result["next"] = any ? "选择最匹配项的 visual 写入 outline；受保护素材不得改成 regenerate/crop"
                       : "没有匹配真素材；若页面确需主视觉，使用 GPT Image 生成，不得随机图库或虚构证据";
  return at_structured(std::move(result));
}

// Returns true when the visual named a protected asset and was rewritten. False means it was left
// untouched: it is not an object, matches nothing in the catalogue, or matches an asset without
// protection. Records are compared by address, so both lookups must come from this one catalogue.
agent_records::tool::ToolResult<bool> check_visual_asset(Json& visual, const al::AssetCatalog& catalog) {
  if (!visual.is_object()) return false;
  const al::AssetRecord* path_asset = nullptr;
  // A path the catalogue doesn't know is passed over, so `path_asset` is null when neither key
  // matches. If both match, they must be the same record.
  for (const char* key : {"path", "reference_path"}) {
    auto text = at_text(visual, key);
    if (!text) continue;
    const al::AssetRecord* found = catalog.find_by_path(std::filesystem::path(*text));
    if (!found) continue;
    if (!path_asset) path_asset = found;
    else if (found != path_asset) return agent_records::tool::tool_error("visual.path 与 visual.reference_path 指向不同素材库资产，已拒绝");
  }
  std::string identifier;
  if (auto text = at_text(visual, "library_asset_id")) identifier = *text;
  else if (auto text = at_text(visual, "asset_id")) identifier = *text;
  identifier = std::string(oxv::text::trim(identifier));
  const al::AssetRecord* id_asset = nullptr;
  if (!identifier.empty()) {
    // An identifier can fit several records. Without a known path, two or more are refused and
    // exactly one is taken. With a known path, that path settles it: if an id fits A and B and the
    // path names B, B is chosen. If the path's record is not among them, the first one stands in,
    // so that the comparison below refuses the mismatch. An id that fits nothing leaves the path's
    // record in force.
    const auto found = catalog.find_by_identifier(identifier);
    if (!path_asset) {
      if (found.size() >= 2)
        return agent_records::tool::tool_error("asset_id=" + identifier +
                                " 在历史素材中不唯一，请同时使用 asset_library 返回的 library_asset_id/path");
      if (found.size() == 1) id_asset = found.front();
    } else if (!found.empty()) {
      id_asset = std::find(found.begin(), found.end(), path_asset) != found.end() ? path_asset : found.front();
    }
  }
  if (path_asset && id_asset && path_asset != id_asset)
    return agent_records::tool::tool_error("visual 的 asset_id 与本地路径不属于同一素材，已拒绝");
  // Here the id is known but the given path is not in the catalogue. A library_asset_id beside
  // such a path is refused; a plain asset_id passes, and for a protected asset the path is then
  // replaced by the record's own.
  if (id_asset && !path_asset && at_text(visual, "library_asset_id") &&
      (at_text(visual, "path") || at_text(visual, "reference_path")))
    return agent_records::tool::tool_error("library_asset_id 对应素材与 visual 路径不一致，已拒绝");
  const al::AssetRecord* asset = path_asset ? path_asset : id_asset;
  if (!asset || !asset->protected_evidence) return false;
  // From here the record overrides what the visual said. A record without a source id uses its
  // library id for both keys.
  visual["asset_id"] = asset->source_asset_id ? *asset->source_asset_id : asset->id;
  visual["library_asset_id"] = asset->id;
  visual["asset_type"] = al::asset_type(asset->role);
  visual["asset_treatment"] = "preserve";
  visual["fit"] = "contain";
  visual["protected_evidence"] = true;
  visual["source"] = "local";
  visual["path"] = asset->path;
  if (asset->source_url) visual["source_url"] = *asset->source_url;
  if (asset->source_page) visual["source_page"] = *asset->source_page;
  // These keys belong to generating or searching for a picture. Removing them leaves the visual as
  // a plain local file, and confine_reference_path then finds no reference to check.
  for (const char* key : {"reference_path", "prompt", "query", "request", "generation_status", "cache_hit", "error"})
    visual.erase(key);
  return true;
}

// A visual's reference picture is uploaded to the images API with the generation, so it must lie in the
// workspace or the session's reference folders: one found there is named by its canonical path, one that
// is nowhere on disk stays as given (the generator reports it missing), and any other is refused, as the
// deck tool refuses the other picture paths a model names.
agent_records::tool::ToolResult<void> confine_reference_path(Json& visual, const tool::ToolContext& context) {
  const auto it = visual.find("reference_path");
  if (it == visual.end() || !it->is_string()) return {};
  const std::string given = it->get<std::string>();
  // A blank reference is left as it is, not treated as a path.
  if (oxv::text::trim(given).empty()) return {};
  auto resolved = path_guard::resolve_in_read_roots(context.workspace, context.read_roots, given);
  if (resolved) {
    *it = resolved->string();
    return {};
  }
  // Nothing there, not even a link that could be pointed somewhere later.
  auto lexical = path_guard::lexical_join(context.workspace, given);
  // symlink_status looks at the link itself, so a dangling link has the type symlink and is
  // refused. A lookup that fails for another reason, such as a folder that can't be read, gives
  // the type none and is refused too.
  std::error_code ec;
  if (lexical && std::filesystem::symlink_status(*lexical, ec).type() == std::filesystem::file_type::not_found)
    return {};
  return std::unexpected(resolved.error());
}

// Parameters of other actions, or ones that aren't an object, pass unchanged. On an error, visuals
// handled earlier in the loop have already been rewritten in `params`.
agent_records::tool::ToolResult<void> apply_asset_policy(std::string_view action, Json& params, const tool::ToolContext& context) {
  if ((action != "ppt_create" && action != "ppt_edit") || !params.is_object()) return {};
  // The pointers lead into `params` itself, so nothing may add or remove pages or ops while they
  // are in use.
  std::vector<Json*> visuals;
  if (action == "ppt_create") {
    if (auto outline = params.find("outline"); outline != params.end() && outline->is_array())
      for (auto& page : *outline)
        if (page.is_object() && page.contains("visual")) visuals.push_back(&page["visual"]);
  } else if (auto ops = params.find("ops"); ops != params.end() && ops->is_array()) {
    for (auto& op : *ops) {
      // An op that isn't an object, or has no text under "op", gets an empty name and is skipped
      // by the test below.
      const std::string name = op.is_object() && op.contains("op") && op["op"].is_string() ? op["op"].get<std::string>() : "";
      if (name != "set_visual" && name != "insert_image" && name != "replace_image" && name != "add_slide" &&
          name != "rebuild_slide")
        continue;
      // Each op adds one pointer: its nested visual if that is an object, else the op itself,
      // whose own keys such as "path" are then read as the visual's. For rebuild_slide the nested
      // visual is looked for inside "slide" when that is an object.
      Json* holder = &op;
      if (name == "rebuild_slide" && op.contains("slide") && op["slide"].is_object()) holder = &op["slide"];
      if (holder->contains("visual") && (*holder)["visual"].is_object()) visuals.push_back(&(*holder)["visual"]);
      else visuals.push_back(&op);
    }
  }
  // Leaves before the catalogue is built when there is nothing to check.
  if (visuals.empty()) return {};
  // History is included, unlike the tools' default, so a protected picture from an earlier run is
  // still recognised. One asset_id may then fit several records, which check_visual_asset settles
  // or refuses.
  const al::AssetCatalog catalog = at_catalog(context, true);
  std::uint64_t protected_assets = 0;
  for (Json* visual : visuals) {
    // The catalogue check goes first because it looks up reference_path as the caller wrote it;
    // confinement may replace that text with the resolved path.
    auto checked = check_visual_asset(*visual, catalog);
    if (!checked) return std::unexpected(checked.error());
    if (*checked) ++protected_assets;
    if (visual->is_object())
      if (auto confined = confine_reference_path(*visual, context); !confined) return confined;
  }
  // Written only when at least one visual was rewritten: two protected pictures give
  // {"protected_assets": 2}. It counts visuals, so one asset used on two pages counts twice.
  if (protected_assets > 0) params["asset_policy_enforcement"] = Json{{"protected_assets", protected_assets}};
  return {};
}

}  // namespace agent::tools::assets
