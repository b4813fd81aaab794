/*
 * Fills a page's main visual frame and builds the two data-led pages, appending shape XML to a
 * string the caller owns. render_main_visual tries chart, table, picture and fallback in that
 * order, while render_table_page and render_region_map_page surround their content with title
 * block, bullets, caption and footer. out and next_id pass through by reference, so the order of
 * calls sets both the stacking of shapes and their ids. is_table_page decides whether a page suits
 * render_table_page. The fixed rectangles are full-slide EMU and go through remap_to_content_frame
 * before anything is drawn in them.
 */
#include "pptx_gen/main_visual.h"

#include <algorithm>
#include <cmath>

#include "common/text.h"
#include "pptx_gen/map.h"
#include "pptx_gen/picture.h"
#include "pptx_gen/title_block.h"

namespace pptx_gen {

namespace {

// llround has no defined result for NaN, infinity or values beyond int64, so non-finite input
// becomes 0 and the rest is clamped just inside the 64-bit range first.
int64_t visual_round(double value) {
  if (!std::isfinite(value)) return 0;
  return static_cast<int64_t>(std::llround(std::clamp(value, -9.0e18, 9.0e18)));
}

int64_t visual_of_height(double fraction) {
  return static_cast<int64_t>(std::trunc(fraction * static_cast<double>(kSlideHeightEmu)));
}

bool visual_has_rows(const SlidePage& page) { return page.table_rows && !page.table_rows->empty(); }

// A comparison page with no variant chosen counts as BeforeAfter. Both is_table_page and the
// summary strip in render_table_page depend on this test.
bool visual_is_plain_comparison(const SlidePage& page) {
  return page.page_type == PageType::Comparison &&
         (!page.layout_variant || *page.layout_variant == LayoutVariant::BeforeAfter);
}

}  // namespace

bool page_has_visual(const SlidePage& page) {
  return page.chart_rel_id || page.image_rel_id || visual_has_rows(page) || page.visual_requested;
}

table_layout::Rows page_table_rows(const SlidePage& page) {
  table_layout::Rows rows;
  if (!page.table_rows) return rows;
  for (const auto& row : *page.table_rows) rows.emplace_back(row.begin(), row.end());
  return rows;
}

TableTextStyle slide_table_text_style(const Theme& theme) {
  return TableTextStyle{theme.body_latin, theme.body_ea, std::clamp<uint32_t>(theme.body_size, 1500, 1700)};
}

TableStyle slide_table_style(const Theme& theme, uint32_t size) {
  TableStyle style;
  style.latin = theme.body_latin;
  style.ea = theme.body_ea;
  style.size = size;
  style.header_fill = theme.primary;
  style.header_text = theme.background == Color::from_hex("0B1220") ? theme.background : Color::from_hex("FFFFFF");
  style.body_fill = theme.background;
  style.body_text = theme.text;
  style.header_bold = true;
  return style;
}

// Only the widths are fitted to the frame; row heights come from the layout, so the table may end
// above or below the frame's bottom edge.
std::string table_from_layout(uint32_t id, const TableLayout& layout, const Rect& frame, const Theme& theme) {
  std::vector<int64_t> widths;
  int64_t sum = 0;
  for (double w : layout.column_widths) {
    widths.push_back(visual_round(w * kEmuPerPoint));
    sum += widths.back();
  }
  if (widths.empty()) widths.push_back(0);
  // Rounding each column separately can miss the frame by a few units, so the last column takes
  // the difference: three columns of 333 in a frame of 1000 end as 333, 333 and 334. With no
  // columns at all, the single zero width added above becomes the whole frame.
  widths.back() += frame.w - sum;
  std::vector<int64_t> heights;
  for (double h : layout.row_heights) heights.push_back(std::max<int64_t>(1, visual_round(h * kEmuPerPoint)));
  std::vector<std::vector<std::string>> rows = layout.cells;
  // The cell rows must match the heights one to one, so missing rows are added empty and surplus
  // rows are cut.
  rows.resize(heights.size());
  return table_with_row_heights(id, frame.x, frame.y, widths, heights, rows, slide_table_style(theme, layout.font_size));
}

void render_main_visual(std::string& out, uint32_t& next_id, const SlidePage& page, const Theme& theme,
                        const Rect& frame, bool use_page_layout) {
  if (page.chart_rel_id) {
    out += chart_frame(next_id++, frame, *page.chart_rel_id);
    return;
  }
  if (visual_has_rows(page)) {
    // Declared outside the branch below because layout may point into it until the table is drawn.
    std::optional<TableLayout> fresh;
    const TableLayout* layout = use_page_layout ? page.table_layout : nullptr;
    if (!layout) {
      fresh = table_layout::layout_table(page_table_rows(page), slide_table_text_style(theme),
                                         static_cast<double>(frame.w) / kEmuPerPoint);
      if (!fresh) return;
      layout = &*fresh;
    }
    // A page with table rows ends here even when nothing can be drawn; it does not go on to the
    // picture or the fallback, and no id is used up.
    if (layout->row_heights.empty() || layout->column_widths.empty()) return;
    out += table_from_layout(next_id++, *layout, frame, theme);
    return;
  }
  if (place_picture(out, next_id, page, frame)) return;
  if (page.visual_requested) draw_fallback_visual(out, next_id, theme, frame, page.fallback_kind);
}

// The checks run from strongest to weakest: map regions and the four diagram variants rule a table
// page out even when the page has rows, and only then do the rows themselves count.
bool is_table_page(const SlidePage& page, const Theme& theme) {
  if (page.map_regions && !page.map_regions->empty()) return false;
  if (page.layout_variant) {
    switch (*page.layout_variant) {
      case LayoutVariant::OrgChart:
      case LayoutVariant::Venn:
      case LayoutVariant::Swimlane:
      case LayoutVariant::Gantt: return false;
      default: break;
    }
  }
  if (!visual_has_rows(page)) return false;
  if (page.page_type == PageType::Closing && page.layout_variant == LayoutVariant::CtaAction) {
    // A closing page with actions keeps its own layout while the table, laid out 326.4 points
    // wide, is at most 216 points high. A taller table, or one that cannot be laid out, takes over
    // the page.
    auto layout = table_layout::layout_table(page_table_rows(page), slide_table_text_style(theme), 326.4);
    return !layout || layout->total_height_points() > 216.0;
  }
  // A plain comparison becomes a table page only when a table layout was already attached to it.
  if (visual_is_plain_comparison(page)) return page.table_layout != nullptr;
  return true;
}

void render_table_page(std::string& out, uint32_t& next_id, const SlidePage& page, const Master& master,
                       uint32_t slide_number, uint32_t slide_count) {
  const Theme& theme = master.theme;
  render_title_block(out, next_id, page, master);
  const std::optional<Rect> body = body_frame_for_page(master, page);
  const bool bullets = !page.bullets.empty();
  // With bullets the table frame ends at 4663440, leaving 205740 EMU before the bullets box at
  // 4869180; without them it can reach down to 5486400.
  const Rect table = remap_to_content_frame(body, Rect{731520, 2057400, 10728960, bullets ? 2606040 : 3429000});
  render_main_visual(out, next_id, page, theme, table);
  if (bullets) {
    out += fitted_bullets_box(next_id++, remap_to_content_frame(body, Rect{731520, 4869180, 10728960, 1028700}),
                              page.bullets, std::clamp<uint32_t>(theme.body_size, 1500, 1700), theme.text, theme);
  } else if (visual_is_plain_comparison(page)) {
    // Height in points assumed when the table has no stored layout and cannot be laid out here
    // either.
    double t = 129.6;
    if (page.table_layout) {
      t = page.table_layout->total_height_points();
    } else if (auto laid = table_layout::layout_table(page_table_rows(page), slide_table_text_style(theme),
                                                      static_cast<double>(table.w) / kEmuPerPoint)) {
      t = laid->total_height_points();
    }
    // 540 points is the slide height and 0.3 of it is the table's top, so the strip sits 0.025
    // below the table's end: 129.6 points give 0.24 + 0.325 = 0.565 of the height. The cap at 0.76
    // makes a tall table's strip end at 5863590, still above the caption at 5966460.
    const Rect strip{731520, visual_of_height(std::min(t / 540.0 + 0.3 + 0.025, 0.76)), 10728960, 651510};
    comparison_summary_strip(out, next_id, page_table_rows(page), theme, remap_to_content_frame(body, strip));
  }
  render_caption(out, next_id, page, theme, remap_to_content_frame(body, Rect{731520, 5966460, 10728960, 240030}));
  render_footer(out, next_id, master, slide_number, slide_count);
}

bool render_region_map_page(std::string& out, uint32_t& next_id, const SlidePage& page, const Master& master,
                            uint32_t slide_number, uint32_t slide_count) {
  if (!page.map_regions) return false;
  // Regions are resolved before anything is written, so a false return leaves out and next_id
  // untouched and the caller can draw the page another way.
  const std::vector<map::ResolvedRegion> regions = map::resolve_china_regions(*page.map_regions);
  if (regions.empty()) return false;
  const Theme& theme = master.theme;
  render_title_block(out, next_id, page, master);
  const std::optional<Rect> body = body_frame_for_page(master, page);
  const bool bullets = !page.bullets.empty();
  std::optional<Rect> g = master.content_frame;
  // When the master has a title placeholder but no body placeholder, a subtitle needs room at the
  // top of the content frame. The map moves down by a quarter of the height, at most 514350 EMU: a
  // height of 1600000 gives up 400000 and one of 4000000 gives up 514350. The height never drops
  // below 1.
  if (g && master.title_placeholder && !master.body_placeholder && !oxv::text::trim(page.subtitle).empty()) {
    const int64_t d = std::min<int64_t>(g->h / 4, 514350);
    g->y += d;
    g->h = g->h - d < 2 ? 1 : g->h - d;
  }
  const Rect frame = remap_to_content_frame(g, Rect{1219200, 2057400, 9753600, bullets ? 2880360 : 3566160});
  out += map::render_region_map(regions, frame, theme.highlight, theme.text, next_id);
  // render_region_map takes its first id by value, so the ids are reserved here. It skips regions
  // with too few points, so counting every resolved region may leave gaps but cannot cause a
  // clash.
  next_id += 2 * static_cast<uint32_t>(regions.size()) + 7;
  if (bullets) {
    out += fitted_bullets_box(next_id++, remap_to_content_frame(body, Rect{731520, 5074920, 10728960, 891540}),
                              page.bullets, std::clamp<uint32_t>(theme.body_size, 1200, 1500), theme.text, theme);
  }
  render_caption(out, next_id, page, theme, remap_to_content_frame(body, Rect{731520, 6035040, 10728960, 205740}));
  render_footer(out, next_id, master, slide_number, slide_count);
  return true;
}

// Takes row 0 as the header and compares cells 1 and 2 of row 1, so a row of "Cost", "10", "7"
// reads "10  →  7". A table too small for that writes nothing and uses no id; otherwise four ids
// are consumed.
void comparison_summary_strip(std::string& out, uint32_t& next_id, const table_layout::Rows& rows,
                              const Theme& theme, const Rect& r) {
  if (rows.size() < 2 || rows[0].size() <= 2 || rows[1].size() <= 2) return;
  const std::string text = rows[1][1] + "  →  " + rows[1][2];
  const Color white = Color::from_hex("FFFFFF");
  out += decor_rect(next_id++, r, theme.faint);
  // Drawn after the strip's background and before its label, since later shapes cover earlier
  // ones.
  const Rect block{r.x, r.y, 1706880, r.h};
  out += decor_rect(next_id++, block, theme.primary);
  out += text_box_with_font(next_id++, "OXVANTIS_LABEL", block, "核心变化", 1350, true, white, theme.heading_latin,
                            theme.heading_ea, TextAlign::Center);
  // The text width is the strip less 2194560: the 1706880 block plus a 243840 margin on each side
  // of the text. Measuring and drawing must use the same width and size, or the joined line breaks
  // will not fit the box.
  const TextLayout layout = measure_slide_text(text, 1450, TextRole::Body, true,
                                               static_cast<double>(r.w - 2194560) / kSlideWidthEmu, 1.15, theme);
  out += text_box_with_font(next_id++, "OXVANTIS_BODY",
                            Rect{r.x + 1950720, r.y + 96012, std::max<int64_t>(1, r.w - 2194560),
                                 std::max<int64_t>(1, r.h - 192024)},
                            join_lines(layout), 1450, true, theme.title, theme.body_latin, theme.body_ea,
                            TextAlign::Left);
}

// Only the first occurrence of each separator is tried, and an empty side moves on to the next
// separator: ":x|y" fails on the colon and splits at the bar into ":x" and "y". The full-width
// colon wins even when an ASCII one comes earlier, so "A:B：C" gives "A:B" and "C".
std::optional<std::pair<std::string, std::string>> split_pair(std::string_view text) {
  for (std::string_view separator : {"：", ":", "|"}) {
    const std::size_t at = text.find(separator);
    if (at == std::string_view::npos) continue;
    const std::string_view left = oxv::text::trim(text.substr(0, at));
    const std::string_view right = oxv::text::trim(text.substr(at + separator.size()));
    if (!left.empty() && !right.empty()) return std::pair{std::string(left), std::string(right)};
  }
  return std::nullopt;
}

}  // namespace pptx_gen
