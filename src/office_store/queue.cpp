#include "office_store/queue.h"

#include <system_error>

#include <fmt/format.h>

#include "common/text.h"
#include "office_store/session.h"
#include "office_store/store.h"
#include "platform/shell.h"

namespace office_store {

namespace {

// Keeps the invariants every read and write holds: an empty queue is never paused, a reason exists only
// while paused.
void queue_settle(SessionQueueState& state) {
  if (state.items.empty()) state.paused = false;
  if (!state.paused) state.pause_reason.reset();
}

std::string queue_trimmed(std::string_view text) { return std::string(oxv::text::trim(text)); }

}  // namespace

const oxv::Record<QueuedPromptItem>& record_fields(oxv::Of<QueuedPromptItem>) {
  using Q = QueuedPromptItem;
  static const oxv::Record<Q> record("QueuedPromptItem", {}, oxv::required("id", &Q::id),
                                     oxv::required("text", &Q::text), oxv::required("time", &Q::time));
  return record;
}

const oxv::Record<SessionQueueState>& record_fields(oxv::Of<SessionQueueState>) {
  using S = SessionQueueState;
  static const oxv::Record<S> record(
      "SessionQueueState", {}, oxv::defaulted("session_id", &S::session_id, std::string()),
      oxv::defaulted("paused", &S::paused, false), oxv::optional("pause_reason", &S::pause_reason).omit_when_absent(),
      oxv::defaulted("items", &S::items, std::vector<QueuedPromptItem>{}),
      oxv::defaulted("updated_at", &S::updated_at, uint64_t{0}));
  return record;
}

const oxv::Record<SessionQueuePopResult>& record_fields(oxv::Of<SessionQueuePopResult>) {
  using P = SessionQueuePopResult;
  static const oxv::Record<P> record("SessionQueuePopResult", {},
                                     oxv::optional("popped", &P::popped).omit_when_absent(),
                                     oxv::required("queue", &P::queue));
  return record;
}

oxv::Result<SessionQueueState> read_queue(std::string_view session_id) {
  if (!is_safe_id(session_id)) return oxv::fail("invalid session_id");
  const auto path = queue_path(session_id);
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) {
    SessionQueueState empty;
    empty.session_id = std::string(session_id);
    return empty;
  }
  OXV_TRY(SessionQueueState state, read_record<SessionQueueState>(path));
  state.session_id = std::string(session_id);
  if (state.items.empty()) {
    state.paused = false;
    state.pause_reason.reset();
  }
  return state;
}

oxv::Status write_queue(std::string_view session_id, SessionQueueState& state) {
  state.session_id = std::string(session_id);
  state.updated_at = now_ms();
  if (!state.items.empty()) return write_record(queue_path(session_id), state);
  queue_settle(state);
  std::error_code ec;
  std::filesystem::remove(queue_path(session_id), ec);
  if (ec && ec != std::errc::no_such_file_or_directory)
    return oxv::fail("remove empty session queue failed: " + ec.message());
  return {};
}

oxv::Result<SessionQueueState> office_queue_get(std::string_view session_id) {
  auto stripe = session_lock(session_id);
  return read_queue(session_id);
}

oxv::Result<SessionQueueState> office_queue_enqueue(std::string_view session_id, std::string_view text,
                                                    std::optional<std::string> client_id) {
  const std::string prompt = queue_trimmed(text);
  if (prompt.empty()) return oxv::fail("queue_text_empty");
  if (oxv::text::char_count(prompt) > kQueueTextMaxChars)
    return oxv::fail(fmt::format("queue_text_too_long:{}", kQueueTextMaxChars));

  auto stripe = session_lock(session_id);
  OXV_TRY_VOID(office_session_get(session_id));
  OXV_TRY(SessionQueueState state, read_queue(session_id));
  const std::string client = client_id ? queue_trimmed(*client_id) : std::string();
  if (!client.empty()) {
    for (const auto& item : state.items) {
      // A repeated request (a retry of the same send) is harmless, also on a full queue.
      if (item.id == client) return state;
    }
  }
  if (state.items.size() >= kQueueMaxItems) return oxv::fail(fmt::format("queue_full:{}", kQueueMaxItems));
  QueuedPromptItem item;
  if (!client.empty() && client.size() <= kQueueClientIdMaxBytes) {
    item.id = client;
  } else {
    item.id = fmt::format("queued_{}_{}", now_ms(), state.items.size() + 1);
  }
  item.text = prompt;
  item.time = now_ms();
  state.items.push_back(std::move(item));
  OXV_TRY_VOID(write_queue(session_id, state));
  return state;
}

oxv::Result<SessionQueueState> office_queue_remove(std::string_view session_id, std::string_view item_id) {
  auto stripe = session_lock(session_id);
  OXV_TRY(SessionQueueState state, read_queue(session_id));
  const std::string_view id = oxv::text::trim(item_id);
  std::erase_if(state.items, [id](const QueuedPromptItem& item) { return item.id == id; });
  OXV_TRY_VOID(write_queue(session_id, state));
  return state;
}

oxv::Result<SessionQueueState> office_queue_clear(std::string_view session_id) {
  auto stripe = session_lock(session_id);
  OXV_TRY(SessionQueueState state, read_queue(session_id));
  state.items.clear();
  queue_settle(state);
  OXV_TRY_VOID(write_queue(session_id, state));
  return state;
}

oxv::Result<SessionQueueState> office_queue_set_paused(std::string_view session_id, bool paused,
                                                       std::optional<std::string> reason) {
  auto stripe = session_lock(session_id);
  OXV_TRY(SessionQueueState state, read_queue(session_id));
  if (!state.items.empty()) {
    state.paused = paused;
    if (paused) {
      std::string text = reason ? queue_trimmed(*reason) : std::string();
      state.pause_reason = text.empty() ? std::string("队列已暂停") : std::move(text);
    } else {
      state.pause_reason.reset();
    }
  }
  queue_settle(state);
  OXV_TRY_VOID(write_queue(session_id, state));
  return state;
}

oxv::Result<SessionQueuePopResult> office_queue_pop_next(std::string_view session_id) {
  auto stripe = session_lock(session_id);
  OXV_TRY(SessionQueueState state, read_queue(session_id));
  SessionQueuePopResult result;
  if (state.paused || state.items.empty()) {
    result.queue = std::move(state);
    return result;
  }
  result.popped = std::move(state.items.front());
  state.items.erase(state.items.begin());
  OXV_TRY_VOID(write_queue(session_id, state));
  result.queue = std::move(state);
  return result;
}

oxv::Result<std::optional<SessionQueueState>> office_queue_on_run_terminal(std::string_view session_id,
                                                                           bool succeeded,
                                                                           std::optional<std::string> reason) {
  if (succeeded || !is_safe_id(session_id)) return std::optional<SessionQueueState>{};
  auto stripe = session_lock(session_id);
  OXV_TRY(SessionQueueState state, read_queue(session_id));
  if (state.items.empty()) return std::optional<SessionQueueState>{};
  std::string text = reason ? queue_trimmed(*reason) : std::string();
  state.paused = true;
  state.pause_reason = text.empty() ? std::string("上一轮任务未正常完成，排队消息已自动暂停") : std::move(text);
  OXV_TRY_VOID(write_queue(session_id, state));
  return std::optional<SessionQueueState>(std::move(state));
}

void emit_queue_updated(platform::AppHandle& app, std::string_view main_label, const SessionQueueState& state) {
  (void)app.emit_from(main_label, kQueueUpdatedEvent, state.to_json_value());
}

}  // namespace office_store
