/*
 * Loads, saves and compares the stored deck state of a session, and keeps hash-named copies of its
 * deck so that a recorded revision can be found again. A read decodes `active.json`, binds it to
 * the session through `normalize_artifact_state`, and falls back to a canvas held in a
 * conversation message when the file is missing. A save checks the caller's revision, normalizes
 * the state, and then writes the deck snapshot before the state file. Entry points that touch the
 * files take the session's stripe, while the helpers and `store_artifact_state` take none and rely
 * on the caller. The open-lock calls pick or check a document of the session and report its lock
 * status.
 */
#include "office_store/artifact_ops.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <set>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "common/fs.h"
#include "common/text.h"
#include "office_store/artifact_normalize.h"
#include "office_store/artifact_reload.h"
#include "office_store/message.h"
#include "office_store/reference.h"

namespace office_store {

namespace {

namespace fs = std::filesystem;

std::string ops_errno_text(int error) { return std::system_category().message(error); }

// How the stored state file was found.
struct OpsStateFile {
  // Kept apart from empty `bytes`: a file of zero length is still present and goes to the decoder,
  // while a missing one is a normal case that each caller answers differently.
  bool missing = false;
  std::string bytes;
};

// The bytes of `active.json`. Only a regular file is read, and never waited for, so a FIFO in its place
// cannot hold the session's stripe; with `bounded` a file above the state limit is refused before it is
// read whole.
oxv::Result<OpsStateFile> ops_read_state_file(std::string_view session_id, bool bounded) {
  auto bytes = oxv::fs::read_regular_file(artifact_state_path(session_id),
                                          bounded ? std::optional<uint64_t>(kArtifactStateMaxBytes) : std::nullopt);
  if (bytes) return OpsStateFile{.missing = false, .bytes = std::move(*bytes)};
  // A missing file is returned as a value because the callers part ways on it: a get tries the
  // legacy import, a save starts from revision 0, and `load_persisted_artifact_state` fails with
  // "artifact_state_not_found".
  switch (bytes.error().kind) {
    case oxv::fs::ReadErrorKind::not_found:
      return OpsStateFile{.missing = true, .bytes = {}};
    case oxv::fs::ReadErrorKind::too_large:
      return oxv::fail(fmt::format("artifact state exceeds {} bytes", kArtifactStateMaxBytes));
    case oxv::fs::ReadErrorKind::io:
      break;
  }
  return oxv::fail("read artifact state failed: " + bytes.error().cause);
}

oxv::Result<OfficeArtifactState> ops_decode_state(std::string_view bytes) {
  auto state = OfficeArtifactState::from_bytes(bytes);
  if (!state) return oxv::fail("decode artifact state failed: " + state.error());
  return state;
}

std::string ops_trimmed_lower(std::string_view text) { return oxv::text::ascii_lower(oxv::text::trim(text)); }

// An integer of at least 0, however the value was made (parsed values hold it unsigned, built ones signed).
bool ops_is_unsigned(const oxv::Json& value) {
  // The unsigned test comes first, so a value above INT64_MAX is accepted without being read as
  // `int64_t`. A signed 5 passes through the second half, while -1 and the float 1.0 fail both.
  return value.is_number_unsigned() || (value.is_number_integer() && value.get<int64_t>() >= 0);
}

// The case is ignored, so "Deck.PPTX" counts as a deck as well as "deck.pptx". Only the name is
// looked at, not the content.
bool ops_has_pptx_extension(const fs::path& path) {
  const std::string ext = path.extension().string();
  return oxv::text::equal_ignoring_ascii_case(ext, ".pptx");
}

// ---------------------------------------------------------------------------------------------------
// Legacy import

const oxv::Json* ops_member(const oxv::Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// The canvas of the newest message that kept its deck state inside its display value.
struct OpsLegacyCanvas {
  oxv::Json canvas;
  uint64_t time = 0;
};

std::optional<OpsLegacyCanvas> ops_newest_legacy_canvas(std::string_view session_id) {
  auto messages = office_messages(session_id);
  // Messages that cannot be read count as no legacy state, so the import ends quietly instead of
  // failing the get.
  if (!messages) return std::nullopt;
  for (auto it = messages->rbegin(); it != messages->rend(); ++it) {
    if (!it->display) continue;
    const oxv::Json* canvas = ops_member(*it->display, "canvas");
    if (canvas == nullptr) continue;
    const oxv::Json* schema = ops_member(*canvas, "schema_version");
    // A canvas with another schema does not end the search. With canvases of schema 1, 1 and 2
    // from oldest to newest, the middle one is returned.
    if (schema == nullptr || !ops_is_unsigned(*schema) || schema->get<uint64_t>() != 1) continue;
    return OpsLegacyCanvas{.canvas = *canvas, .time = it->time};
  }
  return std::nullopt;
}

// Anything but an array, including an absent member, becomes an empty list, so a malformed history
// does not reject the whole import.
std::vector<oxv::Json> ops_array_items(const oxv::Json* value) {
  if (value == nullptr || !value->is_array()) return {};
  return std::vector<oxv::Json>(value->begin(), value->end());
}

std::optional<oxv::Json> ops_first_present(const oxv::Json& first, const oxv::Json& second, std::string_view key) {
  const oxv::Json* value = ops_member(first, key);
  // The second object is asked only when the key is absent from the first. A null under the key in
  // `first` therefore gives no value even if `second` holds one.
  if (value == nullptr) value = ops_member(second, key);
  // A null reads as absent, as it does when the state file is decoded.
  if (value == nullptr || value->is_null()) return std::nullopt;
  return *value;
}

// The state an older message kept in its canvas, before any check against the deck; none when its
// revision, deck path or generation parameters cannot be used.
std::optional<OfficeArtifactState> ops_state_from_canvas(std::string_view session_id, const OpsLegacyCanvas& legacy) {
  const oxv::Json& c = legacy.canvas;
  const oxv::Json* workspace = ops_member(c, "workspace_state");
  // Workspace fields are read from `workspace_state` when that is an object, and otherwise from
  // the canvas itself, so both layouts pass through the same lines below.
  const oxv::Json& w = (workspace != nullptr && workspace->is_object()) ? *workspace : c;

  const oxv::Json* revision = ops_member(c, "artifact_revision");
  // `output_sha256` stands in only when `artifact_revision` is absent. If `artifact_revision` is
  // present but is not a string, the canvas is rejected.
  if (revision == nullptr) revision = ops_member(c, "output_sha256");
  if (revision == nullptr || !revision->is_string()) return std::nullopt;
  const std::string revision_text = revision->get<std::string>();
  if (!is_sha256_hex(oxv::text::trim(revision_text))) return std::nullopt;
  const oxv::Json* output_path = ops_member(c, "output_path");
  if (output_path == nullptr || !output_path->is_string()) return std::nullopt;
  const oxv::Json* params = ops_member(c, "resolved_params");
  if (params == nullptr) return std::nullopt;

  OfficeArtifactState state;
  state.schema_version = kArtifactStateSchemaVersion;
  const oxv::Json* state_revision = ops_member(c, "state_revision");
  // From here on a missing or wrongly typed field takes a default instead of rejecting the canvas;
  // only the revision, the deck path and the parameters are required. A `state_revision` of -3 or
  // "4" thus becomes 0.
  state.state_revision = (state_revision != nullptr && ops_is_unsigned(*state_revision))
                             ? state_revision->get<uint64_t>()
                             : 0;
  state.session_id = std::string(session_id);
  state.artifact_revision = revision_text;
  state.output_path = output_path->get<std::string>();
  state.resolved_params = *params;
  const oxv::Json* selected_index = ops_member(w, "selected_index");
  state.selected_index =
      (selected_index != nullptr && ops_is_unsigned(*selected_index)) ? selected_index->get<uint64_t>() : 0;
  const oxv::Json* selected_object = ops_member(w, "selected_object_id");
  if (selected_object != nullptr && selected_object->is_string()) {
    state.selected_object_id = selected_object->get<std::string>();
  }
  state.undo_stack = ops_array_items(ops_member(w, "undo_stack"));
  state.redo_stack = ops_array_items(ops_member(w, "redo_stack"));
  state.version_history = ops_array_items(ops_member(w, "version_history"));
  const oxv::Json* annotations = ops_member(w, "annotations");
  if (annotations == nullptr) annotations = ops_member(c, "annotations");
  state.annotations = ops_array_items(annotations);
  state.outline_review = ops_first_present(c, w, "outline_review");
  state.visual_lock = ops_first_present(c, w, "visual_lock");
  const oxv::Json* mode = ops_member(w, "canvas_mode");
  state.canvas_mode = (mode != nullptr && mode->is_string()) ? mode->get<std::string>() : "";
  const oxv::Json* capabilities = ops_member(w, "canvas_capabilities");
  if (capabilities != nullptr && capabilities->is_array()) {
    for (const auto& item : *capabilities) {
      if (item.is_string()) state.canvas_capabilities.push_back(item.get<std::string>());
    }
  }
  const oxv::Json* reason = ops_member(w, "canvas_read_only_reason");
  state.canvas_read_only_reason = (reason != nullptr && reason->is_string()) ? reason->get<std::string>() : "";
  // Both times come from the message, so an imported state carries the date of the conversation
  // entry and not that of the import.
  state.time.created = legacy.time;
  state.time.updated = legacy.time;
  return state;
}

// A state kept inside an older conversation message, checked, stored and returned; nothing when there
// is none or it cannot be used. Only a failure to store it is an error.
oxv::Result<std::optional<OfficeArtifactState>> ops_legacy_import(std::string_view session_id,
                                                                  const SessionInfo& session) {
  auto legacy = ops_newest_legacy_canvas(session_id);
  if (!legacy) return std::optional<OfficeArtifactState>();
  auto built = ops_state_from_canvas(session_id, *legacy);
  if (!built) return std::optional<OfficeArtifactState>();
  // Passes false for `existing_file` because the state comes from a message and not from the
  // session's own file. A canvas that fails the check against the deck is dropped, and the get
  // then reports no state.
  auto normalized = normalize_artifact_state(std::move(*built), session_id, session, false);
  if (!normalized) return std::optional<OfficeArtifactState>();
  OfficeArtifactState state = std::move(*normalized);
  if (auto recovered = recover_from_current_sidecar(session_id, session, state)) state = std::move(*recovered);
  // Storing creates `active.json`, so later gets read the file and no longer search the messages.
  // When nothing usable was found nothing is written, and the next get searches again.
  OXV_TRY_VOID(store_artifact_state(session_id, state));
  return std::optional<OfficeArtifactState>(std::move(state));
}

// ---------------------------------------------------------------------------------------------------
// Snapshots

// Every text at any depth of a history entry that reads as a deck revision, trimmed and lowered.
void ops_collect_revisions(const oxv::Json& value, std::set<std::string>& out) {
  if (value.is_string()) {
    std::string text = ops_trimmed_lower(value.get_ref<const std::string&>());
    // Text that is not a hash is passed over. Lowering matters because pruning compares these
    // entries with lowered file stems: a revision written in capitals must still protect its
    // snapshot.
    if (is_sha256_hex(text)) out.insert(std::move(text));
  } else if (value.is_array() || value.is_object()) {
    for (const auto& item : value) ops_collect_revisions(item, out);
  }
}

// Copies `source` into the new file `out` and syncs it; the error is the failing step's text.
oxv::Status ops_copy_into(int source, int out) {
  std::array<char, 65536> buffer{};
  for (;;) {
    const ssize_t n = ::read(source, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return oxv::fail("copy artifact snapshot failed: " + ops_errno_text(errno));
    if (n == 0) break;
    // `write` may take fewer bytes than asked, so the rest is sent from where it stopped. If 65536
    // bytes were read and the first call takes 40000, the next one writes 25536 from offset 40000.
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out, buffer.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return oxv::fail("copy artifact snapshot failed: " + ops_errno_text(errno));
      done += w;
    }
  }
  // The data is synced before the caller renames the file, so the final name does not appear ahead
  // of its contents on disk.
  if (::fsync(out) != 0) return oxv::fail("sync artifact snapshot failed: " + ops_errno_text(errno));
  return {};
}

// The copy of the deck through the temporary file; the caller removes the temporary file on failure.
oxv::Status ops_write_snapshot(const fs::path& deck, const fs::path& temp, const fs::path& target,
                               std::string_view revision, bool& temp_created) {
  // The deck is opened as a regular file without waiting, so a FIFO swapped in cannot stall the stripe.
  auto source = oxv::fs::open_regular_file(deck);
  if (!source) return oxv::fail("open artifact snapshot source failed: " + source.error().cause);
  // `O_EXCL` makes the open fail if the name already exists, so the copy starts in a new file and
  // cannot overwrite or follow something already there.
  const int out = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (out < 0) {
    // `errno` is saved first because closing the source may change it and the message would then
    // name the wrong cause.
    const int error = errno;
    ::close(*source);
    return oxv::fail("create artifact snapshot failed: " + ops_errno_text(error));
  }
  // Set only once this call has made the file, so the caller's cleanup does not remove a file that
  // was there before.
  temp_created = true;
  auto copied = ops_copy_into(*source, out);
  ::close(*source);
  // A failing close counts as a failed copy, since a write error may surface only there. If the
  // copy had already failed, its first error is kept.
  if (::close(out) != 0 && copied) copied = oxv::fail("sync artifact snapshot failed: " + ops_errno_text(errno));
  if (!copied) return copied;
  // The hash is taken from the copy and not from the deck. A deck that changes before or during
  // the copying gives another digest, and the snapshot is refused instead of being filed under the
  // wrong revision.
  OXV_TRY(const std::string digest, artifact_file_sha256(temp));
  if (digest != revision) return oxv::fail("artifact_revision_conflict");
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    return oxv::fail("commit artifact snapshot failed: " + ops_errno_text(errno));
  }
  // After the rename the temporary name is gone, so the flag is cleared and the caller has nothing
  // to remove.
  temp_created = false;
  return {};
}

// ---------------------------------------------------------------------------------------------------
// Open lock

std::optional<fs::path> ops_canonical(const fs::path& path) {
  auto canonical = oxv::fs::canonical(path);
  if (!canonical) return std::nullopt;
  return std::move(*canonical);
}

bool ops_same_canonical(const std::optional<fs::path>& target, std::string_view other) {
  // An unresolved target matches nothing here; otherwise two paths that both fail to resolve could
  // be taken for the same file.
  if (!target) return false;
  auto resolved = ops_canonical(fs::path(std::string(other)));
  return resolved && *resolved == *target;
}

// Whether `target` is one of the session's files: an artifact, inside its workspace, or a reference.
bool ops_target_registered(std::string_view session_id, const SessionInfo& session, const std::string& target) {
  const auto canonical_target = ops_canonical(fs::path(target));
  for (const auto& artifact : session.artifacts) {
    // The plain text is compared first, so a listed path matches even when it cannot be resolved.
    // The canonical comparison then catches other spellings of the same file, such as one through
    // a symlink or "..".
    if (artifact == target || ops_same_canonical(canonical_target, artifact)) return true;
  }
  const std::string_view workspace = oxv::text::trim(session.workspace);
  // A blank workspace is skipped, so it cannot be resolved into some directory and register the
  // files under it.
  if (!workspace.empty() && canonical_target) {
    auto canonical_workspace = ops_canonical(fs::path(std::string(workspace)));
    if (canonical_workspace && oxv::fs::is_within(*canonical_target, *canonical_workspace)) return true;
  }
  auto references = office_references(session_id);
  // The references come last and a failure to read them means not registered. A target already
  // accepted as an artifact or a workspace file does not depend on them.
  if (!references) return false;
  for (const auto& reference : *references) {
    if (reference.path == target || ops_same_canonical(canonical_target, reference.path)) return true;
  }
  return false;
}

bool ops_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

bool ops_is_regular_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// The document checked when the caller names none: the deck of the stored state, else the newest
// office document among the session's artifacts.
std::optional<fs::path> ops_default_lock_target(std::string_view session_id, const SessionInfo& session) {
  // Any failure to load the stored state, a missing file included, only moves the choice on to the
  // session's artifacts. The same happens when the stored deck no longer exists.
  if (auto persisted = load_persisted_artifact_state(session_id, session)) {
    const std::string_view output = oxv::text::trim(persisted->output_path);
    if (!output.empty() && ops_exists(fs::path(std::string(output)))) return fs::path(std::string(output));
  }
  // Walks from the back because the latest artifact is last in the list. Entries that are blank,
  // gone or of another type are passed over, so an older document can still be chosen.
  for (auto it = session.artifacts.rbegin(); it != session.artifacts.rend(); ++it) {
    const fs::path candidate(std::string(oxv::text::trim(*it)));
    if (candidate.empty()) continue;
    if (ops_is_regular_file(candidate) && office_open_lock::is_office_document_path(candidate)) return candidate;
  }
  return std::nullopt;
}

// The open-lock status under a stripe the caller holds.
oxv::Result<office_open_lock::OfficeOpenLockStatus> ops_open_lock_status(std::string_view session_id,
                                                                         const std::optional<std::string>& target_path) {
  OXV_TRY(const SessionInfo session, office_session_get(session_id));
  const std::string target = target_path ? std::string(oxv::text::trim(*target_path)) : std::string();
  // A blank `target_path` counts as none given. A document chosen by default skips the
  // registration check, because it already comes from the session's state or artifacts.
  if (target.empty()) {
    auto chosen = ops_default_lock_target(session_id, session);
    if (!chosen) return office_open_lock::OfficeOpenLockStatus::unlocked(fs::path());
    return office_open_lock::check_path_open_lock(*chosen);
  }
  if (!ops_target_registered(session_id, session, target)) {
    return oxv::fail("target_path is not registered in this session");
  }
  return office_open_lock::check_path_open_lock(fs::path(target));
}

}  // namespace

oxv::Json OfficeArtifactConflictStatus::to_json_value() const {
  oxv::Json out = oxv::Json::object();
  out["status"] = status;
  out["output_path"] = output_path;
  out["expected_revision"] = expected_revision;
  out["actual_revision"] = actual_revision;
  out["snapshot_available"] = snapshot_available;
  out["persisted_state"] = persisted_state.to_json_value();
  return out;
}

oxv::Result<std::optional<OfficeArtifactState>> office_artifact_state_get(std::string_view session_id) {
  auto stripe = session_lock(session_id);
  OXV_TRY(const SessionInfo session, office_session_get(session_id));
  OXV_TRY(const OpsStateFile file, ops_read_state_file(session_id, true));
  if (file.missing) return ops_legacy_import(session_id, session);
  OXV_TRY(OfficeArtifactState read, ops_decode_state(file.bytes));
  OXV_TRY(OfficeArtifactState state, normalize_artifact_state(std::move(read), session_id, session, true));
  // A state recovered from the sidecar replaces the one just read and is written back, so the next
  // get starts from it. The snapshot and pruning steps below then work on the recovered revision.
  if (auto recovered = recover_from_current_sidecar(session_id, session, state)) {
    OXV_TRY_VOID(write_record(artifact_state_path(session_id), *recovered));
    state = std::move(*recovered);
  }
  // Reading also makes sure that the current revision has a snapshot, copying the deck if there is
  // none yet. A failure here fails the get.
  OXV_TRY_VOID(sync_artifact_snapshot(session_id, state.output_path, state.artifact_revision));
  prune_artifact_snapshots(session_id, state);
  return std::optional<OfficeArtifactState>(std::move(state));
}

oxv::Result<std::optional<OfficeArtifactState>> artifact_state_for_optional_session(
    const std::optional<std::string>& session_id) {
  if (!session_id) return std::optional<OfficeArtifactState>();
  return office_artifact_state_get(*session_id);
}

// Returns the state as normalized and stored, with its new revision, which is the number to pass
// as `expected_revision` next time. Without an expected revision the save goes through whatever is
// stored, though a stored file that cannot be decoded still stops it.
oxv::Result<OfficeArtifactState> office_artifact_state_save_with_expected(std::string_view session_id,
                                                                          OfficeArtifactState state,
                                                                          std::optional<uint64_t> expected_revision) {
  auto stripe = session_lock(session_id);
  OXV_TRY(const SessionInfo session, office_session_get(session_id));
  // Only the stored revision is needed here, and the save replaces the file anyway: no size bound.
  OXV_TRY(const OpsStateFile file, ops_read_state_file(session_id, false));
  uint64_t current = 0;
  if (!file.missing) {
    OXV_TRY(const OfficeArtifactState stored, ops_decode_state(file.bytes));
    current = stored.state_revision;
  }
  // A missing file counts as revision 0, so a first save may expect 0 and is stored as 1. With 7
  // on disk, expecting 7 stores 8, while expecting 6 is refused before anything is written.
  if (expected_revision && *expected_revision != current) return oxv::fail("artifact_state_conflict");
  const uint64_t now = now_ms();
  if (state.time.created == 0) state.time.created = now;
  state.time.updated = now;
  // The number follows the stored file, and whatever the caller put in `state` is overwritten. At
  // the largest value it stays put, since adding one would wrap to 0.
  state.state_revision = current == UINT64_MAX ? current : current + 1;
  OXV_TRY(OfficeArtifactState normalized, normalize_artifact_state(std::move(state), session_id, session, false));
  OXV_TRY_VOID(store_artifact_state(session_id, normalized));
  return normalized;
}

oxv::Result<OfficeArtifactState> office_artifact_state_apply_deck_patch_with_history(std::string_view session_id,
                                                                                     DeckPatchWithHistory patch) {
  // The get and the save take the stripe each; the save's revision check catches a change in between.
  OXV_TRY(auto loaded, office_artifact_state_get(session_id));
  if (!loaded) return oxv::fail("artifact_state_not_found");
  OfficeArtifactState current = std::move(*loaded);
  // Checked before any field is replaced, so a patch made against an older state is not merged
  // into a newer one.
  if (current.state_revision != patch.expected_revision) return oxv::fail("artifact_state_conflict");
  current.output_path = std::string(oxv::text::trim(patch.output_path));
  current.artifact_revision = ops_trimmed_lower(patch.artifact_revision);
  current.resolved_params = std::move(patch.resolved_params);
  // The three histories and the annotations are replaced only when the patch carries them;
  // otherwise the stored ones stay. An empty list that is present clears the stored one. The path,
  // revision, parameters and selection are replaced in any case.
  if (patch.undo_stack) current.undo_stack = std::move(*patch.undo_stack);
  current.selected_index = patch.selected_index;
  current.selected_object_id = std::move(patch.selected_object_id);
  if (patch.redo_stack) current.redo_stack = std::move(*patch.redo_stack);
  if (patch.version_history) current.version_history = std::move(*patch.version_history);
  if (patch.annotations) current.annotations = std::move(*patch.annotations);
  return office_artifact_state_save_with_expected(session_id, std::move(current), patch.expected_revision);
}

oxv::Result<OfficeArtifactConflictStatus> office_artifact_conflict_status(std::string_view session_id) {
  auto stripe = session_lock(session_id);
  OXV_TRY(const SessionInfo session, office_session_get(session_id));
  OXV_TRY(OfficeArtifactState persisted, load_persisted_artifact_state(session_id, session));
  OfficeArtifactConflictStatus out;
  out.expected_revision = ops_trimmed_lower(persisted.artifact_revision);
  // A deck that cannot be resolved or hashed is not an error here: `actual_revision` keeps its
  // initial value, does not equal the checked expected hash, and the status becomes "conflict".
  if (auto deck = resolve_artifact_output_path(session, persisted.output_path)) {
    if (auto digest = artifact_file_sha256(*deck)) out.actual_revision = std::move(*digest);
  }
  out.snapshot_available = verified_artifact_snapshot(session_id, out.expected_revision).has_value();
  out.status = out.actual_revision == out.expected_revision ? "ok" : "conflict";
  out.output_path = persisted.output_path;
  out.persisted_state = std::move(persisted);
  return out;
}

// Reads the state without normalizing it, so the stored state can be reported even when its deck
// is gone or has changed. It takes no stripe; the callers here already hold one.
oxv::Result<OfficeArtifactState> load_persisted_artifact_state(std::string_view session_id,
                                                               const SessionInfo& session) {
  OXV_TRY(const OpsStateFile file, ops_read_state_file(session_id, true));
  if (file.missing) return oxv::fail("artifact_state_not_found");
  OXV_TRY(OfficeArtifactState state, ops_decode_state(file.bytes));
  const std::string_view stored_session = oxv::text::trim(state.session_id);
  // A blank stored session id is accepted, but one that names another session is refused.
  if (!stored_session.empty() && stored_session != session_id) {
    return oxv::fail("artifact state session_id does not match request");
  }
  if (!is_sha256_hex(oxv::text::trim(state.artifact_revision))) {
    return oxv::fail("artifact_revision must be a 64 character SHA-256");
  }
  const std::string_view output = oxv::text::trim(state.output_path);
  // An exact match with a listed .pptx is enough and does not touch the disk, so a deleted deck
  // that is still registered passes. Resolving the path is only the fallback for another spelling.
  const bool listed = std::any_of(session.artifacts.begin(), session.artifacts.end(), [&](const std::string& entry) {
    return ops_has_pptx_extension(fs::path(entry)) && entry == output;
  });
  if (!listed && !resolve_artifact_output_path(session, state.output_path)) {
    return oxv::fail("artifact output_path is not registered in this session");
  }
  return state;
}

oxv::Status sync_artifact_snapshot(std::string_view session_id, const fs::path& deck, std::string_view revision) {
  if (!is_sha256_hex(revision)) return oxv::fail("artifact snapshot revision must be a SHA-256");
  const fs::path dir = artifact_snapshots_dir(session_id);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return oxv::fail("create artifact snapshot directory failed: " + ec.message());
  const fs::path target = artifact_snapshot_path(session_id, revision);
  // `symlink_status` does not follow links, so a link at the target is not taken for a snapshot
  // and the rename later replaces the link itself. A regular file is hashed again: a match ends
  // the work without reading the deck, a mismatch is reported and not overwritten.
  if (fs::is_regular_file(fs::symlink_status(target, ec))) {
    OXV_TRY(const std::string digest, artifact_file_sha256(target));
    if (digest == revision) return {};
    return oxv::fail("managed artifact snapshot hash mismatch");
  }
  // The temporary file lies in the snapshot directory, so the rename stays within one directory.
  // Its ".tmp" ending keeps pruning from counting a leftover as a snapshot.
  const fs::path temp = dir / ("." + new_id("snapshot") + ".tmp");
  bool temp_created = false;
  auto written = ops_write_snapshot(deck, temp, target, revision, temp_created);
  if (!written && temp_created) ::unlink(temp.c_str());
  return written;
}

// Hashes the file on each call, so a snapshot altered on disk is reported as absent. `revision`
// must match the digest letter for letter, which is why the conflict status passes it lowered.
std::optional<fs::path> verified_artifact_snapshot(std::string_view session_id, std::string_view revision) {
  if (!is_sha256_hex(revision)) return std::nullopt;
  fs::path path = artifact_snapshot_path(session_id, revision);
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(path, ec))) return std::nullopt;
  auto digest = artifact_file_sha256(path);
  if (!digest || *digest != revision) return std::nullopt;
  return path;
}

