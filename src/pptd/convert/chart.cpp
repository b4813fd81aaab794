// Chart parts to one PPTD chart element, from the values cached in the part: the embedded workbook is
// never opened and no formula is evaluated.
#include <algorithm>
#include <charconv>
#include <cmath>

#include "pptd/convert/convert.h"

namespace pptd::convert {
namespace {

std::optional<std::string> chart_val(const XmlNode* node, std::string_view child) {
  if (node == nullptr) return std::nullopt;
  const XmlNode* c = node->child(child);
  return c ? c->attr("val") : std::nullopt;
}

std::optional<double> chart_number_val(const XmlNode* node, std::string_view child) {
  if (node == nullptr) return std::nullopt;
  const XmlNode* c = node->child(child);
  return c ? c->number_attr("val") : std::nullopt;
}

bool chart_true(const std::optional<std::string>& v) { return v && (*v == "1" || *v == "true"); }

std::optional<uint64_t> chart_whole(std::string_view text) {
  uint64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

std::string chart_joined_text(const XmlNode& node) {
  std::string out;
  for (const std::string& t : collect_text(node)) out += t;
  return out;
}

// The colour of a fill object: its colour text, else the whole object.
oxv::Json chart_color_value(const oxv::Json& fill) {
  if (fill.contains("color")) return fill["color"];
  return fill;
}

}  // namespace

std::optional<std::vector<oxv::Json>> read_chart_cache(const XmlNode& series_child, bool numbers) {
  const XmlNode* cache = nullptr;
  if (numbers) {
    cache = series_child.find("numCache");
    if (!cache) cache = series_child.find("numLit");
  } else {
    cache = series_child.find("strCache");
    if (!cache) cache = series_child.find("strLit");
    if (!cache) cache = series_child.find("numCache");
  }
  if (cache == nullptr) return std::nullopt;
  const auto count_text = chart_val(cache, "ptCount");
  if (!count_text) return std::nullopt;
  const auto count = chart_whole(*count_text);
  if (!count || *count > 10000) return std::nullopt;
  std::vector<oxv::Json> values(*count, nullptr);
  std::vector<bool> used(*count, false);
  for (const XmlNode& pt : cache->children) {
    if (pt.name != "pt") continue;
    const auto idx_text = pt.attr("idx");
    const auto idx = idx_text.and_then(chart_whole);
    const XmlNode* v = pt.child("v");
    if (!idx || *idx >= *count || used[*idx] || v == nullptr) return std::nullopt;
    used[*idx] = true;
    if (numbers) {
      std::string_view text = v->text;
      while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
      while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
      if (text.empty()) continue;
      if (text.front() == '+') text.remove_prefix(1);
      double d = 0;
      const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
      if (ec != std::errc() || end != text.data() + text.size() || text.empty() || !std::isfinite(d)) return std::nullopt;
      values[*idx] = d;
    } else {
      values[*idx] = v->text;
    }
  }
  return values;
}

std::optional<std::string> convert_number_format(ConversionContext& context, std::string_view code,
                                                 std::string_view element) {
  std::string lower;
  for (char c : code) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "general") return std::nullopt;
  for (const char* known : {"0", "0.0", "0%", "0.0%", "#,##0", "0.0E+00"}) {
    if (code == known) return std::string(code);
  }
  record_loss(context, "chart_number_format", element, "omitted",
              "Unsupported OOXML number format " + std::string(code) + "; default formatting used");
  return std::nullopt;
}

oxv::Json convert_data_labels(ConversionContext& context, const XmlNode& labels, std::string_view element,
                              std::string_view chart_type) {
  const bool percent = chart_true(chart_val(&labels, "showPercent"));
  const bool category = chart_true(chart_val(&labels, "showCatName"));
  const bool value = chart_true(chart_val(&labels, "showVal"));
  const bool series = chart_true(chart_val(&labels, "showSerName"));
  oxv::Json out = oxv::Json::object();
  out["show"] = percent || category || value || series;
  std::string content = percent ? "percentage" : category ? "category" : "value";
  out["content"] = content;
  if (const XmlNode* fmt = labels.child("numFmt")) {
    if (auto code = fmt->attr("formatCode")) {
      if (auto converted = convert_number_format(context, *code, element)) out["numberFormat"] = *converted;
    }
  }
  if (chart_type != "pie" && content != "value") {
    record_loss(context, "chart_label_content", element, "approximated",
                "Non-pie label content mapped to value, the supported PPTD label channel");
    out["content"] = "value";
  }
  return out;
}

oxv::Result<std::optional<oxv::Json>> convert_chart(ConversionContext& context, const XmlNode& root,
                                                    std::string_view element, const Bounds& bounds) {
  using Out = std::optional<oxv::Json>;
  const auto dropped = [&](const char* code, std::string detail) -> Out {
    record_loss(context, code, element, "dropped", detail);
    return Out();
  };
  const XmlNode* chart = root.child("chart");
  if (chart == nullptr) return oxv::fail("Chart part has no chart root");
  const XmlNode* plot_area = chart->child("plotArea");
  if (plot_area == nullptr) return oxv::fail("Chart has no plotArea");
  std::vector<const XmlNode*> plots;
  for (const XmlNode& c : plot_area->children) {
    if (c.name.ends_with("Chart")) plots.push_back(&c);
  }
  if (plots.size() != 1) return dropped("complex_chart", "Combined/multiple chart plot types are unsupported");
  const XmlNode& plot = *plots[0];
  std::string type;
  if (plot.name == "barChart") type = "bar";
  else if (plot.name == "lineChart") type = "line";
  else if (plot.name == "areaChart") type = "area";
  else if (plot.name == "pieChart" || plot.name == "doughnutChart") type = "pie";
  else if (plot.name == "scatterChart") type = "scatter";
  else return dropped("unsupported_chart_type", plot.name);
  std::vector<const XmlNode*> series_nodes;
  for (const XmlNode& c : plot.children) {
    if (c.name == "ser") series_nodes.push_back(&c);
  }
  if (series_nodes.empty()) return dropped("chart_missing_series", "Chart has no series");
  if (type == "pie" && series_nodes.size() > 1) return dropped("complex_chart", "Multiple pie rings/series are unsupported");
  const bool horizontal = type == "bar" && chart_val(&plot, "barDir") == std::optional<std::string>("bar");
  const bool scatter = type == "scatter";

  std::vector<std::string> names_in_use{"category"};
  oxv::Json cols = oxv::Json::array({"category"});
  std::vector<oxv::Json> rows;
  std::optional<std::vector<oxv::Json>> reference;
  oxv::Json series_list = oxv::Json::array();
  const auto grouping = chart_val(&plot, "grouping");
  for (std::size_t i = 1; i <= series_nodes.size(); ++i) {
    const XmlNode& ser = *series_nodes[i - 1];
    std::string name;
    if (const XmlNode* tx = ser.child("tx")) {
      if (const XmlNode* v = tx->find("v")) name = v->text;
    }
    if (name.empty()) name = "Series" + std::to_string(i);
    const auto in_use = [&](const std::string& n) {
      return std::find(names_in_use.begin(), names_in_use.end(), n) != names_in_use.end();
    };
    if (in_use(name)) {
      name += "-" + std::to_string(i);
      while (in_use(name)) name += "_";
    }
    names_in_use.push_back(name);
    const XmlNode* val_node = ser.child(scatter ? "yVal" : "val");
    const auto values = val_node ? read_chart_cache(*val_node, true) : std::nullopt;
    if (!values) {
      return dropped("chart_missing_cache", "Series values lack an inline/cache data source; workbook formulas are not executed");
    }
    const XmlNode* cat_node = ser.child(scatter ? "xVal" : "cat");
    auto categories = cat_node ? read_chart_cache(*cat_node, scatter) : std::nullopt;
    if (!categories) {
      if (scatter) {
        return dropped("chart_missing_x_cache", "Scatter X cache is missing or unsupported; no coordinates are invented");
      }
      record_loss(context, "chart_missing_category_cache", element, "defaulted",
                  "Missing/unsupported categories replaced by ordinal labels");
      categories.emplace();
      for (std::size_t j = 1; j <= values->size(); ++j) categories->push_back(std::to_string(j));
    }
    if (categories->size() != values->size()) return dropped("chart_data_mismatch", "Category/value cache lengths differ");
    if (reference) {
      bool same = reference->size() == categories->size();
      for (std::size_t j = 0; same && j < categories->size(); ++j) same = oxv::json::same_json((*reference)[j], (*categories)[j]);
      if (!same) {
        return dropped("chart_distinct_categories",
                       "Series with different X/category caches cannot be merged into one dataset");
      }
    } else {
      reference = *categories;
      for (const oxv::Json& c : *categories) rows.push_back(oxv::Json::array({c}));
    }
    for (std::size_t j = 0; j < values->size(); ++j) rows[j].push_back((*values)[j]);
    cols.push_back(name);

    oxv::Json s = oxv::Json::object();
    s["type"] = type;
    s["name"] = name;
    if (type == "pie") s["encode"] = oxv::Json::object({{"category", "category"}, {"value", name}});
    else if (horizontal) s["encode"] = oxv::Json::object({{"x", name}, {"y", "category"}});
    else s["encode"] = oxv::Json::object({{"x", "category"}, {"y", name}});
    const bool line_like = type == "line" || type == "area";
    if (const XmlNode* sp_pr = ser.child("spPr")) {
      OXV_TRY(auto fill, convert_fill(context, *sp_pr, element, Relationships{}));
      if (fill) s[type == "line" ? "lineColor" : type == "area" ? "areaColor" : "fill"] = chart_color_value(*fill);
      if (auto border = convert_border(context, *sp_pr, element)) {
        if (line_like) {
          s["width"] = (*border)["width"];
          if (border->contains("color")) s["lineColor"] = (*border)["color"];
          s["lineStyle"] = (*border)["style"];
        } else {
          s["border"] = std::move(*border);
        }
      }
    }
    if (grouping == std::optional<std::string>("stacked") || grouping == std::optional<std::string>("percentStacked")) {
      if (type == "bar" || type == "area") {
        s["stack"] = *grouping == "stacked" ? "value" : "percent";
      } else {
        record_loss(context, "chart_stacking", element, "omitted", "This PPTD series type cannot retain OOXML stacking");
      }
    }
    const XmlNode* smooth = ser.child("smooth");
    if (smooth == nullptr) smooth = plot.child("smooth");
    if (smooth != nullptr) {
      const bool on = chart_true(smooth->attr("val"));
      if (line_like) s["smooth"] = on;
      else if (on) record_loss(context, "chart_smooth", element, "omitted", "Smoothing is unsupported for this series type");
    }
    if (const XmlNode* marker = ser.child("marker")) {
      const std::string symbol = chart_val(marker, "symbol").value_or("circle");
      if (symbol == "none" && !scatter) {
        s["marker"] = false;
      } else if (symbol == "circle" || symbol == "square" || symbol == "diamond" || symbol == "triangle") {
        oxv::Json m = oxv::Json::object();
        m["shape"] = symbol == "square" ? "rect" : symbol;
        m["size"] = chart_number_val(marker, "size").value_or(6);
        if (const XmlNode* sp_pr = marker->child("spPr")) {
          OXV_TRY(auto fill, convert_fill(context, *sp_pr, element, Relationships{}));
          if (fill) m["fill"] = chart_color_value(*fill);
          if (auto border = convert_border(context, *sp_pr, element)) m["border"] = std::move(*border);
        }
        s["marker"] = std::move(m);
      } else {
        record_loss(context, "chart_marker", element, "omitted", symbol);
      }
    }
    bool has_points = false;
    for (const XmlNode& c : ser.children) has_points = has_points || c.name == "dPt";
    if (type == "pie") {
      if (auto hole = chart_number_val(&plot, "holeSize")) s["innerRadius"] = *hole / 100.0;
      if (auto angle = chart_number_val(&plot, "firstSliceAng")) s["startAngle"] = *angle;
      std::vector<oxv::Json> slices(rows.size(), nullptr);
      std::size_t set = 0;
      std::vector<bool> filled(rows.size(), false);
      for (const XmlNode& point : ser.children) {
        if (point.name != "dPt") continue;
        const auto idx = chart_number_val(&point, "idx");
        if (!idx) continue;
        const double whole = std::max(0.0, std::trunc(*idx));
        if (whole >= static_cast<double>(rows.size())) continue;
        const XmlNode* sp_pr = point.child("spPr");
        if (sp_pr == nullptr) continue;
        OXV_TRY(auto fill, convert_fill(context, *sp_pr, element, Relationships{}));
        if (!fill) continue;
        const auto at = static_cast<std::size_t>(whole);
        slices[at] = chart_color_value(*fill);
        if (!filled[at]) ++set;
        filled[at] = true;
      }
      if (set > 0 && set < rows.size()) {
        record_loss(context, "partial_pie_colors", element, "omitted", "Partial slice colors are omitted to preserve palette indexing");
      } else if (set > 0) {
        s["fill"] = slices;
      }
    } else if (has_points) {
      record_loss(context, "chart_point_style", element, "omitted", "Per-point style is unsupported for this chart type");
    }
    for (const XmlNode& c : ser.children) {
      if (c.name == "trendline" || c.name == "errBars" || c.name == "pictureOptions" || c.name == "explosion") {
        record_loss(context, "chart_series_feature", element, "omitted", c.name);
      }
    }
    if (line_like) {
      const auto blanks = chart_val(chart, "dispBlanksAs");
      s["nullHandling"] = blanks == std::optional<std::string>("zero")   ? "zero"
                          : blanks == std::optional<std::string>("span") ? "connect"
                                                                        : "gap";
    }
    if (const XmlNode* labels = ser.child("dLbls")) s["dataLabels"] = convert_data_labels(context, *labels, element, type);
    series_list.push_back(std::move(s));
  }

  oxv::Json out = oxv::Json::object();
  out["elementId"] = std::string(element);
  out["elementType"] = "chart";
  out["bounds"] = bounds_json(bounds);
  oxv::Json data = oxv::Json::object();
  data["cols"] = std::move(cols);
  data["rows"] = rows;
  out["data"] = std::move(data);
  out["series"] = std::move(series_list);
  if (const XmlNode* title = chart->child("title")) {
    const auto texts = collect_text(*title);
    if (!texts.empty()) out["title"] = chart_joined_text(*title);
  }
  if (const XmlNode* legend = chart->child("legend")) {
    const auto pos = chart_val(legend, "legendPos").value_or("");
    out["legend"] = oxv::Json::object({{"show", true},
                                       {"position", pos == "t" ? "top" : pos == "b" ? "bottom" : pos == "l" ? "left" : "right"}});
  } else {
    out["legend"] = false;
  }
  if (const XmlNode* labels = plot.child("dLbls")) out["dataLabels"] = convert_data_labels(context, *labels, element, type);
  if (type != "pie") {
    oxv::Json x_axis = oxv::Json::object({{"type", scatter || horizontal ? "value" : "category"}});
    oxv::Json y_axis = oxv::Json::object({{"type", horizontal ? "category" : "value"}});
    std::vector<const XmlNode*> axes;
    for (const XmlNode& c : plot_area->children) {
      if (c.name == "catAx" || c.name == "valAx") axes.push_back(&c);
    }
    if (axes.size() > 2) {
      record_loss(context, "chart_secondary_axes", element, "omitted", "Secondary axes are not supported");
      axes.resize(2);
    }
    for (const XmlNode* axis : axes) {
      const auto pos = chart_val(axis, "axPos");
      oxv::Json& target = (pos == std::optional<std::string>("b") || pos == std::optional<std::string>("t")) ? x_axis : y_axis;
      if (const XmlNode* del = axis->child("delete")) target["show"] = !chart_true(del->attr("val"));
      if (chart_val(axis, "tickLblPos") == std::optional<std::string>("none")) target["label"] = false;
      if (const XmlNode* scaling = axis->child("scaling")) {
        if (auto min = chart_number_val(scaling, "min")) target["min"] = *min;
        if (auto max = chart_number_val(scaling, "max")) target["max"] = *max;
        target["reverse"] = chart_val(scaling, "orientation") == std::optional<std::string>("maxMin");
        if (scaling->child("logBase")) record_loss(context, "chart_log_axis", element, "omitted", "Logarithmic axis is unsupported");
      }
      if (const XmlNode* fmt = axis->child("numFmt")) {
        if (auto code = fmt->attr("formatCode")) {
          if (auto converted = convert_number_format(context, *code, element)) target["numberFormat"] = *converted;
        }
      }
      if (const XmlNode* title = axis->child("title")) target["title"] = chart_joined_text(*title);
    }
    out["xAxis"] = std::move(x_axis);
    out["yAxis"] = std::move(y_axis);
    if (auto gap = chart_number_val(&plot, "gapWidth")) {
      out["categoryGap"] = std::min(*gap / 100.0, 0.99);
      if (*gap >= 100) {
        record_loss(context, "chart_category_gap", element, "approximated", "OOXML gap width is capped at the PPTD ratio limit");
      }
    }
    if (auto overlap = chart_number_val(&plot, "overlap")) {
      if (*overlap < 0) {
        out["barGap"] = std::min(-*overlap / 100.0, 0.99);
      } else if (*overlap != 0 && *overlap != 100) {
        record_loss(context, "chart_overlap", element, "omitted", "Positive partial bar overlap is unsupported");
      }
    }
  }
  if (chart->find("externalData") || root.child("externalData") || root.find("externalData")) {
    record_loss(context, "chart_workbook_link", element, "flattened",
                "Chart uses cached values; workbook/formula links are not retained");
  }
  if (chart->find("manualLayout")) {
    record_loss(context, "chart_manual_layout", element, "omitted", "Manual chart component layout is not retained");
  }
  record_loss(context, "chart_visual_defaults", element, "approximated",
              "OOXML chart theme/font/axis chrome defaults may differ; cached data and basic metadata retained");
  return Out(std::move(out));
}

}  // namespace pptd::convert
