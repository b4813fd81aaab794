// An application handle for in-process tests of handlers and commands: it records every emitted event
// and keeps a table of windows whose state the shell operations change. No process, no line protocol.
#pragma once
#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/shell.h"

namespace oxv::testing {

struct RecordedEvent {
  std::string event;
  std::string target;  // "all", a window label, or "from:<label>" for an event of a window
  oxv::Json payload;
};

struct RecordedWindow {
  bool visible = true;
  bool minimized = false;
  bool focused = false;
};

class RecordingApp : public platform::AppHandle {
 public:
  explicit RecordingApp(std::vector<std::string> args = {"oxvantis"});

  oxv::Status emit_all(std::string_view event, const oxv::Json& payload) override;
  oxv::Status emit_to(std::string_view label, std::string_view event, const oxv::Json& payload) override;
  oxv::Status emit_from(std::string_view label, std::string_view event, const oxv::Json& payload) override;
  bool has_window(std::string_view label) const override;
  oxv::Status show_window(std::string_view label) override;
  oxv::Status hide_window(std::string_view label) override;
  oxv::Status unminimize_window(std::string_view label) override;
  oxv::Status focus_window(std::string_view label) override;
  std::optional<std::pair<double, double>> cursor_position(std::string_view label) const override;
  oxv::Status register_global_shortcut(std::string_view accelerator, std::function<void()> handler) override;
  std::optional<std::filesystem::path> resource_dir() const override { return resources; }
  const std::vector<std::string>& startup_args() const override { return args_; }
  platform::StateRegistry& state() override { return state_; }
  [[noreturn]] void exit_process(int code) override;

  std::vector<RecordedEvent> events() const;
  // The events of one name, in order.
  std::vector<RecordedEvent> events(std::string_view event) const;
  // Waits until at least `count` events of that name were recorded, for events emitted from other
  // threads; returns them (fewer after the time-out, which the caller's checks then report).
  std::vector<RecordedEvent> wait_events(std::string_view event, std::size_t count = 1,
                                         std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  // Test-controlled state.
  std::map<std::string, RecordedWindow, std::less<>> windows;
  std::optional<std::pair<double, double>> cursor;
  std::optional<std::filesystem::path> resources;
  std::map<std::string, std::function<void()>> shortcuts;

 private:
  std::vector<std::string> args_;
  platform::StateRegistry state_;
  mutable std::mutex mutex_;
  std::vector<RecordedEvent> events_;
};

}  // namespace oxv::testing
