// The design checkpoint broker: the checks of resolve, the stamped events, every ending and its effect on
// the run's cancel token.
#include "agent/brokers/checkpoint.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "support/recording_app.h"

namespace {

using agent_records::CancelToken;
using agent::checkpoint::DesignCheckpointBroker;
using agent::checkpoint::DesignCheckpointOutcome;
using run_records::RunIdentity;
using oxv::Json;
using oxv::testing::RecordingApp;

// Plays both sides of a design checkpoint: one thread is parked in ask while the test thread ends
// the wait by a decision, the run's cancel token or a short time limit. The recording app is the
// meeting point, because its card event carries the request id that resolve needs, so a test waits
// for the card before it answers. The future then hands over the outcome, and the recorded events
// are compared last. Asks that must not show a card run directly on the test thread.
RunIdentity checkpoint_identity(std::optional<std::string> session_id = "ses_1") {
  RunIdentity identity;
  identity.run_id = "run_1";
  identity.session_id = std::move(session_id);
  identity.project_id = "prj_1";
  return identity;
}

std::future<DesignCheckpointOutcome> checkpoint_park(DesignCheckpointBroker& broker, RecordingApp& app,
                                                     RunIdentity identity, CancelToken cancel) {
  // The async policy is needed: a deferred task would not start before get, so no card would
  // appear. Broker and app are borrowed by reference and must outlive the future; the token is
  // copied, and the tests rely on copies sharing one cancelled state.
  return std::async(std::launch::async, [&broker, &app, identity, cancel] {
    return broker.ask(&app, identity, Json{{"palette", "blue"}}, cancel);
  });
}

std::string checkpoint_card_id(RecordingApp& app) {
  auto cards = app.wait_events("agent://ppt_checkpoint");
  // An empty list has no back(), so a missing card becomes a text that fails the id comparisons
  // instead.
  return cards.empty() ? "(no card)" : cards.back().payload["request_id"].get<std::string>();
}

TEST(DesignCheckpointBroker, ResolveChecksBeforeDelivering) {
  RecordingApp app;
  DesignCheckpointBroker broker;
  CancelToken cancel;
  // The parked run has no session, so a resolver naming ses_1 is a mismatch further down, while
  // one with just the run id gets through, although the run also has a project.
  auto outcome = checkpoint_park(broker, app, checkpoint_identity(std::nullopt), cancel);
  const std::string id = checkpoint_card_id(app);
  EXPECT_EQ(id, "ppt_checkpoint_run_1_0");

  RunIdentity resolver;
  resolver.run_id = "run_1";
  RunIdentity with_session = resolver;
  with_session.session_id = "ses_1";
  RunIdentity other_run = resolver;
  other_run.run_id = "run_2";
  // Exactly the largest edits: a JSON string whose compact text, quotes included, has 524,288 bytes.
  const Json largest(std::string(agent::checkpoint::kMaxEditsBytes - 2, 'a'));
  // 524,287 letters plus two quotes make 524,289 bytes, one more than allowed.
  const Json too_large(std::string(agent::checkpoint::kMaxEditsBytes - 1, 'a'));
  // The rows share one parked request and run in order. Refused rows must leave it waiting, the
  // padded upper-case CONTINUE delivers, and the same id then answers false. A bad decision with
  // an unknown id gives the decision error, which shows that the decision is checked before the
  // lookup.
  struct Case {
    std::string request_id;
    RunIdentity resolver;
    std::string decision;
    std::optional<Json> edits;
    std::string expected;  // "true", "false" or the error
  } cases[] = {
      {"unknown", resolver, "maybe", std::nullopt, "invalid_checkpoint_decision: 可用的决定为 continue 或 cancel"},
      {id, resolver, "", std::nullopt, "invalid_checkpoint_decision: 可用的决定为 continue 或 cancel"},
      {id, resolver, " Approve", std::nullopt, "invalid_checkpoint_decision: 可用的决定为 continue 或 cancel"},
      {id, resolver, "revise", Json{{"outline", Json::array()}}, "invalid_checkpoint_decision: 可用的决定为 continue 或 cancel"},
      {id, resolver, "continue", too_large, "checkpoint_edits_too_large"},
      {"unknown", resolver, "cancel", std::nullopt, "false"},
      {id, with_session, "continue", std::nullopt, "checkpoint_identity_mismatch"},
      {id, other_run, "continue", std::nullopt, "checkpoint_identity_mismatch"},
      {id, resolver, "  CONTINUE\t", largest, "true"},
      {id, resolver, "continue", std::nullopt, "false"},
  };
  for (const auto& c : cases) {
    auto result = broker.resolve(c.request_id, c.resolver, c.decision, c.edits);
    EXPECT_EQ(result ? (*result ? "true" : "false") : result.error(), c.expected) << c.decision;
  }
  auto settled = outcome.get();
  EXPECT_EQ(settled.status, DesignCheckpointOutcome::Status::continued);
  EXPECT_EQ(settled.edits, largest);
  EXPECT_FALSE(cancel.is_cancelled());
}

TEST(DesignCheckpointBroker, EventsAndEndings) {
  using Status = DesignCheckpointOutcome::Status;
  struct Case {
    // Texts in parentheses are not decisions: they tell the loop to cancel the token or to let the
    // time run out.
    std::string decision;
    std::optional<Json> edits;
    Status status;
    std::string reason;
    // The text stops before its closing brace so that the stamp can be appended. Edits are only
    // summarised there: the outline [1,2,3] counts as 3 items and a present design_plan as true.
    std::string settled;  // compact payload of the settled event before the stamp
    bool run_cancelled;
  } cases[] = {
      {"continue", Json{{"outline", {1, 2, 3}}, {"design_plan", Json::object()}}, Status::continued, "",
       R"({"request_id":"ppt_checkpoint_run_1_0","status":"continued","edits":{"outline_items":3,"design_plan":true})",
       false},
      {"continue", std::nullopt, Status::continued, "",
       R"({"request_id":"ppt_checkpoint_run_1_0","status":"continued","edits":{"outline_items":0,"design_plan":false})",
       false},
      {"Cancel", std::nullopt, Status::cancelled, "user_cancelled_at_checkpoint",
       R"({"request_id":"ppt_checkpoint_run_1_0","status":"cancelled")", true},
      {"(run cancelled)", std::nullopt, Status::cancelled, "user_cancelled",
       R"({"request_id":"ppt_checkpoint_run_1_0","status":"cancelled")", true},
      {"(time-out)", std::nullopt, Status::timed_out, "",
       R"({"request_id":"ppt_checkpoint_run_1_0","status":"timed_out")", true},
  };
  for (const auto& c : cases) {
    RecordingApp app;
    // Just the time-out row gets a short limit; the others keep the normal one so that they do not
    // expire before the test acts.
    DesignCheckpointBroker broker(c.decision == "(time-out)" ? std::chrono::milliseconds(200)
                                                             : agent::checkpoint::kCheckpointWaitLimit);
    CancelToken cancel;
    auto outcome = checkpoint_park(broker, app, checkpoint_identity(), cancel);
    const std::string id = checkpoint_card_id(app);
    if (c.decision == "(run cancelled)") {
      cancel.cancel();
    } else if (c.decision != "(time-out)") {
      EXPECT_EQ(broker.resolve(id, checkpoint_identity(), c.decision, c.edits), true);
    }
    auto settled = outcome.get();
    EXPECT_EQ(settled.status, c.status) << c.decision;
    EXPECT_EQ(settled.reason, c.reason) << c.decision;
    EXPECT_EQ(settled.request_id, id);
    EXPECT_EQ(settled.edits, c.status == Status::continued && c.edits ? *c.edits : Json()) << c.decision;
    EXPECT_EQ(cancel.is_cancelled(), c.run_cancelled) << c.decision;
    EXPECT_EQ(broker.resolve(id, checkpoint_identity(), "continue", std::nullopt), false) << "settled once";

    auto events = app.events();
    ASSERT_EQ(events.size(), 2u) << c.decision;
    EXPECT_EQ(oxv::json::compact(events[0].payload),
              R"({"request_id":"ppt_checkpoint_run_1_0","stage":"design_review","message":"Design Planner 已完成，请确认后再生成 PPT","draft":{"palette":"blue"},"run_id":"run_1","session_id":"ses_1","project_id":"prj_1"})");
    EXPECT_EQ(events[1].event, "agent://ppt_checkpoint_settled");
    EXPECT_EQ(events[1].target, "main");
    EXPECT_EQ(oxv::json::compact(events[1].payload),
              c.settled + R"(,"run_id":"run_1","session_id":"ses_1","project_id":"prj_1"})");
  }
}

TEST(DesignCheckpointBroker, CancelledRunAndNoWindow) {
  DesignCheckpointBroker broker;
  {
    RecordingApp app;
    CancelToken cancelled;
    // Cancelled before ask, so no card is sent, yet the outcome still has a request id.
    cancelled.cancel();
    auto outcome = broker.ask(&app, checkpoint_identity(), Json::object(), cancelled);
    EXPECT_EQ(outcome.status_name(), "cancelled");
    EXPECT_EQ(outcome.reason, "user_cancelled");
    EXPECT_EQ(outcome.request_id, "ppt_checkpoint_run_1_0");
    EXPECT_TRUE(app.events().empty());
  }
  for (bool null_app : {false, true}) {
    RecordingApp app;
    // A window under another label does not count, so this app has nowhere to show the card, like
    // the null app of the second round.
    app.windows.clear();
    app.windows["other"] = {};
    CancelToken cancel;
    auto outcome = broker.ask(null_app ? nullptr : &app, checkpoint_identity(), Json::object(), cancel);
    EXPECT_EQ(outcome.status_name(), "unavailable");
    EXPECT_TRUE(cancel.is_cancelled()) << "a checkpoint nobody can see ends the run";
    EXPECT_TRUE(app.events().empty());
    EXPECT_EQ(broker.resolve(outcome.request_id, checkpoint_identity(), "continue", std::nullopt), false);
  }
}

}  // namespace
