// Fitting a text box again after a host laid its lines out wider than the engine measured them. The
// rendered-text audit reports a box whose rendered lines are not the lines the deck wrote, or that runs
// out of its box, with the lines the host drew and their widths. From those widths against the engine's
// own estimate of the same characters comes how much wider the host's face is; each paragraph of the
// box's text is then broken again for a width narrowed by that factor and a margin, and, when the lines
// that gives no longer fit the box's height, set smaller, never below the smallest size of the box's
// role. The breaks between paragraphs (one bullet and the next) stay breaks; only the breaks a paragraph
// was wrapped at move. The box, its place, its face and every other byte of the slide stay as they were.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace pptx_gen::page_repair {

// Headroom kept beyond the measured widening, for a host that draws some words wider still.
inline constexpr double kLineFitMargin = 1.06;

// What the box was written from, when the caller knows it: the page IR element's text (line feeds
// between its paragraphs) and role ("title", "subtitle", "body", "caption"). A text whose characters,
// white space aside, are not the box's own is not used.
struct LineFitSource {
  std::string text;
  std::string role;
};

// The written lines of a box taken apart into its paragraphs, line feeds between them: as the source
// has them when its characters are the box's, else a written line that starts a list item ("• ", "- ",
// "1. ", "①" …) or follows or is an empty line starts a new paragraph and the other lines join the one
// before, a space where two words meet and nothing between East Asian characters.
std::string paragraph_text(std::string_view written, const LineFitSource& source);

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
oxv::Result<LineFit> fit_rendered_lines(std::string_view slide, const oxv::Json& mismatch,
                                        const LineFitSource& source = {});

}  // namespace pptx_gen::page_repair
