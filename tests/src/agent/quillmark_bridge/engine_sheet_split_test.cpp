// Workbooks whose formulas the engine computes in two places: the plain kinds in its own evaluator,
// the rest in the WebAssembly formula engine. A formula the evaluator leaves takes everything that
// reads it along, the engine reads what the evaluator computed as plain values, and one answer comes
// back with every value where a spreadsheet program puts it.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>

#include "common/json.h"
#include "support/quillmark_engine.h"
#include "support/test_files.h"

namespace {

using oxv::testing::python_check;
using oxv::testing::QuillmarkEngine;

// "Sheet!A1 value" lines of every cell's cached value (openpyxl data_only), as a map.
std::map<std::string, std::string> qsplit_values(const std::string& book) {
  const std::string text = python_check(R"(
import sys, openpyxl
for ws in openpyxl.load_workbook(sys.argv[1], data_only=True):
    for row in ws.iter_rows():
        for c in row:
            v = c.value
            if isinstance(v, float) and v.is_integer(): v = int(v)
            print('%s!%s %r' % (ws.title, c.coordinate, v))
)",
                                        {book});
  return oxv::testing::cell_value_lines(text);
}

TEST(QuillmarkSheetSplit, WhatTheEvaluatorLeavesIsComputedReadingItsValues) {
  QuillmarkEngine engine;
  const auto book = engine.file("split.xlsx");
  python_check(R"(
import sys, openpyxl
wb = openpyxl.Workbook(); ws = wb.active; ws.title = 'Data'
for r, v in enumerate([1, 2, 3, 4, 5], 1): ws.cell(r, 1, v)
for r, v in enumerate(['apple', 'avocado', 'Pear', 'banana'], 1): ws.cell(r, 4, v)
wb.save(sys.argv[1])
)",
               {book.string()});
  // B1 is the evaluator's; C1 (ROUND) the engine's, reading B1; J1 and K1 read C1, so they go with it;
  // F1 is the evaluator's again. H1's empty text stays a formula for the engine, whose COUNTA counts
  // it. Wildcards and text by order are the engine's. G1 and G2 read each other.
  oxv::testing::write_file(engine.file("cells.json"), R"js([
    {"address": "B1", "formula": "=SUM(A1:A5)"},
    {"address": "C1", "formula": "=ROUND(B1/3,2)"},
    {"address": "J1", "formula": "=C1*2"},
    {"address": "K1", "formula": "=SUM(A1:A5)*J1"},
    {"address": "F1", "formula": "=B1&\"/\"&COUNTIF(A1:A5,\">2\")"},
    {"address": "G1", "formula": "=A1+G2"},
    {"address": "G2", "formula": "=G1+1"},
    {"address": "H1", "formula": "=IF(A1>100,\"\",1)"},
    {"address": "H2", "formula": "=IF(A1<100,\"\",1)"},
    {"address": "H3", "formula": "=ROUND(COUNTA(H1:H2),0)"},
    {"address": "I1", "formula": "=COUNTIF(D1:D4,\"a*\")"},
    {"address": "I2", "formula": "=COUNTIF(D1:D4,\">b\")"},
    {"address": "I3", "formula": "=I1+I2"}
  ])js");
  const auto answer = engine.ok("sheet", {"apply", book.string(), "--cells", engine.file("cells.json").string()});
  // The two circular formulas are left without values.
  EXPECT_EQ(answer["formulas_recomputed"], 11) << answer;
  EXPECT_EQ(answer["formulas_uncached"], 2) << answer;
  EXPECT_FALSE(answer.contains("formula_deadline")) << answer;
  std::string circular;
  for (const auto& p : answer.value("formula_problems", oxv::Json::array()))
    if (p.value("error", "") == "circular reference") circular += p.value("address", "") + " ";
  EXPECT_EQ(circular, "Data!G1 Data!G2 ") << answer;

  const auto values = qsplit_values(book.string());
  const std::map<std::string, std::string> expected = {
      {"Data!B1", "15"},    {"Data!C1", "5"},    {"Data!J1", "10"},   {"Data!K1", "150"},
      {"Data!F1", "'15/3'"}, {"Data!G1", "None"}, {"Data!G2", "None"}, {"Data!H1", "1"},
      {"Data!H3", "2"},    {"Data!I1", "2"},    {"Data!I2", "2"},
      {"Data!I3", "4"}};
  for (const auto& [cell, value] : expected) {
    ASSERT_TRUE(values.contains(cell)) << cell;
    EXPECT_EQ(values.at(cell), value) << cell;
  }
  // H2 holds empty text as spreadsheet programs write it (openpyxl reads that back as None).
  EXPECT_EQ(python_check(R"(
import sys, re, zipfile
print(re.search(r'<c r="H2"[^>]*>.*?</c>', zipfile.ZipFile(sys.argv[1]).read('xl/worksheets/sheet1.xml').decode()).group(0))
)",
                         {book.string()}),
            "<c r=\"H2\" t=\"str\"><f>IF(A1&lt;100,\"\",1)</f><v></v></c>\n");
}

// A workbook of running totals whose ranges hold an error, text, empty cells and a boolean: the sums
// before the error are the evaluator's, those reaching it give the error, and those reaching the
// boolean (counted by one program, skipped by another) are left to the formula engine, as are the
// formulas reading them; no value goes missing.
TEST(QuillmarkSheetSplit, RunningTotalsOverErrorsTextAndBooleans) {
  QuillmarkEngine engine;
  const auto book = engine.file("totals.xlsx");
  python_check(R"(
import sys, openpyxl
wb = openpyxl.Workbook(); ws = wb.active; ws.title = 'Data'
for r in range(1, 101): ws.cell(r, 1, r)
ws['A40'] = 'note'; ws['A41'] = None; ws['A60'] = '=1/0'; ws['A80'] = True
for r in range(1, 101): ws.cell(r, 2, '=SUM(A$1:A%d)' % r); ws.cell(r, 3, '=IFERROR(B%d,-1)*2' % r)
wb.save(sys.argv[1])
)",
               {book.string()});
  oxv::testing::write_file(engine.file("cells.json"), R"([{"address": "D1", "value": 1}])");
  const auto answer = engine.ok("sheet", {"apply", book.string(), "--cells", engine.file("cells.json").string()});
  EXPECT_FALSE(answer.contains("formula_deadline")) << answer;
  const auto values = qsplit_values(book.string());
  EXPECT_EQ(values.at("Data!B39"), "780");
  // A40 is text and A41 empty: neither is added.
  EXPECT_EQ(values.at("Data!B59"), std::to_string(59 * 60 / 2 - 40 - 41));
  EXPECT_EQ(values.at("Data!B60"), "'#DIV/0!'");
  EXPECT_EQ(values.at("Data!C60"), "-2");
  EXPECT_EQ(values.at("Data!B79"), "'#DIV/0!'");
  // The boolean's sums and what reads them are computed by the formula engine or left to be computed
  // on opening, but never cached as something else than the error.
  for (int r = 80; r <= 100; ++r) {
    const std::string b = values.at("Data!B" + std::to_string(r));
    EXPECT_TRUE(b == "'#DIV/0!'" || b == "None") << r << ": " << b;
  }
}

}  // namespace
