// The document tools on files LibreOffice, python3-openpyxl and qpdf wrote: cells, formulas, cached
// values, merges, names and a chart read back; PDF text against pdftotext; what document_inspect says of
// an object-stream PDF, a legacy XLS and a PPTX.
#include <gtest/gtest.h>

#include <set>

#include <fmt/ranges.h>
#include <sstream>

#include "agent/tools/document/reader_tools.h"
#include "document_readers/pdf_text.h"
#include "made_documents.h"
#include "support/tool_workspace.h"

namespace {

namespace doc_tools = agent::tools::document;
namespace fs = std::filesystem;
using oxv::Json;

// Every test of the LibreOffice suite is a plain test (the suite shares one resource lock across files).
class MadeDocumentsWorkspace : public oxv::testing::ToolWorkspace {
 public:
  // home belongs to the ToolWorkspace base, which is built before any member here, so docs can be
  // made from it in the initialiser.
  MadeDocumentsWorkspace() : docs(doc_fixtures::made_documents(home)) {}

  // Runs one tool the way a session would, on a file inside the workspace. A failure comes back as
  // an object holding only "ERR", so callers test for that key before they read any result field.
  template <class Tool>
  Json run(const Tool& tool, Json args, const fs::path& file) const {
    // The file is copied under its own name because the tool is given a path relative to ws. One
    // test may run several tools on the same document, and without overwrite_existing the second
    // copy would throw.
    fs::copy_file(file, ws / file.filename(), fs::copy_options::overwrite_existing);
    args["path"] = file.filename().string();
    auto out = tool.execute(args, context);
    if (!out) return Json{{"ERR", out.error().message}};
    return out->structured;
  }

  doc_fixtures::MadeDocuments docs;
};

// Drops whitespace byte by byte, so "Q1 report\n" becomes "Q1report". The cast matters:
// std::isspace on a negative char is undefined, and bytes of UTF-8 Chinese text are negative where
// char is signed.
std::string md_no_space(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (!std::isspace(static_cast<unsigned char>(c))) out += c;
  }
  return out;
}

// Returns a pointer into result, so result must outlive it. It is nullptr when no cell of that
// sheet has the reference, which callers assert on before dereferencing.
const Json* md_cell(const Json& result, std::string_view sheet, std::string_view reference) {
  for (const auto& cell : result["cells"]) {
    if (cell["sheet"] == sheet && cell["reference"] == reference) return &cell;
  }
  return nullptr;
}

TEST(LibreOffice, CalcWorkbookReadsBack) {
  MadeDocumentsWorkspace w;
  auto& docs = w.docs;
  auto run = [&w](const auto& tool, Json args, const fs::path& file) { return w.run(tool, std::move(args), file); };
  ASSERT_TRUE(fs::exists(docs.book_xlsx));
  const Json out = run(doc_tools::SpreadsheetExtractTool(), Json::object(), docs.book_xlsx);
  ASSERT_FALSE(out.contains("ERR")) << out.dump();
  const Json& book = out["workbook"];
  EXPECT_EQ(book["sheet_count"], 3);
  EXPECT_EQ(book["sheets"][0]["name"], "Data 2026");
  EXPECT_EQ(book["sheets"][1]["name"], "It's");
  EXPECT_EQ(book["sheets"][2]["state"], "hidden");
  EXPECT_EQ(book["sheets"][0]["merged_ranges"], Json::array({"A4:B4"}));
  ASSERT_EQ(book["named_ranges"].size(), 1u);
  EXPECT_EQ(book["named_ranges"][0]["name"], "Totals");
  // The sheet name contains a space, so the reference must keep its single quotes, and the dollar
  // signs stay as well.
  EXPECT_EQ(book["named_ranges"][0]["formula"], "'Data 2026'!$D$2:$D$3");

  // Values are compared as strings, numbers included. A nullptr stands for JSON null, so a plain
  // cell must have neither formula nor cached value. The formulas chain across sheets: D2 gives
  // 30, and B1 on "It's" doubles it to 60.
  struct Expect {
    const char* sheet;
    const char* reference;
    Json value, formula, cached;
  } cells[] = {
      {"Data 2026", "A1", "Region", nullptr, nullptr},
      {"Data 2026", "A4", "Merged note", nullptr, nullptr},
      {"Data 2026", "D2", "30", "SUM(B2:C2)", "30"},
      {"Data 2026", "C3", "#DIV/0!", "1/0", "#DIV/0!"},
      {"Data 2026", "B3", "1", nullptr, nullptr},      // calc stores a boolean as a number
      {"Data 2026", "D3", "45292", nullptr, nullptr},  // a date as its serial number
      {"It's", "B1", "60", "'Data 2026'!D2*2", "60"},
      {"Hidden", "A1", "secret", nullptr, nullptr},
  };
  for (const auto& c : cells) {
    const Json* cell = md_cell(out, c.sheet, c.reference);
    // ASSERT ends the test at the first missing cell, because the lines below dereference the
    // pointer.
    ASSERT_NE(cell, nullptr) << c.sheet << "!" << c.reference;
    EXPECT_EQ((*cell)["value"], c.value) << c.reference;
    EXPECT_EQ((*cell)["formula"], c.formula) << c.reference;
    EXPECT_EQ((*cell)["cached_value"], c.cached) << c.reference;
  }

  // Three columns by three rows make the nine cells expected. A4 and column D lie outside the
  // range, and only one of the three sheets may be returned.
  const Json range = run(doc_tools::SpreadsheetExtractTool(), {{"range", "'Data 2026'!A1:C3"}}, docs.book_xlsx);
  EXPECT_EQ(range["cells"].size(), 9u);
  EXPECT_EQ(range["workbook"]["returned_sheet_count"], 1);
  EXPECT_NE(range["preview"].get<std::string>().find("## Data 2026\n\n- Row 1: A=Region; B=Q1; C=Q2\n"),
            std::string::npos);
}

