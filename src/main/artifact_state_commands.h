// The IPC commands of a session's deck editing state: record a produced artifact, read and save the state
// under its revision check, apply a deck edit with its history, report a deck changed on disk, keep or
// reload that outside version, check or waive an office editor's lock on the deck, and open a user's own
// PPTX for native editing as the session's deck. Each body decodes its arguments, calls the office
// store and shapes the reply; opening a deck does its file work on the blocking pool.
#pragma once
#include <functional>
#include <map>
#include <string>

#include "main/dispatch.h"

namespace main_app {

void add_artifact_state_commands(std::map<std::string, CommandBody, std::less<>>& bodies);

}  // namespace main_app
