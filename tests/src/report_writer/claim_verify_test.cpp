/*
 * Builds small PDF, Word, workbook and image sources, runs report claims against them and compares
 * the outcome, often down to the exact failure text. Most tests are tables of cases: cv_one wraps
 * one locator and quote into a claim, cv_verify puts it in a one-source spec and calls
 * verify_all_claims, and the verdict comes back as "ok" or the first failure. Tests about several
 * claims, cancelling, deadlines or errors that end a whole pass build their spec by hand and look
 * at the result directly. The rest exercise whitespace folding, the substring search and the
 * first-bytes check on their own.
 */
#include "report_writer/claim_verify.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "report_test_files.h"
#include "support/image_files.h"
#include "support/office_docs.h"
#include "support/raw_zip.h"
#include "support/temp_home.h"
#include "support/test_files.h"

namespace {

namespace rw = report_writer;
using report_files::pdf_of;
using report_files::shown;

// An empty quote, the default, makes a claim that asks merely whether the locator leads somewhere.
rw::Claim cv_claim(std::string id, std::string source, rw::ClaimLocator locator, std::string quote = "") {
  rw::Claim claim;
  claim.id = std::move(id);
  // Reads claim.id rather than id, which was moved from on the line before.
  claim.statement = "statement of " + claim.id;
  claim.source = std::move(source);
  claim.locator = std::move(locator);
  claim.source_text = std::move(quote);
  return claim;
}

// The number goes in unchecked, so cases can cite page 0 or a page past the end and see the
// verifier's own answer.
rw::ClaimLocator cv_page(uint64_t page) { return rw::ClaimLocator{rw::ClaimLocator::Page{page}}; }
rw::ClaimLocator cv_block(uint64_t block) { return rw::ClaimLocator{rw::ClaimLocator::DocxBlock{block}}; }
// Both strings stay unparsed here; a blank range or one naming another sheet reaches the verifier
// as written.
rw::ClaimLocator cv_range(std::string sheet, std::string range) {
  return rw::ClaimLocator{rw::ClaimLocator::SheetRange{std::move(sheet), std::move(range)}};
}
rw::ClaimLocator cv_image(uint32_t w, uint32_t h) { return rw::ClaimLocator{rw::ClaimLocator::Image{w, h}}; }

// One source "s" of `path` with the claims given; verified against `bytes`.
rw::ClaimVerification cv_verify(const std::string& path, const std::string& bytes, std::vector<rw::Claim> claims) {
  rw::ReportSpec spec;
  spec.title = "t";
  // With no declared kind, the source's kind is inferred from the path's extension, so the path a
  // test passes decides which locators fit, whatever the bytes are.
  spec.sources["s"] = rw::SourceRef{.path = path, .sha256 = "", .kind = std::nullopt};
  spec.claims = std::move(claims);
  auto out = rw::verify_all_claims(spec, rw::SourceBytes{{"s", bytes}});
  // EXPECT and not ASSERT, because ASSERT returns void and this function returns a value. The
  // streamed error() is evaluated just on failure, when there is an error to read.
  EXPECT_TRUE(out) << out.error();
  // After a failed pass an empty result is returned, so callers never dereference a missing value;
  // their totals then read 0 and fail as well.
  return out ? *out : rw::ClaimVerification{};
}

// The failures of one claim "c" against the source, or "ok".
std::string cv_one(const std::string& path, const std::string& bytes, rw::ClaimLocator locator, std::string quote = "") {
  // The ids "c" and "s" are fixed here and appear in the expected texts of the tables below.
  const auto out = cv_verify(path, bytes, {cv_claim("c", "s", std::move(locator), std::move(quote))});
  EXPECT_EQ(out.total_claims, 1u);
  if (out.verified_claims == 1) return "ok";
  // Guards front() against an empty list: a claim that is neither verified nor reported shows up
  // as a readable mismatch.
  return out.failures.empty() ? "<no failure>" : out.failures.front();
}

// Start of the text for a quote that was not found. It has no colon after the claim id, while
// failures with an error code read "c: code...". It holds just for claims made by cv_one, whose
// ids it spells out.
const std::string kCvNotFound = "c 在 s 的定位符 ";

}  // namespace

