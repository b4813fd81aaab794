// The JSON description of a text slot that callers outside the template code read: its key and
// replacement key, the placeholder type, the box of its text on the slide in EMU and points, and every
// run's size, boldness, language and font bindings with where each came from. The probe, the document
// slot listings, the font audit and page repair all report slots in this form.
#pragma once
#include <string_view>
#include <vector>

#include "common/json.h"
#include "pptx_gen/template/readers.h"
#include "pptx_gen/template/text_slots.h"

namespace pptx_gen::tmpl {

std::vector<oxv::Json> slot_descriptions(std::string_view slide, const std::vector<TextSlot>& slots,
                                         const TextStyleContext& context);
// With an empty context; an unreadable slide gives no descriptions.
std::vector<oxv::Json> slide_slot_descriptions(std::string_view slide);

// {"x", "y", "w", "h", "unit": "emu", "px": [the four in points, one decimal]}.
oxv::Json bounds_object(const Box& box);

}  // namespace pptx_gen::tmpl
