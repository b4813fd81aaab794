// "agent_approve", "agent_answer_question" and "agent_ppt_checkpoint_resolve" through the headless line
// protocol: a run's thread is parked in each broker of the running application, the command answers it,
// and the run goes on with the outcome while the card and settled events reach standard output.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/headless.h"

namespace {

using oxv::Json;
using oxv::testing::HeadlessApp;

// The path is joined from adjacent string literals, so OXV_BINARY_DIR must be defined as a literal
// and not as a variable.
oxv::testing::HeadlessAppOptions broker_app_options() {
  oxv::testing::HeadlessAppOptions options;
  options.program = OXV_BINARY_DIR "/tests/broker_park_app";
  return options;
}

// Ties a card to the run that waits on it: the id is checked again when the run continues, and the
// card supplies the request id for the answer.
struct BrokerParked {
  std::string run_id;
  Json card;
};

// Registers a run of the session and parks its thread in the broker; the run id and the card's payload.
BrokerParked broker_park(HeadlessApp& app, const std::string& broker, const std::string& session_id, Json args,
                         const std::string& card_event) {
  Json run_id = app.ok("fixture_park", {{"broker", broker}, {"sessionId", session_id}, {"args", args}});
  // A gtest ASSERT can only be used in a function returning void, so a bad reply is recorded here
  // and the run id falls back to empty below instead of throwing on the conversion.
  EXPECT_TRUE(run_id.is_string()) << run_id;
  return {run_id.is_string() ? run_id.get<std::string>() : "", app.wait_event_payload(card_event)};
}

// Run ids differ from run to run, so the id is checked once here and then removed. Callers can
// compare what is left as a whole object.
Json broker_continued(HeadlessApp& app, const BrokerParked& parked) {
  Json got = app.wait_event_payload("fixture://run_continued");
  EXPECT_EQ(got["run_id"], parked.run_id);
  got.erase("run_id");
  return got;
}

TEST(AgentBrokerCommandsEndToEnd, ApprovalCardsAreAnsweredAndCancelled) {
  HeadlessApp app(broker_app_options());
  auto parked = broker_park(app, "approval", "ses_1", {{"kind", "bash"}, {"detail", "ls -la"}}, "agent://approval");
  // The request id is derived from the run id: a run named run_1 gets ask_run_1_0 for its first
  // card.
  const std::string id = "ask_" + parked.run_id + "_0";
  EXPECT_EQ(oxv::json::compact(parked.card),
            R"({"id":")" + id + R"(","run_id":")" + parked.run_id +
                R"(","session_id":"ses_1","kind":"bash","title":"运行命令","detail":"ls -la"})");

  const std::string prefix = "invalid args `decision` for command `agent_approve`: ";
  // These are all sent while the card is open. The approval that follows still returns true, which
  // shows that a malformed decision does not use the card up.
  struct Case {
    Json args;
    std::string error;
  } refusals[] = {
      {{{"requestId", id}}, prefix + "command agent_approve missing required key decision"},
      {{{"requestId", id}, {"decision", 5}}, prefix + "invalid type: integer `5`, expected string or map"},
      {{{"requestId", id}, {"decision", {{"approve", nullptr}, {"deny", nullptr}}}},
       prefix + "invalid value: map, expected map with a single key"},
      {{{"requestId", id}, {"decision", "allow"}},
       prefix + "unknown variant `allow`, expected one of `approve`, `approve_always`, `approve_service`, `deny`"},
  };
  for (const auto& c : refusals) EXPECT_EQ(app.err("agent_approve", c.args), c.error) << c.args;

  // A decision may be a map with a single key as well as a plain string. This uses the map form
  // with a null value; the later calls use the string.
  EXPECT_EQ(app.ok("agent_approve", {{"requestId", id}, {"decision", {{"approve", nullptr}}}}), true);
  // The extra parentheses keep the commas inside the braces from being read as separate macro
  // arguments.
  EXPECT_EQ(broker_continued(app, parked), (Json{{"outcome", "approved"}}));
  // The wait returns something that may be empty, so it is asserted before being dereferenced. It
  // also takes the "approved" event, leaving the next wait for this name to see the one from the
  // cancelled run.
  auto settled = app.wait_event("agent://approval_settled");
  ASSERT_TRUE(settled);
  EXPECT_EQ(oxv::json::compact(*settled), R"({"event":"agent://approval_settled","target":"main","payload":{"id":")" + id +
                                              R"(","outcome":"approved"}})");
  // The card is already settled, so a second answer is no error but reports false: nobody was
  // waiting for it.
  EXPECT_EQ(app.ok("agent_approve", {{"requestId", id}, {"decision", "approve"}}), false);

  // A run cancelled through the registry while its card is open refuses the action; a late answer is
  // not delivered.
  parked = broker_park(app, "approval", "ses_2", {{"kind", "bash"}}, "agent://approval");
  EXPECT_TRUE(app.ok("agent_cancel", {{"runId", parked.run_id}}).is_null());
  // The parked thread is released by the cancellation itself, with no answer given, and receives a
  // refusal text along with the outcome.
  EXPECT_EQ(broker_continued(app, parked),
            (Json{{"outcome", "cancelled"}, {"refusal", "用户已停止本次运行，操作未执行。"}}));
  EXPECT_EQ(app.wait_event_payload("agent://approval_settled")["outcome"], "cancelled");
  EXPECT_EQ(app.ok("agent_approve", {{"requestId", parked.card["id"]}, {"decision", "approve"}}), false);
}