TEST(ClaimVerify, PdfPagesOfThePageTree) {
  // The three spaces in page 1's text are deliberate: the quotes below space the words differently
  // and must still match.
  const std::string plain = pdf_of({shown("Revenue grew   in every region"), shown("Costs fell"), shown("Third page")});
  const std::string packed =
      pdf_of({shown("Revenue grew   in every region"), shown("Costs fell"), shown("Third page")}, {.deflate = true, .empty_kids = false, .cmap = ""});
  // The three codes go through the map in order: 0001 gives U+6536, 0002 gives U+5165 and 0003
  // gives U+589E, so the page reads 收入增.
  const std::string cjk = pdf_of({"BT /F1 12 Tf 72 720 Td <000100020003> Tj ET"},
                                 {.deflate = true, .cmap = report_files::cmap_of({"6536", "5165", "589E"})});
  // Codes written as a literal string go through the map too.
  const std::string literal = pdf_of({"BT /F1 12 Tf 72 720 Td (\\000\\001\\000\\002) Tj ET"},
                                     {.cmap = report_files::cmap_of({"589E", "957F"})});
  // Whitespace is folded on both sides, so a quote with a line break and double spaces matches.
  // Letter case and punctuation are not: "revenue grew" and "Revenue grew." both fail. An empty
  // quote passes on page 3 because the page exists. Page 0 is an invalid locator, while page 5 of
  // 3 is out of range.
  const struct {
    const std::string* pdf;
    uint64_t page;
    std::string quote;
    std::string want;
  } cases[] = {
      {&plain, 1, "Revenue grew in\n every  region", "ok"},
      {&packed, 1, "Revenue grew in every region", "ok"},
      {&packed, 2, "Costs fell", "ok"},
      {&packed, 3, "", "ok"},
      {&packed, 1, "revenue grew", kCvNotFound + "第1页 处未找到引用文本"},
      {&packed, 1, "Revenue grew.", kCvNotFound + "第1页 处未找到引用文本"},
      {&packed, 2, "Revenue", kCvNotFound + "第2页 处未找到引用文本"},
      {&packed, 0, "", "c: report_locator_invalid: PDF 页码从 1 开始"},
      {&packed, 5, "", "c: report_locator_out_of_range: 第5页不存在（共 3 页）"},
      {&cjk, 1, "收入增", "ok"},
      {&literal, 1, "增长", "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(cv_one("r.pdf", *c.pdf, cv_page(c.page), c.quote), c.want) << c.page << c.quote;

  // A delimiter right after a reference's "R", as office suites write dictionaries.
  std::string glued = packed;
  // The search text is 15 characters long and its replacement 14, without the space after "R". The
  // replacement no longer contains the search text, so the loop ends once all occurrences are
  // rewritten.
  for (std::size_t at = glued.find(" 0 R /Resources"); at != std::string::npos; at = glued.find(" 0 R /Resources")) {
    glued.replace(at, 15, " 0 R/Resources");
  }
  // Page 2 is found only if the reference before "/Resources" is still read as a reference.
  EXPECT_EQ(cv_one("r.pdf", glued, cv_page(2), "Costs fell"), "ok");

  // Page texts: one per kid, in order; an empty kids list makes the whole text the only page.
  EXPECT_EQ(rw::pdf_page_texts(packed).value().size(), 3u);
  const std::string flat = pdf_of({shown("First"), shown("Second")}, {.deflate = false, .empty_kids = true, .cmap = ""});
  const auto whole = rw::pdf_page_texts(flat).value();
  // Must stop the test on failure, since whole[0] is read next.
  ASSERT_EQ(whole.size(), 1u);
  EXPECT_NE(whole[0].find("First"), std::string::npos);
  EXPECT_NE(whole[0].find("Second"), std::string::npos);
  // The joined text counts as one page, so a claim on page 2 is out of range although two content
  // streams exist.
  EXPECT_EQ(cv_one("r.pdf", flat, cv_page(2)), "c: report_locator_out_of_range: 第2页不存在（共 1 页）");
}

TEST(ClaimVerify, BrokenPdfsFailTheirClaims) {
  const std::string pdf = pdf_of({shown("Alpha")});
  // Changes the first occurrence in a fresh copy, so cases don't affect one another. The text must
  // be present: find would otherwise give npos and replace would throw.
  auto replaced = [&](std::string from, std::string to) {
    std::string out = pdf;
    out.replace(out.find(from), from.size(), to);
    return out;
  };
  // A missing key and a key pointing at an absent object have separate codes: "/Rot" gives
  // pdf_missing_root, while "/Root 9 0 R" gives pdf_root_body_missing. The same pair exists for
  // "/Pages". Half a file and an empty one both count as having no trailer.
  const struct {
    std::string bytes;
    std::string error;
  } cases[] = {
      {pdf.substr(0, pdf.size() / 2), "pdf_missing_trailer"},
      {replaced("trailer", "trailor"), "pdf_missing_trailer"},
      {replaced("/Root 1 0 R", "/Rot 1 0 R"), "pdf_missing_root"},
      {replaced("/Root 1 0 R", "/Root 9 0 R"), "pdf_root_body_missing"},
      {replaced("/Pages 2 0 R", "/Pagez 2 0 R"), "pdf_missing_pages"},
      {replaced("/Pages 2 0 R", "/Pages 8 0 R"), "pdf_pages_body_missing"},
      {"", "pdf_missing_trailer"},
  };
  // The damage is reported as the claim's failure; the pass itself succeeds, which cv_verify
  // expects.
  for (const auto& c : cases) EXPECT_EQ(cv_one("r.pdf", c.bytes, cv_page(1)), "c: " + c.error);
}

// A table nested in a cell is quoted from its outer table's block; a text box's paragraph is a block
// before the one that holds it, which keeps its words around the box.
TEST(ClaimVerify, DocxBlocksHoldNestedTablesAndTextBoxes) {
  const auto cv_p = [](const std::string& inner) { return "<w:p>" + inner + "</w:p>"; };
  // xml:space="preserve" keeps the leading space of " stated", which parts it from "Objective"
  // once the box between them is taken out.
  const auto cv_r = [](const std::string& text) { return "<w:r><w:t xml:space=\"preserve\">" + text + "</w:t></w:r>"; };
  // Blocks in the order they are numbered: 1 is "Intro" from make_docx, 2 the outer table with the
  // nested one inside, 3 the paragraph in the text box, 4 the paragraph around that box.
  const std::string body =
      "<w:tbl><w:tr><w:tc>" + cv_p(cv_r("Outer")) + "<w:tbl><w:tr><w:tc>" + cv_p(cv_r("Inner")) +
      "</w:tc></w:tr></w:tbl>" + cv_p("") + "</w:tc><w:tc>" + cv_p(cv_r("right")) + "</w:tc></w:tr></w:tbl>" +
      cv_p(cv_r("Objective") +
           "<w:r><w:drawing><wp:anchor xmlns:wp=\"wp\" xmlns:wps=\"wps\"><wps:txbx><w:txbxContent>" + cv_p(cv_r("Boxed")) +
           "</w:txbxContent></wps:txbx></wp:anchor></w:drawing></w:r>" + cv_r(" stated"));
  const std::string docx = oxv::testing::make_docx({{"Intro", ""}}, body);
  // "Boxed" is refused in block 4, so the box's words belong to block 3 alone. Block 5 doesn't
  // exist, and even an empty quote fails there, with the not-found text and not an out-of-range
  // code as for PDF pages.
  const struct {
    uint64_t block;
    std::string quote;
    std::string want;
  } cases[] = {
      {1, "Intro", "ok"},
      {2, "Outer Inner right", "ok"},
      {3, "Boxed", "ok"},
      {4, "Objective stated", "ok"},
      {4, "Boxed", kCvNotFound + "文档块4 处未找到引用文本"},
      {5, "", kCvNotFound + "文档块5 处未找到引用文本"},
  };
  for (const auto& c : cases) EXPECT_EQ(cv_one("r.docx", docx, cv_block(c.block), c.quote), c.want) << c.block;
}

TEST(ClaimVerify, DocxBlocksJoinTableCells) {
  const std::string table =
      "<w:tbl><w:tr><w:tc><w:p><w:r><w:t>North</w:t></w:r></w:p></w:tc><w:tc><w:p><w:r><w:t>30%</w:t></w:r></w:p></w:tc>"
      "</w:tr><w:tr><w:tc><w:p><w:r><w:t>South</w:t></w:r></w:p></w:tc><w:tc><w:p><w:r><w:t>12%</w:t></w:r></w:p></w:tc>"
      "</w:tr></w:tbl>";
  const std::string docx = oxv::testing::make_docx({{"季度报告", "Heading1"}, {"Revenue   grew in every region.", ""}}, table);
  // The table is one block reading "North 30% South 12%", so a quote may run from one row into the
  // next. Blocks count from 1: both 0 and 4 are answered as not found.
  const struct {
    uint64_t block;
    std::string quote;
    std::string want;
  } cases[] = {
      {1, "季度报告", "ok"},
      {2, "grew in every", "ok"},
      {3, "30% South 12%", "ok"},
      {3, "", "ok"},
      {2, "季度报告", kCvNotFound + "文档块2 处未找到引用文本"},
      {0, "", kCvNotFound + "文档块0 处未找到引用文本"},
      {4, "", kCvNotFound + "文档块4 处未找到引用文本"},
  };
  for (const auto& c : cases) EXPECT_EQ(cv_one("r.docx", docx, cv_block(c.block), c.quote), c.want) << c.block;

  // Real packages under the wrong extension: the path says docx, the content says otherwise, and
  // the failure names both.
  const std::string xlsx = oxv::testing::make_xlsx({{"Sheet1", {R"(<c r="A1" t="s"><v>0</v></c>)"}}}, {"x"});
  // The signature followed by zeros, 512 bytes in all, with no real container behind it: the
  // leading bytes are enough to get the encrypted-container answer.
  const std::string ole = std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + std::string(504, '\0');
  EXPECT_EQ(cv_one("r.docx", xlsx, cv_block(1)), "c: ooxml_wrong_document_type: 需要 docx，实际为 xlsx");
  EXPECT_EQ(cv_one("r.docx", ole, cv_block(1)),
            "c: ooxml_encrypted_container: 检测到 OLE/CFB 容器，可能是加密 Office 文件；工具不会解密或执行其中内容");
  // Just the claim prefix is checked, so the wording for bytes that are no zip may change freely.
  EXPECT_TRUE(cv_one("r.docx", "not a zip", cv_block(1)).starts_with("c: ")) << cv_one("r.docx", "not a zip", cv_block(1));
  // word/document.xml is readable here; one encrypted entry elsewhere in the package is enough to
  // stop the extraction.
  const std::string encrypted = oxv::testing::raw_zip({
      {.name = "[Content_Types].xml", .data = "<Types/>"},
      {.name = "word/document.xml", .data = oxv::testing::docx_document_xml({{"x", ""}})},
      {.name = "word/secret.bin", .data = "x", .encrypted = true},
  });
  EXPECT_EQ(cv_one("r.docx", encrypted, cv_block(1)), "c: ooxml_encrypted_part: 文档包含加密 entry，提取已停止且不会尝试解密");
}

TEST(ClaimVerify, WorkbookCellsByValueFormulaAndCachedValue) {
  // A1 points to shared string 0, "Revenue  grew"; B1 has a formula and the cached value 42; C1 is
  // a plain number.
  const std::string xlsx = oxv::testing::make_xlsx(
      {{"Sheet1",
        {R"(<c r="A1" t="s"><v>0</v></c>)", R"(<c r="B1"><f>SUM(C1:D1)</f><v>42</v></c>)", R"(<c r="C1"><v>7</v></c>)"}},
       {"Empty", {}}},
      {"Revenue  grew"});
  // A formula cell can be quoted by its formula, without a leading "=", or by its cached value. Z9
  // holds nothing, so even an empty quote fails there, while A1 passes with one. "Empty" is a real
  // sheet, so "Empty!A1" cited under Sheet1 fails for the disagreement and not for a missing
  // sheet.
  const struct {
    std::string sheet, range, quote, want;
  } cases[] = {
      {"Sheet1", "A1:C1", "Revenue grew", "ok"},
      {"Sheet1", "B1", "SUM(C1:D1)", "ok"},
      {"Sheet1", "B1", "42", "ok"},
      {"Sheet1", "A1", "", "ok"},
      {"Sheet1", "C1", "revenue", kCvNotFound + "Sheet1!C1 处未找到引用文本"},
      {"Sheet1", "Z9", "", kCvNotFound + "Sheet1!Z9 处未找到引用文本"},
      {"Sheet1", " ", "", "c: spreadsheet_range_invalid: range 不能为空"},
      {"Sheet1", "A0", "", "c: spreadsheet_range_invalid: 无效单元格 A0"},
      {"Nope", "A1", "", "c: spreadsheet_sheet_not_found: 找不到工作表 Nope"},
      {"Sheet1", "Empty!A1", "", "c: spreadsheet_sheet_range_conflict: sheet 与 range 中的工作表不一致"},
  };
  for (const auto& c : cases) EXPECT_EQ(cv_one("b.xlsx", xlsx, cv_range(c.sheet, c.range), c.quote), c.want) << c.range;
  EXPECT_EQ(cv_one("b.xlsx", oxv::testing::make_docx({{"x", ""}}), cv_range("Sheet1", "A1")),
            "c: ooxml_wrong_document_type: 需要 xlsx，实际为 docx");
}

TEST(ClaimVerify, ImageSizesFromTheirHeaders) {
  const std::string png = oxv::testing::png_claiming(1920, 1080);
  const std::string jpeg = oxv::testing::jpeg_of(oxv::testing::pattern_pixels(8, 6, 3), 8, 6);
  const oxv::testing::TempHome home;
  const auto folder = home.root();
  // run_convert gives an empty string on success, so joining the two results lets one assertion
  // cover both files. The "!" forces the exact size regardless of aspect ratio.
  const std::string made = oxv::testing::run_convert({"xc:green[33x20!]", (folder / "w.webp").string()}) +
                           oxv::testing::run_convert({"xc:red[5x5!]", (folder / "g.gif").string()});
  ASSERT_EQ(made, "");
  const std::string webp = oxv::testing::read_file(folder / "w.webp");
  const std::string gif = oxv::testing::read_file(folder / "g.gif");
  // Width and height are the whole check: the quote passed below is in none of these images, yet
  // matching sizes verify. Swapped sides fail. The format comes from the bytes, as all cases use
  // the path "i.png".
  const struct {
    const std::string* bytes;
    uint32_t w, h;
    std::string want;
  } cases[] = {
      {&png, 1920, 1080, "ok"},
      {&png, 1080, 1920, kCvNotFound + "1080×1920 处未找到引用文本"},
      {&jpeg, 8, 6, "ok"},
      {&webp, 33, 20, "ok"},
      {&gif, 5, 5, "c: image_format_unsupported: 当前构建不支持 Gif"},
  };
  for (const auto& c : cases) EXPECT_EQ(cv_one("i.png", *c.bytes, cv_image(c.w, c.h), "any quote at all"), c.want);
  EXPECT_EQ(cv_one("i.png", "", cv_image(1, 1)),
            "c: image_format_unsupported: 无法识别本地图片 (the content matches no known image signature)");
  // A PNG's signature and first chunk header take 16 bytes and the width 4 more, so a cut at 20
  // leaves the image recognisable but without its height.
  EXPECT_EQ(cv_one("i.png", png.substr(0, 20), cv_image(1, 1)),
            "c: image_metadata_invalid: 图片尺寸读取失败 (png header is truncated)");
}

TEST(ClaimVerify, EachClaimOnceAndFailuresInOrder) {
  const std::string pdf = pdf_of({shown("Alpha beta"), shown("Gamma")});
  rw::ReportSpec spec;
  spec.title = "t";
  spec.sources["p"] = rw::SourceRef{.path = "a.pdf", .sha256 = "", .kind = std::nullopt};
  spec.sources["d"] = rw::SourceRef{.path = "a.docx", .sha256 = "", .kind = std::nullopt};
  // Claims sharing a locator are deliberately not adjacent: c1, c3 and c5 cite page 1 of "p", c4
  // and c6 page 2 of "d". Results must still come back in spec order.
  spec.claims = {cv_claim("c1", "p", cv_page(1), "Alpha"), cv_claim("c2", "p", cv_page(2), "Gamma"),
                 cv_claim("c3", "p", cv_page(1), "Missing"), cv_claim("c4", "d", cv_page(2)),
                 cv_claim("c5", "p", cv_page(1), "beta"), cv_claim("c6", "d", cv_page(2))};
  const std::string docx = oxv::testing::make_docx({{"x", ""}});
  auto out = rw::verify_all_claims(spec, rw::SourceBytes{{"p", pdf}, {"d", docx}});
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->total_claims, 6u);
  // c1, c2 and c5 verify; c3's quote is absent, and c4 and c6 cite a page in a docx.
  EXPECT_EQ(out->verified_claims, 3u);
  EXPECT_EQ(out->failures, (std::vector<std::string>{
                               "c3 在 p 的定位符 第1页 处未找到引用文本",
                               "c4: report_locator_kind_mismatch: 来源类型 docx 与定位符 第2页 不匹配",
                               "c6: report_locator_kind_mismatch: 来源类型 docx 与定位符 第2页 不匹配",
                           }));

  // Each failure names its claim: position in "claims", id and reason.
  ASSERT_EQ(out->failed_claims.size(), 3u);
  // Indexes count from 0 over all the claims, so c6 is 5 and not its place among the failures.
  const std::pair<std::size_t, std::string> failed[] = {{2, "c3"}, {3, "c4"}, {5, "c6"}};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(out->failed_claims[i].index, failed[i].first);
    EXPECT_EQ(out->failed_claims[i].claim_id, failed[i].second);
  }
  // The reason leaves out the claim id that the matching line in failures starts with.
  EXPECT_EQ(out->failed_claims[0].reason, "在 p 的定位符 第1页 处未找到引用文本");
  EXPECT_EQ(out->failed_claims[1].reason, "report_locator_kind_mismatch: 来源类型 docx 与定位符 第2页 不匹配");

  // One locator on its own covers exactly its claims.
  auto page1 = rw::verify_locator(spec, "p", pdf, cv_page(1));
  ASSERT_TRUE(page1);
  // Page 1 of "p" is cited by c1, c3 and c5, and c3's quote is missing: 2 of 3.
  EXPECT_EQ(page1->total_claims, 3u);
  EXPECT_EQ(page1->verified_claims, 2u);

  // Errors that end the pass.
  EXPECT_EQ(rw::verify_all_claims(spec, rw::SourceBytes{{"p", pdf}}).error(), "report_source_bytes_missing: 缺少来源 d 的字节");
  EXPECT_EQ(rw::verify_locator(spec, "q", pdf, cv_page(1)).error(), "report_source_missing: 来源 q 不在 spec 中");
  // No kind is declared yet, so the path alone must tell it, and ".txt" tells nothing. Unlike a
  // kind mismatch, this ends the pass and is not charged to a claim.
  spec.sources["p"].path = "a.txt";
  EXPECT_EQ(rw::verify_all_claims(spec, rw::SourceBytes{{"p", pdf}, {"d", docx}}).error(),
            "report_unknown_source_kind: 无法从路径推断来源类型：a.txt");
  // A declared kind wins over the path.
  spec.sources["p"].kind = rw::SourceKind::pdf;
  EXPECT_EQ(rw::verify_locator(spec, "p", pdf, cv_page(2))->verified_claims, 1u);
}

