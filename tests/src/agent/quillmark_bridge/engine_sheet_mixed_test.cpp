// A random mix of formulas of every kind users write, over edge-case data (numbers, text, text that
// reads as a number, TRUE and FALSE, empty cells, errors, dates, text with wildcards) and clean data, on
// three sheets, some reading whole columns and some reading other formulas: every value the engine
// caches must be LibreOffice's own, and every formula it cannot vouch for is left uncached, listed in
// formula_problems, with the workbook marked to be recomputed on opening. The count computed is held
// above a floor, so a gate that leaves too much uncached is caught too.
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/process.h"
#include "support/quillmark_engine.h"
#include "support/test_files.h"

namespace {

namespace qmx_fs = std::filesystem;
using oxv::testing::python_check;
using oxv::testing::QuillmarkEngine;

// The mix of tests/support/mixed_formula_book.py: 1,500 formulas over edge-case data (a fixed seed).
qmx_fs::path qmx_book(QuillmarkEngine& engine, const std::string& name) {
  const qmx_fs::path book = engine.file(name);
  const int written = std::stoi(python_check(
      "import runpy\nrunpy.run_path('" OXV_SOURCE_DIR "/tests/support/mixed_formula_book.py', run_name='__main__')",
      {book.string(), engine.file("cells.json").string()}));
  EXPECT_EQ(written, 1500);
  return book;
}

// argv: a workbook, the same computed by LibreOffice. One line a formula cell of the first:
// "Sheet!A1<TAB>engine<TAB>LibreOffice<TAB>cached", the values as "number <15 significant digits>",
// "text <repr>", "boolean <value>", "error <code>" or "empty"; cached "1" when the cell's XML holds a
// value. Then "fullCalcOnLoad <True|False>". After kCachedValueKeyPy.
constexpr const char* kQmxValues = R"PY(
import sys, re, zipfile, openpyxl
formulas = openpyxl.load_workbook(sys.argv[1])
ours = openpyxl.load_workbook(sys.argv[1], data_only=True)
theirs = openpyxl.load_workbook(sys.argv[2], data_only=True)
z = zipfile.ZipFile(sys.argv[1])
rels = z.read('xl/_rels/workbook.xml.rels').decode()
book = z.read('xl/workbook.xml').decode()
valued = set()
for name, rid in re.findall(r'<sheet [^>]*name="([^"]+)"[^>]*r:id="([^"]+)"', book):
    target = re.search(r'Id="%s"[^>]*Target="([^"]+)"' % rid, rels) or re.search(r'Target="([^"]+)"[^>]*Id="%s"' % rid, rels)
    part = target.group(1).lstrip('/')
    part = part if part.startswith('xl/') else 'xl/' + part
    for m in re.finditer(r'<c r="([A-Z]+[0-9]+)"[^>]*?(/>|>(.*?)</c>)', z.read(part).decode(), re.S):
        inner = m.group(3) or ''
        if '<f' in inner and '<v' in inner: valued.add('%s!%s' % (name, m.group(1)))
for ws in formulas:
    for row in ws.iter_rows():
        for c in row:
            if c.data_type == 'f':
                cell = '%s!%s' % (ws.title, c.coordinate)
                print('%s\t%s\t%s\t%d' % (cell, key(ours[ws.title][c.coordinate]), key(theirs[ws.title][c.coordinate]),
                                          cell in valued))
print('fullCalcOnLoad', 'fullCalcOnLoad="1"' in book)
)PY";

// Of the 1,502 formulas (the mix and Data's two), 1,217 are computed as the engine stands (285 left uncached).
constexpr int kQmxComputedFloor = 1180;

TEST(QuillmarkSheetMixed, EveryCachedValueIsLibreOfficesOrLeftUncachedAndListed) {
  QuillmarkEngine engine;
  const qmx_fs::path book = qmx_book(engine, "mixed.xlsx");
  const auto answer = engine.ok("sheet", {"apply", book.string(), "--cells", engine.file("cells.json").string()});
  ASSERT_FALSE(answer.contains("formula_deadline")) << answer;

  const qmx_fs::path theirs_book = oxv::testing::libreoffice_recomputed(engine, book);
  ASSERT_FALSE(theirs_book.empty());

  std::istringstream lines(python_check(std::string(oxv::testing::kCachedValueKeyPy) + kQmxValues, {book.string(), theirs_book.string()}));
  int compared = 0, computed = 0;
  bool marked = false;
  std::vector<std::string> differ;
  std::set<std::string> uncached;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("fullCalcOnLoad ", 0) == 0) {
      marked = line == "fullCalcOnLoad True";
      continue;
    }
    std::vector<std::string> f;
    std::istringstream parts(line);
    for (std::string part; std::getline(parts, part, '\t');) f.push_back(part);
    ASSERT_EQ(f.size(), 4u) << line;
    ++compared;
    if (f[3] == "0") {
      uncached.insert(f[0]);
      continue;
    }
    ++computed;
    if (f[1] != f[2]) differ.push_back(f[0] + ": engine " + f[1] + ", LibreOffice " + f[2]);
  }
  EXPECT_EQ(compared, 1502);
  std::string shown;
  for (const auto& d : differ) shown += "\n  " + d;
  EXPECT_TRUE(differ.empty()) << differ.size() << " of " << compared << " cached values differ:" << shown;

  // Every formula left without a value is counted and listed (a long list comes capped, with its total).
  ASSERT_FALSE(uncached.empty());
  EXPECT_TRUE(marked) << "formulas are left uncached, but the workbook is not marked to be recomputed";
  EXPECT_EQ(answer.value("recalculate_on_open", false), true) << answer;
  EXPECT_EQ(answer.value("formulas_uncached", 0), static_cast<int>(uncached.size())) << answer;
  ASSERT_TRUE(answer.contains("formula_problems")) << answer;
  const oxv::Json& problems = answer["formula_problems"];
  const oxv::Json items = problems.is_array() ? problems : problems.value("items", oxv::Json::array());
  const int listed = problems.is_array() ? static_cast<int>(problems.size()) : problems.value("total", 0);
  int left = 0;
  for (const auto& p : items) {
    const std::string why = p.value("error", "");
    if (why.rfind("left uncached (", 0) != 0) continue;
    ++left;
    EXPECT_TRUE(uncached.contains(p.value("address", ""))) << p.dump() << " is listed, but holds a value";
    EXPECT_GT(why.size(), std::string("left uncached ()").size()) << p.dump();
  }
  EXPECT_GE(listed, static_cast<int>(uncached.size())) << answer;
  if (problems.is_array()) { EXPECT_EQ(left, static_cast<int>(uncached.size())) << answer; }

  std::cout << "mixed workbook: " << computed << " of " << compared << " formulas computed, " << uncached.size()
            << " left uncached\n";
  EXPECT_GE(computed, kQmxComputedFloor) << "the engine leaves more formulas uncached than it did";
}

}  // namespace
