// The IPC commands of the skill registry: list the skills the agent can load (builtin, market and
// workspace layers with the user's switches), switch one skill on or off, and recommend skills for the
// files a user is about to work on. The start-up routine adds them to the dispatcher.
#pragma once
#include <functional>
#include <map>
#include <string>

#include "main/dispatch.h"

namespace main_app {

void add_skill_commands(std::map<std::string, CommandBody, std::less<>>& bodies);

}  // namespace main_app
