// The nine process task commands of the front end: start a supervised process for a running,
// project-owned agent run in its project's folder, then read its status, poll its output, feed its
// standard input, cancel it, read its result, list the run's tasks, detach a task from its run and
// attach artifact ids to it. A task is reached only through the run that owns it. The commands reach
// the registry through the plugin host's "service.process_tasks", holding the owning plugin's
// in-flight guard for the one registry call.
#pragma once
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "main/dispatch.h"
#include "plugin_runtime/plugin_services.h"

namespace main_app {

struct ProcessTaskCommandServices {
  // The plugin host of the application (shared value `runtime`); null when none is composed.
  std::function<std::shared_ptr<plugin_runtime::ServiceHost>(platform::AppHandle&)> runtime;
};

void add_process_task_commands(std::map<std::string, CommandBody, std::less<>>& bodies,
                               ProcessTaskCommandServices services);

}  // namespace main_app
