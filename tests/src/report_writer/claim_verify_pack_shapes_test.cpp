// The claim check on the PDF shapes of line-end hyphens and simple fonts' encodings: a shape's true
// quote verifies on its page, its false quote is refused, and the true quote cited on another page is
// refused.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "report_writer/claim_verify.h"
#include "support/pdf_readings.h"
#include "support/pdf_shapes_pack.h"

namespace {

namespace rw = report_writer;

void cvps_check(const std::vector<pdf_shapes::PdfShape>& shapes) {
  for (const auto& shape : shapes) {
    SCOPED_TRACE(shape.name);
    EXPECT_EQ(oxv::testing::page_claim(shape.bytes, shape.true_quote, shape.page), "ok");
    EXPECT_NE(oxv::testing::page_claim(shape.bytes, shape.false_quote, shape.page), "ok");
    // another page: the next one, or one past the end for a one-page file
    EXPECT_NE(oxv::testing::page_claim(shape.bytes, shape.true_quote, shape.page == 1 ? 2 : 1), "ok");
  }
}

}  // namespace

TEST(ClaimVerifyPackShapes, LineEndHyphensCiteAsPdftotextReadsThem) { cvps_check(pdf_shapes::hyphen_shapes()); }

TEST(ClaimVerifyPackShapes, SimpleFontsCiteTheirLettersAsWritten) {
  ASSERT_TRUE(std::filesystem::exists(pdf_shapes::kPackFontFile))
      << pdf_shapes::kPackFontFile << " is needed: apt-get install fonts-dejavu-core";
  cvps_check(pdf_shapes::letter_shapes());
}
