#include "pptx_gen/page_repair/line_fit.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>

#include "common/text.h"
#include "common/xml.h"
#include "pptx_gen/core.h"
#include "pptx_gen/page_ir/design_system.h"
#include "pptx_gen/page_ir/text_fit.h"
#include "pptx_gen/template/readers.h"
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

// The audit's [x0, y0, x1, y1], in points.
std::optional<std::array<double, 4>> lf_box(const Json& bounds) {
  if (!bounds.is_array() || bounds.size() != 4) return std::nullopt;
  std::array<double, 4> out{};
  for (std::size_t i = 0; i < 4; ++i) {
    if (!bounds[i].is_number()) return std::nullopt;
    out[i] = bounds[i].get<double>();
    if (!std::isfinite(out[i])) return std::nullopt;
  }
  return out;
}

// How the host laid the box's lines out against the engine's estimates, each per point of font size
// where it scales with the size.
struct LfHost {
  double widening = 1;  // the host's width of a line over the engine's estimate of its characters
  double pitch = 1;     // the host's line pitch over the engine's line height
  double top = 0;       // from the box's top (inside its inset) to the first line's top
  double line = 0;      // one line's height; 0 when the host's lines were not measured
  // The height of `lines` lines at size `s`, from the box's top to the last line's bottom, never less
  // than the engine's own estimate (lines × line height).
  double extent(double s, double spacing, std::size_t lines) const {
    const double n = double(std::max<std::size_t>(lines, 1));
    return std::max(top * s + (n - 1) * pitch * spacing * s + line * s, n * spacing * s);
  }
};

// The measures of the host from the mismatch's rendered lines: widths against the engine's estimate of
// the same characters; line tops (pieces of one line on one baseline count once) for the pitch; the
// first line's top against the box's for the room above it (a box not anchored at its top puts its
// lines where it centres them, so there the room above is what a pitch leaves over a line). Nothing is
// taken below the engine's own estimate.
LfHost lf_host(const Json& mismatch, const std::array<double, 4>& box, bool bold, double spacing, bool top_anchored) {
  LfHost host;
  auto lines = mismatch.find("rendered_lines");
  if (lines == mismatch.end() || !lines->is_array()) return host;
  double size = 0;
  for (const Json& line : *lines) size = std::max(size, lf_number(line, "font_size", 0));
  if (!(size > 0)) size = lf_number(mismatch, "font_size", 0);
  std::vector<std::array<double, 4>> rows;  // each row's box
  for (const Json& line : *lines) {
    auto text = line.find("text");
    const double line_size = lf_number(line, "font_size", 0);
    const double width = lf_number(line, "width", 0);
    if (text != line.end() && text->is_string() && line_size > 0 && width > 0 && std::isfinite(width)) {
      const std::string trimmed(oxv::text::trim(text->get<std::string>()));
      double estimate = 0;
      for (char32_t c : oxv::text::to_chars32(trimmed)) estimate += estimate_char_width(c, bold, line_size);
      if (estimate > line_size) host.widening = std::max(host.widening, width / estimate);
    }
    auto bounds = line.find("bounds");
    const auto b = bounds != line.end() ? lf_box(*bounds) : std::nullopt;
    if (!b || !((*b)[3] > (*b)[1])) continue;
    const double middle = ((*b)[1] + (*b)[3]) / 2;
    if (!rows.empty() && middle > rows.back()[1] && middle < rows.back()[3]) {
      rows.back()[1] = std::min(rows.back()[1], (*b)[1]);
      rows.back()[3] = std::max(rows.back()[3], (*b)[3]);
    } else {
      rows.push_back(*b);
    }
  }
  host.widening = std::min(host.widening, 3.0);
  if (!(size > 0) || rows.empty()) return host;
  const double engine_pitch = spacing * size;
  double tallest = 0;
  for (const auto& row : rows) tallest = std::max(tallest, row[3] - row[1]);
  const double above = rows.front()[1] - box[1];
  double pitch_pt = 0;
  if (rows.size() >= 2) pitch_pt = (rows.back()[1] - rows.front()[1]) / double(rows.size() - 1);
  else pitch_pt = top_anchored ? above + tallest : tallest;
  pitch_pt = std::max(pitch_pt, engine_pitch);
  host.pitch = std::min(pitch_pt / engine_pitch, 3.0);
  host.line = std::max(tallest / size, 1.0);
  host.top = (top_anchored ? std::max(above, 0.0) : std::max(pitch_pt - tallest, 0.0)) / size;
  return host;
}

// Whether the shape's text starts at the top of its box (the body's anchor is "t" or left out).
bool lf_top_anchored(std::string_view element) {
  const std::size_t at = element.find("<a:bodyPr");
  if (at == std::string_view::npos) return true;
  const std::size_t stop = element.find('>', at);
  const std::string_view tag = element.substr(at, stop == std::string_view::npos ? std::string_view::npos : stop - at);
  const std::size_t anchor = tag.find(" anchor=\"");
  return anchor == std::string_view::npos || tag.substr(anchor + 9).starts_with("t\"");
}

