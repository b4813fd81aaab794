// The resolved parameters of a user's deck imported for native edits, derived from the package alone:
// the binding that ties them to the deck's bytes (every part's SHA-256), a plain outline, and the
// manifest of every text slot of every slide and of its speaker notes, each with the decision whether it
// may be edited natively and by which operations. The rules are conservative: a slot is offered only
// when it can be found again without doubt and its text room is known; anything else stays read-only
// with a reason. Deterministic: the same bytes and binding context always give the same JSON, which is
// what the binding check of a project rests on.
#pragma once
#include <cstddef>
#include <optional>
#include <string>

#include "common/json.h"
#include "common/result.h"

namespace pptx_gen {
class PptxDocument;
}

namespace pptx_gen::native_edit {

inline constexpr std::size_t kMaxNativeSlides = 1000;

// The operations a native deck offers, in order; stored as its "canvas_capabilities".
oxv::Json capabilities();

// The params of the deck: "schema_version", "canvas_mode", "canvas_capabilities", "pptx_sha256",
// "native_pptx_binding" (the context with "schema" and "part_sha256" set), "outline",
// "slide_object_manifest" and "limitations". Fails with "native_pptx_page_limit",
// "native_pptx_missing_source_part" or the text-slot readers' and the XML reader's texts.
oxv::Result<oxv::Json> build_native_params(const PptxDocument& document, const std::string& pptx_sha256,
                                           const oxv::Json& binding_context);

// The notes part of a slide: the first "notesSlide" relationship of the slide's part, resolved.
std::optional<std::string> notes_part_for_slide(const PptxDocument& document, std::size_t slide_index);

}  // namespace pptx_gen::native_edit
