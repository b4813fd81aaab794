// The user's way out of the application and back into its window: the custom items of the application
// menu and the tray, showing the main window, and quitting through one ordered shutdown that runs once
// whoever asks first (the quit item, the tray, the exit event).
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>

#include "platform/shell.h"

namespace main_app {

// Process-wide: false at start, true once quitting began; never reset.
std::atomic<bool>& quit_requested();

// The services the shutdown stops, in order. Each subsystem that owns one sets its step when it is
// registered at start-up; a step that is not set is skipped (its service does not exist).
struct ShutdownSteps {
  std::function<uint64_t()> agent_runs;  // how many running runs it cancelled
  std::function<void()> orchestrator;
  std::function<void()> mcp_manager;
  std::function<uint64_t()> process_tasks;  // how many supervised processes it asked to stop
};
void set_shutdown_steps(ShutdownSteps steps);

void on_menu_event(platform::AppHandle& app, const platform::MenuEvent& event);
void on_tray_event(platform::AppHandle& app, const platform::TrayEvent& event);

// Shows, unminimises and focuses the window "main" when it exists; each step is tried, failures ignored.
// Then the pending focus request is delivered (main/focus_request.h).
void show_main_window(platform::AppHandle& app);

// Sets the quit flag, runs the shutdown once (or waits for a run in progress) and ends the process
// with status 0.
[[noreturn]] void quit_app(platform::AppHandle& app);

// Runs the shutdown sequence unless it ran already; concurrent callers wait until it has finished.
void shutdown_once(platform::AppHandle& app);

}  // namespace main_app
