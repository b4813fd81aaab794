/*
 * Carries the saved semantic params of a deck over to a copy that came back from outside, limited
 * to text editing. Slides are first matched to their saved positions: by part name or by marker
 * when the params hold a semantic identity, otherwise by plain position. The text of specially
 * named shapes and the notes then replace the saved outline text, and the object manifest is
 * rebuilt from the result. Doubt about which slide is which, or a missing title shape, ends in an
 * error, and the caller's params are never altered because all work is done on a copy.
 */
#include "pptx_gen/object_manifest/external_recovery.h"

#include <map>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "common/text.h"
#include "common/xml.h"
#include "pptx_gen/document.h"
#include "pptx_gen/inspect/inspect.h"
#include "pptx_gen/object_manifest/manifest.h"
#include "pptx_gen/object_manifest/semantic_identity.h"

namespace pptx_gen::object_manifest {
namespace {

using oxv::Json;

constexpr std::string_view kOutlineUnavailable = "previous semantic outline is unavailable";

// A named shape of an external slide: its element's local name and its paragraphs.
struct ShapeText {
  // Kept so that single_text_shape can turn down a picture or connector that bears the right name.
  std::string element;
  std::string name;
  std::vector<std::string> paragraphs;
};

// Pictures, connectors and graphic frames are included so that their `cNvPr` names and their
// paragraphs are credited to them, and so that a name they share with a text shape is noticed as a
// duplicate.
bool is_text_bearing_element(std::string_view local) {
  return local == "sp" || local == "pic" || local == "cxnSp" || local == "graphicFrame";
}

// Sorts tokenizer errors into decoding, unescaping and parsing failures. `fallback` is used when
// the tokenizer recorded no error of its own.
std::string reader_error_text(const oxv::xml::Error* error, const std::string& fallback) {
  const std::string message = error ? error->message : fallback;
  if (!error) return "parse external slide XML: " + message;
  switch (error->kind) {
    case oxv::xml::ErrorKind::encoding: return "decode external slide text: " + message;
    case oxv::xml::ErrorKind::reference:
    case oxv::xml::ErrorKind::attribute_value: return "unescape external slide text: " + message;
    default: return "parse external slide XML: " + message;
  }
}

// Reads the slide in one pass with a stack of open shapes. A shape is added when its end tag
// comes, so the result is in closing order. Elements are compared by local name, whatever prefix
// the slide uses.
oxv::Result<std::vector<ShapeText>> shape_texts(std::string_view xml) {
  struct Open {
    // The depth of the start tag, by which the matching end tag is recognised.
    std::size_t depth;
    std::string element;
    std::optional<std::string> name;
    std::vector<std::string> paragraphs;
  };
  std::vector<ShapeText> shapes;
  std::vector<Open> stack;
  std::optional<std::string> paragraph;
  // True only inside a `t` element, which keeps the white space between tags out of the text.
  bool collecting = false;
  oxv::xml::Tokenizer reader(xml);
  for (;;) {
    auto next = reader.next();
    if (!next) return oxv::fail(reader_error_text(reader.error(), next.error()));
    const oxv::xml::Event& e = **next;
    if (e.kind == oxv::xml::EventKind::end_of_input) break;
    const std::string_view local = e.name.local;
    const bool start = e.kind == oxv::xml::EventKind::start_element;
    const bool empty = e.kind == oxv::xml::EventKind::empty_element;
    // The first `cNvPr` names the innermost open shape and later ones are ignored. A missing name
    // attribute is stored as an empty name, which still counts as set.
    if ((start || empty) && !stack.empty() && local == "cNvPr" && !stack.back().name) {
      const oxv::xml::Attribute* name = e.attribute("name");
      stack.back().name = name ? std::string(name->value) : std::string();
    }
    // Only a start tag opens a shape; an element written as empty has no children and so neither
    // name nor text.
    if (start && is_text_bearing_element(local)) {
      stack.push_back({e.depth, std::string(local), std::nullopt, {}});
      continue;
    }
    if (stack.empty()) continue;
    // A paragraph joins the text of its `t` elements without a separator and adds a line feed for
    // an empty `br`: "Q1", `br`, "plan" gives "Q1\nplan".
    if (start && local == "p") {
      paragraph.emplace();
    } else if (start && local == "t") {
      collecting = true;
    } else if (e.kind == oxv::xml::EventKind::end_element && local == "t") {
      collecting = false;
    } else if (empty && local == "br" && paragraph) {
      *paragraph += '\n';
    } else if ((e.kind == oxv::xml::EventKind::text || e.kind == oxv::xml::EventKind::cdata) && collecting &&
               paragraph) {
      *paragraph += e.text;
    } else if (e.kind == oxv::xml::EventKind::end_element && local == "p" && paragraph) {
      // Blank paragraphs are dropped and the others trimmed, so a spacer line in the slide does
      // not become an empty bullet.
      const std::string_view kept = oxv::text::trim(*paragraph);
      if (!kept.empty()) stack.back().paragraphs.emplace_back(kept);
      paragraph.reset();
    } else if (e.kind == oxv::xml::EventKind::end_element && is_text_bearing_element(local) && e.depth == stack.back().depth) {
      Open done = std::move(stack.back());
      stack.pop_back();
      // Only names with this prefix are kept; other shapes are read but leave no trace in the
      // result.
      if (done.name && done.name->starts_with("OXVANTIS_"))
        shapes.push_back({std::move(done.element), std::move(*done.name), std::move(done.paragraphs)});
    }
  }
  return shapes;
}

// The shapes of one name that are "sp" elements, or null unless there is exactly one shape of the name.
const ShapeText* single_text_shape(const std::vector<ShapeText>& shapes, std::string_view name) {
  const ShapeText* found = nullptr;
  std::size_t count = 0;
  for (const auto& shape : shapes) {
    if (shape.name != name) continue;
    ++count;
    found = &shape;
  }
  // The count covers every kind of element, so a text shape and a picture sharing a name give 2
  // and therefore null. The pointer leads into `shapes` and is valid only as long as that vector
  // is.
  return count == 1 && found->element == "sp" ? found : nullptr;
}

std::string join_paragraphs(const std::vector<std::string>& pieces) {
  std::string out;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i) out += '\n';
    out += pieces[i];
  }
  return out;
}

