/*
 * Extracts facts from package XML and PDF bytes and weighs page sizes against a canvas. The slide
 * size goes through the XML tokenizer and a strict integer parser, while PDF pages and run text
 * are found by plain substring search. The joined run text of each slide is handed to the
 * placeholder test. The geometry check opens no document: it works on sizes and a canvas that the
 * caller has already obtained.
 */
#include "pptx_gen/qa_gate/probes.h"

#include <cmath>
#include <fmt/format.h>

#include "common/text.h"
#include "common/xml.h"
#include "pptx_gen/document.h"
#include "pptx_gen/qa_gate/placeholder_text.h"

namespace pptx_gen::qa_gate {

namespace {

// Accepts one optional sign followed by ASCII digits up to the end; an empty value, a lone sign, a
// blank or a number outside int64_t gives no value.
std::optional<int64_t> probe_parse_i64(std::string_view raw) {
  auto value = oxv::xml::unescape(raw);
  if (!value || value->empty()) return std::nullopt;
  std::string_view text = *value;
  bool negative = false;
  std::size_t i = 0;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    i = 1;
  }
  if (i == text.size()) return std::nullopt;
  // Accumulated as a negative number so that the most negative value parses too.
  int64_t out = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    // The guard must come before the multiplication, since signed overflow is undefined. After the
    // digits 922337203685477580 an 8 still fits, but a 9 is refused.
    if (out < (INT64_MIN + digit) / 10) return std::nullopt;
    out = out * 10 - digit;
  }
  if (!negative) {
    // The lowest value has no positive counterpart, so 9223372036854775808 without a minus sign is
    // refused instead of negated.
    if (out == INT64_MIN) return std::nullopt;
    out = -out;
  }
  return out;
}

}  // namespace

std::optional<Canvas> canvas_from_presentation_xml(std::string_view xml) {
  oxv::xml::Tokenizer tokenizer(xml);
  for (;;) {
    auto event = tokenizer.next();
    if (!event) return std::nullopt;
    const oxv::xml::Event& e = **event;
    if (e.kind == oxv::xml::EventKind::end_of_input) return std::nullopt;
    if (e.kind != oxv::xml::EventKind::start_element && e.kind != oxv::xml::EventKind::empty_element) continue;
    if (e.name.local != "sldSz") continue;
    std::optional<int64_t> cx, cy;
    for (const auto& attribute : e.attributes) {
      if (attribute.name.local == "cx") cx = probe_parse_i64(attribute.raw_value.of(xml));
      if (attribute.name.local == "cy") cy = probe_parse_i64(attribute.raw_value.of(xml));
    }
    // The first sldSz decides: when one of its sizes is absent or unreadable, later elements are
    // not tried.
    if (cx && cy) return Canvas{*cx, *cy};
    return std::nullopt;
  }
}

std::optional<Canvas> document_canvas_size(const PptxDocument& document) {
  auto text = document.part_text("ppt/presentation.xml");
  if (!text) return std::nullopt;
  return canvas_from_presentation_xml(*text);
}

uint64_t count_pdf_pages(std::string_view pdf_bytes) {
  const std::string text = oxv::text::to_valid_utf8(pdf_bytes);
  uint64_t pages = 0;
  std::size_t at = 0;
  while ((at = text.find("/Type", at)) != std::string::npos) {
    std::size_t i = at + 5;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n')) ++i;
    if (text.compare(i, 5, "/Page") == 0 && (i + 5 >= text.size() || text[i + 5] != 's')) ++pages;
    at += 5;
  }
  return pages;
}

std::string raw_run_text(std::string_view xml) {
  std::string joined;
  bool first = true;
  std::size_t at = 0;
  for (;;) {
    const std::size_t open = xml.find("<a:t", at);
    if (open == std::string_view::npos) break;
    const std::size_t gt = xml.find('>', open);
    if (gt == std::string_view::npos) break;
    const std::size_t close = xml.find("</a:t>", gt);
    if (close == std::string_view::npos) break;
    if (!first) joined += '\n';
    first = false;
    joined.append(xml.substr(gt + 1, close - gt - 1));
    at = close + 6;
  }
  return joined;
}

std::vector<uint64_t> pages_needing_text_fix(const PptxDocument& document) {
  std::vector<uint64_t> pages;
  for (std::size_t i = 0; i < document.slides.size(); ++i) {
    auto xml = document.slide_xml(i);
    // An unreadable slide is passed over without a report; the numbers of the others do not shift,
    // as they come from the index.
    if (!xml) continue;
    if (!is_placeholder_text(raw_run_text(*xml)).empty()) pages.push_back(i + 1);
  }
  return pages;
}

GeometryResult geometry_from_dimensions_for_canvas(const std::vector<PageDimensions>& pages, Canvas canvas) {
  if (pages.empty()) return {};
  const uint32_t w = pages.front().width, h = pages.front().height;
  if (w == 0 || h == 0) return {QaStatus::Failed, "页面尺寸为 0"};
  if (canvas.cx <= 0 || canvas.cy <= 0) return {QaStatus::Failed, "PPTX 画布尺寸无效"};
  const double png = double(w) / double(h);
  const double ratio = double(canvas.cx) / double(canvas.cy);
  // Allows about two pixels of rounding on each side, relative to the size: 960x540 gives 2/960 +
  // 2/540, about 0.0058. For large images the floor of 0.002 takes over.
  const double tolerance = std::max(2.0 / w + 2.0 / h, 0.002);
  if (std::abs(png - ratio) / ratio > tolerance)
    return {QaStatus::NeedsFix, fmt::format("PNG 比例 {}x{} 与 PPTX 画布 {}x{} 不符", w, h, canvas.cx, canvas.cy)};
  for (const auto& page : pages)
    if (page != pages.front()) return {QaStatus::NeedsFix, "逐页 PNG 尺寸不一致"};
  return {QaStatus::Passed, fmt::format("PNG {}x{} 与 PPTX 画布比例一致，{} 页尺寸一致；此项不代替文字重叠检查", w, h,
                                        pages.size())};
}

}  // namespace pptx_gen::qa_gate
