// Task records on a real disk: normalisation, update, terminal failure and the start-up sweep.
#include "office_store/task.h"

#include <gtest/gtest.h>

#include <fstream>

#include "office_store/session.h"
#include "office_store/store.h"
#include "support/temp_home.h"

namespace {

using office_store::TaskRecordInput;

// Writes a bare session record straight to disk, which is enough for the task functions to find
// the session. It uses EXPECT_TRUE because the ASSERT macros return void and do not compile in a
// function that returns a value.
std::string tkt_session() {
  office_store::SessionInfo s;
  s.id = office_store::new_id("ses");
  EXPECT_TRUE(office_store::write_record(office_store::session_info_path(s.id), s));
  return s.id;
}

TEST(OfficeTasks, AppendNormalisesItsInput) {
  oxv::testing::TempHome home;
  const std::string sid = tkt_session();
  // Kind and status are trimmed first. A blank kind becomes "office_chat", and a status outside
  // the known set becomes "error". The comparison is case-sensitive, so "Success" is as unknown as
  // "done", while " running " is accepted after trimming.
  struct Case {
    TaskRecordInput in;
    std::string kind, status;
  } cases[] = {
      {{.kind = "  ", .status = "done"}, "office_chat", "error"},
      {{.kind = " agent_run ", .status = " running "}, "agent_run", "running"},
      {{.status = "Success"}, "office_chat", "error"},
      {{.status = "incomplete"}, "office_chat", "incomplete"},
  };
  for (const auto& c : cases) {
    auto task = office_store::office_task_append(sid, c.in);
    ASSERT_TRUE(task) << task.error();
    EXPECT_EQ(task->kind, c.kind);
    EXPECT_EQ(task->status, c.status);
  }
  // Trimming comes before cutting. The input is 2 + 2500 + 2 characters, trimmed to 2500 and then
  // cut to 2000. Cutting first would keep two spaces and leave just 1998 letters after the trim.
  TaskRecordInput long_texts;
  long_texts.title = std::string(200, 't');
  long_texts.input = "  " + std::string(2500, 'i') + "  ";
  long_texts.meta = oxv::Json{{"steps", 2}};
  auto task = office_store::office_task_append(sid, long_texts).value();
  EXPECT_EQ(task.title.size(), 120u);
  EXPECT_EQ(task.input, std::string(2000, 'i'));
  EXPECT_TRUE(task.id.starts_with("task_"));
  // Appending also touches the session, which takes over the very timestamp of the task, so the
  // two values are equal and not merely close.
  EXPECT_EQ(office_store::office_session_get(sid)->time.updated, task.time);
  const oxv::Json stored = task.to_json_value();
  EXPECT_EQ(stored["meta"]["steps"], 2);
  // A task without meta leaves the key out of its JSON altogether; it is not written as null.
  EXPECT_FALSE(office_store::office_task_append(sid, {}).value().to_json_value().contains("meta"));

  // The session is checked before anything is created, so a refused append leaves no task folder
  // behind.
  EXPECT_EQ(office_store::office_task_append("ses_missing", {}).error(), "not_found");
  EXPECT_FALSE(std::filesystem::exists(office_store::task_dir("ses_missing")));
}

TEST(OfficeTasks, UpdateAndTerminalFailure) {
  oxv::testing::TempHome home;
  const std::string sid = tkt_session();
  auto task = office_store::office_task_append(sid, {.title = "t", .status = "running", .meta = oxv::Json{{"a", 1}}})
                  .value();
  // An update rewrites the record in place. The arguments passed as nullopt leave the stored
  // values alone, which is why meta survives, and the time stays that of the append, so an update
  // does not move the task in listings sorted by time.
  auto updated = office_store::office_task_update(sid, task.id, "success", std::nullopt, std::nullopt).value();
  EXPECT_EQ(updated.status, "success");
  EXPECT_EQ(updated.time, task.time);
  EXPECT_EQ(updated.meta, task.meta);
  // The error names the task and ends with the reason from the read, here "not_found" for a record
  // that does not exist.
  EXPECT_EQ(office_store::office_task_update(sid, "task_gone", "x", std::nullopt, std::nullopt).error(),
            "task task_gone not readable: not_found");

  // A terminal failure is stored as "error" whatever status the caller passes in, here even
  // "success". The output is trimmed, and the title missing from the input does not wipe the
  // stored "t".
  auto failed = office_store::office_task_record_terminal_failure(sid, task.id, {.status = "success", .output = " boom "});
  ASSERT_TRUE(failed) << failed.error();
  EXPECT_EQ(failed->status, "error");
  EXPECT_EQ(failed->output, "boom");
  EXPECT_EQ(failed->title, "t");
  // Without a task id there is no record to change, so a new one is appended, again with the
  // status forced to "error" but with the caller's kind kept.
  auto fresh = office_store::office_task_record_terminal_failure(sid, std::nullopt,
                                                                 {.kind = "agent_run", .status = "success", .output = "x"});
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->status, "error");
  EXPECT_EQ(fresh->kind, "agent_run");
  // An id that is given but cannot be read is an error and does not fall back to appending. The
  // count below confirms it: the first task and the one appended for the missing id make two.
  EXPECT_EQ(office_store::office_task_record_terminal_failure(sid, "task_gone", {}).error(),
            "task task_gone not readable for recovery: not_found");
  EXPECT_EQ(office_store::office_tasks(sid)->size(), 2u);
}