void prune_artifact_snapshots(std::string_view session_id, const OfficeArtifactState& state) {
  const fs::path dir = artifact_snapshots_dir(session_id);
  struct Candidate {
    std::string stem;
    fs::file_time_type modified;
    fs::path path;
  };
  std::vector<Candidate> candidates;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return;
    const fs::path& path = it->path();
    if (path.extension() != ".pptx") continue;
    std::string stem = oxv::text::ascii_lower(path.stem().string());
    if (!is_sha256_hex(stem)) continue;
    std::error_code time_error;
    fs::file_time_type modified = it->last_write_time(time_error);
    // A file whose time cannot be read sorts as the oldest and is considered for removal first.
    if (time_error) modified = fs::file_time_type::min();
    candidates.push_back(Candidate{.stem = std::move(stem), .modified = modified, .path = path});
  }
  if (candidates.size() <= kArtifactSnapshotKeep) return;

  // The current revision and the ones named in the undo, redo and version histories are protected,
  // because those entries may still need their decks.
  std::set<std::string> referenced{state.artifact_revision};
  for (const auto* stack : {&state.undo_stack, &state.redo_stack, &state.version_history}) {
    for (const auto& entry : *stack) ops_collect_revisions(entry, referenced);
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.modified < b.modified; });
  std::size_t remaining = candidates.size();
  for (const auto& candidate : candidates) {
    if (remaining <= kArtifactSnapshotKeep) break;
    // Protected snapshots are skipped but still count, so more than the limit can remain. With
    // three above the limit and the oldest one protected, the next three unprotected ones go.
    if (referenced.contains(candidate.stem)) continue;
    // `remaining` drops only after a real removal, so a file that cannot be deleted makes the loop
    // try the next oldest. The state copy beside the snapshot goes only once the snapshot itself
    // is gone.
    if (::unlink(candidate.path.c_str()) != 0) continue;
    ::unlink(artifact_snapshot_state_path(session_id, candidate.stem).c_str());
    --remaining;
  }
}

