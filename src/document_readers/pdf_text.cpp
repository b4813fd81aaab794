#include "document_readers/pdf_text.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <memory>

#include "agent_records/cancel.h"
#include "common/text.h"
#include "document_readers/pdf_fonts.h"
#include "document_readers/pdf_objects.h"

namespace document_readers {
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

// A string's bytes through the one map of the whole file: the whole string, then two-byte codes, then
// one-byte codes; none when no reading finds every code.
std::optional<std::string> pdf_map_all_codes(const std::string& text_bytes, const PdfUnicodeMap& map) {
  if (text_bytes.empty()) return std::string();
  const std::string* bytes = &text_bytes;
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
  return std::nullopt;
}

// pdf_map_all_codes, failing that the bytes as UTF-8.
std::string pdf_map_legacy_bytes(const std::string& text_bytes, const PdfUnicodeMap& map) {
  if (auto mapped = pdf_map_all_codes(text_bytes, map)) return std::move(*mapped);
  return oxv::text::to_valid_utf8(text_bytes);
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
        // <FFFF> is how CMaps write "no character": the code keeps the reading its font gives it.
        if (code && destination && *destination != "\xFF\xFF") {
          insert_cmap_entry(map, std::move(*code), utf16be_to_string(*destination));
        }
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

// The content-stream reader. Named rather than anonymous: the page reader declared in the header keeps
// its fonts and text between pages.
namespace pdf_content {

// A gap between two shown strings on one line becomes a space when it is wider than this share of the
// font size. Kerning and tracking move glyphs by well under a tenth of an em, while the narrowest word
// space a typesetter makes (a justified line squeezed to its limit) is still about a fifth of an em, so
// a tenth of an em is where word spaces begin (a narrow space of a justified line, a word placed by a
// TJ offset of -100 or more); TJ offsets and Td/Tm moves pass through the same test.
constexpr double kPdfWordGapEm = 0.1;
// Gaps from this share of the font size up to kPdfWordGapEm join their words in the text, where other
// readers (PDFium among them) may part them: the text is also given with those gaps as spaces.
constexpr double kPdfNearGapEm = 0.08;
// A move of the baseline by more than this share of the font size starts a new line; superscripts and
// subscripts move it by less.
constexpr double kPdfLineShiftEm = 0.5;
// A line ending in a hyphen joins the word it splits with the start of the next line when that line
// lies below it by at most this share of the font size (further down it starts another paragraph).
constexpr double kPdfHyphenJoinEm = 3.5;
// A string that starts this far behind where the last one ended, on the same baseline, is separate text.
constexpr double kPdfBackEm = 1.0;
// Without font widths, a glyph is taken as half an em wide.
constexpr double kPdfGuessedWidth = 500;
// Form XObjects drawn inside forms: deeper nesting than real files use is cut off.
constexpr int kPdfFormDepth = 8;
// Operands kept before an operator; text operators take at most three.
constexpr std::size_t kPdfOperandsKept = 16;
// Operators read between two looks at the cancel token.
constexpr std::size_t kPdfCancelPollOperators = 4096;

// The glyphs of one font: how its string bytes split into codes, what text and width each code has.
struct PdfFont {
  PdfUnicodeMap map;
  std::size_t code_bytes = 1;
  bool legacy = false;  // the one merged map of a file whose fonts could not be told apart
  // With the merged map: literal strings go through it too when it holds every code of the string (office
  // suites write one-byte codes as literal strings when the byte is printable or escapable).
  bool literal_codes_mapped = false;
  bool has_widths = false;
  std::unordered_map<uint32_t, double> widths;  // thousandths of an em
  double default_width = kPdfGuessedWidth;
  // A simple font's codes read through its /Encoding (base encoding and /Differences), used where its
  // ToUnicode map has no entry; empty when the font names no encoding. An empty text is a code without
  // a known character.
  std::vector<std::string> encoding;
  // The gap, in shares of the font size, that parts two words in this font's text.
  double word_gap_em = kPdfWordGapEm;
  // A composite font whose codes are UTF-16 (a predefined Unicode CMap).
  bool utf16_codes = false;
};

struct PdfShown {
  std::string text;
  double width = 0;         // thousandths of an em, summed over the codes
  std::size_t codes = 0;
  std::size_t spaces = 0;   // one-byte codes 32, which word spacing widens
};

// The characters of codes 0x80 to 0x9F in WinAnsiEncoding (0 where it has none); above them it is
// ISO 8859-1.
constexpr char32_t kPdfWinAnsiHigh[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

char32_t pdft_win_ansi(unsigned char code) {
  if (code >= 0x80 && code < 0xA0) return kPdfWinAnsiHigh[code - 0x80];
  return code;
}

// Bytes of a string with no map entry: UTF-8 when they are valid UTF-8, else one character per byte
// (as WinAnsiEncoding, the encoding of most simple fonts).
std::string pdft_plain_bytes(std::string_view bytes) {
  if (oxv::text::is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  for (char b : bytes) {
    const char32_t c = pdft_win_ansi(static_cast<unsigned char>(b));
    if (c != 0 || b == 0) oxv::text::append_utf8(out, c);
  }
  return out;
}

PdfShown pdft_decode_string(const PdfFont& font, const PdfValue& string) {
  PdfShown shown;
  const std::string& bytes = string.text;
  if (font.legacy) {
    // Only hexadecimal strings go through the merged map: its codes of unknown fonts may mean anything
    // in a literal string.
    if (string.number == 1) {
      shown.text = pdf_map_legacy_bytes(bytes, font.map);
    } else if (auto mapped = font.literal_codes_mapped ? pdf_map_all_codes(bytes, font.map) : std::nullopt) {
      shown.text = std::move(*mapped);
    } else {
      shown.text = pdft_plain_bytes(bytes);
    }
    shown.codes = oxv::text::char_count(shown.text);
    shown.width = static_cast<double>(shown.codes) * kPdfGuessedWidth;
    for (char c : shown.text) shown.spaces += c == ' ';
    return shown;
  }
  if (font.utf16_codes && font.map.empty()) {
    // Codes of a Unicode CMap: the string is its text (surrogate pairs included); the glyphs' ids, which
    // /W gives widths by, are not known without the CMap's own table.
    shown.text = utf16be_to_string(bytes);
    shown.codes = bytes.size() / 2;
    shown.width = static_cast<double>(shown.codes) * font.default_width;
    return shown;
  }
  const std::size_t step = std::max<std::size_t>(font.code_bytes, 1);
  const bool encoded = step == 1 && font.encoding.size() == 256;
  bool unmapped_plain = font.map.empty() && step == 1 && !encoded;
  if (unmapped_plain) shown.text = pdft_plain_bytes(bytes);
  if (unmapped_plain && font.widths.empty()) {
    // A standard font without widths or map (most text of generated files): every code is one glyph of
    // the default width, with no per-code look-ups.
    shown.codes = bytes.size();
    shown.spaces = static_cast<std::size_t>(std::count(bytes.begin(), bytes.end(), ' '));
    shown.width = static_cast<double>(shown.codes) * font.default_width;
    return shown;
  }
  for (std::size_t i = 0; i + step <= bytes.size(); i += step) {
    const std::string_view code_bytes = std::string_view(bytes).substr(i, step);
    const uint32_t code = bytes_to_code(code_bytes);
    ++shown.codes;
    if (step == 1 && code == 32) ++shown.spaces;
    const auto width = font.widths.find(code);
    shown.width += width != font.widths.end() ? width->second : font.default_width;
    if (unmapped_plain) continue;
    if (auto found = font.map.find(std::string(code_bytes)); found != font.map.end()) {
      shown.text += found->second;
    } else if (encoded) {
      shown.text += font.encoding[code];
    } else if (step == 1 && code >= 0x20 && code < 0x7F) {
      shown.text += static_cast<char>(code);
    }
  }
  return shown;
}

double pdft_number(const PdfValue* value, double fallback) {
  return value && value->is(PdfValue::Kind::number) ? value->number : fallback;
}

// Line-end hyphens remembered per page for hyphen_form; past this many the rest are joined or kept
// without a record.
constexpr std::size_t kPdfHyphenBreaksKept = 65'536;

// Whether a character may stand in the text: noncharacters (U+FDD0 to U+FDEF, and the last two of every
// plane) and surrogates never do, whatever a CMap or a string's bytes hold.
bool pdft_text_char(char32_t c) {
  if (c >= 0xD800 && c <= 0xDFFF) return false;
  if (c >= 0xFDD0 && c <= 0xFDEF) return false;
  return (c & 0xFFFE) != 0xFFFE;
}

// Appends shown text, leaving out the characters pdft_text_char refuses.
void pdft_append_text(std::string& out, std::string_view text) {
  // Every refused character is encoded with a lead byte of 0xED or above.
  const bool plain = std::none_of(text.begin(), text.end(), [](char b) { return static_cast<unsigned char>(b) >= 0xED; });
  if (plain) {
    out += text;
    return;
  }
  for (std::size_t i = 0; i < text.size();) {
    const oxv::text::CharAt ch = oxv::text::char_at(text, i);
    if (ch.c == 0xFFFD) {
      out += "\xEF\xBF\xBD";  // bytes that are not UTF-8 (an encoded surrogate among them) as one U+FFFD
    } else if (pdft_text_char(ch.c)) {
      out.append(text, i, ch.len);
    }
    i += ch.len;
  }
}

// The text that one page (or the streams of a file without pages) shows, laid out by position.
class PdfTextSink {
 public:
  struct Point {
    double x = 0, y = 0;
  };

  PdfTextSink() = default;
  explicit PdfTextSink(std::string&& buffer) : text_(std::move(buffer)) { text_.clear(); }

  void show(std::string_view text, Point start, Point end, Point direction, double size,
            double word_gap_em = kPdfWordGapEm) {
    if (size <= 0) size = 1;
    if (has_last_) {
      const double dx = start.x - last_end_.x;
      const double dy = start.y - last_end_.y;
      const double along = dx * direction.x + dy * direction.y;
      const double across = dy * direction.x - dx * direction.y;
      const bool turned = direction.x * last_direction_.x + direction.y * last_direction_.y < 0.99;
      const double em = std::max(size, last_size_);
      if (line_break_ || turned || std::abs(across) > kPdfLineShiftEm * em) {
        new_line(!turned && across < 0 && -across <= kPdfHyphenJoinEm * em);
      } else if ((along > word_gap_em * em || along < -kPdfBackEm * em) &&
                 (text.empty() || (text.front() != ' ' && text.front() != '\n'))) {
        space();
      } else if (along >= kPdfNearGapEm * word_gap_em / kPdfWordGapEm * em && !text.empty() &&
                 text.front() != ' ' && !text_.empty() && text_.back() != ' ' && near_gaps_.size() < kPdfHyphenBreaksKept) {
        near_gaps_.push_back(text_.size());
      }
    } else if (line_break_) {
      new_line(false);
    }
    line_break_ = false;
    pdft_append_text(text_, text);
    has_last_ = true;
    last_end_ = end;
    last_direction_ = direction;
    last_size_ = size;
  }

  // T*, ' and ": the next string starts a line whatever its position says.
  void break_line() { line_break_ = true; }

  // Empty again for the next page; the text keeps its memory.
  void clear() { *this = PdfTextSink(std::move(text_)); }

  const std::string& text() const { return text_; }

  // The text with a space at every gap just narrower than a word space; none when it has none.
  std::optional<std::string> near_gap_form() const {
    if (near_gaps_.empty()) return std::nullopt;
    std::string out;
    out.reserve(text_.size() + near_gaps_.size());
    std::size_t from = 0;
    for (const std::size_t at : near_gaps_) {
      if (at < from || at > text_.size()) continue;
      out.append(text_, from, at - from);
      out += ' ';
      from = at;
    }
    out.append(text_, from);
    return out;
  }

  // The text with every line-end hyphen written as `form` says; none when the text has none.
  std::optional<std::string> hyphen_form(PdfPageTextReader::HyphenForm form) const {
    using Form = PdfPageTextReader::HyphenForm;
    if (hyphens_.empty()) return std::nullopt;
    std::string out;
    out.reserve(text_.size() + 4 * hyphens_.size());
    std::size_t from = 0;
    for (const HyphenBreak& h : hyphens_) {
      out.append(text_, from, h.at - from);
      from = h.joined ? h.at : h.at + h.hyphen.size() + 1;  // past the hyphen and its line feed
      // A hyphen that ends a paragraph, a column or a page joins no word: even the joined form keeps it.
      if (form != Form::joined || !h.joined) out += h.hyphen;
      if (form == Form::split) out += '\n';
    }
    out.append(text_, from);
    return out;
  }

 private:
  // A line that ends in a hyphen: where it stands (joined: where it was taken out), and whether the
  // word was joined.
  struct HyphenBreak {
    std::size_t at = 0;
    std::string hyphen;
    bool joined = false;
  };

  void space() {
    if (!text_.empty() && text_.back() != ' ' && text_.back() != '\n') text_ += ' ';
  }
  // Ends the line. A line ending in a hyphen-minus or a soft hyphen, followed by a line of the same
  // paragraph (`continued`), is a word split by the typesetter: the hyphen goes and the word is joined
  // without a break, as pdftotext joins it. Other hyphens (U+2010, U+2011) are written as they are.
  void new_line(bool continued) {
    while (!text_.empty() && text_.back() == ' ') text_.pop_back();
    if (text_.empty() || text_.back() == '\n') return;
    std::size_t hyphen = 0;
    if (text_.back() == '-') {
      hyphen = 1;
    } else if (text_.ends_with("\xC2\xAD")) {
      hyphen = 2;
    }
    if (hyphen != 0 && hyphens_.size() < kPdfHyphenBreaksKept) {
      HyphenBreak h{.at = text_.size() - hyphen, .hyphen = text_.substr(text_.size() - hyphen), .joined = continued};
      hyphens_.push_back(std::move(h));
      if (continued) {
        text_.resize(text_.size() - hyphen);
        return;
      }
    }
    text_ += '\n';
  }

  std::string text_;
  std::vector<HyphenBreak> hyphens_;
  std::vector<std::size_t> near_gaps_;  // offsets in the text of gaps near a word space
  bool has_last_ = false;
  bool line_break_ = false;
  Point last_end_;
  Point last_direction_{1, 0};
  double last_size_ = 1;
};

// The bytes of an unfiltered inline image's data from its dictionary's entries (keys and values in
// turn); none when a filter packs it or its size is not told.
std::optional<std::size_t> pdft_inline_image_bytes(const std::vector<PdfValue>& entries) {
  double width = -1, height = -1, bits = 8, components = 1;
  bool mask = false;
  for (std::size_t i = 0; i + 1 < entries.size(); i += 2) {
    if (!entries[i].is(PdfValue::Kind::name)) return std::nullopt;
    const std::string& key = entries[i].text;
    const PdfValue& value = entries[i + 1];
    if (key == "F" || key == "Filter") return std::nullopt;
    if (key == "W" || key == "Width") width = value.is(PdfValue::Kind::number) ? value.number : -1;
    if (key == "H" || key == "Height") height = value.is(PdfValue::Kind::number) ? value.number : -1;
    if (key == "BPC" || key == "BitsPerComponent") bits = value.is(PdfValue::Kind::number) ? value.number : -1;
    if (key == "IM" || key == "ImageMask") mask = value.is(PdfValue::Kind::boolean) && value.number != 0;
    if (key == "CS" || key == "ColorSpace") {
      if (!value.is(PdfValue::Kind::name)) return std::nullopt;
      const std::string& space = value.text;
      if (space == "RGB" || space == "DeviceRGB" || space == "CalRGB") {
        components = 3;
      } else if (space == "CMYK" || space == "DeviceCMYK") {
        components = 4;
      } else if (space != "G" && space != "DeviceGray" && space != "I" && space != "Indexed" && space != "CalGray") {
        return std::nullopt;
      }
    }
  }
  if (mask) bits = 1, components = 1;
  if (width <= 0 || height <= 0 || bits <= 0 || width > 1e6 || height > 1e6) return std::nullopt;
  const double row = std::ceil(width * components * bits / 8);
  return static_cast<std::size_t>(row * height);
}

// Moves the lexer past an inline image's data and its "EI". Where the dictionary tells the data's
// size, that many bytes are skipped first: the data may hold "EI" between spaces by chance.
void pdft_skip_inline_image(PdfLexer& lexer, std::string_view stream, const std::vector<PdfValue>& entries) {
  if (const auto size = pdft_inline_image_bytes(entries)) {
    // One white-space byte follows "ID".
    const std::size_t start = lexer.position() + 1;
    if (start + *size <= stream.size()) {
      std::size_t at = start + *size;
      while (at < stream.size() && (stream[at] == ' ' || stream[at] == '\n' || stream[at] == '\r' || stream[at] == '\t')) ++at;
      if (stream.substr(at, 2) == "EI") {
        lexer.seek(at + 2);
        return;
      }
    }
  }
  lexer.skip_inline_image();
}

std::string pdft_text_string(std::string_view bytes);

// Reads content streams: the text state and text positioning operators, the four show operators, form
// XObjects (read with their own resources) and whether images are drawn.
class PdfContentReader {
 public:
  struct Matrix {
    double a = 1, b = 0, c = 0, d = 1, e = 0, f = 0;
    // this × other: the transformation of `this` applied first.
    Matrix then(const Matrix& o) const {
      return {a * o.a + b * o.c, a * o.b + b * o.d, c * o.a + d * o.c, c * o.b + d * o.d,
              e * o.a + f * o.c + o.e, e * o.b + f * o.d + o.f};
    }
  };

  // `table` is null when the streams are read without the file's objects (one map for every font).
  PdfContentReader(PdfObjectTable* table, const PdfFont* legacy_font, PdfTextSink& sink)
      : table_(table), legacy_font_(legacy_font), sink_(sink) {}

  void read(std::string_view stream, const PdfValue* resources, int depth = 0) {
    PdfLexer lexer(stream);
    std::vector<PdfValue> operands;
    for (;;) {
      auto token = lexer.next();
      if (token.kind == PdfLexer::Token::Kind::end) break;
      if (token.kind == PdfLexer::Token::Kind::keyword) {
        // One stream may inflate to tens of mebibytes of operators: a cancelled run stops inside it.
        if (++operators_ % kPdfCancelPollOperators == 0 && ((cancel && cancel->is_cancelled()) || (stop && stop()))) {
          return;
        }
        const std::string op = std::move(token.text);
        if (op == "BI") {
          has_images_ = true;
          // The image dictionary runs to "ID"; its data is binary.
          std::vector<PdfValue> entries;
          for (auto t = lexer.next(); t.kind != PdfLexer::Token::Kind::end; t = lexer.next()) {
            if (t.kind == PdfLexer::Token::Kind::keyword && t.text == "ID") break;
            if (auto entry = parse_pdf_value(lexer, std::move(t)); entry && entries.size() < 64) {
              entries.push_back(std::move(*entry));
            }
          }
          pdft_skip_inline_image(lexer, stream, entries);
        } else {
          apply(op, operands, resources, depth);
        }
        operands.clear();
        continue;
      }
      auto value = parse_pdf_value(lexer, std::move(token));
      if (!value) continue;
      if (operands.size() >= kPdfOperandsKept) operands.erase(operands.begin());
      operands.push_back(std::move(*value));
    }
  }

  // Draws a form XObject (an annotation's appearance) with `placement` taking its space to the page's,
  // as if "Do" drew it there.
  void draw_form(uint32_t number, const PdfValue* resources, const Matrix& placement) {
    const Matrix placed = placed_;
    placed_ = placement;
    draw_form_object(number, resources, 0);
    placed_ = placed;
  }

  // Shows a text of an annotation without an appearance (a field's value), starting at `at` in the
  // font size `size`, as a line of its own unless it continues the one before.
  void show_value(const std::string& value, const Matrix& at, double size) {
    const double width = static_cast<double>(oxv::text::char_count(value)) * kPdfGuessedWidth / 1000 * size;
    sink_.show(value, {at.e, at.f}, {at.e + width, at.f}, {1, 0}, size);
    for (const char c : value) {
      if (!std::isspace(static_cast<unsigned char>(c))) {
        ++shown_characters_;
        break;
      }
    }
  }

  bool has_images() const { return has_images_; }
  std::size_t shown_characters() const { return shown_characters_; }

 private:
  struct TextState {
    const PdfFont* font = nullptr;
    double size = 1, char_spacing = 0, word_spacing = 0, scale = 1, leading = 0, rise = 0;
  };

 private:
  static double num(const std::vector<PdfValue>& operands, std::size_t from_end) {
    if (operands.size() < from_end) return 0;
    const PdfValue& v = operands[operands.size() - from_end];
    return v.is(PdfValue::Kind::number) ? v.number : 0;
  }

  void move_line(double tx, double ty) {
    line_ = Matrix{1, 0, 0, 1, tx, ty}.then(line_);
    text_ = line_;
  }

  void apply(const std::string& op, const std::vector<PdfValue>& operands, const PdfValue* resources, int depth) {
    // Paths, colours and the other operators that carry no text are passed over without comparing names.
    const bool text_or_state = op.size() == 1 ? (op[0] == 'q' || op[0] == 'Q' || op[0] == '\'' || op[0] == '"')
                                               : op.size() == 2 ? (op[0] == 'T' || op == "BT" || op == "Do")
                                                                : op == "BDC" || op == "BMC" || op == "EMC";
    if (!text_or_state) return;
    if (op.size() == 3) {
      marked(op, operands, resources);
      return;
    }
    if (op == "BT") {
      text_ = line_ = Matrix{};
    } else if (op == "Tf" && operands.size() >= 2) {
      const PdfValue& name = operands[operands.size() - 2];
      if (name.is(PdfValue::Kind::name)) state_.font = font(resources, name.text);
      state_.size = num(operands, 1);
    } else if (op == "Tc") {
      state_.char_spacing = num(operands, 1);
    } else if (op == "Tw") {
      state_.word_spacing = num(operands, 1);
    } else if (op == "Tz") {
      state_.scale = num(operands, 1) / 100;
    } else if (op == "TL") {
      state_.leading = num(operands, 1);
    } else if (op == "Ts") {
      state_.rise = num(operands, 1);
    } else if (op == "Td" || op == "TD") {
      if (op == "TD") state_.leading = -num(operands, 1);
      move_line(num(operands, 2), num(operands, 1));
    } else if (op == "Tm" && operands.size() >= 6) {
      text_ = line_ = Matrix{num(operands, 6), num(operands, 5), num(operands, 4),
                             num(operands, 3), num(operands, 2), num(operands, 1)};
    } else if (op == "T*") {
      move_line(0, -state_.leading);
      sink_.break_line();
    } else if (op == "Tj" && !operands.empty()) {
      show(operands.back());
    } else if ((op == "'" || op == "\"") && !operands.empty()) {
      if (op == "\"" && operands.size() >= 3) {
        state_.word_spacing = num(operands, 3);
        state_.char_spacing = num(operands, 2);
      }
      move_line(0, -state_.leading);
      sink_.break_line();
      show(operands.back());
    } else if (op == "TJ" && !operands.empty() && operands.back().is(PdfValue::Kind::array)) {
      for (const PdfValue& item : operands.back().items) {
        if (item.is(PdfValue::Kind::number)) {
          advance(-item.number / 1000 * state_.size * state_.scale);
        } else {
          show(item);
        }
      }
    } else if (op == "q") {
      if (saved_.size() < 64) saved_.push_back(state_);
    } else if (op == "Q") {
      if (!saved_.empty()) {
        state_ = saved_.back();
        saved_.pop_back();
      }
    } else if (op == "Do" && !operands.empty() && operands.back().is(PdfValue::Kind::name)) {
      draw_object(resources, operands.back().text, depth);
    }
  }

  void advance(double tx) { text_ = Matrix{1, 0, 0, 1, tx, 0}.then(text_); }

  // Marked content: a sequence whose properties hold /ActualText shows that text (where its first
  // string stands) in place of the strings inside it, as readers of tagged files show it.
  void marked(const std::string& op, const std::vector<PdfValue>& operands, const PdfValue* resources) {
    if (op == "EMC") {
      if (marked_depth_ == actual_depth_) actual_depth_ = -1;
      if (marked_depth_ > 0) --marked_depth_;
      return;
    }
    ++marked_depth_;
    if (op != "BDC" || actual_depth_ >= 0 || operands.empty()) return;
    const PdfValue* properties = &operands.back();
    if (properties->is(PdfValue::Kind::name)) {
      properties = table_ ? table_->resolve(resource(resources, "Properties", properties->text)) : nullptr;
    }
    if (!properties || !properties->is(PdfValue::Kind::dictionary)) return;
    const PdfValue* actual = table_ ? table_->resolve(properties->find("ActualText")) : properties->find("ActualText");
    if (!actual || !actual->is(PdfValue::Kind::string)) return;
    actual_depth_ = marked_depth_;
    actual_text_ = pdft_text_string(actual->text);
    actual_pending_ = true;
  }

  void show(const PdfValue& string) {
    if (!string.is(PdfValue::Kind::string)) return;
    const PdfFont* font = state_.font ? state_.font : legacy_font_;
    if (!font) font = &unknown_font_;
    PdfShown shown = pdft_decode_string(*font, string);
    if (actual_depth_ >= 0) {
      shown.text = actual_pending_ ? std::move(actual_text_) : std::string();
      actual_pending_ = false;
    }
    const Matrix start = Matrix{1, 0, 0, 1, 0, state_.rise}.then(text_).then(placed_);
    const double tx = (shown.width / 1000 * state_.size + state_.char_spacing * static_cast<double>(shown.codes) +
                       state_.word_spacing * static_cast<double>(shown.spaces)) *
                      state_.scale;
    advance(tx);
    const Matrix end = Matrix{1, 0, 0, 1, 0, state_.rise}.then(text_).then(placed_);
    const double length = std::hypot(end.a, end.b);
    const PdfTextSink::Point direction =
        length > 0 ? PdfTextSink::Point{end.a / length, end.b / length} : PdfTextSink::Point{1, 0};
    const double size = std::abs(state_.size) * std::hypot(end.c, end.d);
    sink_.show(shown.text, {start.e, start.f}, {end.e, end.f}, direction, size, font->word_gap_em);
    for (const char c : shown.text) {
      if (!std::isspace(static_cast<unsigned char>(c))) {
        ++shown_characters_;
        break;
      }
    }
  }

  const PdfValue* resource(const PdfValue* resources, std::string_view kind, std::string_view name) {
    if (!table_ || !resources) return nullptr;
    const PdfValue* group = table_->resolve(resources->find(kind));
    if (!group) return nullptr;
    return group->find(name);
  }

  const PdfFont* font(const PdfValue* resources, const std::string& name);
  void draw_object(const PdfValue* resources, const std::string& name, int depth);
  void draw_form_object(uint32_t number, const PdfValue* resources, int depth);

  PdfObjectTable* table_;
  const PdfFont* legacy_font_;
  PdfTextSink& sink_;
  PdfFont unknown_font_{.map = {}, .code_bytes = 1, .legacy = true, .has_widths = false, .widths = {},
                        .default_width = kPdfGuessedWidth, .encoding = {}};
  TextState state_;
  std::vector<TextState> saved_;
  Matrix text_, line_;
  Matrix placed_;  // an annotation's appearance to the page; text positions are otherwise the text's own
  int marked_depth_ = 0;
  int actual_depth_ = -1;  // the marked-content depth whose /ActualText stands for its strings, or -1
  std::string actual_text_;
  bool actual_pending_ = false;  // not shown yet
  bool has_images_ = false;
  std::size_t shown_characters_ = 0;
  std::size_t operators_ = 0;

 public:
  // Fonts by object number, shared by every page of a file; inline font dictionaries by position.
  std::unordered_map<uint32_t, std::unique_ptr<PdfFont>>* fonts = nullptr;
  std::unordered_map<const PdfValue*, std::unique_ptr<PdfFont>>* inline_fonts = nullptr;
  std::unordered_map<uint32_t, std::optional<std::string>>* forms = nullptr;
  const agent_records::CancelToken* cancel = nullptr;
  std::function<bool()> stop;  // asked with the cancel token, when set
};

// Widths of a simple font (/FirstChar, /Widths) or of the descendant of a composite one (/W, /DW).
void pdft_read_widths(PdfObjectTable& table, const PdfValue& dictionary, PdfFont& font) {
  if (const PdfValue* widths = table.resolve(dictionary.find("Widths")); widths && widths->is(PdfValue::Kind::array)) {
    const double first = pdft_number(table.resolve(dictionary.find("FirstChar")), 0);
    for (std::size_t i = 0; i < widths->items.size(); ++i) {
      const PdfValue* w = table.resolve(&widths->items[i]);
      if (w && w->is(PdfValue::Kind::number) && first >= 0) font.widths[static_cast<uint32_t>(first) + i] = w->number;
    }
    font.has_widths = true;
    if (const PdfValue* descriptor = table.resolve(dictionary.find("FontDescriptor"))) {
      font.default_width = pdft_number(table.resolve(descriptor->find("MissingWidth")), 0);
    }
    return;
  }
  const PdfValue* descendants = table.resolve(dictionary.find("DescendantFonts"));
  if (!descendants || !descendants->is(PdfValue::Kind::array) || descendants->items.empty()) return;
  const PdfValue* cid = table.resolve(&descendants->items[0]);
  if (!cid || !cid->is(PdfValue::Kind::dictionary)) return;
  font.has_widths = true;
  font.default_width = pdft_number(table.resolve(cid->find("DW")), 1000);
  const PdfValue* w = table.resolve(cid->find("W"));
  if (!w || !w->is(PdfValue::Kind::array)) return;
  // Entries "c [w1 w2 …]" and "c_first c_last w"; a hostile range is not expanded past 65536 codes.
  const auto& items = w->items;
  for (std::size_t i = 0; i + 1 < items.size();) {
    if (!items[i].is(PdfValue::Kind::number)) break;
    const double first = items[i].number;
    if (items[i + 1].is(PdfValue::Kind::array)) {
      const auto& list = items[i + 1].items;
      for (std::size_t k = 0; k < list.size() && first >= 0; ++k) {
        if (list[k].is(PdfValue::Kind::number)) font.widths[static_cast<uint32_t>(first) + k] = list[k].number;
      }
      i += 2;
    } else if (i + 2 < items.size() && items[i + 1].is(PdfValue::Kind::number) && items[i + 2].is(PdfValue::Kind::number)) {
      const double last = items[i + 1].number;
      if (first >= 0 && last >= first && last - first < 65536) {
        for (double c = first; c <= last; ++c) font.widths[static_cast<uint32_t>(c)] = items[i + 2].number;
      }
      i += 3;
    } else {
      break;
    }
  }
}

// The glyph names of a base encoding by its name; StandardEncoding for any other name.
std::vector<std::string> pdft_base_encoding(std::string_view name) {
  const char* const* base = pdf_fonts::base_encoding(name);
  if (!base) base = pdf_fonts::kStandardEncoding;
  std::vector<std::string> out(256);
  for (std::size_t code = 0; code < 256; ++code) {
    if (base[code]) out[code] = base[code];
  }
  return out;
}

// The glyph names a simple font's codes stand for when its /Encoding names no base encoding: the
// encoding of its embedded Type 1 or CFF program, the built-in one of the standard Symbol and ZapfDingbats
// fonts, WinAnsiEncoding for TrueType fonts and StandardEncoding for the rest.
std::vector<std::string> pdft_font_base_encoding(PdfObjectTable& table, const PdfValue& dictionary) {
  const PdfValue* descriptor = table.resolve(dictionary.find("FontDescriptor"));
  const PdfValue* program = descriptor ? descriptor->find("FontFile") : nullptr;
  if (program && program->is(PdfValue::Kind::reference)) {
    if (auto data = table.stream(program->reference)) {
      if (auto names = pdf_fonts::type1_encoding(*data)) return std::move(*names);
    }
  }
  if (const PdfValue* cff = descriptor ? descriptor->find("FontFile3") : nullptr; cff && cff->is(PdfValue::Kind::reference)) {
    if (auto data = table.stream(cff->reference)) {
      if (auto names = pdf_fonts::cff_encoding(*data)) return std::move(*names);
    }
  }
  const bool embedded = descriptor && (program || descriptor->find("FontFile2") || descriptor->find("FontFile3"));
  const std::string_view subtype = dictionary.name_of("Subtype");
  if (subtype == "TrueType") return pdft_base_encoding("WinAnsiEncoding");
  if (const auto* standard = pdf_fonts::standard_font(dictionary.name_of("BaseFont")); standard && !embedded) {
    const std::string_view name = standard->name;
    const char* const* builtin = name == "Symbol"         ? pdf_fonts::kSymbolEncoding
                                 : name == "ZapfDingbats" ? pdf_fonts::kZapfDingbatsEncoding
                                                          : nullptr;
    if (builtin) {
      std::vector<std::string> out(256);
      for (std::size_t code = 0; code < 256; ++code) {
        if (builtin[code]) out[code] = builtin[code];
      }
      return out;
    }
  }
  return pdft_base_encoding("StandardEncoding");
}

// A simple font's code texts from its /Encoding (a base encoding's name, or a dictionary of a base
// encoding and /Differences: codes, each followed by the glyph names of it and the codes after it) over
// the font's own base encoding. A standard font without /Widths takes its glyphs' widths from the
// standard metrics.
void pdft_read_encoding(PdfObjectTable& table, const PdfValue& dictionary, PdfFont& font) {
  const PdfValue* encoding = table.resolve(dictionary.find("Encoding"));
  std::vector<std::string> names;
  if (encoding && encoding->is(PdfValue::Kind::name) && pdf_fonts::base_encoding(encoding->text)) {
    names = pdft_base_encoding(encoding->text);
  } else if (encoding && encoding->is(PdfValue::Kind::dictionary) &&
             pdf_fonts::base_encoding(encoding->name_of("BaseEncoding"))) {
    names = pdft_base_encoding(encoding->name_of("BaseEncoding"));
  } else {
    names = pdft_font_base_encoding(table, dictionary);
  }
  const PdfValue* differences =
      encoding && encoding->is(PdfValue::Kind::dictionary) ? table.resolve(encoding->find("Differences")) : nullptr;
  if (differences && differences->is(PdfValue::Kind::array)) {
    double code = -1;
    for (const PdfValue& item : differences->items) {
      if (item.is(PdfValue::Kind::number)) {
        code = item.number;
      } else if (item.is(PdfValue::Kind::name) && code >= 0 && code < 256) {
        names[static_cast<std::size_t>(code)] = item.text;
        code += 1;
      }
    }
  }
  font.encoding.assign(256, std::string());
  bool unknown_names = false;
  for (std::size_t code = 0; code < 256; ++code) {
    if (names[code].empty() || names[code] == ".notdef") continue;
    font.encoding[code] = pdf_fonts::expand_ligatures(pdf_fonts::glyph_text(names[code]));
    unknown_names = unknown_names || font.encoding[code].empty();
  }
  // Glyph names of the font's own making ("g33", "foo"): then every code without a character stands for
  // itself, as pdftotext reads it (control codes excepted).
  for (std::size_t code = 0x20; unknown_names && code < 256; ++code) {
    if (font.encoding[code].empty() && (code < 0x7F || code > 0x9F)) {
      oxv::text::append_utf8(font.encoding[code], static_cast<char32_t>(code));
    }
  }
  if (font.has_widths) return;
  const PdfValue* descriptor = table.resolve(dictionary.find("FontDescriptor"));
  if (descriptor && (descriptor->find("FontFile") || descriptor->find("FontFile2") || descriptor->find("FontFile3"))) return;
  const pdf_fonts::StandardFontMetrics* standard = pdf_fonts::standard_font(dictionary.name_of("BaseFont"));
  if (!standard) return;
  for (std::size_t code = 0; code < 256; ++code) {
    if (names[code].empty()) continue;
    if (const auto width = pdf_fonts::glyph_width(*standard, names[code])) font.widths[static_cast<uint32_t>(code)] = *width;
  }
}

// A composite font without ToUnicode map: codes of a predefined Unicode CMap are their own characters;
// Identity codes over an embedded TrueType program are glyph ids (through /CIDToGIDMap), read back to
// characters through the program's Unicode cmap.
void pdft_read_composite(PdfObjectTable& table, const PdfValue& dictionary, PdfFont& font) {
  const PdfValue* encoding = table.resolve(dictionary.find("Encoding"));
  const std::string_view cmap = encoding && encoding->is(PdfValue::Kind::name) ? std::string_view(encoding->text) : "";
  if (pdf_fonts::unicode_cmap(cmap)) {
    font.utf16_codes = true;
    return;
  }
  if (cmap != "Identity-H" && cmap != "Identity-V") return;
  const PdfValue* descendants = table.resolve(dictionary.find("DescendantFonts"));
  if (!descendants || !descendants->is(PdfValue::Kind::array) || descendants->items.empty()) return;
  const PdfValue* cid = table.resolve(&descendants->items[0]);
  const PdfValue* descriptor = cid ? table.resolve(cid->find("FontDescriptor")) : nullptr;
  const PdfValue* program = descriptor ? descriptor->find("FontFile2") : nullptr;
  if (!program || !program->is(PdfValue::Kind::reference)) return;
  const auto data = table.stream(program->reference);
  if (!data) return;
  const auto chars = pdf_fonts::truetype_glyph_chars(*data);
  if (chars.empty()) return;
  std::optional<std::string> gid_map;
  if (const PdfValue* map = cid->find("CIDToGIDMap"); map && map->is(PdfValue::Kind::reference)) {
    gid_map = table.stream(map->reference);
  }
  auto add = [&](uint32_t code, uint32_t gid) {
    const auto found = chars.find(gid);
    if (found == chars.end()) return;
    std::string text;
    oxv::text::append_utf8(text, found->second);
    font.map.emplace(code_to_bytes(code, 2), pdf_fonts::expand_ligatures(std::move(text)));
  };
  if (gid_map) {
    for (std::size_t code = 0; 2 * code + 1 < gid_map->size() && code < 0x10000; ++code) {
      add(static_cast<uint32_t>(code), bytes_to_code(std::string_view(*gid_map).substr(2 * code, 2)));
    }
  } else {
    for (const auto& [gid, c] : chars) {
      if (gid < 0x10000) add(gid, gid);
    }
  }
}

// Share of the em an "m" (or else a letter) is taken to fill, to tell how large a Type 3 font's glyphs
// are: they are drawn in a space of the font's own, so its nominal size says little of its text's size.
constexpr double kPdfType3MWidth = 0.6;
constexpr double kPdfType3LetterWidth = 0.5;
// A gap wider than this share of a Type 3 font's scaled size parts two words.
constexpr double kPdfType3WordGapEm = 0.1;

// A Type 3 font's widths are in glyph space: /FontMatrix takes them to text space. Its words are parted
// by gaps against its size scaled by how wide its "m" (or else its first letter) is against a common
// font's.
void pdft_read_type3(PdfObjectTable& table, const PdfValue& dictionary, PdfFont& font) {
  double to_text = 0.001;
  if (const PdfValue* matrix = table.resolve(dictionary.find("FontMatrix"));
      matrix && matrix->is(PdfValue::Kind::array) && !matrix->items.empty() &&
      matrix->items[0].is(PdfValue::Kind::number) && matrix->items[0].number != 0) {
    to_text = std::abs(matrix->items[0].number);
  }
  for (auto& [code, width] : font.widths) width *= to_text * 1000;
  font.default_width *= to_text * 1000;
  double scale = 1;
  std::string first_letter;
  for (uint32_t code = 0; code < 256; ++code) {
    const auto width = font.widths.find(code);
    if (width == font.widths.end() || width->second <= 0) continue;
    std::string text;
    if (auto found = font.map.find(std::string(1, static_cast<char>(code))); found != font.map.end()) {
      text = found->second;
    } else if (font.encoding.size() == 256) {
      text = font.encoding[code];
    }
    if (text.size() != 1 || !std::isalpha(static_cast<unsigned char>(text[0]))) continue;
    if (text == "m") {
      scale = width->second / 1000 / kPdfType3MWidth;
      first_letter.clear();
      break;
    }
    if (first_letter.empty() || text < first_letter) {
      first_letter = text;
      scale = width->second / 1000 / kPdfType3LetterWidth;
    }
  }
  font.word_gap_em = kPdfType3WordGapEm * scale;
}

std::unique_ptr<PdfFont> pdft_make_font(PdfObjectTable& table, const PdfValue& dictionary) {
  auto font = std::make_unique<PdfFont>();
  const bool composite = dictionary.name_of("Subtype") == "Type0";
  font->code_bytes = composite ? 2 : 1;
  if (const PdfValue* to_unicode = dictionary.find("ToUnicode"); to_unicode && to_unicode->is(PdfValue::Kind::reference)) {
    if (auto cmap = table.stream(to_unicode->reference)) {
      font->map = parse_to_unicode_cmap({oxv::text::to_valid_utf8(*cmap)});
      for (auto& [code, text] : font->map) text = pdf_fonts::expand_ligatures(std::move(text));
      // The code length of the map's own entries, when they agree, overrides the font type's.
      std::size_t length = 0;
      bool uniform = true;
      for (const auto& [code, text] : font->map) {
        if (length == 0) length = code.size();
        uniform = uniform && code.size() == length;
      }
      if (uniform && length >= 1 && length <= 4) font->code_bytes = length;
    }
  }
  pdft_read_widths(table, dictionary, *font);
  if (!composite) pdft_read_encoding(table, dictionary, *font);
  if (composite && font->map.empty()) pdft_read_composite(table, dictionary, *font);
  if (dictionary.name_of("Subtype") == "Type3") pdft_read_type3(table, dictionary, *font);
  return font;
}

const PdfFont* PdfContentReader::font(const PdfValue* resources, const std::string& name) {
  if (!table_) return legacy_font_;
  const PdfValue* entry = resource(resources, "Font", name);
  if (!entry) return legacy_font_;
  if (entry->is(PdfValue::Kind::reference)) {
    auto& slot = (*fonts)[entry->reference];
    if (!slot) {
      const PdfValue* dictionary = table_->resolve(entry);
      slot = dictionary && dictionary->is(PdfValue::Kind::dictionary) ? pdft_make_font(*table_, *dictionary)
                                                                      : std::make_unique<PdfFont>(unknown_font_);
    }
    return slot.get();
  }
  if (!entry->is(PdfValue::Kind::dictionary)) return legacy_font_;
  auto& slot = (*inline_fonts)[entry];
  if (!slot) slot = pdft_make_font(*table_, *entry);
  return slot.get();
}

void PdfContentReader::draw_object(const PdfValue* resources, const std::string& name, int depth) {
  const PdfValue* entry = resource(resources, "XObject", name);
  if (!entry || !entry->is(PdfValue::Kind::reference)) return;
  const PdfValue* object = table_->resolve(entry);
  if (!object) return;
  const std::string_view subtype = object->name_of("Subtype");
  if (subtype == "Image") {
    has_images_ = true;
    return;
  }
  if (subtype != "Form") return;
  draw_form_object(entry->reference, resources, depth);
}

void PdfContentReader::draw_form_object(uint32_t number, const PdfValue* resources, int depth) {
  const PdfValue* object = table_->object(number);
  if (!object || !object->is(PdfValue::Kind::dictionary)) return;
  if (depth >= kPdfFormDepth || (cancel && cancel->is_cancelled()) || (stop && stop())) return;
  auto& data = (*forms)[number];
  if (!data) data = table_->stream(number).value_or(std::string());
  const PdfValue* own = table_->resolve(object->find("Resources"));
  // The form's text state is its own; what it changes does not leak into the page.
  const TextState state = state_;
  const Matrix text = text_, line = line_;
  read(*data, own && own->is(PdfValue::Kind::dictionary) ? own : resources, depth + 1);
  state_ = state;
  text_ = text;
  line_ = line;
}

// A field's entry, or its nearest parent field's: a widget inherits /FT, /V and /DA.
const PdfValue* pdft_field_entry(PdfObjectTable& table, const PdfValue& field, std::string_view key) {
  const PdfValue* node = &field;
  for (int depth = 0; node && node->is(PdfValue::Kind::dictionary) && depth < 32; ++depth) {
    if (const PdfValue* value = table.resolve(node->find(key))) return value;
    node = table.resolve(node->find("Parent"));
  }
  return nullptr;
}

// A text string of a document's own (a field's value): UTF-16 with its byte order mark, UTF-8 with
// its mark, else single bytes.
std::string pdft_text_string(std::string_view bytes) {
  if (bytes.starts_with("\xFE\xFF")) return utf16be_to_string(bytes.substr(2));
  if (bytes.starts_with("\xEF\xBB\xBF")) return oxv::text::to_valid_utf8(bytes.substr(3));
  return pdft_plain_bytes(bytes);
}

std::array<double, 4> pdft_rectangle(PdfObjectTable& table, const PdfValue* value) {
  std::array<double, 4> r{0, 0, 0, 0};
  const PdfValue* array = table.resolve(value);
  if (!array || !array->is(PdfValue::Kind::array) || array->items.size() < 4) return r;
  for (std::size_t i = 0; i < 4; ++i) r[i] = pdft_number(table.resolve(&array->items[i]), 0);
  if (r[0] > r[2]) std::swap(r[0], r[2]);
  if (r[1] > r[3]) std::swap(r[1], r[3]);
  return r;
}

// The normal appearance an annotation shows: /AP /N, or the state /AS names where /N holds states.
std::optional<uint32_t> pdft_normal_appearance(PdfObjectTable& table, const PdfValue& annotation) {
  const PdfValue* appearances = table.resolve(annotation.find("AP"));
  if (!appearances || !appearances->is(PdfValue::Kind::dictionary)) return std::nullopt;
  const PdfValue* normal = appearances->find("N");
  const PdfValue* target = table.resolve(normal);
  if (!target || !target->is(PdfValue::Kind::dictionary)) return std::nullopt;
  // A form's dictionary has its bounding box; a dictionary of states has none.
  if (normal->is(PdfValue::Kind::reference) && target->find("BBox")) return normal->reference;
  const std::string_view state = annotation.name_of("AS");
  const PdfValue* chosen = state.empty() ? nullptr : target->find(state);
  if (!chosen || !chosen->is(PdfValue::Kind::reference)) return std::nullopt;
  return chosen->reference;
}

// Draws what one annotation shows on the page, as a viewer that flattens the page's forms shows it:
// its normal appearance drawn at its rectangle, or, for a text or choice field without one, its value.
// Hidden annotations and pop-ups show nothing.
void pdft_draw_annotation(PdfObjectTable& table, const PdfValue& annotation, const PdfValue* page_resources,
                          PdfContentReader& reader) {
  using Matrix = PdfContentReader::Matrix;
  const int flags = static_cast<int>(pdft_number(table.resolve(annotation.find("F")), 0));
  if ((flags & (2 | 32)) != 0 || annotation.name_of("Subtype") == "Popup") return;
  const std::array<double, 4> rect = pdft_rectangle(table, annotation.find("Rect"));
  if (const auto appearance = pdft_normal_appearance(table, annotation)) {
    const PdfValue* form = table.object(*appearance);
    if (!form) return;
    const std::array<double, 4> box = pdft_rectangle(table, form->find("BBox"));
    Matrix matrix;
    if (const PdfValue* m = table.resolve(form->find("Matrix")); m && m->is(PdfValue::Kind::array) && m->items.size() >= 6) {
      double v[6];
      for (std::size_t i = 0; i < 6; ++i) v[i] = pdft_number(table.resolve(&m->items[i]), i == 0 || i == 3 ? 1 : 0);
      matrix = Matrix{v[0], v[1], v[2], v[3], v[4], v[5]};
    }
    // The box as the matrix turns it, then fitted to the annotation's rectangle.
    double lo_x = 0, lo_y = 0, hi_x = 0, hi_y = 0;
    bool first = true;
    for (const double x : {box[0], box[2]}) {
      for (const double y : {box[1], box[3]}) {
        const double tx = matrix.a * x + matrix.c * y + matrix.e;
        const double ty = matrix.b * x + matrix.d * y + matrix.f;
        lo_x = first ? tx : std::min(lo_x, tx);
        hi_x = first ? tx : std::max(hi_x, tx);
        lo_y = first ? ty : std::min(lo_y, ty);
        hi_y = first ? ty : std::max(hi_y, ty);
        first = false;
      }
    }
    const double sx = hi_x > lo_x ? (rect[2] - rect[0]) / (hi_x - lo_x) : 1;
    const double sy = hi_y > lo_y ? (rect[3] - rect[1]) / (hi_y - lo_y) : 1;
    const Matrix fit{sx, 0, 0, sy, rect[0] - lo_x * sx, rect[1] - lo_y * sy};
    reader.draw_form(*appearance, page_resources, matrix.then(fit));
    return;
  }
  const PdfValue* type = pdft_field_entry(table, annotation, "FT");
  if (!type || !type->is(PdfValue::Kind::name) || (type->text != "Tx" && type->text != "Ch")) return;
  const PdfValue* value = pdft_field_entry(table, annotation, "V");
  if (!value || !value->is(PdfValue::Kind::string)) return;
  const std::string text = pdft_text_string(value->text);
  if (oxv::text::trim(text).empty()) return;
  // The size the field's default appearance sets ("/Helv 12 Tf"); 0 (fit the field) or none: a size
  // that fits its height.
  double size = 0;
  if (const PdfValue* da = pdft_field_entry(table, annotation, "DA"); da && da->is(PdfValue::Kind::string)) {
    PdfLexer lexer(da->text);
    double last_number = 0;
    for (auto token = lexer.next(); token.kind != PdfLexer::Token::Kind::end; token = lexer.next()) {
      if (token.kind == PdfLexer::Token::Kind::number) last_number = token.number;
      if (token.kind == PdfLexer::Token::Kind::keyword && token.text == "Tf") size = last_number;
    }
  }
  const double height = rect[3] - rect[1];
  if (size <= 0) size = height > 0 ? std::min(12.0, height * 0.7) : 12;
  reader.show_value(text, Matrix{1, 0, 0, 1, rect[0] + 2, rect[1] + std::max(0.0, (height - size) / 2)}, size);
}

// "1-3, 5" from the ascending page numbers.
std::string pdft_page_ranges(const std::vector<std::size_t>& pages) {
  std::string out;
  for (std::size_t i = 0; i < pages.size();) {
    std::size_t j = i;
    while (j + 1 < pages.size() && pages[j + 1] == pages[j] + 1) ++j;
    if (!out.empty()) out += ", ";
    out += std::to_string(pages[i]);
    if (j > i) out += "-" + std::to_string(pages[j]);
    i = j + 1;
  }
  return out;
}


}  // namespace pdf_content

using namespace pdf_content;

std::string PdfTextReading::pages_without_text_list() const { return pdft_page_ranges(pages_without_text); }

std::string decode_pdf_text_strings(std::string_view stream, const PdfUnicodeMap& map) {
  return decode_pdf_text_strings(stream, map, {});
}

std::string decode_pdf_text_strings(std::string_view stream, const PdfUnicodeMap& map, const std::function<bool()>& stop) {
  const PdfFont legacy{.map = map, .code_bytes = 1, .legacy = true, .literal_codes_mapped = true, .has_widths = false, .widths = {},
                       .default_width = kPdfGuessedWidth, .encoding = {}};
  PdfTextSink sink;
  PdfContentReader reader(nullptr, &legacy, sink);
  reader.stop = stop;
  reader.read(stream, nullptr);
  return sink.text();
}

struct PdfPageTextReader::Shared {
  // Fonts by object number, shared by every page of a file; inline font dictionaries by position.
  std::unordered_map<uint32_t, std::unique_ptr<PdfFont>> fonts;
  std::unordered_map<const PdfValue*, std::unique_ptr<PdfFont>> inline_fonts;
  std::unordered_map<uint32_t, std::optional<std::string>> forms;
  std::string content;
  PdfTextSink sink;
};

PdfPageTextReader::PdfPageTextReader(PdfObjectTable& table, const agent_records::CancelToken* cancel, std::function<bool()> stop)
    : table_(table), cancel_(cancel), stop_(std::move(stop)), shared_(std::make_unique<Shared>()) {}

PdfPageTextReader::~PdfPageTextReader() = default;

const std::string& PdfPageTextReader::read(const PdfPage& page, bool* images_only,
                                           const std::vector<uint32_t>* streams) {
  auto stopped = [&] { return (cancel_ && cancel_->is_cancelled()) || (stop_ && stop_()); };
  Shared& shared = *shared_;
  // A page of one stream is read where it was inflated; the streams of a page that has several are
  // joined first, since an operator may begin in one and end in the next.
  std::string& content = shared.content;
  content.clear();
  std::optional<std::string> single;
  const PdfValue* contents = streams ? nullptr : table_.resolve(page.dictionary->find("Contents"));
  if (streams && streams->size() == 1) {
    single = table_.stream(streams->front());
  } else if (streams) {
    for (const uint32_t number : *streams) {
      if (stopped()) break;
      if (auto data = table_.stream(number)) {
        content += *data;
        content += '\n';
      }
    }
  } else if (const PdfValue* direct = page.dictionary->find("Contents"); direct && direct->is(PdfValue::Kind::reference) &&
                                                                  contents && !contents->is(PdfValue::Kind::array)) {
    single = table_.stream(direct->reference);
  } else if (contents && contents->is(PdfValue::Kind::array)) {
    for (const PdfValue& item : contents->items) {
      if (!item.is(PdfValue::Kind::reference) || stopped()) continue;
      if (auto data = table_.stream(item.reference)) {
        content += *data;
        content += '\n';
      }
    }
  }
  shared.sink.clear();
  PdfContentReader reader(&table_, nullptr, shared.sink);
  reader.fonts = &shared.fonts;
  reader.inline_fonts = &shared.inline_fonts;
  reader.forms = &shared.forms;
  reader.cancel = cancel_;
  reader.stop = stop_;
  reader.read(single ? std::string_view(*single) : std::string_view(content), page.resources);
  // What the page's annotations show (form fields' values above all) is read after its content.
  if (const PdfValue* annotations = table_.resolve(page.dictionary->find("Annots"));
      annotations && annotations->is(PdfValue::Kind::array)) {
    for (const PdfValue& item : annotations->items) {
      if (stopped()) break;
      const PdfValue* annotation = table_.resolve(&item);
      if (annotation && annotation->is(PdfValue::Kind::dictionary)) {
        pdft_draw_annotation(table_, *annotation, page.resources, reader);
      }
    }
  }
  if (images_only) *images_only = reader.shown_characters() == 0 && reader.has_images();
  return shared.sink.text();
}

std::optional<std::string> PdfPageTextReader::near_gap_form() const { return shared_->sink.near_gap_form(); }

std::optional<std::string> PdfPageTextReader::hyphen_form(HyphenForm form) const {
  return shared_->sink.hyphen_form(form);
}

PdfTextReading read_pdf_text(std::string_view file, const agent_records::CancelToken* cancel, PdfInflateBudget budget) {
  std::string text;
  PdfTextReading reading = read_pdf_text(file, cancel, std::move(budget), [&](std::string_view block) {
    if (!text.empty()) text += '\n';
    text += block;
  });
  reading.text = std::move(text);
  return reading;
}

PdfTextReading read_pdf_text(std::string_view file, const agent_records::CancelToken* cancel, PdfInflateBudget budget,
                             const std::function<void(std::string_view)>& on_text) {
  PdfTextReading reading;
  const std::size_t allowed = budget.remaining;
  // The budget's own stop ends the reading as the cancel token does.
  auto cancelled = [&] { return (cancel && cancel->is_cancelled()) || budget.should_stop(); };
  auto emit = [&](const std::string& block) {
    if (!oxv::text::trim(block).empty()) on_text(block);
  };
  auto finish = [&] {
    reading.inflated_bytes = allowed - budget.remaining;
    reading.streams_not_inflated = budget.streams_refused;
    reading.cancelled = reading.cancelled || cancelled();
    return std::move(reading);
  };
  PdfObjectTable table(file, budget);
  const std::vector<PdfPage> pages = pdf_pages(table);
  reading.page_count = pages.size();
  PdfPageTextReader page_reader(table, cancel, cancelled);
  for (std::size_t i = 0; i < pages.size(); ++i) {
    if (cancelled()) {
      reading.cancelled = true;
      return finish();
    }
    bool images_only = false;
    const std::string& text = page_reader.read(pages[i], &images_only);
    if (images_only) reading.pages_without_text.push_back(i + 1);
    emit(text);
  }
  if (!pages.empty()) return finish();

  // No page tree: every stream in file order, through one map made of all the file's CMaps. What the
  // object table inflated stays charged: the scan inflates the same streams again.
  const PdfStreams streams = scan_pdf_streams(file, budget, cancel);
  const PdfFont legacy{.map = parse_to_unicode_cmap(streams.cmap_texts), .code_bytes = 1, .legacy = true,
                       .has_widths = false, .widths = {}, .default_width = kPdfGuessedWidth,
                       .encoding = {}};
  PdfTextSink sink;
  for (const std::string& stream : streams.content_streams) {
    if (cancelled()) {
      reading.cancelled = true;
      break;
    }
    sink.clear();
    PdfContentReader reader(nullptr, &legacy, sink);
    reader.cancel = cancel;
    reader.stop = cancelled;
    reader.read(stream, nullptr);
    emit(sink.text());
  }
  return finish();
}

std::string extract_pdf_text(std::string_view file) { return read_pdf_text(file).text; }


}  // namespace document_readers
