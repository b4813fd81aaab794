/*
 * Builds the XML of slide objects as strings: decorative shapes, text boxes, bullet lists,
 * placeholders, pictures, chart frames, tables and the footer. Nothing is kept between calls, so
 * the caller hands out the shape ids and must keep them unique within a slide. Most decorative
 * shapes differ only in the fill and line that a callback writes into a common frame. Box and
 * table text is cut into lines, then each line into runs of one script, each with its own language
 * and faces; placeholder text goes straight to runs. Direction is judged per text, except that a
 * right-to-left table imposes its own on every cell.
 */
#include "pptx_gen/shape.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>

#include "common/text.h"
#include "common/xml.h"
#include "pptx_gen/text_script.h"

namespace pptx_gen {

namespace {

// Coordinates are EMU, 914400 to the inch and 12700 to the point, and are written unchecked; the
// format allows a negative offset but no negative extent.
void shape_xfrm_to(std::string& out, const Rect& r) {
  fmt::format_to(std::back_inserter(out), R"(<a:xfrm><a:off x="{}" y="{}"/><a:ext cx="{}" cy="{}"/></a:xfrm>)", r.x,
                 r.y, r.w, r.h);
}

// The hex text goes straight into the attribute, which takes six digits without a leading number
// sign.
void shape_solid_fill_to(std::string& out, const Color& c) {
  out += R"(<a:solidFill><a:srgbClr val=")";
  out += c.as_hex();
  out += R"("/></a:solidFill>)";
}

// The frame shared by every decorative shape; only the fill and line part differs, written by `fill`.
template <class Fill>
std::string shape_simple_with(uint32_t id, std::string_view name, const Rect& rect, std::string_view geometry,
                              Fill&& fill) {
  // Transform and geometry are written before `fill` is called because the schema fixes the order
  // of the children of spPr. The name and the geometry are escaped here; what the callback appends
  // is not, so it has to be complete markup.
  std::string out;
  out.reserve(640);
  out += "<p:sp>\n";
  out += R"(<p:nvSpPr><p:cNvPr id=")";
  fmt::format_to(std::back_inserter(out), "{}", id);
  out += R"(" name=")";
  oxv::xml::append_escaped_markup(out, name);
  out += R"("/><p:cNvSpPr/><p:nvPr/></p:nvSpPr>)";
  out += "\n<p:spPr>\n";
  shape_xfrm_to(out, rect);
  out += '\n';
  out += R"(<a:prstGeom prst=")";
  oxv::xml::append_escaped_markup(out, geometry);
  out += R"("><a:avLst/></a:prstGeom>)";
  out += '\n';
  fill(out);
  out += "\n</p:spPr>\n";
  // A text body must hold at least one paragraph, so a shape without text still gets an empty one.
  out += R"(<p:txBody><a:bodyPr/><a:p><a:endParaRPr lang="zh-CN"/></a:p></p:txBody>)";
  out += "\n</p:sp>";
  return out;
}

// For callers that have already composed their fill and line as one string; it is copied in as
// markup without escaping.
std::string shape_simple(uint32_t id, std::string_view name, const Rect& rect, std::string_view geometry,
                         std::string_view fill_and_line) {
  return shape_simple_with(id, name, rect, geometry, [&](std::string& out) { out += fill_and_line; });
}

// The face and colour of a box's runs; the language of each run is its own text's.
struct RunStyle {
  // Hundredths of a point, as the sz attribute counts: 1000 is 10 pt.
  uint32_t size;
  bool bold;
  // The colour is a reference and the faces are views, so a style must not outlive the arguments
  // it was built from. Each one here is a local of the function that writes the shape.
  const Color& color;
  std::string_view latin;
  std::string_view ea;
};

// The language attribute of a run.
std::string shape_lang_attr(const RunLanguage& language) { return fmt::format(R"(lang="{}")", language.lang); }

// The colour stands ahead of the faces because the schema wants the fill of a run before its latin
// and ea elements. The face names are escaped before they are passed to run_faces_xml, as at its
// other calls in the placeholder writers.
void shape_run_props_to(std::string& out, const RunStyle& style, const ScriptRun& run) {
  fmt::format_to(std::back_inserter(out), R"(<a:rPr {} altLang="en-US" sz="{}" spc="0"{}><a:solidFill><a:srgbClr val="{}"/></a:solidFill>)",
                 shape_lang_attr(run.language), style.size, style.bold ? R"( b="1")" : "", style.color.as_hex());
  out += run_faces_xml(run, oxv::xml::escape_markup(style.latin), oxv::xml::escape_markup(style.ea));
  out += "</a:rPr>";
}

