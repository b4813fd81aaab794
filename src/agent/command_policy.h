// Sorts a command line that an agent wants to run through the bash tool into: only reads (runs without
// asking), needs the user's confirmation, or refused (never runs). It judges the text alone: it runs
// nothing, asks no shell and resolves no path. The bash tool is the caller, and only while the policy
// is switched on; while it is off every command is confirmed.
#pragma once
#include <string_view>

namespace agent::command_policy {

enum class CommandVerdict { ReadOnly, Confirm, Refused };

// The process-wide switch: off at start, and nothing in the product turns it on yet.
bool enabled();
void set_enabled(bool on);

// Stateless; safe from any thread.
CommandVerdict classify(std::string_view command);

}  // namespace agent::command_policy
