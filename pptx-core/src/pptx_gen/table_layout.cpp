/*
 * Sizes tables in steps: rows are made rectangular, each column's minimum and preferred widths are
 * measured, the frame width is shared out, and the cells are wrapped to give row heights.
 * layout_table runs these steps once. paginate_table measures once, splits the columns into groups
 * that fit, and then deals the rows of each group onto pages. compact_comparison_fits skips the
 * measuring and tests fixed column shares. The inner steps index rows and columns without checks,
 * so they must get the output of table_normalise.
 */
#include "pptx_gen/table_layout.h"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <utility>

#include "common/text.h"
#include "pptx_gen/host_lines.h"
#include "pptx_gen/text_metrics.h"

namespace pptx_gen {

double TableLayout::total_height_points() const {
  double total = 0.0;
  for (double h : row_heights) total += h;
  return total;
}

namespace table_layout {

namespace {

// Used both for wrapping cells and for estimating how many lines fit a page, so the two stay in
// step.
constexpr double kTableLineFactor = 1.18;
constexpr double kTableEpsilon = 2.220446049250313e-16;
// Horizontal padding in points, both sides together. It is added to each column's demand and taken
// off again when cells are wrapped, so a column at its minimum width still holds its longest word.
constexpr double kTablePadding = 14.0;

struct TableDemand {
  std::vector<double> minimum;
  std::vector<double> preferred;
};

// Hundredths to points, never below 1, so a font size of 0 still gives usable measures and no
// division by zero.
double table_size_pt(const TableTextStyle& style) { return std::max(style.font_size / 100.0, 1.0); }

TextLayoutStyle table_text_style(const TableTextStyle& style, bool bold) {
  TextLayoutStyle out;
  out.latin_typeface = style.latin_font;
  out.east_asian_typeface = style.east_asian_font;
  out.size_pt = table_size_pt(style);
  out.line_spacing = kTableLineFactor;
  out.role = TextRole::Body;
  out.bold = bold;
  return out;
}

// Every row padded or cut to the widest row; empty when there is nothing to lay out.
Rows table_normalise(const Rows& rows) {
  std::size_t columns = 0;
  for (const auto& row : rows) columns = std::max(columns, row.size());
  // Rows without a single cell count as empty too, which lets later code take the first row and
  // its first column unasked.
  if (rows.empty() || columns == 0) return {};
  Rows out = rows;
  for (auto& row : out) row.resize(columns);
  return out;
}

// Tests single bytes against ASCII, so no part of a multi-byte character matches and Chinese text
// never counts as an unbreakable word.
bool table_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Measures each unbroken ASCII run and keeps the widest: in "ISO-9001 认证" only "ISO-9001" is
// measured. Text without such a run gives 0.
double table_widest_word(std::string_view text, const TextLayoutStyle& style) {
  double widest = 0.0;
  std::size_t i = 0;
  while (i < text.size()) {
    if (!table_word_char(text[i])) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < text.size() && table_word_char(text[j])) ++j;
    widest = std::max(widest, measure_unwrapped_width(text.substr(i, j - i), style));
    i = j;
  }
  return widest;
}

TableDemand table_demands(const Rows& rows, const TableTextStyle& style) {
  const TextLayoutStyle header_style = table_text_style(style, true);
  const TextLayoutStyle body_style = table_text_style(style, false);
  const std::size_t columns = rows.front().size();
  TableDemand demand;
  for (std::size_t c = 0; c < columns; ++c) {
    const double header = measure_unwrapped_width(rows[0][c], header_style);
    std::vector<double> body;
    double word = table_widest_word(rows[0][c], header_style);
    for (std::size_t r = 1; r < rows.size(); ++r) {
      body.push_back(measure_unwrapped_width(rows[r][c], body_style));
      word = std::max(word, table_widest_word(rows[r][c], body_style));
    }
    std::sort(body.begin(), body.end());
    // The value four fifths of the way up the sorted widths, so a single very long cell wraps
    // instead of widening its column. Ten body rows pick index 4 * 9 / 5 = 7, the eighth smallest.
    const double p80 = body.empty() ? 0.0 : body[4 * (body.size() - 1) / 5];
    // Room for the longest word or three font sizes, whichever is more. At 1400 that is at least
    // 42 + 14 = 56 points.
    const double m = std::max(3.0 * style.font_size / 100.0, word) + kTablePadding;
    // Preferred widths stop at 300 points unless the minimum is already larger. The inner max
    // keeps the upper bound from falling below the lower one, which std::clamp does not allow.
    const double p = std::clamp(std::max(header, p80) + kTablePadding, m, std::max(m, 300.0));
    demand.minimum.push_back(m);
    demand.preferred.push_back(p);
  }
  return demand;
}

// Shares `width` among the columns according to how it compares with the summed minimums and
// preferences. Needs at least one column; each minimum includes the padding, so their sum is
// positive.
std::vector<double> table_widths(const TableDemand& d, double width) {
  const std::size_t n = d.minimum.size();
  double sum_m = 0.0, sum_p = 0.0;
  for (std::size_t c = 0; c < n; ++c) {
    sum_m += d.minimum[c];
    sum_p += d.preferred[c];
  }
  std::vector<double> w(n);
  // Not even the minimums fit, so all shrink in proportion: 100 and 300 in a width of 200 become
  // 50 and 150.
  if (sum_m >= width) {
    for (std::size_t c = 0; c < n; ++c) w[c] = width * d.minimum[c] / sum_m;
  } else {
    if (sum_p >= width) {
      // Each column gives up width in proportion to its room above the minimum. Minimums 50 and 50
      // with preferences 100 and 200 in a width of 200 must lose 100 of 200 slack, giving 75 and
      // 125.
      double slack = 0.0;
      for (std::size_t c = 0; c < n; ++c) slack += d.preferred[c] - d.minimum[c];
      for (std::size_t c = 0; c < n; ++c)
        w[c] = slack <= kTableEpsilon ? d.minimum[c]
                                      : d.preferred[c] - (d.preferred[c] - d.minimum[c]) * (sum_p - width) / slack;
    } else {
      // Spare width is shared in proportion to preference: 100 and 300 in a width of 600 become
      // 150 and 450.
      for (std::size_t c = 0; c < n; ++c) w[c] = d.preferred[c] + (width - sum_p) * d.preferred[c] / std::max(sum_p, kTableEpsilon);
    }
    if (n >= 2) {
      // No column should take more than 62 percent; the excess goes in equal parts to the narrower
      // ones. In a width of 600 the cap is 372, so 150 and 450 become 228 and 372.
      const double cap = 0.62 * width;
      // A column that receives width may pass the cap itself, hence the repeated rounds, at most
      // one per column.
      for (std::size_t round = 0; round < n; ++round) {
        double cut = 0.0;
        for (double& x : w)
          if (x > cap) {
            cut += x - cap;
            x = cap;
          }
        if (cut <= 0.01) break;
        std::size_t narrower = 0;
        for (double x : w) narrower += x < cap - 0.01;
        if (narrower == 0) break;
        for (double& x : w)
          if (x < cap - 0.01) x += cut / static_cast<double>(narrower);
      }
    }
  }
  // The last column takes what the others leave, so rounding errors do not build up and the widths
  // add up to the frame.
  double others = 0.0;
  for (std::size_t c = 0; c + 1 < n; ++c) others += w[c];
  w[n - 1] = width - others;
  return w;
}

// Wraps every cell for the widths and sizes the rows.
TableLayout table_rows_for(const Rows& rows, const std::vector<double>& widths, const TableTextStyle& style) {
  TableLayout out;
  out.column_widths = widths;
  out.font_size = style.font_size;
  const TextLayoutStyle header_style = table_text_style(style, true);
  const TextLayoutStyle body_style = table_text_style(style, false);
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const TextLayoutStyle& text_style = r == 0 ? header_style : body_style;
    // Lowest height of a row, with the header a little taller; cells that need more raise it
    // below.
    double height = (r == 0 ? 1.9 : 1.7) * style.font_size / 100.0;
    std::vector<std::string> cells;
    for (std::size_t c = 0; c < rows[r].size() && c < widths.size(); ++c) {
      const std::optional<HostTextMeasure> host =
          style.host ? style.host->measure(style.latin_font, style.east_asian_font, text_style.bold, text_style.size_pt,
                                           rows[r][c])
                     : std::nullopt;
      const double width = std::max(widths[c], 1.0);
      // With a host measure the padding is taken off first and the rest divided by `widening`: 114
      // points at a widening of 1.05 leave about 95.2. Padding is then passed as 0 so that it is
      // not deducted twice.
      TextLayout layout = host ? layout_text(rows[r][c], text_style, std::max(width - kTablePadding, 0.0) / host->widening, 0)
                               : layout_text(rows[r][c], text_style, width, kTablePadding);
      // A cell without lines still takes the height of one.
      const std::size_t lines = std::max<std::size_t>(layout.lines.size(), 1);
      const std::optional<double> host_row =
          style.host ? style.host->table_row_height(style.latin_font, style.east_asian_font, text_style.size_pt, lines)
                     : std::nullopt;
      // The tallest cell sets the row. The 9 points added to the text height are the same 9 that
      // paginate_table deducts when it counts lines per page.
      height = std::max(height, host_row ? *host_row : static_cast<double>(lines) * layout.line_height_pt + 9.0);
      std::string joined;
      for (std::size_t i = 0; i < layout.lines.size(); ++i) {
        if (i) joined += '\n';
        joined += layout.lines[i].text;
      }
      cells.push_back(std::move(joined));
    }
    out.cells.push_back(std::move(cells));
    out.row_heights.push_back(height);
  }
  return out;
}

// Undoes the joining done in table_rows_for. Empty text gives one empty line, so the result is
// never empty; the views point into `text`, which must stay alive and unchanged.
std::vector<std::string_view> table_split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (true) {
    std::size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

}  // namespace

std::optional<TableLayout> layout_table(const Rows& rows, const TableTextStyle& style, double width_pt) {
  // Written as a negation so that NaN is refused as well.
  if (!(width_pt > 1.0)) return std::nullopt;
  Rows normal = table_normalise(rows);
  if (normal.empty()) return std::nullopt;
  return table_rows_for(normal, table_widths(table_demands(normal, style), width_pt), style);
}

std::vector<TableLayout> paginate_table(const Rows& rows, const TableTextStyle& style, double width_pt,
                                        double height_pt) {
  std::vector<TableLayout> pages;
  const Rows normal = table_normalise(rows);
  if (normal.empty() || !(width_pt > 1.0) || !(height_pt > 1.0)) return pages;
  const std::size_t columns = normal.front().size();
  const TableDemand demand = table_demands(normal, style);

  std::vector<std::vector<std::size_t>> groups;
  double sum_m = 0.0;
  for (double m : demand.minimum) sum_m += m;
  // A single column cannot be divided further, so it stays one group however wide it is.
  if (sum_m <= width_pt || columns == 1) {
    groups.emplace_back();
    for (std::size_t c = 0; c < columns; ++c) groups.back().push_back(c);
  } else {
    // Column 0 opens every group as the key column and the others are added while they fit.
    // Minimums 80, 100, 120 and 150 in a width of 300 give the groups {0, 1, 2} and {0, 3}.
    std::size_t next = 1;
    while (next < columns) {
      std::vector<std::size_t> group = {0};
      double acc = demand.minimum[0];
      // A group that holds just the key column takes the next one even if it is too wide;
      // otherwise `next` would not advance and the loop would not end.
      while (next < columns && (group.size() == 1 || acc + demand.minimum[next] <= width_pt)) {
        acc += demand.minimum[next];
        group.push_back(next++);
      }
      groups.push_back(std::move(group));
    }
  }

  const double s = table_size_pt(style);
  for (const auto& group : groups) {
    Rows projected;
    for (const auto& row : normal) {
      std::vector<std::string> cells;
      for (std::size_t c : group) cells.push_back(row[c]);
      projected.push_back(std::move(cells));
    }
    // The whole table laid out once: a body row placed whole keeps its wrapped cells and height from it
    // (a row's layout depends only on its cells, the widths and whether it is the header).
    std::optional<TableLayout> whole =
        group.size() == columns ? table_rows_for(projected, table_widths(demand, width_pt), style)
                                : layout_table(projected, style, width_pt);
    if (!whole) continue;
    // A table with nothing but a header becomes a single page.
    if (projected.size() == 1) {
      pages.push_back(std::move(*whole));
      continue;
    }
    const std::vector<double>& widths = whole->column_widths;
    const double h0 = whole->row_heights[0];
    const double space = std::max(height_pt - h0, style.font_size / 100.0);
    // With 200 points of space at 14 points, 191 / 16.52 gives 11 lines. At least one line is
    // taken, so cutting always moves forward.
    const auto lines_per_chunk = static_cast<std::size_t>(std::max(std::floor((space - 9.0) / (s * kTableLineFactor)), 1.0));

    // Body rows as placed: whole rows (their row in `whole`), or chunks of a row taller than the page
    // (laid out under the header on their own).
    struct Piece {
      std::vector<std::string> cells;
      double height = 0.0;
    };
    std::vector<Piece> pieces;
    for (std::size_t r = 1; r < projected.size(); ++r) {
      if (whole->row_heights[r] <= space + 0.01) {
        // Moving the cells out is possible because each body row is visited once. Row 0 must stay,
        // since every new page copies it.
        pieces.push_back({std::move(whole->cells[r]), whole->row_heights[r]});
        continue;
      }
      std::vector<std::vector<std::string_view>> cell_lines;
      std::size_t most = 0;
      for (const auto& cell : whole->cells[r]) {
        cell_lines.push_back(table_split_lines(cell));
        most = std::max(most, cell_lines.back().size());
      }
      // Rounds up: 25 lines at 11 per chunk make 3 chunks.
      const std::size_t chunks = (most + lines_per_chunk - 1) / lines_per_chunk;
      const bool chinese = contains_east_asian(projected[r][0]);
      for (std::size_t k = 0; k < chunks; ++k) {
        std::vector<std::string> chunk;
        for (const auto& lines : cell_lines) {
          std::string text;
          // A cell that has run out of lines adds an empty text, so every chunk keeps all its
          // columns.
          for (std::size_t i = k * lines_per_chunk; i < std::min(lines.size(), (k + 1) * lines_per_chunk); ++i) {
            if (i > k * lines_per_chunk) text += '\n';
            text += lines[i];
          }
          chunk.push_back(std::move(text));
        }
        // When the key cell has no text left, a continuation mark shows which row the chunk
        // belongs to. Its language follows the row's full key cell.
        if (k > 0 && oxv::text::trim(chunk[0]).empty()) chunk[0] = chinese ? "续" : "cont.";
        // The header goes along because row 0 is laid out in the bold header style; the chunk must
        // be row 1 to get body style and height.
        TableLayout laid = table_rows_for(Rows{projected[0], std::move(chunk)}, widths, style);
        pieces.push_back({std::move(laid.cells[1]), laid.row_heights[1]});
      }
    }

    // Each page: the header's layout, then its pieces'.
    auto fresh_page = [&] {
      TableLayout page;
      page.column_widths = widths;
      page.font_size = style.font_size;
      page.cells.push_back(whole->cells[0]);
      page.row_heights.push_back(h0);
      return page;
    };
    TableLayout page = fresh_page();
    double used = h0;
    bool closed_any = false;
    for (auto& piece : pieces) {
      // A page holding just the header is not closed, so a piece taller than the remaining space
      // is placed anyway instead of leaving a page without body rows.
      if (page.cells.size() > 1 && used + piece.height > height_pt + 0.01) {
        pages.push_back(std::exchange(page, fresh_page()));
        closed_any = true;
        used = h0;
      }
      page.cells.push_back(std::move(piece.cells));
      page.row_heights.push_back(piece.height);
      used += piece.height;
    }
    // The loop closes a page only when the next piece does not fit, so the last page is added
    // here.
    if (page.cells.size() > 1 || !closed_any) pages.push_back(std::move(page));
  }
  return pages;
}

bool compact_comparison_fits(const Rows& rows, const TableTextStyle& style, double width_pt, double height_pt) {
  const Rows normal = table_normalise(rows);
  // Header plus one to three body rows, and exactly three columns once short rows are padded.
  if (normal.size() < 2 || normal.size() > 4 || normal.front().size() != 3) return false;
  TableTextStyle held = style;
  held.font_size = std::clamp<uint32_t>(style.font_size, 1600, 1700);
  // Fixed shares that add up to 88 percent of the slot, tried at a size held between 1600 and
  // 1700.
  const TableLayout layout = table_rows_for(normal, {0.18 * width_pt, 0.31 * width_pt, 0.39 * width_pt}, held);
  if (layout.row_heights[0] > 0.075 * height_pt) return false;
  // The body rows share 29 percent of the height equally: a slot 400 points high with three of
  // them allows about 38.7 each, and one taller row fails the test.
  const double body_limit = 0.29 * height_pt / static_cast<double>(normal.size() - 1);
  for (std::size_t r = 1; r < layout.row_heights.size(); ++r)
    if (layout.row_heights[r] > body_limit) return false;
  return true;
}

}  // namespace table_layout
}  // namespace pptx_gen
