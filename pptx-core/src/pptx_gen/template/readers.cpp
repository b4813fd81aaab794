/*
 * Pulls facts out of PresentationML and DrawingML text: tags, attributes, shape frames, table
 * cells, fonts and colours. The byte finders near the top locate tags by plain text search, and
 * the geometry and colour readers build on them; the XML tokenizer is used where tags must pair up
 * or a strict reading is wanted. Results are often views or Span offsets into the caller's text,
 * so that text must stay alive and unchanged while they are in use. Missing or unreadable markup
 * gives an empty optional, an empty list or a default, while functions returning oxv::Result also
 * report malformed input. Nothing is kept between calls except the lookups that context_element
 * records in its TextStyleContext.
 */
#include "pptx_gen/template/readers.h"

#include <string.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "common/text.h"
#include "pptx_gen/core.h"
#include "pptx_gen/opc.h"
#include "pptx_gen/theme.h"

namespace pptx_gen::tmpl {

namespace {

constexpr auto npos = std::string_view::npos;

// A tag name ends at one of these characters. Testing for them keeps a search for a:t from
// stopping at a:tc or a:tbl.
bool tag_boundary(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '/' || c == '>'; }

// The platform's decimal parsers: the whole text must be the number; one leading "+" is allowed.
template <class T>
std::optional<T> parse_integer(std::string_view text) {
  // std::from_chars does not accept a leading plus, so it is removed first: "+12" gives 12.
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty() || text[0] == '+') return std::nullopt;
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Stopping short of the end counts as failure, so "12px" and "12 " give nothing, and so does a
  // number outside the range of T.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The default from_chars format also takes exponents and the words "inf" and "nan", so a caller
// can receive a number that is not finite. saturate and channel_hex both turn NaN into 0 for this
// reason.
std::optional<double> parse_real(std::string_view text) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty() || text[0] == '+') return std::nullopt;
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::string> attr(std::string_view tag, std::string_view name) { return extract_attr(tag, name); }

// An absent attribute and one that is not a whole number look the same to the caller: both give an
// empty optional.
std::optional<int64_t> attr_i64(std::string_view tag, std::string_view name) {
  auto raw = attr(tag, name);
  return raw ? parse_integer<int64_t>(*raw) : std::nullopt;
}

// Callers rely on this check before they read channels: once it holds, hex_byte_at cannot fail at
// offsets 0, 2 and 4.
bool is_six_hex(std::string_view text) {
  return text.size() == 6 && std::all_of(text.begin(), text.end(), [](char c) { return oxv::text::hex_digit_value(c) >= 0; });
}

// Converting a double outside the int64_t range is undefined in C++, so NaN and both ends are
// handled before the cast. The limit is 2 to the power 63, which a double holds exactly, unlike
// the largest int64_t. Halves round away from zero: 2.5 gives 3.
int64_t saturate(double value) {
  if (std::isnan(value)) return 0;
  if (value >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
  if (value <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(std::round(value));
}

// An addition can only overflow when both operands have the same sign, so the sign of b tells
// which end was passed.
int64_t sat_add(int64_t a, int64_t b) {
  int64_t out;
  if (__builtin_add_overflow(a, b, &out)) return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return out;
}

// A subtraction can only overflow when the signs differ, so a negative b means the result went
// past the top.
int64_t sat_sub(int64_t a, int64_t b) {
  int64_t out;
  if (__builtin_sub_overflow(a, b, &out)) return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return out;
}

// Reads the attributes of the start tag at the beginning of `tag_xml` by hand, so that one unreadable
// attribute can be skipped (lenient) or reported (strict) without losing the others.
oxv::Result<AttributePairs> scan_attributes(std::string_view tag_xml, bool strict, bool local) {
  AttributePairs out;
  std::size_t p = tag_xml.find('<');
  // Text without a "<" has no attributes. This is an empty success even in strict mode.
  if (p == npos) return out;
  ++p;
  while (p < tag_xml.size() && !tag_boundary(tag_xml[p])) ++p;
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  for (;;) {
    while (p < tag_xml.size() && is_space(tag_xml[p])) ++p;
    // The scan ends at ">", at the "/" of a self-closing tag or at the end of the text, so a start
    // tag cut off between attributes still returns the pairs read so far.
    if (p >= tag_xml.size() || tag_xml[p] == '>' || tag_xml[p] == '/') return out;
    const std::size_t name_start = p;
    while (p < tag_xml.size() && !is_space(tag_xml[p]) && tag_xml[p] != '=' && tag_xml[p] != '>' && tag_xml[p] != '/') ++p;
    std::string_view name = tag_xml.substr(name_start, p - name_start);
    while (p < tag_xml.size() && is_space(tag_xml[p])) ++p;
    const bool has_eq = p < tag_xml.size() && tag_xml[p] == '=';
    if (has_eq) ++p;
    while (p < tag_xml.size() && is_space(tag_xml[p])) ++p;
    const char quote = p < tag_xml.size() ? tag_xml[p] : '\0';
    // The value runs to the next quote of the same kind, so the other kind may appear inside it.
    // Without an opening quote, close stays npos and the attribute counts as malformed.
    std::size_t close = (quote == '"' || quote == '\'') ? tag_xml.find(quote, p + 1) : npos;
    if (!has_eq || name.empty() || close == npos || !oxv::xml::is_valid_name(name)) {
      // The offset in the message counts from the start of tag_xml, not from the start of the part
      // it was cut from. Strict mode stops here and gives up the pairs already read.
      if (strict) return oxv::fail(fmt::format("malformed attribute at byte {}", name_start));
      // A name without a value: go on with what follows it. A value without its quotes: skip the word.
      if (has_eq) {
        while (p < tag_xml.size() && !is_space(tag_xml[p]) && tag_xml[p] != '>') ++p;
      } else if (p == name_start) {
        ++p;
      }
      continue;
    }
    std::string_view raw = tag_xml.substr(p + 1, close - p - 1);
    // Scanning goes on right after the closing quote and needs no space there, so a="1"b="2" gives
    // two pairs.
    p = close + 1;
    auto unescaped = oxv::xml::unescape(raw);
    // If the entities cannot be decoded, the value is kept as written, passed through
    // to_valid_utf8, rather than dropped.
    std::string value = unescaped ? std::move(*unescaped) : oxv::text::to_valid_utf8(raw);
    if (local) {
      // With local set, only the part after the last colon is kept, so "r:id" becomes "id". A tag
      // carrying both id and r:id then gives two pairs named "id", in document order, and a caller
      // must expect duplicates.
      const std::size_t colon = name.rfind(':');
      if (colon != npos) name = name.substr(colon + 1);
    }
    out.emplace_back(std::string(name), std::move(value));
  }
}

}  // namespace

// ---- element and attribute scanning ----

std::optional<uint32_t> parse_u32(std::string_view text) { return parse_integer<uint32_t>(text); }
std::optional<int64_t> parse_i64(std::string_view text) { return parse_integer<int64_t>(text); }
std::optional<double> parse_f64(std::string_view text) { return parse_real(text); }

// Returns the offset of the "<" of the first start tag with exactly this name at or after `from`.
// A `from` past the end of the text finds nothing.
std::optional<std::size_t> find_start_tag(std::string_view xml, std::size_t from, std::string_view name) {
  char buffer[64];
  std::string owned;
  std::string_view needle;
  // Names of up to 63 bytes are put together on the stack, which spares an allocation in this
  // often repeated search; longer ones use a string.
  if (name.size() + 1 <= sizeof buffer) {
    buffer[0] = '<';
    std::copy(name.begin(), name.end(), buffer + 1);
    needle = std::string_view(buffer, name.size() + 1);
  } else {
    owned = "<" + std::string(name);
    needle = owned;
  }
  std::size_t pos = from;
  while (pos <= xml.size()) {
    const std::size_t at = find_text(xml, needle, pos);
    if (at == npos) return std::nullopt;
    const std::size_t after = at + needle.size();
    // A boundary character must really follow the name, so a tag cut off at the end of the text is
    // no match. Otherwise the hit was a longer name, and the search moves on by one byte.
    if (after < xml.size() && tag_boundary(xml[after])) return at;
    pos = at + 1;
  }
  return std::nullopt;
}

// Finds the offset just past the end tag that closes the element starting at `start`, which must
// be the offset of its own start tag. Start and end tags of the same name are counted on the way:
// in <g><g></g></g> the depth rises to 2, the first end tag brings it back to 1 and the second one
// is returned. end_tag is compared literally and handed in ready made, so that repeated calls need
// not build it.
std::optional<std::size_t> find_element_end(std::string_view xml, std::size_t start, std::string_view name,
                                            std::string_view end_tag) {
  std::size_t depth = 0;
  std::size_t pos = start;
  for (;;) {
    const std::size_t next_end = find_text(xml, end_tag, pos);
    if (next_end == npos) return std::nullopt;
    const auto next_start = find_start_tag(xml, pos, name);
    if (next_start && *next_start < next_end) {
      ++depth;
      // Moving past the name keeps the same start tag from being counted twice.
      pos = *next_start + 1 + name.size();
      continue;
    }
    pos = next_end + end_tag.size();
    if (depth <= 1) return pos;
    --depth;
  }
}

// Counts from 1, so n of 0 gives nothing. An unclosed element met before the nth one also ends the
// search with nothing.
std::optional<Span> nth_element_span(std::string_view xml, std::string_view name, std::size_t n) {
  if (n == 0) return std::nullopt;
  const std::string end_tag = "</" + std::string(name) + ">";
  std::size_t pos = 0;
  for (std::size_t count = 1;; ++count) {
    auto start = find_start_tag(xml, pos, name);
    if (!start) return std::nullopt;
    auto end = find_element_end(xml, *start, name, end_tag);
    if (!end) return std::nullopt;
    if (count == n) return Span{*start, *end};
    // Going on after the end tag skips elements of the same name nested inside. In
    // <g><g></g></g><g></g> the second g is the last one, not the inner one.
    pos = *end;
  }
}

std::optional<std::string_view> nth_element(std::string_view xml, std::string_view name, std::size_t n) {
  auto span = nth_element_span(xml, name, n);
  if (!span) return std::nullopt;
  return span->of(xml);
}

// Remembers lookups so that a large part is not scanned again for each shape. An entry is keyed by
// the address and size of the part, not its content, so the part must not be changed or replaced
// in memory while the context is in use.
std::optional<std::string_view> context_element(const TextStyleContext& context, const std::string& part,
                                                std::string_view name) {
  for (const TextStyleContext::Found& f : context.found)
    if (f.part == part.data() && f.part_size == part.size() && f.name == name)
      return f.span ? std::optional<std::string_view>(f.span->of(part)) : std::nullopt;
  auto span = nth_element_span(part, name, 1);
  // A miss is stored as well, with an empty span, so an absent element also costs only one scan.
  context.found.push_back({part.data(), part.size(), std::string(name), span});
  return span ? std::optional<std::string_view>(span->of(part)) : std::nullopt;
}

// Finds the tag by text search, then lets the tokenizer read it from that offset. Only the first
// event is asked for; it must be a start or self-closing tag.
std::optional<std::string> first_element_attribute(std::string_view xml, std::string_view name,
                                                   std::string_view attribute) {
  auto start = find_start_tag(xml, 0, name);
  if (!start) return std::nullopt;
  oxv::xml::Options options;
  // The text handed over begins in the middle of a document, or is only a piece of one, so it is
  // read as a fragment.
  options.fragment = true;
  oxv::xml::Tokenizer reader(xml, *start, options);
  auto event = reader.next();
  if (!event) return std::nullopt;
  const oxv::xml::Event& e = **event;
  if (e.kind != oxv::xml::EventKind::start_element && e.kind != oxv::xml::EventKind::empty_element) return std::nullopt;
  const oxv::xml::Attribute* a = e.attribute(attribute);
  if (a == nullptr) return std::nullopt;
  // The value is copied into a string of its own, because the reader it came from ends with this
  // function.
  return std::string(a->value);
}

// The opener is matched as a bare prefix with no check of where the name ends, so the caller must
// pick one that no unwanted tag starts with. The view begins at "<" and leaves out the ">", but a
// self-closing tag keeps its "/".
std::optional<std::string_view> tag_text(std::string_view xml, std::string_view opener) {
  const std::size_t at = xml.find(opener);
  if (at == npos) return std::nullopt;
  const std::size_t gt = xml.find('>', at);
  if (gt == npos) return std::nullopt;
  return xml.substr(at, gt - at);
}

// A missing tag, a missing attribute and an unreadable number all give 0, which group_transforms
// treats as no offset or no extent.
int64_t child_tag_number(std::string_view xml, std::string_view name, std::string_view attribute) {
  auto tag = tag_text(xml, "<" + std::string(name));
  if (!tag) return 0;
  return attr_i64(*tag, attribute).value_or(0);
}

int64_t int_attribute(std::string_view tag, std::string_view attribute, int64_t fallback) {
  return attr_i64(tag, attribute).value_or(fallback);
}

// An absent attribute gives 0, while one that is present but no unsigned 32-bit number, such as
// "-1", gives an empty optional. The caller can therefore tell bad input from a default.
std::optional<uint32_t> u32_attribute(std::string_view tag, std::string_view attribute) {
  auto raw = attr(tag, attribute);
  if (!raw) return 0;
  return parse_integer<uint32_t>(*raw);
}

// Collects the attribute from each tag that begins with the opener, in document order. Tags
// without a readable number add nothing, so the list can be shorter than the number of tags.
std::vector<double> attribute_numbers(std::string_view xml, std::string_view opener, std::string_view attribute) {
  std::vector<double> out;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t at = xml.find(opener, pos);
    if (at == npos) return out;
    const std::size_t gt = xml.find('>', at);
    const std::string_view tag = xml.substr(at, gt == npos ? npos : gt - at);
    if (auto raw = attr(tag, attribute)) {
      if (auto value = parse_real(*raw)) out.push_back(*value);
    }
    pos = at + opener.size();
  }
}

// An absent attribute counts as False. The comparison is exact, so "TRUE" or "yes" is Invalid
// rather than a guess.
BoolAttr bool_attr(std::string_view tag, std::string_view attribute) {
  auto raw = attr(tag, attribute);
  if (!raw || *raw == "0" || *raw == "false") return BoolAttr::False;
  if (*raw == "1" || *raw == "true") return BoolAttr::True;
  return BoolAttr::Invalid;
}

std::optional<uint32_t> numeric_id_attr(std::string_view xml) {
  // Only the first tag of the text is read, so an id on a child element is never returned.
  const std::size_t gt = xml.find('>');
  auto raw = attr(xml.substr(0, gt), "id");
  return raw ? parse_integer<uint32_t>(*raw) : std::nullopt;
}

// The fallback stands in for a missing tag, a missing attribute or an unreadable number. A
// negative number that can be read becomes 0, not the fallback.
int64_t margin_attr(std::optional<std::string_view> tag, std::string_view attribute, int64_t fallback) {
  if (!tag) return fallback;
  auto value = attr_i64(*tag, attribute);
  if (!value) return fallback;
  return std::max<int64_t>(*value, 0);
}

int64_t span_attr(std::string_view tag, std::string_view attribute, int64_t remaining) {
  auto value = attr_i64(tag, attribute);
  if (!value || *value == 0) return 1;
  // The result is at least 1 and at most what is left of the grid: a gridSpan of 5 with 2 columns
  // left gives 2. table_cell_text_box indexes its width and height lists by this result without a
  // further check. The inner max keeps the clamp limits in order, as std::clamp requires.
  return std::clamp<int64_t>(*value, 1, std::max<int64_t>(remaining, 1));
}

// The lenient scan has no failing return, so its result is dereferenced without a check. Adding a
// failure to that path in scan_attributes would break this function and the next.
AttributePairs attribute_pairs(std::string_view tag_xml) { return *scan_attributes(tag_xml, false, false); }
AttributePairs attribute_pairs_local(std::string_view tag_xml) { return *scan_attributes(tag_xml, false, true); }
oxv::Result<AttributePairs> attribute_pairs_strict(std::string_view tag_xml) {
  return scan_attributes(tag_xml, true, false);
}
// Names come back as written, with prefixes, in document order and with duplicates kept.
oxv::Result<std::vector<std::string>> attribute_names(std::string_view tag_xml) {
  OXV_TRY(auto pairs, scan_attributes(tag_xml, true, false));
  std::vector<std::string> names;
  for (auto& [name, value] : pairs) names.push_back(std::move(name));
  return names;
}

// Finds each element of this qualified name, nested ones included, unlike nth_element_span, which
// steps over them. The tokenizer reads the whole text, so an error in some unrelated element also
// fails the call.
oxv::Result<std::vector<Span>> element_ranges(std::string_view xml, std::string_view name) {
  oxv::xml::Options options;
  options.fragment = true;
  oxv::xml::Tokenizer reader(xml, options);
  // Begin offsets of the elements still open, innermost last, so that an end tag pairs with the
  // nearest start tag.
  std::vector<std::size_t> open;
  std::vector<Span> out;
  for (;;) {
    auto next = reader.next();
    if (!next) {
      const oxv::xml::Error* error = reader.error();
      // Tags that do not pair up are the unbalanced case, whichever element they belong to.
      if (error != nullptr && (error->kind == oxv::xml::ErrorKind::unexpected_end ||
                               error->kind == oxv::xml::ErrorKind::mismatched_end ||
                               error->kind == oxv::xml::ErrorKind::unclosed)) {
        return oxv::fail("template_contrast_xml_unbalanced");
      }
      // Other syntax errors keep the reader's own message, so callers can tell them from the
      // unbalanced case.
      return oxv::fail(next.error());
    }
    const oxv::xml::Event& e = **next;
    if (e.kind == oxv::xml::EventKind::end_of_input) break;
    if (e.name.qualified != name) continue;
    if (e.kind == oxv::xml::EventKind::start_element) {
      open.push_back(e.span.begin);
    } else if (e.kind == oxv::xml::EventKind::empty_element) {
      out.push_back(e.span);
    } else if (e.kind == oxv::xml::EventKind::end_element) {
      if (open.empty()) return oxv::fail("template_contrast_xml_unbalanced");
      out.push_back(Span{open.back(), e.span.end});
      open.pop_back();
    }
  }
  if (!open.empty()) return oxv::fail("template_contrast_xml_unbalanced");
  // Elements are recorded when they close, which puts an inner one before its parent. Sorting by
  // begin restores document order: spans 10 to 20 and 0 to 50 come out with the one at 0 first.
  std::sort(out.begin(), out.end(), [](const Span& a, const Span& b) {
    return a.begin != b.begin ? a.begin < b.begin : a.end < b.end;
  });
  return out;
}

// ---- small readers ----

std::optional<Frame> shape_frame(std::string_view element) {
  // A shape holds its position in a:xfrm and a graphic frame in p:xfrm. The a: form wins if the
  // text has both, wherever each one stands.
  std::size_t at = element.find("<a:xfrm");
  if (at == npos) at = element.find("<p:xfrm");
  if (at == npos) return std::nullopt;
  // Both tags are looked for from the transform onwards, and by whole name, so a:extLst is not
  // taken for a:ext.
  auto off_at = find_start_tag(element, at, "a:off");
  auto ext_at = find_start_tag(element, at, "a:ext");
  if (!off_at || !ext_at) return std::nullopt;
  auto off = tag_text(element.substr(*off_at), "<a:off");
  auto ext = tag_text(element.substr(*ext_at), "<a:ext");
  if (!off || !ext) return std::nullopt;
  auto x = attr_i64(*off, "x"), y = attr_i64(*off, "y"), cx = attr_i64(*ext, "cx"), cy = attr_i64(*ext, "cy");
  // All four numbers are needed. One that is missing or unreadable means no frame at all, not a
  // frame with a zero in it.
  if (!x || !y || !cx || !cy) return std::nullopt;
  return Frame{*x, *y, *cx, *cy};
}

std::optional<oxv::Json> shape_bounds(std::string_view element, int64_t dx, int64_t dy) {
  auto frame = shape_frame(element);
  if (!frame) return std::nullopt;
  oxv::Json out = oxv::Json::object();
  // Only the origin is shifted by dx and dy, without wrapping around on overflow; width and height
  // are passed on as read.
  out["x"] = sat_add(frame->x, dx);
  out["y"] = sat_add(frame->y, dy);
  out["w"] = frame->cx;
  out["h"] = frame->cy;
  out["unit"] = "emu";
  return out;
}

// Joins the trimmed text of the runs with line breaks. Runs holding only white space leave no
// empty line: "A", " " and "B " give A and B on two lines. Entities stay as they are written in
// the XML.
std::string joined_run_texts(std::string_view element) {
  std::string out;
  bool first = true;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t at = element.find("<a:t", pos);
    if (at == npos) return out;
    pos = at + 4;
    // The character after the prefix tells a text run from a:tc, a:tbl and the like. A
    // self-closing a:t has no content and is passed over here as well.
    if (pos >= element.size() || (element[pos] != ' ' && element[pos] != '>')) continue;
    const std::size_t gt = element.find('>', pos);
    if (gt == npos) return out;
    const std::size_t end = element.find("</a:t>", gt);
    if (end == npos) return out;
    const std::string_view text = oxv::text::trim(element.substr(gt + 1, end - gt - 1));
    pos = end + 6;
    if (text.empty()) continue;
    if (!first) out += '\n';
    out += text;
    first = false;
  }
}

