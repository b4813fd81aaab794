// Start at login: the login item starts the application with "--background", so that it opens hidden.
#pragma once
#include <string>
#include <vector>

namespace autostart {

inline constexpr const char* kBackgroundArg = "--background";

// True when any of the process arguments (the program path included) is exactly "--background".
bool started_in_background(const std::vector<std::string>& args);

}  // namespace autostart
