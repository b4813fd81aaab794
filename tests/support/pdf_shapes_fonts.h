// Small PDFs whose fonts carry no ToUnicode map, so that their letters are read through the fonts
// themselves: base encodings with /Differences, standard fonts without /Encoding or /Widths, a TrueType
// font without /Encoding, Type 1 and CFF programs with encodings of their own, Identity codes over an embedded
// TrueType program and a predefined Unicode CMap.
#pragma once
#include <fstream>
#include <unordered_map>
#include <iterator>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "document_readers/pdf_fonts.h"
#include "support/office_docs.h"
#include "support/pdf_shape.h"

namespace pdf_shapes {

// A system TrueType font that the Identity-H shape embeds (read at test time; that shape is left out where
// the file is missing).
inline const char kPsfTrueTypeFile[] = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

// One page showing `content` with the font objects `fonts` as /F1, /F2… (objects 5 on); `extra` objects
// follow them.
inline std::string psf_pdf(const std::string& content, const std::vector<std::string>& fonts,
                           const std::vector<std::string>& extra = {}) {
  std::string names;
  for (std::size_t i = 0; i < fonts.size(); ++i) names += fmt::format("/F{} {} 0 R ", i + 1, 5 + i);
  std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      fmt::format("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R /Resources << /Font << {}>> >> >>",
                  names),
      fmt::format("<< /Length {} >>\nstream\n{}\nendstream", content.size(), content),
  };
  objects.insert(objects.end(), fonts.begin(), fonts.end());
  objects.insert(objects.end(), extra.begin(), extra.end());
  return oxv::testing::pdf_from_objects(objects);
}

inline std::string psf_stream(const std::string& dictionary, const std::string& data) {
  return fmt::format("<< {} /Length {} >>\nstream\n{}\nendstream", dictionary, data.size(), data);
}

// WinAnsiEncoding with /Differences: accented letters of the base, curly quotes, ligatures at low codes
// (read as their letters).
inline PdfShape psf_win_ansi_differences() {
  return {"font_winansi_differences",
          psf_pdf("BT /F1 12 Tf 72 720 Td (Caf\351 na\357ve \223quoted\224 \001nd \002ow it\047s) Tj ET",
                  {"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding << /Type /Encoding "
                   "/BaseEncoding /WinAnsiEncoding /Differences [1 /fi /fl 39 /quoteright] >> >>"}),
          1, "Caf\u00E9 na\u00EFve \u201Cquoted\u201D find flow it\u2019s", "Cafe naive"};
}

// MacRomanEncoding with /Differences over its upper half.
inline PdfShape psf_mac_roman_differences() {
  return {"font_macroman_differences",
          psf_pdf("BT /F1 12 Tf 72 720 Td (K\212se aus M\237nchen \322ja\323 \333 5) Tj ET",
                  {"<< /Type /Font /Subtype /Type1 /BaseFont /Times-Roman /Encoding << /Type /Encoding "
                   "/BaseEncoding /MacRomanEncoding /Differences [219 /Euro] >> >>"}),
          1, "K\u00E4se aus M\u00FCnchen \u201Cja\u201D \u20AC 5", "Kase aus Munchen"};
}

// A standard font without /Encoding: StandardEncoding, whose codes 39 and 96 are the curly quotes.
inline PdfShape psf_standard_quotes() {
  return {"font_standard_quotes",
          psf_pdf("BT /F1 12 Tf 72 720 Td (the board's `final' word) Tj ET",
                  {"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"}),
          1, "the board\u2019s \u2018final\u2019 word", "the final board"};
}

// A TrueType font named but not embedded, without /Encoding: its codes are WinAnsiEncoding's.
inline PdfShape psf_truetype_without_encoding() {
  std::string widths;
  for (int c = 32; c < 256; ++c) widths += "556 ";
  return {"font_truetype_without_encoding",
          psf_pdf("BT /F1 14 Tf 72 720 Td (Allg\344u K\344ferhofen) Tj ET",
                  {fmt::format("<< /Type /Font /Subtype /TrueType /BaseFont /Verdana /FirstChar 32 /LastChar 255 "
                               "/Widths [{}] /FontDescriptor 6 0 R >>",
                               widths),
                   "<< /Type /FontDescriptor /FontName /Verdana /Flags 32 /FontBBox [0 -200 1000 900] /ItalicAngle 0 "
                   "/Ascent 900 /Descent -200 /CapHeight 700 /StemV 80 >>"}),
          1, "Allg\u00E4u K\u00E4ferhofen", "Allgau Kaferhofen"};
}

