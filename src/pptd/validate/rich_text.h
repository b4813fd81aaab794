// Rich text of text elements and table cells: plain text, or a small HTML-like markup of paragraphs,
// lists, inline emphasis, links and a few inline styles. Only the markup is judged; the words between
// the tags are the user's and pass as written.
#pragma once
#include <string_view>

#include "pptd/validate/values.h"

namespace pptd::validate::text {

// Does nothing for a value that is not a string or a text without markup. Every finding is at `path`.
void validate_rich_text(const ValidationContext& cx, const YamlValue* value, std::string_view path);

// Whether the text holds markup ("a < b" does not).
bool has_markup(std::string_view text);

}  // namespace pptd::validate::text
