// Text slots: one paragraph of a shape or table cell of a slide, addressed by a stable key
// ("shape:{id}[/cell:{row}:{column}]/p:{n}"), with the byte offsets of its runs' text so that edits
// splice new text in place and leave every other byte of the slide as it was. The template text-slot
// operations, clone pages, the contrast repairs and native deck editing read and edit slides through it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace pptx_gen::tmpl {

// The text of one a:t element of a paragraph.
struct TextSlotRun {
  std::string text;              // decoded
  std::optional<uint32_t> size;  // hundredths of a point: the run's rPr sz, else the paragraph's defRPr sz
  std::size_t run_start = 0;     // the run's "<a:r" or "<a:fld"
  std::size_t text_start = 0;    // just after the a:t start tag
  std::size_t text_end = 0;      // the "</a:t>"
  uint64_t line_breaks_before = 0;
  bool bold = false;
};

struct TextSlot {
  std::optional<std::pair<uint64_t, uint64_t>> table_cell;  // (row, column), 1-based
  std::string key;
  std::string shape_id;  // the p:cNvPr id, else "index:{n}" with the element's number
  std::string text;      // the runs' texts with "\n" for each a:br
  std::vector<TextSlotRun> runs;  // never empty
  std::optional<std::string> shape_name;
  std::size_t element_start = 0, element_end = 0;
  uint64_t paragraph = 0;  // 1-based within the text body or the table cell
  std::size_t paragraph_start = 0, paragraph_end = 0;
  uint64_t explicit_line_breaks = 0;
};

// The slots of a slide in element order (shape_elements), within an element in document order. Fails
// with "template_clone_xml_invalid: " and the XML reader's message.
oxv::Result<std::vector<TextSlot>> collect_text_slots(std::string_view slide);

// The slide with one new text per run of the slot, escaped; nothing else changes.
oxv::Result<std::string> replace_native_text_runs(std::string_view slide, std::string_view key,
                                                  const std::vector<std::string>& texts);
// The slide with every run of the slot filled with the colour ("#" and six hexadecimal digits).
oxv::Result<std::string> set_native_text_color(std::string_view slide, std::string_view key, std::string_view color);
// The same on the slots collect_text_slots read from this slide, for a caller that tries many slots.
oxv::Result<std::string> set_native_text_color(std::string_view slide, const std::vector<TextSlot>& slots,
                                               std::string_view key, std::string_view color);

}  // namespace pptx_gen::tmpl