// The room below a box: its frame's height and how far it may grow down, in points, with why it may
// not when it may not.
struct LfRoom {
  double frame_h = 0;
  double free_below = 0;
  std::string blocked;
};

LfRoom lf_room(std::string_view slide, const tmpl::TextSlot& slot, const LineFitCanvas& canvas) {
  LfRoom room;
  const std::string_view element = slide.substr(slot.element_start, slot.element_end - slot.element_start);
  const auto frame = tmpl::shape_frame(element);
  if (!frame || frame->cy <= 0) {
    room.blocked = "文本框没有自己的位置";
    return room;
  }
  room.frame_h = double(frame->cy) / 12700.0;
  const std::vector<tmpl::GroupTransform> groups = tmpl::group_transforms(slide);
  for (const auto& g : groups)
    if (g.start < slot.element_start && slot.element_start < g.end) {
      room.blocked = "文本框在组合内";
      return room;
    }
  if (auto xfrm = tmpl::tag_text(element, "<a:xfrm"); xfrm && xfrm->find(" rot=\"") != std::string_view::npos &&
                                                        tmpl::int_attribute(*xfrm, "rot", 0) != 0) {
    room.blocked = "文本框是旋转的";
    return room;
  }
  if (canvas.cx <= 0 || canvas.cy <= 0) {
    room.blocked = "画布尺寸未知";
    return room;
  }
  const double left = double(frame->x), right = double(frame->x) + double(frame->cx);
  const double top = double(frame->y), bottom = double(frame->y) + double(frame->cy);
  double limit = std::floor(double(canvas.cy) * kLineFitFooterTop) - bottom;
  std::string why = "已到页脚区";
  // Every other shape of the slide: p:sp, p:pic and p:graphicFrame (members of groups placed through
  // them) and connectors.
  std::vector<std::pair<std::string, std::optional<tmpl::Box>>> others;
  for (const auto& span : tmpl::shape_elements(slide)) {
    if (span.begin == slot.element_start) continue;
    const std::string_view shape = span.of(slide);
    const auto f = tmpl::shape_frame(shape);
    others.emplace_back(tmpl::shape_name(shape).value_or("?"),
                        f ? std::optional(tmpl::map_through_groups(*f, span.begin, groups)) : std::nullopt);
  }
  for (std::size_t at = slide.find("<p:cxnSp"); at != std::string_view::npos; at = slide.find("<p:cxnSp", at + 1)) {
    const std::size_t stop = slide.find("</p:cxnSp>", at);
    const std::string_view shape = slide.substr(at, stop == std::string_view::npos ? std::string_view::npos : stop - at);
    const auto f = tmpl::shape_frame(shape);
    others.emplace_back(tmpl::shape_name(shape).value_or("?"),
                        f ? std::optional(tmpl::map_through_groups(*f, at, groups)) : std::nullopt);
  }
  for (const auto& [name, placed] : others) {
    if (!placed) {
      room.blocked = "形状 " + name + " 的位置无法读取";
      return room;
    }
    const double x0 = placed->x, x1 = placed->x + placed->w, y0 = placed->y, y1 = placed->y + placed->h;
    if (!(x0 < right && x1 > left)) continue;  // beside the box
    if (y1 <= bottom) continue;                // above its bottom edge
    double allowed;
    if (x0 <= left && x1 >= right && y0 <= top) allowed = y1 - bottom;  // a backdrop the box stands on
    else allowed = std::max(y0 - bottom, 0.0);                          // a shape below or across the edge
    if (allowed < limit) {
      limit = allowed;
      why = "形状 " + name + (allowed <= 0 ? " 紧贴其下" : " 在其下方");
    }
  }
  room.free_below = std::max(limit, 0.0) / 12700.0;
  room.blocked = why;
  return room;
}

