// The pending focus request: a task the front end should bring into view the next time the main window
// comes forward. The process-wide slot `pending_focus_task` holds at most one task id; showing the main
// window (tray, menu) takes it, falling back to the cloud bot's notification task, and focus gained by
// the main window takes it without that fallback. Either way the front end gets "bot://focus_task"
// {"task_id", "context_id"} in every window. A change of bot context empties the slot.
#pragma once
#include <optional>
#include <string>

#include "platform/shell.h"

namespace main_app {

inline constexpr const char* kFocusTaskEvent = "bot://focus_task";

// Replaces what the slot held.
void set_pending_focus_task(std::string task_id);
// Empties the slot and gives what it held; a slot whose lock is unusable counts as empty.
std::optional<std::string> take_pending_focus_task();
void clear_pending_focus_task();

// After the main window was shown: the slot's task, else the bot notification state's task.
void deliver_pending_focus_on_show(platform::AppHandle& app);
// The main window gained the focus: the slot's task only.
void deliver_pending_focus_on_focus(platform::AppHandle& app);

}  // namespace main_app
