#include "main/quit.h"

#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "common/fs.h"
#include "common/process_orphans.h"
#include "main/focus_request.h"
#include "main/startup.h"

namespace main_app {
namespace {

std::mutex& quit_steps_mutex() {
  static std::mutex m;
  return m;
}

ShutdownSteps& quit_steps() {
  static ShutdownSteps steps;
  return steps;
}

std::once_flag& quit_shutdown_flag() {
  static std::once_flag flag;
  return flag;
}

void quit_run_shutdown(platform::AppHandle&) {
  ShutdownSteps steps;
  {
    std::lock_guard lock(quit_steps_mutex());
    steps = quit_steps();
  }
  // First the runs: their tools stop the commands they started before the services they use go.
  if (steps.agent_runs) append_startup_log(fmt::format("shutdown cancelled {} agent run(s)", steps.agent_runs()));
  if (steps.orchestrator) steps.orchestrator();
  if (steps.mcp_manager) steps.mcp_manager();
  uint64_t stopped = steps.process_tasks ? steps.process_tasks() : 0;
  append_startup_log(fmt::format("shutdown stopped {} process task(s)", stopped));
  // What the stopped commands left outside their groups has come to the program by now.
  oxv::process::end_orphans();
  // The runs and their checks have stopped: what they rendered and read in the instance's private area
  // goes with the instance.
  if (auto removed = oxv::fs::remove_instance_private_dir(); !removed)
    append_startup_log("instance area removal failed: " + removed.error());
}

}  // namespace

std::atomic<bool>& quit_requested() {
  static std::atomic<bool> flag{false};
  return flag;
}

void set_shutdown_steps(ShutdownSteps steps) {
  std::lock_guard lock(quit_steps_mutex());
  quit_steps() = std::move(steps);
}

void on_menu_event(platform::AppHandle& app, const platform::MenuEvent& event) {
  if (event.id == "quit") quit_app(app);
}

void on_tray_event(platform::AppHandle& app, const platform::TrayEvent& event) {
  using Kind = platform::TrayEvent::Kind;
  if (event.kind == Kind::kLeftClick || (event.kind == Kind::kMenuItem && event.id == "open")) {
    show_main_window(app);
  } else if (event.kind == Kind::kMenuItem && event.id == "quit") {
    quit_app(app);
  }
}

void show_main_window(platform::AppHandle& app) {
  if (!app.has_window("main")) return;
  (void)app.show_window("main");
  (void)app.unminimize_window("main");
  (void)app.focus_window("main");
  deliver_pending_focus_on_show(app);
}

void shutdown_once(platform::AppHandle& app) {
  std::call_once(quit_shutdown_flag(), [&] { quit_run_shutdown(app); });
}

void quit_app(platform::AppHandle& app) {
  quit_requested().exchange(true);
  shutdown_once(app);
  app.exit_process(0);
  std::_Exit(0);  // exit_process does not return; this keeps the promise if a shell ever does
}

}  // namespace main_app
