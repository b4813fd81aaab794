#include "agent/tools/office/office_checks.h"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "common/text.h"
#include "pptx_gen/engine/outline.h"

namespace agent::tools::office {

namespace {

const oxv::Json* oc_member(const oxv::Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<uint64_t> unsigned_member(const oxv::Json& object, std::string_view key) {
  const oxv::Json* v = oc_member(object, key);
  if (!v || !v->is_number_integer()) return std::nullopt;
  return oxv::json::as_u64(*v);
}

std::size_t outline_pages(const oxv::Json& request) {
  const oxv::Json* outline = oc_member(request, "outline");
  return outline && outline->is_array() ? outline->size() : 0;
}

std::string bound_text(const std::optional<uint64_t>& bound) {
  return bound ? "Some(" + std::to_string(*bound) + ")" : "None";
}

oxv::Json number_or_null(const std::optional<uint64_t>& value) { return value ? oxv::Json(*value) : oxv::Json(nullptr); }

oxv::Json error_head(std::string_view code, std::string message) {
  oxv::Json error = oxv::Json::object();
  error["code"] = code;
  error["message"] = std::move(message);
  return error;
}

std::vector<std::string_view> chart_families(std::string_view type) {
  if (type == "column" || type == "bar" || type == "stacked-column" || type == "stacked-bar") return {"bar"};
  if (type == "line") return {"line"};
  if (type == "area") return {"area"};
  if (type == "pie" || type == "donut") return {"pie"};
  if (type == "scatter") return {"scatter"};
  if (type == "combo") return {"bar", "line"};
  return {};
}

bool non_empty_array(const oxv::Json* value) { return value && value->is_array() && !value->empty(); }

// Equal values in every point of the first series: a placeholder, not a measured share.
bool placeholder_series(const oxv::Json& chart) {
  const oxv::Json* data = oc_member(chart, "data");
  const oxv::Json* series = data && data->is_object() && data->contains("series") ? &(*data)["series"]
                                                                                 : oc_member(chart, "series");
  if (!non_empty_array(series)) return false;
  const oxv::Json* values = oc_member((*series)[0], "values");
  if (!values || !values->is_array() || values->size() <= 1) return false;
  for (const auto& v : *values)
    if (!v.is_number() || v.get<double>() != (*values)[0].get<double>()) return false;
  return true;
}

}  // namespace

oxv::Json early_stop(oxv::Json error) {
  oxv::Json result = oxv::Json::object();
  result["ok"] = false;
  result["error"] = std::move(error);
  result["render_attempted"] = false;
  result["image_generation_attempted"] = false;
  return result;
}

bool table_pagination_allowed(const oxv::Json& request) {
  if (const oxv::Json* v = oc_member(request, "allow_table_pagination"); v && v->is_boolean() && v->get<bool>())
    return true;
  const oxv::Json* options = oc_member(request, "table_options");
  const oxv::Json* v = options ? oc_member(*options, "allow_pagination") : nullptr;
  return v && v->is_boolean() && v->get<bool>();
}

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

EarlyStop check_chart_provenance(std::string_view action, const oxv::Json& request) {
  if (action != "ppt_create") return std::nullopt;
  const oxv::Json* outline = oc_member(request, "outline");
  if (!outline || !outline->is_array()) return std::nullopt;
  std::size_t page_number = 0;
  for (const auto& page : *outline) {
    ++page_number;
    const oxv::Json* chart = oc_member(page, "chart");
    const oxv::Json* type = chart ? oc_member(*chart, "type") : nullptr;
    if (!type || !type->is_string()) continue;
    const std::string& t = type->get_ref<const std::string&>();
    if (t != "pie" && t != "donut") continue;
    const bool sourced = non_empty_array(oc_member(*chart, "source_refs")) || non_empty_array(oc_member(page, "source_refs"));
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

EarlyStop check_data_report_chart_variety(std::string_view action, const oxv::Json& request) {
  if (action != "ppt_create") return std::nullopt;
  const oxv::Json* system = oxv::json::pointer(request, "/design_plan/system");
  if (!system || !system->is_string()) return std::nullopt;
  std::string name = oxv::text::ascii_lower(oxv::text::trim(system->get_ref<const std::string&>()));
  std::replace(name.begin(), name.end(), ' ', '-');
  std::replace(name.begin(), name.end(), '_', '-');
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= name.size(); ++i)
    if (i == name.size() || name[i] == '-') {
      parts.push_back(name.substr(start, i - start));
      start = i + 1;
    }
  bool data_report = false;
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
  if (types.size() >= 2 && families.size() >= 2) return std::nullopt;
  oxv::Json error = error_head(
      "data_report_chart_variety_required",
      "6 页及以上的数据报告至少需要 2 张图表并覆盖 2 个语义类型。请把时间趋势做成 line/area，把类别或份额对比做成 column/bar；"
      "只能使用已有或明确标注为示意/待复核的数据，不得为了过门禁编造比例。修正 outline 后重新调用；本次未生图、未渲染。");
  error["chart_count"] = types.size();
  error["chart_types"] = std::move(types);
  error["chart_families"] = families;
  error["required_chart_count"] = 2;
  error["required_chart_families"] = 2;
  return early_stop(std::move(error));
}

EarlyStop check_table_page_capacity(std::string_view action, const oxv::Json& request, bool strict, uint64_t expected) {
  if (action != "ppt_create" || !strict || table_pagination_allowed(request)) return std::nullopt;
  auto planned = pptx_gen::engine::plan_table_pagination(request);
  if (!planned) {
    oxv::Json error = error_head("table_capacity_planning_failed",
                                 "严格页数任务无法完成表格容量预检：" + planned.error() + "；本次未生图、未渲染。");
    error["expected"] = expected;
    return early_stop(std::move(error));
  }
  const auto [outline_count, planned_count] = *planned;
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

}  // namespace agent::tools::office