std::vector<std::string> chart_point_values(std::string_view series) {
  // Point indexes come from the file: a bound keeps a hostile idx from claiming memory.
  constexpr std::size_t kMaxPointIndex = std::size_t{1} << 20;
  // Each point is stored at its idx, and gaps are filled with empty strings: values at 0 and 2
  // give a list of three with an empty middle. If an idx occurs twice, the later point wins.
  std::vector<std::string> out;
  std::size_t pos = 0;
  for (;;) {
    auto start = find_start_tag(series, pos, "c:pt");
    if (!start) return out;
    const std::size_t end = series.find("</c:pt>", *start);
    if (end == npos) return out;
    const std::string_view point = series.substr(*start, end - *start);
    pos = end + 7;
    const std::size_t v = point.find("<c:v>");
    // A point without a value is skipped and does not grow the list by itself.
    if (v == npos) continue;
    const std::size_t v_end = point.find("</c:v>", v);
    if (v_end == npos) continue;
    const std::size_t gt = point.find('>');
    auto raw_idx = attr(point.substr(0, gt), "idx");
    std::optional<std::size_t> idx = raw_idx ? parse_integer<std::size_t>(*raw_idx) : std::nullopt;
    // A point with no readable idx goes after the last slot filled so far.
    const std::size_t at = idx ? *idx : out.size();
    if (at > kMaxPointIndex) continue;
    if (out.size() <= at) out.resize(at + 1);
    out[at] = std::string(point.substr(v + 5, v_end - v - 5));
  }
}

