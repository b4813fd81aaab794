// The IPC commands of the skills market: the catalog, installing a market skill, creating a skill of the
// user's own and removing a skill.
#pragma once
#include <functional>
#include <map>
#include <string>

#include "main/dispatch.h"

namespace main_app {

void add_skill_market_commands(std::map<std::string, CommandBody, std::less<>>& bodies);

}  // namespace main_app
