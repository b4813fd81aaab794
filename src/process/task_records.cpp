/*
 * Ties the record structs and enums to their JSON form and builds the error value for failed
 * system calls. Each record_fields overload returns one description that names the keys in written
 * order, binds them to members and says which are required, defaulted or optional. The enum_words
 * overloads do the same for enum values, and status_name reads its text from such a table. The
 * request records refuse unknown and repeated keys. Range checks are made by the registry when a
 * request is carried out, so a record that was read without error can still be refused there.
 */
#include "process/task_records.h"

#include <fmt/format.h>

namespace process_task {

// Both views are copied into a new string by fmt::format, so they need to live only for the call;
// the code is moved and stays apart from the text that callers show.
ProcessTaskError ProcessTaskError::io(std::string code, std::string_view message, std::string_view os_error) {
  return ProcessTaskError(std::move(code), fmt::format("{}: {}", message, os_error));
}

const oxv::Record<ProcessStartRequest>& record_fields(oxv::Of<ProcessStartRequest>) {
  using P = ProcessStartRequest;
  // Built on the first call and kept for the life of the process, so the returned reference stays
  // valid; C++ makes this first construction safe between threads. The same holds for the other
  // tables here. A zero or oversized timeout_ms passes this reading and is brought into range by
  // start_task.
  static const oxv::Record<P> record(
      "ProcessStartRequest", {.unknown = oxv::UnknownKeys::kRefuse, .repeated = oxv::RepeatedFields::kRefuse},
      oxv::required("program", &P::program), oxv::defaulted("args", &P::args), oxv::optional("workdir", &P::workdir),
      oxv::defaulted("environment", &P::environment), oxv::defaulted("timeout_ms", &P::timeout_ms, kDefaultTimeoutMs),
      oxv::defaulted("interactive", &P::interactive, false), oxv::defaulted("detached", &P::detached, false),
      oxv::optional("cpu_time_limit_ms", &P::cpu_time_limit_ms),
      oxv::optional("memory_limit_bytes", &P::memory_limit_bytes));
  return record;
}

const oxv::Record<ProcessPollRequest>& record_fields(oxv::Of<ProcessPollRequest>) {
  using P = ProcessPollRequest;
  // With both cursors left out, a poll asks from position 0. The byte count is taken as given
  // here; poll clamps it, so 0 acts as 1 and 100000 as 65536.
  static const oxv::Record<P> record(
      "ProcessPollRequest", {.unknown = oxv::UnknownKeys::kRefuse, .repeated = oxv::RepeatedFields::kRefuse},
      oxv::defaulted("stdout_cursor", &P::stdout_cursor, uint64_t{0}),
      oxv::defaulted("stderr_cursor", &P::stderr_cursor, uint64_t{0}),
      oxv::defaulted("max_bytes_per_stream", &P::max_bytes_per_stream, kDefaultPollBytes));
  return record;
}

const oxv::Record<ProcessInputRequest>& record_fields(oxv::Of<ProcessInputRequest>) {
  using P = ProcessInputRequest;
  // Neither key is required: an empty object reads as no data and no eof, which input answers with
  // a receipt of 0 bytes and sends nothing to the task.
  static const oxv::Record<P> record(
      "ProcessInputRequest", {.unknown = oxv::UnknownKeys::kRefuse, .repeated = oxv::RepeatedFields::kRefuse},
      oxv::defaulted("data", &P::data, std::string()), oxv::defaulted("eof", &P::eof, false));
  return record;
}

const oxv::Record<ProcessTaskOwner>& record_fields(oxv::Of<ProcessTaskOwner>) {
  using P = ProcessTaskOwner;
  // An absent session or project leaves its key out instead of writing an empty string. The
  // difference matters, because owners are compared field by field and an absent value is not
  // equal to an empty one.
  static const oxv::Record<P> record("ProcessTaskOwner", {}, oxv::required("run_id", &P::run_id),
                                     oxv::optional("session_id", &P::session_id).omit_when_absent(),
                                     oxv::optional("project_id", &P::project_id).omit_when_absent());
  return record;
}

const oxv::EnumWords<ProcessTaskStatus>& enum_words(oxv::Of<ProcessTaskStatus>) {
  using S = ProcessTaskStatus;
  // These words are what readers of the JSON compare with, so changing one changes the format. A
  // new enumerator needs a row here, and is_active must be looked at with it, since capacity,
  // pruning and results depend on that split.
  static const oxv::EnumWords<S> words{{S::running, "running"},     {S::cancelling, "cancelling"},
                                       {S::succeeded, "succeeded"}, {S::failed, "failed"},
                                       {S::cancelled, "cancelled"}, {S::timed_out, "timed_out"}};
  return words;
}

// Takes the word from the table that serves the JSON, so the two spellings cannot drift apart.
std::string_view status_name(ProcessTaskStatus status) { return enum_words(oxv::Of<ProcessTaskStatus>{}).word(status); }

const oxv::EnumWords<ProcessCancellationReason>& enum_words(oxv::Of<ProcessCancellationReason>) {
  using R = ProcessCancellationReason;
  // The reason is "timeout" while the matching final status is "timed_out"; the two words belong
  // to different keys and are not interchangeable.
  static const oxv::EnumWords<R> words{{R::user_cancel, "user_cancel"},
                                       {R::owner_cancel, "owner_cancel"},
                                       {R::registry_drop, "registry_drop"},
                                       {R::timeout, "timeout"}};
  return words;
}

const oxv::Record<ProcessExitIdentity>& record_fields(oxv::Of<ProcessExitIdentity>) {
  using P = ProcessExitIdentity;
  // An absent code or signal drops its key, so a reader has to test for the key and must not take
  // a missing code for exit code 0.
  static const oxv::Record<P> record("ProcessExitIdentity", {}, oxv::required("pid", &P::pid),
                                     oxv::required("success", &P::success),
                                     oxv::optional("code", &P::code).omit_when_absent(),
                                     oxv::optional("signal", &P::signal).omit_when_absent());
  return record;
}

const oxv::Record<ProcessOutputView>& record_fields(oxv::Of<ProcessOutputView>) {
  using P = ProcessOutputView;
  // read_error appears only when a message is set; the other five keys are written each time, so a
  // reader can rely on them.
  static const oxv::Record<P> record(
      "ProcessOutputView", {}, oxv::required("start_cursor", &P::start_cursor),
      oxv::required("end_cursor", &P::end_cursor), oxv::required("retained_bytes", &P::retained_bytes),
      oxv::required("truncated", &P::truncated), oxv::required("closed", &P::closed),
      oxv::optional("read_error", &P::read_error).omit_when_absent());
  return record;
}

const oxv::Record<ProcessOutputChunk>& record_fields(oxv::Of<ProcessOutputChunk>) {
  using P = ProcessOutputChunk;
  // No key is optional here: a chunk without output still carries its cursors, an empty data
  // string and the eof flag, so a reader can continue from next_cursor without special cases.
  static const oxv::Record<P> record(
      "ProcessOutputChunk", {}, oxv::required("cursor", &P::cursor), oxv::required("next_cursor", &P::next_cursor),
      oxv::required("end_cursor", &P::end_cursor), oxv::required("dropped_before_cursor", &P::dropped_before_cursor),
      oxv::required("data", &P::data), oxv::required("encoding", &P::encoding), oxv::required("eof", &P::eof));
  return record;
}

const oxv::Record<ProcessTaskHandle>& record_fields(oxv::Of<ProcessTaskHandle>) {
  using P = ProcessTaskHandle;
  static const oxv::Record<P> record("ProcessTaskHandle", {}, oxv::required("task_id", &P::task_id));
  return record;
}

const oxv::Record<ProcessTaskStatusView>& record_fields(oxv::Of<ProcessTaskStatusView>) {
  using P = ProcessTaskStatusView;
  // The keys "stdout" and "stderr" are bound to the members stdout_view and stderr_view, so the
  // C++ names can change without touching the format. While a task is running, finished_at_ms,
  // exit and similar keys are missing, not null.
  static const oxv::Record<P> record(
      "ProcessTaskStatusView", {}, oxv::required("task_id", &P::task_id), oxv::required("owner", &P::owner),
      oxv::required("status", &P::status), oxv::required("pid", &P::pid),
      oxv::required("workspace_root", &P::workspace_root), oxv::required("workdir", &P::workdir),
      oxv::required("interactive", &P::interactive), oxv::required("detached", &P::detached),
      oxv::required("timeout_ms", &P::timeout_ms), oxv::required("started_at_ms", &P::started_at_ms),
      oxv::optional("finished_at_ms", &P::finished_at_ms).omit_when_absent(),
      oxv::required("cancel_requested", &P::cancel_requested),
      oxv::optional("cancellation_reason", &P::cancellation_reason).omit_when_absent(),
      oxv::optional("exit", &P::exit).omit_when_absent(), oxv::required("stdout", &P::stdout_view),
      oxv::required("stderr", &P::stderr_view), oxv::optional("input_error", &P::input_error).omit_when_absent(),
      oxv::optional("error", &P::error).omit_when_absent(),
      oxv::optional("confinement_note", &P::confinement_note).omit_when_absent());
  return record;
}

const oxv::Record<ProcessTaskResult>& record_fields(oxv::Of<ProcessTaskResult>) {
  using P = ProcessTaskResult;
  // Unlike in the status view, exit has no omit_when_absent and its key stays. finished_at_ms and
  // duration_ms are required here although the task's state holds them as optional; process_result
  // fills in a value when one is absent.
  static const oxv::Record<P> record(
      "ProcessTaskResult", {}, oxv::required("task_id", &P::task_id), oxv::required("owner", &P::owner),
      oxv::required("status", &P::status), oxv::optional("exit", &P::exit),
      oxv::required("started_at_ms", &P::started_at_ms), oxv::required("finished_at_ms", &P::finished_at_ms),
      oxv::required("duration_ms", &P::duration_ms), oxv::required("stdout", &P::stdout_view),
      oxv::required("stderr", &P::stderr_view), oxv::required("tree_terminated", &P::tree_terminated),
      oxv::required("artifact_ids", &P::artifact_ids),
      oxv::optional("input_error", &P::input_error).omit_when_absent(),
      oxv::optional("error", &P::error).omit_when_absent(),
      oxv::optional("confinement_note", &P::confinement_note).omit_when_absent());
  return record;
}

const oxv::Record<ProcessPoll>& record_fields(oxv::Of<ProcessPoll>) {
  using P = ProcessPoll;
  // The task key holds a whole nested status view, whose own stdout and stderr describe the
  // buffers, while the two keys at this level carry the output read by this poll.
  static const oxv::Record<P> record("ProcessPoll", {}, oxv::required("task", &P::task),
                                     oxv::required("stdout", &P::stdout_chunk), oxv::required("stderr", &P::stderr_chunk));
  return record;
}

const oxv::Record<ProcessInputReceipt>& record_fields(oxv::Of<ProcessInputReceipt>) {
  using P = ProcessInputReceipt;
  // accepted_bytes counts what was put in the task's input queue, which the child may not have
  // read yet.
  static const oxv::Record<P> record("ProcessInputReceipt", {}, oxv::required("accepted_bytes", &P::accepted_bytes),
                                     oxv::required("stdin_closed", &P::stdin_closed));
  return record;
}

}  // namespace process_task
