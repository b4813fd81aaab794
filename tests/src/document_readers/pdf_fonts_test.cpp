// Letters of fonts without ToUnicode maps: the program's reader gives pdftotext's words for every font
// shape, and the report writer cites them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/process.h"
#include "document_readers/pdf_fonts.h"
#include "document_readers/pdf_text.h"
#include "report_writer/claim_verify.h"
#include "support/pdf_readings.h"
#include "support/pdf_shapes_fonts.h"

namespace {

namespace doc = document_readers;
namespace fonts = document_readers::pdf_fonts;
namespace rw = report_writer;

}  // namespace

TEST(PdfFonts, EveryFontShapeReadsAsPdftotextAndCitesItsPage) {
  const auto shapes = pdf_shapes::font_shapes();
  for (const pdf_shapes::PdfShape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    const auto pages = rw::pdf_page_texts(shape.bytes);
    ASSERT_TRUE(pages) << pages.error();
    ASSERT_EQ(pages->size(), 1u);
    const std::string& text = pages->front();
    EXPECT_EQ(oxv::testing::text_words(text), oxv::testing::text_words(shape.true_quote)) << text;
    // The UCS-2 CMap needs poppler's CMap files, which not every machine has: pdftotext then finds nothing.
    // Glyph ids of Identity-H over TrueType are read back through the program's cmap, where pdftotext
    // shows the ids themselves as characters.
    const std::string reference = oxv::testing::pdftotext_of(shape.bytes);
    if (shape.name != "font_identity_truetype" && (shape.name != "font_ucs2_cmap" || !oxv::testing::text_words(reference).empty())) {
      EXPECT_EQ(oxv::testing::text_words(text), oxv::testing::text_words(reference)) << reference;
    }
    EXPECT_EQ(oxv::testing::text_words(doc::extract_pdf_text(shape.bytes)), oxv::testing::text_words(text));
    EXPECT_EQ(oxv::testing::page_claim(shape.bytes, shape.true_quote, shape.page), "ok");
    EXPECT_EQ(oxv::testing::page_claim(shape.bytes, shape.false_quote, shape.page), "在 s 的定位符 第1页 处未找到引用文本");
    EXPECT_EQ(oxv::testing::page_claim(shape.bytes, shape.true_quote, shape.page + 1),
              "report_locator_out_of_range: 第2页不存在（共 1 页）");
  }
  EXPECT_GE(shapes.size(), 8u);
}

TEST(PdfFonts, GlyphNamesAndTables) {
  const struct {
    const char* name;
    char32_t want;
  } cases[] = {
      {"A", U'A'},          {"quoteright", 0x2019}, {"Euro", 0x20AC},   {"fi", 0xFB01},
      {"afii10017", 0x0410}, {"Omega", 0x2126},     {"uni00E4", 0x00E4}, {"uni00E400F6", 0x00E4},
      {"u1F600", 0x1F600},  {"a12", 0x261E},        {"germandbls", 0x00DF}, {"A.sc", U'A'},
  };
  for (const auto& c : cases) EXPECT_EQ(fonts::glyph_char(c.name), std::optional<char32_t>(c.want)) << c.name;
  for (const char* none : {"g123", "uniD800", "uni00e4", "u12", "", ".notdef"}) {
    EXPECT_EQ(fonts::glyph_char(none), std::nullopt) << none;
  }
  EXPECT_STREQ(fonts::kStandardEncoding[0x27], "quoteright");
  EXPECT_STREQ(fonts::kWinAnsiEncoding[0xE4], "adieresis");
  EXPECT_STREQ(fonts::kWinAnsiEncoding[0x80], "Euro");
  EXPECT_STREQ(fonts::kMacRomanEncoding[0x8A], "adieresis");
  EXPECT_STREQ(fonts::kSymbolEncoding[0x61], "alpha");
  EXPECT_STREQ(fonts::kZapfDingbatsEncoding[0x41], "a10");
  EXPECT_EQ(fonts::kStandardEncoding[0xE4], nullptr);
  const auto* helvetica = fonts::standard_font("ABCDEF+Arial,Bold");
  ASSERT_NE(helvetica, nullptr);
  EXPECT_STREQ(helvetica->name, "Helvetica-Bold");
  EXPECT_EQ(fonts::glyph_width(*fonts::standard_font("Helvetica"), "i"), 222);
  EXPECT_EQ(fonts::glyph_width(*fonts::standard_font("Times-Roman"), "space"), 250);
  EXPECT_EQ(fonts::glyph_width(*fonts::standard_font("Courier"), "W"), 600);
  EXPECT_EQ(fonts::standard_font("Verdana"), nullptr);
  EXPECT_TRUE(fonts::unicode_cmap("UniJIS-UCS2-H"));
  EXPECT_TRUE(fonts::unicode_cmap("UniGB-UTF16-V"));
  EXPECT_FALSE(fonts::unicode_cmap("Identity-H"));
}

