// The IPC commands that read the module store: the health of every official module, one module's
// revocation state and the catalog of outside desktop apps. The start-up routine adds them to the
// dispatcher; they reach the store registered at start-up.
#pragma once
#include <functional>
#include <map>
#include <string>

#include "main/dispatch.h"
#include "module_market/store.h"

namespace main_app {

void add_module_commands(std::map<std::string, CommandBody, std::less<>>& bodies);

// The store registered at start-up; a program that did not register one (a test host) reads the store
// at the application home, which is the same tree.
module_market::ModuleStore modules_state(const CommandCall& call);

}  // namespace main_app
