// The start-up routine: the start-up log line, the process-wide services and shared values in their
// fixed order, the application menu, the tray and the main window, the handlers, then the event loop.
#pragma once
#include <memory>

#include "account/account_gateway.h"
#include "agent/run/deck_services.h"
#include "common/result.h"
#include "platform/shell.h"
#include "plugin_runtime/compose.h"

namespace main_app {

// The deck services the application registers at start-up: the QA gate's text check, and a loaded
// run state refreshed from its deck and reconciled (page repair).
std::shared_ptr<const agent::DeckServices> make_app_deck_services();

// Menu bar, tray and main window of the application.
platform::AppConfig app_config();

// Runs start-up on `shell` and then its event loop on the calling (main) thread. Returns the loop's
// exit status, or the reason start-up failed ("error while building oxvantis app: ...").
oxv::Result<int> run(platform::Shell& shell);
// The same with plugins added to the composed host after the built-in ones (programs that extend it).
oxv::Result<int> run(platform::Shell& shell, const plugin_runtime::ExtraPlugins& extra_plugins);

// What a program that embeds the application adds to it: plugins after the built-in ones, and the
// account service the orchestrator talks to (the product has none).
struct RunOptions {
  plugin_runtime::ExtraPlugins extra_plugins;
  std::shared_ptr<account_gateway::AccountGateway> account_gateway;
};
oxv::Result<int> run(platform::Shell& shell, const RunOptions& options);

}  // namespace main_app
