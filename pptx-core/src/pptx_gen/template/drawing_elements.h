// A part's non-text drawing described in the vocabulary of page elements: charts with their data,
// pictures, preset and freeform shapes, lines, connectors and tables. Template loading stores the list as
// a source slide's drawing elements; the probe shows it. Shapes that carry text are left out (they are
// text slots). Never fails: an element that cannot be read is left out.
#pragma once
#include <unordered_map>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace pptx_gen::tmpl {

std::vector<oxv::Json> drawing_elements(std::string_view xml, const std::unordered_map<std::string, std::string>& package,
                                        std::string_view part_name);

// The texts of the fragment's a:t elements, unescaped, joined by line feeds.
std::string element_text(std::string_view fragment);

}  // namespace pptx_gen::tmpl
