// The IPC commands of the agent tree, pins and delegation view, install plans, module storage and the
// rollback and removal of market modules. The start-up routine adds them to the dispatcher; they reach
// the module store and the plugin runtime registered at start-up.
#pragma once
#include <functional>
#include <map>
#include <string>

#include "main/dispatch.h"

namespace main_app {

void add_market_module_commands(std::map<std::string, CommandBody, std::less<>>& bodies);

}  // namespace main_app
