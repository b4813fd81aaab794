/*
 * Turns raw byte ranges of XML into checked text and prepares text for Markdown. Attribute values
 * and element text take the same path: the bytes are tested as UTF-8 first, then references are
 * resolved into an output string, and the first refusal ends the work with an error text. CDATA
 * stops after the UTF-8 test. Failures the pull reader meets itself are sorted into classes, so
 * its reference and encoding errors get texts with the same prefixes as those made here. Nothing
 * is kept between calls.
 */
#include "document_readers/xml_text.h"

#include <array>
#include <cstring>

#include <fmt/format.h>

#include "common/text.h"

namespace document_readers {

namespace {

// Appends `raw` with its references resolved, or says why a reference is refused.
oxv::Status xt_resolve_references(std::string_view raw, std::string& out) {
  // Plain stretches are copied whole and each reference is replaced. For "a&lt;b" the "&" is at 1
  // and the ";" at 4, so "a" and "<" are appended and i moves on to 5.
  std::size_t i = 0;
  while (i < raw.size()) {
    const void* amp = std::memchr(raw.data() + i, '&', raw.size() - i);
    if (!amp) {
      out.append(raw.substr(i));
      break;
    }
    const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(amp) - raw.data());
    out.append(raw.substr(i, at - i));
    // The reference runs to the next ";", which must come before any further "&".
    std::size_t end = at + 1;
    while (end < raw.size() && raw[end] != ';' && raw[end] != '&') ++end;
    if (end >= raw.size() || raw[end] != ';') return oxv::fail(fmt::format("unterminated reference at byte {}", at));
    const std::string_view name = raw.substr(at + 1, end - at - 1);
    if (name == "lt") {
      out.push_back('<');
    } else if (name == "gt") {
      out.push_back('>');
    } else if (name == "amp") {
      out.push_back('&');
    } else if (name == "apos") {
      out.push_back('\'');
    } else if (name == "quot") {
      out.push_back('"');
    } else if (name.starts_with('#')) {
      const bool hex = name.size() > 1 && name[1] == 'x';
      // "&#x41;" leaves the digits "41", which is 4 * 16 + 1 = 65, an "A". A capital "X" does not
      // count as the hex mark and is then refused as a decimal digit.
      const std::string_view digits = name.substr(hex ? 2 : 1);
      if (digits.empty()) return oxv::fail(fmt::format("character reference without digits at byte {}", at));
      uint32_t value = 0;
      for (const char c : digits) {
        int d = hex ? oxv::text::hex_digit_value(c) : (c >= '0' && c <= '9' ? c - '0' : -1);
        if (d < 0) return oxv::fail(fmt::format("invalid character reference &{}; at byte {}", name, at));
        value = value * (hex ? 16 : 10) + static_cast<uint32_t>(d);
        // Tested after each digit, so value is at most 0x10FFFF before the next multiplication and
        // a long run of digits cannot wrap the 32 bits.
        if (value > 0x10FFFF) return oxv::fail(fmt::format("character reference out of range at byte {}", at));
      }
      // Zero and the UTF-16 surrogate range stand for no character that XML allows.
      if (value == 0 || (value >= 0xD800 && value <= 0xDFFF))
        return oxv::fail(fmt::format("invalid character reference &{}; at byte {}", name, at));
      oxv::text::append_utf8(out, static_cast<char32_t>(value));
    } else {
      return oxv::fail(fmt::format("undeclared entity &{}; at byte {}", oxv::text::first_chars(name, 64), at));
    }
    // Reading resumes after the ";", so what a reference produced is not resolved again:
    // "&amp;lt;" becomes the text "&lt;".
    i = end + 1;
  }
  return {};
}

// The byte where UTF-8 decoding of `raw` first fails.
std::size_t xt_first_invalid_utf8(std::string_view raw) {
  std::size_t i = 0;
  while (i < raw.size()) {
    if (static_cast<unsigned char>(raw[i]) < 0x80) {
      ++i;
      continue;
    }
    const auto step = oxv::text::char_at(raw, i);
    // U+FFFD can mean a failed decode or a replacement character that the input really holds;
    // comparing the bytes tells the two apart.
    if (step.c == 0xFFFD && raw.substr(i, 3) != oxv::text::kReplacement) return i;
    i += step.len;
  }
  return raw.size();
}

}  // namespace

std::string_view xml_local_name(std::string_view qualified) {
  const auto colon = qualified.rfind(':');
  return colon == std::string_view::npos ? qualified : qualified.substr(colon + 1);
}

agent_records::tool::ToolResult<std::optional<std::string>> xml_attribute(std::string_view xml, const oxv::xml::Event& tag,
                                                           std::string_view name) {
  const bool qualified = name.find(':') != std::string_view::npos;
  // The first match decides, even when its value is refused; later attributes are then not tried.
  for (const auto& attribute : tag.attributes) {
    const std::string_view key = attribute.name.qualified;
    if (key != name && (qualified || xml_local_name(key) != name)) continue;
    const std::string_view raw = attribute.raw_value.of(xml);
    std::string out;
    if (!oxv::text::is_valid_utf8(raw))
      return agent_records::tool::tool_error(fmt::format("ooxml_entity_rejected: XML 属性包含未允许的实体引用 (invalid utf-8 at byte {})",
                                          attribute.raw_value.begin + xt_first_invalid_utf8(raw)));
    if (auto resolved = xt_resolve_references(raw, out); !resolved)
      return agent_records::tool::tool_error(fmt::format("ooxml_entity_rejected: XML 属性包含未允许的实体引用 ({})", resolved.error()));
    return std::optional<std::string>(std::move(out));
  }
  return std::optional<std::string>();
}

