// The office engine's workbook side, run through the host's runner: xlsx creation with computed
// formula values, reads, formula audits, edits by cells and operations, external links, and the
// bound on oversized workbooks. openpyxl and LibreOffice check what the engine writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "common/json.h"
#include "common/process.h"
#include "support/quillmark_engine.h"
#include "support/quillmark_sheet_fixtures.h"
#include "support/test_files.h"

namespace {

namespace qsheet_fs = std::filesystem;
using oxv::testing::python_check;
using oxv::testing::QuillmarkEngine;
using oxv::testing::kQsheetLinkedBook;

// A newline at the end of the text adds no empty last entry, so the size of the result is the
// number of printed lines. Blank lines in the middle are kept. The tests below index into the
// result by row and compare sizes, so both points matter to them.
std::vector<std::string> qsheet_lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Gives a test one string to search whether the call failed or not. A call that unexpectedly
// succeeds yields a marker holding no error code, so the search fails and the marker appears in
// the failure message, and error() is not asked of a successful result.
std::string qsheet_error(const oxv::Result<oxv::Json>& result) {
  if (result) return "<succeeded>";
  return result.error();
}

// A small priced list with totals and a second sheet reading from the first.
const char* kQsheetBook = R"json({"sheets": [
  {"name": "Data", "rows": [
    ["Item", "Qty", "Price", "Total"],
    ["Pen", 2, 1.5, "=B2*C2"],
    ["Ink", 3, 0.1, "=B3*C3"],
    ["Sum", "=SUM(B2:B3)", null, "=SUM(D2:D3)"]]},
  {"name": "Calc", "rows": [["=Data!D4*2", "=TEXT(A1,\"0.00\")", "=A1>5", "=Data!B2/0"]]}]})json";

// Prints "sheet!cell=value" for every cell: cached values (data_only), formulas, or both, the formulas
// then marked "f:".
const char* kQsheetDump = R"(
import sys, openpyxl
mode = sys.argv[2]
for kind in (['values', 'formulas'] if mode == 'both' else [mode]):
    wb = openpyxl.load_workbook(sys.argv[1], data_only=(kind == 'values'))
    mark = 'f:' if mode == 'both' and kind == 'formulas' else ''
    for ws in wb:
        for row in ws.iter_rows():
            for c in row:
                if c.value is not None:
                    v = c.value
                    print('%s%s!%s=%s' % (mark, ws.title, c.coordinate, repr(v) if isinstance(v, float) else v))
)";

// The mode is "values", "formulas" or "both". A formula keeps its own equals sign after the
// separator, so D4 of the fixture reads "Data!D4==SUM(D2:D3)". Cells without a value are skipped,
// so a formula left uncached is simply absent from the values. With "both", constants appear
// twice, the second time with the "f:" mark. Floats are printed with repr, which shows rounding
// differences that shorter text would hide.
std::vector<std::string> qsheet_dump(const qsheet_fs::path& file, const char* mode) {
  return qsheet_lines(python_check(kQsheetDump, {file.string(), mode}));
}

// Names of folder entries ("xl/", ...) in a ZIP package, one a line; empty when it has none.
std::string qsheet_folder_entries(const qsheet_fs::path& file) {
  return python_check(
      "import sys, zipfile\nfor n in zipfile.ZipFile(sys.argv[1]).namelist():\n    if n.endswith('/'): print(n)",
      {file.string()});
}

// Matches whole entries, not prefixes: "Data!D2=1" is not found in a list that holds "Data!D2=15".
bool qsheet_has(const std::vector<std::string>& list, const std::string& entry) {
  return std::find(list.begin(), list.end(), entry) != list.end();
}

// Builds the fixture in the engine's workspace and returns its path. Because of --header the first
// row of the book is bold, which the read test relies on when it asks for formats. The flag
// --force lets a caller build the same name again.
qsheet_fs::path qsheet_make_book(QuillmarkEngine& engine, const std::string& name) {
  oxv::testing::write_file(engine.file("book.json"), kQsheetBook);
  engine.ok("create", {"--type", "xlsx", "--from", engine.file("book.json").string(), "--out", engine.file(name).string(),
                       "--header", "--force"});
  return engine.file(name);
}

TEST(QuillmarkSheet, CreateWritesFormulasWithTheirComputedValues) {
  QuillmarkEngine engine;
  oxv::testing::write_file(engine.file("book.json"), kQsheetBook);
  const auto answer = engine.ok("create", {"--type", "xlsx", "--from", engine.file("book.json").string(), "--header",
                                           "--out", engine.file("book.xlsx").string()});
  // Four formulas on Data (D2, D3, B4, D4) and four on Calc (A1 to D1).
  EXPECT_EQ(answer["formulas"], 8) << answer;

  const auto values = qsheet_dump(engine.file("book.xlsx"), "values");
  // The chain crosses the sheets: 2*1.5 is 3, 3*0.1 is 0.30000000000000004 in binary floating
  // point, their sum prints as 3.3, and Calc doubles it to 6.6. The long fraction is expected on
  // purpose: a cached value rounded to 0.3 would not match. TEXT yields the string 6.60, and the
  // division by zero is cached as an error value instead of failing the creation.
  for (const char* expected : {"Data!D2=3", "Data!D3=0.30000000000000004", "Data!B4=5", "Data!D4=3.3", "Calc!A1=6.6",
                               "Calc!B1=6.60", "Calc!C1=True", "Calc!D1=#DIV/0!"}) {
    EXPECT_TRUE(qsheet_has(values, expected)) << expected << " not among the cached values";
  }
  const auto formulas = qsheet_dump(engine.file("book.xlsx"), "formulas");
  EXPECT_TRUE(qsheet_has(formulas, "Data!D4==SUM(D2:D3)"));
  EXPECT_TRUE(qsheet_has(formulas, "Calc!A1==Data!D4*2"));

  // --header: the first row bold, frozen and filtered.
  EXPECT_EQ(python_check(R"(
import sys, openpyxl
ws = openpyxl.load_workbook(sys.argv[1])['Data']
print(ws['A1'].font.b, ws['D1'].font.b, ws['A2'].font.b, ws.freeze_panes, ws.auto_filter.ref)
)",
                         {engine.file("book.xlsx").string()}),
            "True True False A2 A1:D4\n");

  // CSV with a decimal comma: fields split on ";" and numbers read as numbers.
  oxv::testing::write_file(engine.file("prices.csv"), "Name;Price\n\"Tea; green\";2,5\nCoffee;10,25\nTotal;=SUM(B2:B3)\n");
  // The quoted field holds the separator itself and must stay one cell. With the comma as decimal
  // sign, 2,5 and 10,25 become numbers, so the SUM formula in the last line of the CSV gives
  // 12.75. Had they been read as text, the sum would not reach that.
  engine.ok("create", {"--type", "xlsx", "--from", engine.file("prices.csv").string(), "--decimal", ",", "--out",
                       engine.file("prices.xlsx").string()});
  const auto csv = qsheet_dump(engine.file("prices.xlsx"), "values");
  EXPECT_TRUE(qsheet_has(csv, "Sheet1!A2=Tea; green"));
  EXPECT_TRUE(qsheet_has(csv, "Sheet1!B3=10.25"));
  EXPECT_TRUE(qsheet_has(csv, "Sheet1!B4=12.75"));

  // An existing output is kept without --force.
  const auto again = engine.run("create", {"--type", "xlsx", "--from", engine.file("book.json").string(), "--out",
                                           engine.file("prices.xlsx").string()});
  EXPECT_NE(qsheet_error(again).find("output_exists"), std::string::npos) << qsheet_error(again);
}

