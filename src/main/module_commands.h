// The IPC commands that read the module store: the health of every official module, one module's
// revocation state and the catalog of outside desktop apps. The start-up routine adds them to the
// dispatcher; they reach the store registered at start-up.
#pragma once
#include <functional>
#include <map>
#include <string>

#include "main/dispatch.h"

namespace main_app {

void add_module_commands(std::map<std::string, CommandBody, std::less<>>& bodies);

}  // namespace main_app
