#include "document_readers/pdf_text.h"

#include <algorithm>

#include "common/text.h"
#include "document_readers/pdf_objects.h"

namespace agent::tools::document {
namespace {

// Splits at Unicode white space.
std::vector<std::string_view> split_cmap_tokens(std::string_view text) {
  std::vector<std::string_view> tokens;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto ch = oxv::text::char_at(text, pos);
    if (oxv::text::is_white_space(ch.c)) {
      pos += ch.len;
      continue;
    }
    const std::size_t begin = pos;
    while (pos < text.size()) {
      ch = oxv::text::char_at(text, pos);
      if (oxv::text::is_white_space(ch.c)) break;
      pos += ch.len;
    }
    tokens.push_back(text.substr(begin, pos - begin));
  }
  return tokens;
}

// The sections between each `begin` keyword and the next `end` keyword (or the next `begin`).
std::vector<std::string_view> cmap_sections(std::string_view text, std::string_view begin, std::string_view end) {
  std::vector<std::string_view> out;
  std::size_t at = text.find(begin);
  while (at != std::string_view::npos) {
    const std::size_t start = at + begin.size();
    const std::size_t next = text.find(begin, start);
    std::string_view piece = text.substr(start, next == std::string_view::npos ? std::string_view::npos : next - start);
    const std::size_t cut = piece.find(end);
    if (cut != std::string_view::npos) piece = piece.substr(0, cut);
    out.push_back(piece);
    at = next;
  }
  return out;
}

void insert_cmap_entry(PdfUnicodeMap& map, std::string key, std::string value) {
  auto found = map.find(key);
  if (found != map.end()) {
    found->second = std::move(value);
  } else if (map.size() < kPdfUnicodeMapLimit) {
    map.emplace(std::move(key), std::move(value));
  }
}

bool pdf_octal_digit(char32_t c) { return c >= U'0' && c <= U'7'; }

// The characters of a literal string's body with its escapes resolved.
std::string pdf_decode_literal(std::u32string_view body) {
  std::string out;
  for (std::size_t i = 0; i < body.size(); ++i) {
    const char32_t c = body[i];
    if (c != U'\\') {
      oxv::text::append_utf8(out, c);
      continue;
    }
    if (++i >= body.size()) break;  // a backslash at the very end
    const char32_t e = body[i];
    switch (e) {
      case U'b': out += '\b'; break;
      case U'f': out += '\f'; break;
      case U'n': out += '\n'; break;
      case U'r': out += '\r'; break;
      case U't': out += '\t'; break;
      default:
        if (pdf_octal_digit(e)) {
          uint32_t value = 0;
          std::size_t digits = 0;
          while (digits < 3 && i < body.size() && pdf_octal_digit(body[i])) {
            value = value * 8 + static_cast<uint32_t>(body[i] - U'0');
            ++i;
            ++digits;
          }
          --i;
          if (value <= 0xFF) oxv::text::append_utf8(out, static_cast<char32_t>(value));
        } else {
          oxv::text::append_utf8(out, e);
        }
    }
  }
  return out;
}

bool is_pdf_space(char32_t c) { return oxv::text::is_white_space(c); }

// The separator after a shown string, by the text that follows it: 0 when the string is not shown.
char pdf_separator_for(std::u32string_view following) {
  std::size_t i = 0;
  while (i < following.size() && is_pdf_space(following[i])) ++i;
  if (i == following.size()) return 0;
  const char32_t first = following[i];
  if (first == U'(' || first == U'<' || first == U'[' || first == U']' || (first >= U'0' && first <= U'9') ||
      first == U'-' || first == U'.') {
    return ' ';
  }
  // Only the first three characters matter: the operators are at most two characters long, so a long
  // token is never read whole (reading it could take the rest of the stream for every string).
  std::size_t end = i;
  while (end < following.size() && end - i < 3 && !is_pdf_space(following[end])) ++end;
  const std::u32string_view token = following.substr(i, end - i);
  if (end - i >= 3) return 0;
  if (token == U"TJ") return ' ';
  if (token == U"Tj" || token == U"'" || token == U"\"") return '\n';
  return 0;
}

void pdf_append_with_separator(std::string& output, std::string_view shown, char separator) {
  if (separator == 0) return;
  if (!output.empty()) output += separator;
  output += shown;
}

std::string pdf_map_hex_string(std::string_view digits, const PdfUnicodeMap& map) {
  const auto bytes = pdf_hex_bytes(digits);
  if (!bytes) return {};
  if (auto whole = map.find(*bytes); whole != map.end()) return whole->second;
  if (bytes->size() % 2 == 0 && !bytes->empty()) {
    std::string text;
    bool all = true;
    for (std::size_t i = 0; i < bytes->size(); i += 2) {
      auto found = map.find(bytes->substr(i, 2));
      if (found == map.end()) {
        all = false;
        break;
      }
      text += found->second;
    }
    if (all) return text;
  }
  // Fonts with one-byte codes (as office suites write them) show several codes in one string: mapped one
  // by one they give the text, where reading their bytes as UTF-8 would give control characters.
  if (!bytes->empty()) {
    std::string text;
    bool all = true;
    for (char b : *bytes) {
      auto found = map.find(std::string(1, b));
      if (found == map.end()) {
        all = false;
        break;
      }
      text += found->second;
    }
    if (all) return text;
  }
  return oxv::text::to_valid_utf8(*bytes);
}

}  // namespace

