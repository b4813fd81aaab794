// A one-cell edit of a workbook with the values a spreadsheet program cached: the engine recomputes
// only the formulas that can depend on the cell, keeps every other formula cell byte for byte, gives
// the recomputed ones LibreOffice's values or leaves them uncached with the workbook marked to be
// recomputed on opening; on each road that writes cached values (cells, operations in place and
// rebuilt, link refresh).
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/process.h"
#include "support/quillmark_engine.h"
#include "support/quillmark_recompute_fixtures.h"
#include "support/quillmark_sheet_fixtures.h"
#include "support/test_files.h"

namespace {

namespace qrec_fs = std::filesystem;
using oxv::testing::python_check;
using oxv::testing::QuillmarkEngine;

// The addresses of formula_problems whose text holds `what`.
std::vector<std::string> qrec_problems(const oxv::Json& answer, const std::string& what) {
  std::vector<std::string> out;
  const oxv::Json& list = answer.contains("formula_problems") ? answer["formula_problems"] : oxv::Json::array();
  for (const auto& p : list)
    if (p.value("error", "").find(what) != std::string::npos) out.push_back(p.value("address", ""));
  return out;
}

TEST(QuillmarkSheetRecompute, AnEditRecomputesWhatDependsOnItAsLibreOfficeDoes) {
  QuillmarkEngine engine;
  const qrec_fs::path book = engine.file("book.xlsx");
  const qrec_fs::path original = engine.file("original.xlsx");
  python_check(oxv::testing::kQrecBook, {original.string()});
  qrec_fs::copy_file(original, book);
  oxv::testing::write_file(engine.file("cells.json"), R"([{"address": "A1", "value": 0}])");
  const auto answer = engine.ok("sheet", {"apply", book.string(), "--cells", engine.file("cells.json").string()});

  // Column E and Other!A1 read A1 (E9 through E1); every other formula keeps its cell as it was, and
  // so does the lone GETPIVOTDATA E15, listed as kept with the value the file caches for it. Of the 16
  // that read A1, 10 get their values and 6 are left uncached.
  EXPECT_EQ(answer["formulas_recomputed"], 10) << answer;
  EXPECT_EQ(answer["formulas_uncached"], 6) << answer;
  EXPECT_EQ(answer["formulas_kept"], 15) << answer;
  EXPECT_EQ(qrec_problems(answer, "GETPIVOTDATA keeps the value the file caches for it: the pivot table is not refreshed"),
            (std::vector<std::string>{"Data!E15"}))
      << answer;
  EXPECT_EQ(answer["recalculate_on_open"], true) << answer;
  EXPECT_EQ(qrec_problems(answer, "left uncached"),
            (std::vector<std::string>{"Data!E1", "Data!E2", "Data!E3", "Data!E4", "Data!E5", "Data!E9"}))
      << answer;
  EXPECT_EQ(qrec_problems(answer, "#DIV/0!"), (std::vector<std::string>{"Data!E7", "Data!E8"})) << answer;

  const auto cells =
      oxv::testing::cell_value_lines(python_check(oxv::testing::kQrecCells, {original.string(), book.string()}));
  const std::map<std::string, std::string> expected = {
      {"Data!E1", "none"},      {"Data!E2", "none"},      {"Data!E3", "none"},        {"Data!E4", "none"},
      {"Data!E5", "none"},      {"Data!E6", "45292"},     {"Data!E7", "#DIV/0!"},     {"Data!E8", "#DIV/0!"},
      {"Data!E9", "none"},      {"Data!E10", "45292"},    {"Data!E11", "45292"},      {"Data!E12", "6"},
      {"Data!E13", "2"},        {"Data!E14", "60"},       {"Data!E15", "same"},       {"Data!E16", "120"},
      {"Other!A1", "1"},        {"fullCalcOnLoad", "True"}};
  for (const auto& [cell, value] : cells) {
    if (cell.rfind("Data!D", 0) == 0 || cell == "Other!B1") {
      EXPECT_EQ(value, "same") << cell << " does not read A1";
    } else {
      ASSERT_TRUE(expected.contains(cell)) << cell;
      EXPECT_EQ(value, expected.at(cell)) << cell;
    }
  }
  EXPECT_EQ(cells.size(), 32u);

  // LibreOffice computes the same workbook without any cached value: every value the engine wrote is
  // LibreOffice's.
  const qrec_fs::path theirs_book = oxv::testing::libreoffice_recomputed(engine, book);
  ASSERT_FALSE(theirs_book.empty());
  const auto theirs = oxv::testing::cell_value_lines(python_check(R"(
import sys, openpyxl
for ws in openpyxl.load_workbook(sys.argv[1], data_only=True):
    for row in ws.iter_rows():
        for c in row:
            v = c.value
            if isinstance(v, float) and v.is_integer(): v = int(v)
            print('%s!%s %s' % (ws.title, c.coordinate, v))
)",
                                            {theirs_book.string()}));
  for (const auto& [cell, value] : expected) {
    // The workbook has no pivot table for LibreOffice to read: E15 and E16 hold the file's pivot value.
    if (value == "none" || value == "same" || cell == "Data!E16" || cell == "fullCalcOnLoad") continue;
    ASSERT_TRUE(theirs.contains(cell)) << cell;
    EXPECT_EQ(theirs.at(cell), value) << cell << ": LibreOffice's value";
  }
}

