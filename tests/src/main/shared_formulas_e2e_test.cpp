// Shared formulas read by the agent through `oxvantis --headless`: the scripted model calls
// spreadsheet_extract and spreadsheet_inspect on a workbook written as Excel writes a filled-down column
// (the first cell of a shared range holding the text, the others only its index, some without a cached
// value yet, and an array formula), and on the same workbook saved again by LibreOffice, which writes
// every formula out in full. Each cell's formula and cached value equal what the engine pack's
// `sheet read` gives, and what LibreOffice wrote out for the same cells.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "common/process.h"
#include "support/headless.h"
#include "support/quillmark_agent_run.h"
#include "support/quillmark_engine.h"
#include "support/scripted_gateway.h"
#include "support/temp_home.h"

namespace {

namespace sfe_fs = std::filesystem;
using oxv::Json;
namespace sfe_script = oxv::testing::gateway_script;

// Data!D2:D10 holds 2..10; E2:E10 = D*D and F2:F10 = SUM($D$2:D)+Other!A (shared, rows 8 to 10 without
// cached values); G2:G4 the array formula D2:D4*2. Other!A1:A11 holds 10..110.
constexpr const char* kSfeExcelBook = R"PY(
import sys, zipfile
NS = 'http://schemas.openxmlformats.org/spreadsheetml/2006/main'
R = 'http://schemas.openxmlformats.org/officeDocument/2006/relationships'
rows = []
for r in range(2, 11):
    cells = f'<c r="D{r}"><v>{r}</v></c>'
    if r == 2:
        cells += '<c r="E2"><f t="shared" ref="E2:E10" si="0">D2*D2</f><v>4</v></c>'
        cells += '<c r="F2"><f t="shared" ref="F2:F10" si="1">SUM($D$2:D2)+Other!A2</f><v>22</v></c>'
        cells += '<c r="G2"><f t="array" ref="G2:G4">D2:D4*2</f><v>4</v></c>'
    else:
        # rows 8 and 9 hold no cached value, as a workbook saved before it was recomputed
        cached = r * r if r < 8 else None
        cells += f'<c r="E{r}"><f t="shared" si="0"/>' + (f'<v>{cached}</v>' if cached else '') + '</c>'
        cells += f'<c r="F{r}"><f t="shared" si="1"/>' + (f'<v>{sum(range(2, r + 1)) + 10 * r}</v>' if r < 8 else '') + '</c>'
        if r <= 4: cells += f'<c r="G{r}"><v>{2 * r}</v></c>'
    rows.append(f'<row r="{r}">{cells}</row>')
sheet = f'<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n<worksheet xmlns="{NS}" xmlns:r="{R}"><dimension ref="D2:G10"/><sheetData>{"".join(rows)}</sheetData></worksheet>'
other = f'<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n<worksheet xmlns="{NS}"><sheetData>' + ''.join(f'<row r="{r}"><c r="A{r}"><v>{10 * r}</v></c></row>' for r in range(1, 12)) + '</sheetData></worksheet>'
parts = {
 '[Content_Types].xml': '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/><Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/><Override PartName="/xl/worksheets/sheet1.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/><Override PartName="/xl/worksheets/sheet2.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/></Types>',
 '_rels/.rels': '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="xl/workbook.xml"/></Relationships>',
 'xl/workbook.xml': f'<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n<workbook xmlns="{NS}" xmlns:r="{R}"><sheets><sheet name="Data" sheetId="1" r:id="rId1"/><sheet name="Other" sheetId="2" r:id="rId2"/></sheets></workbook>',
 'xl/_rels/workbook.xml.rels': '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet1.xml"/><Relationship Id="rId2" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet2.xml"/></Relationships>',
 'xl/worksheets/sheet1.xml': sheet,
 'xl/worksheets/sheet2.xml': other,
}
with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:
    for n, d in parts.items(): z.writestr(n, d)
)PY";

// A cell as the model reads it in the listing: its formula (null for a value) and its cached value or
// value (null when there is none).
struct SfeListed {
  Json formula;
  Json value;
};

// The listing of an extract result, "- Row 3: D=3; E==D3\*D3 \[cached=9\]", read back cell by cell
// (the formulas of these workbooks hold no "; ").
std::map<std::string, SfeListed> sfe_listed(const std::string& listing) {
  auto unescape = [](std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\\' && i + 1 < text.size()) ++i;
      out += text[i];
    }
    return out;
  };
  std::map<std::string, SfeListed> cells;
  std::size_t at = 0;
  for (std::size_t end; (end = listing.find('\n', at)) != std::string::npos; at = end + 1) {
    const std::string line = listing.substr(at, end - at);
    if (!line.starts_with("- Row ")) continue;
    const std::size_t colon = line.find(": ");
    const std::string row = line.substr(6, colon - 6);
    std::string_view rest = std::string_view(line).substr(colon + 2);
    while (!rest.empty()) {
      const std::size_t next = rest.find("; ");
      const std::string entry = unescape(rest.substr(0, next));
      rest = next == std::string_view::npos ? std::string_view() : rest.substr(next + 2);
      const std::size_t eq = entry.find('=');
      const std::string text = entry.substr(eq + 1);
      SfeListed cell;
      if (text.starts_with("=")) {
        const std::size_t cached = text.rfind(" [cached=");
        cell.formula = text.substr(0, cached);
        const std::string value = text.substr(cached + 9, text.size() - cached - 10);
        cell.value = value.empty() ? Json(nullptr) : Json(value);
      } else {
        cell.value = text;
      }
      cells[entry.substr(0, eq) + row] = cell;
    }
  }
  return cells;
}

