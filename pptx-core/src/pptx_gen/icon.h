// Icons of generated slides: a word found in a page text picks an icon, and the icon is drawn as one
// preset shape. The slide renderer and the page IR renderer are the callers.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pptx_gen/core.h"
#include "pptx_gen/emu.h"

namespace pptx_gen {

// The icon word of the first keyword the text contains (English keywords in any letter case), or none.
std::optional<std::string_view> icon_slug_for_text(std::string_view text);

// An "OXVANTIS_DECOR" preset shape for the icon word; unknown words draw a diamond.
std::string render_icon(std::string_view icon, uint32_t id, const Rect& rect, const Color& color);

}  // namespace pptx_gen
