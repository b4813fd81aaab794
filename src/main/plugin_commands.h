// The IPC commands over the plugin host: the UI contributions of its active plugins, and the commands
// that resolve one of its services pinned to the owning plugin.
#pragma once
#include <map>
#include <memory>
#include <string>

#include "main/dispatch.h"
#include "plugin_runtime/plugin_services.h"

namespace main_app {

// "ui_contributions", "market_pack_install", "agent_audit_events" and the nine process task commands, over the plugin runtime
// of the shared state.
// The plugin runtime of the shared state as the host of command lookups ("state not managed for field
// `runtime` on command `<cmd>`" without one).
oxv::Result<std::shared_ptr<plugin_runtime::ServiceHost>> plugin_service_host(const CommandCall& call);

void add_plugin_commands(std::map<std::string, CommandBody, std::less<>>& bodies);

}  // namespace main_app
