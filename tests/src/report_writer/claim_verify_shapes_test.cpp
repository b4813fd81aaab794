// The page locator over the layout shapes of pdf_shapes_layout.h: each page's text has the words
// pdftotext reads there, its true quote verifies on its page, its false quote and its true quote cited on
// another page are refused; and a word split by a line-end hyphen is citable however the quote writes it.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "common/process.h"
#include "document_readers/pdf_objects.h"
#include "document_readers/pdf_text.h"
#include "report_writer/claim_verify.h"
#include "support/pdf_readings.h"
#include "support/pdf_shapes_layout.h"
#include "support/temp_home.h"
#include "support/test_files.h"

namespace {

namespace rw = report_writer;
namespace doc = document_readers;

// The page texts of PdfPageTextReader, as the claim check reads them.
std::vector<std::string> cvs_pages(const std::string& pdf) {
  doc::PdfInflateBudget budget;
  doc::PdfObjectTable table(pdf, budget);
  const std::vector<doc::PdfPage> pages = doc::pdf_pages(table);
  doc::PdfPageTextReader reader(table);
  std::vector<std::string> out;
  for (const doc::PdfPage& page : pages) out.push_back(reader.read(page));
  return out;
}

// pdftotext's text of page `page`. Where a font maps a code to a noncharacter, pdftotext writes U+FFFD;
// the reader leaves it out.
std::string cvs_pdftotext(const std::string& pdf, std::size_t page) {
  const std::string out = oxv::testing::pdftotext_of(pdf, page);
  std::string text;
  for (std::size_t at = 0, next; at < out.size(); at = next + 3) {
    next = out.find("\xEF\xBF\xBD", at);
    if (next == std::string::npos) next = out.size();
    text.append(out, at, next - at);
  }
  return text;
}

TEST(ClaimVerifyShapes, PagesReadAsPdftotextAndCiteTheirQuotes) {
  const std::vector<pdf_shapes::PdfShape> shapes = pdf_shapes::layout_shapes();
  ASSERT_GE(shapes.size(), 20u);
  for (const pdf_shapes::PdfShape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    const std::vector<std::string> pages = cvs_pages(shape.bytes);
    ASSERT_GE(pages.size(), shape.page);
    // pdftotext writes U+FFFD for a code its CMap maps to <FFFF>, where the reader (as PDFium) keeps the
    // font's letter: that page's text is checked on its own (TextHoldsNoNoncharacters).
    for (std::size_t p = 1; p <= pages.size() && shape.name != "noncharacter_cmap"; ++p) {
      EXPECT_EQ(oxv::testing::text_words(pages[p - 1]), oxv::testing::text_words(cvs_pdftotext(shape.bytes, p))) << "page " << p << ": " << pages[p - 1];
    }
    EXPECT_EQ(oxv::testing::page_claim(shape.bytes, shape.true_quote, shape.page), "ok");
    EXPECT_NE(oxv::testing::page_claim(shape.bytes, shape.false_quote, shape.page), "ok");
    const uint64_t other = shape.page == 1 ? 2 : 1;
    EXPECT_NE(oxv::testing::page_claim(shape.bytes, shape.true_quote, other), "ok");
  }
}

// A quote that writes a hyphenated word as the line split it, or with its hyphen, is still found; words
// the page does not hold are not.
TEST(ClaimVerifyShapes, HyphenatedWordsCiteInEveryForm) {
  const auto shapes = pdf_shapes::layout_hyphen_shapes();
  auto pdf = [&](const std::string& name) {
    for (const auto& shape : shapes) {
      if (shape.name == name) return shape.bytes;
    }
    ADD_FAILURE() << name;
    return std::string();
  };
  struct Case {
    std::string shape, quote, outcome;
  } cases[] = {
      {"hyphen_split_word", "We com- pile the", "ok"},
      {"hyphen_split_word", "We com-pile the", "ok"},
      {"hyphen_split_word", "We compile the", "ok"},
      {"hyphen_split_word", "We com pile", "not found"},
      {"hyphen_compound", "a well-known result", "ok"},
      {"hyphen_compound", "a well- known result", "ok"},
      {"hyphen_compound", "a wellknown result", "ok"},
      // a hyphen ending a paragraph joins no word
      {"hyphen_far_paragraph", "The first paragraph is far", "not found"},
      {"hyphen_far_paragraph", "The first par-agraph", "ok"},
      // WinAnsi's code 0xAD is the glyph "hyphen"
      {"hyphen_soft", "Soft com- pile", "ok"},
      {"hyphen_soft", "Soft compile", "ok"},
      {"hyphen_typographic", "Dash com\u2010 pile", "ok"},
  };
  for (const Case& c : cases) {
    const std::string outcome = oxv::testing::page_claim(pdf(c.shape), c.quote, 1);
    EXPECT_EQ(outcome == "ok" ? "ok" : "not found", c.outcome) << c.shape << ": " << c.quote << ": " << outcome;
  }
}

// A TJ offset of exactly -100 at 10 points: pdftotext joins the words, PDFium parts them; a quote in
// either reading verifies, a kerned word split where its kerning is does not.
TEST(ClaimVerifyShapes, GapAtTheWordSpaceCitesBothWays) {
  const std::string pdf = pdf_shapes::layout_page_pdf(
      "BT /F1 10 Tf 72 700 Td [(many)-100(spaces)-300(here)] TJ 0 -14 Td [(K)40(er)-30(ned)] TJ ET");
  const std::vector<std::string> pages = cvs_pages(pdf);
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0], "manyspaces here\nKerned");
  struct Case {
    std::string quote;
    bool verifies;
  } cases[] = {{"manyspaces here Kerned", true}, {"many spaces here Kerned", true}, {"K er ned", false},
               {"Ker ned", false}, {"many spaces there", false}};
  for (const Case& c : cases) EXPECT_EQ(oxv::testing::page_claim(pdf, c.quote, 1) == "ok", c.verifies) << c.quote;
}

// No noncharacter and no surrogate reaches the text, whatever the CMap maps to.
TEST(ClaimVerifyShapes, TextHoldsNoNoncharacters) {
  const std::vector<std::string> pages = cvs_pages(pdf_shapes::layout_noncharacter_shape().bytes);
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0], "cacdcr\nstuvw");
  EXPECT_EQ(pages[0].find("\xEF\xBF\xBE"), std::string::npos);
  EXPECT_EQ(pages[0].find("\xEF\xBF\xBF"), std::string::npos);
}

// One reader gives a ligature's letters, another the ligature: a quote written either way verifies.
TEST(ClaimVerifyShapes, LigaturesCiteAsTheirLetters) {
  const std::string pdf = pdf_shapes::layout_page_pdf("BT /F1 12 Tf 72 700 Td (The office files) Tj ET");
  for (const char* quote : {"The office files", "The o\uFB03ce \uFB01les", "o\uFB03ce files"}) {
    EXPECT_EQ(oxv::testing::page_claim(pdf, quote, 1), "ok") << quote;
  }
  EXPECT_NE(oxv::testing::page_claim(pdf, "The o\uFB01ce files", 1), "ok");
}

}  // namespace
