#include "office_engine/ppt_repair.h"

#include <algorithm>
#include <string_view>

#include "pptx_gen/chart/encoded.h"
#include "pptx_gen/chart/spec.h"

namespace ppt_repair {
namespace {

using oxv::Json;

// The member of the chart itself, else of its "data" object.
const Json* chart_member(const Json& chart, std::string_view key) {
  if (auto it = chart.find(key); it != chart.end()) return &*it;
  auto data = chart.find("data");
  if (data == chart.end() || !data->is_object()) return nullptr;
  auto it = data->find(key);
  return it == data->end() ? nullptr : &*it;
}

bool encoded_chart_usable(const Json& chart) {
  auto spec = pptx_gen::chart::parse_encoded_spec(chart);
  return spec && !pptx_gen::chart::validate_exact_spec(*spec);
}

bool series_chart_usable(const Json& chart) {
  const Json* categories = chart_member(chart, "categories");
  const Json* series = chart_member(chart, "series");
  if (categories == nullptr || !categories->is_array() || categories->empty()) return false;
  if (series == nullptr || !series->is_array()) return false;
  return std::any_of(series->begin(), series->end(), [&](const Json& one) {
    if (!one.is_object()) return false;
    auto values = one.find("values");
    if (values == one.end() || !values->is_array() || values->size() != categories->size()) return false;
    return std::all_of(values->begin(), values->end(), [](const Json& v) { return v.is_number() || v.is_null(); });
  });
}

bool has_usable_chart(const Json& page) {
  auto chart = page.find("chart");
  if (chart == page.end() || !chart->is_object()) return false;
  auto data = chart->find("data");
  const bool encoded = data != chart->end() && data->is_object() && data->contains("cols");
  return encoded ? encoded_chart_usable(*chart) : series_chart_usable(*chart);
}

}  // namespace

bool has_table_rows(const Json& page) {
  if (!page.is_object()) return false;
  auto table = page.find("table");
  if (table == page.end() || !table->is_object()) return false;
  auto rows = table->find("rows");
  if (rows == table->end() || !rows->is_array()) return false;
  return std::any_of(rows->begin(), rows->end(), [](const Json& row) { return row.is_array() && !row.empty(); });
}

std::pair<std::size_t, std::size_t> ppt_evidence_counts(const std::optional<Json>& action) {
  if (!action || !action->is_object()) return {0, 0};
  const Json* outline = oxv::json::pointer(*action, "/params/outline");
  if (outline == nullptr || !outline->is_array()) return {0, 0};
  std::size_t charts = 0;
  std::size_t tables = 0;
  for (const Json& page : *outline) {
    if (!page.is_object()) continue;
    if (has_usable_chart(page)) ++charts;
    if (has_table_rows(page)) ++tables;
  }
  return {charts, tables};
}

}  // namespace ppt_repair