// The returned text starts at the tag itself, not after it. Categories and values are cut at their
// own end tag so that one does not run into the other; for other tags, or with no end tag, the
// rest of the series is returned.
std::string_view element_text_after(std::string_view series, std::string_view tag) {
  const std::size_t at = series.find(tag);
  if (at == npos) return {};
  std::string_view closer;
  if (tag == "<c:cat") closer = "</c:cat>";
  if (tag == "<c:val") closer = "</c:val>";
  if (!closer.empty()) {
    const std::size_t end = series.find(closer, at);
    if (end != npos) return series.substr(at, end + closer.size() - at);
  }
  return series.substr(at);
}

std::optional<std::string> shape_name(std::string_view shape) {
  const std::size_t at = shape.find("<p:cNvPr");
  if (at == npos) return std::nullopt;
  const std::size_t end = shape.find("/>", at);
  return attr(shape.substr(at, end == npos ? npos : end - at), "name");
}

std::optional<std::string> preset_geometry(std::string_view shape) {
  auto tag = tag_text(shape, "<a:prstGeom");
  return tag ? attr(*tag, "prst") : std::nullopt;
}

std::optional<std::string> rels_part_name(std::string_view part) {
  const std::size_t slash = part.rfind('/');
  if (slash == npos) return std::nullopt;
  // The relationships of a part lie in a _rels folder beside it: ppt/slides/slide1.xml gives
  // ppt/slides/_rels/slide1.xml.rels. A name without a slash gives nothing.
  return fmt::format("{}_rels/{}.rels", part.substr(0, slash + 1), part.substr(slash + 1));
}

