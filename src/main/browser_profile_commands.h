// The browser profile commands of a project: list (with whether the project approves persistent
// profiles), create and remove, over the plugin host's "service.browser_profiles". Creating and
// removing are refused unless the project's browser tool pack grants "browser_profile_persist".
#pragma once
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "common/result.h"
#include "main/dispatch.h"
#include "module_market/store.h"

namespace main_app {

inline constexpr std::string_view kBrowserToolPackId = "com.oxvantis.tool.browser";

// Whether the project approves persistent browser profiles: its policy allows the browser tool pack,
// the pack is executable and locked for the project, and the locked version's "agent.json" lists
// "browser_profile_persist". Errors: the policy store's and the health query's texts, "read Browser
// Tool Pack manifest failed: <cause>", "decode Browser Tool Pack manifest failed: <cause>".
oxv::Result<bool> browser_tool_pack_state(const module_market::ModuleStore& modules, std::string_view project_id);

void add_browser_profile_commands(std::map<std::string, CommandBody, std::less<>>& bodies);

}  // namespace main_app
