// The IPC commands over the plugin host: the UI contributions of its active plugins, and the commands
// that resolve one of its services pinned to the owning plugin.
#pragma once
#include <map>
#include <string>

#include "main/dispatch.h"

namespace main_app {

// "ui_contributions", "agent_audit_events" and the nine process task commands, over the plugin runtime
// of the shared state.
void add_plugin_commands(std::map<std::string, CommandBody, std::less<>>& bodies);

}  // namespace main_app
