// Small PDFs of the shapes where PDFium's page text and pdftotext's part: words broken by a hyphen at
// a line's end (inside a word, between digits, at a paragraph's, a column's and a page's end, a soft
// hyphen, U+2010), and simple fonts whose codes PDFium reads through another encoding than the one the
// font names (TrueType fonts without /Encoding, symbolic ones with /Differences, a MacRoman base with
// /Differences), beside fonts both read alike. Each with a quote its page shows as pdftotext reads it.
#pragma once

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/office_docs.h"
#include "support/pdf_shape.h"

namespace pdf_shapes {

// The font file the letter shapes embed; a missing file is said by the test that uses them.
inline constexpr const char* kPackFontFile = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

namespace pack_detail {

using oxv::testing::deflated;

inline std::string stream(const std::string& data, const std::string& dictionary = "") {
  return fmt::format("<< {}/Length {} >>\nstream\n{}\nendstream", dictionary.empty() ? "" : dictionary + " ",
                     data.size(), data);
}

// A PDF of one content stream per page, all drawn in font /F1 (object 3, `font`), the objects of
// `extra` numbered from 4 on; the pages come after them.
inline std::string pages_pdf(const std::string& font, const std::vector<std::string>& extra,
                             const std::vector<std::string>& contents) {
  std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>", "", font};
  objects.insert(objects.end(), extra.begin(), extra.end());
  std::string kids;
  for (const auto& content : contents) {
    const std::size_t page = objects.size() + 1;
    kids += fmt::format("{} 0 R ", page);
    objects.push_back(fmt::format("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents {} 0 R "
                                  "/Resources << /Font << /F1 3 0 R >> >> >>", page + 1));
    objects.push_back(stream(content));
  }
  objects[1] = fmt::format("<< /Type /Pages /Kids [{}] /Count {} >>", kids, contents.size());
  return oxv::testing::pdf_from_objects(objects);
}

// Lines set 14 points apart from (72, 700) in 12-point type; each a literal string's bytes (no
// parentheses or backslashes).
inline std::string lines(const std::vector<std::string>& text, int x = 72, int y = 700) {
  std::string out = fmt::format("BT /F1 12 Tf 14 TL {} {} Td\n", x, y);
  for (const auto& line : text) out += "(" + line + ") Tj T*\n";
  return out + "ET";
}

inline const std::string kWinAnsiHelvetica =
    "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>";

inline std::string font_file() {
  std::ifstream in(kPackFontFile, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A TrueType font dictionary of DejaVu Sans with `encoding` (a dictionary entry or nothing), its
// descriptor (object 4) with `flags` and the font program (object 5) when `embedded`.
inline std::string truetype(const std::string& encoding) {
  std::string widths;
  for (int code = 32; code <= 255; ++code) widths += " 600";
  return fmt::format("<< /Type /Font /Subtype /TrueType /BaseFont /DejaVuSans /FirstChar 32 /LastChar 255 "
                     "/Widths [{}] /FontDescriptor 4 0 R {} >>", widths, encoding);
}

inline std::vector<std::string> truetype_objects(int flags, bool embedded, const std::string& more = "") {
  std::vector<std::string> out = {fmt::format(
      "<< /Type /FontDescriptor /FontName /DejaVuSans /Flags {} /FontBBox [-1021 -463 1793 1232] /ItalicAngle 0 "
      "/Ascent 928 /Descent -236 /CapHeight 729 /StemV 80 {}>>", flags, embedded ? "/FontFile2 5 0 R " : "")};
  const std::string program = font_file();
  out.push_back(stream(deflated(program), fmt::format("/Length1 {} /Filter /FlateDecode", program.size())));
  if (!more.empty()) out.push_back(more);
  return out;
}

inline std::string to_unicode(const std::string& chars) {
  return stream(
      "/CIDInit /ProcSet findresource begin 12 dict begin begincmap /CIDSystemInfo << /Registry (Adobe) "
      "/Ordering (UCS) /Supplement 0 >> def /CMapName /Pack-UCS def /CMapType 2 def\n"
      "1 begincodespacerange <00> <FF> endcodespacerange\n" + chars +
      "1 beginbfrange <20> <7E> <0020> endbfrange\n"
      "endcmap CMapName currentdict /CMap defineresource pop end end");
}

}  // namespace pack_detail

// Words broken at a line's end, set in Helvetica with WinAnsiEncoding unless said.
inline std::vector<PdfShape> hyphen_shapes() {
  using namespace pack_detail;
  std::vector<PdfShape> out;
  out.push_back({"hyphen_inside_words",
                 pages_pdf(kWinAnsiHelvetica, {},
                           {lines({"The build scripts com-", "pile every module and a well-",
                                   "known linker joins them to-", "gether in one pass."})}),
                 1, "scripts compile every module and a wellknown linker joins them together", "scripts com pile every"});
  out.push_back({"hyphen_between_digits",
                 pages_pdf(kWinAnsiHelvetica, {}, {lines({"See pages 12-", "34 of the annex and the x-", "(y) plot."})}),
                 1, "See pages 1234 of the annex and the x(y) plot.", "pages 12 34 of the annex"});
  // the next paragraph is set 62 points lower: another block of text, where the hyphen stays
  out.push_back({"hyphen_paragraph_end",
                 pages_pdf(kWinAnsiHelvetica, {},
                           {lines({"The first paragraph", "ends in a dash-"}) + "\n" +
                            lines({"Second paragraph starts here."}, 72, 624)}),
                 1, "ends in a dash- Second paragraph starts here.", "ends in a dashSecond paragraph"});
  out.push_back({"hyphen_column_end",
                 pages_pdf(kWinAnsiHelvetica, {},
                           {lines({"Left column words", "and the last line co-"}) + "\n" +
                            lines({"operation is what the right", "column begins with"}, 330, 700)}),
                 1, "and the last line co- operation is what the right", "the last line cooperation is"});
  out.push_back({"hyphen_page_end",
                 pages_pdf(kWinAnsiHelvetica, {},
                           {lines({"The first page ends with inter-"}), lines({"national trade on page two."})}),
                 2, "national trade on page two.", "with international trade"});
  // WinAnsi's code 0xAD is the glyph "hyphen": a hyphen like any other
  out.push_back({"hyphen_soft_code",
                 pages_pdf(kWinAnsiHelvetica, {}, {lines({"Type set with a soft com\xAD", "pile step."})}),
                 1, "Type set with a soft compile step.", "a soft com pile step"});
  // a font whose code 0x80 stands for U+2010 HYPHEN: kept with its line break
  out.push_back({"hyphen_u2010",
                 pages_pdf("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding "
                           "/ToUnicode 4 0 R >>",
                           {to_unicode("1 beginbfchar <80> <2010> endbfchar\n")},
                           {lines({"A hard com\x80", "pound word stays."})}),
                 1, "A hard com\xE2\x80\x90 pound word stays.", "A hard compound word"});
  return out;
}

// Simple fonts whose codes mean the same letters to a reader of their encoding: "Allgäu Käferhofen" in
// WinAnsi codes in a TrueType font without /Encoding (PDFium reads a symbolic one through the font's
// own MacRoman table: "Allg‰u"), and the others as their comments say.
inline std::vector<PdfShape> letter_shapes() {
  using namespace pack_detail;
  const std::string line = "BT /F1 14 Tf 72 700 Td (Allg\xE4u K\xE4" "ferhofen \x80 12 Stra\xDF" "e) Tj ET";
  const std::string quote = "Allg\xC3\xA4u K\xC3\xA4" "ferhofen \xE2\x82\xAC 12 Stra\xC3\x9F" "e";
  std::vector<PdfShape> out;
  out.push_back({"letters_truetype_symbolic_no_encoding", pages_pdf(truetype(""), truetype_objects(4, true), {line}), 1,
                 quote, "Allg\xE2\x80\xB0u K\xE2\x80\xB0" "ferhofen"});
  out.push_back({"letters_truetype_no_encoding", pages_pdf(truetype(""), truetype_objects(32, true), {line}), 1,
                 quote, "Allgu Kferhofen 12"});
  out.push_back({"letters_truetype_not_embedded", pages_pdf(truetype(""), truetype_objects(32, false), {line}), 1,
                 quote, "Allgau Kaferhofen"});
  // /Differences without a base: over WinAnsi for a TrueType font, which PDFium leaves aside
  out.push_back({"letters_truetype_symbolic_differences",
                 pages_pdf(truetype("/Encoding << /Differences [138 /Scaron 154 /scaron 228 /adieresis] >>"),
                           truetype_objects(4, true), {"BT /F1 14 Tf 72 700 Td (\x8Aibenik \x9Ailjak M\xFCnchen K\xE4se) Tj ET"}),
                 1, "\xC5\xA0ibenik \xC5\xA1ilja" "k M\xC3\xBCnchen K\xC3\xA4se", "Sibenik silja"});
  // MacRoman base, the euro laid over its 0x80 (Ä)
  out.push_back({"letters_truetype_macroman_differences",
                 pages_pdf(truetype("/Encoding << /BaseEncoding /MacRomanEncoding /Differences [128 /Euro] >>"),
                           truetype_objects(4, true), {"BT /F1 14 Tf 72 700 Td (Gr\x9F\xA7" "e aus K\x9Aln \x80 30) Tj ET"}),
                 1, "Gr\xC3\xBC\xC3\x9F" "e aus K\xC3\xB6ln \xE2\x82\xAC 30", "Gr\xC3\xBC\xC3\x9F" "e aus K\xC3\xB6ln \xC3\x84 30"});
  // read alike by both: a Type 1 font of WinAnsi with /Differences, one of MacRoman, one of its
  // standard encoding, and a TrueType font with a ToUnicode map
  out.push_back({"letters_type1_winansi_differences",
                 pages_pdf("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding << /BaseEncoding "
                           "/WinAnsiEncoding /Differences [1 /adieresis /udieresis] >> >>",
                           {}, {"BT /F1 14 Tf 72 700 Td (Allg\x01u \x80 M\x02nchen) Tj ET"}),
                 1, "Allg\xC3\xA4u \xE2\x82\xAC M\xC3\xBCnchen", "Allgu Mnchen"});
  out.push_back({"letters_type1_macroman",
                 pages_pdf("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /MacRomanEncoding >>", {},
                           {"BT /F1 14 Tf 72 700 Td (Allg\x8Au K\x8A" "ferhofen) Tj ET"}),
                 1, "Allg\xC3\xA4u K\xC3\xA4" "ferhofen", "Allg\xE2\x80\xB0u"});
  out.push_back({"letters_type1_standard",
                 pages_pdf("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>", {},
                           {"BT /F1 14 Tf 72 700 Td (\xE1r\xF8 \x27quoted\xBA and \xE8ukasz) Tj ET"}),
                 1, "\xC3\x86r\xC5\x82 \xE2\x80\x99quoted\xE2\x80\x9D and \xC5\x81ukasz", "AEr quoted"});
  out.push_back({"letters_truetype_tounicode",
                 pages_pdf(truetype("/ToUnicode 6 0 R"),
                           truetype_objects(4, true, to_unicode("1 beginbfchar <E4> <00E4> endbfchar\n")),
                           {"BT /F1 14 Tf 72 700 Td (Allg\xE4u) Tj ET"}),
                 1, "Allg\xC3\xA4u", "Allgau"});
  return out;
}

}  // namespace pdf_shapes
