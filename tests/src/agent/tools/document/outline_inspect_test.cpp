// doc_to_outline's line scan and branches, and document_inspect's dispatch by leading bytes, over files
// the tests write.
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "agent/tools/document/reader_tools.h"
#include "support/office_docs.h"
#include "support/test_files.h"
#include "support/tool_workspace.h"

namespace {

namespace doc_tools = agent::tools::document;
using oxv::Json;

// "title|type|bullet;bullet" per page, pages joined by " / ".
std::string oi_pages(const Json& outline) {
  // A page without a "bullets" key prints only two fields, as in "Title|content", so the expected
  // strings also tell a missing list from a filled one.
  std::string out;
  for (const auto& page : outline) {
    if (!out.empty()) out += " / ";
    out += page["title"].get<std::string>() + "|" + page["page_type"].get<std::string>();
    if (page.contains("bullets")) {
      out += "|";
      bool first = true;
      for (const auto& bullet : page["bullets"]) {
        if (!first) out += ";";
        out += bullet.get<std::string>();
        first = false;
      }
    }
  }
  return out;
}

TEST(DocumentOutline, LineScan) {
  // The cases pin these rules: text before any heading goes to a page titled 内容摘要, a page keeps at
  // most eight bullets, and a COMMENTS section is dropped with its content. "#text" and "####"
  // lines are ordinary text. One leading marker is stripped, so "- - -" leaves "- -" and "2024
  // year" leaves "year". "Stock prices", which contains the letters "toc", is typed agenda.
  struct Case {
    std::string name;
    std::string text;
    // The expected result in the form oi_pages prints; an empty string means no pages at all.
    std::string pages;
  } cases[] = {
      {"pages and bullets",
       "# Intro\npara one\npara two\n## Steps\n- a\n- b\n- c\n- d\n- e\n## Items\n- i1\n- i2\n- i3\n- i4\n- i5\n- i6\n- i7\n- i8\n- i9\n- i10\n",
       "Intro|content|para one;para two / Steps|content|a;b;c;d;e / Items|content|i1;i2;i3;i4;i5;i6;i7;i8"},
      {"text before the first heading", "hello\n# Title\n", "内容摘要|content|hello / Title|content"},
      {"cover", "# Welcome\n## Data KPI\nx\n", "Welcome|cover / Data KPI|data-report|x"},
      {"hash forms", "#### four\n#text\n#   \n", "内容摘要|content|#### four;#text;#"},
      {"thematic breaks", "---\n***\n___\n- - -\nkeep\n", "内容摘要|content|- -;keep"},
      {"numbering", "1. one\n2） two\n3、three\n- 4. four\n2024 year\n", "内容摘要|content|one;two;three;four;year"},
      {"skipped sections", "# Body\nx\n## COMMENTS\nhidden\n# After\ny\n", "Body|content|x / After|content|y"},
      {"types", "# a\nx\n# Stock prices\n# 总结\n# 对比\n# Roadmap\n# Plain",
       "a|content|x / Stock prices|agenda / 总结|closing / 对比|comparison / Roadmap|process / Plain|content"},
      {"crlf", "# T\r\nline\r\n", "T|content|line"},
      {"comment lines", "<!-- a -->\n# T\n  <!-- provenance: part=p -->\nline\n<!-- open\n", "T|content|line;<!-- open"},
      {"empty", "\n  \n", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(oi_pages(doc_tools::outline_from_text(c.text)), c.pages) << c.name;

  std::string many;
  for (int i = 1; i <= 25; ++i) many += fmt::format("## H{}\nline {}\n", i, i);
  const Json outline = doc_tools::outline_from_text(many);
  // The outline stops at 20 pages, so index 19 holds H20 and the last five sections are left out.
  EXPECT_EQ(outline.size(), 20u);
  EXPECT_EQ(outline[19]["title"], "H20");
  // Titles are cut at 40 and bullets at 120, with no ellipsis added. The input is ASCII, so this
  // case does not show whether bytes or characters are counted.
  const Json cut = doc_tools::outline_from_text("# " + std::string(50, 'T') + "\n" + std::string(200, 'b'));
  EXPECT_EQ(cut[0]["title"], std::string(40, 'T'));
  EXPECT_EQ(cut[0]["bullets"][0], std::string(120, 'b'));
}

// GoogleTest builds a new fixture for each test, so each one gets its own workspace and cancel
// token. The inheritance is protected, which still lets the test bodies use ws and context
// directly.
class DocumentReaderTools : public ::testing::Test, protected oxv::testing::ToolWorkspace {
 protected:
  template <class Tool>
  Json run(const Tool& tool, const std::string& path) const {
    auto out = tool.execute(Json{{"path", path}}, context);
    if (!out) return Json{{"ERR", out.error().message}};
    // These tools answer through the structured result alone; a successful call that also produced
    // content blocks fails here.
    EXPECT_TRUE(out->blocks.empty());
    return out->structured;
  }
};

TEST_F(DocumentReaderTools, OutlineBranchesByTheNameAsWritten) {
  const std::string markdown = "# Plan\n- step\n";
  // The same Markdown under four names must be read as text each time, even where the extension
  // belongs to an Office format. Only the .pdf and .docx names below take another branch.
  for (const std::string name : {"notes.md", "deck.pptx", "table.csv", "legacy.doc"}) {
    oxv::testing::write_file(ws / name, markdown);
    const Json out = run(doc_tools::DocumentOutlineTool(), name);
    EXPECT_EQ(out["format"], "text") << name;
    EXPECT_EQ(out["outline_len"], 1) << name;
  }
  oxv::testing::write_file(ws / "doc.pdf", oxv::testing::make_pdf("Hello outline"));
  Json out = run(doc_tools::DocumentOutlineTool(), "doc.pdf");
  EXPECT_EQ(out["format"], "pdf");
  EXPECT_EQ(out["outline"], (Json::array({{{"title", "内容摘要"}, {"page_type", "content"}, {"bullets", {"Hello outline"}}}})));
  // The source path is reported in full although the call passed a relative one.
  EXPECT_EQ(out["source"], (Json{{"path", (ws / "doc.pdf").string()}, {"read_only", true}}));

  // The upper-case extension must still select the Word branch.
  oxv::testing::write_file(ws / "report.DOCX", oxv::testing::make_docx({{"Overview", "Heading1"}, {"Body text", ""}}));
  out = run(doc_tools::DocumentOutlineTool(), "report.DOCX");
  ASSERT_FALSE(out.contains("ERR")) << out.dump();
  EXPECT_EQ(out["format"], "docx");
  // The extraction's source-location comments are no bullets.
  EXPECT_EQ(oi_pages(out["outline"]), "Overview|content|Body text") << out.dump();

  // The bytes are a workbook but the name says Word. The name picks the reader, which then refuses
  // the package; inspect, by contrast, goes by the bytes.
  oxv::testing::write_file(ws / "book.docx", oxv::testing::make_xlsx({{"S", {}}}, {}));
  EXPECT_TRUE(run(doc_tools::DocumentOutlineTool(), "book.docx").value("ERR", "").starts_with("ooxml_wrong_document_type"));
}

TEST_F(DocumentReaderTools, OutlineOfAScannedPdfNamesThePagesWithoutText) {
  // Three pages that only draw an image, as a scanner writes them, and one with text.
  std::string file = "%PDF-1.7\n1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n"
                     "2 0 obj\n<< /Type /Pages /Kids [3 0 R 4 0 R 5 0 R 6 0 R] /Count 4 "
                     "/Resources << /XObject << /Im 9 0 R >> >> >>\nendobj\n";
  for (int page = 3; page <= 6; ++page) {
    // Objects 3 to 5 share content stream 7, which only draws the image, and object 6 uses stream
    // 8 with the text. In /Kids order that makes pages 1 to 3 scans and page 4 the typed one.
    file += fmt::format("{} 0 obj\n<< /Type /Page /Parent 2 0 R /Contents {} 0 R >>\nendobj\n", page, page == 6 ? 8 : 7);
  }
  const std::string scan = "q 600 0 0 800 0 0 cm /Im Do Q";
  const std::string text = "BT /F1 12 Tf 72 700 Td (Typed page) Tj ET";
  file += fmt::format("7 0 obj\n<< /Length {} >>\nstream\n{}\nendstream\nendobj\n", scan.size(), scan);
  file += fmt::format("8 0 obj\n<< /Length {} >>\nstream\n{}\nendstream\nendobj\n", text.size(), text);
  file += "9 0 obj\n<< /Type /XObject /Subtype /Image /Width 1 /Height 1 /Length 3 >>\nstream\nabc\nendstream\nendobj\n";
  // The file has a trailer but no cross-reference table, so the reader has to find the objects
  // without stored offsets.
  file += "trailer << /Root 1 0 R >>\n%%EOF\n";
  oxv::testing::write_file(ws / "scan.pdf", file);
  Json out = run(doc_tools::DocumentOutlineTool(), "scan.pdf");
  ASSERT_FALSE(out.contains("ERR")) << out.dump();
  EXPECT_EQ(out["pdf"]["page_count"], 4);
  EXPECT_EQ(out["pdf"]["pages_without_text_layer"], Json::array({1, 2, 3}));
  ASSERT_EQ(out["warnings"].size(), 1u) << out.dump();
  // The field above lists each page, while the warning folds consecutive pages into a range.
  EXPECT_TRUE(out["warnings"][0].get<std::string>().starts_with("no text layer on pages 1-3：")) << out["warnings"];
  EXPECT_EQ(out["outline"][0]["bullets"], Json::array({"Typed page"}));

  // A cancelled run stops the reading between pages.
  context.cancel.cancel();
  // The file and the call are the same as before, so the cancelled token is the only reason for
  // the different outcome.
  out = run(doc_tools::DocumentOutlineTool(), "scan.pdf");
  EXPECT_EQ(out["ERR"], "操作已取消");
}

TEST_F(DocumentReaderTools, OutlineSaysWhereItWasCutAndHowMuchIsLeft) {
  struct Case {
    std::string name;
    std::string file;
    std::string bytes;
    // Expected outline_len; not used when source_cut is set, since the count then depends on how
    // much the extraction kept.
    std::size_t pages;
    Json last_section;  // null: not truncated
    std::size_t omitted;
    bool page_limit;
    bool source_cut;
  };
  std::string twenty, twenty_five;
  // H1 to H20 go to one string and H21 to H25 to the other; the next statement puts them together.
  for (int i = 1; i <= 25; ++i) (i <= 20 ? twenty : twenty_five) += fmt::format("## H{}\nline {}\n", i, i);
  // Beyond the 20 pages kept, H21 to H25 and the "###" heading H26 count as omitted, which makes
  // six. The Comments section and the "####" line must not be counted.
  twenty_five = twenty + twenty_five + "## Comments\nnot a section\n### H26\n#### not a section\n";
  // A Word document of 100 headed sections, far more text than the extraction keeps: the outline ends
  // where the extraction stopped, before the page limit.
  // Its text is random letters: the package refuses parts that compress past 100:1.
  std::vector<oxv::testing::DocxParagraph> paragraphs;
  // The fixed seed gives the same letters on every run, so the document does not vary between
  // runs.
  std::minstd_rand random(7);
  for (int s = 1; s <= 100; ++s) {
    paragraphs.push_back({fmt::format("Section {}", s), "Heading1"});
    // Forty paragraphs of about 1000 characters in each of 100 sections come to some 4 million
    // characters.
    for (int p = 0; p < 40; ++p) {
      std::string text = fmt::format("s{} p{} ", s, p);
      while (text.size() < 1000) text += static_cast<char>('a' + random() % 26);
      paragraphs.push_back({std::move(text), ""});
    }
  }
  const std::string big_docx = oxv::testing::make_docx(paragraphs);
  // PDF text whose lines read as headings: the pages go to the outline as they are read.
  const std::string chapters = oxv::testing::make_compressed_text_pdf(
      30, 3, [](std::size_t page, std::size_t line) { return line == 1 ? fmt::format("# Chapter {}", page) : "text"; });
  const Case cases[] = {
      {"twenty sections fit", "fit.md", twenty, 20, nullptr, 0, false, false},
      {"page limit", "many.md", twenty_five, 20, "H20", 6, true, false},
      {"extraction budget", "big.docx", big_docx, 0, "", 0, false, true},
      {"pdf pages", "chapters.pdf", chapters, 20, "Chapter 20", 10, true, false},
  };
  for (const auto& c : cases) {
    oxv::testing::write_file(ws / c.file, c.bytes);
    const Json out = run(doc_tools::DocumentOutlineTool(), c.file);
    ASSERT_FALSE(out.contains("ERR")) << c.name << out.dump();
    const std::size_t pages = out["outline_len"].get<std::size_t>();
    // An outline that fits must leave out the truncation and warnings keys altogether, not carry
    // them empty.
    if (c.last_section.is_null()) {
      EXPECT_EQ(pages, c.pages) << c.name;
      EXPECT_EQ(out["truncated"], false) << c.name;
      EXPECT_FALSE(out.contains("truncation")) << c.name;
      EXPECT_FALSE(out.contains("warnings")) << c.name;
      continue;
    }
    const std::string last = out["outline"].back()["title"];
    std::size_t omitted = c.omitted;
    if (c.source_cut) {
      // However much the extraction kept, the sections it kept and those it left out add up to all.
      EXPECT_GT(pages, 1u) << c.name;
      // Staying below the 20-page limit shows that the extraction, not the page limit, ended the
      // outline.
      EXPECT_LT(pages, 20u) << c.name;
      EXPECT_EQ(last, fmt::format("Section {}", pages)) << c.name;
      // If seven sections were kept, for example, the last is "Section 7" and 93 must be reported
      // as omitted.
      omitted = 100 - pages;
    } else {
      EXPECT_EQ(pages, c.pages) << c.name;
      EXPECT_EQ(last, c.last_section) << c.name;
    }
    EXPECT_EQ(out["truncated"], true) << c.name;
    // Comparing the whole object also catches extra keys. The two flags tell which limit ended the
    // outline.
    EXPECT_EQ(out["truncation"], (Json{{"last_section", last}, {"sections_omitted", omitted},
                                       {"page_limit_reached", c.page_limit}, {"source_truncated", c.source_cut}}))
        << c.name;
    ASSERT_TRUE(out.contains("warnings")) << c.name;
    const std::string warning = out["warnings"][0];
    EXPECT_TRUE(warning.starts_with("outline_truncated: ")) << warning;
    EXPECT_NE(warning.find("「" + last + "」"), std::string::npos) << warning;
    EXPECT_NE(warning.find(fmt::format(" {} 个章节", omitted)), std::string::npos) << warning;
  }
}

TEST_F(DocumentReaderTools, OutlineOfALargeCompressedPdfStopsWhenCancelled) {
  // About 220 KB of compressed pages that inflate to some 48 MB of text operators: seconds of reading under
  // the sanitizers (the benchmark reads a file four times larger).
  const std::string file = oxv::testing::make_compressed_text_pdf(
      250, 3000, [](std::size_t, std::size_t) { return "district council budget schools harbour railway station"; });
  ASSERT_LT(file.size(), 2u << 20);
  oxv::testing::write_file(ws / "large.pdf", file);
  std::chrono::steady_clock::time_point cancelled_at;
  std::thread canceller([&] {
    // The delay lets the reading get under way, so the cancel has to be noticed in the middle of
    // the work and not at the start.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Written before the cancel and read by the main thread only after join, so the plain variable
    // needs no lock.
    cancelled_at = std::chrono::steady_clock::now();
    context.cancel.cancel();
  });
  const Json out = run(doc_tools::DocumentOutlineTool(), "large.pdf");
  // Taken before the join, so waiting for the thread does not count towards the measured time.
  const auto returned_at = std::chrono::steady_clock::now();
  canceller.join();
  // Nothing but the error may come back, so a partial outline is not acceptable. This also catches
  // a run that finished before the cancel, which the time check below would let through.
  EXPECT_EQ(out, (Json{{"ERR", "操作已取消"}}));
  // Generous: the whole file takes far longer under the sanitizers; a hang would take minutes.
  EXPECT_LT(returned_at - cancelled_at, std::chrono::seconds(10));
}

TEST_F(DocumentReaderTools, InspectDispatchesByLeadingBytes) {
  // Eight signature bytes and 504 zeros make the 512 bytes expected as the size. The .docx name
  // must not matter. Office stores password-protected documents in this kind of container, hence
  // the suspected encryption.
  oxv::testing::write_file(ws / "legacy.docx", std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1") + std::string(504, '\0'));
  Json out = run(doc_tools::DocumentInspectTool(), "legacy.docx");
  EXPECT_EQ(out["format"], "ole_cfb_office_container");
  EXPECT_EQ(out["risks"], (Json{{"encrypted_container_suspected", true}, {"execution_performed", false}}));
  EXPECT_EQ(out["source"]["size_bytes"], 512);

  oxv::testing::write_file(ws / "deck.zip", oxv::testing::make_pptx({{1, {"x"}, ""}}));
  EXPECT_EQ(run(doc_tools::DocumentInspectTool(), "deck.zip")["ERR"],
            "ooxml_unsupported_package: ZIP 不是受支持的 DOCX/XLSX 包");

  // A workbook under a meaningless extension must still be recognised from its content.
  oxv::testing::write_file(ws / "book.bin", oxv::testing::make_xlsx({{"Data", {"<c r=\"A1\"><v>1</v></c>"}}}, {}));
  out = run(doc_tools::DocumentInspectTool(), "book.bin");
  EXPECT_EQ(out["format"], "xlsx");
  EXPECT_EQ(out["mode"], "inspect");
  EXPECT_EQ(out["summary"]["non_empty_cells_scanned"], 1);

  // Loose objects with no cross-reference table. The page count must be 12, not the negative
  // count. The hexadecimal producer is passed over for the later literal one, whose value ends at
  // the first closing parenthesis even though it is escaped, leaving "Lib(re" and a backslash. The
  // /Encrypt entry alone marks the file as encrypted.
  const std::string pdf = "%PDF-1.7\n1 0 obj << /Type /Pages /Count 12 >> endobj\n2 0 obj << /Count -3 >> endobj\n"
                          "3 0 obj << /Producer <FEFF0041> /Creator (Writer) >> endobj\n"
                          "4 0 obj << /Producer (Lib\\(re\\) Office\\) tail) >> endobj\n/Encrypt 9 0 R\n";
  oxv::testing::write_file(ws / "doc.pdf", pdf);
  out = run(doc_tools::DocumentInspectTool(), "doc.pdf");
  EXPECT_EQ(out["format"], "pdf");
  EXPECT_EQ(out["pdf"], (Json{{"page_count", 12}, {"producer", "Lib(re\\"}, {"creator", "Writer"},
                              {"is_encrypted", true}}));
  EXPECT_EQ(out["metadata_only"], true);

  // Plain text (CJK included) is named as such; bytes that are no text still only miss an image signature.
  const std::string text_error =
      "image_format_unsupported: 无法识别本地图片 (这是文本文件，不是图片，也不是 DOCX、XLSX 或 PDF；文本请用 read 读取)";
  for (const std::string& text : {std::string("plain text"), std::string("笔记：第一行\n第二行\n")}) {
    oxv::testing::write_file(ws / "notes.txt", text);
    EXPECT_EQ(run(doc_tools::DocumentInspectTool(), "notes.txt").value("ERR", ""), text_error) << text;
  }
  // The explicit length of 11 keeps the zero byte and what follows it; built from the literal
  // alone, the string would end after two bytes.
  oxv::testing::write_file(ws / "blob.bin", std::string("\x01\x02\0\xff binary", 11));
  const std::string blob = run(doc_tools::DocumentInspectTool(), "blob.bin").value("ERR", "");
  EXPECT_TRUE(blob.starts_with("image_format_unsupported: 无法识别本地图片 (")) << blob;
  // The error code is shared with plain text, but the advice to read the file as text must not
  // appear for binary data.
  EXPECT_NE(blob, text_error);
}

TEST_F(DocumentReaderTools, InspectCountsAWordDocument) {
  oxv::testing::write_file(ws / "a.docx",
                           oxv::testing::make_docx({{"Title", "Heading1"}, {"one", ""}, {"two", ""}},
                                                   "<w:tbl><w:tr><w:tc><w:p><w:r><w:t>c</w:t></w:r></w:p></w:tc></w:tr></w:tbl>"));
  const Json out = run(doc_tools::DocumentInspectTool(), "a.docx");
  ASSERT_FALSE(out.contains("ERR")) << out.dump();
  EXPECT_EQ(out["format"], "docx");
  EXPECT_EQ(out["parts"], (Json::array({{{"part", "word/document.xml"}, {"section", "body"}}})));
  EXPECT_EQ(out["summary"]["tables"], 1);
  EXPECT_EQ(out["summary"]["comments"], 0);
  // A lower bound, because the table cell holds a paragraph of its own: the check passes whether
  // or not that one is counted with the three in the body.
  EXPECT_GE(out["summary"]["paragraphs"].get<int>(), 3);
  // The package has two entries, yet only the document body may be listed under parts.
  EXPECT_EQ(out["package"]["entry_count"], 2);
  EXPECT_EQ(out["truncated"], false);
}

}  // namespace
