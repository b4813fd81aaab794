// One slide of a generated deck rendered afresh from its (possibly changed) outline page and, for a
// page IR page, its page IR page: the deck engine draws it into a one-off deck under the private
// temporary folder, and the slide, its pictures, native charts with their workbooks, their content types
// and the speaker notes are imported in place of the old slide, whose parts nothing uses any more are
// removed. Template decks stay protected: only a brand page IR page is rebuilt, on its own layout, and
// no part reached from that layout is ever written. The edit entry runs it on a copy of the document.
#pragma once
#include <expected>

#include "common/json.h"
#include "pptx_gen/document.h"
#include "pptx_gen/edit/edit.h"

namespace pptx_gen::edit {

// Params {"index", "slide", "page_ir", "template", "deck_style", "design_plan"}; the last three are also
// looked up under "context". Changes `doc` in place and leaves it half changed on failure: callers hand
// in a copy (rebuild_on_copy). The temporary deck file is gone when this returns, whatever the outcome.
std::expected<void, EditError> rebuild_slide(PptxDocument& doc, const oxv::Json& params);

}  // namespace pptx_gen::edit
