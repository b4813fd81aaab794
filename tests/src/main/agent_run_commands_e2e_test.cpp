// The run-registry commands over the headless line protocol: against the product program (where no run
// can be registered yet without the commands that start runs) and against a test program that serves the
// same command bodies and registers runs itself.
#include <gtest/gtest.h>

#include "support/headless.h"

namespace {

using oxv::Json;
using oxv::testing::HeadlessApp;
using oxv::testing::HeadlessAppOptions;

// The argument list is emptied explicitly so that the fixture starts without arguments, whatever
// the options hold by default.
HeadlessAppOptions arc_fixture() {
  HeadlessAppOptions options;
  options.program = OXV_BINARY_DIR "/tests/agent_run_fixture";
  options.args = {};
  return options;
}

TEST(AgentRunCommandsEndToEnd, ProductAnswersForUnknownRuns) {
  HeadlessApp app;
  EXPECT_EQ(app.ok("agent_runs_active"), Json::array());
  // Looking up or cancelling an unknown run gives null and not an error, so callers must be ready
  // for null. Listing the children of an unknown parent, further down, is the exception and fails.
  EXPECT_EQ(app.ok("agent_run_status", {{"runId", "run_1_0"}}), nullptr);
  EXPECT_EQ(app.ok("agent_run_result", {{"runId", "run_1_0"}}), nullptr);
  EXPECT_EQ(app.ok("agent_cancel", {{"runId", "run_1_0"}}), nullptr);
  EXPECT_EQ(app.ok("agent_subrun_status", {{"parentRunId", "a"}, {"childRunId", "b"}}), nullptr);
  EXPECT_EQ(app.ok("agent_subrun_result", {{"parentRunId", "a"}, {"childRunId", "b"}}), nullptr);
  EXPECT_EQ(app.ok("agent_subrun_cancel", {{"parentRunId", "a"}, {"childRunId", "b"}}), false);
  EXPECT_EQ(app.err("agent_subrun_list", {{"parentRunId", "a"}}), "agent_parent_run_not_found");
  // The order of the checks shows here. Blank ids count as not given. Blank content is refused
  // before the session is looked up, since "ses" has no run and would otherwise give the last
  // error. An unknown run id and a session without a run get different errors.
  struct Case {
    Json args;
    std::string error;
  } steer_cases[] = {
      {Json::object(), "invalid args `content` for command `agent_steer`: command agent_steer missing required key content"},
      {{{"content", "x"}, {"runId", "  "}, {"sessionId", ""}}, "run_id_or_session_id_required"},
      {{{"content", "x"}, {"runId", " run_9_9 "}}, "agent_run_not_found"},
      {{{"content", " "}, {"sessionId", "ses"}}, "steer_content_empty"},
      {{{"content", "x"}, {"sessionId", "ses"}}, "agent_run_not_running"},
  };
  for (const auto& c : steer_cases) EXPECT_EQ(app.err("agent_steer", c.args), c.error) << c.args.dump();
  EXPECT_EQ(app.quit().code, 0);
}

TEST(AgentRunCommandsEndToEnd, SteersCancelsAndReadsRegisteredRuns) {
  HeadlessApp app(arc_fixture());
  const Json session = app.ok("office_session_create", {{"mode", "agent"}});
  const std::string sid = session["id"];
  // Builds the tree used throughout: root has the child kid, kid has the child grand, and
  // other_root stands apart.
  const std::string root = app.ok("fixture_begin_root", {{"sessionId", sid}, {"tokenBudget", 1000}});
  const std::string kid = app.ok("fixture_begin_child", {{"parentRunId", root}, {"agentId", "agent.kid"},
                                                         {"sessionId", sid}, {"tokenBudget", 400}});
  const std::string grand = app.ok("fixture_begin_child", {{"parentRunId", kid}, {"agentId", "agent.grand"}});
  const std::string other_root = app.ok("fixture_begin_root", {{"agentId", "agent.other"}});
  // A session takes one active root at a time. The child above was accepted in the same session,
  // so the limit does not count children.
  EXPECT_EQ(app.err("fixture_begin_root", {{"sessionId", sid}}), "agent_run_already_active");

  // Steering by session reaches the root and takes the item out of the session's queue.
  const Json queued = app.ok("office_queue_enqueue", {{"sessionId", sid}, {"text", "later"}});
  const std::string item = queued["items"][0]["id"];
  // Takes the event caused by the enqueue, so that the wait after the steer sees the emptied queue
  // and not this one.
  EXPECT_EQ(app.wait_event_payload("office://queue_updated")["items"].size(), 1u);
  // The session id and the content are both padded; the run is still found and the stored text is
  // trimmed.
  const Json steered = app.ok("agent_steer", {{"sessionId", " " + sid + " "}, {"content", "  also this  "},
                                              {"removeQueueItemId", item}});
  EXPECT_EQ(steered["run_id"], root);
  EXPECT_EQ(steered["steer"]["content"], "also this");
  EXPECT_TRUE(steered["steer"]["id"].get<std::string>().starts_with("steer_"));
  EXPECT_EQ(app.wait_event_payload("office://queue_updated")["items"], Json::array());
  EXPECT_EQ(app.ok("agent_steer", {{"runId", kid}, {"content", "kid only"}})["run_id"], kid);
  // One item only: the steer sent to the child went to the child and not to its root.
  const Json drained = app.ok("fixture_drain", {{"runId", root}});
  ASSERT_EQ(drained.size(), 1u);
  EXPECT_EQ(drained[0], steered["steer"]);

  const Json active = app.ok("agent_runs_active");
  // Root, kid, grand and other_root, with the root that was begun first at the head.
  ASSERT_EQ(active.size(), 4u);
  EXPECT_EQ(active[0]["run_id"], root);
  EXPECT_EQ(active[0]["session_id"], sid);
  EXPECT_EQ(active[0]["status"], "running");

  const Json children = app.ok("agent_subrun_list", {{"parentRunId", root}});
  // The list holds direct children only, so grand, two levels down, is not in it.
  ASSERT_EQ(children.size(), 1u);
  EXPECT_EQ(children[0]["lineage"], (Json{{"root_run_id", root}, {"parent_run_id", root}, {"depth", 1}}));
  EXPECT_EQ(app.ok("agent_subrun_list", {{"parentRunId", grand}}), Json::array());
  // The parent must be the direct one: root is an ancestor of grand but gets null. A cancel under
  // the wrong parent reports false, and the empty list after it shows that nothing was stopped.
  EXPECT_EQ(app.ok("agent_subrun_status", {{"parentRunId", root}, {"childRunId", grand}}), nullptr);
  EXPECT_EQ(app.ok("agent_subrun_cancel", {{"parentRunId", other_root}, {"childRunId", kid}}), false);
  EXPECT_EQ(app.ok("fixture_process_cancels"), Json::array());

  // Cancelling the root marks its running descendants and stops the subtree's process tasks.
  EXPECT_EQ(app.ok("agent_cancel", {{"runId", root}}), nullptr);
  EXPECT_EQ(app.ok("agent_subrun_status", {{"parentRunId", root}, {"childRunId", kid}})["cancellation_reason"],
            "parent_cancelled");
  const Json root_status = app.ok("agent_run_status", {{"runId", root}});
  // Cancelling is a request. The run stays "running" until it finishes, but it already refuses
  // further steering and has no result yet.
  EXPECT_EQ(root_status["cancel_requested"], true);
  EXPECT_EQ(root_status["status"], "running");
  // This list keeps growing over the test, so later checks must include these three entries.
  EXPECT_EQ(app.ok("fixture_process_cancels"), (Json{root, kid, grand}));
  EXPECT_EQ(app.err("agent_steer", {{"runId", root}, {"content", "x"}}), "agent_run_not_running");
  EXPECT_EQ(app.ok("agent_run_result", {{"runId", root}}), nullptr);

  // Results once the runs have finished.
  app.ok("fixture_finish", {{"runId", grand}, {"reply", "g"}, {"tokens", 30}});
  // Grand finished first with 30 tokens and kid adds 50 of its own, so the usage read for kid
  // below is 80: it includes the descendants.
  app.ok("fixture_finish", {{"runId", kid}, {"reply", "kid reply"}, {"stoppedReason", "cancelled"}, {"tokens", 50}});
  const Json typed = app.ok("agent_subrun_result", {{"parentRunId", root}, {"childRunId", kid}});
  EXPECT_EQ(typed["disposition"], "cancelled");
  EXPECT_EQ(typed["reply"], "kid reply");
  EXPECT_EQ(typed["usage"]["tokens"], 80);
  // Cancelling a child that has already finished still reports true and stops the processes of its
  // subtree again, which appends kid and grand to the list but not root.
  EXPECT_EQ(app.ok("agent_subrun_cancel", {{"parentRunId", root}, {"childRunId", kid}}), true);
  EXPECT_EQ(app.ok("fixture_process_cancels"), (Json{root, kid, grand, kid, grand}));
  const Json outcome = app.ok("agent_run_result", {{"runId", kid}});
  EXPECT_EQ(outcome["reply"], "kid reply");
  EXPECT_EQ(outcome["stopped_reason"], "cancelled");
  EXPECT_EQ(outcome["completion_state"], "complete");
  EXPECT_EQ(outcome["steps_used"], 3);

  // The root is finished without a reply and ends as failed. Reading its result then fails the
  // command with the run's error, while its status still answers and carries the same text in a
  // field.
  app.ok("fixture_finish", {{"runId", root}});
  EXPECT_EQ(app.err("agent_run_result", {{"runId", root}}), "agent run failed");
  EXPECT_EQ(app.ok("agent_run_status", {{"runId", root}})["error"], "agent run failed");
  // Finished runs leave the active list, so only other_root remains. The finished root can still
  // be looked up by its id.
  EXPECT_EQ(app.ok("agent_runs_active").size(), 1u);
  EXPECT_EQ(app.ok("agent_run_status", {{"runId", root}})["status"], "failed");
  EXPECT_EQ(app.quit().code, 0);
}

}  // namespace
