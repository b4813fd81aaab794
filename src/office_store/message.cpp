/*
 * Stores each message of a session as its own JSON file and rebuilds the transcript by sorting on
 * seq. An append holds the session lock, applies a staged revert, writes the message files and
 * saves the session record last, so a failed write can be undone by deleting the new files. The
 * record's message_count supplies the next seq, which is why truncation renumbers what it keeps.
 * Reading hides messages that a staged revert will remove, and the model's history is filtered
 * from that view and split by a size budget. The reply helpers work on text alone.
 */
#include "office_store/message.h"

#include <algorithm>
#include <limits>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/text.h"
#include "office_store/compaction.h"
#include "office_store/services.h"
#include "office_store/store.h"

namespace office_store {

namespace {

using agent_records::message::AgentMessage;

std::filesystem::path message_file(std::string_view session_id, std::string_view message_id) {
  return message_dir(session_id) / (std::string(message_id) + ".json");
}

// The latest assistant text of `messages` (trimmed, first 120 characters) replaces `preview`; messages
// without such a text leave it as it is.
void message_update_preview(const std::vector<StoredMessage>& messages, std::string& preview) {
  for (const auto& m : messages) {
    if (m.msg.role != "assistant" || !m.msg.content) continue;
    const std::string_view text = oxv::text::trim(*m.msg.content);
    if (!text.empty()) preview = std::string(oxv::text::first_chars(text, kReplyPreviewMaxChars));
  }
}

// Rolls the batch back and builds "<prefix><error>[; <rollback error>]".
std::string message_fail_and_rollback(std::string_view prefix, const std::string& error,
                                      const std::vector<std::filesystem::path>& written) {
  auto rolled_back = rollback_written_files(written);
  if (!rolled_back) return fmt::format("{}{}; {}", prefix, error, rolled_back.error());
  return fmt::format("{}{}", prefix, error);
}

// Steps shared by the batch append and the office-chat turn, under the caller's stripe: read the
// session, commit its staged revert, check the counts and build the new messages.
oxv::Result<std::vector<StoredMessage>> message_prepare(std::string_view session_id,
                                                        const std::vector<StoredMessageInput>& inputs,
                                                        SessionInfo& session) {
  OXV_TRY(session, office_session_get(session_id));
  // This must come before message_count is used, because it lowers the count. With ten messages
  // and a revert to keep_seq 6, the count drops to 6 and the first new message gets seq 6, not 10.
  // The commit is saved on its own and stays in place if the append fails later.
  OXV_TRY_VOID(commit_staged_revert(session_id, session));
  if (inputs.size() > std::numeric_limits<uint32_t>::max()) return oxv::fail("message batch too large");
  // The sum is formed in 64 bits, so it cannot wrap before it is compared with the 32-bit limit.
  const uint64_t new_count = uint64_t{session.message_count} + inputs.size();
  if (new_count > std::numeric_limits<uint32_t>::max()) return oxv::fail("message_count overflow");
  std::vector<StoredMessage> messages;
  messages.reserve(inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i) {
    const StoredMessageInput& input = inputs[i];
    StoredMessage m;
    m.id = new_id("msg");
    m.session_id = std::string(session_id);
    // Numbers continue from the stored count: a count of 6 and two inputs give seq 6 and 7.
    m.seq = static_cast<uint32_t>(session.message_count + i);
    m.time = now_ms();
    m.to_model = input.to_model;
    m.to_view = input.to_view;
    m.display = input.display;
    m.msg = input.msg;
    messages.push_back(std::move(m));
  }
  return messages;
}

// Writes the messages in order; on the first failure the files written so far are removed again.
oxv::Status message_write_all(std::string_view session_id, const std::vector<StoredMessage>& messages,
                              std::vector<std::filesystem::path>& written, std::string_view failure_prefix) {
  for (const auto& m : messages) {
    const auto path = message_file(session_id, m.id);
    auto status = write_record(path, m);
    if (!status) return oxv::fail(message_fail_and_rollback(failure_prefix, status.error(), written));
    // A path is recorded only after its write succeeded. The callers keep using this list to undo
    // the batch when a later step fails.
    written.push_back(path);
  }
  return {};
}

// Measures the serialised message, so tool calls and other fields count towards the budget and not
// just the text. If serialising fails, the content alone is counted, or 0 without content.
size_t message_size_chars(const AgentMessage& message) {
  if (auto text = message.to_json_string()) return oxv::text::char_count(*text);
  return message.content ? oxv::text::char_count(*message.content) : 0;
}

}  // namespace

// Only msg is required; a record without the two visibility flags counts as visible to both the
// model and the view. The static is built once, on first use.
const oxv::Record<StoredMessage>& record_fields(oxv::Of<StoredMessage>) {
  using M = StoredMessage;
  static const oxv::Record<M> record(
      "StoredMessage", {}, oxv::defaulted("id", &M::id, std::string()),
      oxv::defaulted("session_id", &M::session_id, std::string()), oxv::defaulted("seq", &M::seq, uint32_t{0}),
      oxv::defaulted("time", &M::time, uint64_t{0}), oxv::defaulted("to_model", &M::to_model, true),
      oxv::defaulted("to_view", &M::to_view, true), oxv::optional("display", &M::display).omit_when_absent(),
      oxv::required("msg", &M::msg));
  return record;
}

// Holds just what a caller may choose. The id, session_id, seq and time are assigned in
// message_prepare.
const oxv::Record<StoredMessageInput>& record_fields(oxv::Of<StoredMessageInput>) {
  using I = StoredMessageInput;
  static const oxv::Record<I> record("StoredMessageInput", {}, oxv::defaulted("to_model", &I::to_model, true),
                                     oxv::defaulted("to_view", &I::to_view, true),
                                     oxv::optional("display", &I::display), oxv::required("msg", &I::msg));
  return record;
}

// Deletes the newest file first and carries on after a failure, so one stubborn file does not keep
// the others in place. All failures are joined into one error, and a file that is already gone is
// not one of them.
oxv::Status rollback_written_files(const std::vector<std::filesystem::path>& paths) {
  std::vector<std::string> failures;
  for (auto it = paths.rbegin(); it != paths.rend(); ++it) {
    std::error_code ec;
    std::filesystem::remove(*it, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) failures.push_back(it->string() + ": " + ec.message());
  }
  if (failures.empty()) return {};
  return oxv::fail("rollback failed: " + fmt::format("{}", fmt::join(failures, "; ")));
}

oxv::Result<std::vector<StoredMessage>> office_messages_append_batch(std::string_view session_id,
                                                                     const std::vector<StoredMessageInput>& inputs) {
  // An empty batch returns before the lock, so it neither commits a staged revert nor touches the
  // updated time.
  if (inputs.empty()) return std::vector<StoredMessage>{};
  // Held from reading message_count until the new count is saved; otherwise two appends to one
  // session could hand out the same seq.
  auto stripe = session_lock(session_id);
  SessionInfo session;
  OXV_TRY(auto messages, message_prepare(session_id, inputs, session));
  std::vector<std::filesystem::path> written;
  OXV_TRY_VOID(message_write_all(session_id, messages, written, "message batch write failed: "));
  session.message_count += static_cast<uint32_t>(messages.size());
  message_update_preview(messages, session.last_reply_preview);
  session.time.updated = now_ms();
  auto saved = write_session_record(session_id, session);
  // The stored count has not moved at this point, so files left behind would carry seq numbers
  // that the next append hands out again.
  if (!saved) return oxv::fail(message_fail_and_rollback("message batch metadata write failed: ", saved.error(), written));
  return messages;
}

oxv::Result<StoredMessage> office_message_append(std::string_view session_id, const StoredMessageInput& input) {
  OXV_TRY(auto messages, office_messages_append_batch(session_id, {input}));
  if (messages.empty()) return oxv::fail("message batch unexpectedly empty");
  return std::move(messages.front());
}

oxv::Result<ChatTurn> office_chat_turn_append(std::string_view session_id,
                                              const std::vector<StoredMessageInput>& inputs,
                                              const TaskRecordInput& task_input) {
  // Unlike the batch append, a turn without messages is an error, because a task record would
  // otherwise be stored with no message beside it.
  if (inputs.empty()) return oxv::fail("office chat turn requires at least one message");
  auto stripe = session_lock(session_id);
  SessionInfo session;
  OXV_TRY(auto messages, message_prepare(session_id, inputs, session));
  const uint64_t now = now_ms();
  TaskRecord task = build_task_record(session_id, task_input, now);
  std::vector<std::filesystem::path> written;
  OXV_TRY_VOID(message_write_all(session_id, messages, written, "office chat message write failed: "));
  const auto task_path = task_dir(session_id) / (task.id + ".json");
  auto task_saved = write_record(task_path, task);
  if (!task_saved)
    return oxv::fail(message_fail_and_rollback("office chat task write failed: ", task_saved.error(), written));
  // With the task file in the same list, a failed session write takes back the messages and the
  // task together.
  written.push_back(task_path);
  session.message_count += static_cast<uint32_t>(messages.size());
  message_update_preview(messages, session.last_reply_preview);
  session.time.updated = now;
  auto saved = write_session_record(session_id, session);
  if (!saved) return oxv::fail(message_fail_and_rollback("office chat metadata write failed: ", saved.error(), written));
  return ChatTurn{std::move(messages), std::move(task)};
}

oxv::Result<std::vector<StoredMessage>> office_messages_raw(std::string_view session_id) {
  OXV_TRY(const auto files, list_json_files(message_dir(session_id)));
  std::vector<StoredMessage> messages;
  messages.reserve(files.size());
  for (const auto& file : files) {
    auto message = read_record<StoredMessage>(file);
    // A file that cannot be read as a message is skipped, so one damaged record does not hide the
    // rest of the transcript.
    if (message) messages.push_back(std::move(*message));
  }
  std::stable_sort(messages.begin(), messages.end(),
                   [](const StoredMessage& a, const StoredMessage& b) { return a.seq < b.seq; });
  return messages;
}

oxv::Result<std::vector<StoredMessage>> office_messages(std::string_view session_id) {
  OXV_TRY(auto messages, office_messages_raw(session_id));
  // An id that is not safe gets the raw list back without a session look-up.
  if (!is_safe_id(session_id)) return messages;
  auto session = office_session_get(session_id);
  if (!session || !session->revert) return messages;
  const uint32_t keep = session->revert->keep_seq;
  // Only the returned list is cut: with keep_seq 6, messages 0 to 5 remain in it. The files stay
  // on disk until commit_staged_revert runs.
  std::erase_if(messages, [keep](const StoredMessage& m) { return m.seq >= keep; });
  return messages;
}

// Deletes readable messages with seq at or above keep, closes gaps in the rest and updates the
// count and preview in the caller's session object. The session record is not written here, so the
// caller must hold the session lock and save the record afterwards.
oxv::Status truncate_transcript(std::string_view session_id, SessionInfo& session, uint32_t keep) {
  OXV_TRY(const auto files, list_json_files(message_dir(session_id)));
  struct Kept {
    StoredMessage message;
    std::filesystem::path path;
  };
  std::vector<Kept> kept;
  for (const auto& file : files) {
    auto message = read_record<StoredMessage>(file);
    if (!message) continue;
    if (message->seq < keep) {
      kept.push_back({std::move(*message), file});
      continue;
    }
    std::error_code ec;
    std::filesystem::remove(file, ec);
    if (ec && ec != std::errc::no_such_file_or_directory)
      return oxv::fail("remove rolled-back message failed: " + ec.message());
  }
  std::stable_sort(kept.begin(), kept.end(),
                   [](const Kept& a, const Kept& b) { return a.message.seq < b.message.seq; });
  std::vector<StoredMessage> messages;
  messages.reserve(kept.size());
  size_t model_visible = 0;
  for (size_t i = 0; i < kept.size(); ++i) {
    StoredMessage& m = kept[i].message;
    // After this, seq runs from 0 without gaps and the kept count is the next free number. Kept
    // messages 0, 1 and 3 become 0, 1 and 2, and only the last file is rewritten; left at 3, it
    // would share its seq with the next appended message.
    if (m.seq != i) {
      m.seq = static_cast<uint32_t>(i);
      OXV_TRY_VOID(write_record(kept[i].path, m));
    }
    if (m.to_model) ++model_visible;
    messages.push_back(m);
  }
  // Starts empty and not from the old preview, so a reply that was just removed does not live on
  // in the session list when no assistant text is left.
  std::string preview;
  message_update_preview(messages, preview);
  // A summary that covers messages that are gone would describe a conversation that no longer exists.
  if (auto compaction = read_record<CompactionRecord>(compaction_path(session_id));
      compaction && compaction->covered_total > model_visible) {
    std::error_code ignored;
    std::filesystem::remove(compaction_path(session_id), ignored);
  }
  session.message_count = static_cast<uint32_t>(kept.size());
  session.last_reply_preview = std::move(preview);
  return {};
}

// Turns a staged revert into a real truncation and returns whether there was one. The caller must
// already hold the session lock, since this takes none.
oxv::Result<bool> commit_staged_revert(std::string_view session_id, SessionInfo& session) {
  if (!session.revert) return false;
  const uint32_t keep = session.revert->keep_seq;
  session.revert.reset();
  // If truncation fails, the record on disk still holds the revert, because only the copy in
  // memory was cleared. The next append then tries it again.
  OXV_TRY_VOID(truncate_transcript(session_id, session, keep));
  // The journal hook is optional and its result is ignored, so trouble there does not stop the
  // revert from being saved.
  if (auto prune = store_services().prune_session_journal_at_or_after) (void)prune(session_id, keep);
  session.time.updated = now_ms();
  OXV_TRY_VOID(write_session_record(session_id, session));
  return true;
}

oxv::Result<SessionInfo> office_session_truncate_messages(std::string_view session_id, uint32_t keep) {
  if (!is_safe_id(session_id)) return oxv::fail("invalid session_id");
  auto stripe = session_lock(session_id);
  OXV_TRY(SessionInfo session, office_session_get(session_id));
  OXV_TRY_VOID(truncate_transcript(session_id, session, keep));
  // A staged revert is dropped, not applied. With keep 8 and a staged keep_seq of 5, leaving it
  // would make office_messages go on hiding messages 5 to 7.
  session.revert.reset();
  session.time.updated = now_ms();
  OXV_TRY_VOID(write_session_record(session_id, session));
  return session;
}

// Filters the transcript down to what the model can be sent, then cuts it at a user message.
// Everything from the cut on is "recent" and what comes before is "older", so recent history does
// not open with an answer whose question was cut off.
oxv::Result<HistoryWindow> load_history_window(std::string_view session_id, std::optional<size_t> budget_chars) {
  const size_t budget = budget_chars.value_or(kHistoryBudgetChars);
  OXV_TRY(const auto stored, office_messages(session_id));
  std::vector<AgentMessage> history;
  history.reserve(stored.size());
  for (const auto& m : stored) {
    if (!m.to_model) continue;
    const AgentMessage& msg = m.msg;
    if (msg.role == "tool") continue;
    if (msg.role == "assistant" && !msg.tool_calls.empty()) {
      // The tool results are gone, so the calls would dangle; only the text of such a turn is kept.
      if (!msg.content || oxv::text::trim(*msg.content).empty()) continue;
      AgentMessage text_only = msg;
      text_only.tool_calls.clear();
      history.push_back(std::move(text_only));
      continue;
    }
    history.push_back(msg);
  }
  HistoryWindow window;
  if (history.empty()) return window;
  // Counts messages after filtering, so it equals older plus recent and can be smaller than the
  // session's message_count.
  window.total = history.size();

  // Sizes from the end, so that each user position's tail size is one look-up.
  std::vector<size_t> tail(history.size() + 1, 0);
  // Sizes 100, 50, 200 and 80 give tails 430, 330, 280, 80 and a final 0.
  for (size_t i = history.size(); i-- > 0;) tail[i] = tail[i + 1] + message_size_chars(history[i]);
  std::optional<size_t> start;
  std::optional<size_t> last_user;
  for (size_t i = 0; i < history.size(); ++i) {
    if (history[i].role != "user") continue;
    last_user = i;
    // Tails never grow towards the end, so the first user message that fits keeps the most
    // history. With the sizes above, user messages at 0 and 2 and a budget of 300, the cut is at
    // 2.
    if (!start && tail[i] <= budget) start = i;
  }
  // Without a user message there is no place to cut, so everything is returned as recent, whatever
  // the budget.
  if (!last_user) {
    window.recent = std::move(history);
    return window;
  }
  // If not even the last user message's tail fits, the cut still falls there. In the example a
  // budget of 100 gives a recent part of 280, over budget but not empty.
  const size_t cut = start.value_or(*last_user);
  window.older.assign(std::make_move_iterator(history.begin()), std::make_move_iterator(history.begin() + cut));
  window.recent.assign(std::make_move_iterator(history.begin() + cut), std::make_move_iterator(history.end()));
  return window;
}

oxv::Result<std::vector<AgentMessage>> load_history(std::string_view session_id, std::optional<size_t> budget_chars) {
  OXV_TRY(auto window, load_history_window(session_id, budget_chars));
  return std::move(window.recent);
}

// Tries the first fenced block, then the first balanced "{...}" anywhere in the reply.
std::optional<oxv::Json> extract_reply_json(std::string_view reply) {
  constexpr std::string_view kFence = "```";
  if (const size_t open = reply.find(kFence); open != std::string_view::npos) {
    std::string_view rest = reply.substr(open + kFence.size());
    // Any other language tag stays in the text and makes the parse fail, which leads to the brace
    // scan below.
    if (rest.starts_with("json") || rest.starts_with("JSON")) rest.remove_prefix(4);
    if (const size_t close = rest.find(kFence); close != std::string_view::npos) {
      auto parsed = oxv::json::parse(oxv::text::trim(rest.substr(0, close)));
      if (parsed && parsed->is_object()) return std::move(*parsed);
    }
  }
  const size_t first = reply.find('{');
  if (first == std::string_view::npos) return std::nullopt;
  size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (size_t i = first; i < reply.size(); ++i) {
    const char c = reply[i];
    // Braces inside strings must not count. In {"say":"a}b"} the first "}" is text and the object
    // ends at the last one; tracking escapes keeps \" from ending the string early.
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{') {
      ++depth;
    } else if (c == '}') {
      // The scan starts on a "{", so depth is at least 1 whenever a "}" is reached and the
      // decrement below cannot wrap.
      if (depth == 1) {
        auto parsed = oxv::json::parse(reply.substr(first, i - first + 1));
        // A balanced but invalid first object ends the search; later braces are not tried.
        if (!parsed) return std::nullopt;
        return std::move(*parsed);
      }
      --depth;
    }
  }
  return std::nullopt;
}

// Only an object with a string "action" is treated as a command. {"action":"x","say":" Hi "} shows
// "Hi", the same without a usable "say" shows a fixed progress line, and anything else is shown
// unchanged.
std::string office_reply_display(std::string_view reply) {
  const auto value = extract_reply_json(reply);
  if (value && value->is_object()) {
    const auto action = value->find("action");
    if (action != value->end() && action->is_string()) {
      const auto say = value->find("say");
      if (say != value->end() && say->is_string()) {
        const std::string_view text = oxv::text::trim(say->get_ref<const std::string&>());
        if (!text.empty()) return std::string(text);
      }
      return "正在通过本地演示引擎执行…";
    }
  }
  return std::string(reply);
}

oxv::Status append_artifact_message(std::string_view session_id, const oxv::Json& display) {
  StoredMessageInput input;
  // Keeps the entry out of the model's history while office_messages still returns it. It is
  // appended like any other message, so it takes a seq and commits a staged revert, but its role
  // leaves the reply preview alone.
  input.to_model = false;
  input.to_view = true;
  input.display = display;
  input.msg.role = "tool";
  input.msg.content = std::string();
  OXV_TRY_VOID(office_message_append(session_id, input));
  return {};
}

}  // namespace office_store
