// Shapes and connectors to a shape element and a text element, geometry inherited from the layout and
// master placeholders, outlines, shadows, rotation and flip, and the text bindings of simple slide text
// boxes.
#include <charconv>
#include <cmath>
#include <numbers>

#include "pptd/convert/convert.h"

namespace pptd::convert {
namespace {

// Writes the shortest digits that read back as the same number, without an exponent, so 914400
// stays "914400". A number that needs more than 64 characters gives "0".
std::string shape_number(double v) {
  char buf[64];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (ec != std::errc()) return "0";
  return std::string(buf, end);
}

// Looks for a non-empty "t" in any child of a paragraph, so fields count as well as runs. Spaces
// count as text, while a body with only empty paragraphs does not.
bool shape_has_text(const XmlNode& shape) {
  const XmlNode* body = shape.child("txBody");
  if (body == nullptr) return false;
  for (const XmlNode& p : body->children) {
    if (p.name != "p") continue;
    for (const XmlNode& c : p.children) {
      if (const XmlNode* t = c.child("t"); t && !t->text.empty()) return true;
    }
  }
  return false;
}

// The path text of a custom geometry, with its view box; none when it cannot be represented.
std::optional<std::pair<std::string, std::array<double, 2>>> shape_custom_path(const XmlNode& geometry) {
  const XmlNode* list = geometry.child("pathLst");
  if (list == nullptr) return std::nullopt;
  std::optional<std::array<double, 2>> box;
  std::string path;
  for (const XmlNode& p : list->children) {
    if (p.name != "path") continue;
    const auto w = p.number_attr("w"), h = p.number_attr("h");
    // A path has to state both sizes as numbers, since they supply the view box.
    if (!w || !h) return std::nullopt;
    if (!box) {
      if (*w <= 0 || *h <= 0) return std::nullopt;
      box = std::array<double, 2>{*w, *h};
    } else if (*w != (*box)[0] || *h != (*box)[1]) {
      return std::nullopt;
    }
    for (const XmlNode& command : p.children) {
      const char* letter = command.name == "moveTo"       ? "M"
                           : command.name == "lnTo"       ? "L"
                           : command.name == "cubicBezTo" ? "C"
                           : command.name == "quadBezTo"  ? "Q"
                           : command.name == "close"      ? "Z"
                                                          : nullptr;
      // Any other command, such as arcTo, gives up the whole geometry, because leaving out one
      // segment would change the outline.
      if (letter == nullptr) return std::nullopt;
      path += letter;
      for (const XmlNode& pt : command.children) {
        if (pt.name != "pt") continue;
        const auto x = pt.number_attr("x"), y = pt.number_attr("y");
        // A coordinate may name a guide instead of holding a number. Guides are not evaluated
        // here, so such a path cannot be represented.
        if (!x || !y) return std::nullopt;
        path += shape_number(*x) + "," + shape_number(*y) + " ";
      }
      // The separators add up to double spaces, and only the ends are trimmed: a move to 0,0, a
      // line to 100,50 and a close give "M0,0  L100,50  Z".
      path += " ";
    }
  }
  if (!box) return std::nullopt;
  const auto first = path.find_first_not_of(" \t\n\r");
  if (first == std::string::npos) return std::make_pair(std::string(), *box);
  path = path.substr(first, path.find_last_not_of(" \t\n\r") - first + 1);
  return std::make_pair(path, *box);
}

// Geometry keys of a shape element; false when the geometry cannot be represented.
bool shape_geometry(ConversionContext& context, const XmlNode& shape, const XmlNode& sp_pr, bool connector,
                    oxv::Json& element, std::string_view id) {
  const XmlNode* custom = sp_pr.child("custGeom");
  const XmlNode* preset = sp_pr.child("prstGeom");
  if (custom == nullptr && preset == nullptr) return false;
  (void)shape;
  // A custom geometry takes precedence when both kinds are present. The element is touched only
  // after the path has converted, so a false return leaves it unchanged.
  if (custom != nullptr) {
    auto path = shape_custom_path(*custom);
    if (!path) return false;
    element["shapeName"] = "custom";
    element["viewBox"] = oxv::Json::array({path->second[0], path->second[1]});
    element["path"] = path->first;
    if (custom->find("gd") != nullptr) {
      record_loss(context, "custom_geometry_guides", id, "omitted",
                  "Custom geometry guide metadata is omitted; numeric path retained");
    }
  } else {
    const auto prst = preset->attr("prst");
    // Connectors and plain lines share one shape name, whatever preset the connector had. A preset
    // geometry without a name becomes a rectangle.
    element["shapeName"] = connector || prst == std::optional<std::string>("line") ? "straightConnector1"
                                                                                  : prst.value_or("rect");
  }
  if (const XmlNode* av = sp_pr.find("avLst")) {
    oxv::Json values = oxv::Json::array();
    std::size_t contributing = 0;
    for (const XmlNode& gd : av->children) {
      if (gd.name != "gd") continue;
      const auto fmla = gd.attr("fmla");
      if (!fmla || !fmla->starts_with("val ")) continue;
      const std::string_view rest = std::string_view(*fmla).substr(4);
      double v = 0;
      const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), v);
      if (ec != std::errc() || end != rest.data() + rest.size() || rest.empty() || !std::isfinite(v)) continue;
      values.push_back(v);
      ++contributing;
    }
    // Compares with all children of the list, so one unreadable entry is enough to record the
    // loss. The constants that could be read are kept all the same.
    if (contributing != av->children.size()) {
      record_loss(context, "shape_adjustment_formula", id, "omitted", "Only constant val geometry adjustments are supported");
    }
    if (!values.empty()) element["adjustments"] = std::move(values);
  }
  return true;
}

}  // namespace

