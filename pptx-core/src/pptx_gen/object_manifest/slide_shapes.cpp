#include "pptx_gen/object_manifest/slide_shapes.h"

#include <array>
#include <cstdint>
#include <cstring>

#include "common/text.h"

namespace pptx_gen::object_manifest {
namespace {

using K = oxv::xml::EventKind;
using Tag = SlideShapes::Tag;

// The tag a local name stands for in the facts, if the manifest looks at it.
std::optional<Tag> shapes_tag_of(std::string_view local) {
  // Most names are none of these: their length alone says so.
  const std::size_t n = local.size();
  if (n < 2 || (n > 5 && n != 12)) return std::nullopt;
  if (local == "sp" || local == "pic" || local == "cxnSp" || local == "graphicFrame") return Tag::Shape;
  if (local == "cNvPr") return Tag::NonVisual;
  if (local == "xfrm") return Tag::Transform;
  if (local == "off") return Tag::Offset;
  if (local == "ext") return Tag::Extent;
  return std::nullopt;
}

// Bit 1: may start an ASCII name; bit 2: may continue one (the colon is looked at on its own).
constexpr std::array<unsigned char, 256> kShapesName = [] {
  std::array<unsigned char, 256> t{};
  for (int c = 'a'; c <= 'z'; ++c) t[c] = 3;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = 3;
  for (int c = '0'; c <= '9'; ++c) t[c] = 2;
  t['_'] = 3;
  t['-'] = 2;
  t['.'] = 2;
  t[':'] = 2;
  return t;
}();

bool shapes_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The characters of the whole slide are ones every XML reader takes: UTF-8, no control characters but
// white space, no U+FFFE or U+FFFF, every "&" one of the five predefined references, and no "]]>".
bool shapes_plain_chars(std::string_view xml) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  auto control = [](unsigned char b) { return b < 0x20 && b != '\t' && b != '\n' && b != '\r'; };
  uint64_t seen = 0;
  std::size_t i = 0;
  // Eight bytes at a time: a word with a byte below 0x20 (white space included) is looked at byte by byte.
  for (; xml.size() - i >= 8; i += 8) {
    uint64_t w;
    std::memcpy(&w, xml.data() + i, 8);
    seen |= w;
    if ((w - kOnes * 0x20) & ~w & kHigh)
      for (std::size_t k = i; k < i + 8; ++k)
        if (control(static_cast<unsigned char>(xml[k]))) return false;
  }
  for (; i < xml.size(); ++i) {
    const auto b = static_cast<unsigned char>(xml[i]);
    if (control(b)) return false;
    seen |= b;
  }
  const bool wide = (seen & kHigh) != 0;
  if (wide && (!oxv::text::is_valid_utf8(xml) || xml.find("\xEF\xBF\xBE") != std::string_view::npos ||
               xml.find("\xEF\xBF\xBF") != std::string_view::npos))
    return false;
  if (xml.find("]]>") != std::string_view::npos) return false;
  for (std::size_t amp = xml.find('&'); amp != std::string_view::npos; amp = xml.find('&', amp + 1)) {
    const std::string_view rest = xml.substr(amp);
    if (!rest.starts_with("&amp;") && !rest.starts_with("&lt;") && !rest.starts_with("&gt;") &&
        !rest.starts_with("&quot;") && !rest.starts_with("&apos;"))
      return false;
  }
  return true;
}

// The ASCII name at xml[at], with at most one colon and a name on both sides of it; its end, or `at` when
// there is no such name.
std::size_t shapes_name_end(std::string_view xml, std::size_t at) {
  if (at >= xml.size() || !(kShapesName[static_cast<unsigned char>(xml[at])] & 1)) return at;
  std::size_t end = at + 1;
  std::size_t colon = std::string_view::npos;
  for (; end < xml.size() && (kShapesName[static_cast<unsigned char>(xml[end])] & 2); ++end) {
    if (xml[end] != ':') continue;
    if (colon != std::string_view::npos) return at;
    colon = end;
  }
  if (end < xml.size() && static_cast<unsigned char>(xml[end]) >= 0x80) return at;  // a wide name character
  if (colon != std::string_view::npos &&
      (colon + 1 == end || !(kShapesName[static_cast<unsigned char>(xml[colon + 1])] & 1)))
    return at;
  return end;
}

std::string_view shapes_local(std::string_view qualified) {
  const std::size_t colon = qualified.find(':');
  return colon == std::string_view::npos ? qualified : qualified.substr(colon + 1);
}

// The facts of a slide in the plain form the renderer writes, read without the general tokenizer but
// giving exactly its events. None as soon as the slide holds anything outside that form (a comment,
// CDATA, a processing instruction or document type, character references, a byte order mark, another
// declaration, a wide character in a name, many attributes on one tag, deep nesting, anything malformed):
// the tokenizer then reads it, and says where it is malformed.
std::optional<SlideShapes> shapes_plain(std::string_view xml) {
  constexpr std::string_view kDeclaration = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)";
  constexpr std::size_t kMaxDepth = 256;      // as the tokenizer's default
  constexpr std::size_t kMaxAttributes = 16;  // checked for duplicates pairwise, as the tokenizer does
  if (xml.size() > (std::size_t{8} << 20) || !shapes_plain_chars(xml)) return std::nullopt;
  SlideShapes shapes;
  std::vector<std::string_view> open;
  open.reserve(32);
  std::array<std::pair<std::string_view, oxv::xml::Span>, kMaxAttributes> attributes;
  bool root_done = false;
  std::size_t pos = 0;
  if (xml.starts_with("<?")) {
    if (!xml.starts_with(kDeclaration)) return std::nullopt;
    pos = kDeclaration.size();
  }
  while (pos < xml.size()) {
    const void* found = std::memchr(xml.data() + pos, '<', xml.size() - pos);
    const std::size_t lt = found ? static_cast<std::size_t>(static_cast<const char*>(found) - xml.data()) : xml.size();
    if (open.empty()) {
      for (std::size_t i = pos; i < lt; ++i)
        if (!shapes_space(xml[i])) return std::nullopt;  // text outside the root element
    }
    if (lt == xml.size()) break;
    const char kind = lt + 1 < xml.size() ? xml[lt + 1] : '\0';
    if (kind == '?' || kind == '!') return std::nullopt;
    if (kind == '/') {
      const std::size_t name_end = shapes_name_end(xml, lt + 2);
      if (name_end == lt + 2 || open.empty()) return std::nullopt;
      const std::string_view name(xml.data() + lt + 2, name_end - lt - 2);
      std::size_t q = name_end;
      while (q < xml.size() && shapes_space(xml[q])) ++q;
      if (q >= xml.size() || xml[q] != '>' || name != open.back()) return std::nullopt;
      open.pop_back();
      if (open.empty()) root_done = true;
      if (auto tag = shapes_tag_of(shapes_local(name)))
        shapes.events.push_back({K::end_element, *tag, name == "p:cNvPr", open.size(), {}, {}, {}, {}});
      pos = q + 1;
      continue;
    }
    if (root_done || open.size() >= kMaxDepth) return std::nullopt;
    const std::size_t name_end = shapes_name_end(xml, lt + 1);
    if (name_end == lt + 1) return std::nullopt;
    const std::string_view name(xml.data() + lt + 1, name_end - lt - 1);
    std::size_t count = 0;
    std::size_t p = name_end;
    K event_kind;
    for (;;) {
      const std::size_t space = p;
      while (p < xml.size() && shapes_space(xml[p])) ++p;
      if (p >= xml.size()) return std::nullopt;
      if (xml[p] == '>') {
        event_kind = K::start_element;
        ++p;
        break;
      }
      if (xml[p] == '/' && p + 1 < xml.size() && xml[p + 1] == '>') {
        event_kind = K::empty_element;
        p += 2;
        break;
      }
      const std::size_t attribute_end = shapes_name_end(xml, p);
      if (p == space || attribute_end == p || count == kMaxAttributes) return std::nullopt;
      const std::string_view attribute(xml.data() + p, attribute_end - p);
      std::size_t q = attribute_end;
      while (q < xml.size() && shapes_space(xml[q])) ++q;
      if (q >= xml.size() || xml[q] != '=') return std::nullopt;
      ++q;
      while (q < xml.size() && shapes_space(xml[q])) ++q;
      if (q >= xml.size() || (xml[q] != '"' && xml[q] != '\'')) return std::nullopt;
      const char quote = xml[q];
      std::size_t value_end = q + 1;
      while (value_end < xml.size() && xml[value_end] != quote) {
        if (xml[value_end] == '<') return std::nullopt;
        ++value_end;
      }
      if (value_end >= xml.size()) return std::nullopt;
      for (std::size_t i = 0; i < count; ++i)
        if (attributes[i].first == attribute) return std::nullopt;
      attributes[count++] = {attribute, oxv::xml::Span{q + 1, value_end}};
      p = value_end + 1;
    }
    if (auto tag = shapes_tag_of(shapes_local(name))) {
      auto span_of = [&](std::string_view wanted) -> std::optional<oxv::xml::Span> {
        for (std::size_t i = 0; i < count; ++i)
          if (attributes[i].first == wanted) return attributes[i].second;
        return std::nullopt;
      };
      SlideShapes::Event out{event_kind, *tag, name == "p:cNvPr", open.size(), {}, {}, {}, {}};
      if (*tag == Tag::NonVisual) out.first = span_of("name"), out.second = span_of("id");
      if (*tag == Tag::Offset) out.first = span_of("x"), out.second = span_of("y");
      if (*tag == Tag::Extent) out.third = span_of("cx"), out.fourth = span_of("cy");
      shapes.events.push_back(out);
    }
    if (event_kind == K::start_element) {
      open.push_back(name);
    } else if (open.empty()) {
      root_done = true;
    }
    pos = p;
  }
  if (!open.empty() || !root_done) return std::nullopt;
  shapes.complete = true;
  return shapes;
}

}  // namespace

