// Document descriptions of attached files: the text and XML helpers as tables, each reader over small
// real files (and the damaged ones), PDF text through a real pdftotext and through stand-ins that hang
// or print nothing useful.
#include "office_store/document_text.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/process.h"
#include "common/settings.h"
#include "common/zip.h"
#include "office_store/store.h"
#include "support/notes_pages.h"
#include "support/office_docs.h"
#include "support/process_probe.h"
#include "support/raw_zip.h"
#include "support/stand_in_env.h"
#include "support/temp_home.h"
#include "support/test_files.h"

namespace {

namespace fs = std::filesystem;
using office_store::describe_document;
using office_store::DocumentDescription;
using oxv::testing::TempHome;
using oxv::testing::write_file;

using Strings = std::vector<std::string>;

// Each row runs through two scanners. The texts are unescaped, have their whitespace collapsed and
// leave out blanks. The inner strings are the raw characters between the tags, so "A &amp; B"
// stays escaped there and a self-closing element gives "". A name must match whole, so "t" does
// not pick up <text>, and an element whose end tag is missing yields nothing.
TEST(DocumentTextHelpers, XmlScanning) {
  struct Case {
    std::string xml, name;
    // Upper bound on the results: with 2, the third <t> of the row is left out.
    std::size_t max;
    Strings texts, inner;
  } cases[] = {
      {"<a:t>one</a:t><a:tab/><a:t>  two \n three </a:t>", "a:t", 9, {"one", "two three"}, {"one", "  two \n three "}},
      {"<w:t xml:space=\"preserve\">A &amp; B</w:t><w:tbl><w:t/>", "w:t", 9, {"A & B"}, {"A &amp; B", ""}},
      {"<t>1</t><t>2</t><t>3</t>", "t", 2, {"1", "2"}, {"1", "2"}},
      {"<text>no</text><t>yes</t>", "t", 9, {"yes"}, {"yes"}},
      {"<t>open", "t", 9, {}, {}},
      {"<t>a</t><t", "t", 9, {"a"}, {"a"}},
      {"<si><t>x</t></si><si/><si><t>y</t></si>", "si", 9, {"<t>x</t>", "<t>y</t>"}, {"<t>x</t>", "", "<t>y</t>"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(office_store::xml_element_texts(c.xml, c.name, c.max), c.texts) << c.xml;
    EXPECT_EQ(office_store::xml_element_inner(c.xml, c.name, c.max), c.inner) << c.xml;
  }
  // A hundred thousand nested tags are scanned without recursion.
  std::string nested;
  for (int i = 0; i < 100000; ++i) nested += "<a:t>";
  nested += "deep";
  for (int i = 0; i < 100000; ++i) nested += "</a:t>";
  // One result although 100000 elements are open and up to 64 were allowed: the nested start tags
  // do not each yield a text of their own.
  EXPECT_EQ(office_store::xml_element_texts(nested, "a:t", 64).size(), 1u);
}

// An attribute value comes back unescaped. The prefix is part of the name, so "r:id" is asked for
// in full.
TEST(DocumentTextHelpers, AttributesAndEntities) {
  EXPECT_EQ(office_store::xml_attribute("<sheet name=\"R&amp;D\" r:id=\"rId2\"/>", "name"), "R&D");
  EXPECT_EQ(office_store::xml_attribute("<sheet name=\"a\" r:id=\"rId2\"/>", "r:id"), "rId2");
  EXPECT_EQ(office_store::xml_attribute("<c r=\"A1\">", "t"), std::nullopt);
  // A value whose closing quote is missing counts as absent; the partial "s" is not returned.
  EXPECT_EQ(office_store::xml_attribute("<c t=\"s", "t"), std::nullopt);
  // References that cannot be decoded stay in the text exactly as written: a surrogate (D800), a
  // code point above 10FFFF, missing or bad digits, a name outside XML's five, a missing
  // semicolon. A stray ampersand does not swallow what follows, so "&&amp;" becomes "&&".
  struct Case {
    std::string in, out;
  } cases[] = {
      {"&lt;a&gt; &quot;b&quot; &apos;c&apos; &amp;", "<a> \"b\" 'c' &"},
      {"&#65;&#x4E2D;&#x1F600;", "A中😀"},
      {"&#xD800;", "&#xD800;"},
      {"&#x110000;&#;&#x;&#12a;", "&#x110000;&#;&#x;&#12a;"},
      {"&nbsp; & &amp", "&nbsp; & &amp"},
      {"&&amp;", "&&"},
  };
  for (const auto& c : cases) EXPECT_EQ(office_store::xml_unescape(c.in), c.out) << c.in;
}

TEST(DocumentTextHelpers, PartTargetsSlidesAndLists) {
  // A target is resolved against the folder of the part that names it, while a leading slash
  // starts at the package root. Backslashes separate like slashes, and "." and empty segments
  // vanish. A ".." with no folder left to drop is ignored: from ppt/slides three of them use up
  // two folders and still give "x.xml".
  struct Case {
    std::string source, target, out;
  } cases[] = {
      {"xl/workbook.xml", "worksheets/sheet1.xml", "xl/worksheets/sheet1.xml"},
      {"xl/workbook.xml", "/xl/worksheets/sheet2.xml", "xl/worksheets/sheet2.xml"},
      {"ppt/slides/slide1.xml", "../notesSlides/notesSlide1.xml", "ppt/notesSlides/notesSlide1.xml"},
      {"ppt/slides/slide1.xml", "..\\..\\..\\x.xml", "x.xml"},
      {"a\\b.xml", "./c//d.xml", "a/c/d.xml"},
      {"root.xml", "x.xml", "x.xml"},
  };
  for (const auto& c : cases) EXPECT_EQ(office_store::resolve_part_target(c.source, c.target), c.out) << c.target;

  EXPECT_EQ(office_store::slide_number("ppt/slides/slide10.xml"), 10u);
  // The name has to end right after ".xml", so a relationships part is not counted as a slide. A
  // number too large for the integer type gives no value instead of a wrapped one.
  EXPECT_EQ(office_store::slide_number("ppt/slides/slide1.xml.rels"), std::nullopt);
  EXPECT_EQ(office_store::slide_number("ppt/slides/slideA.xml"), std::nullopt);
  EXPECT_EQ(office_store::slide_number("ppt/slides/slide99999999999999999999999.xml"), std::nullopt);
  // One string comes out for each paragraph with text. Runs divided by a break or a tab are joined
  // with one space, and the empty paragraph leaves no entry.
  EXPECT_EQ(office_store::slide_paragraphs("<a:p><a:t>Title</a:t></a:p><a:p><a:t>a</a:t><a:br/><a:t>b</a:t>"
                                           "</a:p><a:p></a:p><a:p><a:t>x</a:t><a:tab/><a:t>y</a:t></a:p>"),
            (Strings{"Title", "a b", "x y"}));

  Strings list;
  // With a limit of 4 the blank and the second "a" are skipped without using up a place, so b, c
  // and d still fit and "e" is refused.
  for (const char* item : {"a", " ", "a", "b", "c", "d", "e"}) office_store::push_unique_limited(list, item, 4);
  EXPECT_EQ(list, (Strings{"a", "b", "c", "d"}));
  // The limit counts characters and not bytes: each of the two Chinese characters takes three
  // bytes in UTF-8, so a cut after 3 bytes would keep just the first.
  EXPECT_EQ(office_store::truncate_chars("中文abc", 3), "中文a");
  EXPECT_EQ(office_store::truncate_chars("ab", 5), "ab");
  // The ideographic space U+3000 counts as whitespace too, and the ends are trimmed.
  EXPECT_EQ(office_store::collapse_whitespace(" \t a \u3000 b\n\n c  "), "a b c");
}

class DocumentText : public ::testing::Test {
 protected:
  fs::path file(const std::string& name, const std::string& bytes) {
    const fs::path path = home_.root() / "docs" / name;
    write_file(path, bytes);
    return path;
  }
  // The size shown in a summary is the one the caller passes in. It is 0 for anything but a
  // regular file, because this form of file_size throws when the path does not exist.
  DocumentDescription describe(const fs::path& path, const std::string& kind) {
    return describe_document(path, kind, fs::is_regular_file(path) ? fs::file_size(path) : 0);
  }
  // The test framework builds a new fixture for each test, so documents from one test are not seen
  // by the next.
  TempHome home_;
};

TEST_F(DocumentText, PlainText) {
  std::string lines;
  // Padding, carriage returns and blank lines are there to be stripped: the excerpt holds the
  // first eight non-blank lines, trimmed, while the summary gives the raw byte count.
  for (int i = 1; i <= 20; ++i) lines += "  line " + std::to_string(i) + "  \r\n\n";
  auto d = describe(file("notes.md", lines), "text");
  EXPECT_EQ(d.summary, "文本资料，大小 " + office_store::format_size(lines.size()));
  EXPECT_EQ(d.excerpt, "line 1\nline 2\nline 3\nline 4\nline 5\nline 6\nline 7\nline 8");
  EXPECT_TRUE(d.samples.empty());

  std::string early(9000, 'x');
  // The two NUL positions pin the range searched for binary content. At index 7999, the last of
  // the first 8000 bytes, a NUL suppresses the excerpt; at index 8000 it no longer does.
  early[7999] = '\0';
  EXPECT_EQ(describe(file("early.txt", early), "text").excerpt, "");
  std::string late(9000, 'y');
  late[8000] = '\0';
  EXPECT_FALSE(describe(file("late.txt", late), "text").excerpt.empty());

  // Only the first 16 KiB matter: a line past them never shows.
  std::string big(16384, '\n');
  // The newlines fill exactly 16384 bytes, so this word starts at the first byte that is not read.
  big += "beyond";
  EXPECT_EQ(describe(file("big.txt", big), "text").excerpt, "");
}

TEST_F(DocumentText, SpecialFilesGetTheFallbackWithoutBlocking) {
  for (const char* name : {"a.txt", "x.pdf", "d.docx"}) {
    const fs::path fifo = home_.root() / name;
    // Opening a FIFO for reading normally waits for a writer, and none ever comes here. A reader
    // that opened it that way would hang the test instead of failing an expectation.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string kind = fifo.extension() == ".txt" ? "text" : fifo.extension() == ".pdf" ? "pdf" : "word";
    auto d = describe_document(fifo, kind, 0);
    EXPECT_TRUE(d.excerpt.empty()) << name;
    // The loop accepts any of the three fallbacks. The PDF one is compared by its beginning
    // because a hint follows the size.
    EXPECT_TRUE(d.summary == "文本资料，大小 0 B" || d.summary.starts_with("PDF 文档，大小 0 B，暂未提取正文") ||
                d.summary == "文档资料，大小 0 B")
        << d.summary;
  }
}

TEST_F(DocumentText, WordDocuments) {
  using oxv::testing::DocxParagraph;
  // Table cells count as body paragraphs. The second cell splits its text around a tab, which has
  // to come out as the single space in "Cell B".
  const std::string table =
      "<w:tbl><w:tr><w:tc><w:p><w:r><w:t>Cell A</w:t></w:r></w:p></w:tc><w:tc><w:p><w:r><w:t>Cell</w:t><w:tab/>"
      "<w:t>B</w:t></w:r></w:p></w:tc></w:tr></w:tbl>";
  // The second string of each pair is the paragraph style. "Heading1", "h2" and "Title" mark
  // headings, while "h123" does not, although it also starts with h and a digit.
  const auto path = file("report.docx", oxv::testing::make_docx({{"Annual &amp; report", "Heading1"},
                                                                  {"Intro text", ""},
                                                                  {"Second", "h2"},
                                                                  {"Not a heading", "h123"},
                                                                  {"  ", ""},
                                                                  {"Cover", "Title"}},
                                                                 table));
  auto d = describe(path, "word");
  // Seven is five of the six paragraphs, the blank one being dropped, plus the two table cells.
  EXPECT_EQ(d.summary, "文档资料，提取到 7 段正文，大小 " + office_store::format_size(fs::file_size(path)));
  EXPECT_EQ(d.excerpt, "## Annual & report\nIntro text\n## Second\nNot a heading\n## Cover\nCell A\nCell B");
  // The samples stop after four entries, so the cover heading and the cells appear in the excerpt
  // alone. Body text gets a label here and headings keep their "## ".
  EXPECT_EQ(d.samples, (Strings{"## Annual & report", "正文: Intro text", "## Second", "正文: Not a heading"}));

  // An old binary format is reported as not extracted yet. A damaged .docx, two lines below, gets
  // the bare size line without that remark.
  EXPECT_EQ(describe(file("old.doc", "whatever"), "word").summary, "文档资料，大小 8 B，当前格式暂未提取正文");
  EXPECT_EQ(describe(file("empty.docx", oxv::testing::make_docx({})), "word").excerpt, "");
  EXPECT_EQ(describe(file("broken.docx", "PK not really"), "word").summary, "文档资料，大小 13 B");
}

TEST_F(DocumentText, Workbooks) {
  using oxv::testing::XlsxSheet;
  // Shared string indexes count from 0, so A1 with index 1 shows the second string. C1 has no
  // value and E1 points at index 9 of two strings, so both are skipped. The pieces of D1 are
  // joined with a space, and the cell without a reference is labelled "cell". That makes four
  // values, and G1, which would be the fifth, is left out.
  std::vector<XlsxSheet> sheets = {
      {"Sales", {"<c r=\"A1\" t=\"s\"><v>1</v></c>", "<c r=\"B1\"><v>42</v></c>", "<c r=\"C1\"/>",
                 "<c r=\"D1\" t=\"inlineStr\"><is><t>in</t><t>line</t></is></c>", "<c r=\"E1\" t=\"s\"><v>9</v></c>",
                 "<c t=\"str\"><v>formula   result</v></c>", "<c r=\"G1\"><v>7</v></c>"}},
  };
  // Six sheets in all, to show that the summary counts every sheet while samples and excerpt stop
  // at four.
  for (int i = 2; i <= 6; ++i) sheets.push_back({"S" + std::to_string(i), {"<c r=\"A1\"><v>" + std::to_string(i) + "</v></c>"}});
  const auto path = file("book.xlsx", oxv::testing::make_xlsx(sheets, {"first", "second &amp; more"}));
  auto d = describe(path, "sheet");
  EXPECT_EQ(d.summary, "表格资料，6 个工作表，已提取工作表名和单元格样本，大小 " +
                           office_store::format_size(fs::file_size(path)));
  EXPECT_EQ(d.samples, (Strings{"工作表 Sales: A1=second & more / B1=42 / D1=in line / cell=formula result",
                                "工作表 S2: A1=2", "工作表 S3: A1=3", "工作表 S4: A1=4"}));
  EXPECT_EQ(d.excerpt, "Sales: A1=second & more / B1=42 / D1=in line / cell=formula result\nS2: A1=2\nS3: A1=3\nS4: A1=4");

  EXPECT_EQ(describe(file("old.xls", "x"), "sheet").summary, "表格资料，大小 1 B，当前格式暂未提取样本");
  // A readable archive without a workbook part falls back to the size line, with no sheet count.
  const auto nobook = file("nobook.xlsx", oxv::testing::office_zip({{"a", "b"}}));
  EXPECT_EQ(describe(nobook, "sheet").summary, "表格资料，大小 " + office_store::format_size(fs::file_size(nobook)));
}

TEST_F(DocumentText, Presentations) {
  using oxv::testing::PptxSlide;
  // The slides are listed out of order on purpose. They must come out by number as 1, 2, 10;
  // sorting the part names as text would put slide10 before slide2.
  const auto path = file("deck.pptx", oxv::testing::make_pptx({
                                          {10, {"Ten"}, ""},
                                          {2, {"Two", "point a", "point b", "point c"}, "say &lt;this&gt;"},
                                          {1, {}, ""},
                                      }));
  auto d = describe(path, "slides");
  EXPECT_EQ(d.summary, "演示资料，共 3 页，1 页含备注，已提取页标题和要点，大小 " +
                           office_store::format_size(fs::file_size(path)));
  EXPECT_EQ(d.samples, (Strings{"P1: 未命名页", "P2: Two | point a / point b | 备注: say <this>", "P10: Ten"}));
  EXPECT_EQ(d.excerpt, "未命名页\nTwo / point a / point b\nTen");

  EXPECT_EQ(describe(file("old.ppt", "x"), "slides").summary, "演示资料，大小 1 B，当前格式暂未提取页内容");
  // The extension is matched without regard to case, and a template is read like a presentation.
  EXPECT_EQ(describe(file("t.POTX", oxv::testing::make_pptx({{1, {"Tpl"}, ""}})), "slides").samples, Strings{"P1: Tpl"});
  const auto none = file("none.pptx", oxv::testing::office_zip({{"ppt/presentation.xml", "x"}}));
  EXPECT_EQ(describe(none, "slides").summary, "演示资料，大小 " + office_store::format_size(fs::file_size(none)));
}

// The notes of a slide are its notes page's body placeholder: the header, date, footer and page number of
// the page are placeholders of their own, wherever they stand, and a page without a body has no notes.
TEST_F(DocumentText, NotesAreTheNotesBodyOnly) {
  namespace np = oxv::testing::notes_pages;
  std::vector<std::pair<std::string, std::string>> parts = {{"[Content_Types].xml", "<Types/>"},
                                                            {"ppt/presentation.xml", "<p:presentation/>"}};
  // The order matters: entry n - 1 becomes the notes page of slide n, and the expectations below
  // rely on that numbering.
  const std::string pages[] = {np::powerpoint_page(), np::empty_notes_with_date(), np::placeholders_before_note(),
                               np::without_body()};
  for (int n = 1; n <= 4; ++n) {
    parts.emplace_back(fmt::format("ppt/slides/slide{}.xml", n), oxv::testing::pptx_slide_xml({fmt::format("S{}", n)}));
    // A notes page is found through the slide's relationships. The target is relative to the
    // slide's folder, so "../notesSlides/" leads to ppt/notesSlides/, where the part is stored
    // below.
    parts.emplace_back(fmt::format("ppt/slides/_rels/slide{}.xml.rels", n),
                       fmt::format("<Relationships><Relationship Id=\"rId2\" Type=\"http://schemas.openxmlformats.org/"
                                   "officeDocument/2006/relationships/notesSlide\" Target=\"../notesSlides/notesSlide{}.xml\"/>"
                                   "</Relationships>",
                                   n));
    parts.emplace_back(fmt::format("ppt/notesSlides/notesSlide{}.xml", n), pages[n - 1]);
  }
  const auto path = file("notes.pptx", oxv::testing::office_zip(parts));
  auto d = describe(path, "slides");
  // Slides 1 and 3 have notes. Slide 2 has an empty body beside its date and slide 4 has no body
  // at all, so neither counts, although all four have a notes part.
  EXPECT_EQ(d.summary, "演示资料，共 4 页，2 页含备注，已提取页标题和要点，大小 " +
                           office_store::format_size(fs::file_size(path)));
  // Paragraphs of one note are joined with " / ".
  EXPECT_EQ(d.samples, (Strings{"P1: S1 | 备注: Open with the 2008 numbers. / Then take questions.", "P2: S2",
                                "P3: S3 | 备注: The real note.", "P4: S4"}));
}

TEST_F(DocumentText, DamagedPackagesStayWithinTheirLimits) {
  // A slide that inflates far beyond 2 MiB is read up to the limit only.
  std::string huge = "<a:p><a:t>Big title</a:t></a:p>" + std::string(3u << 20, ' ');
  // The title stands ahead of 3 MiB of spaces. Stopping at the limit therefore still finds it,
  // whereas rejecting the whole oversized part would lose it.
  const auto big = file("big.pptx", oxv::testing::office_zip({{"ppt/slides/slide1.xml", huge}}));
  EXPECT_EQ(describe(big, "slides").samples, Strings{"P1: Big title"});

  // A bomb that declares a small size but inflates to more fails its entry; the fallback stays.
  oxv::testing::RawZipEntry bomb;
  bomb.name = "ppt/slides/slide1.xml";
  bomb.data = std::string(1u << 20, 'a');
  bomb.deflate = true;
  // The entry claims 10 bytes but inflates to 1 MiB, so the declared size cannot serve as the
  // bound on what is read.
  bomb.declared_size = 10;
  const auto lying = file("bomb.pptx", oxv::testing::raw_zip({bomb}));
  // The entry still counts as a page although its content cannot be used, so the summary differs
  // from that of a package without slides.
  EXPECT_EQ(describe(lying, "slides").summary, "演示资料，共 1 页，已提取页标题和要点，大小 " +
                                                   office_store::format_size(fs::file_size(lying)));

  // Truncated archives and non-archives.
  std::string whole = oxv::testing::make_pptx({{1, {"Cut"}, ""}});
  // A zip archive keeps its directory at the end, so the first half has none and no entry can be
  // listed.
  const auto cut = file("cut.pptx", whole.substr(0, whole.size() / 2));
  EXPECT_EQ(describe(cut, "slides").summary, "演示资料，大小 " + office_store::format_size(whole.size() / 2));
  EXPECT_EQ(describe(file("text.xlsx", "plain text"), "sheet").summary, "表格资料，大小 10 B");

  // A cell index past the shared strings shows nothing.
  const auto past = file("past.xlsx", oxv::testing::make_xlsx({{"S", {"<c r=\"A1\" t=\"s\"><v>5</v></c>"}}}, {"only"}));
  // The index is 5 and there is one shared string. A sheet left without a shown cell adds neither
  // a sample nor an excerpt line.
  auto d = describe(past, "sheet");
  EXPECT_TRUE(d.samples.empty());
  EXPECT_EQ(d.excerpt, "");
}

TEST_F(DocumentText, ImagesAndOtherFiles) {
  EXPECT_EQ(describe(file("a.png", "12345"), "image").summary, "图片文件，大小 5 B");
  EXPECT_EQ(describe(file("a.bin", "12345"), "other").summary, "文件资料，大小 5 B");
}

TEST_F(DocumentText, PdfThroughPdftotext) {
  // A missing tool fails the test instead of skipping it, so a machine without it cannot pass with
  // the PDF path unchecked.
  if (!oxv::process::find_in_path("pdftotext")) FAIL() << "pdftotext is missing: apt-get install poppler-utils";
  const auto pdf = file("hand.pdf", oxv::testing::make_pdf("Quarterly numbers grew"));
  auto d = describe(pdf, "pdf");
  EXPECT_EQ(d.summary, "PDF 文档，已提取正文摘要，大小 " + office_store::format_size(fs::file_size(pdf)));
  EXPECT_EQ(d.excerpt, "Quarterly numbers grew");
  EXPECT_EQ(d.samples, Strings{"正文摘录: Quarterly numbers grew"});

  auto bad = describe(file("bad.pdf", "not a pdf"), "pdf");
  // When the tool gets no text out of the file, the description still succeeds and gives the size
  // with a hint to search the file by its absolute path.
  EXPECT_EQ(bad.summary, "PDF 文档，大小 9 B，暂未提取正文，可按绝对路径只读检索");
}

TEST_F(DocumentText, PdfStandInsThatHangOrPrintNothing) {
  const auto pdf = file("any.pdf", "%PDF-1.4");
  const fs::path pidfile = home_.root() / "child.pid";

  // Prints only "(null)" and blank lines: no text.
  const fs::path nulls = home_.root() / "nulls.sh";
  write_file(nulls, "#!/bin/sh\nprintf '(null)\\n\\n   \\n'\n");
  // The script is run as a program, so it needs the execute bit.
  fs::permissions(nulls, fs::perms::owner_all);
  oxv::settings::ScopedOverrides overrides;
  overrides.set("OXVANTIS_PDFTOTEXT", nulls.string());
  EXPECT_EQ(describe(pdf, "pdf").summary, "PDF 文档，大小 8 B，暂未提取正文，可按绝对路径只读检索");

  // Hangs with a child of its own: the time-out ends both and the attach goes on.
  const fs::path hang = fs::path(OXV_TEST_FIXTURES).parent_path() / "support" / "hanging_pdftotext";
  ASSERT_TRUE(fs::exists(hang));
  overrides.set("OXVANTIS_PDFTOTEXT",
                oxv::testing::stand_in_with(pidfile.parent_path(), hang, {{"OXV_HANG_PIDFILE", pidfile.string()}}).string());
  office_store::DescribeOptions options;
  options.pdf_timeout = std::chrono::milliseconds(1000);
  const auto started = std::chrono::steady_clock::now();
  // Called directly because the fixture's helper takes no options; 8 is the length of "%PDF-1.4".
  auto d = describe_document(pdf, "pdf", 8, options);
  // The bound is ten times the one-second time-out, which leaves room for a slow machine but still
  // catches a wait for the hung process.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_EQ(d.summary, "PDF 文档，大小 8 B，暂未提取正文，可按绝对路径只读检索");
  const std::string pid = oxv::testing::read_file(pidfile);
  ASSERT_FALSE(pid.empty());
  bool gone = false;
  // The end of a killed process may take a moment to show, so it is polled up to 100 times, 20 ms
  // apart, for about two seconds.
  for (int i = 0; i < 100 && !gone; ++i) {
    gone = !oxv::testing::process_is_running(std::stoi(pid));
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(gone) << "the stand-in's child outlived the time-out";
}

}  // namespace
