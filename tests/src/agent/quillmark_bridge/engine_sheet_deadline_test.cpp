// The office engine's formula bounds, run through the host's runner: a workbook whose formulas take
// minutes to compute (whole columns joined as text) is still edited, checked and link-refreshed within
// the engine's own time, and a new workbook of them written, the formulas left uncached and the workbook
// marked to be recomputed when opened (QUILLMARK_FORMULA_DEADLINE_MS brings the deadline down to 1.5 s
// here); a formula that outgrows the formula engine's memory is refused by name.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/json.h"
#include "support/quillmark_engine.h"
#include "support/quillmark_sheet_fixtures.h"
#include "support/test_files.h"

namespace {

namespace qsd_fs = std::filesystem;
using oxv::testing::python_check;
using oxv::testing::QuillmarkEngine;

qsd_fs::path qsd_runaway_book(QuillmarkEngine& engine, const std::string& name) {
  python_check(oxv::testing::kQsheetRunawayBook, {engine.file(name).string()});
  return engine.file(name);
}

// An edit of the workbook, in place (a value) and through the whole-package writer (a new sheet besides):
// the answer names the deadline, the edited value is written, the 55 formulas are kept without cached
// values and the workbook is marked to be recomputed on open.
TEST(QuillmarkSheetDeadline, AnEditWhoseFormulasRunAwayIsWrittenWithThemUncached) {
  QuillmarkEngine engine;
  engine.overrides.set("QUILLMARK_FORMULA_DEADLINE_MS", "1500");
  struct Case {
    const char* name;
    const char* ops;
  };
  const std::vector<Case> cases = {
      {"value", R"([{"op": "set_cell", "cell": "B1", "value": 42}])"},
      {"value_and_sheet", R"([{"op": "set_cell", "cell": "B1", "value": 42}, {"op": "add_sheet", "name": "Notes"}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto book = qsd_runaway_book(engine, std::string(c.name) + ".xlsx");
    oxv::testing::write_file(engine.file("ops.json"), c.ops);
    const auto answer = engine.ok("sheet", {"apply", book.string(), "--ops", engine.file("ops.json").string()});
    EXPECT_EQ(answer["written"], true) << answer;
    EXPECT_EQ(answer["formula_deadline"]["seconds"], 1.5) << answer;
    const std::string message = answer["formula_deadline"].value("message", "");
    EXPECT_NE(message.find("deadline of 1.5 s"), std::string::npos) << message;
    EXPECT_NE(message.find("55 formulas"), std::string::npos) << message;
    EXPECT_NE(message.find("recomputed when it is opened"), std::string::npos) << message;
    // None of them is counted as recomputed: every one is counted as left uncached.
    EXPECT_EQ(answer["formulas_recomputed"], 0) << answer;
    EXPECT_EQ(answer["formulas_uncached"], 55) << answer;
    EXPECT_EQ(python_check(oxv::testing::kQsheetRunawayState, {book.string()}), "B1=42 formulas=55 cached=0 recalc=1\n");
  }

  // A new workbook of the same formulas is written with them uncached and marked the same way.
  oxv::testing::write_file(engine.file("rows.json"), R"js([[1, 2, "=A:A&\"/\"&B:B"], [3, 4, "=A:A&\"/\"&B:B"]])js");
  const auto made = engine.ok("create", {"--type", "xlsx", "--from", engine.file("rows.json").string(), "--out",
                                         engine.file("made.xlsx").string()});
  EXPECT_EQ(made["recalculate_on_open"], true) << made;
  EXPECT_EQ(made["formula_deadline"]["seconds"], 1.5) << made;
  EXPECT_EQ(python_check(R"(
import sys, zipfile, re
z = zipfile.ZipFile(sys.argv[1])
sheet = z.read('xl/worksheets/sheet1.xml').decode()
print(len(re.findall(r'<f>', sheet)), len(re.findall(r'<v>', sheet)), 'fullCalcOnLoad="1"' in z.read('xl/workbook.xml').decode())
)",
                         {engine.file("made.xlsx").string()}),
            "2 4 True\n");
}