// A member the workbook data does not know is refused by name, at every level, and nothing is written;
// every known member still builds.
TEST(QuillmarkSheet, CreateRefusesUnknownMembersByName) {
  // Unknown members are placed at the top level, in the first sheet and in the second, so the
  // message has to name the right place, index included. The last case uses the short form, where
  // one sheet is the whole data and its members stand at the top level.
  QuillmarkEngine engine;
  struct Case {
    const char* json;
    const char* start;  // how the refusal begins
  } cases[] = {
      {R"({"sheets": [{"name": "A", "rows": [[1]]}], "title": "x"})", "unknown member \"title\" in the data;"},
      {R"({"sheets": [{"name": "A", "rows": [[1]], "colour": "red"}]})", "unknown member \"colour\" in sheets[0];"},
      {R"({"sheets": [{"rows": [[1]]}, {"name": "B", "row": [], "rows": [[2]]}]})", "unknown member \"row\" in sheets[1];"},
      {R"({"name": "A", "rows": [[1]], "header": true})", "unknown member \"header\" in the data;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    oxv::testing::write_file(engine.file("in.json"), c.json);
    const auto result = engine.run("create", {"--type", "xlsx", "--from", engine.file("in.json").string(), "--out",
                                              engine.file("refused.xlsx").string()});
    const std::string text = qsheet_error(result);
    // The error text may carry words before its JSON, so parsing starts at the first brace. If
    // there is no brace, find returns npos, and substr would throw on that. The clamp to the
    // text's size yields an empty string instead, which is not valid JSON, and the assertion below
    // then prints the whole text.
    const auto error = oxv::json::parse(text.substr(std::min(text.find('{'), text.size())));
    ASSERT_TRUE(error) << text;
    EXPECT_EQ((*error)["error"]["code"], "unknown_member") << text;
    EXPECT_TRUE((*error)["error"]["message"].get<std::string>().starts_with(c.start)) << text;
    // The cases share this output path, so a file written by one of them would also be noticed in
    // the cases after it.
    EXPECT_FALSE(qsheet_fs::exists(engine.file("refused.xlsx")));
  }
  // The second sheet has no name, which must be accepted.
  oxv::testing::write_file(engine.file("full.json"), R"({"sheets": [{"name": "A", "rows": [[1]]}, {"rows": [[2]]}]})");
  engine.ok("create", {"--type", "xlsx", "--from", engine.file("full.json").string(), "--out", engine.file("full.xlsx").string()});
  // The short form with a name and rows at the top level. B1 doubles the 1 in A1, so the cached 2
  // shows that the sheet was built and computed.
  oxv::testing::write_file(engine.file("one.json"), R"({"name": "Only", "rows": [[1, "=A1*2"]]})");
  engine.ok("create", {"--type", "xlsx", "--from", engine.file("one.json").string(), "--out", engine.file("one.xlsx").string()});
  EXPECT_TRUE(qsheet_has(qsheet_dump(engine.file("one.xlsx"), "values"), "Only!B1=2"));
}

// TODAY and NOW follow the C library's time zone, a POSIX TZ string included (Node alone reads these as
// UTC). At any hour one of the two zones is on another date than UTC.
TEST(QuillmarkSheet, TodayAndNowFollowAPosixTimeZone) {
  QuillmarkEngine engine;
  const char* before = std::getenv("TZ");
  // The value is copied because a later setenv may invalidate the pointer getenv returned. After
  // this line the pointer serves only as a null test, which tells a variable that was unset from
  // one that was set but empty.
  const std::string kept = before ? before : "";
  // POSIX offsets are what is added to local time to reach UTC, so their sign is the reverse of
  // the usual one: the first zone is twelve hours behind UTC, the second fourteen ahead. At 09:00
  // UTC the first is still at 21:00 of the day before; at 12:30 UTC the second is already at 02:30
  // of the next day. The angle brackets allow digits and signs in a zone's name.
  for (const char* zone : {"<-12>12", "<+14>-14"}) {
    SCOPED_TRACE(zone);
    ::setenv("TZ", zone, 1);
    ::tzset();
    oxv::testing::write_file(engine.file("now.json"), R"J([["=TODAY()", "=NOW()"]])J");
    engine.ok("create", {"--type", "xlsx", "--from", engine.file("now.json").string(), "--out",
                         engine.file("now.xlsx").string(), "--force"});
    // The clock is read after the workbook was created, so the expected time is later than the
    // cached one by however long the engine took. The tolerance on NOW below covers that delay.
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    // Unlike localtime, localtime_r is not required to read TZ again, which is why tzset is called
    // right after the variable is changed.
    ASSERT_TRUE(::localtime_r(&now, &local));
    std::tm midnight{};
    midnight.tm_year = local.tm_year;
    midnight.tm_mon = local.tm_mon;
    midnight.tm_mday = local.tm_mday;
    // The local date, with its time fields left at zero, is converted as though it were UTC, which
    // gives a whole number of days since 1970-01-01. That day has serial 25569 in the 1900 date
    // system. For 2024-02-29 it is 19782 + 25569 = 45351. Using mktime here would bring the zone
    // offset back in and give a fraction.
    const double today = static_cast<double>(::timegm(&midnight)) / 86400 + 25569;
    // Adds the local time of day as a fraction: 18:00:00 is 64800 seconds, or 0.75 of a day.
    const double wall = today + (local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec) / 86400.0;
    // NaN equals nothing and is near nothing, so a cell missing from the dump fails the
    // comparisons below instead of passing with a leftover number.
    double cached_today = NAN, cached_now = NAN;
    for (const auto& v : qsheet_dump(engine.file("now.xlsx"), "values")) {
      // Ten is the length of the prefix "Sheet1!A1=", and of the one for B1.
      if (v.starts_with("Sheet1!A1=")) cached_today = std::stod(v.substr(10));
      if (v.starts_with("Sheet1!B1=")) cached_now = std::stod(v.substr(10));
    }
    // TODAY has to be a whole serial and is compared exactly. NOW may differ by 120 seconds,
    // written as a fraction of a day because serials count days.
    EXPECT_EQ(cached_today, today);
    EXPECT_NEAR(cached_now, wall, 120.0 / 86400);
  }
  // The environment belongs to the whole process, so the zone found at the start is put back for
  // tests that run later in it. The tzset that follows makes the C library take it up.
  if (before) ::setenv("TZ", kept.c_str(), 1);
  else ::unsetenv("TZ");
  ::tzset();
}

TEST(LibreOffice, EngineSheetRecomputedValuesMatchLibreOffice) {
  // A missing program fails the test, so that a machine without LibreOffice does not report a
  // comparison it never made.
  if (!oxv::process::find_in_path("soffice")) FAIL() << "soffice is missing: apt-get install libreoffice-calc-nogui";
  QuillmarkEngine engine;
  // The same formulas twice: "start" gets its value edited by the engine; "reference" already holds the
  // edited value and has no cached results, so LibreOffice computes them itself.
  python_check(R"(
import sys, openpyxl
for path, a4 in ((sys.argv[1], 1), (sys.argv[2], 100)):
    wb = openpyxl.Workbook(); ws = wb.active; ws.title = 'Data'
    for i, v in enumerate([3.7, 12.25, -4.5, a4, 0.3], 1): ws.cell(i, 1, v)
    ws['B1'] = '=SUM(A1:A5)/7'; ws['B2'] = '=ROUND(A2^2/3,4)'; ws['B3'] = '=AVERAGE(A1:A5)*A4'
    ws['B4'] = '=IF(A3<0,A1*2,0)+MAX(A1:A5)'; ws['B5'] = '=SQRT(A4)/3-0.9'
    wb.save(path)
)",
               {engine.file("start.xlsx").string(), engine.file("reference.xlsx").string()});
  oxv::testing::write_file(engine.file("cells.json"), R"([{"address": "A4", "value": 100}])");
  // Four of the five formulas read A4. B2 reads A2 alone, but openpyxl wrote it without a cached
  // value, and the comparison below needs a value for it as well. With A4 at 100, B4 for example
  // becomes 3.7*2 + 100 = 107.4.
  engine.ok("sheet", {"apply", engine.file("start.xlsx").string(), "--cells", engine.file("cells.json").string(), "--out",
                      engine.file("edited.xlsx").string()});

  const qsheet_fs::path out = engine.workspace / "csv";
  // A profile folder inside the workspace keeps this run apart from the user's own settings and
  // from another instance that may be running, since LibreOffice locks its profile. Both workbooks
  // are converted in one start, each to a CSV file under its own base name.
  auto run = oxv::process::run({"soffice", "-env:UserInstallation=file://" + (engine.workspace / "lo-profile").string(),
                                "--headless", "--convert-to", "csv", "--outdir", out.string(),
                                engine.file("reference.xlsx").string(), engine.file("edited.xlsx").string()});
  ASSERT_TRUE(run.has_value() && run->success()) << (run ? run->err : run.error());
  const auto reference = qsheet_lines(oxv::testing::read_file(out / "reference.csv"));
  const auto edited = qsheet_lines(oxv::testing::read_file(out / "edited.csv"));
  const auto engine_values = qsheet_dump(engine.file("edited.xlsx"), "values");
  // The sizes are asserted before the loop because it indexes both lists by row.
  ASSERT_EQ(reference.size(), 5u);
  ASSERT_EQ(edited.size(), 5u);
  for (int row = 1; row <= 5; ++row) {
    // Each CSV line is column A, a comma, then column B. The input in column A has no comma in it,
    // so whatever follows the first comma is the formula's result.
    const std::string lo_text = reference[row - 1].substr(reference[row - 1].find(',') + 1);
    const double lo = std::stod(lo_text);
    const std::string prefix = "Data!B" + std::to_string(row) + "=";
    double ours = NAN;
    for (const auto& v : engine_values)
      if (v.rfind(prefix, 0) == 0) ours = std::stod(v.substr(prefix.size()));
    // The tolerance is relative with a floor: about 1.07e-7 for 107.4, and 1e-9 for results below
    // 1 in size, where a purely relative bound would shrink towards zero.
    EXPECT_NEAR(ours, lo, 1e-9 * std::max(1.0, std::fabs(lo))) << "B" << row;
    // LibreOffice shows the engine's cached value as it computes it itself.
    EXPECT_EQ(edited[row - 1], reference[row - 1]) << "B" << row;
  }
}

