// The IPC commands that show the front end which tools an agent would get in a project and what each
// tool may do: the agent's tool catalog for an approval mode and web permission (enabled tools, the
// reasons of the others, capabilities, conflicts and the computer-use capability status) and the
// permission plan of every registered tool. Both admit the agent in the project first and read the
// composed tool registry under its read lock.
#pragma once
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "main/dispatch.h"
#include "module_market/module_health.h"

namespace main_app {

void add_tool_catalog_commands(std::map<std::string, CommandBody, std::less<>>& bodies);

// The reason a fixed computer-use capability is missing, from its module's first health entry (none,
// or a failed health lookup: "no_provider").
std::string_view missing_capability_reason(const std::optional<module_market::ModuleHealthStatus>& health);

}  // namespace main_app
