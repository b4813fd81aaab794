// Pictures on generated slides: a page's registered picture placed into a frame by its fit and focus,
// the deck logo in the top-right corner, and the drawn stand-in compositions for a visual that could not
// be placed. The main visual and the page layouts of the slide renderer call them.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pptx_gen/core.h"
#include "pptx_gen/emu.h"
#include "pptx_gen/page_model.h"
#include "pptx_gen/shape.h"
#include "pptx_gen/theme.h"

namespace pptx_gen {

inline constexpr uint32_t kLogoShapeId = 65500;

// Where and how a picture of w × h pixels sits in the frame: the whole frame with a crop for cover,
// a centred letterbox for contain. None when the picture or the frame has no area.
struct PicturePlacement {
  Rect rect;
  std::optional<Crop> crop;
};
std::optional<PicturePlacement> fit_picture(uint32_t width, uint32_t height, const Rect& frame, PictureFit fit,
                                            const PictureFocus& focus);

// True when a picture shape was written (one id).
bool place_picture(std::string& out, uint32_t& next_id, const SlidePage& page, const Rect& frame);

// The logo picture (id 65500) when the page has a logo.
void place_logo(std::string& out, const SlidePage& page);

void draw_fallback_visual(std::string& out, uint32_t& next_id, const Theme& theme, const Rect& frame,
                          VisualFallbackKind kind);

void fallback_rect(std::string& out, uint32_t& next_id, VisualFallbackKind kind, const Rect& rect,
                   const Color& color);

// An "OXVANTIS_FALLBACK_LABEL" text box, centred, in the theme's body typefaces.
void fallback_label(std::string& out, uint32_t& next_id, const Rect& rect, std::string_view text, uint32_t size,
                    bool bold, const Color& color, const Theme& theme);

}  // namespace pptx_gen
