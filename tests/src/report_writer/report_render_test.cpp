/*
 * Renders a small sample report and checks the three results, which are Markdown, a docx package
 * and a JSON manifest, together with the validation that comes first. Each test starts from its
 * own copy of one shared specification and changes what it needs. The validation test feeds a
 * table of changes to both the renderer and the validator and expects the same text from both. The
 * other two compare whole outputs, so a change in wording, spacing or order in the renderer shows
 * up here and needs the expected text changed with it.
 */
#include "report_writer/report_render.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/xml.h"
#include "common/zip.h"

namespace {

namespace rw = report_writer;

// Builds a specification that passes validation as it stands, so each change in the table below
// causes its own error. The title keeps a space at both ends, and the texts hold the characters
// that XML escapes.
rw::ReportSpec rr_spec() {
  rw::ReportSpec spec;
  spec.title = " 季度 & 报告 ";
  // No kind is declared here, so the "xlsx" in the manifest has to come from the path. This source
  // is also added before "a", yet the manifest lists "a" first: the order follows the ids, not the
  // insertion.
  spec.sources["b"] = rw::SourceRef{.path = "docs/b.xlsx", .sha256 = "bb", .kind = std::nullopt};
  // The declared kind disagrees with the .png path on purpose. The manifest says "pdf", which
  // shows that a declaration wins over the extension.
  spec.sources["a"] = rw::SourceRef{.path = "docs/a.png", .sha256 = "aa", .kind = rw::SourceKind::pdf};
  // The first section has claims and a conclusion, the second has neither. An empty claim list is
  // valid, and such a section renders as its heading alone.
  spec.sections = {
      rw::Section{.id = "s1", .heading = "收入", .claims = {"c1", "c2"}, .conclusion = "增长 <稳>"},
      rw::Section{.id = "s2", .heading = "It's \"空", .claims = {}, .conclusion = std::nullopt},
  };
  // Three locator forms are covered. Claim c3 names section s2, but the list of s2 does not hold
  // it, so it reaches the manifest and neither the Markdown nor the docx text.
  spec.claims = {
      rw::Claim{.id = "c1", .section = "s1", .statement = "R&D <grew> \"5%\" 'ok'", .source = "a",
                .locator = rw::ClaimLocator{rw::ClaimLocator::Page{3}}, .source_text = "secret quote"},
      rw::Claim{.id = "c2", .section = "s1", .statement = "B", .source = "b",
                .locator = rw::ClaimLocator{rw::ClaimLocator::SheetRange{"Sheet1", "A1:B2"}}, .source_text = ""},
      rw::Claim{.id = "c3", .section = "s2", .statement = "unlisted", .source = "b",
                .locator = rw::ClaimLocator{rw::ClaimLocator::Image{1920, 1080}}, .source_text = ""},
  };
  return spec;
}

// Turns success into "ok", so that one string comparison covers rows that pass and rows that fail.
std::string rr_error(const rw::ReportSpec& spec) {
  auto out = rw::render(spec);
  return out ? std::string("ok") : out.error();
}

// Repeats whole pieces, not bytes. Twenty thousand copies of a three-byte Chinese character make
// 60000 bytes and still pass, which pins the length limit to characters.
std::string rr_repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

}  // namespace

