/*
 * Measures text against box widths, picks font sizes that fit, and appends the resulting shapes to
 * one growing string. The fitting functions draw nothing; the render functions call them, freeze
 * the measured line breaks into the text and take one shape id after another from the caller's
 * counter. The title fit is computed afresh by both the header renderer and the body frame
 * calculation, so the two agree only while they use the same title and the same master theme.
 * Positions are EMU, vertical title measures are fractions of the slide height, and font sizes are
 * hundredths of a point.
 */
#include "pptx_gen/title_block.h"

#include <algorithm>
#include <cmath>

#include "common/text.h"
#include "pptx_gen/emu.h"
#include "pptx_gen/icon.h"
#include "pptx_gen/shape.h"
#include "fmt/format.h"

namespace pptx_gen {

namespace {

constexpr double kTitleBlockWidth = 0.87;
constexpr double kTitleBlockSpacing = 1.16;

// Only the Title role selects the heading typefaces; any other role gets the body ones. Sizes
// below 100 are raised to 1 pt and spacing below 1 to single spacing.
TextLayoutStyle title_block_style(uint32_t size, TextRole role, bool bold, double line_spacing,
                                  const Theme& theme) {
  TextLayoutStyle style;
  bool heading = role == TextRole::Title;
  style.latin_typeface = heading ? theme.heading_latin : theme.body_latin;
  style.east_asian_typeface = heading ? theme.heading_ea : theme.body_ea;
  style.size_pt = std::max(1.0, static_cast<double>(size) / 100.0);
  style.line_spacing = std::max(1.0, line_spacing);
  style.role = role;
  style.bold = bold;
  return style;
}

double title_block_widest(const TextLayout& layout) {
  double widest = 0.0;
  for (const auto& line : layout.lines) widest = std::max(widest, line.width_pt);
  return widest;
}

// Converts a text height in points to a fraction of the slide height, never below 0.11. One line
// of 40 pt gives 0.079 and is raised to 0.11; two such lines give 80 / 540 + 0.005 = 0.153.
double title_block_band(std::size_t lines, double line_height_pt) {
  return std::max(static_cast<double>(lines) * line_height_pt / 540.0 + 0.005, 0.11);
}

int64_t title_block_at_least_one(int64_t v) { return v < 2 ? 1 : v; }

}  // namespace

// The width is cut to whole EMU before the change to points, as a drawn box has an integer width.
// An infinite or NaN fraction counts as zero, and the box is then held at 1 pt.
TextLayout measure_slide_text(std::string_view text, uint32_t size, TextRole role, bool bold,
                              double width_fraction, double line_spacing, const Theme& theme) {
  double scaled = width_fraction * static_cast<double>(kSlideWidthEmu);
  if (!std::isfinite(scaled)) scaled = 0.0;
  double box_pt = std::max(1.0, std::trunc(scaled) / static_cast<double>(kEmuPerPoint));
  return layout_text(text, title_block_style(size, role, bold, line_spacing, theme), box_pt, 14.4);
}

TextLayout measure_box_text(std::string_view text, int64_t box_width_emu, uint32_t size, TextRole role,
                            const Theme& theme) {
  TextLayoutStyle style = title_block_style(size, role, false, 1.2, theme);
  // The role may be Title, which would have picked the heading typefaces, so both are overwritten
  // with the body ones.
  style.latin_typeface = theme.body_latin;
  style.east_asian_typeface = theme.body_ea;
  double box_pt = std::max(1.0, static_cast<double>(box_width_emu) / static_cast<double>(kEmuPerPoint));
  return layout_text(text, style, box_pt, 14.4);
}

// Writes a newline between lines but none at the end, and gives an empty string for a layout
// without lines.
std::string join_lines(const TextLayout& layout) {
  std::string out;
  for (std::size_t i = 0; i < layout.lines.size(); ++i) {
    if (i) out += '\n';
    out += layout.lines[i].text;
  }
  return out;
}

// Compares only the widest line with the limit; the number of lines plays no part. The returned
// layout is always the one measured at the returned size. It can still be too wide, when the
// minimum is reached or after the third step, so callers cannot take a fit for granted.
ShrunkText shrink_font_to_width(std::string_view text, uint32_t start, uint32_t minimum, TextRole role,
                                double width_fraction, double line_spacing, const Theme& theme,
                                bool bold) {
  // A start below the minimum is raised to it, so the first measurement already respects the lower
  // bound.
  uint32_t size = std::max(start, minimum);
  TextLayout layout = measure_slide_text(text, size, role, bold, width_fraction, line_spacing, theme);
  for (int step = 0; step < 3; ++step) {
    double widest = title_block_widest(layout);
    if (widest <= layout.max_width_pt) break;
    // Aims at 88% of the limit because line breaks move when the size changes. With a limit of 400
    // pt and a widest line of 500, the scale is 0.88 * 400 / 500 = 0.704, and 2800 becomes 1971.
    // One step can at most halve the size.
    double scale = std::clamp(0.88 * layout.max_width_pt / widest, 0.5, 1.0);
    uint32_t next = std::max(static_cast<uint32_t>(std::floor(size * scale)), minimum);
    // Happens once the size sits at the minimum; measuring again would give the same layout.
    if (next >= size) break;
    size = next;
    layout = measure_slide_text(text, size, role, bold, width_fraction, line_spacing, theme);
  }
  return {std::move(layout), size};
}

TitleBand fit_title(std::string_view title, const Theme& theme) {
  // The layout at the chosen size is the one measured when choosing it.
  std::optional<uint32_t> chosen;
  TextLayout layout;
  // The first candidate that passes both tests wins, and the theme's own size is tried before the
  // fixed ones.
  for (uint32_t candidate : {theme.title_size, 3400u, 3000u, 2800u}) {
    layout = measure_slide_text(title, candidate, TextRole::Title, true, kTitleBlockWidth, kTitleBlockSpacing, theme);
    if (title_block_widest(layout) > layout.max_width_pt || layout.lines.size() > 2) continue;
    double band = title_block_band(std::max<std::size_t>(layout.lines.size(), 1), layout.line_height_pt);
    // Adds the gaps and the subtitle's share below the band and keeps the header within 30% of the
    // slide height. Two lines of 39 pt give 0.149 + 0.149 = 0.298 and pass; two lines of 40 pt
    // give 0.302 and move on to the next candidate.
    if (band + 0.07 + 0.024 + 0.055 <= 0.3) {
      chosen = candidate;
      break;
    }
  }
  // No candidate fitted, so only the width counts from here on: the shrunk title may run to more
  // than two lines.
  if (!chosen) {
    ShrunkText shrunk = shrink_font_to_width(title, 2800, 1800, TextRole::Title, kTitleBlockWidth,
                                             kTitleBlockSpacing, theme, true);
    chosen = shrunk.size;
    layout = std::move(shrunk.layout);
  }
  TitleBand band;
  // Any line count other than one gets the height of two lines, so a fallback title of three lines
  // does not push the content further down. A band of 0.11 puts the divider at 0.192 and the
  // subtitle at 0.204.
  band.band_height = title_block_band(layout.lines.size() == 1 ? 1 : 2, layout.line_height_pt);
  band.divider_top = band.band_height + 0.07 + 0.012;
  band.subtitle_top = band.divider_top + 0.012;
  band.size = *chosen;
  band.layout = std::move(layout);
  return band;
}

// All bullets share one size, set by the line that overflows most. Without bullets the loop stops
// after its first pass and the start size comes back with no texts.
FittedBullets fit_bullets(const std::vector<std::string_view>& bullets, const Rect& frame,
                          uint32_t start_size, const Theme& theme) {
  // Taking the smaller value keeps a start below 11 pt as it is instead of enlarging it.
  const uint32_t floor_size = std::min(start_size, 1100u);
  uint32_t size = start_size;
  std::vector<TextLayout> layouts;
  for (int pass = 0; pass < 4; ++pass) {
    TextLayoutStyle style = title_block_style(size, TextRole::Body, false, 1.2, theme);
    double box_pt = std::max(static_cast<double>(frame.w) / static_cast<double>(kEmuPerPoint), 1.0);
    layouts.clear();
    double ratio = 1.0;
    for (std::string_view bullet : bullets) {
      // Bullets are measured with an inset of 42 pt instead of the 14.4 pt used for plain boxes.
      layouts.push_back(layout_text(bullet, style, box_pt, 42.0));
      double limit = std::max(layouts.back().max_width_pt, 1.0);
      for (const auto& line : layouts.back().lines) ratio = std::max(ratio, line.width_pt / limit);
    }
    if (ratio <= 1.0 || size <= floor_size) break;
    // Shrinks in proportion to the overflow plus 5% to spare: 1800 with a ratio of 1.3 gives 1315.
    uint32_t next = static_cast<uint32_t>(std::floor(size * 0.95 / ratio));
    if (next >= size) break;
    // After the fourth measurement the reduced size still applies, with that measurement's breaks.
    size = std::max(next, floor_size);
  }
  FittedBullets out;
  out.size = size;
  for (const auto& layout : layouts) out.texts.push_back(join_lines(layout));
  return out;
}

// Works on a copy, so the master's frame stays intact. With a title placeholder the frame moves
// only to make room for a subtitle that has no placeholder of its own; without one, the title band
// itself is drawn inside the frame and must be cleared first.
std::optional<Rect> body_frame_for_page(const Master& master, const SlidePage& page) {
  if (!master.content_frame) return std::nullopt;
  Rect f = *master.content_frame;
  const bool has_title_placeholder = master.title_placeholder.has_value();
  const bool has_body_placeholder = master.body_placeholder.has_value();
  bool subtitle = !oxv::text::trim(page.subtitle).empty();
  int64_t d = 0;
  if (has_title_placeholder) {
    if (has_body_placeholder || !subtitle) return f;
    // The shift is at most a quarter of the frame: a height of 2000000 gives 500000, one of
    // 4000000 is capped at 514350, which clears the 377190 high subtitle box.
    d = std::min<int64_t>(f.h / 4, 514350);
  } else {
    double b = fit_title(page.title, master.theme).band_height;
    // The subtitle share comes on top of the 0.02 gap, and the whole shift stops at a third of the
    // frame so that a low frame keeps most of its height for content.
    double e = subtitle ? 0.067 : 0.0;
    d = std::min<int64_t>(f.h / 3, static_cast<int64_t>(std::trunc((b + 0.02 + e) * kSlideHeightEmu)));
  }
  f.y += d;
  f.h = title_block_at_least_one(f.h - d);
  return f;
}

// Fills row by row. Five items in at most three columns give (5 + 2) / 3 = 2 rows, and the item at
// index 4 lands in column 1, row 1 with the label "05". A maximum of 0 columns counts as 1, which
// keeps the divisions valid. Integer division leaves any remainder unused at the right and bottom
// edges.
std::vector<CardCell> card_grid_cells(std::size_t items, const Rect& frame, std::size_t max_columns) {
  std::vector<CardCell> cells;
  if (items == 0) return cells;
  std::size_t columns = std::max<std::size_t>(1, std::min(items, max_columns));
  std::size_t rows = (items + columns - 1) / columns;
  int64_t cw = frame.w / static_cast<int64_t>(columns);
  int64_t rh = frame.h / static_cast<int64_t>(rows);
  for (std::size_t i = 0; i < items; ++i) {
    int64_t column = static_cast<int64_t>(i % columns), row = static_cast<int64_t>(i / columns);
    cells.push_back({Rect{frame.x + column * cw, frame.y + row * rh, cw, rh}, fmt::format("{:02}", i + 1)});
  }
  return cells;
}

namespace {

int64_t title_block_of_height(double fraction) {
  return static_cast<int64_t>(std::trunc(fraction * static_cast<double>(kSlideHeightEmu)));
}

}  // namespace

// Ids are taken in the order the shapes are appended, which is also their stacking order on the
// slide. A template's content frame suppresses the kicker, label and divider, leaving only title
// and subtitle.
void render_title_block(std::string& out, uint32_t& next_id, const SlidePage& page, const Master& master) {
  const Theme& theme = master.theme;
  const TitleBand band = fit_title(page.title, theme);
  const std::string title_text = join_lines(band.layout);
  const std::optional<Rect>& frame = master.content_frame;
  if (!master.title_placeholder) {
    int64_t x = 670560, y = 480060, width = 10607040;
    if (frame) {
      x = std::max<int64_t>(frame->x, 670560);
      // Must follow the line above, because it uses the adjusted x. A frame from 500000 to
      // 11500000 is cut to 670560 and 11277600, a width of 10607040, the same as without a frame.
      width = std::max<int64_t>(1, std::min<int64_t>(frame->x + frame->w, 11277600) - x);
      y = frame->y;
    } else {
      out += kicker_bar(next_id++, 670560, 342900, 548640, theme.primary);
      std::string_view label =
          script_label(page, page.page_type.chinese_label(), page.page_type.english_label());
      out += text_box_with_font(next_id++, "OXVANTIS_HEADER_INTENT", Rect{1365504, 219456, 4389120, 164592},
                                label, 950, true, theme.primary, theme.body_latin, theme.body_ea,
                                TextAlign::Left);
    }
    out += text_box_with_font(next_id++, "OXVANTIS_TITLE", Rect{x, y, width, title_block_of_height(band.band_height)},
                              title_text, band.size, true, theme.title, theme.heading_latin, theme.heading_ea,
                              TextAlign::Left);
    if (!frame) {
      out += title_divider(next_id++, 670560, title_block_of_height(band.divider_top), 10607040, theme.faint);
    }
  } else {
    const Placeholder& ph = *master.title_placeholder;
    std::optional<std::string_view> type;
    if (ph.type) type = *ph.type;
    // The placeholder receives the raw title and a font scale, not the measured breaks, since its
    // box comes from the template and not from the fitted band.
    out += placeholder_text(next_id++, "OXVANTIS_TITLE", type, ph.idx, page.title, master.title_font_scale,
                            theme.heading_latin, theme.heading_ea);
  }
  if (master.body_placeholder || page.subtitle.empty()) return;
  int64_t top = 0;
  if (frame && !master.title_placeholder) {
    // The band starts at the frame's top here, so its height is added to the frame's y; the other
    // two cases use the frame top itself or a position measured from the slide top.
    top = frame->y + title_block_of_height(band.band_height + 0.012);
  } else if (frame) {
    top = frame->y;
  } else {
    top = title_block_of_height(band.subtitle_top);
  }
  out += text_box_with_font(next_id++, "OXVANTIS_SUBTITLE", Rect{670560, top, 10607040, 377190}, page.subtitle,
                            theme.subtitle_size, false, theme.subtitle, theme.body_latin, theme.body_ea,
                            TextAlign::Left);
}

std::string fitted_bullets_box(uint32_t id, const Rect& frame, const std::vector<std::string_view>& bullets,
                               uint32_t start_size, const Color& color, const Theme& theme) {
  FittedBullets fitted = fit_bullets(bullets, frame, start_size, theme);
  return bullets_box_with_font(id, "OXVANTIS_BODY", frame, fitted.texts, fitted.size, color, theme.body_latin,
                               theme.body_ea);
}

// Asks the same lookup as draw_text_icon, so width is kept free exactly when an icon will be
// drawn. The value exceeds the 454914 used for placing the icon, which leaves a gap between text
// and icon.
int64_t icon_reserve(std::string_view text, bool icons) {
  return icons && icon_slug_for_text(text) ? 503682 : 0;
}

void draw_text_icon(std::string& out, uint32_t& next_id, std::string_view text, const Rect& cell,
                    const Color& color) {
  std::optional<std::string_view> slug = icon_slug_for_text(text);
  if (!slug) return;
  // 454914 less the icon's 308610 leaves 146304 at the right, equal to the offset from the top. A
  // cell too narrow for that gets the icon at its left edge.
  int64_t x = cell.w >= 454914 ? cell.x + (cell.w - 454914) : cell.x;
  out += render_icon(*slug, next_id++, Rect{x, cell.y + 146304, 308610, 308610}, color);
}

// The size is used as given: long items wrap within their cell but are not shrunk.
void numbered_card_grid(std::string& out, uint32_t& next_id, const std::vector<std::string_view>& items,
                        const Theme& theme, const Rect& frame, std::size_t max_columns, uint32_t size,
                        bool icons) {
  const std::vector<CardCell> cells = card_grid_cells(items.size(), frame, max_columns);
  for (std::size_t i = 0; i < cells.size(); ++i) {
    const Rect& cell = cells[i].cell;
    out += decor_rect(next_id++, Rect{cell.x, cell.y, 548640, 425196}, theme.primary);
    out += text_box_with_font(next_id++, "OXVANTIS_INDEX", Rect{cell.x, cell.y, 548640, 425196}, cells[i].index,
                              1200, true, Color::from_hex("FFFFFF"), theme.heading_latin, theme.heading_ea,
                              TextAlign::Center);
    if (icons) draw_text_icon(out, next_id, items[i], cell, theme.chart_palette[i % 6]);
    // Text starts 707136 into the cell, past the badge. A cell 3000000 wide leaves 2085600 for
    // text, or 1581918 with an icon; a cell too narrow for either gets a width of 1.
    int64_t tw = title_block_at_least_one(cell.w - icon_reserve(items[i], icons) - 914400);
    TextLayout layout = measure_slide_text(items[i], size, TextRole::Body, false,
                                           static_cast<double>(tw) / static_cast<double>(kSlideWidthEmu), 1.2,
                                           theme);
    out += text_box_with_font(next_id++, "OXVANTIS_BODY",
                              Rect{cell.x + 707136, cell.y, tw, std::max<int64_t>(1, cell.h - 123443)},
                              join_lines(layout), size, false, theme.text, theme.body_latin, theme.body_ea,
                              TextAlign::Left);
  }
}

// A blank caption takes no id, so the shapes after it are numbered without a gap.
void render_caption(std::string& out, uint32_t& next_id, const SlidePage& page, const Theme& theme,
                    const Rect& frame) {
  if (oxv::text::trim(page.caption).empty()) return;
  out += text_box_with_font(next_id++, "OXVANTIS_CAPTION", frame, page.caption, 1000, false, theme.subtitle,
                            theme.body_latin, theme.body_ea, TextAlign::Left);
}

void render_footer(std::string& out, uint32_t next_id, const Master& master, uint32_t page,
                   uint32_t page_count) {
  if (master.content_frame) return;
  // Uses two ids, the given one and the next.
  out += footer(next_id, next_id + 1, 670560, 10607040, page, page_count, master.theme.faint);
}

}  // namespace pptx_gen
