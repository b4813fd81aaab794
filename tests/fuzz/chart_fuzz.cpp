// Fuzzes the chart path from a chart JSON object to the parts we write: the deck engine's chart reader, the
// exact-spec check, the chart part, the embedded workbook and the shape-drawn charts. Every part produced
// must read back through our XML reader (and the workbook through our ZIP reader) and write no number in
// exponent form.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "common/json.h"
#include "common/xml.h"
#include "common/zip.h"
#include "pptx_gen/chart/render.h"
#include "pptx_gen/chart/shape_chart.h"
#include "pptx_gen/chart/workbook.h"
#include "pptx_gen/engine/chart_spec.h"

namespace {

[[noreturn]] void chart_fuzz_fail(std::string_view what, std::string_view detail) {
  fmt::print(stderr, "fuzz_chart: {}: {}\n", what, detail.substr(0, 2000));
  std::abort();
}

void chart_fuzz_read_xml(std::string_view what, std::string_view xml) {
  oxv::xml::Tokenizer tokenizer(xml);
  while (true) {
    auto event = tokenizer.next();
    if (!event) chart_fuzz_fail(what, event.error());
    if ((*event)->kind == oxv::xml::EventKind::end_of_input) return;
  }
}

// Numbers go into <c:v> and <v> elements; none may carry an exponent.
void chart_fuzz_plain_numbers(std::string_view what, std::string_view xml, std::string_view open) {
  for (std::size_t at = xml.find(open); at != std::string_view::npos; at = xml.find(open, at + 1)) {
    const std::size_t end = xml.find('<', at + open.size());
    const std::string_view value = xml.substr(at + open.size(), end - at - open.size());
    if (value.find_first_not_of("-0123456789.") == std::string_view::npos && value.find_first_of("eE") != std::string_view::npos)
      chart_fuzz_fail(what, value);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto chart = oxv::json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!chart || !chart->is_object()) return 0;
  auto spec = pptx_gen::engine::parse_chart_spec(*chart);
  if (!spec) return 0;
  (void)pptx_gen::chart::validate_exact_spec(*spec);

  if (spec->chart_type.is_shape_drawn()) {
    auto group = pptx_gen::chart::render_shape_chart(*spec, 3, {0, 0, 9144000, 5143500}, "Arial", "PingFang SC");
    if (group)
      chart_fuzz_read_xml("shape chart",
                          R"(<p:spTree xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" xmlns:p="http://schemas.openxmlformats.org/presentationml/2006/main">)" +
                              *group + "</p:spTree>");
    return 0;
  }
  const std::string part = pptx_gen::chart::render_chart(*spec);
  chart_fuzz_read_xml("chart part", part);
  chart_fuzz_plain_numbers("chart part number", part, "<c:v>");
  auto workbook = pptx_gen::chart::render_workbook(*spec);
  if (!workbook) chart_fuzz_fail("workbook", workbook.error());
  auto reader = oxv::zip::Reader::from_view(*workbook);
  if (!reader) chart_fuzz_fail("workbook archive", reader.error());
  if (reader->size() != 5) chart_fuzz_fail("workbook entries", std::to_string(reader->size()));
  for (const auto& entry : reader->entries()) {
    auto bytes = reader->read(entry.index);
    if (!bytes) chart_fuzz_fail("workbook entry", bytes.error());
    chart_fuzz_read_xml(entry.name, *bytes);
    chart_fuzz_plain_numbers(entry.name, *bytes, "<v>");
  }
  return 0;
}
