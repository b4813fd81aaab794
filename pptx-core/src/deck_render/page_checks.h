// What a rendered page shows that no text box check sees: a page with nothing on it, lines of one text
// area drawn over the lines of another, text in the colour it stands on. Read off the extraction
// program's records of the PDF, whatever the deck declared.
#pragma once
#include <vector>

#include "common/json.h"
#include "deck_render/text_layout.h"

namespace deck_render::page_checks {

// Pages that draw no text (not even a glyph the extraction cannot name) and no picture (shapes alone do
// not count: a rule or a frame shows nothing to read). Each finding: page, kind "empty_page".
oxv::Json empty_pages(const std::vector<text_layout::PdfPage>& pages);

// Lines whose characters the extraction program found drawn on one another (their boxes covering each
// other across at least a letter's width and half the lower line's height). Each finding: page, kind
// "text_over_text", line_text, other_line_text, bounds, other_bounds, unit.
oxv::Json text_over_text(const std::vector<text_layout::PdfPage>& pages);

// Lines whose colour is within a contrast of 1.5:1 of the flat colour under them: the reader sees
// nothing there. Each finding: page, kind "invisible_text", line_text, foreground, background, ratio,
// bounds, unit.
oxv::Json invisible_text(const std::vector<text_layout::PdfPage>& pages);

}  // namespace deck_render::page_checks
