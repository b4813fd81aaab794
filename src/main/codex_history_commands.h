// The IPC commands of the Codex conversation history: the catalog over every known Codex home, one
// conversation's messages and resume command, copying conversations into one home, and backups with
// their restore. Each binds its text arguments and runs the history operation as one blocking job;
// none needs a signed-in account.
#pragma once
#include <functional>
#include <map>
#include <string>

#include "main/dispatch.h"

namespace main_app {

void add_codex_history_commands(std::map<std::string, CommandBody, std::less<>>& bodies);

}  // namespace main_app
