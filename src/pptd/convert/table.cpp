// OOXML tables to a PPTD table element: relative column widths and row heights, merged areas as spans,
// each cell's text, fill and four edges. Inconsistent grids and merges end the conversion.
#include <charconv>
#include <cmath>

#include "pptd/convert/convert.h"

namespace pptd::convert {

// Reads a merge span from the named attribute. A missing attribute means a span of 1. The whole
// text must be an unsigned decimal number, so an empty value, a sign, trailing characters, zero or
// a number too large for 64 bits fails. Callers can therefore rely on a result of at least 1.
oxv::Result<uint64_t> span_attribute(const XmlNode& cell, std::string_view name) {
  const auto text = cell.attr(name);
  if (!text) return uint64_t{1};
  uint64_t v = 0;
  const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), v);
  if (ec != std::errc() || end != text->data() + text->size() || text->empty() || v == 0) {
    return oxv::fail("Invalid table " + std::string(name));
  }
  return v;
}

// Scales sizes to fractions of their total, so 100 and 300 become 0.25 and 0.75. A single
// zero-size track is accepted as long as the total is positive.
oxv::Result<std::vector<double>> normalize_track_sizes(const std::vector<double>& sizes) {
  double sum = 0;
  for (double s : sizes) {
    if (s < 0) return oxv::fail("Invalid table dimensions");
    sum += s;
  }
  // Written as a negated comparison so that a NaN sum fails too. The finite check catches sizes
  // whose sum overflows to infinity, which would turn the fractions into zeros or NaN.
  if (!(sum > 0) || !std::isfinite(sum)) return oxv::fail("Invalid table dimensions");
  std::vector<double> out;
  for (double s : sizes) out.push_back(s / sum);
  return out;
}

