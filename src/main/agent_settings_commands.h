// The IPC commands of the agent execution settings: read the per-turn step limits of the primary
// agents beside their defaults, and save them. The start-up routine adds them to the dispatcher.
#pragma once
#include <functional>
#include <map>
#include <string>

#include "main/dispatch.h"

namespace main_app {

// The stored settings beside the defaults, the maximum and the OXVANTIS_AGENT_MAX_STEPS override.
oxv::Result<oxv::Json> execution_settings_view();

void add_agent_settings_commands(std::map<std::string, CommandBody, std::less<>>& bodies);

}  // namespace main_app
