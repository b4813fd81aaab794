/*
 * Checks how a report specification is read from JSON: which fields have defaults, which errors
 * are given, and how the kind of a source is settled. The reader fills the records and refuses
 * malformed input, but it leaves a missing kind empty, and that is worked out from the path on
 * request. The error tests compare full messages, so the wording is part of what callers can rely
 * on.
 */
#include "report_writer/report_spec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace rw = report_writer;
using oxv::Json;

// Gives "ok" for text that can be read and the error otherwise, so a row that is accepted by
// mistake shows up as a plain mismatch.
std::string spec_read_error(std::string_view text) {
  auto spec = rw::read_report_spec_text(text);
  return spec ? std::string("ok") : spec.error();
}

}  // namespace

TEST(ReportSpec, ReadsEveryRecordWithItsDefaults) {
  // The input is uneven on purpose. Source "z" comes before "a", unknown keys such as "extra" and
  // "note" have to be ignored, and one locator has its "kind" between the other fields, so the
  // reader cannot count on the kind coming first.
  auto spec = rw::read_report_spec_text(R"({
    "title": "季度报告", "extra": 1,
    "sources": {"z": {"path": "b.PNG"}, "a": {"path": "a.pdf", "sha256": "ab", "kind": "docx"}},
    "sections": [{"id": "s1", "heading": "收入", "claims": ["c1"], "conclusion": "增长"}, {"id": "s2", "heading": "H"}],
    "claims": [
      {"id": "c1", "section": "s1", "statement": "S", "source": "a", "locator": {"kind": "page", "page": 3}, "source_text": "q"},
      {"id": "c2", "statement": "T", "source": "z", "locator": {"width": 1920, "kind": "image", "height": 1080}},
      {"id": "c3", "statement": "U", "source": "a", "locator": {"kind": "docx_block", "block": 2, "note": "ignored"}},
      {"id": "c4", "statement": "V", "source": "a", "locator": {"kind": "sheet_range", "sheet": "Sheet1", "range": "A1:B2"}}
    ]})");
  ASSERT_TRUE(spec) << spec.error();
  EXPECT_EQ(spec->title, "季度报告");
  // Sources come in byte order of their ids.
  ASSERT_EQ(spec->sources.size(), 2u);
  EXPECT_EQ(spec->sources.begin()->first, "a");
  // The declared kind is kept although the path ends in .pdf.
  EXPECT_EQ(spec->sources.at("a").kind, rw::SourceKind(rw::SourceKind::docx));
  EXPECT_EQ(spec->sources.at("z").sha256, "");
  // Reading does not infer a kind from "b.PNG". The field stays empty, so declared and inferred
  // kinds can still be told apart.
  EXPECT_FALSE(spec->sources.at("z").kind);
  EXPECT_EQ(spec->sections[1].claims, std::vector<std::string>{});
  EXPECT_FALSE(spec->sections[1].conclusion);
  EXPECT_EQ(spec->sections[0].conclusion, "增长");
  // A claim without a section is readable and gets an empty string. Reading is more lenient here
  // than the validation before rendering, which refuses such a claim.
  EXPECT_EQ(spec->claims[1].section, "");
  EXPECT_EQ(spec->claims[1].source_text, "");

  // Pair i belongs to claim i, so both lists have to stay in step. Written JSON puts "kind" first
  // whatever the input order was, and drops the unknown "note".
  const std::vector<std::pair<std::string, std::string>> shown = {
      {"第3页", R"({"kind":"page","page":3})"},
      {"1920×1080", R"({"kind":"image","width":1920,"height":1080})"},
      {"文档块2", R"({"kind":"docx_block","block":2})"},
      {"Sheet1!A1:B2", R"({"kind":"sheet_range","sheet":"Sheet1","range":"A1:B2"})"}};
  for (std::size_t i = 0; i < shown.size(); ++i) {
    EXPECT_EQ(spec->claims[i].locator.display(), shown[i].first);
    EXPECT_EQ(oxv::json::compact(spec->claims[i].locator.to_json()), shown[i].second);
  }
  EXPECT_EQ(spec->claims[0].locator, (rw::ClaimLocator{rw::ClaimLocator::Page{3}}));
  // Equality looks at the form of the locator as well as its number: page 3 is not document block
  // 3.
  EXPECT_NE(spec->claims[0].locator, (rw::ClaimLocator{rw::ClaimLocator::DocxBlock{3}}));

  // The same from a JSON value.
  auto again = rw::read_report_spec(Json::parse(R"({"title": "t"})"));
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->sources.empty() && again->sections.empty() && again->claims.empty());
}

