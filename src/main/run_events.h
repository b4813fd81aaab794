// The application's handler of the shell's run and window events: the exit event runs the one-time
// shutdown, closing the main window only hides it (the application stays in the tray), focus changes
// reach the cloud bot's sync state, and file drags become "oxvantis://window-file-drop" events. The end of
// the shell's input finishes what was asked before that exit event.
#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.h"
#include "platform/shell.h"

namespace main_app {

void on_run_event(platform::AppHandle& app, platform::RunEvent& event);

// The end of the shell's input: every approval, question and checkpoint card settles as cancelled (nobody
// can answer it), the calls in flight are answered, and the agent runs they started run to their end,
// last events written. A quit during the wait still ends the process at once.
void on_input_end(platform::AppHandle& app, const std::function<void()>& await_replies);

// The cursor's position in the window's content area, both coordinates finite, or none.
std::optional<std::pair<double, double>> window_cursor_position(const platform::AppHandle& app, std::string_view label);

// One {"path", "is_dir"} object per path, in order; `is_dir` follows links and is false when the path
// cannot be read.
oxv::Json file_drop_items(const std::vector<std::filesystem::path>& paths);

}  // namespace main_app
