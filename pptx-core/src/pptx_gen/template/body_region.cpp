/*
 * Looks for an empty area for body text on a slide and reads the text style to use there. The
 * objects of the slide, its layout and its master become obstacles, the canvas is trimmed around
 * them, and margins are taken off the rest. Typefaces, size, colour and line height then come from
 * the master's first body level and the theme. Whatever cannot be resolved ends in an error with a
 * common prefix, not in a guessed value.
 */
#include "pptx_gen/template/body_region.h"

#include <array>
#include <cmath>
#include <map>

#include <fmt/format.h>

#include "common/xml.h"

namespace pptx_gen::tmpl {

namespace {

// Casting a double outside the int64_t range is undefined, so huge values are held at the limits
// and NaN becomes 0.
int64_t round_to_emu(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 9.2e18) return INT64_MAX;
  if (v <= -9.2e18) return INT64_MIN;
  return static_cast<int64_t>(std::round(v));
}

// The wide product cannot overflow before the division, and the result is truncated: 28 percent of
// 6858000 is 1920240.
int64_t scaled(int64_t value, int percent) { return static_cast<int64_t>(static_cast<__int128>(value) * percent / 100); }

// Strict comparisons, so rectangles that merely share an edge do not overlap.
bool overlaps(const Rect& a, const Rect& b) {
  const __int128 ar = static_cast<__int128>(a.x) + a.w, ab = static_cast<__int128>(a.y) + a.h;
  const __int128 br = static_cast<__int128>(b.x) + b.w, bb = static_cast<__int128>(b.y) + b.h;
  return ar > b.x && br > a.x && ab > b.y && bb > a.y;
}

// The objects of a part: its shapes, pictures and frames, then its connectors, with their offsets.
std::vector<Span> part_objects(std::string_view part) {
  std::vector<Span> objects = shape_elements(part);
  // Connectors are appended after the other objects, not in document order. The order matters,
  // because largest_free_region trims by one obstacle after another.
  for (std::size_t n = 1;; ++n) {
    auto connector = nth_element_span(part, "p:cxnSp", n);
    if (!connector) break;
    objects.push_back(*connector);
  }
  return objects;
}

}  // namespace

std::string clone_body_unsupported(std::string_view reason) {
  return fmt::format("template_clone_body_unsupported: {}", reason);
}

// A greedy search: each obstacle cuts the region down to the largest full strip beside it. A band
// of height 20 across the top of a 100 by 100 canvas leaves the 100 by 80 below. The result
// depends on the obstacles' order and need not be the largest possible.
Rect largest_free_region(const std::vector<Rect>& obstacles, int64_t width, int64_t height) {
  // The region as edges, so that sides beside an obstacle are plain differences.
  __int128 left = 0, top = 0, right = width, bottom = height;
  for (const Rect& o : obstacles) {
    const __int128 ol = o.x, ot = o.y, orr = static_cast<__int128>(o.x) + o.w, ob = static_cast<__int128>(o.y) + o.h;
    // An obstacle that earlier cuts have already left outside the region changes nothing.
    if (!(orr > left && right > ol && ob > top && bottom > ot)) continue;
    const std::array<std::array<__int128, 4>, 4> candidates = {{{left, ob, right, bottom},
                                                                {left, top, right, ot},
                                                                {orr, top, right, bottom},
                                                                {left, top, ol, bottom}}};
    const std::array<__int128, 4>* best = nullptr;
    __int128 best_area = 0;
    for (const auto& c : candidates) {
      const __int128 w = c[2] - c[0], h = c[3] - c[1];
      if (w <= 0 || h <= 0) continue;
      // Strictly greater, so on equal areas the first candidate wins: below, above, right, then
      // left.
      if (best == nullptr || w * h > best_area) {
        best = &c;
        best_area = w * h;
      }
    }
    // The obstacle covers the whole region. It stays as it is, and the caller's overlap test has
    // to catch it.
    if (best == nullptr) continue;
    left = (*best)[0];
    top = (*best)[1];
    right = (*best)[2];
    bottom = (*best)[3];
  }
  const __int128 canvas = static_cast<__int128>(width) * height;
  const __int128 w = right - left, h = bottom - top;
  const bool empty = w <= 0 || h <= 0;
  // Below 45 percent of the canvas the search is dropped for a centred box with margins of 8
  // percent. That box ignores the obstacles, so callers must test it against them.
  if (empty || (canvas > 0 && w * h * 100 < canvas * 45)) {
    return Rect{static_cast<int64_t>(double(width) * 0.08), static_cast<int64_t>(double(height) * 0.08),
                static_cast<int64_t>(double(width) * 0.84), static_cast<int64_t>(double(height) * 0.84)};
  }
  return Rect{static_cast<int64_t>(left), static_cast<int64_t>(top), static_cast<int64_t>(w), static_cast<int64_t>(h)};
}

