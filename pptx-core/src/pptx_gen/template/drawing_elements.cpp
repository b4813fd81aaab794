/*
 * Describes the drawing elements of a slide as JSON: charts, pictures, lines, shapes without
 * visible text, connectors and tables. drawing_elements makes three passes over the XML, for
 * shapes, then p:cxnSp connectors, then a:tbl tables, so the output is ordered by pass and not by
 * stacking on the slide. Tags are mostly found by text search; chart parts and picture targets are
 * reached through the relationships of the slide's part in `package`, which maps part names to
 * content. Nothing reports an error: pieces that are absent or malformed are skipped, given as
 * null or replaced by a default.
 */
#include "pptx_gen/template/drawing_elements.h"

#include <algorithm>
#include <cmath>

#include "common/text.h"
#include "common/xml.h"
#include "pptx_gen/opc.h"
#include "pptx_gen/template/readers.h"

namespace pptx_gen::tmpl {
namespace {


// Returns a copy in valid UTF-8, which must be kept alive while views point into it. An absent
// part reads as empty, so the searches that follow find nothing.
std::string package_text(const std::unordered_map<std::string, std::string>& package, const std::string& name) {
  auto it = package.find(name);
  return it == package.end() ? std::string() : oxv::text::to_valid_utf8(it->second);
}

// The target of relationship `id` of the part, as the drawing code resolves it: "../x" under "ppt/",
// anything else under "ppt/slides/" (or as written when it already starts with "ppt/" and `keep_ppt`).
std::optional<std::string> relationship_target(const std::unordered_map<std::string, std::string>& package,
                                               std::string_view part_name, std::string_view id, bool keep_ppt) {
  auto rels_name = rels_part_name(part_name);
  if (!rels_name) return std::nullopt;
  const std::string rels = package_text(package, *rels_name);
  std::size_t pos = 0;
  for (;;) {
    // The space at the end keeps the search off the root element, <Relationships.
    const std::size_t at = rels.find("<Relationship ", pos);
    if (at == std::string_view::npos) return std::nullopt;
    pos = at + 1;
    std::size_t end = rels.find('>', at);
    if (end == std::string_view::npos) end = rels.size();
    const std::string_view entry = std::string_view(rels).substr(at, end - at);
    // The first entry with this Id decides: if it has no Target the result is none, and later
    // entries are not tried.
    if (extract_attr(entry, "Id") != std::string(id)) continue;
    auto target = extract_attr(entry, "Target");
    if (!target) return std::nullopt;
    // "../media/image1.png" becomes "ppt/media/image1.png" and "chart1.xml" becomes
    // "ppt/slides/chart1.xml". The "ppt/" test has to come before the last line, which would put
    // "ppt/slides/" in front of a full name.
    if (target->starts_with("../")) return "ppt/" + target->substr(3);
    if (keep_ppt && target->starts_with("ppt/")) return *target;
    return "ppt/slides/" + *target;
  }
}

// Halves go away from zero: 12.34 gives 12.3 and -0.25 gives -0.3.
double round1(double v) { return std::round(v * 10.0) / 10.0; }

// Text that parses becomes a number: "12.0" gives the integer 12 and "12.5" stays 12.5. Other
// text, such as "n/a", is returned as it was, and a value that is not finite becomes null, since
// JSON has no number for it. The limit of 1e15 keeps the cast well inside int64_t.
oxv::Json number_of(std::string_view text) {
  auto value = parse_f64(oxv::text::trim(text));
  if (!value) return std::string(text);
  if (!std::isfinite(*value)) return nullptr;
  if (std::floor(*value) == *value && std::fabs(*value) < 1e15) return static_cast<int64_t>(*value);
  return *value;
}

// Reads the chart from the frame itself when that holds the series or a plot area of a known kind,
// otherwise from the part named by the r:id of c:chart. None when neither leads to a known chart
// kind; a frame that holds a table ends here too, and its table is read in the last pass of
// drawing_elements.
std::optional<oxv::Json> chart_element(std::string_view frame, const std::unordered_map<std::string, std::string>& package,
                                       std::string_view part_name, std::optional<oxv::Json> bounds) {
  std::string chart_xml;
  if (frame.find("<c:ser") != std::string_view::npos || (chart_kind(frame) && frame.find("<c:plotArea") != std::string_view::npos)) {
    chart_xml = std::string(frame);
  } else {
    auto tag = tag_text(frame, "<c:chart");
    if (!tag) return std::nullopt;
    auto id = extract_attr(*tag, "r:id");
    if (!id) return std::nullopt;
    auto target = relationship_target(package, part_name, *id, false);
    if (!target) return std::nullopt;
    chart_xml = package_text(package, *target);
  }
  auto kind = chart_kind(chart_xml);
  if (!kind) return std::nullopt;

  std::vector<std::string> names;
  std::vector<std::vector<std::string>> values;
  std::optional<std::vector<std::string>> categories;
  std::size_t pos = 0;
  for (;;) {
    auto at = find_start_tag(chart_xml, pos, "c:ser");
    if (!at) break;
    const std::size_t end = chart_xml.find("</c:ser>", *at);
    // An unclosed series ends the reading; the series before it are kept.
    if (end == std::string_view::npos) break;
    const std::string_view series = std::string_view(chart_xml).substr(*at, end - *at);
    // 8 is the length of "</c:ser>".
    pos = end + 8;
    // The name is the first point value in c:tx, else its first plain c:v, else "Series" with the
    // position counted from 1. An unnamed third series is "Series3" even if the first two have
    // names.
    std::string name;
    if (auto tx = series.find("<c:tx>"); tx != std::string_view::npos) {
      const std::size_t tx_end = series.find("</c:tx>", tx);
      const std::string_view tx_xml = series.substr(tx, tx_end == std::string_view::npos ? std::string_view::npos : tx_end - tx);
      auto points = chart_point_values(tx_xml);
      if (!points.empty() && !points[0].empty()) {
        name = points[0];
      } else if (auto v = tx_xml.find("<c:v>"); v != std::string_view::npos) {
        const std::size_t v_end = tx_xml.find("</c:v>", v);
        if (v_end != std::string_view::npos) name = oxv::xml::unescape(tx_xml.substr(v + 5, v_end - v - 5)).value_or("");
      }
    }
    if (name.empty()) name = "Series" + std::to_string(names.size() + 1);
    names.push_back(name);
    // The first series with categories supplies them for the whole chart; those of later series
    // are not read.
    if (!categories && series.find("<c:cat") != std::string_view::npos) categories = chart_point_values(element_text_after(series, "<c:cat"));
    // A series without values still adds an empty list, which keeps `values` in step with `names`.
    values.push_back(series.find("<c:val") != std::string_view::npos ? chart_point_values(element_text_after(series, "<c:val"))
                                                   : std::vector<std::string>{});
  }
  const std::vector<std::string> cats = categories.value_or(std::vector<std::string>{});
  // The longest list sets the number of rows, so shorter ones are padded and none is cut.
  std::size_t rows_n = cats.size();
  for (const auto& v : values) rows_n = std::max(rows_n, v.size());

  oxv::Json out = oxv::Json::object();
  out["element_type"] = "chart";
  out["series_type"] = std::string(*kind);
  oxv::Json cols = oxv::Json::array({"category"});
  for (const auto& n : names) cols.push_back(n);
  oxv::Json rows = oxv::Json::array();
  for (std::size_t r = 0; r < rows_n; ++r) {
    oxv::Json row = oxv::Json::array();
    // With the category "Q1" and the values "5" and "7.5", the rows are ["Q1", 5] and ["2", 7.5]:
    // a missing category becomes its row number as text, and a missing value an empty string.
    row.push_back(r < cats.size() && !cats[r].empty() ? cats[r] : std::to_string(r + 1));
    for (const auto& v : values) row.push_back(r < v.size() && !v[r].empty() ? number_of(v[r]) : oxv::Json(""));
    rows.push_back(std::move(row));
  }
  out["data"] = oxv::Json{{"cols", std::move(cols)}, {"rows", std::move(rows)}};
  oxv::Json series = oxv::Json::array();
  for (const auto& n : names) {
    // Encodings refer to columns by name, so they must use the same strings as `cols`.
    oxv::Json encode = *kind == "pie" ? oxv::Json{{"category", "category"}, {"value", n}}
                                      : oxv::Json{{"x", "category"}, {"y", n}};
    series.push_back(oxv::Json{{"type", std::string(*kind)}, {"encode", std::move(encode)}});
  }
  out["series"] = std::move(series);
  if (chart_xml.find("<c:legend") == std::string_view::npos) {
    out["legend"] = false;
  } else {
    // Stays in force when c:legendPos is absent or its value is not one of the four mapped below.
    std::string position = "bottom";
    if (auto tag = tag_text(chart_xml, "<c:legendPos")) {
      auto val = extract_attr(*tag, "val").value_or("");
      if (val == "r") position = "right";
      if (val == "l") position = "left";
      if (val == "t") position = "top";
      if (val == "tr") position = "top-right";
    }
    out["legend"] = oxv::Json{{"show", true}, {"position", position}};
  }
  if (auto t = chart_xml.find("<c:title"); t != std::string_view::npos) {
    const std::size_t t_end = chart_xml.find("</c:title>", t);
    const std::string title(oxv::text::trim(element_text(std::string_view(chart_xml).substr(t, t_end == std::string_view::npos ? std::string_view::npos : t_end - t))));
    if (!title.empty()) out["title"] = title;
  }
  if (auto name = shape_name(frame)) out["element_id"] = *name;
  if (bounds) {
    // `bounds` keeps the values as read, and bounds_px holds them divided by 12700 without
    // rounding: 1270000 gives 100. A chart without bounds is still returned, only without these
    // two fields.
    auto px = [&](const char* key) { return (*bounds)[key].get<double>() / 12700.0; };
    out["bounds_px"] = oxv::Json{{"x", px("x")}, {"y", px("y")}, {"w", px("w")}, {"h", px("h")}};
    out["bounds"] = *bounds;
  }
  return out;
}

// The id reported for an element is its shape name, not a numeric id.
oxv::Json id_or_null(std::string_view element) {
  auto name = shape_name(element);
  return name ? oxv::Json(*name) : oxv::Json(nullptr);
}

// Writes the first a:path as path text: a move to 0,0, a line to 100,50 and a close give "M0,0
// L100,50 Z". A curve lists its points after one letter, as in "C1,2 3,4 5,6". Other commands,
// such as arcs, are left out. None when the path is not closed or yields no command.
std::optional<std::string> first_path(std::string_view element) {
  auto at = find_start_tag(element, 0, "a:path");
  if (!at) return std::nullopt;
  std::size_t end = element.find("</a:path>", *at);
  if (end == std::string_view::npos) return std::nullopt;
  const std::string_view path = element.substr(*at, end - *at);
  std::vector<std::string> commands;
  oxv::xml::Tokenizer reader(path, oxv::xml::Options{.fragment = true});
  std::string current;
  bool in_command = false;
  std::size_t command_depth = 0;
  while (true) {
    auto next = reader.next();
    // An error ends the reading just as the end of input does, and the commands gathered so far
    // are kept. The slice given to the reader stops before "</a:path>", so its outermost element
    // has no end tag.
    if (!next) break;
    const auto& e = **next;
    if (e.kind == oxv::xml::EventKind::end_of_input) break;
    const bool opens = e.kind == oxv::xml::EventKind::start_element || e.kind == oxv::xml::EventKind::empty_element;
    // Depth 1 is a direct child of a:path, which is where the commands stand; their points lie
    // deeper.
    if (opens && e.depth == 1) {
      const std::string_view local = e.name.qualified;
      if (local == "a:close") {
        commands.push_back("Z");
      } else if (local == "a:moveTo" || local == "a:lnTo" || local == "a:cubicBezTo") {
        current = local == "a:moveTo" ? "M" : local == "a:lnTo" ? "L" : "C";
        in_command = e.kind == oxv::xml::EventKind::start_element;
        command_depth = 1;
        // An empty element has no end event to store it later, so it is stored here.
        if (!in_command) commands.push_back(current);
      }
    } else if (opens && in_command && e.name.qualified == "a:pt") {
      auto x = e.attribute("x");
      auto y = e.attribute("y");
      if (x && y) {
        // At length 1 only the command letter is there, and the first point follows it without a
        // space.
        if (current.size() > 1) current += ' ';
        current += std::string(x->value) + "," + std::string(y->value);
      }
    } else if (e.kind == oxv::xml::EventKind::end_element && in_command && e.depth == command_depth) {
      // Stored only at the end tag, once the a:pt children have been added.
      commands.push_back(current);
      in_command = false;
    }
  }
  if (commands.empty()) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < commands.size(); ++i) out += (i ? " " : "") + commands[i];
  return out;
}

}  // namespace

