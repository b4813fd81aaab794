// Recolouring of template text that rendered evidence showed to be unreadable: a generated title,
// subtitle or body on a brand background, faded prompt text in a template table's header row, and faded
// prompt text in a white table cell. Each repair changes only the a:solidFill of the named slot's runs,
// and only when the slot, its runs and the evidence meet strict conditions. The office engine's contrast
// repair ops call these and store the returned slide.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "pptx_gen/template/slot_edit.h"

namespace pptx_gen::tmpl {

// `keys` are replacement keys ("@shape:..."); the result lists the repaired slot keys in key order.
oxv::Result<ReplacementResult> repair_brand_text_contrast(std::string_view slide, const std::vector<std::string>& keys,
                                                          const oxv::Json& evidence);
oxv::Result<ReplacementResult> repair_clone_header_contrast(std::string_view slide, const std::vector<std::string>& keys,
                                                            const oxv::Json& evidence);
oxv::Result<ReplacementResult> repair_clone_prompt_contrast(std::string_view slide, const std::vector<std::string>& keys);

// The field as six upper-case digits when it is "#" and six hexadecimal digits.
std::optional<std::string> evidence_color(const oxv::Json& item, std::string_view field);

}  // namespace pptx_gen::tmpl
