// The browser runtime commands of a project: its status (the browser tool pack's standing in the
// project, the machine's browser runtime, the browser MCP server and the project's browser profiles),
// and installing or removing the runtime, both answering with the fresh status.
#pragma once
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "main/dispatch.h"

namespace main_app {

// The status object of "browser_runtime_status": "schema_version", "project_id", "project_enabled",
// "module", "runtime", "server", "profiles" and "browser_profile_persist_approved", in this order. Only
// the profile service look-up, the module health query and the policy load fail it.
oxv::Result<oxv::Json> browser_runtime_status(const CommandCall& call, std::string_view project_id);

void add_browser_runtime_commands(std::map<std::string, CommandBody, std::less<>>& bodies);

}  // namespace main_app
