/*
 * Builds, in memory, the spreadsheet package that carries a chart's data and returns its bytes.
 * render_workbook first reduces the spec to what will be drawn, then writes the parts that never
 * vary, copied ready-compressed from a per-process cache when there is one, and last the single
 * sheet. For that sheet workbook_columns settles which columns follow column A and in what order,
 * and workbook_sheet writes them out row by row under a header row.
 */
#include "pptx_gen/chart/workbook.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "common/xml.h"
#include "common/zip.h"
#include "pptx_gen/chart/plot.h"
#include "pptx_gen/chart/values.h"

namespace pptx_gen::chart {

namespace {

constexpr std::string_view kWorkbookDeclaration = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)";

// Either values points at a vector inside the spec, which must outlive the column, or it is null
// and repeated holds the numbers. It never points at its own repeated, since that address would go
// stale when the column is moved into the list.
struct WorkbookColumn {
  std::string header;
  const std::vector<double>* values = nullptr;
  std::vector<double> repeated;  // target and benchmark columns own their values
};

std::vector<WorkbookColumn> workbook_columns(const ChartSpec& spec) {
  std::vector<WorkbookColumn> columns;
  for (const auto& s : spec.series) columns.push_back({s.name, &s.values, {}});
  // These follow all the plain series, so two bubble series P and Q fill columns B to G as P, Q, P
  // X, P Size, Q X, Q Size.
  for (std::size_t i = 0; i < spec.native_series.size(); ++i) {
    const NativeSeries& n = spec.native_series[i];
    const std::string name = i < spec.series.size() ? spec.series[i].name : std::string();
    if (!n.x_values.empty()) columns.push_back({name + " X", &n.x_values, {}});
    if (!n.sizes.empty()) columns.push_back({name + " Size", &n.sizes, {}});
  }
  for (bool target : {true, false}) {
    const auto& value = target ? spec.target_value : spec.benchmark_value;
    if (!value || !std::isfinite(*value)) continue;
    // One copy per category, so the reference value runs the whole length of the chart: 50 over
    // four categories fills rows 2 to 5.
    columns.push_back({reference_label(spec, target), nullptr, std::vector<double>(spec.categories.size(), *value)});
  }
  return columns;
}

// The text sits in the cell itself, so the package needs no shared strings part; xml:space keeps
// leading and trailing blanks.
void workbook_inline_cell(std::string& out, std::string_view reference, std::string_view text) {
  fmt::format_to(std::back_inserter(out), R"(<c r="{}" t="inlineStr"><is><t xml:space="preserve">{}</t></is></c>)",
                 reference, oxv::xml::escape_markup(text));
}

std::string workbook_sheet(const ChartSpec& spec) {
  const std::vector<WorkbookColumn> columns = workbook_columns(spec);
  const bool xy = spec.chart_type == ChartType::Scatter || spec.chart_type == ChartType::Bubble;
  std::vector<std::string> letters;
  // One more than there are columns, because letters[0] is the category column A. Column v
  // therefore uses letters[v + 1], and letters.back() is the last column in use.
  for (std::size_t v = 0; v <= columns.size(); ++v) letters.push_back(column_letters(v));
  std::string rows;
  rows.reserve((spec.categories.size() + 1) * (columns.size() + 1) * 32);
  rows += R"(<row r="1">)";
  workbook_inline_cell(rows, "A1", xy ? "X" : "Category");
  for (std::size_t v = 0; v < columns.size(); ++v) workbook_inline_cell(rows, letters[v + 1] + "1", columns[v].header);
  rows += "</row>";
  for (std::size_t j = 0; j < spec.categories.size(); ++j) {
    const std::size_t r = j + 2;
    fmt::format_to(std::back_inserter(rows), R"(<row r="{}">)", r);
    if (xy) {
      auto n = parse_number(spec.categories[j]);
      // A category that is no finite number falls back to its position counted from 1, so an
      // unreadable third one gives 3.
      const double x = n && std::isfinite(*n) ? *n : static_cast<double>(j + 1);
      fmt::format_to(std::back_inserter(rows), R"(<c r="A{}"><v>{}</v></c>)", r, decimal_text(x));
    } else {
      workbook_inline_cell(rows, fmt::format("A{}", r), spec.categories[j]);
    }
    for (std::size_t v = 0; v < columns.size(); ++v) {
      const std::vector<double>& values = columns[v].values ? *columns[v].values : columns[v].repeated;
      // Gaps and the tail of a short series get no cell, which reads as blank and not as zero.
      // Each cell names its own reference, so leaving one out shifts nothing: 4, NaN, 6 fills rows
      // 2 and 4.
      if (j < values.size() && std::isfinite(values[j]))
        fmt::format_to(std::back_inserter(rows), R"(<c r="{}{}"><v>{}</v></c>)", letters[v + 1], r, decimal_text(values[j]));
    }
    rows += "</row>";
  }
  // The dimension counts the header row: two columns over three categories give A1:C4.
  std::string sheet = fmt::format(
      "{}\n<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">\n<dimension ref=\"A1:{}{}\"/>\n"
      "<sheetViews><sheetView workbookViewId=\"0\"/></sheetViews>\n<sheetFormatPr defaultRowHeight=\"15\"/>\n<sheetData>",
      kWorkbookDeclaration, letters.back(), spec.categories.size() + 1);
  sheet.reserve(sheet.size() + rows.size() + 32);
  sheet += rows;
  sheet += "</sheetData>\n</worksheet>";
  return sheet;
}

}  // namespace

