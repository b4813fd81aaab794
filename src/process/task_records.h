// The records of supervised process tasks as their callers see them: the start, poll and input
// requests read from JSON, the status view, poll, result and receipt records written back (keys in
// a fixed order, absent values left out or written as null as each record says), and the one error
// value of the process task registry with its "code: message" text. The IPC process task commands and
// the process agent tools hand these records on unchanged.
#pragma once
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.h"
#include "common/record.h"

namespace process_task {

// A refusal or failure of the registry: a "process_" code and a Chinese message.
struct ProcessTaskError {
  std::string code;
  std::string message;

  ProcessTaskError() = default;
  ProcessTaskError(std::string error_code, std::string error_message)
      : code(std::move(error_code)), message(std::move(error_message)) {}
  // The message becomes "<message>: <os error>".
  static ProcessTaskError io(std::string code, std::string_view message, std::string_view os_error);

  // "<code>: <message>", the form in which callers report it.
  std::string display() const { return code + ": " + message; }
  bool operator==(const ProcessTaskError&) const = default;
};

template <class T>
using Expected = std::expected<T, ProcessTaskError>;

inline std::unexpected<ProcessTaskError> task_error(std::string code, std::string message) {
  return std::unexpected(ProcessTaskError(std::move(code), std::move(message)));
}

// ---- Limits ------------------------------------------------------------------------------------------

inline constexpr uint64_t kDefaultTimeoutMs = 120'000;
inline constexpr uint64_t kMaxTimeoutMs = 86'400'000;
inline constexpr std::size_t kMaxArguments = 256;
inline constexpr std::size_t kMaxArgumentBytes = 262'144;
inline constexpr std::size_t kMaxEnvironmentEntries = 128;
inline constexpr std::size_t kMaxEnvironmentBytes = 262'144;
inline constexpr std::size_t kMaxOwnerFieldBytes = 256;
inline constexpr std::size_t kMaxInputBytes = 65'536;
inline constexpr std::size_t kMaxPollBytes = 65'536;
inline constexpr uint64_t kDefaultPollBytes = 32'768;
inline constexpr std::size_t kMaxArtifactIdBytes = 256;
inline constexpr std::size_t kMaxArtifactIds = 64;

// ---- Requests ----------------------------------------------------------------------------------------

// Read with unknown and repeated keys refused; only `program` is required. The values are checked
// when the task starts.
struct ProcessStartRequest {
  std::string program;
  std::vector<std::string> args;
  std::optional<std::string> workdir;
  std::map<std::string, std::string> environment;
  uint64_t timeout_ms = kDefaultTimeoutMs;
  bool interactive = false;
  bool detached = false;
  std::optional<uint64_t> cpu_time_limit_ms;
  std::optional<uint64_t> memory_limit_bytes;
};
const oxv::Record<ProcessStartRequest>& record_fields(oxv::Of<ProcessStartRequest>);

struct ProcessPollRequest {
  uint64_t stdout_cursor = 0;
  uint64_t stderr_cursor = 0;
  uint64_t max_bytes_per_stream = kDefaultPollBytes;
};
const oxv::Record<ProcessPollRequest>& record_fields(oxv::Of<ProcessPollRequest>);

struct ProcessInputRequest {
  std::string data;
  bool eof = false;
};
const oxv::Record<ProcessInputRequest>& record_fields(oxv::Of<ProcessInputRequest>);

// ---- Records -----------------------------------------------------------------------------------------

// Who may reach a task: equal only when all three fields are equal, absent equal to absent.
struct ProcessTaskOwner {
  std::string run_id;
  std::optional<std::string> session_id;
  std::optional<std::string> project_id;