// The slide id in a slide's root-group marker, when it carries a valid one.
std::optional<std::string> slide_marker(std::string_view xml) {
  // The tag is given as begin and end offsets into `xml`. Every failed step below returns none, so
  // a damaged marker counts the same as no marker.
  auto tag = root_group_identity_tag(xml);
  if (!tag) return std::nullopt;
  const std::string_view start = xml.substr(tag->first, tag->second - tag->first);
  const std::size_t descr = start.find("descr=\"");
  if (descr == std::string_view::npos) return std::nullopt;
  // 7 is the length of the searched `descr="`.
  const std::size_t value = descr + 7;
  const std::size_t quote = start.find('"', value);
  if (quote == std::string_view::npos) return std::nullopt;
  const std::string_view text = start.substr(value, quote - value);
  if (!text.starts_with(kSlideMarkerPrefix)) return std::nullopt;
  const std::string_view id = oxv::text::trim(text.substr(kSlideMarkerPrefix.size()));
  if (!is_valid_stable_slide_id(id)) return std::nullopt;
  return std::string(id);
}

// A missing manifest or slide list counts as 0, and a slide without an object array adds nothing.
std::uint64_t object_count(const Json* manifest) {
  std::uint64_t count = 0;
  const Json* slides = manifest ? json_member(*manifest, "slides") : nullptr;
  if (!slides || !slides->is_array()) return 0;
  for (const auto& slide : *slides)
    if (const Json* objects = json_member(slide, "objects"); objects && objects->is_array()) count += objects->size();
  return count;
}