// Where a row breaks several rules at once, the expected text tells which check has to come first.
TEST(ReportRender, ValidationInItsOrder) {
  using Change = std::function<void(rw::ReportSpec&)>;
  const auto many_sources = [](std::size_t n) {
    // The count is captured by value because the returned function runs after this call has ended.
    return [n](rw::ReportSpec& s) {
      // The loop watches the size of the map, not the index, since the sample already holds two
      // sources. For a target of 100 it adds x000 to x097. The .pdf path lets the kind be
      // inferred, so the count is the one thing that can fail.
      for (std::size_t i = 0; s.sources.size() < n; ++i) s.sources[fmt::format("x{:03}", i)] = {"x.pdf", "", std::nullopt};
    };
  };
  // The early rows also fix the order title, sources, sections, claims: the blank title row clears
  // the sources too and still gets the title error. Limits are tested on both sides, such as 5000
  // and 5001 claims. The 5000 claims are filled up with copies of c3, so repeated claim ids are
  // accepted.
  const struct {
    std::string name;
    Change change;
    std::string error;
  } cases[] = {
      {"valid", [](rw::ReportSpec&) {}, "ok"},
      {"blank title", [](rw::ReportSpec& s) { s.title = " \t\u3000"; s.sources.clear(); }, "report_title_required: 报告标题不能为空"},
      {"no source", [](rw::ReportSpec& s) { s.sources.clear(); s.sections.clear(); }, "report_sources_required: 至少需要一份来源"},
      {"no section", [](rw::ReportSpec& s) { s.sections.clear(); s.claims.clear(); }, "report_sections_required: 至少需要一个章节"},
      {"no claim", [](rw::ReportSpec& s) { s.claims.clear(); }, "report_claims_required: 至少需要一条声明"},
      {"100 sources", many_sources(100), "ok"},
      {"101 sources",
       [&](rw::ReportSpec& s) {
         // Builds the change and applies it at once, which takes the sample to 101 sources.
         many_sources(101)(s);
         s.sources["a"].path = "unknown.txt";
         // The title is now one character over its limit as well. The expected error is still the
         // source count, so counts are checked before field lengths.
         s.title = rr_repeat("x", 20001);
       },
       "report_too_many_sources: 来源数超过上限 100"},
      {"501 sections", [](rw::ReportSpec& s) { s.sections.resize(501, s.sections[1]); }, "report_too_many_sections: 章节数超过上限 500"},
      {"5001 claims", [](rw::ReportSpec& s) { s.claims.resize(5001, s.claims[2]); }, "report_too_many_claims: 声明数超过上限 5000"},
      {"5000 claims", [](rw::ReportSpec& s) { s.claims.resize(5000, s.claims[2]); }, "ok"},
      {"title 20000", [](rw::ReportSpec& s) { s.title = rr_repeat("题", 20000); }, "ok"},
      {"title 20001", [](rw::ReportSpec& s) { s.title = rr_repeat("题", 20001); }, "report_field_too_long: 标题超长"},
      {"path 20001", [](rw::ReportSpec& s) { s.sources["b"].path = rr_repeat("p", 20001); },
       "report_field_too_long: 来源 b 的路径超长"},
      {"unknown kind", [](rw::ReportSpec& s) { s.sources["b"].path = "b.txt"; },
       "report_unknown_source_kind: 无法从路径推断来源类型：b.txt"},
      {"blank claim id", [](rw::ReportSpec& s) { s.claims[1].id = " "; }, "report_claim_id_empty: 声明 id 不能为空"},
      {"blank statement", [](rw::ReportSpec& s) { s.claims[1].statement = "\n"; }, "report_statement_empty: 声明 c2 内容为空"},
      {"statement 20000", [](rw::ReportSpec& s) { s.claims[1].statement = rr_repeat("述", 20000); }, "ok"},
      {"statement 20001", [](rw::ReportSpec& s) { s.claims[1].statement = rr_repeat("述", 20001); },
       "report_field_too_long: 声明 c2 内容超长"},
      {"unknown source", [](rw::ReportSpec& s) { s.claims[1].source = "q"; },
       "report_source_missing: 声明 c2 引用了不存在的来源 q"},
      {"unknown section", [](rw::ReportSpec& s) { s.claims[1].section = "s9"; },
       "report_section_missing: 声明 c2 引用了不存在的章节 s9"},
      {"claim without section", [](rw::ReportSpec& s) { s.claims[1].section = ""; },
       "report_section_missing: 声明 c2 引用了不存在的章节 "},
      {"blank heading", [](rw::ReportSpec& s) { s.sections[1].heading = " "; }, "report_section_invalid: 章节 id 与标题不能为空"},
      {"section lists unknown claim",
       [](rw::ReportSpec& s) {
         s.sections[0].claims.push_back("c9");
         // The blank heading sits in the second section, the unknown claim in the first. The claim
         // is reported, so a section is checked in full before the next one is looked at.
         s.sections[1].heading = " ";
       },
       "report_claim_missing: 章节 s1 引用了不存在的声明 c9"},
      {"claims before sections",
       [](rw::ReportSpec& s) {
         s.sections[0].claims.push_back("c9");
         // The unknown source is in the last claim and is still reported ahead of the bad list in
         // the first section: claims are checked before sections.
         s.claims[2].source = "q";
       },
       "report_source_missing: 声明 c3 引用了不存在的来源 q"},
      {"ids are not trimmed", [](rw::ReportSpec& s) { s.sections[0].claims[0] = "c1 "; },
       "report_claim_missing: 章节 s1 引用了不存在的声明 c1 "},
  };
  for (const auto& c : cases) {
    // A fresh sample for each row keeps one change from leaking into the next.
    rw::ReportSpec spec = rr_spec();
    c.change(spec);
    EXPECT_EQ(rr_error(spec), c.error) << c.name;
    // Validation called by itself must give the same text as rendering, so a caller can check a
    // specification without building any output.
    auto validated = rw::validate(spec);
    EXPECT_EQ(validated ? std::string("ok") : validated.error(), c.error) << c.name;
  }
}

