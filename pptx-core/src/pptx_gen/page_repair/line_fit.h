// Fitting a text box again to what a host drew of it. The rendered-text audit reports a box whose
// rendered lines are not the lines the deck wrote, or that runs out of its box, with the lines the host
// drew: their widths, their tops and bottoms, and how far they ran out. From those come two measures of
// the host against the engine's own estimates: how much wider its face draws the same characters, and
// how much taller it lays a line out (its line pitch against the engine's line height at that size, the
// room it leaves above the first line, the height of one line). A candidate layout is then predicted as
// the host will draw it: each paragraph of the box's text broken again for a width narrowed by the
// widening and a margin, its lines stacked at the host's pitch. The box keeps its size when that fits;
// else it is grown into free space below it on the slide (no other shape there, above the engine's
// footer band, inside the slide); else the text is set smaller, never below the smallest size of the
// box's role. The breaks between paragraphs (one bullet and the next) stay breaks; only the breaks a
// paragraph was wrapped at move. The box's place, width, face and every other byte of the slide stay as
// they were; a grown box changes only its height.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace pptx_gen::page_repair {

// Headroom kept beyond the measured widening, for a host that draws some words wider still.
inline constexpr double kLineFitMargin = 1.06;

// The lowest a grown box may reach, as a share of the slide's height: the top of the band the engine
// keeps for its footer rule and page number (6343650 of 6858000 EMU).
inline constexpr double kLineFitFooterTop = 6343650.0 / 6858000.0;

// What the box was written from, when the caller knows it: the page IR element's text (line feeds
// between its paragraphs) and role ("title", "subtitle", "body", "caption"). A text whose characters,
// white space aside, are not the box's own is not used.
struct LineFitSource {
  std::string text;
  std::string role;
};

// The slide the box stands on: its size in EMU. Unknown (0) keeps every box at its height.
struct LineFitCanvas {
  int64_t cx = 0;
  int64_t cy = 0;
};

// The written lines of a box taken apart into its paragraphs, line feeds between them: as the source
// has them when its characters are the box's, else a written line that starts a list item ("• ", "- ",
// "1. ", "①" …) or follows or is an empty line starts a new paragraph and the other lines join the one
// before, a space where two words meet and nothing between East Asian characters.
std::string paragraph_text(std::string_view written, const LineFitSource& source);

// The fit of the slot the mismatch names (an entry of the audit's "rendered_line_mismatches").
// `fitted`: the slide with the slot broken again, set at `font_size` and, when `box_grown`, its box
// grown to `box_height`; `host_height` is the predicted height of the host's lines below the box's top
// inset. Not `fitted`: no size of the role's range fits the box and the free space below it, or the
// fit would write the slide as it is (the host's own measures say it fits, and it did not); `reason`
// says which, `needed_box_height` is the box height the text needs at the role's smallest size and
// `free_below` the height the box could grow by. Heights in points. Fails with "page_repair_line_fit: "
// and the reason when the slot is not on the slide, is not written with one run face, or its record
// cannot be read.
struct LineFit {
  bool fitted = false;
  std::string slide;
  double font_size = 0;
  double widening = 1;
  double pitch_factor = 1;  // the host's line pitch over the engine's line height at the same size
  double box_height = 0;
  bool box_grown = false;
  double host_height = 0;
  std::vector<std::string> lines;
  std::string reason;
  double needed_box_height = 0;
  double free_below = 0;
};
oxv::Result<LineFit> fit_rendered_lines(std::string_view slide, const oxv::Json& mismatch,
                                        const LineFitSource& source = {}, const LineFitCanvas& canvas = {});

}  // namespace pptx_gen::page_repair
