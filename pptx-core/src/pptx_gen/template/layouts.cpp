// Decisions on the layouts of a loaded template: title and content placeholders, title budget and fit,
// the layout of a page role or an outline page, the slide-number copy, and the derived brand theme.
#include <algorithm>
#include <cmath>
#include <limits>
#include <tuple>

#include <fmt/format.h>

#include "common/text.h"
#include "pptx_gen/template/bundle.h"
#include "pptx_gen/template/package_parts.h"
#include "pptx_gen/template/readers.h"

namespace pptx_gen::tmpl {
namespace {


// The narrowest element box holding the title frame's left edge over its full height.
int64_t usable_title_width(const TemplateLayout& layout, const Rect& frame) {
  const Rect* clip = nullptr;
  for (const Rect& box : layout.element_boxes) {
    if (box.y <= frame.y && box.y + box.h >= frame.y + frame.h && box.x <= frame.x && frame.x < box.x + box.w)
      if (!clip || box.w < clip->w) clip = &box;
  }
  // The title's right limit is the nearer of the frame's edge and the enclosing box's edge. A
  // frame with x=100, w=500 inside a box with x=50, w=300 ends at 350, not 600, leaving a width of
  // 250. Without such a box the whole frame counts.
  const int64_t right = clip ? std::min(frame.x + frame.w, clip->x + clip->w) : frame.x + frame.w;
  // A frame with a negative width gives 0, so the budget and fit calculations never see a negative
  // length.
  return std::max<int64_t>(0, right - frame.x);
}

// A layout without a type becomes the empty string, which passes the type exclusions in
// eligible_for_content.
std::string lowered_type(const TemplateLayout& layout) {
  return layout.type ? oxv::text::ascii_lower(oxv::text::trim(*layout.type)) : std::string();
}
// An ASCII name lowers the same way byte by byte; only other names need the Unicode table.
std::string lowered_name(const TemplateLayout& layout) {
  const std::string_view name = oxv::text::trim(layout.name);
  const bool ascii = std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  return ascii ? oxv::text::ascii_lower(name) : oxv::text::unicode_lower(name);
}

// The general fallback: the most used layout without the cover hint, the smaller part name on a tie.
const TemplateLayout& general_fallback(const std::vector<TemplateLayout>& layouts) {
  // When each layout carries the cover hint, the hint no longer excludes any; otherwise the loop
  // would skip them all and best would stay null. The list must hold at least one layout, because
  // best is dereferenced at the end.
  const bool all_cover = std::all_of(layouts.begin(), layouts.end(), [](const auto& l) { return l.cover_hint; });
  const TemplateLayout* best = nullptr;
  for (const auto& l : layouts) {
    if (l.cover_hint && !all_cover) continue;
    if (!best || l.ref_count > best->ref_count || (l.ref_count == best->ref_count && l.part < best->part)) best = &l;
  }
  return *best;
}

// Returns null when no accepted layout is in use. The >= lets a later layout replace an equal one:
// use counts 2, 5, 5 select the third. general_fallback settles ties by part name instead.
const TemplateLayout* most_used_later(const std::vector<TemplateLayout>& layouts, auto&& accept) {
  const TemplateLayout* best = nullptr;
  for (const auto& l : layouts)
    if (l.ref_count > 0 && accept(l) && (!best || l.ref_count >= best->ref_count)) best = &l;
  return best;
}

// Returns a reference into options, so the caller must keep options alive while using the result.
const std::optional<std::string>& override_for(TemplateLayoutRole role, const TemplateOptions& options) {
  switch (role) {
    case TemplateLayoutRole::Cover: return options.cover_layout;
    case TemplateLayoutRole::Section: return options.section_layout;
    case TemplateLayoutRole::Content: return options.content_layout;
    case TemplateLayoutRole::Closing: return options.closing_layout;
  }
  return options.content_layout;
}

// An explicit visual flag settles the matter; the layout variant is asked only without it. The
// answer changes the order of preferred types in content_rank, not which layouts are eligible.
bool is_visual_led(const PageLayoutProfile& page) {
  if (page.has_visual) return true;
  if (!page.layout_variant) return false;
  switch (*page.layout_variant) {
    case LayoutVariant::FullBleedProduct:
    case LayoutVariant::HeroRight:
    case LayoutVariant::ProductCloseup:
    case LayoutVariant::StoryRight:
    case LayoutVariant::StoryFullBleed:
    case LayoutVariant::CtaProduct: return true;
    default: return false;
  }
}

// content_rank asks this for data report pages only, where it moves "objtx" to the front and "obj"
// to the back of the type list.
bool is_data_led(const PageLayoutProfile& page) {
  if (page.has_chart || page.has_table) return true;
  if (!page.layout_variant) return false;
  switch (*page.layout_variant) {
    case LayoutVariant::BeforeAfter: case LayoutVariant::Benchmark: case LayoutVariant::DataConclusion:
    case LayoutVariant::StepsHorizontal: case LayoutVariant::StepsVertical: case LayoutVariant::MilestoneTimeline:
    case LayoutVariant::Funnel: case LayoutVariant::MatrixQuadrant: case LayoutVariant::Cycle:
    case LayoutVariant::Pyramid: case LayoutVariant::OrgChart: case LayoutVariant::Venn:
    case LayoutVariant::Swimlane: case LayoutVariant::Gantt: return true;
    default: return false;
  }
}

// `type` and `name` are the layout's lowered_type and lowered_name.
bool eligible_for_content(const TemplateLayout& l, const std::string& type, const std::string& name,
                          const PageLayoutProfile& page) {
  if (l.cover_hint || l.closing_hint || l.safe_zone.w <= 0 || l.safe_zone.h <= 0) return false;
  // "vert" is searched as a substring of the lowered type, so vertTx and vertTitleAndTx are both
  // excluded, as are layouts that only say so in their name.
  if (type.find("vert") != std::string::npos || contains_any(name, {"vertical", "竖排", "垂直"})) return false;
  if (type == "title" || type == "blank" || type == "sechead") return false;
  // A title-only layout is accepted for key message pages alone; they are also the only page type
  // whose lists in content_rank mention it.
  return type != "titleonly" || page.page_type == PageType::KeyMessage;
}

// The rank is the position in the list plus first. With {"obj", "objtx", "txandobj"} and first =
// 1, "txandobj" gets 3, which leaves 0 free for a match by name.
std::optional<uint32_t> in_list(const std::string& type, std::initializer_list<std::string_view> list, uint32_t first = 0) {
  auto at = position_of(type, list);
  if (!at) return std::nullopt;
  return first + static_cast<uint32_t>(*at);
}

// A smaller rank is better, and nullopt removes the layout from the choice for this page. Ranks
// are compared only between layouts for the same page, so the numbers need no common meaning
// across page types.
std::optional<uint32_t> content_rank(const std::string& type, const std::string& name, const PageLayoutProfile& page) {
  const bool visual = is_visual_led(page);
  switch (page.page_type) {
    case PageType::Agenda:
      // A matching name gets 0 and so beats the type matches, which start at 1. The default case
      // below works the same way, while the other ranked page types try the type first.
      if (contains_any(name, {"agenda", "contents", "目录", "议程"})) return 0;
      return in_list(type, {"obj", "objtx", "txandobj"}, 1);
    case PageType::KeyMessage:
      if (auto r = visual ? in_list(type, {"pictx", "titleonly", "objtx", "obj"})
                          : in_list(type, {"titleonly", "objtx", "obj", "pictx"}))
        return r;
      // Rank 3 is also the rank of the last type in either list above, so a name match ties with
      // that type and the use count decides between them.
      if (contains_any(name, {"key", "message", "summary", "结论", "要点"})) return 3;
      return std::nullopt;
    case PageType::VisualStory:
      if (auto r = visual ? in_list(type, {"pictx", "objandtx", "txandobj", "objtx"})
                          : in_list(type, {"objtx", "txandobj", "objandtx", "pictx"}))
        return r;
      if (contains_any(name, {"picture", "image", "photo", "图片", "图文"})) return 4;
      return std::nullopt;
    case PageType::Comparison:
      if (auto r = in_list(type, {"twotxtwoobj", "twoobj"})) return r;
      if (contains_any(name, {"comparison", "compare", "比较", "对比"})) return 3;
      return std::nullopt;
    case PageType::Process:
      if (auto r = in_list(type, {"twoobj", "twotxtwoobj", "objtx"})) return r;
      if (contains_any(name, {"process", "flow", "timeline", "流程", "步骤", "路径"})) return 4;
      return std::nullopt;
    case PageType::DataReport:
      if (auto r = is_data_led(page) ? in_list(type, {"objtx", "twoobj", "obj"}) : in_list(type, {"obj", "objtx", "twoobj"}))
        return r;
      if (contains_any(name, {"data", "chart", "report", "数据", "图表", "报表"})) return 4;
      return std::nullopt;
    // layout_for_page handles these three page types before it ranks anything, so they have no
    // ranking of their own.
    case PageType::Cover:
    case PageType::Section:
    case PageType::Closing: return std::nullopt;
    default:
      if (contains_any(name, {"content", "正文", "内容"})) return 0;
      return visual ? in_list(type, {"pictx", "objtx", "txandobj", "objandtx", "obj"}, 1)
                    : in_list(type, {"obj", "objtx", "txandobj", "objandtx", "pictx"}, 1);
  }
}

// All six accents must be present and equal, in order and ignoring case. One changed or missing
// accent is enough for derive_theme to treat the palette as the template's own.
bool is_stock_palette(const ColorScheme& scheme) {
  static constexpr std::string_view kPalettes[2][6] = {
      {"5B9BD5", "ED7D31", "A5A5A5", "FFC000", "4472C4", "70AD47"},
      {"4F81BD", "C0504D", "9BBB59", "8064A2", "4BACC6", "F79646"}};
  for (const auto& palette : kPalettes) {
    bool all = true;
    for (int i = 0; i < 6 && all; ++i) {
      auto it = scheme.find(fmt::format("accent{}", i + 1));
      all = it != scheme.end() && oxv::text::equal_ignoring_ascii_case(it->second, palette[i]);
    }
    if (all) return true;
  }
  return false;
}

// Saturated mid-lightness colours of the layout's artwork, most frequent first.
std::vector<std::string> layout_histogram(std::string_view layout) {
  std::vector<std::string> order;
  std::map<std::string, uint64_t> counts;
  // Only literal RGB values are counted. Colours that refer to the theme by name do not match this
  // text and have no influence on the result.
  constexpr std::string_view kNeedle = "srgbClr val=\"";
  for (std::size_t pos = 0;;) {
    const std::size_t at = layout.find(kNeedle, pos);
    if (at == std::string_view::npos) break;
    const std::size_t start = at + kNeedle.size();
    const std::size_t end = layout.find('"', start);
    if (end == std::string_view::npos) break;
    pos = end + 1;
    const std::string value = oxv::text::ascii_upper(layout.substr(start, end - start));
    if (value.size() != 6) continue;
    double rgb[3];
    bool hex = true;
    for (int i = 0; i < 3 && hex; ++i) {
      auto byte = hex_byte_at(value, static_cast<std::size_t>(i) * 2);
      hex = byte.has_value();
      if (byte) rgb[i] = *byte / 255.0;
    }
    if (!hex) continue;
    const double max = std::max({rgb[0], rgb[1], rgb[2]});
    const double min = std::min({rgb[0], rgb[1], rgb[2]});
    // These are the lightness and saturation of the HSL model. For 4472C4 the largest channel is
    // 0.769 and the smallest 0.267, so l is about 0.52 and s about 0.52, and the colour is kept.
    const double l = (max + min) / 2;
    double s = 0;
    // Equal channels leave s at 0, which avoids dividing by zero for pure black and white. Greys
    // such as 808080 then fail the saturation limit below.
    if (max - min >= 2.220446049250313e-16) s = l > 0.5 ? (max - min) / (2 - max - min) : (max - min) / (max + min);
    if (!(l > 0.1 && l < 0.9 && s >= 0.15)) continue;
    // The first sighting also records the colour in order, so each colour appears there once
    // however often it is counted.
    if (counts[value]++ == 0) order.push_back(value);
  }
  // The sort must be stable: colours with equal counts keep their order of first appearance, and
  // derive_theme takes the first entry as the primary colour.
  std::stable_sort(order.begin(), order.end(),
                   [&](const std::string& a, const std::string& b) { return counts[a] > counts[b]; });
  return order;
}

}  // namespace

// A declared title wins wherever it stands and even without a frame, so callers must check frame
// themselves. The pointer refers into placeholders and is valid only while that list is unchanged.
// Null means neither search found anything.
const Placeholder* TemplateLayout::title_placeholder(int64_t slide_height) const {
  for (const auto& p : placeholders)
    if (p.is_title()) return &p;
  // The minimum of 1 prevents a division by zero when the slide height is missing or negative.
  const double height = static_cast<double>(std::max<int64_t>(slide_height, 1));
  const Placeholder* best = nullptr;
  for (const auto& p : placeholders) {
    if (p.is_furniture() || !p.frame || static_cast<double>(p.frame->h) / height >= 0.2) continue;
    if (!best || p.frame->y < best->frame->y) best = &p;
  }
  return best;
}

const Placeholder* TemplateLayout::content_placeholder(int64_t slide_width, int64_t slide_height) const {
  // The selection is matched back by value against placeholders, so the pointer returned refers to
  // the layout's own entry and not to the local result.
  auto chosen = largest_body_placeholder(placeholders, slide_width, slide_height);
  if (!chosen) return nullptr;
  // The last equal one, as the selection takes the later of equal areas.
  for (auto it = placeholders.rbegin(); it != placeholders.rend(); ++it)
    if (*it == *chosen) return &*it;
  return nullptr;
}

// Counts full-width characters of one em on a single line. No value means the budget is unknown,
// while 0 means that not even one character fits. The font size is in hundredths of a point and a
// point is 12700 EMU: size 4000 gives 508000 EMU, so a width of 10515600 reduced to 92% holds 19
// characters.
std::optional<uint64_t> TemplateLayout::title_char_budget(int64_t slide_height) const {
  const Placeholder* title = title_placeholder(slide_height);
  if (!title || !title->frame || !title->font_size || *title->font_size == 0) return std::nullopt;
  const double size_emu = *title->font_size / 100.0 * 12700.0;
  const double budget = std::floor(static_cast<double>(usable_title_width(*this, *title->frame)) * 0.92 / size_emu);
  return budget <= 0 ? 0 : static_cast<uint64_t>(budget);
}

TitleFit TemplateLayout::fitting_title_placeholder(std::string_view title, int64_t slide_height) const {
  const Placeholder* ph = title_placeholder(slide_height);
  if (!ph || !ph->frame || !ph->font_size) return {};
  const double size_emu = *ph->font_size / 100.0 * 12700.0;
  double ems = 0;
  // Characters below U+2E80, Latin among them, count as 0.55 em, and later ones such as Chinese as
  // a full em. Ten of each make 15.5 ems. This is an estimate without font metrics.
  for (char32_t c : oxv::text::to_chars32(title)) ems += c < 0x2E80 ? 0.55 : 1.0;
  const double required = size_emu * ems;
  const double available = static_cast<double>(usable_title_width(*this, *ph->frame)) * 0.92;
  if (available >= required) return {TitleFit::Kind::Fits, ph, 100000};
  // The division is safe: available is never negative and is less than required here, so required
  // is above zero. An empty title needs no width and has already returned as fitting.
  const double ratio = available / required;
  // A title needing less than 70% of its size is refused with a default result instead of being
  // made that small.
  if (ratio < 0.7) return {};
  // The scale is in thousandths of a percent, so a ratio of 0.85 becomes 85000, and 100000 above
  // means unchanged size.
  const double scale = std::clamp(std::round(ratio * 100000.0), 0.0, 4294967295.0);
  return {TitleFit::Kind::Shrink, ph, static_cast<uint32_t>(scale)};
}

std::string_view brand_color_source_text(BrandColorSource source) {
  switch (source) {
    case BrandColorSource::ThemePalette: return "theme-palette";
    case BrandColorSource::LayoutHistogram: return "layout-histogram";
    case BrandColorSource::None: return "none";
  }
  return "none";
}

// A reference may be the full part name, the bare file name or the layout's name, compared exactly
// and with case. The first layout in list order that matches in one of these ways wins.
const TemplateLayout* layout_by_reference(const TemplateBundle& bundle, std::string_view reference) {
  for (const auto& l : bundle.layouts)
    if (l.part == reference || part_file_name(l.part) == reference || l.name == reference) return &l;
  return nullptr;
}

// An override that matches no layout is passed over silently and the role's own rules apply. A
// role whose rules find nothing ends in general_fallback, so the bundle needs at least one layout.
const TemplateLayout& TemplateBundle::layout_for(TemplateLayoutRole role, const TemplateOptions& options) const {
  if (const auto& wanted = override_for(role, options))
    if (const TemplateLayout* l = layout_by_reference(*this, *wanted)) return *l;
  switch (role) {
    case TemplateLayoutRole::Cover:
      for (const auto& l : layouts)
        if (l.cover_hint) return l;
      for (const auto& l : layouts)
        if (l.type == "title") return l;
      break;
    case TemplateLayoutRole::Section:
      // The declared type is tried over all layouts before the name, so a used layout of type
      // secHead beats a more used one that merely has a section-like name.
      if (auto l = most_used_later(layouts, [](const TemplateLayout& x) { return x.type == "secHead"; })) return *l;
      if (auto l = most_used_later(layouts, [](const TemplateLayout& x) { return is_section_word(x.name); })) return *l;
      break;
    case TemplateLayoutRole::Closing:
      // A layout hinted as both cover and closing is not taken here, which keeps the last page
      // from picking up the cover.
      for (const auto& l : layouts)
        if (l.closing_hint && !l.cover_hint) return l;
      break;
    case TemplateLayoutRole::Content: break;
  }
  return general_fallback(layouts);
}

const TemplateLayout& TemplateBundle::layout_for_page(const PageLayoutProfile& page,
                                                      const TemplateOptions& options) const {
  if (page.page_type == PageType::Cover) return layout_for(TemplateLayoutRole::Cover, options);
  if (page.page_type == PageType::Section) return layout_for(TemplateLayoutRole::Section, options);
  if (page.page_type == PageType::Closing) return layout_for(TemplateLayoutRole::Closing, options);
  if (options.content_layout)
    if (const TemplateLayout* l = layout_by_reference(*this, *options.content_layout)) return *l;
  // Strict mode skips the ranking by page type. The content override has already failed to match
  // here, so the call ends at the general fallback.
  if (options.strict) return layout_for(TemplateLayoutRole::Content, options);
  const TemplateLayout* best = nullptr;
  // The string_view in the key points at the part name of a layout in the bundle, so it stays
  // valid throughout the loop.
  std::tuple<uint32_t, uint64_t, std::string_view> best_key;
  for (const auto& l : layouts) {
    // Each layout's lowered type and name are made once for both questions.
    if (l.cover_hint || l.closing_hint || l.safe_zone.w <= 0 || l.safe_zone.h <= 0) continue;
    const std::string type = lowered_type(l);
    const std::string name = lowered_name(l);
    if (!eligible_for_content(l, type, name, page)) continue;
    auto rank = content_rank(type, name, page);
    if (!rank) continue;
    // Rank ascending, then more use, then the smaller part name.
    std::tuple<uint32_t, uint64_t, std::string_view> key{*rank, std::numeric_limits<uint64_t>::max() - l.ref_count,
                                                         l.part};
    // Subtracting the use count from the maximum makes more use a smaller number, so one tuple
    // comparison covers all three criteria. At equal rank, a layout used 5 times precedes one used
    // twice.
    if (!best || key < best_key) {
      best = &l;
      best_key = key;
    }
  }
  return best ? *best : layout_for(TemplateLayoutRole::Content, options);
}

std::string TemplateBundle::layout_target(const TemplateLayout& layout) const {
  std::string_view file = part_file_name(layout.part);
  if (file.empty()) file = "slideLayout1.xml";
  return fmt::format("../slideLayouts/{}", file);
}

// The slide comes in by value, and edits are made on a separate copy of the element. The insertion
// is the last step, so each early return gives back the slide unchanged.
std::string copy_layout_slide_number(std::string slide, const TemplateBundle& bundle, const TemplateLayout& layout,
                                     uint64_t page_number) {
  auto part = bundle.parts.find(layout.part);
  if (part == bundle.parts.end() || find_text(slide, "type=\"sldNum\"") != std::string::npos) return slide;
  // layout_text and element are views, so valid must stay in scope until the element has been
  // copied into its own string.
  const ValidText valid(part->second);
  const std::string_view layout_text = valid.view();
  // A layout without both markers has no slide-number element to copy.
  if (find_text(layout_text, "type=\"slidenum\"") == std::string_view::npos ||
      find_text(layout_text, "type=\"sldNum\"") == std::string_view::npos)
    return slide;
  std::optional<std::string_view> element;
  for (const Span& span : shape_elements(layout_text)) {
    const std::string_view e = span.of(layout_text);
    if (e.find("type=\"sldNum\"") != std::string_view::npos && e.find("type=\"slidenum\"") != std::string_view::npos) {
      element = e;
      break;
    }
  }
  // Relationship ids belong to the layout part. Copied into the slide, they would point to nothing
  // or to an unrelated target, so such an element is not copied.
  if (!element || contains_any(*element, {"r:embed=", "r:link=", "r:id="})) return slide;
  std::optional<uint32_t> largest;
  for (std::size_t pos = 0;;) {
    const std::size_t at = slide.find("<p:cNvPr ", pos);
    if (at == std::string::npos) break;
    pos = at + 1;
    const std::size_t gt = slide.find('>', at);
    if (gt == std::string::npos) break;
    if (auto id = numeric_id_attr(std::string_view(slide).substr(at, gt + 1 - at)))
      largest = std::max(largest.value_or(0), *id);
  }
  // Shape ids must be unique within a slide, so the copy gets the largest id plus one: ids 1, 2
  // and 7 give 8. Without a numeric id the copy gets 2.
  const uint32_t old_largest = largest.value_or(1);
  // Adding one to the largest 32-bit value would wrap to 0, so the slide is left without the copy.
  if (old_largest == std::numeric_limits<uint32_t>::max()) return slide;
  const uint32_t new_id = old_largest + 1;
  std::string copy(*element);
  const std::size_t tag = copy.find("<p:cNvPr ");
  if (tag == std::string::npos) return slide;
  const std::size_t tag_end = copy.find('>', tag);
  auto old_id = extract_attr(std::string_view(copy).substr(tag, tag_end == std::string::npos ? std::string_view::npos : tag_end - tag), "id");
  if (!old_id) return slide;
  const std::string needle = fmt::format("id=\"{}\"", *old_id);
  // The search starts at the cNvPr tag so that an equal id earlier in the copy is not replaced.
  const std::size_t id_at = copy.find(needle, tag);
  if (id_at == std::string::npos) return slide;
  copy.replace(id_at, needle.size(), fmt::format("id=\"{}\"", new_id));
  if (const std::size_t fld = copy.find("<a:fld "); fld != std::string::npos) {
    const std::size_t fld_end = copy.find("</a:fld>", fld);
    if (fld_end != std::string::npos) {
      const std::size_t t = copy.find("<a:t>", fld);
      // The text must begin before the field closes; otherwise the number would overwrite ordinary
      // text after the field. A field without text gets a new a:t just before its end tag.
      if (t != std::string::npos && t < fld_end) {
        const std::size_t t_end = copy.find("</a:t>", t);
        if (t_end != std::string::npos) copy.replace(t + 5, t_end - t - 5, std::to_string(page_number));
      } else {
        copy.insert(fld_end, fmt::format("<a:t>{}</a:t>", page_number));
      }
    }
  }
  const std::size_t tree_end = slide.find("</p:spTree>");
  if (tree_end == std::string::npos) return slide;
  // Shapes later in the tree are drawn on top, so as the last child the number is not hidden by
  // the slide's own shapes.
  slide.insert(tree_end, copy);
  return slide;
}

// The base theme is taken by value and only fields the template supplies are replaced. Colours
// come from one of two sources, the layout's artwork or the theme's accents; the dark text colour
// and fonts are applied afterwards in either case.
DerivedTheme TemplateBundle::derive_theme(const TemplateLayout& layout, Theme base) const {
  DerivedTheme out;
  std::string theme_text;
  if (theme_part)
    if (auto it = parts.find(*theme_part); it != parts.end()) theme_text = oxv::text::to_valid_utf8(it->second);
  const ColorScheme scheme = theme_color_scheme(theme_text);
  auto slot = [&](const std::string& name) -> std::optional<std::string> {
    auto it = scheme.find(name);
    return it == scheme.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
  if (is_stock_palette(scheme)) {
    out.warnings.push_back("模板主题使用的是 Office 出厂色板（无品牌信号），已改从版式图形中提取品牌色");
    std::string layout_text;
    if (auto it = parts.find(layout.part); it != parts.end()) layout_text = oxv::text::to_valid_utf8(it->second);
    out.candidates = layout_histogram(layout_text);
    if (!out.candidates.empty()) {
      base.primary = Color::from_hex(out.candidates.front());
      base.chart_palette = brand_chart_palette(base.primary);
      out.source = BrandColorSource::LayoutHistogram;
    } else {
      out.warnings.push_back("版式图形里也没有可用的品牌色，已保留内置配色（不强塞一个灰色把整份稿子搞灰）");
      out.source = BrandColorSource::None;
    }
  } else if (!scheme.empty()) {
    // accent1 goes to palette entry 0 and accent6 to entry 5. A missing accent leaves the base
    // theme's colour in its place.
    for (int i = 0; i < 6; ++i)
      if (auto c = slot(fmt::format("accent{}", i + 1))) base.chart_palette[i] = Color::from_hex(*c);
    // The source is reported as the theme palette only if accent1 exists, even when other accents
    // have already changed the chart palette.
    if (auto c = slot("accent1")) {
      base.primary = Color::from_hex(*c);
      out.source = BrandColorSource::ThemePalette;
    }
    if (auto c = slot("accent4")) base.secondary = Color::from_hex(*c);
  }
  // Pure black is treated as no choice by the template, so the base theme's title and text colours
  // remain. Another dk1 value sets both.
  if (auto dk1 = slot("dk1"); dk1 && *dk1 != "000000") base.title = base.text = Color::from_hex(*dk1);
  if (auto f = theme_font_typeface(theme_text, "majorFont", "latin")) base.heading_latin = *f;
  if (auto f = theme_font_typeface(theme_text, "majorFont", "ea")) base.heading_ea = *f;
  if (auto f = theme_font_typeface(theme_text, "minorFont", "latin")) base.body_latin = *f;
  if (auto f = theme_font_typeface(theme_text, "minorFont", "ea")) base.body_ea = *f;
  out.theme = std::move(base);
  return out;
}

std::optional<Color> TemplateBundle::cover_fallback_text_color(TemplateLayoutRole role,
                                                               const TemplateOptions& options) const {
  if (role != TemplateLayoutRole::Cover || !cover_text_color) return std::nullopt;
  // The layout is resolved again because an override, the title type or the general fallback can
  // yield one without the cover hint, and the stored colour is not offered for those.
  if (!layout_for(TemplateLayoutRole::Cover, options).cover_hint) return std::nullopt;
  return cover_text_color;
}

}  // namespace pptx_gen::tmpl