TEST(ReportRender, MarkdownAndManifest) {
  rw::ReportSpec spec = rr_spec();
  // A repeated claim id: the first claim of that id is shown.
  spec.claims.push_back(rw::Claim{.id = "c2", .section = "s1", .statement = "second c2", .source = "b",
                                  .locator = rw::ClaimLocator{rw::ClaimLocator::DocxBlock{1}}, .source_text = ""});
  // Claim c1 belongs to s1 by its own section field, yet it is shown under s3 too. The text
  // follows the lists of the sections, not that field.
  spec.sections.push_back(rw::Section{.id = "s3", .heading = "再", .claims = {"c1"}, .conclusion = std::nullopt});
  auto out = rw::render(spec);
  ASSERT_TRUE(out) << out.error();
  // Markdown takes the texts as they are: no escaping, and the title keeps its outer spaces. The
  // conclusion has a blank line before it, and c3 appears nowhere.
  EXPECT_EQ(out->markdown,
            "#  季度 & 报告 \n\n"
            "## 收入\n\n"
            "- R&D <grew> \"5%\" 'ok'（来源：docs/a.png · SHA-256 aa · 第3页）\n"
            "- B（来源：docs/b.xlsx · SHA-256 bb · Sheet1!A1:B2）\n"
            "\n**结论**：增长 <稳>\n"
            "\n"
            "## It's \"空\n\n"
            "\n"
            "## 再\n\n"
            "- R&D <grew> \"5%\" 'ok'（来源：docs/a.png · SHA-256 aa · 第3页）\n"
            "\n");
  EXPECT_EQ(out->formats, (std::vector<std::string>{"markdown", "docx", "manifest"}));
  // The manifest lists the claims in the order of the specification, including the unlisted c3 and
  // both claims with the id c2.
  EXPECT_EQ(oxv::json::compact(out->manifest),
            R"({"schema_version":"mixed-report-1","title":" 季度 & 报告 ",)"
            R"("sources":[{"id":"a","path":"docs/a.png","sha256":"aa","kind":"pdf"},)"
            R"({"id":"b","path":"docs/b.xlsx","sha256":"bb","kind":"xlsx"}],)"
            R"("sections":[{"id":"s1","heading":"收入","claims":["c1","c2"]},{"id":"s2","heading":"It's \"空","claims":[]},)"
            R"({"id":"s3","heading":"再","claims":["c1"]}],)"
            R"("claims":[{"id":"c1","section":"s1","statement":"R&D <grew> \"5%\" 'ok'","source":"a","locator":{"kind":"page","page":3}},)"
            R"({"id":"c2","section":"s1","statement":"B","source":"b","locator":{"kind":"sheet_range","sheet":"Sheet1","range":"A1:B2"}},)"
            R"({"id":"c3","section":"s2","statement":"unlisted","source":"b","locator":{"kind":"image","width":1920,"height":1080}},)"
            R"({"id":"c2","section":"s1","statement":"second c2","source":"b","locator":{"kind":"docx_block","block":1}}]})");
  // Quoted source text and conclusions must stay out of the manifest. The search covers the whole
  // dump, so it would find them under any key.
  EXPECT_EQ(out->manifest.dump().find("secret quote"), std::string::npos);
  EXPECT_EQ(out->manifest.dump().find("增长"), std::string::npos);
}

