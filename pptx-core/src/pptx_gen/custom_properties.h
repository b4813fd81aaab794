// Reading the custom document properties of a deck (docProps/custom.xml): the facts a generated deck
// carries about itself, such as its semantic identity, as JSON text in a named property. The part is
// scanned as text without building an XML tree, so reading never fails; the scanning pieces are shared
// with the office engine, which splices new property texts into the part.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace pptx_gen {

class PptxDocument;

inline constexpr std::string_view kCustomPropertiesPart = "docProps/custom.xml";
inline constexpr std::string_view kSemanticIdentityProperty = "OXVANTIS_SEMANTIC_IDENTITY";
inline constexpr std::string_view kTypographyProperty = "OXVANTIS_TYPOGRAPHY";

// One element found by the text scan: [start, end) of the whole element and the end of its opening tag.
struct CustomPropertyElement {
  std::size_t start = 0;
  std::size_t open_end = 0;  // one past the opening tag's ">"
  std::size_t end = 0;
  bool self_closing = false;
};

// Elements whose local name is `local`, in document order, within [from, to). Nesting is not tracked:
// an element ends at the first closing tag of its full name.
std::vector<CustomPropertyElement> find_custom_property_elements(std::string_view text, std::string_view local,
                                                                 std::size_t from = 0,
                                                                 std::size_t to = std::string_view::npos);

struct CustomPropertyMatch {
  CustomPropertyElement element;
  uint32_t pid = 2;
};

// The <property> elements whose unescaped "name" is `name`, with their "pid" (2 when it does not parse).
std::vector<CustomPropertyMatch> custom_properties_named(std::string_view xml, std::string_view name);

// Decimal digits only, within 32 bits.
std::optional<uint32_t> parse_custom_property_number(std::string_view digits);

// The text of the first property of that name; none when the part, the property or its value is missing.
std::optional<std::string> read_custom_property(const PptxDocument& document, std::string_view name);
// Only when exactly one identity property exists and its text parses to an object.
std::optional<oxv::Json> read_embedded_semantic_identity(const PptxDocument& document);

}  // namespace pptx_gen
