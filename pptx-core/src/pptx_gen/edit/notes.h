// Speaker notes of one slide of a generated deck. Decks from the engine have no notes structure, so
// the first call also gives the package its notes master (linked to the deck's theme), the presentation's
// notes master list and every relationship and content type around them. The edit entry and the slide
// rebuild are the callers.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "pptx_gen/document.h"

namespace pptx_gen::edit {

// Params {"index", "text"}. Errors are plain texts; the caller gives them their code. Not undone on
// failure: a later step failing leaves the notes master it has written in place.
oxv::Status set_notes(PptxDocument& doc, const oxv::Json& params);

// The notes of several slides (0-based index, text), the same as set_notes on each in turn, with the notes
// master put in place once. Stops at the first failure, the notes before it written.
oxv::Status set_notes_of_slides(PptxDocument& doc, const std::vector<std::pair<std::size_t, std::string>>& notes);

// The speaker notes of a notes slide live in its body placeholder: the first p:sp whose p:ph has type
// "body", from "<p:sp>" to the end of "</p:sp>". The page's header, date, footer, slide number and slide
// image are placeholders of their own and never notes; a notes slide without a body placeholder has none.
// Every reader of notes and set_notes find the same shape.
std::optional<std::string_view> notes_body_shape(std::string_view notes_xml);

// The p:txBody of a notes placeholder: one paragraph per line (CR LF, CR and LF all break a line).
std::string notes_text_body(std::string_view text);

}  // namespace pptx_gen::edit