// A check and a link refresh of workbooks whose formulas run away end with an answer that names the
// deadline: the check is not called clean, the refresh keeps the formulas' cached values and lists them.
TEST(QuillmarkSheetDeadline, CheckAndLinkRefreshAnswerByNameAtTheDeadline) {
  QuillmarkEngine engine;
  engine.overrides.set("QUILLMARK_FORMULA_DEADLINE_MS", "1500");
  const auto book = qsd_runaway_book(engine, "check.xlsx");
  const std::string before = oxv::testing::read_file(book);
  const auto check = engine.ok("sheet", {"check", book.string()});
  EXPECT_EQ(check["clean"], false) << check;
  EXPECT_EQ(check["formula_deadline"]["seconds"], 1.5) << check;
  EXPECT_NE(check["formula_deadline"].value("message", "").find("not compared"), std::string::npos) << check;
  EXPECT_EQ(check["not_evaluated"].size(), 55u) << check;
  EXPECT_TRUE(check["stale_cached_values"].empty()) << check;
  EXPECT_EQ(oxv::testing::read_file(book), before);

  // The linked workbook's F1 joins the link's value with two whole columns.
  const auto linked = engine.file("linked.xlsx");
  python_check(oxv::testing::kQsheetLinkedBook,
               {linked.string(), "prices.xlsx", "50", engine.file("prices.xlsx").string()});
  python_check(R"(
import sys, os, zipfile
path = sys.argv[1]; os.rename(path, path + '.before')
zin = zipfile.ZipFile(path + '.before'); zout = zipfile.ZipFile(path, 'w', zipfile.ZIP_DEFLATED)
for item in zin.infolist():
    data = zin.read(item.filename)
    if item.filename == 'xl/worksheets/sheet1.xml':
        data = data.replace(b'</row>', b'<c r="F1" t="str"><f>[1]Prices!A1&amp;A:A&amp;C:C</f><v>756</v></c></row>', 1)
    zout.writestr(item, data)
zout.close()
)",
               {linked.string()});
  const auto links = engine.ok("sheet", {"links", linked.string(), "--update"});
  EXPECT_EQ(links["updated"][0]["values"], 1) << links;
  // C1 (=A1+1, which the file holds no value for) does not wait for the engine that was stopped.
  EXPECT_EQ(links["formulas_recomputed"], 1) << links;
  EXPECT_EQ(links["formula_deadline"]["seconds"], 1.5) << links;
  EXPECT_NE(links["formula_deadline"].value("message", "").find("keeps its cached values"), std::string::npos)
      << links;
  EXPECT_EQ(python_check(R"(
import sys, openpyxl
ws = openpyxl.load_workbook(sys.argv[1], data_only=True).active
print(ws['B1'].value, ws['F1'].value)
)",
                         {linked.string()}),
            "14 756\n");
}

// A formula joining every cell of a sheet with text fills the formula engine's capped memory: the edit
// is refused by name and the workbook stays as it was.
TEST(QuillmarkSheetDeadline, AFormulaThatOutgrowsTheEnginesMemoryIsRefusedByName) {
  QuillmarkEngine engine;
  const auto book = engine.file("memory.xlsx");
  python_check("import sys, openpyxl\nwb = openpyxl.Workbook()\nwb.active['A1'] = 2; wb.active['B1'] = '=A1*3'\n"
               "wb.save(sys.argv[1])",
               {book.string()});
  const std::string before = oxv::testing::read_file(book);
  oxv::testing::write_file(engine.file("ops.json"),
                           R"js([{"op": "set_formula", "cell": "C1", "formula": "=ROWS(A:XFD&\"x\")"}])js");
  const auto answer = engine.run("sheet", {"apply", book.string(), "--ops", engine.file("ops.json").string()});
  ASSERT_FALSE(answer.has_value()) << *answer;
  EXPECT_NE(answer.error().find("workbook_too_large"), std::string::npos) << answer.error();
  EXPECT_NE(answer.error().find("(512 MiB)"), std::string::npos) << answer.error();
  EXPECT_EQ(oxv::testing::read_file(book), before);
}

}  // namespace
