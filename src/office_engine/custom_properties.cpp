#include "office_engine/custom_properties.h"

#include <charconv>
#include <vector>

#include <fmt/format.h>

#include "office_engine/utilities.h"
#include "pptx_gen/core.h"
#include "pptx_gen/document.h"
#include "pptx_gen/opc.h"

namespace office_engine {

namespace {

using oxv::Json;

constexpr std::string_view kCustomPart = "docProps/custom.xml";
constexpr std::string_view kCustomPartName = "/docProps/custom.xml";
constexpr std::string_view kFmtId = "{D5CDD505-2E9C-101B-9397-08002B2CF9AE}";
constexpr std::string_view kCustomRelType =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/custom-properties";
constexpr std::string_view kCustomContentType = "application/vnd.openxmlformats-officedocument.custom-properties+xml";

// One element found by the text scan: [start, end) of the whole element and the end of its opening tag.
struct CpElement {
  std::size_t start = 0;
  std::size_t open_end = 0;  // one past the opening tag's ">"
  std::size_t end = 0;
  bool self_closing = false;
};

std::string_view cp_local_of(std::string_view qualified) {
  const std::size_t colon = qualified.find(':');
  return colon == std::string_view::npos ? qualified : qualified.substr(colon + 1);
}

// Elements whose local name is `local`, in document order, within [from, to). Nesting is not tracked:
// an element ends at the first closing tag of its full name.
std::vector<CpElement> cp_find_elements(std::string_view text, std::string_view local, std::size_t from = 0,
                                   std::size_t to = std::string_view::npos) {
  std::vector<CpElement> found;
  to = std::min(to, text.size());
  std::size_t at = from;
  while (at < to) {
    const std::size_t lt = text.find('<', at);
    if (lt == std::string_view::npos || lt + 1 >= to) break;
    at = lt + 1;
    const char next = text[lt + 1];
    if (next == '/' || next == '!' || next == '?') continue;
    std::size_t name_end = lt + 1;
    while (name_end < to && text[name_end] != ' ' && text[name_end] != '\t' && text[name_end] != '\r' &&
           text[name_end] != '\n' && text[name_end] != '/' && text[name_end] != '>')
      ++name_end;
    const std::string_view name = text.substr(lt + 1, name_end - lt - 1);
    if (cp_local_of(name) != local) continue;
    const std::size_t gt = text.find('>', name_end);
    if (gt == std::string_view::npos || gt >= to) break;
    std::size_t before = gt;
    while (before > lt && (text[before - 1] == ' ' || text[before - 1] == '\t' || text[before - 1] == '\r' ||
                           text[before - 1] == '\n'))
      --before;
    CpElement element{lt, gt + 1, gt + 1, false};
    if (text[before - 1] == '/') {
      element.self_closing = true;
    } else {
      const std::string closing = fmt::format("</{}>", name);
      const std::size_t close = text.find(closing, gt + 1);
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

struct CpProperty {
  CpElement element;
  uint32_t pid = 2;
};

std::optional<uint32_t> cp_parse_u32(std::string_view digits) {
  uint32_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) return std::nullopt;
  return value;
}

std::vector<CpProperty> cp_properties_named(std::string_view xml, std::string_view name) {
  std::vector<CpProperty> matches;
  for (const auto& element : cp_find_elements(xml, "property")) {
    const std::string_view open = xml.substr(element.start, element.open_end - element.start);
    auto attr = pptx_gen::extract_attr(open, "name");
    if (!attr || unescape_xml_text(*attr) != name) continue;
    CpProperty property{element, 2};
    if (auto pid = pptx_gen::extract_attr(open, "pid"))
      if (auto parsed = cp_parse_u32(*pid)) property.pid = *parsed;
    matches.push_back(property);
  }
  return matches;
}

std::string cp_property_element(uint32_t pid, std::string_view name, std::string_view value) {
  return fmt::format(R"(<property fmtid="{}" pid="{}" name="{}"><vt:lpwstr>{}</vt:lpwstr></property>)", kFmtId, pid,
                     pptx_gen::xml_escape(name), pptx_gen::xml_escape(value));
}

// One more than the largest number written right after `marker` (up to the next double quote); `fallback`
// when none parses.
uint32_t cp_next_number_after(std::string_view text, std::string_view marker, uint32_t fallback) {
  std::optional<uint32_t> largest;
  for (std::size_t at = text.find(marker); at != std::string_view::npos; at = text.find(marker, at + 1)) {
    const std::size_t start = at + marker.size();
    const std::size_t quote = text.find('"', start);
    if (quote == std::string_view::npos) break;
    if (auto value = cp_parse_u32(text.substr(start, quote - start))) largest = std::max(largest.value_or(0), *value);
  }
  return largest ? *largest + 1 : fallback;
}

oxv::Result<std::string> cp_insert_before_last(std::string text, std::string_view closing, std::string_view insert) {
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
  const std::string part(kCustomPart);
  std::string updated;
  if (auto existing = document.part_bytes(part)) {
    const std::string xml(*existing);
    const auto matches = cp_properties_named(xml, name);
    if (matches.size() > 1) return oxv::fail(fmt::format("PPTX contains duplicate custom property `{}`", name));
    if (matches.size() == 1) {
      const CpElement& element = matches[0].element;
      updated = xml.substr(0, element.start) + cp_property_element(matches[0].pid, name, value) + xml.substr(element.end);
    } else {
      const uint32_t pid = cp_next_number_after(xml, "pid=\"", 2);
      OXV_TRY(updated, cp_insert_before_last(xml, "</Properties>", cp_property_element(pid, name, value)));
    }
  } else {
    updated = cp_new_custom_part(cp_property_element(2, name, value));
  }
  document.replace_part(part, std::move(updated));

  auto types = document.part_bytes("[Content_Types].xml");
  if (!types) return oxv::fail("PPTX is missing [Content_Types].xml");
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
    const uint32_t id = cp_next_number_after(*rels, "Id=\"rId", 1);
    OXV_TRY(std::string rewritten,
            cp_insert_before_last(std::string(*rels), "</Relationships>",
                               fmt::format(R"(<Relationship Id="rId{}" Type="{}" Target="{}"/>)", id, kCustomRelType,
                                           kCustomPart)));
    document.replace_part("_rels/.rels", std::move(rewritten));
  }
  return {};
}

std::optional<std::string> read_custom_property(const pptx_gen::PptxDocument& document, std::string_view name) {
  auto xml = document.part_bytes(std::string(kCustomPart));
  if (!xml) return std::nullopt;
  const auto matches = cp_properties_named(*xml, name);
  if (matches.empty()) return std::nullopt;
  const CpElement& property = matches[0].element;
  const auto values = cp_find_elements(*xml, "lpwstr", property.open_end, property.end);
  if (values.empty()) return std::nullopt;
  const CpElement& value = values[0];
  if (value.self_closing) return std::string();
  const std::string_view inner = xml->substr(value.open_end, value.end - value.open_end);
  const std::size_t close = inner.rfind("</");
  return unescape_xml_text(inner.substr(0, close));
}

std::optional<Json> read_embedded_semantic_identity(const pptx_gen::PptxDocument& document) {
  auto xml = document.part_bytes(std::string(kCustomPart));
  if (!xml || cp_properties_named(*xml, kSemanticIdentityProperty).size() != 1) return std::nullopt;
  auto text = read_custom_property(document, kSemanticIdentityProperty);
  if (!text) return std::nullopt;
  auto parsed = oxv::json::parse(*text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(*parsed);
}

bool typography_complete(const Json& value) {
  if (!typography_roles(value)) return false;
  auto it = value.find("page_overrides");
  return it == value.end() || it->is_array();
}

oxv::Status embed_typography(pptx_gen::PptxDocument& document, const Json& typography) {
  if (!typography_complete(typography)) return oxv::fail("typography metadata is missing one or more font roles");
  std::string text;
  try {
    text = oxv::json::compact(typography);
  } catch (const std::exception& e) {
    return oxv::fail(fmt::format("serialize typography metadata: {}", e.what()));
  }
  return set_custom_property(document, kTypographyProperty, text);
}

oxv::Status embed_semantic_identity(pptx_gen::PptxDocument& document, const Json& identity) {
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