// Symbol and ZapfDingbats without /Encoding read by their built-in encodings, /Differences over the base
// of the font's kind, glyph names of every form; a Type 1 program naming StandardEncoding has it, one
// with no clear-text encoding has none of its own.
TEST(PdfFonts, SimpleFontEncodingsReadAsPdftotext) {
  const struct {
    std::string name;
    std::string pdf;
  } cases[] = {
      {"symbol", pdf_shapes::psf_pdf("BT /F1 12 Tf 72 720 Td (abg = p) Tj ET",
                                     {"<< /Type /Font /Subtype /Type1 /BaseFont /Symbol >>"})},
      {"zapf", pdf_shapes::psf_pdf("BT /F1 12 Tf 72 720 Td (45 n) Tj ET",
                                   {"<< /Type /Font /Subtype /Type1 /BaseFont /ZapfDingbats >>"})},
      {"times_upper", pdf_shapes::psf_pdf("BT /F1 12 Tf 72 720 Td (caf\351 \256ne \341) Tj ET",
                                          {"<< /Type /Font /Subtype /Type1 /BaseFont /Times-Roman >>"})},
      // /Differences without a base: StandardEncoding under a Type 1 font, WinAnsiEncoding under TrueType.
      {"type1_differences", pdf_shapes::psf_pdf("BT /F1 12 Tf 72 720 Td (A\344B\047s) Tj ET",
                                                {"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding "
                                                 "<< /Differences [65 /Euro] >> >>"})},
      {"truetype_differences", pdf_shapes::psf_pdf("BT /F1 12 Tf 72 720 Td (A\344B\047s) Tj ET",
                                                   {"<< /Type /Font /Subtype /TrueType /BaseFont /Verdana /Encoding "
                                                    "<< /Differences [65 /quoteright] >> >>"})},
      // Ligature and multi-character names, variants; names of the font's own: codes stand for themselves.
      {"ligature_names", pdf_shapes::psf_pdf("BT /F1 12 Tf 72 720 Td (ABCD) Tj ET",
                                             {"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding << "
                                              "/Differences [65 /f_i /T_h /uni0066006C /s_t.alt] >> >>"})},
      {"own_names", pdf_shapes::psf_pdf("BT /F1 12 Tf 72 720 Td (xAB\344 y) Tj ET",
                                        {"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding << "
                                         "/Differences [65 /g33 /cid7] >> >>"})},
  };
  for (const auto& c : cases) {
    const auto pages = rw::pdf_page_texts(c.pdf);
    ASSERT_TRUE(pages) << pages.error();
    EXPECT_EQ(oxv::testing::text_words(pages->front()), oxv::testing::text_words(oxv::testing::pdftotext_of(c.pdf))) << c.name << ": " << pages->front();
  }
  const std::string standard = "%!PS-AdobeFont-1.0: X\n/Encoding StandardEncoding def\ncurrentfile eexec\n";
  const auto names = fonts::type1_encoding(standard);
  ASSERT_TRUE(names);
  EXPECT_EQ((*names)[0x27], "quoteright");
  EXPECT_FALSE(fonts::type1_encoding("%!PS-AdobeFont-1.0: X\ncurrentfile eexec\n/Encoding 256 array dup 65 /B put"));
}

// Font programs cut short or overwritten: the parsers find what they can and read nothing past the data.
TEST(PdfFonts, DamagedProgramsReadWithinTheirBytes) {
  std::ifstream in(pdf_shapes::kPsfTrueTypeFile, std::ios::binary);
  const std::string truetype((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string cff = pdf_shapes::psf_cff_program();
  ASSERT_TRUE(fonts::cff_encoding(cff));
  EXPECT_EQ((*fonts::cff_encoding(cff))[66], "i");
  for (const std::string* program : {&truetype, &cff}) {
    for (std::size_t cut = 0; cut < program->size(); cut += std::max<std::size_t>(1, program->size() / 40)) {
      const std::string head = program->substr(0, cut);
      (void)fonts::truetype_glyph_chars(head);
      (void)fonts::cff_encoding(head);
      std::string spoiled = *program;
      for (std::size_t i = cut; i < std::min(spoiled.size(), cut + 64); ++i) spoiled[i] = static_cast<char>(0xFF);
      (void)fonts::truetype_glyph_chars(spoiled);
      (void)fonts::cff_encoding(spoiled);
    }
  }
  if (!truetype.empty()) { EXPECT_GT(fonts::truetype_glyph_chars(truetype).size(), 1000u); }
  // A format 12 cmap whose groups each claim the whole range is read for a bounded number of steps.
  std::string hostile("\x00\x01\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00", 12);
  auto u32 = [](uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
  };
  const uint32_t groups = 20000;
  std::string sub = std::string("\x00\x0C\x00\x00", 4) + u32(16 + 12 * groups) + u32(0) + u32(groups);
  for (uint32_t g = 0; g < groups; ++g) sub += u32(0x10000) + u32(0x1FFFF) + u32(1);
  const std::string cmap = std::string("\x00\x00\x00\x01\x00\x03\x00\x0A", 8) + u32(12) + sub;
  hostile += "cmap" + u32(0) + u32(28) + u32(static_cast<uint32_t>(cmap.size())) + cmap;
  EXPECT_EQ(fonts::truetype_glyph_chars(hostile).size(), 0x10000u);
}
