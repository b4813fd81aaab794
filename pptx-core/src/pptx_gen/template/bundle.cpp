#include "pptx_gen/template/bundle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "common/crypto.h"
#include "common/fs.h"
#include "common/text.h"
#include "common/xml.h"
#include "common/xml_encoding.h"
#include "common/zip.h"
#include "pptx_gen/document.h"
#include "pptx_gen/opc.h"
#include "pptx_gen/template/body_region.h"
#include "pptx_gen/template/package_parts.h"
#include "pptx_gen/template/page_pictures.h"
#include "pptx_gen/template/readers.h"
#include "pptx_gen/template/source_slides.h"
#include "pptx_gen/vector_media.h"

namespace pptx_gen::tmpl {
namespace {

constexpr std::string_view kPresentation = "ppt/presentation.xml";
constexpr std::string_view kTooManyEntries = "template has too many entries";

std::string text_of(const PackageParts& package, std::string_view name) {
  auto it = package.find(std::string(name));
  return it == package.end() ? std::string() : oxv::text::to_valid_utf8(it->second);
}

// The start tag of the first `marker`, through its ">".
std::optional<std::string_view> marker_tag(std::string_view text, std::string_view marker) {
  const std::size_t at = text.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  const std::size_t gt = text.find('>', at);
  if (gt == std::string_view::npos) return std::nullopt;
  return text.substr(at, gt + 1 - at);
}

std::vector<Rel> rels_of(const PackageParts& package, std::string_view part) {
  auto it = package.find(rels_part_for(part));
  return it == package.end() ? std::vector<Rel>{} : parse_rels(ValidText(it->second).view());
}

std::optional<std::string> first_related(const std::vector<Rel>& rels, std::string_view owner, std::string_view kind) {
  for (const auto& rel : rels)
    if (rel.kind() == kind) return resolve_target(owner, rel.target);
  return std::nullopt;
}

// A document type declaration in a part. Parts are copied into generated decks byte for byte, and a
// viewer that expands the declared entities (LibreOffice does) may draw nothing at all, so such a
// template is refused like every other OOXML package the product reads. What counts is what a viewer
// would parse as XML: any part whose content type says XML or whose bytes begin like XML, whatever its
// name, in UTF-8, UTF-16 or UTF-32 of either byte order. The search runs over the characters, so every
// part is read in its own encoding first; a part whose encoding the search cannot see through is
// refused by name rather than passed unchecked.
using oxv::xml::EncodedText;
using oxv::xml::TextEncoding;

bool is_xml_space(char32_t c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Whether the first character after white space is "<".
bool begins_like_xml(const EncodedText& part) {
  for (std::size_t i = 0; i < oxv::xml::code_unit_count(part); ++i)
    if (const char32_t unit = oxv::xml::code_unit(part, i); !is_xml_space(unit)) return unit == U'<';
  return false;
}

// The value of the "encoding" pseudo-attribute of the XML declaration that begins `text`, in either
// quote; none without a declaration or the attribute.
std::optional<std::string_view> declared_encoding(std::string_view text) {
  if (!text.starts_with("<?xml")) return std::nullopt;
  const std::string_view declaration = text.substr(0, text.find("?>"));
  for (std::size_t at = declaration.find("encoding"); at != std::string_view::npos;
       at = declaration.find("encoding", at + 1)) {
    std::size_t i = at + 8;
    while (i < declaration.size() && is_xml_space(static_cast<unsigned char>(declaration[i]))) ++i;
    if (i >= declaration.size() || declaration[i] != '=') continue;
    ++i;
    while (i < declaration.size() && is_xml_space(static_cast<unsigned char>(declaration[i]))) ++i;
    if (i >= declaration.size() || (declaration[i] != '"' && declaration[i] != '\'')) continue;
    const std::size_t close = declaration.find(declaration[i], i + 1);
    if (close == std::string_view::npos) return declaration.substr(i + 1);
    return declaration.substr(i + 1, close - i - 1);
  }
  return std::nullopt;
}

// Why the characters of an XML part, as decoded here, may not be what a viewer reads: a zero character
// (a byte order none of the encodings above has), a first character other than "<" (EBCDIC and the like
// begin "<?xml" with other bytes), or a declared encoding other than those decoded here, which a viewer
// would switch to after the declaration. None when the search saw the characters a viewer reads.
std::optional<std::string> unseen_encoding(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return std::string("含有零字符");
  const std::size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return std::nullopt;
  if (text[first] != '<') return std::string("不以 < 开头");
  const auto encoding = declared_encoding(text);
  if (!encoding) return std::nullopt;
  for (std::string_view known : {"UTF-8", "UTF8", "US-ASCII", "UTF-16", "UTF-16LE", "UTF-16BE", "UTF-32", "UTF-32LE",
                                 "UTF-32BE"})
    if (oxv::text::equal_ignoring_ascii_case(*encoding, known)) return std::nullopt;
  return fmt::format("声明的编码 {}", oxv::text::quoted(oxv::text::to_valid_utf8(*encoding)));
}

// "text/xml", "application/xml" and every "+xml" type, parameters and case aside.
bool is_xml_content_type(std::string_view type) {
  std::string bare = oxv::text::ascii_lower(oxv::text::trim(type.substr(0, type.find(';'))));
  return bare == "application/xml" || bare == "text/xml" || bare.ends_with("+xml");
}

// Where the value of the declaration's "encoding" pseudo-attribute lies in `text` (offset and length),
// or where one belongs (after the version's value, length 0 and `present` false); none without an XML
// declaration.
struct EncodingSlot {
  std::size_t at = 0, size = 0;
  bool present = false;
};

std::optional<EncodingSlot> encoding_slot(std::string_view text) {
  if (!text.starts_with("<?xml")) return std::nullopt;
  const std::size_t end = text.find("?>");
  if (end == std::string_view::npos) return std::nullopt;
  if (auto value = declared_encoding(text)) {
    const std::size_t at = static_cast<std::size_t>(value->data() - text.data());
    return EncodingSlot{at, value->size(), true};
  }
  // After `version="1.0"`, where the encoding goes (before "standalone").
  const std::string_view declaration = text.substr(0, end);
  std::size_t after = 5;
  if (const std::size_t version = declaration.find("version"); version != std::string_view::npos) {
    const std::size_t open = declaration.find_first_of("\"'", version);
    const std::size_t close = open == std::string_view::npos ? open : declaration.find(declaration[open], open + 1);
    if (close != std::string_view::npos) after = close + 1;
  }
  return EncodingSlot{after, 0, false};
}

// An XML part stored in UTF-16 or UTF-32 (or in UTF-8 under a declaration that names another encoding),
// as UTF-8 whose declaration says "UTF-8"; none for a part that is UTF-8 and says so or nothing. Parts go into generated decks as the template has them, and viewers do not all read
// the wide encodings (LibreOffice draws a deck whose theme is UTF-32 without any text), so the parts a
// deck adopts are all UTF-8.
std::optional<std::string> utf8_xml_part(const EncodedText& part) {
  if (part.encoding == TextEncoding::utf8) {
    // UTF-8 already; only a declaration naming a wide encoding would send a viewer astray.
    const auto declared = declared_encoding(part.body);
    if (!declared || oxv::text::equal_ignoring_ascii_case(*declared, "UTF-8") ||
        oxv::text::equal_ignoring_ascii_case(*declared, "UTF8") || oxv::text::equal_ignoring_ascii_case(*declared, "US-ASCII"))
      return std::nullopt;
  }
  std::string text = oxv::xml::text_as_utf8(part);
  if (auto slot = encoding_slot(text)) {
    if (slot->present)
      text.replace(slot->at, slot->size, "UTF-8");
    else
      text.insert(slot->at, " encoding=\"UTF-8\"");
  }
  return text;
}

bool has_dtd_markup(std::string_view text) {
  // Each "<!" found by its "!", which markup holds far more rarely than "<".
  for (std::size_t bang = text.find('!', 1); bang != std::string_view::npos; bang = text.find('!', bang + 1)) {
    if (text[bang - 1] != '<') continue;
    const std::string_view rest = text.substr(bang + 1);
    for (std::string_view keyword : {"doctype", "entity"})
      if (rest.size() >= keyword.size() && oxv::text::ascii_lower(rest.substr(0, keyword.size())) == keyword)
        return true;
  }
  return false;
}

// Relationships a viewer follows on its own when it opens a deck: linked pictures, media and objects.
bool is_fetched_link_kind(std::string_view kind) {
  return kind == "image" || kind == "oleObject" || kind == "video" || kind == "audio" || kind == "media";
}

// The part a relationship part belongs to: "a/_rels/b.xml.rels" -> "a/b.xml".
std::string owner_of_rels(std::string_view rels) {
  const std::size_t mark = rels.rfind("_rels/");
  std::string owner(rels.substr(0, mark));
  owner.append(rels.substr(mark + 6, rels.size() - mark - 6 - 5));
  return owner;
}

// Takes the external links a viewer would fetch out of one kept relationship part, and their references
// out of the part that owns it (an r:link or r:id left behind would point at nothing).
void drop_fetched_external_links(std::map<std::string, std::string>& parts, const std::string& rels_name,
                                 std::vector<std::string>& dropped) {
  std::string& xml = parts.at(rels_name);
  std::vector<std::string> ids;
  std::string kept;
  std::size_t copied = 0;
  for (std::size_t at = xml.find("<Relationship "); at != std::string::npos; at = xml.find("<Relationship ", at + 1)) {
    const std::size_t gt = xml.find('>', at);
    if (gt == std::string::npos) break;
    const std::string_view tag(xml.data() + at, gt + 1 - at);
    std::size_t end = gt + 1;
    if (!tag.ends_with("/>")) {
      const std::size_t close = xml.find("</Relationship>", gt);
      if (close == std::string::npos) break;
      end = close + 15;
    }
    const auto mode = extract_attr(tag, "TargetMode");
    const auto type = extract_attr(tag, "Type");
    const auto id = extract_attr(tag, "Id");
    if (!mode || !oxv::text::equal_ignoring_ascii_case(*mode, "External") || !type || !id) continue;
    const std::size_t slash = type->rfind('/');
    if (!is_fetched_link_kind(slash == std::string::npos ? std::string_view(*type) : std::string_view(*type).substr(slash + 1)))
      continue;
    const std::string target = oxv::xml::unescape(extract_attr(tag, "Target").value_or("")).value_or("");
    dropped.push_back(fmt::format("{}: {}", owner_of_rels(rels_name), oxv::text::to_valid_utf8(target)));
    ids.push_back(*id);
    kept.append(xml, copied, at - copied);
    copied = end;
  }
  if (ids.empty()) return;
  kept.append(xml, copied);
  xml = std::move(kept);
  auto owner = parts.find(owner_of_rels(rels_name));
  if (owner == parts.end()) return;
  for (const std::string& id : ids)
    for (std::string_view attribute : {"r:link", "r:id", "r:embed", "r:pict"}) {
      const std::string reference = fmt::format(" {}=\"{}\"", attribute, id);
      for (std::size_t hit; (hit = owner->second.find(reference)) != std::string::npos;)
        owner->second.erase(hit, reference.size());
    }
}

oxv::Result<PackageParts> read_package_entries(oxv::Result<oxv::zip::Reader> reader);

oxv::Result<PackageParts> read_package(std::string_view path) {
  auto fd = oxv::fs::open_regular_file(std::filesystem::path(std::string(path)));
  if (!fd) return oxv::fail(fmt::format("open template {}: {}", oxv::text::quoted(path), fd.error().cause));
  oxv::zip::ReadOptions options;
  options.max_entries = kMaxPackageEntries;
  options.too_many_entries_text = std::string(kTooManyEntries);
  // A template of a few megabytes is read in one go and its entries inflated from memory (one read
  // instead of two or more per entry); a larger one entry by entry, so that it is never held twice.
  constexpr uint64_t kWholeReadBytes = 8 * 1024 * 1024;
  struct stat st {};
  oxv::Result<oxv::zip::Reader> reader = oxv::fail("");
  if (::fstat(*fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) <= kWholeReadBytes) {
    auto bytes = oxv::fs::read_open_file(*fd, kWholeReadBytes);
    ::close(*fd);
    if (!bytes) return oxv::fail("read template: cannot read zip archive: " + bytes.error().cause);
    reader = oxv::zip::Reader::from_bytes(std::move(*bytes), options);
  } else {
    reader = oxv::zip::Reader::from_fd(*fd, options);
  }
  return read_package_entries(std::move(reader));
}

oxv::Result<PackageParts> read_package_bytes(std::string bytes) {
  oxv::zip::ReadOptions options;
  options.max_entries = kMaxPackageEntries;
  options.too_many_entries_text = std::string(kTooManyEntries);
  return read_package_entries(oxv::zip::Reader::from_bytes(std::move(bytes), options));
}

oxv::Result<PackageParts> read_package_entries(oxv::Result<oxv::zip::Reader> reader) {
  if (!reader) {
    if (reader.error() == kTooManyEntries) return oxv::fail(reader.error());
    return oxv::fail("read template: " + reader.error());
  }
  PackageParts package;
  uint64_t total = 0;
  for (std::size_t i = 0; i < reader->size(); ++i) {
    const oxv::zip::Entry& entry = reader->entries()[i];
    if (entry.name.ends_with('/')) continue;
    // A name climbing out of the package would follow kept parts into generated decks.
    if (is_unsafe_part_name(entry.name))
      return oxv::fail("unsafe part name in pptx: " + oxv::text::to_valid_utf8(entry.name));
    auto stream = reader->open_entry(i);
    if (!stream) return oxv::fail(fmt::format("read template entry {}: {}", i, stream.error()));
    OXV_TRY(auto bytes, read_package_part(*stream, entry.name, total));
    package.insert_or_assign(entry.name, std::move(bytes));
  }
  return package;
}

std::vector<std::string> declared_masters(const PackageParts& package, std::string_view presentation) {
  std::map<std::string, Rel> by_id;
  for (auto& rel : rels_of(package, kPresentation)) by_id.insert_or_assign(rel.id, rel);
  std::vector<std::string> masters;
  const std::size_t list = presentation.find("<p:sldMasterIdLst");
  if (list == std::string_view::npos) return masters;
  std::size_t list_end = presentation.find("</p:sldMasterIdLst>", list);
  if (list_end == std::string_view::npos) list_end = presentation.size();
  const std::string_view region = presentation.substr(list, list_end - list);
  for (std::size_t pos = 0;;) {
    const std::size_t at = region.find("<p:sldMasterId", pos);
    if (at == std::string_view::npos) break;
    pos = at + 1;
    if (region.compare(at, 17, "<p:sldMasterIdLst") == 0) continue;
    const std::size_t gt = region.find('>', at);
    if (gt == std::string_view::npos) continue;
    auto id = extract_attr(region.substr(at, gt + 1 - at), "r:id");
    if (!id) continue;
    auto rel = by_id.find(*id);
    if (rel == by_id.end()) continue;
    if (auto target = resolve_target(kPresentation, rel->second.target)) masters.push_back(std::move(*target));
  }
  return masters;
}

std::optional<Color> first_slide_text_color(const PackageParts& package, const std::string& slide_part) {
  const std::string slide = text_of(package, slide_part);
  const ColorScheme scheme = theme_color_scheme(oxv::text::to_valid_utf8(first_theme_text(package)));
  std::optional<Color> best;
  uint32_t best_size = 0;
  int64_t best_y = 0;
  for (const Span& span : shape_elements(slide)) {
    const std::string_view element = span.of(slide);
    if (element.find("<p:ph") != std::string_view::npos || element.find("<a:t>") == std::string_view::npos) continue;
    auto frame = shape_frame(element);
    if (!frame) continue;
    const std::size_t rpr = element.find("<a:rPr");
    if (rpr == std::string_view::npos) continue;
    const std::size_t gt = element.find('>', rpr);
    if (gt == std::string_view::npos) continue;
    auto sz_text = extract_attr(element.substr(rpr, gt + 1 - rpr), "sz");
    auto sz = sz_text ? parse_u32(*sz_text) : std::nullopt;
    if (!sz) continue;
    const std::size_t close = element.find("</a:rPr>", gt);
    if (close == std::string_view::npos) continue;
    auto color = resolve_fragment_color(element.substr(gt + 1, close - gt - 1), scheme);
    if (!color) continue;
    if (!best || *sz > best_size || (*sz == best_size && frame->y < best_y)) {
      best = Color::from_hex(*color);
      best_size = *sz;
      best_y = frame->y;
    }
  }
  return best;
}

std::map<std::string, std::string> content_type_entries(std::string_view xml, std::string_view marker,
                                                        std::string_view key_attr, bool lower_key) {
  std::map<std::string, std::string> out;
  for (std::size_t pos = 0;;) {
    const std::size_t at = find_text(xml, marker, pos);
    if (at == std::string_view::npos) break;
    pos = at + 1;
    const std::size_t gt = xml.find('>', at);
    if (gt == std::string_view::npos) break;
    const std::string_view tag = xml.substr(at, gt + 1 - at);
    auto key = extract_attr(tag, key_attr);
    auto value = extract_attr(tag, "ContentType");
    if (!key || !value) continue;
    // Names and types as the package means them, so that a part named "a&b.xml" finds its override.
    // Text without a reference or a carriage return reads as it stands.
    for (std::string* text : {&*key, &*value})
      if (text->find_first_of("&\r") != std::string::npos)
        if (auto plain = oxv::xml::unescape(*text)) *text = std::move(*plain);
    std::string k = lower_key ? oxv::text::ascii_lower(*key) : std::string(*key);
    if (!lower_key) k.erase(0, k.find_first_not_of('/') == std::string::npos ? k.size() : k.find_first_not_of('/'));
    out.insert_or_assign(std::move(k), std::move(*value));
  }
  return out;
}

// The package's content types: the defaults by lower-case extension, the overrides by part name without
// "/". `utf8` tells that [Content_Types].xml is UTF-8 (or missing), so that its bytes read as UTF-8 give
// the same entries.
struct PackageContentTypes {
  std::map<std::string, std::string> defaults, overrides;
  bool utf8 = true;
};

PackageContentTypes package_content_types(const PackageParts& package) {
  PackageContentTypes types;
  if (auto ct = package.find("[Content_Types].xml"); ct != package.end()) {
    const EncodedText part = oxv::xml::detect_text_encoding(ct->second);
    types.utf8 = part.encoding == TextEncoding::utf8;
    const std::string text = oxv::xml::text_as_utf8(part);
    types.defaults = content_type_entries(text, "<Default ", "Extension", true);
    types.overrides = content_type_entries(text, "<Override ", "PartName", false);
  }
  return types;
}

// Refuses the package when one of its XML parts declares a DTD or an entity (see `has_dtd_markup`), or
// is in an encoding that search cannot see through (see `unseen_encoding`). A part is XML when its
// content type (its override, else the default of its extension) is an XML type, when its name ends in
// ".xml" or ".rels", or when its bytes begin like XML.
bool is_xml_part(const std::string& name, const EncodedText& part, const PackageContentTypes& types) {
  const std::string ext = ext_of(name);
  const auto type = types.overrides.find(name);
  const auto fallback = types.defaults.find(ext);
  return ext == "xml" || ext == "rels" ||
         (type != types.overrides.end() ? is_xml_content_type(type->second)
                                        : fallback != types.defaults.end() && is_xml_content_type(fallback->second)) ||
         begins_like_xml(part);
}

oxv::Status refuse_declared_dtds(const PackageParts& package, const PackageContentTypes& types) {
  for (const auto& [name, bytes] : package) {
    const EncodedText part = oxv::xml::detect_text_encoding(bytes);
    if (!is_xml_part(name, part, types)) continue;
    std::string decoded;
    if (part.encoding != TextEncoding::utf8) decoded = oxv::xml::text_as_utf8(part);
    const std::string_view text = part.encoding == TextEncoding::utf8 ? part.body : std::string_view(decoded);
    if (has_dtd_markup(text)) return oxv::fail(fmt::format("ooxml_dtd_rejected: {} 包含 DTD", oxv::text::to_valid_utf8(name)));
    if (auto unseen = unseen_encoding(text))
      return oxv::fail(fmt::format("ooxml_encoding_rejected: {} 的编码无法检查（{}）", oxv::text::to_valid_utf8(name), *unseen));
  }
  return {};
}

// Every XML part of the package stored in UTF-16 or UTF-32 is replaced by its UTF-8 text, so that every
// reader below sees its characters and the deck adopts it as UTF-8. The bytes it had are returned by
// name: a slide's digest is taken over the template's own bytes.
std::map<std::string, std::string> adopt_as_utf8(PackageParts& package, const PackageContentTypes& types) {
  std::map<std::string, std::string> source_bytes;
  for (auto& [name, bytes] : package) {
    const EncodedText part = oxv::xml::detect_text_encoding(bytes);
    if (!is_xml_part(name, part, types)) continue;
    if (auto text = utf8_xml_part(part)) source_bytes.emplace(name, std::exchange(bytes, std::move(*text)));
  }
  return source_bytes;
}

TemplateLayout read_layout(const std::string& part, const std::map<std::string, std::string>& parts,
                           const TemplateOptions& options, int64_t canvas_cx, int64_t canvas_cy,
                           std::vector<std::string>& warnings) {
  TemplateLayout layout;
  layout.part = part;
  const ValidText valid(parts.at(part));
  const std::string_view text = valid.view();
  if (auto tag = marker_tag(text, "<p:cSld")) layout.name = extract_attr(*tag, "name").value_or("");
  if (auto tag = marker_tag(text, "<p:sldLayout")) layout.type = extract_attr(*tag, "type");
  if (auto rels = parts.find(rels_part_for(part)); rels != parts.end())
    layout.master = first_related(parse_rels(oxv::text::to_valid_utf8(rels->second)), part, "slideMaster").value_or("");
  const double canvas_area = static_cast<double>(canvas_cx) * static_cast<double>(canvas_cy);
  for (const Span& span : shape_elements(text)) {
    const std::string_view element = span.of(text);
    const auto frame = shape_frame(element);
    if (const std::size_t ph = element.find("<p:ph"); ph != std::string_view::npos) {
      const std::size_t gt = element.find('>', ph);
      if (gt != std::string_view::npos) {
        const std::string_view tag = element.substr(ph, gt + 1 - ph);
        Placeholder p;
        if (auto idx = extract_attr(tag, "idx")) p.idx = parse_u32(*idx);
        p.type = extract_attr(tag, "type");
        if (frame) p.frame = Rect{frame->x, frame->y, frame->cx, frame->cy};
        if (const std::size_t sz = element.find("sz=\""); sz != std::string_view::npos) {
          const std::size_t end = element.find('"', sz + 4);
          if (end != std::string_view::npos) p.font_size = parse_u32(element.substr(sz + 4, end - sz - 4));
        }
        layout.placeholders.push_back(std::move(p));
      }
    }
    if (!frame) continue;
    if (canvas_area > 0 && static_cast<double>(frame->cx) * static_cast<double>(frame->cy) / canvas_area >= 0.9)
      layout.fullbleed = true;
    else
      layout.element_boxes.push_back(Rect{frame->x, frame->y, frame->cx, frame->cy});
  }
  if (layout.placeholders.empty() && layout.element_boxes.empty())
    warnings.push_back(fmt::format("{} 未解析到任何元素（可能是 AlternateContent 包裹），将按全页安全区处理", part));
  if (options.safe_zone_override) {
    layout.safe_zone = *options.safe_zone_override;
  } else if (const Placeholder* content = layout.content_placeholder(canvas_cx, canvas_cy)) {
    layout.safe_zone = *content->frame;
  } else {
    layout.safe_zone = largest_free_region(layout.element_boxes, canvas_cx, canvas_cy);
  }
  return layout;
}

}  // namespace

std::string_view part_file_name(std::string_view part) {
  const std::size_t slash = part.rfind('/');
  return slash == std::string_view::npos ? part : part.substr(slash + 1);
}

oxv::Result<TemplateBundle> TemplateBundle::load(std::string_view path, const TemplateOptions& options,
                                                 int64_t canvas_cx, int64_t canvas_cy, SourceSlideDetail detail) {
  OXV_TRY(PackageParts package, read_package(path));
  return from_package(std::move(package), options, canvas_cx, canvas_cy, detail);
}

oxv::Result<TemplateBundle> TemplateBundle::load_read(std::string bytes, const TemplateOptions& options,
                                                      int64_t canvas_cx, int64_t canvas_cy, SourceSlideDetail detail) {
  OXV_TRY(PackageParts package, read_package_bytes(std::move(bytes)));
  return from_package(std::move(package), options, canvas_cx, canvas_cy, detail);
}

oxv::Result<TemplateBundle> TemplateBundle::from_package(PackageParts package, const TemplateOptions& options,
                                                         int64_t canvas_cx, int64_t canvas_cy,
                                                         SourceSlideDetail detail) {
  PackageContentTypes types = package_content_types(package);
  OXV_TRY_VOID(refuse_declared_dtds(package, types));
  const std::map<std::string, std::string> source_bytes = adopt_as_utf8(package, types);
  auto presentation_it = package.find(std::string(kPresentation));
  if (presentation_it == package.end()) return oxv::fail("template has no ppt/presentation.xml");
  const std::string presentation = oxv::text::to_valid_utf8(presentation_it->second);

  TemplateBundle bundle;
  {
    auto tag = marker_tag(presentation, "<p:sldSz");
    auto cx = tag ? extract_attr(*tag, "cx") : std::nullopt;
    auto cy = tag ? extract_attr(*tag, "cy") : std::nullopt;
    auto x = cx ? parse_i64(*cx) : std::nullopt;
    auto y = cy ? parse_i64(*cy) : std::nullopt;
    if (!x || !y) return oxv::fail("template has no sldSz");
    bundle.cx = *x;
    bundle.cy = *y;
    bundle.slide_size_type = extract_attr(*tag, "type");
  }
  OXV_TRY(bundle.default_text_style, presentation_default_text_style(presentation));

  OXV_TRY(bundle.print_settings, template_print::capture_print_settings(package));

  const std::vector<std::string> declared = declared_masters(package, presentation);
  if (declared.empty()) return oxv::fail("template declares no slide masters");

  std::vector<std::string> slide_parts;
  for (const auto& [name, bytes] : package)
    if (name.starts_with("ppt/slides/slide") && name.ends_with(".xml") && name.find("/_rels/") == std::string::npos)
      slide_parts.push_back(name);
  std::sort(slide_parts.begin(), slide_parts.end(), [](const std::string& a, const std::string& b) {
    auto na = slide_number_of_part(a), nb = slide_number_of_part(b);
    if (na.has_value() != nb.has_value()) return na.has_value();
    if (na && *na != *nb) return *na < *nb;
    return a < b;
  });
  std::optional<std::pair<std::vector<TemplateStaticComponent>, std::size_t>> slide_components;
  if (detail == SourceSlideDetail::Full || options.clone_slides) {
    const ColorScheme scheme = package_color_scheme(package);
    for (std::size_t i = 0; i < slide_parts.size(); ++i)
      bundle.source_slides.push_back(describe_source_slide(slide_parts[i], i, slide_parts.size(), package, scheme));
  } else {
    // Each slide's relationships are read once, for its layout and for its pictures.
    slide_components.emplace();
    for (const std::string& part : slide_parts) {
      const std::vector<Rel> rels = rels_of(package, part);
      bundle.source_slides.push_back(describe_source_slide_layout(part, rels));
      slide_components->second +=
          collect_slide_components(bundle.source_slides.back(), package, &rels, slide_components->first);
    }
  }

  std::map<std::string, uint64_t> uses;
  for (const auto& s : bundle.source_slides)
    if (s.layout_part) ++uses[*s.layout_part];
  std::optional<std::string> cover_hint, closing_hint;
  if (!bundle.source_slides.empty()) {
    cover_hint = bundle.source_slides.front().layout_part;
    closing_hint = bundle.source_slides.back().layout_part;
    if (package.contains(bundle.source_slides.front().part))
      bundle.cover_text_color = first_slide_text_color(package, bundle.source_slides.front().part);
  }

  for (auto& slide : bundle.source_slides)
    if (auto source = source_bytes.find(slide.part); source != source_bytes.end() && !slide.xml_sha256.empty())
      slide.xml_sha256 = oxv::crypto::sha256_hex(source->second);

  auto [components, skipped] = slide_components ? std::move(*slide_components)
                                                 : collect_static_components(bundle.source_slides, package);
  if (skipped > 0)
    bundle.warnings.push_back(
        fmt::format("{} 个模板页级图片无法安全解析其变换或裁切，已跳过（不会猜测重建）", skipped));

  std::set<std::string> kept = closure(package, declared);
  if (bundle.print_settings) {
    OXV_TRY(auto dependencies, template_print::print_settings_dependencies(package, *bundle.print_settings));
    kept.insert(dependencies.begin(), dependencies.end());
  }
  for (const auto& [name, bytes] : package)
    if (name.starts_with("ppt/theme/") && name.ends_with(".xml")) kept.insert(name);
  std::erase_if(kept, [](const std::string& name) {
    return name.starts_with("ppt/slides/") || name.starts_with("ppt/notesSlides/") || name.starts_with("docProps/");
  });
  if (options.clone_slides)
    for (const auto& name : closure(package, slide_parts))
      if (!name.starts_with("ppt/notesSlides/") && !name.starts_with("docProps/")) kept.insert(name);
  for (const auto& c : components) kept.insert(c.media_part);

  OXV_TRY(const CanvasScale scale, check_canvas(bundle.cx, bundle.cy, canvas_cx, canvas_cy, components, bundle.warnings));

  // The entries read for the check above are those of the part in its own encoding; one stored in UTF-16
  // or UTF-32 is read again here from its UTF-8 text, as the deck adopts it.
  std::map<std::string, std::string> defaults = std::move(types.defaults), overrides = std::move(types.overrides);
  if (!types.utf8) {
    defaults.clear();
    overrides.clear();
    if (auto ct = package.find("[Content_Types].xml"); ct != package.end()) {
      const std::string text = oxv::text::to_valid_utf8(ct->second);
      defaults = content_type_entries(text, "<Default ", "Extension", true);
      overrides = content_type_entries(text, "<Override ", "PartName", false);
    }
  }
  for (const auto& name : kept) {
    auto it = package.find(name);
    if (it == package.end()) continue;
    const bool rescale = scale.rescaled && name.ends_with(".xml") &&
                         (name.starts_with("ppt/slideMasters/") || name.starts_with("ppt/slideLayouts/"));
    bundle.parts.emplace(name, rescale ? scale_xml_coordinates(ValidText(it->second).view(), scale.factor)
                                       : std::move(it->second));
    if (auto o = overrides.find(name); o != overrides.end()) bundle.content_type_overrides.insert(*o);
    const std::string ext = ext_of(name);
    if (auto d = defaults.find(ext); !ext.empty() && d != defaults.end()) bundle.content_type_defaults.insert(*d);
  }
  for (const auto& c : components) {
    const std::string ext = ext_of(c.media_part);
    if (!ext.empty() && !bundle.content_type_defaults.contains(ext))
      bundle.content_type_defaults.emplace(ext, std::string(default_ct_for_ext(ext)));
  }
  package.clear();
  for (const auto& [name, bytes] : bundle.parts)
    if (name.ends_with(".rels") && name.find("_rels/") != std::string::npos)
      drop_fetched_external_links(bundle.parts, name, bundle.dropped_external_links);

  if (!options.clone_slides)
    bundle.converted_vector_media =
        vector_media::rasterize_template_vector_media(bundle.parts, bundle.content_type_defaults, bundle.warnings);

  for (const auto& [name, bytes] : bundle.parts) {
    if (!name.starts_with("ppt/slideLayouts/") || !name.ends_with(".xml")) continue;
    TemplateLayout layout = read_layout(name, bundle.parts, options, canvas_cx, canvas_cy, bundle.warnings);
    if (auto u = uses.find(name); u != uses.end()) layout.ref_count = u->second;
    layout.cover_hint = cover_hint == name;
    layout.closing_hint = closing_hint == name;
    bundle.layouts.push_back(std::move(layout));
  }
  if (bundle.layouts.empty()) return oxv::fail("template has no usable slide layouts");

  if (auto rels = bundle.parts.find(rels_part_for(declared.front())); rels != bundle.parts.end())
    bundle.theme_part = first_related(parse_rels(oxv::text::to_valid_utf8(rels->second)), declared.front(), "theme");

  for (const auto& m : declared)
    if (bundle.parts.contains(m)) bundle.masters.push_back(m);
  for (auto& c : components)
    if (bundle.parts.contains(c.layout_part) && bundle.parts.contains(c.media_part))
      bundle.static_components.push_back(std::move(c));
  return bundle;
}

}  // namespace pptx_gen::tmpl
