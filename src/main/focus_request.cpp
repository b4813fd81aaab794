#include "main/focus_request.h"

#include <utility>

#include "common/lock.h"
#include "main/bot_context.h"

namespace main_app {
namespace {

oxv::Mutex<std::optional<std::string>>& focus_request_slot() {
  static oxv::Mutex<std::optional<std::string>> slot{"pending focus task"};
  return slot;
}

// The notification state's task is read, not taken: it belongs to the bot's notifications.
std::optional<std::string> focus_request_notify_task() {
  auto state = bot_notify_state().lock();
  if (!state) return std::nullopt;
  return (*state)->task_id;
}

void focus_request_emit(platform::AppHandle& app, const std::string& task_id) {
  oxv::Json payload = oxv::Json::object();
  payload["task_id"] = task_id;
  payload["context_id"] = last_published_bot_context().value_or(std::string());
  (void)app.emit_all(kFocusTaskEvent, payload);
}

}  // namespace

void set_pending_focus_task(std::string task_id) {
  auto slot = focus_request_slot().lock_ignoring_poison();
  *slot = std::move(task_id);
}

std::optional<std::string> take_pending_focus_task() {
  auto slot = focus_request_slot().lock();
  if (!slot) return std::nullopt;
  return std::exchange(**slot, std::nullopt);
}

void clear_pending_focus_task() {
  auto slot = focus_request_slot().lock_ignoring_poison();
  slot->reset();
}

void deliver_pending_focus_on_show(platform::AppHandle& app) {
  auto task = take_pending_focus_task();
  if (!task) task = focus_request_notify_task();
  if (task) focus_request_emit(app, *task);
}

void deliver_pending_focus_on_focus(platform::AppHandle& app) {
  if (auto task = take_pending_focus_task()) focus_request_emit(app, *task);
}

}  // namespace main_app
