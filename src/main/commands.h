// The fixed table of the front end's IPC command names, in the order the dispatcher compares them, with
// each command's kind. A command answers only once its owning subsystem has registered a body for it;
// until then its name answers "command <name> not found" like any unknown name.
#pragma once
#include <array>
#include <string_view>

namespace main_app {

enum class CommandKind { kSync, kAsync };

struct CommandName {
  std::string_view name;
  CommandKind kind;
};

inline constexpr size_t kCommandCount = 228;

// All command names in dispatch order.
const std::array<CommandName, kCommandCount>& command_names();

}  // namespace main_app