// The cancel check is asked before every claim; once it answers yes the pass ends with "agent_cancelled"
// and no further source is parsed.
TEST(ClaimVerify, CancelEndsThePassBetweenClaims) {
  const std::string pdf = pdf_of({shown("One"), shown("Two"), shown("Three")});
  rw::ReportSpec spec;
  spec.title = "t";
  spec.sources["p"] = rw::SourceRef{.path = "a.pdf", .sha256 = "", .kind = std::nullopt};
  for (uint64_t page = 1; page <= 3; ++page) spec.claims.push_back(cv_claim("c" + std::to_string(page), "p", cv_page(page)));
  // The check says yes on question allowed + 1, and the count afterwards shows that nothing asks
  // again. With 3 allowed, three claims still lead to a fourth question.
  for (int allowed : {0, 1, 3}) {
    int asked = 0;
    auto out = rw::verify_all_claims(spec, rw::SourceBytes{{"p", pdf}}, [&] { return ++asked > allowed; });
    ASSERT_FALSE(out) << allowed;
    EXPECT_EQ(out.error(), "agent_cancelled");
    EXPECT_EQ(asked, allowed + 1);
  }
  int asked = 0;
  auto whole = rw::verify_all_claims(spec, rw::SourceBytes{{"p", pdf}}, [&] { return ++asked > 1000; });
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_EQ(whole->verified_claims, 3u);
}

