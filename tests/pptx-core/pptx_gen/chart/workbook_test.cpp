// The embedded workbook read back by outside readers: Python's zipfile lists the five entries in order,
// openpyxl reads Sheet1's headers, categories, values, gaps and reference columns.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "../pptx_test_office.h"
#include "chart_test_support.h"
#include "common/zip.h"
#include "pptx_gen/chart/workbook.h"
#include "support/temp_home.h"

namespace {

namespace stdfs = std::filesystem;

// Debian's own interpreter, which python3-openpyxl serves; another python3 first on PATH may lack it.
constexpr const char* kDebianPython = "/usr/bin/python3";

// The script prints an array with one entry for each path, or an object with "missing" when
// openpyxl cannot be imported. It exits with 0 in that case too, so the test tells the two apart
// by the shape of the JSON. Cells without a value are left out, which makes a gap show up as an
// absent key.
constexpr const char* kWorkbookPyRead = R"(
import json, sys, zipfile
try:
    import openpyxl
except ImportError:
    print(json.dumps({"missing": "openpyxl"}))
    sys.exit(0)
out = []
for path in sys.argv[1:]:
    with zipfile.ZipFile(path) as z:
        entries = [[i.filename, i.compress_type] for i in z.infolist()]
        bad = z.testzip()
    book = openpyxl.load_workbook(path)
    sheet = book["Sheet1"]
    cells = {}
    for row in sheet.iter_rows():
        for cell in row:
            if cell.value is not None:
                cells[cell.coordinate] = cell.value
    out.append({"entries": entries, "bad": bad, "sheets": book.sheetnames, "cells": cells})
print(json.dumps(out))
)";

// The category column comes on top of the series, so 26 series need 27 columns and end at AA.
pptx_gen::chart::ChartSpec workbook_wide(std::size_t series) {
  pptx_gen::chart::ChartSpec spec;
  spec.categories = {"a"};
  for (std::size_t i = 0; i < series; ++i) spec.series.push_back({"s" + std::to_string(i), {double(i)}, std::nullopt});
  return spec;
}

// An archive that cannot be opened, or a sheet that is absent or unreadable, gives an empty
// string. The dimension check in the test then fails with the name of the case.
std::string workbook_sheet(const std::string& xlsx) {
  auto reader = oxv::zip::Reader::from_view(xlsx);
  if (!reader) return "";
  auto index = reader->find("xl/worksheets/sheet1.xml");
  return index ? reader->read(*index).value_or("") : "";
}