std::optional<uint32_t> slide_number_of_part(std::string_view part) {
  const std::string_view name = file_name_of(part);
  // "slide" and ".xml" take 9 characters, so the name must be longer to hold a number. In
  // slide12.xml the middle is "12"; slideLayout1.xml leaves "Layout1", which the integer parser
  // refuses.
  if (name.size() <= 9 || !name.starts_with("slide") || !name.ends_with(".xml")) return std::nullopt;
  return parse_integer<uint32_t>(name.substr(5, name.size() - 9));
}

std::string_view file_name_of(std::string_view part) {
  const std::size_t slash = part.rfind('/');
  return slash == npos ? part : part.substr(slash + 1);
}

bool has_tile_fill(std::string_view xml) { return xml.find("<a:tile") != npos; }

bool contains_any(std::string_view text, const std::vector<std::string_view>& needles) {
  return std::any_of(needles.begin(), needles.end(), [&](std::string_view n) { return find_text(text, n) != npos; });
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles) {
  return std::any_of(needles.begin(), needles.end(), [&](std::string_view n) { return find_text(text, n) != npos; });
}

// The comparison is exact and case-sensitive, and the first position wins if an entry is repeated.
std::optional<std::size_t> position_of(std::string_view text, const std::vector<std::string_view>& list) {
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i] == text) return i;
  }
  return std::nullopt;
}

std::optional<std::size_t> position_of(std::string_view text, std::initializer_list<std::string_view> list) {
  std::size_t i = 0;
  for (std::string_view item : list) {
    if (item == text) return i;
    ++i;
  }
  return std::nullopt;
}

std::size_t find_text(std::string_view text, std::string_view needle, std::size_t from) {
  if (from > text.size()) return npos;
  // An empty needle is found at once at `from`, as std::string_view does it.
  if (needle.empty()) return from;
  // A short text (a name, a type) is searched faster than the library search is set up.
  if (text.size() - from < 64) return text.find(needle, from);
  const void* at = ::memmem(text.data() + from, text.size() - from, needle.data(), needle.size());
  // memmem gives a pointer, which is turned back into an offset from the start of the whole text,
  // not from `from`.
  return at == nullptr ? npos : static_cast<std::size_t>(static_cast<const char*>(at) - text.data());
}

// view_ refers to the caller's bytes if they are valid UTF-8, so those must outlive this object.
// Otherwise it refers to repaired_, which must not change afterwards.
ValidText::ValidText(std::string_view bytes) : view_(bytes) {
  if (!oxv::text::is_valid_utf8(bytes)) {
    repaired_ = oxv::text::to_valid_utf8(bytes);
    view_ = repaired_;
  }
}

std::optional<uint8_t> hex_byte_at(std::string_view text, std::size_t offset) {
  // The offset is compared with the size before subtracting, because the unsigned difference would
  // wrap around for an offset past the end.
  if (offset > text.size() || text.size() - offset < 2) return std::nullopt;
  const int hi = oxv::text::hex_digit_value(text[offset]);
  const int lo = oxv::text::hex_digit_value(text[offset + 1]);
  if (hi < 0 || lo < 0) return std::nullopt;
  // The first digit is the high half: "4F" gives 4 * 16 + 15 = 79.
  return static_cast<uint8_t>(hi * 16 + lo);
}

// Reads the typeface for one script within one font group of the theme. The search is cut to the
// text between the group's tags, so a font of the other group is never returned. An empty result
// means there is no usable name.
std::optional<std::string> theme_font_typeface(std::string_view theme, std::string_view group, std::string_view script) {
  const std::string open = fmt::format("<a:{}>", group);
  const std::string close = fmt::format("</a:{}>", group);
  const std::size_t begin = theme.find(open);
  if (begin == npos) return std::nullopt;
  const std::size_t end = theme.find(close, begin);
  if (end == npos) return std::nullopt;
  // The space after the script name is part of the opener, so a short name does not match a longer
  // one that begins the same way.
  auto tag = tag_text(theme.substr(begin, end - begin), fmt::format("<a:{} ", script));
  if (!tag) return std::nullopt;
  auto raw = attr(*tag, "typeface");
  if (!raw) return std::nullopt;
  const std::string_view name = oxv::text::trim(*raw);
  if (oxv::text::equal_ignoring_ascii_case(name, "Arial Unicode MS")) return std::nullopt;
  // A name that known_font recognises is returned in the form it gives, and skips the length and
  // character checks below.
  if (auto known = known_font(name)) return std::string(*known);
  // A leading plus marks a reference to a theme font, such as +mj-lt, not a real typeface. The
  // limit of 64 counts bytes, not characters.
  if (name.empty() || name.size() > 64 || name[0] == '+') return std::nullopt;
  for (char32_t c : oxv::text::to_chars32(name)) {
    // Control characters and the characters with a meaning in XML markup reject the whole name;
    // they are not stripped out of it.
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == '"' || c == '&' || c == '\'' || c == '<' || c == '>') {
      return std::nullopt;
    }
  }
  return std::string(name);
}

std::optional<double> spacing_points(std::string_view fragment, std::string_view name, double size_pt) {
  auto element = nth_element(fragment, name, 1);
  if (!element) return std::nullopt;
  if (auto pts = first_element_attribute(*element, "a:spcPts", "val")) {
    // Point spacing is written in hundredths: 1200 gives 12 points. If the number cannot be read,
    // the percentage is tried next.
    if (auto value = parse_real(*pts)) return *value / 100.0;
  }
  if (auto pct = first_element_attribute(*element, "a:spcPct", "val")) {
    // Percentages are written in thousandths of a percent and apply to the font size: 90000 at 20
    // points gives 0.9 * 20 = 18.
    if (auto value = parse_real(*pct)) return *value / 100000.0 * size_pt;
  }
  return std::nullopt;
}

std::optional<Span> level_paragraph_properties(std::string_view fragment, std::size_t level) {
  // Levels count from 0 here but from 1 in the element names, so level 0 reads a:lvl1pPr. Anything
  // above 8 uses a:lvl9pPr, and a level that is not defined falls back to a:defPPr.
  if (auto span = nth_element_span(fragment, fmt::format("a:lvl{}pPr", std::min<std::size_t>(level, 8) + 1), 1)) {
    return span;
  }
  return nth_element_span(fragment, "a:defPPr", 1);
}

// ---- shapes and geometry ----

