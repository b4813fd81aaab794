// The charts of one worksheet, found through its relationships directly or through its drawing, each read
// for its plot kind, its text and the ranges its formulas name.
#include <algorithm>
#include <array>
#include <set>

#include <fmt/format.h>

#include "common/text.h"
#include "document_readers/ooxml_package.h"
#include "document_readers/workbook.h"
#include "document_readers/xml_text.h"

namespace document_readers {
namespace {

constexpr std::size_t kChartPartsPerSheet = 128;
constexpr std::size_t kChartRangesKept = 128;
constexpr std::size_t kChartRangeChars = 4096;
// A threshold for going on, not a cut: the count is tested before each piece of text is added, so
// 1000 characters followed by a run of 500 give a title of 1500, and only later runs are skipped.
constexpr std::size_t kChartTitleChars = 1023;

// Compared whole against local element names, so a name outside the list, such as bar3DChart,
// leaves the kind at "unknown".
constexpr std::array<std::string_view, 10> kPlotElements = {
    "barChart",   "lineChart",   "pieChart",   "doughnutChart", "areaChart",
    "scatterChart", "bubbleChart", "radarChart", "stockChart",   "surfaceChart"};

// Gathers part names only. A target taken from here may not exist in the package, which
// collect_sheet_charts checks before reading.
agent_records::tool::ToolResult<std::vector<std::string>> sheet_chart_candidates(const OoxmlPackage& package,
                                                            std::string_view sheet_part) {
  std::vector<std::string> candidates;
  OXV_TRY(auto relationships, read_part_relationships(package, sheet_part));
  for (const auto& rel : relationships) {
    if (rel.external) continue;
    const auto target = resolve_relationship_target(sheet_part, rel.target);
    if (!target) continue;
    // The suffix test accepts the relationship type URIs of both the transitional and the strict
    // OOXML forms, which differ in what comes before it.
    if (rel.type.ends_with("/chart")) {
      candidates.push_back(*target);
    } else if (rel.type.ends_with("/drawing") && package.parts.contains(*target)) {
      OXV_TRY(auto drawing_rels, read_part_relationships(package, *target));
      for (const auto& inner : drawing_rels) {
        if (inner.external || !inner.type.ends_with("/chart")) continue;
        // A relative target counts from the part that owns the relationship, so the drawing is the
        // base here and not the worksheet.
        if (auto chart = resolve_relationship_target(*target, inner.target)) candidates.push_back(*chart);
      }
    }
  }
  // A chart can be reached both directly and through a drawing, and unique() drops only
  // neighbouring duplicates, hence the sort first. The order is by bytes: chart10.xml comes before
  // chart2.xml.
  std::sort(candidates.begin(), candidates.end());
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
  // Cutting after the duplicates are gone keeps repeated names from using up the limit.
  if (candidates.size() > kChartPartsPerSheet) candidates.resize(kChartPartsPerSheet);
  return candidates;
}

// One pass over the part's events, with two flags telling which kind of element the current text
// belongs to. The title joins the text of every "t" element in the part, in document order and
// with no separator.
agent_records::tool::ToolResult<ChartRecord> read_sheet_chart(const OoxmlPackage& package, std::string_view sheet, const std::string& part) {
  OXV_TRY(const std::string xml, read_xml_part(package, part));
  std::string chart_type = "unknown";
  std::string title;
  std::size_t title_chars = 0;  // counted as it grows: one huge run must not be recounted per event
  std::set<std::string> ranges;
  bool in_title = false;
  bool in_formula = false;
  oxv::xml::Tokenizer reader(xml, document_xml_options());
  for (;;) {
    auto event = reader.next();
    if (!event) {
      const std::string message = fmt::format("spreadsheet_chart_invalid: {} 无效", part);
      return std::unexpected(workbook_reader_failure(*reader.error(), message));
    }
    const oxv::xml::Event& e = **event;
    if (e.kind == oxv::xml::EventKind::end_of_input) break;
    if (e.kind == oxv::xml::EventKind::start_element) {
      const std::string name = oxv::text::to_valid_utf8(xml_local_name(e.name.qualified));
      // The first plot element decides: a chart with barChart followed by lineChart is reported as
      // barChart.
      if (chart_type == "unknown" && std::find(kPlotElements.begin(), kPlotElements.end(), name) != kPlotElements.end()) {
        chart_type = name;
      } else if (name == "t") {
        in_title = true;
      } else if (name == "f") {
        in_formula = true;
      }
    } else if (e.kind == oxv::xml::EventKind::end_element) {
      const std::string_view name = xml_local_name(e.name.qualified);
      if (name == "f") in_formula = false;
      if (name == "t") in_title = false;
    } else if (e.kind == oxv::xml::EventKind::text) {
      if (in_title) {
        if (title_chars <= kChartTitleChars) {
          OXV_TRY(auto text, decode_xml_text(e.content.of(xml)));
          title_chars += oxv::text::char_count(text);
          title += text;
        }
      } else if (in_formula && ranges.size() <= kChartRangesKept - 1) {
        // The set holds each distinct text once, so a range repeated by several series takes one
        // of the 128 places. Once it is full, further formulas are passed over without decoding.
        OXV_TRY(auto text, decode_xml_text(e.content.of(xml)));
        ranges.insert(truncate_chars(text, kChartRangeChars));
      }
    }
  }
  ChartRecord record;
  record.sheet = std::string(sheet);
  record.part = part;
  record.chart_type = std::move(chart_type);
  // The view points into title, which must stay unchanged until the copy below. A title of nothing
  // but whitespace leaves the field empty.
  const std::string_view trimmed = oxv::text::trim(title);
  if (!trimmed.empty()) record.title = std::string(trimmed);
  // Ranges come out in the set's byte order, not in the order the chart names them.
  record.referenced_ranges.assign(ranges.begin(), ranges.end());
  record.provenance.part = part;
  record.provenance.element = "chartSpace";
  record.provenance.index = 1;
  record.provenance.container_id = std::string(sheet);
  return record;
}

}  // namespace

oxv::Json ChartRecord::to_json() const {
  oxv::Json out = oxv::Json::object();
  out["sheet"] = sheet;
  out["part"] = part;
  out["chart_type"] = chart_type;
  // The key is written even without a title, as null.
  out["title"] = title ? oxv::Json(*title) : oxv::Json(nullptr);
  out["referenced_ranges"] = referenced_ranges;
  out["provenance"] = provenance.to_json();
  return out;
}

// A candidate absent from the package is skipped, but one that is present and can't be read fails
// the whole call, and the charts already collected are dropped.
agent_records::tool::ToolResult<std::vector<ChartRecord>> collect_sheet_charts(const OoxmlPackage& package, std::string_view sheet,
                                                                std::string_view sheet_part) {
  OXV_TRY(const auto candidates, sheet_chart_candidates(package, sheet_part));
  std::vector<ChartRecord> charts;
  for (const std::string& part : candidates) {
    if (!package.parts.contains(part)) continue;
    OXV_TRY(auto record, read_sheet_chart(package, sheet, part));
    charts.push_back(std::move(record));
  }
  return charts;
}

}  // namespace document_readers
