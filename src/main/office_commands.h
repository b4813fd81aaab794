// The IPC commands of office projects and sessions: list, register, create, rename, archive projects;
// list, read, create, rename, change and delete sessions. The start-up routine adds them to the
// dispatcher; the bodies call the office store and answer its records in their stored JSON form.
#pragma once
#include <functional>
#include <map>
#include <string>

#include "main/dispatch.h"

namespace main_app {

void add_office_commands(std::map<std::string, CommandBody, std::less<>>& bodies);

}  // namespace main_app
