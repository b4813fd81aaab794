// The ops that touch no text: the data of a native chart, the crop of the engine's picture, the slide order.
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "common/text.h"
#include "pptx_gen/chart/render.h"
#include "pptx_gen/chart/spec.h"
#include "pptx_gen/chart/workbook.h"
#include "pptx_gen/edit/numbering.h"
#include "pptx_gen/edit/ops.h"
#include "pptx_gen/engine/chart_spec.h"
#include "pptx_gen/opc.h"

namespace pptx_gen::edit {
namespace {

using Unexpected = std::unexpected<EditError>;

// Wraps the error in std::unexpected, so each check below can return it straight from a function
// whose result is EditResult.
Unexpected op_fail(std::string code, std::string message, std::optional<oxv::Json> details = std::nullopt) {
  return Unexpected(edit_error(std::move(code), std::move(message), std::move(details)));
}

// The id check shared by the chart and visual ops; nothing when the id may be used.
std::optional<EditError> check_object_id(const std::string& object_id, std::string_view role, uint64_t index,
                                         bool object_binding) {
  const oxv::Json id_details{{"object_id", object_id}};
  const std::size_t colon = object_id.find(':');
  // The id splits at its first colon: "slide-3:chart" gives slide id "slide-3" and role "chart". A
  // second colon ends up in the role and fails the exact comparison below.
  if (colon == std::string::npos)
    return edit_error("invalid_object_id", fmt::format("object_id must use `{{stable-slide-id}}:{}`", role), id_details);
  const std::string slide_id = object_id.substr(0, colon);
  if (std::string_view(object_id).substr(colon + 1) != role)
    return edit_error("object_role_mismatch", fmt::format("object `{}` is not a {} object", object_id, role),
                      oxv::Json{{"object_id", object_id}, {"expected_role", role}});
  if (!is_stable_slide_id(slide_id)) return edit_error("invalid_object_id", "object_id slide identity is invalid", id_details);
  // index + 1 is computed further down, and for the largest 64-bit value it would wrap to 0. The
  // value is refused with or without object binding.
  if (index == UINT64_MAX)
    return edit_error("invalid_slide_index", "slide index cannot be represented as a 1-based page number");
  // Without object binding the id itself must name the page: "slide-3:chart" goes with index 2 and
  // no other. With binding the number in the id is not compared with the index. The substr(6)
  // drops "slide-", which the stable id check has already required.
  if (!object_binding) {
    const std::string_view digits = std::string_view(slide_id).substr(6);
    uint64_t number = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    // The whole rest must be a number: "slide-3a" stops at the "a", leaves end short of the last
    // character and is refused. A number too large for 64 bits is refused through ec.
    if (ec != std::errc() || end != digits.data() + digits.size() || number != index + 1)
      return edit_error("object_slide_mismatch",
                        fmt::format("object `{}` is not bound to index {} (legacy expected slide {})", object_id, index,
                                    index + 1),
                        oxv::Json{{"index", index},
                                  {"expected_object_id_prefix", fmt::format("slide-{}:", index + 1)},
                                  {"object_id", object_id}});
  }
  return std::nullopt;
}

// The first `tag` in `text` from `from` that is followed by white space, "/" or ">".
std::size_t find_tag(std::string_view text, std::string_view tag, std::size_t from = 0) {
  // The character after the tag name decides, so a search for "<a:blip" passes over "<a:blipFill"
  // and goes on to the real blip.
  for (std::size_t at = text.find(tag, from); at != std::string_view::npos; at = text.find(tag, at + 1)) {
    const std::size_t after = at + tag.size();
    // A match that ends exactly at the end of the text has no following character to test, and no
    // later match could fit, so the search stops here.
    if (after >= text.size()) return std::string_view::npos;
    const char c = text[after];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '/' || c == '>') return at;
  }
  return std::string_view::npos;
}

}  // namespace

