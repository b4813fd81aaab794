/*
 * Commands decode a session's deck state from JSON, hand it to the office store and send the
 * stored state back, and one command imports a user's PPTX as the session's deck. The front end
 * names the revision it last saw, and the store compares it on saving, so an edit based on an
 * older state can be refused. Most bodies are a single store call between decoding and reply. The
 * import has a fixed order instead: check write access, resolve the path, import into a new
 * folder, save the state, then append an artifact entry to the session.
 */
#include "main/artifact_state_commands.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/fs.h"
#include "main/session_workspace.h"
#include "office_store/artifact_ops.h"
#include "office_store/artifact_reload.h"
#include "office_store/artifact_snapshot_copy.h"
#include "office_store/artifact_state.h"
#include "office_store/session.h"
#include "path_guard/tool_paths.h"
#include "office_engine/deck_sidecars.h"
#include "pptx_gen/native_edit/project.h"

namespace main_app {

namespace {

namespace fs = std::filesystem;

// Shown to the user as it stands when a read-only session tries to open an existing deck.
constexpr std::string_view kOpenReadOnly = "当前会话为只读模式，请开启写入权限后打开已有 PPT";

// The deck state under `state`, read by the store's own rules; decoding errors name the key.
oxv::Result<office_store::OfficeArtifactState> artifact_state_arg(const CommandCall& call) {
  constexpr std::string_view key = "state";
  // Stays null both when the arguments are not an object and when the key is absent, so the two
  // cases share one error. A key that is present with a JSON null is handed to the decoder
  // instead.
  const oxv::Json* value = nullptr;
  if (call.args.is_object())
    if (auto it = call.args.find(key); it != call.args.end()) value = &*it;
  if (value == nullptr)
    return oxv::fail(
        invalid_args(key, call.command, fmt::format("command {} missing required key {}", call.command, key)));
  auto state = office_store::OfficeArtifactState::from_json_value(*value);
  if (!state) return oxv::fail(invalid_args(key, call.command, state.error()));
  return state;
}

// Lets a store call be passed straight through as a reply: a failure keeps the store's error text,
// a success becomes the JSON of the state the store returned.
oxv::Result<oxv::Json> state_reply(const oxv::Result<office_store::OfficeArtifactState>& state) {
  if (!state) return oxv::fail(state.error());
  return state->to_json_value();
}

oxv::Result<oxv::Json> lock_reply(const oxv::Result<office_open_lock::OfficeOpenLockStatus>& status) {
  if (!status) return oxv::fail(status.error());
  return status->to_json();
}

// Every argument is decoded before the store is called, so a bad one leaves the stored deck
// untouched. The first bad argument, in the order below, decides the error.
oxv::Result<oxv::Json> artifact_state_patch(const CommandCall& call) {
  OXV_TRY(const std::string session_id, arg<std::string>(call, "sessionId"));
  office_store::DeckPatchWithHistory patch;
  // Required here, while office_artifact_state_save accepts a call without it: a patch always
  // states which revision it was made from.
  OXV_TRY(patch.expected_revision, arg<uint64_t>(call, "expectedStateRevision"));
  OXV_TRY(patch.output_path, arg<std::string>(call, "outputPath"));
  OXV_TRY(patch.artifact_revision, arg<std::string>(call, "artifactRevision"));
  OXV_TRY(patch.resolved_params, arg<oxv::Json>(call, "resolvedParams"));
  // A required array: null is a type error here, not "absent".
  OXV_TRY(patch.annotations, arg<std::vector<oxv::Json>>(call, "annotations"));
  OXV_TRY(patch.selected_index, arg<uint64_t>(call, "selectedIndex"));
  OXV_TRY(patch.selected_object_id, arg<std::optional<std::string>>(call, "selectedObjectId"));
  // The three histories are optional, and an absent one reaches the store as an empty optional,
  // distinct from an empty list, which is a value of its own.
  OXV_TRY(patch.undo_stack, arg<std::optional<std::vector<oxv::Json>>>(call, "undoStack"));
  OXV_TRY(patch.redo_stack, arg<std::optional<std::vector<oxv::Json>>>(call, "redoStack"));
  OXV_TRY(patch.version_history, arg<std::optional<std::vector<oxv::Json>>>(call, "versionHistory"));
  return state_reply(office_store::office_artifact_state_apply_deck_patch_with_history(session_id, std::move(patch)));
}

// The folder of one import: "native-pptx-<nanoseconds since the Unix epoch>" in the workspace.
oxv::Result<fs::path> open_project_dir(const fs::path& workspace) {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // A negative count would put a second minus sign into the folder name, so it is refused.
  if (since_epoch.count() < 0) return oxv::fail("system clock is set before the Unix epoch");
  // The clock's own tick may be coarser than a nanosecond, so the count is converted first: 1.5 s
  // after the epoch gives "native-pptx-1500000000". The folder is only named here, not created.
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  return workspace / fmt::format("native-pptx-{}", nanos);
}

// Makes the freshly imported deck of `result` the session's deck, when `expected_revision` is still the
// stored revision.
oxv::Result<office_store::OfficeArtifactState> save_opened_deck(const std::string& session_id, const oxv::Json& result,
                                                                uint64_t expected_revision) {
  // Comes first, so a failure here returns before any path is registered or state saved.
  OXV_TRY_VOID(office_engine::note_native_version(result, session_id));

  // Each member is looked up only after `contains`, because `result` is const and cannot gain a
  // missing key. A result that is not an object leaves the pointer null and returns below, which
  // is why the later lookups need no object check of their own.
  const oxv::Json* output_path = result.is_object() && result.contains("output_path") ? &result["output_path"] : nullptr;
  if (!output_path || !output_path->is_string()) return oxv::fail("native_pptx_output_missing");
  const oxv::Json* output_sha = result.contains("output_sha256") ? &result["output_sha256"] : nullptr;
  if (!output_sha || !output_sha->is_string()) return oxv::fail("native_pptx_revision_missing");

  // Starts from a fresh state rather than the stored one, so fields not set below keep their
  // defaults and nothing is carried over here from the previous deck.
  office_store::OfficeArtifactState state;
  state.output_path = output_path->get<std::string>();
  state.artifact_revision = output_sha->get<std::string>();
  // Parameters are the one part the import may leave out; they are then stored as JSON null, while
  // a missing path or digest is an error.
  state.resolved_params = result.contains("resolved_params") ? result["resolved_params"] : oxv::Json(nullptr);
  state.canvas_mode = "editable_ooxml";

  // Registered before the save, so a failed registration stops the save and the session's state
  // does not come to name this deck.
  OXV_TRY_VOID(office_store::office_artifact_register_paths(session_id, {state.output_path}));
  // The revision check happens inside this last step, after the import has already written its
  // files; the caller therefore has to clean up when it fails.
  return office_store::office_artifact_state_save_with_expected(session_id, std::move(state), expected_revision);
}

// Imports the user's deck into a new native-edit project of the session's workspace and makes it the
// session's deck, saved only when `expected_revision` is still the stored revision.
oxv::Result<oxv::Json> open_existing_job(const std::string& session_id, const std::string& path,
                                         uint64_t expected_revision) {
  OXV_TRY(const ResolvedSessionWorkspace folders, resolve_session_workspace(session_id));
  // Refused before the path is looked at, so a read-only session learns nothing about the file.
  if (!folders.session.allow_write) return oxv::fail(std::string(kOpenReadOnly));
  const std::vector<fs::path> read_roots(folders.reference_roots.begin(), folders.reference_roots.end());
  // The path the user gave is resolved against the workspace and the session's reference folders.
  // The import below works on the resolved path, not on the text that was passed in.
  auto resolved = path_guard::resolve_in_read_roots(folders.workspace, read_roots, path);
  if (!resolved) return oxv::fail(resolved.error().message);
  // Kept in a local because the same folder is needed twice: as the import's target and for
  // removal when the save is refused.
  OXV_TRY(const fs::path project_dir, open_project_dir(folders.workspace));
  auto opened = pptx_gen::native_edit::open_existing(*resolved, project_dir);
  if (!opened) {
    // This one code is replaced by a text made for the file in question; other import errors are
    // passed on unchanged.
    if (opened.error() == "native_pptx_extension_required")
      return oxv::fail(pptx_gen::native_edit::extension_refusal_text(*resolved));
    return oxv::fail(opened.error());
  }
  oxv::Json result = std::move(*opened);
  auto saved_or_refused = save_opened_deck(session_id, result, expected_revision);
  if (!saved_or_refused) {
    // Until the session's deck names it, the new project is nobody's: a refused save (a stale
    // revision, most often) must not leave an orphan import in the user's workspace.
    (void)oxv::fs::remove_all(project_dir);
    return oxv::fail(saved_or_refused.error());
  }
  // From here on the reply is built from what the store returned, so the front end receives the
  // state as saved, not as it was proposed. The project folder now belongs to the session's deck
  // and must no longer be removed on an error.
  const office_store::OfficeArtifactState saved = std::move(*saved_or_refused);
  // An exception while building the JSON becomes an ordinary error, as the callers expect results
  // and not throws.
  try {
    result["resolved_params"] = saved.resolved_params;
    result["persisted_state"] = saved.to_json_value();
  } catch (const std::exception& error) {
    return oxv::fail(error.what());
  }

  // The artifact entry repeats the saved path, revision and parameters, so the entry and the saved
  // state describe the same deck.
  oxv::Json canvas = oxv::Json::object();
  canvas["schema_version"] = 1;
  canvas["output_path"] = saved.output_path;
  canvas["artifact_revision"] = saved.artifact_revision;
  canvas["resolved_params"] = saved.resolved_params;
  // The import supplies no annotations, so the entry starts with an empty array.
  canvas["annotations"] = oxv::Json::array();
  oxv::Json entry = oxv::Json::object();
  entry["kind"] = "artifact";
  entry["paths"] = oxv::Json::array({saved.output_path});
  entry["canvas"] = std::move(canvas);
  OXV_TRY_VOID(office_store::office_artifact_append(session_id, entry));
  return result;
}

}  // namespace

// Bodies are keyed by command name. Those that end in state_reply or lock_reply pass store errors
// through unchanged.
void add_artifact_state_commands(std::map<std::string, CommandBody, std::less<>>& bodies) {
  bodies["office_artifact_append"] = [](const CommandCall& call) -> oxv::Result<oxv::Json> {
    OXV_TRY(const std::string session_id, arg<std::string>(call, "sessionId"));
    // Taken as raw JSON and passed on without checks here; what counts as a valid artifact is up
    // to the store.
    OXV_TRY(const oxv::Json artifact, arg<oxv::Json>(call, "artifact"));
    OXV_TRY_VOID(office_store::office_artifact_append(session_id, artifact));
    return oxv::Json(nullptr);
  };
  bodies["office_artifact_state_get"] = [](const CommandCall& call) -> oxv::Result<oxv::Json> {
    OXV_TRY(const std::string session_id, arg<std::string>(call, "sessionId"));
    OXV_TRY(const auto state, office_store::office_artifact_state_get(session_id));
    // A session with no saved deck state answers JSON null, which the front end must tell apart
    // from an error.
    if (!state) return oxv::Json(nullptr);
    return state->to_json_value();
  };
  bodies["office_artifact_state_save"] = [](const CommandCall& call) -> oxv::Result<oxv::Json> {
    OXV_TRY(const std::string session_id, arg<std::string>(call, "sessionId"));
    OXV_TRY(office_store::OfficeArtifactState state, artifact_state_arg(call));
    // When the revision is left out, an empty optional goes to the store in place of a number.
    OXV_TRY(const auto expected, arg<std::optional<uint64_t>>(call, "expectedStateRevision"));
    return state_reply(office_store::office_artifact_state_save_with_expected(session_id, std::move(state), expected));
  };
  // The function already has the signature of a command body, so it is registered without a
  // lambda.
  bodies["office_artifact_state_apply_deck_patch"] = artifact_state_patch;
  bodies["office_artifact_conflict_status"] = [](const CommandCall& call) -> oxv::Result<oxv::Json> {
    OXV_TRY(const std::string session_id, arg<std::string>(call, "sessionId"));
    OXV_TRY(const auto status, office_store::office_artifact_conflict_status(session_id));
    return status.to_json_value();
  };
  bodies["office_artifact_open_lock_status"] = [](const CommandCall& call) -> oxv::Result<oxv::Json> {
    OXV_TRY(const std::string session_id, arg<std::string>(call, "sessionId"));
    // Optional: without a "targetPath" the store gets an empty optional and settles itself which
    // file is meant. The waiver below decodes it the same way, so a check and a waiver can name
    // the same target.
    OXV_TRY(const auto target_path, arg<std::optional<std::string>>(call, "targetPath"));
    return lock_reply(office_store::office_artifact_open_lock_status(session_id, target_path));
  };
  bodies["office_artifact_waive_open_lock"] = [](const CommandCall& call) -> oxv::Result<oxv::Json> {
    OXV_TRY(const std::string session_id, arg<std::string>(call, "sessionId"));
    OXV_TRY(const auto target_path, arg<std::optional<std::string>>(call, "targetPath"));
    return lock_reply(office_store::office_artifact_waive_open_lock(session_id, target_path));
  };
  bodies["office_artifact_snapshot_copy"] = [](const CommandCall& call) -> oxv::Result<oxv::Json> {
    OXV_TRY(const std::string session_id, arg<std::string>(call, "sessionId"));
    // Two revisions are sent: the one the front end expects and the one it found. Both go to the
    // store unchanged, here and in the reload command.
    OXV_TRY(const std::string expected, arg<std::string>(call, "expectedRevision"));
    OXV_TRY(const std::string actual, arg<std::string>(call, "actualRevision"));
    OXV_TRY(const auto copy, office_store::office_artifact_snapshot_copy(session_id, expected, actual));
    return oxv::encode(copy);
  };
  bodies["office_artifact_reload_external"] = [](const CommandCall& call) -> oxv::Result<oxv::Json> {
    OXV_TRY(const std::string session_id, arg<std::string>(call, "sessionId"));
    OXV_TRY(const std::string expected, arg<std::string>(call, "expectedRevision"));
    OXV_TRY(const std::string actual, arg<std::string>(call, "actualRevision"));
    return state_reply(office_store::office_artifact_reload_external(session_id, expected, actual));
  };
  bodies["office_ppt_open_existing"] = [](const CommandCall& call) -> oxv::Result<oxv::Json> {
    // Arguments are decoded before the job is queued, so a malformed call never reaches the
    // blocking pool.
    OXV_TRY(std::string session_id, arg<std::string>(call, "sessionId"));
    OXV_TRY(std::string path, arg<std::string>(call, "path"));
    OXV_TRY(const uint64_t expected, arg<uint64_t>(call, "expectedStateRevision"));
    // The closure owns its strings and holds no reference to `call`, so the job does not depend on
    // the call's lifetime.
    return run_blocking([session_id = std::move(session_id), path = std::move(path), expected]() {
      return open_existing_job(session_id, path, expected);
    });
  };
}

}  // namespace main_app
