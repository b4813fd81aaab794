// Keeping the front end, the tray and local execution in step with the cloud bot's context: the
// account commands publish the context of the signed-in account after their account step; a change of
// context stops local execution where the new context does not allow it, resets the bot's
// notifications, tells every window and sets the tray. Local operations are refused for a signed-in
// account whose context is not a ready personal one.
#pragma once
#include <optional>
#include <string>

#include "account/orchestrator.h"
#include "cloud_bot/bot_notify.h"
#include "common/json.h"
#include "common/lock.h"
#include "common/result.h"
#include "platform/shell.h"

namespace main_app {

// {"ready": false, "context_id": "signed-out", "error": "not_authenticated", "enterprises": []}
oxv::Json bot_signed_out_view();

// The bot's notification state, process-wide.
oxv::Mutex<bot_notify::NotifyState>& bot_notify_state();

// The context id published last; empty before the first publication. None when its lock is unusable.
std::optional<std::string> last_published_bot_context();

// Builds the bot context view of the current account (the signed-out view without one) and publishes
// it. Never fails.
void cloud_bot_context_status(platform::AppHandle& app, const orchestrator::Orchestrator& orc);

// Publishes a context view when its "context_id" ("signed-out" when it has none) differs from the last
// one: stops local execution (and emits "local-exec://active") when a context is left or the new one
// is not personal, resets the notifications, emits "bot://context", sets the tray's tooltip and title
// and emits "bot://badge" {"count", "context_id"}.
void publish_bot_context(platform::AppHandle& app, const oxv::Json& view);

// Nobody signed in: allowed. Signed in: allowed only in a ready personal context, else
// "bot_enterprise_route_unsupported".
oxv::Status require_local_operations_allowed(const orchestrator::Orchestrator& orc);

// "local-exec://active" {"active": false, "stopped": true} to every window; a failure is ignored.
void emit_local_exec_stopped(platform::AppHandle& app);

}  // namespace main_app
