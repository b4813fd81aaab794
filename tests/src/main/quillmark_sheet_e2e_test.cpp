// The project's own office engine editing workbooks through `oxvantis --headless`: an agent run against
// the scripted gateway refreshes a workbook's external link, and openpyxl reads the values the engine
// cached for the formulas that use it; another edits a cell of a workbook with a chart, every other
// part of which stays as it was; one edits a cell that a few formulas read, and only those change;
// the model's lookups over whole columns cache LibreOffice's values; a writers' lock path that is not a
// lock file is refused at once; an edit whose formulas run away is written within the engine's deadline,
// with those formulas left uncached.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/headless.h"
#include "support/quillmark_agent_run.h"
#include "support/quillmark_engine.h"
#include "support/quillmark_recompute_fixtures.h"
#include "support/quillmark_sheet_fixtures.h"
#include "support/scripted_gateway.h"
#include "support/temp_home.h"
#include "support/test_files.h"

namespace {

namespace qse_fs = std::filesystem;
using oxv::Json;
namespace qse_script = oxv::testing::gateway_script;

TEST(QuillmarkSheetEndToEnd, UpdatingLinksRecomputesTheFormulasThatReadThem) {
  (void)oxv::testing::quillmark_engine_pack();
  oxv::testing::TempHome home;
  const qse_fs::path record = home.root() / "requests.jsonl";
  const Json replies = Json::array(
      {qse_script::tool_calls(
           {{"quillmark_write", {{"action", "sheet_links_modify"}, {"file", "linked.xlsx"}, {"update_links", true}}}}, "u"),
       qse_script::text_stream({"链接已更新"})});
  oxv::testing::QuillmarkAgentRun r(home, replies, record);
  const qse_fs::path& ws = r.ws;
  // The link's cached value is 7 (B1 = 14); the linked workbook now holds 50.
  oxv::testing::python_check(oxv::testing::kQsheetLinkedBook,
                             {(ws / "linked.xlsx").string(), "prices.xlsx", "50", (ws / "prices.xlsx").string()});
  const Json done = r.run("更新 linked.xlsx 的外部链接");
  EXPECT_EQ(done["reply"], "链接已更新") << done;

  const auto results = oxv::testing::recorded_tool_results(record, 1);
  ASSERT_TRUE(results.contains("u0"));
  const Json answer = Json::parse(results.at("u0"));
  EXPECT_EQ(answer["ok"], true) << answer;
  EXPECT_EQ(answer["updated"][0]["values"], 1) << answer;
  EXPECT_EQ(answer["formulas_recomputed"], 3) << answer;
  EXPECT_TRUE(answer.contains("artifact_id")) << answer;

  EXPECT_EQ(oxv::testing::python_check(R"(
import sys, openpyxl
ws = openpyxl.load_workbook(sys.argv[1], data_only=True).active
print(ws['B1'].value, ws['C1'].value, ws['D1'].value)
print(openpyxl.load_workbook(sys.argv[1]).active['B1'].value)
)",
                                       {(ws / "linked.xlsx").string()}),
            "100 6 101\n=[1]Prices!A1*2\n");
}

