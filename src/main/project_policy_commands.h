// The IPC commands of project agent policies and the collaboration log: reading, replacing and
// editing a project's agent policy, resolving the package that executes an agent, and appending to and
// paging through a project's collaboration events. The start-up routine adds them to the dispatcher;
// they reach the module store and the collaboration store registered at start-up.
#pragma once
#include <functional>
#include <map>
#include <string>

#include "account/collaboration.h"
#include "main/dispatch.h"

namespace main_app {

void add_project_policy_commands(std::map<std::string, CommandBody, std::less<>>& bodies);
void add_collaboration_commands(std::map<std::string, CommandBody, std::less<>>& bodies);

// The collaboration store registered at start-up, else the one at the application home.
collaboration::CollaborationStore collaboration_state(const CommandCall& call);

}  // namespace main_app
