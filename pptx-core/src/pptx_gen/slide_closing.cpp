// Closing layouts: a large title, the next steps and optionally a visual, in the "cta-full-color",
// "cta-product" and "cta-action" arrangements. No title block and no footer; frames are not remapped.
#include <algorithm>

#include "common/text.h"
#include "fmt/format.h"
#include "pptx_gen/main_visual.h"
#include "pptx_gen/slide_layouts.h"
#include "pptx_gen/title_block.h"

namespace pptx_gen::slide_layouts {

namespace {

// Title height as a fraction of the slide, counting one to four lines, with a minimum of 0.15. Two
// lines of 36 points give 72 / 540 + 0.005 = 0.138 and are raised to 0.15; four give 0.272.
double closing_band(const TextLayout& layout) {
  const auto lines = std::min<std::size_t>(std::max<std::size_t>(layout.lines.size(), 1), 4);
  return std::max(static_cast<double>(lines) * layout.line_height_pt / 540.0 + 0.005, 0.15);
}

// Numbered cards in a grid, set at the largest tried size at which all items fit their rows. Size
// matters more than column count: every allowed column count is tried, fewest first, before the
// size drops.
void closing_action_cards(std::string& out, uint32_t& next_id, const PageContext& ctx, const Rect& a) {
  const Theme& t = ctx.theme;
  const auto& items = ctx.page.bullets;
  const std::size_t n = items.size();
  const std::size_t most = a.w < 8534400 ? 2 : 3;
  // With no items the list holds just 0, which is erased below, and the function returns before
  // dividing by a row count of 0. Five items with a limit of three give 1, 2, 3.
  std::vector<std::size_t> candidates = {std::min<std::size_t>(n, 1)};
  for (std::size_t c = 1; c <= std::min(n, most); ++c)
    if (std::find(candidates.begin(), candidates.end(), c) == candidates.end()) candidates.push_back(c);
  std::erase(candidates, 0);
  if (candidates.empty()) return;

  struct Choice {
    std::size_t columns = 1;
    uint32_t size = 0;
    std::vector<TextLayout> layouts;
  };
  auto measure = [&](std::size_t columns, uint32_t size, bool& fits) {
    Choice choice{columns, size, {}};
    const int64_t cw = a.w / static_cast<int64_t>(columns);
    const auto rows = static_cast<int64_t>((n + columns - 1) / columns);
    const int64_t rh = a.h / rows;
    // Room for text in one row, in points. A row of 857250 EMU less 82296 is 774954, or 61.0
    // points, and taking off 7.2 leaves 53.8: two lines of 24 points fit, three do not.
    const double limit = std::max(1.0, static_cast<double>(std::max<int64_t>(1, rh - 82296)) / kEmuPerPoint - 7.2);
    fits = true;
    for (std::string_view item : items) {
      // Measuring goes on after an item fails to fit, so there is one layout per item, as the
      // drawing loop needs.
      choice.layouts.push_back(measure_box_text(item, std::max<int64_t>(1, cw - 914400), size, TextRole::Body, t));
      const TextLayout& l = choice.layouts.back();
      if (static_cast<double>(std::max<std::size_t>(l.lines.size(), 1)) * l.line_height_pt > limit) fits = false;
    }
    return choice;
  };
  const uint32_t top = std::min<uint32_t>(t.body_size, 1700), bottom = std::min<uint32_t>(t.body_size, 1200);
  std::optional<Choice> chosen;
  // Drops one point at a time and stops before passing bottom, which also keeps the unsigned size
  // from wrapping. A body size of 1650 tries 1650, 1550 and so on down to 1250; a body size of
  // 1100 makes top and bottom equal and gets one pass.
  for (uint32_t size = top;; size -= 100) {
    for (std::size_t columns : candidates) {
      bool fits = false;
      Choice choice = measure(columns, size, fits);
      if (fits) {
        chosen = std::move(choice);
        break;
      }
    }
    if (chosen || size < bottom + 100) break;
  }
  // Nothing fitted, so the cards are drawn in one column at the last size tried above, even if the
  // text is taller than its row. The inner loop repeats the same steps to reach that size.
  if (!chosen) {
    bool fits = false;
    uint32_t smallest = top;
    while (smallest >= bottom + 100) smallest -= 100;
    chosen = measure(candidates.front(), smallest, fits);
  }
  const int64_t cw = a.w / static_cast<int64_t>(chosen->columns);
  const int64_t rh = a.h / static_cast<int64_t>((n + chosen->columns - 1) / chosen->columns);
  for (std::size_t i = 0; i < n; ++i) {
    const int64_t x = a.x + static_cast<int64_t>(i % chosen->columns) * cw;
    const int64_t y = a.y + static_cast<int64_t>(i / chosen->columns) * rh;
    const Rect badge{x, y, 548640, std::min<int64_t>(std::max<int64_t>(1, rh - 82296), 425196)};
    out += decor_rect(next_id++, badge, t.primary);
    out += text_in(t, next_id++, "OXVANTIS_INDEX", badge, fmt::format("{:02}", i + 1), 1200, true, white(), true,
                   TextAlign::Center);
    if (ctx.icons()) draw_text_icon(out, next_id, items[i], Rect{x, y, cw, rh}, t.chart_palette[i % 6]);
    out += text_in(t, next_id++, "OXVANTIS_BODY",
                   Rect{x + 707136, y, std::max<int64_t>(1, cw - icon_reserve(items[i], ctx.icons()) - 914400),
                        std::max<int64_t>(1, rh - 82296)},
                   join_lines(chosen->layouts[i]), chosen->size, false, t.text, false);
  }
}

// Needs at least one bullet, since the item height is divided by their count; layout_closing
// checks this. a_frac is the top of the list and g the top of the content frame, both as fractions
// of the slide height, and the label stays at or below g.
void closing_action_list(std::string& out, uint32_t& next_id, const PageContext& ctx, const Rect& a, double a_frac,
                         double g) {
  const Theme& t = ctx.theme;
  const auto& items = ctx.page.bullets;
  out += text_in(t, next_id++, "OXVANTIS_ACTION_LABEL", Rect{1097280, of_h(std::max(a_frac - 0.055, g)), a.w, 240030},
                 script_label(ctx.page, "行动入口", "START HERE"), 1100, true, t.primary, false);
  // Drawn before the coloured segments, so the faint rail shows only in the gaps between items.
  out += decor_rect(next_id++, Rect{a.x, a.y, 73152, a.h}, t.faint);
  const auto n = static_cast<int64_t>(items.size());
  // There are n - 1 gaps of 123443. A list 2811780 high with three items gives each (2811780 -
  // 246886) / 3 = 854964 EMU.
  const int64_t ih = std::max<int64_t>(1, (a.h - n * 123443 + 123443) / n);
  const Color* cycle[] = {&t.primary, &t.secondary, &t.highlight};
  const int64_t text_w = a.w - 1280160;
  for (int64_t i = 0; i < n; ++i) {
    const int64_t y = a.y + i * (ih + 123443);
    const Color& color = *cycle[i % 3];
    out += decor_rect(next_id++, Rect{a.x, y, 73152, ih}, color);
    if (i + 1 < n) out += decor_rect(next_id++, Rect{a.x + 853440, y + ih - 27432, a.w - 853440, 13716}, t.faint);
    out += text_in(t, next_id++, "OXVANTIS_INDEX", Rect{a.x + 304800, y + 137160, 548640, 342900},
                   fmt::format("{:02}", i + 1), 1250, true, color, true);
    const std::string_view item = items[static_cast<std::size_t>(i)];
    const double width = static_cast<double>(text_w) / kSlideWidthEmu;
    // The label box ends 109728 + 274320 = 384048 below the item's top, so the text under it
    // starts at 397764. An item that does not split gets one box in a larger size.
    if (auto split = split_label(item)) {
      out += text_in(t, next_id++, "OXVANTIS_LABEL", Rect{a.x + 1036320, y + 109728, text_w, 274320}, split->first, 1500,
                     true, t.title, true);
      const TextLayout layout = measure_slide_text(split->second, 1250, TextRole::Body, false, width, 1.15, t);
      out += text_in(t, next_id++, "OXVANTIS_BODY",
                     Rect{a.x + 1036320, y + 397764, text_w, std::max<int64_t>(1, ih - 480060)}, join_lines(layout),
                     1250, false, t.subtitle, false);
    } else {
      const TextLayout layout = measure_slide_text(item, 1450, TextRole::Body, false, width, 1.2, t);
      out += text_in(t, next_id++, "OXVANTIS_BODY",
                     Rect{a.x + 1036320, y + 150876, text_w, std::max<int64_t>(1, ih - 240030)}, join_lines(layout),
                     1450, false, t.text, false);
    }
  }
}

}  // namespace

void layout_closing(std::string& out, uint32_t& next_id, const PageContext& ctx) {
  const SlidePage& page = ctx.page;
  const Theme& t = ctx.theme;
  // Any variant other than the two tested below is arranged as full colour. The colours are not
  // switched here: working_theme does that from the page's own variant, so a page without one
  // keeps the theme's colours.
  LayoutVariant arrangement = variant_or(page, LayoutVariant::CtaFullColor);
  if (arrangement != LayoutVariant::CtaProduct && arrangement != LayoutVariant::CtaAction)
    arrangement = LayoutVariant::CtaFullColor;
  const bool action = arrangement == LayoutVariant::CtaAction;
  const std::optional<Rect>& frame = ctx.master.content_frame;
  // Top of the content frame as a fraction of the slide height. It pushes the blocks below the
  // title down where needed; 0 leaves their own positions in force.
  const double g = frame ? static_cast<double>(frame->y) / kSlideHeightEmu : 0.0;
  const bool visual = page_has_visual(page);

  if (!frame) {
    out += decor_rect(next_id++, Rect{0, 0, kSlideWidthEmu, 82296}, t.primary);
  } else if (arrangement == LayoutVariant::CtaFullColor) {
    const Color candidates[] = {t.secondary, t.chart_palette[3], Color::from_hex("005BAC"), Color::from_hex("17324D")};
    // Finds the fill with the highest contrast to white. A tie goes to the later candidate because
    // the comparison is >=.
    const Color* best = &candidates[0];
    for (const Color& c : candidates)
      if (Theme::contrast_ratio(c, white()) >= Theme::contrast_ratio(*best, white())) best = &c;
    out += decor_rect(next_id++, Rect{853440, of_h(std::max(g, 0.13)), 5852160, 2125980}, *best);
  }

  const double title_width = action ? 0.48 : visual ? 0.43 : 0.80;
  uint32_t size = 2400;
  for (uint32_t candidate : {std::max<uint32_t>(t.title_size, 3400), 3200u, 3000u, 2800u, 2600u, 2400u}) {
    const TextLayout layout = measure_slide_text(page.title, candidate, TextRole::Title, true, title_width, 1.16, t);
    // The title top 0.15, a gap of 0.015 and a subtitle of 0.08 leave the title a band of at most
    // 0.185. Two lines of 40 points take 0.153 and fit; three take 0.227 and do not. If no
    // candidate fits, 2400 stays.
    if (closing_band(layout) + 0.15 + 0.015 + 0.08 <= 0.43) {
      size = candidate;
      break;
    }
  }
  const TextLayout title = measure_slide_text(page.title, size, TextRole::Title, true, title_width, 1.16, t);
  const double band = closing_band(title);
  if (ctx.master.title_placeholder) {
    const Placeholder& ph = *ctx.master.title_placeholder;
    std::optional<std::string_view> type;
    if (ph.type) type = *ph.type;
    out += placeholder_text(next_id++, "OXVANTIS_TITLE", type, ph.idx, page.title, ctx.master.title_font_scale, t.heading_latin,
                            t.heading_ea);
  } else {
    out += text_in(t, next_id++, "OXVANTIS_TITLE", Rect{1097280, 1028700, of_w(title_width), of_h(band)},
                   join_lines(title), size, true, t.title, true);
  }

  // Running position below the title, moved down by the subtitle. After that only the action cards
  // beside a visual read it; the other blocks take their tops from constants and g.
  double y = std::max(band + 0.15 + 0.015, g);
  if (!page.subtitle.empty()) {
    const int64_t sw = !action && !visual ? of_w(0.80) : 5608320;
    if (action) {
      uint32_t sub = t.subtitle_size;
      const uint32_t minimum = std::min<uint32_t>(sub, 1400);
      auto height_of = [&](const TextLayout& l) {
        return std::max((static_cast<double>(std::max<std::size_t>(l.lines.size(), 1)) * l.line_height_pt + 7.2) / 540.0,
                        0.055);
      };
      TextLayout layout = measure_box_text(page.subtitle, sw, sub, TextRole::Subtitle, t);
      double h = height_of(layout);
      // Shrinks the subtitle until it is at most 0.16 high or reaches 14 points. The last step is
      // clamped, so 1850 goes to 1750 and on to 1450, then 1400. A size that starts at or below
      // 1400 is kept.
      while (h > 0.16 && sub > minimum) {
        sub = std::max<uint32_t>(sub - std::min<uint32_t>(sub, 100), minimum);
        layout = measure_box_text(page.subtitle, sw, sub, TextRole::Subtitle, t);
        h = height_of(layout);
      }
      out += text_in(t, next_id++, "OXVANTIS_SUBTITLE", Rect{1097280, of_h(y), sw, of_h(h)}, join_lines(layout), sub,
                     false, t.subtitle, false);
      y += h;
    } else {
      out += text_in(t, next_id++, "OXVANTIS_SUBTITLE", Rect{1097280, of_h(y), sw, of_h(0.08)}, page.subtitle,
                     t.subtitle_size, false, t.subtitle, false);
      y += 0.08;
    }
  }

  if (!action && visual) {
    const double v = std::max(g, 0.1);
    render_main_visual(out, next_id, page, t, Rect{7071359, of_h(v), 4267200, of_h(std::max(0.75 - v, 0.3))});
    render_caption(out, next_id, page, t, Rect{7071359, 5349240, 4267200, 480060});
  }

  if (!page.bullets.empty()) {
    if (action && !visual) {
      // Keep this in step with v in the last branch of the function: the heading stands at v, its
      // underline at v + 0.075, and the cards follow at v + 0.1.
      const double a = std::max(g, 0.24) + 0.1;
      closing_action_cards(out, next_id, ctx, Rect{7315200, of_h(a), 4389120, of_h(std::max(0.84 - a, 0.24))});
    } else if (action) {
      // The visual takes the right side, so the cards go on the left, at least 0.025 below the
      // subtitle however tall it became.
      const double a = std::max(std::max(g, 0.43), y + 0.025);
      closing_action_cards(out, next_id, ctx, Rect{1097280, of_h(a), 5120640, of_h(std::max(0.86 - a, 0.22))});
    } else if (arrangement == LayoutVariant::CtaProduct && visual) {
      const double a = std::max(g, 0.45);
      closing_action_list(out, next_id, ctx, Rect{1097280, of_h(a), 5120640, of_h(std::max(0.86 - a, 0.22))}, a, g);
    } else {
      const double a = std::max(g, 0.45);
      numbered_card_grid(out, next_id, page.bullets, t, Rect{1097280, of_h(a), 9997440, of_h(std::max(0.86 - a, 0.22))},
                         2, std::min<uint32_t>(t.body_size, 1700), ctx.icons());
    }
  }

  if (!action) return;
  if (visual) {
    const double v = std::max(g, 0.16);
    const bool data = page.chart_rel_id || (page.table_rows && !page.table_rows->empty());
    render_main_visual(out, next_id, page, t, Rect{7071359, of_h(v), 4145280, data ? 2743200 : 3634740}, false);
    // A chart or table is 0.40 high and the strip starts 0.425 below its top, clear of it. A
    // picture is 0.53 high and the strip covers its bottom 0.10, so the strip has to be drawn
    // after the visual.
    const double d = data ? 0.425 : 0.43;
    out += decor_rect(next_id++, Rect{7071359, of_h(v + d), 4145280, data ? 582930 : 685800}, t.secondary);
    out += text_in(t, next_id++, "OXVANTIS_DECOR", Rect{7315200, of_h(v + d + 0.012), 3169920, 411480},
                   script_label(page, "下一步", "NEXT"), 2400, true, white(), true, TextAlign::Center);
  } else {
    const double v = std::max(g, 0.24);
    out += decor_rect(next_id++, Rect{7071359, of_h(v), 146304, 3566160}, t.highlight);
    out += text_in(t, next_id++, "OXVANTIS_ACTION_LABEL", Rect{7559040, of_h(v), 3901440, 377190},
                   script_label(page, "行动清单", "ACTION PLAN"), 1400, true, t.primary, true);
    out += decor_rect(next_id++, Rect{7315200, of_h(v + 0.075), 1097280, 41148}, t.secondary);
  }
}

}  // namespace pptx_gen::slide_layouts
