/*
 * Publishing a bot context compares its id with the last one and, on a change, stops local
 * execution where needed, clears notifications and updates windows and tray. Two process-wide
 * values, the last id and the notification state, sit behind separate locks. The id is stored
 * before the side effects, so publishing the same context again does nothing.
 */
#include "main/bot_context.h"

#include "cloud_bot/cloud_bot.h"
#include "main/focus_request.h"
#include "platform/app_home.h"
#include "process/local_exec.h"

namespace main_app {
namespace {

oxv::Mutex<std::string>& bc_last_context() {
  // Created on first use, so it does not depend on the order in which other globals are
  // initialised.
  static oxv::Mutex<std::string> last{"bot context"};
  return last;
}

std::optional<cloud_bot::BotAccount> bc_account(const orchestrator::Orchestrator& orc) {
  auto session = orc.current_session();
  if (!session) return std::nullopt;
  return cloud_bot::BotAccount{session->user_id};
}

}  // namespace

oxv::Json bot_signed_out_view() {
  oxv::Json view = oxv::Json::object();
  view["ready"] = false;
  view["context_id"] = "signed-out";
  view["error"] = "not_authenticated";
  view["enterprises"] = oxv::Json::array();
  return view;
}

oxv::Mutex<bot_notify::NotifyState>& bot_notify_state() {
  static oxv::Mutex<bot_notify::NotifyState> state{"bot ui state"};
  return state;
}

std::optional<std::string> last_published_bot_context() {
  auto guard = bc_last_context().lock();
  if (!guard) return std::nullopt;
  return **guard;
}

void emit_local_exec_stopped(platform::AppHandle& app) {
  (void)app.emit_all("local-exec://active", oxv::Json{{"active", false}, {"stopped", true}});
}

void cloud_bot_context_status(platform::AppHandle& app, const orchestrator::Orchestrator& orc) {
  const auto config = cloud_bot::BotPanelConfig::load(platform::app_home());
  const auto account = bc_account(orc);
  publish_bot_context(app, account ? cloud_bot::context_view(*account, config) : bot_signed_out_view());
}

void publish_bot_context(platform::AppHandle& app, const oxv::Json& view) {
  const std::string context_id =
      view.contains("context_id") && view["context_id"].is_string() ? view["context_id"].get<std::string>() : "signed-out";
  // The lock covers just the compare and the store; it is released before the side effects, and
  // last_published_bot_context takes it again further down.
  bool had_previous = false;
  {
    auto guard = bc_last_context().lock();
    if (!guard) return;
    if (**guard == context_id) return;
    had_previous = !(*guard)->empty();
    **guard = context_id;
  }
  const bool personal = view.contains("scope") && view["scope"] == "personal";
  // At start a personal context (no previous id) leaves local execution running. A later switch
  // from one personal context to another still stops it, because had_previous is then true.
  if (had_previous || !personal) {
    local_exec::stop();
    emit_local_exec_stopped(app);
  }
  if (auto state = bot_notify_state().lock()) **state = bot_notify::NotifyState{};
  clear_pending_focus_task();
  (void)app.emit_all("bot://context", view);
  std::size_t count = 0;
  // Counted after the reset and the events, so tooltip, title and badge agree on one number; it
  // stays 0 when the lock is unusable.
  if (auto state = bot_notify_state().lock()) count = (*state)->pending_count();
  (void)app.set_tray_tooltip(bot_notify::tooltip(count));
  (void)app.set_tray_title(bot_notify::badge_text(count));
  oxv::Json badge = oxv::Json::object();
  badge["count"] = count;
  auto last = last_published_bot_context();
  badge["context_id"] = last ? oxv::Json(*last) : oxv::Json(nullptr);
  (void)app.emit_all("bot://badge", badge);
}

oxv::Status require_local_operations_allowed(const orchestrator::Orchestrator& orc) {
  const auto config = cloud_bot::BotPanelConfig::load(platform::app_home());
  return cloud_bot::require_personal_local_operations(bc_account(orc), config);
}

}  // namespace main_app