// The saved params put into the external slide order, with the mapping that did it. An `order` of
// {2, 0, 1} means that the first external slide was saved as the third.
struct IdentityOrder {
  Json params;
  std::string source;
  bool reordered = false;
  std::vector<std::size_t> order;  // external position -> saved position
};

// Works only if the saved identity, the embedded one and the saved params all agree; the order is
// derived after that. Any mismatch is an error, not a guess.
oxv::Result<IdentityOrder> order_by_identity(const Json& saved, const PptxDocument& external,
                                             const Json* embedded) {
  OXV_TRY(const Json identity_slides, validate_semantic_identity(saved["semantic_identity"]));
  if (!embedded) return oxv::fail("external deck is missing its semantic identity");
  OXV_TRY(const Json embedded_slides, validate_semantic_identity(*embedded));
  if (oxv::json::canonical(saved["semantic_identity"]) != oxv::json::canonical(*embedded))
    return oxv::fail("external semantic identity does not match the saved state");
  const std::size_t count = identity_slides.size();
  if (count != external.slides.size() || embedded_slides.size() != external.slides.size())
    return oxv::fail("external semantic identity slide count changed");
  const Json* outline = json_member(saved, "outline");
  if (!outline || !outline->is_array()) return oxv::fail(std::string(kOutlineUnavailable));
  const Json* manifest_slides = oxv::json::pointer(saved, "/slide_object_manifest/slides");
  if (!manifest_slides || !manifest_slides->is_array()) return oxv::fail("previous semantic manifest is unavailable");
  if (outline->size() != count || manifest_slides->size() != count)
    return oxv::fail("saved semantic identity no longer matches semantic params");
  // Both maps lead to the saved position `k`, from the slide part's name and from the slide id.
  std::map<std::string, std::size_t> by_part, by_id;
  for (std::size_t k = 0; k < count; ++k) {
    const Json& slide = identity_slides[k];
    const Json* id = json_member((*outline)[k], "slide_id");
    if (!id || *id != slide["slide_id"]) return oxv::fail("saved semantic slide IDs no longer match the identity");
    // The hash is computed anew from the saved manifest slide, so params that changed after the
    // identity was recorded are noticed.
    OXV_TRY(const std::string contract, object_contract_sha256((*manifest_slides)[k]));
    if (contract != slide["object_contract_sha256"].get<std::string>())
      return oxv::fail("saved semantic object contract no longer matches the identity");
    by_part[slide["part"].get<std::string>()] = k;
    by_id[slide["slide_id"].get<std::string>()] = k;
  }

  // No part repeated, none unknown and none left out: the external parts are then exactly the
  // saved ones in some order.
  std::set<std::string> seen_parts;
  for (const auto& part : external.slides) {
    if (!seen_parts.insert(part).second)
      return oxv::fail("external presentation references a slide part more than once");
    if (!by_part.contains(part)) return oxv::fail("external presentation contains an unknown slide part");
  }
  if (seen_parts.size() < count) return oxv::fail("external presentation removed a known slide part");

  std::vector<std::optional<std::string>> markers;
  std::size_t marked = 0;
  for (std::size_t i = 0; i < external.slides.size(); ++i) {
    auto xml = external.slide_xml(i);
    if (!xml) return oxv::fail(fmt::format("external slide {} XML is unavailable", i + 1));
    markers.push_back(slide_marker(*xml));
    if (markers.back()) ++marked;
  }

  IdentityOrder out;
  std::vector<std::size_t>& order = out.order;
  // Markers are used for all slides or for none. If no slide has one, part names decide; if all
  // do, markers decide, even where part names would give another order; four marked slides out of
  // five are refused.
  if (marked == 0) {
    out.source = "slide_part";
    for (const auto& part : external.slides) order.push_back(by_part.at(part));
  } else if (marked == markers.size()) {
    out.source = "slide_marker";
    // The marker ids must again be the saved ids in some order, so a slide duplicated together
    // with its marker is refused.
    std::set<std::string> seen_markers;
    for (const auto& marker : markers) {
      if (!seen_markers.insert(*marker).second) return oxv::fail("external presentation repeats a semantic slide marker");
      auto known = by_id.find(*marker);
      if (known == by_id.end()) return oxv::fail("external presentation contains an unknown semantic slide marker");
      order.push_back(known->second);
    }
    if (seen_markers.size() < count) return oxv::fail("external presentation removed a semantic slide marker");
  } else {
    return oxv::fail("external presentation contains an incomplete semantic slide marker set");
  }

  // Outline and manifest slides are rearranged by the same `order`, so that index `i` means
  // external slide `i` in both. The ids are collected in that order too and applied last.
  out.params = saved;
  Json reordered_outline = Json::array();
  Json reordered_slides = Json::array();
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < order.size(); ++i) {
    reordered_outline.push_back((*outline)[order[i]]);
    reordered_slides.push_back((*manifest_slides)[order[i]]);
    ids.push_back(identity_slides[order[i]]["slide_id"].get<std::string>());
    if (order[i] != i) out.reordered = true;
  }
  out.params["outline"] = std::move(reordered_outline);
  out.params["slide_object_manifest"]["slides"] = std::move(reordered_slides);
  OXV_TRY_VOID(apply_semantic_slide_ids(out.params, ids));
  return out;
}

}  // namespace

