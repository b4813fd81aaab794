// Task records: the durable trace of one unit of work of a session (an agent run, an office-chat turn,
// an office job) with what was asked, what came out and how it ended. The agent-run worker, the
// office-chat turn, the IPC task commands and the start-up sweep of interrupted runs call these.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/record.h"
#include "common/result.h"

namespace office_store {

inline constexpr size_t kTaskTitleMaxChars = 120;
inline constexpr size_t kTaskTextMaxChars = 2000;
inline constexpr std::string_view kInterruptedTaskOutput = "应用退出或崩溃，本次运行未完成";

struct TaskRecord {
  std::string id;
  std::string session_id;
  uint64_t time = 0;
  std::string kind;
  std::string title;
  std::string status;
  std::string input;
  std::string output;
  std::optional<oxv::Json> meta;  // left out when absent

  oxv::Json to_json_value() const { return oxv::encode(*this); }
  bool operator==(const TaskRecord&) const = default;
};
const oxv::Record<TaskRecord>& record_fields(oxv::Of<TaskRecord>);

// What a caller hands in for a new record; an absent or null text counts as empty.
struct TaskRecordInput {
  std::optional<std::string> kind{};
  std::optional<std::string> title{};
  std::optional<std::string> status{};
  std::optional<std::string> input{};
  std::optional<std::string> output{};
  std::optional<oxv::Json> meta{};
};
const oxv::Record<TaskRecordInput>& record_fields(oxv::Of<TaskRecordInput>);

// Trimmed; blank becomes "office_chat".
std::string normalize_task_kind(std::string_view kind);
// Trimmed; kept when exactly one of the six statuses, else "error".
std::string normalize_task_status(std::string_view status);

// A new record from an input, normalised, with a fresh "task" id and the given time. The append and the
// office-chat turn build their records the same way.
TaskRecord build_task_record(std::string_view session_id, const TaskRecordInput& input, uint64_t time);

// The tasks of one session, or of every listed session; newest id first. Unreadable files are skipped.
oxv::Result<std::vector<TaskRecord>> office_tasks(const std::optional<std::string>& session_id);
oxv::Result<TaskRecord> office_task_append(std::string_view session_id, const TaskRecordInput& input);
// "task <id> not readable: <read error>" when the task file cannot be read.
oxv::Result<TaskRecord> office_task_update(std::string_view session_id, std::string_view task_id,
                                           std::string_view status, std::optional<std::string> output,
                                           std::optional<oxv::Json> meta);
// Marks the task failed (status "error"), creating a record when no task id is given.
oxv::Result<TaskRecord> office_task_record_terminal_failure(std::string_view session_id,
                                                            std::optional<std::string> task_id,
                                                            const TaskRecordInput& input);
// Start-up: every task left "running" by an ended process becomes "interrupted". The number marked.
oxv::Result<size_t> office_tasks_interrupt_running();

}  // namespace office_store
