// The page locator over PDFs that store their objects the ways editors and encrypting tools write them:
// generations above 0, an incremental update, filter chains, and encryption with an owner password only
// (opened as viewers open it) or with a user password (refused with its own reason).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/process.h"
#include "report_writer/claim_verify.h"
#include "support/pdf_shapes_objects.h"
#include "support/temp_home.h"

namespace {

namespace rw = report_writer;

// The outcome of one claim: "ok" or its failure without the claim id.
std::string cvst_claim(const std::string& pdf, const std::string& quote, uint64_t page) {
  rw::ReportSpec spec;
  spec.title = "t";
  spec.sources["s"] = rw::SourceRef{.path = "r.pdf", .sha256 = "", .kind = std::nullopt};
  rw::Claim claim;
  claim.id = "c";
  claim.statement = "statement";
  claim.source = "s";
  claim.locator = rw::ClaimLocator{rw::ClaimLocator::Page{page}};
  claim.source_text = quote;
  spec.claims.push_back(std::move(claim));
  const auto out = rw::verify_all_claims(spec, rw::SourceBytes{{"s", pdf}});
  if (!out) return "error: " + out.error();
  if (out->verified_claims == 1) return "ok";
  return out->failed_claims.empty() ? "<no failure>" : out->failed_claims.front().reason;
}

std::vector<std::string> cvst_words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

}  // namespace

TEST(ClaimVerifyStored, StoredShapesCiteTheirPages) {
  oxv::testing::TempHome home;
  const auto pdftotext = oxv::process::find_in_path("pdftotext");
  ASSERT_TRUE(pdftotext) << "pdftotext is missing: apt-get install poppler-utils";
  std::string error;
  std::vector<pdf_shapes::PdfShape> shapes = pdf_shapes::object_storage_shapes();
  auto encrypted = pdf_shapes::encrypted_shapes(home.root() / "enc", error);
  ASSERT_FALSE(encrypted.empty()) << error;
  shapes.insert(shapes.end(), encrypted.begin(), encrypted.end());
  for (const auto& shape : shapes) {
    const auto path = home.root() / (shape.name + ".pdf");
    std::ofstream(path, std::ios::binary) << shape.bytes;
    const auto run = oxv::process::run({pdftotext->string(), "-enc", "UTF-8", path.string(), "-"});
    ASSERT_TRUE(run && run->success()) << shape.name;
    const auto pages = rw::pdf_page_texts(shape.bytes);
    ASSERT_TRUE(pages) << shape.name << ": " << pages.error();
    ASSERT_EQ(pages->size(), 1u) << shape.name;
    EXPECT_EQ(cvst_words(pages->front()), cvst_words(run->out)) << shape.name;

    EXPECT_EQ(cvst_claim(shape.bytes, shape.true_quote, shape.page), "ok") << shape.name;
    EXPECT_EQ(cvst_claim(shape.bytes, shape.false_quote, shape.page), "在 s 的定位符 第1页 处未找到引用文本")
        << shape.name;
    EXPECT_EQ(cvst_claim(shape.bytes, shape.true_quote, shape.page + 1),
              "report_locator_out_of_range: 第2页不存在（共 1 页）")
        << shape.name;
  }
}

TEST(ClaimVerifyStored, FileWithAUserPasswordIsRefusedForWhatItIs) {
  oxv::testing::TempHome home;
  const std::string quote = "Container traffic doubled at the northern pier";
  const std::string plain = pdf_shapes::plain_page_for_encryption(quote);
  for (const pdf_shapes::QpdfEncryption& how :
       {pdf_shapes::QpdfEncryption{"user_rc4_128", {"128"}, {"--allow-weak-crypto"}},
        pdf_shapes::QpdfEncryption{"user_aes_256", {"256"}, {"--object-streams=generate"}}}) {
    std::string error;
    const auto locked = pdf_shapes::qpdf_encrypt(home.root() / "locked", plain, how, "secret", error);
    ASSERT_TRUE(locked) << error;
    for (const std::string& cited : {quote, std::string("anything at all")}) {
      EXPECT_EQ(cvst_claim(*locked, cited, 1), "report_pdf_encrypted: PDF 需要密码，无法复核引用") << how.name;
    }
  }
}
