// The bounded reader of a PowerPoint package that comes from the user: the ZIP container is opened with
// limits on size, entries and names, single parts are read with a byte cap, XML parts become a small
// element tree with limits on element count and depth (no DTD, no entity declarations), and part
// relationships are resolved without ever letting a target leave the package. Everything happens on
// bytes in memory; every failure is a plain English sentence that the import report passes on.
#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/zip.h"

namespace pptd::convert {

inline constexpr uint64_t kMaxSourceBytes = 134217728;    // 128 MiB
inline constexpr uint64_t kMaxEntries = 10000;
inline constexpr uint64_t kMaxEntryBytes = 20971520;      // 20 MiB
inline constexpr uint64_t kMaxTotalBytes = 268435456;     // 256 MiB
inline constexpr uint64_t kMaxXmlPartBytes = 20971520;    // 20 MiB
inline constexpr uint64_t kMaxPictureBytes = 10485760;    // 10 MiB
inline constexpr std::size_t kMaxXmlElements = 100000;
inline constexpr std::size_t kMaxXmlOpenElements = 64;

struct OoxmlPackage {
  std::optional<oxv::zip::Reader> archive;  // always set on a package open_package returned
  std::map<std::string, std::size_t> index;  // entry name -> entry number
  std::string sha256;                        // of the source bytes, lower-case hex

  bool has_part(std::string_view name) const { return index.find(std::string(name)) != index.end(); }
};

// One element of a parsed part.
struct XmlNode {
  std::string name;                           // local name (after the last ":")
  std::map<std::string, std::string> attributes;  // full name as written -> decoded value
  std::string text;                           // text and CDATA directly inside this element
  std::vector<XmlNode> children;

  // The attribute with exactly this name, else the first (in name order) whose local name equals it.
  std::optional<std::string> attr(std::string_view name) const;
  bool bool_attr(std::string_view name) const;
  std::optional<double> number_attr(std::string_view name) const;
  // The first attribute (in name order) whose full name ends with ":id".
  std::optional<std::string> relationship_id() const;
  const XmlNode* child(std::string_view name) const;
  // This node when it has the name, else the first match of a depth-first, pre-order search below it.
  const XmlNode* find(std::string_view name) const;
};

struct Relationship {
  std::string target;  // internal: normalised part name; external: as written
  std::string type;
  bool external = false;
};

using Relationships = std::map<std::string, Relationship>;  // by id, byte order

struct RelatedPart {
  std::string name;
  XmlNode root;
  Relationships relationships;
};

bool is_safe_part_name(std::string_view name);

oxv::Result<OoxmlPackage> open_package(std::string bytes);
oxv::Result<std::string> read_part(const OoxmlPackage& package, std::string_view name, uint64_t limit);
oxv::Result<XmlNode> parse_part_xml(const OoxmlPackage& package, std::string_view name);
// The tree of XML bytes, with the part-name prefix of parse_part_xml on every message.
oxv::Result<XmlNode> parse_xml_bytes(std::string_view bytes, std::string_view part_name);
oxv::Result<Relationships> read_relationships(const OoxmlPackage& package, std::string_view part_name);
const Relationship* relationship_by_type(const Relationships& relationships, std::string_view type);
oxv::Result<std::optional<RelatedPart>> load_related_part(const OoxmlPackage& package,
                                                          const Relationships& relationships,
                                                          std::string_view type);

}  // namespace pptd::convert
