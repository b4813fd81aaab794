// The office engine's IPC commands: "quillmark_status" reports what is installed and how office work is
// routed between the two engines, "quillmark_ensure_runtime" installs the engine pack and Node.js when
// they are missing (on the blocking pool) and then reports the same state.
#pragma once
#include <map>
#include <string>

#include "main/dispatch.h"

namespace main_app {

void add_quillmark_commands(std::map<std::string, CommandBody, std::less<>>& bodies);

}  // namespace main_app
