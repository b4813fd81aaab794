// The IPC commands of session transcripts, task records and prompt queues: decode the arguments, call
// the office store and reply with its records; the queue commands that change a queue announce the new
// state to every window. Added to the dispatcher's table at start-up.
#pragma once
#include <functional>
#include <map>
#include <string>

#include "main/dispatch.h"
#include "office_store/queue.h"
#include "platform/shell.h"

namespace main_app {

void add_office_message_commands(std::map<std::string, CommandBody, std::less<>>& bodies);

// "office://queue_updated" with the state, from the window "main"; nothing when that window does not
// exist. A failed emission is ignored.
void emit_queue_updated(platform::AppHandle& app, const office_store::SessionQueueState& state);

}  // namespace main_app
