// "office_job": one office engine action run directly for the front end, without an agent run. A deck
// creation holds the "presentation.engine" service (and an in-flight guard on its plugin) for the whole
// job; the job runs on the blocking pool with the signed-in account's token, or the reason there is none.
#pragma once
#include <map>
#include <memory>
#include <string>

#include "main/dispatch.h"
#include "plugin_runtime/plugin_services.h"

namespace main_app {

using OfficeJobHost = std::function<oxv::Result<std::shared_ptr<plugin_runtime::ServiceHost>>(const CommandCall&)>;

void add_office_job_command(std::map<std::string, CommandBody, std::less<>>& bodies, OfficeJobHost host_of);

}  // namespace main_app
