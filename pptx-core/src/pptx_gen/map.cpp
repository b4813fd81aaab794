/*
 * Matches free-form region names to provinces and draws them as a choropleth with labels and a
 * five-step legend. resolve_china_regions runs first and yields entries whose outlines are views
 * into the table from china_provinces, so that table must outlive them. render_region_map then
 * scales the values between the lowest and highest drawn region, shades each outline by that
 * position and numbers its shapes upward from first_id. The legend repeats the same shading
 * formula, so a change to one has to be made in the other.
 */
#include "pptx_gen/map.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/text.h"
#include "common/xml.h"
#include "fmt/format.h"
#include "pptx_gen/text_script.h"

namespace pptx_gen::map {

namespace {

// 广西, 宁夏 and 新疆 depend on this table: map_name_matches adds a plain 自治区 to a name, which does not
// produce their longer full names.
constexpr std::pair<std::string_view, std::string_view> kMapShortNames[] = {
    {"内蒙古", "内蒙古自治区"}, {"广西", "广西壮族自治区"},     {"西藏", "西藏自治区"},
    {"宁夏", "宁夏回族自治区"}, {"新疆", "新疆维吾尔自治区"}, {"香港", "香港特别行政区"},
    {"澳门", "澳门特别行政区"}, {"台湾", "台湾省"}};

// The longer endings must stand before 自治区, because map_name_matches strips the first one that
// fits; otherwise 广西壮族自治区 would leave 广西壮族 as its stem.
constexpr std::string_view kMapSuffixes[] = {"省", "市", "壮族自治区", "回族自治区", "维吾尔自治区", "特别行政区", "自治区"};

// The clamp keeps llround within int64, and non-finite input becomes 0 rather than an undefined
// conversion.
int64_t map_round(double value) {
  if (!std::isfinite(value)) return 0;
  return static_cast<int64_t>(std::llround(std::clamp(value, -9.0e18, 9.0e18)));
}

int64_t map_trunc(double value) {
  if (!std::isfinite(value)) return 0;
  return static_cast<int64_t>(std::trunc(std::clamp(value, -9.0e18, 9.0e18)));
}

// Accepts the full name, the name without its ending, or a name carrying the wrong ending. The
// last case strips the ending and tries 省 and 市, so 四川市 still finds 四川省 and 北京省 finds 北京市.
bool map_name_matches(std::string_view name, std::string_view full) {
  if (name == full) return true;
  for (std::string_view suffix : {"省", "市", "自治区", "特别行政区"})
    if (full.size() == name.size() + suffix.size() && full.starts_with(name) && full.ends_with(suffix)) return true;
  for (std::string_view suffix : kMapSuffixes) {
    // A name that consists of nothing but the ending has no stem and is passed over.
    if (!name.ends_with(suffix) || name.size() == suffix.size()) continue;
    const std::string stem(name.substr(0, name.size() - suffix.size()));
    return full == stem + "省" || full == stem + "市";
  }
  return false;
}

std::string map_region_shape(uint32_t id, const Rect& frame, std::span<const MapPoint> outline, const Color& fill) {
  std::string path;
  for (std::size_t i = 0; i < outline.size(); ++i) {
    const int64_t x = map_round(std::clamp(outline[i].x, 0.0, 1.0) * 21600.0);
    // Outline points grow to the north while slide coordinates grow downward, so y is flipped: a
    // point at 0.75 becomes 5400 and the northern edge at 1.0 becomes 0.
    const int64_t y = map_round((1.0 - std::clamp(outline[i].y, 0.0, 1.0)) * 21600.0);
    if (i == 0) {
      path += fmt::format(R"(<a:moveTo><a:pt x="{}" y="{}"/></a:moveTo>)", x, y);
    } else {
      path += fmt::format(R"(<a:lnTo><a:pt x="{}" y="{}"/></a:lnTo>)", x, y);
    }
  }
  path += "<a:close/>";
  return fmt::format(
      "<p:sp>\n<p:nvSpPr><p:cNvPr id=\"{}\" name=\"OXVANTIS_MAP\"/><p:cNvSpPr/><p:nvPr/></p:nvSpPr>\n<p:spPr>\n"
      "<a:xfrm><a:off x=\"{}\" y=\"{}\"/><a:ext cx=\"{}\" cy=\"{}\"/></a:xfrm>\n<a:custGeom>\n"
      "<a:avLst/><a:gdLst/><a:ahLst/><a:cxnLst/>\n<a:rect l=\"0\" t=\"0\" r=\"21600\" b=\"21600\"/>\n"
      "<a:pathLst><a:path>{}</a:path></a:pathLst>\n</a:custGeom>\n"
      "<a:solidFill><a:srgbClr val=\"{}\"/></a:solidFill>\n"
      "<a:ln w=\"9525\"><a:solidFill><a:srgbClr val=\"FFFFFF\"/></a:solidFill></a:ln>\n</p:spPr>\n"
      "<p:txBody><a:bodyPr/><a:p><a:endParaRPr lang=\"zh-CN\"/></a:p></p:txBody>\n</p:sp>",
      id, frame.x, frame.y, frame.w, frame.h, path, fill.as_hex());
}

// A label's runs, one per stretch of a script; the label's faces are the theme's, an emoji's the emoji face.
std::string map_label_runs(const Color& color, std::string_view text) {
  std::string out;
  for (const ScriptRun& run : script_runs(text, text_language(text))) {
    const std::string faces = run.faces == ScriptRun::Faces::Emoji ? run_faces_xml(run, "", "")
                              : run.faces == ScriptRun::Faces::Text ? cs_face_xml(run.language)
                                                                    : std::string();
    out += fmt::format(R"(<a:r><a:rPr lang="{}" sz="900"><a:solidFill><a:srgbClr val="{}"/></a:solidFill>{}</a:rPr><a:t>{}</a:t></a:r>)",
                       run.language.lang, color.as_hex(), faces, oxv::xml::escape_markup(run.text));
  }
  return out;
}

// name and body_pr go into the XML as they are, so callers must pass markup-ready text and a
// complete bodyPr element; only the label text is escaped, in map_label_runs.
std::string map_text_shape(uint32_t id, std::string_view name, const Rect& r, std::string_view body_pr,
                           const Color& color, std::string_view text) {
  return fmt::format(
      "<p:sp>\n<p:nvSpPr><p:cNvPr id=\"{}\" name=\"{}\"/><p:cNvSpPr/><p:nvPr/></p:nvSpPr>\n"
      "<p:spPr><a:xfrm><a:off x=\"{}\" y=\"{}\"/><a:ext cx=\"{}\" cy=\"{}\"/></a:xfrm><a:prstGeom prst=\"rect\"><a:avLst/></a:prstGeom><a:noFill/><a:ln><a:noFill/></a:ln></p:spPr>\n"
      "<p:txBody>{}<a:lstStyle/><a:p><a:pPr algn=\"ctr\"{}/>{}</a:p></p:txBody>\n</p:sp>",
      id, name, r.x, r.y, r.w, r.h, body_pr, paragraph_is_rtl(text) ? R"( rtl="1")" : "", map_label_runs(color, text));
}

std::string map_swatch(uint32_t id, const Rect& r, const Color& fill) {
  return fmt::format(
      "<p:sp>\n<p:nvSpPr><p:cNvPr id=\"{}\" name=\"OXVANTIS_MAP_LEGEND\"/><p:cNvSpPr/><p:nvPr/></p:nvSpPr>\n<p:spPr>\n"
      "<a:xfrm><a:off x=\"{}\" y=\"{}\"/><a:ext cx=\"{}\" cy=\"{}\"/></a:xfrm>\n"
      "<a:prstGeom prst=\"rect\"><a:avLst/></a:prstGeom>\n<a:solidFill><a:srgbClr val=\"{}\"/></a:solidFill>\n"
      "<a:ln w=\"6350\"><a:solidFill><a:srgbClr val=\"FFFFFF\"/></a:solidFill></a:ln>\n</p:spPr>\n"
      "<p:txBody><a:bodyPr/><a:p><a:endParaRPr lang=\"zh-CN\"/></a:p></p:txBody>\n</p:sp>",
      id, r.x, r.y, r.w, r.h, fill.as_hex());
}

}  // namespace

// Repeated regions are not merged: a province named twice gives two entries, and both are drawn,
// the later one on top.
std::vector<ResolvedRegion> resolve_china_regions(std::span<const MapRegion> regions) {
  std::vector<ResolvedRegion> out;
  const auto& provinces = china_provinces();
  for (const MapRegion& region : regions) {
    // One infinite or NaN value would spoil the range that every other region's shade is computed
    // from.
    if (!std::isfinite(region.value)) continue;
    std::string_view name = oxv::text::trim(region.name);
    if (name.empty()) continue;
    for (const auto& [short_name, full] : kMapShortNames)
      if (name == short_name) name = full;
    const Province* match = nullptr;
    for (const Province& province : provinces)
      if (map_name_matches(name, province.full_name)) {
        match = &province;
        break;
      }
    if (!match || match->outlines.empty()) continue;
    const std::vector<MapPoint>* best = &match->outlines.front();
    for (const auto& outline : match->outlines)
      if (outline.size() >= best->size()) best = &outline;
    out.push_back({std::string(match->full_name), std::span<const MapPoint>(*best), region.value});
  }
  return out;
}

std::string format_map_value(double value) {
  // The tolerance hides floating-point residue, so 3.0000000001 prints as "3" while 2.5 stays
  // "2.5".
  if (std::isfinite(value) && std::abs(value - std::round(value)) <= 1e-9) {
    const double whole = std::round(value);
    // Small negative values round to minus zero, which would otherwise print as "-0".
    return whole == 0.0 ? "0" : fmt::format("{:.0f}", whole);
  }
  return fmt::format("{}", value);
}

std::string render_region_map(const std::vector<ResolvedRegion>& regions, const Rect& frame, const Color& base,
                              const Color& text, uint32_t first_id) {
  std::vector<const ResolvedRegion*> drawn;
  for (const auto& region : regions)
    if (region.outline.size() >= 3) drawn.push_back(&region);
  // A polygon needs three points, and without one there is no value range, so the legend is left
  // out as well.
  if (drawn.empty()) return {};
  double lo = std::numeric_limits<double>::infinity(), hi = -lo;
  for (const auto* region : drawn) {
    lo = std::min(lo, region->value);
    hi = std::max(hi, region->value);
  }
  // The tiny floor avoids dividing zero by zero when all values are equal; t is then 0 and each
  // region gets the lightest shade.
  const double range = std::max(hi - lo, 2.220446049250313e-16);
  std::string out;
  const auto count = static_cast<uint32_t>(drawn.size());
  for (uint32_t k = 0; k < count; ++k) {
    const ResolvedRegion& region = *drawn[k];
    // Values 10, 20 and 40 give t of 0, 1/3 and 1, and so lighten amounts of 0.75, 0.5 and 0: the
    // highest region shows the base colour itself.
    const double t = std::clamp((region.value - lo) / range, 0.0, 1.0);
    out += map_region_shape(first_id + 2 * k, frame, region.outline, base.lighten((1.0 - t) * 0.75));
    out += '\n';
    double sx = 0.0, sy = 0.0;
    for (const auto& point : region.outline) {
      sx += point.x;
      sy += point.y;
    }
    const double n = static_cast<double>(region.outline.size());
    const int64_t w = map_trunc(0.18 * double(frame.w)), h = map_trunc(0.06 * double(frame.h));
    // The label is centred on the mean of the outline's vertices, not on its area centroid, so it
    // leans towards stretches with many points. y is flipped just as in map_region_shape.
    const int64_t cx = frame.x + map_trunc(sx / n * double(frame.w));
    const int64_t cy = frame.y + map_trunc((1.0 - sy / n) * double(frame.h));
    out += map_text_shape(first_id + 2 * k + 1, "OXVANTIS_MAP_LABEL", Rect{cx - w / 2, cy - h / 2, w, h},
                          R"(<a:bodyPr wrap="square"/>)", text, region.name);
    out += '\n';
  }
  const int64_t e = std::max<int64_t>(map_round(0.08 * double(frame.h)), 1);
  const int64_t s = std::max<int64_t>(map_round(0.55 * double(e)), 1);
  const int64_t wb = std::max<int64_t>(map_round(0.16 * double(frame.w)), 1);
  const int64_t g = map_round(0.012 * double(frame.w));
  const int64_t y = frame.y + frame.h - e;
  int64_t avail = frame.w - 2 * wb - 2 * g;
  // Keeps each swatch at least one unit wide when the frame is too narrow for the two value
  // labels. A frame 1000 wide gives labels of 160, gaps of 12 and 656 left over, so swatches of
  // 131.
  if (avail < 6) avail = 5;
  const int64_t u = map_round(double(avail) / 5.0);
  // Continues after the two ids of each drawn region: first_id 10 with three regions uses 10 to 15
  // for the map and 16 to 22 for the legend.
  const uint32_t legend = first_id + 2 * count;
  for (uint32_t i = 0; i < 5; ++i) {
    // The five swatches step through lighten amounts 0.75, 0.5625, 0.375, 0.1875 and 0, from the
    // low label on the left to the high label on the right.
    out += map_swatch(legend + i, Rect{frame.x + wb + g + int64_t(i) * u, y + (e - s) / 2, u, s},
                      base.lighten((1.0 - i / 4.0) * 0.75));
    out += '\n';
  }
  constexpr std::string_view kValueBodyPr = R"(<a:bodyPr wrap="square" anchor="ctr"/>)";
  out += map_text_shape(legend + 5, "OXVANTIS_MAP_LEGEND", Rect{frame.x, y, wb, e}, kValueBodyPr, text,
                        format_map_value(lo));
  out += '\n';
  out += map_text_shape(legend + 6, "OXVANTIS_MAP_LEGEND", Rect{frame.x + wb + g + 5 * u + g, y, wb, e}, kValueBodyPr,
                        text, format_map_value(hi));
  return out;
}

}  // namespace pptx_gen::map
