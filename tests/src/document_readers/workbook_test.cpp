// The workbook reader through the spreadsheet tools, on packages the tests write part by part: range
// syntax, the cell rules, limits and the flags they set, merges, names, charts found directly and through
// drawings, and the parts that do not parse.
#include "document_readers/workbook.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "agent/tools/document/reader_tools.h"
#include "common/text.h"
#include "common/zip.h"
#include "document_readers/ooxml_package.h"
#include "support/test_files.h"
#include "support/tool_workspace.h"

namespace {

namespace doc_tools = agent::tools::document;
using oxv::Json;
using Parts = std::vector<std::pair<std::string, std::string>>;

// Stored entries, so large worksheets pass the package reader's compression-ratio check.
std::string wb_zip(const Parts& parts) {
  auto writer = oxv::zip::Writer::to_memory();
  oxv::zip::EntryOptions stored;
  stored.method = oxv::zip::Method::stored;
  for (const auto& [name, data] : parts) (void)writer.add_file(name, data, stored);
  (void)writer.finish();
  return writer.take_bytes();
}

constexpr std::string_view kWbRelType = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";

// A package of worksheets given as (name, sheetData and what follows it), with shared strings and extra
// workbook content (defined names) and extra parts.
Parts wb_parts(const std::vector<std::pair<std::string, std::string>>& sheets, const std::vector<std::string>& shared,
               const std::string& names = "", const Parts& extra = {}) {
  std::string book = "<workbook xmlns:r=\"r\"><sheets>";
  std::string rels = "<Relationships>";
  Parts parts = {{"[Content_Types].xml", "<Types/>"}};
  for (std::size_t i = 0; i < sheets.size(); ++i) {
    book += fmt::format("<sheet name=\"{}\" sheetId=\"{}\" r:id=\"rId{}\"/>", sheets[i].first, i + 1, i + 1);
    rels += fmt::format("<Relationship Id=\"rId{}\" Type=\"{}worksheet\" Target=\"worksheets/sheet{}.xml\"/>", i + 1,
                        kWbRelType, i + 1);
    parts.emplace_back(fmt::format("xl/worksheets/sheet{}.xml", i + 1), "<worksheet>" + sheets[i].second + "</worksheet>");
  }
  book += "</sheets>" + names + "</workbook>";
  parts.emplace_back("xl/workbook.xml", book);
  parts.emplace_back("xl/_rels/workbook.xml.rels", rels + "</Relationships>");
  if (!shared.empty()) {
    std::string sst = "<sst>";
    for (const auto& s : shared) sst += s;
    parts.emplace_back("xl/sharedStrings.xml", sst + "</sst>");
  }
  for (const auto& part : extra) parts.push_back(part);
  return parts;
}

class Workbooks : public ::testing::Test, protected oxv::testing::ToolWorkspace {
 protected:
  // The result document, or {"ERR": message}.
  template <class Tool>
  Json run(const Tool& tool, const Json& args) const {
    auto out = tool.execute(args, context);
    if (!out) return Json{{"ERR", out.error().message}};
    return out->structured;
  }
  Json extract(const Parts& parts, Json args = Json::object()) {
    oxv::testing::write_file(ws / "book.xlsx", wb_zip(parts));
    args["path"] = "book.xlsx";
    return run(doc_tools::SpreadsheetExtractTool(), args);
  }
  Json inspect(const Parts& parts) {
    oxv::testing::write_file(ws / "book.xlsx", wb_zip(parts));
    return run(doc_tools::SpreadsheetInspectTool(), Json{{"path", "book.xlsx"}});
  }
};

TEST(WorkbookRanges, CellReferencesAndRanges) {
  using P = std::optional<std::pair<uint32_t, uint32_t>>;
  struct Case {
    std::string text;
    P cell;
  } cells[] = {{"A1", P{{1, 1}}},       {" $B$12 ", P{{12, 2}}}, {"aa10", P{{10, 27}}},
               {"XFD1048576", P{{1048576, 16384}}}, {"AB-5", P{{5, 28}}}, {"A0", {}}, {"1A", {}},
               {"A", {}}, {"A1B", {}}, {"", {}}, {"ZZZZZZZ1", {}}};
  for (const auto& c : cells) EXPECT_EQ(document_readers::parse_cell_reference(c.text), c.cell) << c.text;

  struct RangeCase {
    std::string text;
    std::string expected;  // "sheet|r1-r2|c1-c2" or the error
  } ranges[] = {
      {"A1:C3", "-|1-3|1-3"},
      {"C3:A1", "-|1-3|1-3"},
      {"$A$1:$C$3", "-|1-3|1-3"},
      {"B7", "-|7-7|2-2"},
      {"'Data 2026'!A1:F200", "Data 2026|1-200|1-6"},
      {"'It''s'!B2", "It's|2-2|2-2"},
      {"Sheet1!A1", "Sheet1|1-1|1-1"},
      {"'a!b'!A1", "a!b|1-1|1-1"},
      {" Data ! A1 ", "Data|1-1|1-1"},
      {"A:B", "spreadsheet_range_invalid: 无效单元格 A"},
      {"1:2", "spreadsheet_range_invalid: 无效单元格 1"},
      {"A1:B2:C3", "spreadsheet_range_invalid: 无效单元格 B2:C3"},
      {"Data!", "spreadsheet_range_invalid: 无效单元格 "},
      {"   ", "spreadsheet_range_invalid: range 不能为空"},
  };
  for (const auto& c : ranges) {
    auto range = document_readers::parse_sheet_range(c.text);
    const std::string got = range ? fmt::format("{}|{}-{}|{}-{}", range->sheet.value_or("-"), range->start_row,
                                                range->end_row, range->start_column, range->end_column)
                                  : range.error().message;
    EXPECT_EQ(got, c.expected) << c.text;
  }
}

// The master's text moved to a cell of its shared range, as the engine pack's formula grammar moves it:
// relative corners move, "$" ones stay, whole columns and rows move along their one axis, a reference
// moved off the sheet is "#REF!"; strings, array constants, functions, names, structured references,
// error literals and references into other workbooks stay as written.
TEST(WorkbookRanges, SharedFormulasMoveAsTheEnginePackMovesThem) {
  struct Case {
    std::string formula;
    int64_t rows;
    int64_t columns;
    std::string moved;
  } cases[] = {
      {"D2*D2", 1, 0, "D3*D3"},
      {"D2*D2", 8, 0, "D10*D10"},
      {"SUM($B$2:B2)", 3, 0, "SUM($B$2:B5)"},
      {"$A1+A$1+$A$1", 2, 3, "$A3+D$1+$A$1"},
      {"A1:B2", 1, 1, "B2:C3"},
      {"SUM(A:A)+B2", 1, 0, "SUM(A:A)+B3"},
      {"SUM(A:B)+C1", 0, 2, "SUM(C:D)+E1"},
      {"SUM(1:2)", 3, 0, "SUM(4:5)"},
      {"SUM($1:2)", 3, 1, "SUM($1:5)"},
      {"Data!A1+'My sheet'!B$2", 1, 1, "Data!B2+'My sheet'!C$2"},
      {"'It''s'!C3*2", 2, 0, "'It''s'!C5*2"},
      {"Sheet1:Sheet3!A1", 1, 0, "Sheet1:Sheet3!A2"},
      {"[1]Prices!A1*2", 1, 0, "[1]Prices!A1*2"},
      {"'C:\\d\\[B.xlsx]S'!A1", 1, 0, "'C:\\d\\[B.xlsx]S'!A1"},
      {"IF(D2>0,\"A1\",D2)", 1, 0, "IF(D3>0,\"A1\",D3)"},
      {"CONCAT(\"x\"\"A1\",B1)", 1, 0, "CONCAT(\"x\"\"A1\",B2)"},
      {"{1,2;3,4}*A1", 1, 0, "{1,2;3,4}*A2"},
      {"LOG10(A1)+ATAN2(B1,C1)", 1, 0, "LOG10(A2)+ATAN2(B2,C2)"},
      {"A1-1", -1, 0, "#REF!-1"},
      {"A1", 0, -1, "#REF!"},
      {"XFD1", 0, 1, "#REF!"},
      {"Table1[@Col]+A1", 1, 0, "Table1[@Col]+A2"},
      {"TRUE+A1+FALSE", 1, 0, "TRUE+A2+FALSE"},
      {"a1+$b$2", 1, 1, "B2+$B$2"},
      {"A1 + B1", 1, 0, "A2 + B2"},
      {"1.5e3*A1+.5", 1, 0, "1.5e3*A2+.5"},
      {"#REF!+A1", 1, 0, "#REF!+A2"},
      {"Data!#REF!+A1", 1, 0, "Data!#REF!+A2"},
      {"myName+A1", 1, 0, "myName+A2"},
      {"名前!A1+B1", 1, 0, "名前!A2+B2"},
      {"_xlfn.XLOOKUP(A2,B:B,C:C)", 1, 0, "_xlfn.XLOOKUP(A3,B:B,C:C)"},
      {"A1&\"", 1, 0, "A2&\""},
      {"ABCD1+AB1", 1, 0, "ABCD1+AB2"},
      {"R1C1", 1, 0, "R1C1"},
      {"SUM(A1:A)", 1, 0, "SUM(A2:A)"}};
  for (const auto& c : cases) {
    EXPECT_EQ(document_readers::shift_shared_formula(c.formula, c.rows, c.columns), c.moved) << c.formula << " by " << c.rows << "," << c.columns;
  }
}

TEST(WorkbookRanges, RecordCostIsItsCompactJson) {
  document_readers::CellRecord record;
  record.sheet = "It's \"数据\"";
  record.reference = "AB12";
  record.row = 12;
  record.column = 28;
  record.value_type = "s";
  record.value = "tab\there\x01";
  record.formula = "SUM(A1:B1)";
  record.provenance = {"xl/worksheets/sheet1.xml", "c", 1234, "It's", 12, 28};
  EXPECT_EQ(record.json_chars(), oxv::text::char_count(oxv::json::compact(record.to_json())));
  record.cached_value = "3";
  record.value.reset();
  EXPECT_EQ(record.json_chars(), oxv::text::char_count(oxv::json::compact(record.to_json())));
}

TEST_F(Workbooks, CellsFormulasAndPreview) {
  const std::string data =
      "<dimension ref=\"A1:D5\"/><sheetData>"
      "<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"B1\" t=\"s\"><v>7</v></c><c r=\"C1\"><f>SUM(A1:B1)</f><v>3</v></c>"
      "<c r=\"D1\"><f>NOW()</f></c></row>"
      "<row r=\"2\"><c r=\"A2\" t=\"b\"><v>1</v></c><c r=\"B2\" t=\"e\"><v>#DIV/0!</v></c><c r=\"C2\"><v>45292</v></c>"
      "<c r=\"D2\" t=\"inlineStr\"><is><t>in</t><t>line</t></is></c></row>"
      "<row r=\"4\"><c><v>x1</v></c><c/><c><v>x3</v></c><c t=\"s\"><v>1</v></c><c r=\"1A\"><v>odd</v></c></row>"
      "<row><c><v>norow</v></c></row>"
      "</sheetData><mergeCells><mergeCell ref=\"A1:B1\"/><mergeCell/></mergeCells>";
  const Parts parts = wb_parts({{"Data", data}}, {"<si><t>Shared</t></si>", "<si><t></t></si>"},
                               "<definedNames><definedName name=\"Total\" localSheetId=\"abc\" hidden=\"1\">Data!$C$1"
                               "</definedName><definedName name=\"\">x</definedName></definedNames>");
  const Json out = extract(parts);
  ASSERT_FALSE(out.contains("ERR")) << out.dump();
  std::map<std::string, Json> cells;
  for (const auto& cell : out["cells"]) cells.emplace(cell["reference"], cell);  // the first of a reference
  EXPECT_EQ(cells["A1"]["value"], "Shared");
  EXPECT_EQ(cells["B1"]["value"], "7");  // an index past the shared strings shows itself
  EXPECT_EQ(cells["C1"]["value"], "3");
  EXPECT_EQ(cells["C1"]["formula"], "SUM(A1:B1)");
  EXPECT_EQ(cells["C1"]["cached_value"], "3");
  EXPECT_TRUE(cells["D1"]["value"].is_null());
  EXPECT_TRUE(cells["D1"]["cached_value"].is_null());
  EXPECT_EQ(cells["A2"]["value"], "true");
  EXPECT_TRUE(cells["A2"]["cached_value"].is_null());
  EXPECT_EQ(cells["B2"]["value"], "#DIV/0!");
  EXPECT_EQ(cells["C2"]["value"], "45292");
  EXPECT_EQ(cells["D2"]["value"], "inline");
  EXPECT_EQ(cells["D2"]["value_type"], "inlineStr");
  // Cells without "r" are numbered by the cells before them (an empty-element cell counts for nothing).
  EXPECT_EQ(cells["A4"]["value"], "x1");
  EXPECT_EQ(cells["B4"]["value"], "x3");
  EXPECT_FALSE(cells.contains("C4"));  // an empty shared string without formula is no cell
  EXPECT_EQ(cells["1A"]["row"], 4);
  EXPECT_EQ(cells["1A"]["column"], 4);
  EXPECT_EQ(cells["A4"]["provenance"], (Json{{"part", "xl/worksheets/sheet1.xml"}, {"element", "c"}, {"index", 9},
                                             {"container_id", "Data"}, {"row", 4}, {"column", 1}}));
  // A row without a number keeps the one before it.
  EXPECT_EQ(out["cells"].back()["reference"], "A4");
  EXPECT_EQ(out["cells"].back()["value"], "norow");
  EXPECT_EQ(out["cells"].size(), 12u);
  const Json& sheet = out["workbook"]["sheets"][0];
  EXPECT_EQ(sheet["dimension"], "A1:D5");
  EXPECT_EQ(sheet["non_empty_cells"], 12);
  EXPECT_EQ(sheet["formula_cells"], 2);
  EXPECT_EQ(sheet["merged_ranges"], Json::array({"A1:B1"}));
  EXPECT_EQ(sheet["merge_count"], 2);
  EXPECT_EQ(out["workbook"]["named_range_count"], 1);
  EXPECT_EQ(out["workbook"]["named_ranges"][0],
            (Json{{"name", "Total"}, {"formula", "Data!$C$1"}, {"local_sheet_id", nullptr}, {"hidden", true}}));
  EXPECT_EQ(out["summary"], (Json{{"non_empty_cells_scanned", 12}, {"formula_cells", 2}, {"formulas_evaluated", false}}));
  const std::string preview = out["preview"];
  EXPECT_NE(preview.find("## Data\n\n- Row 1: A=Shared; B=7; C==SUM(A1:B1) \\[cached=3\\]; D==NOW() \\[cached=\\]\n"
                         "- Row 2: A=true; B=#DIV/0!; C=45292; D=inline\n"),
            std::string::npos)
      << preview;
  EXPECT_NE(preview.find("- Row 4: A=x1; B=x3; D=odd; A=norow\n"), std::string::npos) << preview;
  EXPECT_EQ(out["truncated"], false);

  const Json inspected = inspect(parts);
  EXPECT_EQ(inspected["mode"], "inspect");
  EXPECT_EQ(inspected["cells"], Json::array());
  EXPECT_TRUE(inspected["preview"].is_null());
  EXPECT_EQ(inspected["workbook"], out["workbook"]);
  EXPECT_EQ(inspected["summary"], out["summary"]);
}

// A sheet as Excel writes one filled down: the first cell of each shared range holds the text and the
// range, the others only its index; some cells hold no cached value yet (saved before a recalculation);
// an array formula holds its text on its first cell, the other cells of its range only their values.
constexpr const char* kWbSharedSheet =
    "<dimension ref=\"D2:G5\"/><sheetData>"
    "<row r=\"2\"><c r=\"D2\"><v>2</v></c><c r=\"E2\"><f t=\"shared\" ref=\"E2:E5\" si=\"0\">D2*D2</f><v>4</v></c>"
    "<c r=\"F2\"><f t=\"shared\" ref=\"F2:G3\" si=\"1\">SUM($D$2:D2)&amp;\"D2\"</f><v>2D2</v></c>"
    "<c r=\"G2\" t=\"str\"><f t=\"shared\" si=\"1\"/><v>4D2</v></c></row>"
    "<row r=\"3\"><c r=\"D3\"><v>3</v></c><c r=\"E3\"><f t=\"shared\" si=\"0\"/><v>9</v></c>"
    "<c r=\"F3\" t=\"str\"><f t=\"shared\" si=\"1\"></f><v>5D2</v></c><c r=\"G3\"><f t=\"shared\" si=\"1\"/></c></row>"
    "<row r=\"4\"><c r=\"D4\"><v>4</v></c><c r=\"E4\"><f t=\"shared\" si=\"0\"/></c>"
    "<c r=\"F4\"><f t=\"array\" ref=\"F4:F5\">D4:D5*2</f><v>8</v></c><c r=\"G4\"><f t=\"shared\" si=\"9\"/></c></row>"
    "<row r=\"5\"><c r=\"D5\"><v>5</v></c><c r=\"E5\"><f t=\"shared\" si=\"0\"/></c><c r=\"F5\"><v>10</v></c></row>"
    "</sheetData>";

TEST_F(Workbooks, SharedAndArrayFormulasReadAsTheCellsOwn) {
  const Parts parts = wb_parts({{"Data", kWbSharedSheet}}, {});
  const Json out = extract(parts);
  ASSERT_FALSE(out.contains("ERR")) << out.dump();
  std::map<std::string, Json> cells;
  for (const auto& cell : out["cells"]) cells.emplace(cell["reference"], cell);
  struct Case {
    std::string reference;
    Json formula;
    Json cached;
    Json value;
  } cases[] = {
      {"E2", "D2*D2", "4", "4"},
      {"E3", "D3*D3", "9", "9"},
      {"E4", "D4*D4", nullptr, nullptr},  // no cached value: listed all the same
      {"E5", "D5*D5", nullptr, nullptr},
      {"F2", "SUM($D$2:D2)&\"D2\"", "2D2", "2D2"},
      {"G2", "SUM($D$2:E2)&\"D2\"", "4D2", "4D2"},  // the string keeps its "D2"
      {"F3", "SUM($D$2:D3)&\"D2\"", "5D2", "5D2"},
      {"G3", "SUM($D$2:E3)&\"D2\"", nullptr, nullptr},
      {"F4", "D4:D5*2", "8", "8"},
      {"F5", nullptr, nullptr, "10"},  // inside the array's range: the value it holds
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(cells.contains(c.reference)) << c.reference << "\n" << out["cells"].dump();
    const Json& cell = cells[c.reference];
    EXPECT_EQ(cell["formula"], c.formula) << c.reference;
    EXPECT_EQ(cell["cached_value"], c.cached) << c.reference;
    EXPECT_EQ(cell["value"], c.value) << c.reference;
  }
  // A cell whose shared index names no master met before it holds nothing to show.
  EXPECT_FALSE(cells.contains("G4"));
  const std::string preview = out["preview"];
  EXPECT_NE(preview.find("- Row 4: D=4; E==D4\\*D4 \\[cached=\\]; F==D4:D5\\*2 \\[cached=8\\]\n"), std::string::npos)
      << preview;

  const Json inspected = inspect(parts);
  EXPECT_EQ(inspected["workbook"]["sheets"][0]["formula_cells"], 9) << inspected["workbook"];
  EXPECT_EQ(inspected["workbook"]["sheets"][0]["non_empty_cells"], 14);
  EXPECT_EQ(inspected["summary"]["formula_cells"], 9);
  EXPECT_EQ(inspected["summary"], out["summary"]);
}

// A long shared formula is cut in each cell of its range as a long formula of the cell's own is.
TEST_F(Workbooks, ALongSharedFormulaIsCutAsAnOwnOneIs) {
  std::string master;
  for (int i = 0; i < 6000; ++i) master += "A1+";
  master += "数";
  std::string moved;
  for (int i = 0; i < 6000; ++i) moved += "A3+";
  const std::string data = "<sheetData><row r=\"1\"><c r=\"B1\"><f t=\"shared\" ref=\"B1:B3\" si=\"0\">" + master +
                           "</f></c></row><row r=\"3\"><c r=\"B3\"><f t=\"shared\" si=\"0\"/></c></row></sheetData>";
  const Json out = extract(wb_parts({{"Data", data}}, {}));
  ASSERT_EQ(out["cells"].size(), 2u) << out.dump().substr(0, 2000);
  EXPECT_EQ(out["cells"][0]["formula"], std::string(oxv::text::first_chars(master, 4095)) + "…");
  EXPECT_EQ(out["cells"][1]["formula"], std::string(oxv::text::first_chars(moved, 4095)) + "…");
}

// A cell's text holding line breaks keeps its row on one line of the preview ("<br>" for each break);
// the cell records keep the text as stored.
TEST_F(Workbooks, LineBreaksInCellTextKeepARowOnOneLine) {
  const std::string data =
      "<sheetData><row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"B1\" t=\"inlineStr\"><is><t>one&#13;two</t></is></c>"
      "<c r=\"C1\" t=\"str\"><f>\"x\"&amp;CHAR(10)&amp;\"y\"</f><v>x\ny</v></c><c r=\"D1\"><v>7</v></c></row>"
      "<row r=\"2\"><c r=\"A2\" t=\"s\"><v>1</v></c></row></sheetData>";
  const Json out = extract(wb_parts({{"Data", data}}, {"<si><t>North\nregion</t></si>", "<si><t>a&#13;\nb\n\nc</t></si>"}));
  ASSERT_FALSE(out.contains("ERR")) << out.dump();
  EXPECT_EQ(out["cells"][0]["value"], "North\nregion");
  EXPECT_EQ(out["cells"][1]["value"], "one\rtwo");
  const std::string preview = out["preview"];
  EXPECT_NE(preview.find("## Data\n\n- Row 1: A=North<br>region; B=one<br>two; C==\"x\"&CHAR(10)&\"y\" \\[cached=x<br>y\\]; D=7\n"
                         "- Row 2: A=a<br>b<br><br>c\n\n"),
            std::string::npos)
      << preview;
}

TEST_F(Workbooks, SheetChoiceRangesAndNames) {
  const std::string grid = "<sheetData><row r=\"1\"><c r=\"A1\"><v>1</v></c><c r=\"B1\"><v>2</v></c></row>"
                           "<row r=\"2\"><c r=\"A2\"><v>3</v></c><c r=\"B2\"><v>4</v></c><c r=\"C2\"><v>5</v></c></row>"
                           "<row r=\"3\"><c r=\"C3\"><v>6</v></c></row></sheetData>";
  std::string names = "<definedNames>";
  for (int i = 0; i < 130; ++i) names += fmt::format("<definedName name=\"n{}\">Data!$A$1</definedName>", i);
  names += "</definedNames>";
  const Parts parts = wb_parts({{"Data", grid}, {"Summary", grid}}, {}, names);

  Json out = extract(parts, {{"sheet", "Data"}, {"range", "B2:C3"}});
  ASSERT_FALSE(out.contains("ERR")) << out.dump();
  std::vector<std::string> refs;
  for (const auto& cell : out["cells"]) refs.push_back(cell["sheet"].get<std::string>() + cell["reference"].get<std::string>());
  EXPECT_EQ(refs, (std::vector<std::string>{"DataB2", "DataC2", "DataC3"}));
  EXPECT_EQ(out["workbook"]["returned_sheet_count"], 1);
  EXPECT_EQ(out["workbook"]["sheets"][0]["non_empty_cells"], 6);  // the whole worksheet is counted
  EXPECT_EQ(out["workbook"]["named_range_count"], 130);
  EXPECT_EQ(out["workbook"]["named_ranges"].size(), 128u);
  EXPECT_EQ(out["workbook"]["named_ranges_truncated"], true);
  EXPECT_EQ(out["truncated"], false);
  EXPECT_EQ(out["preview"], "## Data\n\n- Row 2: B=4; C=5\n- Row 3: C=6\n\n");

  out = extract(parts, {{"range", "'Summary'!A1"}});
  ASSERT_EQ(out["cells"].size(), 1u);
  EXPECT_EQ(out["cells"][0]["sheet"], "Summary");

  EXPECT_EQ(extract(parts, {{"sheet", "Data"}, {"range", "Summary!A1:B2"}})["ERR"],
            "spreadsheet_sheet_range_conflict: sheet 与 range 中的工作表不一致");
  EXPECT_EQ(extract(parts, {{"sheet", "Nope"}})["ERR"], "spreadsheet_sheet_not_found: 找不到工作表 Nope");
  EXPECT_EQ(run(doc_tools::SpreadsheetExtractTool(), Json{{"path", "missing.xlsx"}, {"range", "A:B"}})["ERR"],
            "spreadsheet_range_invalid: 无效单元格 A");

  // Merges past the kept list are counted; a listed worksheet without its part has zero counts.
  std::string merges = "<sheetData/><mergeCells>";
  for (int i = 1; i <= 200; ++i) merges += fmt::format("<mergeCell ref=\"A{}:B{}\"/>", i, i);
  Parts more = wb_parts({{"M", merges + "</mergeCells>"}, {"Gone", ""}}, {});
  std::erase_if(more, [](const auto& part) { return part.first == "xl/worksheets/sheet2.xml"; });
  out = inspect(more);
  EXPECT_EQ(out["workbook"]["sheets"][0]["merge_count"], 200);
  EXPECT_EQ(out["workbook"]["sheets"][0]["merged_ranges"].size(), 128u);
  EXPECT_EQ(out["workbook"]["sheets"][1]["non_empty_cells"], 0);
  EXPECT_TRUE(out["workbook"]["sheets"][1]["dimension"].is_null());
}

TEST_F(Workbooks, ChartsDirectAndThroughDrawings) {
  auto rels = [](const std::vector<std::string>& entries) {
    std::string out = "<Relationships>";
    for (const auto& e : entries) out += e;
    return out + "</Relationships>";
  };
  auto rel = [](const std::string& id, const std::string& type, const std::string& target, bool external = false) {
    return fmt::format("<Relationship Id=\"{}\" Type=\"{}{}\" Target=\"{}\"{}/>", id, kWbRelType, type, target,
                       external ? " TargetMode=\"External\"" : "");
  };
  const std::string combo =
      "<c:chartSpace xmlns:c=\"c\" xmlns:a=\"a\"><c:chart><c:title><c:tx><c:rich><a:p><a:r><a:t>Sales</a:t></a:r>"
      "<a:r><a:t> 2024</a:t></a:r></a:p></c:rich></c:tx></c:title><c:plotArea><c:barChart><c:ser><c:tx><c:strRef>"
      "<c:f>Data!$B$1</c:f></c:strRef></c:tx><c:val><c:numRef><c:f>Data!$B$2:$B$5</c:f></c:numRef></c:val></c:ser>"
      "</c:barChart><c:lineChart><c:ser><c:val><c:numRef><c:f>Data!$B$2:$B$5</c:f></c:numRef></c:val></c:ser>"
      "</c:lineChart></c:plotArea></c:chart></c:chartSpace>";
  const std::string bar3d = "<c:chartSpace xmlns:c=\"c\"><c:bar3DChart/><c:t>  </c:t></c:chartSpace>";
  const Parts parts = wb_parts(
      {{"Data", "<sheetData/>"}}, {}, "",
      {{"xl/worksheets/_rels/sheet1.xml.rels",
        rels({rel("rId1", "chart", "../charts/chart1.xml"), rel("rId2", "drawing", "../drawings/drawing1.xml"),
              rel("rId3", "chart", "http://example.invalid/chart.xml", true),
              rel("rId4", "drawing", "../drawings/missing.xml"), rel("rId5", "chart", "../charts/missing.xml")})},
       {"xl/drawings/drawing1.xml", "<xdr:wsDr xmlns:xdr=\"x\"/>"},
       {"xl/drawings/_rels/drawing1.xml.rels",
        rels({rel("rId1", "chart", "../charts/chart1.xml"), rel("rId2", "chart", "../charts/chart2.xml")})},
       {"xl/charts/chart1.xml", combo},
       {"xl/charts/chart2.xml", bar3d}});
  const Json out = inspect(parts);
  ASSERT_FALSE(out.contains("ERR")) << out.dump();
  ASSERT_EQ(out["charts"].size(), 2u);
  EXPECT_EQ(out["charts"][0], (Json{{"sheet", "Data"},
                                    {"part", "xl/charts/chart1.xml"},
                                    {"chart_type", "barChart"},
                                    {"title", "Sales 2024"},
                                    {"referenced_ranges", {"Data!$B$1", "Data!$B$2:$B$5"}},
                                    {"provenance",
                                     {{"part", "xl/charts/chart1.xml"}, {"element", "chartSpace"}, {"index", 1},
                                      {"container_id", "Data"}}}}));
  EXPECT_EQ(out["charts"][1]["chart_type"], "unknown");
  EXPECT_TRUE(out["charts"][1]["title"].is_null());
  EXPECT_EQ(out["workbook"]["sheets"][0]["chart_count"], 2);

  // A chart part whose name does not end in ".xml" is not checked when the package opens; reading it
  // checks it.
  Parts broken = wb_parts({{"Data", "<sheetData/>"}}, {}, "",
                          {{"xl/worksheets/_rels/sheet1.xml.rels", rels({rel("rId1", "chart", "../charts/chart1.bin")})},
                           {"xl/charts/chart1.bin", "<c:chartSpace xmlns:c=\"c\"><c:barChart></c:chartSpace>"}});
  const std::string error = inspect(broken).value("ERR", "");
  EXPECT_TRUE(error.starts_with("ooxml_xml_invalid: xl/charts/chart1.bin 在字节 ")) << error;
}

// The worksheets and shared strings are checked as the cells are read, not when the package is opened:
// a broken one, read or not, must still be refused with the text, and for the first part in name order,
// that checking every part at the open gives.
TEST_F(Workbooks, PartsCheckedWhileReadFailAsAtTheOpen) {
  const std::string cells = "<sheetData><row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c></row></sheetData>";
  const std::vector<std::string> shared = {"<si><t>x</t></si>"};
  struct Case {
    std::string what;
    Parts parts;
  } cases[] = {
      {"a worksheet no sheet names", wb_parts({{"A", cells}}, shared, "", {{"xl/worksheets/sheet9.xml", "<worksheet><x></worksheet>"}})},
      {"markup broken after the cells", wb_parts({{"A", cells + "<x>"}}, shared)},
      {"a declaration in a comment", wb_parts({{"A", "<!-- <!DOCTYPE x> -->" + cells}}, shared)},
      {"an undeclared entity in a shared string", wb_parts({{"A", cells}}, {"<si><t>&nope;</t></si>"})},
      {"an earlier part broken too", wb_parts({{"A", cells + "<x>"}}, shared, "", {{"xl/styles.xml", "<a>"}})},
      {"a later part broken too", wb_parts({{"A", cells + "<x>"}}, shared, "", {{"xl/zz.xml", "<a>"}})},
      {"the second worksheet broken", wb_parts({{"A", cells}, {"B", "<sheetData><c r=\"A&#0;\"/></sheetData>"}}, shared)},
  };
  for (const auto& c : cases) {
    const auto at_open = document_readers::scan_ooxml_package(wb_zip(c.parts));
    ASSERT_FALSE(at_open) << c.what;
    EXPECT_EQ(inspect(c.parts), Json({{"ERR", at_open.error().message}})) << c.what;
    EXPECT_EQ(extract(c.parts), Json({{"ERR", at_open.error().message}})) << c.what;
  }
  // Sound parts are read as before, the one worksheet's cell through the shared strings.
  const Json book = extract(wb_parts({{"A", cells}}, shared));
  ASSERT_FALSE(book.contains("ERR")) << book.dump();
  EXPECT_EQ(book["cells"][0]["value"], "x");
}

TEST_F(Workbooks, LimitsAndTheirFlags) {
  // 250 worksheets: 200 read, all counted.
  std::vector<std::pair<std::string, std::string>> many;
  for (int i = 1; i <= 250; ++i) many.emplace_back(fmt::format("S{}", i), "<sheetData/>");
  Json out = inspect(wb_parts(many, {}));
  EXPECT_EQ(out["workbook"]["sheet_count"], 250);
  EXPECT_EQ(out["workbook"]["returned_sheet_count"], 200);
  EXPECT_EQ(out["truncated"], true);
  EXPECT_EQ(out["scan_truncated"], false);
  out = extract(wb_parts(many, {}), {{"range", "S250!A1"}});
  EXPECT_EQ(out["workbook"]["returned_sheet_count"], 1);
  EXPECT_EQ(out["truncated"], true);

  // One shared string too many.
  std::vector<std::string> strings(1'000'001, "<si></si>");
  EXPECT_EQ(inspect(wb_parts({{"S", "<sheetData/>"}}, strings))["ERR"],
            "spreadsheet_shared_strings_limit: shared strings 超过 1000000");

  // A worksheet of 1,000,005 cells stops at the limit, and no later worksheet is read.
  std::string big = "<sheetData><row r=\"1\">";
  big.reserve(20'000'000);
  for (int i = 0; i < 1'000'005; ++i) big += "<c><v>1</v></c>";
  big += "</row></sheetData>";
  const Parts limit = wb_parts({{"Big", big}, {"Later", "<sheetData><row><c><v>1</v></c></row></sheetData>"}}, {});
  out = inspect(limit);
  ASSERT_FALSE(out.contains("ERR")) << out.dump().substr(0, 300);
  EXPECT_EQ(out["workbook"]["sheets"].size(), 1u);
  EXPECT_EQ(out["workbook"]["sheets"][0]["non_empty_cells"], 1'000'000);
  EXPECT_EQ(out["workbook"]["sheets"][0]["scan_truncated"], true);
  EXPECT_EQ(out["summary"]["non_empty_cells_scanned"], 1'000'000);
  EXPECT_EQ(out["scan_truncated"], true);
  EXPECT_EQ(out["truncated"], true);
  EXPECT_EQ(out["cells"], Json::array());
  // Extract mode keeps records only up to their character budget.
  out = extract(limit, {{"sheet", "Big"}});
  EXPECT_EQ(out["truncated"], true);
  EXPECT_LT(out["cells"].size(), 1'000'000u);
  EXPECT_GT(out["cells"].size(), 1000u);

  // A worksheet that does not parse (its name escapes the open-time check).
  Parts bad = wb_parts({{"Bad", "<sheetData/>"}}, {});
  for (auto& part : bad) {
    if (part.first == "xl/_rels/workbook.xml.rels") {
      part.second = fmt::format("<Relationships><Relationship Id=\"rId1\" Type=\"{}worksheet\" Target=\"worksheets/"
                                "sheet1.bin\"/></Relationships>", kWbRelType);
    }
  }
  bad.emplace_back("xl/worksheets/sheet1.bin", "<worksheet><sheetData></worksheet>");
  const std::string error = inspect(bad).value("ERR", "");
  EXPECT_TRUE(error.starts_with("ooxml_xml_invalid: xl/worksheets/sheet1.bin 在字节 ")) << error;
}

TEST_F(Workbooks, ACutPreviewTellsTheModelWhatIsMissingAndHowToReadIt) {
  // 12,000 rows of text pass the preview's character budget: the first rows are shown, and the text the
  // model reads ends with a notice naming the first row left out and a range that reads on from it.
  std::string rows = "<dimension ref=\"A1:A12000\"/><sheetData>";
  for (int r = 1; r <= 12'000; ++r) {
    rows += fmt::format("<row r=\"{0}\"><c r=\"A{0}\" t=\"inlineStr\"><is><t>row value {0} padded text</t></is></c></row>", r);
  }
  rows += "</sheetData>";
  oxv::testing::write_file(ws / "book.xlsx", wb_zip(wb_parts({{"Data", rows}}, {})));
  auto model_text = [&](Json args) {
    args["path"] = "book.xlsx";
    auto out = doc_tools::SpreadsheetExtractTool().execute(args, context);
    EXPECT_TRUE(out.has_value());
    if (!out || out->blocks.empty()) return std::string();
    return std::get<agent_records::tool::TextBlock>(out->blocks[0]).text;
  };
  const std::string text = model_text(Json::object());
  EXPECT_NE(text.find("## Data\n\n- Row 1: A=row value 1 padded text\n"), std::string::npos) << text.substr(0, 200);
  const std::size_t notice = text.find("> [预览已截断]");
  ASSERT_NE(notice, std::string::npos) << text.substr(text.size() - 300);
  const std::size_t from = text.find("工作表 'Data' 第 ", notice);
  ASSERT_NE(from, std::string::npos) << text.substr(notice);
  const int first_missing = std::stoi(text.substr(from + std::string("工作表 'Data' 第 ").size()));
  EXPECT_EQ(text.find(fmt::format("- Row {}:", first_missing)), std::string::npos);
  EXPECT_NE(text.find(fmt::format("- Row {}:", first_missing - 1)), std::string::npos);
  const std::size_t example = text.find("range=\"", notice);
  ASSERT_NE(example, std::string::npos) << text.substr(notice);
  const std::string range = text.substr(example + 7, text.find('"', example + 7) - example - 7);
  EXPECT_EQ(range, fmt::format("'Data'!A{}:A{}", first_missing, first_missing + 4999));
  // The suggested range reads on from the first row left out.
  EXPECT_NE(model_text({{"range", range}}).find(fmt::format("- Row {}: A=row value {} padded text", first_missing, first_missing)),
            std::string::npos);
}

TEST_F(Workbooks, HugeSheetListsKeepOnlyWhatCanBeChosen) {
  // Half a million empty sheet tags: counted, but only the first 200 entries are held.
  std::string book = "<workbook><sheets>";
  for (int i = 0; i < 500'000; ++i) book += "<sheet/>";
  book += "</sheets></workbook>";
  const Parts parts = {{"[Content_Types].xml", "<Types/>"}, {"xl/workbook.xml", book}};
  Json out = inspect(parts);
  EXPECT_EQ(out["workbook"]["sheet_count"], 500'000);
  EXPECT_EQ(out["workbook"]["returned_sheet_count"], 200);
  EXPECT_EQ(out["workbook"]["sheets"][199]["name"], "Sheet200");
  out = extract(parts, {{"sheet", "Sheet499999"}});
  EXPECT_EQ(out["workbook"]["sheets"][0]["part"], "xl/worksheets/sheet499999.xml");
}

}  // namespace
