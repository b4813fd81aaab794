/*
 * Turns outline pages into slide XML, relationship XML and chart parts, and collects what the
 * report later says about them. render_slide sends a page down one of three paths: a clone of a
 * template slide, the page IR elements, or the outline layout. The results gather in one
 * RenderedDeck, where a slide and its relationships are appended together, so both lists share an
 * index, and a native chart's file number comes from its position in the chart list.
 * read_rendered_shapes and write_report_blocks read that gathered state, so they belong after the
 * last page has been rendered.
 */
#include "pptx_gen/engine/render_pass.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fmt/format.h>

#include "common/crypto.h"
#include "common/runtime.h"
#include "common/text.h"
#include "common/usable_cores.h"
#include "common/xml.h"
#include "pptx_gen/chart/render.h"
#include "pptx_gen/chart/shape_chart.h"
#include "pptx_gen/chart/workbook.h"
#include "pptx_gen/engine/chart_spec.h"
#include "pptx_gen/engine/preflight.h"
#include "pptx_gen/page_ir/render.h"
#include "pptx_gen/shape.h"
#include "pptx_gen/slide.h"
#include "pptx_gen/template/bundle.h"
#include "pptx_gen/template/clone_pages.h"
#include "pptx_gen/xml_static.h"

namespace pptx_gen::engine {

namespace {

// A colour the chart already carries is kept; the rest follow the series position, so series 7
// (index 6) takes palette entry 0 again.
void rp_fill_series_colours(chart::ChartSpec& spec, const Theme& theme) {
  for (std::size_t s = 0; s < spec.series.size(); ++s)
    if (!spec.series[s].color) spec.series[s].color = theme.chart_palette[s % 6];
}

// The page IR page i when it has elements to draw.
const oxv::Json* rp_page_ir_page(const oxv::Json& request, std::size_t i) {
  const oxv::Json* pages = oxv::json::pointer(request, "/page_ir/pages");
  // A missing or shorter page list is not an error: the null result makes render_slide draw that
  // page from the outline instead.
  if (!pages || !pages->is_array() || i >= pages->size()) return nullptr;
  const oxv::Json& page = (*pages)[i];
  const oxv::Json* elements = member(page, "elements");
  if (!elements || !elements->is_array() || elements->empty()) return nullptr;
  return &page;
}

// The byte range is what gets cut out of the slide XML; id and rect are handed to the drawn shapes
// so that they take the place of the frame.
struct ChartFrame {
  oxv::xml::Span whole;
  uint32_t id = 0;
  Rect rect;
};

// Parses a signed decimal but returns its bits as unsigned. Callers cast back to int64_t, so an
// offset of "-5" comes through as -5.
std::optional<uint64_t> rp_number(const oxv::xml::Event& e, std::string_view name) {
  const oxv::xml::Attribute* a = e.attribute(name);
  if (!a) return std::nullopt;
  std::string text(a->value);
  char* end = nullptr;
  // strtoll sets errno on overflow but never clears it, so a stale value would reject a good
  // number.
  errno = 0;
  const long long v = std::strtoll(text.c_str(), &end, 10);
  // Empty text must be tested by itself, because there end equals the start and the length test
  // would pass with 0. "12px" fails since parsing stops at the "p".
  if (text.empty() || end != text.c_str() + text.size() || errno != 0) return std::nullopt;
  return static_cast<uint64_t>(v);
}

// The first graphicFrame whose chart refers to the marker, with its id, offset and size.
oxv::Result<ChartFrame> rp_find_marked_frame(std::string_view slide_xml) {
  oxv::xml::Tokenizer tok(slide_xml);
  constexpr std::size_t kNoFrame = std::string_view::npos;
  // npos means the scan is outside a graphicFrame; otherwise this is the byte where the current
  // frame begins.
  std::size_t frame_start = kNoFrame;
  std::size_t frame_depth = 0;
  bool marked = false;
  std::optional<int64_t> id, x, y, cx, cy;
  bool has_offset = false, has_size = false;
  while (true) {
    auto next = tok.next();
    if (!next) return std::unexpected(fmt::format("shape chart slide XML: {}", next.error()));
    const oxv::xml::Event& e = **next;
    if (e.kind == oxv::xml::EventKind::end_of_input) break;
    const bool opens = e.kind == oxv::xml::EventKind::start_element || e.kind == oxv::xml::EventKind::empty_element;
    // What is gathered belongs to one frame, so it is cleared here; otherwise an unmarked frame
    // such as a table could lend its id or size to the chart that follows.
    if (opens && e.name.local == "graphicFrame" && frame_start == kNoFrame) {
      frame_start = e.span.begin;
      frame_depth = e.depth;
      marked = false;
      id = x = y = cx = cy = std::nullopt;
      has_offset = has_size = false;
      continue;
    }
    if (frame_start == kNoFrame) continue;
    if (opens) {
      // The first cNvPr with an id attribute wins. One without the attribute is passed over, but
      // an id that is not a number ends the search with an error.
      if (e.name.local == "cNvPr" && !id) {
        if (!e.attribute("id")) continue;
        auto v = rp_number(e, "id");
        if (!v) return std::unexpected(std::string("shape chart XML attribute: id"));
        id = static_cast<int64_t>(*v);
      } else if (e.name.local == "off" && !has_offset) {
        // Set before the numbers are parsed, so only the first offset in the frame counts. If it
        // is unreadable, a marked frame ends in "offset missing" and does not pick up a later one.
        // The size below works the same way.
        has_offset = true;
        auto vx = rp_number(e, "x"), vy = rp_number(e, "y");
        if (vx && vy) x = static_cast<int64_t>(*vx), y = static_cast<int64_t>(*vy);
      } else if (e.name.local == "ext" && !has_size) {
        has_size = true;
        auto vx = rp_number(e, "cx"), vy = rp_number(e, "cy");
        if (vx && vy) cx = static_cast<int64_t>(*vx), cy = static_cast<int64_t>(*vy);
      } else if (e.name.local == "chart") {
        // The marker was put where a relationship id normally stands, so it is compared as the
        // value of r:id.
        if (const oxv::xml::Attribute* rid = e.attribute("r:id"); rid && rid->value == kShapeChartMarker) marked = true;
      }
    }
    // The depth test makes sure the end tag belongs to the frame that was opened, not to one
    // nested inside it.
    if (e.kind == oxv::xml::EventKind::end_element && e.name.local == "graphicFrame" && e.depth == frame_depth) {
      // Missing values matter only for the marked frame; an unmarked one is dropped without
      // complaint and the scan goes on.
      if (marked) {
        if (!id) return std::unexpected(std::string("shape chart ID missing"));
        if (!x || !y) return std::unexpected(std::string("shape chart offset missing"));
        if (!cx || !cy) return std::unexpected(std::string("shape chart size missing"));
        return ChartFrame{{frame_start, e.span.end}, static_cast<uint32_t>(*id), Rect{*x, *y, *cx, *cy}};
      }
      frame_start = kNoFrame;
    }
  }
  return std::unexpected(std::string("shape chart frame missing"));
}

// Works in two steps: the loop first gathers the picture and chart resources under their element
// ids, then render_page draws the whole page with them. Elements of other kinds need only an id
// here.
oxv::Status rp_page_ir_slide(RenderedDeck& deck, const RenderInputs& in, const oxv::Json& ir_page, std::size_t n,
                             const Theme& theme, SlideRels& rels, std::string& slide_xml) {
  page_ir::PageRenderResources assets;
  assets.host_lines = in.host_lines;
  for (const auto& element : ir_page["elements"]) {
    auto id = string_member(element, "id");
    if (!id) return oxv::fail("page_ir_element_id_missing");
    auto kind = string_member(element, "kind");
    if (kind && *kind == "image") {
      // "path" takes precedence over "src": when it is present but not a string the page fails,
      // even if "src" would be usable.
      const oxv::Json* path = member(element, "path") ? member(element, "path") : member(element, "src");
      if (!path || !path->is_string()) return oxv::fail("page_ir_image_path_missing");
      const std::string& p = path->get_ref<const std::string&>();
      auto name = registered_media_name(in.registry, in.media_prefix, p);
      auto size = registered_image(in.registry, p);
      // The picture must already be in the registry with both a media name and a size. Unlike an
      // outline visual, a page IR picture that is not there stops the slide.
      if (!name || !size) return oxv::fail("page_ir_image_unavailable");
      assets.images[std::string(*id)] = {rels.add_image(*name), size->first, size->second};
    } else if (kind && *kind == "chart") {
      const oxv::Json* chart_json = member(element, "chart");
      auto spec = chart_json ? parse_chart_spec(*chart_json) : std::nullopt;
      if (!spec) return oxv::fail(fmt::format("page_ir_chart_invalid: {}", *id));
      // Checked before the theme colours are filled in and before a chart number is taken, so a
      // refused chart adds nothing to the deck.
      if (auto e = chart::validate_exact_spec(*spec)) return oxv::fail(fmt::format("page_ir_chart_contract: {}: {}", *id, *e));
      spec->title_color = theme.title;
      spec->text_color = theme.text;
      rp_fill_series_colours(*spec, theme);
      // Charts drawn as shapes get no chart part, relationship or workbook, and use up no number:
      // native, shape-drawn, native in a fresh deck gives chart files 1 and 2.
      if (spec->chart_type.is_shape_drawn()) {
        assets.shape_charts.emplace(std::string(*id), std::move(*spec));
        continue;
      }
      // The number is the place this chart will take in deck.charts, counted from 1 across all
      // slides. The push_back below has to happen before the next chart reads the size, or two
      // charts would share a file name.
      const std::size_t c = deck.charts.size() + 1;
      assets.native_charts[std::string(*id)] = rels.add_chart(chart_file_name(in.media_prefix, c));
      std::string xml = chart::render_chart_with_fonts(*spec, theme.heading_latin, theme.heading_ea, theme.body_latin,
                                                       theme.body_ea);
      auto workbook = chart::render_workbook(*spec);
      if (!workbook) return oxv::fail(fmt::format("page_ir_chart_workbook: {}", workbook.error()));
      deck.charts.push_back({std::move(xml), std::move(*workbook)});
    }
  }
  OXV_TRY(auto rendered, page_ir::render_page(ir_page, theme, assets));
  slide_xml = std::move(rendered.slide_xml);
  oxv::Json entry = oxv::Json::object();
  entry["page"] = n;
  oxv::Json elements = oxv::Json::array();
  for (auto& record : rendered.elements) elements.push_back(std::move(record));
  entry["elements"] = std::move(elements);
  deck.page_ir_entries.push_back(std::move(entry));
  return {};
}

// Copies the outline page into a SlidePage, registers its pictures and chart in rels, and renders
// it. A chart drawn as shapes is laid out as an ordinary chart frame first and swapped for its
// shapes afterwards.
oxv::Status rp_outline_slide(RenderedDeck& deck, const RenderInputs& in, std::size_t i, const Master& master,
                             SlideRels& rels, std::string& slide_xml, std::vector<std::string>& warnings) {
  const Theme& theme = master.theme;
  const OutlinePage& p = in.pages[i];
  const std::size_t n = i + 1;
  SlidePage page;
  // Declared for the whole function so that these ids are still alive when the slide is rendered
  // from page.
  std::string image_rel, logo_rel, chart_rel;
  if (p.visual_path) {
    // A visual that was not registered is no error here; the page is rendered without a picture
    // id.
    if (auto name = registered_media_name(in.registry, in.media_prefix, *p.visual_path)) {
      image_rel = rels.add_image(*name);
      page.image_rel_id = image_rel;
      page.image_size = registered_image(in.registry, *p.visual_path);
    }
  }
  if (in.logo) {
    if (auto name = registered_media_name(in.registry, in.media_prefix, *in.logo)) {
      logo_rel = rels.add_image(*name);
      page.logo_rel_id = logo_rel;
      page.logo_size = registered_image(in.registry, *in.logo);
    }
  }
  std::optional<chart::ChartSpec> shape_chart;
  if (p.chart) {
    // A copy, because theme colours are written into it while the render inputs stay unchanged.
    chart::ChartSpec spec = *p.chart;
    rp_fill_series_colours(spec, theme);
    if (spec.chart_type.is_shape_drawn()) {
      spec.text_color = theme.text;
      // Stands in for a relationship id so that rp_find_marked_frame can recognise the frame in
      // the finished XML. It must not survive into the slide, since no relationship carries it.
      page.chart_rel_id = kShapeChartMarker;
      shape_chart = std::move(spec);
    } else {
      // Only the highlight respects a colour set by the chart; title, text and gridline colours
      // are overwritten by the theme's.
      if (!spec.highlight_color) spec.highlight_color = theme.highlight;
      spec.title_color = theme.title;
      spec.text_color = theme.text;
      spec.gridline_color = theme.faint;
      const std::size_t c = deck.charts.size() + 1;
      chart_rel = rels.add_chart(chart_file_name(in.media_prefix, c));
      page.chart_rel_id = chart_rel;
      std::string xml =
          chart::render_chart_with_fonts(spec, theme.heading_latin, theme.heading_ea, theme.body_latin, theme.body_ea);
      auto workbook = chart::render_workbook(spec);
      if (!workbook) return oxv::fail(fmt::format("chart {} workbook failed: {}", c, workbook.error()));
      deck.charts.push_back({std::move(xml), std::move(*workbook)});
    }
  }

  for (const auto& b : p.bullets) page.bullets.push_back(b);
  // The cells are views into the outline page's strings, and the table layout below is a pointer
  // into it, so the page must outlive the render call.
  std::vector<std::vector<std::string_view>> rows;
  if (p.table) {
    for (const auto& row : *p.table) rows.emplace_back(row.begin(), row.end());
    page.table_rows = std::move(rows);
  }
  if (p.table_layout) page.table_layout = &*p.table_layout;
  if (p.map_regions) {
    std::vector<MapRegion> regions;
    for (const auto& [name, value] : *p.map_regions) regions.push_back({name, value});
    page.map_regions = std::move(regions);
  }
  page.title = p.title;
  page.subtitle = p.subtitle;
  page.caption = p.caption;
  page.focus = p.focus;
  page.fit = p.fit;
  page.visual_requested = p.visual_requested;
  page.visual_generation_failed = p.visual_generation_failed;
  page.template_in_use = in.look.template_loaded;
  page.placement = p.placement;
  page.fallback_kind = p.fallback_kind;
  page.page_type = p.page_type;
  page.layout_variant = p.layout_variant;

  slide_xml = slide::render_with_master(page, master, n, in.pages.size());

  if (shape_chart) {
    // The frame's position and size are known only once the slide has been laid out, which is why
    // the shapes are drawn after rendering. They replace the entire frame element, from its start
    // tag through its end tag.
    OXV_TRY(ChartFrame frame, rp_find_marked_frame(slide_xml));
    OXV_TRY(std::string shapes,
            chart::render_shape_chart(*shape_chart, frame.id, frame.rect, theme.body_latin, theme.body_ea));
    slide_xml.replace(frame.whole.begin, frame.whole.size(), shapes);
    warnings.push_back(fmt::format("第 {} 页 {} 图表使用原生矢量形状；可编辑形状，不是 Office 图表对象", n,
                                   shape_chart->chart_type.name()));
  }
  return {};
}

// The template the deck's look adopted, or none.
const tmpl::TemplateBundle* rp_template(const RenderInputs& in) {
  // All three parts are required together; render_slide dereferences the options without a further
  // test once it has a bundle.
  if (!in.look.template_loaded || !in.look.template_bundle || !in.look.template_options) return nullptr;
  return in.look.template_bundle.get();
}

// Fills the source slide's text slots and keeps that slide's own relationships, so the ids inside
// the cloned XML still resolve. No theme, layout or component step applies to this path.
oxv::Status rp_clone_slide(RenderedDeck& deck, const RenderInputs& in, const tmpl::TemplateBundle& bundle,
                           std::size_t i) {
  const OutlinePage& p = in.pages[i];
  // The clone checks guarantee a source slide; 0 is refused below as an invalid one.
  const uint64_t s = p.source_slide.value_or(0);
  // The resolved outline wins over the one in the request. A page beyond its end is read as a null
  // page.
  const oxv::Json* outline = in.resolved_outline ? in.resolved_outline : member(in.working_request, "outline");
  static const oxv::Json kNoPage;
  const oxv::Json& page = outline && outline->is_array() && i < outline->size() ? (*outline)[i] : kNoPage;
  OXV_TRY(std::vector<std::string> body, template_body_of(page));
  OXV_TRY(tmpl::ClonePageResult filled, tmpl::fill_clone_page(bundle, s, p.template_text_replacements, body));
  const std::optional<tmpl::SourceSlideParts> parts = tmpl::source_slide_parts(bundle, s);
  if (!parts) return oxv::fail(fmt::format("template_clone_source_slide_invalid: {}", s));

  oxv::Json entry = oxv::Json::object();
  entry["page"] = i + 1;
  entry["source_slide"] = s;
  // Hashes the source slide as it stands in the template, before any text was filled, so it
  // identifies the source and not the result.
  entry["source_slide_sha256"] = oxv::crypto::sha256_hex(parts->xml);
  entry["requested_text_replacements"] = p.template_text_replacements.size();
  entry["applied_text_replacements"] = filled.count;
  entry["applied_text_slots"] = filled.filled;
  entry["unmatched_text_replacements"] = oxv::Json::array();
  entry["shrunk_text_slots"] = 0;
  entry["overflow_text_slots"] = oxv::Json::array();
  entry["added_body_paragraphs"] = body.size();
  entry["template_fidelity"] = "source-slide-clone";
  deck.clone_entries.push_back(std::move(entry));

  deck.slides.push_back(std::move(filled.xml));
  // The notes relationship is dropped so that the clone does not point at the source slide's
  // notes. A source without relationships still gets a valid empty list, which keeps slide_rels in
  // step with slides.
  deck.slide_rels.push_back(
      parts->rels ? strip_notes_relationships(oxv::text::to_valid_utf8(*parts->rels))
                  : std::string(R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"/>)"));
  return {};
}

// Page types without a role of their own, such as Agenda, count as Content.
tmpl::TemplateLayoutRole rp_fallback_role(PageType type) {
  switch (type) {
    case PageType::Cover: return tmpl::TemplateLayoutRole::Cover;
    case PageType::Section: return tmpl::TemplateLayoutRole::Section;
    case PageType::Closing: return tmpl::TemplateLayoutRole::Closing;
    default: return tmpl::TemplateLayoutRole::Content;
  }
}

// Binds only in strict mode, for agenda and content pages made of text alone. A requested visual
// rules it out even when no picture path came of it.
bool rp_body_placeholder_allowed(const OutlinePage& p, const TemplateOptions& options) {
  return options.strict && (p.page_type == PageType::Agenda || p.page_type == PageType::Content) && !p.visual_path &&
         !p.chart && !p.table && !p.visual_requested;
}

void rp_tile_fills(std::string& picture) {
  static constexpr std::string_view kStretch = "<a:stretch><a:fillRect/></a:stretch>";
  static constexpr std::string_view kTile = "<a:tile/>";
  // The search resumes behind the tile just written, so a picture with several stretched fills has
  // them all replaced in one pass.
  for (std::size_t at = picture.find(kStretch); at != std::string::npos; at = picture.find(kStretch, at + kTile.size()))
    picture.replace(at, kStretch.size(), kTile);
}

// The page pictures of the template that this page repeats, as picture XML; problems are counted.
std::string rp_template_components(const tmpl::TemplateBundle& bundle, const tmpl::TemplateLayout& layout,
                                   const TemplateOptions& options, const PageShapeKey& key, SlideRels& rels,
                                   uint64_t& count,
                                   TemplateComponentCounts& counts) {
  static constexpr std::string_view kMediaFolder = "ppt/media/";
  // Shape ids run from 60000 up to 65499, just below the deck logo's id.
  static constexpr uint32_t kComponentIdBase = 60000;
  static constexpr uint32_t kDeckLogoId = 65500;
  std::string xml;
  const std::vector<tmpl::TemplateStaticComponent> components = tmpl::static_components_for_page(bundle, layout, key, options);
  for (std::size_t k = 0; k < components.size(); ++k) {
    const tmpl::TemplateStaticComponent& c = components[k];
    // The picture is placed by box, crop and tiling only, so a rotated or flipped component is
    // counted and skipped, not drawn the wrong way round.
    if (c.rotation || c.flip_h || c.flip_v) {
      ++counts.unsupported_transform;
      continue;
    }
    const std::string_view media = c.media_part;
    // The media must lie directly in the folder, because only the bare file name goes into the
    // relationship: "ppt/media/image1.png" passes, "ppt/media/a/b.png" and "ppt/media/" do not.
    const bool plain_media = media.starts_with(kMediaFolder) && media.size() > kMediaFolder.size() &&
                             media.find('/', kMediaFolder.size()) == std::string_view::npos;
    if (!plain_media || !tmpl::static_component_media_bytes(bundle, c)) {
      ++counts.invalid_media;
      continue;
    }
    // The id follows the list position, not the number drawn, so skipped components leave gaps.
    // Index 5499 gives 65499; index 5500 would collide with the logo and is refused.
    if (k >= kDeckLogoId - kComponentIdBase) {
      ++counts.id_exhaustion;
      continue;
    }
    // Added only after the checks above, so a skipped component leaves no unused relationship
    // behind.
    const std::string rel = rels.add_image(media.substr(kMediaFolder.size()));
    std::optional<Crop> crop;
    if (c.crop) crop = Crop{c.crop->l, c.crop->t, c.crop->r, c.crop->b};
    std::string picture = pptx_gen::picture(kComponentIdBase + static_cast<uint32_t>(k), c.box, rel, crop);
    static constexpr std::string_view kVisualName = R"(name="OXVANTIS_VISUAL")";
    // The shared picture writer names its output as a page visual; the new name lets a template
    // component be told apart from one.
    if (const std::size_t at = picture.find(kVisualName); at != std::string::npos)
      picture.replace(at, kVisualName.size(), R"(name="OXVANTIS_TEMPLATE_COMPONENT")");
    if (c.tiled) rp_tile_fills(picture);
    xml += picture;
    // Counts what was drawn. It becomes "reused" only when insert_template_components finds a
    // place for it.
    ++count;
  }
  return xml;
}

}  // namespace

// Clone pages leave early with their own slide and relationships. For the others the order
// matters: the layout decides the relationships, components add to them, then the page content is
// drawn, and the components are inserted into the finished XML.
oxv::Status render_slide(RenderedDeck& deck, const RenderInputs& in, std::size_t i, std::vector<std::string>& warnings) {
  const OutlinePage& p = in.pages[i];
  const tmpl::TemplateBundle* bundle = rp_template(in);
  if (bundle && in.look.template_options->clone_slides) return rp_clone_slide(deck, in, *bundle, i);

  const PageShapeKey key = page_shape_key(p);
  // A copy for this page, so its style, placeholders and title settings do not leak into the next
  // one. The style is applied to the look's own theme for the same reason.
  Master master = in.look.master;
  master.theme = apply_deck_style(in.look.master.theme, p.style);
  master.title_placeholder.reset();
  master.body_placeholder.reset();
  master.title_font_scale.reset();
  master.title_color_override.reset();
  const tmpl::TemplateLayout* layout = nullptr;
  SlideRels rels;
  std::string components;
  uint64_t component_count = 0;
  if (bundle) {
    const TemplateOptions& options = *in.look.template_options;
    layout = &bundle->layout_for_page(key, options);
    const tmpl::TitleFit fit = layout->fitting_title_placeholder(p.title, kSlideHeightEmu);
    // When the title does not fit, the placeholder stays unset, and the fallback title colour
    // further down is used. The font scale is set only for a title that has to shrink.
    if (fit.kind != tmpl::TitleFit::Kind::NoFit && fit.placeholder) {
      master.title_placeholder = *fit.placeholder;
      if (fit.kind == tmpl::TitleFit::Kind::Shrink) master.title_font_scale = fit.font_scale;
    }
    if (rp_body_placeholder_allowed(p, options)) {
      if (const Placeholder* body = layout->content_placeholder(kSlideWidthEmu, kSlideHeightEmu)) {
        Placeholder binding;
        // A type that ph_type does not know is left out, while the index is still carried over.
        if (body->type) {
          if (auto type = ph_type(*body->type)) binding.type = std::string(*type);
        }
        binding.idx = body->idx;
        master.body_placeholder = std::move(binding);
      }
    }
    if (!master.title_placeholder)
      master.title_color_override = bundle->cover_fallback_text_color(rp_fallback_role(p.page_type), options);
    // This replaces the whole relationship set, so it has to come before anything adds a picture
    // or chart; ids handed out earlier would be lost.
    rels = SlideRels::for_layout(bundle->layout_target(*layout));
    components =
        rp_template_components(*bundle, *layout, options, key, rels, component_count, deck.template_components);
  }

  std::string slide_xml;
  const oxv::Json* ir_page = rp_page_ir_page(in.working_request, i);
  if (ir_page) {
    OXV_TRY_VOID(rp_page_ir_slide(deck, in, *ir_page, i + 1, master.theme, rels, slide_xml));
  } else {
    OXV_TRY_VOID(rp_outline_slide(deck, in, i, master, rels, slide_xml, warnings));
  }
  insert_template_components(slide_xml, components, component_count, deck.template_components);
  // The mark depends on the fallback shape's name really being in the XML, not on the outline
  // having asked for one. Page IR slides are never marked.
  if (!ir_page && slide_xml.find(p.fallback_kind.shape_name()) != std::string::npos)
    deck.fallback_marks.emplace_back(i, p.fallback_kind);
  if (bundle && layout) slide_xml = tmpl::copy_layout_slide_number(std::move(slide_xml), *bundle, *layout, i + 1);
  deck.slides.push_back(std::move(slide_xml));
  deck.slide_rels.push_back(rels.finish());
  return {};
}

// Sizes its result from the slides present at the call, and splits the reading over a few threads
// when there is enough XML.
void read_rendered_shapes(RenderedDeck& deck) {
  // Below this many bytes of slides a share is not worth a thread; past the cores the process may use,
  // shares only take turns.
  constexpr uint64_t kBytesPerShare = 256 * 1024;
  constexpr std::size_t kMaxShares = 4;
  const std::size_t count = deck.slides.size();
  // Sized before any thread starts: shares then write to different elements of a vector that no
  // longer moves, so no lock is needed.
  deck.slide_shapes.assign(count, {});
  uint64_t bytes = 0;
  for (const auto& slide : deck.slides) bytes += slide.size();
  // 100 KiB of slides divides to 0 and is raised to 1 share, 600 KiB gives 2, and 10 MiB would
  // give 40 but is held to 4, or to fewer cores.
  const std::size_t shares =
      std::clamp<std::size_t>(bytes / kBytesPerShare, 1, std::min(kMaxShares, oxv::runtime::usable_cores()));
  // Share w reads slides w, w + shares, ...: neighbouring slides are alike in size, so the shares are too.
  auto read_share = [&deck, count, shares](std::size_t w) {
    // With 10 slides and 3 shares, share 0 reads 0, 3, 6 and 9, share 1 reads 1, 4 and 7, and
    // share 2 reads 2, 5 and 8.
    for (std::size_t i = w; i < count; i += shares) deck.slide_shapes[i] = object_manifest::read_slide_shapes(deck.slides[i]);
    return true;
  };
  std::vector<oxv::runtime::JoinHandle<bool>> helpers;
  helpers.reserve(shares - 1);
  // The helpers hold a reference to the local read_share, so they must be joined before this
  // function returns.
  for (std::size_t w = 1; w < shares; ++w) helpers.push_back(oxv::runtime::spawn_blocking([&read_share, w] { return read_share(w); }));
  read_share(0);
  // A share the pool could not take (or that failed) is read again on this thread.
  for (std::size_t w = 1; w < shares; ++w)
    if (!helpers[w - 1].join()) read_share(w);
}

std::string strip_notes_relationships(std::string_view rels) {
  // The trailing space keeps the enclosing "<Relationships" tag from matching.
  static constexpr std::string_view kOpen = "<Relationship ";
  std::string out;
  out.reserve(rels.size());
  std::size_t pos = 0;
  while (true) {
    const std::size_t start = rels.find(kOpen, pos);
    if (start == std::string_view::npos) break;
    const std::size_t close = rels.find("/>", start);
    // An element that is never closed is taken to run to the end of the text.
    const std::size_t end = close == std::string_view::npos ? rels.size() : close + 2;
    out.append(rels.substr(pos, start - pos));
    const std::string_view element = rels.substr(start, end - start);
    // Looks through the whole element, so "/notesSlide" in either the type or the target removes
    // it. Text between elements is copied unchanged.
    if (element.find("/notesSlide") == std::string_view::npos) out.append(element);
    pos = end;
  }
  out.append(rels.substr(pos));
  return out;
}

void insert_template_components(std::string& slide_xml, std::string_view component_xml, uint64_t count,
                                TemplateComponentCounts& counts) {
  if (component_xml.empty()) return;
  // Prefers the anchor with its line break, so that the components start on a line of their own.
  // Coming right after the group properties puts them first in the shape tree, and therefore
  // behind the page's content.
  const std::string_view anchor =
      slide_xml.find("<p:grpSpPr/>\n") != std::string::npos ? "<p:grpSpPr/>\n" : "<p:grpSpPr/>";
  const std::size_t at = slide_xml.find(anchor);
  if (at == std::string::npos) {
    // Without an anchor nothing is inserted and the whole batch counts as skipped: 3 components
    // add 3 to invalid_media and none to reused.
    counts.invalid_media += count;
    return;
  }
  slide_xml.insert(at + anchor.size(), component_xml);
  counts.reused += count;
}

void write_report_blocks(const RenderedDeck& deck, bool template_loaded, oxv::Json& resolved,
                         std::vector<std::string>& warnings) {
  const TemplateComponentCounts& c = deck.template_components;
  // The warning appears only if something was skipped, and is added even when the resolved request
  // is not an object and the blocks below are left out.
  if (template_loaded && c.skipped() > 0)
    warnings.push_back(fmt::format("模板页级视觉组件：复用 {} 个，跳过 {} 个（旋转或翻转 {} 个，媒体无效 {} 个，ID 空间不足 {} 个）",
                                   c.reused, c.skipped(), c.unsupported_transform, c.invalid_media, c.id_exhaustion));
  if (!resolved.is_object()) return;
  if (!deck.page_ir_entries.empty()) {
    oxv::Json block = oxv::Json::object();
    block["pages"] = deck.page_ir_entries;
    resolved["page_ir_render"] = std::move(block);
  }
  // Written for any loaded template, with zeros when no component was reused or skipped.
  if (template_loaded) {
    oxv::Json skipped = oxv::Json::object();
    skipped["unsupported_transform"] = c.unsupported_transform;
    skipped["invalid_media"] = c.invalid_media;
    skipped["id_exhaustion"] = c.id_exhaustion;
    oxv::Json block = oxv::Json::object();
    block["reused"] = c.reused;
    block["skipped"] = std::move(skipped);
    resolved["template_static_components"] = std::move(block);
  }
  if (oxv::Json* outline = resolved.contains("outline") ? &resolved["outline"] : nullptr; outline && outline->is_array()) {
    for (const auto& [i, kind] : deck.fallback_marks) {
      // Marks hold the zero-based page index, unlike the "page" numbers in the report entries,
      // which start at 1. A mark is dropped if its page is not there or has no "visual" object;
      // none is created for it.
      if (i >= outline->size() || !(*outline)[i].is_object()) continue;
      oxv::Json& page = (*outline)[i];
      if (!page.contains("visual") || !page["visual"].is_object()) continue;
      page["visual"]["fallback_rendered"] = true;
      page["visual"]["fallback_kind"] = std::string(kind.as_slug());
    }
  }
  if (!deck.clone_entries.empty()) {
    oxv::Json block = oxv::Json::object();
    block["mode"] = "clone";
    block["template_fidelity"] = "source-slide-clone";
    block["pages"] = deck.clone_entries;
    resolved["template_clone"] = std::move(block);
  }
}

}  // namespace pptx_gen::engine