// The model's own quillmark_write call changes one value of a workbook with a chart: the chart and every
// other part but the sheet stay byte for byte, and the formula reading the cell is cached anew.
TEST(QuillmarkSheetEndToEnd, AValueWrittenIntoAWorkbookWithAChartKeepsTheChart) {
  (void)oxv::testing::quillmark_engine_pack();
  oxv::testing::TempHome home;
  const qse_fs::path record = home.root() / "requests.jsonl";
  const Json replies = Json::array(
      {qse_script::tool_calls({{"quillmark_write", {{"action", "sheet_apply"}, {"file", "chart.xlsx"},
                                                    {"cells", Json::array({{{"address", "A1"}, {"value", 5}}})}}}},
                              "w"),
       qse_script::text_stream({"已改好"})});
  oxv::testing::QuillmarkAgentRun r(home, replies, record);
  const qse_fs::path& ws = r.ws;
  const char* digests = R"(
import sys, zipfile, hashlib
z = zipfile.ZipFile(sys.argv[1])
for n in sorted(z.namelist()):
    if n != 'xl/worksheets/sheet1.xml' and not n.endswith('/'): print(n, hashlib.sha256(z.read(n)).hexdigest())
)";
  oxv::testing::python_check(R"(
import sys, openpyxl
from openpyxl.chart import BarChart, Reference
wb = openpyxl.Workbook(); ws = wb.active
for i in range(1, 5): ws.cell(i, 1, i)
ws['B1'] = '=SUM(A1:A4)'
chart = BarChart(); chart.add_data(Reference(ws, min_col=1, min_row=1, max_row=4)); ws.add_chart(chart, 'D1')
wb.save(sys.argv[1])
)",
                             {(ws / "chart.xlsx").string()});
  const std::string before = oxv::testing::python_check(digests, {(ws / "chart.xlsx").string()});
  ASSERT_NE(before.find("xl/charts/chart1.xml"), std::string::npos) << before;
  const Json done = r.run("把 chart.xlsx 的 A1 改成 5");
  EXPECT_EQ(done["reply"], "已改好") << done;

  const auto results = oxv::testing::recorded_tool_results(record, 1);
  ASSERT_TRUE(results.contains("w0"));
  EXPECT_EQ(Json::parse(results.at("w0"))["ok"], true) << results.at("w0");
  EXPECT_EQ(oxv::testing::python_check(digests, {(ws / "chart.xlsx").string()}), before);
  EXPECT_EQ(oxv::testing::python_check(
                "import sys, openpyxl\nws = openpyxl.load_workbook(sys.argv[1], data_only=True).active\nprint(ws['A1'].value, ws['B1'].value)",
                {(ws / "chart.xlsx").string()}),
            "5 14\n");
}

// The model's own sheet_apply changes one cell of a workbook whose formulas hold a spreadsheet program's
// values: the formulas not reading it keep their cells byte for byte, those the engine cannot compute
// are left uncached with the workbook marked, and the rest get their new values.
TEST(QuillmarkSheetEndToEnd, AOneCellEditChangesOnlyTheFormulasReadingIt) {
  (void)oxv::testing::quillmark_engine_pack();
  oxv::testing::TempHome home;
  const qse_fs::path record = home.root() / "requests.jsonl";
  const Json replies = Json::array(
      {qse_script::tool_calls({{"quillmark_write", {{"action", "sheet_apply"}, {"file", "book.xlsx"},
                                                    {"cells", Json::array({{{"address", "A1"}, {"value", 0}}})}}}},
                              "e"),
       qse_script::text_stream({"已改好"})});
  oxv::testing::QuillmarkAgentRun r(home, replies, record);
  oxv::testing::python_check(oxv::testing::kQrecBook, {(r.ws / "original.xlsx").string()});
  qse_fs::copy_file(r.ws / "original.xlsx", r.ws / "book.xlsx");
  const Json done = r.run("把 book.xlsx 的 A1 改成 0");
  EXPECT_EQ(done["reply"], "已改好") << done;

  const auto results = oxv::testing::recorded_tool_results(record, 1);
  ASSERT_TRUE(results.contains("e0"));
  const Json answer = Json::parse(results.at("e0"));
  EXPECT_EQ(answer["ok"], true) << answer;
  // Of the 16 formulas reading A1, those the engine cannot compute are counted as left uncached.
  EXPECT_EQ(answer["formulas_recomputed"], 10) << answer;
  EXPECT_EQ(answer["formulas_uncached"], 6) << answer;
  EXPECT_EQ(answer["recalculate_on_open"], true) << answer;
  const std::string cells = oxv::testing::python_check(
      oxv::testing::kQrecCells, {(r.ws / "original.xlsx").string(), (r.ws / "book.xlsx").string()});
  for (const char* line : {"Data!D1 same", "Data!D2 same", "Data!D3 same", "Data!D4 same", "Data!D5 same",
                           "Data!D6 same", "Data!D7 same", "Data!E1 none", "Data!E2 none", "Data!E3 none",
                           "Data!E4 none", "Data!E5 none", "Data!E6 45292", "Data!E7 #DIV/0!", "Data!E15 same",
                           "Data!E16 120", "fullCalcOnLoad True"}) {
    EXPECT_NE(cells.find(std::string(line) + "\n"), std::string::npos) << line << "\n" << cells;
  }
}

