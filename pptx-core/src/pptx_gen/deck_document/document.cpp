/*
 * Builds an editable deck document from resolved params, checks it, flattens it for display and
 * writes it back into params. Construction copies the outline, picks or derives a manifest, and
 * then rewrites both so that page i and manifest slide i share one slide ID and object IDs start
 * with it. The design context and the fallback deck ID are computed from those settled IDs, so
 * they come after that pass. validate() states the rules the other parts lean on; it closes
 * construction and opens projection(). Failures come back as values of kind InvalidDocument.
 */
#include "pptx_gen/deck_document/document.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "common/crypto.h"
#include "pptx_gen/object_manifest/manifest.h"

namespace pptx_gen::deck_document {
namespace {

using oxv::Json;
using pptx_gen::object_manifest::json_member;

// The limit covers a whole object ID, slide prefix included: a slide ID of 150 bytes and its ":"
// leave 9 bytes for the role.
constexpr std::size_t kMaxStableIdBytes = 160;

// std::unexpected converts to DeckStatus as well as to any DeckResult, so one helper serves
// functions with different return types.
std::unexpected<DeckPatchError> invalid_document(std::string message) {
  return std::unexpected(DeckPatchError{DeckPatchErrorKind::InvalidDocument, std::move(message)});
}

// Missing, non-string and malformed IDs all become nullopt, which lets from_resolved_params()
// chain fallbacks and validate() refuse with one test.
std::optional<std::string> stable_string(const Json* value) {
  if (!value || !value->is_string() || !is_stable_id(value->get_ref<const std::string&>())) return std::nullopt;
  return value->get<std::string>();
}

// A member of another type reads as empty too, so a caller cannot tell it from an absent one.
std::string string_or_empty(const Json& object, const char* key) {
  const Json* value = json_member(object, key);
  return value && value->is_string() ? value->get<std::string>() : std::string();
}

// The member is copied whatever its type; nothing here checks the shape of a carried section.
std::optional<Json> carried(const Json& params, const char* key) {
  const Json* value = json_member(params, key);
  return value ? std::optional<Json>(*value) : std::nullopt;
}

// The result points into the given manifest, so it must not be used after that manifest is
// replaced or its members change.
const Json* manifest_slides(const Json& manifest) {
  const Json* slides = json_member(manifest, "slides");
  return slides && slides->is_array() ? slides : nullptr;
}

// The ID depends on slide and object IDs and their order, not on titles or text, so rewording a
// slide gives the same hash. It must run on settled IDs, or the same deck could hash differently
// before and after they are filled in.
std::string hashed_deck_id(const std::vector<Json>& outline, const Json& manifest) {
  std::string text;
  // The "|" closes each ID, so "ab" and "c" do not hash like "a" and "bc". A stable ID cannot
  // contain that character.
  for (const auto& page : outline) text += string_or_empty(page, "slide_id") + "|";
  if (const Json* slides = manifest_slides(manifest)) {
    for (const auto& slide : *slides) {
      const Json* objects = json_member(slide, "objects");
      if (!objects || !objects->is_array()) continue;
      for (const auto& object : *objects)
        if (const Json* id = json_member(object, "object_id"); id && id->is_string())
          text += id->get<std::string>() + "|";
    }
  }
  // The first 24 of the 64 hex digits are kept, which makes 29 bytes with the prefix and satisfies
  // is_stable_id().
  return "deck-" + oxv::crypto::sha256_hex(text).substr(0, 24);
}

// Keys that exist keep their place; a new one is appended.
void set_or_remove(Json& params, const char* key, const std::optional<Json>& value) {
  if (value)
    params[key] = *value;
  else if (params.contains(key))
    params.erase(key);
}

}  // namespace

std::string DeckPatchError::text() const {
  switch (kind) {
    case DeckPatchErrorKind::InvalidDocument: return "invalid deck document: " + message;
    case DeckPatchErrorKind::InvalidPatch: return "invalid deck patch: " + message;
    case DeckPatchErrorKind::UnsupportedTarget: return "unsupported patch target: " + message;
    case DeckPatchErrorKind::ObjectNotFound: return "object not found: " + message;
  }
  // Reached only when kind holds a value outside the four enumerators; the bare message is then
  // returned.
  return message;
}

bool is_stable_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxStableIdBytes) return false;
  // Plain range comparisons keep the test independent of the locale, and each byte of a non-ASCII
  // UTF-8 character fails it.
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == ':' ||
           c == '_';
  });
}