// Follows the relationships from slide to chart part to embedded workbook, then renders both parts
// from the same spec. Each lookup has its own error code, and the two writes come after the last
// check, so a returned error leaves the document as it was.
EditResult set_chart_data(PptxDocument& doc, const oxv::Json& op, bool object_binding) {
  auto index = op_index(op);
  if (!index) return op_fail("invalid_slide_index", std::string(kIndexMessage));
  if (!op.contains("object_id") || !op["object_id"].is_string())
    return op_fail("invalid_object_id", "set_chart_data requires string `object_id`");
  if (auto error = check_object_id(op["object_id"].get<std::string>(), "chart", *index, object_binding))
    return Unexpected(std::move(*error));
  if (!op.contains("chart") || !op["chart"].is_object())
    return op_fail("invalid_chart_data", "set_chart_data requires object `chart`");
  auto spec = engine::parse_chart_spec(op["chart"]);
  if (!spec) return op_fail("invalid_chart_data", "chart must contain at least one non-empty numeric series and categories");
  // Refused before any part is read: this op only swaps the XML and workbook of a native chart,
  // and a chart drawn from shapes is changed by rebuilding its slide.
  if (spec->chart_type.is_shape_drawn())
    return op_fail("shape_chart_requires_rebuild", "形状图表不能用 set_chart_data 替换 Office 图表；请在支持的页面使用 rebuild_slide");
  // A value here is the text of what is wrong with the spec; an empty optional lets it pass.
  if (auto invalid = chart::validate_exact_spec(*spec)) return op_fail("invalid_chart_data", *invalid);

  auto slide = doc.slide_part_name(*index);
  if (!slide) return op_fail("slide_not_found", fmt::format("slide {} not found", *index));
  auto slide_rels = doc.part_text(rels_part_for(*slide));
  if (!slide_rels)
    return op_fail("chart_relationships_missing", "slide relationships are missing", oxv::Json{{"slide_part", *slide}});
  // The chart is chosen by relationship order, not by the id: with several chart relationships on
  // the slide, the first internal one is edited.
  auto chart_rel = first_internal(*slide_rels, "chart");
  if (!chart_rel)
    return op_fail("chart_not_found",
                fmt::format("slide {} has no native chart; shape charts require a supported rebuild_slide operation",
                            *index + 1),
                oxv::Json{{"index", *index}});
  // A target is relative to the part that owns the relationship, so "../charts/chart1.xml" of a
  // slide under ppt/slides leads to ppt/charts. The workbook target below is resolved against the
  // chart part for the same reason.
  auto chart_part = resolve_target(*slide, chart_rel->target);
  if (!chart_part)
    return op_fail("chart_relationship_invalid", "chart relationship target is invalid", oxv::Json{{"target", chart_rel->target}});
  auto chart_rels = doc.part_text(rels_part_for(*chart_part));
  if (!chart_rels)
    return op_fail("chart_relationships_missing", "chart relationships are missing", oxv::Json{{"chart_part", *chart_part}});
  // An embedded workbook hangs on the chart through a relationship of kind "package". A chart
  // whose data is only linked externally has no internal one and stops here.
  auto workbook_rel = first_internal(*chart_rels, "package");
  if (!workbook_rel)
    return op_fail("chart_workbook_missing", "native chart has no embedded workbook", oxv::Json{{"chart_part", *chart_part}});
  auto workbook = resolve_target(*chart_part, workbook_rel->target);
  if (!workbook)
    return op_fail("chart_workbook_invalid", "chart workbook relationship target is invalid",
                oxv::Json{{"target", workbook_rel->target}});
  // The extension is compared in lower case, so "Book.XLSX" passes. The part must already exist,
  // because the op overwrites a workbook and never adds one.
  if (!oxv::text::ascii_lower(*workbook).ends_with(".xlsx") || !doc.parts.contains(*workbook))
    return op_fail("chart_workbook_invalid", "native chart workbook is unavailable", oxv::Json{{"workbook_part", *workbook}});
  auto present = doc.part_text(*chart_part);
  if (!present) return op_fail("chart_part_missing", "native chart XML is missing");

  // The writer names its workbook relationship rId1; this chart's may carry another id.
  const std::string rendered = chart::render_chart(*spec);
  const std::string from = R"(r:id="rId1")";
  const std::string to = fmt::format(R"(r:id="{}")", workbook_rel->id);
  std::string xml;
  std::size_t copied = 0;
  // Copies the rendered XML piece by piece, exchanging each reference: with a workbook
  // relationship rId3, r:id="rId1" becomes r:id="rId3". The search resumes after the match in the
  // source text, so inserted ids are not scanned again.
  for (std::size_t at = rendered.find(from); at != std::string::npos; at = rendered.find(from, at + from.size())) {
    xml.append(rendered, copied, at - copied);
    xml += to;
    copied = at + from.size();
  }
  xml.append(rendered, copied);
  // Identical chart XML counts as success and ends the op early: neither the chart nor its
  // workbook is written.
  if (xml == *present) return EditEffect::ChartDataSet;

  auto book = chart::render_workbook(*spec);
  if (!book) return op_fail("chart_workbook_render_failed", book.error());
  auto again = doc.part_text(rels_part_for(*chart_part));
  if (!again) return op_fail("chart_relationships_missing", "chart relationships are missing");
  std::optional<std::string> book_part;
  for (const Rel& rel : parse_rels(*again))
    if (rel.id == workbook_rel->id) {
      book_part = resolve_target(*chart_part, rel.target);
      break;
    }
  if (!book_part) return op_fail("chart_workbook_invalid", "chart workbook target is invalid");
  // Chart and workbook are replaced together, only once both are rendered and the target is known.
  // Writing the chart earlier would let a failed workbook render leave new XML beside old data.
  doc.replace_part(*chart_part, std::move(xml));
  doc.replace_part(*book_part, std::move(*book));
  return EditEffect::ChartDataSet;
}