// The model's own lookups over whole columns and ranges longer than their data, written with
// quillmark_write and read back with spreadsheet_extract, cache what LibreOffice computes: the last row
// not above the key, never 0 or the range's last row. Two it cannot compute as LibreOffice does (an
// approximate search along a row holding text and numbers, XLOOKUP) are left uncached and listed, and
// the workbook is marked to be recomputed when it is opened.
constexpr const char* kQseLookupBook = R"PY(
import sys, datetime, openpyxl
book = openpyxl.Workbook()
book.active.title = 'Main'
rates, codes, nums, row, data = (book.create_sheet(n) for n in ('Rates', 'Codes', 'Nums', 'Row', 'Data'))
for i in range(24):
    rates.cell(i + 1, 1, datetime.date(2024, 1, 1) + datetime.timedelta(days=30 * i))
    rates.cell(i + 1, 2, round(0.03 + i * 0.001, 4))
for i in range(1, 501):
    codes.cell(i, 1, 'K%04d' % i); codes.cell(i, 2, i * 1.5)
    nums.cell(i, 1, i * 10); nums.cell(i, 2, 'n%d' % i)
for c, (top, below) in enumerate([(5, 'a'), ('x', 'b'), (6, 'c')], 1):
    row.cell(1, c, top); row.cell(2, c, below)
for i, v in enumerate([3, 'abc', None, 7.5, 'zz', True], 1):
    data.cell(i, 1, v)
book.save(sys.argv[1])
)PY";

TEST(QuillmarkSheetEndToEnd, TheAgentsLookupsOverWholeColumnsCacheLibreOfficesValues) {
  (void)oxv::testing::quillmark_engine_pack();
  oxv::testing::TempHome home;
  const qse_fs::path record = home.root() / "requests.jsonl";
  const std::vector<std::string> formulas = {
      "=VLOOKUP(DATE(2025,3,15),Rates!A:B,2,TRUE)",       "=VLOOKUP(DATE(2025,3,15),Rates!$A$1:$B$1000,2,TRUE)",
      "=INDEX(Rates!B:B,MATCH(DATE(2025,3,15),Rates!A:A,1))", "=VLOOKUP(\"K0250\",Codes!A:B,2)",
      "=LOOKUP(\"K0250\",Codes!A:A,Codes!B:B)",           "=MATCH(\"K0250\",Codes!A:A)",
      "=LOOKUP(2505,Nums!A:A,Nums!B:B)",                  "=INDEX(Data!A1:A6,6)",
      "=HLOOKUP(7,Row!A1:C2,2)",                          "=XLOOKUP(2505,Nums!A:A,Nums!B:B)"};
  Json cells = Json::array();
  for (std::size_t i = 0; i < formulas.size(); ++i)
    cells.push_back({{"address", "B" + std::to_string(i + 1)}, {"formula", formulas[i]}});
  const Json replies = Json::array(
      {qse_script::tool_calls({{"quillmark_write", {{"action", "sheet_apply"}, {"file", "lookups.xlsx"}, {"cells", cells}}}},
                              "w"),
       qse_script::tool_calls({{"spreadsheet_extract", {{"path", "lookups.xlsx"}, {"sheet", "Main"}}}}, "r"),
       qse_script::text_stream({"查好了"})});
  oxv::testing::QuillmarkAgentRun r(home, replies, record);
  oxv::testing::python_check(kQseLookupBook, {(r.ws / "lookups.xlsx").string()});
  const Json done = r.run("在 lookups.xlsx 的 Main 表写入这些查找公式，再读出结果");
  EXPECT_EQ(done["reply"], "查好了") << done;

  const auto results = oxv::testing::recorded_tool_results(record, 2);
  ASSERT_TRUE(results.contains("w0"));
  const Json answer = Json::parse(results.at("w0"));
  EXPECT_EQ(answer["ok"], true) << answer;
  EXPECT_EQ(answer["formulas_uncached"], 2) << answer;
  EXPECT_EQ(answer["recalculate_on_open"], true) << answer;
  std::vector<std::string> listed;
  for (const Json& p : answer["formula_problems"]) listed.push_back(p.value("address", ""));
  EXPECT_EQ(listed, (std::vector<std::string>{"Main!B9", "Main!B10"})) << answer["formula_problems"];

  EXPECT_EQ(oxv::testing::python_check(R"(
import sys, openpyxl
ws = openpyxl.load_workbook(sys.argv[1], data_only=True)['Main']
print(' '.join(repr(ws.cell(i, 2).value) for i in range(1, 11)))
)",
                                       {(r.ws / "lookups.xlsx").string()}),
            "0.044 0.044 0.044 375 375 250 'n250' True None None\n");
  // What the agent reads back is what was cached.
  ASSERT_TRUE(results.contains("r0"));
  const std::string read = results.at("r0");
  for (const char* value : {"0.044", "375", "250", "n250"})
    EXPECT_NE(read.find(value), std::string::npos) << value << "\n" << read.substr(0, 2000);
}

