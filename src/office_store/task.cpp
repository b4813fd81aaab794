/*
 * Keeps one JSON file per task in its session's task folder, from the first status to the last.
 * Append, update and the terminal failure each hold the session's stripe from first read to last
 * write and also move the session's updated time. Listing takes no stripe and relies on atomic
 * writes to see whole files. The start-up sweep finds tasks still "running" and passes each to
 * office_task_update, which takes the stripe itself, so the sweep must not hold it.
 */
#include "office_store/task.h"

#include <algorithm>
#include <functional>

#include <fmt/format.h>

#include "common/text.h"
#include "office_store/session.h"
#include "office_store/store.h"

namespace office_store {

namespace {

// Trims before cutting, so leading blanks do not use up the limit. The cut itself may end in a
// blank: "  ab cd" with a limit of 3 gives "ab ".
std::string task_cut(std::string_view text, size_t max_chars) {
  return std::string(oxv::text::first_chars(oxv::text::trim(text), max_chars));
}

std::filesystem::path task_file(std::string_view session_id, std::string_view task_id) {
  return task_dir(session_id) / (std::string(task_id) + ".json");
}

// Ids are compared as text, the greater first, whatever the times say; time decides only between
// records with the same id.
bool task_newest_first(const TaskRecord& a, const TaskRecord& b) {
  if (a.id != b.id) return a.id > b.id;
  return a.time > b.time;
}

// Whether a record's text can hold the status "running" at all: the word itself, or an escape that
// could spell it. The start-up sweep decodes only these, since most records have long finished.
bool task_may_be_running(std::string_view bytes) {
  return bytes.find("running") != std::string_view::npos || bytes.find("\\u") != std::string_view::npos;
}

}  // namespace

const oxv::Record<TaskRecord>& record_fields(oxv::Of<TaskRecord>) {
  using T = TaskRecord;
  const std::string empty;
  static const oxv::Record<T> record(
      "TaskRecord", {}, oxv::defaulted("id", &T::id, empty), oxv::defaulted("session_id", &T::session_id, empty),
      oxv::defaulted("time", &T::time, uint64_t{0}), oxv::defaulted("kind", &T::kind, empty),
      oxv::defaulted("title", &T::title, empty), oxv::defaulted("status", &T::status, empty),
      oxv::defaulted("input", &T::input, empty), oxv::defaulted("output", &T::output, empty),
      oxv::optional("meta", &T::meta).omit_when_absent());
  return record;
}

const oxv::Record<TaskRecordInput>& record_fields(oxv::Of<TaskRecordInput>) {
  using T = TaskRecordInput;
  static const oxv::Record<T> record("TaskRecordInput", {}, oxv::optional("kind", &T::kind),
                                     oxv::optional("title", &T::title), oxv::optional("status", &T::status),
                                     oxv::optional("input", &T::input), oxv::optional("output", &T::output),
                                     oxv::optional("meta", &T::meta));
  return record;
}

// Only a blank kind is replaced; an unknown one is kept, unlike an unknown status.
std::string normalize_task_kind(std::string_view kind) {
  const std::string_view trimmed = oxv::text::trim(kind);
  return trimmed.empty() ? std::string("office_chat") : std::string(trimmed);
}

// The match is exact after trimming: " success " gives "success", but "Running" and an empty text
// both give "error".
std::string normalize_task_status(std::string_view status) {
  static constexpr std::string_view kStatuses[] = {"running",     "success",   "error",
                                                   "cancelled",   "interrupted", "incomplete"};
  const std::string_view trimmed = oxv::text::trim(status);
  for (std::string_view known : kStatuses) {
    if (trimmed == known) return std::string(trimmed);
  }
  return "error";
}

// Only builds the record in memory; the caller writes it. A missing field and an empty one are
// treated alike. The time is passed in so that append can stamp the task and its session with the
// same value.
TaskRecord build_task_record(std::string_view session_id, const TaskRecordInput& input, uint64_t time) {
  TaskRecord task;
  task.id = new_id("task");
  task.session_id = std::string(session_id);
  task.time = time;
  task.kind = normalize_task_kind(input.kind.value_or(""));
  task.title = task_cut(input.title.value_or(""), kTaskTitleMaxChars);
  task.status = normalize_task_status(input.status.value_or(""));
  task.input = task_cut(input.input.value_or(""), kTaskTextMaxChars);
  task.output = task_cut(input.output.value_or(""), kTaskTextMaxChars);
  task.meta = input.meta;
  return task;
}

oxv::Result<std::vector<TaskRecord>> office_tasks(const std::optional<std::string>& session_id) {
  std::vector<std::string> sessions;
  if (session_id) {
    sessions.push_back(*session_id);
  } else {
    OXV_TRY(const auto all, office_sessions(std::nullopt));
    for (const auto& session : all) sessions.push_back(session.id);
  }
  std::vector<TaskRecord> tasks;
  for (const auto& sid : sessions) {
    // A folder that cannot be listed fails the whole call, while a single file that cannot be read
    // or decoded is left out below. A session without a task folder simply adds nothing.
    OXV_TRY(const auto files, list_json_files(task_dir(sid)));
    for (const auto& file : files) {
      auto task = read_record<TaskRecord>(file);
      if (task) tasks.push_back(std::move(*task));
    }
  }
  std::stable_sort(tasks.begin(), tasks.end(), task_newest_first);
  return tasks;
}

oxv::Result<TaskRecord> office_task_append(std::string_view session_id, const TaskRecordInput& input) {
  // Held until the return, so no other holder of the stripe can change the session record between
  // its read and its write. The caller must not already hold a stripe.
  auto stripe = session_lock(session_id);
  OXV_TRY(SessionInfo session, office_session_get(session_id));
  const uint64_t now = now_ms();
  TaskRecord task = build_task_record(session_id, input, now);
  session.time.updated = now;
  OXV_TRY_VOID(write_session_record(session_id, session));
  OXV_TRY_VOID(write_record(task_file(session_id, task.id), task));
  return task;
}

oxv::Result<TaskRecord> office_task_update(std::string_view session_id, std::string_view task_id,
                                           std::string_view status, std::optional<std::string> output,
                                           std::optional<oxv::Json> meta) {
  auto stripe = session_lock(session_id);
  auto read = read_record<TaskRecord>(task_file(session_id, task_id));
  if (!read) return oxv::fail(fmt::format("task {} not readable: {}", task_id, read.error()));
  TaskRecord task = std::move(*read);
  // Both records are read before either is written, so an unreadable task or session leaves both
  // files as they were.
  OXV_TRY(SessionInfo session, office_session_get(session_id));
  task.status = normalize_task_status(status);
  // An absent output keeps the stored text, while an empty one clears it. A given meta replaces
  // the stored one whole; nothing is merged.
  if (output) task.output = task_cut(*output, kTaskTextMaxChars);
  if (meta) task.meta = std::move(meta);
  session.time.updated = now_ms();
  OXV_TRY_VOID(write_session_record(session_id, session));
  // Named by the argument, not by the id inside the record, so the task goes back to the file it
  // was read from.
  OXV_TRY_VOID(write_record(task_file(session_id, task_id), task));
  return task;
}

// Records a failure in an existing task, or in a new one when no id is given. An existing task
// keeps its kind, title and input; those in the argument serve only a new one.
oxv::Result<TaskRecord> office_task_record_terminal_failure(std::string_view session_id,
                                                            std::optional<std::string> task_id,
                                                            const TaskRecordInput& input) {
  auto stripe = session_lock(session_id);
  const uint64_t now = now_ms();
  TaskRecord task;
  if (task_id) {
    auto read = read_record<TaskRecord>(task_file(session_id, *task_id));
    if (!read) return oxv::fail(fmt::format("task {} not readable for recovery: {}", *task_id, read.error()));
    task = std::move(*read);
  } else {
    TaskRecordInput fresh = input;
    // Output and meta are set from the argument after the branches, the same way for both cases.
    fresh.output.reset();
    fresh.meta.reset();
    task = build_task_record(session_id, fresh, now);
  }
  task.status = "error";
  // Unlike in office_task_update, an absent output clears the stored one; an absent meta still
  // keeps it.
  task.output = task_cut(input.output.value_or(""), kTaskTextMaxChars);
  if (input.meta) task.meta = input.meta;
  const std::string file_id = task_id ? *task_id : task.id;
  OXV_TRY_VOID(write_record(task_file(session_id, file_id), task));
  // The failure is recorded; a session that cannot be touched any more does not undo that.
  if (auto session = office_session_get(session_id)) {
    session->time.updated = now;
    (void)write_session_record(session_id, *session);
  }
  return task;
}

oxv::Result<size_t> office_tasks_interrupt_running() {
  // Every task folder is looked through, newest session id first as `office_sessions` lists them; a
  // folder counts only for a session whose record reads (and names it), and that record is read only
  // where a task is still "running": most folders hold none, and the sweep runs before the first request.
  std::vector<std::string> folders;
  {
    std::error_code ec;
    // With the error code given, a missing task folder does not throw: the loop is skipped and the
    // sweep returns 0.
    std::filesystem::directory_iterator it(office_root() / "task", ec);
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
      std::string name = it->path().filename().string();
      // task_dir would turn an unsafe name into the fixed invalid part, and so point to another
      // folder than the one found here.
      if (is_safe_id(name)) folders.push_back(std::move(name));
    }
  }
  std::sort(folders.begin(), folders.end(), std::greater<>());
  // Whether some readable session record carries this id: its own file first, the others only when that
  // file does not say so.
  auto owned = [](const std::string& session_id) {
    if (auto session = read_session_record(session_id)) {
      if (session->id == session_id) return true;
    }
    auto files = list_json_files(session_info_dir());
    if (!files) return false;
    for (const auto& file : *files) {
      if (auto session = read_record<SessionInfo>(file); session && session->id == session_id) return true;
    }
    return false;
  };
  size_t count = 0;
  for (const auto& session_id : folders) {
    // Only the records still "running" are decoded; the newest first, as `office_tasks` lists them.
    auto files = list_json_files(task_dir(session_id));
    if (!files) {
      // An unlistable folder stops the sweep only when a session owns it. Tasks already
      // interrupted in earlier folders stay so, though their count is not returned.
      if (owned(session_id)) return oxv::fail(files.error());
      continue;
    }
    std::vector<TaskRecord> running;
    for (const auto& file : *files) {
      auto bytes = read_record_bytes(file);
      if (!bytes || !task_may_be_running(*bytes)) continue;
      auto task = oxv::decode_text<TaskRecord>(*bytes);
      if (task && task->status == "running") running.push_back(std::move(*task));
    }
    // The cheap test comes first, because owned may have to read every session record.
    if (running.empty() || !owned(session_id)) continue;
    std::stable_sort(running.begin(), running.end(), task_newest_first);
    for (const auto& task : running) {
      std::optional<oxv::Json> meta = task.meta;
      // The copy keeps the other keys, as the update replaces meta whole. A meta that is not an
      // object is passed on unchanged, and an absent one stays absent.
      if (meta && meta->is_object()) (*meta)["interrupted_by"] = "restart";
      // A failed update is not counted and does not stop the sweep: with three tasks running and
      // one failing, the result is 2.
      if (office_task_update(session_id, task.id, "interrupted", std::string(kInterruptedTaskOutput), meta)) ++count;
    }
  }
  return count;
}

}  // namespace office_store