oxv::Status store_artifact_state(std::string_view session_id, const OfficeArtifactState& state) {
  // The snapshot comes first: if the deck does not match the revision, the call fails here and
  // `active.json` keeps its earlier content. Pruning runs last so that it protects what the newly
  // stored state refers to.
  OXV_TRY_VOID(sync_artifact_snapshot(session_id, state.output_path, state.artifact_revision));
  OXV_TRY_VOID(write_record(artifact_state_path(session_id), state));
  if (is_sha256_hex(state.artifact_revision)) {
    // The copy beside the snapshot serves restores of that revision; a failure only loses that help.
    (void)write_record(artifact_snapshot_state_path(session_id, state.artifact_revision), state);
  }
  prune_artifact_snapshots(session_id, state);
  return {};
}

oxv::Result<office_open_lock::OfficeOpenLockStatus> office_artifact_open_lock_status(
    std::string_view session_id, const std::optional<std::string>& target_path) {
  auto stripe = session_lock(session_id);
  return ops_open_lock_status(session_id, target_path);
}

oxv::Result<office_open_lock::OfficeOpenLockStatus> office_artifact_waive_open_lock(
    std::string_view session_id, const std::optional<std::string>& target_path) {
  // The stripe is released when this call returns, before the waiver is granted. An unregistered
  // target fails here, so it gets no waiver.
  OXV_TRY(office_open_lock::OfficeOpenLockStatus status, office_artifact_open_lock_status(session_id, target_path));
  if (!oxv::text::trim(status.target_path).empty()) {
    // The waiver goes to the path in the status, so a document chosen by default is covered too.
    // The returned status was taken before the grant and does not reflect it.
    office_open_lock::grant_path_open_lock_waiver(fs::path(status.target_path));
  }
  return status;
}

}  // namespace office_store