// The model's own sums, products and counts over whole columns, written with quillmark_write, cache
// what LibreOffice computes, blank rows counted where LibreOffice counts them (a blank equals "", is
// below 1), with nothing left uncached and no deadline reached.
TEST(QuillmarkSheetEndToEnd, TheAgentsWholeColumnSumproductsCacheLibreOfficesValues) {
  (void)oxv::testing::quillmark_engine_pack();
  oxv::testing::TempHome home;
  const qse_fs::path record = home.root() / "requests.jsonl";
  const std::vector<std::string> formulas = {
      "=SUMPRODUCT((Nums!A:A>2500)*1)",      "=SUMPRODUCT((Codes!A:A=\"\")*1)", "=SUMPRODUCT((Nums!A:A<1)*1)",
      "=SUMPRODUCT(Nums!A:A,Codes!B:B)",     "=AVERAGE(Nums!A:A)",              "=MEDIAN(Codes!B:B)",
      "=COUNTBLANK(Codes!A:A)",              "=RANK(Nums!A7,Nums!A:A)",         "=LARGE(Codes!B:B,3)"};
  Json cells = Json::array();
  for (std::size_t i = 0; i < formulas.size(); ++i)
    cells.push_back({{"address", "C" + std::to_string(i + 1)}, {"formula", formulas[i]}});
  const Json replies = Json::array(
      {qse_script::tool_calls({{"quillmark_write", {{"action", "sheet_apply"}, {"file", "lookups.xlsx"}, {"cells", cells}}}},
                              "w"),
       qse_script::text_stream({"算好了"})});
  oxv::testing::QuillmarkAgentRun r(home, replies, record);
  oxv::testing::python_check(kQseLookupBook, {(r.ws / "lookups.xlsx").string()});
  const Json done = r.run("在 lookups.xlsx 的 Main 表写入这些整列公式");
  EXPECT_EQ(done["reply"], "算好了") << done;

  const auto results = oxv::testing::recorded_tool_results(record, 1);
  ASSERT_TRUE(results.contains("w0"));
  const Json answer = Json::parse(results.at("w0"));
  EXPECT_EQ(answer["ok"], true) << answer;
  EXPECT_EQ(answer["formulas_recomputed"], 9) << answer;
  EXPECT_FALSE(answer.contains("formulas_uncached")) << answer;
  EXPECT_FALSE(answer.contains("formula_deadline")) << answer;
  EXPECT_EQ(oxv::testing::python_check(R"(
import sys, openpyxl
ws = openpyxl.load_workbook(sys.argv[1], data_only=True)['Main']
print(' '.join(repr(ws.cell(i, 3).value) for i in range(1, 10)))
)",
                                       {(r.ws / "lookups.xlsx").string()}),
            "250 1048076 1048076 626876250 2505 375.75 1048076 494 747\n");
}

