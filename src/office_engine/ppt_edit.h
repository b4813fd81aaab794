// The "ppt_edit" action: a list of edit ops applied to one existing deck under its per-deck lock. The
// deck's revision (SHA-256 of the file) binds the edit: the caller's expected revision, the resolved
// sidecar and the run state must all describe the file being edited, and the file must still be that
// revision just before it is replaced. Ops go to the deck editor or to the engine's own op families
// (template text, page repairs, Page IR patches, contrast repairs, template restores); afterwards the
// deck's custom properties, run state and resolved sidecar are brought in step with the edited deck.
// Nothing is written before the save; a run that fails earlier leaves deck and sidecars untouched.
#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "office_engine/deck_folder.h"
#include "pptx_gen/document.h"

namespace pptx_gen {
class PptxDocument;
}

namespace office_engine {

// Asked at the run's stage boundaries; true stops the run with "agent_cancelled".
using EditCancel = std::function<bool()>;

// The result object (done, partial, rejected or unchanged) or the error text that ended the run. With a
// session, the sidecars written are noted in its sidecar ledger. Ops that leave every part of the deck as
// it was, and a marked-page repair of a deck whose run state marks no page, get the unchanged answer
// ("ppt_edit_no_changes", "changed": false, with why and what comes next) and nothing is written; a saved
// edit's answer ends with "changed": true.
// `deck_root`: the root the deck path was resolved in; the deck's folder is reached below it without
// following a link, and the deck is read and replaced only through that folder.
oxv::Result<oxv::Json> execute_ppt_edit(const std::filesystem::path& deck_path, oxv::Json params,
                                        const EditCancel& cancel = {},
                                        const std::optional<std::string>& session_id = std::nullopt,
                                        const std::optional<DeckRoot>& deck_root = std::nullopt);

// At least one of "outline", "slide_object_manifest", "object_manifest", "semantic_identity".
bool has_resolved_content(const oxv::Json& value);

enum class ManifestAnswer { allowed, refused, no_manifest };
// Whether the deck's object manifest lets `op_name` edit object `object_id` of page `index` (from 0).
ManifestAnswer manifest_object_allows_op(const oxv::Json& resolved, uint64_t index, std::string_view object_id,
                                         std::string_view op_name);

// The typography read from the deck's theme part (theme1, else the smallest theme part name): titles
// from the major font, body from the minor font; none when any of the four typefaces is missing.
std::optional<oxv::Json> typography_from_theme(const pptx_gen::PptxDocument& doc);

// Replaces page `page`'s override in typography.page_overrides by `roles` (an object with the four role
// keys) when they differ from the deck-level roles, keeping the overrides sorted by page. Nothing happens
// unless the deck-level roles are complete.
void upsert_page_typography(oxv::Json& typography, uint64_t page, const oxv::Json& roles);

// The outcome of a save: done, done with a durability warning (the new file replaced the old one but the
// folder sync failed), or the failure text.
struct SaveOutcome {
  bool saved = false;
  std::optional<std::string> durability_warning;
  std::string error;
};
SaveOutcome classify_checked_save(const std::expected<void, pptx_gen::SaveError>& saved);
// The deck's new bytes in place of the file through its open folder (a temporary sibling renamed over
// it, its permission bits kept); a link at the name or on the way is refused with the folder's refusal.
SaveOutcome replace_in_folder(const DeckFolder& folder, const std::filesystem::path& deck, std::string_view bytes);
// "artifact_revision_conflict" unless the deck read through its folder still has the digest `expected`.
oxv::Status ensure_folder_revision(const DeckFolder& folder, const std::filesystem::path& deck,
                                   std::string_view expected);
// "commit_state", "retryable" and, with a warning, "durability_warning" and "warnings".
void annotate_commit_durability(oxv::Json& result, const std::optional<std::string>& warning);

// The template media or print-settings restore of a cloned deck (one op, strict proof of provenance).
oxv::Result<oxv::Json> restore_template_media_and_print(const DeckFolder& folder,
                                                        const std::filesystem::path& deck_path,
                                                        const std::string& digest, pptx_gen::PptxDocument& doc,
                                                        const oxv::Json& params, const EditCancel& cancel,
                                                        const std::optional<std::string>& session_id = std::nullopt);

}  // namespace office_engine
