// The report writer end to end on documents other programs wrote: a three-page PDF LibreOffice writer
// exports from flat XML (a Chinese page in Noto CJK with its ToUnicode map), a DOCX python-docx writes
// (heading, paragraph, table), an XLSX openpyxl writes with a formula whose cached value LibreOffice calc
// stores, and a 1920×1080 PNG. The test program report_probe reads the specification and the files as
// the report tool does; its DOCX is then opened by python-docx and converted by LibreOffice.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <vector>
#include <string>

#include "common/json.h"
#include "common/process.h"
#include "pptx-core/pptx_gen/pptx_test_office.h"
#include "support/image_files.h"
#include "support/temp_home.h"

namespace {

namespace fs = std::filesystem;
using oxv::Json;

constexpr const char* kRdPython = "/usr/bin/python3";

constexpr const char* kRdReportFodt = R"FODT(<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" xmlns:style="urn:oasis:names:tc:opendocument:xmlns:style:1.0" xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" xmlns:fo="urn:oasis:names:tc:opendocument:xmlns:xsl-fo-compatible:1.0" xmlns:svg="urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0" office:version="1.3" office:mimetype="application/vnd.oasis.opendocument.text">
 <office:font-face-decls>
  <style:font-face style:name="Noto Sans CJK SC" svg:font-family="'Noto Sans CJK SC'" style:font-family-generic="swiss" style:font-pitch="variable"/>
 </office:font-face-decls>
 <office:styles>
  <style:default-style style:family="paragraph"><style:text-properties style:font-name="Noto Sans CJK SC" style:font-name-asian="Noto Sans CJK SC" style:font-name-complex="Noto Sans CJK SC" fo:font-size="12pt" style:font-size-asian="12pt"/></style:default-style>
 </office:styles>
 <office:automatic-styles>
  <style:style style:name="P1" style:family="paragraph"><style:text-properties style:font-name="Noto Sans CJK SC" style:font-name-asian="Noto Sans CJK SC"/></style:style>
  <style:style style:name="Break" style:family="paragraph"><style:paragraph-properties fo:break-before="page"/><style:text-properties style:font-name="Noto Sans CJK SC" style:font-name-asian="Noto Sans CJK SC"/></style:style>
 </office:automatic-styles>
 <office:body><office:text>
  <text:p text:style-name="P1">Quarterly revenue grew by twelve percent in every region.</text:p>
  <text:p text:style-name="Break">北方地区收入增长百分之三十，领先全国。</text:p>
  <text:p text:style-name="Break">Operating costs fell for the third quarter in a row.</text:p>
 </office:text></office:body>
</office:document>
)FODT";

constexpr const char* kRdDocxScript = R"PY(import sys
from docx import Document
d = Document()
d.add_heading("季度报告 Quarterly Report", level=1)
d.add_paragraph("Revenue grew in every region, led by the north.")
t = d.add_table(rows=2, cols=2)
t.cell(0, 0).text = "North"; t.cell(0, 1).text = "30%"
t.cell(1, 0).text = "South"; t.cell(1, 1).text = "12%"
d.save(sys.argv[1])
)PY";

constexpr const char* kRdBookScript = R"PY(import sys
from openpyxl import Workbook
wb = Workbook()
ws = wb.active
ws.title = "Sales"
ws.append(["Region", "Q1", "Q2"])
ws.append(["North", 10, 20])
ws["D2"] = "=SUM(B2:C2)"
wb.save(sys.argv[1])
)PY";

constexpr const char* kRdOpenScript = R"PY(import sys
from docx import Document
d = Document(sys.argv[1])
for p in d.paragraphs:
    print(p.text)
)PY";

