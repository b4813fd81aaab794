// "browser_computer_use_connect": attaches the browser tool pack to one running agent run of a project
// session. The body checks, on its own task, that the project enables and locks the pack, that the pack
// is healthy, that the run belongs to the project and session, and that the locked version's manifest
// names a safe MCP entrypoint; a blocking job then makes sure the browser runtime is there, prepares the
// bridge launch and connects the browser server. The reply is the browser server's status.
#pragma once
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "main/dispatch.h"

namespace main_app {

// Whether a manifest's entrypoint path stays inside the pack folder: relative, no "..", no leading "."
// segment, no drive prefix; doubled separators and later "." segments are ignored.
bool browser_entrypoint_path_safe(std::string_view path);

void add_browser_computer_use_command(std::map<std::string, CommandBody, std::less<>>& bodies);

}  // namespace main_app