TEST(ClaimVerify, WhitespaceIsNormalised) {
  // Space, tab, newline and the ideographic space U+3000 fold alike: a mixed run becomes one plain
  // space, and runs at the ends disappear.
  EXPECT_EQ(rw::normalise_whitespace("  a \t b\n\u3000c  "), "a b c");
  EXPECT_EQ(rw::normalise_whitespace(""), "");
  EXPECT_EQ(rw::normalise_whitespace("收入\u00a0增长"), "收入 增长");
}

// The linear search finds what std::string_view::find finds, periodic and overlapping texts included.
TEST(ClaimVerify, LinearSearchFindsTheFirstOccurrence) {
  const std::string long_a(5000, 'a');
  // Repeating prefixes are the hard part. For "ababc" in "abababc", "abab" matches at 0 and then
  // fails; the search must keep the last "ab" as a new start to find the match at 2. Offsets are
  // in bytes, so 增长 in 收入增长 is at 6.
  const struct {
    std::string text, quote;
  } cases[] = {
      {"abc", ""},           {"", "a"},           {"abc", "abcd"},          {"aaab", "aab"},
      {"abababc", "ababc"},  {"abcabcabd", "abcabd"}, {"收入增长", "增长"}, {long_a + "b", long_a.substr(1) + "b"},
      {long_a, long_a + "a"}, {"xyz", "q"},        {"aabaabaaa", "aabaaa"},  {"mississippi", "issip"},
  };
  for (const auto& c : cases) {
    auto found = rw::find_linear(c.text, c.quote, {});
    // A quote that is absent is a value, npos, and not an error, so this must hold for the misses
    // as well.
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(*found, std::string_view(c.text).find(c.quote)) << c.text.substr(0, 20) << " / " << c.quote.substr(0, 20);
  }
}