SlideShapes read_slide_shapes_tokenized(std::string_view slide_xml) {
  SlideShapes shapes;
  oxv::xml::Tokenizer tokenizer(slide_xml);
  auto span_of = [](const oxv::xml::Event& event, const char* attribute) -> std::optional<oxv::xml::Span> {
    if (const auto* a = event.attribute(attribute)) return a->raw_value;
    return std::nullopt;
  };
  while (true) {
    auto next = tokenizer.next();
    if (!next) return shapes;
    const oxv::xml::Event& event = **next;
    if (event.kind == K::end_of_input) break;
    if (event.kind != K::start_element && event.kind != K::empty_element && event.kind != K::end_element) continue;
    const auto tag = shapes_tag_of(event.name.local);
    if (!tag) continue;
    SlideShapes::Event out{event.kind, *tag, false, event.depth, {}, {}, {}, {}};
    if (*tag == Tag::NonVisual) {
      out.prefixed_p = event.name.qualified == "p:cNvPr";
      if (event.kind != K::end_element) out.first = span_of(event, "name"), out.second = span_of(event, "id");
    } else if (*tag == Tag::Offset) {
      if (event.kind != K::end_element) out.first = span_of(event, "x"), out.second = span_of(event, "y");
    } else if (*tag == Tag::Extent) {
      if (event.kind != K::end_element) out.third = span_of(event, "cx"), out.fourth = span_of(event, "cy");
    }
    shapes.events.push_back(out);
  }
  shapes.complete = true;
  return shapes;
}

SlideShapes read_slide_shapes(std::string_view slide_xml) {
  if (auto plain = shapes_plain(slide_xml)) return std::move(*plain);
  return read_slide_shapes_tokenized(slide_xml);
}

}  // namespace pptx_gen::object_manifest
