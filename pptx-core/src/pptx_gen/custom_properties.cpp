/*
 * Locates elements in raw XML by offset and reads property values from them. The scanner returns
 * positions, custom_properties_named filters those by name, and read_custom_property scans again
 * inside the first match for its value. The positions are valid only for the text that was
 * scanned. Missing or unreadable content gives an empty result, not an error.
 */
#include "pptx_gen/custom_properties.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "pptx_gen/core.h"
#include "pptx_gen/document.h"
#include "pptx_gen/opc.h"

namespace pptx_gen {

namespace {

// Lets "vt:lpwstr" match "lpwstr" whatever prefix the part uses.
std::string_view cp_local_of(std::string_view qualified) {
  const std::size_t colon = qualified.find(':');
  return colon == std::string_view::npos ? qualified : qualified.substr(colon + 1);
}

}  // namespace

std::vector<CustomPropertyElement> find_custom_property_elements(std::string_view text, std::string_view local,
                                                                 std::size_t from, std::size_t to) {
  std::vector<CustomPropertyElement> found;
  to = std::min(to, text.size());
  std::size_t at = from;
  while (at < to) {
    const std::size_t lt = text.find('<', at);
    if (lt == std::string_view::npos || lt + 1 >= to) break;
    at = lt + 1;
    const char next = text[lt + 1];
    // Closing tags, comments and declarations are not elements; the scan goes on just after their
    // "<".
    if (next == '/' || next == '!' || next == '?') continue;
    std::size_t name_end = lt + 1;
    while (name_end < to && text[name_end] != ' ' && text[name_end] != '\t' && text[name_end] != '\r' &&
           text[name_end] != '\n' && text[name_end] != '/' && text[name_end] != '>')
      ++name_end;
    const std::string_view name = text.substr(lt + 1, name_end - lt - 1);
    // Only the "<" has been passed at this point, so children of an element that does not match
    // are still searched. This is how properties inside the root are reached.
    if (cp_local_of(name) != local) continue;
    const std::size_t gt = text.find('>', name_end);
    if (gt == std::string_view::npos || gt >= to) break;
    std::size_t before = gt;
    while (before > lt && (text[before - 1] == ' ' || text[before - 1] == '\t' || text[before - 1] == '\r' ||
                           text[before - 1] == '\n'))
      --before;
    CustomPropertyElement element{lt, gt + 1, gt + 1, false};
    // Only a slash directly before the ">", apart from blanks, closes the element; slashes within
    // attribute values do not count. Such an element has `end` equal to `open_end`.
    if (text[before - 1] == '/') {
      element.self_closing = true;
    } else {
      // Uses the name with its prefix, so a closing tag with another prefix does not match.
      const std::string closing = fmt::format("</{}>", name);
      const std::size_t close = text.find(closing, gt + 1);
      // Without a closing tag inside the range the element is left out, and the scan resumes
      // behind its opening tag so that later ones are still found.
      if (close == std::string_view::npos || close + closing.size() > to) {
        at = gt + 1;
        continue;
      }
      element.end = close + closing.size();
    }
    found.push_back(element);
    at = element.end;
  }
  return found;
}

std::optional<uint32_t> parse_custom_property_number(std::string_view digits) {
  uint32_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // from_chars takes no sign or leading blank for an unsigned type and stops at the first other
  // character, so "12a" fails on the end check and a value over 32 bits on the error code.
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) return std::nullopt;
  return value;
}

std::vector<CustomPropertyMatch> custom_properties_named(std::string_view xml, std::string_view name) {
  std::vector<CustomPropertyMatch> matches;
  for (const auto& element : find_custom_property_elements(xml, "property")) {
    const std::string_view open = xml.substr(element.start, element.open_end - element.start);
    auto attr = extract_attr(open, "name");
    // Compared after unescaping, so a stored "A&amp;B" is found as "A&B".
    if (!attr || unescape_xml_text(*attr) != name) continue;
    CustomPropertyMatch property{element, 2};
    if (auto pid = extract_attr(open, "pid"))
      if (auto parsed = parse_custom_property_number(*pid)) property.pid = *parsed;
    matches.push_back(property);
  }
  return matches;
}

std::optional<std::string> read_custom_property(const PptxDocument& document, std::string_view name) {
  auto xml = document.part_bytes(std::string(kCustomPropertiesPart));
  if (!xml) return std::nullopt;
  const auto matches = custom_properties_named(*xml, name);
  if (matches.empty()) return std::nullopt;
  const CustomPropertyElement& property = matches[0].element;
  // Limited to this property's own content, so a property without a text value cannot pick up the
  // next one's.
  const auto values = find_custom_property_elements(*xml, "lpwstr", property.open_end, property.end);
  if (values.empty()) return std::nullopt;
  const CustomPropertyElement& value = values[0];
  // A self-closing value is present but empty, which differs from a missing one.
  if (value.self_closing) return std::string();
  const std::string_view inner = xml->substr(value.open_end, value.end - value.open_end);
  // The slice ends with the value's closing tag, so the last "</" marks where the text stops.
  const std::size_t close = inner.rfind("</");
  return unescape_xml_text(inner.substr(0, close));
}

std::optional<oxv::Json> read_embedded_semantic_identity(const PptxDocument& document) {
  auto xml = document.part_bytes(std::string(kCustomPropertiesPart));
  // Two identity properties would be ambiguous, so duplicates count as none; read_custom_property
  // alone would silently take the first.
  if (!xml || custom_properties_named(*xml, kSemanticIdentityProperty).size() != 1) return std::nullopt;
  auto text = read_custom_property(document, kSemanticIdentityProperty);
  if (!text) return std::nullopt;
  auto parsed = oxv::json::parse(*text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(*parsed);
}

}  // namespace pptx_gen
