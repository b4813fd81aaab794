// The page layouts the slide renderer dispatches to, one function per page type or family, and the small
// geometry helpers they share. Only slide.cpp and the layout sources include it.
#pragma once
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pptx_gen/emu.h"
#include "pptx_gen/master.h"
#include "pptx_gen/page_model.h"
#include "pptx_gen/shape.h"
#include "pptx_gen/theme.h"

namespace pptx_gen::slide_layouts {

// What every layout reads: the page, the master carrying the working theme, the page's body frame F.
struct PageContext {
  const SlidePage& page;
  const Master& master;
  const Theme& theme;
  std::optional<Rect> body;  // F; absent without a template content frame
  uint32_t number = 1;
  uint32_t count = 1;

  // A frame designed for the built-in content frame, moved into F.
  Rect remap(const Rect& r) const { return remap_to_content_frame(body, r); }
  bool icons() const { return !page.template_in_use; }
};

// Fractions of the slide width and height in EMU, truncated.
inline int64_t of_w(double f) {
  return std::isfinite(f) ? static_cast<int64_t>(std::trunc(f * static_cast<double>(kSlideWidthEmu))) : 0;
}
inline int64_t of_h(double f) {
  return std::isfinite(f) ? static_cast<int64_t>(std::trunc(f * static_cast<double>(kSlideHeightEmu))) : 0;
}
inline const Color& white() {
  static const Color kWhite = Color::from_hex("FFFFFF");
  return kWhite;
}

// A text box in the heading (true) or body typefaces of the theme.
inline std::string text_in(const Theme& theme, uint32_t id, std::string_view name, const Rect& rect,
                           std::string_view text, uint32_t size, bool bold, const Color& color, bool heading,
                           TextAlign align = TextAlign::Left) {
  return text_box_with_font(id, name, rect, text, size, bold, color, heading ? theme.heading_latin : theme.body_latin,
                            heading ? theme.heading_ea : theme.body_ea, align);
}

// The layout variant, or `fallback` without one.
inline LayoutVariant variant_or(const SlidePage& page, LayoutVariant fallback) {
  return page.layout_variant ? *page.layout_variant : fallback;
}

// A page with a main visual: the visual across the body when the page is placed full, else beside the text.
inline LayoutVariant story_arrangement(const SlidePage& page) {
  return variant_or(page, page.placement == Placement::Full ? LayoutVariant::StoryFullBleed : LayoutVariant::StoryRight);
}
// The full-bleed visual, its caption and the bullets in one band below (no title, no footer).
void layout_story_full_bleed(std::string& out, uint32_t& next_id, const PageContext& ctx);

void layout_cover(std::string& out, uint32_t& next_id, const PageContext& ctx);
void layout_agenda(std::string& out, uint32_t& next_id, const PageContext& ctx);
void layout_section(std::string& out, uint32_t& next_id, const PageContext& ctx);
void layout_content(std::string& out, uint32_t& next_id, const PageContext& ctx);
void layout_key_message(std::string& out, uint32_t& next_id, const PageContext& ctx);
void layout_visual_story(std::string& out, uint32_t& next_id, const PageContext& ctx);
void layout_data_report(std::string& out, uint32_t& next_id, const PageContext& ctx);
void layout_comparison(std::string& out, uint32_t& next_id, const PageContext& ctx);
void layout_process(std::string& out, uint32_t& next_id, const PageContext& ctx);
void layout_closing(std::string& out, uint32_t& next_id, const PageContext& ctx);
// False, with nothing written, when the bullets do not have the form the diagram needs.
bool layout_diagram(std::string& out, uint32_t& next_id, const PageContext& ctx);

}  // namespace pptx_gen::slide_layouts
