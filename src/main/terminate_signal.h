// SIGTERM (a service manager stopping the program, `kill` without a signal name) quits the application
// as the quit item does: the one ordered shutdown, then exit status 0, at once, whatever is in flight.
// Start-up installs it once the application is built.
#pragma once
#include "platform/shell.h"

namespace main_app {

// Installs the handler for the process; a second call only changes the handle that the quit acts on.
// The handler itself only wakes a thread of its own, which runs the quit outside the signal context.
void quit_on_terminate_signal(platform::AppHandle& app);

}  // namespace main_app
