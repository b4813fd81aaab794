/*
 * Stores a string as a custom document property of a deck held in memory, and builds on that to
 * embed typography and semantic identity records as compact JSON. The embed functions check the
 * record's shape and serialize it, then set_custom_property edits the property part,
 * [Content_Types].xml and _rels/.rels in that order. The edits are text searches and splices, with
 * new elements placed just before a closing tag. The two registrations are added when absent, so a
 * repeated call changes just the property itself.
 */
#include "office_engine/custom_properties.h"

#include <vector>

#include <fmt/format.h>

#include "common/xml.h"
#include "office_engine/utilities.h"
#include "pptx_gen/custom_properties.h"
#include "pptx_gen/core.h"
#include "pptx_gen/document.h"
#include "pptx_gen/opc.h"

namespace office_engine {

namespace {

using oxv::Json;
using pptx_gen::CustomPropertyElement;
using pptx_gen::kCustomPropertiesPart;

constexpr std::string_view kCustomPartName = "/docProps/custom.xml";
constexpr std::string_view kFmtId = "{D5CDD505-2E9C-101B-9397-08002B2CF9AE}";
constexpr std::string_view kCustomRelType =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/custom-properties";
constexpr std::string_view kCustomContentType = "application/vnd.openxmlformats-officedocument.custom-properties+xml";

// Name and value pass through escape_markup because both land in XML text: the name inside a
// double-quoted attribute, the value as element content.
std::string cp_property_element(uint32_t pid, std::string_view name, std::string_view value) {
  return fmt::format(R"(<property fmtid="{}" pid="{}" name="{}"><vt:lpwstr>{}</vt:lpwstr></property>)", kFmtId, pid,
                     oxv::xml::escape_markup(name), oxv::xml::escape_markup(value));
}

// One more than the largest number written right after `marker` (up to the next double quote); `fallback`
// when none parses.
uint32_t cp_next_number_after(std::string_view text, std::string_view marker, uint32_t fallback) {
  std::optional<uint32_t> largest;
  for (std::size_t at = text.find(marker); at != std::string_view::npos; at = text.find(marker, at + 1)) {
    const std::size_t start = at + marker.size();
    const std::size_t quote = text.find('"', start);
    // With no quote after this position there is none after a later marker either, so the scan can
    // stop.
    if (quote == std::string_view::npos) break;
    // A number that does not parse is skipped without ending the scan. Values 2, 7 and 3 leave 7
    // here, so the function returns 8.
    if (auto value = pptx_gen::parse_custom_property_number(text.substr(start, quote - start))) largest = std::max(largest.value_or(0), *value);
  }
  return largest ? *largest + 1 : fallback;
}

oxv::Result<std::string> cp_insert_before_last(std::string text, std::string_view closing, std::string_view insert) {
  // Searching from the end picks the root's own closing tag. A root written in self-closing form
  // has no such tag and ends in the error.
  const std::size_t at = text.rfind(closing);
  if (at == std::string::npos) return oxv::fail(fmt::format("missing closing tag {}", closing));
  text.insert(at, insert);
  return text;
}

std::string cp_new_custom_part(std::string_view element) {
  return fmt::format(
      R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?><Properties xmlns="http://schemas.openxmlformats.org/officeDocument/2006/custom-properties" xmlns:vt="http://schemas.openxmlformats.org/officeDocument/2006/docPropsVTypes">{}</Properties>)",
      element);
}

}  // namespace

oxv::Status set_custom_property(pptx_gen::PptxDocument& document, std::string_view name, std::string_view value) {
  const std::string part(kCustomPropertiesPart);
  std::string updated;
  if (auto existing = document.part_bytes(part)) {
    const std::string xml(*existing);
    const auto matches = pptx_gen::custom_properties_named(xml, name);
    if (matches.size() > 1) return oxv::fail(fmt::format("PPTX contains duplicate custom property `{}`", name));
    if (matches.size() == 1) {
      const CustomPropertyElement& element = matches[0].element;
      // The offsets count bytes of xml, with end one past the element: for 100 and 180, bytes 0 to
      // 99 and everything from 180 on are kept. The element keeps its pid, so replacing a value
      // does not renumber the property.
      updated = xml.substr(0, element.start) + cp_property_element(matches[0].pid, name, value) + xml.substr(element.end);
    } else {
      // A part with no readable pid starts at 2, the same number that the first property of a new
      // part gets below.
      const uint32_t pid = cp_next_number_after(xml, "pid=\"", 2);
      OXV_TRY(updated, cp_insert_before_last(xml, "</Properties>", cp_property_element(pid, name, value)));
    }
  } else {
    updated = cp_new_custom_part(cp_property_element(2, name, value));
  }
  document.replace_part(part, std::move(updated));

  auto types = document.part_bytes("[Content_Types].xml");
  if (!types) return oxv::fail("PPTX is missing [Content_Types].xml");
  // The part name is looked for as a complete quoted attribute, so an override that is already
  // there is not added twice.
  if (types->find(fmt::format(R"(PartName="{}")", kCustomPartName)) == std::string_view::npos) {
    OXV_TRY(std::string rewritten,
            cp_insert_before_last(std::string(*types), "</Types>",
                               fmt::format(R"(<Override PartName="{}" ContentType="{}"/>)", kCustomPartName,
                                           kCustomContentType)));
    document.replace_part("[Content_Types].xml", std::move(rewritten));
  }

  auto rels = document.part_bytes("_rels/.rels");
  if (!rels) return oxv::fail("PPTX is missing _rels/.rels");
  if (rels->find(kCustomRelType) == std::string_view::npos) {
    // Ids of another form do not match the marker and are ignored. With rId1 and rId3 present the
    // new one is rId4; with no numbered id it is rId1.
    const uint32_t id = cp_next_number_after(*rels, "Id=\"rId", 1);
    OXV_TRY(std::string rewritten,
            cp_insert_before_last(std::string(*rels), "</Relationships>",
                               fmt::format(R"(<Relationship Id="rId{}" Type="{}" Target="{}"/>)", id, kCustomRelType,
                                           kCustomPropertiesPart)));
    document.replace_part("_rels/.rels", std::move(rewritten));
  }
  return {};
}

bool typography_complete(const Json& value) {
  if (!typography_roles(value)) return false;
  auto it = value.find("page_overrides");
  // An absent key passes, but an explicit null does not, since null is not an array.
  return it == value.end() || it->is_array();
}

oxv::Status embed_typography(pptx_gen::PptxDocument& document, const Json& typography) {
  if (!typography_complete(typography)) return oxv::fail("typography metadata is missing one or more font roles");
  std::string text;
  // Serializing can throw; the catch turns that into a failed status before the document has been
  // touched.
  try {
    text = oxv::json::compact(typography);
  } catch (const std::exception& e) {
    return oxv::fail(fmt::format("serialize typography metadata: {}", e.what()));
  }
  return set_custom_property(document, kTypographyProperty, text);
}

oxv::Status embed_semantic_identity(pptx_gen::PptxDocument& document, const Json& identity) {
  // Just the outer type is checked, so an empty object is accepted and stored.
  if (!identity.is_object()) return oxv::fail("semantic identity must be a JSON object");
  std::string text;
  try {
    text = oxv::json::compact(identity);
  } catch (const std::exception& e) {
    return oxv::fail(fmt::format("serialize semantic identity: {}", e.what()));
  }
  return set_custom_property(document, kSemanticIdentityProperty, text);
}

}  // namespace office_engine