// Joins the contents of the a:t elements with line breaks, one per element and not per paragraph:
// two runs "A" and "B" in one paragraph give "A\nB". A self-closing a:t adds nothing, while an
// empty pair of tags counts as an empty line.
std::string element_text(std::string_view fragment) {
  std::string out;
  bool first = true;
  std::size_t pos = 0;
  for (;;) {
    auto at = find_start_tag(fragment, pos, "a:t");
    if (!at) return out;
    const std::size_t gt = fragment.find('>', *at);
    if (gt == std::string_view::npos) return out;
    pos = gt + 1;
    if (fragment[gt - 1] == '/') continue;
    const std::size_t end = fragment.find("</a:t>", gt);
    if (end == std::string_view::npos) return out;
    auto text = oxv::xml::unescape(fragment.substr(gt + 1, end - gt - 1));
    if (!first) out += '\n';
    // Text that cannot be unescaped is kept in its raw form, not dropped.
    out += text ? *text : std::string(fragment.substr(gt + 1, end - gt - 1));
    first = false;
    pos = end + 6;
  }
}

// `part_name` must be the part that `xml` was read from: relationships are looked up by it, and a
// wrong name loses picture sources and charts kept in parts of their own.
std::vector<oxv::Json> drawing_elements(std::string_view xml, const std::unordered_map<std::string, std::string>& package,
                                        std::string_view part_name) {
  std::vector<oxv::Json> out;
  std::vector<Span> shapes = shape_elements(xml);
  // Gives this pass document order, whatever order shape_elements returns.
  std::sort(shapes.begin(), shapes.end(), [](const Span& a, const Span& b) { return a.begin < b.begin; });
  const std::vector<GroupTransform> groups = group_transforms(xml);
  for (const Span& span : shapes) {
    const std::string_view element = span.of(xml);
    // The group is looked up by the shape's position in the whole slide, hence span.begin. The
    // origin found is passed on to shape_bounds for shapes inside groups.
    const auto [dx, dy] = group_origin_at(groups, span.begin);
    auto bounds = shape_bounds(element, dx, dy);
    // Stands before the bounds test because a chart is reported even without bounds, while the
    // other kinds are skipped.
    if (element.starts_with("<p:graphicFrame")) {
      if (auto chart = chart_element(element, package, part_name, bounds)) out.push_back(std::move(*chart));
      continue;
    }
    if (!bounds) continue;
    if (element.starts_with("<p:pic")) {
      oxv::Json image = oxv::Json::object();
      image["element_type"] = "image";
      image["element_id"] = id_or_null(element);
      // Remains empty if the blip, its r:embed or the relationship is not found; the picture is
      // then reported with a null src. A target loses its "ppt/" prefix: "ppt/media/image1.png"
      // becomes "media/image1.png".
      std::optional<std::string> src;
      if (auto tag = tag_text(element, "<a:blip"))
        if (auto id = extract_attr(*tag, "r:embed"))
          if (auto target = relationship_target(package, part_name, *id, true))
            src = target->starts_with("ppt/") ? target->substr(4) : *target;
      image["src"] = src ? oxv::Json(*src) : oxv::Json(nullptr);
      image["fit"] = has_tile_fill(element) ? "tile" : "fill";
      image["crop_shape"] = preset_geometry(element).value_or("rect");
      image["bounds"] = *bounds;
      out.push_back(std::move(image));
      continue;
    }
    // Comes before the text test, so a line is reported even if it carries text. Both geometries
    // get the same shape_name.
    if (element.find("prst=\"line\"") != std::string_view::npos || element.find("prst=\"straightConnector1\"") != std::string_view::npos) {
      out.push_back(oxv::Json{{"element_type", "shape"},
                              {"element_id", id_or_null(element)},
                              {"shape_name", "straightConnector1"},
                              {"bounds", *bounds}});
      continue;
    }
    // From here on only p:sp shapes without visible text are described.
    if (!element.starts_with("<p:sp") || has_visible_text(element)) continue;
    if (element.find("<a:custGeom") != std::string_view::npos) {
      oxv::Json shape = oxv::Json::object();
      shape["element_type"] = "shape";
      shape["element_id"] = id_or_null(element);
      shape["shape_name"] = "custom";
      shape["bounds"] = *bounds;
      // Here bounds_px is an array rounded to one decimal, while charts use an object with
      // unrounded values.
      auto b = [&](const char* key) { return round1((*bounds)[key].get<double>() / 12700.0); };
      shape["bounds_px"] = oxv::Json::array({b("x"), b("y"), b("w"), b("h")});
      if (auto path = first_path(element)) {
        shape["path"] = *path;
        // The w and h of a:path set the coordinate space of its points. Unless both are numbers,
        // the path is given without a view_box.
        if (auto tag = tag_text(element, "<a:path")) {
          auto w = extract_attr(*tag, "w");
          auto h = extract_attr(*tag, "h");
          auto wv = w ? parse_f64(*w) : std::nullopt;
          auto hv = h ? parse_f64(*h) : std::nullopt;
          if (wv && hv) shape["view_box"] = oxv::Json::array({*wv, *hv});
        }
      }
      // The colour scheme passed is a default one, not the deck's theme. When no colour results,
      // the shape has no fill field.
      if (auto color = resolve_fragment_color(element, ColorScheme{}))
        shape["fill"] = oxv::Json{{"type", "solid"}, {"color", "#" + *color}};
      out.push_back(std::move(shape));
      continue;
    }
    auto prst = preset_geometry(element);
    if (!prst) continue;
    oxv::Json shape = oxv::Json::object();
    shape["element_type"] = "shape";
    shape["element_id"] = id_or_null(element);
    shape["shape_name"] = *prst;
    shape["bounds"] = *bounds;
    oxv::Json adjustments = oxv::Json::array();
    std::size_t pos = 0;
    // Collects the guides that have both a name and a formula: name="adj" with fmla="val 16667"
    // gives one entry. The array is present even when it is empty.
    while (auto at = find_start_tag(element, pos, "a:gd")) {
      const std::size_t gt = element.find('>', *at);
      if (gt == std::string_view::npos) break;
      const std::string_view tag = element.substr(*at, gt - *at);
      auto name = extract_attr(tag, "name");
      auto fmla = extract_attr(tag, "fmla");
      if (name && fmla) adjustments.push_back(oxv::Json{{"name", *name}, {"formula", *fmla}});
      pos = gt;
    }
    shape["adjustments"] = std::move(adjustments);
    // Stays null unless a:ln has a numeric w. Line widths are in EMU, 12700 to the point, so
    // w="25400" gives 2.
    oxv::Json border = nullptr;
    if (auto tag = tag_text(element, "<a:ln"))
      if (auto w = extract_attr(*tag, "w"))
        if (auto v = parse_f64(*w)) border = *v / 12700.0;
    shape["border_width"] = border;
    out.push_back(std::move(shape));
  }
  // Connectors from this pass carry no element_id, unlike the lines reported above. One without
  // bounds is skipped, and an unclosed one ends the pass.
  for (std::size_t pos = 0;;) {
    auto at = find_start_tag(xml, pos, "p:cxnSp");
    if (!at) break;
    const std::size_t end = xml.find("</p:cxnSp>", *at);
    if (end == std::string_view::npos) break;
    const std::string_view element = xml.substr(*at, end - *at);
    const auto [dx, dy] = group_origin_at(groups, *at);
    if (auto bounds = shape_bounds(element, dx, dy))
      out.push_back(oxv::Json{{"element_type", "shape"}, {"shape_name", "straightConnector1"}, {"bounds", *bounds}});
    pos = end;
  }
  for (std::size_t pos = 0;;) {
    auto at = find_start_tag(xml, pos, "a:tbl");
    if (!at) break;
    const std::size_t end = xml.find("</a:tbl>", *at);
    if (end == std::string_view::npos) break;
    const std::string_view table = xml.substr(*at, end - *at);
    // Has to be set before the `continue` below, or a table without widths or heights would be
    // found again without end.
    pos = end;
    const auto widths = attribute_numbers(table, "<a:gridCol", "w");
    const auto heights = attribute_numbers(table, "<a:tr", "h");
    if (widths.empty() || heights.empty()) continue;
    oxv::Json rows = oxv::Json::array();
    for (std::size_t rp = 0;;) {
      auto tr = find_start_tag(table, rp, "a:tr");
      if (!tr) break;
      std::size_t tr_end = table.find("</a:tr>", *tr);
      // An unclosed row reaches to the end of the table, and likewise an unclosed cell to the end
      // of its row, so their text is still read.
      if (tr_end == std::string_view::npos) tr_end = table.size();
      const std::string_view row_xml = table.substr(*tr, tr_end - *tr);
      oxv::Json row = oxv::Json::array();
      for (std::size_t cp = 0;;) {
        auto tc = find_start_tag(row_xml, cp, "a:tc");
        if (!tc) break;
        std::size_t tc_end = row_xml.find("</a:tc>", *tc);
        if (tc_end == std::string_view::npos) tc_end = row_xml.size();
        row.push_back(element_text(row_xml.substr(*tc, tc_end - *tc)));
        cp = tc_end;
      }
      rows.push_back(std::move(row));
      rp = tr_end;
    }
    // Widths and heights go through normalized_weights and are not given as read. A table entry
    // has neither bounds nor an element_id.
    out.push_back(oxv::Json{{"element_type", "table"},
                            {"column_widths", normalized_weights(widths)},
                            {"row_heights", normalized_weights(heights)},
                            {"rows", std::move(rows)},
                            {"table_style", "auto"}});
  }
  return out;
}

}  // namespace pptx_gen::tmpl
