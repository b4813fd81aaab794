// Deck-level operations the walk and the element conversions share.
#include <algorithm>
#include <cctype>
#include <cmath>

#include "pptd/convert/convert.h"

namespace pptd::convert {
namespace {

bool deck_is_hex6(std::string_view text) {
  if (text.size() != 6) return false;
  for (char c : text) {
    // The cast matters: isxdigit is undefined for negative values, which a plain char outside
    // ASCII can have.
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Each face falls back until something is found: the ea typeface, then the first "Hans" script
// font, then the latin face. A null collection gives two empty names.
ThemeFonts deck_theme_fonts(const XmlNode* font) {
  ThemeFonts out;
  if (font == nullptr) return out;
  if (const XmlNode* latin = font->child("latin")) out.latin = latin->attr("typeface").value_or("");
  if (const XmlNode* ea = font->child("ea")) out.east_asian = ea->attr("typeface").value_or("");
  // An ea entry with an empty typeface counts as absent here, which is why the test is on the
  // string and not on the node.
  if (out.east_asian.empty()) {
    for (const XmlNode& c : font->children) {
      if (c.name == "font" && c.attr("script") == std::optional<std::string>("Hans")) {
        out.east_asian = c.attr("typeface").value_or("");
        break;
      }
    }
  }
  if (out.east_asian.empty()) out.east_asian = out.latin;
  return out;
}

}  // namespace

oxv::Json bounds_json(const Bounds& b) { return oxv::Json::array({b[0], b[1], b[2], b[3]}); }

// One point is 12700 EMU. Scaling by 10000 before trunc keeps four decimals: 914400 gives 72, and
// 1 EMU gives 0 where rounding would give 0.0001.
double emu_to_points(double emu) { return std::trunc(emu / 12700.0 * 10000.0) / 10000.0; }

// Colours are keyed by the slot's element name, which is what convert_color looks up after its
// aliasing. The flattened flag keeps its default of false.
ThemeInfo parse_theme(const XmlNode& root) {
  ThemeInfo theme;
  if (const XmlNode* scheme = root.find("clrScheme")) {
    for (const XmlNode& slot : scheme->children) {
      std::optional<std::string> value;
      if (const XmlNode* srgb = slot.child("srgbClr")) value = srgb->attr("val");
      if (!value) {
        if (const XmlNode* sys = slot.child("sysClr")) value = sys->attr("lastClr");
      }
      // A slot without a usable six-digit value is left out of the map, so a scheme colour naming
      // it later fails its lookup instead of yielding a malformed colour.
      if (!value || !deck_is_hex6(*value)) continue;
      std::string upper = "#";
      for (char c : *value) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      theme.colors[slot.name] = upper;
    }
  }
  theme.major = deck_theme_fonts(root.find("majorFont"));
  theme.minor = deck_theme_fonts(root.find("minorFont"));
  return theme;
}

// Only these four references are resolved, and the result is empty when the theme names no such
// face. Any other typeface passes through unchanged.
std::string resolve_theme_font(std::string_view typeface, const ThemeInfo& theme) {
  if (typeface == "+mj-lt") return theme.major.latin;
  if (typeface == "+mj-ea") return theme.major.east_asian;
  if (typeface == "+mn-lt") return theme.minor.latin;
  if (typeface == "+mn-ea") return theme.minor.east_asian;
  return std::string(typeface);
}

// Returns type first, then index. An absent attribute takes the value "obj" or "0", so that a
// placeholder omitting it compares equal to one that spells it out.
std::optional<std::pair<std::string, std::string>> placeholder_key(const XmlNode& shape) {
  const XmlNode* ph = shape.find("ph");
  if (ph == nullptr) return std::nullopt;
  return std::make_pair(ph->attr("type").value_or("obj"), ph->attr("idx").value_or("0"));
}

const XmlNode* find_inherited_placeholder(const ConversionContext& context, const XmlNode& shape,
                                          const XmlNode* part_root) {
  const auto key = placeholder_key(shape);
  if (!key || part_root == nullptr) return nullptr;
  // Kept layouts and masters answer from their maps, sparing a walk of the shape tree for each
  // slide shape. The maps and the scan below must follow the same precedence, index before type.
  if (const SharedSlidePart* shared = shared_slide_part(context, part_root)) {
    if (auto it = shared->placeholder_by_index.find(key->second); it != shared->placeholder_by_index.end()) {
      return it->second;
    }
    const auto it = shared->placeholder_by_type.find(key->first);
    return it == shared->placeholder_by_type.end() ? nullptr : it->second;
  }
  const XmlNode* tree = part_root->find("spTree");
  if (tree == nullptr) return nullptr;
  // Two full passes, so that an index match anywhere beats an earlier type match. For a shape
  // keyed (body, 2) and a tree holding (body, 1) then (obj, 2), the second child is returned.
  for (const XmlNode& c : tree->children) {
    const auto other = placeholder_key(c);
    if (other && other->second == key->second) return &c;
  }
  for (const XmlNode& c : tree->children) {
    const auto other = placeholder_key(c);
    if (other && other->first == key->first) return &c;
  }
  return nullptr;
}

// Reserves the id as well as building it, so calling twice for one shape yields two different ids.
// Uniqueness holds against the ids currently in slide_element_ids.
std::string element_id(ConversionContext& context, const XmlNode& shape, std::string_view suffix) {
  std::string base = "element";
  if (const XmlNode* nv = shape.find("cNvPr")) {
    if (auto name = nv->attr("name"); name && !name->empty()) base = *name;
  }
  std::string candidate = base + std::string(suffix);
  // Numbering starts at 2 and skips taken names: with "Logo" and "Logo-2" in use, the next "Logo"
  // becomes "Logo-3".
  for (uint64_t n = 2; context.slide_element_ids.contains(candidate); ++n) {
    candidate = base + std::string(suffix) + "-" + std::to_string(n);
  }
  context.slide_element_ids.insert(candidate);
  return candidate;
}

// Looks for xfrm directly under the node, where graphic frames keep it, then inside spPr, where
// shapes do. The bounds are in the space of the node's parent, with no GroupTransform applied.
// They are all or nothing: one missing number gives no bounds.
std::optional<Bounds> element_bounds(const XmlNode& node) {
  const XmlNode* xfrm = node.child("xfrm");
  if (xfrm == nullptr) {
    if (const XmlNode* sp_pr = node.child("spPr")) xfrm = sp_pr->child("xfrm");
  }
  if (xfrm == nullptr) return std::nullopt;
  const XmlNode* off = xfrm->child("off");
  const XmlNode* ext = xfrm->child("ext");
  if (off == nullptr || ext == nullptr) return std::nullopt;
  const auto x = off->number_attr("x"), y = off->number_attr("y");
  const auto cx = ext->number_attr("cx"), cy = ext->number_attr("cy");
  if (!x || !y || !cx || !cy) return std::nullopt;
  return Bounds{emu_to_points(*x), emu_to_points(*y), emu_to_points(*cx), emu_to_points(*cy)};
}

// Returns one entry per text node, in document order. The explicit stack keeps deeply nested XML
// from using up the call stack.
std::vector<std::string> collect_text(const XmlNode& node) {
  std::vector<std::string> out;
  std::vector<const XmlNode*> stack{&node};
  while (!stack.empty()) {
    const XmlNode* n = stack.back();
    stack.pop_back();
    if (n->name == "t") out.push_back(n->text);
    // Pushed in reverse so that the first child is popped first; pushing forwards would return the
    // runs of a paragraph backwards.
    for (auto it = n->children.rbegin(); it != n->children.rend(); ++it) stack.push_back(&*it);
  }
  return out;
}

// Lists the slide parts in the order of the presentation's slide list, which need not be the order
// of their part names.
oxv::Result<std::vector<std::string>> source_slide_parts(std::string bytes) {
  OXV_TRY(const OoxmlPackage package, open_package(std::move(bytes)));
  OXV_TRY(const XmlNode root, parse_part_xml(package, "ppt/presentation.xml"));
  OXV_TRY(const Relationships rels, read_relationships(package, "ppt/presentation.xml"));
  const XmlNode* list = root.child("sldIdLst");
  if (list == nullptr) return oxv::fail("Missing slide list");
  std::vector<std::string> out;
  for (const XmlNode& entry : list->children) {
    if (entry.name != "sldId") continue;
    const auto id = entry.relationship_id();
    // An entry without a relationship id is mapped to end(), so the test below covers both a
    // missing id and an unknown one before rel is dereferenced.
    const auto rel = id ? rels.find(*id) : rels.end();
    if (rel == rels.end() || rel->second.external || !rel->second.type.ends_with("/slide")) {
      return oxv::fail("Invalid source slide binding");
    }
    // Each slide part may be bound once, so a part name identifies a single position in the
    // result.
    if (std::find(out.begin(), out.end(), rel->second.target) != out.end() || !package.has_part(rel->second.target)) {
      return oxv::fail("Duplicate or missing source slide binding");
    }
    out.push_back(rel->second.target);
  }
  if (out.empty() || out.size() > 500) return oxv::fail("Invalid source slide count");
  return out;
}

}  // namespace pptd::convert
