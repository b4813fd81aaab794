/*
 * Finds repeatable pictures and converts template geometry to the deck canvas, searching the
 * markup as text instead of building a tree. Pictures are gathered slide by slide into one list
 * whose boxes start in the template's own units. The canvas check then compares aspect ratios,
 * derives one factor from the widths and recomputes those boxes from their untouched source boxes.
 * The markup scaler applies a factor to coordinates inside XML, with the same rounding as the
 * boxes, so both agree on the result.
 */
#include "pptx_gen/template/page_pictures.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "common/text.h"
#include "pptx_gen/opc.h"
#include "pptx_gen/template/readers.h"

namespace pptx_gen::tmpl {
namespace {

constexpr double kEpsilon = 2.220446049250313e-16;

// The start tag at the first `opener` with its ">" (none when the tag never closes).
std::optional<std::string_view> closed_tag(std::string_view element, std::string_view opener) {
  const std::size_t at = element.find(opener);
  if (at == std::string_view::npos) return std::nullopt;
  const std::size_t gt = element.find('>', at);
  if (gt == std::string_view::npos) return std::nullopt;
  return element.substr(at, gt + 1 - at);
}

std::optional<int32_t> parse_i32(std::string_view text) {
  auto v = parse_i64(text);
  // Parsing in 64 bits first lets 2147483648 be refused instead of wrapping to a negative number.
  if (!v || *v < std::numeric_limits<int32_t>::min() || *v > std::numeric_limits<int32_t>::max()) return std::nullopt;
  return static_cast<int32_t>(*v);
}

// An absent attribute is a crop of 0; one that does not parse sets `bad` and gives none. Callers
// must test `bad` before using the value.
std::optional<uint32_t> crop_value(std::string_view tag, std::string_view name, bool& bad) {
  auto raw = extract_attr(tag, name);
  if (!raw) return 0u;
  auto v = parse_u32(*raw);
  if (!v) bad = true;
  return v;
}

// A height below 1 is taken as 1, which avoids dividing by zero. 12192000 by 6858000 gives about
// 1.778.
double aspect_ratio(int64_t cx, int64_t cy) {
  return static_cast<double>(cx) / (cy < 1 ? 1.0 : static_cast<double>(cy));
}

}  // namespace

int64_t round_saturating(double value) {
  if (std::isnan(value)) return 0;
  const double r = std::round(value);
  // The literal becomes 2 to the 63rd as a double, the first value too large for the type. Both
  // limits are tested before the cast because converting an out-of-range double is undefined.
  if (r >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (r <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(r);
}

// Tells two kinds of rejection apart. A shape that is no candidate (a placeholder, no embedded
// image, an external or non-image relationship, media outside the package) is passed over
// silently; a candidate with something unreadable adds to the returned count. A slide without a
// layout or without its part contributes nothing and counts 0.
std::size_t collect_slide_components(const TemplateSourceSlide& slide, const PackageParts& package,
                                     const std::vector<Rel>* slide_rels, std::vector<TemplateStaticComponent>& out) {
  std::size_t skipped = 0;
  if (!slide.layout_part) return skipped;
  auto part = package.find(slide.part);
  if (part == package.end()) return skipped;
  const ValidText valid(part->second);
  const std::string_view text = valid.view();
  // Declared out here because `rels` may refer to it for the whole loop; it stays empty when the
  // caller supplies the relationships.
  std::vector<Rel> read;
  if (!slide_rels)
    if (auto r = package.find(rels_part_for(slide.part)); r != package.end()) read = parse_rels(ValidText(r->second).view());
  const std::vector<Rel>& rels = slide_rels ? *slide_rels : read;
  // Worked out at the first picture that gets far enough to need it, then reused for the rest of
  // the slide.
  std::optional<std::vector<GroupTransform>> groups;
  for (const Span& span : shape_elements(text)) {
    const std::string_view element = span.of(text);
    if (element.find("<p:ph") != std::string_view::npos || element.find("<a:blip") == std::string_view::npos) continue;
    auto blip = closed_tag(element, "<a:blip");
    if (!blip) {
      ++skipped;
      continue;
    }
    auto rel_id = extract_attr(*blip, "r:embed");
    if (!rel_id) continue;
    const Rel* rel = nullptr;
    for (const auto& r : rels)
      if (r.id == *rel_id) {
        rel = &r;
        break;
      }
    if (!rel) {
      ++skipped;
      continue;
    }
    if (rel->external || rel->kind() != "image") continue;
    auto media = resolve_target(slide.part, rel->target);
    if (!media) {
      ++skipped;
      continue;
    }
    if (!media->starts_with("ppt/media/") || !package.contains(*media)) continue;

    auto xfrm = closed_tag(element, "<a:xfrm");
    auto frame = shape_frame(element);
    // Both are needed: the tag supplies rotation and flips, the frame supplies position and size.
    if (!xfrm || !frame) {
      ++skipped;
      continue;
    }
    std::optional<int32_t> rotation;
    if (auto rot = extract_attr(*xfrm, "rot")) {
      rotation = parse_i32(*rot);
      if (!rotation) {
        ++skipped;
        continue;
      }
    }
    const BoolAttr flip_h = bool_attr(*xfrm, "flipH");
    const BoolAttr flip_v = bool_attr(*xfrm, "flipV");
    if (flip_h == BoolAttr::Invalid || flip_v == BoolAttr::Invalid) {
      ++skipped;
      continue;
    }
    if (!groups) groups = group_transforms(text);
    // The group offset is found by where the shape begins in the text. It only shifts the
    // position; the frame's width and height go through unchanged.
    const auto [dx, dy] = group_origin_at(*groups, span.begin);
    std::optional<TemplateStaticComponent::Crop> crop;
    if (element.find("<a:srcRect") != std::string_view::npos) {
      auto tag = closed_tag(element, "<a:srcRect");
      if (!tag) {
        ++skipped;
        continue;
      }
      bool bad = false;
      auto l = crop_value(*tag, "l", bad), t = crop_value(*tag, "t", bad), r = crop_value(*tag, "r", bad),
           b = crop_value(*tag, "b", bad);
      // `bad` comes first so that an empty value is not dereferenced. The sums are widened because
      // two 32-bit values could wrap. Sides are in thousandths of a percent, so l 60000 with r
      // 40000 reaches 100000, leaves no picture and is refused.
      if (bad || uint64_t{*l} + *r >= 100000 || uint64_t{*t} + *b >= 100000) {
        ++skipped;
        continue;
      }
      crop = TemplateStaticComponent::Crop{*l, *t, *r, *b};
    }
    TemplateStaticComponent c;
    c.slide_part = slide.part;
    c.layout_part = *slide.layout_part;
    c.rel_id = *rel_id;
    c.rel_target = rel->target;
    c.media_part = *media;
    c.rotation = rotation;
    int64_t x = 0, y = 0;
    // An addition overflows only when both terms have the same sign, so the sign of the offset
    // tells which limit to stop at.
    if (__builtin_add_overflow(frame->x, dx, &x)) x = dx > 0 ? INT64_MAX : INT64_MIN;
    if (__builtin_add_overflow(frame->y, dy, &y)) y = dy > 0 ? INT64_MAX : INT64_MIN;
    c.source_box = Rect{x, y, frame->cx, frame->cy};
    // Both boxes start equal. check_canvas later replaces `box` and leaves `source_box` in
    // template units.
    c.box = c.source_box;
    c.flip_h = flip_h == BoolAttr::True;
    c.flip_v = flip_v == BoolAttr::True;
    c.crop = crop;
    c.tiled = element.find("<a:tile") != std::string_view::npos;
    out.push_back(std::move(c));
  }
  return skipped;
}

std::pair<std::vector<TemplateStaticComponent>, std::size_t> collect_static_components(
    const std::vector<TemplateSourceSlide>& slides, const PackageParts& package) {
  std::vector<TemplateStaticComponent> out;
  std::size_t skipped = 0;
  for (const TemplateSourceSlide& slide : slides) skipped += collect_slide_components(slide, package, nullptr, out);
  return {std::move(out), skipped};
}

bool canvas_aspect_matches(int64_t cx, int64_t cy, int64_t canvas_cx, int64_t canvas_cy) {
  const double deck_ratio = aspect_ratio(canvas_cx, canvas_cy);
  // The difference is relative to the deck's ratio: a 4:3 template on a 16:9 deck is off by 0.25
  // and refused. Because the comparison is negated, the not-a-number from 0/0 when both widths are
  // 0 counts as a match.
  return !(std::fabs(aspect_ratio(cx, cy) - deck_ratio) / deck_ratio > 0.01);
}

// The ratio is checked before anything is written, so on failure the components and warnings are
// as they were. Boxes are computed from `source_box`, so a second call does not compound the
// scaling.
oxv::Result<CanvasScale> check_canvas(int64_t cx, int64_t cy, int64_t canvas_cx, int64_t canvas_cy,
                                      std::vector<TemplateStaticComponent>& components,
                                      std::vector<std::string>& warnings) {
  const double template_ratio = aspect_ratio(cx, cy);
  const double deck_ratio = aspect_ratio(canvas_cx, canvas_cy);
  if (!canvas_aspect_matches(cx, cy, canvas_cx, canvas_cy))
    return oxv::fail(fmt::format(
        "template aspect ratio {:.3f} does not match the deck canvas {:.3f}; only 16:9 templates are supported",
        template_ratio, deck_ratio));
  CanvasScale scale;
  // Only widths set the factor, and the ratio check has bounded how far heights may deviate. From
  // 9144000 to 12192000 it is about 1.3333, which takes an x of 914400 to 1219200. A zero width
  // gives 1.
  scale.factor = cx == 0 ? 1.0 : static_cast<double>(canvas_cx) / static_cast<double>(cx);
  if (std::fabs(scale.factor - 1.0) > kEpsilon) {
    scale.rescaled = true;
    warnings.push_back(fmt::format("模板画布 {}x{} 与输出画布不同，已按 {:.4f} 倍整包等比缩放", cx, cy, scale.factor));
    for (auto& c : components) {
      const Rect& s = c.source_box;
      c.box = Rect{round_saturating(static_cast<double>(s.x) * scale.factor),
                   round_saturating(static_cast<double>(s.y) * scale.factor),
                   round_saturating(static_cast<double>(s.w) * scale.factor),
                   round_saturating(static_cast<double>(s.h) * scale.factor)};
    }
  }
  return scale;
}

// Goes from one coordinate tag to the next in text order, copying what lies between and rewriting
// up to two numbers in each. With factor 1.5, an offset of x 100 and y 50 becomes 150 and 75. A
// value that is missing or does not parse stays as written.
std::string scale_xml_coordinates(std::string_view xml, double factor) {
  struct Marker {
    std::string_view text;
    std::string_view a, b;
  };
  static constexpr Marker kMarkers[] = {
      {"<a:off ", "x", "y"}, {"<a:ext ", "cx", "cy"}, {"<a:chOff ", "x", "y"}, {"<a:chExt ", "cx", "cy"}};
  std::string out;
  out.reserve(xml.size());
  std::size_t cursor = 0;
  // Where each marker next occurs at or after the cursor: looked for again only once the cursor has
  // passed it, so that a marker the part lacks is not searched for to the end at every tag.
  std::size_t next[std::size(kMarkers)];
  for (std::size_t k = 0; k < std::size(kMarkers); ++k) next[k] = find_text(xml, kMarkers[k].text);
  for (;;) {
    std::size_t best = std::string_view::npos;
    const Marker* marker = nullptr;
    for (std::size_t k = 0; k < std::size(kMarkers); ++k) {
      if (next[k] != std::string_view::npos && next[k] < cursor) next[k] = find_text(xml, kMarkers[k].text, cursor);
      if (next[k] < best) {
        best = next[k];
        marker = &kMarkers[k];
      }
    }
    if (best == std::string_view::npos) break;
    const std::size_t gt = xml.find('>', best);
    // For a tag that never closes, the loop ends and the final append copies the rest unscaled.
    if (gt == std::string_view::npos) break;
    out.append(xml.substr(cursor, best - cursor));
    std::string tag(xml.substr(best, gt + 1 - best));
    for (std::string_view attribute : {marker->a, marker->b}) {
      // The leading space makes the whole attribute name match, so "x" is not found at the end of
      // "cx".
      const std::string needle = " " + std::string(attribute) + "=\"";
      const std::size_t at = tag.find(needle);
      if (at == std::string::npos) continue;
      const std::size_t value_start = at + needle.size();
      const std::size_t value_end = tag.find('"', value_start);
      if (value_end == std::string::npos) continue;
      auto value = parse_i64(std::string_view(tag).substr(value_start, value_end - value_start));
      if (!value) continue;
      // The new number may differ in length, so the second attribute is searched for in the tag as
      // already changed.
      tag.replace(value_start, value_end - value_start,
                  std::to_string(round_saturating(static_cast<double>(*value) * factor)));
    }
    out += tag;
    cursor = gt + 1;
  }
  out.append(xml.substr(cursor));
  return out;
}

}  // namespace pptx_gen::tmpl
