// The one-time setup step that runs while the application is built: a hidden start at login, the stop
// shortcut, the coordinator script's path and a converter deep link among the start-up arguments.
// It never fails: each failure inside it is ignored or reported through "converter-bridge-status".
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "main/wake.h"
#include "platform/shell.h"

namespace main_app {

inline constexpr const char* kStopShortcut = "CmdOrCtrl+Shift+.";
inline constexpr const char* kCoordinatorResource = "_up_/scripts/personal-agent-pilot/coordinator.py";

// What the setup step calls in services that are registered at start-up. A hook that is not set is
// skipped (its service does not exist in this build).
struct SetupServices {
  // Connects to the paired format-converter app: the bridge status as JSON, or an error text.
  std::function<oxv::Result<oxv::Json>(const std::string& request_id)> connect_converter;
  // Local execution's stop, for the stop shortcut.
  std::function<void()> stop_local_exec;
  // Adds a subscriber to the power guard's wakes.
  std::function<void(std::function<void(WakeEvent)>)> subscribe_wake;
};

oxv::Status setup(platform::AppHandle& app, const SetupServices& services);

// The pairing request id of the first start-up argument (after the program path) that is a converter
// deep link: oxvantis://converter/connect?request=<id>, the key given exactly once, the decoded id 1 to
// 96 characters of ASCII letters, digits, "_" and "-".
std::optional<std::string> converter_request_id(const std::vector<std::string>& args);

// The same test for one argument.
std::optional<std::string> converter_link_request_id(std::string_view arg);

}  // namespace main_app