TEST(ReportSpec, RefusesWithTheDecodersTexts) {
  // Opens a claim up to the value of its locator. Each row that uses it adds that value and then
  // closes the claim, the list and the object with "}]}".
  const std::string claim_start = R"({"title":"t","claims":[{"id":"c","statement":"s","source":"a","locator":)";
  // Numbers are checked against the width of their field: 4294967296 is 2^32, one more than a u32
  // holds, so it fails as an image width, while a page number is a u64 and fails for a sign or a
  // fraction. A repeated key is refused even when both values are equal.
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {R"({"sources":{}})", "missing field `title`"},
      {R"({"title":"t","sources":{"a":{"path":"x","kind":"pptx"}}})",
       "unknown variant `pptx`, expected one of `pdf`, `docx`, `xlsx`, `image`"},
      {claim_start + R"({"page":1}}]})", "missing field `kind`"},
      {claim_start + R"({"kind":"slide","page":1}}]})",
       "unknown variant `slide`, expected one of `page`, `docx_block`, `sheet_range`, `image`"},
      {claim_start + R"({"kind":"page","page":-1}}]})", "invalid value: integer `-1`, expected u64"},
      {claim_start + R"({"kind":"page","page":1.5}}]})", "invalid type: floating point `1.5`, expected u64"},
      {claim_start + R"({"kind":"page"}}]})", "missing field `page`"},
      {claim_start + R"({"kind":"image","width":4294967296,"height":1}}]})",
       "invalid value: integer `4294967296`, expected u32"},
      {claim_start + R"("page"}]})", "invalid type: string \"page\", expected internally tagged enum ClaimLocator"},
      {claim_start + R"({"kind":"page","kind":"page","page":1}}]})", "duplicate field `kind`"},
      {claim_start + R"({"kind":"page","page":1,"page":2}}]})", "duplicate field `page`"},
      {R"({"title":"t","title":"u"})", "duplicate field `title`"},
      {R"({"title":"t","claims":[{"id":"c","statement":"s","source":"a"}]})", "missing field `locator`"},
      {R"({"title":"t","sections":[{"id":"s"}]})", "missing field `heading`"},
      {R"({"title":7})", "invalid type: integer `7`, expected a string"},
      {R"({"title":"t","sources":{"a":{"sha256":"x"}}})", "missing field `path`"},
  };
  for (const auto& c : cases) EXPECT_EQ(spec_read_error(c.text), c.error) << c.text;
}

TEST(ReportSpec, KindsFollowFromDeclarationOrPath) {
  // The text after the last dot decides, without regard to case: "dir.x/A.PDF" is a PDF,
  // "archive.pdf.zip" is nothing known. A path without a dot is taken whole, so "pdf" counts as a
  // PDF.
  const struct {
    std::string path;
    std::optional<rw::SourceKind> want;
  } paths[] = {{"a.pdf", rw::SourceKind::pdf},      {"dir.x/A.PDF", rw::SourceKind::pdf}, {"r.docx", rw::SourceKind::docx},
               {"b.XlSx", rw::SourceKind::xlsx},    {"p.png", rw::SourceKind::image},     {"p.JPG", rw::SourceKind::image},
               {"p.jpeg", rw::SourceKind::image},   {"p.webp", rw::SourceKind::image},    {"p.gif", std::nullopt},
               {"notes.txt", std::nullopt},         {"pdf", rw::SourceKind::pdf},         {"archive.pdf.zip", std::nullopt}};
  for (const auto& c : paths) EXPECT_EQ(rw::SourceKind::from_path(c.path), c.want) << c.path;

  // The path alone would give an image, so this shows that the declaration is asked first.
  rw::SourceRef declared{.path = "scan.png", .sha256 = "", .kind = rw::SourceKind::pdf};
  EXPECT_EQ(declared.effective_kind().value(), rw::SourceKind(rw::SourceKind::pdf));
  // With no declaration and an unknown extension the result is an error that names the path, not a
  // default kind.
  rw::SourceRef text{.path = "notes.txt", .sha256 = "", .kind = std::nullopt};
  EXPECT_EQ(text.effective_kind().error(), "report_unknown_source_kind: 无法从路径推断来源类型：notes.txt");
  EXPECT_EQ(rw::SourceKind(rw::SourceKind::xlsx).text(), "xlsx");
}