std::optional<std::string> pdf_hex_bytes(std::string_view text) {
  std::string_view t = oxv::text::trim(text);
  while (t.starts_with('<')) t.remove_prefix(1);
  while (t.ends_with('>')) t.remove_suffix(1);
  if (t.empty() || t.size() % 2 != 0) return std::nullopt;
  std::string bytes;
  bytes.reserve(t.size() / 2);
  for (std::size_t i = 0; i < t.size(); i += 2) {
    const int hi = oxv::text::hex_digit_value(t[i]);
    const int lo = oxv::text::hex_digit_value(t[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    bytes += static_cast<char>(hi * 16 + lo);
  }
  return bytes;
}

std::string utf16be_to_string(std::string_view bytes) {
  std::string out;
  const std::size_t units = bytes.size() / 2;
  auto unit = [&](std::size_t i) {
    return static_cast<uint32_t>((static_cast<unsigned char>(bytes[2 * i]) << 8) |
                                 static_cast<unsigned char>(bytes[2 * i + 1]));
  };
  for (std::size_t i = 0; i < units; ++i) {
    const uint32_t u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units) {
      const uint32_t low = unit(i + 1);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        oxv::text::append_utf8(out, static_cast<char32_t>(0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00)));
        ++i;
        continue;
      }
    }
    if (u >= 0xD800 && u <= 0xDFFF) continue;
    oxv::text::append_utf8(out, static_cast<char32_t>(u));
  }
  return out;
}

uint32_t bytes_to_code(std::string_view bytes) {
  uint32_t code = 0;
  for (char b : bytes) code = (code << 8) + static_cast<unsigned char>(b);
  return code;
}

std::string code_to_bytes(uint32_t code, std::size_t count) {
  std::string bytes(count, '\0');
  for (std::size_t i = 0; i < count; ++i) {
    bytes[count - 1 - i] = static_cast<char>((code >> ((8 * i) % 32)) & 0xFF);
  }
  return bytes;
}

