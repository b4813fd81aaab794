/*
 * Builds the XML of one slide from a page of positioned elements, with a JSON report for each.
 * render_page compiles the page, applies the theme fonts, validates, sorts by stacking key and
 * passes each element to the writer for its kind; the fragments are joined in that order. Those
 * steps must stay in sequence, because the writers read some members directly and expect the
 * compiled, validated page. Writers share a PageElementContext holding the box in points and EMU,
 * the theme and the report they fill in. The first failing writer or colour ends the page with its
 * error, so no partial slide comes back.
 */
#include "pptx_gen/page_ir/render.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/text.h"
#include "common/xml.h"
#include "pptx_gen/chart/shape_chart.h"
#include "pptx_gen/icon.h"
#include "pptx_gen/page_ir/design_system.h"
#include "pptx_gen/page_ir/text_fit.h"
#include "pptx_gen/page_ir/validate.h"
#include "pptx_gen/shape.h"
#include "pptx_gen/table_layout.h"
#include "pptx_gen/text_script.h"

namespace pptx_gen::page_ir {

namespace {

// Accepts a null or non-object parent and answers null, so lookups can be chained through optional
// levels, as from the page to "checks" to "max_text_lines", without a test at each step. The
// pointer refers into the parent and lasts only as long as that JSON is neither changed nor
// destroyed.
const oxv::Json* render_member(const oxv::Json* object, std::string_view key) {
  if (!object || !object->is_object()) return nullptr;
  auto it = object->find(std::string(key));
  return it == object->end() ? nullptr : &*it;
}

// One point is 12700 EMU, so 0.5 gives 6350 and the 960-unit canvas width gives 12192000.
int64_t render_emu(double points) {
  const double v = std::round(points * 12700.0);
  // NaN and the two limits are dealt with before the cast, since converting a double outside the
  // int64_t range is undefined. The upper test uses >= because 2^63 is exactly representable as a
  // double while the largest int64_t is not.
  if (std::isnan(v)) return 0;
  if (v >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
  if (v <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

// Rounds before converting because scaled decimals often land just beside the whole number: 1.18 *
// 100000 must come out as 118000, not 117999.
uint32_t render_u32(double v) {
  v = std::round(v);
  // Written as a negated comparison so that NaN, which fails every ordering test, gives 0 along
  // with the negatives.
  if (!(v >= 0)) return 0;
  if (v >= 4294967295.0) return 4294967295u;
  return static_cast<uint32_t>(v);
}

// A font name that is missing, not a string or only blanks counts as undeclared and gives the
// fallback; otherwise the trimmed name is used.
std::string render_style_font(const oxv::Json* style, std::string_view key, std::string_view fallback) {
  if (const oxv::Json* v = render_member(style, key); v && v->is_string()) {
    auto t = oxv::text::trim(v->get_ref<const std::string&>());
    if (!t.empty()) return std::string(t);
  }
  return std::string(fallback);
}

bool render_flag(const oxv::Json* style, std::string_view key) {
  const oxv::Json* v = render_member(style, key);
  return v && v->is_boolean() && v->get<bool>();
}

// The id in JSON form for error messages, so a string id appears in quotes and a missing one as
// null.
std::string render_json_id(const oxv::Json& element) { return oxv::json::compact(element.value("id", oxv::Json())); }

// Holds mostly references to locals of one turn of the loop in render_page, so it must not outlive
// that turn. The writers take it as const yet can still add to the report, because constness does
// not reach through a reference member.
struct PageElementContext {
  const oxv::Json& element;
  const oxv::Json* style;
  const std::string& id;
  double x, y, w, h;  // points
  Rect emu;
  uint32_t shape_id;
  const std::string& name;
  const Theme& theme;
  const oxv::Json& page;
  oxv::Json& report;
  const HostLineTable* host;
};

// Settles role, size, fonts and line limit, lets fit_text_box break the text, then writes the
// measured lines out with explicit breaks. The style wins over the role's metrics, and those
// supply whatever the style leaves out.
oxv::Result<std::string> write_text(const PageElementContext& c) {
  TextRole role = TextRole::Body;
  const oxv::Json* role_json = render_member(c.style, "role");
  if (role_json && role_json->is_string())
    role = text_role_from_slug(role_json->get_ref<const std::string&>()).value_or(TextRole::Body);
  const RoleMetrics& metrics = role_metrics(role);
  const oxv::Json* size_json = render_member(c.style, "font_size");
  double size = size_json && size_json->is_number() ? size_json->get<double>() : metrics.default_size;
  const double requested = size;
  const oxv::Json* lh_json = render_member(c.style, "line_height");
  const double line_height = lh_json && lh_json->is_number() ? lh_json->get<double>() : metrics.line_height;
  const std::string latin = render_style_font(c.style, "latin_font", c.theme.body_latin);
  const std::string ea = render_style_font(c.style, "east_asian_font", c.theme.body_ea);
  const bool bold = render_flag(c.style, "bold");
  const bool italic = render_flag(c.style, "italic");
  std::size_t limit = metrics.max_lines;
  const oxv::Json* checks = render_member(&c.page, "checks");
  // The page can tighten the role's line limit but not loosen it: with a role limit of 6, a
  // max_text_lines of 3 gives 3 and one of 10 leaves 6. A negative or fractional value is ignored.
  if (const oxv::Json* lines = render_member(checks, "max_text_lines"); lines && lines->is_number_integer() &&
                                                                         lines->get<int64_t>() >= 0)
    limit = std::min<std::size_t>(limit, static_cast<std::size_t>(lines->get<int64_t>()));
  const oxv::Json* overflow = render_member(&c.element, "overflow");
  // Shrinking has to be asked for by name; a missing overflow or any other value passes false to
  // the fit.
  const bool shrink = overflow && *overflow == "shrink";
  const std::string& text = c.element["text"].get_ref<const std::string&>();
  // Measures with the same role, weight, faces and line height that go into the XML below.
  // Changing one on only one side would let the drawn text differ from what was checked against
  // the box.
  auto fitted = fit_text_box(text, role, bold, latin, ea, size, line_height, c.w, c.h, limit, shrink, c.host);
  if (!fitted)
    return oxv::fail(fmt::format("page_ir_text_capacity: 元素 {} 无法在可读字号内排入文本框", render_json_id(c.element)));
  // From here on the size is the fitted one, which may differ from the request kept for the
  // report.
  size = fitted->size;
  const TextBoxMeasure& measured = fitted->measure;
  const Color fallback = role == TextRole::Title ? c.theme.title : role == TextRole::Subtitle ? c.theme.subtitle : c.theme.text;
  OXV_TRY(const Color colour, resolve_style_colour(c.style, "color", fallback, c.theme));
  const oxv::Json* align = render_member(c.style, "align");
  const bool rtl = paragraph_is_rtl(text);
  const std::string_view algn = paragraph_align(
      !align ? "l" : *align == "center" ? "ctr" : *align == "right" ? "r" : "l", rtl);
  const oxv::Json* valign = render_member(c.style, "vertical_align");
  const std::string_view anchor = !valign ? "t" : *valign == "middle" ? "ctr" : *valign == "bottom" ? "b" : "t";
  const std::string latin_xml = oxv::xml::escape_markup(latin), ea_xml = oxv::xml::escape_markup(ea);
  // Line spacing is written in thousandths of a percent, so a line height of 1.2 becomes 120000.
  // The properties are kept as a string because each further paragraph opened below must repeat
  // them.
  const std::string ppr = fmt::format(R"(<a:pPr algn="{}"{}><a:lnSpc><a:spcPct val="{}"/></a:lnSpc></a:pPr>)", algn,
                                      rtl ? R"( rtl="1")" : "", render_u32(line_height * 100000));
  // A line that joined to the ones before would be drawn in another direction than measured opens a
  // paragraph of its own with the same properties, so it stands at the same place.
  const std::vector<bool> opens =
      lines_opening_paragraphs(std::vector<std::string_view>(measured.texts.begin(), measured.texts.end()), rtl);
  // Language of the whole text, used as the fallback for a line whose own characters do not settle
  // one.
  const RunLanguage paragraph_language = text_language(text);
  std::string runs;
  for (std::size_t i = 0; i < measured.texts.size(); ++i) {
    // The breaks found by the measurement are written out rather than left to the viewer's own
    // wrapping. The first line needs none, as the surrounding template already opens its
    // paragraph.
    if (i) runs += opens[i] ? "</a:p><a:p>" + ppr : std::string("<a:br/>");
    // A line is split into script runs so that each carries its own language and faces. Sizes are
    // in hundredths of a point: 10.5 becomes 1050.
    for (const ScriptRun& run : script_runs(measured.texts[i], text_language(measured.texts[i], paragraph_language)))
      runs += fmt::format(
          R"(<a:r><a:rPr lang="{}" sz="{}" spc="0" b="{}" i="{}"><a:solidFill><a:srgbClr val="{}"/></a:solidFill>{}</a:rPr><a:t>{}</a:t></a:r>)",
          run.language.lang, render_u32(size * 100), bold ? 1 : 0, italic ? 1 : 0, colour.as_hex(),
          run_faces_xml(run, latin_xml, ea_xml), oxv::xml::escape_markup(run.text));
  }
  c.report["font_size"] = size;
  // Reports the role as authored, even when its text is not a known role and the body metrics were
  // used.
  c.report["role"] = role_json && role_json->is_string() ? role_json->get<std::string>() : std::string("body");
  // The style's raw value when there is one, else the role's default size; comparing it with
  // font_size shows whether the text was shrunk.
  c.report["requested_font_size"] = size_json ? *size_json : oxv::Json(requested);
  const oxv::Json* latin_json = render_member(c.style, "latin_font");
  const oxv::Json* ea_json = render_member(c.style, "east_asian_font");
  // Reports the style's own member, or null when absent, not the theme font that then stands in
  // for it. write_table differs here and reports the resolved names.
  c.report["latin_font"] = latin_json ? *latin_json : oxv::Json();
  c.report["east_asian_font"] = ea_json ? *ea_json : oxv::Json();
  return fmt::format(
      R"(<p:sp><p:nvSpPr><p:cNvPr id="{}" name="{}"/><p:cNvSpPr txBox="1"/><p:nvPr/></p:nvSpPr><p:spPr><a:xfrm><a:off x="{}" y="{}"/><a:ext cx="{}" cy="{}"/></a:xfrm><a:prstGeom prst="rect"><a:avLst/></a:prstGeom><a:noFill/></p:spPr><p:txBody><a:bodyPr wrap="square" anchor="{}" lIns="91440" rIns="91440" tIns="45720" bIns="45720"><a:noAutofit/></a:bodyPr><a:lstStyle/><a:p>{}{}</a:p></p:txBody></p:sp>)",
      c.shape_id, oxv::xml::escape_markup(c.name), c.emu.x, c.emu.y, c.emu.w, c.emu.h, anchor, ppr, runs);
}

// Lays the rows out with the paginator but accepts a single page only, then writes the grid, rows
// and cells from that layout, so column widths, row heights and line breaks are the measured ones.
oxv::Result<std::string> write_table(const PageElementContext& c) {
  const auto rows = string_matrix(c.element["rows"]).value_or(table_layout::Rows{});
  const std::string latin = render_style_font(c.style, "latin_font", c.theme.body_latin);
  const std::string ea = render_style_font(c.style, "east_asian_font", c.theme.body_ea);
  const oxv::Json* size_json = render_member(c.style, "font_size");
  // Sizes here are in hundredths of a point, so the default 1700 is 17 pt; the report divides by
  // 100 to return to points.
  const uint32_t size = size_json && size_json->is_number() ? table_text_size(size_json->get<double>()) : 1700;
  const TableTextStyle text_style{latin, ea, size, c.host};
  const auto pages = table_layout::paginate_table(rows, text_style, c.w, c.h);
  // No page at all is refused as well as several. The height test is negated so that a NaN total
  // also fails, and kHeightTolerance lets a table pass that exceeds the box by no more than that
  // amount.
  if (pages.size() != 1 || !(pages.front().total_height_points() <= c.h + kHeightTolerance))
    return oxv::fail(fmt::format("page_ir_table_capacity: 元素 {} 需要显式拆页", render_json_id(c.element)));
  const TableLayout& layout = pages.front();
  OXV_TRY(const Color header_fill, resolve_style_colour(c.style, "header_fill", c.theme.primary, c.theme));
  const Color white = Color::from_hex("FFFFFF");
  // When the style names no header text colour, white is used if it reaches a contrast of 4.5
  // against the fill, else black. The fill must therefore be resolved first.
  const Color header_default =
      Theme::contrast_ratio(white, header_fill) >= 4.5 ? white : Color::from_hex("000000");
  OXV_TRY(const Color header_text, resolve_style_colour(c.style, "header_color", header_default, c.theme));
  OXV_TRY(const Color body_fill, resolve_style_colour(c.style, "body_fill", c.theme.background, c.theme));
  OXV_TRY(const Color body_text, resolve_style_colour(c.style, "body_color", c.theme.text, c.theme));
  std::string grid;
  for (double w : layout.column_widths) grid += fmt::format(R"(<a:gridCol w="{}"/>)", render_emu(w));
  const std::string latin_xml = oxv::xml::escape_markup(latin), ea_xml = oxv::xml::escape_markup(ea);
  // A right-to-left table keeps its grid and cells in logical order (column 1 first, which the reader
  // draws at the right) and writes every cell paragraph in the table's direction. A cell's digits and
  // signs stand in the table: a number-only cell takes the table's language.
  const bool table_rtl = table_is_rtl(layout.cells);
  const RunLanguage table_language = table_language_of(layout.cells);
  std::string body;
  // Row 0 is the header: it takes the header colours and bold text, matching firstRow="1" in the
  // table properties.
  for (std::size_t r = 0; r < layout.cells.size(); ++r) {
    const bool header = r == 0;
    const Color& text_colour = header ? header_text : body_text;
    const Color& fill = header ? header_fill : body_fill;
    // A row for which the layout gives no height is written as 0 instead of reading past the end.
    const double height = r < layout.row_heights.size() ? layout.row_heights[r] : 0;
    body += fmt::format(R"(<a:tr h="{}">)", render_emu(height));
    for (const auto& cell : layout.cells[r]) {
      // In a left-to-right table a single cell can still run right to left by its own text; in a
      // right-to-left table all cells follow the table.
      const bool rtl = table_rtl || paragraph_is_rtl(cell);
      const std::string ppr = fmt::format(R"(<a:pPr algn="{}"{}><a:lnSpc><a:spcPct val="118000"/></a:lnSpc></a:pPr>)",
                                          paragraph_align("l", rtl), rtl ? R"( rtl="1")" : "");
      body += R"(<a:tc><a:txBody><a:bodyPr wrap="square" anchor="ctr"><a:noAutofit/></a:bodyPr><a:lstStyle/><a:p>)" + ppr;
      std::vector<std::string_view> pieces;
      // Splits at line feeds and keeps empty pieces: "a\nb\n" gives "a", "b" and "", and an empty
      // cell gives one empty piece. The list is thus never empty, and blank lines keep their
      // place.
      for (std::size_t start = 0;;) {
        const auto lf = cell.find('\n', start);
        pieces.push_back(std::string_view(cell).substr(start, lf == std::string::npos ? std::string::npos : lf - start));
        if (lf == std::string::npos) break;
        start = lf + 1;
      }
      const std::vector<bool> opens = lines_opening_paragraphs(pieces, rtl);
      for (std::size_t p = 0; p < pieces.size(); ++p) {
        const std::string_view piece = pieces[p];
        if (p) body += opens[p] ? "</a:p><a:p>" + ppr : std::string("<a:br/>");
        // The language is judged on the whole cell, not on the piece, so the lines of one cell
        // agree; write_text judges line by line instead.
        for (const ScriptRun& run : script_runs(piece, text_language(cell, table_language)))
          body += fmt::format(
              R"(<a:r><a:rPr lang="{}" sz="{}" b="{}"><a:solidFill><a:srgbClr val="{}"/></a:solidFill>{}</a:rPr><a:t>{}</a:t></a:r>)",
              run.language.lang, size, header ? 1 : 0, text_colour.as_hex(), run_faces_xml(run, latin_xml, ea_xml),
              oxv::xml::escape_markup(run.text));
      }
      body += fmt::format(
          R"(</a:p></a:txBody><a:tcPr marL="88900" marR="88900" marT="57150" marB="57150"><a:solidFill><a:srgbClr val="{}"/></a:solidFill></a:tcPr></a:tc>)",
          fill.as_hex());
    }
    body += "</a:tr>";
  }
  c.report["font_size"] = size / 100.0;
  c.report["latin_font"] = latin;
  c.report["east_asian_font"] = ea;
  // The frame takes its position and width from the declared box but its height from the layout,
  // so a short table ends where its rows end. The report's bounds still give the declared box.
  return fmt::format(
      R"(<p:graphicFrame><p:nvGraphicFramePr><p:cNvPr id="{}" name="{}"/><p:cNvGraphicFramePr/><p:nvPr/></p:nvGraphicFramePr><p:xfrm><a:off x="{}" y="{}"/><a:ext cx="{}" cy="{}"/></p:xfrm><a:graphic><a:graphicData uri="http://schemas.openxmlformats.org/drawingml/2006/table"><a:tbl><a:tblPr firstRow="1"{}/><a:tblGrid>{}</a:tblGrid>{}</a:tbl></a:graphicData></a:graphic></p:graphicFrame>)",
      c.shape_id, oxv::xml::escape_markup(c.name), c.emu.x, c.emu.y, c.emu.w, render_emu(layout.total_height_points()),
      table_rtl ? R"( rtl="1")" : "", grid, body);
}

// Places a picture already in the package, looked up by element id. "cover" fills the box and
// crops the surplus; any other fit value is drawn like "contain", whole and centred.
oxv::Result<std::string> write_image(const PageElementContext& c, const PageRenderResources& resources) {
  auto found = resources.images.find(c.id);
  if (found == resources.images.end())
    return oxv::fail(fmt::format("page_ir_image_unresolved: {} 的图片未成功载入", c.id));
  const PageImage& image = found->second;
  // Both pixel sizes are divisors below, so zero has to be ruled out here; the relationship id is
  // checked before it goes into the XML.
  if (image.pixel_width == 0 || image.pixel_height == 0 || !is_safe_token(image.relationship_id))
    return oxv::fail(fmt::format("page_ir_image_resource: {} 的图片尺寸或关系无效", c.id));
  const oxv::Json* fit_json = render_member(&c.element, "fit");
  const std::string fit = fit_json && fit_json->is_string() ? fit_json->get<std::string>() : std::string("contain");
  const double pw = image.pixel_width, ph = image.pixel_height;
  Rect drawn = c.emu;
  std::optional<Crop> crop;
  if (fit == "cover") {
    // Compares width to height for picture and box. A picture wider in proportion loses its sides,
    // otherwise its top and bottom.
    const double a = pw / ph, b = c.w / c.h;
    Crop cut;
    if (a > b) {
      // Crop amounts are in 1/100000 of the picture, and 50000 splits the surplus over two sides.
      // A 2000 by 1000 picture in a 300 by 300 box has ratios 2 and 1, so each side loses (1 -
      // 0.5) * 50000 = 25000, a quarter of the width.
      cut.left = cut.right = render_u32((1 - b / a) * 50000);
    } else {
      cut.top = cut.bottom = render_u32((1 - a / b) * 50000);
    }
    crop = cut;
  } else {
    // The smaller scale keeps both sides inside the box. The same picture and box give 0.15, hence
    // 300 by 150, and the centring below moves it down by 75.
    const double s = std::min(c.w / pw, c.h / ph);
    const double dw = pw * s, dh = ph * s;
    drawn = rect_points_to_emu(c.x + (c.w - dw) / 2, c.y + (c.h - dh) / 2, dw, dh);
  }
  // The shared picture builder does not receive the page's shape name, so the name is set
  // afterwards; charts and most icons go the same way.
  OXV_TRY(auto xml, rename_main_shape(picture(c.shape_id, drawn, image.relationship_id, crop), c.name));
  c.report["relationship"] = image.relationship_id;
  c.report["fit"] = fit;
  // Where the picture really sits, which under "contain" can be smaller than the declared bounds.
  c.report["rendered_bounds_emu"] = oxv::Json{{"x", drawn.x}, {"y", drawn.y}, {"w", drawn.w}, {"h", drawn.h}};
  return xml;
}

oxv::Result<std::string> write_chart(const PageElementContext& c, const PageRenderResources& resources) {
  // A chart prepared as shapes takes precedence over a native chart part stored under the same id.
  // It refers to no chart part here, so its report has no relationship.
  if (auto shaped = resources.shape_charts.find(c.id); shaped != resources.shape_charts.end()) {
    OXV_TRY(auto group, chart::render_shape_chart(shaped->second, c.shape_id, c.emu, c.theme.body_latin, c.theme.body_ea));
    OXV_TRY(auto xml, rename_main_shape(group, c.name));
    c.report["rendering"] = "native_shapes";
    c.report["zive_rendering"] = "raster_fallback";
    return xml;
  }
  auto native = resources.native_charts.find(c.id);
  if (native == resources.native_charts.end() || !is_safe_token(native->second))
    return oxv::fail(fmt::format("page_ir_chart_unresolved: {} 的原生图表未成功创建", c.id));
  OXV_TRY(auto xml, rename_main_shape(chart_frame(c.shape_id, c.emu, native->second), c.name));
  c.report["relationship"] = native->second;
  c.report["rendering"] = "native_chart";
  return xml;
}

oxv::Result<std::string> write_line(const PageElementContext& c) {
  OXV_TRY(const Color colour, resolve_style_colour(c.style, "color", c.theme.faint, c.theme));
  const oxv::Json* width_json = render_member(c.style, "line_width");
  // Without a numeric width the line is 12700 EMU, or 1 pt; a width of 2.5 gives 31750.
  const int64_t width = width_json && width_json->is_number() ? render_emu(width_json->get<double>()) : 12700;
  const oxv::Json* dash_json = render_member(c.style, "line_dash");
  const std::string_view dash = !dash_json ? "solid" : *dash_json == "dash" ? "dash" : *dash_json == "dot" ? "sysDot" : "solid";
  // The preset line runs from the top left to the bottom right corner of its box, so a box of zero
  // height gives a horizontal line.
  return fmt::format(
      R"(<p:sp><p:nvSpPr><p:cNvPr id="{}" name="{}"/><p:cNvSpPr/><p:nvPr/></p:nvSpPr><p:spPr><a:xfrm><a:off x="{}" y="{}"/><a:ext cx="{}" cy="{}"/></a:xfrm><a:prstGeom prst="line"><a:avLst/></a:prstGeom><a:noFill/><a:ln w="{}"><a:solidFill><a:srgbClr val="{}"/></a:solidFill><a:prstDash val="{}"/></a:ln></p:spPr></p:sp>)",
      c.shape_id, oxv::xml::escape_markup(c.name), c.emu.x, c.emu.y, c.emu.w, c.emu.h, width, colour.as_hex(), dash);
}

oxv::Result<std::string> write_icon(const PageElementContext& c) {
  // "color" serves as the default for "fill", which is the one drawn. Both are resolved, so an
  // unsupported "color" fails the element even when "fill" is good.
  OXV_TRY(const Color colour, resolve_style_colour(c.style, "color", c.theme.primary, c.theme));
  OXV_TRY(const Color fill, resolve_style_colour(c.style, "fill", colour, c.theme));
  const std::string icon = c.element.value("icon", std::string());
  if (icon == "check") {
    // The check mark is drawn here as an open path on a 100 by 100 grid that stretches with the
    // box. It has no area to fill, so the fill colour goes to the stroke, which stays 38100 EMU (3
    // pt) at any size.
    return fmt::format(
        R"(<p:sp><p:nvSpPr><p:cNvPr id="{}" name="{}"/><p:cNvSpPr/><p:nvPr/></p:nvSpPr><p:spPr><a:xfrm><a:off x="{}" y="{}"/><a:ext cx="{}" cy="{}"/></a:xfrm><a:custGeom><a:avLst/><a:gdLst/><a:ahLst/><a:cxnLst/><a:rect l="0" t="0" r="w" b="h"/><a:pathLst><a:path w="100" h="100" fill="none"><a:moveTo><a:pt x="10" y="50"/></a:moveTo><a:lnTo><a:pt x="40" y="80"/></a:lnTo><a:lnTo><a:pt x="90" y="15"/></a:lnTo></a:path></a:pathLst></a:custGeom><a:noFill/><a:ln w="38100"><a:solidFill><a:srgbClr val="{}"/></a:solidFill></a:ln></p:spPr></p:sp>)",
        c.shape_id, oxv::xml::escape_markup(c.name), c.emu.x, c.emu.y, c.emu.w, c.emu.h, fill.as_hex());
  }
  return rename_main_shape(render_icon(icon, c.shape_id, c.emu, fill), c.name);
}

// Colours follow the same chain as in write_icon: fill, then color, then the theme's primary. An
// element without a string "shape" becomes a rectangle.
oxv::Result<std::string> write_shape(const PageElementContext& c) {
  OXV_TRY(const Color colour, resolve_style_colour(c.style, "color", c.theme.primary, c.theme));
  OXV_TRY(const Color fill, resolve_style_colour(c.style, "fill", colour, c.theme));
  const oxv::Json* geometry = render_member(&c.element, "shape");
  const std::string prst = geometry && geometry->is_string() ? geometry->get<std::string>() : std::string("rect");
  return decor_shape_named(c.shape_id, c.name, c.emu, prst, fill);
}

// Matches the token exactly, case included, and returns a copy of the theme's colour; other text
// gives nothing and is left to the caller to judge.
std::optional<Color> render_theme_token(std::string_view token, const Theme& theme) {
  const std::pair<std::string_view, const Color*> tokens[] = {
      {"$primary", &theme.primary},       {"$secondary", &theme.secondary}, {"$highlight", &theme.highlight},
      {"$positive", &theme.positive},     {"$negative", &theme.negative},   {"$background", &theme.background},
      {"$text", &theme.text},             {"$title", &theme.title},         {"$subtitle", &theme.subtitle},
      {"$faint", &theme.faint}};
  for (const auto& [name, colour] : tokens)
    if (name == token) return *colour;
  return std::nullopt;
}

}  // namespace

Rect rect_points_to_emu(double x, double y, double w, double h) {
  return Rect{render_emu(x), render_emu(y), render_emu(w), render_emu(h)};
}

oxv::Result<Color> resolve_style_colour(const oxv::Json* style, std::string_view key, const Color& fallback,
                                        const Theme& theme) {
  const oxv::Json* value = render_member(style, key);
  // A value that is not a string counts as absent and gives the fallback; only a string can fail.
  if (!value || !value->is_string()) return fallback;
  const auto& text = value->get_ref<const std::string&>();
  if (auto token = render_theme_token(text, theme)) return *token;
  // is_colour_value also accepts theme tokens, so the "$" test keeps them away from from_hex,
  // which is meant for the hexadecimal form.
  if (is_colour_value(text) && !text.starts_with("$")) return Color::from_hex(text);
  return oxv::fail("page_ir_color_unsupported: " + text);
}

uint64_t z_order_key(const oxv::Json& element, std::size_t position) {
  const oxv::Json* z = render_member(&element, "z_index");
  // Unsigned values are read first at full width; reading one above the int64_t range as signed
  // would not preserve it.
  if (z && z->is_number_unsigned()) return z->get<uint64_t>();
  if (z && z->is_number_integer() && z->get<int64_t>() >= 0) return static_cast<uint64_t>(z->get<int64_t>());
  if (z && z->is_number_float()) {
    const double d = z->get<double>();
    // A float counts when it is whole, so 3.0 gives 3 while 2.5 falls back to the position. The
    // bound lies below 2^64, about 1.845e19, which keeps the cast defined.
    if (std::isfinite(d) && d >= 0 && std::trunc(d) == d && d < 1.8e19) return static_cast<uint64_t>(d);
  }
  // Explicit and implied keys share one scale. If the first of three elements has z_index 5 and
  // the others none, the keys are 5, 1, 2 and the first is drawn last, on top.
  return position;
}

oxv::Result<RenderedPage> render_page(const oxv::Json& page_in, const Theme& theme,
                                      const PageRenderResources& resources) {
  // The compiler takes a whole document, so the page is wrapped as the only one. Since compiling
  // twice changes nothing, a page that is already compiled may be passed in.
  OXV_TRY(auto compiled, design_system::compile_design(
                             oxv::Json{{"schema", kPageIrSchema}, {"pages", oxv::Json::array({page_in})}}));
  oxv::Json page = compiled["pages"].empty() ? oxv::Json() : compiled["pages"][0];
  // Must come before validation, so that validation and the writers see the same font names. The
  // pointers taken from page below also rely on it not being changed after this.
  apply_theme_fonts(page, ThemeFonts{theme.heading_latin, theme.heading_ea, theme.body_latin, theme.body_ea});
  const oxv::Json* elements = render_member(&page, "elements");
  if (!elements || !elements->is_array()) return oxv::fail("page_ir_render_elements_missing: 页面必须声明 elements");
  if (elements->empty()) return oxv::fail("page_ir_render_elements_empty: 显式 PageIR 页面不能静默回退为 outline");
  // Validation gets the same host line table as the writers, so both measure text from the same
  // source.
  const auto validation =
      validate_document(oxv::Json{{"schema", kPageIrSchema}, {"pages", oxv::Json::array({page})}}, 1, false, 0,
                        resources.host_lines);
  // All validation errors are joined into one message, whereas the drawing loop below stops at the
  // first failure.
  if (!validation.errors.empty()) {
    std::string text = "page_ir_render_invalid: ";
    for (std::size_t i = 0; i < validation.errors.size(); ++i) {
      if (i) text += "; ";
      text += validation.errors[i].text();
    }
    return oxv::fail(std::move(text));
  }
  std::vector<std::pair<uint64_t, std::size_t>> order;
  order.reserve(elements->size());
  for (std::size_t i = 0; i < elements->size(); ++i) order.emplace_back(z_order_key((*elements)[i], i), i);
  // Pairs compare by key and then by position, so elements with equal keys keep their document
  // order.
  std::stable_sort(order.begin(), order.end());

  RenderedPage out;
  std::string shapes;
  // resolve_bounds needs somewhere to report issues; what it collects here is not read, and a
  // missing box is handled by the return below.
  PageIrValidation unused;
  IssueSink sink{unused, 1};
  for (const auto& [key, position] : order) {
    const oxv::Json& element = (*elements)[position];
    const std::string id = element["id"].get<std::string>();
    const std::string kind = element["kind"].get<std::string>();
    const auto box = resolve_bounds(element, 1, static_cast<uint32_t>(position + 1), sink);
    if (!box) return oxv::fail("page_ir_render_invalid: bounds");  // validation has ruled this out
    // Id 1 belongs to the root group of the shape tree, so elements start at 2. Ids follow
    // document position, not drawing order, so changing a z_index leaves them as they are.
    const uint32_t shape_id = static_cast<uint32_t>(position + 2);
    const std::string name = std::string(kShapeNamePrefix) + id;
    const oxv::Json* style = render_member(&element, "style");
    // A style that is not an object is treated as no style, so the writers use their defaults.
    if (style && !style->is_object()) style = nullptr;
    oxv::Json report = oxv::Json::object();
    report["id"] = id;
    report["shape_id"] = shape_id;
    report["kind"] = kind;
    report["bounds"] = oxv::Json{{"x", box->x}, {"y", box->y}, {"w", box->w}, {"h", box->h}, {"unit", "px"}};
    const oxv::Json* z = render_member(&element, "z_index");
    report["z_index"] = z ? *z : oxv::Json(position);
    // Read without a default, so the element must carry "overflow" by this point.
    report["overflow"] = element["overflow"];
    PageElementContext c{element, style, id, box->x, box->y, box->w, box->h, rect_points_to_emu(box->x, box->y, box->w, box->h),
                     shape_id, name, theme, page, report, resources.host_lines};
    // A placeholder, since the result type needs a value before the branches; the final else makes
    // sure it is replaced.
    oxv::Result<std::string> xml = oxv::fail(std::string());
    if (kind == "text") xml = write_text(c);
    else if (kind == "table") xml = write_table(c);
    else if (kind == "image") xml = write_image(c, resources);
    else if (kind == "chart") xml = write_chart(c, resources);
    else if (kind == "line") xml = write_line(c);
    else if (kind == "icon") xml = write_icon(c);
    else xml = write_shape(c);
    if (!xml) return std::unexpected(std::move(xml).error());
    shapes += *xml;
    out.elements.push_back(std::move(report));
  }
  std::string background;
  // A background given as a string is always written. Without one, the theme's background is
  // written unless the caller asked to keep the layout's, in which case the slide has no
  // background element and the layout shows through.
  const oxv::Json* bg = render_member(&page, "background");
  if ((bg && bg->is_string()) || !resources.keep_layout_background) {
    // Wrapped as a small style object so that the page background accepts the same tokens and HEX
    // values as element colours, with the same error. An empty object leads to the theme colour.
    const oxv::Json holder = bg && bg->is_string() ? oxv::Json{{"color", *bg}} : oxv::Json::object();
    OXV_TRY(const Color colour, resolve_style_colour(&holder, "color", theme.background, theme));
    background = fmt::format(
        R"(<p:bg><p:bgPr><a:solidFill><a:srgbClr val="{}"/></a:solidFill><a:effectLst/></p:bgPr></p:bg>)", colour.as_hex());
  }
  // Later shapes in the tree are drawn over earlier ones, so the sorted order of the fragments is
  // what gives the stacking.
  out.slide_xml = fmt::format(
      R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?><p:sld xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships" xmlns:p="http://schemas.openxmlformats.org/presentationml/2006/main"><p:cSld>{}<p:spTree><p:nvGrpSpPr><p:cNvPr id="1" name=""/><p:cNvGrpSpPr/><p:nvPr/></p:nvGrpSpPr><p:grpSpPr/>{}</p:spTree></p:cSld><p:clrMapOvr><a:masterClrMapping/></p:clrMapOvr></p:sld>)",
      background, shapes);
  return out;
}

}  // namespace pptx_gen::page_ir
