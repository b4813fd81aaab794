/*
 * Defines how a session's deck editing state is encoded and decoded, which content is accepted,
 * and how deck files are hashed and snapshot paths built. Decoding is lenient about missing keys;
 * check_artifact_state_content then applies the stricter rules, from cheap whole-state checks down
 * to single annotations and replies. That check also normalises the annotations in place, so it
 * needs a mutable state and its caller continues with the changed one. One id set and one reply
 * counter run through all annotations of a check.
 */
#include "office_store/artifact_state.h"

#include <cstdint>
#include <exception>
#include <set>

#include <fmt/format.h>

#include "common/crypto.h"
#include "common/text.h"

namespace office_store {

namespace {

// Pretty-printed size of a value; the encoder refuses text that is not valid UTF-8.
oxv::Result<std::size_t> state_pretty_size(const oxv::Json& value) {
  // The encoder reports bad text by throwing; it is caught here so that callers see an ordinary
  // failed result.
  try {
    return oxv::json::pretty(value).size();
  } catch (const std::exception& e) {
    return oxv::fail(std::string("encode failed: ") + e.what());
  }
}

// Covers C0, DEL and the C1 range. Tab and line feed are below 0x20, so annotation texts and names
// are limited to a single line.
bool state_is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// Works on decoded characters, not bytes: in UTF-8 the bytes 0x80 to 0x9F also occur inside
// ordinary characters, and a byte-wise test would refuse those.
bool state_has_control(std::string_view text) {
  for (char32_t c : oxv::text::to_chars32(text)) {
    if (state_is_control(c)) return true;
  }
  return false;
}

// Null means that the key is absent; a key holding JSON null gives a pointer to that null. The
// difference matters to the checks: an absent text passes, a null one fails as not a string. The
// pointer is valid only while the object is not modified.
const oxv::Json* state_member(const oxv::Json& object, std::string_view key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A float such as 5.0 does not count, even though its value is whole.
bool state_is_integer(const oxv::Json& value) { return value.is_number_integer() || value.is_number_unsigned(); }

// Status, resolution fields, replies and reply ids of the k-th annotation (1-based).
oxv::Status state_check_annotation(oxv::Json& note, std::size_t k, std::set<std::string>& ids,
                                   std::size_t& reply_total) {
  if (!note.is_object()) return oxv::fail("annotation must be an object");
  // The third annotation without an id becomes "legacy-note-3". The position makes generated ids
  // distinct from each other, but one that equals an explicit id still fails the uniqueness test
  // below.
  if (!note.contains("id")) note["id"] = fmt::format("legacy-note-{}", k);
  // Has to precede the insertion: get<std::string>() throws on a value that is not a string.
  OXV_TRY_VOID(check_annotation_text(state_member(note, "id"), "annotation id", 128, false));
  if (!ids.insert(note["id"].get<std::string>()).second) return oxv::fail("annotation ids must be unique");
  OXV_TRY_VOID(check_annotation_text(state_member(note, "text"), "annotation text", 1000, true));
  OXV_TRY_VOID(check_annotation_text(state_member(note, "author"), "annotation author", 80, true));
  OXV_TRY_VOID(check_annotation_text(state_member(note, "author_id"), "annotation author_id", 128, true));

  // A missing, empty or non-string status counts as open; a string other than "open" or "resolved"
  // is an error.
  std::string status = "open";
  if (const oxv::Json* given = state_member(note, "status"); given != nullptr && given->is_string()) {
    const std::string& text = given->get_ref<const std::string&>();
    if (text == "resolved") {
      status = "resolved";
    } else if (!text.empty() && text != "open") {
      return oxv::fail("annotation status must be open or resolved");
    }
  }
  note["status"] = status;
  // An open annotation keeps no trace of an earlier resolution, so reopening one needs only the
  // status changed.
  if (status == "open") {
    (void)oxv::json::swap_remove(note, "resolvedAt");
    (void)oxv::json::swap_remove(note, "resolved_at");
    (void)oxv::json::swap_remove(note, "resolved_by");
  } else {
    // When both spellings are present "resolved_at" wins and the old key is dropped; otherwise the
    // old value moves to the new key. The type check comes afterwards and so covers a moved value
    // as well.
    if (note.contains("resolved_at")) {
      (void)oxv::json::swap_remove(note, "resolvedAt");
    } else if (auto legacy = oxv::json::swap_remove(note, "resolvedAt")) {
      note["resolved_at"] = std::move(*legacy);
    }
    if (const oxv::Json* at = state_member(note, "resolved_at"); at != nullptr && !state_is_integer(*at)) {
      return oxv::fail("annotation resolved_at must be an integer");
    }
    if (const oxv::Json* by = state_member(note, "resolved_by"); by != nullptr) {
      if (!by->is_object()) return oxv::fail("annotation resolved_by must be an object");
      OXV_TRY_VOID(check_annotation_text(state_member(*by, "id"), "annotation resolved_by.id", 128, true));
      OXV_TRY_VOID(check_annotation_text(state_member(*by, "name"), "annotation resolved_by.name", 80, true));
    }
  }

  if (!note.contains("replies")) note["replies"] = oxv::Json::array();
  oxv::Json& replies = note["replies"];
  if (!replies.is_array()) return oxv::fail("annotation replies must be an array");
  if (replies.size() > kRepliesPerThreadMax) {
    return oxv::fail(fmt::format("annotation replies exceeds {} items per thread", kRepliesPerThreadMax));
  }
  // The addition saturates instead of wrapping, so the comparison below cannot be passed by
  // overflow. Twenty threads of 50 replies reach exactly 1000 and pass; one more reply anywhere
  // fails.
  reply_total = reply_total > SIZE_MAX - replies.size() ? SIZE_MAX : reply_total + replies.size();
  if (reply_total > kRepliesTotalMax) {
    return oxv::fail(fmt::format("annotation replies exceeds {} total items", kRepliesTotalMax));
  }
  std::size_t j = 0;
  for (oxv::Json& reply : replies) {
    ++j;
    if (!reply.is_object()) return oxv::fail("annotation reply must be an object");
    if (!reply.contains("id")) reply["id"] = fmt::format("legacy-reply-{}-{}", k, j);
    OXV_TRY_VOID(check_annotation_text(state_member(reply, "id"), "annotation reply id", 128, false));
    // Replies share the id set with the annotations, so a reply may not reuse the id of any
    // annotation or reply seen before it, in whichever thread.
    if (!ids.insert(reply["id"].get<std::string>()).second) {
      return oxv::fail("annotation and reply ids must be unique");
    }
    OXV_TRY_VOID(check_annotation_text(state_member(reply, "text"), "annotation reply text", 1000, true));
    OXV_TRY_VOID(check_annotation_text(state_member(reply, "author"), "annotation reply author", 80, true));
    OXV_TRY_VOID(check_annotation_text(state_member(reply, "author_id"), "annotation reply author_id", 128, true));
  }
  return {};
}

}  // namespace

// Each field is defaulted or optional, so "{}" decodes to a state with schema version 1 and empty
// values; it is the content check that later refuses it for its missing outline. The record is
// built on the first call and lives until the program ends, which keeps the returned reference
// valid.
const oxv::Record<OfficeArtifactState>& record_fields(oxv::Of<OfficeArtifactState>) {
  using S = OfficeArtifactState;
  const std::string empty;
  static const oxv::Record<S> record(
      "OfficeArtifactState", {},
      oxv::defaulted("schema_version", &S::schema_version, kArtifactStateSchemaVersion),
      oxv::defaulted("state_revision", &S::state_revision, uint64_t{0}),
      oxv::defaulted("session_id", &S::session_id, empty), oxv::defaulted("output_path", &S::output_path, empty),
      oxv::defaulted("artifact_revision", &S::artifact_revision, empty),
      oxv::defaulted("resolved_params", &S::resolved_params, oxv::Json(nullptr)),
      oxv::optional("deck_document", &S::deck_document).omit_when_absent(),
      oxv::defaulted("selected_index", &S::selected_index, uint64_t{0}),
      oxv::optional("selected_object_id", &S::selected_object_id).omit_when_absent(),
      oxv::defaulted("undo_stack", &S::undo_stack, std::vector<oxv::Json>{}),
      oxv::defaulted("redo_stack", &S::redo_stack, std::vector<oxv::Json>{}),
      oxv::defaulted("version_history", &S::version_history, std::vector<oxv::Json>{}),
      oxv::defaulted("annotations", &S::annotations, std::vector<oxv::Json>{}),
      oxv::optional("outline_review", &S::outline_review).omit_when_absent(),
      oxv::optional("visual_lock", &S::visual_lock).omit_when_absent(),
      oxv::defaulted("canvas_mode", &S::canvas_mode, empty),
      oxv::defaulted("canvas_capabilities", &S::canvas_capabilities, std::vector<std::string>{}),
      oxv::defaulted("canvas_read_only_reason", &S::canvas_read_only_reason, empty),
      oxv::defaulted("time", &S::time, TimePair{}));
  return record;
}

oxv::Json OfficeArtifactState::to_json_value() const { return oxv::encode(*this); }

oxv::Result<OfficeArtifactState> OfficeArtifactState::from_bytes(std::string_view bytes) {
  return oxv::decode_text<OfficeArtifactState>(bytes);
}

oxv::Result<OfficeArtifactState> OfficeArtifactState::from_json_value(const oxv::Json& value) {
  return oxv::decode<OfficeArtifactState>(value);
}

// The limits hold per stack and per entry. Thirty entries of full size would be 7,864,320 bytes,
// more than the 4,194,304 allowed for the whole state, so a stack of large entries meets the
// whole-state limit first.
oxv::Status check_history_stack(const std::vector<oxv::Json>& entries, std::string_view name) {
  if (entries.size() > kHistoryStackMaxItems) return oxv::fail(fmt::format("{} exceeds {} items", name, kHistoryStackMaxItems));
  for (const oxv::Json& entry : entries) {
    OXV_TRY(const std::size_t size, state_pretty_size(entry));
    if (size > kHistoryItemMaxBytes) return oxv::fail(fmt::format("{} item exceeds {} bytes", name, kHistoryItemMaxBytes));
  }
  return {};
}

// The checks run in the order type, blank, length, control characters, and the first that fails
// gives the message. Length is counted in characters: "演示文稿" counts as 4, although it takes 12
// bytes in UTF-8.
oxv::Status check_annotation_text(const oxv::Json* value, std::string_view label, std::size_t max_chars,
                                  bool allow_blank) {
  if (value == nullptr) return {};
  if (!value->is_string()) return oxv::fail(fmt::format("{} must be a string", label));
  const std::string& text = value->get_ref<const std::string&>();
  if (!allow_blank && oxv::text::trim(text).empty()) return oxv::fail(fmt::format("{} must not be empty", label));
  if (oxv::text::char_count(text) > max_chars) return oxv::fail(fmt::format("{} exceeds {} characters", label, max_chars));
  if (state_has_control(text)) return oxv::fail(fmt::format("{} contains control characters", label));
  return {};
}

// Running this again on a state that passed changes nothing, since ids, statuses and reply arrays
// are then in place. After an error the annotations before the failing one may already have been
// changed.
oxv::Status check_artifact_state_content(OfficeArtifactState& state, std::string_view requested_session_id) {
  if (state.schema_version != kArtifactStateSchemaVersion) {
    return oxv::fail(fmt::format("unsupported artifact state schema_version {}", state.schema_version));
  }
  // A blank session id is accepted and left as it is; only a different, non-blank one is refused.
  if (!oxv::text::trim(state.session_id).empty() && state.session_id != requested_session_id) {
    return oxv::fail("artifact state session_id does not match request");
  }
  OXV_TRY(const std::size_t whole, state_pretty_size(state.to_json_value()));
  if (whole > kArtifactStateMaxBytes) return oxv::fail(fmt::format("artifact state exceeds {} bytes", kArtifactStateMaxBytes));
  // Params that are null or another non-object lead to a null outline and the same error as an
  // empty one, so a state with no deck bound does not pass.
  const oxv::Json* outline =
      state.resolved_params.is_object() ? state_member(state.resolved_params, "outline") : nullptr;
  if (outline == nullptr || !outline->is_array() || outline->empty()) {
    return oxv::fail("resolved_params.outline must be non-empty");
  }
  OXV_TRY(const std::size_t params, state_pretty_size(state.resolved_params));
  if (params > kResolvedParamsMaxBytes) return oxv::fail(fmt::format("resolved_params exceeds {} bytes", kResolvedParamsMaxBytes));
  OXV_TRY_VOID(check_history_stack(state.undo_stack, "undo_stack"));
  OXV_TRY_VOID(check_history_stack(state.redo_stack, "redo_stack"));
  OXV_TRY_VOID(check_history_stack(state.version_history, "version_history"));
  if (state.annotations.size() > kAnnotationsMaxItems) {
    return oxv::fail(fmt::format("annotations exceeds {} items", kAnnotationsMaxItems));
  }
  std::set<std::string> ids;
  std::size_t reply_total = 0;
  for (std::size_t k = 0; k < state.annotations.size(); ++k) {
    // Passes a 1-based position, which is the number used in generated ids.
    OXV_TRY_VOID(state_check_annotation(state.annotations[k], k + 1, ids, reply_total));
  }
  return {};
}

bool is_sha256_hex(std::string_view text) {
  if (text.size() != 64) return false;
  for (const char c : text) {
    if (oxv::text::hex_digit_value(c) < 0) return false;
  }
  return true;
}

oxv::Result<std::string> artifact_file_sha256(const std::filesystem::path& path) {
  // Regular files only, so a FIFO put in the deck's place cannot hang the caller; and not through a link,
  // since the files hashed here were listed without following links.
  auto digest = oxv::crypto::sha256_regular_file_hex(path, {.no_follow = true, .max_bytes = std::nullopt});
  if (digest) return std::move(*digest);
  // Separates a failure while reading from the other ones, such as a missing file or one of the
  // wrong kind.
  if (digest.error().failure == oxv::crypto::FileHashFailure::read)
    return oxv::fail(fmt::format("artifact file read failed {}: {}", path.string(), digest.error().cause()));
  return oxv::fail(fmt::format("artifact file is not readable {}: {}", path.string(), digest.error().cause()));
}

// The revision becomes part of the file name unchanged. Callers need to pass one that
// is_sha256_hex accepts: hex digits contain no path separator, so the result stays inside the
// session's snapshot folder.
std::filesystem::path artifact_snapshot_path(std::string_view session_id, std::string_view revision) {
  return artifact_snapshots_dir(session_id) / (std::string(revision) + ".pptx");
}

// Differs from the deck's path only in the ending, so a deck and its state are found by the same
// revision.
std::filesystem::path artifact_snapshot_state_path(std::string_view session_id, std::string_view revision) {
  return artifact_snapshots_dir(session_id) / (std::string(revision) + ".state.json");
}

}  // namespace office_store