// The claims: three PDF pages, three DOCX blocks, a formula and its cached value, the image's size.
Json rd_spec(const std::string& pdf) {
  auto claim = [](const char* id, const char* statement, const char* source, Json locator, const char* quote) {
    Json c = {{"id", id}, {"section", std::string(id) < "c4" ? "pdf" : "other"}, {"statement", statement},
              {"source", source}, {"locator", std::move(locator)}};
    if (*quote) c["source_text"] = quote;
    return c;
  };
  Json spec = Json::object();
  spec["title"] = "季度经营报告 <草稿> & 附录";
  spec["sources"] = {{"pdf", {{"path", pdf}}},
                     {"doc", {{"path", "source.docx"}}},
                     {"book", {{"path", "book.xlsx"}}},
                     {"img", {{"path", "chart.png"}}}};
  spec["sections"] = Json::array(
      {{{"id", "pdf"}, {"heading", "经营概况"}, {"claims", {"c1", "c2", "c3"}}, {"conclusion", "收入与成本双向改善。"}},
       {{"id", "other"}, {"heading", "附件核对"}, {"claims", {"c4", "c5", "c6", "c7", "c8", "c9"}}}});
  spec["claims"] = Json::array({
      claim("c1", "收入增长 12%。", "pdf", {{"kind", "page"}, {"page", 1}}, "Quarterly revenue grew by\n twelve percent"),
      claim("c2", "北方地区领先。", "pdf", {{"kind", "page"}, {"page", 2}}, "北方地区收入增长百分之三十"),
      claim("c3", "成本连续下降。", "pdf", {{"kind", "page"}, {"page", 3}}, "Operating costs fell"),
      claim("c4", "报告标题一致。", "doc", {{"kind", "docx_block"}, {"block", 1}}, "季度报告 Quarterly Report"),
      claim("c5", "北方带动增长。", "doc", {{"kind", "docx_block"}, {"block", 2}}, "led by the north"),
      claim("c6", "北方占三成。", "doc", {{"kind", "docx_block"}, {"block", 3}}, "North 30% South 12%"),
      claim("c7", "合计由公式得出。", "book", {{"kind", "sheet_range"}, {"sheet", "Sales"}, {"range", "D2"}}, "SUM(B2:C2)"),
      claim("c8", "北方合计 30。", "book", {{"kind", "sheet_range"}, {"sheet", "Sales"}, {"range", "A2:D2"}}, "30"),
      claim("c9", "图表为全高清 <1080p> & \"宽屏\x01。", "img", {{"kind", "image"}, {"width", 1920}, {"height", 1080}}, ""),
  });
  return spec;
}

// Without white space and the control characters a document cannot carry.
std::string rd_squeezed(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (!std::isspace(static_cast<unsigned char>(c)) && static_cast<unsigned char>(c) >= 0x20) out += c;
  }
  return out;
}

std::vector<std::string> rd_listing(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) names.push_back(entry.path().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Runs report_probe on `spec` written into `folder`; its one line as JSON.
Json rd_probe(const fs::path& folder, const Json& spec, const std::string& name, const fs::path& out = {}) {
  pptx_test::write_file(folder / name, oxv::json::pretty(spec));
  std::vector<std::string> argv = {OXV_BINARY_DIR "/tests/report_probe", (folder / name).string()};
  if (!out.empty()) argv.push_back(out.string());
  const auto ran = pptx_test::run(argv);
  auto line = oxv::json::parse(ran.out);
  EXPECT_TRUE(line) << ran.out << ran.err;
  return line ? *line : Json();
}

}  // namespace

