// Range functions, lookups and chains computed by the engine as LibreOffice computes them: a workbook of
// random numbers (with empty cells and text in part of the ranges) on two sheets gets formulas of every
// kind in three range shapes (a relative window copied down, an absolute range, a range on another
// sheet whose name needs quotes) and over a column of bad input (errors, empty cells, text, booleans);
// the engine writes and caches them, LibreOffice computes the same workbook with those values stripped,
// and every cached value must be LibreOffice's.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/process.h"
#include "support/quillmark_engine.h"
#include "support/test_files.h"

namespace {

namespace qfk_fs = std::filesystem;
using oxv::testing::python_check;
using oxv::testing::QuillmarkEngine;

// argv: the workbook to write, the cells file for `sheet apply --cells`. Prints the count of formulas.
//
// Data!A1:A200 random integers and decimals (rows 29k empty, 31k text, 37k the text "42"), Data!C1:C200
// sorted numbers; 'Other data' the same with another seed. Data!E1:E40 is bad input: numbers, text,
// numeric text, booleans, empty cells, =1/0 and the error value #DIV/0!; Data!G1:G40 the same with the
// error value #N/A in place of each error; Data!F1:F40 sorted numbers followed by empty cells.
// Data!D1:D5 holds #DIV/0! and #N/A both: which of them LibreOffice answers for a range holding
// several follows no order the engine can match, so the formulas over it (Data!ZZ) must only give an
// error or be left to be computed on opening. Formulas go into Data!H onward, one column per kind and shape, in rows whose key
// (A<row>, E<row> or G<row>) the shape uses.
constexpr const char* kQfkBook = R"PY(
import sys, json, random, openpyxl
def column(n):
    s = ''
    while n: n, r = divmod(n - 1, 26); s = chr(65 + r) + s
    return s
def fill(ws, seed):
    rng = random.Random(seed)
    for i in range(1, 201):
        v = rng.randint(-500, 999) if i % 2 else round(rng.uniform(-100, 1000), 2)
        if i % 29 == 0: v = None
        elif i % 31 == 0: v = 'text %d' % i
        elif i % 37 == 0: v = '42'
        ws.cell(i, 1, v)
    for i, v in enumerate(sorted(round(rng.uniform(-600, 1100), 1) for _ in range(200)), 1):
        ws.cell(i, 3, v)
book = openpyxl.Workbook()
data = book.active; data.title = 'Data'
other = book.create_sheet('Other data')
fill(data, 1604); fill(other, 1605)
bad = [12, 'abc', None, '=1/0', 7.5, '#DIV/0!', True, '7', '=1/0', -3, '#DIV/0!', None, 40, False, 'zz', 0.25,
       '=1/0', 19, None, '#DIV/0!', 3, 'x', 88, '=1/0', 5, None, -12.5, 'abc', 60, 2]
for i, v in enumerate(bad, 1):
    data.cell(i, 5, v)
    data.cell(i, 7, '#N/A' if v in ('=1/0', '#DIV/0!') else v)
# A range holding two kinds of error, for the formulas of several (see below).
for i, v in enumerate([1, '=1/0', 2, '=NA()', 3], 1):
    data.cell(i, 4, v)
several = ['SUM(D1:D5)', 'AVERAGE(D1:D5)', 'MAX(D1:D5)', 'MIN(D1:D5)']
for i in range(1, 31): data.cell(i, 6, i * 3.5 - 20)

# A shape: (range, key, sorted range, rows of the range) for a formula in row r.
shapes = [
    (lambda r: ('A%d:A%d' % (r, r + 9), 'A%d' % r, 'C%d:C%d' % (r, r + 9), 10), [1, 21, 41, 61, 101, 141, 181, 191]),
    (lambda r: ('A$1:A$200', 'A%d' % r, 'C$1:C$200', 200), [1, 21, 41, 61, 101, 141, 181, 191]),
    (lambda r: ("'Other data'!A$1:A$200", "'Other data'!A%d" % r, "'Other data'!C$1:C$200", 200),
     [1, 21, 41, 61, 101, 141, 181, 191]),
    (lambda r: ('E$1:E$40', 'E%d' % r, 'F$1:F$40', 40), [1, 2, 3, 4, 6, 7, 8, 9, 11, 14, 20, 27]),
    (lambda r: ('G$1:G$40', 'G%d' % r, 'F$1:F$40', 40), [1, 2, 3, 4, 6, 7, 8, 9, 11, 14, 20, 27]),
]
kinds = [
    lambda g, k, s, n: 'SUM(%s)' % g,
    lambda g, k, s, n: 'AVERAGE(%s)' % g,
    lambda g, k, s, n: 'COUNT(%s)' % g,
    lambda g, k, s, n: 'COUNTIF(%s,">"&%s)' % (g, k),
    lambda g, k, s, n: 'SUMIF(%s,">"&%s)' % (g, k),
    lambda g, k, s, n: 'VLOOKUP(%s,%s,1,FALSE)' % (k, g),
    lambda g, k, s, n: 'VLOOKUP(%s+0.5,%s,1,TRUE)' % (k, s),
    lambda g, k, s, n: 'MATCH(%s,%s,0)' % (k, g),
    lambda g, k, s, n: 'MATCH(%s,%s,1)' % (k, s),
    lambda g, k, s, n: 'INDEX(%s,MOD(ROW()*7,%d)+1)' % (g, n),
    lambda g, k, s, n: 'IF(%s>AVERAGE(%s),"above",IF(%s>MIN(%s),"between",IF(%s=MIN(%s),"lowest","below")))' % (k, g, k, g, k, g),
    lambda g, k, s, n: '%s*3-SUM(%s)/7' % (k, g),
    lambda g, k, s, n: '%s&"|"&ROUND(AVERAGE(%s),3)&"|"&(%s/7)' % (k, g, k),
]
cells = []
for si, (shape, rows) in enumerate(shapes):
    for ki, kind in enumerate(kinds):
        for r in rows:
            cells.append({'address': '%s%d' % (column(8 + si * len(kinds) + ki), r), 'formula': '=' + kind(*shape(r))})
for i, f in enumerate(several, 1):
    cells.append({'address': 'ZZ%d' % i, 'formula': '=' + f})
# LibreOffice's own conventions, over Data!B1:B10 and Data!I1 (empty): text "5" against the number 5,
# "<>" over text, empty cells and errors, text by order, booleans as numbers, rounding as written in
# decimal, numbers joined to text with 15 digits, which operand's error an operator gives (one raised
# inside an operand before one a cell holds), INDEX as a reference in SUM.
for i, v in enumerate([5, 'cat', None, '=1/0', 7, 3, '5', True, 'Dog', 9], 1):
    data.cell(i, 2, v)
data.cell(12, 2, 2.675); data.cell(13, 2, 99999999999999.99); data.cell(14, 2, 1.005)
conventions = ['COUNTIF(B1:B10,"<>5")', 'SUMIF(B1:B10,"<>5",C1:C10)', 'COUNTIF(B1:B10,"<>cat")', 'COUNTIF(B1:B10,"5")',
               'COUNTIF(B1:B10,5)', 'COUNTIF(B1:B10,">")', 'COUNTIF(B1:B10,"<=dog")', 'COUNTIF(B1:B10,I1)',
               'VLOOKUP("5",B1:C10,2,FALSE)', 'MATCH("7",B1:B10,0)', 'MATCH("x",C1:C10)', 'VLOOKUP(I1,B1:C10,2,FALSE)',
               'INDEX(C1:C10,11)', 'B8&"|"&TRUE', 'I1', 'COUNT(B1:B10)', 'SUM(B1:B10,"5")', 'SUM(1/0,NA())',
               '"abc"*3-1/0', 'ROUND(B12,2)', 'ROUND(B14,2)', 'B13&""', 'B12/7&""', '0.1+0.2-0.3', '"5"+1', '""+1',
               'B2+B4', 'B4+B2', 'B4>-B2', 'SUM(INDEX(B1:B10,2),1)']
for i, f in enumerate(conventions, 1):
    cells.append({'address': 'ZY%d' % i, 'formula': '=' + f})
book.save(sys.argv[1])
json.dump(cells, open(sys.argv[2], 'w'))
print(len(cells))
)PY";

