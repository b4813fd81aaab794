// The commands of the market apps: the background install, update and uninstall tasks of the market
// manager with their task list, the OpenClaw install, launching and restarting the apps as the
// orchestrator's managed children, and the external-app forms of these that take any accepted alias.
#pragma once
#include <functional>
#include <map>
#include <string>

#include "main/dispatch.h"

namespace main_app {

void add_market_app_commands(std::map<std::string, CommandBody, std::less<>>& bodies);

}  // namespace main_app
