/*
 * Merges what the canvas reports with the recorded artifact view into one JSON description of a
 * deck and its current slide. merge_deck_view first needs a usable slide index, then picks a mode,
 * and then compares paths and revisions, ending with a hash of the file on disk. Only when all of
 * these agree do the artifact's outline, locks, objects and the annotations enter the result;
 * otherwise the slide is described from the canvas alone. The steps build on each other, since
 * read-only mode skips the comparison and the outline page exists only after it succeeded.
 * Bounding of page content is left to outline_page_content and the deck sanitizers.
 */
#include "main/deck_view.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <utility>

#include "common/fs.h"
#include "common/text.h"
#include "main/arg_utils.h"
#include "main/deck_sanitizers.h"

namespace main_app {
namespace {

using oxv::Json;
namespace stdfs = std::filesystem;

// Goes with the slide count limit below: 0-based index 999 is the last slide of a deck of 1000, so
// the two must change together.
constexpr std::uint64_t kDvMaxSlideIndex = 999;
constexpr std::uint64_t kDvMaxSlideCount = 1000;
constexpr std::size_t kDvBulletsLookedAt = 12;
constexpr std::size_t kDvAnnotationsLookedAt = 8;
// Equal to the cap slide_object_manifest puts on the deck document. With both the same, an object
// found as the current one is also among the objects listed in the view.
constexpr std::size_t kDvDocumentObjects = 32;

// Holds views, not copies, which works because the table below fills it with string literals.
struct DvCanvasMode {
  std::string_view name;
  std::vector<std::string_view> capabilities;
};

// Built on the first call and never changed, so references and pointers into it stay valid for the
// rest of the run.
const std::array<DvCanvasMode, 4>& dv_modes() {
  static const std::array<DvCanvasMode, 4> modes{{
      {"editable",
       {"set_object_text", "set_notes", "set_chart_data", "set_visual_crop", "patch_page_ir", "rebuild_slide",
        "add_slide", "delete_slide", "comment"}},
      {"editable_semantic", {"set_object_text", "set_notes", "comment"}},
      {"editable_ooxml", {"set_object_text", "set_text_runs", "set_notes", "comment"}},
      {"read_only_external", {"comment"}},
  }};
  return modes;
}

// The match is exact, and an unknown name gives null. Callers go on with the entry's own name and
// not the text they looked up, so the view they hold does not depend on the JSON it came from.
const DvCanvasMode* dv_mode(std::string_view name) {
  for (const auto& mode : dv_modes()) {
    if (mode.name == name) return &mode;
  }
  return nullptr;
}

// Folds "absent" and "not a string" into one null, while an empty string still gives a pointer.
// The pointer is into `value` and lives no longer than it.
const std::string* dv_text(const Json* value) {
  return value != nullptr && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

// Drops the error on purpose of comparison: a path that cannot be resolved simply matches nothing.
std::optional<stdfs::path> dv_canonical(std::string_view path) {
  auto canonical = oxv::fs::canonical(stdfs::path(std::string(path)));
  if (!canonical) return std::nullopt;
  return *canonical;
}

// Trimmed, ASCII letters lowered.
std::string dv_revision(const std::string& text) { return oxv::text::ascii_lower(oxv::text::trim(text)); }

// The artifact's own mode; "editable_semantic" counts only with text-only recovery.
std::optional<std::string_view> dv_artifact_mode(const Json& view) {
  const Json* mode = oxv::json::pointer(view, "/workspace_state/canvas_mode");
  // Looked at only when the workspace state has no such key. An unknown mode there ends in none
  // and does not lead here.
  if (mode == nullptr) mode = oxv::json::pointer(view, "/resolved_params/canvas_mode");
  const std::string* text = dv_text(mode);
  if (text == nullptr) return std::nullopt;
  const DvCanvasMode* known = dv_mode(*text);
  if (known == nullptr) return std::nullopt;
  if (known->name == "editable_semantic") {
    const std::string* level = dv_text(oxv::json::pointer(view, "/resolved_params/external_semantic_recovery/level"));
    if (level == nullptr || *level != "text_only") return std::nullopt;
  }
  return known->name;
}

// The display text of the listed artifact path that is the canvas target; none without a match.
std::optional<std::string> dv_matched_target(const Json& canvas, const std::vector<std::string>& artifact_paths) {
  const std::string* raw = dv_text(json_member(&canvas, "target"));
  if (raw == nullptr) return std::nullopt;
  const std::string_view target = oxv::text::trim(*raw);
  // The extension is tested on the text before the file system is touched.
  if (!oxv::text::equal_ignoring_ascii_case(stdfs::path(std::string(target)).extension().string(), ".pptx")) {
    return std::nullopt;
  }
  auto canonical_target = dv_canonical(target);
  if (!canonical_target) return std::nullopt;
  // Both sides are compared in canonical form, so a relative path or one through a symbolic link
  // still finds its file. A listed path that no longer resolves is passed over.
  for (const auto& listed : artifact_paths) {
    auto canonical = dv_canonical(listed);
    if (canonical && *canonical == *canonical_target) return oxv::text::to_valid_utf8(canonical->native());
  }
  return std::nullopt;
}

// The six checks that the artifact view and the canvas describe the very bytes of the target.
bool dv_trusted(const Json& canvas, const Json& view, const std::string& target) {
  const std::string* output_path = dv_text(json_member(&view, "output_path"));
  if (output_path == nullptr) return false;
  auto canonical_output = dv_canonical(*output_path);
  auto canonical_target = dv_canonical(target);
  if (!canonical_output || !canonical_target || *canonical_output != *canonical_target) return false;
  const std::string* view_text = dv_text(json_member(&view, "artifact_revision"));
  if (view_text == nullptr) return false;
  // Trimming and lowering both revisions lets the same digest in capitals compare equal.
  const std::string view_revision = dv_revision(*view_text);
  const std::string* canvas_text = dv_text(json_member(&canvas, "artifact_revision"));
  if (canvas_text == nullptr) return false;
  const std::string canvas_revision = dv_revision(*canvas_text);
  // Equal texts are not enough: two matching revisions that do not have the form of a SHA-256 are
  // refused before the file is read.
  if (!looks_like_sha256(view_revision) || canvas_revision != view_revision) return false;
  // Hashing reads the file, so it comes after the cheaper checks. It catches a file that changed
  // after both revisions were recorded, and a failed read counts as a mismatch.
  auto digest = sha256_file_hex(stdfs::path(target));
  return digest && *digest == view_revision;
}

Json dv_deck_document(const Json& document, std::uint64_t index) {
  Json out = Json::object();
  // These four keys are always written, with null for a missing one, so the shape of the result
  // does not vary with the input.
  for (const char* key : {"schema_version", "deck_id", "revision", "current_slide"}) {
    const Json* value = json_member(&document, key);
    out[key] = value != nullptr ? *value : Json(nullptr);
  }
  const Json* slide = deck_slide_at(json_member(&document, "slides"), index);
  out["slide"] = slide != nullptr ? *slide : Json(nullptr);
  Json objects = Json::array();
  const std::string* slide_id = dv_text(json_member(slide, "slide_id"));
  const Json* all = json_member(&document, "objects");
  // Without a slide or its text id the list stays empty; objects of other slides are not offered
  // in its place.
  if (slide_id != nullptr && all != nullptr && all->is_array()) {
    for (const auto& object : *all) {
      if (objects.size() == kDvDocumentObjects) break;
      const std::string* id = dv_text(json_member(&object, "slide_id"));
      if (id != nullptr && *id == *slide_id) objects.push_back(object);
    }
  }
  out["objects"] = std::move(objects);
  return out;
}

std::optional<Json> dv_content_by_role(std::string_view role, const Json& page) {
  if (role == "title" || role == "subtitle" || role == "notes") {
    if (auto text = json_trimmed_text(json_member(&page, role), 2000)) return Json(std::move(*text));
    return std::nullopt;
  }
  if (role == "body") {
    const Json* bullets = json_member(&page, "bullets");
    if (bullets == nullptr) return std::nullopt;
    // Wraps the bullets in a page of their own so that outline_page_content applies the same
    // limits as for a full page. With no other key to keep, a result that is present must hold
    // "bullets", which makes the lookup below valid.
    const Json only = Json{{"bullets", *bullets}};
    auto content = outline_page_content(&only);
    if (!content) return std::nullopt;
    return (*content)["bullets"];
  }
  if (role == "chart") return chart_spec_view(json_member(&page, "chart"));
  if (role == "visual") return asset_spec_view(json_member(&page, "visual"));
  // Any other role has no counterpart on the outline page, so the object is reported without
  // content.
  return std::nullopt;
}

std::optional<Json> dv_current_object(const Json& selected, const Json& view, std::uint64_t index,
                                      std::string_view mode, const Json* page) {
  const std::optional<std::string> wanted = json_trimmed_text(json_member(&selected, "object_id"), 128);
  const Json* entry = nullptr;
  // The loop runs over a temporary vector, but its pointers lead into `view`, so `entry` stays
  // valid after the loop.
  for (const Json* candidate : slide_object_manifest(view, index)) {
    const std::string* id = dv_text(json_member(candidate, "object_id"));
    // An object without a text id matches only a selection that has no usable id either. The first
    // match in manifest order wins.
    if ((id == nullptr && !wanted) || (id != nullptr && wanted && *id == *wanted)) {
      entry = candidate;
      break;
    }
  }
  if (entry == nullptr) return std::nullopt;
  Json out = Json::object();
  const Json* object_id = json_member(entry, "object_id");
  out["object_id"] = object_id != nullptr ? *object_id : Json(nullptr);
  const auto role = json_trimmed_text(json_member(entry, "role"), 32);
  const auto kind = json_trimmed_text(json_member(entry, "kind"), 32);
  out["role"] = role ? Json(*role) : Json(nullptr);
  out["kind"] = kind ? Json(*kind) : Json(nullptr);
  // In this mode the text and edit details come from the manifest entry itself and are copied as
  // they stand; in the other modes the content is taken from the outline page by role.
  if (mode == "editable_ooxml") {
    for (const char* key : {"text", "runs", "edit_ops", "source_part", "slot_key"}) {
      if (const Json* value = json_member(entry, key)) out[key] = *value;
    }
  } else if (const std::string* role_text = dv_text(json_member(entry, "role"));
             role_text != nullptr && page != nullptr && page->is_object()) {
    if (auto content = dv_content_by_role(*role_text, *page)) out["content"] = std::move(*content);
  }
  return out;
}

}  // namespace

// Each part is optional and bounded separately, so one unusable part does not cost the others; a
// page with none gives nothing. dv_content_by_role also calls this, so a changed bullet limit
// takes effect in both places.
std::optional<Json> outline_page_content(const Json* page) {
  if (page == nullptr || !page->is_object()) return std::nullopt;
  Json out = Json::object();
  if (auto text = json_trimmed_text(json_member(page, "title"), 360)) out["title"] = std::move(*text);
  if (auto text = json_trimmed_text(json_member(page, "subtitle"), 360)) out["subtitle"] = std::move(*text);
  if (auto text = json_trimmed_text(json_member(page, "notes"), 2000)) out["notes"] = std::move(*text);
  if (const Json* bullets = json_member(page, "bullets"); bullets != nullptr && bullets->is_array()) {
    Json kept = Json::array();
    // The bound is on the input index, so a blank or unusable bullet among the first twelve is not
    // replaced by a later one.
    for (std::size_t i = 0; i < bullets->size() && i < kDvBulletsLookedAt; ++i) {
      if (auto text = json_trimmed_text(&(*bullets)[i], 500)) kept.push_back(std::move(*text));
    }
    if (!kept.empty()) out["bullets"] = std::move(kept);
  }
  if (auto chart = chart_spec_view(json_member(page, "chart"))) out["chart"] = std::move(*chart);
  if (auto visual = asset_spec_view(json_member(page, "visual"))) out["visual"] = std::move(*visual);
  if (auto refs = source_refs_view(json_member(page, "source_refs"))) out["source_refs"] = std::move(*refs);
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<Json> merge_deck_view(const std::optional<Json>& canvas_context,
                                    const std::vector<std::string>& artifact_paths,
                                    const std::optional<Json>& artifact_view) {
  // 1: the gate.
  if (!canvas_context || !canvas_context->is_object()) return std::nullopt;
  const Json& canvas = *canvas_context;
  for (const char* key : {"render", "steel_selection", "steel_template"}) {
    // An explicit null counts as absent. Any other value under one of these keys means the canvas
    // is not described as a deck at all.
    if (const Json* value = json_member(&canvas, key); value != nullptr && !value->is_null()) return std::nullopt;
  }
  const Json* current = json_member(&canvas, "current_slide");
  if (current == nullptr || !current->is_object()) return std::nullopt;
  const Json* index_value = json_member(current, "index");
  const auto index_n = index_value != nullptr ? oxv::json::as_u64(*index_value) : std::nullopt;
  // The index is the one thing that cannot be defaulted: without it, or above 999, there is no
  // view.
  if (!index_n || *index_n > kDvMaxSlideIndex) return std::nullopt;
  const std::uint64_t index = *index_n;

  // 2-4: the effective mode.
  std::optional<std::string_view> mode;
  // The artifact's mode comes first, the canvas's own is asked only when that gives none, and
  // "editable" is the last resort.
  if (artifact_view) mode = dv_artifact_mode(*artifact_view);
  if (!mode) {
    if (const std::string* text = dv_text(json_member(&canvas, "canvas_mode"))) {
      if (const DvCanvasMode* known = dv_mode(*text)) mode = known->name;
    }
  }
  // The dereference relies on the name being in the table: `mode` holds a name taken from it, and
  // the fallback "editable" has to remain one of its entries.
  const DvCanvasMode& effective = *dv_mode(mode.value_or("editable"));
  const bool read_only = effective.name == "read_only_external";

  // 5-7: trust.
  const Json* view = nullptr;
  std::optional<std::string> target;
  bool trusted = false;
  std::optional<std::uint64_t> slide_count;
  const Json* page = nullptr;
  // Read-only mode skips the path lookup and the hash, so `view` and `page` stay null and no
  // target is reported.
  if (!read_only) {
    target = dv_matched_target(canvas, artifact_paths);
    if (target && artifact_view && dv_trusted(canvas, *artifact_view, *target)) {
      trusted = true;
      view = &*artifact_view;
      if (const Json* outline = oxv::json::pointer(*view, "/resolved_params/outline");
          outline != nullptr && outline->is_array()) {
        slide_count = outline->size();
        // The outline of a matched artifact is decisive. With five pages, index 5 gives no view at
        // all and does not fall back to the count the canvas claims.
        if (index >= outline->size()) return std::nullopt;
        page = &(*outline)[static_cast<std::size_t>(index)];
      }
    }
  }

  // 8: the slide count.
  if (!slide_count) {
    const Json* count_value = json_member(&canvas, "slide_count");
    const auto count = count_value != nullptr ? oxv::json::as_u64(*count_value) : std::nullopt;
    // The canvas's count is used only if it covers the current slide and is at most 1000. For
    // index 4, a count of 12 is kept, while 3 or a missing count gives 5.
    slide_count = count && *count > index && *count <= kDvMaxSlideCount ? *count : index + 1;
  }

  // 9: the current slide; a key the outline page has wins even when its value is unusable.
  Json slide = Json::object();
  slide["index"] = index;
  slide["page"] = index + 1;
  for (const auto& [key, chars] : {std::pair<const char*, std::size_t>{"title", 160}, {"page_type", 48},
                                   {"layout_variant", 64}}) {
    const Json* source = json_member(page, key);
    if (source == nullptr) source = json_member(current, key);
    if (auto text = json_trimmed_text(source, chars)) slide[key] = std::move(*text);
  }
  if (auto content = outline_page_content(page)) slide["content"] = std::move(*content);

  // 10-15: the view.
  Json out = Json::object();
  out["slide_count"] = *slide_count;
  out["current_slide"] = std::move(slide);
  // An unmatched deck gets neither mode nor capabilities, so the "editable" default is not
  // announced for a file that was not checked.
  if (trusted || read_only) {
    out["canvas_mode"] = std::string(effective.name);
    Json capabilities = Json::array();
    for (auto capability : effective.capabilities) capabilities.push_back(std::string(capability));
    out["canvas_capabilities"] = std::move(capabilities);
  }
  if (trusted) {
    out["target"] = *target;
    // Written as recorded, without the trimming and lowering used for the comparison.
    if (const std::string* revision = dv_text(json_member(view, "artifact_revision"))) out["artifact_revision"] = *revision;
    if (auto lock = deck_control_field(*view, "visual_lock")) out["visual_lock"] = std::move(*lock);
    if (auto review = deck_control_field(*view, "outline_review")) out["outline_review"] = std::move(*review);
    if (const Json* document = json_member(view, "deck_document")) out["deck_document"] = dv_deck_document(*document, index);
    if (const Json* selected = json_member(&canvas, "current_object"); selected != nullptr && selected->is_object()) {
      // `page` is null when the matched artifact has no outline array; the object is then still
      // reported, but has no content outside "editable_ooxml".
      if (auto object = dv_current_object(*selected, *view, index, effective.name, page)) {
        out["current_object"] = std::move(*object);
      }
    }
    if (const Json* annotations = json_member(&canvas, "annotations"); annotations != nullptr && annotations->is_array()) {
      auto kept = normalize_deck_annotations(*annotations, kDvAnnotationsLookedAt, *view, index);
      if (!kept.empty()) out["annotations"] = Json(std::move(kept));
    }
  }
  // Taken from the canvas whether or not the artifact matched, and limited to two known values;
  // anything else leaves the key out.
  if (const std::string* scope = dv_text(json_member(&canvas, "edit_scope"))) {
    const std::string_view trimmed = oxv::text::trim(*scope);
    if (trimmed == "current_slide" || trimmed == "whole_deck") out["edit_scope"] = std::string(trimmed);
  }
  return out;
}

}  // namespace main_app
