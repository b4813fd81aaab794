/*
 * Finds the one text run of a shape inside a slide's XML, compares an old and a new rich-text
 * string down to their payload, and splices new payloads back by byte offset. Positions travel as
 * offsets into the unchanged part, so the locating and the splicing step must be given the same
 * bytes. Both reading paths turn XML references into characters through one decoder, so payloads
 * are compared in decoded form, and the splice escapes them again on the way out. Input that does
 * not fit the single-run model is refused with an error rather than approximated.
 */
#include <algorithm>
#include <cstdint>

#include "common/text.h"
#include "common/xml.h"
#include "pptd/roundtrip/roundtrip.h"

namespace pptd::roundtrip {

namespace {

// Counts start tags and empty elements alike: the 100000th is accepted and the next one fails the
// scan.
constexpr std::size_t kMaxSourceElements = 100000;
constexpr std::size_t kMaxSourceDepth = 63;  // open elements before a new one

// Takes 64 bits because a reference of eight hex digits can exceed the Unicode range and must
// reach this test unwrapped. Zero, surrogates, 0xFFFE and 0xFFFF are refused.
bool payload_valid_char(uint64_t cp) {
  return cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) || (cp >= 0xE000 && cp <= 0xFFFD) ||
         (cp >= 0x10000 && cp <= 0x10FFFF);
}

// Decodes one UTF-8 code point at `i`; returns its length (0 on a broken sequence).
std::size_t payload_next_cp(std::string_view s, std::size_t i, uint32_t& cp) {
  const auto b = static_cast<unsigned char>(s[i]);
  // The lead byte alone decides the length. A continuation byte in this place gives 0, as does a
  // sequence that runs past the end.
  std::size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  // Keeps the payload bits of the lead byte, then adds six bits per following byte. For C2 A0 this
  // starts at 2, and (2 << 6) | 0x20 gives 0xA0, the no-break space.
  cp = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return n;
}

// Unicode white space, used for the edges of a payload. Markup is scanned with the narrower
// payload_is_space, which knows just the four XML blanks.
bool payload_is_white(uint32_t cp) {
  return (cp >= 0x9 && cp <= 0xD) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// Cuts the prefix off, so "a:t" becomes "t". The prefix is not resolved to a namespace, so
// elements match on local name whatever their prefix.
std::string payload_local(std::string_view qualified) {
  const auto colon = qualified.rfind(':');
  return std::string(colon == std::string_view::npos ? qualified : qualified.substr(colon + 1));
}

bool payload_is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

// Copies bytes through and replaces the five predefined entities and numeric references. A bare
// "&" is an error, as is any other entity name, so a successful result holds no unresolved
// reference.
oxv::Result<std::string> decode_references(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size();) {
    if (raw[i] != '&') {
      out += raw[i++];
      continue;
    }
    const auto semi = raw.find(';', i);
    if (semi == std::string_view::npos) return oxv::fail("Unterminated XML reference at byte " + std::to_string(i));
    const std::string_view name = raw.substr(i + 1, semi - i - 1);
    if (name == "lt") out += '<';
    else if (name == "gt") out += '>';
    else if (name == "amp") out += '&';
    else if (name == "apos") out += '\'';
    else if (name == "quot") out += '"';
    else if (name.size() >= 2 && name[0] == '#') {
      // Only a lowercase "x" marks hex. In "&#x41;" the digits "41" give 4 * 16 + 1 = 65, which is
      // appended as "A".
      const bool hex = name[1] == 'x';
      const std::string_view digits = name.substr(hex ? 2 : 1);
      // Eight digits at most keep the sum below 2^32, so the 64-bit accumulator cannot overflow
      // before the range test.
      if (digits.empty() || digits.size() > 8) return oxv::fail("Invalid XML character reference &" + std::string(name) + ";");
      uint64_t cp = 0;
      for (char c : digits) {
        int v = -1;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (hex && c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else if (hex && c >= 'A' && c <= 'F') v = c - 'A' + 10;
        if (v < 0) return oxv::fail("Invalid XML character reference &" + std::string(name) + ";");
        cp = cp * (hex ? 16 : 10) + static_cast<uint64_t>(v);
      }
      if (!payload_valid_char(cp)) return oxv::fail("Invalid XML character reference &" + std::string(name) + ";");
      oxv::text::append_utf8(out, static_cast<char32_t>(cp));
    } else {
      return oxv::fail("Unsupported XML entity &" + std::string(name) + ";");
    }
    i = semi + 1;
  }
  return out;
}

// Returns the decoded value of one attribute of a start tag, or an empty optional when it is
// absent. Names are compared as spelled with their prefix, so "r:id" does not answer a request for
// "id".
oxv::Result<std::optional<std::string>> unique_attribute(std::string_view tag, std::string_view name) {
  std::size_t i = 0;
  if (i < tag.size() && tag[i] == '<') ++i;
  while (i < tag.size() && !payload_is_space(tag[i]) && tag[i] != '>' && tag[i] != '/') ++i;
  std::optional<std::string> found;
  while (true) {
    while (i < tag.size() && payload_is_space(tag[i])) ++i;
    if (i >= tag.size() || tag[i] == '>' || tag[i] == '/') break;
    const std::size_t name_start = i;
    while (i < tag.size() && !payload_is_space(tag[i]) && tag[i] != '=' && tag[i] != '>' && tag[i] != '/') ++i;
    const std::string_view attr = tag.substr(name_start, i - name_start);
    while (i < tag.size() && payload_is_space(tag[i])) ++i;
    if (attr.empty() || i >= tag.size() || tag[i] != '=') return oxv::fail("Malformed source attribute in start tag");
    ++i;
    while (i < tag.size() && payload_is_space(tag[i])) ++i;
    if (i >= tag.size() || (tag[i] != '"' && tag[i] != '\'')) return oxv::fail("Malformed source attribute in start tag");
    const char quote = tag[i++];
    // Jumps to the matching quote, so a ">", "/" or "=" inside a value is not taken for markup.
    const auto close = tag.find(quote, i);
    if (close == std::string_view::npos) return oxv::fail("Malformed source attribute in start tag");
    const std::string_view raw = tag.substr(i, close - i);
    i = close + 1;
    // The scan goes on to the end of the tag even after a match, which is how a second attribute
    // of the same name is noticed. Values of other attributes are skipped without decoding.
    if (attr != name) continue;
    if (found) return oxv::fail("Duplicate source attribute");
    OXV_TRY(std::string value, decode_references(raw));
    found = std::move(value);
  }
  return found;
}

// Walks the whole part and keeps a small state per shape, reset at each outermost "sp" or "cxnSp".
// The verdict on a shape falls at its end tag, because its id and its run counts are complete only
// then. Shapes with another id may be as complex as they like, but malformed references or invalid
// UTF-8 in their text still fail the call.
oxv::Result<TextSpan> locate_source_text(std::string_view part, std::string_view shape_id) {
  oxv::xml::Options options;
  // Gives 65, one above the 64 nested elements that the check in the loop lets through.
  options.max_depth = kMaxSourceDepth + 2;
  oxv::xml::Tokenizer reader(part, options);
  std::size_t elements = 0;
  std::size_t depth = 0;
  bool in_shape = false;
  std::size_t shape_depth = 0;
  std::optional<std::string> id;
  int paragraphs = 0, runs = 0;
  bool complex = false;
  bool text_open = false;
  std::size_t text_start = 0;
  bool text_preserve = false;
  std::vector<TextSpan> payloads;
  std::vector<TextSpan> matches;
  const std::string unsupported = "Unsupported source XML declaration/content";
  while (true) {
    auto next = reader.next();
    if (!next) {
      const auto* error = reader.error();
      if (error && error->kind == oxv::xml::ErrorKind::duplicate_attribute) return oxv::fail("Duplicate source attribute");
      if (error && error->kind == oxv::xml::ErrorKind::doctype) return oxv::fail(unsupported);
      if (error && error->kind == oxv::xml::ErrorKind::limit) return oxv::fail("XML source exceeds node/depth bounds");
      return oxv::fail(next.error());
    }
    const oxv::xml::Event& event = **next;
    using K = oxv::xml::EventKind;
    if (event.kind == K::end_of_input) break;
    if (event.kind == K::cdata || event.kind == K::processing_instruction) return oxv::fail(unsupported);
    if (event.kind == K::start_element || event.kind == K::empty_element) {
      if (++elements > kMaxSourceElements || depth > kMaxSourceDepth) {
        return oxv::fail("XML source exceeds node/depth bounds");
      }
      const bool start = event.kind == K::start_element;
      // An empty element has no end tag to lower the depth again, so it must not raise it.
      if (start) ++depth;
      const std::string local = payload_local(event.name.qualified);
      if ((local == "sp" || local == "cxnSp") && !in_shape) {
        in_shape = true;
        // Taken after the increment, so it equals the depth seen at the shape's own end tag,
        // before that tag lowers it.
        shape_depth = depth;
        id.reset();
        paragraphs = runs = 0;
        complex = false;
        payloads.clear();
        text_open = false;
      }
      if (in_shape) {
        const std::string_view tag = event.span.of(part);
        if (local == "t") {
          // An empty "t" has no text between two tags to replace, and a nested one has no single
          // span, so both rule the shape out.
          if (!start || text_open) {
            complex = true;
          } else {
            OXV_TRY(const auto space, unique_attribute(tag, "xml:space"));
            text_open = true;
            // The span runs from the end of the start tag to the beginning of the end tag, so a
            // splice leaves both tags untouched.
            text_start = event.span.end;
            text_preserve = space && *space == "preserve";
          }
        } else if (local == "r") {
          ++runs;
        } else if (local == "p") {
          ++paragraphs;
        } else if (local == "br" || local == "fld") {
          // Line breaks and fields are content beside the run's text that a single payload cannot
          // represent.
          complex = true;
        } else if (local == "cNvPr") {
          OXV_TRY(auto value, unique_attribute(tag, "id"));
          if (value) id = std::move(*value);
        }
      }
      continue;
    }
    if (event.kind == K::end_element) {
      const std::string local = payload_local(event.name.qualified);
      if (local == "t" && text_open) {
        const std::size_t start = text_start;
        const std::size_t end = event.span.begin;
        const std::string_view raw = part.substr(start, end - start);
        if (!oxv::text::is_valid_utf8(raw)) return oxv::fail("Invalid UTF-8 in source text payload");
        // A "<" in the raw bytes means a child element or a comment lies inside the text, and
        // replacing the span would drop it.
        if (raw.find('<') != std::string_view::npos) complex = true;
        OXV_TRY(std::string text, decode_references(raw));
        payloads.push_back({std::move(text), start, end, text_preserve});
        text_open = false;
      }
      if (in_shape && depth == shape_depth) {
        if (local == "sp" || local == "cxnSp") {
          if (id && *id == shape_id) {
            if (complex || paragraphs != 1 || runs != 1 || payloads.size() != 1) {
              return oxv::fail("Source shape does not have one safe paragraph/run/text payload");
            }
            matches.push_back(payloads.front());
          }
        }
        in_shape = false;
      }
      if (depth > 0) --depth;
    }
  }
  // Two suitable shapes with the same id are refused as well, since the edit target would be
  // ambiguous.
  if (depth != 0 || matches.size() != 1) return oxv::fail("Missing, duplicate or unclosed source text binding");
  return matches.front();
}

// Accepts a change only between the markup before and after the single text node of the old
// string. From "<b>Hi</b>" to "<b>Yo</b>" the prefix is "<b>", the suffix "</b>" and the payloads
// "Hi" and "Yo". An emptied new payload is allowed, but an old string without any text is not.
oxv::Result<TextPayloadPair> diff_text_payload(std::string_view old_text, std::string_view new_text) {
  oxv::xml::Options options;
  options.fragment = true;
  options.raw_text = true;
  oxv::xml::Tokenizer reader(old_text, options);
  std::optional<std::string> old_payload;
  oxv::xml::Span span;
  while (true) {
    auto next = reader.next();
    if (!next) {
      const auto* error = reader.error();
      if (error && error->kind == oxv::xml::ErrorKind::doctype) return oxv::fail("Unsupported rich text content");
      return oxv::fail(next.error());
    }
    const oxv::xml::Event& event = **next;
    using K = oxv::xml::EventKind;
    if (event.kind == K::end_of_input) break;
    if (event.kind == K::cdata || event.kind == K::processing_instruction) {
      return oxv::fail("Unsupported rich text content");
    }
    if (event.kind != K::text) continue;
    if (old_payload) return oxv::fail("Complex rich text is outside safe round-trip edits");
    const std::string_view raw = event.span.of(old_text);
    if (!oxv::text::is_valid_utf8(raw)) return oxv::fail("Invalid UTF-8 in rich text");
    OXV_TRY(std::string decoded, decode_references(raw));
    old_payload = std::move(decoded);
    span = event.span;
  }
  if (!old_payload) return oxv::fail("Original text has no safe payload");
  const std::string_view prefix = old_text.substr(0, span.begin);
  const std::string_view suffix = old_text.substr(span.end);
  // The length test keeps prefix and suffix from overlapping in a short new string, where the
  // subtraction for the middle would wrap. In the example above at least 3 + 4 = 7 bytes are
  // needed.
  if (new_text.size() < prefix.size() + suffix.size() || !new_text.starts_with(prefix) || !new_text.ends_with(suffix)) {
    return oxv::fail("Rich-text markup or formatting changed; round-trip export refused");
  }
  const std::string_view middle = new_text.substr(prefix.size(), new_text.size() - prefix.size() - suffix.size());
  if (middle.find('<') != std::string_view::npos) return oxv::fail("Text payload cannot introduce rich-text markup");
  OXV_TRY(std::string new_payload, decode_references(middle));
  // Runs on the decoded payload, so a newline written as "&#10;" is refused like a literal one.
  // Tab is the one control character below 0x20 that passes.
  for (char c : new_payload) {
    if (static_cast<unsigned char>(c) < 0x20 && c != '\t') {
      return oxv::fail("Only single-line XML-safe text edits are supported");
    }
  }
  return TextPayloadPair{std::move(*old_payload), std::move(new_payload)};
}

// Without a preserve marker, white space at either end of the payload counts as unsafe; inner
// white space does not matter. " Hi" gives false, "a b" gives true, and an edge that cannot be
// decoded is not treated as white space.
bool has_safe_edges(std::string_view payload, bool preserve) {
  if (preserve || payload.empty()) return true;
  uint32_t cp = 0;
  const std::size_t n = payload_next_cp(payload, 0, cp);
  if (n > 0 && payload_is_white(cp)) return false;
  // The last code point: step back over continuation bytes.
  std::size_t last = payload.size() - 1;
  while (last > 0 && (static_cast<unsigned char>(payload[last]) & 0xC0) == 0x80) --last;
  return !(payload_next_cp(payload, last, cp) > 0 && payload_is_white(cp));
}

// Spans refer to the original part, so edits of different length do not shift one another.
// Replacing bytes 3 to 5 of "<t>ab</t>" copies 0 to 3, adds the payload and resumes at 5.
oxv::Result<std::string> apply_text_edits(std::string_view part, std::vector<SourceTextEdit> edits) {
  std::stable_sort(edits.begin(), edits.end(),
                   [](const SourceTextEdit& a, const SourceTextEdit& b) { return a.span.start < b.span.start; });
  std::string out;
  out.reserve(part.size());
  std::size_t cursor = 0;
  for (const SourceTextEdit& edit : edits) {
    // With the edits sorted, a start before the cursor means an overlap with the previous span.
    // Spans that merely touch are accepted.
    if (edit.span.start < cursor || edit.span.end > part.size() || edit.span.end < edit.span.start) {
      return oxv::fail("Source text edits overlap or escape XML");
    }
    out.append(part.substr(cursor, edit.span.start - cursor));
    // The payload arrives decoded and has to be escaped here, or a "&" or "<" in it would become
    // markup.
    oxv::xml::append_escaped_markup(out, edit.payload);
    cursor = edit.span.end;
  }
  out.append(part.substr(cursor));
  return out;
}

}  // namespace pptd::roundtrip
