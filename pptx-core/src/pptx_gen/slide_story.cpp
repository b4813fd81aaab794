// Key-message, visual-story and data-report layouts: one message with its supporting material.
#include <algorithm>

#include "common/text.h"
#include "fmt/format.h"
#include "pptx_gen/main_visual.h"
#include "pptx_gen/slide_layouts.h"
#include "pptx_gen/title_block.h"

namespace pptx_gen::slide_layouts {

namespace {

// Hands back a reference into the theme, so the theme must outlive the result. The index wraps:
// card 3 gets `secondary` again, like card 0.
const Color& story_cycle3(const Theme& t, std::size_t i) {
  const Color* cycle[] = {&t.secondary, &t.highlight, &t.primary};
  return *cycle[i % 3];
}

const Color& story_cycle4(const Theme& t, std::size_t i) {
  const Color* cycle[] = {&t.primary, &t.secondary, &t.highlight, &t.positive};
  return *cycle[i % 4];
}

// Finds ASCII digits only. The bytes of a multi-byte UTF-8 character lie outside '0' to '9', so
// Chinese numerals and full-width digits do not count.
bool story_has_digit(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Puts the first statement in a large panel and the others in a grid of cards below. The title
// block and footer come from layout_key_message, which calls this between the two.
void story_metric_focus(std::string& out, uint32_t& next_id, const PageContext& ctx) {
  const SlidePage& page = ctx.page;
  const Theme& t = ctx.theme;
  const bool visual = page_has_visual(page);
  // A copy, because the list may grow beyond the page's own bullets.
  std::vector<std::string> statements(page.bullets.begin(), page.bullets.end());
  if (!page.template_in_use) {
    // Without a template, a short list is topped up to three statements, subtitle before title.
    // Empty texts and exact repeats are passed over, so fewer than three may remain.
    for (std::string_view extra : {oxv::text::trim(page.subtitle), oxv::text::trim(page.title)}) {
      if (statements.size() >= 3) break;
      if (!extra.empty() && std::find(statements.begin(), statements.end(), extra) == statements.end())
        statements.emplace_back(extra);
    }
  }
  if (!statements.empty()) {
    const std::string& first = statements.front();
    const Rect r = ctx.remap(Rect{731520, 2057400, visual ? 6339840 : 9997440, 1611630});
    out += decor_rect(next_id++, r, t.faint);
    // The background rectangle laid over the faint one leaves a thin border showing. Capping the
    // inset at an eighth of each side keeps the inner rectangle positive when remapping shrinks
    // the panel.
    const int64_t dx = std::min<int64_t>(r.w / 8, 48768), dy = std::min<int64_t>(r.h / 8, 27432);
    out += decor_rect(next_id++, Rect{r.x + dx, r.y + dy, r.w - 2 * dx, r.h - 2 * dy}, t.background);
    // Written after both rectangles because later shapes lie on top; earlier in the sequence the
    // bar would be covered.
    out += decor_rect(next_id++, Rect{r.x, r.y, 146304, r.h}, t.highlight);
    if (ctx.icons()) draw_text_icon(out, next_id, first, r, t.chart_palette[0]);
    // 792480 is the 426720 left inset plus 365760 kept free on the right. The floor of 1 keeps the
    // width positive in a narrow frame.
    const int64_t tw = std::max<int64_t>(1, r.w - icon_reserve(first, ctx.icons()) - 792480);
    out += text_in(t, next_id++, "OXVANTIS_DECOR", Rect{r.x + 426720, r.y + 171450, tw, 240030},
                   script_label(page, "关键结论", "KEY TAKEAWAYS"), 1050, true, t.highlight, false);
    // A statement that does not split keeps its whole text as the body and gets a fixed heading
    // instead.
    auto split = split_label(first);
    const std::string label = split ? split->first : std::string("关键结论");
    const std::string text = split ? split->second : first;
    out += text_in(t, next_id++, "OXVANTIS_BODY", Rect{r.x + 426720, r.y + 459486, tw, 514350}, label, 3300, true,
                   t.title, true);
    const uint32_t s = std::max<uint32_t>(t.body_size, 1700);
    // The width goes in as a fraction of the slide, and the measured lines are then joined into
    // the box text, so size and width here must match those of the box below.
    const TextLayout layout =
        measure_slide_text(text, s, TextRole::Body, false, static_cast<double>(tw) / kSlideWidthEmu, 1.18, t);
    out += text_in(t, next_id++, "OXVANTIS_BODY", Rect{r.x + 426720, r.y + 994409, tw, 480060}, join_lines(layout), s,
                   false, t.subtitle, false);
  }
  // Drawn before the early return, so a page with one statement or none still shows its visual.
  if (visual) render_main_visual(out, next_id, page, t, ctx.remap(Rect{7680960, 2057400, 3657600, 3360420}));
  // Also keeps the unsigned `size() - 1` below from wrapping on an empty list.
  if (statements.size() < 2) return;
  const Rect area = ctx.remap(visual ? Rect{731520, 3840480, 6217920, 2057400} : Rect{1158240, 3840480, 9997440, 2057400});
  const std::size_t cards = statements.size() - 1;
  // 12700 EMU make a point, so a column needs 230 points. The built-in area of 9997440 is 787
  // points and takes 3 columns; beside a visual, 6217920 is 489 points and takes 2.
  const auto per_width = static_cast<std::size_t>(std::max<int64_t>(1, area.w / 12700 / 230));
  const std::size_t columns = std::min(per_width, cards);
  // Rounds up: 4 cards in 3 columns need 2 rows. `columns` is at least 1 because both the width
  // count and `cards` are.
  const std::size_t rows = (cards + columns - 1) / columns;
  const int64_t cw = area.w / static_cast<int64_t>(columns), rh = area.h / static_cast<int64_t>(rows);
  const uint32_t c = std::clamp<uint32_t>(t.body_size, 1450, 1750);
  for (std::size_t k = 0; k < cards; ++k) {
    const std::string& statement = statements[k + 1];
    const int64_t x = area.x + static_cast<int64_t>(k % columns) * cw;
    const int64_t y = area.y + static_cast<int64_t>(k / columns) * rh;
    // Narrower than the column by 195072, which leaves a gutter between neighbouring cards.
    const int64_t line_w = std::max<int64_t>(1, cw - 195072);
    out += decor_rect(next_id++, Rect{x, y, line_w, 54864}, story_cycle3(t, k));
    if (ctx.icons())
      draw_text_icon(out, next_id, statement, Rect{x, y, line_w, std::max<int64_t>(1, rh - 82296)}, t.chart_palette[k % 6]);
    auto split = split_label(statement);
    const std::string label = split ? split->first : fmt::format("{:02}", k + 1);
    const std::string text = split ? split->second : statement;
    const int64_t lw = std::max<int64_t>(1, cw - 633983 - icon_reserve(statement, ctx.icons()));
    // Short labels with a digit, such as "35%", are set larger as figures. The fallback number
    // "01" passes the same test, so unlabelled cards get the large size too.
    const bool figure = oxv::text::char_count(label) <= 5 && story_has_digit(label);
    out += text_in(t, next_id++, "OXVANTIS_LABEL", Rect{x + 219455, y + 205740, lw, 411480}, label,
                   figure ? 2350 : 1750, true, t.title, true);
    const TextLayout layout =
        measure_slide_text(text, c, TextRole::Body, false, static_cast<double>(lw) / kSlideWidthEmu, 1.18, t);
    // One built-in row of 2057400 leaves 1207008 for the text and two rows leave 178308 each;
    // three rows would go negative, hence the floor of 1.
    out += text_in(t, next_id++, "OXVANTIS_BODY", Rect{x + 219455, y + 658368, lw, std::max<int64_t>(1, rh - 850392)},
                   join_lines(layout), c, false, t.subtitle, false);
    out += decor_rect(next_id++, Rect{x, y + rh - 109728, line_w, 13716}, t.faint);
  }
}

}  // namespace

// Picks one of three arrangements between the title block and the footer. A page without a layout
// variant matches neither comparison and takes the last branch.
void layout_key_message(std::string& out, uint32_t& next_id, const PageContext& ctx) {
  const SlidePage& page = ctx.page;
  const Theme& t = ctx.theme;
  render_title_block(out, next_id, page, ctx.master);
  const bool visual = page_has_visual(page);
  const uint32_t size = std::min<uint32_t>(t.body_size, 1700);
  if (page.layout_variant == LayoutVariant::MetricFocus) {
    story_metric_focus(out, next_id, ctx);
  } else if (page.layout_variant == LayoutVariant::ValueTrio) {
    // One column per bullet, from 1 to 3: no bullets still give 1, and five bullets give 3.
    numbered_card_grid(out, next_id, page.bullets, t, ctx.remap(Rect{731520, 2331720, 10728960, 3017520}),
                       std::min<std::size_t>(std::max<std::size_t>(page.bullets.size(), 1), 3), size, ctx.icons());
  } else {
    if (visual) {
      render_main_visual(out, next_id, page, t, ctx.remap(Rect{7071359, 1988819, 4389120, 3360420}));
      render_caption(out, next_id, page, t, ctx.remap(Rect{7071359, 5486400, 4389120, 411480}));
    }
    // A visual takes the right side, so the grid narrows from 10607040 to 5486400 and drops from
    // two columns to one.
    numbered_card_grid(out, next_id, page.bullets, t,
                       ctx.remap(Rect{731520, 2194560, visual ? 5486400 : 10607040, 3291840}), visual ? 1 : 2, size,
                       ctx.icons());
  }
  if (visual && page.visual_generation_failed)
    render_caption(out, next_id, page, t, ctx.remap(Rect{731520, 5760720, 6096000, 274320}));
  render_footer(out, next_id, ctx.master, ctx.number, ctx.count);
}

void layout_story_full_bleed(std::string& out, uint32_t& next_id, const PageContext& ctx) {
  const SlidePage& page = ctx.page;
  const Theme& t = ctx.theme;
  render_main_visual(out, next_id, page, t, ctx.remap(Rect{731520, 1988819, 10728960, 2948940}));
  render_caption(out, next_id, page, t, ctx.remap(Rect{731520, 5074920, 10728960, 342900}));
  // Without bullets no box is written and no shape id is used up.
  if (!page.bullets.empty())
    out += fitted_bullets_box(next_id++, ctx.remap(Rect{731520, 5486400, 10485120, 617220}), page.bullets,
                              std::min<uint32_t>(t.body_size, 1500), t.text, t);
}

void layout_visual_story(std::string& out, uint32_t& next_id, const PageContext& ctx) {
  const SlidePage& page = ctx.page;
  const Theme& t = ctx.theme;
  // Checked before anything is written, so layout_content starts with `out` and `next_id`
  // untouched and draws the whole page.
  if (!page_has_visual(page)) {
    layout_content(out, next_id, ctx);
    return;
  }
  render_title_block(out, next_id, page, ctx.master);
  const LayoutVariant arrangement = story_arrangement(page);
  if (arrangement == LayoutVariant::StoryFullBleed) {
    layout_story_full_bleed(out, next_id, ctx);
    render_footer(out, next_id, ctx.master, ctx.number, ctx.count);
    return;
  }
  const bool left = arrangement == LayoutVariant::StoryLeft;
  // Both positions keep the same outer margins: 6339840 + 5120640 ends at 11460480, the right edge
  // of the full-width frames. Any arrangement other than StoryLeft lands on the right here.
  const int64_t x = left ? 731520 : 6339840;
  render_main_visual(out, next_id, page, t, ctx.remap(Rect{x, 1920240, 5120640, 3634740}));
  out += decor_rect(next_id++, ctx.remap(Rect{left ? 6156960 : 6035040, 2537460, 48768, 2057400}), t.faint);
  render_caption(out, next_id, page, t, ctx.remap(Rect{x, 5692140, 5120640, 342900}));
  const std::size_t n = page.bullets.size();
  if (n > 0) {
    const Rect thread = ctx.remap(Rect{left ? 6705600 : 731520, 2194560, 4754880, 3291840});
    out += text_in(t, next_id++, "OXVANTIS_DECOR", Rect{thread.x, thread.y - 240030, thread.w, 171450},
                   script_label(page, "创作链路", "STORY THREAD"), 1000, true, t.primary, false);
    out += decor_rect(next_id++, Rect{thread.x, thread.y, 48768, thread.h}, t.faint);
    // Signed on purpose: the subtraction below can go negative, which an unsigned count would turn
    // into a huge value.
    const auto count = static_cast<int64_t>(n);
    // The height left after n - 1 gaps of 96012, split evenly. Three bullets in 3291840 give steps
    // of 1033272 at a pitch of 1129284.
    const int64_t sh = (thread.h - count * 96012 + 96012) / count;
    // At 36 bullets in the built-in frame `sh` turns negative. The fixed pitch then keeps the
    // steps moving downwards, past the end of the thread if need be.
    const int64_t pitch = sh < 2 ? 96013 : sh + 96012;
    const int64_t tw = std::max<int64_t>(1, thread.w - 1243584);
    for (std::size_t i = 0; i < n; ++i) {
      // Reference height of the step, from which its marker, number and texts are offset. The
      // marker starts 137160 below the step's top.
      const int64_t b = thread.y + 404622 + static_cast<int64_t>(i) * pitch;
      const Color& dot = story_cycle4(t, i);
      out += decor_rect(next_id++, Rect{thread.x, b - 267462, 170688, 96012}, dot);
      out += text_in(t, next_id++, "OXVANTIS_INDEX", Rect{thread.x + 414528, b - 267462, 487680, 342900},
                     fmt::format("{:02}", i + 1), 1150, true, dot, true);
      // A labelled bullet puts its label above `b` and its text from `b` down; an unlabelled one
      // starts its text near the top of the step, in a larger size.
      if (auto split = split_label(page.bullets[i])) {
        out += text_in(t, next_id++, "OXVANTIS_LABEL", Rect{thread.x + 999744, b - 281179, tw, 274320}, split->first,
                       1450, true, t.title, true);
        const TextLayout layout = measure_slide_text(split->second, 1250, TextRole::Body, false,
                                                     static_cast<double>(tw) / kSlideWidthEmu, 1.15, t);
        out += text_in(t, next_id++, "OXVANTIS_BODY", Rect{thread.x + 999744, b, tw, std::max<int64_t>(1, sh - 480060)},
                       join_lines(layout), 1250, false, t.subtitle, false);
      } else {
        const TextLayout layout = measure_slide_text(page.bullets[i], 1500, TextRole::Body, false,
                                                     static_cast<double>(tw) / kSlideWidthEmu, 1.16, t);
        out += text_in(t, next_id++, "OXVANTIS_BODY",
                       Rect{thread.x + 999744, b - 253746, tw, std::max<int64_t>(1, sh - 240030)}, join_lines(layout),
                       1500, false, t.text, false);
      }
      // Separators lie between steps, so the last step has none.
      if (i + 1 < n)
        out += decor_rect(next_id++,
                          Rect{thread.x + 999744, thread.y + std::max<int64_t>(1, sh) - 27432 + static_cast<int64_t>(i) * pitch,
                               tw, 13716},
                          t.faint);
    }
  }
  render_footer(out, next_id, ctx.master, ctx.number, ctx.count);
}

void layout_data_report(std::string& out, uint32_t& next_id, const PageContext& ctx) {
  const SlidePage& page = ctx.page;
  const Theme& t = ctx.theme;
  render_title_block(out, next_id, page, ctx.master);
  const bool benchmark = page.layout_variant == LayoutVariant::Benchmark;
  out += text_in(t, next_id++, "OXVANTIS_DECOR", ctx.remap(Rect{731520, 1988819, 2926080, 274320}),
                 script_label(page, "关键结论", "KEY TAKEAWAYS"), 1000, true, t.primary, false);
  // Already remapped here, unlike `visual` below, and used as it stands by both text branches.
  const Rect text = ctx.remap(benchmark ? Rect{731520, 4937760, 10607040, 754380} : Rect{731520, 2400300, 3291840, 3017520});
  const uint32_t size = std::min<uint32_t>(t.body_size, 1600);
  if (!page.bullets.empty()) {
    out += fitted_bullets_box(next_id++, text, page.bullets, size, t.text, t);
  } else if (!page.template_in_use) {
    // Without bullets the lead text fills the space, but a page on a template leaves it empty.
    if (auto lead = lead_text(page)) out += text_in(t, next_id++, "OXVANTIS_BODY", text, *lead, size, false, t.text, false);
  }
  // Kept in built-in coordinates because the caption reuses its x and width; each rectangle is
  // remapped once, when it is drawn. In the benchmark form the caption starts at 4663440, exactly
  // where the visual ends.
  const Rect visual = benchmark ? Rect{731520, 2263140, 10728960, 2400300} : Rect{4632960, 1920240, 6827520, 3429000};
  render_main_visual(out, next_id, page, t, ctx.remap(visual));
  render_caption(out, next_id, page, t, ctx.remap(Rect{visual.x, benchmark ? 4663440 : 5486400, visual.w, 411480}));
  render_footer(out, next_id, ctx.master, ctx.number, ctx.count);
}

}  // namespace pptx_gen::slide_layouts