TEST(LibreOffice, OpenpyxlChartReadsBack) {
  MadeDocumentsWorkspace w;
  auto& docs = w.docs;
  auto run = [&w](const auto& tool, Json args, const fs::path& file) { return w.run(tool, std::move(args), file); };
  ASSERT_TRUE(fs::exists(docs.chart_xlsx));
  const Json out = run(doc_tools::SpreadsheetExtractTool(), Json::object(), docs.chart_xlsx);
  ASSERT_FALSE(out.contains("ERR")) << out.dump();
  ASSERT_EQ(out["charts"].size(), 1u);
  EXPECT_EQ(out["charts"][0]["chart_type"], "barChart");
  EXPECT_EQ(out["charts"][0]["title"], "Quarterly sales");
  // Array equality checks the order too. The last reference has no dollar signs while the other
  // two do, so a reader that normalised references would fail here.
  EXPECT_EQ(out["charts"][0]["referenced_ranges"],
            Json::array({"'Sales'!$A$2:$A$4", "'Sales'!$B$2:$B$4", "'Sales'!B1"}));
  EXPECT_EQ(out["workbook"]["sheets"][0]["chart_count"], 1);
  const Json* flag = md_cell(out, "Sales", "C1");
  ASSERT_NE(flag, nullptr);
  // A boolean written by openpyxl reads as "true", whereas the Calc workbook above yields "1" for
  // its own.
  EXPECT_EQ((*flag)["value"], "true");
  const Json* sum = md_cell(out, "Sales", "C2");
  ASSERT_NE(sum, nullptr);
  EXPECT_EQ((*sum)["formula"], "SUM(B2:B4)");
  // openpyxl writes a formula without computing it, so there is no cached result to read. Null
  // must be reported here, not an empty string or zero.
  EXPECT_TRUE((*sum)["cached_value"].is_null());
  EXPECT_EQ(md_cell(out, "Sales", "A2")->at("value"), "North");
}

TEST(LibreOffice, PdfTextHoldsEveryWordPdftotextFinds) {
  MadeDocumentsWorkspace w;
  auto& docs = w.docs;
  auto run = [&w](const auto& tool, Json args, const fs::path& file) { return w.run(tool, std::move(args), file); };
  ASSERT_TRUE(fs::exists(docs.report_pdf));
  auto pdftotext = pptx_test::program("pdftotext", "poppler-utils");
  // A missing pdftotext fails the test instead of skipping it, and the assertion guards the
  // dereference in the loop.
  ASSERT_TRUE(pdftotext);
  for (const fs::path& pdf : {docs.report_pdf, docs.report_qpdf}) {
    // Our text loses all its whitespace, while pdftotext's is split at it. A word we break as "Re
    // port" is therefore still found; the next test is the strict one about word boundaries.
    const std::string ours = md_no_space(document_readers::extract_pdf_text(pptx_test::read_file(pdf)));
    const std::string theirs = pptx_test::run({*pdftotext, "-enc", "UTF-8", pdf.string(), "-"}).out;
    std::istringstream words(theirs);
    std::string word;
    int count = 0;
    while (words >> word) {
      ++count;
      EXPECT_NE(ours.find(word), std::string::npos) << word << " in " << pdf.filename();
    }
    // Without this, empty output from pdftotext would leave the loop with nothing to check and the
    // test would pass.
    EXPECT_GT(count, 10);
    EXPECT_NE(ours.find("季度报告"), std::string::npos);
  }
  const Json outline = run(doc_tools::DocumentOutlineTool(), Json::object(), docs.report_pdf);
  EXPECT_EQ(outline["format"], "pdf");
  EXPECT_GE(outline["outline_len"].get<int>(), 1);
}

