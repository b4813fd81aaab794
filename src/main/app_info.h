// Name and version of the program, as the start-up line and the crash report print them.
#pragma once
#include <string>

namespace main_app {

// "oxvantis 0.1.0"
std::string version_line();

}  // namespace main_app
