// The free body area of a template page that is cloned for new content: proof that nothing is drawn in
// the middle of the slide, its layout or its master, and the look of the master's body text (size,
// typefaces, colour, line height). Clone pages place body text with it; the probe reports it as a page's
// "body_fill"; template loading uses largest_free_region for layouts without a content placeholder.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "pptx_gen/core.h"
#include "pptx_gen/emu.h"
#include "pptx_gen/template/readers.h"

namespace pptx_gen::tmpl {

struct CloneBodyRegion {
  int64_t x = 0, y = 0, w = 0, h = 0;  // EMU, margins taken off
  std::string latin_font;
  std::string east_asian_font;
  double line_height_pt = 0;
  uint32_t font_size = 0;  // hundredths of a point
  Color color;
};

// Fails with clone_body_unsupported of one of its reasons.
oxv::Result<CloneBodyRegion> clone_body_region(std::string_view slide, const TextStyleContext& context, int64_t width,
                                               int64_t height);
// "template_clone_body_unsupported: {reason}".
std::string clone_body_unsupported(std::string_view reason);

// The largest rectangle of the canvas beside the obstacles, taken greedily obstacle by obstacle; the
// central 84 % box when what is left is under 45 % of the canvas.
Rect largest_free_region(const std::vector<Rect>& obstacles, int64_t width, int64_t height);

// The master body style's typeface of a channel ("latin", "ea"), theme references resolved.
std::string master_body_typeface(const TextStyleContext& context, std::string_view body_style, std::string_view channel);

}  // namespace pptx_gen::tmpl