// For an object without a role string, "slide-2:title" gives "title". An ID without a colon gives
// nothing, and from_resolved_params() then makes up a role.
std::optional<std::string> manifest_object_role(const oxv::Json& object) {
  if (const Json* role = json_member(object, "role"); role && role->is_string()) return role->get<std::string>();
  if (const Json* id = json_member(object, "object_id"); id && id->is_string()) {
    const std::string& text = id->get_ref<const std::string&>();
    if (const std::size_t colon = text.find(':'); colon != std::string::npos) return text.substr(colon + 1);
  }
  return std::nullopt;
}

// Works on a copy of the base object, so params stay as they are. apply_patch() calls it again
// after each edit with only a "design_context" member, which refreshes the pages and keeps the
// rest.
std::optional<oxv::Json> build_design_context(const oxv::Json& params, const std::vector<oxv::Json>& outline) {
  const Json* base = json_member(params, "design_context");
  Json context = base && base->is_object() ? *base : Json::object();
  // These run after the base is copied, so a top-level member replaces the one of the same name
  // inside "design_context".
  for (const char* key : {"visual_style_candidates", "selected_visual_style", "visual_style_confidence",
                          "design_planner_execution", "visual_qa", "layout_selections", "layout_selection_coverage",
                          "image_treatments"})
    if (const Json* value = json_member(params, key)) context[key] = *value;
  Json pages = Json::array();
  for (std::size_t a = 0; a < outline.size(); ++a) {
    const Json& page = outline[a];
    const Json* slide_id = json_member(page, "slide_id");
    // A page without an ID is left out but still counts: if only pages 1 and 3 have IDs, their
    // entries say 1 and 3, not 1 and 2.
    if (!slide_id || !slide_id->is_string()) continue;
    Json entry = Json::object();
    entry["slide_id"] = *slide_id;
    entry["page"] = a + 1;
    for (const char* key : {"page_type", "layout_variant", "layout_selection"})
      if (const Json* value = json_member(page, key)) entry[key] = *value;
    if (const Json* visual = json_member(page, "visual"); visual && visual->is_object()) {
      Json kept = Json::object();
      // Only the listed members are copied; others, such as the "crop" that a patch can set, stay
      // in the outline alone.
      for (const char* key : {"source", "asset_id", "asset_type", "asset_treatment", "fit", "focal_point",
                              "aspect_ratio", "subject_position", "style_role", "placement", "caption", "source_url",
                              "source_page"})
        if (const Json* value = json_member(*visual, key)) kept[key] = *value;
      // A visual with none of the listed members adds no empty object to the entry.
      if (!kept.empty()) entry["visual"] = std::move(kept);
    }
    pages.push_back(std::move(entry));
  }
  // Freshly built entries replace any "pages" from the base as a whole. When no page qualifies,
  // the base's own "pages" stay.
  if (!pages.empty()) context["pages"] = std::move(pages);
  if (context.empty()) return std::nullopt;
  return context;
}