// A long quote on a long page: the search asks the cancel check and the deadline as it goes, so either
// ends the pass in the middle of one claim's search; without them it runs to its verdict.
TEST(ClaimVerify, LongQuoteSearchStopsOnCancelAndDeadline) {
  // One page of 2,000,000 characters ("a"), a quote of 200,000 characters that is nowhere on it.
  const std::string pdf = report_files::pdf_of(
      {"BT /F1 12 Tf 72 720 Td (" + std::string(2'000'000, 'a') + ") Tj ET"}, {.deflate = true, .empty_kids = false, .cmap = ""});
  rw::ReportSpec spec;
  spec.title = "t";
  spec.sources["p"] = rw::SourceRef{.path = "a.pdf", .sha256 = "", .kind = std::nullopt};
  // The worst case for a plain search: at about 1.8 million starting points, 199,999 characters
  // match before the last one fails, some 3.6 × 10^11 comparisons.
  spec.claims = {cv_claim("c", "p", cv_page(1), std::string(199'999, 'a') + "b")};
  const rw::SourceBytes bytes{{"p", pdf}};

  int asked = 0;
  rw::VerifyBounds cancel_in_search;
  cancel_in_search.cancelled = [&] { return ++asked > 2; };  // the two checks before the claim pass
  auto cancelled = rw::verify_all_claims(spec, bytes, cancel_in_search);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), "agent_cancelled");
  // The third question is the first answered yes, and nothing asks after it.
  EXPECT_EQ(asked, 3);

  rw::VerifyBounds past_deadline;
  // Already past when the pass starts, so the outcome doesn't depend on how fast the machine is.
  past_deadline.deadline = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  EXPECT_EQ(rw::verify_all_claims(spec, bytes, past_deadline).error(), rw::kVerificationTimedOutText);

  auto whole = rw::verify_all_claims(spec, bytes, rw::VerifyBounds{});
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_EQ(whole->failures, std::vector<std::string>{"c 在 p 的定位符 第1页 处未找到引用文本"});
  // The same length without the final "b" matches, so length alone doesn't make a quote fail.
  spec.claims[0].source_text = std::string(200'000, 'a');
  EXPECT_EQ(rw::verify_all_claims(spec, bytes)->verified_claims, 1u);
}

// A file's first bytes against the kind its source declares.
TEST(ClaimVerify, SourceHeadsOfTheirKinds) {
  const std::string png = oxv::testing::png_claiming(4, 4);
  const std::string zip = oxv::testing::make_docx({{"x", ""}});
  const std::string ole = std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + std::string(504, '\0');
  const std::string zeros(4096, '\0');
  // Junk before "%PDF" is accepted when short, but not 4096 zero bytes of it. An OLE head passes
  // for xlsx, and "GIF89a" for image, although claims on an OLE container or a GIF fail later with
  // reasons of their own. An empty head doesn't match pdf.
  const struct {
    rw::SourceKind kind;
    std::string head;
    bool matches;
  } cases[] = {
      {rw::SourceKind::pdf, pdf_of({shown("x")}), true},
      {rw::SourceKind::pdf, "junk line\n%PDF-1.7\n", true},
      {rw::SourceKind::pdf, zeros, false},
      {rw::SourceKind::pdf, zeros + "%PDF-1.4", false},
      {rw::SourceKind::pdf, "", false},
      {rw::SourceKind::docx, zip, true},
      {rw::SourceKind::xlsx, ole, true},
      {rw::SourceKind::xlsx, zeros, false},
      {rw::SourceKind::image, png, true},
      {rw::SourceKind::image, "GIF89a", true},
      {rw::SourceKind::image, zeros, false},
      {rw::SourceKind::image, pdf_of({shown("x")}), false},
  };
  for (const auto& c : cases) EXPECT_EQ(rw::source_head_matches(c.kind, c.head), c.matches) << c.kind.text() << c.head.substr(0, 12);
}
