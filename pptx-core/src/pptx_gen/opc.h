// Open Packaging Conventions routines of the package model: relationship parts (read, write, name),
// target resolution between part names, default content types, the closure of parts a set of parts pulls
// in, dangling relationships, and de-duplication of the Default entries of "[Content_Types].xml".
// The package document and builder, template loading, deck editing and the QA gate call these.
#pragma once
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/result.h"

namespace pptx_gen {

// One relationship. Attribute values are kept as written between the quotes, entity references included.
struct Rel {
  std::string id;
  std::string rel_type;
  std::string target;
  bool external = false;  // TargetMode="External", compared without regard to ASCII case

  // The last "/"-separated segment of the type: "slide", "slideLayout", "image", "chart", ...
  std::string_view kind() const;

  friend bool operator==(const Rel&, const Rel&) = default;
};

// The value of the first `name="..."` in `text`. Nothing may precede the name in the pattern, so "id"
// also matches the tail of "r:id": callers pass names that are unambiguous in the tags they read.
std::optional<std::string> extract_attr(std::string_view text, std::string_view name);

// The relationships of a relationship part in document order: Relationship elements of the package
// relationships namespace, whatever their prefix, with attributes in either quote style. Elements lacking
// Id, Type or Target are skipped, and malformed markup ends the list where it starts, so this never fails.
std::vector<Rel> parse_rels(std::string_view xml);
// A relationship part on one line, values escaped.
std::string write_rels(const std::vector<Rel>& rels);

// ppt/slides/slide1.xml -> ppt/slides/_rels/slide1.xml.rels; the package root ("") -> _rels/.rels.
std::string rels_part_for(std::string_view part);
// The inverse of rels_part_for, or none when `rels_part` is not a relationship part name.
std::optional<std::string> owner_part_for_rels(std::string_view rels_part);

// The part a relationship target of `source` names (entity references and percent escapes decoded), or
// none when the target is empty or climbs above the package root.
std::optional<std::string> resolve_target(std::string_view source, std::string_view target);
// A target relative to `source`'s folder that names `target`, or none.
std::optional<std::string> relative_target(std::string_view source, std::string_view target);

// The lower-case extension of a part name, or "".
std::string ext_of(std::string_view part);
std::string_view default_ct_for_ext(std::string_view ext);

// "{id} -> {target} (target is invalid)" and "{id} -> {part} (target part missing)" for each internal
// relationship of `source` whose target cannot be resolved or is not among the parts.
std::vector<std::string> missing_relationship_targets(std::string_view source, std::string_view rels_xml,
                                                      const std::function<bool(std::string_view)>& has_part);

// The parts reached from `starts` through relationships, relationship parts included, sorted by name.
// Relationships of kind "slide" are never followed, so one slide's closure holds no other slide.
std::set<std::string> closure(const std::unordered_map<std::string, std::string>& parts,
                              const std::vector<std::string>& starts);

// "[Content_Types].xml" with repeated Default entries cut out and every other byte kept; conflicting
// Defaults, a DTD and malformed XML are refused.
oxv::Result<std::string> normalize_content_type_defaults(std::string_view xml);

}  // namespace pptx_gen
