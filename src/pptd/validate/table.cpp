/*
 * Checks a table in two layers: the content and style of the cells, and the way the cells tile a
 * grid of columns by rows. The ratio lists fix the size of the grid; cells are then placed row by
 * row from left to right and mark the positions their spans cover. The grid is abandoned at the
 * first problem that makes placement unreliable, while the cell checks run on to the end. Markup
 * goes to the rich text validator and styles to the shared value checks.
 */
#include "pptd/validate/table.h"

#include <cmath>
#include <vector>

#include "pptd/validate/rich_text.h"

namespace pptd::validate::table {

namespace {
constexpr uint64_t kMaxGridCells = 100000;
}

// The count is returned on failure too, but check_table relies on it only when both lists passed.
// A list that passed has at least one item.
std::pair<bool, size_t> check_ratios(const ValidationContext& cx, const YamlValue* value, std::string_view path) {
  if (value == nullptr || !value->is_sequence() || value->items.empty()) {
    cx.error("invalid_table_ratios", path, "必须是非空的比例数组");
    return {false, value != nullptr && value->is_sequence() ? value->items.size() : 0};
  }
  bool ok = true;
  double sum = 0;
  for (const auto& item : value->items) {
    auto number = is_finite_number(&item);
    if (!number || *number < 0 || *number > 1) {
      ok = false;
    } else {
      sum += *number;
    }
  }
  // The tolerance absorbs rounded decimals: three items of 0.3333333 sum to 0.9999999 and pass,
  // three of 0.333 sum to 0.999 and fail.
  if (ok && std::fabs(sum - 1.0) <= 0.000001) return {true, value->items.size()};
  cx.error("invalid_table_ratios", path, "每项必须是 [0,1] 的有限数字，合计为 1（容差 0.000001）");
  return {false, value->items.size()};
}

// The upper bound keeps the cast exact and lets the caller add a span to an index without
// overflow. A fraction such as 2.5 fails the floor test.
std::pair<bool, uint64_t> check_span(const ValidationContext& cx, const YamlValue* value, std::string_view path) {
  if (value == nullptr) return {true, 1};
  auto number = is_finite_number(value);
  if (number && *number >= 1 && *number <= 100000 && std::floor(*number) == *number) {
    return {true, static_cast<uint64_t>(*number)};
  }
  cx.error("invalid_table_span", path, "合并跨度必须是正整数，且不能超过网格检查上限");
  return {false, 1};
}

void check_table_style(const ValidationContext& cx, const YamlValue* value, std::string_view path) {
  if (value == nullptr || !value->is_mapping()) {
    cx.error("invalid_table_style", path, "表格样式必须是对象");
    return;
  }
  if (const YamlValue* v = value->get("rowOverColumn"); v && !v->is_bool()) {
    cx.error("invalid_table_style", child(path, "rowOverColumn"), "必须是布尔值");
  }
  for (std::string_view key : {"cellStyle", "firstRowStyle", "lastRowStyle", "firstColumnStyle", "lastColumnStyle"}) {
    if (const YamlValue* v = value->get(key)) check_style(cx, v, child(path, key), StyleForm::cell);
  }
  if (const YamlValue* body = value->get("bodyStyles")) {
    const std::string body_path = child(path, "bodyStyles");
    if (body->is_sequence()) {
      for (size_t i = 0; i < body->items.size(); ++i) {
        check_style(cx, &body->items[i], child(body_path, i), StyleForm::cell);
      }
    } else {
      cx.error("invalid_table_style", body_path, "必须是单元格样式数组");
    }
  }
}

void check_table(const ValidationContext& cx, const YamlValue& element, std::string_view path) {
  // A mapping is an inline style; anything else has to be a reference into the theme's table
  // styles.
  if (const YamlValue* style = element.get("style")) {
    if (style->is_mapping()) {
      check_table_style(cx, style, child(path, "style"));
    } else {
      check_style_reference(cx, style, child(path, "style"), StyleTable::table_styles);
    }
  }
  const auto [columns_ok, columns] = check_ratios(cx, element.get("columnWidths"), child(path, "columnWidths"));
  const auto [rows_ok, row_count] = check_ratios(cx, element.get("rowHeights"), child(path, "rowHeights"));
  const YamlValue* rows = element.get("rows");
  const std::string rows_path = child(path, "rows");
  if (rows == nullptr || !rows->is_sequence()) {
    cx.error("invalid_table_rows", rows_path, "表格需要二维单元格数组");
    return;
  }
  // One flag per grid position; only allocated when the grid is small enough to be worth checking.
  std::vector<uint8_t> grid;
  bool has_grid = false;
  const uint64_t C = columns, R = row_count;
  if (columns_ok && rows_ok) {
    // r indexes the grid directly further down, so the counts must agree before a grid is made. On
    // a mismatch the cells are still checked, only without placement.
    if (rows->items.size() == R) {
      // Dividing avoids forming C * R before it is known to be small. With C = 3 the quotient is
      // 33333, so 33334 rows are refused.
      if (C != 0 && R > kMaxGridCells / C) {
        cx.error("table_grid_limit", path, "表格逻辑网格超过 100000 格安全上限");
      } else {
        grid.assign(C * R, 0);
        has_grid = true;
      }
    } else {
      cx.error("invalid_table_rows", rows_path, "rows 行数必须与 rowHeights 一致，包括被合并完全覆盖的空行");
    }
  }
  // After a cell that cannot be placed, the cursor would be wrong for the cells behind it and they
  // would draw misleading findings. Dropping the grid ends the placement checks for the rest of
  // the table.
  auto drop = [&] {
    has_grid = false;
    grid.clear();
    grid.shrink_to_fit();
  };
  for (size_t r = 0; r < rows->items.size(); ++r) {
    const YamlValue& row = rows->items[r];
    const std::string row_path = child(rows_path, r);
    if (!row.is_sequence()) {
      cx.error("invalid_table_rows", row_path, "每行必须是数组，合并覆盖格应省略而非填 null");
      drop();
      continue;
    }
    // The next grid column to try, which differs from the cell index c as soon as a span covers
    // more than one position.
    uint64_t cursor = 0;
    for (size_t c = 0; c < row.items.size(); ++c) {
      const YamlValue& cell = row.items[c];
      const std::string cell_path = child(row_path, c);
      if (!cell.is_mapping()) {
        cx.error("invalid_table_cell", cell_path, "单元格必须是对象，合并覆盖格应省略而非填 null");
        drop();
        continue;
      }
      const YamlValue* text = cell.get("text");
      if (text != nullptr && !text->is_string()) {
        cx.error("invalid_table_cell", child(cell_path, "text"), "单元格 text 必须是字符串");
      }
      if (const YamlValue* text_style = cell.get("textStyle")) {
        check_style_reference(cx, text_style, child(cell_path, "textStyle"), StyleTable::text_styles);
      }
      // Ignores a text that is absent or not a string, so the type finding above is not doubled.
      text::validate_rich_text(cx, text, child(cell_path, "text"));
      // Style keys stand in the cell itself, beside text and spans, so the whole cell is passed as
      // the style.
      check_style(cx, &cell, cell_path, StyleForm::cell);
      const auto [rs_ok, rs] = check_span(cx, cell.get("rowSpan"), child(cell_path, "rowSpan"));
      const auto [cs_ok, cs] = check_span(cx, cell.get("colSpan"), child(cell_path, "colSpan"));
      if (!rs_ok || !cs_ok) {
        drop();
        continue;
      }
      // Cells leave out positions covered from above, so the cursor first skips marked ones. With
      // 3 columns, a cell at the start of row 0 with rowSpan 2 and colSpan 2 marks columns 0 and 1
      // of row 1, and the first cell listed in row 1 lands in column 2.
      if (!has_grid) continue;
      while (cursor < C && grid[r * C + cursor]) ++cursor;
      // Must precede the loops below, which index the grid unchecked. In a full row the cursor
      // stands at C, so a surplus cell fails here.
      if (cursor + cs > C || r + rs > R) {
        cx.error("invalid_table_merge", cell_path, "单元格或合并范围超出表格网格");
        drop();
        continue;
      }
      // The first position is free, but a wide cell can still run into a rowSpan from above: with
      // column 1 taken, colSpan 2 from column 0 hits it.
      bool overlap = false;
      for (uint64_t y = r; y < r + rs && !overlap; ++y) {
        for (uint64_t x = cursor; x < cursor + cs; ++x) {
          if (grid[y * C + x]) {
            overlap = true;
            break;
          }
        }
      }
      if (overlap) {
        cx.error("invalid_table_merge", cell_path, "合并范围与之前的单元格重叠");
        drop();
        continue;
      }
      for (uint64_t y = r; y < r + rs; ++y) {
        for (uint64_t x = cursor; x < cursor + cs; ++x) grid[y * C + x] = 1;
      }
      cursor += cs;
    }
    // Later rows cannot reach upwards, so coverage of this row is final now. An empty row passes
    // if spans from above fill it.
    if (has_grid) {
      for (uint64_t x = 0; x < C; ++x) {
        if (!grid[r * C + x]) {
          cx.error("invalid_table_merge", row_path, "该行存在未覆盖的网格，缺少单元格");
          drop();
          break;
        }
      }
    }
  }
}

}  // namespace pptd::validate::table
