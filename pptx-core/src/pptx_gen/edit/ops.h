// The ops behind the edit entry, each taking the document and the op object. Internal to deck editing.
#pragma once
#include <string>

#include "pptx_gen/edit/edit.h"

namespace pptx_gen::edit {

inline constexpr std::string_view kIndexMessage = "op requires numeric `index` (0-based)";

inline EditError edit_error(std::string code, std::string message, std::optional<oxv::Json> details = std::nullopt) {
  return EditError{std::move(code), std::move(message), std::move(details)};
}

// "index" as a non-negative integer that fits 64 bits.
std::optional<uint64_t> op_index(const oxv::Json& op);

// "slide-" followed by 1 to 128 ASCII letters, digits, "-" or "_".
bool is_stable_slide_id(std::string_view id);

EditResult set_object_text(PptxDocument& doc, const oxv::Json& op, bool object_binding);
oxv::Status set_title_like(PptxDocument& doc, const oxv::Json& op, bool subtitle);
oxv::Status set_bullets(PptxDocument& doc, const oxv::Json& op);
EditResult set_chart_data(PptxDocument& doc, const oxv::Json& op, bool object_binding);
EditResult set_visual_crop(PptxDocument& doc, const oxv::Json& op, bool object_binding);
EditResult move_slide(PptxDocument& doc, const oxv::Json& op);

}  // namespace pptx_gen::edit
