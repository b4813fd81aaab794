// The office engine's `pdf read` on the PDF shapes where PDFium's text and pdftotext's part (line-end
// hyphens, simple fonts' encodings) and on fonts only the program's own reader decoded before: each page's
// text has the words of pdftotext (or of that reader) and no noncharacter, the shape's true quote stands
// on its page and its false quote on none.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/json.h"
#include "document_readers/pdf_text.h"
#include "support/pdf_readings.h"
#include "support/pdf_shapes_fonts.h"
#include "support/pdf_shapes_pack.h"
#include "support/quillmark_engine.h"
#include "support/test_files.h"

namespace {

using oxv::Json;
using oxv::testing::QuillmarkEngine;

// What an engine page's text is held against: pdftotext's page, or the program's own reader (which the
// claim check reads) for a one-page shape.
enum class EpshReference { pdftotext, own_reader };

// Each shape's pages through the engine's `pdf read`: the reference's words, no noncharacter, the true
// quote on its page and the false quote on none.
void epsh_check_shapes(const std::vector<pdf_shapes::PdfShape>& shapes,
                       EpshReference reference = EpshReference::pdftotext) {
  using oxv::testing::spaced_words;
  QuillmarkEngine engine;
  for (const auto& shape : shapes) {
    SCOPED_TRACE(shape.name);
    const auto file = engine.file(shape.name + ".pdf");
    oxv::testing::write_file(file, shape.bytes);
    const Json answer = engine.ok("pdf", {"read", file.filename().string(), "--full"});
    ASSERT_TRUE(answer.contains("pages")) << answer;
    ASSERT_GE(answer["pages"].size(), shape.page);
    if (reference == EpshReference::own_reader) { ASSERT_EQ(answer["pages"].size(), 1u) << answer; }
    for (const auto& page : answer["pages"]) {
      const std::string text = page["text"].get<std::string>();
      const std::size_t n = page["page"].get<std::size_t>();
      const std::string expected = reference == EpshReference::pdftotext
                                       ? oxv::testing::pdftotext_of(shape.bytes, n)
                                       : document_readers::read_pdf_text(shape.bytes).text;
      EXPECT_EQ(oxv::testing::text_words(text), oxv::testing::text_words(expected))
          << "page " << n << ": " << text << " | " << expected;
      EXPECT_FALSE(oxv::testing::has_noncharacter(text)) << text;
      const std::string words = spaced_words(text);
      EXPECT_EQ(words.find(spaced_words(shape.false_quote)), std::string::npos) << words;
      if (n == shape.page) { EXPECT_NE(words.find(spaced_words(shape.true_quote)), std::string::npos) << words; }
    }
  }
}

}  // namespace

TEST(QuillmarkEnginePdfShapes, LineEndHyphensJoinTheirWordsAsPdftotextJoinsThem) {
  epsh_check_shapes(pdf_shapes::hyphen_shapes());
}

TEST(QuillmarkEnginePdfShapes, SimpleFontsGiveTheLettersPdftotextReads) {
  ASSERT_TRUE(std::filesystem::exists(pdf_shapes::kPackFontFile))
      << pdf_shapes::kPackFontFile << " is needed: apt-get install fonts-dejavu-core";
  epsh_check_shapes(pdf_shapes::letter_shapes());
}

// Ligatures written out as letters, a Type 1 program's own encoding, and Identity codes over an embedded
// TrueType program read back through its cmap: the engine gives what the claim check reads.
TEST(QuillmarkEnginePdfShapes, FontsGiveTheTextTheProgramsOwnReaderGives) {
  std::vector<pdf_shapes::PdfShape> shapes = {pdf_shapes::psf_win_ansi_differences(),
                                              pdf_shapes::psf_type1_builtin_encoding()};
  auto identity = pdf_shapes::psf_identity_truetype();
  ASSERT_FALSE(identity.empty()) << pdf_shapes::kPsfTrueTypeFile << " is needed: apt-get install fonts-dejavu-core";
  shapes.insert(shapes.end(), identity.begin(), identity.end());
  epsh_check_shapes(shapes, EpshReference::own_reader);
  // pdftotext's words where it reads the font's letters (it reads Identity codes as characters)
  epsh_check_shapes({pdf_shapes::psf_win_ansi_differences(), pdf_shapes::psf_type1_builtin_encoding()});
}
