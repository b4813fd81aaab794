/*
 * Checks a page IR document held as JSON and collects its findings instead of stopping at the
 * first one. validate_with_theme compiles the design and fills in the theme fonts, then
 * validate_document walks pages and elements, reporting through an IssueSink that carries the page
 * number. An element's bounds must resolve to points before its text or table is measured and
 * before it takes part in the overlap check. Typography is compared last, across pages, because
 * each role is held to its first use in the document.
 */
#include "pptx_gen/page_ir/validate.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <map>

#include "common/text.h"
#include "common/xml.h"
#include "pptx_gen/chart/chart_type.h"
#include "pptx_gen/chart/encoded.h"
#include "pptx_gen/chart/spec.h"
#include "pptx_gen/core.h"
#include "pptx_gen/engine/chart_spec.h"
#include "pptx_gen/page_ir/design_system.h"
#include "pptx_gen/page_ir/text_fit.h"
#include "pptx_gen/table_layout.h"

namespace pptx_gen::page_ir {

namespace {

// Serves both as the limit that validate_page reports and as the point where
// validate_page_elements stops, so an oversized page costs a bounded amount of work.
constexpr std::size_t kMaxElements = 200;
constexpr std::size_t kMaxIdChars = 128;
// An inch is 914400 EMU and 72 points, hence 12700 EMU to the point.
constexpr double kEmuPerPointF = 12700.0;

// A kind added here also needs its fields in own_members and allowed_style_fields, or they are
// reported as unsupported.
constexpr std::string_view kKinds[] = {"text", "shape", "line", "image", "icon", "table", "chart"};
// Accepted on an element of any known kind; whatever else it declares must come from own_members.
constexpr std::string_view kCommonMembers[] = {"id",     "kind",    "bounds",             "overflow",
                                               "style",  "z_index", "allow_overlap_with", "source_refs"};
constexpr std::string_view kPresetShapes[] = {
    "rect",           "roundRect",        "ellipse",          "triangle",          "rtTriangle",
    "diamond",        "parallelogram",    "trapezoid",        "hexagon",           "chevron",
    "pentagon",       "star5",            "donut",            "rightArrow",        "leftArrow",
    "upArrow",        "downArrow",        "leftRightArrow",   "upDownArrow",       "lightningBolt",
    "flowChartProcess", "flowChartDecision", "flowChartDocument", "flowChartTerminator"};
constexpr std::string_view kIcons[] = {"growth", "decline", "strength", "opportunity", "risk",     "target", "milestone",
                                       "module", "process", "compare",  "highlight",   "document", "decision", "check"};
// The top-level fields of the chart form without data.cols. Any other field is an error, so that a
// misspelt one is not silently dropped.
constexpr std::string_view kSimpleChartMembers[] = {"type",       "title",          "categories", "series",
                                                    "options",    "source_refs",    "source_context", "provenance",
                                                    "number_format", "unit",        "xAxis",      "yAxis"};

// The array's length is deduced as N, so a list can grow without a separate count. The match is
// exact and case-sensitive.
template <std::size_t N>
bool one_of(std::string_view text, const std::string_view (&list)[N]) {
  return std::find(std::begin(list), std::end(list), text) != std::end(list);
}

// Prints the shortest decimal that reads back as the same double, where the {:.1f} used elsewhere
// in the messages rounds to one place.
std::string num(double v) { return fmt::format("{}", v); }

bool is_known_kind(std::string_view kind) { return one_of(kind, kKinds); }

// A JSON number that is a non-negative whole number.
std::optional<double> whole_number(const oxv::Json& v) {
  // Unsigned has to be asked first: an unsigned number also answers true to is_number_integer, and
  // a value above the int64_t range would not survive the signed read below.
  if (v.is_number_unsigned()) return static_cast<double>(v.get<uint64_t>());
  if (v.is_number_integer()) {
    auto i = v.get<int64_t>();
    if (i < 0) return std::nullopt;
    return static_cast<double>(i);
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    // A whole number written as a float counts, so 3.0 is accepted as 3, while 2.5 and -1.0 are
    // not.
    if (std::isfinite(d) && d >= 0 && std::trunc(d) == d) return d;
  }
  return std::nullopt;
}

// Strings and booleans give none even when they look numeric, so callers need no type check of
// their own.
std::optional<double> finite_number(const oxv::Json& v) {
  if (!v.is_number()) return std::nullopt;
  double d = v.get<double>();
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

std::string trimmed(std::string_view text) { return std::string(oxv::text::trim(text)); }

bool nonblank_string(const oxv::Json& v) {
  // The type test must come before get_ref, which may only be asked for a string when the value
  // holds one.
  return v.is_string() && !oxv::text::trim(v.get_ref<const std::string&>()).empty();
}

// Gives null both for an absent key and for a value that is not an object, which lets callers
// chain lookups without testing each level. A member whose value is JSON null is still returned.
// The pointer refers into the object and lives no longer than that member.
const oxv::Json* member(const oxv::Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(std::string(key));
  return it == object.end() ? nullptr : &*it;
}

std::vector<std::string_view> own_members(std::string_view kind) {
  if (kind == "text") return {"text"};
  if (kind == "shape") return {"shape"};
  if (kind == "image") return {"path", "src", "fit", "asset_id"};
  if (kind == "icon") return {"icon"};
  if (kind == "table") return {"rows"};
  if (kind == "chart") return {"chart"};
  // A line ends here, since it has no field beyond the common ones.
  return {};
}

// ---- chart checks ----------------------------------------------------------------------------------

bool valid_chart_option(std::string_view key, const oxv::Json& v) {
  // Each group of keys has its own rule, and a key that matches no group falls through to false.
  // The caller therefore reports an unknown option and a bad value under the same code.
  if (key == "show_data_labels" || key == "show_category_name" || key == "show_percentage" ||
      key == "show_legend" || key == "dim_other_series")
    return v.is_boolean();
  if (key == "number_format") return v.is_string() && oxv::text::char_count(v.get_ref<const std::string&>()) <= 40;
  if (key == "unit") return v.is_string() && oxv::text::char_count(v.get_ref<const std::string&>()) <= 16;
  if (key == "target_value" || key == "benchmark_value") return finite_number(v).has_value();
  if (key == "target_label" || key == "benchmark_label") return v.is_string();
  // Takes a text or a non-negative whole number; the number is not compared with how many series
  // or categories exist.
  if (key == "highlight_series" || key == "highlight_category") return v.is_string() || whole_number(v).has_value();
  if (key == "combo_line_series") {
    if (!v.is_array()) return false;
    // Texts and whole numbers may be mixed in one list, and an empty list passes.
    for (const auto& item : v)
      if (!item.is_string() && !whole_number(item)) return false;
    return true;
  }
  if (key == "donut_hole_size") {
    auto n = whole_number(v);
    // Both ends are included and 50.0 counts as 50; 9, 91 and 50.5 are refused.
    return n && *n >= 10 && *n <= 90;
  }
  if (key == "null_handling" || key == "nullHandling")
    return v.is_string() && (v == "zero" || v == "gap" || v == "connect");
  if (key == "bar_gap" || key == "barGap" || key == "category_gap" || key == "categoryGap") {
    auto n = finite_number(v);
    // The gap is a fraction below 1, so 0.4 passes while 1 and 40 do not; zero is allowed.
    return n && *n >= 0 && *n < 1;
  }
  if (key == "bar_width" || key == "barWidth") {
    auto n = finite_number(v);
    // The mirror of the gap's range: a width of 1 is allowed and a width of 0 is not.
    return n && *n > 0 && *n <= 1;
  }
  if (key == "x_axis" || key == "y_axis") {
    // An axis option is one object, or a list of one or two objects; what the objects contain is
    // not looked at here.
    if (v.is_object()) return true;
    if (!v.is_array() || v.empty() || v.size() > 2) return false;
    for (const auto& item : v)
      if (!item.is_object()) return false;
    return true;
  }
  return false;
}

// Handles two forms of chart. One with data.cols is left entirely to the encoded parser and the
// exact-spec check; the other is checked field by field first, so that its errors name the field,
// and is then parsed as a whole.
void check_chart(const oxv::Json& element, uint32_t k, IssueSink& sink) {
  const oxv::Json* chart = member(element, "chart");
  if (!chart || !chart->is_object()) {
    sink.error("page_ir_chart_missing", fmt::format("第 {} 个图表必须声明 chart 对象", k));
    return;
  }
  // If data is present but is not an object with cols, the chart goes on as the simple form, where
  // data itself is reported as an unsupported field.
  if (const oxv::Json* data = member(*chart, "data"); data && member(*data, "cols")) {
    auto spec = chart::parse_encoded_spec(*chart);
    if (!spec) {
      sink.error("page_ir_chart_contract", spec.error());
    } else if (auto why = chart::validate_exact_spec(*spec)) {
      sink.error("page_ir_chart_contract", *why);
    }
    return;
  }
  // Does not return on a bad field: the remaining checks still run, and one pass reports as much
  // as it can.
  for (auto it = chart->begin(); it != chart->end(); ++it) {
    if (!one_of(it.key(), kSimpleChartMembers))
      sink.error("page_ir_chart_field_unsupported", fmt::format("第 {} 个图表 chart.{} 尚不支持", k, it.key()));
  }
  const oxv::Json* type = member(*chart, "type");
  if (!type || !type->is_string() || !chart::ChartType::is_supported_slug(type->get_ref<const std::string&>()))
    sink.error("page_ir_chart_type", fmt::format("第 {} 个图表必须声明受支持的 chart.type", k));
  const oxv::Json* categories = member(*chart, "categories");
  // Once this turns false it stays false, so several blank labels still give a single error.
  bool categories_ok = categories && categories->is_array() && !categories->empty();
  if (categories_ok)
    for (const auto& c : *categories) categories_ok = categories_ok && nonblank_string(c);
  if (!categories_ok)
    sink.error("page_ir_chart_categories", fmt::format("第 {} 个图表 categories 必须是非空字符串数组", k));
  // Taken from the list's length even when some labels are bad. With three categories, one of them
  // blank, a series of three values is not blamed for a length mismatch as well.
  const std::size_t expected = categories && categories->is_array() ? categories->size() : 0;
  const oxv::Json* series = member(*chart, "series");
  // Without a list of series there is nothing to compare or parse, so the option and contract
  // checks are skipped too.
  if (!series || !series->is_array() || series->empty()) {
    sink.error("page_ir_chart_series", fmt::format("第 {} 个图表 series 必须是非空数组", k));
    return;
  }
  for (const auto& s : *series) {
    if (!s.is_object()) {
      sink.error("page_ir_chart_series", fmt::format("第 {} 个图表 series 必须包含对象", k));
      continue;
    }
    // Gathers the faults of unknown fields, name and colour, so that a series gives at most one
    // error of this code.
    bool fields_ok = true;
    for (auto it = s.begin(); it != s.end(); ++it)
      fields_ok = fields_ok && (it.key() == "name" || it.key() == "values" || it.key() == "color");
    const oxv::Json* name = member(s, "name");
    fields_ok = fields_ok && name && name->is_string();
    // The colour is optional, but when present it must be six hex digits after one optional #:
    // 1A2B3C and #1A2B3C pass, #FFF does not. A value that is not a string leaves the text empty
    // and fails through the is_string test.
    if (const oxv::Json* color = member(s, "color")) {
      std::string_view text = color->is_string() ? std::string_view(color->get_ref<const std::string&>()) : "";
      if (text.starts_with("#")) text.remove_prefix(1);
      bool hex = color->is_string() && text.size() == 6;
      for (char c : text) hex = hex && oxv::text::hex_digit_value(c) >= 0;
      fields_ok = fields_ok && hex;
    }
    if (!fields_ok)
      sink.error("page_ir_chart_series_field", fmt::format("第 {} 个图表 series 仅支持 name、values、HEX6 color", k));
    const oxv::Json* values = member(s, "values");
    // With three categories, [1, null, 3] passes and [1, 3] does not. An empty list against empty
    // categories gets through this test and is caught by the none_of below, which is true for an
    // empty range.
    bool values_ok = values && values->is_array() && values->size() == expected;
    if (values_ok)
      for (const auto& v : *values) values_ok = values_ok && (v.is_null() || finite_number(v).has_value());
    if (!values_ok) {
      sink.error("page_ir_chart_values", fmt::format("第 {} 个图表每组 values 必须为有限数字且与 categories 等长", k));
    } else if (std::none_of(values->begin(), values->end(), [](const oxv::Json& v) { return v.is_number(); })) {
      // A null is a gap in a series; a series of gaps only draws empty axes, as an empty list would.
      sink.error("page_ir_chart_values", fmt::format("第 {} 个图表有一组 values 没有任何数字，空系列只画出空坐标轴", k));
    }
  }
  if (const oxv::Json* options = member(*chart, "options")) {
    if (!options->is_object()) {
      sink.error("page_ir_chart_options", fmt::format("第 {} 个图表 options 必须为对象", k));
      return;
    }
    for (auto it = options->begin(); it != options->end(); ++it) {
      if (!valid_chart_option(it.key(), it.value()))
        sink.error("page_ir_chart_option_unsupported", fmt::format("第 {} 个图表 options.{} 不受支持或值无效", k, it.key()));
    }
  }
  // Runs even when errors were found above, since the parser and the exact-spec check may refuse a
  // combination whose fields are each acceptable. Such a chart can carry both kinds of finding.
  auto spec = engine::parse_chart_spec(*chart);
  if (!spec) {
    sink.error("page_ir_chart_contract", "图表数据未能解析；高级图表需要 data.cols/rows 与 series.encode");
  } else if (auto why = chart::validate_exact_spec(*spec)) {
    sink.error("page_ir_chart_contract", *why);
  }
}

// ---- fit checks -------------------------------------------------------------------------------------

std::string style_font(const oxv::Json* style, std::string_view key, std::string_view fallback) {
  // A null style, an absent key and a blank or non-string value all give the fallback, so the
  // result can go straight into a measurement. A font that is used is trimmed first.
  if (style && style->is_object()) {
    if (const oxv::Json* v = member(*style, key); v && nonblank_string(*v))
      return trimmed(v->get_ref<const std::string&>());
  }
  return std::string(fallback);
}

// Gives none for a missing limit and for one outside 1..100. The bad value is reported by
// validate_page, so here it merely leaves the role's own limit in force.
std::optional<std::size_t> page_line_limit(const oxv::Json& page) {
  const oxv::Json* checks = member(page, "checks");
  if (!checks) return std::nullopt;
  const oxv::Json* lines = member(*checks, "max_text_lines");
  if (!lines) return std::nullopt;
  auto n = whole_number(*lines);
  if (!n || *n < 1 || *n > 100) return std::nullopt;
  return static_cast<std::size_t>(*n);
}

// Resolves role, size, line height and fonts in that order, each from the style or else from the
// role's defaults, and then measures. An invalid role, size or line height is reported and ends
// the check, because a capacity worked out from a replacement value would mislead.
void check_text_fit(const oxv::Json& element, uint32_t k, const PointRect& box, std::optional<std::size_t> page_limit,
                    const HostLineTable* host, IssueSink& sink) {
  const oxv::Json* text = member(element, "text");
  // No error here: validate_page_elements has already reported a missing or non-string text.
  if (!text || !text->is_string()) return;
  const oxv::Json* style = member(element, "style");
  // The caller reports a style that is not an object; here it counts as no style, so the text is
  // still measured with the defaults.
  if (style && !style->is_object()) style = nullptr;
  TextRole role = TextRole::Body;
  // A role that is not a string stays Body here and is reported by the style value check.
  if (const oxv::Json* r = style ? member(*style, "role") : nullptr; r && r->is_string()) {
    auto parsed = text_role_from_slug(r->get_ref<const std::string&>());
    if (!parsed) {
      sink.error("page_ir_text_role", fmt::format("第 {} 个文本的 style.role={} 不受支持", k, r->get<std::string>()));
      return;
    }
    role = *parsed;
  }
  const RoleMetrics& metrics = role_metrics(role);
  double size = metrics.default_size;
  if (const oxv::Json* s = style ? member(*style, "font_size") : nullptr) {
    auto v = finite_number(*s);
    if (!v || *v <= 0) {
      sink.error("page_ir_font_size", fmt::format("第 {} 个文本的 style.font_size 必须是有限正数", k));
      return;
    }
    size = *v;
  }
  // The tolerance absorbs rounding in the declared size: for body text, with a minimum of 12,
  // 11.995 passes and 11.98 is reported.
  if (size + kHeightTolerance < metrics.minimum_size) {
    sink.error("page_ir_font_size_floor", fmt::format("第 {} 个文本字号 {:.1f}pt 低于 {} 的最小可读字号 {}pt", k, size,
                                                      metrics.name, num(metrics.minimum_size)));
    return;
  }
  double line_height = metrics.line_height;
  if (const oxv::Json* lh = style ? member(*style, "line_height") : nullptr) {
    // A line height below 1 is refused rather than raised, although measure_text_box would lift it
    // to 1 on its own.
    auto v = finite_number(*lh);
    if (!v || *v < 1) {
      sink.error("page_ir_line_height", fmt::format("第 {} 个文本的 style.line_height 必须是不小于 1 的有限数字", k));
      return;
    }
    line_height = *v;
  }
  const oxv::Json* b = style ? member(*style, "bold") : nullptr;
  const bool bold = b && b->is_boolean() && b->get<bool>();
  const std::string latin = style_font(style, "latin_font", metrics.default_latin);
  const std::string ea = style_font(style, "east_asian_font", kDefaultEastAsianFont);
  std::size_t limit = metrics.max_lines;
  // The page can only tighten the role's limit. For a title, which allows 2 lines, a page limit of
  // 5 leaves 2 and a page limit of 1 gives 1.
  if (page_limit && *page_limit < limit) limit = *page_limit;
  const auto& t = text->get_ref<const std::string&>();
  const TextBoxMeasure first = measure_text_box(t, role, bold, latin, ea, size, line_height, box.w, host);
  if (text_box_fits(first, limit, box.h)) return;
  const oxv::Json* overflow = member(element, "overflow");
  if (overflow && *overflow == "shrink") {
    // Only the role's minimum is measured, because the question here is whether shrinking can help
    // at all. The size finally used is found by the stepwise search in fit_text_box.
    const TextBoxMeasure smallest =
        measure_text_box(t, role, bold, latin, ea, metrics.minimum_size, line_height, box.w, host);
    if (text_box_fits(smallest, limit, box.h)) {
      // A text that fits after shrinking is a warning and not an error, so the document stays
      // acceptable while the author learns that the declared size will not be kept.
      sink.warning("page_ir_text_shrink", fmt::format("第 {} 个文本在 {:.1f}pt 下放不下，将在 {}pt 到 {:.1f}pt 内收缩", k,
                                                      size, num(metrics.minimum_size), size));
      return;
    }
  }
  // Quotes the measurement at the declared size, even when shrinking was tried, since that is the
  // size the author can relate to.
  sink.error("page_ir_text_capacity", fmt::format("第 {} 个文本需要 {} 行、约 {:.1f}pt，超出 {}x{} 的容量或行数上限 {}", k,
                                                  first.lines, first.height, num(box.w), num(box.h), limit));
}

}  // namespace

// Converts rows to plain strings only if the whole matrix is well formed; one bad row or cell
// gives none and no partial result. Cells may be empty strings, but there must be at least one row
// and one column.
std::optional<std::vector<std::vector<std::string>>> string_matrix(const oxv::Json& rows) {
  if (!rows.is_array() || rows.empty()) return std::nullopt;
  std::vector<std::vector<std::string>> out;
  for (const auto& row : rows) {
    if (!row.is_array()) return std::nullopt;
    std::vector<std::string> cells;
    for (const auto& cell : row) {
      if (!cell.is_string()) return std::nullopt;
      cells.push_back(cell.get<std::string>());
    }
    // The first row sets the width, so [["a","b"],["c"]] gives none at the second row. While out
    // is empty the row in hand is the first, which is why the next test refuses a row without
    // cells only there.
    if (!out.empty() && cells.size() != out.front().size()) return std::nullopt;
    if (out.empty() && cells.empty()) return std::nullopt;
    out.push_back(std::move(cells));
  }
  return out;
}

namespace {

// Lays the table out at its declared size and asks for a single page that fits the box. Unlike a
// text, a table is not offered a smaller size.
void check_table_fit(const oxv::Json& element, uint32_t k, const PointRect& box, const HostLineTable* host,
                     IssueSink& sink) {
  const oxv::Json* rows_json = member(element, "rows");
  // Missing rows are reported by the caller; malformed rows are reported below.
  if (!rows_json) return;
  auto rows = string_matrix(*rows_json);
  if (!rows) {
    sink.error("page_ir_table_rows", fmt::format("第 {} 个表格的 rows 必须是非空、等长行的字符串矩阵", k));
    return;
  }
  const oxv::Json* style = member(element, "style");
  if (style && !style->is_object()) style = nullptr;
  double size = kTableDefaultSize;
  if (const oxv::Json* s = style ? member(*style, "font_size") : nullptr) {
    auto v = finite_number(*s);
    if (!v || *v <= 0) {
      sink.error("page_ir_font_size", fmt::format("第 {} 个表格的 style.font_size 必须是有限正数", k));
      return;
    }
    size = *v;
  }
  // Must come before table_text_size, which clamps to the same range: a declared 14pt would
  // otherwise be measured as 15pt and pass under a size nobody asked for.
  if (size < 15 || size > 17) {
    sink.error("page_ir_table_font_size", fmt::format("第 {} 个表格字号必须为 15 到 17pt，不能隐式夹紧声明字号", k));
    return;
  }
  // The font fallbacks are the table's own, and the size goes in as hundredths of a point, 17pt as
  // 1700. The host table travels along as a pointer.
  TableTextStyle text_style{style_font(style, "latin_font", kTableDefaultLatin),
                            style_font(style, "east_asian_font", kDefaultEastAsianFont), table_text_size(size), host};
  const auto pages = table_layout::paginate_table(*rows, text_style, box.w, box.h);
  // The page count alone is not enough, so the height of that one page is compared with the box
  // too.
  if (pages.size() == 1 && pages.front().total_height_points() <= box.h + kHeightTolerance) return;
  const oxv::Json* overflow = member(element, "overflow");
  // The paginate policy does not make an overlong table acceptable. It only changes the finding,
  // telling the author to split the table into explicit pages because the number of pages is fixed
  // in advance.
  if (!pages.empty() && overflow && *overflow == "paginate") {
    sink.error("page_ir_table_paginate_required",
               fmt::format("第 {} 个表格按可读字号需要 {} 页，请在既定页数内显式拆为多个 page", k, pages.size()));
    return;
  }
  // The max keeps the message from saying that 0 pages are needed when the layout returns none.
  sink.error("page_ir_table_capacity", fmt::format("第 {} 个表格在 {}pt 可读字号下需要 {} 页，不能压进 {}x{}", k, num(size),
                                                   std::max<std::size_t>(pages.size(), 1), num(box.w), num(box.h)));
}

// What the overlap check needs of an element. Only elements with a valid id and resolved bounds
// are recorded, so the rectangles are in points and lie within the canvas.
struct RecordedElement {
  std::string id;
  // Position in the page counted from 1, as the messages show it.
  uint32_t ordinal;
  PointRect rect;
  // Trimmed ids from allow_overlap_with that this element may cover or be covered by.
  std::set<std::string> allowance;
};

// First verifies that the declared allowances point to other recorded elements, then compares the
// rectangles pair by pair. The work grows with the square of the element count, which the per-page
// cap keeps to at most 19900 pairs.
void check_overlaps(const std::vector<RecordedElement>& recorded, IssueSink& sink) {
  for (const auto& r : recorded) {
    for (const auto& other : r.allowance) {
      if (other == r.id) {
        sink.error("page_ir_overlap_self_reference", fmt::format("元素 {} 不能允许与自身重叠", r.id));
        continue;
      }
      bool found = false;
      for (const auto& o : recorded) found = found || o.id == other;
      if (!found)
        sink.error("page_ir_overlap_reference_missing", fmt::format("元素 {} 引用了不存在的重叠目标 {}", r.id, other));
    }
  }
  for (std::size_t i = 0; i < recorded.size(); ++i) {
    // Starting after i visits each pair once and does not compare an element with itself.
    for (std::size_t j = i + 1; j < recorded.size(); ++j) {
      const auto& a = recorded[i];
      const auto& b = recorded[j];
      // The comparisons are strict, so boxes that merely share an edge do not overlap: one
      // spanning x 0 to 100 and one starting at x 100 are fine. A line of height 0 at y 50 still
      // overlaps a box spanning y 40 to 60 if they also meet in x.
      const bool overlap = a.rect.x < b.rect.x + b.rect.w && a.rect.x + a.rect.w > b.rect.x &&
                           a.rect.y < b.rect.y + b.rect.h && a.rect.y + a.rect.h > b.rect.y;
      // A permission from either side is enough; the two elements need not name each other.
      if (!overlap || a.allowance.count(b.id) || b.allowance.count(a.id)) continue;
      sink.error("page_ir_unexpected_overlap",
                 fmt::format("第 {} 个元素 {} 与第 {} 个元素 {} 的 bounds 重叠；请调整 bounds 或显式声明 allow_overlap_with",
                             a.ordinal, a.id, b.ordinal, b.id));
    }
  }
}

// A list of non-empty strings without repeats; the trimmed items.
void check_string_list(const oxv::Json& list, IssueSink& sink, const std::string& not_array_code,
                       const std::string& not_array_message, const std::string& item_code,
                       const std::string& item_message, const std::string& duplicate_code,
                       const std::string& duplicate_prefix, std::set<std::string>* items) {
  // A value that is not a list gives one error and leaves items untouched, so the caller's set
  // stays as it was.
  if (!list.is_array()) {
    sink.error(not_array_code, not_array_message);
    return;
  }
  std::set<std::string> seen;
  for (const auto& item : list) {
    if (!nonblank_string(item)) {
      sink.error(item_code, item_message);
      continue;
    }
    // Repeats are judged after trimming, so "a" and " a " count as the same entry, and the trimmed
    // form is what the caller receives.
    std::string t = trimmed(item.get_ref<const std::string&>());
    if (!seen.insert(t).second) sink.error(duplicate_code, duplicate_prefix + t);
  }
  // The set is handed over even when some entries were refused, so the good ones still take
  // effect. Callers that only want the checks pass null.
  if (items) *items = std::move(seen);
}

// Runs the checks for each element in turn and records what the page-wide overlap check needs.
// Most faults do not end an element's checks; only one that is not an object is skipped outright.
void validate_page_elements(const oxv::Json& elements, uint32_t page_number, std::optional<std::size_t> line_limit,
                            const HostLineTable* host, IssueSink& sink) {
  std::map<std::string, uint32_t> seen_ids;
  std::vector<RecordedElement> recorded;
  // Elements past the cap are left unchecked here; validate_page has already reported the excess.
  const std::size_t count = std::min(elements.size(), kMaxElements);
  for (std::size_t i = 0; i < count; ++i) {
    const oxv::Json& element = elements[i];
    const auto k = static_cast<uint32_t>(i + 1);
    if (!element.is_object()) {
      sink.error("page_ir_element", fmt::format("第 {} 个元素必须是对象", k));
      continue;
    }
    std::optional<std::string> id;
    const oxv::Json* id_json = member(element, "id");
    if (id_json && id_json->is_string()) {
      std::string t = trimmed(id_json->get_ref<const std::string&>());
      const std::size_t chars = oxv::text::char_count(t);
      // Length is judged after trimming and in characters as char_count counts them. An id that
      // fails stays unset, which also keeps the element out of the overlap check.
      if (chars >= 1 && chars <= kMaxIdChars && !has_control_char(t)) id = std::move(t);
    }
    if (!id) {
      sink.error("page_ir_element_id", fmt::format("第 {} 个元素 id 必须为不超过 {} 字符的非空字符串", k, kMaxIdChars));
    } else {
      auto [it, fresh] = seen_ids.try_emplace(*id, k);
      if (!fresh) {
        sink.error("page_ir_duplicate_element_id", fmt::format("元素 id 重复：{}（第 {} 与第 {} 个元素）", *id, it->second, k));
        // Moves on to the latest position, so an id used by elements 1, 3 and 5 is reported as 1
        // with 3 and then 3 with 5.
        it->second = k;
      }
    }
    std::string kind_text;
    bool known = false;
    const oxv::Json* kind_json = member(element, "kind");
    if (!kind_json || !kind_json->is_string()) {
      sink.error("page_ir_element_kind", fmt::format("第 {} 个元素缺少 kind", k));
    } else {
      kind_text = kind_json->get<std::string>();
      known = is_known_kind(kind_text);
      if (!known)
        sink.error("page_ir_element_kind_unsupported", fmt::format("第 {} 个元素 kind={} 不在受控组件集合内", k, kind_text));
    }
    // Left empty for an unknown kind so that the kind-specific branches below do not match it,
    // while kind_text keeps the original for the messages.
    const std::string kind = known ? kind_text : std::string();
    if (kind == "text" && !(member(element, "text") && member(element, "text")->is_string()))
      sink.error("page_ir_text_missing", fmt::format("第 {} 个 text 元素必须声明 text 字符串", k));
    if (kind == "shape" && member(element, "text"))
      sink.error("page_ir_shape_embedded_text", fmt::format("第 {} 个 shape 不能内嵌 text；请使用独立 text 元素", k));
    // For an unknown kind there is no list to hold the fields against, so its members are not
    // reported one by one.
    if (known) {
      const auto own = own_members(kind);
      for (auto it = element.begin(); it != element.end(); ++it) {
        if (one_of(it.key(), kCommonMembers)) continue;
        if (std::find(own.begin(), own.end(), it.key()) != own.end()) continue;
        sink.error("page_ir_field_unsupported", fmt::format("第 {} 个元素的 {} 尚不支持，不能接受后忽略", k, it.key()));
      }
      if (kind == "shape") {
        // An absent shape field passes; only a declared value outside the list is refused.
        if (const oxv::Json* s = member(element, "shape");
            s && !(s->is_string() && one_of(s->get_ref<const std::string&>(), kPresetShapes)))
          sink.error("page_ir_shape_unsupported", fmt::format("第 {} 个元素 shape 不在已支持的原生形状集合内", k));
      } else if (kind == "icon") {
        const oxv::Json* icon = member(element, "icon");
        if (!icon || !icon->is_string() || !one_of(icon->get_ref<const std::string&>(), kIcons))
          sink.error("page_ir_icon_unsupported", fmt::format("第 {} 个元素必须声明已注册的 icon", k));
      } else if (kind == "image") {
        const oxv::Json* path = member(element, "path");
        const oxv::Json* src = member(element, "src");
        // Exactly one of path and src may be declared. Path is the one examined when both exist,
        // and the last condition below then reports the pair even if both are well formed.
        const oxv::Json* source = path ? path : src;
        if (!source || !nonblank_string(*source) || (path && src))
          sink.error("page_ir_image_source", fmt::format("第 {} 个图片必须声明唯一的非空 path 或 src", k));
        if (const oxv::Json* fit = member(element, "fit"); fit && !(*fit == "contain" || *fit == "cover"))
          sink.error("page_ir_image_fit", fmt::format("第 {} 个图片 fit 仅支持 contain 或 cover", k));
        if (const oxv::Json* asset = member(element, "asset_id"); asset && !nonblank_string(*asset))
          sink.error("page_ir_image_asset_id", fmt::format("第 {} 个图片 asset_id 必须是非空字符串", k));
      } else if (kind == "table") {
        if (!member(element, "rows")) sink.error("page_ir_table_rows", fmt::format("第 {} 个表格必须声明 rows", k));
      } else if (kind == "chart") {
        check_chart(element, k, sink);
      }
    }
    if (const oxv::Json* style = member(element, "style")) {
      if (!style->is_object()) {
        sink.error("page_ir_style", fmt::format("第 {} 个元素 style 必须是对象", k));
      } else {
        // The list depends on the kind, so a field valid for text, such as bold, is refused on a
        // table. The value is looked at only once the field itself is allowed.
        const auto& allowed = allowed_style_fields(kind);
        for (auto it = style->begin(); it != style->end(); ++it) {
          if (std::find(allowed.begin(), allowed.end(), it.key()) == allowed.end()) {
            sink.error("page_ir_style_unsupported", fmt::format("第 {} 个 {} 元素的 style.{} 尚不支持", k, kind_text, it.key()));
          } else if (!is_valid_style_value(it.key(), it.value())) {
            sink.error("page_ir_style_value", fmt::format("第 {} 个元素 style.{} 的值无效", k, it.key()));
          }
        }
      }
    }
    // Passes null for the result, since the references are only checked for form and repeats.
    if (const oxv::Json* refs = member(element, "source_refs"))
      check_string_list(*refs, sink, "page_ir_source_refs", fmt::format("第 {} 个元素 source_refs 必须是字符串数组", k),
                        "page_ir_source_ref", fmt::format("第 {} 个元素 source_refs 包含空或非字符串引用", k),
                        "page_ir_duplicate_source_ref", fmt::format("第 {} 个元素 source_refs 重复：", k), nullptr);
    if (const oxv::Json* z = member(element, "z_index"); z && !whole_number(*z))
      sink.error("page_ir_z_index", fmt::format("第 {} 个元素 z_index 必须是非负整数", k));
    const oxv::Json* overflow = member(element, "overflow");
    if (!overflow || !overflow->is_string()) {
      sink.error("page_ir_overflow_missing", fmt::format("第 {} 个元素必须声明 overflow 策略", k));
    } else {
      const auto& policy = overflow->get_ref<const std::string&>();
      // The tests narrow in order: an unknown policy, then anything but fail on a kind other than
      // text or table, then paginate on a text. At most one of them is reported for an element.
      if (policy != "fail" && policy != "shrink" && policy != "paginate") {
        sink.error("page_ir_overflow_policy", fmt::format("第 {} 个元素 overflow={} 不受支持", k, policy));
      } else if (policy != "fail" && kind != "text" && kind != "table") {
        sink.error("page_ir_overflow_kind", fmt::format("第 {} 个元素的 overflow={} 仅适用于 text 或 table", k, policy));
      } else if (policy == "paginate" && kind == "text") {
        sink.error("page_ir_text_paginate_unsupported",
                   fmt::format("第 {} 个文本不能自动分页；请在既定页数内显式拆为多个 page", k));
      }
    }
    // None means the fault has been reported already, and the checks that need a rectangle are
    // skipped for this element.
    const auto rect = resolve_bounds(element, page_number, k, sink);
    // Kept outside the branch because the set, empty when nothing is declared, moves into the
    // recorded element below.
    std::set<std::string> allowance;
    if (const oxv::Json* allow = member(element, "allow_overlap_with"))
      check_string_list(*allow, sink, "page_ir_allow_overlap_with",
                        fmt::format("第 {} 个元素 allow_overlap_with 必须是字符串数组", k), "page_ir_overlap_reference",
                        fmt::format("第 {} 个元素 allow_overlap_with 包含空或非字符串 id", k),
                        "page_ir_duplicate_overlap_reference", fmt::format("第 {} 个元素 allow_overlap_with 重复：", k),
                        &allowance);
    if (rect && kind == "text") check_text_fit(element, k, *rect, line_limit, host, sink);
    if (rect && kind == "table") check_table_fit(element, k, *rect, host, sink);
    if (id && rect) recorded.push_back({*id, k, *rect, std::move(allowance)});
  }
  // Has to wait until the loop is done, because an element may allow an overlap with one that
  // comes later in the list.
  check_overlaps(recorded, sink);
}

// Whether a text element, or the cells of a table, hold something other than white space; none when
// its text or rows are malformed, which is a finding of its own and no ground to call the page empty.
std::optional<bool> shows_text(const oxv::Json& element) {
  if (const oxv::Json* text = member(element, "text")) {
    if (!text->is_string()) return std::nullopt;
    return nonblank_string(*text);
  }
  const oxv::Json* rows = member(element, "rows");
  if (!rows || !rows->is_array()) return std::nullopt;
  for (const auto& row : *rows) {
    if (!row.is_array()) return std::nullopt;
    // One cell with content settles the answer, and later rows are then not examined. A cell that
    // is not a string counts as blank here.
    if (std::any_of(row.begin(), row.end(), nonblank_string)) return true;
  }
  return false;
}

// A page whose texts all vanished: it declares text elements or tables, every one of them blank, and
// besides them only shapes and lines, which are decoration (a shape cannot carry text). Pictures,
// icons and charts count as content whatever they show, and a page without any text element is left
// alone (a diagram of shapes may say all it means): the check refuses only where the page was meant to
// say something and says nothing.
void check_empty_page(const oxv::Json& elements, IssueSink& sink) {
  bool has_text = false;
  for (const auto& element : elements) {
    const oxv::Json* kind = member(element, "kind");
    // Returning without a finding is the cautious outcome: an element whose kind can't be told may
    // well be content.
    if (!kind || !kind->is_string()) return;
    if (*kind == "shape" || *kind == "line") continue;
    if (*kind != "text" && *kind != "table") return;
    // The result has three states, and this comparison is true for both true and none, so
    // malformed text ends the check as surely as visible text does. Only a definite false lets the
    // loop go on.
    if (shows_text(element) != false) return;
    has_text = true;
  }
  if (has_text)
    sink.error("page_ir_empty_page", "页面没有可见内容：所有文本与表格单元格均为空，只剩装饰形状；请写入本页的实际内容，不能交付空白页");
}

// Looks for each required asset among the page's image elements. Malformed lists and blank entries
// are passed over here, because validate_page reports them through check_string_list.
void check_required_assets(const oxv::Json& page, IssueSink& sink) {
  const oxv::Json* checks = member(page, "checks");
  const oxv::Json* assets = checks ? member(*checks, "required_assets") : nullptr;
  if (!assets || !assets->is_array()) return;
  const oxv::Json* elements = member(page, "elements");
  for (const auto& item : *assets) {
    if (!nonblank_string(item)) continue;
    const std::string want = trimmed(item.get_ref<const std::string&>());
    bool found = false;
    if (elements && elements->is_array()) {
      for (const auto& e : *elements) {
        const oxv::Json* kind = member(e, "kind");
        if (!kind || *kind != "image") continue;
        // An asset may be named by any of these four fields. Both sides are trimmed and then
        // compared exactly, so a path has to be spelt the same way in both places.
        for (std::string_view key : {"id", "asset_id", "path", "src"}) {
          const oxv::Json* v = member(e, key);
          found = found || (v && v->is_string() && trimmed(v->get_ref<const std::string&>()) == want);
        }
      }
    }
    // Also reached when elements is absent or not a list, since nothing can then refer to the
    // asset.
    if (!found) sink.error("page_ir_required_asset_missing", fmt::format("必需素材 {} 未被任何 image 元素引用", want));
  }
}

// The fonts of the first element seen in a role, with its page for the message.
struct TypographyFonts {
  uint32_t page;
  std::string latin, ea;
  // Tells whether that first element was a table, because a later text that differs from it must
  // then be reported as a table mismatch.
  bool table;
};
// The full typography of the first text in a role. Tables are not entered here, so their sizes do
// not constrain the body text.
struct TypographyText {
  uint32_t page;
  double size, line_height;
  std::string latin, ea;
};

// Holds each role to one look throughout the document. The first element in a role becomes the
// reference and is not replaced, so later ones are compared with it and not with their neighbour.
void check_typography(const oxv::Json& pages, PageIrValidation& out) {
  std::map<TextRole, TypographyFonts> fonts;
  std::map<TextRole, TypographyText> texts;
  for (std::size_t p = 0; p < pages.size(); ++p) {
    const oxv::Json* elements = member(pages[p], "elements");
    if (!elements || !elements->is_array()) continue;
    // A new sink for each page puts the finding on the page that deviates; the page of the
    // reference appears in the message.
    IssueSink sink{out, static_cast<uint32_t>(p + 1)};
    for (const auto& element : *elements) {
      if (!element.is_object()) continue;
      const oxv::Json* kind = member(element, "kind");
      if (!kind || (*kind != "text" && *kind != "table")) continue;
      const bool table = *kind == "table";
      const oxv::Json* style = member(element, "style");
      if (style && !style->is_object()) style = nullptr;
      // A table takes the Body role, which is what ties its fonts to those of the body text. An
      // unstyled table and an unstyled body text agree, as both resolve to Arial and the default
      // East Asian font.
      TextRole role = TextRole::Body;
      if (!table) {
        if (const oxv::Json* r = style ? member(*style, "role") : nullptr; r && r->is_string()) {
          auto parsed = text_role_from_slug(r->get_ref<const std::string&>());
          // An unsupported role has no metrics to compare and is reported by check_text_fit.
          if (!parsed) continue;
          role = *parsed;
        }
      }
      const RoleMetrics& metrics = role_metrics(role);
      const std::string latin = style_font(style, "latin_font", metrics.default_latin);
      const std::string ea = style_font(style, "east_asian_font", kDefaultEastAsianFont);
      const uint32_t page = static_cast<uint32_t>(p + 1);
      // Reports a font difference only if one side is a table. Two texts that differ pass here and
      // are caught by the comparison of texts below, so the same mismatch is not reported twice.
      auto [f, fresh] = fonts.try_emplace(role, TypographyFonts{page, latin, ea, table});
      if (!fresh && (table || f->second.table) && (f->second.latin != latin || f->second.ea != ea))
        sink.error("page_ir_table_typography_inconsistent",
                   fmt::format("表格字体须与正文一致，当前字体与第 {} 页的 role={} 不一致", f->second.page, metrics.name));
      if (table) continue;
      double size = metrics.default_size, line_height = metrics.line_height;
      // Takes any number as declared, without judging its range, because the style and fit checks
      // do that.
      if (const oxv::Json* s = style ? member(*style, "font_size") : nullptr; s && s->is_number()) size = s->get<double>();
      if (const oxv::Json* s = style ? member(*style, "line_height") : nullptr; s && s->is_number())
        line_height = s->get<double>();
      auto [t, first] = texts.try_emplace(role, TypographyText{page, size, line_height, latin, ea});
      if (first) continue;
      const auto& r = t->second;
      // Differences up to 0.01 are treated as rounding: 14 and 14.005 agree, 14 and 13.5 do not.
      // The negated form makes a NaN count as a mismatch.
      if (!(std::abs(r.size - size) <= 0.01) || !(std::abs(r.line_height - line_height) <= 0.01) || r.latin != latin ||
          r.ea != ea)
        sink.error("page_ir_typography_inconsistent",
                   fmt::format("role={} 与第 {} 页不一致：字号 {:.1f}pt / {:.1f}pt，行距 {:.3f} / {:.3f}，字体 {}/{} / {}/{}",
                               metrics.name, r.page, r.size, size, r.line_height, line_height, r.latin, r.ea, latin, ea));
    }
  }
}

// Checks the page's own fields before its elements. Problems in the fields are mostly collected,
// but a source_slide of the wrong type, or an elements member that is absent or not a list, ends
// the check of this page.
void validate_page(const oxv::Json& page, uint32_t n, bool template_in_use, std::size_t template_source_slides,
                   std::set<std::string>& page_ids, const HostLineTable* host, PageIrValidation& out) {
  IssueSink sink{out, n};
  if (!page.is_object()) {
    sink.error("page_ir_page", "页面必须是对象");
    return;
  }
  if (const oxv::Json* id = member(page, "page_id")) {
    if (!nonblank_string(*id)) {
      sink.error("page_ir_page_id", "page_id 必须是非空字符串");
    } else {
      std::string t = trimmed(id->get_ref<const std::string&>());
      // The set is shared by all pages of the document, so this finds repeats across pages; the
      // error lands on the later page.
      if (!page_ids.insert(t).second) sink.error("page_ir_duplicate_page_id", "page_id 重复：" + t);
    }
  } else {
    sink.warning("page_ir_page_id_missing", "页面未声明 page_id；建议使用稳定 ID 以便单页审阅和重跑");
  }
  for (std::string_view key : {"page_type", "title"}) {
    if (const oxv::Json* v = member(page, key); v && !v->is_string())
      sink.error("page_ir_page_field", fmt::format("{} 必须是字符串", key));
  }
  if (const oxv::Json* bg = member(page, "background");
      bg && !(bg->is_string() && is_colour_value(bg->get_ref<const std::string&>())))
    sink.error("page_ir_background", "background 必须是受支持的 HEX6 或语义主题色字符串");
  if (const oxv::Json* repl = member(page, "template_text_replacements")) {
    if (!repl->is_object()) {
      sink.error("page_ir_template_text_replacements", "template_text_replacements 必须是对象");
    } else {
      for (auto it = repl->begin(); it != repl->end(); ++it) {
        // The key is the template's original text and so can't be blank, whereas the replacement
        // may be an empty string.
        if (oxv::text::trim(it.key()).empty() || !it.value().is_string())
          sink.error("page_ir_template_text_replacement", "模板文本槽的原文必须非空，替换值必须是字符串");
      }
    }
  }
  if (const oxv::Json* checks = member(page, "checks")) {
    if (!checks->is_object()) {
      sink.error("page_ir_checks", "checks 必须是对象");
    } else {
      if (const oxv::Json* lines = member(*checks, "max_text_lines")) {
        auto v = whole_number(*lines);
        // This is where a bad limit is reported; page_line_limit applies the same range and
        // quietly ignores it. The two ranges must change together.
        if (!v || *v < 1 || *v > 100) sink.error("page_ir_max_text_lines", "checks.max_text_lines 必须是 1 到 100 的整数");
      }
      if (const oxv::Json* assets = member(*checks, "required_assets"))
        check_string_list(*assets, sink, "page_ir_required_assets", "checks.required_assets 必须是字符串数组",
                          "page_ir_required_asset", "checks.required_assets 只能包含非空字符串",
                          "page_ir_duplicate_required_asset", "checks.required_assets 重复：", nullptr);
    }
  }
  if (const oxv::Json* source = member(page, "source_slide")) {
    auto v = whole_number(*source);
    if (!v) {
      sink.error("source_slide_type", "source_slide 必须是正整数");
      return;
    }
    // Slides count from 1, so 0 is refused with or without a template, while the upper bound
    // applies only when one is in use. With 12 template slides, 12 passes and 13 is reported.
    // Either way the check of the elements goes on.
    if (*v == 0 || (template_in_use && *v > static_cast<double>(template_source_slides)))
      sink.error("source_slide_range", fmt::format("source_slide {} 不在模板源页范围内", num(*v)));
  }
  const oxv::Json* elements = member(page, "elements");
  // Only a warning, because a page without elements is allowed and has nothing here to measure.
  if (!elements) {
    sink.warning("page_ir_elements_missing", "页面未声明 elements，将由兼容层从 outline 生成");
    return;
  }
  if (!elements->is_array()) {
    sink.error("page_ir_elements", "elements 必须是数组");
    return;
  }
  // No return after this error: the elements up to the cap are still checked, so their faults show
  // up in the same run.
  if (elements->size() > kMaxElements)
    sink.error("page_ir_elements_limit", fmt::format("页面声明 {} 个元素，超过单页上限 {}", elements->size(), kMaxElements));
  validate_page_elements(*elements, n, page_line_limit(page), host, sink);
  // A page taken from a template slide may show the slide's own content; only the page IR's own is judged.
  if (!member(page, "source_slide") && !member(page, "template_text_replacements")) check_empty_page(*elements, sink);
  check_required_assets(page, sink);
}

}  // namespace

std::string PageIrIssue::text() const { return code + ": " + message; }

void IssueSink::error(std::string code, std::string message) {
  // The issue is filled by position as page, message, code, which is not the order of the
  // parameters; both are strings, so a swap would compile unnoticed.
  out.errors.push_back({page, std::move(message), std::move(code)});
}

void IssueSink::warning(std::string code, std::string message) {
  out.warnings.push_back({page, std::move(message), std::move(code)});
}

// The lists are function statics, so the returned reference stays valid for the rest of the
// program. Icons share the list of shapes; images, charts and unknown kinds get an empty one,
// which makes any style field on them an error.
const std::vector<std::string_view>& allowed_style_fields(std::string_view kind) {
  static const std::vector<std::string_view> text = {"role",           "font_size", "line_height", "latin_font",
                                                     "east_asian_font", "bold",      "italic",      "color",
                                                     "align",          "vertical_align"};
  static const std::vector<std::string_view> table = {"font_size",   "latin_font", "east_asian_font", "header_fill",
                                                      "header_color", "body_fill", "body_color"};
  static const std::vector<std::string_view> shape = {"fill", "color"};
  static const std::vector<std::string_view> line = {"color", "line_width", "line_dash"};
  static const std::vector<std::string_view> none;
  if (kind == "text") return text;
  if (kind == "table") return table;
  if (kind == "shape" || kind == "icon") return shape;
  if (kind == "line") return line;
  return none;
}

// Expects a key already found in allowed_style_fields. A key with no branch of its own is judged
// as a colour at the end, as the fill and colour fields are, so a new field of another type needs
// its own branch here.
bool is_valid_style_value(std::string_view key, const oxv::Json& v) {
  if (key == "bold" || key == "italic") return v.is_boolean();
  if (key == "align") return v.is_string() && (v == "left" || v == "center" || v == "right");
  if (key == "vertical_align") return v.is_string() && (v == "top" || v == "middle" || v == "bottom");
  // For role this covers only the form; whether the name is supported is decided in
  // check_text_fit.
  if (key == "latin_font" || key == "east_asian_font" || key == "role")
    return nonblank_string(v) && !has_control_char(v.get_ref<const std::string&>());
  if (key == "font_size" || key == "line_height" || key == "line_width") {
    auto n = finite_number(v);
    // A coarse range shared by sizes, line heights and widths. The tighter limits, such as a
    // role's minimum size or a line height of at least 1, belong to the fit checks.
    return n && *n > 0 && *n <= 1000;
  }
  if (key == "line_dash") return v.is_string() && (v == "solid" || v == "dash" || v == "dot");
  return v.is_string() && is_colour_value(v.get_ref<const std::string&>());
}

// Turns an element's bounds into points, or reports why it can't and gives none. Callers can
// therefore treat a returned rectangle as finite, positive in size apart from lines, and inside
// the canvas.
std::optional<PointRect> resolve_bounds(const oxv::Json& element, uint32_t, uint32_t k, IssueSink& sink) {
  const oxv::Json* bounds = member(element, "bounds");
  if (!bounds || !bounds->is_object()) {
    sink.error("page_ir_bounds_missing", fmt::format("第 {} 个元素缺少 bounds 对象", k));
    return std::nullopt;
  }
  // Set instead of returning at once, so that all the bad coordinates and a bad unit are reported
  // together.
  bool failed = false;
  double values[4] = {0, 0, 0, 0};
  const char* names[4] = {"x", "y", "w", "h"};
  for (int i = 0; i < 4; ++i) {
    const oxv::Json* v = member(*bounds, names[i]);
    auto n = v ? finite_number(*v) : std::nullopt;
    if (!n) {
      sink.error("page_ir_bounds", fmt::format("第 {} 个元素 bounds.{} 必须是有限数字", k, names[i]));
      failed = true;
    } else {
      values[i] = *n;
    }
  }
  // px and pt both keep a scale of 1, as does a missing unit; only emu is converted, so 1270000
  // EMU becomes 100pt.
  double scale = 1.0;
  if (const oxv::Json* unit = member(*bounds, "unit"); unit && unit->is_string()) {
    const auto& u = unit->get_ref<const std::string&>();
    if (u == "emu") {
      scale = 1.0 / kEmuPerPointF;
    } else if (u != "px" && u != "pt") {
      sink.error("page_ir_bounds_unit", fmt::format("第 {} 个元素 bounds.unit={} 不受支持", k, u));
      failed = true;
    }
  }
  if (failed) return std::nullopt;
  PointRect r{values[0] * scale, values[1] * scale, values[2] * scale, values[3] * scale};
  const oxv::Json* kind = member(element, "kind");
  const bool line = kind && *kind == "line";
  // A line may be flat in one direction: w 300 with h 0 is a horizontal rule. With both at 0 it
  // would have no length and is refused, and other kinds need both sides positive.
  bool ok = line ? (r.w >= 0 && r.h >= 0 && !(r.w == 0 && r.h == 0)) : (r.w > 0 && r.h > 0);
  const double right = r.x + r.w, bottom = r.y + r.h;
  // A box ending exactly on the canvas edge passes; there is no tolerance beyond it.
  ok = ok && r.x >= 0 && r.y >= 0 && std::isfinite(right) && std::isfinite(bottom) && right <= kCanvasWidth &&
       bottom <= kCanvasHeight;
  if (!ok) {
    sink.error("page_ir_bounds_range", fmt::format("第 {} 个元素超出 {}x{} 画布或宽高非正", k, 960, 540));
    return std::nullopt;
  }
  return r;
}

// Fills theme fonts into the page in place. Only absent fields are set, so a declared font wins,
// and elements other than texts and tables are left alone.
void apply_theme_fonts(oxv::Json& page, const ThemeFonts& fonts) {
  if (!page.is_object()) return;
  auto elements = page.find("elements");
  if (elements == page.end() || !elements->is_array()) return;
  for (auto& element : *elements) {
    if (!element.is_object()) continue;
    const oxv::Json* kind = member(element, "kind");
    if (!kind || (*kind != "text" && *kind != "table")) continue;
    bool title = false;
    if (*kind == "text") {
      const oxv::Json* style = member(element, "style");
      const oxv::Json* role = style ? member(*style, "role") : nullptr;
      // Titles and subtitles take the theme's title fonts. Other texts take the body fonts, and so
      // do tables, which keeps the two consistent for check_typography.
      title = role && (*role == "title" || *role == "subtitle");
    }
    // The style must exist before it can take fonts, so one is created for elements that declare
    // none.
    if (!element.contains("style")) element["style"] = oxv::Json::object();
    oxv::Json& style = element["style"];
    // A style of the wrong type is left as it is, for the validation to report.
    if (!style.is_object()) continue;
    if (!style.contains("latin_font")) style["latin_font"] = title ? fonts.title_latin : fonts.body_latin;
    if (!style.contains("east_asian_font")) style["east_asian_font"] = title ? fonts.title_ea : fonts.body_ea;
  }
}

// Validates the document as given, without compiling a design or adding fonts. Only a document
// that is not an object, or one without a list of pages, ends it early; a wrong schema or page
// count is reported and the pages are still checked.
PageIrValidation validate_document(const oxv::Json& document, std::size_t expected_pages, bool template_in_use,
                                   std::size_t template_source_slides, const HostLineTable* host) {
  PageIrValidation out;
  // Findings about the document as a whole carry no page number.
  IssueSink doc{out, std::nullopt};
  if (!document.is_object()) {
    doc.error("page_ir_not_object", "page_ir 必须是对象");
    return out;
  }
  const oxv::Json* schema = member(document, "schema");
  if (!schema || *schema != kPageIrSchema) doc.error("page_ir_schema", fmt::format("page_ir.schema 必须为 {}", kPageIrSchema));
  const oxv::Json* pages = member(document, "pages");
  if (!pages || !pages->is_array()) {
    doc.error("page_ir_pages", "page_ir.pages 必须是数组");
    return out;
  }
  if (pages->size() != expected_pages)
    doc.error("page_ir_page_count", fmt::format("page_ir.pages 为 {} 页，outline 要求 {} 页", pages->size(), expected_pages));
  // Lives across the loop so that page ids are compared throughout the document.
  std::set<std::string> page_ids;
  for (std::size_t i = 0; i < pages->size(); ++i)
    validate_page((*pages)[i], static_cast<uint32_t>(i + 1), template_in_use, template_source_slides, page_ids, host, out);
  check_typography(*pages, out);
  return out;
}

// Validates what results from compiling the design and applying the theme fonts. The caller's
// document is not changed, because the fonts go into the compiled copy.
PageIrValidation validate_with_theme(const oxv::Json& document, std::size_t expected_pages, bool template_in_use,
                                     std::size_t template_source_slides, const ThemeFonts& fonts,
                                     const HostLineTable* host) {
  auto compiled = design_system::compile_design(document);
  if (!compiled) {
    // When the design can't be compiled, the document is validated as written, without theme
    // fonts. The author then gets the ordinary findings along with the compile error.
    PageIrValidation out = validate_document(document, expected_pages, template_in_use, template_source_slides, host);
    out.errors.push_back({std::nullopt, compiled.error(), "page_ir_design_compile"});
    return out;
  }
  // Must come before the validation: the fit checks would otherwise measure with the role defaults
  // instead of the theme's fonts.
  if (auto pages = compiled->find("pages"); pages != compiled->end() && pages->is_array())
    for (auto& page : *pages) apply_theme_fonts(page, fonts);
  return validate_document(*compiled, expected_pages, template_in_use, template_source_slides, host);
}

// Replaces the name in the first cNvPr tag of the fragment by text search and copies the rest
// unchanged. A missing tag, attribute or closing quote is returned as a failure and not patched
// over.
oxv::Result<std::string> rename_main_shape(std::string_view fragment, std::string_view name) {
  const auto start = fragment.find("<p:cNvPr ");
  if (start == std::string_view::npos) return oxv::fail("page_ir_render_shape_name: 主形状缺少 cNvPr");
  const auto end = fragment.find('>', start);
  if (end == std::string_view::npos) return oxv::fail("page_ir_render_shape_name: 主形状 cNvPr 未结束");
  // The name is looked for only within this tag, so a name attribute of a later element can't be
  // picked up by mistake.
  const std::string_view tag = fragment.substr(start, end - start);
  // The leading space keeps the search from matching an attribute whose name merely ends in name.
  const auto attr = tag.find(" name=\"");
  if (attr == std::string_view::npos) return oxv::fail("page_ir_render_shape_name: 主形状缺少 name");
  // Skips the seven characters of the pattern. These offsets count from the start of the tag: in
  // <p:cNvPr id="2" name="A" the pattern is at 15, the value at 22 and the closing quote at 23.
  const auto value_start = attr + 7;
  const auto close = tag.find('"', value_start);
  if (close == std::string_view::npos) return oxv::fail("page_ir_render_shape_name: 主形状 name 未结束");
  std::string out;
  out.reserve(fragment.size() + name.size());
  // Adding start turns the tag offsets back into fragment offsets. The copy ends after the opening
  // quote and resumes at the closing one, so both quotes are kept and only the value between them
  // changes.
  out.append(fragment.substr(0, start + value_start));
  // Escaped because the name lands inside an attribute value, where raw markup characters would
  // break the XML.
  out += oxv::xml::escape_markup(name);
  out.append(fragment.substr(start + close));
  return out;
}

// Accepts ASCII letters, digits, hyphen, dot and underscore, and refuses an empty text. The ranges
// are written out so that the result does not depend on the locale; a byte of a multi-byte UTF-8
// character fails, as do spaces and slashes.
bool is_safe_token(std::string_view text) {
  if (text.empty()) return false;
  for (unsigned char c : text) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!(alnum || c == '-' || c == '.' || c == '_')) return false;
  }
  return true;
}

}  // namespace pptx_gen::page_ir