TEST(OfficeTasks, SweepMarksRunningTasksInterruptedAcrossSessions) {
  oxv::testing::TempHome home;
  const std::string s1 = tkt_session();
  const std::string s2 = tkt_session();
  auto a = office_store::office_task_append(s1, {.status = "running", .meta = oxv::Json{{"steps_used", 3}}}).value();
  auto b = office_store::office_task_append(s2, {.status = "running"}).value();
  auto c = office_store::office_task_append(s2, {.status = "success"}).value();

  // Without a session id the listing merges the tasks of all sessions, so the order checked here
  // runs across both of them.
  auto all = office_store::office_tasks(std::nullopt).value();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].id, c.id);  // newest first
  EXPECT_EQ(all[2].id, a.id);

  // The result is the number of records changed: a and b were running, and c was not.
  EXPECT_EQ(office_store::office_tasks_interrupt_running().value(), 2u);
  auto after = office_store::office_tasks(std::nullopt).value();
  for (const auto& t : after) {
    if (t.id == c.id) {
      // Comparing the whole record shows that a finished task is not rewritten in any field.
      EXPECT_EQ(t, c);
      continue;
    }
    EXPECT_EQ(t.status, "interrupted");
    EXPECT_EQ(t.output, "应用退出或崩溃，本次运行未完成");
  }
  // The sweep adds its mark to an existing meta object and keeps the other keys. A task without
  // meta, such as b in the middle, does not get one just for the mark. The positions still hold
  // because the sweep does not reorder the listing.
  EXPECT_EQ(after[2].meta, (oxv::Json{{"steps_used", 3}, {"interrupted_by", "restart"}}));
  EXPECT_FALSE(after[1].meta);
  // A swept task no longer says "running", so a second sweep finds nothing to do and can be
  // repeated without effect.
  EXPECT_EQ(office_store::office_tasks_interrupt_running().value(), 0u);
}

// A task folder whose session record is gone or does not read is left as it is.
TEST(OfficeTasks, SweepLeavesTasksOfSessionsWithoutARecord) {
  oxv::testing::TempHome home;
  const std::string kept = tkt_session(), gone = tkt_session(), broken = tkt_session();
  ASSERT_TRUE(office_store::office_task_append(kept, {.status = "running"}));
  // Keeps the records as they were when appended, to compare them whole after the sweep. The tasks
  // must be added while the session records are still intact, because an append to a session
  // without a record is refused.
  std::vector<office_store::TaskRecord> left;
  for (const auto& sid : {gone, broken}) left.push_back(office_store::office_task_append(sid, {.status = "running"}).value());
  std::filesystem::remove(office_store::session_info_path(gone));
  std::ofstream(office_store::session_info_path(broken), std::ios::trunc) << "{";

  // One task is counted, that of the intact session. The other two are still marked running on
  // disk, and listing them by session id works without a session record.
  EXPECT_EQ(office_store::office_tasks_interrupt_running().value(), 1u);
  EXPECT_EQ(office_store::office_tasks(kept)->at(0).status, "interrupted");
  EXPECT_EQ(office_store::office_tasks(gone)->at(0), left[0]);
  EXPECT_EQ(office_store::office_tasks(broken)->at(0), left[1]);
}

// Records written by hand: the sweep decodes only those whose text can say "running", and an escape
// can spell it too.
TEST(OfficeTasks, SweepFindsRunningStatusHoweverItIsWritten) {
  oxv::testing::TempHome home;
  const std::string sid = tkt_session();
  struct Case {
    std::string id, text;
    bool interrupted;
  } cases[] = {
      {"task_a", R"({"id":"task_a","status":"running"})", true},
      {"task_b", R"({"id":"task_b","status":"\u0072unning"})", true},
      {"task_c", R"({"id":"task_c","status":"success","output":"running late"})", false},
      {"task_d", R"({"id":"task_d","status":"success"})", false},
      {"task_e", R"({"id":"task_e","status":"running")", false},
  };
  for (const auto& c : cases) {
    // Nothing has been appended to this session, so its task folder has to be made by hand.
    // Repeating the call for each case does no harm.
    std::filesystem::create_directories(office_store::task_dir(sid));
    std::ofstream(office_store::task_dir(sid) / (c.id + ".json")) << c.text;
  }
  EXPECT_EQ(office_store::office_tasks_interrupt_running().value(), 2u);
  for (const auto& c : cases) {
    auto task = office_store::read_record<office_store::TaskRecord>(office_store::task_dir(sid) / (c.id + ".json"));
    // An interrupted record must be readable again after the sweep. Of the others, task_e still
    // does not decode and has no status to check, hence the condition on the second branch.
    if (c.interrupted) {
      ASSERT_TRUE(task) << c.id;
      EXPECT_EQ(task->status, "interrupted") << c.id;
    } else if (task) {
      EXPECT_NE(task->status, "interrupted") << c.id;
    }
  }
}

}  // namespace
