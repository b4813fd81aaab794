// Package upkeep for slide-level edits: fresh part names, relationships added or re-pointed, content
// types registered and withdrawn, parts nothing uses any more removed, and the check that no internal
// relationship points nowhere. Speaker notes, slide insertion and deletion and the slide rebuild call
// these. Every one edits the XML as text by fixed markers, so bytes it does not replace stay as they were.
#pragma once
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "pptx_gen/document.h"
#include "pptx_gen/opc.h"

namespace pptx_gen::edit {

inline constexpr std::string_view kRelTypeBase = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";

// The relationships part used wherever one is missing: the declaration, a line feed and an empty
// Relationships element written as a start and end tag (156 bytes).
inline constexpr std::string_view kEmptyRels =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
    "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"></Relationships>";

// The relationship type of a kind: kRelTypeBase followed by the kind.
std::string rel_type(std::string_view kind);

// prefix + n + suffix for the first n = 1, 2, ... that names no part of the package.
std::string unique_part_name(const PptxDocument& doc, std::string_view prefix, std::string_view suffix);

// `tag` (one start tag) with attribute `name` set to the escaped `value`: replaced in place when written
// with double quotes, else inserted before "/>" or ">".
std::string set_tag_attribute(std::string_view tag, std::string_view name, std::string_view value);

// `fragment` placed at the end of element `element`'s content (its last closing tag, or its last
// empty-element form opened up); "missing closing tag for {}" otherwise.
oxv::Result<std::string> insert_before_closing_tag(std::string_view xml, std::string_view element,
                                                   std::string_view fragment);

struct RelUpsert {
  std::string rels;  // the new relationships text
  std::string id;    // the relationship's Id
};

// Re-targets the first relationship of `kind`, or adds one with a fresh "rIdN".
oxv::Result<RelUpsert> upsert_relationship(std::string_view rels, std::string_view kind, std::string_view type,
                                           std::string_view target);
// The same, given `parsed`, which must be parse_rels(rels): a caller that has read the part already
// spares the second reading.
oxv::Result<RelUpsert> upsert_relationship(std::string_view rels, const std::vector<Rel>& parsed, std::string_view kind,
                                           std::string_view type, std::string_view target);

// A relationship of `kind` from `source` to `target_part`: the present one when it already resolves
// there (text unchanged), else the first of that kind re-pointed, else a new one.
oxv::Result<RelUpsert> relate_parts(std::string_view rels, std::string_view source, std::string_view kind,
                                    std::string_view type, std::string_view target_part);

oxv::Status upsert_content_type_override(PptxDocument& doc, std::string_view part, std::string_view content_type);
// Several upserts at once, the text they would give one after another, with the part read and written once.
oxv::Status upsert_content_type_overrides(PptxDocument& doc,
                                         const std::vector<std::pair<std::string, std::string_view>>& entries);
oxv::Status remove_content_type_override(PptxDocument& doc, std::string_view part);
oxv::Status ensure_content_type_default(PptxDocument& doc, std::string_view extension,
                                        std::string_view content_type);

// Removes `part` with its relationships and Override when no relationship of the package still points
// at it, then does the same for every part it pointed at.
oxv::Status remove_orphaned_part(PptxDocument& doc, std::string_view part);

// "{rels part}: {problem}" for every relationships part that is not UTF-8 and every internal
// relationship whose target does not resolve or is missing; sorted by bytes, empty when there is none.
std::vector<std::string> dangling_relationship_problems(const PptxDocument& doc);

}  // namespace pptx_gen::edit