TEST(LibreOffice, ReportOnDocumentsOtherProgramsWrote) {
  const oxv::testing::TempHome home;
  pptx_test::LibreOfficeRunner office(home);
  ASSERT_TRUE(office.available());
  const auto qpdf = pptx_test::program("qpdf", "qpdf");
  const auto pdftotext = pptx_test::program("pdftotext", "poppler-utils");
  ASSERT_TRUE(qpdf && pdftotext);
  for (const char* module : {"docx", "openpyxl"}) {
    const auto check = oxv::process::run({kRdPython, "-c", std::string("import ") + module});
    ASSERT_TRUE(check && check->success()) << "python3-" << module << " is missing: apt-get install python3-" << module;
  }

  const fs::path docs = home.root() / "docs";
  fs::create_directories(docs / "calc");
  pptx_test::write_file(docs / "report.fodt", kRdReportFodt);
  ASSERT_TRUE(fs::exists(office.convert(docs / "report.fodt", "pdf", docs)));
  pptx_test::run({*qpdf, "--object-streams=generate", (docs / "report.pdf").string(), (docs / "packed.pdf").string()});
  pptx_test::write_file(docs / "doc.py", kRdDocxScript);
  pptx_test::run({kRdPython, (docs / "doc.py").string(), (docs / "source.docx").string()});
  pptx_test::write_file(docs / "book.py", kRdBookScript);
  pptx_test::run({kRdPython, (docs / "book.py").string(), (docs / "book.xlsx").string()});
  // openpyxl keeps no cached value; calc computes and stores it.
  const fs::path calc = office.convert(docs / "book.xlsx", "xlsx", docs / "calc");
  ASSERT_TRUE(fs::exists(calc));
  fs::rename(calc, docs / "book.xlsx");
  pptx_test::write_file(docs / "chart.png",
                        oxv::testing::png_of(oxv::testing::pattern_pixels(1920, 1080, 3), 1920, 1080, 3));

  // Every claim stands where it says; the outputs are the same bytes on a second run.
  const Json first = rd_probe(docs, rd_spec("report.pdf"), "spec.json", docs / "out");
  EXPECT_EQ(first["verification"], (Json{{"total_claims", 9}, {"verified_claims", 9}, {"failures", Json::array()}}))
      << first.dump();
  // Verifying and rendering without an output folder leaves every file as it was.
  const auto before = rd_listing(docs);
  const Json again = rd_probe(docs, rd_spec("report.pdf"), "spec.json");
  EXPECT_EQ(again["outputs"], first["outputs"]);
  EXPECT_EQ(rd_listing(docs), before);

  // A quote moved to another page is not found there.
  Json moved = rd_spec("report.pdf");
  moved["claims"][2]["locator"]["page"] = 2;
  EXPECT_EQ(rd_probe(docs, moved, "moved.json")["verification"]["failures"],
            Json::array({"c3 在 pdf 的定位符 第2页 处未找到引用文本"}));
  // The same PDF with its objects packed into object streams and a cross-reference stream: the same
  // claims stand on the same pages.
  EXPECT_EQ(rd_probe(docs, rd_spec("packed.pdf"), "packed.json")["verification"],
            (Json{{"total_claims", 9}, {"verified_claims", 9}, {"failures", Json::array()}}));

  // python-docx opens the report: title, headings, the statements with their citations, the conclusion.
  const auto opened = pptx_test::run({kRdPython, "-c", kRdOpenScript, (docs / "out" / "report.docx").string()});
  const std::string markdown = pptx_test::read_file(docs / "out" / "report.md");
  EXPECT_NE(opened.out.find("季度经营报告 <草稿> & 附录\n经营概况\n收入增长 12%。（来源：report.pdf · SHA-256 "),
            std::string::npos)
      << opened.out;
  EXPECT_NE(opened.out.find("\n结论\n收入与成本双向改善。\n附件核对\n"), std::string::npos) << opened.out;
  // The Markdown keeps the statement as given, the control character included.
  EXPECT_NE(markdown.find("- 图表为全高清 <1080p> & \"宽屏\x01。（来源：chart.png · SHA-256 "), std::string::npos) << markdown;
  EXPECT_NE(opened.out.find("图表为全高清 <1080p> & \"宽屏。（来源：chart.png"), std::string::npos) << opened.out;

  // LibreOffice converts it, and the PDF's text holds every statement and citation.
  const fs::path converted = office.convert(docs / "out" / "report.docx", "pdf", docs / "out");
  ASSERT_TRUE(fs::exists(converted));
  const std::string text = rd_squeezed(pptx_test::run({*pdftotext, "-enc", "UTF-8", converted.string(), "-"}).out);
  const auto manifest = oxv::json::parse(pptx_test::read_file(docs / "out" / "report.manifest.json"));
  ASSERT_TRUE(manifest);
  std::map<std::string, std::string> digests;
  for (const Json& source : (*manifest)["sources"]) digests[source["id"]] = source["sha256"];
  EXPECT_EQ(digests["img"].size(), 64u);
  // The loop walks a member of the spec, so the spec is held for the loop's length.
  const Json spec = rd_spec("report.pdf");
  for (const Json& claim : spec["claims"]) {
    const std::string source = claim["source"];
    const std::string path = spec["sources"][source]["path"];
    const std::string cited = claim["statement"].get<std::string>() + "（来源：" + path + " · SHA-256 " + digests[source] + " · ";
    EXPECT_NE(text.find(rd_squeezed(cited)), std::string::npos) << cited;
  }
  EXPECT_NE(text.find(rd_squeezed("（来源：book.xlsx · SHA-256 " + digests["book"] + " · Sales!A2:D2）")), std::string::npos);
  EXPECT_NE(text.find("1920×1080）"), std::string::npos);
  EXPECT_NE(text.find("第2页）"), std::string::npos);
}
