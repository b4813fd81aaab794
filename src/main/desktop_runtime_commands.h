// The desktop computer-use commands: the probe of the desktop helper, and a project's allow-list of the
// desktop applications it may drive, read and replaced through the desktop runtime core.
#pragma once
#include <functional>
#include <map>
#include <string>

#include "main/dispatch.h"

namespace main_app {

// The expected digest of the helper build the application accepts: no build is accepted yet, so a
// helper that is present reports a digest mismatch.
inline constexpr std::string_view kDesktopHelperDigest =
    "0000000000000000000000000000000000000000000000000000000000000000";

void add_desktop_runtime_commands(std::map<std::string, CommandBody, std::less<>>& bodies);

}  // namespace main_app
