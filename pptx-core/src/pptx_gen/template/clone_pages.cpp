/*
 * Builds deck pages from template slides and picks the template pictures that generated pages
 * repeat. Filling a page first replaces text slots in the source slide, then, for content pages
 * given body text, stacks one text box per paragraph in the slide's body region and inserts them
 * into the replaced XML. Fonts, sizes and colors come from the template, and text that does not
 * fit is an error. Slide numbers count from 1 throughout. Nothing here changes the bundle, and the
 * part views handed out point into it, so it must outlive them.
 */
#include "pptx_gen/template/clone_pages.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "common/text.h"
#include "common/xml.h"
#include "pptx_gen/opc.h"
#include "pptx_gen/shape.h"
#include "pptx_gen/template/body_region.h"
#include "pptx_gen/template/probe.h"
#include "pptx_gen/template/readers.h"
#include "pptx_gen/template/slot_description.h"
#include "pptx_gen/template/text_slots.h"
#include "pptx_gen/text_metrics.h"

namespace pptx_gen::tmpl {

namespace {

// Added to the text height of each body box, 7.2 pt, and counted when checking the room left.
constexpr int64_t kBodyGapEmu = 91440;
// Taken off the region width, 14.4 pt in all, before body lines are measured.
constexpr int64_t kBodyInsetEmu = 182880;

// The view refers to the string stored in the bundle and copies nothing.
std::optional<std::string_view> cl_part(const TemplateBundle& bundle, std::string_view name) {
  auto it = bundle.parts.find(std::string(name));
  if (it == bundle.parts.end()) return std::nullopt;
  return std::string_view(it->second);
}

const TemplateSourceSlide* cl_slide(const TemplateBundle& bundle, uint64_t n) {
  // Zero must be refused before the subtraction below, where it would wrap to a huge index.
  if (n == 0 || n > bundle.source_slides.size()) return nullptr;
  return &bundle.source_slides[n - 1];
}

oxv::Result<std::string_view> cl_utf8(std::string_view bytes) {
  if (!oxv::text::is_valid_utf8(bytes)) return oxv::fail("slide XML is not valid UTF-8");
  return bytes;
}

// The largest cNvPr id of the slide; unparsable ids do not count.
oxv::Result<uint32_t> cl_max_shape_id(std::string_view xml) {
  // The scan covers the whole slide, nested groups included, and matches the local name under
  // whatever prefix. Zero means no usable id was found.
  oxv::xml::Tokenizer reader(xml);
  uint32_t largest = 0;
  for (;;) {
    OXV_TRY(const oxv::xml::Event* event, reader.next());
    if (event->kind == oxv::xml::EventKind::end_of_input) break;
    if (event->kind != oxv::xml::EventKind::start_element && event->kind != oxv::xml::EventKind::empty_element) continue;
    if (event->name.local != "cNvPr") continue;
    const oxv::xml::Attribute* id = event->attribute("id");
    if (!id) continue;
    uint32_t value = 0;
    const std::string_view text = id->raw_value.of(xml);
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole value must be a number that fits 32 bits, so "12a" and "4294967296" are both
    // passed over.
    if (ec == std::errc() && end == text.data() + text.size()) largest = std::max(largest, value);
  }
  return largest;
}

// Where new shapes go: before a p:extLst that is a direct child of the shape tree, else before its end.
oxv::Result<std::size_t> cl_insertion_point(std::string_view xml) {
  // The slide schema puts p:extLst last in the shape tree, so a shape added after it would break
  // the order.
  const std::size_t end_tag = xml.find("</p:spTree>");
  if (end_tag == std::string_view::npos) return oxv::fail("template_clone_body_invalid: 缺少 shape tree");
  auto tree = find_start_tag(xml, 0, "p:spTree");
  if (!tree) return end_tag;
  oxv::xml::Tokenizer reader(xml);
  std::optional<std::size_t> tree_depth;
  for (;;) {
    OXV_TRY(const oxv::xml::Event* event, reader.next());
    if (event->kind == oxv::xml::EventKind::end_of_input) break;
    if (!tree_depth) {
      if (event->kind == oxv::xml::EventKind::start_element && event->span.begin == *tree) tree_depth = event->depth;
      continue;
    }
    if (event->kind == oxv::xml::EventKind::end_element && event->depth == *tree_depth) break;
    // Only a depth of one below the tree counts; an extension list inside a shape or group is
    // deeper and must not attract the new shapes.
    if ((event->kind == oxv::xml::EventKind::start_element || event->kind == oxv::xml::EventKind::empty_element) &&
        event->depth == *tree_depth + 1 && event->name.qualified == "p:extLst")
      return event->span.begin;
  }
  return end_tag;
}

std::string cl_replace_all(std::string text, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement that contains the searched text
  // is not replaced again.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

int64_t cl_saturating_add(int64_t a, int64_t b) {
  int64_t out = 0;
  // Addition can overflow only when both numbers have the same sign, so the sign of b tells which
  // limit was passed.
  if (__builtin_add_overflow(a, b, &out)) return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return out;
}

// Boxes that only touch do not overlap.
bool cl_overlaps(const Rect& a, const Rect& b) {
  // Saturated edges keep extreme coordinates from overflowing, which is undefined for signed
  // integers. With strict comparisons, a box from 0 to 100 and one starting at 100 stay apart.
  return a.x < cl_saturating_add(b.x, b.w) && b.x < cl_saturating_add(a.x, a.w) && a.y < cl_saturating_add(b.y, b.h) &&
         b.y < cl_saturating_add(a.y, a.h);
}

}  // namespace

std::optional<SourceSlideParts> source_slide_parts(const TemplateBundle& bundle, uint64_t n) {
  const TemplateSourceSlide* slide = cl_slide(bundle, n);
  if (!slide) return std::nullopt;
  auto xml = cl_part(bundle, slide->part);
  if (!xml) return std::nullopt;
  // A slide without a relationships part still yields a result, with the second view unset; only a
  // missing slide or slide part yields none.
  return SourceSlideParts{*xml, cl_part(bundle, rels_part_for(slide->part))};
}

// An error at any step returns no page at all, so callers never receive a slide with only some of
// its paragraphs.
oxv::Result<ClonePageResult> fill_clone_page(const TemplateBundle& bundle, uint64_t n, const Replacements& replacements,
                                             const std::vector<std::string>& body) {
  auto parts = source_slide_parts(bundle, n);
  if (!parts) return oxv::fail(fmt::format("template_clone_source_slide_invalid: {}", n));
  OXV_TRY(const std::string_view source, cl_utf8(parts->xml));
  const TemplateSourceSlide& slide = bundle.source_slides[n - 1];
  const TextStyleContext context = slide_style_context(bundle, slide);
  OXV_TRY(ReplacementResult replaced, replace_slide_text_slots(source, replacements, context));
  ClonePageResult result{std::move(replaced.xml), replaced.count, std::move(replaced.replaced)};
  // Returning here lets covers, agendas, sections and closing pages through when only their slots
  // are replaced; the page type matters for body text alone.
  if (body.empty()) return result;
  if (slide.page_type != "content")
    return oxv::fail(
        "template_clone_body_unsupported: 仅空白正文页可填充正文，封面、目录、章节和结束页只能原位替换");
  // The region is read from the source slide, before replacement, while ids and the insertion
  // point below are taken from the replaced XML that receives the shapes.
  OXV_TRY(const CloneBodyRegion region, clone_body_region(source, context, bundle.cx, bundle.cy));
  OXV_TRY(const uint32_t largest_id, cl_max_shape_id(result.xml));

  const double size = region.font_size / 100.0;
  TextLayoutStyle style;
  style.latin_typeface = region.latin_font;
  style.east_asian_typeface = region.east_asian_font;
  style.size_pt = std::max(size, 1.0);
  // The region's line height becomes a ratio of the font size, at least 1: 27 pt lines at 18 pt
  // give 1.5.
  style.line_spacing = std::max(region.line_height_pt / size, 1.0);
  style.role = TextRole::Body;
  const double width = std::max((region.w - kBodyInsetEmu) / 12700.0, 1.0);
  // Half a point of tolerance. Unlike the width above, this limit has no floor of 1 pt, so a
  // region narrower than its inset fails on its lines.
  const double line_limit = (region.w - kBodyInsetEmu) / 12700.0 + 0.5;
  // a:spcPts takes hundredths of a point, so 27 pt is written as 2700; the clamp keeps the
  // conversion to an integer within range.
  const double pitch = std::clamp(std::round(region.line_height_pt * 100.0), 0.0, 4294967295.0);
  const std::string pitch_text = fmt::format("{}", static_cast<uint64_t>(pitch));
  // Space between paragraphs is 0.35 of the font size, rounded up to whole EMU: 6.3 pt at 18 pt.
  const int64_t gap = static_cast<int64_t>(std::ceil(size * 0.35 * 12700.0));
  const int64_t bottom = region.y + region.h;
  int64_t top = region.y;
  std::string shapes;
  for (std::size_t k = 1; k <= body.size(); ++k) {
    const std::string& paragraph = body[k - 1];
    if (oxv::text::trim(paragraph).empty()) return oxv::fail("template_clone_body_invalid: 正文段落不能为空");
    const TextLayout laid = layout_text(paragraph, style, width, 0.0);
    for (const auto& line : laid.lines)
      if (line.width_pt > line_limit) return oxv::fail("template_clone_body_capacity: 正文单行超过模板区域宽度");
    // Two lines of 27 pt make 685800 EMU, and the box with its extra 91440 is 777240 high.
    const int64_t height = static_cast<int64_t>(
        std::ceil(static_cast<double>(std::max<std::size_t>(laid.lines.size(), 1)) * laid.line_height_pt * 12700.0));
    // A box may end exactly at the bottom of the region, and the space after the last paragraph is
    // not counted.
    if (bottom < top + height + kBodyGapEmu)
      return oxv::fail(fmt::format("template_clone_body_capacity: 第 {} 段超过正文区域，保持源 {:.1f}pt 字号时须缩短文案", k,
                                   size));
    // New ids follow the largest one in use, 13 and 14 after 12. The sum is made in 64 bits so
    // that passing the 32-bit limit is noticed.
    const uint64_t id = static_cast<uint64_t>(largest_id) + k;
    if (id > 4294967295ULL) return oxv::fail("template_clone_body_invalid: 对象 ID 溢出");
    std::string shape = text_box_with_font(static_cast<uint32_t>(id), fmt::format("oxv-template-body-{}", k),
                                                  Rect{region.x, top, region.w, height + kBodyGapEmu}, paragraph,
                                                  region.font_size, false, region.color, region.latin_font,
                                                  region.east_asian_font, TextAlign::Left);
    // This depends on text_box_with_font writing the paragraph properties in exactly this form;
    // with any other spelling the box would silently keep its own line spacing and inherited
    // bullets. The exact spacing makes lines as high as the measured region's, and a:lnSpc must
    // come before a:buNone in the schema.
    shapes += cl_replace_all(std::move(shape), "<a:pPr algn=\"l\"/>",
                             "<a:pPr algn=\"l\"><a:lnSpc><a:spcPts val=\"" + pitch_text +
                                 "\"/></a:lnSpc><a:buNone/></a:pPr>");
    top += height + kBodyGapEmu + gap;
  }
  // Replacement shifts offsets, so the position is looked up in the final XML, and all shapes go
  // in at once in paragraph order.
  OXV_TRY(const std::size_t at, cl_insertion_point(result.xml));
  result.xml.insert(at, shapes);
  return result;
}

// An unknown slide, invalid UTF-8 or unreadable slots all give an empty list, so callers cannot
// tell these from a slide without slots.
std::vector<oxv::Json> current_clone_text_slots(const TemplateBundle& bundle, uint64_t n) {
  auto parts = source_slide_parts(bundle, n);
  if (!parts || !oxv::text::is_valid_utf8(parts->xml)) return {};
  auto slots = collect_text_slots(parts->xml);
  if (!slots) return {};
  return slot_descriptions(parts->xml, *slots, slide_style_context(bundle, bundle.source_slides[n - 1]));
}

// The text edited is the XML passed in, while inherited styles still come from template slide n;
// the two must belong together.
oxv::Result<ReplacementResult> replace_current_clone_text(const TemplateBundle& bundle, uint64_t n, std::string_view xml,
                                                          const Replacements& replacements) {
  const TemplateSourceSlide* slide = cl_slide(bundle, n);
  if (!slide) return oxv::fail("template_clone_source_slide_invalid");
  return replace_slide_text_slots(xml, replacements, slide_style_context(bundle, *slide));
}

oxv::Json clone_profile(const TemplateBundle& bundle) {
  oxv::Json slides = oxv::Json::array();
  uint64_t n = 0;
  for (const auto& slide : bundle.source_slides)
    slides.push_back({{"source_index", ++n},
                      {"page_type", slide.page_type},
                      {"content_signature", slide.content_signature},
                      {"xml_sha256", slide.xml_sha256}});
  return {{"schema", "oxvantis.template_profile.v1"},
          {"origin", "loaded_template"},
          {"source_canvas", {{"cx", bundle.cx}, {"cy", bundle.cy}}},
          {"slide_count", bundle.source_slides.size()},
          {"source_slides", std::move(slides)}};
}

std::vector<TemplateStaticComponent> static_components_for_page(const TemplateBundle& bundle,
                                                                const PageLayoutProfile& page,
                                                                const TemplateOptions& options) {
  return static_components_for_page(bundle, bundle.layout_for_page(page, options), page, options);
}

// Pictures come from one representative slide, not from every slide on the layout, so variants of
// the same decoration do not pile up.
std::vector<TemplateStaticComponent> static_components_for_page(const TemplateBundle& bundle,
                                                                const TemplateLayout& layout,
                                                                const PageLayoutProfile& page,
                                                                const TemplateOptions& options) {
  const auto& slides = bundle.source_slides;
  auto uses = [&](const TemplateSourceSlide& s) { return s.layout_part && *s.layout_part == layout.part; };
  const TemplateSourceSlide* representative = nullptr;
  bool cover = false;
  switch (page.page_type) {
    case PageType::Closing:
      // No early stop here: the last slide using the layout wins.
      for (const auto& s : slides)
        if (uses(s)) representative = &s;
      break;
    case PageType::Section: {
      const bool section_like = (layout.type && *layout.type == "secHead") || is_section_word(layout.name);
      // Without a section layout in the options, the layout itself must look like one by type or
      // name; otherwise the page gets no pictures.
      if (!options.section_layout && !section_like) return {};
      for (const auto& s : slides)
        if (!representative && uses(s)) representative = &s;
      break;
    }
    case PageType::Cover:
      cover = true;
      for (const auto& s : slides)
        if (!representative && uses(s)) representative = &s;
      break;
    default:
      // Ordinary pages prefer a slide that is neither first nor last. If slides 1, 4 and 6 of 6
      // use the layout, 4 is taken; with only 1 and 6, the loop below falls back to 1.
      for (std::size_t i = 0; i < slides.size() && !representative; ++i)
        if (uses(slides[i]) && i != 0 && i + 1 != slides.size()) representative = &slides[i];
      for (const auto& s : slides)
        if (!representative && uses(s)) representative = &s;
      break;
  }
  if (!representative) return {};
  std::vector<TemplateStaticComponent> out;
  for (const auto& component : bundle.static_components) {
    if (component.slide_part != representative->part) continue;
    // Except on covers, a picture reaching into the safe zone is left out, since generated content
    // could collide with it; one that only touches its edge stays.
    if (!cover && cl_overlaps(component.box, layout.safe_zone)) continue;
    out.push_back(component);
  }
  return out;
}

std::optional<std::string_view> static_component_media_bytes(const TemplateBundle& bundle,
                                                             const TemplateStaticComponent& component) {
  return cl_part(bundle, component.media_part);
}

}  // namespace pptx_gen::tmpl
