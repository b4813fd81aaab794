/*
 * Turns the outline pages of a deck request into OutlinePage values, gives them layout variants
 * and splits tables that do not fit their frame over several pages. The order matters: parsing
 * comes first, layout selection then writes layout_variant, and pagination reads that variant when
 * it looks for the table's frame. Page structs and JSON pages travel as two lists matched by
 * index, and pagination rebuilds both together so that the match holds. plan_table_pagination runs
 * the whole chain on a copy of the request and hands back just the page counts.
 */
#include "pptx_gen/engine/outline.h"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>

#include "common/text.h"
#include "pptx_gen/engine/chart_spec.h"
#include "pptx_gen/engine/preflight.h"
#include "pptx_gen/template/bundle.h"
#include "pptx_gen/title_block.h"
#include "pptx_gen/text_metrics.h"

namespace pptx_gen::engine {

namespace {

// The default table rectangle, designed for the built-in content frame.
constexpr int64_t kTableX = 731520;
// The rectangle is in EMU, like the slide geometry; pagination converts it to points before it
// measures text.
constexpr int64_t kTableY = 2057400;
constexpr int64_t kTableWidth = 10728960;
constexpr int64_t kTableHeightWithBullets = 2606040;
constexpr int64_t kTableHeight = 3429000;
// One point is 12700 EMU, so the default width of 10728960 comes to 844.8 points.
constexpr double kEmuPerPointF = 12700.0;

// The table frame of a page on its template layout: the layout's content area below the title as the
// slide will draw it, with the default rectangle mapped into it.
Rect outline_template_table_frame(const tmpl::TemplateBundle& bundle, const TemplateOptions& options,
                                  const OutlinePage& page, const Rect& default_frame) {
  // The layout is looked up by the page's shape, which includes layout_variant, so layout
  // selection must have run before this is called.
  const tmpl::TemplateLayout& layout = bundle.layout_for_page(page_shape_key(page), options);
  // A layout without a usable area gives nothing to map into, so the default rectangle stands.
  if (layout.safe_zone.w <= 0 || layout.safe_zone.h <= 0) return default_frame;
  Master master;
  master.content_frame = layout.safe_zone;
  const tmpl::TitleFit fit = layout.fitting_title_placeholder(page.title, kSlideHeightEmu);
  // The title placeholder is handed over only when the title fits one; otherwise the master keeps
  // its own default.
  if (fit.kind != tmpl::TitleFit::Kind::NoFit && fit.placeholder) master.title_placeholder = *fit.placeholder;
  SlidePage slide;
  slide.title = page.title;
  slide.subtitle = page.subtitle;
  return remap_to_content_frame(body_frame_for_page(master, slide), default_frame);
}

// False for a missing member as well as for one that holds only blanks.
bool outline_has_text(const oxv::Json& object, std::string_view key) {
  auto text = string_member(object, key);
  return text && !is_blank(*text);
}

// A focus coordinate as a fraction: 0..1 as is, 1..100 as a percentage, or "NN%".
std::optional<double> outline_focus_coordinate(const oxv::Json& value) {
  // The value 1 counts as the fraction 1.0, not as one percent: 0.5 and 50 both give 0.5, while
  // 1.5 gives 0.015. Negative values and values above 100 give none.
  if (value.is_number()) {
    const double v = value.get<double>();
    if (!std::isfinite(v)) return std::nullopt;
    if (v >= 0.0 && v <= 1.0) return v;
    if (v > 1.0 && v <= 100.0) return v / 100.0;
    return std::nullopt;
  }
  if (!value.is_string()) return std::nullopt;
  std::string_view text = value.get_ref<const std::string&>();
  if (text.empty() || text.back() != '%') return std::nullopt;
  text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  // strtod needs a terminated string, which a string_view does not promise, hence the copy.
  std::string digits(text);
  char* end = nullptr;
  const double v = std::strtod(digits.c_str(), &end);
  // The number must use up all the text before the percent sign: "35%" gives 0.35, while "35x%"
  // and "120%" give none.
  if (end != digits.c_str() + digits.size() || !std::isfinite(v) || v < 0.0 || v > 100.0) return std::nullopt;
  return v / 100.0;
}

// Once a focal_point is found, subject_position is not consulted, even if the focal_point turns
// out to be unreadable. A string is taken as a slug, an object needs both x and y, and an array
// gives its first two items.
PictureFocus outline_focus(const oxv::Json& visual) {
  const oxv::Json* v = member(visual, "focal_point");
  if (!v) v = member(visual, "subject_position");
  if (!v) return {};
  if (v->is_string()) return PictureFocus::from_slug(v->get_ref<const std::string&>());
  std::optional<double> x, y;
  if (v->is_object() && member(*v, "x") && member(*v, "y")) {
    x = outline_focus_coordinate(*member(*v, "x"));
    y = outline_focus_coordinate(*member(*v, "y"));
  } else if (v->is_array() && v->size() >= 2) {
    x = outline_focus_coordinate((*v)[0]);
    y = outline_focus_coordinate((*v)[1]);
  } else {
    return {};
  }
  // One bad coordinate discards both, so a focus is never half given and half default.
  if (!x || !y) return {};
  return PictureFocus::from_normalized(*x, *y);
}

// Numbers, arrays and objects become their compact JSON text, so the number 12 reads "12". Null
// becomes an empty cell, which keeps the later cells of the row in their columns.
std::string outline_cell_text(const oxv::Json& cell) {
  if (cell.is_null()) return "";
  if (cell.is_boolean()) return cell.get<bool>() ? "true" : "false";
  if (cell.is_string()) return cell.get<std::string>();
  return oxv::json::compact(cell);
}

// The word is trimmed, lower-cased and has its underscores turned into hyphens before the lookup,
// so " Hero " finds the same role as "hero".
std::optional<design::RhythmRole> outline_rhythm_word(const oxv::Json& item) {
  if (!item.is_string()) return std::nullopt;
  std::string word = oxv::text::ascii_lower(oxv::text::trim(item.get_ref<const std::string&>()));
  std::replace(word.begin(), word.end(), '_', '-');
  using R = design::RhythmRole;
  // Entries must be in lower case, since the word compared with them has been lowered. Several
  // words share one role.
  static const std::pair<std::string_view, R> kWords[] = {
      {"hero", R::Hero},       {"opening", R::Hero},    {"intro", R::Hero},       {"problem", R::Problem},
      {"challenge", R::Problem}, {"pain", R::Problem},  {"product", R::Product},  {"solution", R::Product},
      {"demo", R::Product},    {"proof", R::Proof},     {"evidence", R::Proof},   {"results", R::Proof},
      {"process", R::Process}, {"roadmap", R::Process}, {"journey", R::Process},  {"cta", R::Cta},
      {"closing", R::Cta},     {"action", R::Cta}};
  for (const auto& [w, role] : kWords)
    if (w == word) return role;
  return std::nullopt;
}

oxv::Json outline_row_json(const std::vector<std::string>& row) {
  oxv::Json out = oxv::Json::array();
  for (const auto& cell : row) out.push_back(cell);
  return out;
}

oxv::Json outline_numbers(const std::vector<double>& values) {
  oxv::Json out = oxv::Json::array();
  for (double v : values) out.push_back(v);
  return out;
}

// The rows of each table page as the outline gave them. The table layout holds wrapped texts; when every
// page holds whole rows of the one column group they are the original rows in order, otherwise (a row cut
// across pages, or columns split into groups) the page's own texts stand.
std::vector<table_layout::Rows> outline_page_rows(const table_layout::Rows& rows, const std::vector<TableLayout>& pages) {
  std::vector<table_layout::Rows> out;
  std::size_t data_rows = 0;
  bool whole = true;
  for (const auto& page : pages) {
    // The first row of a page's cells is its header, so it does not count as data. Pages of 7 and
    // 5 cell rows hold 6 + 4 = 10 data rows, which matches an outline table of 11 rows.
    data_rows += page.cells.empty() ? 0 : page.cells.size() - 1;
    if (page.column_widths.size() != rows.front().size()) whole = false;
  }
  if (data_rows != rows.size() - 1) whole = false;
  // Runs on across the pages and starts past the header. The equal row totals checked above keep
  // it within rows.
  std::size_t next = 1;
  for (const auto& page : pages) {
    table_layout::Rows page_rows;
    if (whole) {
      page_rows.push_back(rows.front());
      for (std::size_t r = 1; r < page.cells.size(); ++r) page_rows.push_back(rows[next++]);
    } else {
      page_rows = page.cells;
    }
    out.push_back(std::move(page_rows));
  }
  return out;
}

}  // namespace

// Accepts a null pointer, so the result of a member lookup can be passed straight in. The items
// are copies and stay valid when the document changes.
std::vector<oxv::Json> array_items(const oxv::Json* value) {
  std::vector<oxv::Json> out;
  if (value && value->is_array())
    for (const auto& item : *value) out.push_back(item);
  return out;
}

std::optional<table_layout::Rows> parse_outline_table(const oxv::Json& table) {
  const oxv::Json* rows = member(table, "rows");
  if (!rows || !rows->is_array() || rows->empty()) return std::nullopt;
  table_layout::Rows out;
  // Without a headers array the first data row ends up in front, and later steps treat it as the
  // header.
  if (const oxv::Json* headers = member(table, "headers"); headers && headers->is_array()) {
    std::vector<std::string> header;
    // A header cell that is not a string becomes empty rather than being dropped, so the header
    // keeps its column count.
    for (const auto& cell : *headers) header.push_back(cell.is_string() ? cell.get<std::string>() : std::string());
    out.push_back(std::move(header));
  }
  for (const auto& row : *rows) {
    // Entries that are not arrays are skipped. With a header present this can leave a table of the
    // header alone, which is still returned.
    if (!row.is_array()) continue;
    std::vector<std::string> cells;
    for (const auto& cell : row) cells.push_back(outline_cell_text(cell));
    out.push_back(std::move(cells));
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// Reads leniently: a member that is missing or of the wrong type leaves the field at its default
// instead of failing the page.
OutlinePage parse_outline_page(const oxv::Json& page) {
  OutlinePage p;
  if (auto type = string_member(page, "page_type")) p.page_type = PageType::from_slug(*type);
  if (auto t = string_member(page, "title")) p.title = std::string(*t);
  if (auto t = string_member(page, "subtitle")) p.subtitle = std::string(*t);
  if (const oxv::Json* bullets = member(page, "bullets"); bullets && bullets->is_array())
    for (const auto& b : *bullets)
      if (b.is_string()) p.bullets.push_back(b.get<std::string>());

  // Declared outside the visual block because the fallback kind is worked out for pages without a
  // visual too.
  std::optional<std::string_view> style_role;
  if (const oxv::Json* visual = member(page, "visual"); visual && visual->is_object()) {
    if (outline_has_text(*visual, "path")) p.visual_path = std::string(*string_member(*visual, "path"));
    // An explicit fit wins. Without one, a generated picture fills its area with Cover, and other
    // pictures use Contain.
    if (auto fit = string_member(*visual, "fit"))
      p.fit = PictureFit::from_slug(*fit);
    else if (auto source = string_member(*visual, "source"); source && oxv::text::equal_ignoring_ascii_case(*source, "generated"))
      p.fit = PictureFit::Cover;
    else
      p.fit = PictureFit::Contain;
    p.focus = outline_focus(*visual);
    if (auto placement = string_member(*visual, "placement")) p.placement = Placement::from_slug(*placement);
    if (auto caption = string_member(*visual, "caption")) p.caption = std::string(*caption);
    // One of these fields with text is enough to count as a request for a visual, even when there
    // is no path. Layout selection and page_shape_key then treat the page as having one.
    for (std::string_view key : {"path", "query", "prompt", "source", "style_role"})
      if (outline_has_text(*visual, key)) p.visual_requested = true;
    if (auto status = string_member(*visual, "generation_status"))
      p.visual_generation_failed =
          *status == "failed" || *status == "budget-exhausted" || *status == "missing-token" || *status == "disabled";
    style_role = string_member(*visual, "style_role");
  }
  if (const oxv::Json* chart = member(page, "chart")) p.chart = parse_chart_spec(*chart);
  if (const oxv::Json* table = member(page, "table")) p.table = parse_outline_table(*table);
  if (const oxv::Json* map = member(page, "map"); map && map->is_object()) {
    if (const oxv::Json* regions = member(*map, "regions"); regions && regions->is_array()) {
      std::vector<std::pair<std::string, double>> found;
      for (const auto& r : *regions) {
        auto name = string_member(r, "name");
        const oxv::Json* value = member(r, "value");
        // A region needs a name and a finite number; others are skipped without failing the page.
        if (!name || is_blank(*name) || !value || !value->is_number()) continue;
        const double v = value->get<double>();
        if (!std::isfinite(v)) continue;
        found.emplace_back(std::string(*name), v);
      }
      // map_regions stays unset when no region is usable, so a set value holds at least one.
      if (!found.empty()) p.map_regions = std::move(found);
    }
  }
  p.fallback_kind = VisualFallbackKind::from_style_role(style_role, p.page_type);
  if (const oxv::Json* s = member(page, "source_slide")) p.source_slide = oxv::json::as_u64(*s);
  p.template_text_replacements = string_map_from_object(member(page, "template_text_replacements"));
  p.style = deck_style_from_params(member(page, "style"));
  return p;
}

std::optional<std::vector<design::RhythmRole>> rhythm_roles(const oxv::Json* design_plan, std::size_t page_count) {
  const oxv::Json* rhythm = design_plan ? member(*design_plan, "rhythm") : nullptr;
  // All or nothing: four words for five pages, or a single unknown word, drop the whole rhythm,
  // because role i has to belong to page i.
  if (!rhythm || !rhythm->is_array() || rhythm->size() != page_count) return std::nullopt;
  std::vector<design::RhythmRole> roles;
  for (const auto& item : *rhythm) {
    auto role = outline_rhythm_word(item);
    if (!role) return std::nullopt;
    roles.push_back(*role);
  }
  return roles;
}

// Selection works on a reduced copy of each page, and the chosen variants are copied back by index
// afterwards. The pages must be in the same order as outline_pages.
std::vector<std::optional<design::LayoutDecision>> select_page_layouts(
    const std::vector<oxv::Json>& outline_pages, std::vector<OutlinePage>& pages,
    const std::optional<std::vector<design::RhythmRole>>& rhythm, std::optional<DesignSystem> design_system,
    const std::vector<LayoutVariant>& layout_bias, bool template_loaded) {
  std::vector<design::PlannedLayoutPage> planned;
  for (const auto& p : pages)
    planned.push_back({p.page_type, p.bullets.size(), p.chart.has_value(), p.table.has_value(),
                       p.visual_path.has_value() || p.visual_requested, p.layout_variant});
  auto decisions =
      design::select_layout(outline_pages, planned, rhythm, design_system, layout_bias, template_loaded);
  for (std::size_t i = 0; i < pages.size() && i < planned.size(); ++i) pages[i].layout_variant = planned[i].layout_variant;
  return decisions;
}

PaginatedOutline paginate_outline_tables(std::vector<OutlinePage> pages, oxv::Json& request,
                                         const ResolvedDeckLook& look, std::vector<std::string>& warnings) {
  PaginatedOutline out;
  // The request's outline is replaced by the paginated one at the end: a page kept as it is moves there.
  oxv::Json* outline = request.is_object() && member(request, "outline") ? &request["outline"] : nullptr;
  const oxv::Json* ir_pages = oxv::json::pointer(request, "/page_ir/pages");
  oxv::Json json_pages = oxv::Json::array();
  // Gives source something to refer to when the request has no JSON page at this index.
  static const oxv::Json kNull;

  for (std::size_t i = 0; i < pages.size(); ++i) {
    OutlinePage& page = pages[i];
    const bool has_source = outline && outline->is_array() && i < outline->size();
    const oxv::Json& source = has_source ? (*outline)[i] : kNull;
    // Moves the JSON page and the struct out, so neither source nor page may be read after it has
    // run; each caller continues with the next page at once.
    auto keep = [&] {
      if (has_source) {
        json_pages.push_back(std::move((*outline)[i]));
      } else {
        json_pages.push_back(source);
      }
      out.pages.push_back(std::move(page));
      out.source_index.push_back(i);
    };
    bool ir_page = false;
    // page_ir is matched by the index of the source page, not by the output position, which shifts
    // once an earlier table has been split.
    if (ir_pages && ir_pages->is_array() && i < ir_pages->size()) {
      const oxv::Json* elements = member((*ir_pages)[i], "elements");
      ir_page = elements && elements->is_array() && !elements->empty();
    }
    // A page with its own page_ir elements is kept in one piece, even if its outline table is
    // long.
    if (ir_page || !page.table) {
      keep();
      continue;
    }
    // The page's own style is laid over the deck theme first, so the table is measured with the
    // fonts the page asks for.
    const Theme theme = apply_deck_style(look.master.theme, page.style);
    // Sizes are in hundredths of a point: a body size of 1800 is held to 1700, so table text is
    // laid out from 17 points at most and 15 at least.
    const TableTextStyle style{theme.body_latin, theme.body_ea, std::clamp<uint32_t>(theme.body_size, 1500, 1700)};
    // Bullets take part of the height: 2606040 EMU is 205.2 points, against 270 points without
    // them.
    const Rect default_frame{kTableX, kTableY, kTableWidth, page.bullets.empty() ? kTableHeight : kTableHeightWithBullets};
    Rect frame = default_frame;
    if (look.template_bundle && look.template_options) {
      // A deck without a template leaves a comparison page whole when it has no variant or
      // BeforeAfter, has at most three bullets, and its table fits the compact form on a slide of
      // 960 by 540 points.
      frame = outline_template_table_frame(*look.template_bundle, *look.template_options, page, default_frame);
    } else if (page.page_type == PageType::Comparison &&
               (!page.layout_variant || *page.layout_variant == LayoutVariant::BeforeAfter) &&
               page.bullets.size() <= 3 && table_layout::compact_comparison_fits(*page.table, style, 960.0, 540.0)) {
      keep();
      continue;
    }
    std::vector<TableLayout> tables = table_layout::paginate_table(
        *page.table, style, static_cast<double>(frame.w) / kEmuPerPointF, static_cast<double>(frame.h) / kEmuPerPointF);
    // With no layout to apply, the page goes through unchanged and its table_layout stays unset.
    if (tables.empty()) {
      keep();
      continue;
    }
    // A table that fits one page goes through the loop below as well, which gives it a
    // table_layout and its pagination data; only the warning needs more than one page.
    const std::size_t n = tables.size();
    if (n > 1) warnings.push_back(fmt::format("表格“{}”超出单页可读容量，已拆为 {} 页并重复表头", page.title, n));
    const std::vector<table_layout::Rows> page_rows = outline_page_rows(*page.table, tables);
    const bool chinese = contains_east_asian(page.title);
    // Counts from 1 because the number is shown: a page "Sales" split in three becomes "Sales",
    // "Sales (cont. 2/3)" and "Sales (cont. 3/3)".
    for (std::size_t k = 1; k <= n; ++k) {
      OutlinePage copy = page;
      // The table keeps the outline's cell texts where whole rows allow it, while table_layout
      // holds the wrapped lines and sizes measured for this page.
      copy.table = page_rows[k - 1];
      copy.table_layout = tables[k - 1];
      copy.visual_path.reset();
      copy.chart.reset();
      if (k >= 2) {
        copy.bullets.clear();
        copy.title = chinese ? fmt::format("{}（续 {}/{}）", page.title, k, n)
                             : fmt::format("{} (cont. {}/{})", page.title, k, n);
      }
      // The source page without its table, which is replaced in place below.
      oxv::Json json_page;
      if (source.is_object()) {
        json_page = oxv::Json::object();
        json_page.get_ref<oxv::Json::object_t&>().reserve(source.size() + 3);
        // The table is left null here so that a long table is not copied once for every page it is
        // split into.
        for (const auto& [key, value] : source.items()) json_page[key] = key == "table" ? oxv::Json() : value;
      } else {
        json_page = source;
      }
      make_room(json_page, 3);
      if (json_page.is_object()) {
        // The JSON page repeats each change made to the struct: title, bullets, no visual, no
        // chart, and this page's share of the rows. A change to one side needs the same change on
        // the other.
        json_page["title"] = copy.title;
        oxv::Json bullets = oxv::Json::array();
        for (const auto& b : copy.bullets) bullets.push_back(b);
        json_page["bullets"] = std::move(bullets);
        json_page.erase("visual");
        json_page.erase("chart");
        oxv::Json table = oxv::Json::object();
        table["headers"] = outline_row_json(copy.table->front());
        oxv::Json rows = oxv::Json::array();
        for (std::size_t r = 1; r < copy.table->size(); ++r) rows.push_back(outline_row_json((*copy.table)[r]));
        table["rows"] = std::move(rows);
        json_page["table"] = std::move(table);
        oxv::Json meta = oxv::Json::object();
        meta["page"] = k;
        meta["pages"] = n;
        // Stored in points, so 1600 becomes 16.
        meta["font_size"] = tables[k - 1].font_size / 100.0;
        meta["column_widths_points"] = outline_numbers(tables[k - 1].column_widths);
        meta["row_heights_points"] = outline_numbers(tables[k - 1].row_heights);
        meta["header_repeated"] = k >= 2;
        json_page["table_pagination"] = std::move(meta);
      }
      json_pages.push_back(std::move(json_page));
      out.pages.push_back(std::move(copy));
      // Each piece records the page it came from: three pages with the second split in two give 0,
      // 1, 1, 2.
      out.source_index.push_back(i);
    }
  }
  // Replaces the array that outline and source point into, so it has to come after the last read
  // through them.
  if (request.is_object()) request["outline"] = std::move(json_pages);
  return out;
}

oxv::Result<std::pair<std::size_t, std::size_t>> plan_table_pagination(const oxv::Json& request) {
  // Reconciling and paginating both write to the request, so they work on a copy and the caller's
  // stays as it was.
  oxv::Json copy = request;
  // Runs first because it compiles page_ir, whose elements decide which pages are left unsplit.
  if (auto error = reconcile_page_ir_with_outline(copy)) return std::unexpected(*error);
  const oxv::Json* outline = member(copy, "outline");
  if (!outline || !outline->is_array()) return std::unexpected("ppt_create 需要 outline 数组");
  if (outline->empty()) return std::unexpected("outline 不能为空");
  const oxv::Json* design_plan = member(copy, "design_plan");
  std::optional<DesignSystem> system;
  if (design_plan)
    if (auto text = string_member(*design_plan, "system")) system = DesignSystem::from_slug(*text);
  const auto bias = design::layout_bias_from_params(copy);
  const ResolvedDeckLook look = resolve_deck_look(copy);
  if (is_clone_request(copy) && !look.template_loaded) return std::unexpected(template_clone_load_failed(look));
  const std::vector<oxv::Json>& json_pages = outline->get_ref<const oxv::Json::array_t&>();
  std::vector<OutlinePage> pages;
  for (const auto& p : json_pages) pages.push_back(parse_outline_page(p));
  // The decisions returned are not needed here; what counts is the layout variant written into
  // each page.
  select_page_layouts(json_pages, pages, rhythm_roles(design_plan, json_pages.size()), system, bias,
                      look.template_loaded);
  std::vector<std::string> warnings;
  // Taken before pagination, which replaces the outline array that json_pages refers to.
  const std::size_t count = json_pages.size();
  PaginatedOutline paginated = paginate_outline_tables(std::move(pages), copy, look, warnings);
  return std::pair{count, paginated.pages.size()};
}

// Uses the same test for a visual as select_page_layouts, a path or a request for one, so that
// both judge a page alike.
PageShapeKey page_shape_key(const OutlinePage& page) {
  return {page.visual_path.has_value() || page.visual_requested, page.chart.has_value(), page.table.has_value(),
          page.page_type, page.layout_variant};
}

}  // namespace pptx_gen::engine
