// Whether replaced template text still fits its text boxes at the template's own sizes, margins and
// spacing. Refuses with the numbers instead of letting text overflow; never shrinks fonts or moves
// shapes. Text-slot replacement runs it on every box a replacement touched.
#pragma once
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "pptx_gen/template/readers.h"
#include "pptx_gen/template/text_slots.h"

namespace pptx_gen::tmpl {

oxv::Status text_slot_capacity(std::string_view given, std::string_view replaced_xml,
                               const std::vector<std::string>& replaced, const TextStyleContext& context);

struct Measure {
  double height = 0;  // points
  double width = 0;
};
// The room the paragraphs of one box need at `width` points; slots in document order.
oxv::Result<Measure> measure_slot_paragraphs(std::string_view slide, const std::vector<const TextSlot*>& slots,
                                             const TextStyleContext& context, double width);

}  // namespace pptx_gen::tmpl
