// Tables of generated slides laid out in points before any XML is written: column widths from what each
// column's texts ask for, wrapped cell texts and row heights, and the cutting of a long or wide table
// into slide-sized pages that repeat the header row (and the key column). The slide renderer, table
// pagination planning and the page IR table writer call it. Pure functions, any thread.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pptx_gen {

class HostLineTable;

struct TableTextStyle {
  std::string latin_font;
  std::string east_asian_font;
  uint32_t font_size = 0;  // hundredths of a point
  // The host's measures of its lines (host_lines.h): where they cover the fonts and a cell's text, the
  // cell is broken for the width the host has and its row is as tall as the host stacks its lines.
  const HostLineTable* host = nullptr;
};

// One laid-out table or table page. Row 0 is the header row.
struct TableLayout {
  std::vector<std::vector<std::string>> cells;  // wrapped texts, lines joined with "\n"
  std::vector<double> column_widths;             // points; they sum to the frame width
  std::vector<double> row_heights;               // points
  uint32_t font_size = 0;

  double total_height_points() const;
};

namespace table_layout {

using Rows = std::vector<std::vector<std::string>>;

// None when the frame is at most 1 pt wide or the rows hold nothing to lay out.
std::optional<TableLayout> layout_table(const Rows& rows, const TableTextStyle& style, double width_pt);

// Pages in reading order: every row group of the first column group, then of the next.
std::vector<TableLayout> paginate_table(const Rows& rows, const TableTextStyle& style, double width_pt,
                                        double height_pt);

// Whether a small three-column comparison fits a compact slot of the given size.
bool compact_comparison_fits(const Rows& rows, const TableTextStyle& style, double width_pt, double height_pt);

}  // namespace table_layout
}  // namespace pptx_gen
