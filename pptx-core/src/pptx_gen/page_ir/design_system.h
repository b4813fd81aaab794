// Turns an authored Page IR document into a plain one: named palette colours, font sets and text styles
// resolved, every element style merged from its text style and checked against its element kind, and
// relative bounds converted to canvas units. Validation and page rendering only ever see compiled
// documents; the deck engine, the edit runner and the page renderer compile before they look. Pure.
#pragma once
#include <optional>
#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "pptx_gen/text_metrics.h"

namespace pptx_gen::page_ir {

inline constexpr std::string_view kPageIrSchema = "oxvantis.page_ir.v1";
inline constexpr double kCanvasWidth = 960.0;
inline constexpr double kCanvasHeight = 540.0;

// "title", "subtitle", "body" or "caption"; nothing for any other text.
std::optional<TextRole> text_role_from_slug(std::string_view text);

// Six hexadecimal digits with an optional "#", or one of the ten theme tokens ("$primary", ...).
bool is_colour_value(std::string_view text);

// True when the text holds U+0000–U+001F or U+007F–U+009F.
bool has_control_char(std::string_view text);

namespace design_system {

// The compiled copy, or the first problem as "page_ir_design_<code>: <message>". Compiling a compiled
// document gives the same document.
oxv::Result<oxv::Json> compile_design(const oxv::Json& document);

}  // namespace design_system
}  // namespace pptx_gen::page_ir