TEST(LibreOffice, PdfTextOfSeveralFontsHoldsPdftotextsWordsWhole) {
  // Three fonts whose subset codes collide, justified two-column sections, a CJK paragraph and rotated
  // words; read directly and rewritten into object streams. Nearly every word pdftotext finds must be a
  // whole word of our text (not its letters spread out or another font's letters).
  oxv::testing::TempHome home;
  const fs::path pdf = doc_fixtures::made_multi_font_pdf(home, 6);
  ASSERT_TRUE(fs::exists(pdf));
  auto pdftotext = pptx_test::program("pdftotext", "poppler-utils");
  auto qpdf = pptx_test::program("qpdf", "qpdf");
  ASSERT_TRUE(pdftotext && qpdf);
  const fs::path packed = home.root() / "packed.pdf";
  // Generating object streams packs the PDF's objects into compressed streams. The same content
  // then has to be read by unpacking them first.
  pptx_test::run({*qpdf, "--object-streams=generate", pdf.string(), packed.string()});
  for (const fs::path& file : {pdf, packed}) {
    const auto reading = document_readers::read_pdf_text(pptx_test::read_file(file));
    // Words go into a set for exact lookup, so a word whose letters were spread apart does not
    // count as held, unlike in the test above.
    std::set<std::string> ours;
    std::istringstream our_words(reading.text);
    for (std::string word; our_words >> word;) ours.insert(word);
    std::istringstream words(pptx_test::run({*pdftotext, "-enc", "UTF-8", file.string(), "-"}).out);
    std::size_t count = 0, held = 0;
    std::vector<std::string> missing;
    // The count grows in the loop header, so it covers held and missing words alike. The cap of 20
    // only shortens the failure message and has no effect on the ratio.
    for (std::string word; words >> word; ++count) {
      if (ours.contains(word)) {
        ++held;
      } else if (missing.size() < 20) {
        missing.push_back(word);
      }
    }
    // This also keeps the ratio below meaningful: with no words at all, 0 >= 0.98 * 0 would pass.
    EXPECT_GT(count, 1000u) << file.filename();
    // Of 2000 words, for example, at least 1960 must be held.
    EXPECT_GE(static_cast<double>(held), 0.98 * static_cast<double>(count))
        << held << "/" << count << " in " << file.filename() << "; missing: " << fmt::format("{}", fmt::join(missing, " "));
    // The leading newline demands that the heading start its own line instead of running on from
    // the text before it.
    EXPECT_NE(reading.text.find("\nChapter 2 "), std::string::npos) << file.filename();
    // The sentence must come out unbroken: a space or line break inserted between its characters
    // would fail the search.
    EXPECT_NE(reading.text.find("数据分析报告显示收入增长，北方地区领先。"), std::string::npos) << file.filename();
    EXPECT_TRUE(reading.pages_without_text.empty());
  }
}

TEST(LibreOffice, InspectOfOtherProgramsFiles) {
  MadeDocumentsWorkspace w;
  auto& docs = w.docs;
  auto run = [&w](const auto& tool, Json args, const fs::path& file) { return w.run(tool, std::move(args), file); };
  Json out = run(doc_tools::DocumentInspectTool(), Json::object(), docs.report_qpdf);
  EXPECT_EQ(out["format"], "pdf");
  // With its objects packed into compressed streams, the file must report an unknown page count as
  // null, not as 0. The directly written report below does give a number.
  EXPECT_TRUE(out["pdf"]["page_count"].is_null()) << out.dump();
  EXPECT_TRUE(out["pdf"]["producer"].is_null());
  EXPECT_EQ(out["pdf"]["is_encrypted"], false);
  out = run(doc_tools::DocumentInspectTool(), Json::object(), docs.report_pdf);
  EXPECT_TRUE(out["pdf"]["page_count"].is_number());
  // The producer is null for the directly written file too, so a null producer is no sign of
  // object streams.
  EXPECT_TRUE(out["pdf"]["producer"].is_null());

  out = run(doc_tools::DocumentInspectTool(), Json::object(), docs.book_xls);
  EXPECT_EQ(out["format"], "ole_cfb_office_container");
  out = run(doc_tools::DocumentInspectTool(), Json::object(), docs.deck_pptx);
  // A PPTX is a ZIP package like the other two formats, but the tool must refuse it by name
  // instead of describing it as a generic archive.
  EXPECT_EQ(out["ERR"], "ooxml_unsupported_package: ZIP 不是受支持的 DOCX/XLSX 包");
  out = run(doc_tools::DocumentInspectTool(), Json::object(), docs.book_xlsx);
  EXPECT_EQ(out["format"], "xlsx");
  // Inspecting a workbook returns no cells, though the extraction test reads plenty from this same
  // file.
  EXPECT_EQ(out["cells"], Json::array());
}

}  // namespace