agent_records::tool::ToolResult<void> append_xml_text(std::string& out, std::string_view raw) {
  // Tested before `out` is touched, so after this failure `out` is as the caller left it.
  if (!oxv::text::is_valid_utf8(raw))
    return agent_records::tool::tool_error(fmt::format("ooxml_xml_decode_failed: XML 文本解码失败 (invalid utf-8 at byte {})",
                                        xt_first_invalid_utf8(raw)));
  if (auto resolved = xt_resolve_references(raw, out); !resolved)
    return agent_records::tool::tool_error(fmt::format("ooxml_entity_rejected: XML 包含未允许的实体引用 ({})", resolved.error()));
  return {};
}

agent_records::tool::ToolResult<std::string> decode_xml_text(std::string_view raw) {
  std::string out;
  // A reference is never shorter than the UTF-8 it resolves to ("&lt;" is four bytes for one), so
  // this single reservation is enough.
  out.reserve(raw.size());
  OXV_TRY_VOID(append_xml_text(out, raw));
  return out;
}

agent_records::tool::ToolResult<std::string> decode_xml_cdata(std::string_view raw) {
  if (!oxv::text::is_valid_utf8(raw))
    return agent_records::tool::tool_error(fmt::format("ooxml_xml_decode_failed: CDATA 解码失败 (invalid utf-8 at byte {})",
                                        xt_first_invalid_utf8(raw)));
  return std::string(raw);
}

std::string truncate_chars(std::string_view text, std::size_t max_chars) {
  // Getting the whole text back means it fits. With max_chars 3, "abc" stays as it is and "abcd"
  // becomes "ab…".
  const std::string_view kept = oxv::text::first_chars(text, max_chars);
  if (kept.size() == text.size()) return std::string(text);
  // The count is unsigned, so 0 is handled apart: 0 - 1 would wrap to a huge number and keep the
  // whole text.
  std::string out(max_chars == 0 ? std::string_view() : oxv::text::first_chars(text, max_chars - 1));
  out += "…";
  return out;
}

std::string column_letters(uint32_t column) {
  std::string reversed;
  uint64_t n = column;
  while (n > 0) {
    // The letters form a base 26 without a zero digit, hence n - 1, and come out last first. For
    // 28, 27 % 26 = 1 gives "B", n becomes 1 and gives "A", and the reversal makes "AB".
    reversed.push_back(static_cast<char>('A' + (n - 1) % 26));
    n = (n - 1) / 26;
  }
  return {reversed.rbegin(), reversed.rend()};
}

void append_escaped_markdown(std::string& out, std::string_view text) {
  // Every text of the Markdown passes here: the plain stretches between the bytes that need care are
  // appended whole.
  static constexpr auto kSpecial = [] {
    std::array<bool, 256> special{};
    for (const unsigned char c : std::string_view("\r[\\]_`|*")) special[c] = true;
    return special;
  }();
  std::size_t plain = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // The cast keeps bytes from 0x80 up, which are negative where char is signed, inside the
    // table's 256 entries.
    if (!kSpecial[static_cast<unsigned char>(c)]) continue;
    out.append(text.data() + plain, i - plain);
    // `plain` is the first byte not yet copied. The special byte is left out of the stretch and
    // written again behind its backslash, unless it is a carriage return.
    plain = i + 1;
    if (c == '\r') continue;
    out.push_back('\\');
    out.push_back(c);
  }
  out.append(text.data() + plain, text.size() - plain);
}

std::string escape_markdown(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_escaped_markdown(out, text);
  return out;
}

oxv::xml::Options document_xml_options() {
  oxv::xml::Options options;
  options.fragment = true;
  // A 64 MiB part of the smallest tags ("<a/>") holds about 17 million events.
  options.max_events = std::size_t{1} << 26;
  return options;
}

XmlFailureClass classify_xml_failure(const oxv::xml::Error& error) {
  using oxv::xml::ErrorKind;
  // A bad attribute value is reported with the references, while a bad or repeated attribute has
  // its own class. Kinds not named here count as structure.
  switch (error.kind) {
    case ErrorKind::reference:
    case ErrorKind::attribute_value: return XmlFailureClass::reference;
    case ErrorKind::encoding: return XmlFailureClass::encoding;
    case ErrorKind::doctype: return XmlFailureClass::doctype;
    case ErrorKind::attribute:
    case ErrorKind::duplicate_attribute: return XmlFailureClass::attribute;
    default: return XmlFailureClass::structure;
  }
}

std::string xml_text_failure_message(const oxv::xml::Error& error) {
  // Any class but encoding gets the reference text, so doctype, attribute and structure failures
  // have to be sorted out before calling this.
  if (classify_xml_failure(error) == XmlFailureClass::encoding)
    return fmt::format("ooxml_xml_decode_failed: XML 文本解码失败 ({})", error.message);
  return fmt::format("ooxml_entity_rejected: XML 包含未允许的实体引用 ({})", error.message);
}

}  // namespace document_readers