// Returns a plain typeface name as it stands and looks up a "+mj" or other "+" reference in the
// theme's major or minor fonts. A reference that cannot be resolved comes back unchanged, still
// with its "+", which clone_body_region rejects.
std::string master_body_typeface(const TextStyleContext& context, std::string_view body_style, std::string_view channel) {
  std::string value = first_element_attribute(body_style, fmt::format("a:{}", channel), "typeface")
                          .value_or(channel == "latin" ? std::string("+mn-lt") : fmt::format("+mn-{}", channel));
  if (!value.starts_with("+")) return value;
  const bool major = value.starts_with("+mj");
  if (auto face = theme_font_typeface(context.theme, major ? "majorFont" : "minorFont", channel)) return *face;
  // An East Asian font may be given per script instead, so the simplified Chinese entry, "Hans",
  // is the second choice.
  if (channel == "ea") {
    if (auto collection = nth_element(context.theme, major ? "a:majorFont" : "a:minorFont", 1)) {
      oxv::xml::Options options;
      // The font collection is a piece cut out of the theme, not a complete document.
      options.fragment = true;
      oxv::xml::Tokenizer reader(*collection, options);
      for (;;) {
        auto next = reader.next();
        if (!next || (*next)->kind == oxv::xml::EventKind::end_of_input) break;
        const oxv::xml::Event& e = **next;
        if (e.name.qualified != "a:font") continue;
        std::map<std::string, std::string> attributes;
        for (const auto& a : e.attributes) attributes.emplace(std::string(a.name.qualified), std::string(a.value));
        if (attributes["script"] == "Hans" && attributes.contains("typeface")) return attributes["typeface"];
      }
    }
  }
  return value;
}

