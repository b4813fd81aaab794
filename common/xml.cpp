/*
 * Reads XML 1.0 as a pull parser over a caller-owned buffer, and writes or patches XML text. Each
 * call for the next event advances one cursor through the input, hands the markup to a reader
 * chosen by its first bytes, and returns a pointer to one reused event, so an event's contents
 * last until the next call. Names, spans and undecoded text are views or byte offsets into the
 * input; decoded text lives in a scratch buffer that is cleared for each event. A stack of open
 * elements and a stack of namespace bindings carry state between events, and the first error stops
 * the reader for good. The search helpers run such a reader over the whole buffer, so their
 * offsets can be used directly for splicing or for copying source ranges into the writer, which
 * also keeps its first error and reports it at the end.
 */
#include "common/xml.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

#include "common/text.h"

namespace oxv::xml {
namespace {

constexpr std::string_view kXmlNamespaceUri = "http://www.w3.org/XML/1998/namespace";
constexpr std::string_view kXmlnsNamespaceUri = "http://www.w3.org/2000/xmlns/";

// Names and values quoted in messages are cut, so a hostile input cannot make a message huge.
constexpr std::size_t kXmlShownBytes = 64;

std::string xml_shown(std::string_view s) {
  if (s.size() <= kXmlShownBytes) return std::string(s);
  return std::string(oxv::text::cut_to_bytes(s, kXmlShownBytes)) + "...";
}

bool xml_is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The characters XML 1.0 allows: tab, line feed, carriage return and everything from U+0020 up,
// less the surrogates, U+FFFE and U+FFFF. DEL (0x7F) is allowed, which the ASCII fast paths in
// xml_check_chars rely on.
bool xml_is_char(char32_t c) {
  if (c < 0x20) return c == 0x9 || c == 0xA || c == 0xD;
  if (c <= 0xD7FF) return true;
  if (c < 0xE000) return false;
  if (c <= 0xFFFD) return true;
  return c >= 0x10000 && c <= 0x10FFFF;
}

// Decodes the UTF-8 sequence at s[i]: its length, or 0 when the bytes there are not valid UTF-8
// (overlong forms, surrogates and values above U+10FFFF included).
std::size_t xml_decode_utf8(std::string_view s, std::size_t i, char32_t& cp) {
  // The caller must pass i < s.size(). On a 0 return cp may already hold part of a value, so it
  // must not be used then.
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  std::size_t n = 0;
  char32_t min = 0;
  // Lead bytes 0xC0 and 0xC1 could start nothing but overlong forms, so the range begins at 0xC2.
  // Likewise 0xF5 and above would lie past U+10FFFF.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // Tested before the loop, so a sequence cut off by the end of the input is refused instead of
  // read past the end.
  if (s.size() - i < n) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits. For E2 82 AC the lead leaves 0x2, then 0x82, then
    // 0x20AC, the euro sign.
    cp = (cp << 6) | (b & 0x3F);
  }
  // The lead byte alone does not rule out all bad forms: E0 80 80 decodes to 0, below the 0x800
  // minimum for three bytes, and ED A0 80 decodes to the surrogate U+D800.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

// Does not check cp: a surrogate would be encoded as three bytes here, so callers test it with
// xml_is_char first. U+00E9 becomes C3 A9.
void xml_append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The first bad character found by a check. The offset counts from the start of the whole string,
// not from where the check began, so it can go straight into an error message.
struct XmlCharProblem {
  std::size_t offset;
  std::string what;
};

// Checks the characters that start in s[from, to): valid UTF-8 and allowed in XML 1.0. A character that
// starts before `to` is checked whole.
std::optional<XmlCharProblem> xml_check_chars(std::string_view s, std::size_t from, std::size_t to) {
  std::size_t i = from;
  // A multi-byte character may carry i past `to`. This test then ends the loop before the unsigned
  // `to - i` below could wrap round.
  while (i < to) {
    // Eight bytes at a time while they are all printable ASCII (0x20 to 0x7F): the subtraction borrows
    // into a byte's top bit exactly when the lowest offending byte is below 0x20.
    while (to - i >= 8) {
      // Copied with memcpy because the input may start at any alignment. OR-ing in w itself
      // catches bytes of 0x80 and above, whose top bit the subtraction may have cleared.
      std::uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      if (((w - 0x2020202020202020ULL) | w) & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i >= to) break;
    // Reached with fewer than eight bytes left or with a byte in the block that needs a look.
    // Printable ASCII is stepped over singly, and the outer loop tries a full block again after
    // each character.
    const auto b = static_cast<unsigned char>(s[i]);
    if (b >= 0x20 && b < 0x80) {
      ++i;
      continue;
    }
    char32_t cp = 0;
    const std::size_t n = xml_decode_utf8(s, i, cp);
    if (n == 0) return XmlCharProblem{i, "invalid UTF-8"};
    if (!xml_is_char(cp)) return XmlCharProblem{i, fmt::format("character U+{:04X} is not allowed in XML", static_cast<std::uint32_t>(cp))};
    i += n;
  }
  return std::nullopt;
}

// Bit 1: may start a name; bit 2: may continue one.
constexpr std::array<unsigned char, 128> kXmlNameAscii = [] {
  std::array<unsigned char, 128> t{};
  for (int c = 'a'; c <= 'z'; ++c) t[c] = 3;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = 3;
  for (int c = '0'; c <= '9'; ++c) t[c] = 2;
  t['_'] = 3;
  t[':'] = 3;
  t['-'] = 2;
  t['.'] = 2;
  return t;
}();

// Name start characters beyond ASCII. The gaps are deliberate parts of the XML rule: U+00D7 and
// U+00F7, the multiplication and division signs, are left out, as is U+037E. ASCII never gets
// here, since xml_scan_name looks it up in the table.
bool xml_name_start_wide(char32_t c) {
  return (c >= 0xC0 && c <= 0xD6) || (c >= 0xD8 && c <= 0xF6) || (c >= 0xF8 && c <= 0x2FF) ||
         (c >= 0x370 && c <= 0x37D) || (c >= 0x37F && c <= 0x1FFF) || (c >= 0x200C && c <= 0x200D) ||
         (c >= 0x2070 && c <= 0x218F) || (c >= 0x2C00 && c <= 0x2FEF) || (c >= 0x3001 && c <= 0xD7FF) ||
         (c >= 0xF900 && c <= 0xFDCF) || (c >= 0xFDF0 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0xEFFFF);
}

// Everything that may start a name may also continue it; the middle dot, combining marks and two
// tie characters may appear from the second character on.
bool xml_name_char_wide(char32_t c) {
  return xml_name_start_wide(c) || c == 0xB7 || (c >= 0x300 && c <= 0x36F) || (c >= 0x203F && c <= 0x2040);
}

// The end of the name that starts at s[i], or i when none starts there. Stops at invalid UTF-8.
std::size_t xml_scan_name(std::string_view s, std::size_t i) {
  std::size_t j = i;
  // Selects the bit tested in the table: \"a-1\" is scanned to its end, while \"-a\" gives back i
  // at once, because \"-\" may continue a name but not start one.
  bool first = true;
  while (j < s.size()) {
    const auto b = static_cast<unsigned char>(s[j]);
    if (b < 0x80) {
      if (!(kXmlNameAscii[b] & (first ? 1 : 2))) break;
      ++j;
    } else {
      char32_t cp = 0;
      const std::size_t n = xml_decode_utf8(s, j, cp);
      if (n == 0 || !(first ? xml_name_start_wide(cp) : xml_name_char_wide(cp))) break;
      j += n;
    }
    first = false;
  }
  return j;
}

// Names are short and looked at several times per tag: these two loops cost less than the library
// calls a string search or comparison makes.
std::size_t xml_find_colon(std::string_view name, std::size_t from = 0) {
  for (std::size_t i = from; i < name.size(); ++i) {
    if (name[i] == ':') return i;
  }
  return std::string_view::npos;
}

bool xml_same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

// A name (already scanned) that namespaces can split: at most one colon, with a name on either side.
bool xml_qname_ok(std::string_view name) {
  const std::size_t colon = xml_find_colon(name);
  if (colon == std::string_view::npos) return true;
  // Refuses \":a\", \"a:\" and \"a:b:c\". The size test also guarantees that a byte exists after
  // the colon for the read below.
  if (colon == 0 || colon + 1 == name.size() || xml_find_colon(name, colon + 1) != std::string_view::npos) return false;
  // The scan checked this character merely as one that continues a name. After a colon it starts
  // the local part, so \"a:1\" is refused here though it scans as a name.
  const auto b = static_cast<unsigned char>(name[colon + 1]);
  if (b < 0x80) return (kXmlNameAscii[b] & 1) != 0;
  char32_t cp = 0;
  return xml_decode_utf8(name, colon + 1, cp) != 0 && xml_name_start_wide(cp);
}

// Splits at the first colon into views of `qualified`, copying nothing. `begin` is the name's
// offset in the whole input, which makes the span absolute. Without a colon the prefix stays empty
// and the local part is the whole name.
Name xml_split_name(std::string_view qualified, std::size_t begin) {
  Name n;
  n.qualified = qualified;
  n.span = {begin, begin + qualified.size()};
  const std::size_t colon = xml_find_colon(qualified);
  if (colon == std::string_view::npos) {
    n.local = qualified;
  } else {
    n.prefix = qualified.substr(0, colon);
    n.local = qualified.substr(colon + 1);
  }
  return n;
}

// A wanted name with a colon must equal the name as written; one without a colon matches the local
// part under any prefix. So \"p\" finds both <p> and <w:p>, while \"w:p\" finds just the latter.
// Prefixes are compared as text, not by the namespace they are bound to.
bool xml_name_matches(const Name& n, std::string_view wanted) {
  return wanted.find(':') != std::string_view::npos ? n.qualified == wanted : n.local == wanted;
}

// The value of a decimal or, with `hex`, hexadecimal digit in either case; -1 for anything else,
// which ends the digit loop in expand_reference.
int xml_digit(char c, bool hex) {
  if (c >= '0' && c <= '9') return c - '0';
  if (!hex) return -1;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Bytes that need a look inside text (&, CR, and > for "]]>") and inside attribute values (also <, tab
// and line feed, which are normalised or refused).
constexpr std::array<unsigned char, 256> kXmlSpecial = [] {
  // Bit 1 marks bytes for text and bit 2 bytes for attribute values, so 3 means both. read_text
  // tests bit 1, while read_attributes stops at any nonzero entry and then lets \">\" pass.
  std::array<unsigned char, 256> t{};
  t['&'] = 3;
  t['\r'] = 3;
  t['>'] = 1;
  t['<'] = 2;
  t['\t'] = 2;
  t['\n'] = 2;
  return t;
}();

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Events

const Attribute* Event::attribute(std::string_view qualified_name) const {
  for (const Attribute& a : attributes) {
    if (a.name.qualified == qualified_name) return &a;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------------------------------
// Tokenizer

Tokenizer::Tokenizer(std::string_view input, Options options) : Tokenizer(input, 0, options) {}

// Starts in the middle of an input while keeping offsets relative to its beginning. Bytes before
// `start` are not checked, and a byte order mark or XML declaration is recognised just when start
// is 0. A start past the end is stored as an error that the first next() reports; a start equal to
// the size is valid and gives the end of input.
Tokenizer::Tokenizer(std::string_view input, std::size_t start, Options options)
    : in_(input), options_(options), pos_(start), validated_(start), at_start_(start == 0) {
  if (start > input.size()) {
    error_ = Error{ErrorKind::syntax, start,
                   fmt::format("xml error at byte {}: the start lies past the end of the input ({} bytes)", start,
                               input.size())};
  }
}

bool Tokenizer::starts_with_at(std::size_t i, std::string_view s) const {
  // The bound comes first because substr throws when its position lies past the end.
  return i <= in_.size() && in_.substr(i).starts_with(s);
}

// Needs error_ to be set. Since next() comes here first whenever an error is stored, every later
// call repeats the same message.
oxv::Result<const Event*> Tokenizer::failed() const { return std::unexpected(error_->message); }

// Stores the error and returns false, so that a reader can leave with one return statement.
// Characters are normally checked after an event is complete, so here the part not yet checked is
// looked at first: with a byte 0x01 at offset 5 and a syntax fault at offset 9, the report names
// offset 5.
bool Tokenizer::set_error(ErrorKind kind, std::size_t offset, std::string what) {
  // Report faults in input order: a bad character before (or at) the fault found wins.
  if (kind != ErrorKind::encoding && validated_ < in_.size()) {
    if (auto bad = xml_check_chars(in_, validated_, std::min(offset + 1, in_.size()))) {
      kind = ErrorKind::encoding;
      offset = bad->offset;
      what = std::move(bad->what);
    }
  }
  error_ = Error{kind, offset, fmt::format("xml error at byte {}: {}", offset, what)};
  return false;
}

// Returns a pointer to the tokenizer's single event, which the next call overwrites together with
// the attribute list and scratch buffer its views may point into.
oxv::Result<const Event*> Tokenizer::next() {
  if (error_) return failed();
  // Bindings of an element that has ended are dropped one call late, so namespace_uri still
  // resolves prefixes while the caller looks at the end tag or the empty element.
  if (ns_pop_pending_) {
    bindings_.resize(ns_pop_);
    ns_pop_pending_ = false;
  }
  // Field by field: clearing the whole struct at once compiles to a string store that costs more than
  // the rest of a small event.
  event_.name = Name{};
  event_.attributes = {};
  event_.content = Span{};
  event_.text = {};
  attributes_.clear();
  value_ranges_.clear();
  scratch_.clear();
  // Tested before the event limit, so an input of exactly max_events events still reaches its end
  // without an error.
  if (pos_ >= in_.size()) return end_of_input();
  if (events_ >= options_.max_events) {
    set_error(ErrorKind::limit, pos_, fmt::format("more than {} events", options_.max_events));
    return failed();
  }
  ++events_;

  const std::size_t begin = pos_;
  // The number of elements open before this event, so a root element has depth 0 and its direct
  // text depth 1. read_end_tag lowers it again for its own event.
  event_.depth = open_.size();
  bool ok = true;
  // The position test keeps this to the first three bytes. at_start_ stays true here, so that a
  // declaration directly after the mark is still accepted.
  if (at_start_ && pos_ == 0 && starts_with_at(pos_, "\xEF\xBB\xBF")) {
    event_.kind = EventKind::byte_order_mark;
    pos_ += 3;  // the declaration may still follow
  } else {
    // Cleared before the reader runs and passed on as a copy: whatever this event is, the next one
    // no longer stands at the start.
    const bool at_start = at_start_;
    at_start_ = false;
    if (in_[pos_] != '<') {
      ok = read_text();
    } else {
      switch (at(pos_ + 1)) {
        case '?': ok = read_processing_instruction(at_start); break;
        case '!': ok = read_markup_declaration(); break;
        case '/': ok = read_end_tag(); break;
        default: ok = read_start_tag(); break;
      }
    }
  }
  if (!ok) return failed();
  event_.span = {begin, pos_};
  // Characters are checked once per event, over just the bytes it consumed, before the caller sees
  // it. Bad UTF-8 or a forbidden control character is thus reported in comments and raw text as
  // well.
  if (auto bad = xml_check_chars(in_, validated_, pos_)) {
    set_error(ErrorKind::encoding, bad->offset, std::move(bad->what));
    return failed();
  }
  validated_ = pos_;  // events end at ASCII delimiters, never inside a character
  return &event_;
}

// Leaves pos_ alone, so further calls return the same end event. An open element is an error even
// in fragment mode; a missing root is one just outside it, recognised by the phase never having
// left the prolog.
oxv::Result<const Event*> Tokenizer::end_of_input() {
  if (!open_.empty()) {
    set_error(ErrorKind::unclosed, in_.size(),
              fmt::format("element <{}> opened at byte {} is not closed", xml_shown(open_.back().name),
                          open_.back().begin));
    return failed();
  }
  if (!options_.fragment && phase_ == Phase::prolog) {
    set_error(ErrorKind::missing_root, in_.size(), "no root element");
    return failed();
  }
  event_.kind = EventKind::end_of_input;
  event_.span = {in_.size(), in_.size()};
  event_.content = event_.span;
  return &event_;
}

bool Tokenizer::read_text() {
  const std::size_t begin = pos_;
  // One pass finds the end of the text and what in it needs a look; the faults are reported after it, in
  // the order they are checked in.
  bool plain = true;
  std::size_t cdata_end = std::string_view::npos;
  std::size_t end = begin;
  for (; end < in_.size(); ++end) {
    const char c = in_[end];
    if (c == '<') break;
    // Skips ordinary bytes with one table lookup. A \">\" matters just as the end of \"]]>\" and
    // does not clear `plain`, since it needs no decoding.
    if (!(kXmlSpecial[static_cast<unsigned char>(c)] & 1)) continue;
    if (c != '>') {
      plain = false;
    } else if (cdata_end == std::string_view::npos && end >= begin + 2 && in_[end - 1] == ']' && in_[end - 2] == ']') {
      cdata_end = end - 2;
    }
  }
  // Outside the root, white space still becomes a text event; the first other byte is the error.
  if (!options_.fragment && open_.empty()) {
    for (std::size_t i = begin; i < end; ++i) {
      if (!xml_is_space(in_[i])) return set_error(ErrorKind::outside_root, i, "text outside the root element");
    }
  }
  if (cdata_end != std::string_view::npos) return set_error(ErrorKind::syntax, cdata_end, "\"]]>\" in text");
  event_.kind = EventKind::text;
  event_.content = {begin, end};
  // Without references or carriage returns the event views the input directly and nothing is
  // copied. With raw_text the view is given even if there are some, so references are then neither
  // expanded nor checked.
  if (plain || options_.raw_text) {
    event_.text = in_.substr(begin, end - begin);
  } else {
    if (!decode(begin, end, false, ErrorKind::reference)) return false;
    event_.text = scratch_;
  }
  pos_ = end;
  return true;
}

// Appends the text or attribute value in_[begin, end) to scratch_ with references expanded and line ends
// (and, for attribute values, white space) normalised.
bool Tokenizer::decode(std::size_t begin, std::size_t end, bool attribute, ErrorKind kind) {
  // `run` is the first byte not yet copied, so ordinary stretches are appended in one piece. CR LF
  // counts as one line end: \"a\\r\\nb\" becomes \"a\\nb\" in text and \"a b\" in an attribute
  // value.
  std::size_t run = begin;
  std::size_t i = begin;
  while (i < end) {
    const char c = in_[i];
    if (c != '&' && c != '\r' && !(attribute && (c == '\n' || c == '\t'))) {
      ++i;
      continue;
    }
    scratch_.append(in_.data() + run, i - run);
    if (c == '&') {
      // What a reference yields goes straight to scratch_ and is not looked at again. So &#10; in
      // an attribute stays a line feed, while a literal one becomes a space, and &amp;lt; yields
      // the text \"&lt;\".
      i = expand_reference(i, end, kind);
      if (i == std::string_view::npos) return false;
    } else {
      scratch_ += attribute ? ' ' : '\n';
      i += (c == '\r' && i + 1 < end && in_[i + 1] == '\n') ? 2 : 1;
    }
    run = i;
  }
  scratch_.append(in_.data() + run, end - run);
  return true;
}

// Expands the reference at in_[amp] (which must end before `limit`) into scratch_: the offset after its
// ";", or npos with the error set.
std::size_t Tokenizer::expand_reference(std::size_t amp, std::size_t limit, ErrorKind kind) {
  constexpr std::size_t npos = std::string_view::npos;
  std::size_t i = amp + 1;
  if (i < limit && in_[i] == '#') {
    ++i;
    // A lower-case x alone marks hexadecimal, as XML requires; \"&#X41;\" ends up as malformed
    // because X is not a decimal digit.
    const bool hex = i < limit && in_[i] == 'x';
    if (hex) ++i;
    const std::size_t digits = i;
    char32_t value = 0;
    for (int d; i < limit && (d = xml_digit(in_[i], hex)) >= 0; ++i) {
      // Capped at 0x110000, one past the last code point, so a long run of digits cannot wrap
      // round to a valid character. The product stays within 32 bits, as the cap times 16 is
      // 0x1100000, and xml_is_char refuses the capped value.
      value = std::min<char32_t>(value * (hex ? 16 : 10) + static_cast<char32_t>(d), 0x110000);
    }
    if (i == digits || i >= limit || in_[i] != ';') {
      set_error(kind, amp, "malformed character reference");
      return npos;
    }
    if (!xml_is_char(value)) {
      set_error(kind, amp,
                fmt::format("character reference {} names a character XML does not allow",
                            xml_shown(in_.substr(amp, i + 1 - amp))));
      return npos;
    }
    xml_append_utf8(scratch_, value);
    return i + 1;
  }
  // The input is cut at `limit` but not at the front, so the scan stays inside the text or value
  // while offsets remain those of the whole input.
  const std::size_t name_end = xml_scan_name(in_.substr(0, limit), i);
  if (name_end == i || name_end >= limit || in_[name_end] != ';') {
    set_error(kind, amp, "\"&\" that does not start a reference (write it as &amp;)");
    return npos;
  }
  const std::string_view name = in_.substr(i, name_end - i);
  char c = 0;
  if (name == "amp") c = '&';
  else if (name == "lt") c = '<';
  else if (name == "gt") c = '>';
  else if (name == "quot") c = '"';
  else if (name == "apos") c = '\'';
  // Just the five predefined names are known. With document type declarations refused, no input
  // can define another, so any other name is an error.
  if (c == 0) {
    set_error(kind, amp, fmt::format("undefined entity &{};", xml_shown(name)));
    return npos;
  }
  scratch_ += c;
  return name_end + 1;
}

bool Tokenizer::read_markup_declaration() {
  if (starts_with_at(pos_, "<!--")) {
    // "--" may appear only as the start of the closing "-->".
    const std::size_t k = in_.find("--", pos_ + 4);
    if (k == std::string_view::npos) return set_error(ErrorKind::syntax, pos_, "unterminated comment");
    if (at(k + 2) != '>') return set_error(ErrorKind::syntax, k, "\"--\" inside a comment");
    event_.kind = EventKind::comment;
    event_.content = {pos_ + 4, k};
    event_.text = in_.substr(pos_ + 4, k - pos_ - 4);
    pos_ = k + 3;
    return true;
  }
  if (starts_with_at(pos_, "<![CDATA[")) {
    // CDATA counts as character data, so it needs an open element even when it is empty or holds
    // nothing but white space.
    if (!options_.fragment && open_.empty()) {
      return set_error(ErrorKind::outside_root, pos_, "CDATA section outside the root element");
    }
    const std::size_t b = pos_ + 9;
    const std::size_t k = in_.find("]]>", b);
    if (k == std::string_view::npos) return set_error(ErrorKind::syntax, pos_, "unterminated CDATA section");
    event_.kind = EventKind::cdata;
    event_.content = {b, k};
    // Line ends are normalised here as in text, but \"&\" stays literal. The copy is made just
    // when there is a carriage return; `content` keeps the unchanged source range either way.
    if (in_.substr(b, k - b).find('\r') == std::string_view::npos) {
      event_.text = in_.substr(b, k - b);
    } else {
      for (std::size_t i = b; i < k; ++i) {
        if (in_[i] != '\r') {
          scratch_ += in_[i];
        } else {
          scratch_ += '\n';
          if (i + 1 < k && in_[i + 1] == '\n') ++i;
        }
      }
      event_.text = scratch_;
    }
    pos_ = k + 3;
    return true;
  }
  // Refused at its first bytes: no declaration in it is ever read, so no entity can be defined, expanded
  // or fetched.
  if (starts_with_at(pos_, "<!DOCTYPE")) {
    return set_error(ErrorKind::doctype, pos_, "document type declarations are not allowed");
  }
  return set_error(ErrorKind::syntax, pos_, "malformed markup after \"<!\"");
}

bool Tokenizer::read_processing_instruction(bool at_start) {
  const std::size_t p = pos_ + 2;
  const std::size_t name_end = xml_scan_name(in_, p);
  if (name_end == p) return set_error(ErrorKind::syntax, p, "invalid processing instruction target");
  const std::string_view target = in_.substr(p, name_end - p);
  // The target is reserved in any letter case, so \"XML\" is refused everywhere. A longer name
  // such as \"xml-stylesheet\" is a different target and passes.
  if (oxv::text::equal_ignoring_ascii_case(target, "xml")) {
    if (at_start && target == "xml") return read_declaration(name_end);
    return set_error(ErrorKind::syntax, pos_,
                     "the XML declaration may only stand at the very start (\"xml\" is a reserved target)");
  }
  event_.kind = EventKind::processing_instruction;
  event_.name = xml_split_name(target, p);
  // A target is not a namespaced name. A colon in it must not split it, so the whole target
  // becomes the local part.
  event_.name.prefix = {};
  event_.name.local = target;
  std::size_t q = name_end;
  if (!starts_with_at(q, "?>")) {
    // Some white space must separate target and data, and it is left out of `content`. For
    // \"<?a?>\" this step is skipped and the content is empty.
    if (!xml_is_space(at(q))) return set_error(ErrorKind::syntax, q, "invalid processing instruction target");
    while (xml_is_space(at(q))) ++q;
  }
  const std::size_t k = in_.find("?>", q);
  if (k == std::string_view::npos) return set_error(ErrorKind::syntax, pos_, "unterminated processing instruction");
  event_.content = {q, k};
  event_.text = in_.substr(q, k - q);
  pos_ = k + 2;
  return true;
}

bool Tokenizer::read_declaration(std::size_t after_target) {
  event_.kind = EventKind::declaration;
  event_.name = xml_split_name(in_.substr(pos_ + 2, 3), pos_ + 2);
  // Saved because read_attributes moves pos_ past the declaration, while the error should point to
  // its beginning.
  const std::size_t begin = pos_;
  if (!read_attributes(after_target, true)) return false;
  const auto malformed = [&] { return set_error(ErrorKind::syntax, begin, "malformed XML declaration"); };
  std::size_t i = 0;
  // The index walks the attributes in their fixed order: version, then optionally encoding, then
  // optionally standalone. With standalone before encoding, i stops at 2 of 3 attributes and the
  // last test refuses the declaration. Unknown attributes fail the same way.
  const auto& a = attributes_;
  if (a.empty() || a[0].name.qualified != "version") return malformed();
  // Checked on the raw value, so a version spelled with character references is refused. Any
  // \"1.\" followed by digits passes: \"1.0\" and \"1.1\" do, \"1.\" and \"2.0\" do not.
  const std::string_view version = a[0].raw_value.of(in_);
  if (version.size() < 3 || !version.starts_with("1.") ||
      !std::all_of(version.begin() + 2, version.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return malformed();
  }
  ++i;
  if (i < a.size() && a[i].name.qualified == "encoding") {
    const std::string_view encoding = a[i].raw_value.of(in_);
    if (!oxv::text::equal_ignoring_ascii_case(encoding, "UTF-8")) {
      return set_error(ErrorKind::encoding, a[i].raw_value.begin,
                       fmt::format("unsupported encoding \"{}\" (only UTF-8 is read)", xml_shown(encoding)));
    }
    ++i;
  }
  if (i < a.size() && a[i].name.qualified == "standalone") {
    const std::string_view standalone = a[i].raw_value.of(in_);
    if (standalone != "yes" && standalone != "no") return malformed();
    ++i;
  }
  if (i != a.size()) return malformed();
  return true;
}

bool Tokenizer::read_start_tag() {
  const std::size_t begin = pos_;
  if (!options_.fragment && phase_ == Phase::epilog) {
    return set_error(ErrorKind::outside_root, begin, "element after the end of the root element");
  }
  const std::size_t p = begin + 1;
  const std::size_t name_end = xml_scan_name(in_, p);
  if (name_end == p) return set_error(ErrorKind::syntax, begin, "\"<\" not followed by a name (write it as &lt;)");
  const std::string_view name = in_.substr(p, name_end - p);
  if (!xml_qname_ok(name)) return set_error(ErrorKind::syntax, p, fmt::format("invalid element name {}", xml_shown(name)));
  // Counts the elements already open and applies to empty elements too: with a limit of 2, nothing
  // may be nested inside the second level.
  if (open_.size() >= options_.max_depth) {
    return set_error(ErrorKind::limit, begin, fmt::format("elements nested deeper than {}", options_.max_depth));
  }
  // Must come before read_attributes, which takes the element name for its messages from the event
  // and also decides whether the event is a start tag or an empty element.
  event_.name = xml_split_name(name, p);
  if (!read_attributes(name_end, false)) return false;

  // The height of the binding stack before this element's own declarations. Cutting back to it
  // later removes exactly those, including ones that hid an outer binding of the same prefix.
  const std::size_t mark = bindings_.size();
  for (const Attribute& a : attributes_) {
    if (a.name.qualified == "xmlns") {
      // The URI is copied because the value may be a view into scratch_, which the next event
      // clears, whereas the binding lasts as long as the element.
      bindings_.push_back({std::string_view{}, std::string(a.value)});
    } else if (a.name.prefix == "xmlns") {
      bindings_.push_back({a.name.local, std::string(a.value)});
    }
  }
  if (event_.kind == EventKind::start_element) {
    open_.push_back({name, begin, mark});
    phase_ = Phase::root;
  } else {
    // An empty element never enters open_, so its bindings are marked for removal at once. As the
    // root it also finishes the document's content.
    ns_pop_ = mark;
    ns_pop_pending_ = true;
    if (open_.empty()) phase_ = Phase::epilog;
  }
  return true;
}

bool Tokenizer::read_end_tag() {
  const std::size_t begin = pos_;
  const std::size_t p = begin + 2;
  const std::size_t name_end = xml_scan_name(in_, p);
  if (name_end == p) return set_error(ErrorKind::syntax, begin, "invalid end tag");
  const std::string_view name = in_.substr(p, name_end - p);
  std::size_t q = name_end;
  while (xml_is_space(at(q))) ++q;
  if (at(q) != '>') return set_error(ErrorKind::syntax, begin, fmt::format("malformed end tag </{}", xml_shown(name)));
  if (open_.empty()) {
    return set_error(ErrorKind::unexpected_end, begin,
                     fmt::format("end tag </{}> with no element open", xml_shown(name)));
  }
  if (!xml_same_name(name, open_.back().name)) {
    return set_error(ErrorKind::mismatched_end, begin,
                     fmt::format("end tag </{}> does not match <{}> opened at byte {}", xml_shown(name),
                                 xml_shown(open_.back().name), open_.back().begin));
  }
  // The open element has matched, so its state can be unwound: its bindings go at the next event,
  // and the depth after the pop equals that of its start tag, which read_element uses to pair the
  // two.
  event_.kind = EventKind::end_element;
  event_.name = xml_split_name(name, p);
  ns_pop_ = open_.back().ns_mark;
  ns_pop_pending_ = true;
  open_.pop_back();
  event_.depth = open_.size();
  if (open_.empty()) phase_ = Phase::epilog;
  pos_ = q + 1;
  return true;
}

// Reads the attributes from in_[p] through the end of the tag (">" or "/>", or "?>" for the declaration)
// and sets pos_ past it.
bool Tokenizer::read_attributes(std::size_t p, bool declaration) {
  const std::string_view element = event_.name.qualified;
  for (;;) {
    const std::size_t space = p;
    while (p < in_.size() && xml_is_space(in_[p])) ++p;
    // Remembered so that `<a b=\"1\"c=\"2\">` is refused. Space before the end of the tag is
    // allowed and needs no such test.
    const bool spaced = p > space;
    if (declaration) {
      if (starts_with_at(p, "?>")) {
        pos_ = p + 2;
        break;
      }
    } else if (at(p) == '>') {
      event_.kind = EventKind::start_element;
      pos_ = p + 1;
      break;
    } else if (at(p) == '/' && at(p + 1) == '>') {
      event_.kind = EventKind::empty_element;
      pos_ = p + 2;
      break;
    }
    if (p >= in_.size()) return set_error(ErrorKind::syntax, p, fmt::format("unterminated tag <{}", xml_shown(element)));
    const std::size_t name_end = xml_scan_name(in_, p);
    if (name_end == p) {
      if (declaration) return set_error(ErrorKind::syntax, p, "malformed XML declaration");
      return set_error(ErrorKind::syntax, p, fmt::format("unexpected character in tag <{}", xml_shown(element)));
    }
    const std::string_view name = in_.substr(p, name_end - p);
    if (!spaced) {
      return set_error(ErrorKind::attribute, p, fmt::format("no white space before attribute {}", xml_shown(name)));
    }
    if (!xml_qname_ok(name)) return set_error(ErrorKind::attribute, p, fmt::format("invalid attribute name {}", xml_shown(name)));
    std::size_t q = name_end;
    while (xml_is_space(at(q))) ++q;
    if (at(q) != '=') return set_error(ErrorKind::attribute, q, fmt::format("attribute {} has no value", xml_shown(name)));
    ++q;
    while (xml_is_space(at(q))) ++q;
    const char quote = at(q);
    if (quote != '"' && quote != '\'') {
      return set_error(ErrorKind::attribute, q, fmt::format("value of attribute {} is not quoted", xml_shown(name)));
    }
    const std::size_t vb = q + 1;
    // One pass to the closing quote notes what in the value needs a look; an unterminated value is
    // reported before a "<" inside it.
    bool plain = true;
    // Just the offset of the first \"<\" is kept. Reporting it waits until the closing quote is
    // found, since with a missing quote the \"<\" usually belongs to later markup.
    std::size_t less_than = std::string_view::npos;
    std::size_t ve = vb;
    for (; ve < in_.size() && in_[ve] != quote; ++ve) {
      if (!kXmlSpecial[static_cast<unsigned char>(in_[ve])]) continue;
      if (in_[ve] == '<') {
        if (less_than == std::string_view::npos) less_than = ve;
      } else if (in_[ve] != '>') {
        plain = false;
      }
    }
    if (ve >= in_.size()) {
      return set_error(ErrorKind::attribute, q, fmt::format("unterminated value of attribute {}", xml_shown(name)));
    }
    if (less_than != std::string_view::npos) {
      return set_error(ErrorKind::attribute_value, less_than,
                       fmt::format("\"<\" in the value of attribute {}", xml_shown(name)));
    }
    // Tested before the attribute is stored, so exactly max_attributes are accepted.
    if (attributes_.size() >= options_.max_attributes) {
      return set_error(ErrorKind::limit, p,
                       fmt::format("more than {} attributes on <{}>", options_.max_attributes, xml_shown(element)));
    }
    Attribute a;
    a.name = xml_split_name(name, p);
    a.span = {p, ve + 1};
    a.raw_value = {vb, ve};
    if (plain) {
      a.value = in_.substr(vb, ve - vb);
      // value_ranges_ runs parallel to attributes_, one entry each. npos marks a value that
      // already views the input; other entries are offsets into scratch_, because appending later
      // values may move its buffer and leave views dangling.
      value_ranges_.push_back({std::string_view::npos, 0});
    } else {
      const std::size_t offset = scratch_.size();
      if (!decode(vb, ve, true, ErrorKind::attribute_value)) return false;
      value_ranges_.push_back({offset, scratch_.size() - offset});  // bound once scratch_ stops growing
    }
    attributes_.push_back(a);
    p = ve + 1;
  }

  // Duplicates: pairwise for the usual handful, sorted for long lists so a hostile tag stays cheap.
  const std::size_t n = attributes_.size();
  if (n > 1) {
    std::optional<std::size_t> dup;
    // Up to 16 attributes need at most 120 comparisons and no allocation.
    if (n <= 16) {
      for (std::size_t i = 1; i < n && !dup; ++i) {
        for (std::size_t j = 0; j < i; ++j) {
          if (xml_same_name(attributes_[i].name.qualified, attributes_[j].name.qualified)) {
            dup = i;
            break;
          }
        }
      }
    } else {
      std::vector<std::size_t> order(n);
      for (std::size_t i = 0; i < n; ++i) order[i] = i;
      std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
        return attributes_[x].name.qualified < attributes_[y].name.qualified;
      });
      // Equal names are neighbours after the sort, in input order. The smallest index among the
      // later ones is the first repeated attribute, the same one the pairwise search reports; for
      // equal names at 2, 5 and 9 that is 5. value_or(n) starts above every index.
      for (std::size_t i = 1; i < n; ++i) {
        if (attributes_[order[i]].name.qualified == attributes_[order[i - 1]].name.qualified) {
          dup = std::min(dup.value_or(n), std::max(order[i], order[i - 1]));
        }
      }
    }
    if (dup) {
      const Attribute& a = attributes_[*dup];
      return set_error(ErrorKind::duplicate_attribute, a.span.begin,
                       fmt::format("duplicate attribute {}", xml_shown(a.name.qualified)));
    }
  }
  // scratch_ no longer grows for this event, so views into it stay put.
  for (std::size_t i = 0; i < n; ++i) {
    if (value_ranges_[i].offset != std::string_view::npos) {
      attributes_[i].value = std::string_view(scratch_.data() + value_ranges_[i].offset, value_ranges_[i].size);
    }
  }
  event_.attributes = std::span<const Attribute>(attributes_.data(), n);
  return true;
}

// Reads on from the current position, through nested content as well. When no element matches, the
// result is the end of input event and not an error, so callers must check its kind.
oxv::Result<const Event*> Tokenizer::next_element(std::string_view name) {
  for (;;) {
    OXV_TRY(const Event* e, next());
    if (e->kind == EventKind::end_of_input) return e;
    if ((e->kind == EventKind::start_element || e->kind == EventKind::empty_element) &&
        xml_name_matches(e->name, name)) {
      return e;
    }
  }
}

// Reads on from the start tag last returned by next() to the matching end tag and returns the byte
// ranges of both. Afterwards the current event is that end tag. An empty element is finished at
// once, with an empty end tag range just after it.
oxv::Result<Element> Tokenizer::read_element() {
  if (error_) return std::unexpected(error_->message);
  Element el;
  // Copied before the loop, since every next() overwrites the event. The views in the name point
  // into the input and stay good.
  el.name = event_.name;
  el.start_tag = event_.span;
  if (event_.kind == EventKind::empty_element) {
    el.empty = true;
    el.end_tag = {event_.span.end, event_.span.end};
    el.whole = event_.span;
    return el;
  }
  if (event_.kind != EventKind::start_element) {
    return oxv::fail("xml reader: read_element needs a start or empty element event");
  }
  const std::size_t depth = event_.depth;
  for (;;) {
    OXV_TRY(const Event* e, next());
    // Depth identifies the right end tag: for <a><a/><a></a></a> the inner end tag has depth 1 and
    // the outer one 0. The loop cannot run on for ever, because reaching the end of the input with
    // the element open is an error.
    if (e->kind == EventKind::end_element && e->depth == depth) {
      el.end_tag = e->span;
      el.whole = {el.start_tag.begin, e->span.end};
      return el;
    }
  }
}

std::optional<std::string_view> Tokenizer::namespace_uri(std::string_view prefix) const {
  // Searched from the newest binding back, so an inner declaration hides outer ones. The empty
  // prefix asks for the default namespace.
  for (auto it = bindings_.rbegin(); it != bindings_.rend(); ++it) {
    if (it->prefix == prefix) {
      if (it->uri.empty()) return std::nullopt;  // xmlns="" takes the default namespace away
      return std::string_view(it->uri);
    }
  }
  // These two prefixes are bound by the namespace standard without any declaration, so they are
  // the fallback when no binding matches.
  if (prefix == "xml") return kXmlNamespaceUri;
  if (prefix == "xmlns") return kXmlnsNamespaceUri;
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------------
// Finding elements and attributes

oxv::Result<std::optional<Element>> find_element(std::string_view xml, std::string_view name, std::size_t from,
                                                 const Options& options) {
  // Reads from the start of the input even when `from` is greater, so that nesting and prior
  // faults are seen in context. Elements that begin before `from` are passed over one tag at a
  // time, and matches nested inside them are still found. Input after the element returned is not
  // checked.
  Tokenizer tokenizer(xml, options);
  for (;;) {
    OXV_TRY(const Event* e, tokenizer.next_element(name));
    if (e->kind == EventKind::end_of_input) return std::optional<Element>{};
    if (e->span.begin < from) continue;
    OXV_TRY(Element el, tokenizer.read_element());
    return el;
  }
}

namespace {

// Reads one event and insists that it is a tag beginning exactly at `offset`, the position of its
// \"<\". It shares its checks between element_at and attribute_at.
oxv::Result<const Event*> xml_tag_at(Tokenizer& tokenizer, std::size_t offset) {
  OXV_TRY(const Event* e, tokenizer.next());
  if ((e->kind != EventKind::start_element && e->kind != EventKind::empty_element) || e->span.begin != offset) {
    return oxv::fail(fmt::format("xml error at byte {}: no element starts here", offset));
  }
  return e;
}

}  // namespace

oxv::Result<Element> element_at(std::string_view xml, std::size_t offset, const Options& options) {
  Options fragment = options;
  // Reading starts in the middle of a document, without prolog or surrounding root, so the rules
  // for a whole document cannot apply. Reading stops at the element's end tag; what follows is not
  // looked at.
  fragment.fragment = true;
  Tokenizer tokenizer(xml, offset, fragment);
  OXV_TRY_VOID(xml_tag_at(tokenizer, offset));
  return tokenizer.read_element();
}

oxv::Result<std::optional<std::string>> attribute_at(std::string_view xml, std::size_t offset,
                                                     std::string_view qualified_name) {
  Options fragment;
  fragment.fragment = true;
  Tokenizer tokenizer(xml, offset, fragment);
  OXV_TRY(const Event* e, xml_tag_at(tokenizer, offset));
  const Attribute* a = e->attribute(qualified_name);
  if (!a) return std::optional<std::string>{};
  // The value is copied out, because it may view the scratch buffer of the tokenizer that ends
  // with this function. Just the one tag is read, so this works without the element's end being
  // looked for. An absent attribute gives an empty optional, not an error.
  return std::optional<std::string>(std::string(a->value));
}

oxv::Result<std::string> unescape(std::string_view raw) {
  // With no \"<\" in the input, the tokenizer can produce no markup events. Text rules still hold,
  // so \"a &lt; b\" gives \"a < b\", while a bare \"&\" or a \"]]>\" is an error.
  if (const std::size_t lt = raw.find('<'); lt != std::string_view::npos) {
    return oxv::fail(fmt::format("xml error at byte {}: markup in text", lt));
  }
  Options fragment;
  fragment.fragment = true;
  Tokenizer tokenizer(raw, fragment);
  // Without markup the events are a byte order mark (here simply a leading U+FEFF) and one text event.
  std::string out;
  for (;;) {
    OXV_TRY(const Event* e, tokenizer.next());
    if (e->kind == EventKind::end_of_input) return out;
    out += e->kind == EventKind::byte_order_mark ? e->span.of(raw) : e->text;
  }
}

// The scan must reach the end of the string, so a space or \"<\" anywhere makes it invalid, as
// does a colon that xml_qname_ok refuses.
bool is_valid_name(std::string_view name) {
  return !name.empty() && xml_scan_name(name, 0) == name.size() && xml_qname_ok(name);
}

// ---------------------------------------------------------------------------------------------------
// Splicing

oxv::Result<std::string> splice(std::string_view input, Span span, std::string_view replacement) {
  std::vector<Edit> edits;
  edits.push_back({span, std::string(replacement)});
  return splice(input, std::move(edits));
}

oxv::Result<std::string> splice(std::string_view input, std::vector<Edit> edits) {
  // Ordered by begin and then end, so an insertion (an empty span) comes before a replacement at
  // the same offset. The sort is stable, so several insertions at one offset keep the order they
  // were given in.
  std::stable_sort(edits.begin(), edits.end(), [](const Edit& a, const Edit& b) {
    return a.span.begin != b.span.begin ? a.span.begin < b.span.begin : a.span.end < b.span.end;
  });
  std::size_t size = input.size();
  std::size_t done = 0;
  for (const Edit& e : edits) {
    if (e.span.begin > e.span.end || e.span.end > input.size()) {
      return oxv::fail(fmt::format("splice span [{}, {}) lies outside the input of {} bytes", e.span.begin,
                                   e.span.end, input.size()));
    }
    // `done` is the end of the previous span. In \"abcdef\", replacing [1, 3) with \"X\" and
    // inserting \"Y\" at 3 is allowed and gives \"aXYdef\"; a span beginning at 2 would be
    // refused.
    if (e.span.begin < done) {
      return oxv::fail(fmt::format("splice spans overlap at byte {}", e.span.begin));
    }
    // An insertion and a replacement may meet at one offset; two replacements may not share bytes.
    done = e.span.end;
    // Subtracting first cannot go below zero, since the spans lie in the input and do not overlap.
    // The sum is the exact output size, so the string below is allocated once.
    size = size - e.span.size() + e.text.size();
  }
  std::string out;
  out.reserve(size);
  std::size_t copied = 0;
  for (const Edit& e : edits) {
    out.append(input.substr(copied, e.span.begin - copied));
    out += e.text;
    copied = e.span.end;
  }
  out.append(input.substr(copied));
  return out;
}

// ---------------------------------------------------------------------------------------------------
// Escaping

namespace {

// Which characters one of the XML escapes turns into references.
struct XmlEscapeRule {
  bool quote;         // " as &quot;
  bool apostrophe;    // ' as &apos;
  bool carriage;      // carriage return as &#13;, which a reader would otherwise turn into a line feed
  bool tab_and_line;  // tab and line feed as &#9; &#10;, which a reader of an attribute turns into spaces
  bool repair_utf8;   // invalid UTF-8 as U+FFFD
};

constexpr XmlEscapeRule kXmlTextRule{false, false, true, false, true};
constexpr XmlEscapeRule kXmlAttributeRule{true, false, true, true, true};
constexpr XmlEscapeRule kXmlMarkupRule{true, true, false, false, false};
constexpr XmlEscapeRule kXmlMarkupKeepQuotesRule{false, false, false, false, false};

void xml_append_escaped(std::string& out, std::string_view in, const XmlEscapeRule& rule) {
  std::string repaired;
  // Repaired before the scan, because the loop works byte by byte. The repaired copy must outlive
  // it, which is why it is declared at function level.
  if (rule.repair_utf8 && !oxv::text::is_valid_utf8(in)) {
    repaired = oxv::text::to_valid_utf8(in);
    in = repaired;
  }
  std::size_t run = 0;
  for (std::size_t i = 0; i < in.size(); ++i) {
    const auto c = static_cast<unsigned char>(in[i]);
    std::string_view replacement;
    std::size_t length = 1;
    bool drop = false;
    switch (c) {
      case '&': replacement = "&amp;"; break;
      case '<': replacement = "&lt;"; break;
      case '>': replacement = "&gt;"; break;
      case '"': if (rule.quote) replacement = "&quot;"; break;
      case '\'': if (rule.apostrophe) replacement = "&apos;"; break;
      case '\r': if (rule.carriage) replacement = "&#13;"; break;
      case '\n': if (rule.tab_and_line) replacement = "&#10;"; break;
      case '\t': if (rule.tab_and_line) replacement = "&#9;"; break;
      default:
        if (c < 0x20) {
          // A reader refuses U+FFFE and U+FFFF even as references, so they are left out. Their
          // UTF-8 forms, EF BF BE and EF BF BF, are recognised by bytes without decoding.
          drop = true;
        } else if (c == 0xEF && i + 2 < in.size() && static_cast<unsigned char>(in[i + 1]) == 0xBF &&
                   (static_cast<unsigned char>(in[i + 2]) == 0xBE || static_cast<unsigned char>(in[i + 2]) == 0xBF)) {
          drop = true;  // U+FFFE, U+FFFF
          length = 3;
        }
    }
    // Bytes that stay as they are just extend the current run, including quotes or line ends the
    // rule leaves alone. For \"a\\x01b\" the run \"a\" is copied, nothing replaces the control
    // character, and a new run begins at \"b\".
    if (replacement.empty() && !drop) continue;
    out.append(in.substr(run, i - run));
    out += replacement;
    i += length - 1;
    run = i + 1;
  }
  out.append(in.substr(run));
}

std::string xml_escaped(std::string_view in, const XmlEscapeRule& rule) {
  std::string out;
  out.reserve(in.size() + in.size() / 8);
  xml_append_escaped(out, in, rule);
  return out;
}

}  // namespace

void append_escaped_text(std::string& out, std::string_view text) { xml_append_escaped(out, text, kXmlTextRule); }
void append_escaped_attribute(std::string& out, std::string_view value) {
  xml_append_escaped(out, value, kXmlAttributeRule);
}
void append_escaped_markup(std::string& out, std::string_view text, bool quotes) {
  xml_append_escaped(out, text, quotes ? kXmlMarkupRule : kXmlMarkupKeepQuotesRule);
}

std::string escape_text(std::string_view text) { return xml_escaped(text, kXmlTextRule); }
std::string escape_attribute(std::string_view value) { return xml_escaped(value, kXmlAttributeRule); }
std::string escape_markup(std::string_view text, bool quotes) {
  return xml_escaped(text, quotes ? kXmlMarkupRule : kXmlMarkupKeepQuotesRule);
}

// Replaces five characters and passes every other byte through, control characters and invalid
// UTF-8 included, unlike the XML escapes above. The apostrophe is written as a number, since
// &apos; was not defined in HTML 4.
std::string escape_html(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// ---------------------------------------------------------------------------------------------------
// Writer

Writer::Writer(std::string_view source) : source_(source) {
  // Edits copy most of their source, so the output ends up about its size: growing to it step by step
  // would copy the bytes several times over.
  out_.reserve(source.size() + source.size() / 16);
}

// Keeps the first error, as later ones are often its consequences. The calls return nothing to
// check, so a caller may write a whole document and look at the result of finish() alone.
void Writer::set_error(std::string what) {
  if (!error_) error_ = "xml writer: " + std::move(what);
}

// Guards calls that write content or a new tag: between open_tag and close_tag their output would
// land inside the start tag.
bool Writer::ensure_no_open_tag() {
  if (!tag_open_) return true;
  set_error(fmt::format("start tag <{}> is not closed", xml_shown(open_tag_)));
  return false;
}

// Copies source bytes unchanged, so spans must come from a reader of the same source. Just the
// bounds are checked, not whether the range is balanced markup.
void Writer::copy(Span span) {
  if (!ensure_no_open_tag()) return;
  if (span.begin > span.end || span.end > source_.size()) {
    set_error(fmt::format("span [{}, {}) lies outside the source of {} bytes", span.begin, span.end, source_.size()));
    return;
  }
  out_.append(source_.substr(span.begin, span.end - span.begin));
}

// Appends without any check or escaping, even inside an open start tag; the caller answers for the
// markup being well formed.
void Writer::raw(std::string_view markup) { out_ += markup; }

// Leaves the tag open for attributes. The caller must finish it with close_tag or close_empty_tag
// before writing anything else.
void Writer::open_tag(std::string_view name) {
  if (!ensure_no_open_tag()) return;
  if (!is_valid_name(name)) {
    set_error(fmt::format("invalid element name {}", xml_shown(name)));
    return;
  }
  out_ += '<';
  out_ += name;
  open_tag_ = name;
  tag_open_ = true;
}

void Writer::attribute(std::string_view name, std::string_view value) {
  if (!tag_open_) {
    set_error(fmt::format("attribute {} outside a start tag", xml_shown(name)));
    return;
  }
  if (!is_valid_name(name)) {
    set_error(fmt::format("invalid attribute name {}", xml_shown(name)));
    return;
  }
  out_ += ' ';
  out_ += name;
  out_ += "=\"";
  append_escaped_attribute(out_, value);
  out_ += '"';
}

// Copies name, quotes and value as they stand in the source, so the escapes are neither decoded
// nor applied twice. The span must refer to this writer's source.
void Writer::copy_attribute(const Attribute& attribute) {
  if (!tag_open_) {
    set_error(fmt::format("attribute {} outside a start tag", xml_shown(attribute.name.qualified)));
    return;
  }
  const Span span = attribute.span;
  if (span.begin > span.end || span.end > source_.size()) {
    set_error(fmt::format("span [{}, {}) lies outside the source of {} bytes", span.begin, span.end, source_.size()));
    return;
  }
  out_ += ' ';
  out_.append(source_.substr(span.begin, span.end - span.begin));
}

void Writer::close_tag() {
  if (!tag_open_) {
    set_error("close_tag without an open start tag");
    return;
  }
  out_ += '>';
  tag_open_ = false;
}

void Writer::close_empty_tag() {
  if (!tag_open_) {
    set_error("close_empty_tag without an open start tag");
    return;
  }
  out_ += "/>";
  tag_open_ = false;
}

void Writer::start_element(std::string_view name, std::initializer_list<NewAttribute> attributes) {
  start_element(name, std::span<const NewAttribute>(attributes.begin(), attributes.size()));
}

void Writer::start_element(std::string_view name, std::span<const NewAttribute> attributes) {
  open_tag(name);
  // When the name was refused no tag is open, and writing the attributes would just raise further
  // errors.
  if (!tag_open_) return;
  for (const NewAttribute& a : attributes) attribute(a.name, a.value);
  close_tag();
}

void Writer::empty_element(std::string_view name, std::initializer_list<NewAttribute> attributes) {
  empty_element(name, std::span<const NewAttribute>(attributes.begin(), attributes.size()));
}

void Writer::empty_element(std::string_view name, std::span<const NewAttribute> attributes) {
  open_tag(name);
  if (!tag_open_) return;
  for (const NewAttribute& a : attributes) attribute(a.name, a.value);
  close_empty_tag();
}

// The writer keeps no stack of elements, so the caller must pass the right name and keep start and
// end tags balanced.
void Writer::end_element(std::string_view name) {
  if (!ensure_no_open_tag()) return;
  if (!is_valid_name(name)) {
    set_error(fmt::format("invalid element name {}", xml_shown(name)));
    return;
  }
  out_ += "</";
  out_ += name;
  out_ += '>';
}

void Writer::text(std::string_view text) {
  if (!ensure_no_open_tag()) return;
  append_escaped_text(out_, text);
}

// Reports a start tag left open, then the first error of the whole run if there was one. The
// output is moved out, so the writer is spent after a successful call.
oxv::Result<std::string> Writer::finish() {
  ensure_no_open_tag();
  if (error_) return oxv::fail(*error_);
  return std::move(out_);
}

}  // namespace oxv::xml
