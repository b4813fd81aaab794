/*
 * Turns the extracted records of PDF pages into JSON arrays of findings, one independent pass over
 * the pages for each check. The passes share no state and can run in any order; an empty array
 * means nothing was found. Pages are numbered from 1 by their position in the vector, so callers
 * must pass the pages complete and in order.
 */
#include "deck_render/page_checks.h"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>

#include "common/text.h"

namespace deck_render::page_checks {
namespace {

using text_layout::Box;
using text_layout::PdfLine;
using text_layout::PdfPage;

// Caps the findings of invisible_text on one page; text_over_text reports each overlap it is
// given.
constexpr std::size_t kMaxPerPage = 10;

// A letter or digit of any script: what a reader reads.
bool pc_readable(const PdfLine& line) {
  for (char32_t c : oxv::text::to_chars32(line.text)) {
    if (c == 0xFFFD || oxv::text::is_white_space(c)) continue;
    if (c >= 0x30 && c <= 0x39) return true;
    // In ASCII, setting bit 0x20 folds case: 'A' (0x41) becomes 'a' (0x61), while '[' (0x5B)
    // becomes 0x7B and falls outside. Beyond ASCII, symbols and private use characters don't
    // count, so a line holding only the bullet U+2022 is not readable.
    if (c < 0x80 ? ((c | 0x20) >= U'a' && (c | 0x20) <= U'z') : !(c >= 0x2000 && c <= 0x2BFF) && !(c >= 0xE000 && c <= 0xF8FF))
      return true;
  }
  return false;
}

// Anything drawn as text, a glyph the extraction cannot name included.
bool pc_drawn(const PdfLine& line) {
  for (char32_t c : oxv::text::to_chars32(line.text))
    if (!oxv::text::is_white_space(c)) return true;
  return false;
}

// The strict comparisons also reject boxes without width or height.
bool pc_placed(const PdfLine& line) {
  const Box& b = line.bbox;
  return std::isfinite(b[0]) && std::isfinite(b[1]) && std::isfinite(b[2]) && std::isfinite(b[3]) && b[0] < b[2] &&
         b[1] < b[3] && std::isfinite(line.font_size) && line.font_size > 0;
}

oxv::Json pc_box(const Box& b) { return oxv::Json::array({b[0], b[1], b[2], b[3]}); }

}  // namespace

oxv::Json empty_pages(const std::vector<PdfPage>& pages) {
  oxv::Json out = oxv::Json::array();
  for (std::size_t i = 0; i < pages.size(); ++i) {
    const PdfPage& page = pages[i];
    // Evidence that does not count the pictures proves nothing about them.
    if (!page.images || *page.images > 0) continue;
    // The glyphs the page draws count whether or not the text extraction reads them as lines.
    bool shows = page.glyphs && (!page.glyphs->drawn.empty() || !page.glyphs->undrawn.empty());
    // Lines still decide when the page has no glyph record.
    for (const auto& block : page.blocks)
      for (const auto& line : block.lines) shows = shows || pc_drawn(line);
    if (!shows) out.push_back(oxv::Json{{"page", i + 1}, {"kind", "empty_page"}});
  }
  return out;
}

oxv::Json text_over_text(const std::vector<PdfPage>& pages) {
  oxv::Json out = oxv::Json::array();
  for (std::size_t i = 0; i < pages.size(); ++i)
    for (const auto& o : pages[i].text_overlaps)
      out.push_back(oxv::Json{{"page", i + 1},
                              {"kind", "text_over_text"},
                              {"line_text", o.text},
                              {"other_line_text", o.other_text},
                              {"bounds", pc_box(o.bbox)},
                              {"other_bounds", pc_box(o.other_bbox)},
                              {"unit", "pdf_pt"}});
  return out;
}

oxv::Json invisible_text(const std::vector<PdfPage>& pages) {
  oxv::Json out = oxv::Json::array();
  for (std::size_t i = 0; i < pages.size(); ++i) {
    std::size_t found = 0;
    for (const auto& block : pages[i].blocks)
      for (const auto& line : block.lines) {
        // Both colours must be known, and a skipped line doesn't use up the page's cap.
        if (found >= kMaxPerPage || !line.color || !line.flat_background || !pc_placed(line) || !pc_readable(line)) continue;
        const double ratio = text_layout::contrast_ratio(*line.color, *line.flat_background);
        // Written as a negation so that a NaN ratio is skipped too; exactly 1.5 is not reported.
        if (!(ratio < 1.5)) continue;
        // The masks keep six hex digits: 0xFF1A2B3C gives "#1A2B3C". Only the reported ratio is
        // rounded, so 1.4996 passes the test above yet appears as 1.5.
        out.push_back(oxv::Json{{"page", i + 1},
                                {"kind", "invisible_text"},
                                {"line_text", line.text},
                                {"foreground", fmt::format("#{:06X}", *line.color & 0xFFFFFF)},
                                {"background", fmt::format("#{:06X}", *line.flat_background & 0xFFFFFF)},
                                {"ratio", std::round(ratio * 1000) / 1000},
                                {"bounds", pc_box(line.bbox)},
                                {"unit", "pdf_pt"}});
        ++found;
      }
  }
  return out;
}

}  // namespace deck_render::page_checks
