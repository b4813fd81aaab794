// The deck editing state of a session (`artifact/<sid>/active.json`): which deck file the session works
// on and at which revision, its generation parameters, the front end's projection, selection, history
// stacks, review annotations and canvas mode. Here: the record, its bounds and content rules, and the
// managed deck snapshot paths beside it. The deck-state operations, the revert, fork and project
// assignment of a session read and write it.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/record.h"
#include "common/result.h"
#include "office_store/store.h"
#include "pptx_gen/deck_document/projection_records.h"

namespace office_store {

inline constexpr uint32_t kArtifactStateSchemaVersion = 1;
inline constexpr std::size_t kArtifactStateMaxBytes = 4194304;
inline constexpr std::size_t kResolvedParamsMaxBytes = 2097152;
inline constexpr std::size_t kHistoryStackMaxItems = 30;
inline constexpr std::size_t kHistoryItemMaxBytes = 262144;
inline constexpr std::size_t kAnnotationsMaxItems = 200;
inline constexpr std::size_t kRepliesPerThreadMax = 50;
inline constexpr std::size_t kRepliesTotalMax = 1000;

struct OfficeArtifactState {
  uint32_t schema_version = kArtifactStateSchemaVersion;
  uint64_t state_revision = 0;
  std::string session_id;
  std::string output_path;
  std::string artifact_revision;
  oxv::Json resolved_params;  // null until a deck is bound; null is kept as null
  std::optional<pptx_gen::deck_document::OfficeDeckProjection> deck_document;
  uint64_t selected_index = 0;
  std::optional<std::string> selected_object_id;
  std::vector<oxv::Json> undo_stack;
  std::vector<oxv::Json> redo_stack;
  std::vector<oxv::Json> version_history;
  std::vector<oxv::Json> annotations;
  std::optional<oxv::Json> outline_review;
  std::optional<oxv::Json> visual_lock;
  std::string canvas_mode;
  std::vector<std::string> canvas_capabilities;
  std::string canvas_read_only_reason;
  TimePair time;

  // Keys in record order, optional fields left out when absent: what the IPC commands return.
  oxv::Json to_json_value() const;
  // The decoder's texts; a key given twice is refused, unknown keys are dropped.
  static oxv::Result<OfficeArtifactState> from_bytes(std::string_view bytes);
  static oxv::Result<OfficeArtifactState> from_json_value(const oxv::Json& value);
};
const oxv::Record<OfficeArtifactState>& record_fields(oxv::Of<OfficeArtifactState>);

// At most 30 entries, each at most 262,144 bytes pretty-printed: "<name> exceeds 30 items",
// "<name> item exceeds 262144 bytes", "encode failed: " + cause.
oxv::Status check_history_stack(const std::vector<oxv::Json>& entries, std::string_view name);

// An absent value passes; otherwise a string ("<label> must be a string"), not blank unless allowed
// ("<label> must not be empty"), at most `max_chars` characters ("<label> exceeds <max> characters") and
// without control characters ("<label> contains control characters").
oxv::Status check_annotation_text(const oxv::Json* value, std::string_view label, std::size_t max_chars,
                                  bool allow_blank);

// The content rules every stored state meets, for the session `requested_session_id`: schema version,
// session, sizes, a non-empty outline, history stacks and the annotation and reply rules. Missing
// annotation and reply ids are inserted, statuses normalised and "resolvedAt" moved to "resolved_at" in
// place; the first broken rule is the error. The state normaliser runs it first.
oxv::Status check_artifact_state_content(OfficeArtifactState& state, std::string_view requested_session_id);

// ---------------------------------------------------------------------------------------------------
// Deck revisions and managed snapshots

// Exactly 64 bytes, each an ASCII hexadecimal digit of either case.
bool is_sha256_hex(std::string_view text);
// The SHA-256 of the file's bytes in lower-case hex. Regular files only, and a link at the path itself is
// refused. "artifact file is not readable <path>: <cause>", "artifact file read failed <path>: <cause>".
oxv::Result<std::string> artifact_file_sha256(const std::filesystem::path& path);

// The deck of `revision` kept in the session's snapshot folder, and the state saved with it.
std::filesystem::path artifact_snapshot_path(std::string_view session_id, std::string_view revision);
std::filesystem::path artifact_snapshot_state_path(std::string_view session_id, std::string_view revision);

}  // namespace office_store
