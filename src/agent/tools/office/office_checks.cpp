/*
 * Prepares a deck request and decides, before anything is rendered, whether it may go on. Each
 * step returns an empty CheckStep to continue, or an ending that holds either a result object for
 * the model or a tool error, and callers return the first ending they get. The steps edit the
 * request in place, so their order matters: paths, template mode and quality policy are settled
 * first, then the counts, the head and the template titles are checked. A clone or page_ir request
 * is then rebuilt with its fixed fields carried over and checked a second time.
 */
#include "agent/tools/office/office_checks.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "agent/tools/office/office_rules.h"
#include "agent/tools/office/ppt_preflight.h"
#include "common/json_member.h"
#include "common/text.h"
#include "path_guard/tool_paths.h"
#include "pptx_gen/design_contract.h"
#include "pptx_gen/engine/outline.h"
#include "pptx_gen/engine/preflight.h"
#include "pptx_gen/page_blueprint.h"
#include "pptx_gen/template/bundle.h"

namespace agent::tools::office {

namespace {

// Null for a missing key and for a value that is not an object, so lookups can be nested without
// testing each level. A key holding JSON null still gives a pointer, and callers test the type.
const oxv::Json* oc_member(const oxv::Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Only JSON integers count as a bound; 10.0 or "10" is treated as if no bound had been given.
std::optional<uint64_t> unsigned_member(const oxv::Json& object, std::string_view key) {
  const oxv::Json* v = oc_member(object, key);
  if (!v || !v->is_number_integer()) return std::nullopt;
  return oxv::json::as_u64(*v);
}

// A missing outline counts as 0 pages, so it fails a minimum of 1 or more and any strict count
// above 0.
std::size_t outline_pages(const oxv::Json& request) {
  const oxv::Json* outline = oc_member(request, "outline");
  return outline && outline->is_array() ? outline->size() : 0;
}

// The bound as the message shows it: 12 gives "Some(12)", no bound gives "None".
std::string bound_text(const std::optional<uint64_t>& bound) {
  return bound ? "Some(" + std::to_string(*bound) + ")" : "None";
}

// Keeps the key in the error object with null, so a reader can tell an absent bound from a bound
// of 0.
oxv::Json number_or_null(const std::optional<uint64_t>& value) { return value ? oxv::Json(*value) : oxv::Json(nullptr); }

// Callers add their own figures to the returned object next to code and message.
oxv::Json error_head(std::string_view code, std::string message) {
  oxv::Json error = oxv::Json::object();
  error["code"] = code;
  error["message"] = std::move(message);
  return error;
}

// Chart types that differ only in look share a family: column and stacked-bar are both "bar". A
// combo covers two families at once, and an unknown type covers none.
std::vector<std::string_view> chart_families(std::string_view type) {
  if (type == "column" || type == "bar" || type == "stacked-column" || type == "stacked-bar") return {"bar"};
  if (type == "line") return {"line"};
  if (type == "area") return {"area"};
  if (type == "pie" || type == "donut") return {"pie"};
  if (type == "scatter") return {"scatter"};
  if (type == "combo") return {"bar", "line"};
  return {};
}

// Accepts null, so the result of oc_member can be passed in directly.
bool non_empty_array(const oxv::Json* value) { return value && value->is_array() && !value->empty(); }

// Equal values in every point of the first series: a placeholder, not a measured share.
bool placeholder_series(const oxv::Json& chart) {
  // A series under chart.data takes precedence over one directly on the chart.
  const oxv::Json* data = oc_member(chart, "data");
  const oxv::Json* series = data && data->is_object() && data->contains("series") ? &(*data)["series"]
                                                                                 : oc_member(chart, "series");
  if (!non_empty_array(series)) return false;
  const oxv::Json* values = oc_member((*series)[0], "values");
  // A single value is equal to itself and proves nothing, so at least two are needed.
  if (!values || !values->is_array() || values->size() <= 1) return false;
  // The first round tests the first value against itself, which confirms it is a number before
  // later rounds compare with it. 25, 25, 25, 25 is a placeholder; 30, 70 is not, and neither is a
  // list with text in it.
  for (const auto& v : *values)
    if (!v.is_number() || v.get<double>() != (*values)[0].get<double>()) return false;
  return true;
}

}  // namespace

// Wraps an error as a normal result. The two attempted flags tell the model that the stop came
// before any rendering or image generation.
oxv::Json early_stop(oxv::Json error) {
  oxv::Json result = oxv::Json::object();
  result["ok"] = false;
  result["error"] = std::move(error);
  result["render_attempted"] = false;
  result["image_generation_attempted"] = false;
  return result;
}

// Either place is enough, and only a literal true counts: a false at the top level does not cancel
// a true in table_options.
bool table_pagination_allowed(const oxv::Json& request) {
  if (const oxv::Json* v = oc_member(request, "allow_table_pagination"); v && v->is_boolean() && v->get<bool>())
    return true;
  const oxv::Json* options = oc_member(request, "table_options");
  const oxv::Json* v = options ? oc_member(*options, "allow_pagination") : nullptr;
  return v && v->is_boolean() && v->get<bool>();
}

// Both bounds are inclusive and either may be missing. With 8 pages, a minimum of 10 and no
// maximum, the call stops and the error carries actual 8, minimum 10 and maximum null.
EarlyStop check_page_count_bounds(std::string_view action, const oxv::Json& request) {
  if (action != "ppt_create") return std::nullopt;
  const std::size_t n = outline_pages(request);
  const auto lower = unsigned_member(request, "min_page_count");
  const auto upper = unsigned_member(request, "max_page_count");
  if (!(upper && n > *upper) && !(lower && n < *lower)) return std::nullopt;
  oxv::Json error = error_head("page_count_bounds_mismatch", "大纲为 " + std::to_string(n) + " 页，不满足页数范围（下限 " +
                                                                 bound_text(lower) + "、上限 " + bound_text(upper) +
                                                                 "）；上限不是必须达到的精确页数。");
  error["actual"] = n;
  error["minimum"] = number_or_null(lower);
  error["maximum"] = number_or_null(upper);
  return early_stop(std::move(error));
}

// Applies only when an exact count was demanded; expected has no meaning while strict is false.
EarlyStop check_strict_page_count(std::string_view action, const oxv::Json& request, bool strict, uint64_t expected) {
  if (action != "ppt_create" || !strict) return std::nullopt;
  const std::size_t n = outline_pages(request);
  if (n == expected) return std::nullopt;
  oxv::Json error = error_head("page_count_mismatch", "用户要求严格 " + std::to_string(expected) + " 页，但 outline 当前为 " +
                                                          std::to_string(n) + " 页。请先合并或拆分大纲后重新调用；本次未生图、未渲染。");
  error["expected"] = expected;
  error["actual"] = n;
  return early_stop(std::move(error));
}

// Pie and donut charts claim shares of a whole, so they need a source and values that are not all
// equal. The first page that fails ends the check, and later ones are not reported.
EarlyStop check_chart_provenance(std::string_view action, const oxv::Json& request) {
  if (action != "ppt_create") return std::nullopt;
  const oxv::Json* outline = oc_member(request, "outline");
  if (!outline || !outline->is_array()) return std::nullopt;
  std::size_t page_number = 0;
  for (const auto& page : *outline) {
    // Counted before any page is skipped, so the reported slide is the 1-based position in the
    // outline.
    ++page_number;
    const oxv::Json* chart = oc_member(page, "chart");
    const oxv::Json* type = chart ? oc_member(*chart, "type") : nullptr;
    if (!type || !type->is_string()) continue;
    const std::string& t = type->get_ref<const std::string&>();
    if (t != "pie" && t != "donut") continue;
    // References on the page vouch for its chart as well as references on the chart itself.
    const bool sourced = non_empty_array(oc_member(*chart, "source_refs")) || non_empty_array(oc_member(page, "source_refs"));
    // Both conditions are needed: a sourced chart with equal values is still refused, as is an
    // unsourced one with varied values.
    if (sourced && !placeholder_series(*chart)) continue;
    oxv::Json error = error_head("chart_provenance_required",
                                 "第 " + std::to_string(page_number) + " 页的 " + t +
                                     " 图没有可靠比例来源或使用了等值占位数据。请改成矩阵/表格，或补充真实 source_refs 和比例数据；本次未生图、未渲染。");
    error["slide"] = page_number;
    error["chart_type"] = t;
    return early_stop(std::move(error));
  }
  return std::nullopt;
}

// Applies when the design system's name contains "data" directly followed by "report" and the
// outline has more than 5 pages.
EarlyStop check_data_report_chart_variety(std::string_view action, const oxv::Json& request) {
  if (action != "ppt_create") return std::nullopt;
  const oxv::Json* system = oxv::json::pointer(request, "/design_plan/system");
  if (!system || !system->is_string()) return std::nullopt;
  std::string name = oxv::text::ascii_lower(oxv::text::trim(system->get_ref<const std::string&>()));
  // Spaces and underscores become hyphens so that one split handles all spellings: "Data_Report
  // v2" turns into data, report, v2. Matching whole parts keeps "metadata-report" from qualifying.
  std::replace(name.begin(), name.end(), ' ', '-');
  std::replace(name.begin(), name.end(), '_', '-');
  std::vector<std::string> parts;
  std::size_t start = 0;
  // Runs one step past the last character so that the final part is stored too.
  for (std::size_t i = 0; i <= name.size(); ++i)
    if (i == name.size() || name[i] == '-') {
      parts.push_back(name.substr(start, i - start));
      start = i + 1;
    }
  bool data_report = false;
  // Written as i + 1 < size because size - 1 would wrap around on an empty list.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i)
    if (parts[i] == "data" && parts[i + 1] == "report") data_report = true;
  const oxv::Json* outline = oc_member(request, "outline");
  if (!data_report || !outline || !outline->is_array() || outline->size() <= 5) return std::nullopt;
  oxv::Json types = oxv::Json::array();
  std::set<std::string> families;
  for (const auto& page : *outline) {
    const oxv::Json* chart = oc_member(page, "chart");
    const oxv::Json* type = chart ? oc_member(*chart, "type") : nullptr;
    if (!type || !type->is_string()) continue;
    const std::string t = oxv::text::ascii_lower(oxv::text::trim(type->get_ref<const std::string&>()));
    for (auto f : chart_families(t)) families.emplace(f);
    types.push_back(t);
  }
  // Two separate limits. Column plus bar is two charts of one family and stops; a single combo
  // covers two families but is one chart and stops; line plus column passes.
  if (types.size() >= 2 && families.size() >= 2) return std::nullopt;
  oxv::Json error = error_head(
      "data_report_chart_variety_required",
      "6 页及以上的数据报告至少需要 2 张图表并覆盖 2 个语义类型。请把时间趋势做成 line/area，把类别或份额对比做成 column/bar；"
      "只能使用已有或明确标注为示意/待复核的数据，不得为了过门禁编造比例。修正 outline 后重新调用；本次未生图、未渲染。");
  // Read before types is moved into the error on the following line.
  error["chart_count"] = types.size();
  error["chart_types"] = std::move(types);
  error["chart_families"] = families;
  error["required_chart_count"] = 2;
  error["required_chart_families"] = 2;
  return early_stop(std::move(error));
}

// Matters only for a strict page count where tables may not spill onto extra pages; otherwise
// added pages are acceptable and nothing is planned.
EarlyStop check_table_page_capacity(std::string_view action, const oxv::Json& request, bool strict, uint64_t expected) {
  if (action != "ppt_create" || !strict || table_pagination_allowed(request)) return std::nullopt;
  auto planned = pptx_gen::engine::plan_table_pagination(request);
  // If the layout cannot be planned, the strict count cannot be confirmed, so the call stops
  // instead of going on with an unknown number of pages.
  if (!planned) {
    oxv::Json error = error_head("table_capacity_planning_failed",
                                 "严格页数任务无法完成表格容量预检：" + planned.error() + "；本次未生图、未渲染。");
    error["expected"] = expected;
    return early_stop(std::move(error));
  }
  const auto [outline_count, planned_count] = *planned;
  // Also guarantees that the subtraction for pages_added below cannot wrap around.
  if (planned_count <= outline_count) return std::nullopt;
  oxv::Json error = error_head("table_page_count_mismatch",
                               "用户要求严格 " + std::to_string(expected) + " 页，但表格按最小可读字号、中文换行和重复表头规划后需要 " +
                                   std::to_string(planned_count) + " 页。请压缩表格内容或重新分配大纲页数后再调用；本次未生图、未渲染。");
  error["expected"] = expected;
  error["outline_pages"] = outline_count;
  error["planned_pages"] = planned_count;
  error["pages_added"] = planned_count - outline_count;
  return early_stop(std::move(error));
}

// ---- the checks of a ppt_create request

using oxv::Json;
using tool::ToolContext;
using agent_records::tool::ToolError;

// An ending carries exactly one of two things: a result object here, or a tool error in fail_with.
CheckStep end_with(Json result) { return CheckEnding{std::move(result), std::nullopt}; }
CheckStep fail_with(ToolError error) { return CheckEnding{std::nullopt, std::move(error)}; }
CheckStep fail_with(std::string message) { return fail_with(ToolError(std::move(message))); }

// The count the run was asked for comes before one declared in the request. Without either, strict
// is false and expected is a meaningless 0, so strict has to be tested first.
PageDemand page_demand(const ToolContext& context, const Json& params) {
  std::optional<uint64_t> exact = context.requested_pages.exact;
  if (!exact) exact = pptx_gen::engine::declared_exact_page_count(params);
  return PageDemand{exact.has_value(), exact.value_or(0)};
}

namespace {

// Turns the result object of a single check into a step, so both kinds can be chained by the same
// early returns.
CheckStep early(EarlyStop stop) {
  if (stop) return end_with(std::move(*stop));
  return std::nullopt;
}

// An image the model names for a deck: inside the allowed roots it becomes the canonical path; an
// existing file outside them ends the call; a file that is not there stays as given, and the engine
// draws its fallback.
CheckStep confine_image_path(const ToolContext& context, Json& holder, std::string_view key) {
  auto it = holder.is_object() ? holder.find(key) : holder.end();
  if (!holder.is_object() || it == holder.end() || !it->is_string()) return std::nullopt;
  const std::string given = it->get<std::string>();
  // A blank path counts as no picture given.
  if (oxv::text::trim(given).empty()) return std::nullopt;
  auto resolved = path_guard::resolve_in_read_roots(context.workspace, context.read_roots, given);
  if (resolved) {
    *it = resolved->string();
    return std::nullopt;
  }
  // Continues only when the path can be joined and the file is definitely absent. If the existence
  // test itself reports an error, absence is not proven and the refusal stands.
  auto lexical = path_guard::lexical_join(context.workspace, given);
  std::error_code ec;
  if (lexical && !std::filesystem::exists(*lexical, ec) && !ec) return std::nullopt;
  return fail_with(resolved.error());
}

}  // namespace

// Stricter than confine_visual_paths: an image element must name a source, and one that does not
// resolve inside the read roots ends the call even if the file merely does not exist.
CheckStep confine_page_ir_images(const ToolContext& context, Json& params) {
  Json* pages = params.is_object() ? oxv::json::pointer(params, "/page_ir/pages") : nullptr;
  if (!pages || !pages->is_array()) return std::nullopt;
  for (auto& page : *pages) {
    if (!page.is_object() || !page.contains("elements") || !page["elements"].is_array()) continue;
    for (auto& element : page["elements"]) {
      if (!element.is_object() || !element.contains("kind") || element["kind"] != "image") continue;
      // When both are present, path is used and src is left as it is.
      Json* source = element.contains("path") ? &element["path"] : element.contains("src") ? &element["src"] : nullptr;
      if (!source || !source->is_string()) return fail_with("PageIR image 缺少本地 path/src");
      auto resolved = path_guard::resolve_in_read_roots(context.workspace, context.read_roots, source->get<std::string>());
      if (!resolved) return fail_with(resolved.error());
      // Written where it was read: a picture given by `src` must not gain a second source.
      *source = resolved->string();
    }
  }
  return std::nullopt;
}

// Covers the two paths of each outline page's visual, then logo_path, then logo.path. Paths are
// rewritten one at a time, so those before a failing one are already changed when the call ends.
CheckStep confine_visual_paths(const ToolContext& context, Json& params) {
  if (!params.is_object()) return std::nullopt;
  if (auto outline = params.find("outline"); outline != params.end() && outline->is_array())
    for (auto& page : *outline) {
      if (!page.is_object() || !page.contains("visual")) continue;
      for (const char* key : {"path", "reference_path"})
        if (auto step = confine_image_path(context, page["visual"], key)) return step;
    }
  if (auto step = confine_image_path(context, params, "logo_path")) return step;
  if (params.contains("logo"))
    if (auto step = confine_image_path(context, params["logo"], "path")) return step;
  return std::nullopt;
}

// Brings the request into the form later steps rely on. verified_template is set only when a
// template path resolves and is otherwise left untouched.
CheckStep prepare_create_request(const ToolContext& context, Json& params,
                                 std::optional<std::filesystem::path>& verified_template) {
  apply_requested_pages(context.requested_pages, params);
  if (auto step = confine_page_ir_images(context, params)) return step;
  if (auto step = confine_visual_paths(context, params)) return step;
  // The run's own scene profile; a model-supplied one never stands in for it.
  if (params.is_object()) {
    if (context.scene_profile) {
      params["scene_profile"] = context.scene_profile->to_json();
    } else {
      // Removed even when the run has no profile, so a value from the model cannot be mistaken for
      // one.
      params.erase("scene_profile");
    }
  }
  if (params.is_object() && params.contains("template") && params["template"].is_object()) {
    Json& templ = params["template"];
    // A null mode is treated like a missing one.
    const bool has_mode = templ.contains("mode") && !templ["mode"].is_null();
    std::optional<std::string> mode;
    if (!has_mode) {
      // A path without a mode means cloning. With neither, mode stays empty and nothing is written
      // back.
      if (oxv::json::trimmed_string(templ, "path")) mode = "clone";
    } else {
      const Json& given = templ["mode"];
      // A mode that is not text becomes an empty string here, and the test below then refuses it.
      const std::string lower =
          given.is_string() ? oxv::text::ascii_lower(oxv::text::trim(given.get_ref<const std::string&>())) : std::string();
      if (lower != "clone" && lower != "brand" && lower != "strict")
        return fail_with("template.mode 只允许 brand、strict 或 clone；按原模板填充默认 clone，借品牌重排须显式传 brand");
      mode = lower;
    }
    if (templ.contains("clone_slides")) {
      const Json& clone = templ["clone_slides"];
      // The flag must agree with the mode: clone needs true, brand and strict need false. A
      // template with neither path nor mode accepts only false, and a value that is not a boolean
      // is refused.
      if (!clone.is_boolean() || clone.get<bool>() != (mode == "clone"))
        return fail_with("template.mode 与 template.clone_slides 冲突，不能静默切换模板制作路径");
    }
    if (mode) templ["mode"] = *mode;
    // The trimmed form only tells whether a path was given; the text as written is what gets
    // resolved. The resolved path replaces it, so the template check and the engine open the same
    // file.
    if (auto path = oxv::json::trimmed_string(templ, "path")) {
      auto resolved = resolve_template_path(context.workspace, context.read_roots, templ["path"].get<std::string>());
      if (!resolved) return fail_with(resolved.error());
      templ["path"] = resolved->string();
      verified_template = *resolved;
    }
  }
  if (auto policy = normalize_qa_policy(params); !policy) return fail_with(policy.error());
  // Comes after the template block because it works on the settled mode and resolved path. A
  // returned value is the error; an empty one means success.
  if (auto error = pptx_gen::engine::hydrate_clone_params(params)) return fail_with(std::move(*error));
  if (auto attached = pptx_gen::page_blueprint::attach_page_blueprints(params); !attached)
    return fail_with(attached.error());
  return std::nullopt;
}

// The range is tested before the exact count and the charts last, so a request with several
// problems reports the page range first.
CheckStep check_request_counts(std::string_view action, const Json& params, const PageDemand& demand) {
  if (auto step = early(check_page_count_bounds(action, params))) return step;
  if (auto step = early(check_strict_page_count(action, params, demand.strict, demand.expected))) return step;
  return early(check_chart_provenance(action, params));
}

CheckStep check_request_head(Json& params) {
  if (auto error = pptx_gen::engine::preflight_clone_params(params)) return fail_with(std::move(*error));
  // The policy was already normalised in prepare_create_request, but clone hydration and the page
  // blueprints have been applied to the request since then.
  if (auto policy = normalize_qa_policy(params); !policy) return fail_with(policy.error());
  if (auto error = pptx_gen::engine::require_acceptance_page_ir(params)) return fail_with(*error);
  // Later steps write keys directly into params, which needs an object.
  if (!params.is_object()) return fail_with("ppt_create params 必须是对象");
  return std::nullopt;
}

// Compares each title with the room the template's layout gives it. Without a template path
// nothing is checked.
CheckStep check_template_title_capacity(const Json& params) {
  const Json* path = oxv::json::pointer(params, "/template/path");
  if (!path || !path->is_string()) return std::nullopt;
  auto bundle = pptx_gen::tmpl::TemplateBundle::load(path->get_ref<const std::string&>(), {}, 12192000, 6858000);
  // A template that cannot be loaded is not reported here; only a known budget can produce a
  // finding.
  if (!bundle) return std::nullopt;
  Json pages = Json::array();
  const Json* outline = oxv::json::pointer(params, "/outline");
  for (std::size_t i = 0; outline && outline->is_array() && i < outline->size(); ++i) {
    const Json& page = (*outline)[i];
    const Json* title_value = oxv::json::pointer(page, "/title");
    const std::string title = title_value && title_value->is_string() ? title_value->get<std::string>() : "";
    const Json* type_value = oxv::json::pointer(page, "/page_type");
    // A page without a type counts as content, and so does one with an unknown type when the
    // layout is chosen below. Covers are exempt.
    const std::string type = type_value && type_value->is_string() ? type_value->get<std::string>() : "content";
    if (type == "cover" || type == "封面") continue;
    const auto role = type == "section" || type == "章节"   ? pptx_gen::tmpl::TemplateLayoutRole::Section
                      : type == "closing" || type == "结束" ? pptx_gen::tmpl::TemplateLayoutRole::Closing
                                                            : pptx_gen::tmpl::TemplateLayoutRole::Content;
    const auto budget = bundle->layout_for(role, {}).title_char_budget(6858000);
    // A layout that gives no budget sets no limit.
    if (!budget) continue;
    double width = 0.0;
    // Estimates width in full-width characters: code points from 0x2E80 up count 1, lower ones
    // 0.55. Four Chinese characters and four Latin letters make 4 + 2.2 = 6.2, rounded up to 7, so
    // they fit a budget of 7 but not one of 6.
    for (char32_t c : oxv::text::to_chars32(title)) width += c < 0x2E80 ? 0.55 : 1.0;
    const auto actual = static_cast<uint64_t>(std::ceil(width));
    if (actual <= *budget) continue;
    // Collects every title that is too long instead of stopping at the first, so all of them can
    // be shortened in one go. Page numbers start at 1.
    pages.push_back({{"page", i + 1}, {"page_type", type}, {"title", title}, {"budget_chars", *budget}, {"actual_chars", actual}});
  }
  if (pages.empty()) return std::nullopt;
  Json error = Json::object();
  error["code"] = "template_title_too_long";
  error["message"] = "有 " + std::to_string(pages.size()) +
                     " 页标题超出模板标题带的容量，套模板时这些页会被迫回落成非模板外观。请把这些标题改成模板设计语言里的短标题（一句结论式短语，不是整句），再重新调用；本次未生图、未渲染。";
  error["pages"] = std::move(pages);
  return end_with(early_stop(std::move(error)));
}

// Records that the request was kept as given and why; applied is false because no planner changed
// it.
Json execution_record(std::string_view reason) {
  Json record = Json::object();
  record["status"] = "preserved";
  record["applied"] = false;
  record["reason"] = reason;
  return record;
}

// Puts the fields a planned request may not change back to their earlier state, and stores the
// record of what the planner did. before and planned must be separate objects.
void carry_over(const Json& before, Json& planned, const Json& record, bool pagination_allowed) {
  auto restore = [&](const char* key) {
    // A field missing from before is erased from planned, so a planned request can neither alter
    // such a field nor introduce it.
    if (before.contains(key)) planned[key] = before[key];
    else planned.erase(key);
  };
  restore("min_page_count");
  restore("max_page_count");
  planned["design_planner_execution"] = record;
  restore("design_contract");
  restore("template");
  // Dropped whether or not before had one, unlike save_path and output_destination, which are
  // restored.
  planned.erase("output_path");
  restore("save_path");
  restore("output_destination");
  restore("qa_policy");
  // Carries the permission over in a single form. When it is refused, both places read by
  // table_pagination_allowed are cleared, since a leftover flag in table_options would grant it
  // again.
  if (pagination_allowed) {
    planned["allow_table_pagination"] = true;
  } else {
    planned.erase("allow_table_pagination");
    if (planned.contains("table_options") && planned["table_options"].is_object())
      planned["table_options"].erase("allow_pagination");
  }
}

// Repeats the count and chart checks on the rebuilt request, then adds the design contract, chart
// variety and table capacity.
CheckStep check_planned_request(std::string_view action, Json& params, const PageDemand& demand) {
  if (auto step = early(check_page_count_bounds(action, params))) return step;
  // Written only for a strict demand, because expected is 0 otherwise.
  if (demand.strict) params["expected_page_count"] = demand.expected;
  if (auto step = early(check_strict_page_count(action, params, demand.strict, demand.expected))) return step;
  if (auto step = early(check_chart_provenance(action, params))) return step;
  Json review = pptx_gen::design_contract::validate(params);
  // Only an explicit false stops the call; a review without an ok member lets it continue.
  if (review.is_object() && review.contains("ok") && review["ok"] == false) {
    // Has its own shape instead of early_stop's: needs_fix with the whole review attached, so the
    // model can see what to correct.
    Json result = Json::object();
    result["ok"] = false;
    result["status"] = "needs_fix";
    result["reason_code"] = "design_contract_failed";
    result["design_review"] = std::move(review);
    return end_with(std::move(result));
  }
  if (auto step = early(check_data_report_chart_variety(action, params))) return step;
  return early(check_table_page_capacity(action, params, demand.strict, demand.expected));
}

// Runs the steps in their required order. params is changed along the way and may be left partly
// edited when a step ends the call.
CheckStep check_create_request(const ToolContext& context, Json& params) {
  std::optional<std::filesystem::path> verified_template;
  if (auto step = prepare_create_request(context, params, verified_template)) return step;
  // Taken after preparation, so a count declared in the request is read from its prepared form.
  const PageDemand demand = page_demand(context, params);
  if (auto step = check_request_counts("ppt_create", params, demand)) return step;
  if (auto step = check_request_head(params)) return step;
  if (auto step = check_template_title_capacity(params)) return step;
  const bool clone = pptx_gen::engine::is_clone_request(params);
  // A request that is neither a clone nor has a page_ir ends here, without the planned-request
  // checks below.
  if (!clone && !params.contains("page_ir")) return std::nullopt;
  // carry_over reads the old request while changing the new one, so a copy is edited and then
  // moved back. The recorded reason names the clone first when a request is both.
  Json planned = params;
  carry_over(params, planned, execution_record(clone ? "template_clone_authoritative" : "explicit_page_ir"),
             table_pagination_allowed(params));
  params = std::move(planned);
  if (auto step = confine_visual_paths(context, params)) return step;
  if (auto step = check_planned_request("ppt_create", params, demand)) return step;
  // Reconciliation compares two sources of pages, so it is skipped when there is no outline.
  if (params.contains("outline"))
    if (auto error = pptx_gen::engine::reconcile_page_ir_with_outline(params)) return fail_with(std::move(*error));
  return std::nullopt;
}

}  // namespace agent::tools::office