// The prefix of the slide with the shape at `element_start` given the height `cy` (EMU): its a:ext's
// cy, nothing else. False when the shape has no such attribute.
bool lf_set_height(std::string& prefix, std::size_t element_start, int64_t cy) {
  const std::size_t xfrm = prefix.find("<a:xfrm", element_start);
  if (xfrm == std::string::npos) return false;
  const std::size_t ext = prefix.find("<a:ext ", xfrm);
  if (ext == std::string::npos) return false;
  const std::size_t tag_end = prefix.find('>', ext);
  const std::size_t attr = prefix.find(" cy=\"", ext);
  if (attr == std::string::npos || tag_end == std::string::npos || attr > tag_end) return false;
  const std::size_t value = attr + 5;
  const std::size_t stop = prefix.find('"', value);
  if (stop == std::string::npos) return false;
  prefix.replace(value, stop - value, std::to_string(cy));
  return true;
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

oxv::Result<LineFit> fit_rendered_lines(std::string_view slide, const Json& mismatch, const LineFitSource& source,
                                        const LineFitCanvas& canvas) {
  auto key_it = mismatch.find("replacement_key");
  if (key_it == mismatch.end() || !key_it->is_string()) return lf_fail("缺少 replacement_key");
  std::string key = key_it->get<std::string>();
  if (key.starts_with('@')) key.erase(0, 1);
  const auto box = lf_box(mismatch.find("bounds") != mismatch.end() ? mismatch["bounds"] : Json());
  if (!box) return lf_fail("缺少文本框范围");
  const double box_w = (*box)[2] - (*box)[0];
  const double box_h = (*box)[3] - (*box)[1];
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
  spacing = std::max(spacing, 1.0);  // the engine's line height never falls below the size

  const std::string_view element = slide.substr(slot->element_start, slot->element_end - slot->element_start);
  const LfHost host = lf_host(mismatch, *box, bold, spacing, lf_top_anchored(element));
  const LfRoom room = lf_room(slide, *slot, canvas);
  const std::string text = paragraph_text(slot->text, source);
  const double floor = std::min(role.min_size, size);
  // A box may keep as many lines as the engine wrote into it, or as its role allows.
  const std::size_t line_limit = std::max<std::size_t>(role.max_lines, slot->explicit_line_breaks + 1);
  // The text writer's insets: 14.4 pt across; the audit's box is already inside them, so this keeps a
  // further margin on top of the widening's.
  const double usable = std::max(box_w - 14.4, 1.0) / (host.widening * kLineFitMargin);
  const auto layout_at = [&](double s) {
    TextLayoutStyle style;
    style.size_pt = std::max(s, 1.0);
    style.line_spacing = spacing;
    style.role = role.role;
    style.bold = bold;
    return layout_text(text, style, usable, 0);
  };
  // A grown box keeps room beyond the predicted lines, so that a host drawing a little taller still
  // stays inside it.
  const auto grow_margin = [&](double s) { return 0.3 * spacing * s; };

  LineFit out;
  out.widening = host.widening;
  out.pitch_factor = host.pitch;
  out.free_below = room.free_below;
  std::optional<TextLayout> fitted;
  double grown_inner = 0;
  double floor_extent = 0;
  for (double s = size;; s = std::max(s - 0.5, floor)) {
    TextLayout layout = layout_at(s);
    const double extent = host.extent(s, spacing, layout.lines.size());
    if (s <= floor + 0.01) floor_extent = extent;
    if (layout.lines.size() <= line_limit) {
      if (extent <= box_h + 0.01) {
        size = s;
        out.host_height = extent;
        fitted = std::move(layout);
        break;
      }
      if (extent + grow_margin(s) <= box_h + room.free_below + 0.01) {
        size = s;
        out.host_height = extent;
        grown_inner = extent + grow_margin(s);
        fitted = std::move(layout);
        break;
      }
    }
    if (s <= floor + 0.01) break;
  }
  const double insets = room.frame_h > box_h ? room.frame_h - box_h : 7.2;
  out.box_height = room.frame_h > 0 ? room.frame_h : box_h + insets;
  if (!fitted) {
    const TextLayout smallest = layout_at(floor);
    out.needed_box_height = std::ceil(floor_extent + grow_margin(floor) + insets);
    out.reason = smallest.lines.size() > line_limit
                     ? fmt::format("槽 {} 在该角色最小字号 {:g} pt 下要排 {} 行，超过 {} 行上限", key, floor,
                                   smallest.lines.size(), line_limit)
                     : fmt::format("槽 {} 在该角色最小字号 {:g} pt 下按宿主行距（引擎行高的 {:.2f} 倍）需约 {:g} pt "
                                   "高的文本框，现为 {:.1f} pt，{}",
                                   key, floor, host.pitch, out.needed_box_height, out.box_height,
                                   room.free_below > 0.5
                                       ? fmt::format("下方只能加高 {:.1f} pt（{}）", room.free_below, room.blocked)
                                       : "下方不能加高：" + room.blocked);
    return out;
  }

  std::string prefix(slide.substr(0, begin));
  if (grown_inner > box_h) {
    const int64_t cy = static_cast<int64_t>(std::ceil((room.frame_h + grown_inner - box_h) * 12700.0));
    if (!lf_set_height(prefix, slot->element_start, cy)) return lf_fail("槽 " + key + " 的文本框高度无法读取");
    out.box_grown = true;
    out.box_height = double(cy) / 12700.0;
  }
  const std::string sized = lf_sized_head(head, static_cast<uint32_t>(std::lround(size * 100)));
  std::string runs;
  for (const auto& line : fitted->lines) {
    if (!runs.empty()) runs += "<a:br/>";
    runs += sized + oxv::xml::escape_markup(line.text, false) + "</a:t></a:r>";
    out.lines.push_back(line.text);
  }
  out.slide = prefix + runs + std::string(slide.substr(end));
  out.font_size = size;
  if (out.slide == slide) {
    // The host's own measures say the box as written fits, and the host drew it otherwise: writing it
    // again would change nothing.
    out.slide.clear();
    out.lines.clear();
    out.reason = fmt::format("槽 {} 按宿主量得的字宽与行距已能排下，重写不会改变页面；宿主的排版与量得的不符", key);
    out.needed_box_height = std::ceil(out.box_height + grow_margin(size));
    return out;
  }
  out.fitted = true;
  return out;
}

}  // namespace pptx_gen::page_repair