// All checks run before the outcome is built, so a caller gets either complete params or an error.
oxv::Result<ExternalSemanticRecovery> recover_external_semantic_params(const oxv::Json& saved_params,
                                                                       const PptxDocument& external,
                                                                       const oxv::Json* embedded_identity,
                                                                       const std::string& previous_revision,
                                                                       const std::string& external_revision) {
  const Json* saved_outline = json_member(saved_params, "outline");
  if (!saved_outline || !saved_outline->is_array() || saved_outline->empty())
    return oxv::fail(std::string(kOutlineUnavailable));
  if (external.slides.size() != saved_outline->size())
    return oxv::fail("external slide count no longer matches the semantic outline");
  const Json* saved_manifest = manifest_of(saved_params);
  if (!saved_manifest || !is_versioned(*saved_manifest)) return oxv::fail("previous object manifest is unavailable");

  IdentityOrder ordered;
  if (json_member(saved_params, "semantic_identity")) {
    OXV_TRY(ordered, order_by_identity(saved_params, external, embedded_identity));
  } else {
    // Without a saved identity the slides are taken to be in their saved order: each position maps
    // to itself and `reordered` stays false. `embedded_identity` plays no part in this case.
    ordered.params = saved_params;
    ordered.source = "slide_part";
    for (std::size_t i = 0; i < saved_outline->size(); ++i) ordered.order.push_back(i);
  }
  Json& params = ordered.params;

  // Taken after the reordering, so that its slide indexes refer to external positions, and before
  // the outline text is overwritten.
  const RetainedSlots retained = retained_text_slots(params);
  const std::uint64_t saved_objects = object_count(saved_manifest);
  const auto insights = inspect::inspect_document(external);
  Json* outline = params.is_object() && params.contains("outline") ? &params["outline"] : nullptr;
  // There must be one insight for each outline slide, because the loop below reads `insights[i]`
  // by slide position.
  if (insights.size() != (outline && outline->is_array() ? outline->size() : saved_outline->size()))
    return oxv::fail("external slide inspection is incomplete");
  if (!outline || !outline->is_array()) return oxv::fail(std::string(kOutlineUnavailable));

  RetainedSlots recovered;
  std::vector<std::string> slide_xml;
  for (std::size_t i = 0; i < outline->size(); ++i) {
    auto xml = external.slide_xml(i);
    if (!xml) return oxv::fail(fmt::format("external slide {} XML is unavailable", i + 1));
    slide_xml.emplace_back(*xml);
    OXV_TRY(const auto shapes, shape_texts(*xml));
    // The title shape is required on every slide. Subtitle and body are optional: they are looked
    // for only where the slot was retained, and if the shape is gone the saved text stays but the
    // slot is not marked as recovered.
    const ShapeText* title = single_text_shape(shapes, "OXVANTIS_TITLE");
    if (!title)
      return oxv::fail(fmt::format("external slide {} does not contain one text shape named `{}`", i + 1, "OXVANTIS_TITLE"));
    Json& entry = (*outline)[i];
    if (!entry.is_object()) return oxv::fail(fmt::format("semantic slide {} is not an object", i + 1));
    entry["title"] = join_paragraphs(title->paragraphs);
    recovered.insert({i, "title"});
    if (retained.contains({i, "subtitle"})) {
      if (const ShapeText* subtitle = single_text_shape(shapes, "OXVANTIS_SUBTITLE")) {
        entry["subtitle"] = join_paragraphs(subtitle->paragraphs);
        recovered.insert({i, "subtitle"});
      }
    }
    if (retained.contains({i, "body"})) {
      if (const ShapeText* body = single_text_shape(shapes, "OXVANTIS_BODY")) {
        // The body keeps its paragraphs as separate bullets, while title and subtitle are joined
        // into one string.
        entry["bullets"] = body->paragraphs;
        recovered.insert({i, "body"});
      }
    }
    const std::string notes(oxv::text::trim(insights[i].notes));
    // Notes emptied outside also empty the saved ones, but a slide that never had a "notes" member
    // does not gain an empty one.
    if (!notes.empty() || entry.contains("notes")) entry["notes"] = notes;
  }

  Json manifest = build_object_manifest_with(params, &slide_xml, recovered);
  // Must come before the count, which is meant to cover only objects still editable after the
  // restriction, and the count before the manifest is moved into the params.
  restrict_to_text_editing(manifest);
  std::uint64_t editable = 0;
  for (const auto& slide : manifest["slides"])
    for (const auto& object : slide["objects"])
      if (object.value("editable", false)) ++editable;
  store_object_manifest(params, std::move(manifest));

  // Looked up again instead of using the earlier pointer, because store_object_manifest has
  // written to `params` since.
  const Json* outline_now = json_member(params, "outline");
  if (!outline_now || !outline_now->is_array()) return oxv::fail("recovered semantic outline is unavailable");
  std::vector<std::string> ids;
  for (std::size_t k = 0; k < outline_now->size(); ++k) {
    const Json* id = json_member((*outline_now)[k], "slide_id");
    // A valid id is kept; any other is replaced by one made from the position, so the third slide
    // becomes "slide-3".
    ids.push_back(id && id->is_string() && is_valid_stable_slide_id(id->get_ref<const std::string&>())
                      ? id->get<std::string>()
                      : fmt::format("slide-{}", k + 1));
  }
  OXV_TRY_VOID(apply_semantic_slide_ids(params, ids));

  if (!params.is_object()) return oxv::fail("previous semantic params are not an object");
  if (params.contains("external_read_only")) params.erase("external_read_only");
  params["canvas_mode"] = "editable_semantic";
  params["canvas_capabilities"] = Json::array({"set_object_text", "set_notes", "comment"});
  Json record = Json::object();
  record["level"] = "text_only";
  record["previous_revision"] = previous_revision;
  record["external_revision"] = external_revision;
  record["recovered_objects"] = editable;
  // Limited to 0 because the counts are unsigned: 10 saved and 7 editable give 3, while 7 saved
  // and 9 editable would otherwise wrap to a huge number.
  record["unsupported_objects"] = saved_objects > editable ? saved_objects - editable : 0;
  record["slide_reordered"] = ordered.reordered;
  record["identity_source"] = ordered.source;
  params["external_semantic_recovery"] = std::move(record);

  ExternalSemanticRecovery out;
  out.identity_source = ordered.source;
  out.recovered_objects = editable;
  out.unsupported_objects = saved_objects > editable ? saved_objects - editable : 0;
  out.slide_map = std::move(ordered.order);
  // `params` refers to `ordered.params`, so this move empties it; anything read from it has to be
  // read before.
  out.params = std::move(params);
  return out;
}

}  // namespace pptx_gen::object_manifest
