/*
 * Turns a loaded template into one JSON profile and supplies the smaller records it consists of.
 * The probe loads the bundle, picks the content layout and derives the theme, then records slides
 * and layouts before assembling the report. Slide records take the drawing elements out of the
 * bundle, so nothing after that step may read them there. Once loading has succeeded, gaps show up
 * as null, empty arrays or a "supported" flag with a reason, not as errors. Text properties come
 * through a context of views into the bundle, which must outlive it.
 */
#include "pptx_gen/template/probe.h"

#include <cmath>

#include "common/fs.h"
#include "common/text.h"
#include "common/zip.h"
#include "pptx_gen/document.h"
#include "pptx_gen/opc.h"
#include "pptx_gen/qa_gate/placeholder_text.h"
#include "pptx_gen/template/body_region.h"
#include "pptx_gen/template/slot_description.h"
#include "pptx_gen/template/text_slots.h"

namespace pptx_gen::tmpl {
namespace {

constexpr std::string_view kProbeNote = "仅纯正文/目录页使用正文占位符；图表、图片、流程和复杂对比页继续走确定性编排。";
// States in Chinese the limit on Chinese characters in content, section and closing titles, and
// that cover titles are exempt; the report's budget object accordingly has no cover entry.
constexpr std::string_view kBudgetNote =
    "正文/章节/结束页标题的汉字数上限（模板标题带的实际容量）。超出会被前置拦截，必须改短。封面标题不受此限。";

// An absent name and a part missing from the bundle look the same to the caller: an empty view.
// Otherwise the view points into `bundle.parts` and lasts only as long as that entry.
std::string_view part_view(const TemplateBundle& bundle, const std::optional<std::string>& name) {
  if (!name) return {};
  auto it = bundle.parts.find(*name);
  return it == bundle.parts.end() ? std::string_view{} : std::string_view(it->second);
}

oxv::Json optional_number(std::optional<uint64_t> value) { return value ? oxv::Json(*value) : oxv::Json(nullptr); }

// An empty object with room for `members` members. Growing an object copies its members, as their keys
// are const, and with them every array already inside: the records that take a slide's shapes and the
// report that takes every slide's record are made with their room first.
oxv::Json object_with_room(std::size_t members) {
  oxv::Json out = oxv::Json::object();
  out.get_ref<oxv::Json::object_t&>().reserve(members);
  return out;
}

// The title of docProps/core.xml, which loading leaves out of the kept parts.
oxv::Json core_title(std::string_view path) {
  auto fd = oxv::fs::open_regular_file(std::filesystem::path(std::string(path)));
  if (!fd) return nullptr;
  auto reader = oxv::zip::Reader::from_fd(*fd);
  if (!reader) return nullptr;
  auto index = reader->find("docProps/core.xml");
  if (!index) return nullptr;
  auto bytes = reader->read(*index, kMaxPackagePartBytes);
  if (!bytes) return nullptr;
  const std::string text = oxv::text::to_valid_utf8(*bytes);
  const std::size_t at = text.find("<dc:title>");
  if (at == std::string::npos) return nullptr;
  const std::size_t end = text.find("</dc:title>", at);
  if (end == std::string::npos) return nullptr;
  // The opening tag is 10 characters long, so the title starts at `at` + 10. With the tag at 100
  // and the closing tag at 115, 5 characters are taken. A title of nothing but whitespace becomes
  // null.
  const std::string_view title = oxv::text::trim(std::string_view(text).substr(at + 10, end - at - 10));
  return title.empty() ? oxv::Json(nullptr) : oxv::Json(std::string(title));
}

// The result has "supported" in each case, with a "reason" when it is false; bounds and fonts are
// there only when it is true.
oxv::Json body_fill(const TemplateSourceSlide& slide, std::string_view xml, const TextStyleContext& context,
                    const TemplateBundle& bundle) {
  if (slide.page_type != "content")
    return oxv::Json{{"supported", false}, {"reason", "非空白正文页，只允许原位替换文本槽"}};
  // The region is measured against the template's own slide size, not the target canvas the probe
  // was given.
  auto region = clone_body_region(xml, context, bundle.cx, bundle.cy);
  if (!region) return oxv::Json{{"supported", false}, {"reason", region.error()}};
  oxv::Json out = oxv::Json::object();
  out["supported"] = true;
  out["bounds"] = oxv::Json{{"x", region->x}, {"y", region->y}, {"w", region->w}, {"h", region->h}, {"unit", "emu"}};
  // The size is held in hundredths of a point; dividing by a double keeps halves, so 1050 gives
  // 10.5.
  out["font_size"] = region->font_size / 100.0;
  out["latin_font"] = region->latin_font;
  out["east_asian_font"] = region->east_asian_font;
  out["field"] = "outline[].template_body";
  out["note"] = "保持模板家具和源字号，仅填空白正文区。";
  return out;
}

}  // namespace

// Fills the context from the slide's layout, that layout's master, the default text style and the
// theme. A slide without a layout gets empty layout and master views. The theme is the bundle's
// single theme part, whichever master the slide uses.
TextStyleContext slide_style_context(const TemplateBundle& bundle, const TemplateSourceSlide& slide) {
  TextStyleContext context;
  context.layout = part_view(bundle, slide.layout_part);
  std::optional<std::string> master;
  if (slide.layout_part)
    for (const auto& l : bundle.layouts)
      if (l.part == *slide.layout_part && !l.master.empty()) master = l.master;
  context.master = part_view(bundle, master);
  if (bundle.default_text_style) context.default_style = *bundle.default_text_style;
  context.theme = part_view(bundle, bundle.theme_part);
  return context;
}

// Selects with default options, while the probe's own selection uses the caller's; the two can
// differ when the caller's options influence the choice.
std::string selected_layout_file(const TemplateBundle& bundle, TemplateLayoutRole role) {
  return std::string(part_file_name(bundle.layout_for(role, TemplateOptions{}).part));
}

// Also uses default options, and measures against the bundle's own slide height, where the probe
// measures against the target height.
std::optional<uint64_t> title_budget_for(const TemplateBundle& bundle, TemplateLayoutRole role) {
  return bundle.layout_for(role, TemplateOptions{}).title_char_budget(bundle.cy);
}

// The canvas arguments affect only the body placeholder test and the title budget. The probe
// passes the target size here.
oxv::Json layout_record(const TemplateLayout& layout, int64_t canvas_cx, int64_t canvas_cy) {
  oxv::Json out = oxv::Json::object();
  out["layout"] = std::string(part_file_name(layout.part));
  out["name"] = layout.name;
  out["type"] = layout.type ? oxv::Json(*layout.type) : oxv::Json(nullptr);
  out["master"] = std::string(part_file_name(layout.master));
  out["ref_count"] = layout.ref_count;
  out["cover_hint"] = layout.cover_hint;
  out["closing_hint"] = layout.closing_hint;
  out["placeholders"] = layout.placeholders.size();
  out["has_body_placeholder"] = layout.content_placeholder(canvas_cx, canvas_cy) != nullptr;
  out["fullbleed"] = layout.fullbleed;
  // A layout without a budget reports null, which readers can tell from a budget of 0.
  out["title_char_budget"] = optional_number(layout.title_char_budget(canvas_cy));
  out["safe_zone"] = oxv::Json{
      {"x", layout.safe_zone.x}, {"y", layout.safe_zone.y}, {"w", layout.safe_zone.w}, {"h", layout.safe_zone.h}};
  return out;
}

namespace {

// The record with the slide's drawing elements given apart, so that the probe, which reads them nowhere
// else, moves them in rather than copying them.
oxv::Json slide_record(const TemplateBundle& bundle, std::size_t number, oxv::Json drawing_elements) {
  // Numbers count from 1. A 0 wraps to the largest index, so `at` throws for it just as for a
  // number past the last slide.
  const TemplateSourceSlide& slide = bundle.source_slides.at(number - 1);
  const TextStyleContext context = slide_style_context(bundle, slide);
  const std::string xml = oxv::text::to_valid_utf8(part_view(bundle, slide.part));
  // Matches the 14 members set below. Raise it when adding one, or the object grows and copies the
  // arrays already inside.
  oxv::Json out = object_with_room(14);
  out["source_index"] = number;
  out["page"] = number;
  out["slide"] = std::string(part_file_name(slide.part));
  out["layout"] = slide.layout_part ? oxv::Json(std::string(part_file_name(*slide.layout_part))) : oxv::Json(nullptr);
  out["page_type"] = slide.page_type;
  out["content_signature"] = slide.content_signature;
  out["xml_sha256"] = slide.xml_sha256;
  oxv::Json slots = oxv::Json::array();
  // When the slots cannot be collected the array stays empty, so "text_slots" is an array in each
  // record.
  if (auto collected = collect_text_slots(xml))
    for (auto& d : slot_descriptions(xml, *collected, context)) slots.push_back(std::move(d));
  out["text_slots"] = std::move(slots);
  out["body_fill"] = body_fill(slide, xml, context, bundle);
  out["drawing_elements"] = std::move(drawing_elements);
  out["notes"] = slide.notes ? oxv::Json(*slide.notes) : oxv::Json(nullptr);
  out["background"] = slide.background ? *slide.background : oxv::Json(nullptr);
  out["invalid_fields"] = slide.invalid_fields;
  out["check_issues"] = slide.check_issues;
  return out;
}

}  // namespace

oxv::Json source_slide_record(const TemplateBundle& bundle, std::size_t number) {
  // The bundle is const here, so the drawing elements are copied and remain available for further
  // calls.
  return slide_record(bundle, number, bundle.source_slides.at(number - 1).drawing_elements);
}

// Reports only slots whose text is a string in which the placeholder check finds something. The
// slide is read alone, without layout or master. A slot without a replacement key is still
// reported, with null in its place.
std::vector<oxv::Json> residual_slot_records(std::string_view slide) {
  std::vector<oxv::Json> out;
  for (const auto& d : slide_slot_descriptions(slide)) {
    auto text = d.find("text");
    if (text == d.end() || !text->is_string()) continue;
    auto residuals = qa_gate::is_placeholder_text(text->get<std::string>());
    if (residuals.empty()) continue;
    out.push_back(oxv::Json{{"replacement_key", d.value("replacement_key", oxv::Json(nullptr))},
                            {"text", *text},
                            {"residuals", residuals}});
  }
  return out;
}

// Gives one entry per series, in order, all sharing the "category" field. For kind "bar" with
// series A and B, both have x "category", and y is A, then B. A pie names its fields category and
// value instead.
std::vector<oxv::Json> series_encodings(std::string_view kind, const std::vector<std::string>& series) {
  std::vector<oxv::Json> out;
  for (const auto& name : series) {
    oxv::Json encode = kind == "pie" ? oxv::Json{{"category", "category"}, {"value", name}}
                                     : oxv::Json{{"x", "category"}, {"y", name}};
    out.push_back(oxv::Json{{"type", std::string(kind)}, {"encode", std::move(encode)}});
  }
  return out;
}

// Gives four numbers in the order x, y, w, h, even when `bounds` is not an object, in which case
// all are 0.
std::vector<double> bounds_points(const oxv::Json& bounds) {
  std::vector<double> out;
  for (const char* key : {"x", "y", "w", "h"}) {
    auto it = bounds.find(key);
    const bool integral = it != bounds.end() && it->is_number_integer();
    const double emu = integral ? it->get<double>() : 0.0;
    // There are 12700 EMU to a point. Multiplying by 10 before rounding keeps one decimal: 1000000
    // EMU is 78.74 points and gives 78.7.
    out.push_back(std::round(emu / 12700.0 * 10.0) / 10.0);
  }
  return out;
}

oxv::Result<oxv::Json> probe(std::string_view path, const TemplateOptions& options, int64_t target_cx,
                             int64_t target_cy) {
  TemplateOptions load_options = options;
  // Forced on in a copy whatever the caller set. Layout selection below still uses the caller's
  // own options.
  load_options.clone_slides = true;
  // A failed load returns its error here, the one error this function passes on.
  OXV_TRY(TemplateBundle bundle, TemplateBundle::load(path, load_options, target_cx, target_cy));
  const TemplateLayout& content = bundle.layout_for(TemplateLayoutRole::Content, options);
  const DerivedTheme derived = bundle.derive_theme(content, Theme::preset("executive-clean"));

  oxv::Json slides = oxv::Json::array();
  for (std::size_t i = 1; i <= bundle.source_slides.size(); ++i)
    slides.push_back(slide_record(bundle, i, std::move(bundle.source_slides[i - 1].drawing_elements)));
  oxv::Json masters = oxv::Json::array();
  for (const auto& m : bundle.masters) masters.push_back(std::string(part_file_name(m)));
  uint64_t media = 0;
  for (const auto& [name, bytes] : bundle.parts) media += name.starts_with("ppt/media/") ? 1 : 0;
  oxv::Json layouts = oxv::Json::array();
  oxv::Json supported = oxv::Json::array();
  for (const auto& l : bundle.layouts) {
    layouts.push_back(layout_record(l, target_cx, target_cy));
    // The same test as "has_body_placeholder" in the layout's record, so the list and the records
    // agree.
    if (l.content_placeholder(target_cx, target_cy)) supported.push_back(std::string(part_file_name(l.part)));
  }
  auto role_file = [&](TemplateLayoutRole role) {
    return std::string(part_file_name(bundle.layout_for(role, options).part));
  };
  auto role_budget = [&](TemplateLayoutRole role) {
    return optional_number(bundle.layout_for(role, options).title_char_budget(target_cy));
  };
  // Points into the bundle, or is null when the chosen content layout has no suitable placeholder.
  const Placeholder* body = content.content_placeholder(target_cx, target_cy);
  oxv::Json placeholder = nullptr;
  if (body)
    placeholder = oxv::Json{{"type", body->type ? oxv::Json(*body->type) : oxv::Json(nullptr)},
                            {"idx", body->idx ? oxv::Json(*body->idx) : oxv::Json(nullptr)}};

  // Fifteen members are set below, so there is room for one more before the object has to grow.
  oxv::Json report = object_with_room(16);
  report["schema"] = "oxvantis.template_profile.v1";
  report["path"] = std::string(path);
  report["title"] = core_title(path);
  report["slide_count"] = bundle.source_slides.size();
  report["source_slides"] = std::move(slides);
  report["source_canvas"] = oxv::Json{{"cx", bundle.cx}, {"cy", bundle.cy}};
  // Compares both sides exactly, so a difference in height alone also counts, whereas check_canvas
  // looks only at the width factor.
  report["rescaled"] = bundle.cx != target_cx || bundle.cy != target_cy;
  report["masters"] = std::move(masters);
  report["media_count"] = media;
  report["layouts"] = std::move(layouts);
  report["selection"] = oxv::Json{{"cover", role_file(TemplateLayoutRole::Cover)},
                                  {"section", role_file(TemplateLayoutRole::Section)},
                                  {"content", role_file(TemplateLayoutRole::Content)},
                                  {"closing", role_file(TemplateLayoutRole::Closing)}};
  oxv::Json strict = oxv::Json::object();
  // Depends on the selected content layout alone: it can be false while "supported_layouts" names
  // other layouts that would qualify.
  strict["supported"] = body != nullptr;
  strict["mode"] = "strict";
  strict["eligible_page_types"] = oxv::Json::array({"agenda", "content"});
  strict["selected_content_layout"] = std::string(part_file_name(content.part));
  strict["supported_layouts"] = std::move(supported);
  strict["placeholder"] = std::move(placeholder);
  strict["note"] = kProbeNote;
  report["strict_placeholders"] = std::move(strict);
  report["title_char_budget"] = oxv::Json{{"content", role_budget(TemplateLayoutRole::Content)},
                                          {"section", role_budget(TemplateLayoutRole::Section)},
                                          {"closing", role_budget(TemplateLayoutRole::Closing)},
                                          {"note", kBudgetNote}};
  oxv::Json brand = oxv::Json::object();
  brand["source"] = std::string(brand_color_source_text(derived.source));
  brand["accent"] = "#" + std::string(derived.theme.primary.as_hex());
  brand["candidates"] = derived.candidates;
  brand["title_font"] = oxv::Json{{"latin", derived.theme.heading_latin}, {"ea", derived.theme.heading_ea}};
  brand["body_font"] = oxv::Json{{"latin", derived.theme.body_latin}, {"ea", derived.theme.body_ea}};
  report["brand"] = std::move(brand);
  oxv::Json warnings = oxv::Json::array();
  // Loading warnings come first, followed by those from deriving the theme.
  for (const auto& w : bundle.warnings) warnings.push_back(w);
  for (const auto& w : derived.warnings) warnings.push_back(w);
  report["warnings"] = std::move(warnings);
  return report;
}

}  // namespace pptx_gen::tmpl
