// A workbook of Excel tables whose formulas read them through structured references (a calculated
// column taking this row's cells, a totals row, lookups and conditional sums over columns, column
// ranges, headers, #All, a table without a header row, escaped column names, names in another case,
// tables on other sheets), with the values LibreOffice computed for it, as an office program leaves it.
// One cell is edited: the formulas that depend on it are recomputed, every other keeps its value, and
// every cached value must be LibreOffice's own recalculation of the edited workbook.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/json.h"
#include "support/quillmark_engine.h"

namespace {

namespace qst_fs = std::filesystem;
using oxv::testing::python_check;
using oxv::testing::QuillmarkEngine;

// argv: the workbook to write. Prints the count of formulas.
constexpr const char* kQstBook = R"PY(
import sys, random, openpyxl
from openpyxl.worksheet.table import Table, TableColumn
N = 300
rng = random.Random(1811)
book = openpyxl.Workbook()
ws = book.active; ws.title = 'Sales'
regions = ['North', 'South', 'East', 'West', 'Central']
products = ['P%02d' % i for i in range(1, 13)]
cols = ['Id', 'Region', 'Product', 'Qty', 'Price', 'Amount', 'Rate', 'Net [EUR]']
ws.append(cols)
for i in range(1, N + 1):
    ws.append([i, rng.choice(regions), rng.choice(products), rng.randint(1, 50), round(rng.uniform(1, 99), 2),
               '=Sales[[#This Row],[Qty]]*Sales[[#This Row],[Price]]',
               '=VLOOKUP(Sales[[#This Row],[Region]],Regions[[#All],[Region]:[Rate]],2,FALSE)',
               '=ROUND(Sales[[#This Row],[Amount]]*(1-Sales[[#This Row],[Rate]]),2)'])
total = N + 2
ws.cell(total, 1, 'Total'); ws.cell(total, 4, '=SUBTOTAL(109,Sales[Qty])'); ws.cell(total, 6, '=SUM(Sales[Amount])')
ws.cell(total, 8, "=SUBTOTAL(109,Sales[Net '[EUR']])")
t = Table(displayName='Sales', ref='A1:H%d' % total, totalsRowCount=1, totalsRowShown=True)
t.tableColumns = [TableColumn(id=k + 1, name=n) for k, n in enumerate(cols)]
ws.add_table(t)
rg = book.create_sheet('Regions')
rg.append(['Region', 'Rate', 'Target', 'Net', 'Share'])
for k, name in enumerate(regions):
    rg.append([name, 0.05 * (k + 1), 10000 * (k + 1), "=SUMIFS(Sales[Net '[EUR']],Sales[Region],Regions[[#This Row],[Region]])",
               '=Regions[[#This Row],[Net]]/Regions[[#This Row],[Target]]'])
t = Table(displayName='Regions', ref='A1:E6')
t.tableColumns = [TableColumn(id=k + 1, name=n) for k, n in enumerate(['Region', 'Rate', 'Target', 'Net', 'Share'])]
rg.add_table(t)
pr = book.create_sheet('Products')
for k, p in enumerate(products):
    pr.cell(k + 1, 1, p); pr.cell(k + 1, 2, round(1 + k * 1.5, 2))
    pr.cell(k + 1, 3, '=SUMIFS(Sales[Qty],Sales[Product],Codes[[#This Row],[Code]])')
t = Table(displayName='Codes', ref='A1:C%d' % len(products), headerRowCount=0)
t.tableColumns = [TableColumn(id=1, name='Code'), TableColumn(id=2, name='Cost'), TableColumn(id=3, name='Sold')]
pr.add_table(t)
rp = book.create_sheet('Report')
fixed = ['SUM(Sales[Amount])', 'Sales[[#Totals],[Qty]]', 'COUNTA(Sales[[#All],[Id]])', 'Sales[[#Headers],[Qty]]',
         'SUM(Sales[[Qty]:[Price]])', 'sales[[#totals],[amount]]', "AVERAGE(Sales[Net '[EUR']])", 'SUM(Codes[Sold])',
         'MAX(Regions[Share])', 'COUNTA(Sales[[#Headers],[#Data],[Region]])', 'SUM(Sales[[#Data],[#Totals],[Qty]])',
         'SUM(Sales[[Price]:[Qty]])', 'ROWS(Sales[Id])', 'SUM(Sales[])']
for k, f in enumerate(fixed, 1):
    rp.cell(k, 1, '=' + f)
for k in range(1, 41):
    rp.cell(k, 2, rng.randint(1, N))
    rp.cell(k, 3, "=INDEX(Sales[Net '[EUR']],MATCH(B%d,Sales[Id],0))" % k)
    rp.cell(k, 4, '=VLOOKUP(B%d,Sales[[Id]:[Amount]],6,FALSE)' % k)
    rp.cell(k, 5, '=C%d-D%d' % (k, k))
for k, p in enumerate(products, 1):
    rp.cell(k, 7, p)
    rp.cell(k, 8, '=SUMIFS(Sales[Amount],Sales[Product],G%d)' % k)
    rp.cell(k, 9, '=INDEX(Codes[Cost],MATCH(G%d,Codes[Code],0))*H%d' % (k, k))
    rp.cell(k, 10, '=COUNTIFS(Sales[Product],G%d,Sales[Region],"East")' % k)
book.save(sys.argv[1])
print(sum(1 for s in book for row in s.iter_rows() for c in row if c.data_type == 'f'))
)PY";