// Date formulas on a date in A1, written by openpyxl without cached values, once in the 1900 and once in
// the 1904 date system. Column B holds the formulas, one a row, in this order: dates made, read, compared,
// passed through other functions, taken from text, and spans between dates.
const char* kQsheetDateFormulas[] = {
    "DATE(2024,2,29)+365", "TODAY()", "A1+30", "DATE(2024,12,25)-A1", "EOMONTH(A1,1)", "WORKDAY(A1,10)",
    "NETWORKDAYS(A1,DATE(2024,6,30))", "TIME(12,30,0)", "NOW()", "YEAR(A1)*100+MONTH(A1)", "DATE(1900,3,1)",
    "IF(1,DATE(2024,1,1),0)", "MAX(A1,DATE(2024,1,1))", "MIN(A1,DATE(2025,1,1))", "CHOOSE(2,A1,DATE(2024,5,5))",
    "INDEX(A1:A1,1)", "VLOOKUP(A1,A1:A1,1,FALSE)", "ROUND(A1+0.6,0)", "INT(TODAY())", "\"2024-01-01\"+0",
    "A1-DATE(2020,1,1)", "YEAR(45000)", "MONTH(A1)", "DAY(A1+1)", "WEEKDAY(A1)", "DATEVALUE(\"2024-03-15\")",
    "EDATE(A1,-1)", "DATEDIF(A1,DATE(2025,1,1),\"d\")", "A1*1", "IF(A1>DATE(2024,1,1),1,0)", "SUM(A1,1)",
    "YEARFRAC(DATE(2024,1,1),A1)", "DATE(2024,1,1)-DATE(2023,1,1)", "TIME(6,0,0)+1", "HOUR(TIME(13,0,0))"};
// NOW() is the ninth entry of the list above, counted from 1 like the sheet's rows. An entry added
// or removed before it shifts its row, and this number must follow, because both the wide
// tolerance and the exception for stale values depend on it.
constexpr int kQsheetNowRow = 9;

// "B<row>=<cached value as stored>" for column B of the first sheet, read from the XML itself (openpyxl
// would turn date-formatted values into dates), after a first line naming the date system.
const char* kQsheetRawColumnB = R"PY(
import sys, zipfile, re
z = zipfile.ZipFile(sys.argv[1])
print('1904' if re.search(r'date1904="(1|true)"', z.read('xl/workbook.xml').decode()) else '1900')
for m in re.finditer(r'<c r="(B\d+)"[^>]*?(?:/>|>(.*?)</c>)', z.read('xl/worksheets/sheet1.xml').decode()):
    v = re.search(r'<v>([^<]*)</v>', m.group(2) or '')
    print('%s=%s' % (m.group(1), v.group(1) if v else ''))
)PY";

TEST(LibreOffice, EngineDateFormulasAreCachedAsLibreOfficeComputesThem) {
  if (!oxv::process::find_in_path("soffice")) FAIL() << "soffice is missing: apt-get install libreoffice-calc-nogui";
  QuillmarkEngine engine;
  std::string formulas;
  // The formulas travel to Python as a single argument and are split there at the bar. A formula
  // containing a bar itself would fall into two rows and shift all rows after it.
  for (const char* f : kQsheetDateFormulas) formulas += std::string(formulas.empty() ? "" : "|") + f;
  python_check(R"(
import sys, datetime, openpyxl
from openpyxl.utils.datetime import CALENDAR_MAC_1904
for path, epoch in ((sys.argv[1], None), (sys.argv[2], CALENDAR_MAC_1904)):
    wb = openpyxl.Workbook()
    if epoch: wb.epoch = epoch
    ws = wb.active; ws.title = 'Data'
    ws['A1'] = datetime.datetime(2024, 2, 29)
    for i, f in enumerate(sys.argv[3].split('|'), 1): ws.cell(i, 2, '=' + f)
    wb.save(path)
)",
               {engine.file("d1900.xlsx").string(), engine.file("d1904.xlsx").string(), formulas});
  // The engine recomputes every formula when a cell is written; create computes the same formulas with
  // A1 given as the serial of 2024-02-29.
  oxv::testing::write_file(engine.file("cells.json"), R"([{"address": "C1", "value": 1}])");
  oxv::Json rows = oxv::Json::array();
  // Each row is a pair of column A and column B. Only the first row has something in A, the serial
  // 45351, so the formulas land in the same cells as in the openpyxl workbooks and can be compared
  // row by row.
  for (std::size_t i = 0; i < std::size(kQsheetDateFormulas); ++i)
    rows.push_back({i == 0 ? oxv::Json(45351) : oxv::Json(nullptr), std::string("=") + kQsheetDateFormulas[i]});
  oxv::testing::write_file(engine.file("dates.json"), oxv::json::compact(rows));
  engine.ok("create", {"--type", "xlsx", "--from", engine.file("dates.json").string(), "--out", engine.file("created.xlsx").string()});
  // C1 is read by none of the formulas. They still have to be computed, because openpyxl stored no
  // cached values for them.
  for (const char* name : {"d1900", "d1904"})
    engine.ok("sheet", {"apply", engine.file(std::string(name) + ".xlsx").string(), "--cells", engine.file("cells.json").string(),
                        "--out", engine.file(std::string(name) + "-engine.xlsx").string()});

  const qsheet_fs::path lo = engine.workspace / "lo";
  // LibreOffice converts the workbooks as openpyxl wrote them, not the engine's results, so that
  // its values owe nothing to the engine. The separate output folder is needed because the
  // converted files keep the names of their sources.
  auto run = oxv::process::run({"soffice", "-env:UserInstallation=file://" + (engine.workspace / "lo-profile").string(),
                                "--headless", "--convert-to", "xlsx", "--outdir", lo.string(),
                                engine.file("d1900.xlsx").string(), engine.file("d1904.xlsx").string()});
  ASSERT_TRUE(run.has_value() && run->success()) << (run ? run->err : run.error());

  struct Pair {
    const char* ours;
    const char* theirs;
    const char* system;
  };
  // The created workbook has the same formulas and the same date in A1 as the 1900 one, so both
  // are held against the same LibreOffice file. The third pair covers the 1904 system, whose
  // serials count from another day.
  for (const Pair& p : {Pair{"d1900-engine.xlsx", "d1900.xlsx", "1900"}, Pair{"created.xlsx", "d1900.xlsx", "1900"},
                        Pair{"d1904-engine.xlsx", "d1904.xlsx", "1904"}}) {
    SCOPED_TRACE(p.ours);
    const auto ours = qsheet_lines(python_check(kQsheetRawColumnB, {engine.file(p.ours).string()}));
    const auto theirs = qsheet_lines(python_check(kQsheetRawColumnB, {(lo / p.theirs).string()}));
    // One line for the date system plus one for each formula. An uncached cell still prints its
    // line with nothing after the equals sign, so missing values do not change the count and rows
    // stay aligned.
    ASSERT_EQ(ours.size(), std::size(kQsheetDateFormulas) + 1);
    ASSERT_EQ(theirs.size(), ours.size());
    EXPECT_EQ(ours[0], p.system);
    EXPECT_EQ(theirs[0], p.system) << "LibreOffice changed the date system";
    // In the 1904 system a value the engine cannot vouch for is left uncached, and the workbook is then
    // marked to be recomputed on opening; in the 1900 system every value is cached.
    int uncached = 0;
    for (std::size_t row = 1; row < ours.size(); ++row) {
      const std::string formula = kQsheetDateFormulas[row - 1];
      const std::string mine = ours[row].substr(ours[row].find('=') + 1);
      const std::string lo_text = theirs[row].substr(theirs[row].find('=') + 1);
      // Without cached values in its input, LibreOffice's values are its own computation.
      ASSERT_FALSE(lo_text.empty()) << formula << ": LibreOffice did not compute it";
      // An empty value is tolerated in the 1904 system only; in the 1900 system the assertion
      // below stops the test.
      if (mine.empty() && std::string_view(p.system) == "1904") {
        ++uncached;
        continue;
      }
      ASSERT_FALSE(mine.empty()) << formula;
      // Both texts are checked for number characters before conversion. An error value such as
      // #NUM! would make stod throw and end the test, whereas here it is recorded as a failure and
      // the remaining formulas are still compared.
      const bool numbers = mine.find_first_not_of("-0123456789.eE+") == std::string::npos &&
                           lo_text.find_first_not_of("-0123456789.eE+") == std::string::npos;
      if (!numbers) {
        ADD_FAILURE() << formula << " cached as " << mine << ", LibreOffice: " << lo_text;
        continue;
      }
      const double a = std::stod(mine);
      const double b = std::stod(lo_text);
      // NOW() is read a moment apart by the two programs.
      const double tolerance = static_cast<int>(row) == kQsheetNowRow ? 0.01 : 1e-9 * std::max(1.0, std::fabs(b));
      // For NOW the bound is 0.01 of a day, a little over 14 minutes. For the others it is
      // relative: about 0.00005 of a day for a serial near 45716, so a date off by one day is
      // caught.
      EXPECT_NEAR(a, b, tolerance) << formula;
    }
    const std::string marked = python_check(
        "import sys, zipfile\nprint('fullCalcOnLoad=\"1\"' in zipfile.ZipFile(sys.argv[1]).read('xl/workbook.xml').decode())",
        {engine.file(p.ours).string()});
    // The mark is demanded only when something was left uncached. Otherwise the text is compared
    // with itself, so a workbook with all values cached may carry the mark or not.
    EXPECT_EQ(marked, uncached ? "True\n" : marked) << uncached << " uncached";
    std::cout << p.ours << ": " << uncached << " of " << std::size(kQsheetDateFormulas) << " left uncached\n";
    python_check("import sys, openpyxl; openpyxl.load_workbook(sys.argv[1])", {engine.file(p.ours).string()});
  }
  // Pins one value without relying on LibreOffice: 45351 + 365 = 45716. The position is 5 because
  // the first line, 1900 and its newline, takes five characters.
  EXPECT_EQ(python_check(kQsheetRawColumnB, {engine.file("d1900-engine.xlsx").string()}).find("B1=45716\n"), 5u);

  // The check reads LibreOffice's cached dates as serials: nothing is stale but the moment NOW() moved on.
  for (const char* name : {"d1900.xlsx", "d1904.xlsx"}) {
    // These are LibreOffice's own files, so the engine judges values it did not write. An empty
    // list passes too, since the loop then has nothing to compare.
    const auto checked = engine.ok("sheet", {"check", (lo / name).string()});
    for (const auto& stale : checked["stale_cached_values"])
      EXPECT_EQ(stale["address"], "Data!B" + std::to_string(kQsheetNowRow)) << name << ": " << stale;
  }
}

