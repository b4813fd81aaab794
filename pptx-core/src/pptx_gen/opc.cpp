/*
 * Reads and writes OPC relationship parts, turns relationship targets into part names and back,
 * and walks the package graph over them. The central path runs from parse_rels, which keeps
 * attribute values undecoded, to resolve_target, which decodes entity references and then percent
 * escapes before resolving against the source part's folder; the closure walk and the
 * dangling-target check both go this way. Part names are plain strings without a leading slash,
 * and the functions share no mutable state. Reading relationships tolerates malformed XML, whereas
 * the content-type clean-up at the end refuses it with an error.
 */
#include "pptx_gen/opc.h"

#include <deque>
#include <map>

#include "common/text.h"
#include "common/xml.h"
#include "pptx_gen/core.h"

namespace pptx_gen {
namespace {

// Serves both directions: parse_rels compares resolved namespaces with it and write_rels declares
// it as the default namespace, so elements written here are recognised when read back.
constexpr std::string_view kRelsNamespace = "http://schemas.openxmlformats.org/package/2006/relationships";

// Calls `fn` for each piece of `text` between occurrences of `sep`, the piece before the first included.
template <class Fn>
void opc_split(std::string_view text, std::string_view sep, Fn&& fn) {
  // `sep` must not be empty: the search would then match at `start` each time and the loop would
  // never advance. An empty `text` still gives one call, with an empty piece.
  size_t start = 0;
  for (;;) {
    const size_t at = text.find(sep, start);
    if (at == std::string_view::npos) {
      fn(text.substr(start));
      return;
    }
    fn(text.substr(start, at - start));
    start = at + sep.size();
  }
}

// The views point into `path`, so its characters must outlive the result. A leading, trailing or
// doubled slash yields empty segments, which callers skip or reject themselves.
std::vector<std::string_view> opc_segments(std::string_view path) {
  std::vector<std::string_view> out;
  opc_split(path, "/", [&](std::string_view s) { out.push_back(s); });
  return out;
}

// One pass only: "a%20b" becomes "a b" (2 * 16 + 0 = 32), and "%2541" becomes "%41", not "A". A
// percent sign without two hexadecimal digits after it is copied as it stands. The result may be
// invalid UTF-8, which the caller has to check.
std::string opc_percent_decode(std::string_view target) {
  std::string out;
  out.reserve(target.size());
  for (size_t i = 0; i < target.size(); ++i) {
    if (target[i] == '%' && i + 2 < target.size()) {
      const int hi = oxv::text::hex_digit_value(target[i + 1]);
      const int lo = oxv::text::hex_digit_value(target[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(target[i]);
  }
  return out;
}

std::string opc_join(const std::vector<std::string_view>& segments) {
  std::string out;
  for (size_t i = 0; i < segments.size(); ++i) {
    if (i) out.push_back('/');
    out.append(segments[i]);
  }
  return out;
}

}  // namespace

// The view points into rel_type, so it must not outlive or survive a change of this Rel. A type
// without a slash is returned whole.
std::string_view Rel::kind() const {
  const std::string_view type = rel_type;
  const size_t slash = type.rfind('/');
  return slash == std::string_view::npos ? type : type.substr(slash + 1);
}

// Plain text search, not XML parsing: single quotes or spaces around the equals sign do not match,
// and the value comes back undecoded. `name=""` gives an empty string, while a missing closing
// quote gives none.
std::optional<std::string> extract_attr(std::string_view text, std::string_view name) {
  std::string pattern(name);
  pattern += "=\"";
  const size_t at = text.find(pattern);
  if (at == std::string_view::npos) return std::nullopt;
  const size_t begin = at + pattern.size();
  const size_t end = text.find('"', begin);
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(text.substr(begin, end - begin));
}

std::vector<Rel> parse_rels(std::string_view xml) {
  // Other programs write these parts with prefixes and quotes of their own choosing, so elements are
  // matched by namespace and local name, and attributes read as the XML reader finds them.
  std::vector<Rel> rels;
  oxv::xml::Tokenizer reader(xml);
  for (;;) {
    auto next = reader.next();
    // Malformed markup ends the part: what was read before the fault is kept.
    if (!next || (*next)->kind == oxv::xml::EventKind::end_of_input) return rels;
    const oxv::xml::Event& event = **next;
    if (event.kind != oxv::xml::EventKind::start_element && event.kind != oxv::xml::EventKind::empty_element) continue;
    // The prefix is resolved while the reader stands on this element, since the bindings in scope
    // change as it moves on.
    if (event.name.local != "Relationship" || reader.namespace_uri(event.name.prefix) != kRelsNamespace) continue;
    const auto raw = [&](std::string_view name) -> std::optional<std::string> {
      const oxv::xml::Attribute* attribute = event.attribute(name);
      if (attribute == nullptr) return std::nullopt;
      // Copied undecoded from the source text, because resolve_target does the decoding; decoding
      // here as well would turn "&amp;amp;" into "&" instead of "&amp;".
      return std::string(attribute->raw_value.of(xml));
    };
    auto id = raw("Id");
    auto type = raw("Type");
    auto target = raw("Target");
    if (!id || !type || !target) continue;
    auto mode = raw("TargetMode");
    rels.push_back(Rel{std::move(*id), std::move(*type), std::move(*target),
                       mode && oxv::text::equal_ignoring_ascii_case(*mode, "External")});
  }
}

// Keeps the order given and does not check ids for duplicates. An empty list still yields a
// well-formed part with an empty root element.
std::string write_rels(const std::vector<Rel>& rels) {
  std::string out = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?><Relationships xmlns=")";
  out += kRelsNamespace;
  out += "\">";
  for (const Rel& rel : rels) {
    out += "<Relationship Id=\"" + oxv::xml::escape_markup(rel.id) + "\" Type=\"" + oxv::xml::escape_markup(rel.rel_type) + "\" Target=\"" +
           oxv::xml::escape_markup(rel.target) + "\"";
    out += rel.external ? " TargetMode=\"External\"/>" : "/>";
  }
  out += "</Relationships>";
  return out;
}

std::string rels_part_for(std::string_view part) {
  const size_t slash = part.rfind('/');
  if (slash == std::string_view::npos) return "_rels/" + std::string(part) + ".rels";
  return std::string(part.substr(0, slash)) + "/_rels/" + std::string(part.substr(slash + 1)) + ".rels";
}

// Works backwards from "ppt/slides/_rels/slide1.xml.rels": the stem is "slide1.xml", and the
// folder loses "_rels" and then its trailing slash to become "ppt/slides". For "_rels/.rels" both
// are empty, so the result is an empty string, meaning the package root, which differs from none.
std::optional<std::string> owner_part_for_rels(std::string_view rels_part) {
  const size_t slash = rels_part.rfind('/');
  std::string_view folder = slash == std::string_view::npos ? std::string_view{} : rels_part.substr(0, slash);
  const std::string_view file = slash == std::string_view::npos ? rels_part : rels_part.substr(slash + 1);
  if (!file.ends_with(".rels") || !folder.ends_with("_rels")) return std::nullopt;
  const std::string_view stem = file.substr(0, file.size() - 5);
  folder.remove_suffix(5);
  while (!folder.empty() && folder.back() == '/') folder.remove_suffix(1);
  if (folder.empty()) return std::string(stem);
  return std::string(folder) + "/" + std::string(stem);
}

std::optional<std::string> resolve_target(std::string_view source, std::string_view target) {
  // A target as written in its relationship part: "a&amp;b.xml" names the part "a&b.xml".
  if (target.find('&') != std::string_view::npos) {
    // If the references cannot be decoded, control falls through and the target is resolved as
    // written.
    if (auto plain = oxv::xml::unescape(target)) return resolve_decoded_target(source, *plain);
  }
  return resolve_decoded_target(source, target);
}

std::optional<std::string> resolve_decoded_target(std::string_view source, std::string_view target) {
  // Declared at function scope because `target`, and later the segments on the stack, may be views
  // into it until opc_join copies them.
  std::string decoded;
  if (target.find('%') != std::string_view::npos) {
    decoded = opc_percent_decode(target);
    // Escapes that decode to invalid UTF-8 are left undecoded. Decoding comes before the split, so
    // an escaped slash or dot acts as a path character and is subject to the ".." handling below.
    if (oxv::text::is_valid_utf8(decoded)) target = decoded;
  }
  if (target.empty()) return std::nullopt;
  std::vector<std::string_view> stack;
  // A leading slash means the package root, so the stack starts empty; otherwise it starts with
  // the source's folder.
  if (target.front() == '/') {
    target.remove_prefix(1);
  } else {
    const size_t slash = source.rfind('/');
    if (slash != std::string_view::npos)
      for (auto s : opc_segments(source.substr(0, slash)))
        if (!s.empty()) stack.push_back(s);
  }
  // From "ppt/slides/slide1.xml", "../media/image1.png" starts with [ppt, slides], pops slides and
  // ends as "ppt/media/image1.png". A ".." on an empty stack would leave the package and gives
  // none.
  for (auto s : opc_segments(target)) {
    if (s.empty() || s == ".") continue;
    if (s == "..") {
      if (stack.empty()) return std::nullopt;
      stack.pop_back();
    } else {
      stack.push_back(s);
    }
  }
  // Targets such as "/" or "." at the root leave no segment and so name no part.
  if (stack.empty()) return std::nullopt;
  return opc_join(stack);
}

std::optional<std::string> relative_target(std::string_view source, std::string_view target) {
  // Rejecting empty and dot segments lets the comparison below work segment by segment. It also
  // guarantees at least one segment, which pop_back relies on; an empty source, the package root,
  // therefore gives none.
  auto split = [](std::string_view name) -> std::optional<std::vector<std::string_view>> {
    while (!name.empty() && name.front() == '/') name.remove_prefix(1);
    auto segments = opc_segments(name);
    for (auto s : segments)
      if (s.empty() || s == "." || s == "..") return std::nullopt;
    return segments;
  };
  auto from = split(source);
  auto to = split(target);
  if (!from || !to) return std::nullopt;
  from->pop_back();  // the source's folder
  size_t common = 0;
  while (common < from->size() && common < to->size() && (*from)[common] == (*to)[common]) ++common;
  // One ".." for each source folder not shared. From "ppt/slides/slide1.xml" to
  // "ppt/media/image1.png", one folder is common, so 2 - 1 = 1 step up gives
  // "../media/image1.png".
  std::vector<std::string_view> out(from->size() - common, "..");
  out.insert(out.end(), to->begin() + static_cast<std::ptrdiff_t>(common), to->end());
  // Happens when the target equals the source's folder or one of the folders' own path, leaving
  // nothing to write.
  if (out.empty()) return std::nullopt;
  return opc_join(out);
}

// Only the file name is searched, so a dot in a folder name does not count.
std::string ext_of(std::string_view part) {
  const size_t slash = part.rfind('/');
  const std::string_view file = slash == std::string_view::npos ? part : part.substr(slash + 1);
  const size_t dot = file.rfind('.');
  if (dot == std::string_view::npos) return {};
  return oxv::text::ascii_lower(file.substr(dot + 1));
}

// Expects the extension without its dot, in either case; unknown ones get the generic binary type.
// The returned view refers to a string literal and stays valid.
std::string_view default_ct_for_ext(std::string_view ext) {
  static const std::map<std::string, std::string_view, std::less<>> kTypes = {
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"jpe", "image/jpeg"},
      {"gif", "image/gif"},
      {"bmp", "image/bmp"},
      {"webp", "image/webp"},
      {"tif", "image/tiff"},
      {"tiff", "image/tiff"},
      {"svg", "image/svg+xml"},
      {"emf", "image/x-emf"},
      {"wmf", "image/x-wmf"},
      {"rels", "application/vnd.openxmlformats-package.relationships+xml"},
      {"xml", "application/xml"},
      {"bin", "application/vnd.openxmlformats-officedocument.oleObject"},
      {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"mp4", "video/mp4"},
      {"m4v", "video/mp4"},
      {"mp3", "audio/mpeg"},
      {"wav", "audio/wav"},
  };
  auto it = kTypes.find(oxv::text::ascii_lower(ext));
  return it == kTypes.end() ? std::string_view("application/octet-stream") : it->second;
}

// Relationships after a markup fault are not checked, because parse_rels stops there. `has_part`
// receives the resolved name, without a leading slash.
std::vector<std::string> missing_relationship_targets(std::string_view source, std::string_view rels_xml,
                                                      const std::function<bool(std::string_view)>& has_part) {
  std::vector<std::string> problems;
  for (const Rel& rel : parse_rels(rels_xml)) {
    if (rel.external) continue;
    auto resolved = resolve_target(source, rel.target);
    if (!resolved) {
      problems.push_back(rel.id + " -> " + rel.target + " (target is invalid)");
    } else if (!has_part(*resolved)) {
      problems.push_back(rel.id + " -> " + *resolved + " (target part missing)");
    }
  }
  return problems;
}

std::set<std::string> closure(const std::unordered_map<std::string, std::string>& parts,
                              const std::vector<std::string>& starts) {
  std::set<std::string> result;
  std::deque<std::string> queue;
  for (const auto& start : starts) {
    // `result` doubles as the visited set: a part is queued only when its insertion is new, so
    // cycles between parts end and duplicate starts are harmless. Starts absent from `parts` are
    // dropped.
    if (parts.contains(start) && result.insert(start).second) queue.push_back(start);
  }
  while (!queue.empty()) {
    const std::string part = std::move(queue.front());
    queue.pop_front();
    const std::string rels_name = rels_part_for(part);
    auto rels = parts.find(rels_name);
    if (rels == parts.end()) continue;
    result.insert(rels_name);
    // The repaired text is a temporary, which is fine because each Rel owns its strings.
    for (const Rel& rel : parse_rels(oxv::text::to_valid_utf8(rels->second))) {
      if (rel.external || rel.kind() == "slide") continue;
      auto resolved = resolve_target(part, rel.target);
      if (resolved && parts.contains(*resolved) && result.insert(*resolved).second) queue.push_back(*resolved);
    }
  }
  return result;
}

oxv::Result<std::string> normalize_content_type_defaults(std::string_view xml) {
  oxv::xml::Tokenizer tokenizer(xml);
  // Prefers the tokenizer's own error, whose kind selects the wording, and falls back to the
  // message passed in when it has none.
  auto reader_failure = [&](const std::string& message) -> std::unexpected<std::string> {
    const oxv::xml::Error* error = tokenizer.error();
    if (!error) return oxv::fail("content-type XML: " + message);
    switch (error->kind) {
      case oxv::xml::ErrorKind::doctype: return oxv::fail("content-type XML cannot contain a DTD");
      case oxv::xml::ErrorKind::unexpected_end: return oxv::fail("content-type XML has an unexpected closing tag");
      case oxv::xml::ErrorKind::unclosed: return oxv::fail("content-type XML has an unclosed tag");
      case oxv::xml::ErrorKind::attribute:
      case oxv::xml::ErrorKind::duplicate_attribute: return oxv::fail("content-type attribute: " + error->message);
      case oxv::xml::ErrorKind::attribute_value: return oxv::fail("content-type value: " + error->message);
      default: return oxv::fail("content-type XML: " + error->message);
    }
  };

  // Maps lower-case extension to content type, so "PNG" and "png" count as the same entry. Content
  // types are compared exactly, case included.
  std::map<std::string, std::string> defaults;
  std::vector<oxv::xml::Span> removed;
  for (;;) {
    auto next = tokenizer.next();
    if (!next) return reader_failure(next.error());
    const oxv::xml::Event& event = **next;
    if (event.kind == oxv::xml::EventKind::end_of_input) break;
    const bool is_start = event.kind == oxv::xml::EventKind::start_element;
    if (!is_start && event.kind != oxv::xml::EventKind::empty_element) continue;
    // Depth 1 means a direct child of the root; Override entries and deeper elements pass through
    // untouched.
    if (event.depth != 1 || event.name.local != "Default") continue;

    std::optional<std::string> extension;
    std::optional<std::string> content_type;
    for (const auto& attribute : event.attributes) {
      if (attribute.name.qualified == "Extension") extension = oxv::text::ascii_lower(attribute.value);
      if (attribute.name.qualified == "ContentType") content_type = std::string(attribute.value);
    }
    oxv::xml::Span whole = event.span;
    if (is_start) {
      // The whole element goes when it is a duplicate; what it holds is never a Default of the root.
      auto element = tokenizer.read_element();
      if (!element) return reader_failure(element.error());
      whole = element->whole;
    }
    if (!extension || extension->empty()) return oxv::fail("content-type Default missing Extension");
    if (!content_type || content_type->empty()) return oxv::fail("content-type Default missing ContentType");
    auto [it, inserted] = defaults.emplace(*extension, *content_type);
    // The first entry stays in place; only later identical ones are cut.
    if (inserted) continue;
    if (it->second != *content_type) return oxv::fail("conflicting content-type default for ." + *extension);
    removed.push_back(whole);
  }

  std::string out;
  out.reserve(xml.size());
  size_t at = 0;
  // The spans are in document order and do not overlap, since the tokenizer only moves forward.
  // With one span from 10 to 20 in 30 bytes, bytes 0 to 9 are copied here and 20 to 29 after the
  // loop.
  for (const auto& span : removed) {
    out.append(xml.substr(at, span.begin - at));
    at = span.end;
  }
  out.append(xml.substr(at));
  return out;
}

}  // namespace pptx_gen