// Which formulas count as reading Data!A1 when it changes, by the shape of their references. Each formula
// sits in column B of Data, caching a stale 999 that only a recomputation replaces.
TEST(QuillmarkSheetRecompute, ReferencesOfEveryShapeAreFollowed) {
  struct Case {
    const char* formula;
    bool reads_a1;
  };
  const std::vector<Case> cases = {
      {"A1*2", true},                  {"A2*2", false},                 {"$A$1+0", true},
      {"SUM(A1:A3)", true},            {"SUM(A2:A3)", false},           {"SUM(A:A)", true},
      {"SUM(C:C)", false},             {"SUM(1:1)", true},              {"SUM(2:2)", false},
      {"'Data'!A1+0", true},           {"Other!A1+0", false},           {"Rate*2", true},
      {"Fixed*2", false},              {"LocalRate*2", true},           {"INDIRECT(\"A2\")", true},
      {"OFFSET(A2,0,0)", true},        {"SUM(Data:Other!A1)", true},    {"NoSuchName+1", true},
      {"B1+1", true},                  {"B2+1", false},                 {"\"A1\"&\"x\"", false},
      {"Sales[Amount]", false},        {"SUM(Sales[Amount])+A1", true}, {"1E5+A2", false},
  };
  QuillmarkEngine engine;
  std::vector<std::string> args = {engine.file("original.xlsx").string()};
  for (const Case& c : cases) args.push_back(c.formula);
  python_check(R"(
import sys, zipfile
NS = 'http://schemas.openxmlformats.org/spreadsheetml/2006/main'
R = 'http://schemas.openxmlformats.org/officeDocument/2006/relationships'
PR = 'http://schemas.openxmlformats.org/package/2006/relationships'
esc = lambda t: t.replace('&', '&amp;').replace('<', '&lt;').replace('>', '&gt;')
rows = ['<row r="%d"><c r="A%d"><v>%d</v></c><c r="B%d"><f>%s</f><v>999</v></c></row>' % (i, i, i, i, esc(f))
        for i, f in enumerate(sys.argv[2:], 1)]
rows[0] = rows[0].replace('</row>', '<c r="D1" t="inlineStr"><is><t>Amount</t></is></c></row>')
rows[1] = rows[1].replace('</row>', '<c r="D2"><v>5</v></c></row>')
sheet = lambda body, tail='': '<worksheet xmlns="%s" xmlns:r="%s"><sheetData>%s</sheetData>%s</worksheet>' % (NS, R, body, tail)
T = 'application/vnd.openxmlformats-officedocument.spreadsheetml.'
parts = {
  '[Content_Types].xml': '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/><Override PartName="/xl/workbook.xml" ContentType="%ssheet.main+xml"/><Override PartName="/xl/worksheets/sheet1.xml" ContentType="%sworksheet+xml"/><Override PartName="/xl/worksheets/sheet2.xml" ContentType="%sworksheet+xml"/><Override PartName="/xl/tables/table1.xml" ContentType="%stable+xml"/></Types>' % (T, T, T, T),
  '_rels/.rels': '<Relationships xmlns="%s"><Relationship Id="rId1" Type="%s/officeDocument" Target="xl/workbook.xml"/></Relationships>' % (PR, R),
  'xl/workbook.xml': '<workbook xmlns="%s" xmlns:r="%s"><sheets><sheet name="Data" sheetId="1" r:id="rId1"/><sheet name="Other" sheetId="2" r:id="rId2"/></sheets><definedNames><definedName name="Fixed">Data!$A$2</definedName><definedName name="LocalRate" localSheetId="0">Data!$A$1</definedName><definedName name="Rate">Data!$A$1</definedName></definedNames></workbook>' % (NS, R),
  'xl/_rels/workbook.xml.rels': '<Relationships xmlns="%s"><Relationship Id="rId1" Type="%s/worksheet" Target="worksheets/sheet1.xml"/><Relationship Id="rId2" Type="%s/worksheet" Target="worksheets/sheet2.xml"/></Relationships>' % (PR, R, R),
  'xl/worksheets/sheet1.xml': sheet(''.join(rows), '<tableParts count="1"><tablePart r:id="rId1"/></tableParts>'),
  'xl/worksheets/_rels/sheet1.xml.rels': '<Relationships xmlns="%s"><Relationship Id="rId1" Type="%s/table" Target="../tables/table1.xml"/></Relationships>' % (PR, R),
  'xl/worksheets/sheet2.xml': sheet('<row r="1"><c r="A1"><v>7</v></c></row>'),
  'xl/tables/table1.xml': '<table xmlns="%s" id="1" name="Sales" displayName="Sales" ref="D1:D2"><tableColumns count="1"><tableColumn id="1" name="Amount"/></tableColumns></table>' % NS,
}
with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:
    for name, text in parts.items(): z.writestr(name, text)
)",
               args);
  qrec_fs::copy_file(engine.file("original.xlsx"), engine.file("book.xlsx"));
  oxv::testing::write_file(engine.file("cells.json"), R"([{"address": "A1", "value": 10}])");
  engine.ok("sheet", {"apply", engine.file("book.xlsx").string(), "--cells", engine.file("cells.json").string()});
  const auto cells = oxv::testing::cell_value_lines(
      python_check(oxv::testing::kQrecCells, {engine.file("original.xlsx").string(), engine.file("book.xlsx").string()}));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string cell = "Data!B" + std::to_string(i + 1);
    ASSERT_TRUE(cells.contains(cell)) << cell;
    EXPECT_EQ(cells.at(cell) != "same", cases[i].reads_a1) << cases[i].formula << ": " << cells.at(cell);
  }
}