// An embedded Type 1 program whose clear-text part encodes codes 65 to 72 as other letters; the font
// dictionary has no /Encoding.
inline PdfShape psf_type1_builtin_encoding() {
  const std::string program =
      "%!PS-AdobeFont-1.0: OwnCode 001.000\n11 dict begin\n/FontName /OwnCode def\n/PaintType 0 def\n"
      "/FontType 1 def\n/FontMatrix [0.001 0 0 0.001 0 0] readonly def\n/FontBBox {0 0 1000 1000} readonly def\n"
      "/Encoding 256 array\n0 1 255 {1 index exch /.notdef put} for\n"
      "dup 65 /R put\ndup 66 /i put\ndup 67 /v put\ndup 68 /e put\ndup 69 /r put\ndup 70 /space put\n"
      "dup 71 /d put\ndup 72 /a put\nreadonly def\ncurrentdict end\ncurrentfile eexec\n";
  std::string widths;
  for (int c = 65; c <= 72; ++c) widths += c == 70 ? "250 " : "500 ";
  return {"font_type1_builtin_encoding",
          psf_pdf("BT /F1 12 Tf 72 720 Td (ABCDEFGDFGHCD) Tj ET",
                  {"<< /Type /Font /Subtype /Type1 /BaseFont /ABCDEF+OwnCode /FirstChar 65 /LastChar 72 /Widths [" +
                       widths + "] /FontDescriptor 6 0 R >>",
                   "<< /Type /FontDescriptor /FontName /ABCDEF+OwnCode /Flags 4 /FontBBox [0 0 1000 1000] "
                   "/ItalicAngle 0 /Ascent 800 /Descent -200 /CapHeight 700 /StemV 80 /FontFile 7 0 R >>",
                   psf_stream(fmt::format("/Length1 {} /Length2 0 /Length3 0", program.size()), program)}),
          1, "River de dave", "River dive"};
}

// A CFF program (FontFile3 /Type1C) of four glyphs, ".notdef", "H", "i" and "space" (charset format 0),
// whose encoding (format 0) puts them at codes 65, 66 and 67; the font dictionary has no /Encoding.
inline std::string psf_cff_program() {
  auto u16 = [](uint32_t v) { return std::string{static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)}; };
  auto u32 = [&](uint32_t v) { return u16(v >> 16) + u16(v & 0xFFFF); };
  auto index = [&](const std::vector<std::string>& items) {
    if (items.empty()) return u16(0);
    std::string out = u16(static_cast<uint32_t>(items.size())) + '\x04';
    uint32_t offset = 1;
    out += u32(offset);
    for (const std::string& item : items) out += u32(offset += static_cast<uint32_t>(item.size()));
    for (const std::string& item : items) out += item;
    return out;
  };
  auto number = [&](uint32_t v) { return '\x1d' + u32(v); };  // a 32-bit integer operand
  auto top = [&](uint32_t charstrings, uint32_t charset, uint32_t encoding) {
    return number(charset) + '\x0f' + number(encoding) + '\x10' + number(charstrings) + '\x11' + number(0) +
           number(0) + '\x12';
  };
  const std::string header("\x01\x00\x04\x04", 4);
  const std::string names = index({"OwnCFF"});
  const std::string charstrings = index({"\x0e", "\x0e", "\x0e", "\x0e"});
  const std::string charset = std::string(1, '\0') + u16(41) + u16(74) + u16(1);  // SIDs of H, i, space
  const std::string encoding("\x00\x03\x41\x42\x43", 5);
  const std::size_t base = header.size() + names.size() + index({top(0, 0, 0)}).size() + 2 + 2;
  const uint32_t at = static_cast<uint32_t>(base);
  const uint32_t charset_at = at + static_cast<uint32_t>(charstrings.size());
  const uint32_t encoding_at = charset_at + static_cast<uint32_t>(charset.size());
  return header + names + index({top(at, charset_at, encoding_at)}) + u16(0) + u16(0) + charstrings + charset +
         encoding;
}

inline PdfShape psf_cff_builtin_encoding() {
  const std::string program = psf_cff_program();
  return {"font_cff_builtin_encoding",
          psf_pdf("BT /F1 14 Tf 72 720 Td (ABCBAB) Tj ET",
                  {"<< /Type /Font /Subtype /Type1 /BaseFont /ABCDEF+OwnCFF /FirstChar 65 /LastChar 67 "
                   "/Widths [700 300 250] /FontDescriptor 6 0 R >>",
                   "<< /Type /FontDescriptor /FontName /ABCDEF+OwnCFF /Flags 4 /FontBBox [0 0 1000 1000] "
                   "/ItalicAngle 0 /Ascent 800 /Descent -200 /CapHeight 700 /StemV 80 /FontFile3 7 0 R >>",
                   psf_stream("/Subtype /Type1C", program)}),
          1, "Hi iHi", "Hi Hi"};
}