  bool operator==(const ProcessTaskOwner&) const = default;
};
const oxv::Record<ProcessTaskOwner>& record_fields(oxv::Of<ProcessTaskOwner>);

enum class ProcessTaskStatus { running, cancelling, succeeded, failed, cancelled, timed_out };
const oxv::EnumWords<ProcessTaskStatus>& enum_words(oxv::Of<ProcessTaskStatus>);
std::string_view status_name(ProcessTaskStatus status);
inline bool is_active(ProcessTaskStatus status) {
  return status == ProcessTaskStatus::running || status == ProcessTaskStatus::cancelling;
}

enum class ProcessCancellationReason { user_cancel, owner_cancel, registry_drop, timeout };
const oxv::EnumWords<ProcessCancellationReason>& enum_words(oxv::Of<ProcessCancellationReason>);

struct ProcessExitIdentity {
  uint32_t pid = 0;
  bool success = false;
  std::optional<int32_t> code;
  std::optional<int32_t> signal;

  bool operator==(const ProcessExitIdentity&) const = default;
};
const oxv::Record<ProcessExitIdentity>& record_fields(oxv::Of<ProcessExitIdentity>);

struct ProcessOutputView {
  uint64_t start_cursor = 0;
  uint64_t end_cursor = 0;
  uint64_t retained_bytes = 0;
  bool truncated = false;
  bool closed = false;
  std::optional<std::string> read_error;
};
const oxv::Record<ProcessOutputView>& record_fields(oxv::Of<ProcessOutputView>);

struct ProcessOutputChunk {
  uint64_t cursor = 0;
  uint64_t next_cursor = 0;
  uint64_t end_cursor = 0;
  uint64_t dropped_before_cursor = 0;
  std::string data;
  std::string encoding = "utf8_lossy";
  bool eof = false;
};
const oxv::Record<ProcessOutputChunk>& record_fields(oxv::Of<ProcessOutputChunk>);

struct ProcessTaskHandle {
  std::string task_id;
};
const oxv::Record<ProcessTaskHandle>& record_fields(oxv::Of<ProcessTaskHandle>);

struct ProcessTaskStatusView {
  std::string task_id;
  ProcessTaskOwner owner;
  ProcessTaskStatus status = ProcessTaskStatus::running;
  uint32_t pid = 0;
  std::string workspace_root;
  std::string workdir;
  bool interactive = false;
  bool detached = false;
  uint64_t timeout_ms = 0;
  uint64_t started_at_ms = 0;
  std::optional<uint64_t> finished_at_ms;
  bool cancel_requested = false;
  std::optional<ProcessCancellationReason> cancellation_reason;
  std::optional<ProcessExitIdentity> exit;
  ProcessOutputView stdout_view;
  ProcessOutputView stderr_view;
  std::optional<std::string> input_error;
  std::optional<std::string> error;
  std::optional<std::string> confinement_note;
};
const oxv::Record<ProcessTaskStatusView>& record_fields(oxv::Of<ProcessTaskStatusView>);

// Only for finished tasks; `exit` is written as null when no exit is known.
struct ProcessTaskResult {
  std::string task_id;
  ProcessTaskOwner owner;
  ProcessTaskStatus status = ProcessTaskStatus::running;
  std::optional<ProcessExitIdentity> exit;
  uint64_t started_at_ms = 0;
  uint64_t finished_at_ms = 0;
  uint64_t duration_ms = 0;
  ProcessOutputView stdout_view;
  ProcessOutputView stderr_view;
  bool tree_terminated = false;
  std::vector<std::string> artifact_ids;
  std::optional<std::string> input_error;
  std::optional<std::string> error;
  // What the task left outside the folders it writes, in the run's scratch (files that go when the run
  // ends), and how to keep them; absent when it left nothing there.
  std::optional<std::string> confinement_note;
};
const oxv::Record<ProcessTaskResult>& record_fields(oxv::Of<ProcessTaskResult>);

struct ProcessPoll {
  ProcessTaskStatusView task;
  ProcessOutputChunk stdout_chunk;
  ProcessOutputChunk stderr_chunk;
};
const oxv::Record<ProcessPoll>& record_fields(oxv::Of<ProcessPoll>);

struct ProcessInputReceipt {
  uint64_t accepted_bytes = 0;
  bool stdin_closed = false;
};
const oxv::Record<ProcessInputReceipt>& record_fields(oxv::Of<ProcessInputReceipt>);

}  // namespace process_task