// Edits the slide XML as text: finds the named picture, its blipFill and the place of the source
// rectangle, then splices in a new one. The rest of the slide keeps its exact text, and nothing is
// stored until the full result has been built.
EditResult set_visual_crop(PptxDocument& doc, const oxv::Json& op, bool object_binding) {
  auto index = op_index(op);
  if (!index) return op_fail("invalid_slide_index", std::string(kIndexMessage));
  if (!op.contains("object_id") || !op["object_id"].is_string())
    return op_fail("invalid_object_id", "set_visual_crop requires string `object_id`");
  if (auto error = check_object_id(op["object_id"].get<std::string>(), "visual", *index, object_binding))
    return Unexpected(std::move(*error));
  if (!op.contains("crop") || !op["crop"].is_object())
    return op_fail("invalid_visual_crop", "set_visual_crop requires object `crop`");
  auto xml_view = doc.slide_xml(*index);
  if (!xml_view) return op_fail("slide_not_found", fmt::format("slide {} not found", *index));
  // A copy of its own, since picture and element below are views into it and must stay valid until
  // the new slide text is put together.
  const std::string xml(*xml_view);

  const oxv::Json& crop = op["crop"];
  // The order left, top, right, bottom is relied on twice: opposite sides are entries 0 and 2, and
  // 1 and 3, and the rectangle is written as l, t, r, b from the same positions.
  uint64_t sides[4] = {};
  const char* names[4] = {"left", "top", "right", "bottom"};
  for (int i = 0; i < 4; ++i) {
    if (!crop.contains(names[i]) || !crop[names[i]].is_number())
      return op_fail("invalid_visual_crop", fmt::format("crop requires numeric `{}` in the range 0..1", names[i]),
                  oxv::Json{{"field", names[i]}});
    const double value = crop[names[i]].get<double>();
    // NaN is false in both range comparisons, so it needs the separate isfinite test.
    if (!std::isfinite(value) || value < 0.0 || value > 1.0)
      return op_fail("invalid_visual_crop", fmt::format("crop `{}` must be in the range 0..1", names[i]),
                  oxv::Json{{"field", names[i]}, {"value", crop[names[i]]}});
    // srcRect counts in thousandths of a percent: 0.25 becomes 25000 and 1.0 becomes 100000.
    // Rounding keeps a product just under a whole number from losing a unit.
    sides[i] = static_cast<uint64_t>(std::round(value * 100000.0));
  }
  // Checked on the rounded integers that get written. Left 0.6 with right 0.4 gives 100000 and is
  // refused, as no picture would be left; 0.6 with 0.39 gives 99000 and passes.
  if (sides[0] + sides[2] >= 100000 || sides[1] + sides[3] >= 100000)
    return op_fail("invalid_visual_crop", "图片左右或上下裁切合计必须小于 100%");

  // The name attribute sits inside the picture, so its start is searched backwards from the name
  // and its end forwards. The first shape with this name is used.
  const std::size_t named = xml.find(R"(name="OXVANTIS_VISUAL")");
  const std::size_t pic = named == std::string::npos ? std::string::npos : xml.rfind("<p:pic", named);
  const std::size_t pic_end = named == std::string::npos ? std::string::npos : xml.find("</p:pic>", named);
  if (named == std::string::npos || pic == std::string::npos || pic_end == std::string::npos)
    return op_fail("visual_not_found", "当前页面没有可裁切的原生图片对象");
  const std::string_view picture = std::string_view(xml).substr(pic, pic_end - pic);
  const std::size_t fill = picture.find("<p:blipFill");
  if (fill == std::string_view::npos) return op_fail("visual_not_found", "图片对象缺少 blipFill");
  const std::size_t fill_end = picture.find("</p:blipFill>", fill);
  if (fill_end == std::string_view::npos) return op_fail("visual_not_found", "图片对象的 blipFill 未闭合");
  // Runs from "<p:blipFill" up to, but not including, its end tag. The splice below therefore
  // leaves that end tag in place.
  const std::string_view element = picture.substr(fill, fill_end - fill);
  const std::string rect =
      fmt::format(R"(<a:srcRect l="{}" t="{}" r="{}" b="{}"/>)", sides[0], sides[1], sides[2], sides[3]);
  std::string new_fill;
  // An existing rectangle is replaced from its "<" to its ">", so repeated crops do not pile up
  // and the new values do not build on the old ones.
  if (const std::size_t src = find_tag(element, "<a:srcRect"); src != std::string_view::npos) {
    const std::size_t gt = element.find('>', src);
    if (gt == std::string_view::npos) return op_fail("visual_not_found", "图片对象缺少 blip");
    new_fill = std::string(element.substr(0, src)) + rect + std::string(element.substr(gt + 1));
  } else if (const std::size_t blip = find_tag(element, "<a:blip"); blip != std::string_view::npos) {
    const std::size_t gt = element.find('>', blip);
    if (gt == std::string_view::npos) return op_fail("visual_not_found", "图片对象缺少 blip");
    // A blip with children (an extension list) takes the rectangle after its end tag, where the schema
    // wants it, not among its children.
    std::size_t place = gt + 1;
    // A slash before ">" marks a self-closed blip such as <a:blip r:embed="rId2"/>, and the
    // rectangle goes right after it.
    if (element[gt - 1] != '/') {
      const std::size_t close = element.find("</a:blip>", gt);
      if (close != std::string_view::npos) place = close + std::string_view("</a:blip>").size();
    }
    new_fill = std::string(element.substr(0, place)) + rect + std::string(element.substr(place));
  } else {
    return op_fail("visual_not_found", "图片对象缺少 blip");
  }
  // fill counts from the start of the picture, not of the slide. With the picture at 900 and the
  // fill at 120, the splice starts at 1020.
  const std::size_t fill_at = pic + fill;
  std::string out = xml.substr(0, fill_at) + new_fill + xml.substr(fill_at + element.size());
  if (auto status = doc.replace_slide_xml(*index, std::move(out)); !status) return op_fail("edit_failed", status.error());
  return EditEffect::VisualCropSet;
}

