// The IPC commands of signed updates: check and apply a module update manifest, check for a newer
// desktop version, and download its verified release archive (async, on the blocking pool). Every
// manifest is verified with the market's one verifying key.
#pragma once
#include <functional>
#include <map>
#include <string>

#include "main/dispatch.h"

namespace main_app {

void add_update_commands(std::map<std::string, CommandBody, std::less<>>& bodies);

}  // namespace main_app
