/*
 * Turns a session id from a command call into a worktree operation and answers with JSON. Apart
 * from the probe, which takes a workspace directly, the bodies load the session record first and
 * read the workspace and the bound worktree id from it. Create and remove write the binding back
 * only after the git step has succeeded. A failing step ends its body with that step's error, and
 * nothing is kept here between calls.
 */
#include "main/worktree_commands.h"

#include <optional>

#include "common/text.h"
#include "main/workspace_dir.h"
#include "office_store/session.h"
#include "run_records/worktree_task.h"

namespace main_app {

// Assigning through the map's index replaces a body already stored under the same name.
void add_worktree_commands(std::map<std::string, CommandBody, std::less<>>& bodies) {
  namespace wt = run_records::worktree_task;

  bodies["worktree_task_probe"] = [](const CommandCall& call) -> oxv::Result<oxv::Json> {
    OXV_TRY(const std::string workspace, arg<std::string>(call, "workspace"));
    OXV_TRY(const std::string folder, resolve_workspace_dir(workspace));
    return wt::probe_repo(folder).to_json();
  };

  bodies["worktree_task_create"] = [](const CommandCall& call) -> oxv::Result<oxv::Json> {
    OXV_TRY(const std::string session_id, arg<std::string>(call, "sessionId"));
    OXV_TRY(const std::optional<std::string> label_hint, arg<std::optional<std::string>>(call, "labelHint"));
    OXV_TRY(const auto session, office_store::office_session_get(session_id));
    OXV_TRY(const std::string folder, resolve_workspace_dir(session.workspace));
    // An absent label falls back to the session title; a label that is present but empty is passed
    // on as it is.
    OXV_TRY(const auto created, wt::create_worktree(folder, label_hint ? *label_hint : session.title));
    OXV_TRY(const auto bound, office_store::office_session_bind_worktree(session_id, created.worktree_id, created.path,
                                                                         created.branch));
    return bound.to_json_value();
  };

  bodies["worktree_task_status"] = [](const CommandCall& call) -> oxv::Result<oxv::Json> {
    OXV_TRY(const std::string session_id, arg<std::string>(call, "sessionId"));
    OXV_TRY(const auto session, office_store::office_session_get(session_id));
    // A session without a worktree is a normal state here, so the answer is null, whereas merge
    // fails for it. An id of blanks counts as unbound.
    if (oxv::text::trim(session.worktree_id).empty()) return oxv::Json(nullptr);
    OXV_TRY(const std::string folder, resolve_workspace_dir(session.workspace));
    OXV_TRY(const auto status, wt::status_worktree(folder, session.worktree_id));
    return status.to_json();
  };

  bodies["worktree_task_merge"] = [](const CommandCall& call) -> oxv::Result<oxv::Json> {
    OXV_TRY(const std::string session_id, arg<std::string>(call, "sessionId"));
    OXV_TRY(const auto session, office_store::office_session_get(session_id));
    if (oxv::text::trim(session.worktree_id).empty()) return oxv::fail(std::string(kSessionWithoutWorktree));
    OXV_TRY(const std::string folder, resolve_workspace_dir(session.workspace));
    OXV_TRY(const auto merged, wt::merge_worktree(folder, session.worktree_id));
    return merged.to_json();
  };

  bodies["worktree_task_remove"] = [](const CommandCall& call) -> oxv::Result<oxv::Json> {
    OXV_TRY(const std::string session_id, arg<std::string>(call, "sessionId"));
    OXV_TRY(const std::optional<bool> force, arg<std::optional<bool>>(call, "force"));
    OXV_TRY(const auto session, office_store::office_session_get(session_id));
    // With no worktree bound, the git step is skipped and the record is still cleared, so a
    // repeated remove succeeds.
    if (!oxv::text::trim(session.worktree_id).empty()) {
      OXV_TRY(const std::string folder, resolve_workspace_dir(session.workspace));
      // A failure here returns before the unbinding below, so the session keeps pointing at a
      // worktree that was not removed. An absent force means false.
      OXV_TRY_VOID(wt::remove_worktree(folder, session.worktree_id, force.value_or(false)));
    }
    // Three empty strings clear the id, path and branch together.
    OXV_TRY(const auto unbound, office_store::office_session_bind_worktree(session_id, "", "", ""));
    return unbound.to_json_value();
  };
}

}  // namespace main_app
