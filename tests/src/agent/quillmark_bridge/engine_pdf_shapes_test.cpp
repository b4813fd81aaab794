// The office engine's `pdf read` on the PDF shapes where PDFium's text and pdftotext's part (line-end
// hyphens, simple fonts' encodings): each page's text has pdftotext's words and no noncharacter, the
// shape's true quote stands on its page and its false quote on none.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/process.h"
#include "document_readers/pdf_text.h"
#include "support/pdf_shapes_fonts.h"
#include "support/pdf_shapes_pack.h"
#include "support/quillmark_engine.h"
#include "support/test_files.h"

namespace {

using oxv::Json;
using oxv::testing::QuillmarkEngine;

std::vector<std::string> epsh_words(const std::string& text) {
  std::vector<std::string> words;
  std::istringstream in(text);
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

std::string epsh_joined(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& word : words) out += (out.empty() ? "" : " ") + word;
  return out;
}

// pdftotext's text of one page (reading order, no layout).
std::string epsh_poppler_page(const std::filesystem::path& pdf, std::size_t page) {
  const std::string n = std::to_string(page);
  auto run = oxv::process::run({"pdftotext", "-q", "-f", n, "-l", n, pdf.string(), "-"});
  EXPECT_TRUE(run.has_value() && run->success()) << "pdftotext is needed (apt-get install poppler-utils)";
  return run ? run->out : "";
}

// What text may not hold: U+FFFE, U+FFFF and U+FDD0..U+FDEF (as UTF-8).
bool epsh_has_noncharacter(const std::string& text) {
  for (std::size_t i = 0; i + 2 < text.size(); ++i) {
    const auto a = static_cast<unsigned char>(text[i]), b = static_cast<unsigned char>(text[i + 1]),
               c = static_cast<unsigned char>(text[i + 2]);
    if (a == 0xEF && b == 0xBF && (c == 0xBE || c == 0xBF)) return true;
    if (a == 0xEF && b == 0xB7 && c >= 0x90 && c <= 0xAF) return true;
  }
  return false;
}

void epsh_check_shapes(const std::vector<pdf_shapes::PdfShape>& shapes) {
  QuillmarkEngine engine;
  for (const auto& shape : shapes) {
    SCOPED_TRACE(shape.name);
    const auto file = engine.file(shape.name + ".pdf");
    oxv::testing::write_file(file, shape.bytes);
    const Json answer = engine.ok("pdf", {"read", file.filename().string(), "--full"});
    ASSERT_TRUE(answer.contains("pages")) << answer;
    ASSERT_GE(answer["pages"].size(), shape.page);
    for (const auto& page : answer["pages"]) {
      const std::string text = page["text"].get<std::string>();
      const std::size_t n = page["page"].get<std::size_t>();
      EXPECT_EQ(epsh_words(text), epsh_words(epsh_poppler_page(file, n))) << "page " << n << ": " << text;
      EXPECT_FALSE(epsh_has_noncharacter(text)) << text;
      const std::string words = epsh_joined(epsh_words(text));
      EXPECT_EQ(words.find(epsh_joined(epsh_words(shape.false_quote))), std::string::npos) << words;
      if (n == shape.page)
        EXPECT_NE(words.find(epsh_joined(epsh_words(shape.true_quote))), std::string::npos) << words;
    }
  }
}

// The engine's text of each one-page shape has the words the program's own PDF reader gives (which the
// claim check reads), the true quote among them and the false one not.
void epsh_check_against_own_reader(const std::vector<pdf_shapes::PdfShape>& shapes) {
  QuillmarkEngine engine;
  for (const auto& shape : shapes) {
    SCOPED_TRACE(shape.name);
    const auto file = engine.file(shape.name + ".pdf");
    oxv::testing::write_file(file, shape.bytes);
    const Json answer = engine.ok("pdf", {"read", file.filename().string(), "--full"});
    ASSERT_TRUE(answer.contains("pages")) << answer;
    ASSERT_EQ(answer["pages"].size(), 1u) << answer;
    const std::string text = answer["pages"][0]["text"].get<std::string>();
    const std::string own = agent::tools::document::read_pdf_text(shape.bytes).text;
    EXPECT_EQ(epsh_words(text), epsh_words(own)) << text << " | " << own;
    EXPECT_FALSE(epsh_has_noncharacter(text)) << text;
    const std::string words = epsh_joined(epsh_words(text));
    EXPECT_NE(words.find(epsh_joined(epsh_words(shape.true_quote))), std::string::npos) << words;
    EXPECT_EQ(words.find(epsh_joined(epsh_words(shape.false_quote))), std::string::npos) << words;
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
  epsh_check_against_own_reader(shapes);
  // pdftotext's words where it reads the font's letters (it reads Identity codes as characters)
  epsh_check_shapes({pdf_shapes::psf_win_ansi_differences(), pdf_shapes::psf_type1_builtin_encoding()});
}
