// The program entry's frame: the start-up log (the process's last-resort diagnostic file), the crash
// hook that records every fault of every thread there, and the start-up guard that reports a failed or
// crashed start-up in the log and, in Chinese, on standard error.
#pragma once
#include <filesystem>
#include <functional>
#include <string_view>

#include "common/result.h"

namespace main_app {

// Where "startup-crash.log" lives, first match wins: LOCALAPPDATA/OXVANTIS/logs,
// USERPROFILE/AppData/Local/OXVANTIS/logs, XDG_STATE_HOME/oxvantis/logs (set, absolute),
// HOME/.local/state/oxvantis/logs, else the current folder.
std::filesystem::path startup_log_path();

// Appends "[<seconds since the epoch>] <message>\n", creating the folder when missing. Never fails
// towards the caller: a line that cannot be written is lost.
void append_startup_log(std::string_view message);

// The text and a newline on standard error.
void print_startup_error(std::string_view text);

// Installs the crash hook for the life of the process: fatal signals, exceptions that escape a thread
// of the runtime, and std::terminate append a "runtime panic version=..." line with the thread, the
// location and a backtrace, then chain to what was there before.
void install_crash_hook();

// The line the crash hook appends for a fault of the calling thread (without the time stamp).
std::string crash_report(std::string_view location);

// Runs the start-up routine under the start-up guard. The routine returns the exit status of the
// event loop, or a failure reason. A failure or a crash is reported ("startup error: ", "startup
// panic: ") and gives exit status 1; otherwise the routine's status is returned.
int run_startup_guarded(const std::function<oxv::Result<int>()>& startup);

}  // namespace main_app