TEST(QuillmarkSheet, ReadFiltersByRangeColumnsAndCellType) {
  QuillmarkEngine engine;
  const auto book = qsheet_make_book(engine, "book.xlsx").string();
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> addresses;
  };
  // Without arguments the first sheet is read row by row, and C4, which is null in the fixture, is
  // left out; asking for empty cells is what brings it up. The column list mixes single letters
  // and spans, and together with a range the two are intersected: A,C:D within A1:D2 drops column
  // B.
  const std::vector<Case> cases = {
      {{}, {"A1", "B1", "C1", "D1", "A2", "B2", "C2", "D2", "A3", "B3", "C3", "D3", "A4", "B4", "D4"}},
      {{"--range", "B2:D3"}, {"B2", "C2", "D2", "B3", "C3", "D3"}},
      {{"--cols", "A,C:D", "--range", "A1:D2"}, {"A1", "C1", "D1", "A2", "C2", "D2"}},
      {{"--where", "formula"}, {"D2", "D3", "B4", "D4"}},
      {{"--where", "empty"}, {"C4"}},
      {{"--where", "text", "--cols", "A"}, {"A1", "A2", "A3", "A4"}},
      {{"--where", "number", "--range", "B2:C3"}, {"B2", "C2", "B3", "C3"}},
      {{"--sheet", "Calc", "--where", "error"}, {"D1"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"read", book};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto answer = engine.ok("sheet", args);
    std::vector<std::string> got;
    for (const auto& cell : answer["cells"]) got.push_back(cell["address"].get<std::string>());
    // Comparing the vectors checks the order of the cells as well as their selection.
    EXPECT_EQ(got, c.addresses) << ::testing::PrintToString(c.args) << " -> " << answer["cells"];
  }

  // Even with a single cell requested, the answer describes both sheets, so Calc is found at index
  // 1. The value arrives as a JSON number and the formula keeps its equals sign.
  const auto full = engine.ok("sheet", {"read", book, "--range", "D4:D4"});
  ASSERT_EQ(full["cells"].size(), 1u);
  EXPECT_EQ(full["cells"][0]["formula"], "=SUM(D2:D3)");
  EXPECT_EQ(full["cells"][0]["value"], 3.3);
  EXPECT_EQ(full["sheets"][0]["dimension"], "A1:D4");
  EXPECT_EQ(full["sheets"][1]["name"], "Calc");

  const auto stats = engine.ok("sheet", {"read", book, "--stats", "--max-rows", "2", "--range", "B2:B3"});
  // B2 and B3 hold 2 and 3, hence the sum of 5 and the mean of 2.5.
  EXPECT_EQ(stats["stats"][0], oxv::Json::parse(R"({"column":"B","count":2,"sum":5,"min":2,"max":3,"mean":2.5})"));
  // The limit counts rows, not cells: two rows of four columns end at D2, and the flag tells the
  // reader that more follows.
  const auto cut = engine.ok("sheet", {"read", book, "--max-rows", "2"});
  EXPECT_EQ(cut["truncated"], true);
  EXPECT_EQ(cut["cells"].back()["address"], "D2");
  const auto formats = engine.ok("sheet", {"read", book, "--formats", "--range", "A1:A1"});
  EXPECT_EQ(formats["cells"][0]["format"]["font"]["bold"], true) << formats;
}

TEST(QuillmarkSheet, CheckReportsErrorsBrokenReferencesAndStaleValues) {
  QuillmarkEngine engine;
  // The script below patches the sheet's XML by exact text, such as the SUM formula followed
  // directly by its value 5. If the engine's way of writing cells changes, the replacement
  // silently does nothing, and the assertions on stale values are where it shows.
  qsheet_make_book(engine, "book.xlsx");
  // A cached total that no longer matches its inputs, and formulas that cannot work.
  python_check(R"(
import sys, zipfile, shutil
src, dst = sys.argv[1], sys.argv[2]
zin = zipfile.ZipFile(src); zout = zipfile.ZipFile(dst, 'w', zipfile.ZIP_DEFLATED)
for item in zin.infolist():
    data = zin.read(item.filename)
    if item.filename == 'xl/worksheets/sheet1.xml':
        data = data.replace(b'<f>SUM(B2:B3)</f><v>5</v>', b'<f>SUM(B2:B3)</f><v>50</v>')
        data = data.replace(b'</sheetData>', b'<row r="9"><c r="A9"><f>Missing!A1+1</f></c><c r="B9"><f>#REF!*2</f></c>'
                            b'<c r="C9"><f>C10</f></c></row><row r="10"><c r="C10"><f>C9+1</f></c></row></sheetData>')
    zout.writestr(item, data)
zout.close()
)",
               {engine.file("book.xlsx").string(), engine.file("broken.xlsx").string()});
  const auto answer = engine.ok("sheet", {"check", engine.file("broken.xlsx").string()});
  EXPECT_EQ(answer["clean"], false);
  // Gathers the addresses of one list in the answer, in the order reported, so that the
  // comparisons below also fix that order: Data before Calc, and within Data from left to right.
  auto addresses = [&](const char* key) {
    std::vector<std::string> out;
    for (const auto& item : answer[key]) out.push_back(item["address"].get<std::string>());
    return out;
  };
  // A9 refers to a sheet that does not exist and B9 contains #REF! itself, so each appears here
  // and again in the list for its particular cause. C9 and C10 read each other and are reported as
  // circular only, not as errors.
  EXPECT_EQ(addresses("formula_errors"),
            (std::vector<std::string>{"Data!A9", "Data!B9", "Calc!D1"}))
      << answer;
  EXPECT_EQ(answer["formula_errors"][0]["error"], "#REF!");
  EXPECT_EQ(answer["formula_errors"][2]["error"], "#DIV/0!");
  EXPECT_EQ(addresses("missing_sheet_references"), (std::vector<std::string>{"Data!A9"}));
  EXPECT_EQ(answer["missing_sheet_references"][0]["sheets"][0], "Missing");
  EXPECT_EQ(addresses("ref_errors_in_formulas"), (std::vector<std::string>{"Data!B9"}));
  EXPECT_EQ(addresses("circular_references"), (std::vector<std::string>{"Data!C9", "Data!C10"}));
  // B4 is the sole entry because no other formula reads it, so the false 50 does not spread. The
  // formulas added in rows 9 and 10 have no cached values that could be stale.
  ASSERT_EQ(answer["stale_cached_values"].size(), 1u) << answer;
  EXPECT_EQ(answer["stale_cached_values"][0]["address"], "Data!B4");
  EXPECT_EQ(answer["stale_cached_values"][0]["cached"], 50);
  EXPECT_EQ(answer["stale_cached_values"][0]["computed"], 5);

  // The engine's own output is consistent apart from the deliberate division by zero.
  const auto own = engine.ok("sheet", {"check", engine.file("book.xlsx").string()});
  // The one issue is Calc!D1, which divides Data!B2 by zero.
  EXPECT_EQ(own["issues"], 1) << own;
  EXPECT_TRUE(own["stale_cached_values"].empty());
}

