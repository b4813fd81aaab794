// The text blocks every generated slide is built from: the title band and header block at the top, the
// content frame left below it, the bullets box that shrinks until no line overflows, numbered cards, the
// caption and the page footer. The page layouts of the slide renderer place them.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pptx_gen/core.h"
#include "pptx_gen/master.h"
#include "pptx_gen/page_model.h"
#include "pptx_gen/text_metrics.h"
#include "pptx_gen/theme.h"

namespace pptx_gen {

// Fractions of the slide height, and the title size in hundredths of a point.
struct TitleBand {
  double band_height = 0.0;
  double divider_top = 0.0;
  double subtitle_top = 0.0;
  uint32_t size = 0;
  TextLayout layout;  // the title laid out at `size` in the title block's width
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
                              double width_fraction, double line_spacing, const Theme& theme);

// A box of the given EMU width, body typefaces, spacing 1.2, not bold.
TextLayout measure_box_text(std::string_view text, int64_t box_width_emu, uint32_t size, TextRole role,
                            const Theme& theme);

std::string join_lines(const TextLayout& layout);

// At most three shrink steps, never below `minimum`.
ShrunkText shrink_font_to_width(std::string_view text, uint32_t start, uint32_t minimum, TextRole role,
                                double width_fraction, double line_spacing, const Theme& theme,
                                bool bold);

// The largest of the theme title size, 34, 30 and 28 pt at which the title keeps to two lines within the
// band's budget; else a size shrunk from 28 pt towards 18 pt.
TitleBand fit_title(std::string_view title, const Theme& theme);

// Shrinks from `start_size` (never below min(start, 11 pt)) until no bullet line is wider than the frame.
FittedBullets fit_bullets(const std::vector<std::string_view>& bullets, const Rect& frame,
                          uint32_t start_size, const Theme& theme);

// The template content frame moved below the title block; absent without a content frame.
std::optional<Rect> body_frame_for_page(const Master& master, const SlidePage& page);

// Cell origins and size of a card grid of n items in at most max_columns columns.
struct CardCell {
  Rect cell;
  std::string index;  // "01", "02", ...
};
std::vector<CardCell> card_grid_cells(std::size_t items, const Rect& frame, std::size_t max_columns);

// Shapes are appended to `out` as they are written; `next_id` is the slide body's running shape id.

// Kicker bar, header-intent label, title, divider and subtitle, or the template's title placeholder.
// The master carries the title placeholder's font scale from fitting the title into the template layout.
void render_title_block(std::string& out, uint32_t& next_id, const SlidePage& page, const Master& master);

// One "OXVANTIS_BODY" bullets box at `frame`, shrunk so that no line overflows.
std::string fitted_bullets_box(uint32_t id, const Rect& frame, const std::vector<std::string_view>& bullets,
                               uint32_t start_size, const Color& color, const Theme& theme);

// Numbered badges with their item texts, in at most max_columns columns; nothing for no items.
void numbered_card_grid(std::string& out, uint32_t& next_id, const std::vector<std::string_view>& items,
                        const Theme& theme, const Rect& frame, std::size_t max_columns, uint32_t size,
                        bool icons);

// The width a cell keeps free for the icon that draw_text_icon would draw.
int64_t icon_reserve(std::string_view text, bool icons);

// An icon in the cell's top-right corner when the text names one.
void draw_text_icon(std::string& out, uint32_t& next_id, std::string_view text, const Rect& cell,
                    const Color& color);

// An "OXVANTIS_CAPTION" box when the page's caption is not blank.
void render_caption(std::string& out, uint32_t& next_id, const SlidePage& page, const Theme& theme,
                    const Rect& frame);

// The rule and page number, only on pages without a template content frame; the last shapes of a page,
// so the id is not advanced.
void render_footer(std::string& out, uint32_t next_id, const Master& master, uint32_t page,
                   uint32_t page_count);

}  // namespace pptx_gen