// A Unicode CMap (UCS-2 codes) over a CJK font that is not embedded.
inline PdfShape psf_ucs2_cmap() {
  // "中文 text" in UTF-16BE.
  return {"font_ucs2_cmap",
          psf_pdf("BT /F1 12 Tf 72 720 Td <4E2D6587002000740065007800740020005000440046> Tj ET",
                  {"<< /Type /Font /Subtype /Type0 /BaseFont /STSong-Light /Encoding /UniGB-UCS2-H "
                   "/DescendantFonts [6 0 R] >>",
                   "<< /Type /Font /Subtype /CIDFontType0 /BaseFont /STSong-Light /CIDSystemInfo << /Registry "
                   "(Adobe) /Ordering (GB1) /Supplement 2 >> /FontDescriptor 7 0 R /DW 1000 >>",
                   "<< /Type /FontDescriptor /FontName /STSong-Light /Flags 6 /FontBBox [0 -200 1000 900] "
                   "/ItalicAngle 0 /Ascent 880 /Descent -120 /CapHeight 880 /StemV 93 >>"}),
          1, "\u4E2D\u6587 text PDF", "\u4E2D\u6587 PDF text"};
}

// Identity-H codes over an embedded TrueType program without ToUnicode: the codes are glyph ids of the
// program's cmap, read back to its characters (pdftotext reads the ids themselves as characters, which
// gives no words). Empty when the system font is missing.
inline std::vector<PdfShape> psf_identity_truetype() {
  std::ifstream in(kPsfTrueTypeFile, std::ios::binary);
  if (!in) return {};
  const std::string program((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::unordered_map<char32_t, uint32_t> gids;
  for (const auto& [gid, c] : document_readers::pdf_fonts::truetype_glyph_chars(program)) gids.emplace(c, gid);
  const std::u32string text = U"Gr\u00FC\u00DFe aus K\u00F6ln";
  std::string hex;
  for (const char32_t c : text) hex += fmt::format("{:04X}", gids.count(c) ? gids[c] : 0u);
  return {{"font_identity_truetype",
           psf_pdf("BT /F1 12 Tf 72 720 Td <" + hex + "> Tj ET",
                   {"<< /Type /Font /Subtype /Type0 /BaseFont /ABCDEF+DejaVuSans /Encoding /Identity-H "
                    "/DescendantFonts [6 0 R] >>",
                    "<< /Type /Font /Subtype /CIDFontType2 /BaseFont /ABCDEF+DejaVuSans /CIDSystemInfo << /Registry "
                    "(Adobe) /Ordering (Identity) /Supplement 0 >> /FontDescriptor 7 0 R /DW 600 "
                    "/CIDToGIDMap /Identity >>",
                    "<< /Type /FontDescriptor /FontName /ABCDEF+DejaVuSans /Flags 32 /FontBBox [-1021 -463 1793 1232] "
                    "/ItalicAngle 0 /Ascent 928 /Descent -236 /CapHeight 729 /StemV 80 /FontFile2 8 0 R >>",
                    psf_stream(fmt::format("/Length1 {}", program.size()), program)}),
           1, "Gr\u00FC\u00DFe aus K\u00F6ln", "Gr\u00FC\u00DFe nach K\u00F6ln"}};
}

// Helvetica and Times without /Widths, every word placed by its own Td at the place its real widths end
// at (plus a space): narrow words that half-em guesses would run together, and a word drawn in two
// pieces that must stay one word.
inline PdfShape psf_words_one_by_one() {
  // Helvetica widths of the letters used, thousandths of an em.
  auto width = [](const std::string& word, bool times) {
    double w = 0;
    for (char c : word) {
      switch (c) {
        case 'f': w += times ? 333 : 278; break;
        case 'i': case 'l': w += times ? 278 : 222; break;
        case 't': w += 278; break;
        case 'e': w += times ? 444 : 556; break;
        default: w += 556;
      }
    }
    return w;
  };
  std::string content = "BT /F1 12 Tf 72 720 Td ";
  const std::vector<std::string> words = {"fill", "it", "till", "it", "is", "still"};
  for (const std::string& word : words) {
    content += fmt::format("({}) Tj {:.3f} 0 Td ", word, (width(word, false) + 278) * 12 / 1000);
  }
  // "still" then "lit" + "tle" drawn as one word in two pieces on the next line, in Times.
  content += "ET BT /F2 12 Tf 72 700 Td (lit) Tj ";
  content += fmt::format("{:.3f} 0 Td (tle) Tj ", width("lit", true) * 12 / 1000);
  content += fmt::format("{:.3f} 0 Td (fit) Tj ET", (width("tle", true) + 250) * 12 / 1000);
  return {"font_words_one_by_one",
          psf_pdf(content, {"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
                            "<< /Type /Font /Subtype /Type1 /BaseFont /Times-Roman >>"}),
          1, "fill it till it is still little fit", "still lit tle"};
}

inline std::vector<PdfShape> font_shapes() {
  std::vector<PdfShape> shapes = {psf_win_ansi_differences(), psf_mac_roman_differences(), psf_standard_quotes(),
                                  psf_truetype_without_encoding(), psf_type1_builtin_encoding(), psf_cff_builtin_encoding(),
                                  psf_ucs2_cmap(),
                                  psf_words_one_by_one()};
  for (PdfShape& shape : psf_identity_truetype()) shapes.push_back(std::move(shape));
  return shapes;
}

}  // namespace pdf_shapes