oxv::Result<oxv::Json> convert_table(ConversionContext& context, const XmlNode& frame, const XmlNode& table,
                                     const Relationships& relationships, const Bounds& bounds,
                                     std::string_view element) {
  const XmlNode* grid = table.child("tblGrid");
  if (grid == nullptr) return oxv::fail("Table has no column grid");
  std::vector<double> widths;
  for (const XmlNode& col : grid->children) {
    if (col.name != "gridCol") continue;
    const auto w = col.number_attr("w");
    if (!w) return oxv::fail("Invalid table column width");
    widths.push_back(*w);
  }
  std::vector<const XmlNode*> rows;
  std::vector<double> heights;
  for (const XmlNode& tr : table.children) {
    if (tr.name != "tr") continue;
    const auto h = tr.number_attr("h");
    if (!h) return oxv::fail("Invalid table row height");
    rows.push_back(&tr);
    heights.push_back(*h);
  }
  const uint64_t row_count = rows.size(), col_count = widths.size();
  // Bounds the row count before multiplying, so the product below cannot overflow, and skips the
  // division when there are no columns. With 3 columns the limit here is 33334 rows. That passes,
  // but its 100002 cells are then stopped by the exact check.
  if (col_count != 0 && row_count > 100000 / col_count + 1) return oxv::fail("Table exceeds 100000 logical cells");
  const uint64_t cells = row_count * col_count;
  if (cells > 100000) return oxv::fail("Table exceeds 100000 logical cells");
  if (cells == 0) return oxv::fail("Table has no cells");
  // One flag per grid position in row-major order, index r * col_count + c. A set flag means that
  // an anchor already visited covers the position.
  std::vector<bool> occupied(cells, false);
  oxv::Json out_rows = oxv::Json::array();
  for (uint64_t r = 0; r < row_count; ++r) {
    std::vector<const XmlNode*> tcs;
    for (const XmlNode& c : rows[r]->children) {
      if (c.name == "tc") tcs.push_back(&c);
    }
    // Merged positions must still be present as tc elements, so the index of a tc in its row is
    // also its grid column.
    if (tcs.size() != col_count) return oxv::fail("OOXML table row does not match grid width");
    oxv::Json row = oxv::Json::array();
    for (uint64_t c = 0; c < col_count; ++c) {
      const XmlNode& tc = *tcs[c];
      const bool continuation = tc.bool_attr("hMerge") || tc.bool_attr("vMerge");
      // Covered positions produce no output. In a 3-column row that starts with gridSpan 2, the
      // output row holds two cells, and readers must use the spans to recover the columns.
      if (occupied[r * col_count + c]) {
        if (!continuation) return oxv::fail("OOXML merged cell lacks continuation flag");
        continue;
      }
      if (continuation) return oxv::fail("OOXML merge continuation has no anchor");
      OXV_TRY(const uint64_t row_span, span_attribute(tc, "rowSpan"));
      OXV_TRY(const uint64_t col_span, span_attribute(tc, "gridSpan"));
      // Compares with the room left instead of adding, so a huge span cannot wrap around. In a
      // 4-column grid at column 2, a gridSpan of 3 exceeds the 2 remaining columns and fails.
      if (row_span > row_count - r || col_span > col_count - c) return oxv::fail("OOXML table merge exceeds grid");
      for (uint64_t rr = r; rr < r + row_span; ++rr) {
        for (uint64_t cc = c; cc < c + col_span; ++cc) {
          // A span can still run into an area claimed from a row above. In a 3-column grid, if row
          // 0 column 1 has rowSpan 2, then a gridSpan of 2 at row 1 column 0 reaches index 4,
          // which is already set.
          if (occupied[rr * col_count + cc]) return oxv::fail("OOXML table merge overlaps another anchor");
          occupied[rr * col_count + cc] = true;
        }
      }
      oxv::Json cell;
      if (const XmlNode* body = tc.child("txBody")) {
        // Cells inherit nothing from a placeholder or master: the list is empty and the master
        // null. The type "obj" is not a title type, so the base font is the theme's minor font.
        cell = convert_text_body(context, *body, {}, nullptr, "obj", relationships, element);
      } else {
        cell = oxv::Json::object({{"text", ""}});
      }
      // Must run before the two keys are erased, since they are the only sign that the layout was
      // not the default.
      if ((cell.contains("wrap") && cell["wrap"] == false) ||
          (cell.contains("textDirection") && cell["textDirection"] == "vertical")) {
        record_loss(context, "table_text_layout", element, "omitted", "Cell wrap/direction has no equivalent in the PPTD Cell schema");
      }
      cell.erase("wrap");
      cell.erase("textDirection");
      if (row_span > 1) cell["rowSpan"] = row_span;
      if (col_span > 1) cell["colSpan"] = col_span;
      if (const XmlNode* tc_pr = tc.child("tcPr")) {
        OXV_TRY(auto fill, convert_fill(context, *tc_pr, element, relationships));
        if (fill) cell["fill"] = std::move(*fill);
        oxv::Json border = oxv::Json::array();
        // The order fixes the meaning of the positions in the border array: top, right, bottom,
        // left. An absent edge is stored as null so that later edges keep their place.
        for (const char* edge : {"lnT", "lnR", "lnB", "lnL"}) {
          const XmlNode* ln = tc_pr->child(edge);
          if (ln == nullptr) {
            border.push_back(nullptr);
            continue;
          }
          // Wraps a renamed copy of the edge as an ln child, so that convert_border can handle a
          // cell edge like an ordinary outline. The copy leaves the source tree unchanged.
          XmlNode holder;
          holder.name = "tcPr";
          XmlNode copy = *ln;
          copy.name = "ln";
          holder.children.push_back(std::move(copy));
          auto converted = convert_border(context, holder, element);
          border.push_back(converted ? std::move(*converted) : oxv::Json(nullptr));
        }
        cell["border"] = std::move(border);
        // Replaces the align value that convert_text_body derived from the text body. Without an
        // anchor on the cell, that earlier value stays. The horizontal part is fixed at left
        // because paragraph alignment is in the markup.
        if (auto anchor = tc_pr->attr("anchor")) {
          cell["align"] = oxv::Json::array({"left", *anchor == "ctr" ? "middle" : *anchor == "b" ? "bottom" : "top"});
        }
        for (const char* inset : {"marL", "marR", "marT", "marB"}) {
          if (auto v = tc_pr->attr(inset); v && *v != "0") {
            record_loss(context, "table_cell_insets", element, "omitted", "PPTD cell schema has no OOXML cell inset fields");
            // One loss per cell is enough, however many insets are set.
            break;
          }
        }
      }
      row.push_back(std::move(cell));
    }
    out_rows.push_back(std::move(row));
  }
  if (table.find("tableStyleId")) {
    record_loss(context, "table_theme_style", element, "omitted",
                "OOXML table style identity is omitted; explicit cell text/fills/borders retained");
  }
  oxv::Json out = oxv::Json::object();
  out["elementId"] = std::string(element);
  out["elementType"] = "table";
  out["bounds"] = bounds_json(bounds);
  // Fails when the tracks have no positive total, even though the cells themselves converted.
  OXV_TRY(const auto column_widths, normalize_track_sizes(widths));
  OXV_TRY(const auto row_heights, normalize_track_sizes(heights));
  out["columnWidths"] = column_widths;
  out["rowHeights"] = row_heights;
  out["rows"] = std::move(out_rows);
  if (const XmlNode* xfrm = frame.child("xfrm")) {
    if (xfrm->attr("rot") || xfrm->bool_attr("flipH") || xfrm->bool_attr("flipV")) {
      record_loss(context, "table_transform", element, "omitted", "Table rotation/flip is not supported by PPTD");
    }
  }
  if (const XmlNode* tbl_pr = table.child("tblPr")) {
    OXV_TRY(auto fill, convert_fill(context, *tbl_pr, element, relationships));
    if (fill) out["fill"] = std::move(*fill);
  }
  return out;
}

}  // namespace pptd::convert