// The runs of one line of text, split by script; `context` is the language of the paragraph or table the
// line stands in, for a line without letters of its own.
void shape_line_runs_to(std::string& out, std::string_view line, const RunStyle& style, const RunLanguage& context) {
  for (const ScriptRun& run : script_runs(line, text_language(line, context))) {
    out += "<a:r>";
    shape_run_props_to(out, style, run);
    out += "<a:t>";
    oxv::xml::append_escaped_markup(out, run.text);
    out += "</a:t></a:r>";
  }
}

// The runs of each line of the text, joined by line breaks; an empty text is one empty run. Each stretch
// of a script is tagged with its own language; `context` is the language of the paragraph or table the
// text stands in. A line of a right-to-left paragraph that the line before would turn around (a bullet
// or digits after a Latin word) opens a paragraph of its own instead, with `continued_ppr`, the
// properties that place it where the break would.
void shape_runs_to(std::string& out, std::string_view text, const RunStyle& style, const RunLanguage& context,
                   bool right_to_left, std::string_view continued_ppr) {
  // The lines are views into `text`, and there is at least one: an empty text gives one empty
  // line, "a\n\nb" gives "a", "" and "b", and a closing line feed adds an empty last line.
  std::vector<std::string_view> lines;
  for (size_t start = 0;;) {
    const size_t nl = text.find('\n', start);
    lines.push_back(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  const std::vector<bool> opens = lines_opening_paragraphs(lines, right_to_left);
  for (size_t i = 0; i < lines.size(); ++i) {
    // The first line is exempt because the caller has already opened its paragraph and written the
    // properties. The caller also closes the last paragraph, so closing one and opening the next
    // here keeps the tags balanced. `continued_ppr` goes in as ready markup.
    if (i && opens[i]) {
      out += "</a:p><a:p>";
      out += continued_ppr;
    } else if (i) {
      out += "<a:br/>";
    }
    shape_line_runs_to(out, lines[i], style, context);
  }
}
// Uses the language of the whole text as the context, so a line of digits between lines of words
// follows those words.
void shape_runs_to(std::string& out, std::string_view text, const RunStyle& style, bool right_to_left,
                   std::string_view continued_ppr) {
  shape_runs_to(out, text, style, text_language(text), right_to_left, continued_ppr);
}

// The direction attribute of a paragraph, empty for a left-to-right one.
std::string_view shape_rtl_attr(bool right_to_left) { return right_to_left ? R"( rtl="1")" : ""; }

// The alignment and direction attributes of a paragraph the writer would align by `algn` ("" for none).
std::string shape_para_attrs(std::string_view text, std::string_view algn) {
  // Each attribute starts with its own space, so the result can follow a tag name or another
  // attribute directly, and an empty result leaves the tag intact. The direction is settled first
  // because the alignment depends on it. When paragraph_align returns nothing, no algn is written
  // and the paragraph inherits its alignment.
  const bool rtl = paragraph_is_rtl(text);
  const std::string_view value = paragraph_align(algn, rtl);
  std::string out;
  if (!value.empty()) out += fmt::format(R"( algn="{}")", value);
  out += shape_rtl_attr(rtl);
  return out;
}

// The insets are 0.1 inch at the left and right and 0.05 inch at the top and bottom, taken from
// inside the rectangle: a box 914400 wide leaves 731520 for a line of text.
constexpr std::string_view kShapeBodyPr =
    R"(<a:bodyPr wrap="square" rtlCol="0" anchor="t" lIns="91440" rIns="91440" tIns="45720" bIns="45720"/>)";

std::string_view shape_align_value(TextAlign align) {
  switch (align) {
    case TextAlign::Left: return "l";
    case TextAlign::Center: return "ctr";
    case TextAlign::Right: return "r";
  }
  // Reached only by a value outside the enum; it gives such a value left alignment.
  return "l";
}

// The type and the index are what ties the shape to a placeholder of its layout, so each is
// written only when the caller gives it; an absent attribute takes the default of the format.
// noGrp keeps the placeholder from being grouped with other shapes.
std::string shape_placeholder_nv(uint32_t id, std::string_view name, std::optional<std::string_view> ph_type,
                                 std::optional<uint32_t> ph_idx) {
  std::string ph = "<p:ph";
  if (ph_type) ph += fmt::format(R"( type="{}")", oxv::xml::escape_markup(*ph_type));
  if (ph_idx) ph += fmt::format(R"( idx="{}")", *ph_idx);
  ph += "/>";
  return fmt::format(
      R"(<p:nvSpPr><p:cNvPr id="{}" name="{}"/><p:cNvSpPr><a:spLocks noGrp="1"/></p:cNvSpPr><p:nvPr>{}</p:nvPr></p:nvSpPr>)",
      id, oxv::xml::escape_markup(name), ph);
}

}  // namespace

// `geometry` is the name of a DrawingML preset such as "rect" or "ellipse". The outline is
// switched off in so many words, so the shape is exactly its fill.
std::string decor_shape_named(uint32_t id, std::string_view name, const Rect& rect, std::string_view geometry,
                              const Color& color) {
  return shape_simple_with(id, name, rect, geometry, [&](std::string& out) {
    shape_solid_fill_to(out, color);
    out += "\n<a:ln><a:noFill/></a:ln>";
  });
}

// Shapes made without a name of their own all carry kDecorName, so within a slide only the id
// tells them apart.
std::string decor_shape(uint32_t id, const Rect& rect, std::string_view geometry, const Color& color) {
  return decor_shape_named(id, kDecorName, rect, geometry, color);
}

std::string decor_rect_named(uint32_t id, std::string_view name, const Rect& rect, const Color& color) {
  return decor_shape_named(id, name, rect, "rect", color);
}

std::string decor_rect(uint32_t id, const Rect& rect, const Color& color) {
  return decor_shape_named(id, kDecorName, rect, "rect", color);
}

// The height is fixed at 48006 EMU, 3.78 pt; only place, width and colour vary.
std::string kicker_bar(uint32_t id, int64_t x, int64_t y, int64_t width, const Color& color) {
  return decor_rect(id, Rect{x, y, width, 48006}, color);
}

// Thinner than the kicker bar: 13716 EMU is 1.08 pt.
std::string title_divider(uint32_t id, int64_t x, int64_t y, int64_t width, const Color& color) {
  return decor_rect(id, Rect{x, y, width, 13716}, color);
}

std::string decor_shape_alpha(uint32_t id, const Rect& rect, std::string_view geometry, const Color& color,
                              uint32_t opacity) {
  // Alpha counts in thousandths of a percent, so an opacity of 40000 is 40 percent, and anything
  // above 100000 is cut to fully opaque. Only the fill is translucent; the outline has the same
  // colour at full strength.
  const std::string fill = fmt::format(
      "<a:solidFill><a:srgbClr val=\"{0}\"><a:alpha val=\"{1}\"/></a:srgbClr></a:solidFill>\n"
      "<a:ln><a:solidFill><a:srgbClr val=\"{0}\"/></a:solidFill></a:ln>",
      color.as_hex(), std::min<uint32_t>(opacity, 100000));
  return shape_simple(id, kDecorName, rect, geometry, fill);
}

std::string decor_shape_gradient(uint32_t id, const Rect& rect, std::string_view geometry, const Color& top,
                                 const Color& bottom) {
  // The angle counts in 60000ths of a degree: 5400000 is 90 degrees, which runs the gradient
  // downwards from `top` at position 0 to `bottom` at position 100000. With rotWithShape the
  // gradient turns together with the shape.
  const std::string fill = fmt::format(
      "<a:gradFill rotWithShape=\"1\">\n<a:gsLst>\n<a:gs pos=\"0\"><a:srgbClr val=\"{}\"/></a:gs>\n"
      "<a:gs pos=\"100000\"><a:srgbClr val=\"{}\"/></a:gs>\n</a:gsLst>\n<a:lin ang=\"5400000\" scaled=\"1\"/>\n"
      "</a:gradFill>\n<a:ln><a:noFill/></a:ln>",
      top.as_hex(), bottom.as_hex());
  return shape_simple(id, kDecorName, rect, geometry, fill);
}

std::string decor_card(uint32_t id, const Rect& rect, const Color& color) {
  std::string fill;
  shape_solid_fill_to(fill, color);
  fill +=
      "\n<a:effectLst><a:outerShdw blurRad=\"76200\" dist=\"38100\" dir=\"5400000\" rotWithShape=\"0\"><a:srgbClr "
      "val=\"000000\"><a:alpha val=\"18000\"/></a:srgbClr></a:outerShdw></a:effectLst>\n<a:ln><a:noFill/></a:ln>";
  return shape_simple(id, kDecorName, rect, "rect", fill);
}

std::string decor_ring(uint32_t id, const Rect& rect, const Color& color) {
  // Without a fill, whatever lies beneath shows through the ring. The line is 12700 EMU, 1 pt, and
  // a rectangle with unequal sides gives an oval.
  const std::string fill = fmt::format(
      "<a:noFill/>\n<a:ln w=\"12700\" cap=\"rnd\"><a:solidFill><a:srgbClr val=\"{}\"/></a:solidFill></a:ln>",
      color.as_hex());
  return shape_simple(id, kDecorName, rect, "ellipse", fill);
}

std::string chart_frame(uint32_t id, const Rect& rect, std::string_view chart_rel_id) {
  // A graphic frame takes its transform in the p namespace, so shape_xfrm_to, which writes a:xfrm,
  // cannot be used. `chart_rel_id` must be the id of a relationship of the same slide that leads
  // to the chart part; this function only refers to it.
  return fmt::format(
      "<p:graphicFrame>\n"
      "<p:nvGraphicFramePr><p:cNvPr id=\"{}\" name=\"OXVANTIS_CHART\"/><p:cNvGraphicFramePr/><p:nvPr/></p:nvGraphicFramePr>\n"
      "<p:xfrm><a:off x=\"{}\" y=\"{}\"/><a:ext cx=\"{}\" cy=\"{}\"/></p:xfrm>\n"
      "<a:graphic><a:graphicData uri=\"http://schemas.openxmlformats.org/drawingml/2006/chart\">\n"
      "<c:chart xmlns:c=\"http://schemas.openxmlformats.org/drawingml/2006/chart\" "
      "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\" r:id=\"{}\"/>\n"
      "</a:graphicData></a:graphic>\n"
      "</p:graphicFrame>",
      id, rect.x, rect.y, rect.w, rect.h, chart_rel_id);
}

// `image_rel_id` must name an image relationship of the slide that holds the picture. The image is
// stretched over the whole rectangle, so the caller has to match the proportions of the rectangle
// to those of the cropped image; otherwise the picture is distorted.
std::string picture(uint32_t id, const Rect& rect, std::string_view image_rel_id, std::optional<Crop> crop) {
  std::string out;
  out.reserve(512);
  fmt::format_to(std::back_inserter(out),
                 "<p:pic>\n"
                 "<p:nvPicPr><p:cNvPr id=\"{}\" name=\"OXVANTIS_VISUAL\"/><p:cNvPicPr><a:picLocks noChangeAspect=\"1\"/></p:cNvPicPr><p:nvPr/></p:nvPicPr>\n"
                 "<p:blipFill><a:blip r:embed=\"{}\"/>",
                 id, image_rel_id);
  // A crop of four zeros is treated like no crop. The values are written as given, and srcRect
  // counts in thousandths of a percent: a left value of 25000 cuts away the left quarter. The
  // element has to stand between the blip and the stretch.
  if (crop && (crop->left || crop->top || crop->right || crop->bottom))
    fmt::format_to(std::back_inserter(out), R"(<a:srcRect l="{}" t="{}" r="{}" b="{}"/>)", crop->left, crop->top,
                   crop->right, crop->bottom);
  out += "<a:stretch><a:fillRect/></a:stretch></p:blipFill>\n<p:spPr>";
  shape_xfrm_to(out, rect);
  out += "<a:prstGeom prst=\"rect\"><a:avLst/></a:prstGeom></p:spPr>\n</p:pic>";
  return out;
}

std::string text_box_with_font(uint32_t id, std::string_view name, const Rect& rect, std::string_view text,
                               uint32_t size, bool bold, const Color& color, std::string_view latin,
                               std::string_view ea, TextAlign align) {
  const RunStyle style{size, bold, color, latin, ea};
  std::string out;
  out.reserve(1024 + text.size() * 2);
  out += "<p:sp>\n";
  fmt::format_to(std::back_inserter(out), R"(<p:nvSpPr><p:cNvPr id="{}" name="{}"/><p:cNvSpPr txBox="1"/><p:nvPr/></p:nvSpPr>)",
                 id, name);
  out += "\n<p:spPr>\n";
  shape_xfrm_to(out, rect);
  out += "\n<a:prstGeom prst=\"rect\"><a:avLst/></a:prstGeom>\n<a:noFill/>\n</p:spPr>\n<p:txBody>\n";
  out += kShapeBodyPr;
  // Kept in a variable because it is needed twice: for the first paragraph and for any paragraph
  // that shape_runs_to opens further down. Both then share the alignment and the direction, which
  // are judged from the whole text and not line by line.
  const std::string ppr = "<a:pPr" + shape_para_attrs(text, shape_align_value(align)) + "/>";
  out += "\n<a:p>";
  out += ppr;
  shape_runs_to(out, text, style, paragraph_is_rtl(text), ppr);
  out += "</a:p>\n</p:txBody>\n</p:sp>";
  return out;
}

std::string text_box(uint32_t id, std::string_view name, const Rect& rect, std::string_view text, uint32_t size,
                     bool bold, const Color& color) {
  return text_box_with_font(id, name, rect, text, size, bold, color, "Arial", "PingFang SC", TextAlign::Left);
}

std::string bullets_box_with_font(uint32_t id, std::string_view name, const Rect& rect,
                                  const std::vector<std::string>& bullets, uint32_t size, const Color& color,
                                  std::string_view latin, std::string_view ea) {
  const RunStyle style{size, false, color, latin, ea};
  std::size_t text_bytes = 0;
  // Counted only to size the buffer; a wrong estimate would cost reallocations, not change the
  // output.
  for (const auto& bullet : bullets) text_bytes += bullet.size();
  std::string out;
  out.reserve(640 + bullets.size() * 512 + text_bytes * 2);
  fmt::format_to(std::back_inserter(out),
                 "<p:sp>\n"
                 "<p:nvSpPr><p:cNvPr id=\"{}\" name=\"{}\"/><p:cNvSpPr txBox=\"1\"/><p:nvPr/></p:nvSpPr>\n"
                 "<p:spPr>",
                 id, name);
  shape_xfrm_to(out, rect);
  out += "<a:prstGeom prst=\"rect\"><a:avLst/></a:prstGeom><a:noFill/></p:spPr>\n<p:txBody>";
  out += kShapeBodyPr;
  for (const auto& bullet : bullets) {
    // Judged once per bullet, so Arabic and English bullets in one box can run in different
    // directions. No alignment is asked for, and the paragraph opened for a later line reuses the
    // same attributes.
    const std::string attrs = shape_para_attrs(bullet, "");
    // The margin puts the text 228600 EMU, a quarter inch, from the edge, and the negative indent
    // pulls the first line back to 0, where the bullet character stands. Lines after a break start
    // at the margin. A continued paragraph reaches the same place with margin 228600 and indent 0.
    out += R"(<a:p><a:pPr marL="228600" indent="-228600")";
    out += attrs;
    out += R"(><a:buFont typeface="Arial" panose="020B0604020202020204" pitchFamily="34" charset="0"/><a:buChar char="•"/></a:pPr>)";
    // A bullet's later lines stand at its text's indent, without a bullet of their own.
    shape_runs_to(out, bullet, style, paragraph_is_rtl(bullet), R"(<a:pPr marL="228600" indent="0")" + attrs + "><a:buNone/></a:pPr>");
    out += "</a:p>";
  }
  out += "</p:txBody>\n</p:sp>";
  return out;
}

std::string placeholder_body(uint32_t id, std::string_view name, std::optional<std::string_view> ph_type,
                             std::optional<uint32_t> ph_idx, std::string_view lead,
                             const std::vector<std::string>& bullets, std::string_view latin, std::string_view ea) {
  // Escaped once here because the same two names go into every run of the lead and the bullets.
  const std::string l = oxv::xml::escape_markup(latin);
  const std::string e = oxv::xml::escape_markup(ea);
  std::string paragraphs;
  // A placeholder's runs take their size and colour from the layout; only language and faces are theirs.
  const auto runs = [&](std::string_view text, std::string_view extra) {
    // `extra` is raw attribute text with its own leading space, such as the bold flag of the lead;
    // it is empty for bullets.
    std::string out;
    for (const ScriptRun& run : script_runs(text, text_language(text)))
      out += fmt::format(R"(<a:r><a:rPr {} altLang="en-US" dirty="0" spc="0"{}>{}</a:rPr><a:t>{}</a:t></a:r>)",
                         shape_lang_attr(run.language), extra, run_faces_xml(run, l, e),
                         oxv::xml::escape_markup(run.text));
    return out;
  };
  // Trimming only decides whether there is a lead at all; the text itself is written with its
  // blanks. The lead has its bullet switched off, since a body layout would usually give it one.
  if (!oxv::text::trim(lead).empty())
    paragraphs += fmt::format(R"(<a:p><a:pPr{}><a:buNone/></a:pPr>{}</a:p>)", shape_para_attrs(lead, ""),
                              runs(lead, R"( b="1")"));
  for (const auto& bullet : bullets) {
    // Blank entries are dropped, so they do not show up as bullets without text.
    if (oxv::text::trim(bullet).empty()) continue;
    paragraphs += fmt::format(R"(<a:p><a:pPr lvl="0"{}/>{}</a:p>)", shape_para_attrs(bullet, ""), runs(bullet, ""));
  }
  // With a blank lead and no usable bullets, one empty paragraph is still written, because a text
  // body without any is invalid.
  if (paragraphs.empty()) paragraphs = "<a:p/>";
  // The empty spPr leaves position, size and look to the placeholder of the layout.
  return "<p:sp>\n" + shape_placeholder_nv(id, name, ph_type, ph_idx) + "\n<p:spPr/>\n<p:txBody><a:bodyPr/>" +
         paragraphs + "</p:txBody>\n</p:sp>";
}

std::string placeholder_text(uint32_t id, std::string_view name, std::optional<std::string_view> ph_type,
                             std::optional<uint32_t> ph_idx, std::string_view text,
                             std::optional<uint32_t> font_scale, std::string_view latin, std::string_view ea) {
  const std::string l = oxv::xml::escape_markup(latin), e = oxv::xml::escape_markup(ea);
  std::string runs;
  for (const ScriptRun& run : script_runs(text, text_language(text)))
    runs += fmt::format(R"(<a:r><a:rPr {} altLang="en-US" dirty="0" spc="0">{}</a:rPr><a:t>{}</a:t></a:r>)",
                        shape_lang_attr(run.language), run_faces_xml(run, l, e), oxv::xml::escape_markup(run.text));
  // fontScale counts in thousandths of a percent: 90000 shows the text at 90 percent of its size.
  // Without a scale the element still marks the text as shrinking to fit, and leaves the amount to
  // the application.
  const std::string autofit =
      font_scale ? fmt::format(R"(<a:normAutofit fontScale="{}"/>)", *font_scale) : std::string("<a:normAutofit/>");
  return fmt::format(
      "<p:sp>\n{}\n<p:spPr/>\n<p:txBody>\n<a:bodyPr>{}</a:bodyPr>\n<a:lstStyle/>\n<a:p>{}{}</a:p>\n</p:txBody>\n</p:sp>",
      shape_placeholder_nv(id, name, ph_type, ph_idx), autofit,
      // A title keeps the alignment its layout gives it (often centred); only its direction is its own.
      paragraph_is_rtl(text) ? R"(<a:pPr rtl="1"/>)" : "", runs);
}

std::string table_with_row_heights(uint32_t id, int64_t x, int64_t y, const std::vector<int64_t>& col_widths,
                                   const std::vector<int64_t>& row_heights,
                                   const std::vector<std::vector<std::string>>& rows, const TableStyle& style) {
  // The frame's extent is the sum of the column widths and row heights, so that frame and grid
  // agree. The sums cover the vectors as given, so `row_heights` should have one entry per row:
  // further entries would make the frame taller than its rows.
  int64_t total_w = 0;
  for (int64_t w : col_widths) total_w += w;
  int64_t total_h = 0;
  for (int64_t h : row_heights) total_h += h;
  std::size_t text_bytes = 0;
  for (const auto& row : rows)
    for (const auto& cell : row) text_bytes += cell.size();

  // A right-to-left table keeps its grid and cells in logical order (column 1 first, which the reader
  // draws at the right) and writes every cell paragraph in the table's direction.
  const bool rtl = table_is_rtl(rows);
  std::string out;
  out.reserve(1024 + col_widths.size() * 32 + rows.size() * col_widths.size() * 640 + text_bytes * 2);
  auto to = std::back_inserter(out);
  fmt::format_to(to,
                 "<p:graphicFrame>\n"
                 "<p:nvGraphicFramePr><p:cNvPr id=\"{}\" name=\"OXVANTIS_TABLE\"/><p:cNvGraphicFramePr/><p:nvPr/></p:nvGraphicFramePr>\n"
                 "<p:xfrm><a:off x=\"{}\" y=\"{}\"/><a:ext cx=\"{}\" cy=\"{}\"/></p:xfrm>\n"
                 "<a:graphic><a:graphicData uri=\"http://schemas.openxmlformats.org/drawingml/2006/table\">\n"
                 "<a:tbl><a:tblPr firstRow=\"1\" bandRow=\"1\"{}/><a:tblGrid>",
                 id, x, y, total_w, total_h, shape_rtl_attr(rtl));
  for (int64_t w : col_widths) fmt::format_to(to, R"(<a:gridCol w="{}"/>)", w);
  out += "</a:tblGrid>";

  // Stands in for a missing cell. Being an object of the same const type as the stored cells, it
  // lets `cell` below bind to either without copying a string.
  static const std::string kNoCell;
  // A cell's digits and signs stand in the table: a number-only cell takes the table's language.
  const RunLanguage table_language = table_language_of(rows);
  for (size_t r = 0; r < rows.size(); ++r) {
    // The first row is always written as the header, matching the firstRow flag above, so a table
    // of one row is all header.
    const bool header = r == 0;
    const Color& fill = header ? style.header_fill : style.body_fill;
    const Color& text = header ? style.header_text : style.body_text;
    const RunStyle run_style{style.size, header && style.header_bold, text, style.latin, style.ea};
    // A row without a given height gets 0 and takes its height from its text, since the value is a
    // minimum.
    fmt::format_to(to, R"(<a:tr h="{}">)", r < row_heights.size() ? row_heights[r] : 0);
    // The column widths, not the row, decide how many cells are written, because each row must
    // match the grid. With three widths, a row of two cells gets an empty third, and a row of five
    // keeps its first three.
    for (size_t c = 0; c < col_widths.size(); ++c) {
      const std::string& cell = c < rows[r].size() ? rows[r][c] : kNoCell;
      // In a right-to-left table even a cell of Latin text gets the table's direction; in any
      // other table each cell is judged by its own text.
      const std::string ppr =
          "<a:pPr" +
          (rtl ? fmt::format(R"( algn="{}"{})", paragraph_align("l", true), shape_rtl_attr(true)) : shape_para_attrs(cell, "l")) +
          "/>";
      out += R"(<a:tc><a:txBody><a:bodyPr wrap="square" anchor="ctr"/><a:lstStyle/><a:p>)";
      out += ppr;
      // The direction passed here must be the one written into `ppr`, since it decides where a
      // line opens a new paragraph with those same properties.
      shape_runs_to(out, cell, run_style, text_language(cell, table_language), rtl || paragraph_is_rtl(cell), ppr);
      // The cell margins are 7 pt at the sides and 4.5 pt above and below. Each cell carries its
      // own fill, and all body rows share one colour although the bandRow flag is set.
      out += R"(</a:p></a:txBody><a:tcPr marL="88900" marR="88900" marT="57150" marB="57150"><a:solidFill><a:srgbClr val=")";
      out += fill.as_hex();
      out += R"("/></a:solidFill></a:tcPr></a:tc>)";
    }
    out += "</a:tr>";
  }
  out += "</a:tbl>\n"
         "</a:graphicData></a:graphic>\n"
         "</p:graphicFrame>";
  return out;
}

// Returns two sibling shapes, hence two ids. The text box ends where the rule ends: with x =
// 457200 and width = 11277600 it starts at 10271760 and both reach 11734800. Its text is still
// left-aligned inside the box. The vertical positions are fixed and the text ends at 6652260, so
// the slide has to be at least that tall, and `width` should not be below 1463040, or the box
// starts left of `x`.
std::string footer(uint32_t rule_id, uint32_t text_id, int64_t x, int64_t width, uint32_t page, uint32_t page_count,
                   const Color& color) {
  return decor_rect(rule_id, Rect{x, 6343650, width, 10287}, color) +
         text_box(text_id, kDecorName, Rect{x + width - 1463040, 6377940, 1463040, 274320},
                  fmt::format("{} / {}", page, page_count), 1000, false, color);
}

}  // namespace pptx_gen