std::vector<Span> shape_elements(std::string_view xml) {
  const std::size_t tree = find_text(xml, "<p:spTree");
  if (tree == npos) return {};
  std::size_t tree_end = find_text(xml, "</p:spTree>", tree);
  if (tree_end == npos) tree_end = xml.size();
  // The region is cut only at its end and still starts at offset 0, so positions found in it are
  // valid in xml too.
  const std::string_view region = xml.substr(0, tree_end);
  // Each name appears once with ">" and once with a space, so that "<p:sp" does not match p:spPr
  // or p:spTree. kCloserOf must list the closer index for these entries in the same order.
  static constexpr std::pair<std::string_view, std::string_view> kOpeners[] = {
      {"<p:sp>", "</p:sp>"},   {"<p:sp ", "</p:sp>"},   {"<p:pic>", "</p:pic>"},
      {"<p:pic ", "</p:pic>"}, {"<p:graphicFrame>", "</p:graphicFrame>"}, {"<p:graphicFrame ", "</p:graphicFrame>"}};
  static constexpr std::string_view kClosers[] = {"</p:sp>", "</p:pic>", "</p:graphicFrame>"};
  constexpr std::size_t kCloserOf[] = {0, 0, 1, 1, 2, 2};
  // One pass over the tags of the region: where each opener and each closer occurs, every tag looked at
  // once whatever the number of shapes.
  std::vector<std::size_t> opens[std::size(kOpeners)];
  std::vector<std::size_t> closes[std::size(kClosers)];
  for (std::size_t at = region.find('<', tree); at != npos; at = region.find('<', at + 1)) {
    const std::string_view rest = region.substr(at);
    if (rest.starts_with("</p:")) {
      for (std::size_t k = 0; k < std::size(kClosers); ++k)
        if (rest.starts_with(kClosers[k])) closes[k].push_back(at);
    } else if (rest.starts_with("<p:")) {
      for (std::size_t k = 0; k < std::size(kOpeners); ++k)
        if (rest.starts_with(kOpeners[k].first)) opens[k].push_back(at);
    }
  }
  // Then, opener by opener as before: each match closes at the first closer after it, and the next match
  // is looked for past that closer.
  std::vector<Span> out;
  // The result is grouped by kind of opener, not in document order: the shapes opened by "<p:sp>"
  // come first and graphic frames last. A caller that needs document order must sort by begin.
  for (std::size_t k = 0; k < std::size(kOpeners); ++k) {
    const std::vector<std::size_t>& ends = closes[kCloserOf[k]];
    const std::size_t closer_size = kClosers[kCloserOf[k]].size();
    std::size_t pos = tree;
    for (std::size_t at : opens[k]) {
      // An opener that lies inside the span just taken is skipped. With "<p:sp>" at 10 and 40 and
      // closers at 30 and 60, the spans are 10 to 37 and 40 to 67.
      if (at < pos) continue;
      auto close = std::lower_bound(ends.begin(), ends.end(), at);
      // Openers are in rising order, so if no closer follows this one, none follows the later ones
      // either.
      if (close == ends.end()) break;
      out.push_back(Span{at, *close + closer_size});
      pos = *close + closer_size;
    }
  }
  return out;
}

std::vector<GroupTransform> group_transforms(std::string_view xml) {
  std::vector<GroupTransform> out;
  std::size_t pos = 0;
  for (;;) {
    auto at = find_start_tag(xml, pos, "p:grpSp");
    if (!at) return out;
    auto end = find_element_end(xml, *at, "p:grpSp", "</p:grpSp>");
    if (!end) return out;
    const std::string_view group = xml.substr(*at, *end - *at);
    // The group's own transform stands before its first p:sp child. Cutting the text there keeps a
    // group without a transform from taking over the position of that child.
    const std::size_t first_shape = group.find("<p:sp");
    const std::string_view head = group.substr(0, first_shape);
    GroupTransform g;
    g.start = *at;
    g.end = *end;
    // A group without a readable frame gets zeros, and its missing child offsets and extents
    // become 0 as well; map_through_groups then leaves positions inside it unchanged.
    g.frame = shape_frame(head).value_or(Frame{});
    g.child_x = child_tag_number(head, "a:chOff", "x");
    g.child_y = child_tag_number(head, "a:chOff", "y");
    g.child_cx = child_tag_number(head, "a:chExt", "cx");
    g.child_cy = child_tag_number(head, "a:chExt", "cy");
    out.push_back(g);
    // The search goes on just past this start tag, 8 characters long, and not past the element, so
    // nested groups are listed too, each after the one that holds it.
    pos = *at + 8;
  }
}

// Converts a frame from the coordinates of the group it sits in to those of the slide. The offset
// must come from the same text that the groups were read from.
Box map_through_groups(const Frame& frame, std::size_t offset, const std::vector<GroupTransform>& groups) {
  std::vector<const GroupTransform*> enclosing;
  for (const auto& g : groups) {
    // Both comparisons are strict, so a group is not counted as enclosing itself when its own
    // start offset is passed.
    if (g.start < offset && offset < g.end) enclosing.push_back(&g);
  }
  // Enclosing groups are nested in one another, so the shorter the text, the deeper the group. The
  // innermost transform must be applied first, since its result is in the coordinates of the next
  // one out.
  std::stable_sort(enclosing.begin(), enclosing.end(), [](const GroupTransform* a, const GroupTransform* b) {
    return a->end - a->start < b->end - b->start;
  });
  Box box{double(frame.x), double(frame.y), double(frame.cx), double(frame.cy)};
  for (const GroupTransform* g : enclosing) {
    // A zero child extent would divide by zero, so the scale is then 1.
    const double sx = g->child_cx == 0 ? 1.0 : double(g->frame.cx) / double(g->child_cx);
    const double sy = g->child_cy == 0 ? 1.0 : double(g->frame.cy) / double(g->child_cy);
    // Take x = 300 in a group with child offset 100, child width 400, frame x 1000 and frame width
    // 200. The scale is 0.5, and x becomes (300 - 100) * 0.5 + 1000 = 1100.
    box.x = (box.x - double(g->child_x)) * sx + double(g->frame.x);
    box.y = (box.y - double(g->child_y)) * sy + double(g->frame.y);
    box.w *= sx;
    box.h *= sy;
  }
  return box;
}

std::pair<int64_t, int64_t> group_origin_at(std::string_view xml, std::size_t position) {
  return group_origin_at(group_transforms(xml), position);
}

std::pair<int64_t, int64_t> group_origin_at(const std::vector<GroupTransform>& groups, std::size_t position) {
  // An all-zero frame is mapped to find where the local point (0, 0) of the groups around this
  // position lands on the slide. The pair carries no scale, so adding it to a coordinate is exact
  // only where the groups do not resize their children.
  const Box box = map_through_groups(Frame{}, position, groups);
  return {saturate(box.x), saturate(box.y)};
}

namespace {

bool has_ph(std::string_view shape) { return find_start_tag(shape, 0, "p:ph").has_value(); }

}  // namespace

std::optional<std::string_view> placeholder_by_idx(std::string_view part, std::string_view shape) {
  if (!has_ph(shape)) return std::nullopt;
  // A placeholder without idx has index 0, and the same default is used on both sides, so two
  // placeholders that leave it out match each other.
  const std::string wanted = first_element_attribute(shape, "p:ph", "idx").value_or("0");
  for (const Span& span : shape_elements(part)) {
    const std::string_view element = span.of(part);
    if (!has_ph(element)) continue;
    if (first_element_attribute(element, "p:ph", "idx").value_or("0") == wanted) return element;
  }
  return std::nullopt;
}

