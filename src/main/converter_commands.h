// The IPC commands of the format converter and the converter bridge: pairing with, checking and leaving
// the paired converter app, running the converter engine (an async body that runs the engine on the
// blocking pool), the examples catalog, and the developer switch, which is disabled.
#pragma once
#include <functional>
#include <map>
#include <string>

#include "main/dispatch.h"

namespace main_app {

void add_converter_commands(std::map<std::string, CommandBody, std::less<>>& bodies);

}  // namespace main_app