TEST(QuillmarkSheet, ApplyEditsCellsAndOperationsAndRecomputes) {
  QuillmarkEngine engine;
  const auto base = qsheet_make_book(engine, "base.xlsx");
  // The bytes of the fresh workbook serve twice: they are written back before each case, and they
  // are what a refused edit or a dry run must leave behind.
  const std::string base_bytes = oxv::testing::read_file(base);
  struct Case {
    const char* name;
    const char* mode;  // "--ops" or "--cells"
    const char* json;
    std::vector<std::string> flags;
    // Searched for in the raw error text, which is JSON. That is why the case for the unknown
    // operation expects backslashes before the quotes around its name.
    const char* error;                   // expected error code, or nullptr
    std::vector<std::string> expected;   // cached values, or formulas when prefixed with "f:"
  };
  // Each case starts from the same book. In the first, B2 = 10 gives D2 = 15, D4 = 15.3 and
  // Calc!A1 = 30.6; the leading apostrophe makes the entry text and is not stored, so A6 holds
  // "=kept as text". With two rows inserted at 3, old row 3 becomes row 5, the new D3 is 4*2 = 8,
  // and the sum, stretched to D2:D5, is 3 + 8 + 0.3 = 11.3.
  const std::vector<Case> cases = {
      {"cells with a formula and a sheet prefix", "--cells",
       R"([{"address": "B2", "value": 10}, {"address": "Calc!E1", "formula": "=Data!D2+1", "style": {"bold": true}},
           {"address": "A6", "value": "'=kept as text"}])",
       {}, nullptr, {"Data!D2=15", "Data!D4=15.3", "Calc!A1=30.6", "Calc!E1=16", "Data!A6==kept as text", "f:Calc!E1==Data!D2+1"}},
      {"inserted rows move references", "--ops",
       R"([{"op": "insert_rows", "at": 3, "count": 2}, {"op": "set_cell", "cell": "B3", "value": 4},
           {"op": "set_cell", "cell": "C3", "value": 2}, {"op": "set_formula", "cell": "D3", "formula": "B3*C3"}])",
       {}, nullptr, {"f:Data!D5==B5*C5", "f:Data!D6==SUM(D2:D5)", "f:Calc!A1==Data!D6*2", "Data!D6=11.3", "Calc!A1=22.6"}},
      {"deleted rows shrink ranges and turn references into #REF!", "--ops", R"([{"op": "delete_rows", "at": 2}])", {},
       nullptr, {"f:Data!D3==SUM(D2:D2)", "f:Data!B3==SUM(B2:B2)", "Data!D3=0.30000000000000004", "f:Calc!A1==Data!D3*2",
                 "f:Calc!D1==#REF!/0", "Calc!D1=#REF!"}},
      {"renamed sheet followed by formulas", "--ops",
       R"([{"op": "rename_sheet", "sheet": "Data", "name": "Stock 2024"}, {"op": "format_range", "range": "D2:D4",
           "sheet": "Stock 2024", "number_format": "0.00", "fill": "FFF2CC"}])",
       {}, nullptr, {"f:Calc!A1=='Stock 2024'!D4*2", "Calc!A1=6.6"}},
      {"sheet, merge, width, panes and filter operations", "--ops",
       R"([{"op": "add_sheet", "name": "Notes"}, {"op": "set_cell", "cell": "Notes!A1", "value": "hi"},
           {"op": "merge_cells", "range": "A6:C6"}, {"op": "set_column_width", "column": "A:B", "width": 22},
           {"op": "freeze_panes", "cell": "B2"}, {"op": "auto_filter", "range": "A1:D4"},
           {"op": "clear_range", "range": "C2:C3"}])",
       {}, nullptr, {"Notes!A1=hi", "Data!D4=0"}},
      {"unknown operation refused by name", "--ops", R"([{"op": "set_cell", "cell": "B2", "value": 1}, {"op": "explode"}])",
       {}, "unknown operation \\\"explode\\\"", {}},
      {"an invalid operation fails the whole call", "--ops",
       R"([{"op": "set_cell", "cell": "B2", "value": 1}, {"op": "delete_sheet", "sheet": "Nope"}])", {},
       "operation_failed", {}},
      {"best effort skips the failing operation", "--ops",
       R"([{"op": "set_cell", "cell": "B2", "value": 1}, {"op": "set_cell", "cell": "ZZZZ9", "value": 1},
           {"op": "set_cell", "cell": "B3", "value": 2}])",
       {"--best-effort"}, nullptr, {"Data!B4=3", "Data!D4=1.7"}},
      {"stop on error keeps what came before", "--ops",
       R"([{"op": "set_cell", "cell": "B2", "value": 1}, {"op": "delete_sheet", "sheet": "Nope"},
           {"op": "set_cell", "cell": "B3", "value": 2}])",
       {"--stop-on-error"}, nullptr, {"Data!B4=4", "Data!B3=3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The edits are made in place, so without this reset each case would build on the result of
    // the one before and its numbers would be wrong.
    oxv::testing::write_file(base, base_bytes);
    oxv::testing::write_file(engine.file("edit.json"), c.json);
    std::vector<std::string> args{"apply", base.string(), c.mode, engine.file("edit.json").string()};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    const auto result = engine.run("sheet", args);
    // For a refusal the file is compared byte for byte. It matters most for the invalid operation,
    // where a valid write to B2 comes first: by default the list is applied as a whole or not at
    // all.
    if (c.error) {
      EXPECT_NE(qsheet_error(result).find(c.error), std::string::npos) << qsheet_error(result);
      EXPECT_EQ(oxv::testing::read_file(base), base_bytes) << "a refused edit changed the workbook";
      continue;
    }
    ASSERT_TRUE(result.has_value()) << result.error();
    const auto cells = qsheet_dump(base, "both");
    // The flags change what survives a failing operation. Best effort skips it and goes on, so B2
    // = 1 and B3 = 2 give B4 = 3 and D4 = 1.5 + 0.2 = 1.7. Stopping on error keeps B2 = 1 but
    // never reaches B3, which stays 3, so B4 is 4.
    for (const std::string& e : c.expected) EXPECT_TRUE(qsheet_has(cells, e)) << e << "\n" << ::testing::PrintToString(cells);
  }

  // A dry run reports the edit and writes nothing.
  oxv::testing::write_file(base, base_bytes);
  oxv::testing::write_file(engine.file("edit.json"), R"([{"op": "set_cell", "cell": "B2", "value": 9}])");
  const auto dry = engine.ok("sheet", {"apply", base.string(), "--ops", engine.file("edit.json").string(), "--dry-run"});
  // The operation counts as applied although nothing is written, so a caller has to look at the
  // written member to know whether the file changed.
  EXPECT_EQ(dry["written"], false);
  EXPECT_EQ(dry["applied"], 1);
  EXPECT_EQ(oxv::testing::read_file(base), base_bytes);

  // --out leaves the source alone and the result opens in openpyxl with the operations' effects.
  engine.ok("sheet", {"apply", base.string(), "--ops", engine.file("edit.json").string(), "--out",
                      engine.file("copy.xlsx").string()});
  EXPECT_EQ(oxv::testing::read_file(base), base_bytes);
  // The same edit, now written to a copy: 9 * 1.5 = 13.5.
  EXPECT_TRUE(qsheet_has(qsheet_dump(engine.file("copy.xlsx"), "values"), "Data!D2=13.5"));
}