// Checks the shape of the op, then both indexes, before the document does the reordering. Both
// indexes are 0-based.
EditResult move_slide(PptxDocument& doc, const oxv::Json& op) {
  if (!op.is_object())
    return op_fail("invalid_move_slide", "move_slide requires an object with `from_index` and `to_index`");
  // Unknown fields are refused rather than ignored, so a misspelled "to_idx" is reported by its
  // own name. This runs before the check for missing fields.
  for (const auto& [key, value] : op.items()) {
    if (key == "op" || key == "from_index" || key == "to_index") continue;
    return op_fail("invalid_move_slide", fmt::format("move_slide does not accept `{}`", key),
                oxv::Json{{"field", key}, {"allowed_fields", {"op", "from_index", "to_index"}}});
  }
  uint64_t indexes[2] = {};
  const char* names[2] = {"from_index", "to_index"};
  for (int i = 0; i < 2; ++i) {
    if (!op.contains(names[i]))
      return op_fail("invalid_move_slide", fmt::format("move_slide requires numeric `{}` (0-based)", names[i]),
                  oxv::Json{{"field", names[i]}, {"expected", "non-negative integer"}});
    auto n = oxv::json::as_u64(op[names[i]]);
    if (!n)
      return op_fail("invalid_move_slide", fmt::format("move_slide `{}` must be a non-negative integer (0-based)", names[i]),
                  oxv::Json{{"field", names[i]}, {"value", op[names[i]]}, {"expected", "non-negative integer"}});
    indexes[i] = *n;
  }
  const uint64_t count = doc.slides.size();
  const oxv::Json details{{"from_index", indexes[0]}, {"to_index", indexes[1]}, {"slide_count", count}};
  // Both ends must name an existing slide: with 5 slides, 4 is the last index accepted, also as
  // the destination.
  if (indexes[0] >= count || indexes[1] >= count)
    return op_fail("slide_index_out_of_range",
                fmt::format("move_slide indexes must be within 0..{} (got {} -> {})", count, indexes[0], indexes[1]),
                details);
  if (auto moved = doc.move_slide(indexes[0], indexes[1]); !moved) return op_fail("move_slide_failed", moved.error(), details);
  return EditEffect::SlideMoved;
}

}  // namespace pptx_gen::edit