// None means no outline: there is no line element, or it says noFill. A color that cannot be
// converted leaves the "color" key out but keeps the border.
std::optional<oxv::Json> convert_border(ConversionContext& context, const XmlNode& shape_properties,
                                        std::string_view element) {
  const XmlNode* ln = shape_properties.child("ln");
  if (ln == nullptr || ln->child("noFill")) return std::nullopt;
  oxv::Json border = oxv::Json::object();
  border["style"] = "solid";
  // The width is in EMU, so 19050 gives 1.5 points; a line without a width gets 1 point.
  border["width"] = ln->number_attr("w") ? *ln->number_attr("w") / 12700.0 : 1.0;
  if (const XmlNode* solid = ln->child("solidFill")) {
    if (auto color = convert_color(context.theme, *solid)) border["color"] = *color;
  }
  if (const XmlNode* dash = ln->child("prstDash")) {
    if (auto val = dash->attr("val")) {
      // Everything except solid and the two dot presets becomes "dash". The condition below is
      // narrower on purpose of reporting: "sysDot" maps to "dot" but is still recorded as an
      // approximation.
      border["style"] = *val == "solid" ? "solid" : (*val == "dot" || *val == "sysDot") ? "dot" : "dash";
      if (*val != "solid" && *val != "dot" && *val != "dash") {
        record_loss(context, "border_dash", element, "approximated", "OOXML dash preset mapped to basic dash/dot");
      }
    }
  }
  if (ln->child("headEnd") || ln->child("tailEnd")) {
    record_loss(context, "shape_arrowheads", element, "omitted", "Shape arrowheads are not retained");
  }
  return border;
}

// Reads only the node's own transform, not an inherited one. convert_shape calls it for both the
// shape and the text element, so the two turn and flip together.
void apply_rotation_flip(const XmlNode& node, oxv::Json& element) {
  const XmlNode* sp_pr = node.child("spPr");
  const XmlNode* xfrm = sp_pr ? sp_pr->child("xfrm") : nullptr;
  if (xfrm == nullptr) return;
  // Angles are stored in 60000ths of a degree, so 5400000 gives 90.
  if (auto rot = xfrm->number_attr("rot")) element["rotation"] = *rot / 60000.0;
  // The pair is written as soon as one of the attributes is present, and the missing one counts as
  // false.
  if (xfrm->attr("flipH") || xfrm->attr("flipV")) {
    element["flip"] = oxv::Json::array({xfrm->bool_attr("flipH"), xfrm->bool_attr("flipV")});
  }
}