TEST(QuillmarkSheet, PlainCellWritesKeepEveryOtherPartAsItWas) {
  QuillmarkEngine engine;
  // No formula anywhere: styles, a merged range, a second sheet, shared strings.
  python_check(R"(
import sys, openpyxl
from openpyxl.styles import Font
wb = openpyxl.Workbook(); ws = wb.active; ws.title = 'Data'
ws['A1'] = 'Name'; ws['A1'].font = Font(bold=True)
ws['B2'] = 3.5; ws['B2'].number_format = '0.00'
ws['D1'] = 'wide'; ws.merge_cells('D1:E1')
ws['A4'] = 'four'
wb.create_sheet('Other')['A1'] = 'x'
wb.save(sys.argv[1])
)",
               {engine.file("plain.xlsx").string()});
  const std::string before = oxv::testing::read_file(engine.file("plain.xlsx"));
  // Each write covers another situation: a number over a formatted one, a null that clears the
  // value but must leave the bold style, characters that need escaping in XML, text beginning with
  // an equals sign in a row that did not exist, a boolean, a cell on the second sheet, and the
  // first cell of a merged range.
  oxv::testing::write_file(engine.file("cells.json"), R"([{"address": "B2", "value": 7}, {"address": "A1", "value": null},
      {"address": "C4", "value": "a < b & \"c\""}, {"address": "A9", "value": "'=not a formula"}, {"address": "B3", "value": true},
      {"address": "Other!C3", "value": -0.25}, {"address": "D1", "value": "top"}])");
  const auto dry = engine.ok("sheet", {"apply", engine.file("plain.xlsx").string(), "--cells", engine.file("cells.json").string(), "--dry-run"});
  EXPECT_EQ(dry["applied"], 7) << dry;
  EXPECT_EQ(dry["written"], false);
  EXPECT_EQ(oxv::testing::read_file(engine.file("plain.xlsx")), before);

  // The edit below replaces the workbook in place, so the old package is kept under another name
  // for the comparison of parts.
  oxv::testing::write_file(engine.file("before.xlsx"), before);
  const auto answer = engine.ok("sheet", {"apply", engine.file("plain.xlsx").string(), "--cells", engine.file("cells.json").string()});
  EXPECT_EQ(answer["applied"], 7) << answer;
  // Results are listed in the order of the edits: index 5 is the sixth one, the write to the other
  // sheet.
  EXPECT_EQ(answer["operations"][5]["cell"], "Other!C3") << answer;
  // The two edited sheets are left out of the comparison, and the remaining parts must have equal
  // content, with the same part names in both packages. The dimensions A1:E9 cover the merged
  // D1:E1 and the new row 9.
  EXPECT_EQ(python_check(R"(
import sys, zipfile, openpyxl
wb = openpyxl.load_workbook(sys.argv[1]); ws = wb['Data']
print(ws['A1'].value, ws['A1'].font.b, ws['B2'].value, ws['B2'].number_format, ws['B3'].value, ws['C4'].value)
print(ws['A9'].value, ws['A4'].value, ws['D1'].value, ws.merged_cells.ranges[0].coord, ws.dimensions, wb['Other']['C3'].value)
old = zipfile.ZipFile(sys.argv[2]); new = zipfile.ZipFile(sys.argv[1])
print([n for n in old.namelist() if n not in ('xl/worksheets/sheet1.xml', 'xl/worksheets/sheet2.xml') and old.read(n) != new.read(n)],
      sorted(old.namelist()) == sorted(new.namelist()))
)",
                         {engine.file("plain.xlsx").string(), engine.file("before.xlsx").string()}),
            "None True 7 0.00 True a < b & \"c\"\n=not a formula four top D1:E1 A1:E9 -0.25\n[] True\n");
  EXPECT_EQ(qsheet_folder_entries(engine.file("plain.xlsx")), "");

  // A write inside a merged range (not its first cell) is refused as before, and nothing changes.
  const std::string edited = oxv::testing::read_file(engine.file("plain.xlsx"));
  oxv::testing::write_file(engine.file("cells.json"), R"([{"address": "E1", "value": 1}])");
  // E1 lies inside D1:E1, whose value belongs to D1.
  const auto merged = engine.run("sheet", {"apply", engine.file("plain.xlsx").string(), "--cells", engine.file("cells.json").string()});
  EXPECT_NE(qsheet_error(merged).find("merged range"), std::string::npos) << qsheet_error(merged);
  EXPECT_EQ(oxv::testing::read_file(engine.file("plain.xlsx")), edited);

  // Created and fully rewritten workbooks have no folder entries either.
  const auto book = qsheet_make_book(engine, "made.xlsx");
  EXPECT_EQ(qsheet_folder_entries(book), "");
  oxv::testing::write_file(engine.file("ops.json"), R"([{"op": "add_sheet", "name": "More"}])");
  // Adding a sheet goes through the operations, not the plain cell writes tested above, so the
  // package written that way is checked as well.
  engine.ok("sheet", {"apply", book.string(), "--ops", engine.file("ops.json").string()});
  EXPECT_EQ(qsheet_folder_entries(book), "");
}

// The parts of a package and the SHA-256 of each, a line each: "name sha".
const char* kQsheetPartDigests = R"PY(
import sys, zipfile, hashlib
z = zipfile.ZipFile(sys.argv[1])
for n in sorted(z.namelist()):
    if not n.endswith('/'): print(n, hashlib.sha256(z.read(n)).hexdigest())
)PY";

// Maps each part to its digest. The line is cut at its first space, which works because the part
// names in these packages contain none.
std::map<std::string, std::string> qsheet_parts(const qsheet_fs::path& file) {
  std::map<std::string, std::string> out;
  for (const auto& line : qsheet_lines(python_check(kQsheetPartDigests, {file.string()})))
    out[line.substr(0, line.find(' '))] = line.substr(line.find(' ') + 1);
  return out;
}