// Invalid or missing IDs are repaired where a fallback exists, while wrong shapes and differing
// slide counts are refused. The work is done on a local document, so a failure yields only the
// error and no partly built deck.
DeckResult<OfficeDeckDocument> OfficeDeckDocument::from_resolved_params(const oxv::Json& params,
                                                                         std::uint64_t revision,
                                                                         std::uint64_t current_slide,
                                                                         std::vector<oxv::Json> annotations) {
  const Json* outline_in = json_member(params, "outline");
  // Refusing an empty outline here also keeps the size() - 1 below from wrapping around.
  if (!outline_in || !outline_in->is_array() || outline_in->empty()) return invalid_document("resolved outline is empty");
  OfficeDeckDocument doc;
  doc.outline.assign(outline_in->begin(), outline_in->end());

  // An object under "slide_object_manifest" without "slides" is derived anew rather than taken from the
  // legacy key: the newer key always wins.
  const Json* chosen = json_member(params, "slide_object_manifest");
  if (!chosen || !chosen->is_object()) chosen = json_member(params, "object_manifest");
  if (chosen && !chosen->is_object()) chosen = nullptr;
  if (chosen && manifest_slides(*chosen)) {
    doc.slide_object_manifest = *chosen;
  } else {
    // The manifest is derived in a scratch object that holds just the outline, and only the
    // manifest is read back from it. Slide IDs are not settled yet at this point; the loop below
    // binds a derived manifest in the same way as a supplied one.
    Json derived = Json::object();
    derived["outline"] = Json(doc.outline);
    object_manifest::attach_object_manifest(derived);
    const Json* built = json_member(derived, "slide_object_manifest");
    if (!built) return invalid_document("object manifest is unavailable");
    doc.slide_object_manifest = *built;
  }

  Json& manifest = doc.slide_object_manifest;
  // contains() comes before the subscript because subscripting a missing key on a mutable JSON
  // object would insert a null.
  if (!manifest.is_object() || !manifest.contains("slides") || !manifest["slides"].is_array())
    return invalid_document("manifest slides must be an array");
  Json& slides = manifest["slides"];
  // Pages and manifest slides are paired by position alone, so equal counts are what makes
  // slides[i] valid in the loop.
  if (slides.size() != doc.outline.size()) return invalid_document("outline and manifest slide counts differ");

  for (std::size_t i = 0; i < doc.outline.size(); ++i) {
    Json& page = doc.outline[i];
    Json& slide = slides[i];
    // The outline's ID wins, then the manifest's, then one made from the position: a third page
    // with neither becomes "slide-3". If another page already uses that ID, the closing validate()
    // refuses the deck as a duplicate.
    std::string slide_id = stable_string(json_member(page, "slide_id"))
                               .or_else([&] { return stable_string(json_member(slide, "slide_id")); })
                               .value_or(fmt::format("slide-{}", i + 1));
    // This has to come before the assignment, since subscripting a null page by key would silently
    // turn it into an object and other types would throw.
    if (!page.is_object()) return invalid_document(fmt::format("outline page {} must be an object", i + 1));
    page["slide_id"] = slide_id;
    if (!slide.is_object()) return invalid_document(fmt::format("manifest page {} must be an object", i + 1));
    // Position fields are overwritten even when present, so stale numbers in a supplied manifest
    // do not survive.
    slide["slide_index"] = i;
    slide["page"] = i + 1;
    slide["slide_id"] = slide_id;
    if (!slide.contains("objects")) slide["objects"] = Json::array();
    Json& objects = slide["objects"];
    if (!objects.is_array()) return invalid_document("manifest objects must be an array");
    for (std::size_t k = 0; k < objects.size(); ++k) {
      Json& object = objects[k];
      // The role is read before the ID is rewritten, because it may come from the old ID. A second
      // object with no role and no colon in its ID becomes "object-2".
      const std::string role = manifest_object_role(object).value_or(fmt::format("object-{}", k + 1));
      if (!object.is_object()) return invalid_document("manifest object must be an object");
      const Json* id = json_member(object, "object_id");
      // An ID is kept only if it is stable and carries this slide's prefix. On slide "s2",
      // "s2:title" stays, while "s1:title" with role "title" is rebuilt as "s2:title".
      const bool keep = id && id->is_string() && id->get_ref<const std::string&>().starts_with(slide_id + ":") &&
                        is_stable_id(id->get_ref<const std::string&>());
      if (!keep) object["object_id"] = slide_id + ":" + role;
      // Storing the role makes later lookups independent of how the ID is spelled. An existing
      // member is left alone.
      if (!object.contains("role")) object["role"] = role;
    }
  }

  const Json* version = json_member(manifest, "schema_version");
  // This is the manifest's own version, separate from the document's schema_version; anything but
  // the integer 1 is replaced by 1.
  if (!version || !version->is_number_integer() || oxv::json::as_u64(*version) != std::optional<std::uint64_t>(1))
    manifest["schema_version"] = 1;

  // Needs the settled slide IDs, as pages without one get no entry.
  doc.design_context = build_design_context(params, doc.outline);

  // An explicit deck ID is used only when it is stable; otherwise the hash stands in for it.
  if (auto stable = stable_string(oxv::json::pointer(params, "/semantic_identity/deck_id")))
    doc.deck_id = *stable;
  else
    doc.deck_id = hashed_deck_id(doc.outline, manifest);

  doc.semantic_identity = carried(params, "semantic_identity");
  doc.design_plan = carried(params, "design_plan");
  doc.outline_review = carried(params, "outline_review");
  doc.visual_lock = carried(params, "visual_lock");
  // For measure and validation, absence is held as JSON null instead of an empty optional, and the
  // writers below treat null as not set.
  doc.measure = carried(params, "measure").value_or(nullptr);
  doc.validation = carried(params, "validation").value_or(nullptr);

  // The selection is clamped to the last slide: 9 in a deck of three pages becomes 2.
  doc.current_slide = std::min<std::uint64_t>(current_slide, doc.outline.size() - 1);
  doc.revision = revision;
  doc.annotations = std::move(annotations);
  doc.schema_version = kProjectionSchemaVersion;
  // Catches what the repairs above cannot settle, such as duplicate IDs or a role that makes an
  // object ID too long or gives it a forbidden character.
  if (auto valid = doc.validate(); !valid) return std::unexpected(std::move(valid).error());
  return doc;
}

