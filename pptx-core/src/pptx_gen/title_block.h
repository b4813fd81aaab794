// Text fitting shared by every generated slide: the title band at the top of a slide, font shrinking to a
// width, the bullets box that shrinks until no line overflows, and the content frame left below the title.
// The page layouts call it before writing their title, body, card and caption shapes.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pptx_gen/page_model.h"
#include "pptx_gen/text_metrics.h"

namespace pptx_gen {

// The theme's typefaces: titles use the heading pair, every other role the body pair. They are carried
// into the text styles; the width estimates do not depend on them.
struct SlideTypefaces {
  std::string heading_latin;
  std::string heading_east_asian;
  std::string body_latin;
  std::string body_east_asian;
};

// Fractions of the slide height, and the title size in hundredths of a point.
struct TitleBand {
  double band_height = 0.0;
  double divider_top = 0.0;
  double subtitle_top = 0.0;
  uint32_t size = 0;
};

struct ShrunkText {
  TextLayout layout;
  uint32_t size = 0;
};

struct FittedBullets {
  uint32_t size = 0;               // hundredths of a point
  std::vector<std::string> texts;  // each bullet's measured lines joined with "\n"
};

// Sizes are hundredths of a point; the width is a fraction of the slide width; insets 14.4 pt.
TextLayout measure_slide_text(std::string_view text, uint32_t size, TextRole role, bool bold,
                              double width_fraction, double line_spacing, const SlideTypefaces& faces);

// A box of the given EMU width, body typefaces, spacing 1.2, not bold.
TextLayout measure_box_text(std::string_view text, int64_t box_width_emu, uint32_t size, TextRole role,
                            const SlideTypefaces& faces);

std::string join_lines(const TextLayout& layout);

// At most three shrink steps, never below `minimum`.
ShrunkText shrink_font_to_width(std::string_view text, uint32_t start, uint32_t minimum, TextRole role,
                                double width_fraction, double line_spacing, const SlideTypefaces& faces,
                                bool bold);

// The largest of the theme title size, 34, 30 and 28 pt at which the title keeps to two lines within the
// band's budget; else a size shrunk from 28 pt towards 18 pt.
TitleBand fit_title(std::string_view title, uint32_t theme_title_size, const SlideTypefaces& faces);

// Shrinks from `start_size` (never below min(start, 11 pt)) until no bullet line is wider than the frame.
FittedBullets fit_bullets(const std::vector<std::string_view>& bullets, const Rect& frame,
                          uint32_t start_size, const SlideTypefaces& faces);

// The template content frame moved below the title block; absent without a content frame.
std::optional<Rect> body_frame_for_page(const std::optional<Rect>& content_frame,
                                        bool has_title_placeholder, bool has_body_placeholder,
                                        const SlidePage& page, uint32_t theme_title_size,
                                        const SlideTypefaces& faces);

// Cell origins and size of a card grid of n items in at most max_columns columns.
struct CardCell {
  Rect cell;
  std::string index;  // "01", "02", ...
};
std::vector<CardCell> card_grid_cells(std::size_t items, const Rect& frame, std::size_t max_columns);

}  // namespace pptx_gen