PdfUnicodeMap parse_to_unicode_cmap(const std::vector<std::string>& cmap_texts) {
  PdfUnicodeMap map;
  for (const std::string& text : cmap_texts) {
    for (std::string_view section : cmap_sections(text, "beginbfchar", "endbfchar")) {
      const auto tokens = split_cmap_tokens(section);
      for (std::size_t i = 0; i + 1 < tokens.size(); i += 2) {
        auto code = pdf_hex_bytes(tokens[i]);
        auto destination = pdf_hex_bytes(tokens[i + 1]);
        if (code && destination) insert_cmap_entry(map, std::move(*code), utf16be_to_string(*destination));
      }
    }
    for (std::string_view section : cmap_sections(text, "beginbfrange", "endbfrange")) {
      const auto tokens = split_cmap_tokens(section);
      for (std::size_t i = 0; i + 2 < tokens.size(); i += 3) {
        const auto low = pdf_hex_bytes(tokens[i]);
        const auto high = pdf_hex_bytes(tokens[i + 1]);
        const auto destination = pdf_hex_bytes(tokens[i + 2]);
        if (!low || !high || !destination) continue;
        const uint32_t l = bytes_to_code(*low);
        const uint32_t h = bytes_to_code(*high);
        const uint32_t d = bytes_to_code(*destination);
        if (l > h || uint64_t{h} - l + 1 > kPdfCmapRangeLimit) continue;
        for (uint64_t c = l; c <= h; ++c) {
          const uint32_t k = static_cast<uint32_t>(c - l);
          insert_cmap_entry(map, code_to_bytes(static_cast<uint32_t>(c), low->size()),
                       utf16be_to_string(code_to_bytes(d + k, destination->size())));
        }
      }
    }
  }
  return map;
}

void append_shown_text(std::string& output, std::string_view shown, std::string_view following) {
  // Only a few leading characters decide; decode no more than the white space and a short token.
  std::string_view head = oxv::text::trim_start(following);
  head = oxv::text::first_chars(head, 3);
  pdf_append_with_separator(output, shown, pdf_separator_for(oxv::text::to_chars32(head)));
}

std::string decode_pdf_text_strings(std::string_view stream, const PdfUnicodeMap& map) {
  const std::u32string text = oxv::text::to_chars32(stream);
  const std::u32string_view view(text);
  std::string output;
  std::size_t pos = 0;
  // The next "(" and "<" are remembered and only sought again once passed, so the stream is read once
  // however many strings it holds.
  std::size_t next_paren = view.find(U'(');
  std::size_t next_angle = view.find(U'<');
  for (;;) {
    if (next_paren != std::u32string_view::npos && next_paren < pos) next_paren = view.find(U'(', pos);
    if (next_angle != std::u32string_view::npos && next_angle < pos) next_angle = view.find(U'<', pos);
    const std::size_t at = std::min(next_paren, next_angle);
    if (at == std::u32string_view::npos) break;
    if (at == next_paren) {
      std::size_t depth = 0;
      std::size_t i = at + 1;
      bool closed = false;
      for (; i < view.size(); ++i) {
        const char32_t c = view[i];
        if (c == U'\\') {
          ++i;
        } else if (c == U'(') {
          ++depth;
        } else if (c == U')') {
          if (depth == 0) {
            closed = true;
            break;
          }
          --depth;
        }
      }
      if (!closed) break;
      const std::string shown = pdf_decode_literal(view.substr(at + 1, i - at - 1));
      pos = i + 1;
      pdf_append_with_separator(output, shown, pdf_separator_for(view.substr(pos)));
    } else {
      const std::size_t close = view.find(U'>', at + 1);
      if (close == std::u32string_view::npos) break;
      std::string digits;
      for (std::size_t i = at + 1; i < close; ++i) oxv::text::append_utf8(digits, view[i]);
      const std::string shown = pdf_map_hex_string(digits, map);
      pos = close + 1;
      pdf_append_with_separator(output, shown, pdf_separator_for(view.substr(pos)));
    }
  }
  return output;
}

std::string extract_pdf_text(std::string_view file) {
  const PdfStreams streams = scan_pdf_streams(file);
  const PdfUnicodeMap map = parse_to_unicode_cmap(streams.cmap_texts);
  std::string text;
  bool first = true;
  for (const std::string& stream : streams.content_streams) {
    std::string shown = decode_pdf_text_strings(stream, map);
    if (oxv::text::trim(shown).empty()) continue;
    if (!first) text += '\n';
    text += shown;
    first = false;
  }
  return text;
}

}  // namespace agent::tools::document