// Stops at the first broken rule. It covers the schema version, the IDs and the pairing of outline
// and manifest, but does not look at current_slide, annotations or the design members.
DeckStatus OfficeDeckDocument::validate() const {
  if (schema_version != kProjectionSchemaVersion)
    return invalid_document(fmt::format("unsupported schema version {}", schema_version));
  if (!is_stable_id(deck_id)) return invalid_document("deck has no stable ID");
  if (outline.empty()) return invalid_document("outline is empty");
  const Json* slides = manifest_slides(slide_object_manifest);
  if (!slides) return invalid_document("manifest slides are unavailable");
  if (slides->size() != outline.size()) return invalid_document("outline and manifest slide counts differ");
  // Both sets span the whole deck. The slide prefix alone does not make object IDs unique, since
  // slide IDs may contain colons: "a:b:c" fits slide "a" and slide "a:b".
  std::set<std::string> slide_ids, object_ids;
  for (std::size_t i = 0; i < outline.size(); ++i) {
    auto slide_id = stable_string(json_member(outline[i], "slide_id"));
    if (!slide_id) return invalid_document(fmt::format("page {} has no stable ID", i + 1));
    if (!slide_ids.insert(*slide_id).second) return invalid_document("duplicate slide ID");
    const Json& slide = (*slides)[i];
    const Json* bound = json_member(slide, "slide_id");
    if (!bound || !bound->is_string() || *bound != *slide_id)
      return invalid_document(fmt::format("manifest page {} is not bound to its outline page", i + 1));
    const Json* objects = json_member(slide, "objects");
    if (!objects || !objects->is_array()) return invalid_document("manifest objects are unavailable");
    for (const auto& object : *objects) {
      auto object_id = stable_string(json_member(object, "object_id"));
      if (!object_id) return invalid_document("object has no stable ID");
      // The colon belongs to the prefix, so "slide-10:title" is not taken for an object of
      // "slide-1".
      if (!object_id->starts_with(*slide_id + ":"))
        return invalid_document(fmt::format("object {} is bound to another slide", *object_id));
      if (!object_ids.insert(*object_id).second) return invalid_document("duplicate object ID");
    }
  }
  return {};
}

