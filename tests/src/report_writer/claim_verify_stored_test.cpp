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
#include "support/pdf_readings.h"
#include "support/pdf_shapes_objects.h"
#include "support/temp_home.h"

namespace {

namespace rw = report_writer;

}  // namespace

TEST(ClaimVerifyStored, StoredShapesCiteTheirPages) {
  oxv::testing::TempHome home;
  std::string error;
  const std::vector<pdf_shapes::PdfShape> shapes = pdf_shapes::stored_shapes(home.root() / "enc", error);
  ASSERT_FALSE(shapes.empty()) << error;
  for (const auto& shape : shapes) {
    const auto pages = rw::pdf_page_texts(shape.bytes);
    ASSERT_TRUE(pages) << shape.name << ": " << pages.error();
    ASSERT_EQ(pages->size(), 1u) << shape.name;
    EXPECT_EQ(oxv::testing::text_words(pages->front()), oxv::testing::text_words(oxv::testing::pdftotext_of(shape.bytes))) << shape.name;

    EXPECT_EQ(oxv::testing::page_claim(shape.bytes, shape.true_quote, shape.page), "ok") << shape.name;
    EXPECT_EQ(oxv::testing::page_claim(shape.bytes, shape.false_quote, shape.page), "在 s 的定位符 第1页 处未找到引用文本")
        << shape.name;
    EXPECT_EQ(oxv::testing::page_claim(shape.bytes, shape.true_quote, shape.page + 1),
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
      EXPECT_EQ(oxv::testing::page_claim(*locked, cited, 1), "report_pdf_encrypted: PDF 需要密码，无法复核引用") << how.name;
    }
  }
}
