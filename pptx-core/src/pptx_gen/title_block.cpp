#include "pptx_gen/title_block.h"

#include <algorithm>
#include <cmath>

#include "common/text.h"
#include "pptx_gen/emu.h"
#include "fmt/format.h"

namespace pptx_gen {

namespace {

constexpr double kTitleBlockWidth = 0.87;
constexpr double kTitleBlockSpacing = 1.16;

TextLayoutStyle title_block_style(uint32_t size, TextRole role, bool bold, double line_spacing,
                                  const SlideTypefaces& faces) {
  TextLayoutStyle style;
  bool heading = role == TextRole::Title;
  style.latin_typeface = heading ? faces.heading_latin : faces.body_latin;
  style.east_asian_typeface = heading ? faces.heading_east_asian : faces.body_east_asian;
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

double title_block_band(std::size_t lines, double line_height_pt) {
  return std::max(static_cast<double>(lines) * line_height_pt / 540.0 + 0.005, 0.11);
}

int64_t title_block_at_least_one(int64_t v) { return v < 2 ? 1 : v; }

}  // namespace

TextLayout measure_slide_text(std::string_view text, uint32_t size, TextRole role, bool bold,
                              double width_fraction, double line_spacing, const SlideTypefaces& faces) {
  double scaled = width_fraction * static_cast<double>(kSlideWidthEmu);
  if (!std::isfinite(scaled)) scaled = 0.0;
  double box_pt = std::max(1.0, std::trunc(scaled) / static_cast<double>(kEmuPerPoint));
  return layout_text(text, title_block_style(size, role, bold, line_spacing, faces), box_pt, 14.4);
}

TextLayout measure_box_text(std::string_view text, int64_t box_width_emu, uint32_t size, TextRole role,
                            const SlideTypefaces& faces) {
  TextLayoutStyle style = title_block_style(size, role, false, 1.2, faces);
  style.latin_typeface = faces.body_latin;
  style.east_asian_typeface = faces.body_east_asian;
  double box_pt = std::max(1.0, static_cast<double>(box_width_emu) / static_cast<double>(kEmuPerPoint));
  return layout_text(text, style, box_pt, 14.4);
}

std::string join_lines(const TextLayout& layout) {
  std::string out;
  for (std::size_t i = 0; i < layout.lines.size(); ++i) {
    if (i) out += '\n';
    out += layout.lines[i].text;
  }
  return out;
}

ShrunkText shrink_font_to_width(std::string_view text, uint32_t start, uint32_t minimum, TextRole role,
                                double width_fraction, double line_spacing, const SlideTypefaces& faces,
                                bool bold) {
  uint32_t size = std::max(start, minimum);
  TextLayout layout = measure_slide_text(text, size, role, bold, width_fraction, line_spacing, faces);
  for (int step = 0; step < 3; ++step) {
    double widest = title_block_widest(layout);
    if (widest <= layout.max_width_pt) break;
    double scale = std::clamp(0.88 * layout.max_width_pt / widest, 0.5, 1.0);
    uint32_t next = std::max(static_cast<uint32_t>(std::floor(size * scale)), minimum);
    if (next >= size) break;
    size = next;
    layout = measure_slide_text(text, size, role, bold, width_fraction, line_spacing, faces);
  }
  return {std::move(layout), size};
}

TitleBand fit_title(std::string_view title, uint32_t theme_title_size, const SlideTypefaces& faces) {
  std::optional<uint32_t> chosen;
  for (uint32_t candidate : {theme_title_size, 3400u, 3000u, 2800u}) {
    TextLayout layout = measure_slide_text(title, candidate, TextRole::Title, true, kTitleBlockWidth,
                                           kTitleBlockSpacing, faces);
    if (title_block_widest(layout) > layout.max_width_pt || layout.lines.size() > 2) continue;
    double band = title_block_band(std::max<std::size_t>(layout.lines.size(), 1), layout.line_height_pt);
    if (band + 0.07 + 0.024 + 0.055 <= 0.3) {
      chosen = candidate;
      break;
    }
  }
  if (!chosen) {
    chosen = shrink_font_to_width(title, 2800, 1800, TextRole::Title, kTitleBlockWidth, kTitleBlockSpacing,
                                  faces, true)
                 .size;
  }
  TextLayout layout = measure_slide_text(title, *chosen, TextRole::Title, true, kTitleBlockWidth,
                                         kTitleBlockSpacing, faces);
  TitleBand band;
  band.band_height = title_block_band(layout.lines.size() == 1 ? 1 : 2, layout.line_height_pt);
  band.divider_top = band.band_height + 0.07 + 0.012;
  band.subtitle_top = band.divider_top + 0.012;
  band.size = *chosen;
  return band;
}

FittedBullets fit_bullets(const std::vector<std::string_view>& bullets, const Rect& frame,
                          uint32_t start_size, const SlideTypefaces& faces) {
  const uint32_t floor_size = std::min(start_size, 1100u);
  uint32_t size = start_size;
  std::vector<TextLayout> layouts;
  for (int pass = 0; pass < 4; ++pass) {
    TextLayoutStyle style = title_block_style(size, TextRole::Body, false, 1.2, faces);
    double box_pt = std::max(static_cast<double>(frame.w) / static_cast<double>(kEmuPerPoint), 1.0);
    layouts.clear();
    double ratio = 1.0;
    for (std::string_view bullet : bullets) {
      layouts.push_back(layout_text(bullet, style, box_pt, 42.0));
      double limit = std::max(layouts.back().max_width_pt, 1.0);
      for (const auto& line : layouts.back().lines) ratio = std::max(ratio, line.width_pt / limit);
    }
    if (ratio <= 1.0 || size <= floor_size) break;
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

std::optional<Rect> body_frame_for_page(const std::optional<Rect>& content_frame,
                                        bool has_title_placeholder, bool has_body_placeholder,
                                        const SlidePage& page, uint32_t theme_title_size,
                                        const SlideTypefaces& faces) {
  if (!content_frame) return std::nullopt;
  Rect f = *content_frame;
  bool subtitle = !oxv::text::trim(page.subtitle).empty();
  int64_t d = 0;
  if (has_title_placeholder) {
    if (has_body_placeholder || !subtitle) return f;
    d = std::min<int64_t>(f.h / 4, 514350);
  } else {
    double b = fit_title(page.title, theme_title_size, faces).band_height;
    double e = subtitle ? 0.067 : 0.0;
    d = std::min<int64_t>(f.h / 3, static_cast<int64_t>(std::trunc((b + 0.02 + e) * kSlideHeightEmu)));
  }
  f.y += d;
  f.h = title_block_at_least_one(f.h - d);
  return f;
}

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

}  // namespace pptx_gen
