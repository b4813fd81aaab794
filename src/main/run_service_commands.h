// The IPC commands of the run services: the power guard's status and the front end's wake probe, project
// command discovery for a workspace, the data-retention sweep on request and the machine's runtime
// tier. The start-up routine adds them to the dispatcher.
#pragma once
#include <functional>
#include <map>
#include <string>

#include "main/dispatch.h"

namespace main_app {

void add_run_service_commands(std::map<std::string, CommandBody, std::less<>>& bodies);

}  // namespace main_app