std::optional<std::string_view> placeholder_by_type(std::string_view part, std::string_view shape) {
  if (!has_ph(shape)) return std::nullopt;
  std::string wanted = first_element_attribute(shape, "p:ph", "type").value_or("body");
  // A centred title is looked up as a plain title. Only the wanted type is mapped, so an element
  // in the part that is itself a ctrTitle does not match.
  if (wanted == "ctrTitle") wanted = "title";
  for (const Span& span : shape_elements(part)) {
    const std::string_view element = span.of(part);
    if (!has_ph(element)) continue;
    if (first_element_attribute(element, "p:ph", "type").value_or("body") == wanted) return element;
  }
  return std::nullopt;
}

std::optional<std::string_view> slide_number_element(std::string_view part) {
  for (const Span& span : shape_elements(part)) {
    const std::string_view element = span.of(part);
    // Both marks are needed: the placeholder type sldNum and a text field of type slidenum. A
    // placeholder holding only fixed text is passed over.
    if (element.find("type=\"sldNum\"") != npos && element.find("type=\"slidenum\"") != npos) return element;
  }
  return std::nullopt;
}

// Gives the area left for text once the insets are taken off. A shape with a frame of its own uses
// only its own a:bodyPr; one without inherits frame and insets from the layout and the master.
std::optional<Frame> shape_text_box(std::string_view shape, const TextStyleContext& context) {
  static constexpr std::string_view kInsetNames[] = {"lIns", "tIns", "rIns", "bIns"};
  // In the order of kInsetNames: left, top, right, bottom. They apply where no readable inset is
  // found.
  static constexpr int64_t kInsetDefaults[] = {91440, 45720, 91440, 45720};
  if (auto frame = shape_frame(shape)) {
    const std::string_view body = tag_text(shape, "<a:bodyPr").value_or(std::string_view{});
    int64_t in[4];
    for (int i = 0; i < 4; ++i) in[i] = int_attribute(body, kInsetNames[i], kInsetDefaults[i]);
    const int64_t cx = std::max<int64_t>(frame->cx, 0), cy = std::max<int64_t>(frame->cy, 0);
    // The two insets together may not exceed the width. With a width of 100000 and 91440 on each
    // side, the sum of 182880 is cut to 100000, left stays 91440 and the text width is 0.
    const int64_t horizontal = std::clamp<int64_t>(sat_add(in[0], in[2]), 0, cx);
    const int64_t vertical = std::clamp<int64_t>(sat_add(in[1], in[3]), 0, cy);
    const int64_t left = std::clamp<int64_t>(in[0], 0, horizontal);
    const int64_t top = std::clamp<int64_t>(in[1], 0, vertical);
    return Frame{sat_add(frame->x, left), sat_add(frame->y, top), std::max<int64_t>(sat_sub(frame->cx, horizontal), 0),
                 std::max<int64_t>(sat_sub(frame->cy, vertical), 0)};
  }
  auto layout_ph = placeholder_by_idx(context.layout, shape);
  // The layout is matched by idx but the master by type. The layout's placeholder is preferred for
  // that second step, because a slide's placeholder may state only its idx.
  auto master_ph = placeholder_by_type(context.master, layout_ph ? *layout_ph : shape);
  std::optional<Frame> frame;
  if (layout_ph) frame = shape_frame(*layout_ph);
  // The master's frame is used only if the layout gives no complete one; the two are never mixed.
  if (!frame && master_ph) frame = shape_frame(*master_ph);
  if (!frame) return std::nullopt;
  int64_t in[4];
  for (int i = 0; i < 4; ++i) {
    in[i] = kInsetDefaults[i];
    // Each side is settled on its own, in the order shape, layout, master. The left inset can thus
    // come from the shape while the top one comes from the master.
    for (std::optional<std::string_view> source : {std::optional<std::string_view>(shape), layout_ph, master_ph}) {
      if (!source) continue;
      auto raw = first_element_attribute(*source, "a:bodyPr", kInsetNames[i]);
      auto value = raw ? parse_integer<int64_t>(*raw) : std::nullopt;
      if (value) {
        in[i] = std::max<int64_t>(*value, 0);
        break;
      }
    }
  }
  const int64_t cx = frame->cx, cy = frame->cy;
  const int64_t left = std::min(std::max<int64_t>(cx, 0), in[0]);
  const int64_t top = std::min(std::max<int64_t>(cy, 0), in[1]);
  // The left inset is served first, and the right one gets at most what remains: with a width of
  // 100000 and two insets of 91440, right is cut to 8560 and the text width is 0.
  const int64_t right = std::min(std::max<int64_t>(sat_sub(cx, left), 0), in[2]);
  const int64_t bottom = std::min(std::max<int64_t>(sat_sub(cy, top), 0), in[3]);
  return Frame{sat_add(frame->x, left), sat_add(frame->y, top), sat_sub(sat_sub(cx, left), right),
               sat_sub(sat_sub(cy, top), bottom)};
}

// Row and column count from 1. The cell is placed from the table's grid, since a cell stores no
// position of its own, and the cell margins are then taken off.
std::optional<Frame> table_cell_text_box(std::string_view frame_xml, uint64_t row, uint64_t column) {
  auto frame = shape_frame(frame_xml);
  if (!frame) return std::nullopt;
  const std::vector<double> widths = attribute_numbers(frame_xml, "<a:gridCol", "w");
  const std::vector<double> heights = attribute_numbers(frame_xml, "<a:tr", "h");
  if (row < 1 || row > heights.size() || column < 1 || column > widths.size()) return std::nullopt;
  double width_sum = 0, height_sum = 0;
  for (double w : widths) width_sum += w;
  for (double h : heights) height_sum += h;
  // Written as a negation so that a NaN sum is refused along with zero and negative ones. The sums
  // are divisors further down.
  if (!(width_sum > 0) || !(height_sum > 0)) return std::nullopt;
  auto row_xml = nth_element(frame_xml, "a:tr", row);
  if (!row_xml) return std::nullopt;
  auto cell_start = std::optional<std::size_t>(0);
  std::size_t pos = 0;
  // Counts a:tc start tags within the row. A cell covered by a merge still has its own a:tc, so
  // the nth tag stands in the nth grid column.
  for (uint64_t i = 0; i < column; ++i) {
    cell_start = find_start_tag(*row_xml, pos, "a:tc");
    if (!cell_start) return std::nullopt;
    pos = *cell_start + 1;
  }
  const std::string_view cell = row_xml->substr(*cell_start);
  const std::string_view cell_tag = cell.substr(0, cell.find('>'));
  // The third argument is the number of columns from this one to the last, itself included: column
  // 2 of 3 leaves 2.
  const int64_t col_span = span_attr(cell_tag, "gridSpan", int64_t(widths.size() - column + 1));
  const int64_t row_span = span_attr(cell_tag, "rowSpan", int64_t(heights.size() - row + 1));
  double before_w = 0, across_w = 0, before_h = 0, across_h = 0;
  for (uint64_t i = 0; i < column - 1; ++i) before_w += widths[i];
  for (uint64_t i = column - 1; i < column - 1 + uint64_t(col_span); ++i) across_w += widths[i];
  for (uint64_t i = 0; i < row - 1; ++i) before_h += heights[i];
  for (uint64_t i = row - 1; i < row - 1 + uint64_t(row_span); ++i) across_h += heights[i];
  // A right-to-left table draws its first column at the right.
  const std::string rtl = first_element_attribute(frame_xml, "a:tblPr", "rtl").value_or("0");
  // Mirrors the offset within the row. For widths of 100, 200 and 300, the first column starts at
  // 600 - 0 - 100 = 500.
  if (rtl == "1" || rtl == "true") before_w = width_sum - before_w - across_w;
  // The grid gives proportions and the frame gives the real size, as the two sums may differ. With
  // columns of 100 and 300 in a frame 800 wide, the second starts at 200 and is 600 wide.
  const int64_t x_off = saturate(before_w / width_sum * double(frame->cx));
  const int64_t y_off = saturate(before_h / height_sum * double(frame->cy));
  const int64_t w = saturate(across_w / width_sum * double(frame->cx));
  const int64_t h = saturate(across_h / height_sum * double(frame->cy));
  // The cell's own properties, not a later cell's.
  std::string_view cell_own = cell;
  // Cuts the text at the end of this cell. If no end tag is found, the rest of the row is searched
  // instead.
  if (auto end = find_element_end(cell, 0, "a:tc", "</a:tc>")) cell_own = cell.substr(0, *end);
  auto tc_pr = tag_text(cell_own, "<a:tcPr");
  const int64_t mar_l = margin_attr(tc_pr, "marL", 91440), mar_r = margin_attr(tc_pr, "marR", 91440);
  const int64_t mar_t = margin_attr(tc_pr, "marT", 45720), mar_b = margin_attr(tc_pr, "marB", 45720);
  // As in shape_text_box, the left and top margins are served first and the opposite ones get what
  // is left, so a narrow cell ends with a text size of 0 rather than a negative one.
  const int64_t left = std::min(std::max<int64_t>(w, 0), mar_l);
  const int64_t top = std::min(std::max<int64_t>(h, 0), mar_t);
  return Frame{sat_add(sat_add(frame->x, x_off), left), sat_add(sat_add(frame->y, y_off), top),
               w - left - std::min(std::max<int64_t>(w - left, 0), mar_r),
               h - top - std::min(std::max<int64_t>(h - top, 0), mar_b)};
}

