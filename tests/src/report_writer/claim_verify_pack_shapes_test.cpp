// The claim check on the PDF shapes of line-end hyphens and simple fonts' encodings: a shape's true
// quote verifies on its page, its false quote is refused, and the true quote cited on another page is
// refused.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "report_writer/claim_verify.h"
#include "support/pdf_shapes_pack.h"

namespace {

namespace rw = report_writer;

// "ok" or the reason the one claim (quoting `quote` from `page`) failed.
std::string cvps_claim(const std::string& pdf, const std::string& quote, uint64_t page) {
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

void cvps_check(const std::vector<pdf_shapes::PdfShape>& shapes) {
  for (const auto& shape : shapes) {
    SCOPED_TRACE(shape.name);
    EXPECT_EQ(cvps_claim(shape.bytes, shape.true_quote, shape.page), "ok");
    EXPECT_NE(cvps_claim(shape.bytes, shape.false_quote, shape.page), "ok");
    // another page: the next one, or one past the end for a one-page file
    EXPECT_NE(cvps_claim(shape.bytes, shape.true_quote, shape.page == 1 ? 2 : 1), "ok");
  }
}

}  // namespace

TEST(ClaimVerifyPackShapes, LineEndHyphensCiteAsPdftotextReadsThem) { cvps_check(pdf_shapes::hyphen_shapes()); }

TEST(ClaimVerifyPackShapes, SimpleFontsCiteTheirLettersAsWritten) {
  ASSERT_TRUE(std::filesystem::exists(pdf_shapes::kPackFontFile))
      << pdf_shapes::kPackFontFile << " is needed: apt-get install fonts-dejavu-core";
  cvps_check(pdf_shapes::letter_shapes());
}
