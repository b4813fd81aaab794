#include "main/office_commands.h"

#include <optional>
#include <string>

#include "common/text.h"
#include "main/module_commands.h"
#include "main/workspace_dir.h"
#include "module_market/agent_catalog.h"
#include "office_store/project.h"
#include "office_store/session.h"
#include "office_store/session_fork.h"

namespace main_app {

namespace {

oxv::Result<oxv::Json> office_reply(const oxv::Result<office_store::ProjectInfo>& project) {
  if (!project) return oxv::fail(project.error());
  return project->to_json_value();
}

oxv::Result<oxv::Json> office_reply(const oxv::Result<office_store::SessionInfo>& session) {
  if (!session) return oxv::fail(session.error());
  return session->to_json_value();
}

oxv::Result<oxv::Json> office_reply(const oxv::Status& status) {
  if (!status) return oxv::fail(status.error());
  return oxv::Json(nullptr);
}

}  // namespace

void add_office_commands(std::map<std::string, CommandBody, std::less<>>& bodies) {
  using office_store::ProjectInfo;
  using office_store::SessionInfo;

  bodies["office_projects"] = [](const CommandCall&) -> oxv::Result<oxv::Json> {
    OXV_TRY(const auto projects, office_store::office_projects());
    return json_list(projects);
  };
  bodies["office_project_attach"] = [](const CommandCall& call) -> oxv::Result<oxv::Json> {
    OXV_TRY(const std::string workspace, arg<std::string>(call, "workspace"));
    OXV_TRY_VOID(check_chosen_project_folder(workspace));
    return office_reply(office_store::office_project_attach(workspace));
  };
  bodies["office_project_create"] = [](const CommandCall& call) -> oxv::Result<oxv::Json> {
    OXV_TRY(const std::string parent, arg<std::string>(call, "parent"));
    OXV_TRY(const std::string name, arg<std::string>(call, "name"));
    return office_reply(office_store::office_project_create(parent, name));
  };
  bodies["office_project_rename"] = [](const CommandCall& call) -> oxv::Result<oxv::Json> {
    OXV_TRY(const std::string project_id, arg<std::string>(call, "projectId"));
    OXV_TRY(const std::string title, arg<std::string>(call, "title"));
    return office_reply(office_store::office_project_rename(project_id, title));
  };
  bodies["office_project_set_archived"] = [](const CommandCall& call) -> oxv::Result<oxv::Json> {
    OXV_TRY(const std::string project_id, arg<std::string>(call, "projectId"));
    OXV_TRY(const bool archived, arg<bool>(call, "archived"));
    return office_reply(office_store::office_project_set_archived(project_id, archived));
  };

  bodies["office_project_remove"] = [](const CommandCall& call) -> oxv::Result<oxv::Json> {
    const auto modules = modules_state(call);
    OXV_TRY(const std::string project_id, arg<std::string>(call, "projectId"));
    OXV_TRY_VOID(office_store::office_project_remove(project_id));
    OXV_TRY_VOID(modules.project_remove_metadata(project_id));
    return oxv::Json(nullptr);
  };

  bodies["office_sessions"] = [](const CommandCall& call) -> oxv::Result<oxv::Json> {
    OXV_TRY(const auto project_id, arg<std::optional<std::string>>(call, "projectId"));
    OXV_TRY(const auto sessions, office_store::office_sessions(project_id));
    return json_list(sessions);
  };
  bodies["office_session_get"] = [](const CommandCall& call) -> oxv::Result<oxv::Json> {
    OXV_TRY(const std::string session_id, arg<std::string>(call, "sessionId"));
    return office_reply(office_store::office_session_get(session_id));
  };
  bodies["office_session_create"] = [](const CommandCall& call) -> oxv::Result<oxv::Json> {
    OXV_TRY(auto workspace, arg<std::optional<std::string>>(call, "workspace"));
    OXV_TRY(auto title, arg<std::optional<std::string>>(call, "title"));
    OXV_TRY(const std::string mode, arg<std::string>(call, "mode"));
    OXV_TRY(const auto allow_write, arg<std::optional<bool>>(call, "allowWrite"));
    OXV_TRY(const auto allow_bash, arg<std::optional<bool>>(call, "allowBash"));
    OXV_TRY(const auto agent_arg, arg<std::optional<std::string>>(call, "agentId"));
    std::string agent_id(agent_arg ? oxv::text::trim(*agent_arg) : std::string_view());
    if (agent_id.empty()) agent_id = office_store::default_session_agent_id();
    if (!module_market::is_known_agent_id(agent_id)) return oxv::fail("unknown agent module: " + agent_id);
    // Checked before anything is stored: a file, a missing folder or a relative path is refused here,
    // not at the session's first run.
    if (workspace) {
      OXV_TRY_VOID(check_chosen_workspace(*workspace));
    }
    // An explicit false withholds the shell for good; left out, it follows the approval mode.
    const bool bash_withheld = allow_bash == false;
    return office_reply(office_store::office_session_create_for_agent(std::move(workspace), std::move(title), mode,
                                                                      allow_write.value_or(false),
                                                                      allow_bash.value_or(false), agent_id,
                                                                      bash_withheld));
  };
  bodies["office_session_rename"] = [](const CommandCall& call) -> oxv::Result<oxv::Json> {
    OXV_TRY(const std::string session_id, arg<std::string>(call, "sessionId"));
    OXV_TRY(const std::string title, arg<std::string>(call, "title"));
    return office_reply(office_store::office_session_rename(session_id, title));
  };
  bodies["office_session_set_mode"] = [](const CommandCall& call) -> oxv::Result<oxv::Json> {
    OXV_TRY(const std::string session_id, arg<std::string>(call, "sessionId"));
    OXV_TRY(const std::string mode, arg<std::string>(call, "mode"));
    OXV_TRY(const auto allow_write, arg<std::optional<bool>>(call, "allowWrite"));
    OXV_TRY(const auto allow_bash, arg<std::optional<bool>>(call, "allowBash"));
    return office_reply(office_store::office_session_set_mode(session_id, mode, allow_write, allow_bash));
  };
  bodies["office_session_set_agent"] = [](const CommandCall& call) -> oxv::Result<oxv::Json> {
    const auto modules = modules_state(call);
    OXV_TRY(const std::string session_id, arg<std::string>(call, "sessionId"));
    OXV_TRY(const std::string agent_arg, arg<std::string>(call, "agentId"));
    OXV_TRY(const SessionInfo session, office_store::office_session_get(session_id));
    OXV_TRY(const auto policy, modules.project_policy_get(session.project_id));
    const std::string agent_id(oxv::text::trim(agent_arg));
    OXV_TRY_VOID(modules.project_agent_runtime_check(policy, agent_id));
    return office_reply(office_store::office_session_set_agent(session_id, agent_id));
  };
  bodies["office_session_delete"] = [](const CommandCall& call) -> oxv::Result<oxv::Json> {
    OXV_TRY(const std::string session_id, arg<std::string>(call, "sessionId"));
    return office_reply(office_store::office_session_delete(session_id));
  };
  bodies["office_session_fork"] = [](const CommandCall& call) -> oxv::Result<oxv::Json> {
    OXV_TRY(const std::string source_id, arg<std::string>(call, "sourceSessionId"));
    OXV_TRY(const auto up_to_seq, arg<std::optional<uint32_t>>(call, "upToSeq"));
    OXV_TRY(const auto boundary, arg<std::optional<std::string>>(call, "boundary"));
    OXV_TRY(const auto title, arg<std::optional<std::string>>(call, "title"));
    return office_reply(
        office_store::office_session_fork_with_boundary(source_id, up_to_seq, boundary.value_or(std::string()), title));
  };
}

}  // namespace main_app
