/*
 * Appends emitted events to one list guarded by a mutex, while windows, cursor and shortcuts are
 * plain members outside that lock. Queries copy events out under the lock, so wait_events can poll
 * while other threads emit. Operations that take a window label fail, or give no value, when the
 * table lacks it.
 */
#include "support/recording_app.h"

#include <cstdlib>
#include <thread>

namespace oxv::testing {

// A "main" window exists from the start, so tests can address it without any setup.
RecordingApp::RecordingApp(std::vector<std::string> args) : args_(std::move(args)) { windows["main"] = {}; }

oxv::Status RecordingApp::emit_all(std::string_view event, const oxv::Json& payload) {
  std::lock_guard lock(mutex_);
  events_.push_back({std::string(event), "all", payload});
  return {};
}

oxv::Status RecordingApp::emit_to(std::string_view label, std::string_view event, const oxv::Json& payload) {
  // Checked before recording, so a refused emit leaves no event behind.
  if (!has_window(label)) return oxv::fail("window not found");
  std::lock_guard lock(mutex_);
  events_.push_back({std::string(event), std::string(label), payload});
  return {};
}

oxv::Status RecordingApp::emit_from(std::string_view label, std::string_view event, const oxv::Json& payload) {
  if (!has_window(label)) return oxv::fail("window not found");
  std::lock_guard lock(mutex_);
  // The prefix keeps an event from "main" ("from:main") apart from one sent to it ("main").
  events_.push_back({std::string(event), "from:" + std::string(label), payload});
  return {};
}

bool RecordingApp::has_window(std::string_view label) const { return windows.find(label) != windows.end(); }

// `change` is pasted in after the lookup, so it can use `it`, which is valid by then.
#define RECORDING_WINDOW_OP(name, change)                                \
  oxv::Status RecordingApp::name(std::string_view label) {                \
    auto it = windows.find(label);                                        \
    if (it == windows.end()) return oxv::fail("window not found");       \
    change;                                                               \
    return {};                                                            \
  }
RECORDING_WINDOW_OP(show_window, it->second.visible = true)
RECORDING_WINDOW_OP(hide_window, it->second.visible = false)
RECORDING_WINDOW_OP(unminimize_window, it->second.minimized = false)
RECORDING_WINDOW_OP(focus_window, it->second.focused = true)
#undef RECORDING_WINDOW_OP

std::optional<std::pair<double, double>> RecordingApp::cursor_position(std::string_view label) const {
  if (!has_window(label)) return std::nullopt;
  // One cursor serves every known window; it is empty until a test sets it.
  return cursor;
}

oxv::Status RecordingApp::register_global_shortcut(std::string_view accelerator, std::function<void()> handler) {
  // Registering an accelerator again replaces its earlier handler.
  shortcuts[std::string(accelerator)] = std::move(handler);
  return {};
}

// Ends the process at once, skipping atexit handlers and static destructors.
void RecordingApp::exit_process(int code) { std::_Exit(code); }

std::vector<RecordedEvent> RecordingApp::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<RecordedEvent> RecordingApp::events(std::string_view event) const {
  std::vector<RecordedEvent> out;
  std::lock_guard lock(mutex_);
  for (const auto& recorded : events_) {
    if (recorded.event == event) out.push_back(recorded);
  }
  return out;
}

std::vector<RecordedEvent> RecordingApp::wait_events(std::string_view event, std::size_t count,
                                                     std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto found = events(event);
    // Tested after the fetch, so even a zero timeout looks once; the result may exceed `count`.
    if (found.size() >= count || std::chrono::steady_clock::now() >= deadline) return found;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace oxv::testing
