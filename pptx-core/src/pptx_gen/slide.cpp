/*
 * Turns one page into a complete slide part. render_with_master copies the master, adjusts its
 * theme for the page, has one renderer append shapes to a body string, then writes the slide XML
 * with the ornaments before that body and the logo after it. The cover, agenda, section and
 * content layouts are defined here, and the content layout also takes over when the map or diagram
 * renderer returns false. The layouts share the output string and the next_id counter that keeps
 * shape ids unique. Later shapes cover earlier ones, so the order of the appends is the stacking
 * order.
 */
#include "pptx_gen/slide.h"

#include <algorithm>

#include "common/text.h"
#include "fmt/format.h"
#include "pptx_gen/main_visual.h"
#include "pptx_gen/picture.h"
#include "pptx_gen/slide_layouts.h"
#include "pptx_gen/title_block.h"

namespace pptx_gen {

namespace slide_layouts {

namespace {

// Call only when the master has a title placeholder, because the optional is dereferenced
// unchecked. The type is passed as a view of the master's own string.
std::string slide_title_placeholder(const PageContext& ctx, uint32_t id) {
  const Placeholder& ph = *ctx.master.title_placeholder;
  std::optional<std::string_view> type;
  if (ph.type) type = *ph.type;
  return placeholder_text(id, "OXVANTIS_TITLE", type, ph.idx, ctx.page.title, ctx.master.title_font_scale, ctx.theme.heading_latin,
                          ctx.theme.heading_ea);
}

// Needs a body placeholder in the master, also unchecked. The subtitle becomes the lead text, and
// the bullets are copied because placeholder_body takes a vector of strings.
std::string slide_body_placeholder(const PageContext& ctx, uint32_t id) {
  const Placeholder& ph = *ctx.master.body_placeholder;
  std::optional<std::string_view> type;
  if (ph.type) type = *ph.type;
  std::vector<std::string> bullets(ctx.page.bullets.begin(), ctx.page.bullets.end());
  return placeholder_body(id, "OXVANTIS_BODY", type, ph.idx, ctx.page.subtitle, bullets, ctx.theme.body_latin,
                          ctx.theme.body_ea);
}

// Height of a text block as a fraction of the slide, which is 540 points high. An empty layout
// counts as one line, lines past max_lines add nothing, and floor is the minimum. Two lines of 54
// points with an extra of 0.025 give 108 / 540 + 0.025 = 0.225.
double slide_band(const TextLayout& layout, std::size_t max_lines, double extra, double floor) {
  const auto lines = std::min<std::size_t>(std::max<std::size_t>(layout.lines.size(), 1), max_lines);
  return std::max(static_cast<double>(lines) * layout.line_height_pt / 540.0 + extra, floor);
}

}  // namespace

void layout_cover(std::string& out, uint32_t& next_id, const PageContext& ctx) {
  const SlidePage& page = ctx.page;
  const Theme& t = ctx.theme;
  const bool text_only = !page.image_rel_id && !page.visual_requested;
  const double title_width = text_only ? 0.82 : 0.45;
  const double subtitle_width = text_only ? 0.72 : 0.40;
  uint32_t size = 3600;
  // Takes the largest size that sets the title in at most two lines. If none does, 3600 stays and
  // the title runs longer; its band then grows up to four lines.
  for (uint32_t candidate : {4800u, 4400u, 4000u, 3600u}) {
    if (measure_slide_text(page.title, candidate, TextRole::Title, true, title_width, 1.22, t).lines.size() <= 2) {
      size = candidate;
      break;
    }
  }
  const TextLayout title = measure_slide_text(page.title, size, TextRole::Title, true, title_width, 1.22, t);
  const double band = slide_band(title, 4, 0.025, 0.14);
  const bool has_subtitle = !page.subtitle.empty();
  double sub_band = 0.0;
  if (has_subtitle) {
    sub_band = slide_band(measure_slide_text(page.subtitle, t.subtitle_size, TextRole::Subtitle, false,
                                             subtitle_width, 1.25, t),
                          3, 0.018, 0.06);
  }
  // 0.12 is the top of the title frame, 822960 of the 6858000 EMU that make 540 points, and 0.025
  // is the gap under the title. A band of 0.14 puts the subtitle at 0.285.
  const double sub_top = band + 0.12 + 0.025;
  const LayoutVariant variant = variant_or(page, LayoutVariant::HeroRight);
  Rect visual{7802880, 1097280, 3535679, 4663440};
  if (variant == LayoutVariant::FullBleedProduct) visual = {0, 0, kSlideWidthEmu, kSlideHeightEmu};
  if (variant == LayoutVariant::HeroRight) visual = {7071359, 0, 5120640, kSlideHeightEmu};
  // The drawn fallback appears only if no picture was placed and the page asked for a visual.
  if (!place_picture(out, next_id, page, visual) && page.visual_requested)
    draw_fallback_visual(out, next_id, t, visual, page.fallback_kind);
  // Covers the left part of the full-slide picture with the background colour to give the text a
  // plain ground. It has to come after the picture and before the text.
  if (variant == LayoutVariant::FullBleedProduct) out += decor_rect(next_id++, Rect{0, 0, 6461760, kSlideHeightEmu}, t.background);

  const bool stage = variant == LayoutVariant::StageStatement;
  if (ctx.master.title_placeholder) {
    out += slide_title_placeholder(ctx, next_id++);
  } else {
    const Color& color = ctx.master.title_color_override ? *ctx.master.title_color_override : t.title;
    if (stage) {
      // The stage title does not use the size found above but at least 52 points. Its size and
      // width differ, so the line breaks are measured again.
      const uint32_t stage_size = std::max<uint32_t>(t.title_size, 5200);
      const TextLayout lines = measure_slide_text(page.title, stage_size, TextRole::Title, true, 0.76, 1.22, t);
      out += text_in(t, next_id++, "OXVANTIS_TITLE", Rect{975360, 1371600, of_w(0.76), of_h(0.22)},
                     join_lines(lines), stage_size, true, color, true);
    } else {
      out += text_in(t, next_id++, "OXVANTIS_TITLE", Rect{853440, 822960, of_w(title_width), of_h(band)},
                     join_lines(title), size, true, color, true);
    }
  }
  if (has_subtitle) {
    const bool plain = !ctx.master.title_color_override && !ctx.master.title_placeholder;
    const Rect frame = stage ? Rect{975360, 3223260, 7559040, of_h(sub_band)}
                             : Rect{853440, of_h(sub_top), of_w(subtitle_width), of_h(sub_band)};
    out += text_in(t, next_id++, "OXVANTIS_SUBTITLE", frame, page.subtitle, t.subtitle_size, false,
                   plain ? t.subtitle : white(), false);
  }
  if (stage) {
    out += kicker_bar(next_id++, 975360, 4114800, 2438400, t.highlight);
  } else {
    // The bar follows the last text block but starts no lower than 0.72. With a band of 0.14 it
    // lands at 0.30 without a subtitle, and at 0.285 + 0.06 + 0.025 = 0.37 with a subtitle band of
    // 0.06.
    const double k = has_subtitle ? sub_top + sub_band + 0.025 : band + 0.16;
    out += kicker_bar(next_id++, 853440, of_h(std::min(k, 0.72)), 1341120, t.primary);
  }
}

void layout_agenda(std::string& out, uint32_t& next_id, const PageContext& ctx) {
  render_title_block(out, next_id, ctx.page, ctx.master);
  if (ctx.master.body_placeholder) {
    out += slide_body_placeholder(ctx, next_id++);
  } else {
    numbered_card_grid(out, next_id, ctx.page.bullets, ctx.theme, ctx.remap(Rect{731520, 2057400, 10607040, 3703320}),
                       2, std::min<uint32_t>(ctx.theme.body_size, 1600), ctx.icons());
  }
  render_footer(out, next_id, ctx.master, ctx.number, ctx.count);
}

// The master's content frame decides the arrangement. With a frame the text is fitted into it and
// the bar and large slide number are left out; without one, fixed positions apply.
void layout_section(std::string& out, uint32_t& next_id, const PageContext& ctx) {
  const SlidePage& page = ctx.page;
  const Theme& t = ctx.theme;
  const std::optional<Rect>& g = ctx.master.content_frame;
  if (!g) out += kicker_bar(next_id++, 1219200, 1851660, 731520, t.primary);
  const Rect title = g ? Rect{g->x, g->y, g->w, std::min<int64_t>(g->h / 3, 1097280)} : Rect{1219200, 2057400, 9753600, 960120};
  if (ctx.master.title_placeholder) {
    out += slide_title_placeholder(ctx, next_id++);
  } else {
    out += text_in(t, next_id++, "OXVANTIS_TITLE", title, page.title, 3600, true, t.title, true);
  }
  if (!page.subtitle.empty()) {
    Rect frame{1219200, 3086100, 6339840, 548640};
    if (g) {
      // A title placeholder does not use the title rectangle computed above, so the subtitle can
      // start at the top of the frame. Otherwise it starts 137160 EMU below that rectangle.
      const int64_t y = ctx.master.title_placeholder ? g->y : g->y + title.h + 137160;
      frame = Rect{g->x, y, g->w * 3 / 4, std::min<int64_t>(g->h / 4, 685800)};
    }
    out += text_in(t, next_id++, "OXVANTIS_SUBTITLE", frame, page.subtitle, t.subtitle_size, false, t.subtitle, false);
  }
  if (!g) {
    out += text_in(t, next_id++, "OXVANTIS_DECOR", Rect{8534400, 685800, 2926080, 2057400},
                   fmt::format("{:02}", ctx.number), 10000, true, t.faint, true, TextAlign::Right);
  }
}

// Tries a visual first, then the master's body placeholder, then plain bullets. A page with a
// visual therefore does not fill the placeholder, and a page with none of the three gets just the
// title block and footer.
void layout_content(std::string& out, uint32_t& next_id, const PageContext& ctx) {
  const SlidePage& page = ctx.page;
  const Theme& t = ctx.theme;
  render_title_block(out, next_id, page, ctx.master);
  if (page_has_visual(page)) {
    const LayoutVariant arrangement = story_arrangement(page);
    if (arrangement == LayoutVariant::StoryFullBleed) {
      layout_story_full_bleed(out, next_id, ctx);
    } else {
      const bool left = arrangement == LayoutVariant::StoryLeft;
      const int64_t x = left ? 731520 : 6461760;
      render_main_visual(out, next_id, page, t, ctx.remap(Rect{x, 1988819, 4998720, 3566160}));
      render_caption(out, next_id, page, t, ctx.remap(Rect{x, 5692140, 4998720, 342900}));
      if (!page.bullets.empty())
        out += fitted_bullets_box(next_id++, ctx.remap(Rect{left ? 6705600 : 731520, 2194560, 4876800, 3291840}),
                                  page.bullets, t.body_size, t.text, t);
    }
  } else if (ctx.master.body_placeholder) {
    out += slide_body_placeholder(ctx, next_id++);
  } else if (!page.bullets.empty()) {
    const Rect frame = ctx.remap(Rect{731520, 2125980, 10607040, 3360420});
    const std::size_t n = page.bullets.size();
    // More than three bullets go into two columns, filled row by row. Five bullets give (5 + 1) /
    // 2 = 3 rows, and the bullet with i = 3 sits in column 1 of row 1, counted from 0. The empty
    // check above keeps rows from being 0 in the division below.
    const std::size_t columns = n > 3 ? 2 : 1;
    const std::size_t rows = (n + columns - 1) / columns;
    const int64_t cw = frame.w / static_cast<int64_t>(columns);
    const int64_t rh = frame.h / static_cast<int64_t>(rows);
    for (std::size_t i = 0; i < n; ++i) {
      const std::string_view bullet = page.bullets[i];
      const int64_t x = frame.x + static_cast<int64_t>(i % columns) * cw;
      const int64_t y = frame.y + static_cast<int64_t>(i / columns) * rh;
      out += decor_rect(next_id++, Rect{x, y + rh / 10, 48768, rh * 3 / 5}, t.primary);
      if (ctx.icons()) draw_text_icon(out, next_id, bullet, Rect{x, y, cw, rh}, t.chart_palette[i % 6]);
      auto split = split_label(bullet);
      const std::string label = split ? split->first : fmt::format("{:02}", i + 1);
      const std::string text = split ? split->second : std::string(bullet);
      out += text_in(t, next_id++, "OXVANTIS_LABEL", Rect{x + 219455, y, 975360, rh * 4 / 5}, label, 1500, true,
                     t.primary, true);
      // The text starts 1280160 into the cell and ends 243840 short of its right edge, less any
      // icon space. The minimum of 1 keeps the width positive in a narrow frame.
      const int64_t tw = std::max<int64_t>(1, cw - 1524000 - icon_reserve(bullet, ctx.icons()));
      const TextLayout layout = measure_slide_text(text, t.body_size, TextRole::Body, false,
                                                   static_cast<double>(tw) / kSlideWidthEmu, 1.2, t);
      out += text_in(t, next_id++, "OXVANTIS_BODY", Rect{x + 1280160, y, tw, rh * 4 / 5}, join_lines(layout),
                     t.body_size, false, t.text, false);
    }
  }
  render_footer(out, next_id, ctx.master, ctx.number, ctx.count);
}

}  // namespace slide_layouts

namespace slide {

namespace {

// These variants go to layout_diagram whatever the page type, unless the page has map regions.
bool slide_is_diagram(const SlidePage& page) {
  if (!page.layout_variant) return false;
  switch (*page.layout_variant) {
    case LayoutVariant::OrgChart:
    case LayoutVariant::Venn:
    case LayoutVariant::Swimlane:
    case LayoutVariant::Gantt: return true;
    default: return false;
  }
}

void slide_page_type_body(std::string& out, uint32_t& next_id, const slide_layouts::PageContext& ctx) {
  namespace sl = slide_layouts;
  switch (ctx.page.page_type) {
    case PageType::Cover: sl::layout_cover(out, next_id, ctx); return;
    case PageType::Agenda: sl::layout_agenda(out, next_id, ctx); return;
    case PageType::Section: sl::layout_section(out, next_id, ctx); return;
    case PageType::KeyMessage: sl::layout_key_message(out, next_id, ctx); return;
    case PageType::VisualStory: sl::layout_visual_story(out, next_id, ctx); return;
    case PageType::DataReport: sl::layout_data_report(out, next_id, ctx); return;
    case PageType::Comparison: sl::layout_comparison(out, next_id, ctx); return;
    case PageType::Process: sl::layout_process(out, next_id, ctx); return;
    case PageType::Closing: sl::layout_closing(out, next_id, ctx); return;
    case PageType::Content: break;
  }
  sl::layout_content(out, next_id, ctx);
}

// Caps instead of wrapping: 4294967296 becomes 4294967295, not 0.
uint32_t slide_u32(uint64_t value) { return static_cast<uint32_t>(std::min<uint64_t>(value, UINT32_MAX)); }

}  // namespace

// Works on a copy, so the caller's theme is unchanged. A page without a variant compares unequal
// and gets the theme as given.
Theme working_theme(const SlidePage& page, const Theme& theme) {
  Theme t = theme;
  if (page.layout_variant == LayoutVariant::CtaFullColor) {
    t.background = t.primary;
    t.title = t.subtitle = t.text = Color::from_hex("FFFFFF");
    t.faint = t.highlight;
  }
  return t;
}

std::string render_with_master(const SlidePage& page, const Master& master, uint64_t slide_number,
                               uint64_t slide_count) {
  // The master is copied because its theme is replaced for this page. That has to happen before
  // the context is built, since layouts read the theme and master through it.
  Master working = master;
  working.theme = working_theme(page, master.theme);
  const Theme& theme = working.theme;
  const bool table_page = is_table_page(page, theme);
  const uint32_t number = slide_u32(slide_number), count = slide_u32(slide_count);
  const slide_layouts::PageContext ctx{page, working, theme, body_frame_for_page(working, page), number, count};

  std::string body;
  uint32_t next_id = 2;
  // The first match wins: map regions, then a diagram variant, then a table, then the page type.
  // When the map or diagram renderer returns false, the content layout carries on with the same
  // string and counter.
  if (page.map_regions && !page.map_regions->empty()) {
    if (!render_region_map_page(body, next_id, page, working, number, count))
      slide_layouts::layout_content(body, next_id, ctx);
  } else if (slide_is_diagram(page)) {
    if (!slide_layouts::layout_diagram(body, next_id, ctx)) slide_layouts::layout_content(body, next_id, ctx);
  } else if (table_page) {
    render_table_page(body, next_id, page, working, number, count);
  } else {
    slide_page_type_body(body, next_id, ctx);
  }

  // The footer takes the two ids after the body without advancing the counter; a crowded page (a map
  // of many provinces, a long process) can pass 50, and ornaments numbered from there would share ids
  // with body shapes, which office applications treat as a damaged file.
  const uint32_t ornament_first = std::max<uint32_t>(50, next_id + 2);
  std::vector<std::string> ornaments;
  // Ornaments depend on the page type, not on the branch that drew the body. A closing page gets
  // none.
  if (page.page_type == PageType::Cover) {
    ornaments = working.cover_ornaments(ornament_first);
  } else if (page.page_type == PageType::Section) {
    ornaments = working.section_ornaments(ornament_first);
  } else if (page.page_type != PageType::Closing) {
    ornaments = working.content_ornaments(ornament_first);
  }

  std::string out;
  out.reserve(body.size() + 2048);
  out += "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
  out += "<p:sld xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\" "
         "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\" "
         "xmlns:p=\"http://schemas.openxmlformats.org/presentationml/2006/main\">\n<p:cSld>\n";
  // Without a p:bg element the slide shows the background of its layout or master. When written,
  // it has to stand before the shape tree.
  if (!working.suppress_background) {
    out += fmt::format("<p:bg><p:bgPr><a:solidFill><a:srgbClr val=\"{}\"/></a:solidFill><a:effectLst/></p:bgPr></p:bg>\n",
                       theme.background.as_hex());
  }
  out += "<p:spTree>\n<p:nvGrpSpPr><p:cNvPr id=\"1\" name=\"\"/><p:cNvGrpSpPr/><p:nvPr/></p:nvGrpSpPr>\n<p:grpSpPr/>\n";
  // Ornaments have higher ids than the body but are written first, which puts them behind it.
  for (const auto& shape : ornaments) {
    out += shape;
    out += '\n';
  }
  out += body;
  // Has to stay the last shape in the tree to lie on top.
  place_logo(out, page);
  out += "\n</p:spTree></p:cSld>\n<p:clrMapOvr><a:masterClrMapping/></p:clrMapOvr>\n</p:sld>";
  return out;
}

// Sets just the slug and the theme, leaves the other Master fields at their defaults, and then
// follows the same path as a slide with a template master.
std::string render(const SlidePage& page, const Theme& theme, uint64_t slide_number, uint64_t slide_count) {
  Master master;
  master.slug = MasterSlug::Minimal;
  master.theme = theme;
  return render_with_master(page, master, slide_number, slide_count);
}

}  // namespace slide
}  // namespace pptx_gen
