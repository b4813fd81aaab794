// The spreadsheet embedded in every native chart part, so that PowerPoint can show and edit the chart's
// data: a minimal XLSX package built in memory. Column A holds the categories, then one column per series,
// the x and size columns of scatter and bubble series, and the target and benchmark columns; row 1 holds
// the headers. The chart XML refers to these cells by address, so the layout is shared with plot.h. The
// deck engine stores the bytes as the chart's embedded workbook; the deck editor writes a new one when it
// replaces a chart's data.
#pragma once
#include <string>

#include "common/result.h"
#include "pptx_gen/chart/spec.h"

namespace pptx_gen::chart {

// Column letters of a sheet column index from 0: A ... Z, AA, AB, ...
std::string column_letters(std::size_t index);

// The XLSX bytes: "[Content_Types].xml", "_rels/.rels", "xl/workbook.xml", "xl/_rels/workbook.xml.rels"
// and "xl/worksheets/sheet1.xml", in this order, deflated. Only the ZIP writer can fail.
oxv::Result<std::string> render_workbook(const ChartSpec& spec);

}  // namespace pptx_gen::chart
