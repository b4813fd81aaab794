// The shape-tree walk: shapes, pictures, groups (flattened through their transform) and graphic frames
// holding tables, charts or diagrams, into the flat back-to-front element list of a page.
#include "pptd/convert/convert.h"

namespace pptd::convert {
namespace {

// Counted per call of convert_shape_tree, with the slide's dropped charts added in. Exactly 500
// still passes.
constexpr std::size_t kMaxSlideElements = 500;

// Appends at most one element to out. Missing geometry, a missing blipFill or an image without a
// "src" leaves out untouched and still returns success, so one unusable picture does not end the
// walk; an error status comes only from convert_image.
oxv::Status tree_picture(ConversionContext& context, const XmlNode& pic, const Relationships& relationships,
                         const GroupTransform& group, std::string_view suffix, std::vector<oxv::Json>& out) {
  const std::string id = element_id(context, pic, suffix);
  const auto own = element_bounds(pic);
  if (!own) {
    record_loss(context, "missing_geometry", id, "dropped", "Image geometry is missing");
    return {};
  }
  // The bounds read from the picture are in its parent's child space; group carries them to page
  // coordinates, nested groups already folded in.
  const Bounds b = group.apply(*own);
  const XmlNode* blip_fill = pic.child("blipFill");
  if (blip_fill == nullptr) {
    record_loss(context, "missing_image_fill", id, "dropped", "Image has no blipFill");
    return {};
  }
  OXV_TRY(const oxv::Json image, convert_image(context, *blip_fill, relationships, id));
  // No loss is recorded here, unlike the two early returns above.
  if (!image.contains("src")) return {};
  oxv::Json element = oxv::Json::object();
  element["elementId"] = id;
  element["elementType"] = "image";
  element["bounds"] = bounds_json(b);
  // The image's keys are merged into the element after the id, type and bounds, so a key with one
  // of those names would replace the value set above.
  for (auto it = image.begin(); it != image.end(); ++it) element[it.key()] = it.value();
  if (const XmlNode* sp_pr = pic.child("spPr")) {
    if (const XmlNode* geometry = sp_pr->child("prstGeom")) {
      // A plain "rect" is the uncropped picture, so cropShape is written only for other presets;
      // "ellipse", for instance, gives {"shapeName": "ellipse"}.
      if (auto prst = geometry->attr("prst"); prst && *prst != "rect") {
        element["cropShape"] = oxv::Json::object({{"shapeName", *prst}});
      }
    }
    // Only the crop outline is lost: the picture itself is still emitted with its full bounds.
    if (sp_pr->child("custGeom")) {
      record_loss(context, "image_custom_crop", id, "omitted", "Custom image crop geometry is unsupported");
    }
    if (auto border = convert_border(context, *sp_pr, id)) element["border"] = std::move(*border);
  }
  apply_rotation_flip(pic, element);
  out.push_back(std::move(element));
  return {};
}

// The transform of a group's children: the group's "off" + (p - "chOff") scaled by "ext" / "chExt",
// composed with the transform around the group.
GroupTransform tree_group_transform(const XmlNode& group_node, const GroupTransform& outer) {
  const XmlNode* props = group_node.child("grpSpPr");
  const XmlNode* xfrm = props ? props->child("xfrm") : nullptr;
  const XmlNode* off = xfrm ? xfrm->child("off") : nullptr;
  // Without an "off" the group adds nothing of its own, so its children are placed as if they sat
  // directly in the surrounding group; any "ext" or "chOff" is then ignored too.
  if (off == nullptr) return outer;
  const double off_x = emu_to_points(off->number_attr("x").value_or(0));
  const double off_y = emu_to_points(off->number_attr("y").value_or(0));
  double ch_x = 0, ch_y = 0, scale_x = 1, scale_y = 1;
  if (const XmlNode* ch_off = xfrm->child("chOff")) {
    ch_x = emu_to_points(ch_off->number_attr("x").value_or(0));
    ch_y = emu_to_points(ch_off->number_attr("y").value_or(0));
  }
  const XmlNode* ext = xfrm->child("ext");
  const XmlNode* ch_ext = xfrm->child("chExt");
  if (ext != nullptr && ch_ext != nullptr) {
    const auto cx = ext->number_attr("cx"), cy = ext->number_attr("cy");
    const auto ccx = ch_ext->number_attr("cx"), ccy = ch_ext->number_attr("cy");
    // A ratio of two lengths in the same unit, so no conversion to points is needed. Each axis is
    // scaled separately and stays at 1 when a size is missing or the child extent is zero, which
    // avoids a division by zero.
    if (cx && ccx && *ccx != 0) scale_x = *cx / *ccx;
    if (cy && ccy && *ccy != 0) scale_y = *cy / *ccy;
  }
  GroupTransform inner;
  // The child offset is folded into the origin, so that a point maps as origin + p * scale. With
  // off 100, chOff 50, scale 2 and an outer origin 10 and scale 0.5, the inner origin is 10 + (100
  // - 50 * 2) * 0.5 = 10 and the inner scale is 1; a child at 50 lands on 60, the same as 10 + 100
  // * 0.5.
  inner.origin_x = outer.origin_x + (off_x - ch_x * scale_x) * outer.scale_x;
  inner.origin_y = outer.origin_y + (off_y - ch_y * scale_y) * outer.scale_y;
  inner.scale_x = outer.scale_x * scale_x;
  inner.scale_y = outer.scale_y * scale_y;
  return inner;
}

}  // namespace

// Visits the children in document order and appends what each yields, which keeps the
// back-to-front stacking. Content that cannot be represented is recorded as a loss and skipped,
// whereas an interruption, a failing converter, a chart without its relationship or too many
// elements fails the whole call and discards the list.
oxv::Result<std::vector<oxv::Json>> convert_shape_tree(ConversionContext& context, const XmlNode& tree,
                                                       const Relationships& relationships, const XmlNode* layout,
                                                       const XmlNode* master, const GroupTransform& group,
                                                       std::string_view suffix, bool skip_placeholders) {
  std::vector<oxv::Json> out;
  for (const XmlNode& child : tree.children) {
    OXV_TRY_VOID(check_interrupted(context));
    // The flag is handed on to nested groups as well, so placeholders inside a group are skipped
    // too.
    if (skip_placeholders && placeholder_key(child)) continue;
    // These describe the group or tree itself and draw nothing; without this skip they would be
    // reported below as unsupported objects.
    if (child.name == "nvGrpSpPr" || child.name == "grpSpPr" || child.name == "extLst") continue;
    if (child.name == "sp" || child.name == "cxnSp") {
      OXV_TRY(auto elements, convert_shape(context, child, relationships, layout, master, group, suffix));
      for (auto& e : elements) out.push_back(std::move(e));
    } else if (child.name == "pic") {
      OXV_TRY_VOID(tree_picture(context, child, relationships, group, suffix, out));
    } else if (child.name == "grpSp") {
      const std::string id = element_id(context, child, suffix);
      const GroupTransform inner = tree_group_transform(child, group);
      record_loss(context, "group_flattened", id, "flattened",
                  "Group identity removed; children translated by parent offset, matching bounded Zive import");
      const XmlNode* props = child.child("grpSpPr");
      if (const XmlNode* xfrm = props ? props->child("xfrm") : nullptr) {
        if (xfrm->attr("rot") || xfrm->bool_attr("flipH") || xfrm->bool_attr("flipV")) {
          record_loss(context, "group_transform", id, "approximated",
                      "Group scaling/child-origin/rotation/flip omitted; translation retained");
        }
      }
      // Recursion with the composed transform returns elements already in page coordinates, so
      // they are appended as they are, at the group's own place in the stacking order.
      OXV_TRY(auto elements,
              convert_shape_tree(context, child, relationships, layout, master, inner, suffix, skip_placeholders));
      for (auto& e : elements) out.push_back(std::move(e));
    } else if (child.name == "graphicFrame") {
      const std::string id = element_id(context, child, suffix);
      const auto own = element_bounds(child);
      if (!own) {
        record_loss(context, "missing_geometry", id, "dropped", "Graphic frame geometry is missing");
      } else {
        const Bounds b = group.apply(*own);
        if (const XmlNode* table = child.find("tbl")) {
          OXV_TRY(oxv::Json element, convert_table(context, child, *table, relationships, b, id));
          out.push_back(std::move(element));
        } else if (const XmlNode* chart = child.find("chart")) {
          const auto rel_id = chart->relationship_id();
          // A chart with no relationship id is treated like one whose id is unknown: both end at
          // the failure below.
          const auto rel = rel_id ? relationships.find(*rel_id) : relationships.end();
          if (rel == relationships.end()) return oxv::fail("Chart relationship is missing");
          if (rel->second.external) {
            record_loss(context, "external_chart", id, "dropped", "External chart is not fetched");
            // A dropped chart still counts towards the element limit although it adds nothing to
            // out.
            ++context.slide_dropped_charts;
          } else {
            OXV_TRY(const auto root, chart_part(context, rel->second.target));
            OXV_TRY(auto element, convert_chart(context, *root, id, b));
            // An empty result is not an error: the chart is left out and counted as dropped, while
            // the walk goes on.
            if (element) {
              out.push_back(std::move(*element));
            } else {
              ++context.slide_dropped_charts;
            }
          }
        } else if (child.find("relIds")) {
          record_loss(context, "smartart", id, "dropped",
                      "SmartArt/diagram has no PPTD equivalent; page remains with its other elements");
        } else {
          record_loss(context, "unsupported_graphic_frame", id, "dropped", "Unsupported graphic frame content");
        }
      }
    } else {
      const std::string id = element_id(context, child, suffix);
      record_loss(context, "unsupported_slide_object", id, "dropped", child.name);
    }
    // Checked after each child, so a group's elements are measured once inside the recursion and
    // again here with their siblings. With one dropped chart, 499 elements pass and 500 fail.
    if (out.size() + context.slide_dropped_charts > kMaxSlideElements) {
      return oxv::fail("Converted slide exceeds 500 elements");
    }
  }
  return out;
}

}  // namespace pptd::convert