// Column names have no zero digit, so 1 is taken off before each division. Index 25 gives Z; index
// 26 starts with k = 27, yields A, goes on with k = 1 and yields A again, hence AA. Letters come
// out last first, which the reversal mends.
std::string column_letters(std::size_t index) {
  std::string out;
  for (std::size_t k = index + 1; k > 0; k = (k - 1) / 26) out.push_back(static_cast<char>('A' + (k - 1) % 26));
  std::reverse(out.begin(), out.end());
  return out;
}

namespace {

// The parts every workbook holds the same, in their order.
std::vector<std::pair<std::string_view, std::string>> workbook_fixed_parts() {
  const std::string declaration(kWorkbookDeclaration);
  return {
      {"[Content_Types].xml",
       declaration +
           "\n<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">\n"
           "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>\n"
           "<Default Extension=\"xml\" ContentType=\"application/xml\"/>\n"
           "<Override PartName=\"/xl/workbook.xml\" ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml\"/>\n"
           "<Override PartName=\"/xl/worksheets/sheet1.xml\" ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml\"/>\n"
           "</Types>"},
      {"_rels/.rels",
       declaration +
           "\n<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">\n"
           "<Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" Target=\"xl/workbook.xml\"/>\n"
           "</Relationships>"},
      {"xl/workbook.xml",
       declaration +
           "\n<workbook xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
           "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\">\n"
           "<sheets><sheet name=\"Sheet1\" sheetId=\"1\" r:id=\"rId1\"/></sheets>\n<calcPr calcId=\"191029\"/>\n</workbook>"},
      {"xl/_rels/workbook.xml.rels",
       declaration +
           "\n<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">\n"
           "<Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet\" Target=\"worksheets/sheet1.xml\"/>\n"
           "</Relationships>"},
  };
}

// The entry must be begun before its data is written; each error names the part and the step that
// failed.
oxv::Status workbook_write_part(oxv::zip::Writer& writer, std::string_view name, std::string_view data) {
  if (auto started = writer.begin_file(name); !started)
    return oxv::fail(fmt::format("start embedded workbook part {}: {}", name, started.error()));
  if (auto written = writer.write_whole(data); !written)
    return oxv::fail(fmt::format("write embedded workbook part {}: {}", name, written.error()));
  return {};
}

// The fixed parts compressed once per process, as the writer writes them: each workbook copies their
// entries as they are (a small part costs the compressor more to start than to compress). None when
// they could not be written; each workbook then compresses them itself.
const oxv::zip::Reader* workbook_fixed_entries() {
  // Initialised once, even when several threads arrive together. A failure is kept as well: later
  // calls get null without another attempt.
  static const std::optional<oxv::zip::Reader> fixed = []() -> std::optional<oxv::zip::Reader> {
    auto writer = oxv::zip::Writer::to_memory();
    for (const auto& [name, data] : workbook_fixed_parts())
      if (!workbook_write_part(writer, name, data)) return std::nullopt;
    if (!writer.finish()) return std::nullopt;
    auto reader = oxv::zip::Reader::from_bytes(writer.take_bytes());
    if (!reader) return std::nullopt;
    return std::move(*reader);
  }();
  return fixed ? &*fixed : nullptr;
}

}  // namespace

oxv::Result<std::string> render_workbook(const ChartSpec& spec) {
  // The sheet follows the drawn kind, so a scatter that became a line gets a Category column of
  // texts instead of X numbers.
  const ChartSpec drawn = effective_spec(spec);
  auto writer = oxv::zip::Writer::to_memory();
  if (const oxv::zip::Reader* fixed = workbook_fixed_entries()) {
    for (std::size_t i = 0; i < fixed->size(); ++i)
      if (auto copied = writer.copy_raw(*fixed, i); !copied)
        return oxv::fail(fmt::format("write embedded workbook part {}: {}", fixed->entries()[i].name, copied.error()));
  } else {
    for (const auto& [name, data] : workbook_fixed_parts()) OXV_TRY_VOID(workbook_write_part(writer, name, data));
  }
  OXV_TRY_VOID(workbook_write_part(writer, "xl/worksheets/sheet1.xml", workbook_sheet(drawn)));
  // finish comes before the bytes are taken, because a zip archive ends with the directory of its
  // entries and cannot be opened without it.
  if (auto finished = writer.finish(); !finished) return oxv::fail("finish embedded workbook: " + finished.error());
  return writer.take_bytes();
}

}  // namespace pptx_gen::chart