// Returns up to two elements, the shape before its text. An empty result with a recorded loss is
// not a failure; failures come from converting the fill.
oxv::Result<std::vector<oxv::Json>> convert_shape(ConversionContext& context, const XmlNode& shape,
                                                  const Relationships& relationships, const XmlNode* layout,
                                                  const XmlNode* master, const GroupTransform& group,
                                                  std::string_view suffix) {
  std::vector<oxv::Json> out;
  const std::string id = element_id(context, shape, suffix);
  const XmlNode* layout_match = find_inherited_placeholder(context, shape, layout);
  const XmlNode* master_match = nullptr;
  // The master is searched with the layout's placeholder first, since the slide's placeholder is
  // tied to the layout and the layout's to the master. The shape itself is tried only when that
  // finds nothing.
  if (layout_match != nullptr) master_match = find_inherited_placeholder(context, *layout_match, master);
  if (master_match == nullptr) master_match = find_inherited_placeholder(context, shape, master);

  // The nearest source that has bounds supplies all of them; positions and sizes are not mixed
  // between levels.
  std::optional<Bounds> own = element_bounds(shape);
  if (!own && layout_match) own = element_bounds(*layout_match);
  if (!own && master_match) own = element_bounds(*master_match);
  if (!own) {
    record_loss(context, "missing_geometry", id, "dropped", "Element geometry cannot be resolved from slide/layout/master");
    return out;
  }
  // The group transform is applied after inheritance, so inherited bounds are mapped in the same
  // way as the shape's own.
  Bounds b = group.apply(*own);
  const bool connector = shape.name == "cxnSp";
  const XmlNode* sp_pr = shape.child("spPr");
  const XmlNode* prst = sp_pr ? sp_pr->child("prstGeom") : nullptr;
  const bool line = connector || (prst && prst->attr("prst") == std::optional<std::string>("line"));
  // True when exactly one extent is zero and neither is negative: a horizontal line of 100 by 0
  // becomes 100 by 0.001. A line of 0 by 0 is left as it is.
  if (line && b[2] >= 0 && b[3] >= 0 && (b[2] > 0 || b[3] > 0) && (b[2] == 0 || b[3] == 0)) {
    b[2] = std::max(b[2], 0.001);
    b[3] = std::max(b[3], 0.001);
    record_loss(context, "zero_extent_line", id, "approximated",
                "Office zero-extent line uses a 0.001-point view-only bounding box; original OOXML is retained without this change");
  }
  const bool has_text = shape_has_text(shape);
  const XmlNode* nv_sp = shape.find("cNvSpPr");
  const bool text_box = nv_sp && nv_sp->bool_attr("txBox");

  bool shape_made = false;
  if (sp_pr != nullptr) {
    const XmlNode* ln = sp_pr->child("ln");
    // A text box with text and no visible fill or outline needs only its text element. An empty
    // text box still becomes a shape, and so does any shape that is not a text box.
    const bool wanted = !(text_box && has_text) || sp_pr->child("solidFill") || sp_pr->child("gradFill") ||
                        sp_pr->child("blipFill") || (ln && !ln->child("noFill"));
    if (wanted) {
      oxv::Json element = oxv::Json::object();
      element["elementId"] = id;
      element["elementType"] = "shape";
      element["bounds"] = bounds_json(b);
      // On failure the half-built element is discarded, but the text part below still runs, so the
      // words of an unsupported shape are kept.
      if (!shape_geometry(context, shape, *sp_pr, connector, element, id)) {
        record_loss(context, "unsupported_shape_geometry", id, "dropped", "Shape has no supported preset or numeric custom geometry");
      } else {
        OXV_TRY(auto fill, convert_fill(context, *sp_pr, id, relationships));
        if (fill) element["fill"] = std::move(*fill);
        if (auto border = convert_border(context, *sp_pr, id)) element["border"] = std::move(*border);
        if (const XmlNode* effects = sp_pr->child("effectLst")) {
          for (const XmlNode& effect : effects->children) {
            if (effect.name == "outerShdw") {
              auto color = convert_color(context.theme, effect);
              if (!color) {
                record_loss(context, "shadow_color", id, "omitted", "Shadow color is unsupported");
                continue;
              }
              const double d = effect.number_attr("dist").value_or(0) / 12700.0;
              // Converts 60000ths of a degree to radians. With dist 38100 and dir 5400000, the
              // distance is 3 points at 90 degrees, and the offset is 0 and 3 apart from rounding.
              const double a = effect.number_attr("dir").value_or(0) / 60000.0 * 3.141592653589793 / 180.0;
              oxv::Json shadow = oxv::Json::object();
              shadow["blur"] = effect.number_attr("blurRad").value_or(0) / 12700.0;
              shadow["color"] = *color;
              shadow["offset"] = oxv::Json::array({std::cos(a) * d, std::sin(a) * d});
              // A second outer shadow would overwrite the first, as the element holds a single
              // one.
              element["shadow"] = std::move(shadow);
            } else {
              record_loss(context, "unsupported_effect", id, "omitted", effect.name);
            }
          }
        }
        if (sp_pr->child("effectDag") || sp_pr->child("scene3d") || sp_pr->child("sp3d")) {
          record_loss(context, "unsupported_3d_effect", id, "omitted", "3D/effect DAG is unsupported");
        }
        apply_rotation_flip(shape, element);
        out.push_back(std::move(element));
        shape_made = true;
      }
    }
  }

  if (has_text) {
    std::string text_id = id;
    // When a shape element exists it already uses the id, so the text needs another. The copy has
    // no children, and the shape's id reaches element_id through the suffix. Without a shape
    // element the text keeps the id itself.
    if (shape_made) {
      XmlNode bare;
      bare.name = shape.name;
      bare.attributes = shape.attributes;
      text_id = element_id(context, bare, "-" + id + "-text");
    }
    // Ordered from the master to the layout, with the shape's own body added last for the insets,
    // so that a nearer source overrides a farther one.
    std::vector<const XmlNode*> inherited;
    if (master_match) {
      if (const XmlNode* body = master_match->child("txBody")) inherited.push_back(body);
    }
    if (layout_match) {
      if (const XmlNode* body = layout_match->child("txBody")) inherited.push_back(body);
    }
    const XmlNode& body = *shape.child("txBody");
    // The OOXML default insets in points: 91440 EMU left and right, and 45720 EMU top and bottom.
    double insets[4] = {7.2, 3.6, 7.2, 3.6};
    std::vector<const XmlNode*> bodies = inherited;
    bodies.push_back(&body);
    for (const XmlNode* source : bodies) {
      const XmlNode* pr = source->child("bodyPr");
      if (pr == nullptr) continue;
      const char* names[4] = {"lIns", "tIns", "rIns", "bIns"};
      for (int i = 0; i < 4; ++i) {
        // A missing attribute keeps the value from the farther source, and a negative inset
        // becomes 0.
        if (auto v = pr->number_attr(names[i])) insets[i] = *v > 0 ? *v / 12700.0 : 0;
      }
    }
    // With the default insets, a box of 100 by 50 leaves a text frame of 85.6 by 42.8. Insets
    // larger than the box give a size of 0, not a negative one.
    const Bounds frame{b[0] + insets[0], b[1] + insets[1], std::max(b[2] - insets[0] - insets[2], 0.0),
                       std::max(b[3] - insets[1] - insets[3], 0.0)};
    const auto key = placeholder_key(shape);
    oxv::Json element = oxv::Json::object();
    element["elementId"] = text_id;
    element["elementType"] = "text";
    element["bounds"] = bounds_json(frame);
    element["content"] = convert_text_body(context, body, inherited, master, key ? key->first : "obj", relationships, id);
    apply_rotation_flip(shape, element);
    // The presentation walk uses an empty suffix for the slide's own tree and a non-empty one for
    // the master and layout. Backdrop text is shared between slides, so it gets no binding.
    if (suffix.empty()) {
      const XmlNode* nv = shape.find("cNvPr");
      std::vector<const XmlNode*> paragraphs;
      for (const XmlNode& c : body.children) {
        if (c.name == "p") paragraphs.push_back(&c);
      }
      if (paragraphs.size() == 1 && nv && nv->attr("id")) {
        std::vector<const XmlNode*> items;
        for (const XmlNode& c : paragraphs[0]->children) {
          // Only runs, fields and line breaks count as content; paragraph properties do not stop a
          // text from being simple. A run followed by a line break makes two items and gets no
          // binding.
          if (c.name == "r" || c.name == "fld" || c.name == "br") items.push_back(&c);
        }
        if (items.size() == 1 && items[0]->name == "r" && items[0]->child("t")) {
          TextBinding binding;
          // Has to match the path that presentation_slide writes for the same slide number.
          binding.page = "pages/page-" + std::to_string(context.current_slide) + ".page";
          binding.source_part = context.current_part;
          binding.shape_id = *nv->attr("id");
          binding.element_id = text_id;
          binding.source_text = items[0]->child("t")->text;
          context.text_bindings.push_back(std::move(binding));
        }
      }
    }
    out.push_back(std::move(element));
  }
  // The reference is recorded even when no shape element was made, because the text may have
  // depended on it as well.
  if (shape.find("style") != nullptr) {
    record_loss(context, "shape_style_reference", id, "omitted",
                "Theme matrix style references are not resolved; explicit styles retained");
  }
  if (connector) {
    record_loss(context, "connector_semantics", id, "flattened",
                "Connector imported as straightConnector1 shape; endpoints/routing are not editable connections");
  }
  return out;
}

}  // namespace pptd::convert
