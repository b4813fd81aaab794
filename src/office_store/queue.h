// Prompts a user typed while a run was busy, kept per session and handed to the next run in order; the
// queue pauses itself when a run ends without success. The IPC queue commands, the steer command and
// the agent-run job are the callers; every change they make is announced as "office://queue_updated".
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/record.h"
#include "common/result.h"

namespace platform {
class AppHandle;
}

namespace office_store {

inline constexpr size_t kQueueMaxItems = 50;
inline constexpr size_t kQueueTextMaxChars = 32000;
inline constexpr size_t kQueueClientIdMaxBytes = 96;
inline constexpr std::string_view kQueueUpdatedEvent = "office://queue_updated";

struct QueuedPromptItem {
  std::string id;
  std::string text;
  uint64_t time = 0;

  bool operator==(const QueuedPromptItem&) const = default;
};
const oxv::Record<QueuedPromptItem>& record_fields(oxv::Of<QueuedPromptItem>);

struct SessionQueueState {
  std::string session_id;
  bool paused = false;
  std::optional<std::string> pause_reason;  // only while paused with items
  std::vector<QueuedPromptItem> items;      // oldest first
  uint64_t updated_at = 0;

  oxv::Json to_json_value() const { return oxv::encode(*this); }
  bool operator==(const SessionQueueState&) const = default;
};
const oxv::Record<SessionQueueState>& record_fields(oxv::Of<SessionQueueState>);

struct SessionQueuePopResult {
  std::optional<QueuedPromptItem> popped;  // left out when nothing was taken
  SessionQueueState queue;

  oxv::Json to_json_value() const { return oxv::encode(*this); }
};
const oxv::Record<SessionQueuePopResult>& record_fields(oxv::Of<SessionQueuePopResult>);

oxv::Result<SessionQueueState> office_queue_get(std::string_view session_id);
// "queue_text_empty", "queue_text_too_long:32000", "queue_full:50"; a client id already queued returns
// the state unchanged.
oxv::Result<SessionQueueState> office_queue_enqueue(std::string_view session_id, std::string_view text,
                                                    std::optional<std::string> client_id);
oxv::Result<SessionQueueState> office_queue_remove(std::string_view session_id, std::string_view item_id);
oxv::Result<SessionQueueState> office_queue_clear(std::string_view session_id);
oxv::Result<SessionQueueState> office_queue_set_paused(std::string_view session_id, bool paused,
                                                       std::optional<std::string> reason);
oxv::Result<SessionQueuePopResult> office_queue_pop_next(std::string_view session_id);
// After a run of the session ended: pauses a non-empty queue when the run did not succeed. None when
// nothing changed.
oxv::Result<std::optional<SessionQueueState>> office_queue_on_run_terminal(std::string_view session_id,
                                                                           bool succeeded,
                                                                           std::optional<std::string> reason);

// "invalid session_id" for an unsafe id; a missing file is the empty state.
oxv::Result<SessionQueueState> read_queue(std::string_view session_id);
// Stamps id and time; an empty queue removes the file instead.
oxv::Status write_queue(std::string_view session_id, SessionQueueState& state);

// Emits "office://queue_updated" from the window `main_label` to every listening window; a failed
// emission is ignored. Callers look the main window up first.
void emit_queue_updated(platform::AppHandle& app, std::string_view main_label, const SessionQueueState& state);

}  // namespace office_store
