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
// numeric text, booleans, empty cells, =1/0, =NA(), and the error values #N/A and #VALUE!; Data!G1:G40
// the same with error values in place of the two formulas; Data!F1:F40 sorted numbers followed by empty
// cells and text. Formulas go into Data!H onward, one column per kind and shape, in rows whose key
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
bad = [12, 'abc', None, '=1/0', 7.5, '#N/A', True, '7', '=NA()', -3, '#VALUE!', None, 40, False, 'zz', 0.25,
       '=1/0', 19, None, '#N/A', 3, 'x', 88, '=NA()', 5, None, -12.5, 'abc', 60, 2]
for i, v in enumerate(bad, 1):
    data.cell(i, 5, v)
    data.cell(i, 7, {'=1/0': '#DIV/0!', '=NA()': '#N/A'}.get(v, v) if isinstance(v, str) else v)
for i in range(1, 31): data.cell(i, 6, i * 3.5 - 20)
for i in range(36, 39): data.cell(i, 6, 'tail %d' % i)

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
book.save(sys.argv[1])
json.dump(cells, open(sys.argv[2], 'w'))
print(len(cells))
)PY";

// argv: a workbook, the same computed by LibreOffice. One line a formula cell of the first (Data!E's
// among them): "Sheet!A1<TAB>engine<TAB>LibreOffice", each value as "number <15 significant digits>",
// "text <repr>", "boolean <value>", "error <code>" or "empty" (no cached value).
constexpr const char* kQfkValues = R"PY(
import sys, openpyxl
def key(c):
    v = c.value
    if v is None: return 'empty'
    if c.data_type == 'e': return 'error %s' % v
    if isinstance(v, bool): return 'boolean %s' % v
    if isinstance(v, (int, float)): return 'number %.15g' % v
    return 'text %r' % v
formulas = openpyxl.load_workbook(sys.argv[1])
ours = openpyxl.load_workbook(sys.argv[1], data_only=True)
theirs = openpyxl.load_workbook(sys.argv[2], data_only=True)
for ws in formulas:
    for row in ws.iter_rows():
        for c in row:
            if c.data_type == 'f':
                print('%s!%s\t%s\t%s' % (ws.title, c.coordinate, key(ours[ws.title][c.coordinate]),
                                         key(theirs[ws.title][c.coordinate])))
)PY";

TEST(QuillmarkSheetFormulaKinds, EveryKindAndRangeShapeIsCachedAsLibreOfficeComputesIt) {
  QuillmarkEngine engine;
  const qfk_fs::path book = engine.file("kinds.xlsx");
  const int formulas = std::stoi(python_check(kQfkBook, {book.string(), engine.file("cells.json").string()}));
  const auto answer = engine.ok("sheet", {"apply", book.string(), "--cells", engine.file("cells.json").string()});
  EXPECT_FALSE(answer.contains("formula_deadline")) << answer;

  // LibreOffice computes the workbook without the engine's values, in a profile of the test's own.
  const qfk_fs::path bare = engine.file("bare.xlsx");
  python_check(R"(
import sys, zipfile, re
src = zipfile.ZipFile(sys.argv[1]); out = zipfile.ZipFile(sys.argv[2], 'w', zipfile.ZIP_DEFLATED)
for item in src.infolist():
    data = src.read(item.filename)
    if item.filename.startswith('xl/worksheets/sheet'):
        data = re.sub(rb'(<f[^>]*>[^<]*</f>)<v>[^<]*</v>', rb'\1', data)
    out.writestr(item, data)
out.close()
)",
               {book.string(), bare.string()});
  auto converted = oxv::process::run({"soffice", "-env:UserInstallation=file://" + engine.file("lo-profile").string(),
                                      "--headless", "--convert-to", "xlsx", "--outdir", engine.file("lo").string(),
                                      bare.string()});
  ASSERT_TRUE(converted.has_value() && converted->success()) << (converted ? converted->err : converted.error());

  std::istringstream lines(python_check(kQfkValues, {book.string(), engine.file("lo/bare.xlsx").string()}));
  int compared = 0;
  std::vector<std::string> differ, uncached;
  for (std::string line; std::getline(lines, line);) {
    const auto first = line.find('\t');
    const auto second = line.find('\t', first + 1);
    ASSERT_NE(second, std::string::npos) << line;
    ++compared;
    const std::string cell = line.substr(0, first);
    const std::string ours = line.substr(first + 1, second - first - 1);
    const std::string theirs = line.substr(second + 1);
    if (ours == "empty" && theirs != "empty") {
      uncached.push_back(cell);
    } else if (ours != theirs) {
      differ.push_back(cell + ": engine " + ours + ", LibreOffice " + theirs);
    }
  }
  // The data's own formulas (=1/0 and =NA() in Data!E) besides those written.
  EXPECT_EQ(compared, formulas + 4);
  std::string shown;
  for (const auto& d : differ) shown += "\n  " + d;
  EXPECT_TRUE(differ.empty()) << differ.size() << " of " << compared << " cached values differ:" << shown;
  std::set<std::string> reasons;
  if (answer.contains("formula_problems"))
    for (const auto& p : answer["formula_problems"].value("items", oxv::Json::array())) reasons.insert(p.value("error", ""));
  shown.clear();
  for (const auto& cell : uncached) shown += " " + cell;
  for (const auto& reason : reasons) shown += "\n  " + reason;
  EXPECT_TRUE(uncached.empty()) << uncached.size() << " of " << compared << " formulas left uncached:" << shown;
}

}  // namespace
