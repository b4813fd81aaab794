// Fitting a text box again after a host laid its lines out wider than the engine measured them. The
// rendered-text audit reports a box whose rendered lines are not the lines the deck wrote, or that runs
// out of its box, with the lines the host drew and their widths. From those widths against the engine's
// own estimate of the same characters comes how much wider the host's face is; the box's text is then
// broken again for a width narrowed by that factor and a margin, and, when the lines that gives no longer
// fit the box's height, set smaller, never below the smallest size of the box's role. The box, its
// place, its face and every other byte of the slide stay as they were.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace pptx_gen::page_repair {

// Headroom kept beyond the measured widening, for a host that draws some words wider still.
inline constexpr double kLineFitMargin = 1.06;

// The slide with the slot the mismatch names (an entry of the audit's "rendered_line_mismatches")
// broken and, where needed, shrunk to fit; the result also names the size and the lines written.
// Fails with "page_repair_line_fit: " and the reason when the slot is not on the slide, is not written
// with one run face, or cannot fit at its role's smallest size.
struct LineFit {
  std::string slide;
  double font_size = 0;
  double widening = 1;
  std::vector<std::string> lines;
};
oxv::Result<LineFit> fit_rendered_lines(std::string_view slide, const oxv::Json& mismatch);

}  // namespace pptx_gen::page_repair
