#include "pptx_gen/page_repair/line_fit.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <optional>

#include "common/text.h"
#include "pptx_gen/core.h"
#include "pptx_gen/page_ir/design_system.h"
#include "pptx_gen/page_ir/text_fit.h"
#include "pptx_gen/template/text_slots.h"
#include "pptx_gen/text_metrics.h"

namespace pptx_gen::page_repair {

namespace {

using oxv::Json;

std::unexpected<std::string> lf_fail(std::string_view why) { return oxv::fail(fmt::format("page_repair_line_fit: {}", why)); }

// The readable range of a box's role: the smallest size and the most lines, as the text writer keeps them.
struct LfRole {
  TextRole role;
  double min_size;
  std::size_t max_lines;
};

LfRole lf_role(const Json& mismatch, std::string_view source_role) {
  if (auto role = page_ir::text_role_from_slug(source_role)) {
    const page_ir::RoleMetrics& metrics = page_ir::role_metrics(*role);
    return {*role, metrics.minimum_size, metrics.max_lines};
  }
  auto name = mismatch.find("shape_name");
  const std::string shape = name != mismatch.end() && name->is_string() ? name->get<std::string>() : std::string();
  if (shape == "OXVANTIS_TITLE") return {TextRole::Title, 20, 2};
  if (shape == "OXVANTIS_SUBTITLE") return {TextRole::Subtitle, 16, 3};
  return {TextRole::Body, 12, 8};
}

double lf_number(const Json& object, std::string_view key, double fallback) {
  auto it = object.find(key);
  return it != object.end() && it->is_number() ? it->get<double>() : fallback;
}

// How much wider the host drew the lines than the engine estimates the same characters.
double lf_widening(const Json& mismatch, bool bold) {
  double widening = 1.0;
  auto lines = mismatch.find("rendered_lines");
  if (lines == mismatch.end() || !lines->is_array()) return widening;
  for (const Json& line : *lines) {
    auto text = line.find("text");
    if (text == line.end() || !text->is_string()) continue;
    const double size = lf_number(line, "font_size", 0);
    const double width = lf_number(line, "width", 0);
    if (!(size > 0) || !(width > 0) || !std::isfinite(width)) continue;
    const std::string trimmed(oxv::text::trim(text->get<std::string>()));
    double estimate = 0;
    for (char32_t c : oxv::text::to_chars32(trimmed)) estimate += estimate_char_width(c, bold, size);
    if (estimate > size) widening = std::max(widening, width / estimate);
  }
  return std::min(widening, 3.0);
}

// The text without its white space, to tell whether two texts hold the same characters.
std::u32string lf_compact(std::string_view text) {
  std::u32string out;
  for (char32_t c : oxv::text::to_chars32(text))
    if (!oxv::text::is_white_space(c)) out.push_back(c);
  return out;
}

// Whether a written line opens a list item: a bullet sign; a dash or star followed by a space; a number
// of up to three digits closed by "." or "．" and a space, or by ")", "）" or "、"; a circled number.
bool lf_starts_item(std::string_view line) {
  const std::u32string chars = oxv::text::to_chars32(oxv::text::trim(line));
  if (chars.empty()) return false;
  static constexpr std::u32string_view kBullets = U"•◦▪▫●○■□◆◇►▶▸‣⁃✓✔➢➤";
  static constexpr std::u32string_view kDashes = U"-–—*·";
  const char32_t first = chars.front();
  const auto spaced = [&](std::size_t at) { return at >= chars.size() || oxv::text::is_white_space(chars[at]); };
  if (kBullets.find(first) != std::u32string_view::npos) return true;
  if (kDashes.find(first) != std::u32string_view::npos) return spaced(1);
  if (first >= U'①' && first <= U'⑳') return true;
  std::size_t digits = 0;
  while (digits < chars.size() && digits < 4 && chars[digits] >= U'0' && chars[digits] <= U'9') ++digits;
  if (digits == 0 || digits > 3 || digits >= chars.size()) return false;
  const char32_t close = chars[digits];
  if (close == U')' || close == U'）' || close == U'、') return true;
  return (close == U'.' || close == U'．') && spaced(digits + 1);
}

// Two pieces of one paragraph: a space where two words meet, nothing between East Asian characters.
void lf_join(std::string& paragraph, std::string_view piece) {
  if (!paragraph.empty()) {
    const std::u32string a = oxv::text::to_chars32(paragraph), b = oxv::text::to_chars32(piece);
    if (!(is_east_asian_char(a.back()) && is_east_asian_char(b.front()))) paragraph.push_back(' ');
  }
  paragraph += piece;
}

// The run's opening ("<a:r><a:rPr …><a:t>") with the size set to `sz` hundredths of a point.
std::string lf_sized_head(std::string head, uint32_t sz) {
  const std::string value = std::to_string(sz);
  if (auto at = head.find(" sz=\""); at != std::string::npos) {
    const std::size_t start = at + 5, end = head.find('"', start);
    if (end != std::string::npos) return head.replace(start, end - start, value);
  }
  if (auto at = head.find("<a:rPr"); at != std::string::npos) return head.insert(at + 6, " sz=\"" + value + "\"");
  if (auto at = head.find("<a:r>"); at != std::string::npos) return head.insert(at + 5, "<a:rPr sz=\"" + value + "\"/>");
  return head;
}

}  // namespace

std::string paragraph_text(std::string_view written, const LineFitSource& source) {
  std::vector<std::string> pieces;
  for (std::string_view rest = written;;) {
    const std::size_t end = rest.find('\n');
    pieces.emplace_back(oxv::text::trim(rest.substr(0, end)));
    if (end == std::string_view::npos) break;
    rest = rest.substr(end + 1);
  }
  std::vector<std::string> paragraphs;
  if (!source.text.empty() && lf_compact(source.text) == lf_compact(written)) {
    // The source's own paragraphs: the written lines hold its characters, so its line feeds are the
    // box's paragraph breaks and the rest are wraps.
    for (std::string_view rest = source.text;;) {
      const std::size_t end = rest.find('\n');
      paragraphs.emplace_back(oxv::text::trim(rest.substr(0, end)));
      if (end == std::string_view::npos) break;
      rest = rest.substr(end + 1);
    }
  } else {
    bool open = false;  // the last paragraph may take the next line
    for (const std::string& piece : pieces) {
      if (piece.empty()) {
        paragraphs.emplace_back();
        open = false;
      } else if (!open || lf_starts_item(piece)) {
        paragraphs.push_back(piece);
        open = true;
      } else {
        lf_join(paragraphs.back(), piece);
      }
    }
    // Blank lines around the text draw nothing of it.
    while (!paragraphs.empty() && paragraphs.back().empty()) paragraphs.pop_back();
    while (!paragraphs.empty() && paragraphs.front().empty()) paragraphs.erase(paragraphs.begin());
  }
  std::string out;
  for (std::size_t i = 0; i < paragraphs.size(); ++i) out += (i ? "\n" : "") + paragraphs[i];
  return out;
}

oxv::Result<LineFit> fit_rendered_lines(std::string_view slide, const Json& mismatch, const LineFitSource& source) {
  auto key_it = mismatch.find("replacement_key");
  if (key_it == mismatch.end() || !key_it->is_string()) return lf_fail("缺少 replacement_key");
  std::string key = key_it->get<std::string>();
  if (key.starts_with('@')) key.erase(0, 1);
  auto bounds = mismatch.find("bounds");
  if (bounds == mismatch.end() || !bounds->is_array() || bounds->size() != 4 ||
      !std::all_of(bounds->begin(), bounds->end(), [](const Json& v) { return v.is_number(); }))
    return lf_fail("缺少文本框范围");
  const double box_w = (*bounds)[2].get<double>() - (*bounds)[0].get<double>();
  const double box_h = (*bounds)[3].get<double>() - (*bounds)[1].get<double>();
  if (!(box_w > 0) || !(box_h > 0)) return lf_fail("文本框范围无效");

  OXV_TRY(const auto slots, tmpl::collect_text_slots(slide));
  const tmpl::TextSlot* slot = nullptr;
  for (const auto& s : slots)
    if (s.key == key) slot = &s;
  if (slot == nullptr) return lf_fail("页面上没有槽 " + key);

  const std::string head(slide.substr(slot->runs.front().run_start, slot->runs.front().text_start - slot->runs.front().run_start));
  if (!head.starts_with("<a:r>") && !head.starts_with("<a:r ")) return lf_fail("槽 " + key + " 不是普通文字");
  for (const auto& run : slot->runs)
    if (slide.substr(run.run_start, run.text_start - run.run_start) != head)
      return lf_fail("槽 " + key + " 的各行格式不同，不能重新断行");
  const std::size_t begin = slot->runs.front().run_start;
  const std::size_t close = slide.find("</a:r>", slot->runs.back().text_end);
  if (close == std::string_view::npos || close > slot->paragraph_end) return lf_fail("槽 " + key + " 的结构无法读取");
  const std::size_t end = close + 6;
  if (slide.substr(begin, end - begin).find("<a:fld") != std::string_view::npos)
    return lf_fail("槽 " + key + " 含域文字");

  const LfRole role = lf_role(mismatch, source.role);
  const bool bold = slot->runs.front().bold;
  double size = slot->runs.front().size ? *slot->runs.front().size / 100.0 : lf_number(mismatch, "font_size", 0);
  if (!(size > 0)) return lf_fail("槽 " + key + " 没有字号");
  double spacing = 1.2;
  const std::string_view paragraph = slide.substr(slot->paragraph_start, slot->paragraph_end - slot->paragraph_start);
  if (auto at = paragraph.find("<a:spcPct val=\""); at != std::string_view::npos && at < begin - slot->paragraph_start) {
    const std::size_t start = at + 15;
    const std::size_t stop = paragraph.find('"', start);
    if (stop != std::string_view::npos) {
      try {
        spacing = std::max(std::stod(std::string(paragraph.substr(start, stop - start))) / 100000.0, 0.5);
      } catch (...) {
      }
    }
  }

  const double widening = lf_widening(mismatch, bold);
  const std::string text = paragraph_text(slot->text, source);
  const double floor = std::min(role.min_size, size);
  // The text writer's insets: 14.4 pt across, 7.2 pt down.
  const double usable = std::max(box_w - 14.4, 1.0) / (widening * kLineFitMargin);
  std::optional<TextLayout> fitted;
  for (double s = size;; s = std::max(s - 0.5, floor)) {
    TextLayoutStyle style;
    style.size_pt = std::max(s, 1.0);
    style.line_spacing = std::max(spacing, 1.0);
    style.role = role.role;
    style.bold = bold;
    TextLayout layout = layout_text(text, style, usable, 0);
    const double height = double(layout.lines.size()) * layout.line_height_pt;
    if (layout.lines.size() <= role.max_lines && height + 7.2 <= box_h + 0.01) {
      size = s;
      fitted = std::move(layout);
      break;
    }
    if (s <= floor + 0.01) break;
  }
  if (!fitted)
    return lf_fail(fmt::format("槽 {} 在 {:g} pt 下仍排不进文本框（宿主字宽为估算的 {:.2f} 倍）", key, floor, widening));

  const std::string sized = lf_sized_head(head, static_cast<uint32_t>(std::lround(size * 100)));
  std::string runs;
  LineFit out;
  for (const auto& line : fitted->lines) {
    if (!runs.empty()) runs += "<a:br/>";
    runs += sized + xml_escape(line.text, false) + "</a:t></a:r>";
    out.lines.push_back(line.text);
  }
  out.slide = std::string(slide.substr(0, begin)) + runs + std::string(slide.substr(end));
  out.font_size = size;
  out.widening = widening;
  return out;
}

}  // namespace pptx_gen::page_repair