TEST(ReportRender, DocxPackageIsFixedBytes) {
  rw::ReportSpec spec = rr_spec();
  // Mixes characters that XML 1.0 forbids (U+0001, U+001F and U+FFFE, the last written as three
  // bytes) with tab, carriage return and 0x7F, which it allows. The forbidden ones have to vanish
  // from the docx, the others stay.
  spec.claims[1].statement = "B\x01\x1f\tC\r\x7f\xef\xbf\xbe.";
  auto out = rw::render(spec);
  ASSERT_TRUE(out) << out.error();
  auto zip = oxv::zip::Reader::from_bytes(out->docx);
  ASSERT_TRUE(zip) << zip.error();
  std::vector<std::string> names;
  for (const auto& entry : zip->entries()) {
    names.push_back(entry.name);
    EXPECT_EQ(entry.method, oxv::zip::kMethodDeflated) << entry.name;
    // Date and time are constants. An entry stamped with the clock would make two renders of the
    // same specification differ.
    EXPECT_EQ(entry.dos_date, oxv::zip::kDosDate1980);
    EXPECT_EQ(entry.dos_time, 0);
  }
  // This order also gives the indexes for the reads below: 0 is the content types, 1 the
  // relationships, 2 the document.
  EXPECT_EQ(names, (std::vector<std::string>{"[Content_Types].xml", "_rels/.rels", "word/document.xml"}));
  const std::string decl = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)";
  EXPECT_EQ(zip->read(0).value(),
            decl + R"(<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">)"
                   R"(<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>)"
                   R"(<Default Extension="xml" ContentType="application/xml"/>)"
                   R"(<Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/></Types>)");
  EXPECT_EQ(zip->read(1).value(),
            decl + R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
                   R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="word/document.xml"/></Relationships>)");
  const std::string document = zip->read(2).value();
  // All five XML special characters are escaped, quotes and apostrophes included, even in plain
  // text. The conclusion becomes a Heading2 label followed by its own paragraph, and the section
  // without claims adds just its heading.
  EXPECT_EQ(document,
            decl + R"(<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body>)"
                   R"(<w:p><w:pPr><w:pStyle w:val="Title"/></w:pPr><w:r><w:t> 季度 &amp; 报告 </w:t></w:r></w:p>)"
                   R"(<w:p><w:pPr><w:pStyle w:val="Heading1"/></w:pPr><w:r><w:t>收入</w:t></w:r></w:p>)"
                   R"(<w:p><w:r><w:t>R&amp;D &lt;grew&gt; &quot;5%&quot; &apos;ok&apos;（来源：docs/a.png · SHA-256 aa · 第3页）</w:t></w:r></w:p>)"
                   "<w:p><w:r><w:t>B\tC\r\x7f.（来源：docs/b.xlsx · SHA-256 bb · Sheet1!A1:B2）</w:t></w:r></w:p>"
                   R"(<w:p><w:pPr><w:pStyle w:val="Heading2"/></w:pPr><w:r><w:t>结论</w:t></w:r></w:p>)"
                   R"(<w:p><w:r><w:t>增长 &lt;稳&gt;</w:t></w:r></w:p>)"
                   R"(<w:p><w:pPr><w:pStyle w:val="Heading1"/></w:pPr><w:r><w:t>It&apos;s &quot;空</w:t></w:r></w:p>)"
                   R"(</w:body></w:document>)");
  // The Markdown keeps the statement as given.
  EXPECT_NE(out->markdown.find("B\x01\x1f\tC"), std::string::npos);

  // Every event of the document part reads as XML.
  oxv::xml::Tokenizer reader(document);
  // Leaves the loop at the end of the input; a malformed part stops the test at the assertion with
  // the tokenizer's message.
  while (true) {
    auto event = reader.next();
    ASSERT_TRUE(event) << event.error();
    if ((*event)->kind == oxv::xml::EventKind::end_of_input) break;
  }

  // A second render of the same specification must match byte for byte, compression included.
  auto again = rw::render(spec);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->docx, out->docx);
}
