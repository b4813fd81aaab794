/*
 * Registers three command bodies that read their arguments, call the skill library and return
 * JSON. Listing and recommending both ask for a registry built from the app's resources and an
 * optional workspace, while the switch command works on the saved skill state alone. A wrong
 * argument ends a command before the library is called.
 */
#include "main/skill_commands.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "agent/skill_seed.h"
#include "agent/skills.h"
#include "common/text.h"

namespace main_app {

namespace {

// A value that is blank after trimming counts as absent; otherwise it is kept as given.
std::optional<std::string> skill_commands_non_blank(const std::optional<std::string>& value) {
  if (!value || oxv::text::trim(*value).empty()) return std::nullopt;
  return value;
}

}  // namespace

void add_skill_commands(std::map<std::string, CommandBody, std::less<>>& bodies) {
  bodies["skill_registry_list"] = [](const CommandCall& call) -> oxv::Result<oxv::Json> {
    OXV_TRY(const auto workspace_arg, arg<std::optional<std::string>>(call, "workspace"));
    std::optional<std::filesystem::path> workspace;
    // A workspace of spaces leaves the optional empty, so discovery runs without a workspace.
    if (auto ws = skill_commands_non_blank(workspace_arg)) workspace = *ws;
    return agent::skills::discover_default(agent::skills::app_resource_dir(&call.app), workspace).to_json();
  };
  bodies["skill_set_enabled"] = [](const CommandCall& call) -> oxv::Result<oxv::Json> {
    OXV_TRY(const std::string skill_id, arg<std::string>(call, "skillId"));
    OXV_TRY(const bool enabled, arg<bool>(call, "enabled"));
    const auto path = agent::skills::SkillState::path();
    // The change is a load, edit and save of the state at one path. A failed save becomes the
    // command's error, so a null reply means that the save reported success.
    auto state = agent::skills::SkillState::load_from(path);
    state.set_enabled(std::string(oxv::text::trim(skill_id)), enabled);
    OXV_TRY_VOID(state.save_to(path));
    return oxv::Json(nullptr);
  };
  bodies["skill_recommend_for_paths"] = [](const CommandCall& call) -> oxv::Result<oxv::Json> {
    OXV_TRY(const auto paths, arg<std::vector<std::string>>(call, "paths"));
    OXV_TRY(const auto workspace_arg, arg<std::optional<std::string>>(call, "workspace"));
    OXV_TRY(const auto agent_arg, arg<std::optional<std::string>>(call, "agentId"));
    std::optional<std::filesystem::path> workspace;
    if (auto ws = skill_commands_non_blank(workspace_arg)) workspace = *ws;
    std::optional<std::string> agent_id;
    // Unlike the workspace path, which keeps its outer spaces, the agent id is trimmed before use;
    // a blank one means no agent.
    if (auto id = skill_commands_non_blank(agent_arg)) agent_id = std::string(oxv::text::trim(*id));
    auto registry = agent::skills::discover_default(agent::skills::app_resource_dir(&call.app), workspace);
    return json_list(agent::skill_seed::recommend_for_paths(registry, paths, agent_id));
  };
}

}  // namespace main_app