TEST(AgentBrokerCommandsEndToEnd, ABashCardIsAnsweredAndTheCommandRuns) {
  HeadlessApp app(broker_app_options());
  const std::string workspace = app.home().root().string();
  // The command is padded on purpose: the card must show it trimmed, as "echo hi".
  auto parked = broker_park(app, "bash", "ses_1", {{"command", " echo hi "}, {"workspace", workspace}}, "agent://approval");
  EXPECT_EQ(parked.card["kind"], "bash");
  EXPECT_EQ(parked.card["title"], "执行命令");
  EXPECT_EQ(parked.card["detail"], "echo hi");
  EXPECT_EQ(app.ok("agent_approve", {{"requestId", parked.card["id"]}, {"decision", "approve"}}), true);
  // The result joins the exit code and the output, so the real command ran after the approval.
  EXPECT_EQ(broker_continued(app, parked), (Json{{"result", "exit=0\nhi\n"}}));

  // The command creates a file in the workspace, which is the application's home, so its effect
  // can be looked for afterwards.
  parked = broker_park(app, "bash", "ses_2", {{"command", "touch made"}, {"workspace", workspace}}, "agent://approval");
  EXPECT_EQ(app.ok("agent_approve", {{"requestId", parked.card["id"]}, {"decision", "deny"}}), true);
  EXPECT_EQ(broker_continued(app, parked)["error"],
            "用户拒绝了这个操作。不要重试同一条命令，请换一种不需要该权限的做法，或先说明你为什么需要它。");
  // Checked only after the run has continued. Any earlier, a missing file could just mean the
  // command had not run yet.
  EXPECT_FALSE(std::filesystem::exists(app.home().root() / "made"));
}