TEST(ChartWorkbook, OutsideReadersSeeTheSheet) {
  using pptx_gen::chart::render_workbook;
  oxv::testing::TempHome home;
  // A missing interpreter counts as a failure and not as a skip, so the outside check cannot drop
  // out unnoticed.
  if (!stdfs::exists(kDebianPython)) {
    ADD_FAILURE() << kDebianPython << " is missing: apt-get install python3 python3-openpyxl";
    return;
  }
  pptx_gen::chart::ChartSpec scatter;  // hand-made: the readers never keep a non-number on an XY axis
  scatter.chart_type = pptx_gen::chart::ChartType::Scatter;
  scatter.encoded = true;
  // The "x" is written as 2, its position counted from 1, as the expected cell A3 shows.
  scatter.categories = {"1", "x"};
  scatter.series = {{"y", {5, 6}, std::nullopt}};

  // The expected cells are a full list, and null means that only the dimension and the archive are
  // checked. In the gaps case B3 is absent because of the null, and the fourth value is left out
  // because there are only three categories. A reference value is repeated on each category row,
  // and the target's header is Chinese when the category is.
  struct Case {
    std::string name;
    pptx_gen::chart::ChartSpec spec;
    oxv::Json cells;
    std::string dimension;
  } cases[] = {
      {"column", chart_test::spec(R"({"categories":["a<b","b"],"series":[{"name":"Sales","values":[1,2.5]}]})"),
       chart_test::json(R"({"A1":"Category","B1":"Sales","A2":"a<b","A3":"b","B2":1,"B3":2.5})"), "A1:B3"},
      {"gaps", chart_test::spec(R"({"type":"line","categories":["a","b","c"],"series":[{"name":"S","values":[1,null,3,4]}]})"),
       chart_test::json(R"({"A1":"Category","B1":"S","A2":"a","A3":"b","A4":"c","B2":1,"B4":3})"), "A1:B4"},
      {"scatter", scatter, chart_test::json(R"({"A1":"X","B1":"y","A2":1,"A3":2,"B2":5,"B3":6})"), "A1:B3"},
      {"reference",
       chart_test::spec(R"({"categories":["a","b","c"],"series":[{"name":"S","values":[1,2,3]}],"options":{"target_value":80,"benchmark_value":1e300}})"),
       chart_test::json(R"({"A1":"Category","B1":"S","C1":"Target","D1":"Benchmark","A2":"a","A3":"b","A4":"c","B2":1,"B3":2,"B4":3,
                            "C2":80,"C3":80,"C4":80,"D2":1e300,"D3":1e300,"D4":1e300})"),
       "A1:D4"},
      {"chinese", chart_test::spec(R"({"categories":["一月"],"series":[{"name":"S","values":[1]}],"options":{"target_value":-2}})"),
       chart_test::json(R"({"A1":"Category","B1":"S","C1":"目标","A2":"一月","B2":1,"C2":-2})"), "A1:C2"},
      {"bubble", chart_test::spec(
                     R"({"data":{"cols":["x","y","z"],"rows":[[1,2,4],[3,5,9]]},"series":[{"type":"bubble","name":"B","encode":{"x":"x","y":"y","size":"z"}}]})"),
       chart_test::json(R"({"A1":"X","B1":"B","C1":"B X","D1":"B Size","A2":1,"A3":3,"B2":2,"B3":5,"C2":1,"C3":3,"D2":4,"D3":9})"),
       "A1:D3"},
      {"wide26", workbook_wide(26), oxv::Json(), "A1:AA2"},
      {"wide27", workbook_wide(27), oxv::Json(), "A1:AB2"},
  };
  // One Python run reads all the workbooks. The paths are added in the order of the cases, which
  // is what lets the results be matched by index later.
  std::vector<std::string> argv = {kDebianPython, "-c", kWorkbookPyRead};
  for (const auto& c : cases) {
    auto bytes = render_workbook(c.spec);
    ASSERT_TRUE(bytes) << bytes.error();
    const std::string sheet = workbook_sheet(*bytes);
    EXPECT_EQ(chart_test::xml_error(sheet), "") << c.name;
    // The dimension is looked up in the raw XML, since the script does not report what the sheet
    // declares about itself.
    EXPECT_NE(sheet.find("<dimension ref=\"" + c.dimension + "\"/>"), std::string::npos) << c.name << "\n" << sheet;
    // Numbers must be written out in plain digits. The 1e300 benchmark is the case that would
    // bring in an exponent.
    EXPECT_EQ(sheet.find("e+"), std::string::npos) << c.name;
    const stdfs::path path = home.root() / (c.name + ".xlsx");
    pptx_test::write_file(path, *bytes);
    argv.push_back(path.string());
  }
  auto out = pptx_test::run(argv);
  auto parsed = oxv::json::parse(out.out);
  // If the script crashes there is no JSON to parse, and the message then shows its output and
  // error text.
  ASSERT_TRUE(parsed) << out.out << out.err;
  if (parsed->is_object() && parsed->contains("missing")) {
    ADD_FAILURE() << "openpyxl is missing for " << kDebianPython << ": apt-get install python3-openpyxl";
    return;
  }
  // The counts must agree before results and cases are paired by index.
  ASSERT_EQ(parsed->size(), std::size(cases));
  // The 8 is zip's code for deflate. Arrays compare in order, so this fixes the sequence of the
  // entries as well as their names.
  const oxv::Json expected_entries = chart_test::json(
      R"([["[Content_Types].xml",8],["_rels/.rels",8],["xl/workbook.xml",8],["xl/_rels/workbook.xml.rels",8],["xl/worksheets/sheet1.xml",8]])");
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& book = (*parsed)[i];
    EXPECT_EQ(book["entries"], expected_entries) << cases[i].name;
    // Python's testzip returns None, here null, when no entry fails its checksum.
    EXPECT_TRUE(book["bad"].is_null()) << cases[i].name;
    EXPECT_EQ(book["sheets"], chart_test::json(R"(["Sheet1"])")) << cases[i].name;
    if (cases[i].cells.is_null()) continue;
    // The loop below only looks for expected cells, so it is this count that catches an extra one,
    // such as a value written where a gap belongs.
    EXPECT_EQ(book["cells"].size(), cases[i].cells.size()) << cases[i].name << ": " << book["cells"].dump();
    for (const auto& [ref, value] : cases[i].cells.items()) {
      ASSERT_TRUE(book["cells"].contains(ref)) << cases[i].name << " " << ref;
      const auto& got = book["cells"][ref];
      // Python may hand back 1 or 1.0 for the same cell, so numbers are compared as doubles and
      // only texts as they stand.
      if (value.is_number())
        EXPECT_DOUBLE_EQ(got.get<double>(), value.get<double>()) << cases[i].name << " " << ref;
      else
        EXPECT_EQ(got, value) << cases[i].name << " " << ref;
    }
  }
}

TEST(ChartWorkbook, ColumnLetters) {
  // The letters count in base 26 without a zero digit. The 26 single letters take indexes 0 to 25
  // and the 676 pairs take 26 to 701, so 702 is the first with three letters.
  struct Case {
    std::size_t index;
    const char* letters;
  } cases[] = {{0, "A"}, {1, "B"}, {25, "Z"}, {26, "AA"}, {27, "AB"}, {51, "AZ"}, {52, "BA"}, {701, "ZZ"}, {702, "AAA"}};
  for (const auto& c : cases) EXPECT_EQ(pptx_gen::chart::column_letters(c.index), c.letters) << c.index;
}

}  // namespace