// ---- colours ----

ColorScheme theme_color_scheme(std::string_view theme) {
  static constexpr std::string_view kNames[] = {"dk1",     "lt1",     "dk2",     "lt2",     "accent1", "accent2",
                                                "accent3", "accent4", "accent5", "accent6", "hlink",   "folHlink"};
  ColorScheme out;
  const std::size_t at = theme.find("<a:clrScheme");
  if (at == npos) return out;
  std::size_t end = theme.find("</a:clrScheme>", at);
  const std::string_view scheme = theme.substr(at, end == npos ? npos : end - at);
  for (std::string_view name : kNames) {
    const std::string open = fmt::format("<a:{}>", name), close = fmt::format("</a:{}>", name);
    const std::size_t b = scheme.find(open);
    if (b == npos) continue;
    const std::size_t e = scheme.find(close, b);
    if (e == npos) continue;
    const std::string_view inner = scheme.substr(b, e - b);
    std::optional<std::string> value;
    // A fixed RGB value is taken first; for a system colour, the value stored in lastClr is used.
    // Values are kept as written and not checked for hex digits, which resolve_fragment_color does
    // later. A name without a value is left out of the map.
    if (auto tag = tag_text(inner, "<a:srgbClr")) value = attr(*tag, "val");
    if (!value) {
      if (auto tag = tag_text(inner, "<a:sysClr")) value = attr(*tag, "lastClr");
    }
    if (value) out.emplace(std::string(name), std::move(*value));
  }
  return out;
}

// Turns the background and text names used on slides into the names stored in the theme. The
// pairing is fixed here; no colour map of a master is read.
std::string_view scheme_alias(std::string_view name) {
  if (name == "bg1") return "lt1";
  if (name == "tx1") return "dk1";
  if (name == "bg2") return "lt2";
  if (name == "tx2") return "dk2";
  return name;
}

std::string channel_hex(double value) {
  double rounded = std::isnan(value) ? 0 : std::round(value);
  // Clamping comes before the cast, so a channel pushed below 0 or above 255 by colour changes
  // still gives two digits. 127.5 rounds to 128 and prints as "80".
  rounded = std::clamp(rounded, 0.0, 255.0);
  return fmt::format("{:02X}", static_cast<unsigned>(rounded));
}

// Gives six upper-case hex digits for the colour in the fragment. The kinds are tried in a fixed
// order, so an RGB colour wins over a theme colour even if it stands later in the text.
std::optional<std::string> resolve_fragment_color(std::string_view fragment, const ColorScheme& scheme) {
  auto upper_if_hex = [](std::optional<std::string> value) -> std::optional<std::string> {
    if (!value || !is_six_hex(*value)) return std::nullopt;
    return oxv::text::ascii_upper(*value);
  };
  // The first tag of a colour kind decides; a bad value there is not made up for by a later one.
  auto first_tag = [&](std::string_view opener) -> std::optional<std::string_view> {
    const std::size_t at = fragment.find(opener);
    if (at == npos) return std::nullopt;
    const std::size_t gt = fragment.find('>', at);
    return fragment.substr(at, gt == npos ? npos : gt - at);
  };
  if (auto tag = first_tag("<a:srgbClr")) return upper_if_hex(attr(*tag, "val"));
  if (auto tag = first_tag("<a:sysClr")) return upper_if_hex(attr(*tag, "lastClr"));
  const std::size_t at = fragment.find("<a:schemeClr");
  if (at == npos) return std::nullopt;
  const std::size_t gt = fragment.find('>', at);
  // The ">" is kept in this view, unlike in first_tag, because the test for "/>" below needs it.
  std::string_view start_tag = fragment.substr(at, gt == npos ? npos : gt + 1 - at);
  std::string_view element = start_tag;
  if (!start_tag.ends_with("/>")) {
    const std::size_t end = fragment.find("</a:schemeClr>", at);
    element = fragment.substr(at, end == npos ? npos : end - at);
  }
  auto val = attr(start_tag, "val");
  if (!val) return std::nullopt;
  auto found = scheme.find(std::string(scheme_alias(*val)));
  if (found == scheme.end() || !is_six_hex(found->second)) return std::nullopt;
  double channels[3];
  for (int i = 0; i < 3; ++i) channels[i] = *hex_byte_at(found->second, std::size_t(i) * 2);
  // Starting after the start tag leaves only the child elements. For a self-closing tag this is
  // the end of the text, so the loop stops at once and the plain theme colour is returned.
  std::size_t pos = start_tag.size();
  for (;;) {
    const std::size_t child = element.find("<a:", pos);
    if (child == npos) break;
    std::size_t name_end = child + 3;
    while (name_end < element.size() && !tag_boundary(element[name_end])) ++name_end;
    const std::string_view name = element.substr(child + 3, name_end - child - 3);
    const std::size_t child_gt = element.find('>', child);
    const std::string_view tag = element.substr(child, child_gt == npos ? npos : child_gt - child);
    pos = child + 3;
    auto raw = attr(tag, "val");
    auto v = raw ? parse_real(*raw) : std::nullopt;
    // Children without a numeric val are ignored, and names not handled below, such as alpha,
    // leave the channels as they are.
    if (!v) continue;
    const double f = *v / 100000.0;
    for (double& c : channels) {
      // Changes apply in document order, with no rounding or clamping until the end. A channel of
      // 64 with lumMod 75000 becomes 48, then lumOff 25000 adds 63.75 to give 111.75, which prints
      // as "70". A tint of 50000 moves a channel halfway towards 255.
      if (name == "shade" || name == "lumMod") c *= f;
      else if (name == "tint") c = (255.0 - c) * f + c;
      else if (name == "lumOff") c += f * 255.0;
    }
  }
  return channel_hex(channels[0]) + channel_hex(channels[1]) + channel_hex(channels[2]);
}