// The engine pack's `sheet read` of the worksheet Data of `book`: its cells by address.
std::map<std::string, Json> sfe_pack_cells(oxv::testing::QuillmarkEngine& engine, const sfe_fs::path& book) {
  sfe_fs::copy_file(book, engine.file(book.filename().string()), sfe_fs::copy_options::overwrite_existing);
  const Json answer = engine.ok("sheet", {"read", book.filename().string(), "--sheet", "Data"});
  std::map<std::string, Json> cells;
  for (const Json& cell : answer["cells"]) cells.emplace(cell.value("address", ""), cell);
  return cells;
}

// The listing against the pack's cells: the same cells, each formula the pack's, each cached value the
// pack's value as the file writes it.
void sfe_expect_as_the_pack(const std::map<std::string, SfeListed>& ours, const std::map<std::string, Json>& pack,
                            const std::string& what) {
  EXPECT_EQ(ours.size(), pack.size()) << what;
  for (const auto& [address, theirs] : pack) {
    ASSERT_TRUE(ours.contains(address)) << what << " " << address;
    const SfeListed& cell = ours.at(address);
    EXPECT_EQ(cell.formula, theirs.contains("formula") ? theirs["formula"] : Json(nullptr)) << what << " " << address;
    const Json expected = theirs["value"].is_null() ? Json(nullptr) : Json(theirs["value"].dump());
    EXPECT_EQ(cell.value, expected) << what << " " << address;
  }
}

TEST(LibreOffice, TheAgentReadsSharedFormulasAsThePackAndLibreOfficeDo) {
  (void)oxv::testing::quillmark_engine_pack();
  oxv::testing::TempHome home;
  const sfe_fs::path record = home.root() / "requests.jsonl";
  const Json replies = Json::array(
      {sfe_script::tool_calls({{"spreadsheet_extract", {{"path", "excel.xlsx"}, {"sheet", "Data"}}},
                               {"spreadsheet_extract", {{"path", "libreoffice.xlsx"}, {"sheet", "Data"}}},
                               {"spreadsheet_inspect", {{"path", "excel.xlsx"}}}},
                              "x"),
       sfe_script::text_stream({"读完了"})});
  oxv::testing::QuillmarkAgentRun r(home, replies, record);
  const sfe_fs::path excel = r.ws / "excel.xlsx";
  oxv::testing::python_check(kSfeExcelBook, {excel.string()});
  // LibreOffice saves it again in a profile of the test's own.
  const sfe_fs::path lo_dir = home.root() / "lo";
  auto converted = oxv::process::run({"soffice", "-env:UserInstallation=file://" + (home.root() / "lo-profile").string(),
                                      "--headless", "--convert-to", "xlsx", "--outdir", lo_dir.string(), excel.string()});
  ASSERT_TRUE(converted.has_value() && converted->success())
      << "LibreOffice is needed (apt-get install libreoffice-calc): " << (converted ? converted->err : converted.error());
  sfe_fs::copy_file(lo_dir / "excel.xlsx", r.ws / "libreoffice.xlsx");
  // LibreOffice writes the formulas out in full: nothing of its file is shared.
  EXPECT_EQ(oxv::testing::python_check(R"(
import sys, zipfile
print(zipfile.ZipFile(sys.argv[1]).read('xl/worksheets/sheet1.xml').count(b't="shared"'))
)",
                                       {(r.ws / "libreoffice.xlsx").string()}),
            "0\n");

  const Json done = r.run("读一下这两个工作簿的公式");
  EXPECT_EQ(done["reply"], "读完了") << done;
  const auto stored = oxv::testing::session_tool_results(*r.app, r.session_id);
  ASSERT_EQ(stored.size(), 3u);
  ASSERT_TRUE(stored[0].is_string() && stored[1].is_string()) << stored[0] << stored[1];
  const auto ours = sfe_listed(stored[0].get<std::string>());
  const auto ours_lo = sfe_listed(stored[1].get<std::string>());
  const Json& inspected = stored[2];

  // Every cell of the shared ranges is its own formula, those without a cached value listed too.
  ASSERT_TRUE(ours.contains("E3") && ours.contains("F10") && ours.contains("G2")) << stored[0];
  EXPECT_EQ(ours.at("E3").formula, "=D3*D3");
  EXPECT_EQ(ours.at("E3").value, "9");
  EXPECT_EQ(ours.at("F10").formula, "=SUM($D$2:D10)+Other!A10");
  EXPECT_TRUE(ours.at("F10").value.is_null());
  EXPECT_EQ(ours.at("G2").formula, "=D2:D4*2");
  EXPECT_EQ(inspected["summary"]["formula_cells"], 19) << inspected;
  EXPECT_EQ(inspected["workbook"]["sheets"][0]["formula_cells"], 19);

  oxv::testing::QuillmarkEngine engine;
  sfe_expect_as_the_pack(ours, sfe_pack_cells(engine, excel), "excel.xlsx");
  sfe_expect_as_the_pack(ours_lo, sfe_pack_cells(engine, r.ws / "libreoffice.xlsx"), "libreoffice.xlsx");
  // LibreOffice's formulas, written out in full, are the ones read from the shared ranges.
  for (const auto& [address, cell] : ours) {
    ASSERT_TRUE(ours_lo.contains(address)) << address;
    EXPECT_EQ(ours_lo.at(address).formula, cell.formula) << address;
  }
  ASSERT_TRUE(ours_lo.contains("E9"));
  EXPECT_EQ(ours_lo.at("E9").value, "81");  // LibreOffice computed what had no value
}

}  // namespace
