// Session transcripts: one JSON file per stored message, numbered densely from 0. Appends land as a
// whole batch or not at all (alone, or with a task record as one office-chat turn); listings hide what a
// staged revert took back; the history window cuts the model's part of a transcript to a budget. The
// agent-run and office-chat workers, the IPC message commands and the revert operations call these.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_records/message.h"
#include "common/json.h"
#include "common/record.h"
#include "common/result.h"
#include "office_store/session.h"
#include "office_store/task.h"

namespace office_store {

inline constexpr size_t kHistoryBudgetChars = 24000;
inline constexpr size_t kReplyPreviewMaxChars = 120;

struct StoredMessage {
  std::string id;
  std::string session_id;
  uint32_t seq = 0;
  uint64_t time = 0;
  bool to_model = true;
  bool to_view = true;
  std::optional<oxv::Json> display;  // left out when absent
  agent_records::message::AgentMessage msg;

  oxv::Json to_json_value() const { return oxv::encode(*this); }
  bool operator==(const StoredMessage&) const = default;
};
const oxv::Record<StoredMessage>& record_fields(oxv::Of<StoredMessage>);

// What a caller hands in for one new message; the store adds id, session id, seq and time.
struct StoredMessageInput {
  bool to_model = true;
  bool to_view = true;
  std::optional<oxv::Json> display;  // null counts as none
  agent_records::message::AgentMessage msg;
};
const oxv::Record<StoredMessageInput>& record_fields(oxv::Of<StoredMessageInput>);

struct ChatTurn {
  std::vector<StoredMessage> messages;
  TaskRecord task;
};

struct HistoryWindow {
  std::vector<agent_records::message::AgentMessage> recent;  // what goes to the model
  std::vector<agent_records::message::AgentMessage> older;   // before it, for the caller to summarise
  size_t total = 0;                                  // length of the cleaned history
};

// All or nothing: on a failed write the batch's files are removed again and the session record stays as
// it was. An empty batch returns at once without touching anything.
oxv::Result<std::vector<StoredMessage>> office_messages_append_batch(std::string_view session_id,
                                                                     const std::vector<StoredMessageInput>& inputs);
oxv::Result<StoredMessage> office_message_append(std::string_view session_id, const StoredMessageInput& input);
// The turn's messages and its task record together, all or nothing.
oxv::Result<ChatTurn> office_chat_turn_append(std::string_view session_id,
                                              const std::vector<StoredMessageInput>& inputs,
                                              const TaskRecordInput& task);

// Every readable message in seq order; unreadable files are skipped.
oxv::Result<std::vector<StoredMessage>> office_messages_raw(std::string_view session_id);
// The same without the messages a staged revert hides.
oxv::Result<std::vector<StoredMessage>> office_messages(std::string_view session_id);

// Keeps the first `keep` messages, drops any staged revert and writes the session.
oxv::Result<SessionInfo> office_session_truncate_messages(std::string_view session_id, uint32_t keep);
// Commits the staged revert of `session` (cuts the transcript, writes the session). Whether one was
// staged. The caller holds the session's stripe.
oxv::Result<bool> commit_staged_revert(std::string_view session_id, SessionInfo& session);
// Cuts the transcript to `keep` messages, renumbers the rest and updates count and preview in
// `session` without writing it. The caller holds the session's stripe.
oxv::Status truncate_transcript(std::string_view session_id, SessionInfo& session, uint32_t keep);
// Removes the files in reverse order; a missing file counts as removed. "rollback failed: ..." on errors.
oxv::Status rollback_written_files(const std::vector<std::filesystem::path>& paths);

// The model's history cut to a budget in characters (default 24,000): it starts at a user message when
// there is one and never splits a turn; tool traffic is cleaned out.
oxv::Result<HistoryWindow> load_history_window(std::string_view session_id,
                                               std::optional<size_t> budget_chars = std::nullopt);
oxv::Result<std::vector<agent_records::message::AgentMessage>> load_history(std::string_view session_id,
                                                                    std::optional<size_t> budget_chars = std::nullopt);

// The JSON object of an office-chat reply: a fenced block first, else the first balanced "{...}".
std::optional<oxv::Json> extract_reply_json(std::string_view reply);
// What the conversation shows for such a reply.
std::string office_reply_display(std::string_view reply);

// The message the artifact registration shows (role "tool", empty content, to_model false); registered
// as the store service at start-up.
oxv::Status append_artifact_message(std::string_view session_id, const oxv::Json& display);

}  // namespace office_store
