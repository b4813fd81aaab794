/*
 * Brings an artifact state into agreement with its deck file and with itself.
 * normalize_artifact_state runs the steps in a fixed order on its own copy: it binds the record to
 * a registered file and its digest, settles the canvas mode, puts the manifest in outline order,
 * and builds a deck document from the result. That document then decides where the selection and
 * the annotations point, and is merged back into the parameters. The first failing step ends the
 * run with its error, and the state is returned only when every step has passed.
 */
#include "office_store/artifact_normalize.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <set>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "common/text.h"
#include "office_store/native_manifest_shelf.h"
#include "pptx_gen/deck_document/document.h"
#include "pptx_gen/document.h"
#include "pptx_gen/native_edit/binding.h"
#include "pptx_gen/native_edit/params.h"
#include "pptx_gen/native_edit/project.h"

namespace office_store {

namespace {

using oxv::Json;
using pptx_gen::deck_document::OfficeDeckDocument;

// These texts are stored in the state and its parameters and compared when a record comes back, so
// a changed spelling would no longer match records that hold the old one.
constexpr std::string_view kNormModeEditable = "editable";
constexpr std::string_view kNormModeSemantic = "editable_semantic";
constexpr std::string_view kNormModeOoxml = "editable_ooxml";
constexpr std::string_view kNormModeReadOnly = "read_only_external";

// Null stands for a non-object as well as for a missing key, so callers need one test. The pointer
// looks into the object and must not be used after that member is replaced or erased.
const Json* norm_member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

Json* norm_member(Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// The trimmed text of a member when it is text and not blank.
std::optional<std::string> norm_nonblank_text(const Json& object, std::string_view key) {
  const Json* value = norm_member(object, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  const std::string_view trimmed = oxv::text::trim(value->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// The order of the keys matters: `second` is read only when `first` is missing, not text or blank.
std::optional<std::string> norm_first_nonblank(const Json& object, std::string_view first, std::string_view second) {
  if (auto text = norm_nonblank_text(object, first)) return text;
  return norm_nonblank_text(object, second);
}

bool norm_has_pptx_extension(const std::filesystem::path& path) {
  const std::string extension = path.extension().string();
  // Five characters are the dot and four letters; the size test also guarantees that substr(1) has
  // something to skip.
  return extension.size() == 5 && oxv::text::equal_ignoring_ascii_case(std::string_view(extension).substr(1), "pptx");
}

// A stat of the path (following links): never opens it, so a FIFO cannot block the caller.
bool norm_is_regular_file(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

oxv::Result<std::size_t> norm_pretty_size(const Json& value) {
  try {
    // Measures the indented form, so the size limit counts its white space too.
    return oxv::json::pretty(value).size();
  } catch (const std::exception& e) {
    return oxv::fail(std::string("encode failed: ") + e.what());
  }
}

// The state's review and lock win over the keys of the same names inside the params; a key the state
// lacks is taken from the params first.
void norm_mirror_review_and_lock(OfficeArtifactState& state) {
  const std::pair<const char*, std::optional<Json>*> fields[] = {{"outline_review", &state.outline_review},
                                                                 {"visual_lock", &state.visual_lock}};
  // This pass only fills gaps in the state. The values are written back in the second pass, after
  // which the state and the parameters hold the same ones.
  for (const auto& [key, field] : fields) {
    if (!field->has_value()) {
      if (const Json* carried = norm_member(state.resolved_params, key)) *field = *carried;
    }
  }
  // Parameters that are not an object cannot take the keys; the state's fields stay as they are.
  if (!state.resolved_params.is_object()) return;
  for (const auto& [key, field] : fields) {
    if (field->has_value()) {
      state.resolved_params[key] = **field;
    } else if (state.resolved_params.contains(key)) {
      state.resolved_params.erase(key);
    }
  }
}

// Ties the state to the file it names and hands the digest and canonical path to the later steps.
// With `existing_file`, a deck that is gone or cannot be hashed is reported as a revision
// conflict, since the record describes a file that was there; without it, the underlying error is
// passed on.
oxv::Status norm_bind_deck_file(OfficeArtifactState& state, std::string_view requested_session_id,
                                const SessionInfo& session, bool existing_file, std::string& deck_sha256,
                                std::filesystem::path& deck_path) {
  // Asked before the path is resolved, because resolving a missing file would answer with an
  // access error instead of the conflict.
  if (existing_file && !norm_is_regular_file(std::filesystem::path(std::string(oxv::text::trim(state.output_path))))) {
    return oxv::fail("artifact_revision_conflict");
  }
  OXV_TRY(deck_path, resolve_artifact_output_path(session, state.output_path));
  // The comparison with the digest below is exact, so blanks and upper case are removed first.
  const std::string revision = oxv::text::ascii_lower(oxv::text::trim(state.artifact_revision));
  if (!is_sha256_hex(revision)) return oxv::fail("artifact_revision must be a 64 character SHA-256");
  auto digest = artifact_file_sha256(deck_path);
  if (!digest) return oxv::fail(existing_file ? std::string("artifact_revision_conflict") : std::move(digest).error());
  // The bytes on disk are not the ones the record was made for, so its slides and object ids
  // cannot be relied on.
  if (*digest != revision) return oxv::fail("artifact_revision_conflict");
  deck_sha256 = std::move(*digest);
  // The state is changed only from here on, after every check has passed. The session id is the
  // requested one, and the output path becomes canonical.
  state.schema_version = kArtifactStateSchemaVersion;
  state.session_id = std::string(requested_session_id);
  state.output_path = deck_path.string();
  state.artifact_revision = revision;
  return {};
}

// Chooses the mode by precedence: a native binding first, then the read-only flag and the recovery
// level, and the requested mode last. A non-native deck with "external_read_only" true becomes
// "read_only_external" even if "editable" was requested; with level "text_only" and no flag it
// becomes "editable_semantic".
oxv::Status norm_canvas_mode(OfficeArtifactState& state, const std::filesystem::path& deck_path,
                             const std::string& deck_sha256) {
  const Json& params = state.resolved_params;
  const Json* read_only_flag = norm_member(params, "external_read_only");
  const bool read_only = read_only_flag != nullptr && read_only_flag->is_boolean() && read_only_flag->get<bool>();
  std::string requested(oxv::text::trim(state.canvas_mode));
  // The state's own mode wins; the parameters are asked only when it is blank.
  if (requested.empty()) {
    if (const Json* given = norm_member(params, "canvas_mode"); given != nullptr && given->is_string()) {
      requested = given->get<std::string>();
    }
  }
  const Json* level = oxv::json::pointer(params, "/external_semantic_recovery/level");
  // Reduced to a plain bool here, because the native branch replaces the tree that `level` points
  // into.
  const bool text_only = level != nullptr && level->is_string() && level->get_ref<const std::string&>() == "text_only";

  std::string_view mode;
  if (pptx_gen::native_edit::is_native(params)) {
    OXV_TRY(const pptx_gen::PptxDocument document, pptx_gen::PptxDocument::open(deck_path));
    OXV_TRY(Json upgraded, pptx_gen::native_edit::upgrade_binding(params, document, deck_sha256));
    // `params` refers to this member and sees the new value, but pointers taken from the old tree
    // are no longer valid after this line.
    state.resolved_params = std::move(upgraded);
    mode = read_only ? kNormModeReadOnly : kNormModeOoxml;
  } else if (text_only || read_only) {
    mode = read_only ? kNormModeReadOnly : kNormModeSemantic;
  } else if (requested.empty() || requested == kNormModeEditable) {
    mode = kNormModeEditable;
  } else if (requested == kNormModeReadOnly) {
    mode = kNormModeReadOnly;
  } else {
    // The semantic and OOXML modes follow from the parameters and cannot be requested:
    // "editable_semantic" without the "text_only" level ends here.
    return oxv::fail("unsupported artifact canvas_mode");
  }

  state.canvas_mode = std::string(mode);
  // Derived anew from the mode, so a capability list the record brought along has no effect.
  state.canvas_capabilities = canvas_capabilities_for_mode(mode);
  if (state.resolved_params.is_object()) {
    state.resolved_params["canvas_mode"] = state.canvas_mode;
    state.resolved_params["canvas_capabilities"] = Json(state.canvas_capabilities);
  }
  // An editable canvas has no reason to show, so any old one is cleared. In the other modes a
  // given reason is kept, and the standard text fills a blank one.
  const bool reason_blank = oxv::text::trim(state.canvas_read_only_reason).empty();
  if (mode == kNormModeEditable || mode == kNormModeOoxml) {
    state.canvas_read_only_reason.clear();
  } else if (mode == kNormModeSemantic && reason_blank) {
    state.canvas_read_only_reason = std::string(kSemanticReadOnlyReason);
  } else if (mode == kNormModeReadOnly && reason_blank) {
    state.canvas_read_only_reason = std::string(kExternalReadOnlyReason);
  }
  return {};
}

// The slide id a manifest slide names, or the one all its object ids share before their first ":".
std::optional<std::string> norm_manifest_slide_id(const Json& slide) {
  if (auto id = stable_slide_id(norm_member(slide, "slide_id"))) return id;
  const Json* objects = norm_member(slide, "objects");
  if (objects == nullptr || !objects->is_array() || objects->empty()) return std::nullopt;
  // Objects "s1:title" and "s1:body" give "s1", provided stable_slide_id accepts it; "s1:title"
  // with "s2:body" gives none. One object without a text id or a colon also gives none, because
  // the slide could then be only partly identified.
  std::optional<std::string> shared;
  for (const Json& object : *objects) {
    const Json* object_id = norm_member(object, "object_id");
    if (object_id == nullptr || !object_id->is_string()) return std::nullopt;
    const std::string& text = object_id->get_ref<const std::string&>();
    const std::size_t colon = text.find(':');
    if (colon == std::string::npos) return std::nullopt;
    // stable_slide_id takes a JSON value, so the prefix is wrapped to pass the same check as a
    // written slide id.
    const Json prefix(text.substr(0, colon));
    auto id = stable_slide_id(&prefix);
    if (!id || (shared && *shared != *id)) return std::nullopt;
    shared = std::move(id);
  }
  return shared;
}

// Unique stable ids for every entry, or none when one is missing or repeated.
template <class IdOf>
std::optional<std::vector<std::string>> norm_unique_ids(const Json& entries, IdOf id_of) {
  // No entries give an empty list, which is not the same as none.
  std::vector<std::string> ids;
  std::set<std::string> seen;
  for (const Json& entry : entries) {
    auto id = id_of(entry);
    // insert() reports whether the id was new, so a repeat stops the walk here.
    if (!id || !seen.insert(*id).second) return std::nullopt;
    ids.push_back(std::move(*id));
  }
  return ids;
}

// Puts the manifest's slides into the order of the outline when both name the same slides. Decks whose
// pages or manifest slides lack unique ids, or whose counts differ, are left to the deck document.
oxv::Status norm_order_manifest(Json& params) {
  const Json* outline = norm_member(params, "outline");
  if (outline == nullptr || !outline->is_array()) return oxv::fail("resolved_params.outline must be an array");
  auto outline_ids =
      norm_unique_ids(*outline, [](const Json& page) { return stable_slide_id(norm_member(page, "slide_id")); });
  if (!outline_ids) return {};

  Json* manifest = norm_member(params, "slide_object_manifest");
  // The second name is tried when the first is missing or is not an object.
  if (manifest == nullptr || !manifest->is_object()) manifest = norm_member(params, "object_manifest");
  if (manifest == nullptr || !manifest->is_object()) return {};
  Json* slides = norm_member(*manifest, "slides");
  if (slides == nullptr || !slides->is_array()) return oxv::fail("manifest slides must be an array");
  if (slides->size() != outline_ids->size()) return {};
  auto manifest_ids = norm_unique_ids(*slides, norm_manifest_slide_id);
  if (!manifest_ids) return {};

  for (std::size_t i = 0; i < slides->size(); ++i) {
    const Json* objects = norm_member((*slides)[i], "objects");
    if (objects == nullptr || !objects->is_array()) continue;
    // The colon is part of the prefix, so slide "s1" does not accept an object called "s10:title".
    // Objects without a text id are not checked.
    const std::string prefix = (*manifest_ids)[i] + ":";
    for (const Json& object : *objects) {
      const Json* object_id = norm_member(object, "object_id");
      if (object_id != nullptr && object_id->is_string() &&
          !object_id->get_ref<const std::string&>().starts_with(prefix)) {
        return oxv::fail("manifest object IDs do not match their slide IDs");
      }
    }
  }

  const std::set<std::string> outline_set(outline_ids->begin(), outline_ids->end());
  const std::set<std::string> manifest_set(manifest_ids->begin(), manifest_ids->end());
  // Both lists are unique and equally long, so equal sets mean that one is a reordering of the
  // other. The find() below relies on this: it always hits, and `from` is a valid index.
  if (outline_set != manifest_set) return oxv::fail("outline and manifest slide IDs differ");
  // Built apart from the old array, because `from` counts in the old order. With outline b, a and
  // manifest a, b, the first round takes index 1 and stores slide b with slide_index 0 and page 1.
  Json ordered = Json::array();
  for (std::size_t p = 0; p < outline_ids->size(); ++p) {
    const std::string& id = (*outline_ids)[p];
    const std::size_t from =
        static_cast<std::size_t>(std::find(manifest_ids->begin(), manifest_ids->end(), id) - manifest_ids->begin());
    Json slide = (*slides)[from];
    if (slide.is_object()) {
      // slide_index counts from 0 and page from 1; both are rewritten because the slide may have
      // moved.
      slide["slide_index"] = p;
      slide["page"] = p + 1;
      slide["slide_id"] = id;
    }
    ordered.push_back(std::move(slide));
  }
  *slides = std::move(ordered);
  return {};
}

// The "slide_id" text of slide `index` of the document, when it has one.
std::optional<std::string> norm_slide_id_at(const OfficeDeckDocument& document, std::size_t index) {
  if (index >= document.outline.size()) return std::nullopt;
  const Json* id = norm_member(document.outline[index], "slide_id");
  if (id == nullptr || !id->is_string()) return std::nullopt;
  return id->get<std::string>();
}

void norm_select(OfficeArtifactState& state, const OfficeDeckDocument& document) {
  const std::uint64_t stored = state.selected_index;
  const std::uint64_t count = document.outline.size();
  // The empty deck is handled apart, since count - 1 would wrap around in unsigned arithmetic.
  // With 5 slides, a stored index of 7 becomes 4.
  state.selected_index = count == 0 ? 0 : std::min<std::uint64_t>(stored, count - 1);
  if (state.selected_object_id) {
    const std::string_view trimmed = oxv::text::trim(*state.selected_object_id);
    state.selected_object_id = trimmed.empty() ? std::nullopt : std::optional<std::string>(std::string(trimmed));
  }
  // Tests the stored index, not the clamped one: if the selected page no longer exists, the object
  // selection goes with it, even if the object can still be found.
  if (stored >= count) {
    state.selected_object_id.reset();
  } else if (state.selected_object_id) {
    if (auto location = document.object_location(*state.selected_object_id)) {
      // The object decides the page: with index 1 stored and the object now on slide 3, the
      // selection moves to 3.
      state.selected_index = location->first;
    } else {
      state.selected_object_id.reset();
    }
  }
}

// Points the annotation at the object, else the page by id, else the page by index that it names in the
// current deck; one that finds none of them is marked orphaned and keeps its original index.
oxv::Status norm_anchor_annotation(Json& note, const OfficeDeckDocument& document) {
  const Json* anchor = norm_member(note, "anchor");
  const bool anchor_is_object = anchor != nullptr && anchor->is_object();
  // Ids on the note itself win over those in its "anchor" object, which serve only to fill a gap.
  std::optional<std::string> object_id = norm_first_nonblank(note, "objectId", "object_id");
  if (!object_id && anchor_is_object) object_id = norm_first_nonblank(*anchor, "objectId", "object_id");
  std::optional<std::string> slide_id = norm_first_nonblank(note, "slide_id", "slideId");
  if (!slide_id && anchor_is_object) slide_id = norm_first_nonblank(*anchor, "slideId", "slide_id");
  std::optional<std::uint64_t> index;
  if (const Json* given = norm_member(note, "index")) index = oxv::json::as_u64(*given);

  const std::size_t count = document.outline.size();
  std::optional<std::size_t> anchored_index;
  std::string anchored_slide;
  std::string anchored_object;
  std::string_view status;
  // An object that is found settles the page as well, so a note follows its object to another
  // slide whatever slide id or index it carried.
  if (auto location = object_id ? document.object_location(*object_id) : std::nullopt) {
    auto id = norm_slide_id_at(document, location->first);
    // An anchored note must carry a slide id, so a slide without one is an error and not an
    // orphaned note.
    if (!id) return oxv::fail("annotation object points to a slide without an ID");
    anchored_index = location->first;
    anchored_slide = std::move(*id);
    anchored_object = *object_id;
    status = "object";
  } else {
    for (std::size_t i = 0; slide_id && i < count; ++i) {
      if (norm_slide_id_at(document, i) == slide_id) {
        anchored_index = i;
        anchored_slide = *slide_id;
        // `anchored_object` stays empty for a page match, so the object id the note carried is
        // cleared below.
        status = "page_only";
        break;
      }
    }
    // The index is the last resort because it says least: after a reorder the same number names
    // another slide.
    if (!anchored_index && index && *index < count) {
      auto id = norm_slide_id_at(document, static_cast<std::size_t>(*index));
      if (!id) return oxv::fail("annotation page points to a slide without an ID");
      anchored_index = static_cast<std::size_t>(*index);
      anchored_slide = std::move(*id);
      status = "page_only";
    }
  }

  if (!anchored_index) {
    // Written once only. The note's index becomes -1 below, so a later run must not replace the
    // position saved the first time.
    if (index && !note.contains("originalIndex")) note["originalIndex"] = *index;
    note["index"] = -1;
    note["slide_id"] = "";
    note["objectId"] = "";
    note["object_id"] = "";
    note["orphaned"] = true;
    note["anchorStatus"] = "orphaned";
    return {};
  }
  note["index"] = *anchored_index;
  note["slide_id"] = anchored_slide;
  note["objectId"] = anchored_object;
  note["object_id"] = anchored_object;
  if (Json* anchor_object = norm_member(note, "anchor"); anchor_object != nullptr && anchor_object->is_object()) {
    (*anchor_object)["slideId"] = anchored_slide;
  }
  // A note that was orphaned before and is found again loses the mark; a saved "originalIndex"
  // stays on it.
  if (note.contains("orphaned")) note.erase("orphaned");
  note["anchorStatus"] = std::string(status);
  return {};
}

}  // namespace

// Takes the state by value and returns the normalised copy. `existing_file` changes how a missing
// or unreadable deck is reported. The order of the calls matters: the file is bound before its
// path and digest are used, and the manifest is ordered before the document is built from it.
oxv::Result<OfficeArtifactState> normalize_artifact_state(OfficeArtifactState state,
                                                          std::string_view requested_session_id,
                                                          const SessionInfo& session, bool existing_file) {
  // A big native deck's manifest stays in its project's sidecar; the record keeps a light copy.
  shelve_native_manifest(state.resolved_params, std::filesystem::path(std::string(oxv::text::trim(state.output_path))));
  // Copied out now, because the steps below rewrite the parameters while the end of the function
  // still needs this value.
  const std::optional<Json> kept_in = manifest_kept_in(state.resolved_params);
  OXV_TRY_VOID(check_artifact_state_content(state, requested_session_id));
  norm_mirror_review_and_lock(state);

  std::string deck_sha256;
  std::filesystem::path deck_path;
  OXV_TRY_VOID(norm_bind_deck_file(state, requested_session_id, session, existing_file, deck_sha256, deck_path));
  // Needs the canonical path from the binding step, and must come before the steps that read the
  // manifest's slides.
  if (kept_in) OXV_TRY_VOID(unshelve_native_manifest(state.resolved_params, deck_path));
  OXV_TRY_VOID(norm_canvas_mode(state, deck_path, deck_sha256));
  OXV_TRY_VOID(norm_order_manifest(state.resolved_params));

  auto built = OfficeDeckDocument::from_resolved_params(state.resolved_params, state.state_revision,
                                                        state.selected_index, state.annotations);
  if (!built) return oxv::fail(built.error().text());
  OfficeDeckDocument document = std::move(*built);

  // Selection and annotations wait for the document, since it alone tells where an object now
  // lies.
  norm_select(state, document);
  for (Json& note : state.annotations) OXV_TRY_VOID(norm_anchor_annotation(note, document));

  // The document was built from the earlier selection and annotations. Without these two copies
  // the merged parameters and the projection would still show the old ones.
  document.annotations = state.annotations;
  document.current_slide = state.selected_index;
  if (auto merged = document.merge_into_resolved_params(state.resolved_params); !merged) {
    return oxv::fail(merged.error().text());
  }
  auto projection = document.projection();
  if (!projection) return oxv::fail(projection.error().text());
  state.deck_document = std::move(*projection);
  if (kept_in) {
    Json& manifest = state.resolved_params["slide_object_manifest"];
    // Made light only now, after the document and its projection were derived from the full
    // manifest.
    manifest = light_manifest(manifest, *kept_in);
  }

  // Measured last and over the whole record, because the merge, the projection and the light
  // manifest all change its size.
  OXV_TRY(const std::size_t whole, norm_pretty_size(state.to_json_value()));
  if (whole > kArtifactStateMaxBytes) {
    return oxv::fail(fmt::format("artifact state exceeds {} bytes", kArtifactStateMaxBytes));
  }
  return state;
}

oxv::Result<std::filesystem::path> resolve_artifact_output_path(const SessionInfo& session,
                                                                std::string_view output_path) {
  std::error_code ec;
  // canonical() fails for a path that does not exist and resolves links, so the tests below judge
  // the real file and not a link's name.
  const std::filesystem::path canonical =
      std::filesystem::canonical(std::filesystem::path(std::string(oxv::text::trim(output_path))), ec);
  if (ec) return oxv::fail("artifact output_path is not accessible: " + ec.message());
  if (!norm_is_regular_file(canonical) || !norm_has_pptx_extension(canonical)) {
    return oxv::fail("artifact output_path must be a canonical .pptx file");
  }
  // The session's entries are canonicalised as well, so a link or another spelling of the same
  // file still matches.
  for (const std::string& artifact : session.artifacts) {
    std::error_code entry_ec;
    const std::filesystem::path entry = std::filesystem::canonical(std::filesystem::path(artifact), entry_ec);
    // A registered file that has since gone is skipped; it must not hide a later entry that
    // matches.
    if (entry_ec) continue;
    if (norm_is_regular_file(entry) && norm_has_pptx_extension(entry) && entry == canonical) return entry;
  }
  return oxv::fail("artifact output_path is not registered in this session");
}

std::optional<std::string> stable_slide_id(const oxv::Json* value) {
  // Null is accepted so that the result of a member lookup can be passed on untested.
  if (value == nullptr || !value->is_string()) return std::nullopt;
  const std::string_view trimmed = oxv::text::trim(value->get_ref<const std::string&>());
  if (!pptx_gen::deck_document::is_stable_id(trimmed)) return std::nullopt;
  return std::string(trimmed);
}

std::vector<std::string> canvas_capabilities_for_mode(std::string_view mode) {
  if (mode == kNormModeEditable) {
    // "patch_page_ir" is the one edit op the object manifest offers on the elements the engine drew
    // from the Page IR; the manifest, not the canvas, decides which elements take it.
    return {"set_object_text", "set_notes",     "set_chart_data", "set_visual_crop", "patch_page_ir",
            "rebuild_slide",   "add_slide",     "delete_slide",   "comment"};
  }
  if (mode == kNormModeSemantic) return {"set_object_text", "set_notes", "comment"};
  if (mode == kNormModeOoxml) {
    std::vector<std::string> names;
    // The names come from the native editor's own list, so this mode offers what that editor
    // reports; entries that are not text are left out.
    for (const Json& name : pptx_gen::native_edit::capabilities()) {
      if (name.is_string()) names.push_back(name.get<std::string>());
    }
    return names;
  }
  // Reached by the read-only mode and by any unknown text, so an unrecognised mode gets the
  // smallest set.
  return {"comment"};
}

}  // namespace office_store
