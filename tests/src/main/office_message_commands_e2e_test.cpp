// The message, task and prompt-queue commands through `oxvantis --headless`, events included, and the
// start-up sweep of tasks that a previous process left running.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/headless.h"
#include "support/temp_home.h"

namespace {

namespace fsys = std::filesystem;
using oxv::Json;
using oxv::testing::HeadlessApp;

// Sends commands to a headless app and compares the replies, the exact error texts and the emitted
// events with what a client would rely on. The tests begin with a new agent session, whose id the
// later commands carry. Order matters within a test: sequence numbers, the newest-first task list
// and the final event count all follow from the calls made before them. The last test runs two
// apps one after the other on the same home, so that the second finds the tasks the first one
// left.
std::string omc_session(HeadlessApp& app) {
  Json created = app.ok("office_session_create", {{"mode", "agent"}});
  return created.value("id", "");
}

TEST(OfficeMessageCommandsEndToEnd, MessagesAndTasks) {
  HeadlessApp app;
  const std::string sid = omc_session(app);
  EXPECT_EQ(app.ok("office_messages", {{"sessionId", sid}}), Json::array());

  // A null display counts as not given and is missing from the stored message. to_model and
  // to_view are left out and come back as true.
  Json appended = app.ok("office_message_append",
                         {{"sessionId", sid}, {"input", {{"display", nullptr}, {"msg", {{"role", "user"}, {"content", "hi"}}}}}});
  EXPECT_EQ(appended["seq"], 0);
  EXPECT_EQ(appended["to_model"], true);
  EXPECT_EQ(appended["to_view"], true);
  EXPECT_FALSE(appended.contains("display"));
  EXPECT_EQ(appended["msg"], (Json{{"role", "user"}, {"content", "hi"}}));

  // The input may also be an array of its fields in order. The leading false is to_model, and the
  // nested array stands for the message.
  Json positional = app.ok("office_message_append",
                           {{"sessionId", sid}, {"input", Json::array({false, true, nullptr, Json::array({"assistant", "ok"})})}});
  EXPECT_EQ(positional["seq"], 1);
  EXPECT_EQ(positional["to_model"], false);

  // Each row pairs a malformed input with the reason expected at the end of the error. They cover
  // a missing field, a short array, a missing nested field, a wrong type and a value that is no
  // structure at all.
  struct Bad {
    Json input;
    std::string reason;
  } bad[] = {
      {Json{{"to_model", true}}, "missing field `msg`"},
      {Json::array({false, true, nullptr}), "invalid length 3, expected struct StoredMessageInput with 4 elements"},
      {Json{{"msg", {{"content", "x"}}}}, "missing field `role`"},
      {Json{{"to_model", 1}, {"msg", {{"role", "user"}}}}, "invalid type: integer `1`, expected a boolean"},
      {Json("text"), "invalid type: string \"text\", expected struct StoredMessageInput"},
  };
  for (const auto& b : bad) {
    EXPECT_EQ(app.err("office_message_append", {{"sessionId", sid}, {"input", b.input}}),
              "invalid args `input` for command `office_message_append`: " + b.reason)
        << b.input.dump();
  }
  // Still the two messages from above: none of the five refused inputs was stored.
  EXPECT_EQ(app.ok("office_messages", {{"sessionId", sid}}).size(), 2u);
  // The input is valid, since a message needs a role but no content here, so the error can only be
  // about the session.
  EXPECT_EQ(app.err("office_message_append", {{"sessionId", "ses_missing"}, {"input", {{"msg", {{"role", "user"}}}}}}),
            "not_found");

  // An empty input is accepted. The status defaults to "error", so a task that doesn't state its
  // outcome isn't listed as a success.
  Json task = app.ok("office_task_append", {{"sessionId", sid}, {"input", Json::object()}});
  EXPECT_EQ(task["kind"], "office_chat");
  EXPECT_EQ(task["status"], "error");
  EXPECT_FALSE(task.contains("meta"));
  // The status is trimmed before it is stored, and the output is cut from 5000 characters to 2000.
  Json second = app.ok("office_task_append",
                       {{"sessionId", sid}, {"input", {{"status", " success "}, {"output", std::string(5000, 'o')}}}});
  EXPECT_EQ(second["status"], "success");
  EXPECT_EQ(second["output"].get<std::string>().size(), 2000u);
  EXPECT_EQ(app.err("office_task_append", {{"sessionId", sid}, {"input", Json::array({1})}}),
            "invalid args `input` for command `office_task_append`: invalid type: integer `1`, expected a string");
  // A null session id asks for the tasks of all sessions. There is only one session here, so the
  // filtered list below has to be identical.
  Json all = app.ok("office_tasks", {{"sessionId", nullptr}});
  ASSERT_EQ(all.size(), 2u);
  // The newest task comes first.
  EXPECT_EQ(all[0]["id"], second["id"]);
  EXPECT_EQ(app.ok("office_tasks", {{"sessionId", sid}}), all);
}

TEST(OfficeMessageCommandsEndToEnd, QueueCommandsEmitAfterEverySuccessfulChange) {
  HeadlessApp app;
  const std::string sid = omc_session(app);
  Json empty = app.ok("office_queue_get", {{"sessionId", sid}});
  // A queue that was never changed still has a full answer, with updated_at at 0.
  EXPECT_EQ(empty, (Json{{"session_id", sid}, {"paused", false}, {"items", Json::array()}, {"updated_at", 0}}));

  Json queued = app.ok("office_queue_enqueue", {{"sessionId", sid}, {"text", " first "}, {"clientId", "c1"}});
  EXPECT_EQ(queued["items"][0]["text"], "first");
  auto event = app.wait_event("office://queue_updated");
  ASSERT_TRUE(event);
  EXPECT_EQ((*event)["payload"], queued);

  // Repeating a client id adds no second item, yet the call succeeds and is announced like any
  // other.
  Json again = app.ok("office_queue_enqueue", {{"sessionId", sid}, {"text", "other"}, {"clientId", "c1"}});
  EXPECT_EQ(again["items"].size(), 1u);
  EXPECT_EQ(app.wait_event_payload("office://queue_updated"), again);

  EXPECT_EQ(app.err("office_queue_enqueue", {{"sessionId", sid}, {"text", "  "}}), "queue_text_empty");
  EXPECT_EQ(app.err("office_queue_set_paused", {{"sessionId", sid}}),
            "invalid args `paused` for command `office_queue_set_paused`: command office_queue_set_paused missing "
            "required key paused");
  // No reason is passed, so the default text is filled in.
  Json paused = app.ok("office_queue_set_paused", {{"sessionId", sid}, {"paused", true}});
  EXPECT_EQ(paused["pause_reason"], "队列已暂停");
  EXPECT_EQ(app.wait_event_payload("office://queue_updated"), paused);

  // Popping from a paused queue isn't an error: the reply has the queue but no "popped" key, the
  // item stays, and an event is still sent.
  Json blocked = app.ok("office_queue_pop_next", {{"sessionId", sid}});
  EXPECT_EQ(blocked, (Json{{"queue", paused}}));
  EXPECT_EQ(app.wait_event_payload("office://queue_updated"), paused);

  app.ok("office_queue_set_paused", {{"sessionId", sid}, {"paused", false}});
  Json popped = app.ok("office_queue_pop_next", {{"sessionId", sid}});
  // The client id given at enqueue became the item's id.
  EXPECT_EQ(popped["popped"]["id"], "c1");
  Json cleared = app.ok("office_queue_clear", {{"sessionId", sid}});
  EXPECT_FALSE(cleared.contains("pause_reason"));
  // Removing an unknown item succeeds and leaves the queue as it was.
  EXPECT_EQ(app.ok("office_queue_remove", {{"sessionId", sid}, {"itemId", "nope"}})["items"], Json::array());
  EXPECT_EQ(app.err("office_queue_clear", {{"sessionId", "../x"}}), "invalid session_id");

  // Every successful change was announced once, nothing else; the failures and the get were not.
  (void)app.ok("office_queue_get", {{"sessionId", sid}});
  // The eight are two enqueues, pause, blocked pop, resume, pop, clear and the remove that matched
  // nothing.
  EXPECT_EQ(app.events("office://queue_updated").size(), 8u);
  for (const auto& e : app.events("office://queue_updated")) EXPECT_EQ(e["target"], "all") << e.dump();  // an event of the main window reaches every window
}

TEST(OfficeMessageCommandsEndToEnd, StartUpMarksRunningTasksInterrupted) {
  oxv::testing::TempHome home;
  std::string sid;
  {
    // The inner block ends the first app before the second one starts on the same home.
    oxv::testing::HeadlessAppOptions options;
    options.home = &home;
    HeadlessApp app(options);
    sid = omc_session(app);
    // Two tasks are left running, one with meta and one without, and a finished one has to stay
    // untouched.
    app.ok("office_task_append", {{"sessionId", sid}, {"input", {{"status", "running"}, {"meta", {{"steps_used", 2}}}}}});
    app.ok("office_task_append", {{"sessionId", sid}, {"input", {{"status", "running"}}}});
    app.ok("office_task_append", {{"sessionId", sid}, {"input", {{"status", "success"}}}});
    // Even an orderly exit leaves these tasks marked as running; it is the next start that changes
    // them.
    EXPECT_EQ(app.quit().code, 0);
  }
  oxv::testing::HeadlessAppOptions options;
  options.home = &home;
  HeadlessApp app(options);
  Json tasks = app.ok("office_tasks", {{"sessionId", sid}});
  ASSERT_EQ(tasks.size(), 3u);
  size_t interrupted = 0;
  for (const auto& t : tasks) {
    if (t["status"] != "interrupted") continue;
    ++interrupted;
    EXPECT_EQ(t["output"], "应用退出或崩溃，本次运行未完成");
    // Existing meta is kept and gains interrupted_by. The check is conditional because the other
    // running task was stored without meta.
    if (t.contains("meta")) {
      EXPECT_EQ(t["meta"], (Json{{"steps_used", 2}, {"interrupted_by", "restart"}}));
    }
  }
  EXPECT_EQ(interrupted, 2u);
  std::ifstream in(home.state_dir() / "oxvantis" / "logs" / "startup-crash.log");
  std::stringstream log;
  log << in.rdbuf();
  EXPECT_NE(log.str().find("reconciled 2 interrupted agent task(s)"), std::string::npos) << log.str();
  // The first start had nothing to reconcile and must not have logged a line saying so.
  EXPECT_EQ(log.str().find("reconciled 0"), std::string::npos);
}

}  // namespace