// Something at a workbook's lock path that no writer made (a dangling link, a folder, a named pipe)
// refuses the model's edit at once, names the cause, and leaves the workbook and the folder as they were.
TEST(QuillmarkSheetEndToEnd, ALockPathThatIsNoLockFileIsRefusedAtOnce) {
  (void)oxv::testing::quillmark_engine_pack();
  oxv::testing::TempHome home;
  const qse_fs::path record = home.root() / "requests.jsonl";
  const std::vector<std::string> books = {"link.xlsx", "folder.xlsx", "pipe.xlsx"};
  std::vector<std::pair<std::string, Json>> calls;
  for (const auto& book : books)
    calls.push_back({"quillmark_write", {{"action", "sheet_apply"}, {"file", book},
                                         {"cells", Json::array({{{"address", "A1"}, {"value", 5}}})}}});
  const Json replies = Json::array({qse_script::tool_calls(calls, "k"), qse_script::text_stream({"没改成"})});
  oxv::testing::QuillmarkAgentRun r(home, replies, record);
  const qse_fs::path& ws = r.ws;
  for (const auto& book : books) {
    oxv::testing::python_check("import sys, openpyxl\nwb = openpyxl.Workbook(); wb.active['A1'] = 1; wb.save(sys.argv[1])",
                               {(ws / book).string()});
  }
  qse_fs::create_symlink(ws / "gone", ws / ".link.xlsx.quillmark-lock");
  qse_fs::create_directory(ws / ".folder.xlsx.quillmark-lock");
  ASSERT_EQ(::mkfifo((ws / ".pipe.xlsx.quillmark-lock").c_str(), 0644), 0);
  std::vector<std::string> before;
  for (const auto& book : books) before.push_back(oxv::testing::read_file(ws / book));

  const Json done = r.run("把三个工作簿的 A1 改成 5");
  EXPECT_EQ(done["reply"], "没改成") << done;
  const auto results = oxv::testing::recorded_tool_results(record, 1);
  const std::vector<std::string> kinds = {"symbolic link", "folder", "named pipe"};
  for (size_t i = 0; i < books.size(); ++i) {
    const std::string id = "k" + std::to_string(i);
    ASSERT_TRUE(results.contains(id)) << id;
    EXPECT_NE(results.at(id).find("lock_path_invalid"), std::string::npos) << results.at(id);
    EXPECT_NE(results.at(id).find("is a " + kinds[i]), std::string::npos) << results.at(id);
    EXPECT_EQ(oxv::testing::read_file(ws / books[i]), before[i]) << books[i];
  }
  for (const auto& e : qse_fs::directory_iterator(ws))
    EXPECT_FALSE(e.path().extension() == ".tmp") << e.path();
}

// The model's own sheet_apply of one value in a workbook whose 55 formulas would take minutes to compute:
// the call answers within the engine's formula deadline (brought down to 1.5 s here) and names it, and
// the value is written with the formulas left uncached and the workbook marked to be recomputed on open.
TEST(QuillmarkSheetEndToEnd, AnEditWhoseFormulasRunAwayIsWrittenWithinTheDeadline) {
  (void)oxv::testing::quillmark_engine_pack();
  oxv::testing::TempHome home;
  const qse_fs::path record = home.root() / "requests.jsonl";
  const Json replies = Json::array(
      {qse_script::tool_calls({{"quillmark_write", {{"action", "sheet_apply"}, {"file", "runaway.xlsx"},
                                                    {"cells", Json::array({{{"address", "B1"}, {"value", 42}}})}}}},
                              "d"),
       qse_script::text_stream({"已写入"})});
  oxv::testing::QuillmarkAgentRun r(home, replies, record, {"QUILLMARK_FORMULA_DEADLINE_MS=1500"});
  oxv::testing::python_check(oxv::testing::kQsheetRunawayBook, {(r.ws / "runaway.xlsx").string()});
  const Json done = r.run("把 runaway.xlsx 的 B1 改成 42");
  EXPECT_EQ(done["reply"], "已写入") << done;

  const auto results = oxv::testing::recorded_tool_results(record, 1);
  ASSERT_TRUE(results.contains("d0"));
  const Json answer = Json::parse(results.at("d0"));
  EXPECT_EQ(answer["ok"], true) << answer;
  EXPECT_EQ(answer["formula_deadline"]["seconds"], 1.5) << answer;
  EXPECT_NE(answer["formula_deadline"].value("message", "").find("deadline of 1.5 s"), std::string::npos) << answer;
  EXPECT_TRUE(answer.contains("artifact_id")) << answer;
  EXPECT_EQ(oxv::testing::python_check(oxv::testing::kQsheetRunawayState, {(r.ws / "runaway.xlsx").string()}),
            "B1=42 formulas=55 cached=0 recalc=1\n");
}

}  // namespace
