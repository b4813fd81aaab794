// What the template code reads of a package beyond one part: the parts a slide inherits from (its layout,
// master and theme through the relationships), the presentation's default text style, and the content
// placeholder of a layout. The document-wide text-slot operations and template loading call these.
#pragma once
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/result.h"
#include "pptx_gen/master.h"
#include "pptx_gen/opc.h"

namespace pptx_gen {
class PptxDocument;
}

namespace pptx_gen::tmpl {

// The first internal relationship of `part` of that kind ("slideLayout", "slideMaster", "theme"),
// resolved against the part; a missing relationship part counts as empty.
std::optional<std::string> related_part(const PptxDocument& document, std::string_view part, std::string_view kind);
// The first internal relationship of kind "theme".
std::optional<Rel> theme_relationship(const std::vector<Rel>& rels);
std::string_view part_text_or_empty(const PptxDocument& document, const std::optional<std::string>& part);
std::set<std::string> theme_part_names(const std::unordered_map<std::string, std::string>& parts);

// The presentation's p:defaultTextStyle with the root's namespace declarations it needs, or none; fails
// with "template has duplicate defaultTextStyle", "template presentation XML is incomplete" or
// "template presentation XML: " and the reader's message.
oxv::Result<std::optional<std::string>> presentation_default_text_style(std::string_view presentation);

// The largest body placeholder, not furniture, whose frame covers at least 15 % of the slide (the later
// of equal areas); none for a slide of no area.
std::optional<Placeholder> largest_body_placeholder(const std::vector<Placeholder>& placeholders, int64_t width,
                                                    int64_t height);

}  // namespace pptx_gen::tmpl