oxv::Result<CloneBodyRegion> clone_body_region(std::string_view slide, const TextStyleContext& context, int64_t width,
                                               int64_t height) {
  if (width < 1 || height < 1) return oxv::fail(clone_body_unsupported("画布无效"));
  std::vector<Rect> obstacles;
  const std::string_view parts[] = {slide, context.layout, context.master};
  for (std::size_t which = 0; which < 3; ++which) {
    const std::string_view part = parts[which];
    const bool is_slide = which == 0;
    const std::vector<GroupTransform> groups = group_transforms(part);
    if (has_smart_art(part)) return oxv::fail(clone_body_unsupported("含 SmartArt，不能确认空白正文区"));
    for (const Span& span : part_objects(part)) {
      const std::string_view object = span.of(part);
      const bool placeholder = find_start_tag(object, 0, "p:ph").has_value();
      const bool visible = has_visible_text(object);
      // Placeholders of the layout and master do not show on the slide itself, so they are no
      // obstacles. On the slide an empty body placeholder is free space too; one without a type
      // counts as body.
      if (placeholder) {
        if (!is_slide) continue;
        const std::string type = first_element_attribute(object, "p:ph", "type").value_or("body");
        if (!visible && type == "body") continue;
      }
      std::optional<Frame> frame = shape_frame(object);
      if (!frame) frame = shape_text_box(object, context);
      if (!frame) return oxv::fail(clone_body_unsupported("源对象几何未解析"));
      if (auto rot = first_element_attribute(object, "a:xfrm", "rot"); rot && *rot != "0") {
        return oxv::fail(clone_body_unsupported("含旋转对象，不能确认正文区域"));
      }
      // Positions inside groups are relative to the group. The object's offset finds its enclosing
      // groups, so `span` and `groups` must come from the same part.
      const Box box = map_through_groups(*frame, span.begin, groups);
      const Rect r{round_to_emu(box.x), round_to_emu(box.y), round_to_emu(box.w), round_to_emu(box.h)};
      // Objects without area, such as a horizontal line of height 0, block nothing.
      if (r.w < 1 || r.h < 1) continue;
      const __int128 right = static_cast<__int128>(r.x) + r.w, bottom = static_cast<__int128>(r.y) + r.h;
      // A shape without text that covers the whole canvas is a backdrop, not an obstacle.
      if (object.starts_with("<p:sp") && !visible && r.x < 1 && r.y < 1 && right >= width && bottom >= height) continue;
      if (!is_slide && object.starts_with("<p:pic")) {
        // A layout or master picture whose four edges each lie within 2 percent of the canvas
        // edges is a background as well. On a width of 12192000 the tolerance is 243840.
        const __int128 tx = width / 50, ty = height / 50;
        const __int128 dl = r.x < 0 ? -__int128(r.x) : __int128(r.x), dr = width - right, dt = r.y < 0 ? -__int128(r.y) : __int128(r.y),
                       db = height - bottom;
        auto abs128 = [](__int128 v) { return v < 0 ? -v : v; };
        if (dl <= tx && abs128(dr) <= tx && dt <= ty && abs128(db) <= ty) continue;
      }
      // Objects may lie in the top 28 or the bottom 12 percent. On a height of 6858000 they must
      // end by 1920240 or start at 6035040 or lower; anything else occupies the body area and ends
      // the search.
      if (r.y >= scaled(height, 88) || bottom <= scaled(height, 28)) {
        obstacles.push_back(r);
        continue;
      }
      return oxv::fail(clone_body_unsupported("已有正文或中央图形，只能替换现有文本槽"));
    }
  }
  Rect region = largest_free_region(obstacles, width, height);
  // Margins are 4 percent of the width at the sides and 2 percent of the width, not the height,
  // above and below. A width of 12192000 gives 487680 and 243840; small canvases get fixed
  // minimums.
  const int64_t m = width / 25;
  const int64_t mx = m <= 127000 ? 127000 : m;
  const int64_t my = m <= 127000 ? 63500 : width / 50;
  region.x += mx;
  region.w -= 2 * mx;
  region.y += my;
  region.h -= 2 * my;
  bool fits = region.w >= width / 2 && region.h >= height / 3;
  // Needed because largest_free_region can return a region that still overlaps an obstacle.
  for (const Rect& o : obstacles) fits = fits && !overlaps(region, o);
  if (!fits) return oxv::fail(clone_body_unsupported("没有足够的无重叠正文区域"));
  auto body_styles = nth_element(context.master, "p:bodyStyle", 1);
  auto level = body_styles ? level_paragraph_properties(*body_styles, 0) : std::nullopt;
  if (!level) return oxv::fail(clone_body_unsupported("缺少可验证的母版正文样式"));
  const std::string_view body = level->of(*body_styles);
  std::optional<uint32_t> font_size;
  if (auto sz = first_element_attribute(body, "a:defRPr", "sz")) font_size = parse_u32(*sz);
  if (!font_size) return oxv::fail(clone_body_unsupported("母版正文字号未解析"));
  CloneBodyRegion out;
  out.x = region.x;
  out.y = region.y;
  out.w = region.w;
  out.h = region.h;
  out.font_size = *font_size;
  out.latin_font = master_body_typeface(context, body, "latin");
  out.east_asian_font = master_body_typeface(context, body, "ea");
  // A leading "+" marks a theme reference that was not resolved and is no font name.
  if (out.latin_font.empty() || out.latin_font.starts_with("+") || out.east_asian_font.empty() ||
      out.east_asian_font.starts_with("+")) {
    return oxv::fail(clone_body_unsupported("母版正文字体未解析"));
  }
  const ColorScheme scheme = theme_color_scheme(context.theme);
  std::optional<std::string> color;
  if (auto ranges = element_ranges(body, "a:defRPr")) {
    for (const Span& r : *ranges) {
      const std::string_view element = r.of(body);
      // A self-closing element holds no colour, so the first one with content decides, even if its
      // colour does not resolve; the theme's dk1 then steps in.
      if (element.ends_with("/>")) continue;
      color = resolve_fragment_color(element, scheme);
      break;
    }
  }
  if (!color) {
    auto dk1 = scheme.find("dk1");
    if (dk1 != scheme.end() && dk1->second.size() == 6) color = dk1->second;
  }
  if (!color) return oxv::fail(clone_body_unsupported("母版正文颜色未解析"));
  out.color = Color::from_hex(*color);
  const double s = double(*font_size) / 100.0;
  // Without line spacing in the style, 1.2 times the size is used: 1800 gives 18 and 21.6 points.
  // Tighter spacing is raised to the font size.
  out.line_height_pt = std::max(spacing_points(body, "a:lnSpc", s).value_or(s * 1.2), s);
  return out;
}

}  // namespace pptx_gen::tmpl
