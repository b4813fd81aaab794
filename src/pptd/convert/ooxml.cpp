/*
 * Turns source bytes into an indexed package, and package parts into element trees and
 * relationship maps. open_package comes first, because it fills the name index and the archive
 * that read_part uses to inflate an entry. parse_part_xml chains read_part and parse_xml_bytes,
 * read_relationships runs that chain on a part's .rels entry, and load_related_part combines the
 * two for a part picked by relationship type. Nothing is cached here, so asking twice for a part
 * inflates and parses it twice. Failures travel up as text results, and the parser puts the part
 * name in front of its messages.
 */
#include "pptd/convert/ooxml.h"

#include <charconv>
#include <cmath>
#include <utility>

#include "common/crypto.h"
#include "common/text.h"
#include "common/xml.h"

namespace pptd::convert {
namespace {

// "r:id" gives "id", and a name without a colon comes back whole. The result is a view into the
// argument.
std::string_view ooxml_local_name(std::string_view name) {
  const auto colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// Gives at least one piece and keeps empty ones: "" gives one empty piece, and "/a" gives "" and
// "a". The pieces are views into text, which has to outlive them.
std::vector<std::string_view> ooxml_split(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    const auto at = text.find(sep, start);
    if (at == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

// The reader's own message without its "xml error at byte N: " lead-in is still the reader's text, so
// it is passed on whole.
std::string ooxml_parse_message(const oxv::xml::Error& error, std::string_view input) {
  using oxv::xml::ErrorKind;
  switch (error.kind) {
    case ErrorKind::doctype: return "OOXML DTD/entity declarations are forbidden";
    case ErrorKind::limit: return "XML node/depth safety limit exceeded";
    case ErrorKind::unexpected_end: return "Unexpected XML closing element";
    case ErrorKind::unclosed: return "Unclosed XML element";
    case ErrorKind::missing_root: return "Missing XML root";
    case ErrorKind::duplicate_attribute: return "Duplicate XML local attribute";
    case ErrorKind::attribute: return "Invalid XML attribute: " + error.message;
    case ErrorKind::attribute_value: return "Invalid XML attribute value: " + error.message;
    case ErrorKind::reference: return error.message;
    case ErrorKind::outside_root: {
      // One error kind covers three situations, so the input at the error offset tells them apart.
      // An offset at or past the end gives an empty view and ends at the text message.
      const std::string_view rest = error.offset < input.size() ? input.substr(error.offset) : std::string_view{};
      // CDATA is tested first because its opening also starts with "<" and would otherwise be
      // reported as a second root.
      if (rest.starts_with("<![CDATA[")) return "CDATA outside XML root";
      if (rest.starts_with("<")) return "Multiple XML roots";
      return "Text outside XML root";
    }
    default: return "Invalid XML: " + error.message;
  }
}

}  // namespace

// The exact lookup runs first, so a plain "id" wins over "r:id" when an element carries both. The
// loop then serves names that were written with a prefix.
std::optional<std::string> XmlNode::attr(std::string_view want) const {
  if (auto it = attributes.find(std::string(want)); it != attributes.end()) return it->second;
  for (const auto& [key, value] : attributes) {
    if (ooxml_local_name(key) == want) return value;
  }
  return std::nullopt;
}

// A missing attribute counts as false, and so does any spelling other than "1" or "true".
bool XmlNode::bool_attr(std::string_view want) const {
  const auto value = attr(want);
  return value && (*value == "1" || *value == "true");
}

// The whole value has to be one finite number: "12pt", "inf" and an empty value all give none.
// Callers can therefore compare the result without a check for NaN.
std::optional<double> XmlNode::number_attr(std::string_view want) const {
  const auto value = attr(want);
  if (!value) return std::nullopt;
  std::string_view text = *value;
  // from_chars takes a minus sign but no leading plus, so "+5" is cut to "5" first.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  double out = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty() || !std::isfinite(out)) return std::nullopt;
  return out;
}

// The colon in the suffix keeps a plain id out: a slide list entry with id 256 and r:id rId2 gives
// rId2.
std::optional<std::string> XmlNode::relationship_id() const {
  for (const auto& [key, value] : attributes) {
    if (key.ends_with(":id")) return value;
  }
  return std::nullopt;
}

// Looks at direct children only and returns the first match. The pointer refers into this node, so
// it holds only while the children stay unchanged.
const XmlNode* XmlNode::child(std::string_view want) const {
  for (const XmlNode& c : children) {
    if (c.name == want) return &c;
  }
  return nullptr;
}

const XmlNode* XmlNode::find(std::string_view want) const {
  // Iterative pre-order search: the depth is bounded by the parser, but the walk needs no stack frames.
  std::vector<const XmlNode*> stack{this};
  while (!stack.empty()) {
    const XmlNode* node = stack.back();
    stack.pop_back();
    if (node->name == want) return node;
    // Children are pushed last to first so that the first one is popped next. For a node A with
    // children B and D, where B holds C, the visit order is A, B, C, D.
    for (auto it = node->children.rbegin(); it != node->children.rend(); ++it) stack.push_back(&*it);
  }
  return nullptr;
}

// Used for ZIP entry names and again for resolved relationship targets. An empty segment is
// accepted, so a directory entry such as "ppt/" passes, while "a/../b" and "c:/x" do not.
bool is_safe_part_name(std::string_view name) {
  if (name.empty() || name.find('\\') != std::string_view::npos || name.front() == '/' ||
      name.find('\0') != std::string_view::npos) {
    return false;
  }
  for (std::string_view segment : ooxml_split(name, '/')) {
    if (segment == ".." || segment.find(':') != std::string_view::npos) return false;
  }
  return true;
}

oxv::Result<OoxmlPackage> open_package(std::string bytes) {
  // The input size is checked before hashing and ZIP reading, so an oversized source costs
  // neither.
  if (bytes.size() > kMaxSourceBytes) return oxv::fail("PPTX exceeds 128 MiB input limit");
  OoxmlPackage package;
  package.sha256 = oxv::crypto::sha256_hex(bytes);
  // The bytes are moved into the reader here, which is why the hash has to be taken before this
  // line.
  auto archive = oxv::zip::Reader::from_bytes(std::move(bytes));
  if (!archive) return oxv::fail("Invalid PPTX ZIP: " + archive.error());
  if (archive->size() > kMaxEntries) return oxv::fail("PPTX ZIP exceeds 10000 entries");
  // Running sum of the declared sizes. This loop inflates nothing, so the limits are applied
  // before any part is read.
  uint64_t total = 0;
  for (const oxv::zip::Entry& entry : archive->entries()) {
    const std::string& name = entry.name;
    if (!is_safe_part_name(name) || !oxv::zip::safe_join("/extract", name)) {
      return oxv::fail("Unsafe ZIP entry: " + name);
    }
    // The index holds one entry number per name, so a repeated name would make it unclear which
    // data a lookup means.
    if (package.index.contains(name)) return oxv::fail("Duplicate ZIP entry: " + name);
    // Tests the headroom before adding, because an unsigned sum would wrap to a small number and
    // pass the total limit.
    if (total > UINT64_MAX - entry.uncompressed_size) return oxv::fail("ZIP size overflow");
    total += entry.uncompressed_size;
    if (total > kMaxTotalBytes) return oxv::fail("PPTX decompressed size exceeds 256 MiB");
    if (entry.uncompressed_size > kMaxEntryBytes) return oxv::fail("ZIP part exceeds 20 MiB: " + name);
    if (entry.is_symlink()) return oxv::fail("ZIP symlink entry is forbidden: " + name);
    package.index.emplace(name, entry.index);
  }
  package.archive.emplace(std::move(*archive));
  return package;
}

// Needs a package from open_package, since it dereferences the archive. The limit belongs to the
// caller, so different kinds of part can have different caps.
oxv::Result<std::string> read_part(const OoxmlPackage& package, std::string_view name, uint64_t limit) {
  const auto it = package.index.find(std::string(name));
  if (it == package.index.end()) return oxv::fail("Missing package part: " + std::string(name));
  // The index value is the entry's number in the archive, and it serves both as the subscript here
  // and as the argument of open_entry.
  const oxv::zip::Entry& entry = package.archive->entries()[it->second];
  if (entry.uncompressed_size > limit) return oxv::fail("Package part exceeds size limit: " + std::string(name));
  auto stream = package.archive->open_entry(it->second);
  if (!stream) return oxv::fail(stream.error());
  // The stream never yields more than the declared size, which is within the limit: an entry whose
  // data goes on beyond it is cut off with the fault below, so at most limit bytes are ever inflated.
  auto data = stream->read_all();
  if (!data) {
    if (stream->fault() == oxv::zip::StreamFault::longer_than_declared) {
      return oxv::fail("Decompressed part exceeds size limit: " + std::string(name));
    }
    return oxv::fail("Cannot decompress " + std::string(name) + ": " + data.error());
  }
  if (data->size() > limit) return oxv::fail("Decompressed part exceeds size limit: " + std::string(name));
  return std::move(*data);
}

// Builds the tree with a stack of open elements: a start pushes a node, text goes to the top node,
// and an end moves the top node into its parent. The tree is returned only at the end of the
// input, so content after the root is checked too.
oxv::Result<XmlNode> parse_xml_bytes(std::string_view bytes, std::string_view part_name) {
  const auto prefixed = [&](std::string message) { return oxv::fail(std::string(part_name) + ": " + message); };
  if (!oxv::text::is_valid_utf8(bytes)) return prefixed("OOXML part must be UTF-8");
  oxv::xml::Options options;
  options.max_depth = kMaxXmlOpenElements;
  oxv::xml::Tokenizer tokenizer(bytes, options);
  std::vector<XmlNode> open;
  std::optional<XmlNode> root;
  std::size_t elements = 0;
  // Takes the innermost open element off the stack and appends it to its parent, which keeps
  // children in document order. With no parent left it becomes the root. The stack must not be
  // empty, so the end-element case checks that first.
  const auto close_node = [&]() -> oxv::Status {
    XmlNode done = std::move(open.back());
    open.pop_back();
    if (!open.empty()) {
      open.back().children.push_back(std::move(done));
    } else {
      if (root) return oxv::fail("Multiple XML roots");
      root = std::move(done);
    }
    return {};
  };
  while (true) {
    auto next = tokenizer.next();
    if (!next) {
      const oxv::xml::Error* error = tokenizer.error();
      return prefixed(error ? ooxml_parse_message(*error, bytes) : "Invalid XML: " + next.error());
    }
    const oxv::xml::Event& event = **next;
    using oxv::xml::EventKind;
    switch (event.kind) {
      case EventKind::start_element:
      case EventKind::empty_element: {
        // An empty element is pushed and closed at once, so it counts towards both limits too.
        // With 64 elements open, a 65th fails even if it is empty.
        if (++elements > kMaxXmlElements || open.size() >= kMaxXmlOpenElements) {
          return prefixed("XML node/depth safety limit exceeded");
        }
        XmlNode node;
        node.name = std::string(event.name.local);
        for (const oxv::xml::Attribute& attribute : event.attributes) {
          const std::string_view full = attribute.name.qualified;
          // Namespace declarations are dropped, and prefixes are not resolved to their URIs.
          // Lookups therefore work on names as written or on local names.
          if (full.starts_with("xmlns")) continue;
          if (!node.attributes.emplace(std::string(full), std::string(attribute.value)).second) {
            return prefixed("Duplicate XML local attribute");
          }
        }
        open.push_back(std::move(node));
        if (event.kind == EventKind::empty_element) {
          if (auto closed = close_node(); !closed) return prefixed(closed.error());
        }
        break;
      }
      case EventKind::end_element:
        if (open.empty()) return prefixed("Unexpected XML closing element");
        if (auto closed = close_node(); !closed) return prefixed(closed.error());
        break;
      case EventKind::text:
        if (!open.empty()) {
          open.back().text.append(event.text);
        } else {
          // Line breaks and blanks around the root are ordinary in XML files, so only other
          // characters are an error.
          for (char c : event.text) {
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return prefixed("Text outside XML root");
          }
        }
        break;
      case EventKind::cdata:
        if (open.empty()) return prefixed("CDATA outside XML root");
        open.back().text.append(event.text);
        break;
      case EventKind::end_of_input:
        if (!open.empty()) return prefixed("Unclosed XML element");
        if (!root) return prefixed("Missing XML root");
        return std::move(*root);
      default: break;  // declaration, comment, processing instruction, byte order mark
    }
  }
}

oxv::Result<XmlNode> parse_part_xml(const OoxmlPackage& package, std::string_view name) {
  OXV_TRY(const std::string bytes, read_part(package, name, kMaxXmlPartBytes));
  return parse_xml_bytes(bytes, name);
}

// The relationships of "ppt/slides/slide1.xml" are in "ppt/slides/_rels/slide1.xml.rels". A part
// without such an entry has no relationships, which gives an empty map and not an error.
oxv::Result<Relationships> read_relationships(const OoxmlPackage& package, std::string_view part_name) {
  const auto slash = part_name.rfind('/');
  const std::string folder = slash == std::string_view::npos ? "" : std::string(part_name.substr(0, slash + 1));
  const std::string last = std::string(slash == std::string_view::npos ? part_name : part_name.substr(slash + 1));
  const std::string rels_name = folder + "_rels/" + last + ".rels";
  Relationships out;
  if (!package.has_part(rels_name)) return out;
  OXV_TRY(const XmlNode root, parse_part_xml(package, rels_name));
  if (root.name != "Relationships") return oxv::fail("Invalid relationships root: " + rels_name);
  std::vector<std::string_view> source_folders;
  // Relative targets start from the folder of the source part, not from the _rels folder. A part
  // at the package root leaves this list empty.
  if (slash != std::string_view::npos) source_folders = ooxml_split(part_name.substr(0, slash), '/');
  for (const XmlNode& child : root.children) {
    if (child.name != "Relationship") continue;
    const auto id = child.attr("Id");
    if (!id) return oxv::fail("Relationship has no Id");
    const bool external = child.attr("TargetMode") == std::optional<std::string>("External");
    const auto target = child.attr("Target");
    if (!target) return oxv::fail("Relationship has no Target");
    Relationship rel;
    rel.external = external;
    rel.type = child.attr("Type").value_or("");
    if (external) {
      rel.target = *target;
    } else {
      // The explicit length of 5 makes the NUL character part of the set; without it the view
      // would stop before the NUL.
      if (target->find_first_of(std::string_view("\\:#?\0", 5)) != std::string::npos) {
        return oxv::fail("Unsafe package relationship target: " + *target);
      }
      std::vector<std::string_view> folders;
      // A leading slash means the package root, so resolution starts with no folders. From
      // "ppt/slides/slide1.xml", the target "../media/a.png" drops "slides" and gives
      // "ppt/media/a.png".
      if (!target->starts_with("/")) folders = source_folders;
      for (std::string_view segment : ooxml_split(*target, '/')) {
        if (segment.empty() || segment == ".") continue;
        if (segment == "..") {
          // A ".." with no folder left would climb out of the package, so it fails and is not
          // ignored.
          if (folders.empty()) return oxv::fail("Relationship escapes package root");
          folders.pop_back();
          continue;
        }
        folders.push_back(segment);
      }
      std::string joined;
      for (std::string_view segment : folders) {
        if (!joined.empty()) joined += '/';
        joined += segment;
      }
      // Catches a target that resolves to nothing, such as ".." written in a part directly under
      // "ppt".
      if (!is_safe_part_name(joined)) return oxv::fail("Invalid package relationship target");
      rel.target = std::move(joined);
    }
    if (!out.emplace(*id, std::move(rel)).second) return oxv::fail("Duplicate relationship Id in " + rels_name);
  }
  return out;
}

// Compares only the last segment of the type URI, so the transitional and strict OOXML forms both
// match. With several matches the first id in byte order wins, and "rId10" sorts before "rId2".
// The pointer refers into the given map.
const Relationship* relationship_by_type(const Relationships& relationships, std::string_view type) {
  for (const auto& [id, rel] : relationships) {
    if (rel.external) continue;
    const auto slash = rel.type.rfind('/');
    const std::string_view last =
        slash == std::string::npos ? std::string_view(rel.type) : std::string_view(rel.type).substr(slash + 1);
    if (last == type) return &rel;
  }
  return nullptr;
}

// No relationship of this type is a success with an empty optional. A relationship whose part is
// missing or malformed is a failure.
oxv::Result<std::optional<RelatedPart>> load_related_part(const OoxmlPackage& package,
                                                          const Relationships& relationships,
                                                          std::string_view type) {
  const Relationship* rel = relationship_by_type(relationships, type);
  if (rel == nullptr) return std::optional<RelatedPart>();
  RelatedPart part;
  part.name = rel->target;
  OXV_TRY(part.root, parse_part_xml(package, part.name));
  OXV_TRY(part.relationships, read_relationships(package, part.name));
  return std::optional<RelatedPart>(std::move(part));
}

}  // namespace pptd::convert
