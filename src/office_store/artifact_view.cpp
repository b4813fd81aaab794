/*
 * Works out from a session's stored messages which deck files they mention and which revision came
 * last, and finds an editing state for a given revision. Messages are scanned in order, so later
 * revisions replace earlier ones while paths accumulate. The state comes from the first source
 * that fits: the snapshot's saved state, the active state, or a canvas recorded in a message.
 * Malformed display data is skipped, not reported.
 */
#include "office_store/artifact_view.h"

#include <algorithm>

#include "common/text.h"

namespace office_store {

namespace {

// Keeps paths in order of first mention. Comparison is on the trimmed text, so " a.pptx" and
// "a.pptx" are one entry, while two spellings of the same file remain two.
void view_add_path(std::vector<std::string>& paths, std::string_view path) {
  const std::string trimmed(oxv::text::trim(path));
  if (trimmed.empty() || std::find(paths.begin(), paths.end(), trimmed) != paths.end()) return;
  paths.push_back(trimmed);
}

// Gives null for a non-object as well, so lookups can be chained through display data of any
// shape.
const oxv::Json* view_member(const oxv::Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// The trimmed text when it is a usable revision.
std::optional<std::string> view_revision(const oxv::Json* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  std::string trimmed(oxv::text::trim(value->get_ref<const std::string&>()));
  if (!is_sha256_hex(trimmed)) return std::nullopt;
  return trimmed;
}

}  // namespace

ArtifactView artifact_view_of_messages(const std::vector<StoredMessage>& messages) {
  ArtifactView view;
  for (const StoredMessage& message : messages) {
    if (!message.display) continue;
    const oxv::Json& display = *message.display;
    const oxv::Json* kind = view_member(display, "kind");
    if (kind == nullptr || !kind->is_string()) continue;
    if (*kind == "artifact") {
      if (const oxv::Json* paths = view_member(display, "paths"); paths != nullptr && paths->is_array()) {
        for (const oxv::Json& path : *paths) {
          if (path.is_string()) view_add_path(view.paths, path.get_ref<const std::string&>());
        }
      }
      if (const oxv::Json* canvas = view_member(display, "canvas")) {
        if (const oxv::Json* output = view_member(*canvas, "output_path"); output != nullptr && output->is_string()) {
          view_add_path(view.paths, output->get_ref<const std::string&>());
        }
        // Revision and canvas are replaced together, and only for a usable revision; a canvas
        // without one still contributes its output path but leaves the earlier pair alone.
        if (auto revision = view_revision(view_member(*canvas, "artifact_revision"))) {
          view.revision = std::move(revision);
          view.canvas = *canvas;
        }
      }
    } else if (*kind == "agent_result") {
      const oxv::Json* meta = view_member(display, "turn_meta");
      if (meta == nullptr) continue;
      if (const oxv::Json* deliverables = view_member(*meta, "deliverables");
          deliverables != nullptr && deliverables->is_array()) {
        for (const oxv::Json& item : *deliverables) {
          const oxv::Json* abs_path = view_member(item, "abs_path");
          if (abs_path != nullptr && abs_path->is_string()) view_add_path(view.paths, abs_path->get_ref<const std::string&>());
        }
      }
      if (auto revision = view_revision(view_member(*meta, "artifact_revision"))) view.revision = std::move(revision);
    }
  }
  return view;
}

// An unreadable file and an undecodable one both give none. The content rules are not run here, so
// a returned state has been decoded but not checked.
std::optional<OfficeArtifactState> read_artifact_state_file(const std::filesystem::path& path) {
  auto bytes = read_record_bytes(path);
  if (!bytes) return std::nullopt;
  auto state = OfficeArtifactState::from_bytes(*bytes);
  if (!state) return std::nullopt;
  return std::move(*state);
}

std::optional<OfficeArtifactState> artifact_state_at_revision(std::string_view session_id, std::string_view revision,
                                                              const std::optional<oxv::Json>& canvas) {
  if (auto copy = read_artifact_state_file(artifact_snapshot_state_path(session_id, revision))) return copy;
  // The active state moves on with each edit of the deck, so it serves only while it is still at
  // the requested revision; hex case is ignored in the comparison.
  if (auto current = read_artifact_state_file(artifact_state_path(session_id));
      current && oxv::text::equal_ignoring_ascii_case(current->artifact_revision, revision)) {
    return current;
  }
  if (!canvas) return std::nullopt;
  const oxv::Json* output = view_member(*canvas, "output_path");
  if (output == nullptr || !output->is_string()) return std::nullopt;
  // Built from the canvas alone: history stacks and annotations stay empty, and absent params stay
  // null.
  OfficeArtifactState state;
  state.session_id = std::string(session_id);
  state.output_path = output->get<std::string>();
  // Lower case matches the digests artifact_file_sha256 returns, which other code compares
  // exactly.
  state.artifact_revision = oxv::text::ascii_lower(revision);
  if (const oxv::Json* params = view_member(*canvas, "resolved_params")) state.resolved_params = *params;
  if (const oxv::Json* document = view_member(*canvas, "deck_document")) {
    // A projection that cannot be read is left out; the path and params are still worth returning.
    if (auto projection = pptx_gen::deck_document::read_office_deck_projection(*document)) {
      state.deck_document = std::move(*projection);
    }
  }
  state.state_revision = 1;
  state.schema_version = kArtifactStateSchemaVersion;
  return state;
}

}  // namespace office_store