// Accepts only a plain fill: one self-closing a:srgbClr, with a:solidFill tags and white space
// around it. Anything else, such as a colour with child elements or a second colour, gives nothing
// instead of a rough answer.
std::optional<std::string> solid_fill_color(std::string_view fragment) {
  oxv::xml::Options options;
  options.fragment = true;
  oxv::xml::Tokenizer reader(fragment, options);
  std::optional<std::string> color;
  int srgb = 0;
  for (;;) {
    auto next = reader.next();
    if (!next) return std::nullopt;
    const oxv::xml::Event& e = **next;
    using K = oxv::xml::EventKind;
    if (e.kind == K::end_of_input) break;
    if ((e.kind == K::start_element || e.kind == K::end_element) && e.name.qualified == "a:solidFill") continue;
    if (e.kind == K::empty_element && e.name.qualified == "a:srgbClr") {
      if (++srgb > 1) return std::nullopt;
      // The value is taken as written, with entities not decoded, so one that uses them fails the
      // six-digit check below.
      if (const oxv::xml::Attribute* a = e.attribute("val")) color = std::string(a->raw_value.of(fragment));
      continue;
    }
    if (e.kind == K::text && oxv::text::trim(e.text).empty()) continue;
    return std::nullopt;
  }
  if (!color || !is_six_hex(*color)) return std::nullopt;
  return oxv::text::ascii_upper(*color);
}

// The looser counterpart of solid_fill_color: it ignores what surrounds the colours and returns
// the first a:srgbClr whose value is six hex digits, passing over bad ones.
std::optional<std::string> solid_fill_rgb(std::string_view fragment) {
  std::size_t pos = 0;
  for (;;) {
    auto at = find_start_tag(fragment, pos, "a:srgbClr");
    if (!at) return std::nullopt;
    const std::size_t gt = fragment.find('>', *at);
    auto val = attr(fragment.substr(*at, gt == npos ? npos : gt - *at), "val");
    if (val && is_six_hex(*val)) return oxv::text::ascii_upper(*val);
    pos = *at + 1;
  }
}

double contrast_ratio(std::string_view a, std::string_view b) {
  return Theme::contrast_ratio(Color::from_hex(a), Color::from_hex(b));
}

// The flag tells a real channel of 0 from text that cannot be read. The offset counts hex digits,
// not channels: in "FF8000", offset 2 reads 80, which is 128 / 255, or about 0.502.
std::pair<bool, double> hex_channel(std::string_view color, std::size_t offset) {
  auto byte = hex_byte_at(color, offset);
  if (!byte) return {false, 0.0};
  return {true, double(*byte) / 255.0};
}

// Answers only if the cell has exactly one a:tcPr with exactly one a:solidFill in it. No fill or
// several is a success holding an empty optional; markup that cannot be read is a failure.
oxv::Result<std::optional<std::string>> cell_fill_color(std::string_view cell) {
  OXV_TRY(auto properties, element_ranges(cell, "a:tcPr"));
  if (properties.size() != 1) return std::optional<std::string>();
  const std::string_view tc_pr = properties[0].of(cell);
  OXV_TRY(auto fills, element_ranges(tc_pr, "a:solidFill"));
  if (fills.size() != 1) return std::optional<std::string>();
  return solid_fill_rgb(fills[0].of(tc_pr));
}

oxv::Result<bool> cell_has_white_fill(std::string_view cell) {
  OXV_TRY(auto color, cell_fill_color(cell));
  // solid_fill_rgb returns upper-case digits, so a fill written as "ffffff" matches too.
  return color && *color == "FFFFFF";
}

// Recognises one exact fill: the text colour tx1 with lumMod and lumOff of 50000 each. The
// elements must come in this order with exactly these attributes. End tags are dropped, so only
// the order of the start tags is compared, not the nesting.
bool is_faded_prompt_fill(std::string_view fill) {
  oxv::xml::Options options;
  options.fragment = true;
  oxv::xml::Tokenizer reader(fill, options);
  std::vector<std::pair<std::string, AttributePairs>> elements;
  for (;;) {
    auto next = reader.next();
    if (!next) return false;
    const oxv::xml::Event& e = **next;
    using K = oxv::xml::EventKind;
    if (e.kind == K::end_of_input) break;
    if (e.kind == K::end_element) continue;
    if (e.kind == K::text && oxv::text::trim(e.text).empty()) continue;
    if (e.kind != K::start_element && e.kind != K::empty_element) return false;
    AttributePairs attrs;
    for (const oxv::xml::Attribute& a : e.attributes) attrs.emplace_back(std::string(a.name.qualified), std::string(a.value));
    elements.emplace_back(std::string(e.name.qualified), std::move(attrs));
  }
  const std::vector<std::pair<std::string, AttributePairs>> faded = {
      {"a:solidFill", {}}, {"a:schemeClr", {{"val", "tx1"}}}, {"a:lumMod", {{"val", "50000"}}}, {"a:lumOff", {{"val", "50000"}}}};
  return elements == faded;
}

std::vector<double> normalized_weights(const std::vector<double>& values) {
  double sum = 0;
  for (double v : values) sum += v;
  std::vector<double> out;
  out.reserve(values.size());
  // Weights of 1 and 3 give 0.25 and 0.75. If the sum is not positive, all get an equal share, so
  // two zeros give 0.5 each; an empty list never reaches the division.
  for (double v : values) out.push_back(sum > 0 ? v / sum : 1.0 / double(values.size()));
  return out;
}

// ---- detectors ----

bool has_smart_art(std::string_view xml) {
  // Any one of the marks is enough: the diagram namespace path, or either of two elements under
  // the usual dgm prefix.
  return contains_any(xml, {"drawingml/2006/diagram", "<dgm:relIds", "<dgm:dataModel"});
}

std::optional<std::string_view> chart_kind(std::string_view chart) {
  // The order of the tests decides for mixed charts: one with both bars and lines is reported as
  // "bar". A kind that is not listed gives nothing.
  if (contains_any(chart, {"<c:barChart", "<c:bar3DChart"})) return "bar";
  if (chart.find("<c:lineChart") != npos) return "line";
  if (chart.find("<c:areaChart") != npos) return "area";
  if (chart.find("<c:pieChart") != npos) return "pie";
  return std::nullopt;
}

bool has_visible_text(std::string_view fragment) {
  std::size_t pos = 0;
  for (;;) {
    const std::size_t at = fragment.find("<a:t", pos);
    if (at == npos) return false;
    pos = at + 4;
    if (pos >= fragment.size()) return false;
    const char c = fragment[pos];
    if (c != '\t' && c != '\n' && c != '\r' && c != ' ' && c != '>') continue;
    const std::size_t gt = fragment.find('>', pos);
    if (gt == npos) return false;
    const std::size_t end = fragment.find("</a:t>", gt);
    if (end == npos) return false;
    const std::string_view raw = fragment.substr(gt + 1, end - gt - 1);
    auto text = oxv::xml::unescape(raw);
    // Entities are decoded before trimming, so a run holding only an encoded space such as &#32;
    // does not count as visible. If decoding fails, the raw text is judged instead.
    if (!oxv::text::trim(text ? std::string_view(*text) : raw).empty()) return true;
    pos = end;
  }
}

bool is_section_word(std::string_view text) {
  const std::string lowered = oxv::text::ascii_lower(oxv::text::trim(text));
  // The words are matched anywhere in the text, so "Subsection 2" counts as well. Lowering touches
  // ASCII letters only and leaves the Chinese words unchanged.
  return contains_any(lowered, {"section", "chapter", "divider", "interlude", "章节", "节标题", "章标题", "分隔", "过渡"});
}

// An extent that is missing or not an integer reads as 1, a positive number, so that
// has_empty_bounds does not take an unknown size for an empty one.
int64_t bounds_extent(const oxv::Json& bounds, std::string_view key) {
  if (!bounds.is_object()) return 1;
  auto it = bounds.find(std::string(key));
  if (it == bounds.end() || !it->is_number_integer()) return 1;
  return it->get<int64_t>();
}

bool has_empty_bounds(const oxv::Json& element) {
  if (!element.is_object()) return false;
  auto it = element.find("bounds");
  if (it == element.end() || !it->is_object()) return false;
  // One side of zero or less is enough. An element without a bounds object is not reported as
  // empty.
  return bounds_extent(*it, "w") <= 0 || bounds_extent(*it, "h") <= 0;
}

}  // namespace pptx_gen::tmpl
