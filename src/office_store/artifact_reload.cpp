/*
 * Rebuilds a session's editing state after its deck was changed from outside. The reload first
 * proves, under the session lock, that the stored state and the deck are at the revisions the
 * caller names. It then derives new parameters in one of three ways: reloading a native deck,
 * recovering text semantically, or building a read-only placeholder with one page per slide.
 * Annotations are moved to match, and the state is normalized and stored. A placeholder state gets
 * one more chance, from a sidecar that describes the very deck on disk; that step works on a state
 * that is already normalized.
 */
#include "office_store/artifact_reload.h"


#include <algorithm>
#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "common/beside.h"
#include "common/fs.h"
#include "common/text.h"
#include "office_store/artifact_normalize.h"
#include "office_store/artifact_ops.h"
#include "office_store/sidecar_ledger.h"
#include "office_store/store.h"
#include "pptx_gen/custom_properties.h"
#include "pptx_gen/document.h"
#include "pptx_gen/native_edit/binding.h"
#include "pptx_gen/native_edit/project.h"
#include "pptx_gen/native_edit/run_state.h"
#include "pptx_gen/object_manifest/external_recovery.h"
#include "pptx_gen/object_manifest/semantic_identity.h"

namespace office_store {

namespace {

using oxv::Json;
namespace stdfs = std::filesystem;

// One code serves for a stale stored state, a deck that is not at the named revision and a deck
// that has not changed at all, so a caller cannot tell these apart by the error.
constexpr std::string_view kRevisionConflict = "artifact_revision_conflict";

// Stays at the maximum instead of wrapping to 0, which would make a newer state look older than
// the ones before it.
uint64_t reload_next_revision(uint64_t revision) {
  return revision == std::numeric_limits<uint64_t>::max() ? revision : revision + 1;
}

// A member of an object, or null when the value is not an object or lacks the key.
const Json* reload_member(const Json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

// Takes nothing but a JSON true: a missing key, the string "true" or the number 1 all read as
// false.
bool reload_external_read_only(const Json& params) {
  const Json* flag = reload_member(params, "external_read_only");
  return flag && flag->is_boolean() && flag->get<bool>();
}

// The annotation's "index" when it is an integer that fits a signed 64-bit value, else -1.
int64_t reload_annotation_index(const Json& annotation) {
  const Json* index = reload_member(annotation, "index");
  if (!index || !index->is_number_integer()) return -1;
  return oxv::json::as_i64(*index).value_or(-1);
}

void reload_erase(Json& object, std::string_view key) {
  auto it = object.find(key);
  if (it != object.end()) object.erase(it);
}

// Detaches an annotation from its page but keeps it. An annotation at index 4 gets originalIndex 4
// and index -1. If it is orphaned again on a later reload, its index is already -1, so the
// originalIndex of 4 survives; writing it without the check would lose the page it came from.
void reload_orphan(Json& annotation, int64_t index) {
  if (index >= 0) annotation["originalIndex"] = index;
  annotation["index"] = -1;
  annotation["objectId"] = "";
  annotation["orphaned"] = true;
  annotation["anchorStatus"] = "orphaned";
}

// The manifest slide that stands for new slide `j`: the first whose "slide_index" is j or whose "page" is
// j + 1; the slide at position j when no slide carries either key.
const Json* reload_manifest_slide(const Json& slides, std::size_t j) {
  bool keyed = false;
  for (const Json& slide : slides) {
    const Json* index = reload_member(slide, "slide_index");
    const Json* page = reload_member(slide, "page");
    if (index || page) keyed = true;
    if (index && oxv::json::as_u64(*index) == j) return &slide;
    if (page && oxv::json::as_u64(*page) == j + 1) return &slide;
  }
  // Position counts only for a list without keys. Once one slide carries a key, a miss means the
  // slide is absent, and falling back to position could return another slide's objects.
  if (keyed || j >= slides.size()) return nullptr;
  return &slides[j];
}

// Looks up the object on new slide j alone, so an id that now sits on another slide does not
// count. "object_manifest" is consulted when "slide_object_manifest" is missing or not an object;
// any other malformed level simply yields false.
bool reload_manifest_lists_object(const Json& params, std::size_t j, std::string_view object_id) {
  const Json* manifest = reload_member(params, "slide_object_manifest");
  if (!manifest || !manifest->is_object()) manifest = reload_member(params, "object_manifest");
  if (!manifest || !manifest->is_object()) return false;
  const Json* slides = reload_member(*manifest, "slides");
  if (!slides || !slides->is_array()) return false;
  const Json* slide = reload_manifest_slide(*slides, j);
  const Json* objects = slide ? reload_member(*slide, "objects") : nullptr;
  if (!objects || !objects->is_array()) return false;
  for (const Json& object : *objects) {
    const Json* id = reload_member(object, "object_id");
    if (id && id->is_string() && id->get_ref<const std::string&>() == object_id) return true;
  }
  return false;
}

// The sidecar's bytes, when it is a regular file of at most the cap. The read never waits: a FIFO, a
// device or a folder is refused right after opening, a bigger file without being read whole.
std::optional<std::string> reload_read_sidecar(const stdfs::path& sidecar) {
  auto bytes = oxv::fs::read_beside(sidecar, kSidecarMaxBytes);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

}  // namespace

// Builds parameters that show the deck without claiming to know its contents: outline and manifest
// both have one entry per slide, and the object lists are empty. For a revision starting
// "0123456789abcdef", the first page gets the id "external-0123456789ab-1". The external_read_only
// flag matters later, since it bars the semantic attempt of the next reload and is required by
// recover_from_current_sidecar.
Json external_read_only_params(std::string_view actual_revision, std::size_t slide_count) {
  const std::string prefix(actual_revision.substr(0, std::min<std::size_t>(12, actual_revision.size())));
  Json outline = Json::array();
  Json slides = Json::array();
  for (std::size_t i = 0; i < slide_count; ++i) {
    Json page = Json::object();
    page["slide_id"] = fmt::format("external-{}-{}", prefix, i + 1);
    page["title"] = fmt::format("外部版本 · 第 {} 页", i + 1);
    page["page_type"] = "external";
    page["layout_variant"] = "external-read-only";
    outline.push_back(std::move(page));
    Json slide = Json::object();
    // "slide_index" counts from 0 and "page" from 1, the same pairing reload_manifest_slide
    // expects.
    slide["slide_index"] = i;
    slide["page"] = i + 1;
    slide["objects"] = Json::array();
    slides.push_back(std::move(slide));
  }
  Json manifest = Json::object();
  manifest["schema_version"] = 1;
  manifest["slides"] = std::move(slides);
  Json params = Json::object();
  params["schema_version"] = 1;
  params["external_read_only"] = true;
  params["external_revision"] = std::string(actual_revision);
  params["outline"] = std::move(outline);
  params["slide_object_manifest"] = std::move(manifest);
  return params;
}

// Used when nothing links old slides to new ones, so position is trusted only if the page count is
// unchanged. With 5 pages before and after, an annotation on index 3 stays there as "page_only";
// with 6 pages after, it is orphaned with originalIndex 3. Object ids are dropped either way, and
// entries that are not objects pass through untouched.
std::vector<Json> remap_annotations_by_index(std::vector<Json> annotations, std::size_t outline_length,
                                             std::size_t slide_count) {
  const bool same_length = outline_length == slide_count;
  for (Json& annotation : annotations) {
    if (!annotation.is_object()) continue;
    const int64_t index = reload_annotation_index(annotation);
    annotation["objectId"] = "";
    if (index >= 0 && same_length && static_cast<uint64_t>(index) < slide_count) {
      reload_erase(annotation, "orphaned");
      annotation["anchorStatus"] = "page_only";
      continue;
    }
    reload_orphan(annotation, index);
  }
  return annotations;
}

// slide_map[j] is the old index of new slide j. With the map {2, 0, 1}, an annotation on old index
// 2 moves to 0 and one on old index 0 moves to 1. The object anchor is kept only if the recovered
// manifest still lists that object on the new slide; otherwise the annotation falls back to its
// page.
std::vector<Json> remap_annotations_by_slide_map(std::vector<Json> annotations,
                                                 const std::vector<std::size_t>& slide_map,
                                                 const Json& recovered_params) {
  const std::size_t count = slide_map.size();
  std::vector<std::optional<std::size_t>> new_index_of_old(count);
  // Inverts the map. An entry at or past the count is skipped, which leaves its slide without an
  // old counterpart, and if two new slides name the same old one, the later slide wins.
  for (std::size_t j = 0; j < count; ++j)
    if (slide_map[j] < count) new_index_of_old[slide_map[j]] = j;
  for (Json& annotation : annotations) {
    if (!annotation.is_object()) continue;
    const int64_t index = reload_annotation_index(annotation);
    // The range tests must come before the lookup, because the index is -1 for a missing or
    // unusable value.
    if (index < 0 || static_cast<uint64_t>(index) >= count || !new_index_of_old[index]) {
      reload_orphan(annotation, index);
      continue;
    }
    const std::size_t j = *new_index_of_old[index];
    annotation["index"] = j;
    reload_erase(annotation, "orphaned");
    const Json* object_id = reload_member(annotation, "objectId");
    const std::string wanted(object_id && object_id->is_string()
                                 ? oxv::text::trim(object_id->get_ref<const std::string&>())
                                 : std::string_view());
    if (!wanted.empty() && reload_manifest_lists_object(recovered_params, j, wanted)) {
      annotation["anchorStatus"] = "object";
    } else {
      annotation["objectId"] = "";
      annotation["anchorStatus"] = "page_only";
    }
  }
  return annotations;
}

// Takes no lock itself; the reload calls it while holding the session lock, so the state checked
// here is the one it goes on to replace.
oxv::Result<std::pair<SessionInfo, OfficeArtifactState>> check_reload_preconditions(std::string_view session_id,
                                                                                   std::string_view expected_revision,
                                                                                   std::string_view actual_revision) {
  OXV_TRY(SessionInfo session, office_session_get(session_id));
  OXV_TRY(OfficeArtifactState persisted, load_persisted_artifact_state(session_id, session));
  if (persisted.artifact_revision != expected_revision) return oxv::fail(std::string(kRevisionConflict));
  // Stays empty when the deck cannot be resolved or hashed, so a non-empty actual_revision then
  // ends in the conflict error.
  std::string current;
  if (auto deck = resolve_artifact_output_path(session, persisted.output_path))
    if (auto digest = artifact_file_sha256(*deck)) current = std::move(*digest);
  if (current != actual_revision || current == expected_revision) return oxv::fail(std::string(kRevisionConflict));
  return std::pair{std::move(session), std::move(persisted)};
}

oxv::Result<OfficeArtifactState> office_artifact_reload_external(std::string_view session_id,
                                                                 std::string_view expected_revision,
                                                                 std::string_view actual_revision) {
  auto guard = session_lock(session_id);
  OXV_TRY(auto checked, check_reload_preconditions(session_id, expected_revision, actual_revision));
  // The run state a native deck's reload writes, noted in the session's ledger once the lock (which the
  // ledger takes too) is let go.
  std::optional<std::pair<stdfs::path, std::string>> native_run_state;
  auto& [session, persisted] = checked;
  // Edits go to a copy, since the revision number of the persisted state is still needed further
  // down.
  OfficeArtifactState state = persisted;

  OXV_TRY(const stdfs::path deck_path, resolve_artifact_output_path(session, state.output_path));
  auto deck_bytes = oxv::fs::read_beside(deck_path);
  if (!deck_bytes)
    return oxv::fail(fmt::format("外部 PPTX 无法读取: open \"{}\": {}", deck_path.string(), deck_bytes.error().cause()));
  auto deck = pptx_gen::PptxDocument::from_bytes(*deck_bytes);
  if (!deck) return oxv::fail(fmt::format("外部 PPTX 无法读取: {}", deck.error()));
  if (deck->slides.empty()) return oxv::fail("外部 PPTX 没有可显示的页面");
  const std::size_t slide_count = deck->slides.size();
  const Json* outline = reload_member(state.resolved_params, "outline");
  // Measured now because every branch below replaces resolved_params, and the index remapping
  // needs the page count from before the reload.
  const std::size_t outline_length = outline && outline->is_array() ? outline->size() : 0;

  std::optional<Json> native_params;
  // For a native deck a failed reload is final, unlike the semantic attempt: it does not fall back
  // to the read-only placeholder.
  if (pptx_gen::native_edit::is_native(state.resolved_params)) {
    OXV_TRY(Json reloaded, pptx_gen::native_edit::reload_existing(deck_path, state.resolved_params));
    native_params = std::move(reloaded);
  }

  // Any failure of the semantic attempt just means nothing is recovered.
  std::optional<pptx_gen::object_manifest::ExternalSemanticRecovery> recovery;
  // The mode must be exactly "editable". A deck already in "editable_semantic" does not qualify,
  // so unless it is native, its next outside change leads to the read-only branch.
  if (!native_params && state.canvas_mode == "editable" && !reload_external_read_only(state.resolved_params)) {
    const std::optional<Json> identity = pptx_gen::read_embedded_semantic_identity(*deck);
    auto recovered = pptx_gen::object_manifest::recover_external_semantic_params(
        state.resolved_params, *deck, identity ? &*identity : nullptr, std::string(expected_revision),
        std::string(actual_revision));
    if (recovered) recovery = std::move(*recovered);
  }

  // Selection and histories refer to the replaced deck, so they are cleared whichever branch
  // follows.
  state.artifact_revision = std::string(actual_revision);
  state.selected_index = 0;
  state.selected_object_id.reset();
  state.undo_stack.clear();
  state.redo_stack.clear();
  state.version_history.clear();

  if (native_params) {
    state.resolved_params = std::move(*native_params);
    state.annotations = remap_annotations_by_index(std::move(state.annotations), outline_length, slide_count);
    state.canvas_mode = "editable_ooxml";
    state.canvas_capabilities = canvas_capabilities_for_mode(state.canvas_mode);
    state.canvas_read_only_reason.clear();
    // The sidecar is written before the state is stored. If this fails, the function returns with
    // the stored state still at its old revision.
    OXV_TRY_VOID(write_json_value(pptx_gen::native_edit::sidecar_path(deck_path, "resolved.json"),
                                  state.resolved_params));
    OXV_TRY(std::string run_state, pptx_gen::native_edit::reset_inspection(deck_path));
    native_run_state.emplace(pptx_gen::native_edit::sidecar_path(deck_path, "run_state.json"), std::move(run_state));
  } else if (recovery) {
    // The remapping reads recovery->params, so it has to run before those parameters are moved
    // into the state.
    state.annotations =
        remap_annotations_by_slide_map(std::move(state.annotations), recovery->slide_map, recovery->params);
    state.resolved_params = std::move(recovery->params);
    state.canvas_mode = "editable_semantic";
    state.canvas_capabilities = canvas_capabilities_for_mode(state.canvas_mode);
    state.canvas_read_only_reason = fmt::format("已恢复 {} 个文字/讲稿对象；{} 个布局或视觉对象保持锁定",
                                                recovery->recovered_objects, recovery->unsupported_objects);
  } else {
    state.resolved_params = external_read_only_params(actual_revision, slide_count);
    state.annotations = remap_annotations_by_index(std::move(state.annotations), outline_length, slide_count);
    state.canvas_mode = "read_only_external";
    state.canvas_capabilities = canvas_capabilities_for_mode(state.canvas_mode);
    state.canvas_read_only_reason = std::string(kExternalReadOnlyReason);
  }
  state.state_revision = reload_next_revision(persisted.state_revision);
  state.time.updated = now_ms();

  OXV_TRY(OfficeArtifactState normalized, normalize_artifact_state(std::move(state), session_id, session, false));
  // Has an effect only after the read-only branch, as it declines other canvas modes. On success
  // the revision number has been raised twice, once above and once in there. On failure the
  // read-only state is stored as it is.
  if (auto recovered = recover_from_current_sidecar(session_id, session, normalized))
    normalized = std::move(*recovered);
  OXV_TRY_VOID(store_artifact_state(session_id, normalized));
  guard.unlock();
  if (native_run_state) OXV_TRY_VOID(record_sidecar_write(session_id, native_run_state->first, native_run_state->second));
  return normalized;
}

// Tries to turn a read-only external state into a semantically editable one. Every failure gives
// none rather than an error, so the caller can keep the state it has. Annotations are carried over
// unchanged.
std::optional<OfficeArtifactState> recover_from_current_sidecar(std::string_view session_id,
                                                                const SessionInfo& session,
                                                                const OfficeArtifactState& state) {
  if (state.canvas_mode != "read_only_external" || !reload_external_read_only(state.resolved_params))
    return std::nullopt;
  const stdfs::path deck_path(state.output_path);
  auto digest = artifact_file_sha256(deck_path);
  // The deck may have changed again since the state was made; parameters recovered now would then
  // belong to a different revision.
  if (!digest || *digest != state.artifact_revision) return std::nullopt;

  auto bytes = reload_read_sidecar(pptx_gen::native_edit::sidecar_path(deck_path, "resolved.json"));
  if (!bytes) return std::nullopt;
  auto sidecar = oxv::json::parse(*bytes);
  if (!sidecar) return std::nullopt;
  // The sidecar records the hash of the deck it was written for, so one left over from another
  // revision is turned away here.
  const Json* recorded = reload_member(*sidecar, "pptx_sha256");
  if (!recorded || !recorded->is_string() || recorded->get_ref<const std::string&>() != state.artifact_revision)
    return std::nullopt;
  if (!reload_member(*sidecar, "semantic_identity")) return std::nullopt;

  auto deck_bytes = oxv::fs::read_beside(deck_path);
  if (!deck_bytes) return std::nullopt;
  auto deck = pptx_gen::PptxDocument::from_bytes(*deck_bytes);
  if (!deck) return std::nullopt;
  const std::optional<Json> identity = pptx_gen::read_embedded_semantic_identity(*deck);
  if (!identity) return std::nullopt;
  // A matching hash is not enough: the sidecar, the parsed deck and the identity embedded in the
  // deck must also agree with each other.
  if (!pptx_gen::object_manifest::verify_semantic_edit_binding(*sidecar, *deck, *identity)) return std::nullopt;
  // Both revision arguments are the same here, because the sidecar already describes this deck;
  // the reload passes the old and the new revision instead.
  auto recovery = pptx_gen::object_manifest::recover_external_semantic_params(
      *sidecar, *deck, &*identity, state.artifact_revision, state.artifact_revision);
  if (!recovery) return std::nullopt;

  OfficeArtifactState recovered = state;
  recovered.resolved_params = std::move(recovery->params);
  recovered.canvas_mode = "editable_semantic";
  recovered.canvas_read_only_reason =
      fmt::format("已从当前版本侧车恢复 {} 个文字/讲稿对象；布局与视觉对象保持锁定", recovery->recovered_objects);
  recovered.undo_stack.clear();
  recovered.redo_stack.clear();
  recovered.version_history.clear();
  recovered.state_revision = reload_next_revision(state.state_revision);
  recovered.time.updated = now_ms();
  auto normalized = normalize_artifact_state(std::move(recovered), session_id, session, true);
  if (!normalized) return std::nullopt;
  return std::move(*normalized);
}

}  // namespace office_store