// A workbook with a chart, custom properties, a comment and a sheet-scoped name, as openpyxl writes it, as
// LibreOffice saves it again, and with a pivot table and its cache added: a value, a formula and a style
// are each edited in place. Every part the
// edit does not have to change stays byte for byte; the edited cell and the cached values that follow
// from it are right; openpyxl and LibreOffice open the result.
TEST(LibreOffice, EngineSheetEditsKeepEveryPartTheyDoNotChange) {
  if (!oxv::process::find_in_path("soffice")) FAIL() << "soffice is missing: apt-get install libreoffice-calc-nogui";
  QuillmarkEngine engine;
  python_check(R"(
import sys, io, zipfile, openpyxl
from openpyxl.chart import BarChart, Reference
from openpyxl.comments import Comment
from openpyxl.workbook.defined_name import DefinedName
wb = openpyxl.Workbook(); ws = wb.active; ws.title = 'Data'
for i in range(1, 5): ws.cell(i, 1, i)
ws['B1'] = '=SUM(A1:A4)'
ws['A2'].comment = Comment('checked', 'me')
chart = BarChart(); chart.add_data(Reference(ws, min_col=1, min_row=1, max_row=4)); ws.add_chart(chart, 'D1')
wb.defined_names.append(DefinedName('Inputs', localSheetId=0, attr_text='Data!$A$1:$A$4'))
buffer = io.BytesIO(); wb.save(buffer)
# Custom document properties, as a newer openpyxl or another program writes them.
custom = ('<?xml version="1.0" encoding="UTF-8" standalone="yes"?><Properties xmlns="http://schemas.openxmlformats.org/officeDocument/2006/custom-properties" '
          'xmlns:vt="http://schemas.openxmlformats.org/officeDocument/2006/docPropsVTypes"><property fmtid="{D5CDD505-2E9C-101B-9397-08002B2CF9AE}" pid="2" name="Project">'
          '<vt:lpwstr>Atlas</vt:lpwstr></property></Properties>')
with zipfile.ZipFile(buffer) as src, zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as out:
    for item in src.infolist():
        data = src.read(item.filename)
        if item.filename == '[Content_Types].xml':
            data = data.replace(b'</Types>', b'<Override PartName="/docProps/custom.xml" ContentType="application/vnd.openxmlformats-officedocument.custom-properties+xml"/></Types>')
        if item.filename == '_rels/.rels':
            data = data.replace(b'</Relationships>', b'<Relationship Id="rIdCustom" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/custom-properties" Target="docProps/custom.xml"/></Relationships>')
        out.writestr(item, data)
    out.writestr('docProps/custom.xml', custom)
)",
               {engine.file("chart.xlsx").string()});
  const qsheet_fs::path lo = engine.workspace / "lo";
  // LibreOffice lays out the package in its own way, so its saved copy gives the engine a second
  // form of the same content to preserve.
  auto resaved = oxv::process::run({"soffice", "-env:UserInstallation=file://" + (engine.workspace / "lo-profile").string(),
                                    "--headless", "--convert-to", "xlsx", "--outdir", lo.string(),
                                    engine.file("chart.xlsx").string()});
  ASSERT_TRUE(resaved.has_value() && resaved->success()) << (resaved ? resaved->err : resaved.error());
  // The same with a pivot table over A1:A4 and its cache, parts as a spreadsheet program writes them.
  python_check(R"(
import sys, zipfile
M = 'http://schemas.openxmlformats.org/spreadsheetml/2006/main'
R = 'http://schemas.openxmlformats.org/officeDocument/2006/relationships'
REL = 'http://schemas.openxmlformats.org/package/2006/relationships'
CT = 'application/vnd.openxmlformats-officedocument.spreadsheetml.'
parts = {
  'xl/pivotCache/pivotCacheDefinition1.xml': '<pivotCacheDefinition xmlns="%s" xmlns:r="%s" r:id="rId1" recordCount="4"><cacheSource type="worksheet"><worksheetSource ref="A1:A4" sheet="Data"/></cacheSource><cacheFields count="1"><cacheField name="N" numFmtId="0"><sharedItems containsSemiMixedTypes="0" containsString="0" containsNumber="1" containsInteger="1" minValue="1" maxValue="4"/></cacheField></cacheFields></pivotCacheDefinition>' % (M, R),
  'xl/pivotCache/_rels/pivotCacheDefinition1.xml.rels': '<Relationships xmlns="%s"><Relationship Id="rId1" Type="%s/pivotCacheRecords" Target="pivotCacheRecords1.xml"/></Relationships>' % (REL, R),
  'xl/pivotCache/pivotCacheRecords1.xml': '<pivotCacheRecords xmlns="%s" count="4"><r><n v="1"/></r><r><n v="2"/></r><r><n v="3"/></r><r><n v="4"/></r></pivotCacheRecords>' % M,
  'xl/pivotTables/pivotTable1.xml': '<pivotTableDefinition xmlns="%s" name="P1" cacheId="7" dataCaption="Values" updatedVersion="6" minRefreshableVersion="3" createdVersion="6"><location ref="H1:H2" firstHeaderRow="1" firstDataRow="1" firstDataCol="0"/><pivotFields count="1"><pivotField dataField="1" showAll="0"/></pivotFields><rowItems count="1"><i/></rowItems><colItems count="1"><i/></colItems><dataFields count="1"><dataField name="Sum of N" fld="0" baseField="0" baseItem="0"/></dataFields></pivotTableDefinition>' % M,
  'xl/pivotTables/_rels/pivotTable1.xml.rels': '<Relationships xmlns="%s"><Relationship Id="rId1" Type="%s/pivotCacheDefinition" Target="../pivotCache/pivotCacheDefinition1.xml"/></Relationships>' % (REL, R),
}
types = {'/xl/pivotCache/pivotCacheDefinition1.xml': 'pivotCacheDefinition+xml', '/xl/pivotCache/pivotCacheRecords1.xml': 'pivotCacheRecords+xml', '/xl/pivotTables/pivotTable1.xml': 'pivotTable+xml'}
with zipfile.ZipFile(sys.argv[1]) as src, zipfile.ZipFile(sys.argv[2], 'w', zipfile.ZIP_DEFLATED) as out:
    for item in src.infolist():
        data = src.read(item.filename).decode()
        if item.filename == '[Content_Types].xml':
            data = data.replace('</Types>', ''.join('<Override PartName="%s" ContentType="%s%s"/>' % (k, CT, v) for k, v in types.items()) + '</Types>')
        if item.filename == 'xl/_rels/workbook.xml.rels':
            data = data.replace('</Relationships>', '<Relationship Id="rIdPivot" Type="%s/pivotCacheDefinition" Target="pivotCache/pivotCacheDefinition1.xml"/></Relationships>' % R)
        if item.filename == 'xl/workbook.xml':
            data = data.replace('</workbook>', '<pivotCaches><pivotCache cacheId="7" r:id="rIdPivot" xmlns:r="%s"/></pivotCaches></workbook>' % R)
        if item.filename == 'xl/worksheets/_rels/sheet1.xml.rels':
            data = data.replace('</Relationships>', '<Relationship Id="rIdPt" Type="%s/pivotTable" Target="/xl/pivotTables/pivotTable1.xml"/></Relationships>' % R)
        out.writestr(item, data)
    for name, text in parts.items(): out.writestr(name, text)
)",
               {engine.file("chart.xlsx").string(), engine.file("pivot.xlsx").string()});

  struct Edit {
    const char* name;
    const char* flag;
    const char* json;
    // The check prints three lines, and an edit looks for its own: A1 = 5 gives 5+2+3+4 = 14 in
    // B1, and C1 doubles the unedited sum 10 to 20. The doubled equals sign is the separator
    // followed by the formula's own.
    const char* expected;  // a line of the openpyxl check below
  } edits[] = {
      {"value", "--cells", R"([{"address": "A1", "value": 5}])", "A1=5 B1=14"},
      {"formula", "--cells", R"([{"address": "C1", "formula": "=B1*2"}])", "C1==B1*2 cached 20"},
      {"style", "--ops", R"([{"op": "format_range", "range": "A2:A3", "bold": true, "fill": "FFFF00"}])", "A2 bold True"},
  };
  // Edits go to a separate output, so the source stays as it is and its digests, taken once, hold
  // for all three edits.
  for (const auto& source : {engine.file("chart.xlsx"), lo / "chart.xlsx", engine.file("pivot.xlsx")}) {
    // Reading and checking look past the chart and the comment.
    const auto read = engine.ok("sheet", {"read", source.string(), "--where", "formula"});
    ASSERT_EQ(read["cells"].size(), 1u) << read;
    EXPECT_EQ(read["cells"][0]["formula"], "=SUM(A1:A4)");
    EXPECT_EQ(engine.ok("sheet", {"check", source.string()})["formulas"], 1);
    const auto original = qsheet_parts(source);
    // Makes sure the parts at stake are in the source to begin with. If LibreOffice had dropped
    // the chart on saving, the comparison below would pass without having looked at one.
    ASSERT_TRUE(original.contains("xl/charts/chart1.xml")) << source;
    ASSERT_TRUE(original.contains("docProps/custom.xml")) << source;
    if (source.filename() == "pivot.xlsx") { ASSERT_TRUE(original.contains("xl/pivotCache/pivotCacheRecords1.xml")); }
    for (const auto& e : edits) {
      SCOPED_TRACE(source.string() + ", " + e.name);
      oxv::testing::write_file(engine.file("edit.json"), e.json);
      const qsheet_fs::path out = engine.file(std::string("edited-") + e.name + ".xlsx");
      // The output names are the same for each of the three sources, hence --force.
      engine.ok("sheet", {"apply", source.string(), e.flag, engine.file("edit.json").string(), "--out", out.string(), "--force"});
      // What an edit may change: the edited sheet, the styles for a new format, the workbook part, and
      // the calc chain (dropped with its relationship and content type when formulas come or go).
      const std::set<std::string> may_change{"xl/worksheets/sheet1.xml", "xl/styles.xml", "xl/workbook.xml",
                                             "xl/_rels/workbook.xml.rels", "[Content_Types].xml", "xl/calcChain.xml"};
      const auto edited = qsheet_parts(out);
      for (const auto& [part, digest] : original) {
        // Parts in this set may be altered or dropped; the others must exist with the same digest.
        // The loop after this one covers the opposite direction, so an edit cannot bring in a new
        // part, not even a calc chain the source did not have.
        if (may_change.contains(part)) continue;
        ASSERT_TRUE(edited.contains(part)) << part << " was dropped";
        EXPECT_EQ(edited.at(part), digest) << part << " changed";
      }
      for (const auto& [part, digest] : edited) EXPECT_TRUE(original.contains(part)) << part << " was added";
      EXPECT_NE(python_check(R"(
import sys, openpyxl
v = openpyxl.load_workbook(sys.argv[1], data_only=True)['Data']
f = openpyxl.load_workbook(sys.argv[1])['Data']
print('A1=%s B1=%s' % (v['A1'].value, v['B1'].value))
print('C1=%s cached %s' % (f['C1'].value, v['C1'].value))
print('A2 bold %s' % f['A2'].font.b)
)",
                             {out.string()})
                    .find(e.expected),
                std::string::npos);
      auto opened = oxv::process::run({"soffice", "-env:UserInstallation=file://" + (engine.workspace / "lo-profile").string(),
                                       "--headless", "--convert-to", "csv", "--outdir", (engine.workspace / "csv").string(),
                                       out.string()});
      EXPECT_TRUE(opened.has_value() && opened->success() &&
                  qsheet_fs::exists(engine.workspace / "csv" / (std::string("edited-") + e.name + ".csv")))
          << (opened ? opened->err : opened.error());
    }
  }
}

