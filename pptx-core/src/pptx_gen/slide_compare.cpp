// Comparison layouts (quadrants, before/after table, visual with conclusions) and process layouts
// (vertical steps, funnel, cycle, pyramid, horizontal timeline).
#include <algorithm>
#include <cmath>
#include <numbers>

#include "fmt/format.h"
#include "pptx_gen/icon.h"
#include "pptx_gen/main_visual.h"
#include "pptx_gen/slide_layouts.h"
#include "pptx_gen/title_block.h"

namespace pptx_gen::slide_layouts {

namespace {

// Every row has exactly three cells (label, before, after); the first row is the header.
bool compare_is_before_after(const SlidePage& page) {
  // A header without data rows is refused here, so compare_before_after has at least one data row
  // to divide by and may dereference table_rows.
  if (!page.table_rows || page.table_rows->size() < 2) return false;
  return std::all_of(page.table_rows->begin(), page.table_rows->end(), [](const auto& row) { return row.size() == 3; });
}

// Expects the caller to have checked compare_is_before_after and fewer than four bullets. It
// paints the header cells, then the data rows, then the column edges, and uses the band below for
// either bullets or a summary taken from the table.
void compare_before_after(std::string& out, uint32_t& next_id, const PageContext& ctx) {
  const SlidePage& page = ctx.page;
  const Theme& t = ctx.theme;
  const auto& rows = *page.table_rows;
  // The columns abut: 0.06 + 0.18 = 0.24, 0.24 + 0.31 = 0.55, and the last one ends at 0.94. A
  // changed width must be carried into the next x and into the two edge bars below. The fills are
  // references into the theme, not copies.
  const struct {
    double x, w;
    const Color& fill;
  } columns[] = {{0.06, 0.18, t.faint}, {0.24, 0.31, t.negative}, {0.55, 0.39, t.positive}};
  for (std::size_t j = 0; j < 3; ++j) {
    out += decor_rect(next_id++, ctx.remap(Rect{of_w(columns[j].x), 2057400, of_w(columns[j].w), 514350}), columns[j].fill);
    out += text_in(t, next_id++, "OXVANTIS_LABEL",
                   ctx.remap(Rect{of_w(columns[j].x + 0.012), 2139696, of_w(columns[j].w - 0.024), 390905}), rows[0][j],
                   1600, true, j == 0 ? t.title : white(), true);
  }
  const std::size_t data_rows = rows.size() - 1;
  // The data rows always share 0.33 of the height, however many there are. Three rows give a pitch
  // of 0.11 and cells of 0.096; from six rows on, the 0.045 floor sets the cell height instead.
  const double r = 0.33 / static_cast<double>(data_rows);
  const int64_t cell_h = of_h(std::max(r - 0.014, 0.045));
  for (std::size_t k = 0; k < data_rows; ++k) {
    const double top = 0.395 + static_cast<double>(k) * r;
    for (std::size_t j = 0; j < 3; ++j) {
      const double d = j == 0 ? 0.012 : 0.02;
      const Rect cell = ctx.remap(Rect{of_w(columns[j].x + d), of_h(top + 0.01), of_w(columns[j].w - d - 0.012), cell_h});
      // Row 0 is the header already drawn, so data row k is found at k + 1.
      const std::string_view text = rows[k + 1][j];
      if (j == 0) {
        out += text_in(t, next_id++, "OXVANTIS_LABEL", cell, text, 1600, true, t.text, true);
      } else {
        out += text_in(t, next_id++, "OXVANTIS_BODY", cell, text, 1600, j == 2, j == 2 ? t.positive : t.text, false);
      }
    }
    out += decor_rect(next_id++, ctx.remap(Rect{731520, of_h(top + r - 0.004), 10728960, 13716}), t.faint);
  }
  // These bars mark the left edges of the before and after columns. Their fixed top and height
  // equal 0.395 and 0.33 of the slide height, the same band the rows fill, so they need no row
  // count; a change to either row constant has to be repeated here.
  out += decor_rect(next_id++, ctx.remap(Rect{of_w(0.24), 2708910, 73152, 2263140}), t.negative);
  out += decor_rect(next_id++, ctx.remap(Rect{of_w(0.55), 2708910, 73152, 2263140}), t.positive);
  const Rect u = ctx.remap(Rect{731520, 5177790, 10728960, 651510});
  // Leaving here when there are no bullets also keeps the division by m below from dividing by
  // zero.
  if (page.bullets.empty()) {
    comparison_summary_strip(out, next_id, page_table_rows(page), t, u);
    return;
  }
  // u has already been through ctx.remap, so everything from here on is offset from u directly.
  // Remapping these rectangles again would apply the page's mapping twice.
  out += decor_rect(next_id++, Rect{u.x, u.y, u.w, 41148}, t.primary);
  const auto m = static_cast<int64_t>(page.bullets.size());
  const int64_t cw = u.w / m;
  const Color* badge[] = {&t.primary, &t.secondary, &t.highlight};
  for (int64_t i = 0; i < m; ++i) {
    const int64_t x = u.x + i * cw;
    const Rect mark{x, u.y + 164592, 463296, 356616};
    out += decor_rect(next_id++, mark, *badge[i % 3]);
    out += text_in(t, next_id++, "OXVANTIS_INDEX", mark, fmt::format("{}", i + 1), 1200, true, white(), true,
                   TextAlign::Center);
    // The text starts 609600 into its column to clear the badge, and is 755904 narrower than the
    // column, which leaves 146304 before the next one. With three bullets and an unchanged strip,
    // cw is 3576320 and the text width 2820416. The lower bound of 1 keeps the extents positive if
    // the remapped strip is very small.
    out += text_in(t, next_id++, "OXVANTIS_BODY",
                   Rect{x + 609600, u.y + 123443, std::max<int64_t>(1, cw - 755904), std::max<int64_t>(1, u.h - 137160)},
                   page.bullets[static_cast<std::size_t>(i)], 1600, true, t.text, false);
  }
}

// Draws two crossing rules and then one card per bullet for the first four bullets; later bullets
// are not drawn. Fewer than four simply leave the last quadrants empty.
void compare_quadrants(std::string& out, uint32_t& next_id, const PageContext& ctx) {
  const Theme& t = ctx.theme;
  const Color rule = Color::from_hex("94A3B8");
  out += decor_rect(next_id++, ctx.remap(Rect{1219200, 3963923, 9753600, 27432}), rule);
  out += decor_rect(next_id++, ctx.remap(Rect{6071616, 2057400, 48768, 3840480}), rule);
  // Top-left corners in reading order: upper left, upper right, lower left, lower right. Bullet
  // order therefore decides the quadrant.
  constexpr std::pair<double, double> kCells[] = {{0.11, 0.31}, {0.52, 0.31}, {0.11, 0.605}, {0.52, 0.605}};
  const uint32_t s = std::min<uint32_t>(t.body_size, 1500);
  for (std::size_t i = 0; i < std::min<std::size_t>(ctx.page.bullets.size(), 4); ++i) {
    const auto [fx, fy] = kCells[i];
    const std::string_view bullet = ctx.page.bullets[i];
    const Color& color = t.chart_palette[i % 6];
    out += decor_card(next_id++, ctx.remap(Rect{of_w(fx), of_h(fy), 4511040, 1714500}), t.faint);
    out += decor_shape_gradient(next_id++, ctx.remap(Rect{of_w(fx), of_h(fy), 243840, 1714500}), "rect", color,
                                color.darken(0.35));
    // The card is 0.37 of the slide wide, so fx + 0.37 is its right edge. Subtracting 523494, the
    // icon width 377190 plus a margin of 146304, gives the same margin at the right as at the top.
    // An id is used up only when the text matches an icon.
    if (auto slug = icon_slug_for_text(bullet))
      out += render_icon(*slug, next_id++, ctx.remap(Rect{of_w(fx + 0.37) - 523494, of_h(fy) + 146304, 377190, 377190}),
                         color);
    // Lines are broken for a width of 0.31 while the frame is 0.315 wide, so the chosen breaks
    // have a little slack. The bold flag and size must match those given to text_in, or the breaks
    // would be measured for different glyphs.
    const TextLayout layout = measure_slide_text(bullet, s, TextRole::Body, true, 0.31, 1.15, t);
    out += text_in(t, next_id++, "OXVANTIS_BODY", ctx.remap(Rect{of_w(fx + 0.035), of_h(fy + 0.015), 3840480, 1508760}),
                   join_lines(layout), s, true, t.title, false);
  }
}

// Places the main visual and its caption, then a heading with the conclusions beside or below it.
// Benchmark puts a full-width visual above the text, DataConclusion puts the visual on the right,
// and any other variant, including a before/after page whose table did not qualify, puts it on the
// left.
void compare_with_visual(std::string& out, uint32_t& next_id, const PageContext& ctx) {
  const SlidePage& page = ctx.page;
  const Theme& t = ctx.theme;
  const bool benchmark = page.layout_variant == LayoutVariant::Benchmark;
  const bool conclusion = page.layout_variant == LayoutVariant::DataConclusion;
  // v stays unmapped because the caption reuses its x and width with a different y; each rectangle
  // is then remapped once, at its own call.
  const Rect v = benchmark    ? Rect{731520, 1988819, 10728960, 2468880}
                 : conclusion ? Rect{6096000, 1988819, 5364480, 3360420}
                              : Rect{731520, 1988819, 6705600, 3360420};
  render_main_visual(out, next_id, page, t, ctx.remap(v));
  render_caption(out, next_id, page, t, ctx.remap(Rect{v.x, 5486400, v.w, 411480}));
  // The text column takes the side the visual leaves free. In the default arrangement the visual
  // ends at 7437120 and the text starts at 8046720.
  const int64_t cx = benchmark || conclusion ? 731520 : 8046720;
  const double c = benchmark ? 0.70 : 0.29;
  const int64_t cw = benchmark ? 10728960 : conclusion ? 4632960 : 3291840;
  out += text_in(t, next_id++, "OXVANTIS_DECOR", ctx.remap(Rect{cx, of_h(c), cw, 274320}), "对比结论", 1000, true,
                 t.title, false);
  const Rect box = ctx.remap(Rect{cx, of_h(c + 0.06), cw, benchmark ? 822960 : 2606040});
  const uint32_t size = std::min<uint32_t>(t.body_size, 1550);
  // Bullets take precedence over the lead text. With no bullets and a template in use, only the
  // heading is drawn.
  if (!page.bullets.empty()) {
    out += fitted_bullets_box(next_id++, box, page.bullets, size, t.text, t);
  } else if (!page.template_in_use) {
    if (auto lead = lead_text(page)) out += text_in(t, next_id++, "OXVANTIS_BODY", box, *lead, size, false, t.text, false);
  }
}

// Stacks the bullets as numbered rows at an equal pitch. It divides by the bullet count, so it
// relies on layout_process having turned away empty pages.
void process_vertical(std::string& out, uint32_t& next_id, const PageContext& ctx) {
  const Theme& t = ctx.theme;
  const std::size_t n = ctx.page.bullets.size();
  const double p = 0.47 / static_cast<double>(n);
  // The cap of 0.065 holds for up to four steps; with five the pitch is 0.094 and the marker takes
  // 0.68 of it, about 0.064.
  const int64_t mh = of_h(std::min(0.68 * p, 0.065));
  const uint32_t s = std::min<uint32_t>(t.body_size, 1700);
  for (std::size_t i = 0; i < n; ++i) {
    const int64_t y = of_h(static_cast<double>(i) * p + 0.31);
    const Color& color = t.chart_palette[i % 6];
    const Rect marker = ctx.remap(Rect{975360, y, 670560, mh});
    out += decor_rect(next_id++, marker, color);
    out += text_in(t, next_id++, "OXVANTIS_INDEX", marker, fmt::format("{}", i + 1), 1400, true, white(), true,
                   TextAlign::Center);
    const Rect frame = ctx.remap(Rect{2072640, y, 8534400, of_h(p * 0.76)});
    // The width comes from the remapped frame, so the line breaks follow the space the text really
    // gets after remapping. The first step is bold, in the measurement as well as in the output.
    const TextLayout layout = measure_slide_text(ctx.page.bullets[i], s, TextRole::Body, i == 0,
                                                 static_cast<double>(frame.w) / kSlideWidthEmu, 1.2, t);
    if (ctx.icons()) draw_text_icon(out, next_id, ctx.page.bullets[i], frame, color);
    out += text_in(t, next_id++, "OXVANTIS_BODY", frame, join_lines(layout), s, i == 0, t.text, false);
  }
}

// Shares one loop between two shapes of centred bars: the funnel starts wide and narrows
// downwards, the pyramid starts narrow and widens. The pyramid draws at most six bullets, the
// funnel all of them, and n must not be zero.
void process_bars(std::string& out, uint32_t& next_id, const PageContext& ctx, bool pyramid) {
  const Theme& t = ctx.theme;
  const std::size_t n = pyramid ? std::min<std::size_t>(ctx.page.bullets.size(), 6) : ctx.page.bullets.size();
  const double p = (pyramid ? 0.55 : 0.32) / static_cast<double>(n);
  const int64_t bar_h = pyramid ? of_h(std::max(0.82 * p, 0.05)) : of_h(std::min(0.7 * p, 0.08));
  const uint32_t s = std::min<uint32_t>(t.body_size, 1500);
  for (std::size_t i = 0; i < n; ++i) {
    const double fi = static_cast<double>(i);
    // Funnel widths run 0.64, 0.57, 0.50 and so on, until the floor of 0.18 takes over at the
    // eighth bar.
    double b = std::max((1.0 - 0.11 * fi) * 0.64, 0.18);
    // Three pyramid bars get 0.26, 0.53 and 0.80. A single bar is handled apart because n - 1
    // would be zero.
    if (pyramid) b = ctx.page.bullets.size() == 1 ? 0.8 : fi * 0.54 / static_cast<double>(n - 1) + 0.26;
    const Rect bar = ctx.remap(Rect{of_w(0.5 - b / 2), of_h(fi * p + (pyramid ? 0.31 : 0.34)), of_w(b), bar_h});
    out += decor_rect(next_id++, bar, t.chart_palette[i % 6]);
    if (ctx.icons()) draw_text_icon(out, next_id, ctx.page.bullets[i], bar, white());
    const TextLayout layout = measure_slide_text(ctx.page.bullets[i], s, TextRole::Body, i == 0, b - 0.03, 1.15, t);
    out += text_in(t, next_id++, "OXVANTIS_BODY", bar, join_lines(layout), s, i == 0, white(), true,
                   pyramid ? TextAlign::Center : TextAlign::Left);
  }
}

// Spaces numbered nodes evenly on an ellipse that matches the ring drawn first: the centre is the
// ring's centre and the radii 2316480 and 1097280 are half its width and height. Moving or
// resizing the ring means changing these numbers too.
void process_cycle(std::string& out, uint32_t& next_id, const PageContext& ctx) {
  const Theme& t = ctx.theme;
  out += decor_ring(next_id++, ctx.remap(Rect{3779520, 2743200, 4632960, 2194560}), t.faint);
  const std::size_t n = ctx.page.bullets.size();
  // There are at least three slots, so two bullets sit at the top and the lower right with the
  // third slot left open. Above six bullets the count stays at six and the rest are not drawn.
  const std::size_t k = std::min<std::size_t>(std::max<std::size_t>(n, 3), 6);
  const uint32_t s = std::min<uint32_t>(t.body_size, 1200);
  for (std::size_t i = 0; i < std::min(n, k); ++i) {
    // Subtracting a quarter turn puts the first node at the top. Since y grows downwards, the
    // order is clockwise: with k = 4 it is top, right, bottom, left.
    const double theta = 2.0 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(k) - std::numbers::pi / 2.0;
    const double cx = 6096000.0 + 2316480.0 * std::cos(theta);
    const double cy = 3840480.0 + 1097280.0 * std::sin(theta);
    const Color& color = t.chart_palette[i % 6];
    const Rect node = ctx.remap(Rect{static_cast<int64_t>(cx - 377190), static_cast<int64_t>(cy - 377190), 754380, 754380});
    out += decor_shape_gradient(next_id++, node, "ellipse", color, color.darken(0.3));
    out += text_in(t, next_id++, "OXVANTIS_INDEX", node, fmt::format("{}", i + 1), 1400, true, white(), true,
                   TextAlign::Center);
    // The label's centre is pushed outwards from its node along the same angle; 1097280 and 240030
    // are half the frame's size and turn that centre into a corner.
    const Rect frame = ctx.remap(Rect{static_cast<int64_t>(cx + 621030 * std::cos(theta) - 1097280),
                                      static_cast<int64_t>(cy + 480060 * std::sin(theta) - 240030), 2194560, 480060});
    if (ctx.icons()) draw_text_icon(out, next_id, ctx.page.bullets[i], frame, color);
    const TextLayout layout = measure_slide_text(ctx.page.bullets[i], s, TextRole::Body, false, 0.18, 1.1, t);
    out += text_in(t, next_id++, "OXVANTIS_BODY", frame, join_lines(layout), s, false, t.text, false, TextAlign::Center);
  }
}

// Gives each bullet an equal slot along a horizontal rail, with its marker in the middle of the
// slot. It serves both the plain horizontal steps and the milestone variant, which lowers the rail
// to make room for text above it.
void process_timeline(std::string& out, uint32_t& next_id, const PageContext& ctx) {
  const Theme& t = ctx.theme;
  const bool milestone = ctx.page.layout_variant == LayoutVariant::MilestoneTimeline;
  const std::size_t n = ctx.page.bullets.size();
  const double ry = milestone ? 0.55 : 0.43;
  const double q = 0.86 / static_cast<double>(n);
  // The rail runs from the centre of the first slot to the centre of the last. Four bullets give q
  // = 0.215 and a rail from 0.1775 to 0.8225; a single bullet gives a rail of no length.
  out += decor_rect(next_id++, ctx.remap(Rect{of_w(q / 2 + 0.07), of_h(ry), of_w(std::max(0.86 - q, 0.0)), 27432}), t.faint);
  const uint32_t start = std::min<uint32_t>(t.body_size, n < 6 ? 1500 : 1300);
  for (std::size_t i = 0; i < n; ++i) {
    const double fi = static_cast<double>(i);
    const Color& color = t.chart_palette[i % 6];
    const Rect marker = ctx.remap(Rect{of_w((fi + 0.5) * q + 0.07 - 0.025), of_h(ry - 0.04), 609600, 548640});
    out += decor_rect(next_id++, marker, color);
    out += text_in(t, next_id++, "OXVANTIS_INDEX", marker, fmt::format("{}", i + 1), 1500, true, white(), true,
                   TextAlign::Center);
    const int64_t width = of_w(std::max(q - 0.016, 0.04));
    // Milestone texts alternate, with the first, third and so on above the rail and the others
    // below, so neighbours do not compete for the same line. Plain steps all sit below.
    const int64_t y = milestone && i % 2 == 0 ? 2194560 : of_h(ry + 0.11);
    const Rect frame = ctx.remap(Rect{of_w(fi * q + 0.07 + 0.008), y, width, milestone ? 960120 : 1714500});
    // The size found here belongs to the line breaks in the same result, so both are passed on
    // together. Six or more bullets begin the search from a smaller size.
    const ShrunkText fitted = shrink_font_to_width(ctx.page.bullets[i], start, 1050, TextRole::Body,
                                                   static_cast<double>(frame.w) / kSlideWidthEmu, 1.2, t, false);
    if (ctx.icons()) draw_text_icon(out, next_id, ctx.page.bullets[i], frame, color);
    out += text_in(t, next_id++, "OXVANTIS_BODY", frame, join_lines(fitted.layout), fitted.size, false, t.text, false,
                   TextAlign::Center);
  }
}

}  // namespace

void layout_comparison(std::string& out, uint32_t& next_id, const PageContext& ctx) {
  const SlidePage& page = ctx.page;
  render_title_block(out, next_id, page, ctx.master);
  // A page without a variant is treated as BeforeAfter. That arrangement also needs the
  // three-column table and at most three bullets; failing that, the page falls through to its
  // visual and finally to a grid of cards.
  const LayoutVariant arrangement = variant_or(page, LayoutVariant::BeforeAfter);
  if (arrangement == LayoutVariant::MatrixQuadrant) {
    compare_quadrants(out, next_id, ctx);
  } else if (arrangement == LayoutVariant::BeforeAfter && compare_is_before_after(page) && page.bullets.size() < 4) {
    compare_before_after(out, next_id, ctx);
  } else if (page_has_visual(page)) {
    compare_with_visual(out, next_id, ctx);
  } else {
    numbered_card_grid(out, next_id, page.bullets, ctx.theme, ctx.remap(Rect{731520, 2125980, 10607040, 3429000}), 2,
                       std::min<uint32_t>(ctx.theme.body_size, 1700), ctx.icons());
  }
  render_footer(out, next_id, ctx.master, ctx.number, ctx.count);
}

void layout_process(std::string& out, uint32_t& next_id, const PageContext& ctx) {
  const SlidePage& page = ctx.page;
  // This check must come before the title is written: layout_content then starts with nothing
  // drawn, and the helpers below can divide by the bullet count.
  if (page.bullets.empty()) {
    layout_content(out, next_id, ctx);
    return;
  }
  render_title_block(out, next_id, page, ctx.master);
  switch (variant_or(page, LayoutVariant::StepsHorizontal)) {
    case LayoutVariant::StepsVertical: process_vertical(out, next_id, ctx); break;
    case LayoutVariant::Funnel: process_bars(out, next_id, ctx, false); break;
    case LayoutVariant::Pyramid: process_bars(out, next_id, ctx, true); break;
    case LayoutVariant::Cycle: process_cycle(out, next_id, ctx); break;
    // MilestoneTimeline has no case of its own, because process_timeline reads the variant from
    // the page itself.
    default: process_timeline(out, next_id, ctx); break;
  }
  render_footer(out, next_id, ctx.master, ctx.number, ctx.count);
}

}  // namespace pptx_gen::slide_layouts
