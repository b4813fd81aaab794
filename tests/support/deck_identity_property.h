// The semantic identity of a generated deck as the custom document property OXVANTIS_SEMANTIC_IDENTITY,
// written and read the way the office engine embeds it, for tests that hand a deck to an office suite
// and read the identity back afterwards.
#pragma once
#include <optional>
#include <string>

#include "common/json.h"
#include "common/xml.h"
#include "pptx_gen/core.h"
#include "pptx_gen/document.h"
#include "pptx_gen/opc.h"

namespace oxv::testing {

inline constexpr const char* kIdentityProperty = "OXVANTIS_SEMANTIC_IDENTITY";
// The reader finds the property part by this relationship type and not by a fixed part name, so
// the writer has to register the part under exactly this value.
inline constexpr const char* kCustomPropertiesRel =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/custom-properties";

// Stores the identity as compact JSON in one string property and registers the part twice: in the
// content types and in the root relationships. A second call replaces the property's part but adds
// neither a second override nor a second relationship.
inline void embed_identity_property(pptx_gen::PptxDocument& doc, const oxv::Json& identity) {
  const std::string part = "docProps/custom.xml";
  doc.replace_part(part,
                   std::string(R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)") +
                       R"(<Properties xmlns="http://schemas.openxmlformats.org/officeDocument/2006/custom-properties" )"
                       R"(xmlns:vt="http://schemas.openxmlformats.org/officeDocument/2006/docPropsVTypes">)"
                       R"(<property fmtid="{D5CDD505-2E9C-101B-9397-08002B2CF9AE}" pid="2" name=")" +
                       std::string(kIdentityProperty) + R"("><vt:lpwstr>)" +
                       oxv::xml::escape_markup(oxv::json::compact(identity)) + "</vt:lpwstr></property></Properties>");
  std::string types(doc.part_text("[Content_Types].xml").value_or(""));
  // The override goes in just before the closing tag. Without a closing tag there is no place for
  // it and the text stays as it was.
  const std::size_t types_end = types.rfind("</Types>");
  if (types_end != std::string::npos && types.find("/docProps/custom.xml") == std::string::npos)
    types.insert(types_end, R"(<Override PartName="/docProps/custom.xml" )"
                            R"(ContentType="application/vnd.openxmlformats-officedocument.custom-properties+xml"/>)");
  doc.replace_part("[Content_Types].xml", types);
  auto rels = pptx_gen::parse_rels(doc.part_text("_rels/.rels").value_or(""));
  bool present = false;
  for (const auto& rel : rels) present = present || rel.rel_type == kCustomPropertiesRel;
  if (!present) rels.push_back({"rIdOxvIdentity", kCustomPropertiesRel, part, false});
  doc.replace_part("_rels/.rels", pptx_gen::write_rels(rels));
}

// The property's JSON, or none when the deck has no such property or it does not parse.
inline std::optional<oxv::Json> read_identity_property(const pptx_gen::PptxDocument& doc) {
  std::string part;
  // Where several relationships have this type, the last one decides. A target that does not
  // resolve is used as it is written.
  for (const auto& rel : pptx_gen::parse_rels(doc.part_text("_rels/.rels").value_or("")))
    if (rel.rel_type == kCustomPropertiesRel) part = pptx_gen::resolve_target("", rel.target).value_or(rel.target);
  const auto xml = doc.part_text(part);
  if (!xml) return std::nullopt;
  const std::size_t name = xml->find(std::string("name=\"") + kIdentityProperty + "\"");
  if (name == std::string_view::npos) return std::nullopt;
  const std::size_t open = xml->find("<vt:lpwstr>", name);
  // A missing opening tag passes its npos on to close, so the one check below covers both tags.
  const std::size_t close = open == std::string_view::npos ? open : xml->find("</vt:lpwstr>", open);
  if (close == std::string_view::npos) return std::nullopt;
  // The opening tag is 11 characters long: with open at 200 and close at 240, the value is the 29
  // characters from 211 on. Unescaping has to come before parsing, because the JSON was escaped as
  // markup when it was written.
  auto text = oxv::xml::unescape(xml->substr(open + 11, close - open - 11));
  if (!text) return std::nullopt;
  auto value = oxv::json::parse(*text);
  return value ? std::optional<oxv::Json>(std::move(*value)) : std::nullopt;
}

}  // namespace oxv::testing