// Objects go into one flat list in slide order, and each slide keeps the IDs of its own, so the
// two lists are joined by object ID.
DeckResult<OfficeDeckProjection> OfficeDeckDocument::projection() const {
  if (auto valid = validate(); !valid) return std::unexpected(std::move(valid).error());
  const Json* slides = manifest_slides(slide_object_manifest);
  if (!slides) return invalid_document("manifest slides are unavailable");
  OfficeDeckProjection out;
  for (std::size_t i = 0; i < outline.size(); ++i) {
    const Json& page = outline[i];
    const Json* slide_id = json_member(page, "slide_id");
    if (!slide_id || !slide_id->is_string()) return invalid_document("slide ID is unavailable");
    const Json* objects = i < slides->size() ? json_member((*slides)[i], "objects") : nullptr;
    if (!objects || !objects->is_array()) return invalid_document("manifest objects are unavailable");
    OfficeDeckSlideProjection slide;
    slide.slide_id = slide_id->get<std::string>();
    slide.slide_index = i;
    slide.page = i + 1;
    slide.page_type = string_or_empty(page, "page_type");
    slide.layout_variant = string_or_empty(page, "layout_variant");
    slide.title = string_or_empty(page, "title");
    for (const auto& object : *objects) {
      const Json* object_id = json_member(object, "object_id");
      if (!object_id || !object_id->is_string()) return invalid_document("object ID is unavailable");
      OfficeDeckObjectProjection projected;
      projected.object_id = object_id->get<std::string>();
      projected.slide_id = slide.slide_id;
      projected.role = manifest_object_role(object).value_or("");
      projected.kind = string_or_empty(object, "kind");
      const Json* editable = json_member(object, "editable");
      // A missing or non-boolean flag counts as not editable.
      projected.editable = editable && editable->is_boolean() && editable->get<bool>();
      if (const Json* ops = json_member(object, "edit_ops"); ops && ops->is_array())
        for (const auto& op : *ops)
          if (op.is_string()) projected.edit_ops.push_back(op.get<std::string>());
      projected.source_path = string_or_empty(object, "source_path");
      // The ID is copied into the slide first, because the next line moves the whole record away.
      slide.object_ids.push_back(projected.object_id);
      out.objects.push_back(std::move(projected));
    }
    out.slides.push_back(std::move(slide));
  }
  out.schema_version = schema_version;
  out.deck_id = deck_id;
  out.revision = revision;
  out.current_slide = current_slide;
  out.semantic_identity = semantic_identity;
  out.design_plan = design_plan;
  out.design_context = design_context;
  out.outline_review = outline_review;
  out.visual_lock = visual_lock;
  out.annotations = annotations;
  out.measure = measure;
  out.validation = validation;
  return out;
}

// Relies on the manifest only, and the index it returns is also the outline index as long as
// validate() holds. Patches use it to get from an object ID to the page they edit.
std::optional<std::pair<std::size_t, std::string>> OfficeDeckDocument::object_location(
    std::string_view object_id) const {
  const Json* slides = manifest_slides(slide_object_manifest);
  if (!slides) return std::nullopt;
  for (std::size_t i = 0; i < slides->size(); ++i) {
    const Json* objects = json_member((*slides)[i], "objects");
    if (!objects || !objects->is_array()) continue;
    for (const auto& object : *objects) {
      const Json* id = json_member(object, "object_id");
      if (!id || !id->is_string() || id->get_ref<const std::string&>() != object_id) continue;
      if (auto role = manifest_object_role(object)) return std::pair{i, std::move(*role)};
      // Leaves the current slide only; the search goes on with the next one.
      break;
    }
  }
  return std::nullopt;
}

// Starts from an empty object. deck_id, revision, current_slide and schema_version are not
// written, so a caller that needs them must keep them itself.
oxv::Json OfficeDeckDocument::to_resolved_params() const {
  Json params = Json::object();
  params["outline"] = Json(outline);
  params["slide_object_manifest"] = slide_object_manifest;
  const std::pair<const char*, const std::optional<Json>*> optional_members[] = {
      {"semantic_identity", &semantic_identity}, {"design_plan", &design_plan},
      {"design_context", &design_context},       {"outline_review", &outline_review},
      {"visual_lock", &visual_lock}};
  for (const auto& [key, value] : optional_members)
    if (*value) params[key] = **value;
  if (!measure.is_null()) params["measure"] = measure;
  if (!validation.is_null()) params["validation"] = validation;
  if (!annotations.empty()) params["annotations"] = Json(annotations);
  return params;
}

// The type check precedes the first write, so a refusal leaves params unchanged.
DeckStatus OfficeDeckDocument::merge_into_resolved_params(oxv::Json& params) const {
  if (!params.is_object()) return invalid_document("resolved params must be an object");
  params["outline"] = Json(outline);
  params["slide_object_manifest"] = slide_object_manifest;
  // Members the document does not hold are erased, so a value from an earlier write cannot outlive
  // its removal from the document.
  set_or_remove(params, "design_plan", design_plan);
  set_or_remove(params, "semantic_identity", semantic_identity);
  set_or_remove(params, "design_context", design_context);
  set_or_remove(params, "outline_review", outline_review);
  set_or_remove(params, "visual_lock", visual_lock);
  set_or_remove(params, "measure", measure.is_null() ? std::nullopt : std::optional<Json>(measure));
  set_or_remove(params, "validation", validation.is_null() ? std::nullopt : std::optional<Json>(validation));
  set_or_remove(params, "annotations", annotations.empty() ? std::nullopt : std::optional<Json>(Json(annotations)));
  return {};
}

}  // namespace pptx_gen::deck_document
