/*
 * Routes each shell event by its kind to one action, with two helpers at the end that build parts
 * of the file-drop payload. The quit flag ties the cases together: the exit event sets it before
 * the shutdown starts, and the close case reads it to choose between hiding "main" and letting it
 * close. When input ends, open cards are settled first, then replies are awaited, then agent runs.
 */
#include "main/run_events.h"

#include <cmath>
#include <system_error>

#include "account/enterprise_portal.h"
#include "cloud_bot/bot_sync.h"
#include "common/text.h"
#include "main/agent_broker_commands.h"
#include "main/focus_request.h"
#include "main/quit.h"
#include "main/run_jobs.h"

namespace main_app {
namespace {

void run_events_file_drop(platform::AppHandle& app, const platform::RunEvent& event) {
  // The window may be gone by the time its drag event arrives; nothing is sent for it then.
  if (!app.has_window(event.window_label)) return;
  using Phase = platform::RunEvent::DropPhase;
  oxv::Json payload = oxv::Json::object();
  std::optional<std::pair<double, double>> position;
  oxv::Json items = oxv::Json::array();
  switch (event.drop_phase) {
    case Phase::kHover: payload["phase"] = "hover"; break;
    case Phase::kDrop: payload["phase"] = "drop"; break;
    case Phase::kCancel: payload["phase"] = "cancel"; break;
  }
  // A cancelled drag keeps the defaults, so x and y go out as null and items as an empty array;
  // the payload has the same four keys in each phase.
  if (event.drop_phase != Phase::kCancel) {
    position = window_cursor_position(app, event.window_label);
    items = file_drop_items(event.paths);
  }
  payload["x"] = position ? oxv::Json(position->first) : oxv::Json(nullptr);
  payload["y"] = position ? oxv::Json(position->second) : oxv::Json(nullptr);
  payload["items"] = std::move(items);
  (void)app.emit_from(event.window_label, "oxvantis://window-file-drop", payload);
}

}  // namespace

void on_run_event(platform::AppHandle& app, platform::RunEvent& event) {
  using Kind = platform::RunEvent::Kind;
  switch (event.kind) {
    case Kind::kExitRequested:
      quit_requested().exchange(true);
      shutdown_once(app);
      break;
    case Kind::kCloseRequested:
      if (event.window_label == "main" && !quit_requested().load()) {
        event.prevent_close = true;
        if (app.has_window("main")) (void)app.hide_window("main");
        bot_sync::set_foreground(false);
      } else if (auto* portal = app.state().try_get<enterprise_portal::EnterprisePortal>()) {
        // Another window closing (or "main" while quitting) goes ahead; a portal window is forgotten.
        portal->handle_window_closed(event.window_label);
      }
      break;
    case Kind::kFocusChanged:
      // Focus on any window sets the foreground state, but a pending focus request is delivered
      // only when "main" gains it.
      bot_sync::set_foreground(event.focused);
      if (event.focused && event.window_label == "main") deliver_pending_focus_on_focus(app);
      break;
    case Kind::kFileDrop:
      run_events_file_drop(app, event);
      break;
    case Kind::kWindowOther:
    case Kind::kOther:
      break;
  }
}

void on_input_end(platform::AppHandle& app, const std::function<void()>& await_replies) {
  // The cards first: a call or a run parked on one would otherwise keep the wait below from ending.
  end_broker_answers(app.state());
  await_replies();
  // Comes after the replies because a call still in flight may start a run; waiting earlier could
  // see a count of zero and miss it.
  await_run_jobs();
}

std::optional<std::pair<double, double>> window_cursor_position(const platform::AppHandle& app, std::string_view label) {
  auto position = app.cursor_position(label);
  if (!position || !std::isfinite(position->first) || !std::isfinite(position->second)) return std::nullopt;
  return position;
}

oxv::Json file_drop_items(const std::vector<std::filesystem::path>& paths) {
  oxv::Json items = oxv::Json::array();
  for (const auto& path : paths) {
    std::error_code ec;
    // The error_code overload does not throw on an unreadable path, so one bad entry cannot lose
    // the rest of the list.
    bool is_dir = std::filesystem::is_directory(path, ec);  // follows links
    items.push_back(oxv::Json{{"path", oxv::text::to_valid_utf8(path.native())}, {"is_dir", !ec && is_dir}});
  }
  return items;
}

}  // namespace main_app
