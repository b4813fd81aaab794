#include "office_engine/office_job.h"

#include <algorithm>

#include "agent_records/cancel.h"
#include "common/fs.h"
#include "common/text.h"
#include "office_engine/deck_sidecars.h"
#include "office_engine/inspect_ppt.h"
#include "office_engine/ppt_edit.h"
#include "office_engine/utilities.h"
#include "office_store/reference.h"
#include "office_store/session.h"
#include "path_guard/tool_paths.h"
#include "visual_fetch/job_visuals.h"

namespace office_engine {

namespace {

namespace stdfs = std::filesystem;
using oxv::Json;

bool job_target_given(const Json& params) {
  const Json* target = params.is_object() && params.contains("target") ? &params["target"] : nullptr;
  if (target == nullptr || !target->is_string()) return false;
  const std::string_view trimmed = oxv::text::trim(target->get_ref<const std::string&>());
  return !trimmed.empty() && trimmed != "active";
}

bool job_names_template(const Json& params) {
  const Json* path = oxv::json::pointer(params, "/template/path");
  return path != nullptr && path->is_string() && !oxv::text::trim(path->get_ref<const std::string&>()).empty();
}

// The edits that restore template material or revise content must still be bound to their generation
// record, and that record's template must be one the caller trusts.
oxv::Status job_check_template_source(const Json& params, const TemplateTrust& trust) {
  const auto target = job_target_path(params);
  if (!target) return oxv::fail("template_media_file_target_required");
  OXV_TRY(const std::string digest, file_sha256_hex(*target));
  OXV_TRY(Json bound, load_bound_resolved_params(*target, digest));
  const Json* path = oxv::json::pointer(bound, "/template/path");
  if (path == nullptr || !path->is_string()) return oxv::fail("template_media_source_path_required");
  auto canonical = oxv::fs::canonical(path->get<std::string>());
  if (!canonical) return oxv::fail("template_media_source_path_invalid: " + canonical.error());
  if (trust.kind == TemplateTrust::Kind::AgentHandle) {
    if (!trust.handle || !std::equal(trust.handle->begin(), trust.handle->end(), canonical->begin(), canonical->end()))
      return oxv::fail("template_media_source_trust_required");
    return verify_agent_template_handle(bound, trust.handle);
  }
  return resolve_session_template_path(bound, trust.roots);
}

// The deck's pictures are found or generated before the deck job runs; the account token pays for them.
// Nothing here ends the job: every failure is written into the visual or its record.
void resolve_job_visuals(std::string_view action, Json& params, const OfficeAuth& auth) {
  visual_fetch::resolve_job_visuals_with_auth_context(action, params, std::nullopt, auth.token, auth.reason);
}

// Whether an output path of a session's job is held to the session's workspace: every relative path,
// every path naming a place inside the workspace, and every path that climbs with "..". A path the
// user wrote out in full ("/…" or "~/…") to a place outside the workspace is the user's own choice of
// destination and is written as given.
bool job_output_in_workspace(const stdfs::path& workspace, const std::string& text) {
  const stdfs::path path(text);
  for (const auto& part : path) {
    if (part == "..") return true;
  }
  if (text.starts_with("~/")) return false;
  if (path.is_relative()) return true;
  return oxv::fs::is_within(path, workspace);
}

}  // namespace

bool needs_presentation_engine(std::string_view action) { return action == "ppt_create"; }

oxv::Result<Json> execute_office_job(std::string_view action, Json params, const OfficeAuth& auth,
                                     const TemplateTrust& trust, const agent_records::CancelToken* cancel,
                                     const PresentationEngineHandle& engine,
                                     const std::optional<std::string>& session_id,
                                     const JobStageNotice& stage_notice, const std::optional<DeckRoot>& deck_root) {
  OXV_TRY_VOID(check_cancelled(cancel));
  if (action != "ppt_create" && action != "ppt_edit" && action != "inspect_ppt")
    return oxv::fail("unsupported_office_action");
  if (action != "ppt_create" && !job_target_given(params)) return oxv::fail("active_target_unsupported");

  if (action == "ppt_create") {
    if (trust.kind == TemplateTrust::Kind::AgentHandle)
      OXV_TRY_VOID(verify_agent_template_handle(params, trust.handle));
    else
      OXV_TRY_VOID(resolve_session_template_path(params, trust.roots));
    // Generated visuals are fetched for the build, so their wait is part of it.
    if (stage_notice) stage_notice("deck_build");
    resolve_job_visuals(action, params, auth);
    OXV_TRY_VOID(check_cancelled(cancel));
    return run_ppt_create(std::move(params), cancel, engine, session_id, stage_notice, deck_root);
  }
  if (action == "ppt_edit" && is_template_restore_or_content_revision(params))
    OXV_TRY_VOID(job_check_template_source(params, trust));
  OXV_TRY_VOID(check_cancelled(cancel));
  if (action == "inspect_ppt") return run_inspect_ppt(params);

  const auto target = job_target_path(params);
  if (!target) return oxv::fail("active_target_unsupported");
  resolve_job_visuals(action, params, auth);
  OXV_TRY_VOID(check_cancelled(cancel));
  EditCancel edit_cancel;
  if (cancel != nullptr) edit_cancel = [token = *cancel] { return token.is_cancelled(); };
  return execute_ppt_edit(*target, std::move(params), edit_cancel, session_id, deck_root);
}

oxv::Result<Json> office_job_with_session_auth_context_and_engine(std::string_view action, Json params,
                                                                  std::optional<uint64_t> timeout_ms,
                                                                  const OfficeAuth& auth,
                                                                  const std::optional<std::string>& session_id,
                                                                  const PresentationEngineHandle& engine) {
  // No runner takes a time limit: the deck engine and the render keep their own.
  (void)timeout_ms;
  std::optional<std::vector<stdfs::path>> roots;
  std::optional<DeckRoot> deck_root;
  // The deck's folder is reached below the session's workspace whenever the deck lies inside it.
  if (session_id && (action == "ppt_create" || action == "ppt_edit")) {
    OXV_TRY(const auto session, office_store::office_session_get(*session_id));
    const std::string workspace(oxv::text::trim(session.workspace));
    if (!workspace.empty())
      if (auto canonical = oxv::fs::canonical(workspace)) deck_root = DeckRoot{std::move(*canonical), "工作区"};
  }
  // A job of a session writes where its session works: a relative output path is taken from the
  // session's workspace, never from the program's own current folder, and stays inside it the way the
  // agent's file tools do (no ".." out of it, no link out of it).
  if (action == "ppt_create" && session_id) {
    OXV_TRY(const auto session, office_store::office_session_get(*session_id));
    const std::string workspace(oxv::text::trim(session.workspace));
    for (const char* key : {"save_path", "output_path"}) {
      if (workspace.empty() || !params.is_object() || !params.contains(key) || !params[key].is_string()) continue;
      const std::string text(oxv::text::trim(params[key].get_ref<const std::string&>()));
      if (text.empty() || !job_output_in_workspace(workspace, text)) continue;
      auto resolved = path_guard::resolve_in_workspace(workspace, text);
      if (!resolved) return oxv::fail(resolved.error().message);
      params[key] = resolved->string();
    }
  }
  if (action == "ppt_create" && job_names_template(params) && session_id) {
    OXV_TRY(const auto session, office_store::office_session_get(*session_id));
    std::vector<stdfs::path> found;
    const std::string_view workspace = oxv::text::trim(session.workspace);
    std::error_code ec;
    if (!workspace.empty() && stdfs::is_directory(stdfs::path(std::string(workspace)), ec))
      push_trusted_root(found, stdfs::path(std::string(workspace)));
    OXV_TRY(const auto references, office_store::office_reference_roots(*session_id));
    for (const auto& root : references) push_trusted_root(found, root);
    roots = std::move(found);
  }
  return execute_office_job(action, std::move(params), auth, TemplateTrust::session_roots(std::move(roots)), nullptr,
                            engine, session_id, {}, deck_root);
}

}  // namespace office_engine
