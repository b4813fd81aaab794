// The start-up routine: the start-up log line, the process-wide services and shared values in their
// fixed order, the application menu, the tray and the main window, the handlers, then the event loop.
#pragma once
#include "common/result.h"
#include "platform/shell.h"

namespace main_app {

// Menu bar, tray and main window of the application.
platform::AppConfig app_config();

// Runs start-up on `shell` and then its event loop on the calling (main) thread. Returns the loop's
// exit status, or the reason start-up failed ("error while building oxvantis app: ...").
oxv::Result<int> run(platform::Shell& shell);

}  // namespace main_app
