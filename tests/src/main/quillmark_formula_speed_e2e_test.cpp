// The model's own quillmark_write calls applying 10,000 formulas of the kinds a formula engine finds
// slowest (COUNTIF over a fixed 10,000-row range, an exact VLOOKUP over 10,000 rows) to workbooks of
// 10,000 numbers, through `oxvantis --headless`: the answers name no formula deadline and every formula
// is written with its value cached, as the test's own Python computes it.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "support/headless.h"
#include "support/quillmark_agent_run.h"
#include "support/quillmark_engine.h"
#include "support/scripted_gateway.h"
#include "support/temp_home.h"

namespace {

namespace qfs_fs = std::filesystem;
using oxv::Json;
namespace qfs_script = oxv::testing::gateway_script;

// argv: the workbooks to write. Data!A1:A10000 random integers (many repeated), C1:C10000 a label of
// each row.
constexpr const char* kQfsBooks = R"PY(
import sys, random, openpyxl
rng = random.Random(1610)
values = [rng.randint(0, 4999) for _ in range(10000)]
for path in sys.argv[1:]:
    book = openpyxl.Workbook(); ws = book.active; ws.title = 'Data'
    for i, v in enumerate(values, 1):
        ws.cell(i, 1, v); ws.cell(i, 3, 'row %d' % i)
    book.save(path)
)PY";

// argv: the COUNTIF workbook, the VLOOKUP one. For each: how many of B1:B10000 hold a formula and a
// cached value, and the rows among a sample whose cached value is not the one computed here.
constexpr const char* kQfsCheck = R"PY(
import sys, openpyxl
def check(path, expected):
    formulas = openpyxl.load_workbook(path).active
    ws = openpyxl.load_workbook(path, data_only=True).active
    a = [ws.cell(i, 1).value for i in range(1, 10001)]
    written = sum(1 for i in range(1, 10001) if str(formulas.cell(i, 2).value).startswith('='))
    cached = sum(1 for i in range(1, 10001) if ws.cell(i, 2).value is not None)
    wrong = [n for n in (1, 2, 3, 777, 4096, 5000, 9999, 10000) if ws.cell(n, 2).value != expected(a, n)]
    print('written=%d cached=%d wrong=%s' % (written, cached, wrong))
check(sys.argv[1], lambda a, n: sum(1 for v in a if v > a[n - 1]))
check(sys.argv[2], lambda a, n: 'row %d' % (a.index(a[n - 1]) + 1))
)PY";

TEST(QuillmarkFormulaSpeedEndToEnd, TenThousandCountifsAndLookupsAreCachedWithinTheDeadline) {
  (void)oxv::testing::quillmark_engine_pack();
  oxv::testing::TempHome home;
  const qfs_fs::path record = home.root() / "requests.jsonl";
  Json countifs = Json::array();
  Json lookups = Json::array();
  for (int n = 1; n <= 10000; ++n) {
    const std::string row = std::to_string(n);
    countifs.push_back({{"address", "B" + row}, {"formula", "=COUNTIF(A$1:A$10000,\">\"&A" + row + ")"}});
    lookups.push_back({{"address", "B" + row}, {"formula", "=VLOOKUP(A" + row + ",A$1:C$10000,3,FALSE)"}});
  }
  const Json replies = Json::array(
      {qfs_script::tool_calls(
           {{"quillmark_write", {{"action", "sheet_apply"}, {"file", "countif.xlsx"}, {"cells", countifs}}},
            {"quillmark_write", {{"action", "sheet_apply"}, {"file", "vlookup.xlsx"}, {"cells", lookups}}}},
           "f"),
       qfs_script::text_stream({"公式已写入"})});
  oxv::testing::QuillmarkAgentRun r(home, replies, record);
  // Each call may take the engine's whole time when it is slow: wait past both.
  r.app->set_timeout(std::chrono::seconds(300));
  oxv::testing::python_check(kQfsBooks, {(r.ws / "countif.xlsx").string(), (r.ws / "vlookup.xlsx").string()});
  const Json done = r.run("在 countif.xlsx 和 vlookup.xlsx 的 B 列写入公式");
  EXPECT_EQ(done["reply"], "公式已写入") << done;

  const auto results = oxv::testing::recorded_tool_results(record, 1);
  for (const char* id : {"f0", "f1"}) {
    ASSERT_TRUE(results.contains(id)) << id;
    const Json answer = Json::parse(results.at(id), nullptr, false);
    ASSERT_FALSE(answer.is_discarded()) << id << ": " << results.at(id).substr(0, 2000);
    EXPECT_EQ(answer["ok"], true) << id << ": " << results.at(id).substr(0, 2000);
    EXPECT_FALSE(answer.contains("formula_deadline")) << id << ": " << answer.value("formula_deadline", Json()).dump();
  }
  EXPECT_EQ(oxv::testing::python_check(kQfsCheck, {(r.ws / "countif.xlsx").string(), (r.ws / "vlookup.xlsx").string()}),
            "written=10000 cached=10000 wrong=[]\nwritten=10000 cached=10000 wrong=[]\n");
}

}  // namespace