// The other roads: operations the workbook library writes back (a column width among them), and a link
// refresh. A stale value that does not depend on the edit stays; a dependant the engine cannot compute
// is left uncached and the workbook marked.
TEST(QuillmarkSheetRecompute, RebuiltWorkbooksAndLinkRefreshesRecomputeOnlyDependants) {
  QuillmarkEngine engine;
  const qrec_fs::path book = engine.file("plain.xlsx");
  python_check(oxv::testing::kQrecBook, {book.string(), "no-names"});
  oxv::testing::write_file(engine.file("ops.json"),
                           R"([{"op": "set_column_width", "column": "B", "width": 20}, {"op": "set_cell", "cell": "A1", "value": 0}])");
  const auto answer = engine.ok("sheet", {"apply", book.string(), "--ops", engine.file("ops.json").string(), "--out",
                                          engine.file("rebuilt.xlsx").string()});
  EXPECT_EQ(answer["recalculate_on_open"], true) << answer;
  EXPECT_EQ(python_check(R"(
import sys, zipfile, openpyxl
ws = openpyxl.load_workbook(sys.argv[1], data_only=True)['Data']
print(ws.column_dimensions['B'].width, [ws[c].value for c in ('D1', 'D4', 'D5', 'D7', 'D8', 'E5', 'E6', 'E7', 'E12')])
print('fullCalcOnLoad="1"' in zipfile.ZipFile(sys.argv[1]).read('xl/workbook.xml').decode())
)",
                         {engine.file("rebuilt.xlsx").string()}),
            "20.0 [14000, 20, 0, 61, 122, None, 45292, '#DIV/0!', 6]\nTrue\n");

  // The link feeds B1 (and D1 through it); E1 caches a stale 99 and reads no link; F1 reads B1 through
  // DATE on empty cells, which the engine cannot compute.
  const std::string linked = engine.file("linked.xlsx").string();
  python_check(oxv::testing::kQsheetLinkedBook, {linked, "prices.xlsx", "9", engine.file("prices.xlsx").string()});
  python_check(R"(
import sys, zipfile
src = zipfile.ZipFile(sys.argv[1]); items = [(i, src.read(i.filename)) for i in src.infolist()]; src.close()
out = zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED)
for item, data in items:
    if item.filename == 'xl/worksheets/sheet1.xml':
        data = data.replace(b'</row>', b'<c r="E1"><f>A1*3</f><v>99</v></c><c r="F1"><f>DATE(A9,A9,A9)+B1</f><v>14</v></c></row>', 1)
    out.writestr(item, data)
out.close()
)",
               {linked});
  const auto refreshed = engine.ok("sheet", {"links", linked, "--update"});
  EXPECT_EQ(refreshed["recalculate_on_open"], true) << refreshed;
  ASSERT_EQ(refreshed["formula_problems"].size(), 1u) << refreshed;
  EXPECT_EQ(refreshed["formula_problems"][0]["cell"], "Main!F1") << refreshed;
  EXPECT_EQ(python_check(R"(
import sys, zipfile, re
z = zipfile.ZipFile(sys.argv[1])
sheet = z.read('xl/worksheets/sheet1.xml').decode()
print(re.search(r'<c r="E1".*?</c>', sheet).group(0), re.search(r'<c r="F1".*?</c>', sheet).group(0))
print(re.search(r'<c r="B1".*?</c>', sheet).group(0))
print('fullCalcOnLoad="1"' in z.read('xl/workbook.xml').decode())
)",
                         {linked}),
            "<c r=\"E1\"><f>A1*3</f><v>99</v></c> <c r=\"F1\"><f>DATE(A9,A9,A9)+B1</f></c>\n"
            "<c r=\"B1\"><f>[1]Prices!A1*2</f><v>18</v></c>\nTrue\n");
}

}  // namespace