TEST(QuillmarkSheetTables, AnEditRecomputesWhatReadsItThroughTableReferencesAsLibreOfficeDoes) {
  QuillmarkEngine engine;
  const qst_fs::path written = engine.file("tables.xlsx");
  const int formulas = std::stoi(python_check(kQstBook, {written.string()}));
  // The workbook as an office program leaves it: every formula with LibreOffice's value.
  const qst_fs::path computed = oxv::testing::libreoffice_recomputed(engine, written);
  ASSERT_FALSE(computed.empty());
  const qst_fs::path book = engine.file("book.xlsx");
  qst_fs::copy_file(computed, book, qst_fs::copy_options::overwrite_existing);
  const qst_fs::path cells = engine.file("cells.json");
  {
    std::ofstream out(cells);
    out << R"([{"address": "Sales!D100", "value": 33}])";
  }
  const auto answer = engine.ok("sheet", {"apply", book.string(), "--cells", cells.string()});
  EXPECT_FALSE(answer.contains("formula_deadline")) << answer;
  EXPECT_FALSE(answer.value("recalculate_on_open", false)) << answer.dump();
  // Row 99's Amount and Net, the totals, the sums and lookups over the Qty, Amount and Net columns and
  // what reads them; not the other rows of the calculated columns.
  const int recomputed = answer.value("formulas_recomputed", -1);
  EXPECT_GT(recomputed, 0) << answer.dump();
  EXPECT_LT(recomputed, formulas / 4) << answer.dump();
  EXPECT_EQ(recomputed + answer.value("formulas_kept", 0), formulas) << answer.dump();

  const qst_fs::path theirs = oxv::testing::libreoffice_recomputed(engine, book);
  ASSERT_FALSE(theirs.empty());
  int compared = 0;
  std::vector<std::string> differ;
  bool edited_row_seen = false;
  for (const auto& [cell, ours, lo] : oxv::testing::cached_against_libreoffice(book, theirs)) {
    ++compared;
    if (cell == "Sales!F100") edited_row_seen = true;
    if (ours != lo) differ.push_back(cell + ": engine " + ours + ", LibreOffice " + lo);
  }
  EXPECT_EQ(compared, formulas);
  EXPECT_TRUE(edited_row_seen);
  std::string shown;
  for (const auto& d : differ) shown += "\n  " + d;
  EXPECT_TRUE(differ.empty()) << differ.size() << " of " << compared << " cached values differ from LibreOffice's:" << shown;
}

}  // namespace