TEST(AgentBrokerCommandsEndToEnd, QuestionsAreAnsweredOrSkipped) {
  HeadlessApp app(broker_app_options());
  // The question is given no id of its own; the answers below refer to it as q_1.
  const Json args = Json::parse(R"({"questions":[{"question":"用哪种配色？","options":[{"label":"蓝"},{"label":"绿"}]}]})");

  // Only the id: an answer with an empty list, not a skip.
  auto parked = broker_park(app, "question", "ses_1", args, "agent://question");
  const std::string first = "q_" + parked.run_id + "_0";
  EXPECT_EQ(parked.card["id"], first);
  EXPECT_EQ(parked.card["title"], "需要你补充确认");
  EXPECT_EQ(app.ok("agent_answer_question", {{"requestId", first}}), true);
  // Leaving out both the answers and the skip flag counts as answered with nothing chosen, and the
  // run is told so with an empty list.
  EXPECT_EQ(oxv::json::compact(broker_continued(app, parked)), R"({"result":{"status":"answered","answers":[]}})");
  // The settled event repeats the answers and adds the run, session and project, so a listener can
  // place it without having kept the card.
  EXPECT_EQ(oxv::json::compact(app.wait_event_payload("agent://question_settled")),
            R"({"id":")" + first + R"(","outcome":"answered","answers":[],"run_id":")" + parked.run_id +
                R"(","session_id":"ses_1","project_id":"prj_fixture"})");
  EXPECT_EQ(app.ok("agent_answer_question", {{"requestId", first}}), false);

  // Malformed answers fail the command and leave the question open.
  parked = broker_park(app, "question", "ses_2", args, "agent://question");
  const std::string id = parked.card["id"];
  const std::string prefix = "invalid args `answers` for command `agent_answer_question`: ";
  // The three cases fail at different depths: a missing request id, answers that are not a list,
  // and a list entry without its id.
  struct Case {
    Json args;
    std::string error;
  } refusals[] = {
      {{{"skipped", true}}, "invalid args `requestId` for command `agent_answer_question`: command "
                            "agent_answer_question missing required key requestId"},
      {{{"requestId", id}, {"answers", "蓝"}}, prefix + "invalid type: string \"蓝\", expected a sequence"},
      {{{"requestId", id}, {"answers", Json::parse(R"([{"selected":["蓝"]}])")}}, prefix + "missing field `id`"},
  };
  for (const auto& c : refusals) EXPECT_EQ(app.err("agent_answer_question", c.args), c.error) << c.args;
  // An answer may also be written as an array by position. Here ["q_1", ["蓝"], "深蓝"] becomes the
  // id, the selected labels and the custom text. The true result shows the question had stayed
  // open.
  EXPECT_EQ(app.ok("agent_answer_question", {{"requestId", id}, {"answers", Json::parse(R"([["q_1",["蓝"],"深蓝"]])")}}),
            true);
  EXPECT_EQ(oxv::json::compact(broker_continued(app, parked)),
            R"({"result":{"status":"answered","answers":[{"id":"q_1","selected":["蓝"],"custom_text":"深蓝"}]}})");

  // A skip drops the answers.
  parked = broker_park(app, "question", "ses_3", args, "agent://question");
  // A usable answer is sent along with the skip on purpose, to show that the flag wins over it.
  EXPECT_EQ(app.ok("agent_answer_question", {{"requestId", parked.card["id"]},
                                             {"skipped", true},
                                             {"answers", Json::parse(R"([{"id":"q_1","selected":["蓝"]}])")}}),
            true);
  EXPECT_EQ(broker_continued(app, parked)["result"]["status"], "skipped");
  // The second question's settled event was never waited for, so a plain wait could return that
  // one. Taking the last of the list picks the skip.
  auto settled = app.events("agent://question_settled");
  ASSERT_FALSE(settled.empty());
  EXPECT_EQ(settled.back()["payload"]["outcome"], "skipped");
  EXPECT_EQ(settled.back()["payload"]["answers"], Json::array());
}