TEST(QuillmarkSheet, LinksAreListedUpdatedAndBroken) {
  QuillmarkEngine engine;
  const auto book = engine.file("linked.xlsx").string();
  python_check(kQsheetLinkedBook, {book, "prices.xlsx", "9", engine.file("prices.xlsx").string()});

  const auto listed = engine.ok("sheet", {"links", book});
  ASSERT_EQ(listed["links"].size(), 1u) << listed;
  // The index counts from 0 and is what --break takes below. Formulas name the same link as [1],
  // counting from 1.
  EXPECT_EQ(listed["links"][0]["index"], 0);
  EXPECT_EQ(listed["links"][0]["target"], "prices.xlsx");
  EXPECT_EQ(listed["links"][0]["exists"], true);
  EXPECT_EQ(listed["links"][0]["inside_allowed_folders"], true);
  EXPECT_EQ(listed["links"][0]["used_by"][0]["cell"], "Main!B1");

  // The check keeps the formula's cached value (the link is not opened) and sees no missing link.
  const auto checked = engine.ok("sheet", {"check", book});
  EXPECT_TRUE(checked["missing_external_links"].empty()) << checked;
  EXPECT_TRUE(checked["stale_cached_values"].empty()) << checked;

  // Refreshing the link recomputes what reads it, directly (B1) or through another formula (D1).
  const auto updated = engine.ok("sheet", {"links", book, "--update"});
  // The three are B1, which reads the link, D1, which reads B1, and C1. C1 is plain A1+1 and reads
  // no link, but the fixture stores it with an empty value, so it is computed too.
  EXPECT_EQ(updated["formulas_recomputed"], 3) << updated;
  EXPECT_FALSE(updated.contains("not_recomputed")) << updated;
  // The link's own part keeps a copy of the values read from the other workbook, and it has to be
  // refreshed along with the cells. Otherwise the package would contradict itself, with formulas
  // computed from 9 beside an older copy.
  const std::string link_part = python_check(
      "import sys, zipfile; print(zipfile.ZipFile(sys.argv[1]).read('xl/externalLinks/externalLink1.xml').decode())",
      {book});
  EXPECT_NE(link_part.find("<v>9</v>"), std::string::npos) << link_part;
  const auto values = qsheet_dump(book, "both");
  // The linked price 9 gives 9*2 = 18 in B1 and 19 in D1. The last entry shows that B1 is still a
  // formula on the link and was not turned into a number.
  for (const char* expected : {"Main!B1=18", "Main!D1=19", "Main!C1=6", "f:Main!B1==[1]Prices!A1*2"})
    EXPECT_TRUE(qsheet_has(values, expected)) << expected << "\n" << ::testing::PrintToString(values);
  EXPECT_EQ(qsheet_folder_entries(book), "") << "the rewritten package gained folder entries";
  EXPECT_TRUE(engine.ok("sheet", {"check", book})["stale_cached_values"].empty());

  // A formula reading a sheet the link's cached values do not hold keeps its value and is named.
  python_check(kQsheetLinkedBook, {engine.file("partial.xlsx").string(), "prices.xlsx", "9", engine.file("prices.xlsx").string()});
  // Replaces C1's formula with one on the sheet Costs of the linked workbook and gives it the
  // cached value 4. That number must survive the refresh, while D1 still becomes 19: one formula
  // that cannot be computed does not hold up the others.
  python_check(R"(
import sys, zipfile
src = zipfile.ZipFile(sys.argv[1]); items = [(i, src.read(i.filename)) for i in src.infolist()]; src.close()
out = zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED)
for item, data in items:
    if item.filename == 'xl/worksheets/sheet1.xml':
        data = data.replace(b'<f>A1+1</f><v></v>', b'<f>[1]Costs!A1+1</f><v>4</v>')
    out.writestr(item, data)
out.close()
)",
               {engine.file("partial.xlsx").string()});
  const auto partial = engine.ok("sheet", {"links", engine.file("partial.xlsx").string(), "--update"});
  ASSERT_EQ(partial["not_recomputed"].size(), 1u) << partial;
  EXPECT_EQ(partial["not_recomputed"][0]["cell"], "Main!C1");
  EXPECT_TRUE(qsheet_has(qsheet_dump(engine.file("partial.xlsx"), "values"), "Main!C1=4"));
  EXPECT_TRUE(qsheet_has(qsheet_dump(engine.file("partial.xlsx"), "values"), "Main!D1=19"));

  // Breaking a link freezes the formula that read it at its last value, so B1 becomes the plain
  // number 18 while C1 remains a formula. The check below also looks for leftovers: neither a link
  // part nor a content type for one may remain in the package.
  const auto broken = engine.ok("sheet", {"links", book, "--break", "0"});
  EXPECT_EQ(broken["formulas_replaced_by_values"], 1);
  EXPECT_TRUE(broken["links"].empty());
  EXPECT_EQ(python_check(R"(
import sys, zipfile, openpyxl
names = zipfile.ZipFile(sys.argv[1]).namelist()
print([n for n in names if 'externalLink' in n])
wb = openpyxl.load_workbook(sys.argv[1]); ws = wb.active
print(len(wb._external_links), ws['B1'].value, ws['C1'].value)
ct = zipfile.ZipFile(sys.argv[1]).read('[Content_Types].xml').decode()
print('externalLink' in ct)
)",
                         {book}),
            "[]\n0 18 =A1+1\nFalse\n");

  // A link whose file is missing is reported by the check; an unknown index is refused.
  python_check(kQsheetLinkedBook, {engine.file("orphan.xlsx").string(), "gone.xlsx", "1", engine.file("other.xlsx").string()});
  // The link points to gone.xlsx, while the fixture was given other.xlsx as the workbook to write,
  // so the target does not exist.
  const auto orphan = engine.ok("sheet", {"check", engine.file("orphan.xlsx").string()});
  ASSERT_EQ(orphan["missing_external_links"].size(), 1u) << orphan;
  EXPECT_EQ(orphan["missing_external_links"][0]["target"], "gone.xlsx");
  // The workbook has one link, at index 0, so 3 is out of range and must be refused with a code of
  // its own.
  EXPECT_NE(qsheet_error(engine.run("sheet", {"links", engine.file("orphan.xlsx").string(), "--break", "3"})).find("link_not_found"),
            std::string::npos);
}

TEST(QuillmarkSheet, WorkbookWithTooManyFormulasIsRefusedPromptly) {
  QuillmarkEngine engine;
  // 200,001 formulas in a minimal hand-written package (quick to make, unlike a full writer).
  python_check(R"(
import sys, zipfile
rows = ''.join('<row r="%d"><c r="A%d"><v>%d</v></c><c r="B%d"><f>A%d*2</f></c></row>' % (r, r, r, r, r)
               for r in range(1, 200002))
z = zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED)
z.writestr('[Content_Types].xml', '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
  '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
  '<Default Extension="xml" ContentType="application/xml"/>'
  '<Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/>'
  '<Override PartName="/xl/worksheets/sheet1.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/></Types>')
z.writestr('_rels/.rels', '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" '
  'Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="xl/workbook.xml"/></Relationships>')
z.writestr('xl/workbook.xml', '<workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" '
  'xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><sheets><sheet name="Big" sheetId="1" r:id="rId1"/></sheets></workbook>')
z.writestr('xl/_rels/workbook.xml.rels', '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" '
  'Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet1.xml"/></Relationships>')
z.writestr('xl/worksheets/sheet1.xml', '<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData>' + rows + '</sheetData></worksheet>')
z.close()
)",
               {engine.file("big.xlsx").string()});
  const std::string before = oxv::testing::read_file(engine.file("big.xlsx"));
  oxv::testing::write_file(engine.file("edit.json"), R"([{"address": "A1", "value": 5}])");
  // The edit changes A1, which B1 alone reads, yet it is refused like the full check: the number
  // of formulas in the workbook decides, not how many the edit would reach.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"check", engine.file("big.xlsx").string()},
        std::vector<std::string>{"apply", engine.file("big.xlsx").string(), "--cells", engine.file("edit.json").string()}}) {
    const auto result = engine.run("sheet", args);
    EXPECT_NE(qsheet_error(result).find("too_many_formulas"), std::string::npos) << qsheet_error(result);
  }
  // Neither call may have touched the file, the edit without --out in particular, since it would
  // have written in place.
  EXPECT_EQ(oxv::testing::read_file(engine.file("big.xlsx")), before);
}

TEST(QuillmarkSheet, GuideDocumentsEveryOperation) {
  QuillmarkEngine engine;
  oxv::testing::write_file(engine.file("edit.json"), R"([{"op": "nope"}])");
  qsheet_make_book(engine, "book.xlsx");
  // The list of operations is taken from the engine's own refusal of a name it does not know. An
  // operation added to the engine is then expected in the guide without a change to this test.
  const std::string refusal = qsheet_error(engine.run("sheet", {"apply", engine.file("book.xlsx").string(), "--ops",
                                                              engine.file("edit.json").string()}));
  // The refusal names the known operations; each has its guide entry with fields and an example.
  const auto known = refusal.substr(refusal.find("known: ") + 7);
  std::vector<std::string> ops;
  std::string op;
  // Splits the list into runs of letters and underscores. A name is stored when the first other
  // character follows it, and the exchange empties the buffer for the next one.
  for (char ch : known) {
    // The cast is needed because isalpha is undefined for negative values, which a plain char can
    // have.
    if (std::isalpha(static_cast<unsigned char>(ch)) || ch == '_') op += ch;
    else if (!op.empty()) ops.push_back(std::exchange(op, ""));
  }
  // A guard against an empty or badly split list, with which the loop at the end would check
  // nothing and pass.
  ASSERT_GE(ops.size(), 13u) << refusal;
  oxv::Json documented = oxv::Json::object();
  const oxv::Json index = engine.ok("guide", {"sheets", "--index"});
  // The index gives the topics, and the entry of each topic that has operations is fetched by
  // name. Their documentation is merged into one object, because an operation may be described
  // under whichever topic suits it.
  for (const auto& topic : index["topics"]) {
    if (topic["ops"].empty()) continue;
    const oxv::Json entry = engine.ok("guide", {"sheets", topic["name"].get<std::string>()});
    for (const auto& [name, doc] : entry["ops"].items()) documented[name] = doc;
  }
  // Each operation needs a list of fields and an example that uses that same operation, which
  // catches an example copied from another entry and left unchanged.
  for (const auto& name : ops) {
    ASSERT_TRUE(documented.contains(name)) << name << " is not in the guide";
    EXPECT_FALSE(documented[name]["fields"].empty()) << name;
    EXPECT_EQ(documented[name]["example"]["op"], name) << name;
  }
}

}  // namespace
