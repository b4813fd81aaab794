// What fills a page's main visual frame (a native chart, a table, a picture or a drawn stand-in), slide
// tables drawn from a table layout, and the two pages built around data rather than a picture: the table
// page and the region-map page. Also the comparison summary strip and the label/value split that the
// comparison and diagram layouts share. The page layouts of the slide renderer call them.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pptx_gen/emu.h"
#include "pptx_gen/master.h"
#include "pptx_gen/page_model.h"
#include "pptx_gen/shape.h"
#include "pptx_gen/table_layout.h"
#include "pptx_gen/theme.h"

namespace pptx_gen {

// The page's chart, picture or table rows, failing these its request for a visual.
bool page_has_visual(const SlidePage& page);

// The page's table rows as owned rows for table layout; empty when it has none.
table_layout::Rows page_table_rows(const SlidePage& page);

// Body typefaces at clamp(theme body size, 1500, 1700).
TableTextStyle slide_table_text_style(const Theme& theme);

// Header in primary with white text (the background colour on the dark "0B1220" theme), body rows on
// the background in the text colour, bold header, body typefaces.
TableStyle slide_table_style(const Theme& theme, uint32_t size);

// A table layout drawn at (frame.x, frame.y), its columns filling frame.w exactly.
std::string table_from_layout(uint32_t id, const TableLayout& layout, const Rect& frame, const Theme& theme);

// The chart, else the table, else the picture, else the page's fallback composition when a visual was
// requested. `use_page_layout` false lays the table out afresh for this frame.
void render_main_visual(std::string& out, uint32_t& next_id, const SlidePage& page, const Theme& theme,
                        const Rect& frame, bool use_page_layout = true);

// Whether the page's table is the subject of the page; decided before the page type is looked at.
bool is_table_page(const SlidePage& page, const Theme& theme);

// The body of a table page, from the title block to the footer. `master` carries the working theme.
void render_table_page(std::string& out, uint32_t& next_id, const SlidePage& page, const Master& master,
                       uint32_t slide_number, uint32_t slide_count);

// The body of a region-map page; false, with nothing written, when no region names a province.
bool render_region_map_page(std::string& out, uint32_t& next_id, const SlidePage& page, const Master& master,
                            uint32_t slide_number, uint32_t slide_count);

// "核心变化" and the first data row's before → after, when the first two rows have three cells or more.
void comparison_summary_strip(std::string& out, uint32_t& next_id, const table_layout::Rows& rows,
                              const Theme& theme, const Rect& frame);

// "A：B", "A:B" or "A|B" (tried in that order) into two trimmed, non-empty parts.
std::optional<std::pair<std::string, std::string>> split_pair(std::string_view text);

}  // namespace pptx_gen
