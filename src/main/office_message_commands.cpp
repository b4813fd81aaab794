/*
 * Decodes the arguments of each transcript, task and queue command, hands them to the office store
 * and turns the answer into JSON. The commands that alter a queue also send its new state to the
 * main window before they reply. Enqueue, remove, clear and set_paused share one helper for this,
 * while pop_next does the same steps itself. Nothing is kept here between calls, and a bad
 * argument or a store error ends the command at that step.
 */
#include "main/office_message_commands.h"

#include <optional>
#include <string>

#include "office_store/message.h"
#include "office_store/task.h"

namespace main_app {

namespace {

// Replies with the changed queue and tells the windows; a failed change replies with its error only.
oxv::Result<oxv::Json> office_queue_changed(const CommandCall& call,
                                            const oxv::Result<office_store::SessionQueueState>& state) {
  // Has to stay ahead of both uses of *state below, since the result holds a queue only on
  // success.
  if (!state) return oxv::fail(state.error());
  emit_queue_updated(call.app, *state);
  return state->to_json_value();
}

}  // namespace

void emit_queue_updated(platform::AppHandle& app, const office_store::SessionQueueState& state) {
  constexpr std::string_view kMainWindow = "main";
  if (!app.has_window(kMainWindow)) return;
  // The qualifier names the store's function, which shares this one's name but also takes the
  // window label.
  office_store::emit_queue_updated(app, kMainWindow, state);
}

void add_office_message_commands(std::map<std::string, CommandBody, std::less<>>& bodies) {
  bodies["office_messages"] = [](const CommandCall& call) -> oxv::Result<oxv::Json> {
    OXV_TRY(const std::string session_id, arg<std::string>(call, "sessionId"));
    OXV_TRY(const auto messages, office_store::office_messages(session_id));
    return json_list(messages);
  };
  bodies["office_tasks"] = [](const CommandCall& call) -> oxv::Result<oxv::Json> {
    // Optional here, unlike in "office_messages": a call that names no session passes an empty
    // optional on to the store.
    OXV_TRY(const auto session_id, arg<std::optional<std::string>>(call, "sessionId"));
    OXV_TRY(const auto tasks, office_store::office_tasks(session_id));
    return json_list(tasks);
  };
  bodies["office_message_append"] = [](const CommandCall& call) -> oxv::Result<oxv::Json> {
    OXV_TRY(const std::string session_id, arg<std::string>(call, "sessionId"));
    OXV_TRY(const auto input, arg<office_store::StoredMessageInput>(call, "input"));
    OXV_TRY(const auto message, office_store::office_message_append(session_id, input));
    return message.to_json_value();
  };
  bodies["office_task_append"] = [](const CommandCall& call) -> oxv::Result<oxv::Json> {
    OXV_TRY(const std::string session_id, arg<std::string>(call, "sessionId"));
    OXV_TRY(const auto input, arg<office_store::TaskRecordInput>(call, "input"));
    OXV_TRY(const auto task, office_store::office_task_append(session_id, input));
    return task.to_json_value();
  };

  bodies["office_queue_get"] = [](const CommandCall& call) -> oxv::Result<oxv::Json> {
    OXV_TRY(const std::string session_id, arg<std::string>(call, "sessionId"));
    OXV_TRY(const auto state, office_store::office_queue_get(session_id));
    return state.to_json_value();
  };
  bodies["office_queue_enqueue"] = [](const CommandCall& call) -> oxv::Result<oxv::Json> {
    OXV_TRY(const std::string session_id, arg<std::string>(call, "sessionId"));
    OXV_TRY(const std::string text, arg<std::string>(call, "text"));
    OXV_TRY(auto client_id, arg<std::optional<std::string>>(call, "clientId"));
    // The store call runs first, as an argument, so the helper receives a finished outcome, good
    // or bad. client_id is left non-const so that it can be moved.
    return office_queue_changed(call, office_store::office_queue_enqueue(session_id, text, std::move(client_id)));
  };
  bodies["office_queue_remove"] = [](const CommandCall& call) -> oxv::Result<oxv::Json> {
    OXV_TRY(const std::string session_id, arg<std::string>(call, "sessionId"));
    OXV_TRY(const std::string item_id, arg<std::string>(call, "itemId"));
    return office_queue_changed(call, office_store::office_queue_remove(session_id, item_id));
  };
  bodies["office_queue_clear"] = [](const CommandCall& call) -> oxv::Result<oxv::Json> {
    OXV_TRY(const std::string session_id, arg<std::string>(call, "sessionId"));
    return office_queue_changed(call, office_store::office_queue_clear(session_id));
  };
  bodies["office_queue_set_paused"] = [](const CommandCall& call) -> oxv::Result<oxv::Json> {
    OXV_TRY(const std::string session_id, arg<std::string>(call, "sessionId"));
    OXV_TRY(const bool paused, arg<bool>(call, "paused"));
    OXV_TRY(auto reason, arg<std::optional<std::string>>(call, "reason"));
    // The reason is passed on for pausing and resuming alike; nothing here ties it to the flag.
    return office_queue_changed(call, office_store::office_queue_set_paused(session_id, paused, std::move(reason)));
  };
  bodies["office_queue_pop_next"] = [](const CommandCall& call) -> oxv::Result<oxv::Json> {
    OXV_TRY(const std::string session_id, arg<std::string>(call, "sessionId"));
    // The answer carries more than the queue, so office_queue_changed does not fit: it would reply
    // with the state alone. A failed pop returns here, before the event.
    OXV_TRY(const auto result, office_store::office_queue_pop_next(session_id));
    // Sent after each successful call, without checking whether an item came off the queue.
    emit_queue_updated(call.app, result.queue);
    return result.to_json_value();
  };
}

}  // namespace main_app