TEST(QuillmarkSheetFormulaKinds, EveryKindAndRangeShapeIsCachedAsLibreOfficeComputesIt) {
  QuillmarkEngine engine;
  const qfk_fs::path book = engine.file("kinds.xlsx");
  const int formulas = std::stoi(python_check(kQfkBook, {book.string(), engine.file("cells.json").string()}));
  const auto answer = engine.ok("sheet", {"apply", book.string(), "--cells", engine.file("cells.json").string()});
  EXPECT_FALSE(answer.contains("formula_deadline")) << answer;

  // LibreOffice computes the workbook without the engine's values.
  const qfk_fs::path theirs_book = oxv::testing::libreoffice_recomputed(engine, book);
  ASSERT_FALSE(theirs_book.empty());

  int compared = 0;
  std::vector<std::string> differ, uncached;
  for (const auto& [cell, ours, theirs] : oxv::testing::cached_against_libreoffice(book, theirs_book)) {
    ++compared;
    if (cell.rfind("Data!ZZ", 0) == 0) {
      if (ours != "empty" && ours.rfind("error ", 0) != 0) differ.push_back(cell + ": engine " + ours + ", not an error");
      continue;
    }
    if (ours == "empty" && theirs != "empty") {
      uncached.push_back(cell);
    } else if (ours != theirs) {
      differ.push_back(cell + ": engine " + ours + ", LibreOffice " + theirs);
    }
  }
  // The data's own formulas (=1/0 in Data!E, Data!B4, Data!D2 and Data!D4) besides those written.
  EXPECT_EQ(compared, formulas + 7);
  std::string shown;
  for (const auto& d : differ) shown += "\n  " + d;
  EXPECT_TRUE(differ.empty()) << differ.size() << " of " << compared << " cached values differ:" << shown;
  std::set<std::string> reasons;
  if (answer.contains("formula_problems")) {
    // A long list comes capped, as {"items": [...], ...}.
    const oxv::Json& problems = answer["formula_problems"];
    for (const auto& p : problems.is_array() ? problems : problems.value("items", oxv::Json::array()))
      reasons.insert(p.value("error", ""));
  }
  shown.clear();
  for (const auto& cell : uncached) shown += " " + cell;
  for (const auto& reason : reasons) shown += "\n  " + reason;
  EXPECT_TRUE(uncached.empty()) << uncached.size() << " of " << compared << " formulas left uncached:" << shown;
}

}  // namespace
