// Builders of the PresentationML fragments every generated slide is made of: decorative shapes, text
// and bullet boxes, template placeholders, tables, pictures, chart frames and the page footer. The
// slide renderer, the master ornaments, clone pages and the page IR renderer call them; the caller
// picks shape ids (unique within the slide) and collects the fragments into the shape tree.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pptx_gen/core.h"
#include "pptx_gen/emu.h"

namespace pptx_gen {

enum class TextAlign : uint8_t { Left, Center, Right };

struct TableStyle {
  std::string latin;
  std::string ea;
  uint32_t size = 0;  // hundredths of a point
  Color header_fill;
  Color header_text;
  Color body_fill;
  Color body_text;
  bool header_bold = false;
};

// Thousandths of a percent of the picture cut from each side, as srcRect takes them.
struct Crop {
  uint32_t left = 0;
  uint32_t top = 0;
  uint32_t right = 0;
  uint32_t bottom = 0;
};

inline constexpr std::string_view kDecorName = "OXVANTIS_DECOR";

std::string decor_shape_named(uint32_t id, std::string_view name, const Rect& rect, std::string_view geometry,
                              const Color& color);
std::string decor_shape(uint32_t id, const Rect& rect, std::string_view geometry, const Color& color);
std::string decor_rect_named(uint32_t id, std::string_view name, const Rect& rect, const Color& color);
std::string decor_rect(uint32_t id, const Rect& rect, const Color& color);
// A thick bar above a title and a thin rule below it.
std::string kicker_bar(uint32_t id, int64_t x, int64_t y, int64_t width, const Color& color);
std::string title_divider(uint32_t id, int64_t x, int64_t y, int64_t width, const Color& color);
// Opacity in thousandths of a percent, capped at 100000.
std::string decor_shape_alpha(uint32_t id, const Rect& rect, std::string_view geometry, const Color& color,
                              uint32_t opacity);
// A vertical gradient from the top colour to the bottom colour.
std::string decor_shape_gradient(uint32_t id, const Rect& rect, std::string_view geometry, const Color& top,
                                 const Color& bottom);
// A filled rectangle with a soft drop shadow.
std::string decor_card(uint32_t id, const Rect& rect, const Color& color);
// An unfilled ellipse outline.
std::string decor_ring(uint32_t id, const Rect& rect, const Color& color);

// The relationship id is the slide's own ("rIdN") and is written as given.
std::string chart_frame(uint32_t id, const Rect& rect, std::string_view chart_rel_id);
std::string picture(uint32_t id, const Rect& rect, std::string_view image_rel_id, std::optional<Crop> crop);

// Line feeds in the text become line breaks within one paragraph. The name is written as given: callers
// pass fixed OXVANTIS_ names.
std::string text_box_with_font(uint32_t id, std::string_view name, const Rect& rect, std::string_view text,
                               uint32_t size, bool bold, const Color& color, std::string_view latin,
                               std::string_view ea, TextAlign align);
// In "Arial" and "PingFang SC", left-aligned.
std::string text_box(uint32_t id, std::string_view name, const Rect& rect, std::string_view text, uint32_t size,
                     bool bold, const Color& color);
// One "•" paragraph per bullet; the name is written as given.
std::string bullets_box_with_font(uint32_t id, std::string_view name, const Rect& rect,
                                  const std::vector<std::string>& bullets, uint32_t size, const Color& color,
                                  std::string_view latin, std::string_view ea);

// Template placeholders carry no size or colour, so the template's placeholder styles apply. Blank lead
// and bullets are left out.
std::string placeholder_body(uint32_t id, std::string_view name, std::optional<std::string_view> ph_type,
                             std::optional<uint32_t> ph_idx, std::string_view lead,
                             const std::vector<std::string>& bullets, std::string_view latin, std::string_view ea);
// font_scale in thousandths of a percent, as normAutofit takes it.
std::string placeholder_text(uint32_t id, std::string_view name, std::optional<std::string_view> ph_type,
                             std::optional<uint32_t> ph_idx, std::string_view text,
                             std::optional<uint32_t> font_scale, std::string_view latin, std::string_view ea);

// Row 0 is the header. Callers give at least one column and one row, one height per row and one cell per
// column in every row; missing cells are written empty and extra cells are dropped.
std::string table_with_row_heights(uint32_t id, int64_t x, int64_t y, const std::vector<int64_t>& col_widths,
                                   const std::vector<int64_t>& row_heights,
                                   const std::vector<std::vector<std::string>>& rows, const TableStyle& style);

// Two shapes, a rule and then the "page / count" text at the right end of it.
std::string footer(uint32_t rule_id, uint32_t text_id, int64_t x, int64_t width, uint32_t page, uint32_t page_count,
                   const Color& color);

}  // namespace pptx_gen
