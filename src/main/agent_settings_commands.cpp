/*
 * Answers the two commands of the agent execution settings with one JSON view built from the
 * stored step limits, so a read and a save reply in the same shape.
 */
#include "main/agent_settings_commands.h"

#include <optional>
#include <string>

#include "agent/execution_settings.h"
#include "agent/run/run_intent.h"

namespace main_app {

namespace {
// The run engine's own step limit when the user set none.
constexpr uint32_t kAgentSettingsDefaultSteps = 120;
}  // namespace

oxv::Result<oxv::Json> execution_settings_view() {
  OXV_TRY(const auto settings, agent::execution_settings::load());
  oxv::Json view = oxv::Json::object();
  view["settings"] = settings.to_json();
  view["default_steps"] = kAgentSettingsDefaultSteps;
  view["defaults"] = {{"general", kAgentSettingsDefaultSteps}, {"code", kAgentSettingsDefaultSteps}};
  view["maximum"] = agent::execution_settings::kMaxSteps;
  const auto override_value = agent::env_max_steps();
  // The key is present either way, null when env_max_steps gives no value; an override stands
  // beside the stored settings and is not merged into them.
  view["environment_override"] = override_value ? oxv::Json(*override_value) : oxv::Json(nullptr);
  return view;
}

void add_agent_settings_commands(std::map<std::string, CommandBody, std::less<>>& bodies) {
  bodies["agent_execution_settings_get"] = [](const CommandCall&) { return execution_settings_view(); };
  bodies["agent_execution_settings_set"] = [](const CommandCall& call) -> oxv::Result<oxv::Json> {
    OXV_TRY(const auto settings, arg<agent::execution_settings::ExecutionSettings>(call, "settings"));
    OXV_TRY_VOID(agent::execution_settings::save(settings));
    // Loads the settings again, so the reply shows what is stored rather than the argument; if
    // this load fails, the command reports an error although the save succeeded.
    return execution_settings_view();
  };
}

}  // namespace main_app
