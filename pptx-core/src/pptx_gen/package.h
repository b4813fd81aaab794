// The package builder every generated deck is assembled in: the engine adds XML and binary parts and
// content types, the builder checks that every relationship target and content type is there, then
// writes the ZIP bytes with "[Content_Types].xml" first. Deck generation and deck editing are the callers.
#pragma once
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/result.h"

namespace pptx_gen {

struct PackagePart {
  std::string name;  // as stored in the ZIP, without a leading "/"
  std::string bytes;
  bool binary = false;
};

struct PackageBuilder {
  std::vector<PackagePart> parts;                 // in the order they were added
  std::map<std::string, std::string> defaults;    // lower-case extension -> content type
  std::map<std::string, std::string> overrides;   // "/"-prefixed part name -> content type

  // Adding a part also registers the Default of its extension unless one is set already. Repeated
  // names are not caught here; build_zip refuses them.
  void add_xml(std::string name, std::string xml);
  void add_binary(std::string name, std::string bytes);
  void set_ct_default(std::string_view extension, std::string content_type);
  void set_ct_override(std::string_view part, std::string content_type);

  // Copies of the parts by name.
  std::unordered_map<std::string, std::string> parts_map() const;

  // Every dangling relationship and missing content type, sorted; nothing is changed.
  std::expected<void, std::vector<std::string>> validate() const;

  // The text of "[Content_Types].xml" build_zip writes (the "rels" Default is written whatever `defaults` holds).
  std::string content_types_xml() const;
  // The package's ZIP bytes. Consumes the builder.
  oxv::Result<std::string> build_zip() &&;
};

}  // namespace pptx_gen
