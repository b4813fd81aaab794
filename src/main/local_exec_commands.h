// The IPC commands of local execution and launch at login. Every changing local-execution command
// passes the closed public cloud-bot route first ("敬请期待"), then the account's local-operation rule;
// only switching local execution off gets past the first gate. The start-up routine adds them to the
// dispatcher.
#pragma once
#include <functional>
#include <map>
#include <string>

#include "main/dispatch.h"

namespace main_app {

// "local_exec_settings", "local_exec_set_enabled", "local_exec_stop", "local_exec_set_scope",
// "local_exec_open_permission" and "desktop_autostart".
void add_local_exec_commands(std::map<std::string, CommandBody, std::less<>>& bodies);

}  // namespace main_app
