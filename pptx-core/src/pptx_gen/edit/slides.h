// Adding a text slide to a generated deck at a position, and removing a slide with the notes slide only
// it used. Both edit the presentation part, its relationships and the content types as text, then let the
// document read its slide list again. The edit entry is the caller.
#pragma once
#include "common/json.h"
#include "common/result.h"
#include "pptx_gen/document.h"

namespace pptx_gen::edit {

// Params {"at", "title", "subtitle", "page_type", "bullets"}, each optional. Not undone on failure.
oxv::Status add_slide(PptxDocument& doc, const oxv::Json& params);

// Params {"index"}. Not undone on failure after the slide part has been removed.
oxv::Status delete_slide(PptxDocument& doc, const oxv::Json& params);

}  // namespace pptx_gen::edit