TEST(AgentBrokerCommandsEndToEnd, DesignCheckpointsContinueOrEndTheRun) {
  HeadlessApp app(broker_app_options());
  auto parked = broker_park(app, "checkpoint", "ses_1", {{"palette", "blue"}}, "agent://ppt_checkpoint");
  // The same pattern as the other brokers with a longer prefix: run_1 would give
  // ppt_checkpoint_run_1_0.
  const std::string id = "ppt_checkpoint_" + parked.run_id + "_0";
  EXPECT_EQ(oxv::json::compact(parked.card),
            R"({"request_id":")" + id +
                R"(","stage":"design_review","message":"Design Planner 已完成，请确认后再生成 PPT","draft":{"palette":"blue"},"run_id":")" +
                parked.run_id + R"(","session_id":"ses_1","project_id":"prj_fixture"})");
  const Json base{{"requestId", id}, {"runId", parked.run_id}, {"sessionId", "ses_1"}};
  // Works on a copy, so each call starts again from the matching identity. A key in `extra`
  // replaces the one in `base`, and a null replaces it with null instead of removing it.
  auto with = [&base](Json extra) {
    Json out = base;
    for (auto& [key, value] : extra.items()) out[key] = value;
    return out;
  };
  // An unknown word is refused with the words understood; the checkpoint stays open for one of them.
  for (const char* word : {"later", "approve", "revise"})
    EXPECT_EQ(app.err("agent_ppt_checkpoint_resolve", with({{"decision", word}})),
              "invalid_checkpoint_decision: 可用的决定为 continue 或 cancel")
        << word;
  // The request id is right but the session is not, which is an error. A null session counts as a
  // mismatch too, not as a wildcard.
  EXPECT_EQ(app.err("agent_ppt_checkpoint_resolve", with({{"decision", "continue"}, {"sessionId", "ses_2"}})),
            "checkpoint_identity_mismatch");
  EXPECT_EQ(app.err("agent_ppt_checkpoint_resolve", with({{"decision", "continue"}, {"sessionId", nullptr}})),
            "checkpoint_identity_mismatch");
  // An unknown request id, by contrast, is no error: it reports false, like an answer that comes
  // too late.
  EXPECT_EQ(app.ok("agent_ppt_checkpoint_resolve", with({{"decision", "continue"}, {"requestId", "ppt_checkpoint_x"}})),
            false);

  const Json edits = Json::parse(R"({"outline":["封面","目录"],"design_plan":{"system":"clean"}})");
  // The decision is accepted in spite of its padding and capital letter. Reaching true also shows
  // that none of the refusals above closed the checkpoint.
  EXPECT_EQ(app.ok("agent_ppt_checkpoint_resolve", with({{"decision", " Continue "}, {"edits", edits}})), true);
  // The run receives the edits in full, exactly as they were sent.
  EXPECT_EQ(broker_continued(app, parked),
            (Json{{"status", "continued"}, {"reason", ""}, {"edits", edits}, {"run_cancelled", false}}));
  // The event carries only a summary of the edits: the two outline titles become the count 2, and
  // the design plan becomes true.
  EXPECT_EQ(oxv::json::compact(app.wait_event_payload("agent://ppt_checkpoint_settled")),
            R"({"request_id":")" + id + R"(","status":"continued","edits":{"outline_items":2,"design_plan":true},"run_id":")" +
                parked.run_id + R"(","session_id":"ses_1","project_id":"prj_fixture"})");
  EXPECT_EQ(app.ok("agent_ppt_checkpoint_resolve", with({{"decision", "continue"}})), false);

  // Cancelling at the checkpoint ends the run: its token is set and the registry sees it cancelled.
  parked = broker_park(app, "checkpoint", "ses_2", Json::object(), "agent://ppt_checkpoint");
  EXPECT_EQ(app.ok("agent_ppt_checkpoint_resolve", {{"requestId", parked.card["request_id"]},
                                                    {"runId", parked.run_id},
                                                    {"sessionId", "ses_2"},
                                                    {"decision", "cancel"}}),
            true);
  // Kept in a variable because several fields are checked and the event is waited for only once.
  Json continued = broker_continued(app, parked);
  EXPECT_EQ(continued["status"], "cancelled");
  EXPECT_EQ(continued["reason"], "user_cancelled_at_checkpoint");
  EXPECT_EQ(continued["run_cancelled"], true);
  EXPECT_EQ(app.wait_event_payload("agent://ppt_checkpoint_settled")["status"], "cancelled");
}

// The product program itself answers the three commands; nothing waits, so every answer is false.
TEST(AgentBrokerCommandsEndToEnd, TheProductAnswersUnknownRequests) {
  // Default options start the product and not the parking program, so no request can be open.
  HeadlessApp app;
  EXPECT_EQ(app.ok("agent_approve", {{"requestId", "ask_run_1_0"}, {"decision", "deny"}}), false);
  // Null answers are accepted like absent ones, where a string was refused as not being a
  // sequence.
  EXPECT_EQ(app.ok("agent_answer_question", {{"requestId", "q_run_1_0"}, {"answers", nullptr}}), false);
  // The session id is left out, yet there is no mismatch error: no checkpoint has this request id,
  // so there is no identity to compare.
  EXPECT_EQ(app.ok("agent_ppt_checkpoint_resolve", {{"requestId", "x"}, {"runId", "run_1"}, {"decision", "cancel"}}),
            false);
}

}  // namespace
