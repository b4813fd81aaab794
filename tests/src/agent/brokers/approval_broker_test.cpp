// The approval broker: cards, decisions, grants and their revocation, cancellation, time-out, and that an
// answer reported as delivered is always the one acted on.
#include "agent/brokers/approval.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <random>
#include <thread>

#include "support/recording_app.h"

namespace {

using agent_records::CancelToken;
using agent::approval::ApprovalBroker;
using agent::approval::ApprovalDecision;
using agent::approval::ApprovalOutcome;
using agent::approval::McpToolGrant;
using run_records::RunIdentity;
using oxv::testing::RecordingApp;

RunIdentity approval_identity(std::string run_id, std::optional<std::string> session_id) {
  RunIdentity identity;
  identity.run_id = std::move(run_id);
  identity.session_id = std::move(session_id);
  identity.project_id = "prj_1";
  return identity;
}

// One ask on a thread of its own, as a tool call of a run would make it.
struct ParkedAsk {
  std::future<ApprovalOutcome> outcome;

  ParkedAsk(ApprovalBroker& broker, RecordingApp& app, RunIdentity identity, std::string kind, CancelToken cancel,
            std::optional<McpToolGrant> offer = std::nullopt)
      : outcome(std::async(std::launch::async, [&broker, &app, identity, kind, cancel, offer] {
          return broker.ask_with_mcp(&app, identity, kind, "运行命令", "ls -la", cancel, offer);
        })) {}
};

std::string approval_card_id(RecordingApp& app, std::size_t nth) {
  auto cards = app.wait_events("agent://approval", nth + 1);
  if (cards.size() <= nth) return "(no card)";
  return cards[nth].payload["id"].get<std::string>();
}

TEST(ApprovalBroker, CardDecisionsAndSettledEvents) {
  struct Case {
    ApprovalDecision decision;
    std::optional<McpToolGrant> offer;
    ApprovalOutcome expected;
    const char* settled;
  } cases[] = {
      {ApprovalDecision::approve, std::nullopt, ApprovalOutcome::approved, "approved"},
      {ApprovalDecision::deny, std::nullopt, ApprovalOutcome::denied, "denied"},
      {ApprovalDecision::approve_always, std::nullopt, ApprovalOutcome::approved, "approved"},
      // Approving a whole service needs an offer that covers the asked tool.
      {ApprovalDecision::approve_service, std::nullopt, ApprovalOutcome::denied, "denied"},
      {ApprovalDecision::approve_service, McpToolGrant{"user.fs", {}}, ApprovalOutcome::denied, "denied"},
      {ApprovalDecision::approve_service, McpToolGrant{"user.fs", {"write"}}, ApprovalOutcome::denied, "denied"},
  };
  for (const auto& c : cases) {
    RecordingApp app;
    ApprovalBroker broker;
    ParkedAsk ask(broker, app, approval_identity("run_1", "ses_1"), "mcp:user.fs:read", CancelToken(), c.offer);
    const std::string id = approval_card_id(app, 0);
    EXPECT_EQ(id, "ask_run_1_0");
    EXPECT_TRUE(broker.resolve(id, c.decision));
    EXPECT_EQ(ask.outcome.get(), c.expected) << c.settled;
    EXPECT_FALSE(broker.resolve(id, ApprovalDecision::approve)) << "a settled request takes no second answer";

    auto events = app.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].target, "main");
    std::string expected_card =
        R"({"id":"ask_run_1_0","run_id":"run_1","session_id":"ses_1","kind":"mcp:user.fs:read","title":"运行命令","detail":"ls -la")";
    if (c.offer) expected_card += "," + std::string(R"("mcp":)") + oxv::json::compact(c.offer->to_json());
    EXPECT_EQ(oxv::json::compact(events[0].payload), expected_card + "}");
    EXPECT_EQ(events[1].event, "agent://approval_settled");
    EXPECT_EQ(oxv::json::compact(events[1].payload), fmt::format(R"({{"id":"ask_run_1_0","outcome":"{}"}})", c.settled));
  }
}

TEST(ApprovalBroker, GrantsShortCutLaterRequestsOfTheScope) {
  RecordingApp app;
  ApprovalBroker broker;
  const auto session = approval_identity("run_1", "ses_1");

  // Two cards of one kind open at once: "approve always" on the first ends the second by itself.
  ParkedAsk first(broker, app, session, "bash", CancelToken());
  const std::string first_id = approval_card_id(app, 0);
  ParkedAsk second(broker, app, session, "bash", CancelToken());
  app.wait_events("agent://approval", 2);
  EXPECT_TRUE(broker.resolve(first_id, ApprovalDecision::approve_always));
  EXPECT_EQ(first.outcome.get(), ApprovalOutcome::approved);
  EXPECT_EQ(second.outcome.get(), ApprovalOutcome::approved_by_grant);
  EXPECT_EQ(app.events("agent://approval_settled").size(), 2u);

  // A granted kind is settled without any event, in every run of the session; another session asks.
  const auto before = app.events().size();
  EXPECT_EQ(broker.ask(&app, approval_identity("run_2", "ses_1"), "bash", "t", "d", CancelToken()),
            ApprovalOutcome::approved_by_grant);
  EXPECT_EQ(app.events().size(), before);
  ParkedAsk other(broker, app, approval_identity("run_3", "ses_2"), "bash", CancelToken());
  EXPECT_TRUE(broker.resolve(approval_card_id(app, 2), ApprovalDecision::deny));
  EXPECT_EQ(other.outcome.get(), ApprovalOutcome::denied);

  // A run without a session keeps its grants under its own id; revoking a session leaves them.
  const auto lone = approval_identity("run_9", std::nullopt);
  EXPECT_EQ(agent::approval::grant_key(lone, "bash"), "run_9\x1f" "bash");
  ParkedAsk lone_ask(broker, app, lone, "bash", CancelToken());
  EXPECT_TRUE(broker.resolve(approval_card_id(app, 3), ApprovalDecision::approve_always));
  EXPECT_EQ(lone_ask.outcome.get(), ApprovalOutcome::approved);
  broker.revoke_session("ses_1");
  broker.revoke_session("run_9x");
  EXPECT_EQ(broker.ask(&app, lone, "bash", "t", "d", CancelToken()), ApprovalOutcome::approved_by_grant);

  // The revoked session asks again.
  ParkedAsk again(broker, app, session, "bash", CancelToken());
  EXPECT_TRUE(broker.resolve(approval_card_id(app, 4), ApprovalDecision::approve));
  EXPECT_EQ(again.outcome.get(), ApprovalOutcome::approved);
}

TEST(ApprovalBroker, ServiceGrantsAndServerRevocation) {
  RecordingApp app;
  ApprovalBroker broker;
  const McpToolGrant offer{"user.fs", {"read", "write"}};
  ParkedAsk read(broker, app, approval_identity("run_1", "ses_1"), "mcp:user.fs:read", CancelToken(), offer);
  EXPECT_TRUE(broker.resolve(approval_card_id(app, 0), ApprovalDecision::approve_service));
  EXPECT_EQ(read.outcome.get(), ApprovalOutcome::approved);
  EXPECT_EQ(broker.ask(&app, approval_identity("run_1", "ses_1"), "mcp:user.fs:write", "t", "d", CancelToken()),
            ApprovalOutcome::approved_by_grant);

  // A grant of server user.fsx in another session survives the revocation of user.fs.
  ParkedAsk fsx(broker, app, approval_identity("run_2", "ses_2"), "mcp:user.fsx:read", CancelToken());
  EXPECT_TRUE(broker.resolve(approval_card_id(app, 1), ApprovalDecision::approve_always));
  EXPECT_EQ(fsx.outcome.get(), ApprovalOutcome::approved);

  broker.revoke_mcp_server("user.fs");
  EXPECT_EQ(broker.ask(&app, approval_identity("run_2", "ses_2"), "mcp:user.fsx:read", "t", "d", CancelToken()),
            ApprovalOutcome::approved_by_grant);
  ParkedAsk write(broker, app, approval_identity("run_1", "ses_1"), "mcp:user.fs:write", CancelToken());
  EXPECT_TRUE(broker.resolve(approval_card_id(app, 2), ApprovalDecision::deny));
  EXPECT_EQ(write.outcome.get(), ApprovalOutcome::denied);
}

TEST(ApprovalBroker, RevocationWhileWaitingRefusesEveryApproval) {
  struct Case {
    ApprovalDecision decision;
    bool revoke_server;
  } cases[] = {
      {ApprovalDecision::approve, false},
      {ApprovalDecision::approve_always, false},
      {ApprovalDecision::approve_service, true},
      {ApprovalDecision::approve, true},
  };
  for (const auto& c : cases) {
    RecordingApp app;
    ApprovalBroker broker;
    const auto identity = approval_identity("run_1", "ses_1");
    ParkedAsk ask(broker, app, identity, "mcp:user.fs:read", CancelToken(), McpToolGrant{"user.fs", {"read"}});
    const std::string id = approval_card_id(app, 0);
    if (c.revoke_server) {
      broker.revoke_mcp_server("user.fs");
    } else {
      broker.revoke_session("ses_1");
    }
    EXPECT_TRUE(broker.resolve(id, c.decision));
    EXPECT_EQ(ask.outcome.get(), ApprovalOutcome::denied);
    // Nothing was stored: the next request shows a card again.
    ParkedAsk next(broker, app, identity, "mcp:user.fs:read", CancelToken());
    EXPECT_TRUE(broker.resolve(approval_card_id(app, 1), ApprovalDecision::deny));
    EXPECT_EQ(next.outcome.get(), ApprovalOutcome::denied);
  }
}

TEST(ApprovalBroker, CancelNoChannelAndTimeOut) {
  const auto identity = approval_identity("run_1", "ses_1");
  {
    RecordingApp app;
    ApprovalBroker broker;
    CancelToken cancelled;
    cancelled.cancel();
    EXPECT_EQ(broker.ask(&app, identity, "bash", "t", "d", cancelled), ApprovalOutcome::cancelled);
    EXPECT_TRUE(app.events().empty());

    CancelToken cancel;
    ParkedAsk ask(broker, app, identity, "bash", cancel);
    const std::string id = approval_card_id(app, 0);
    EXPECT_EQ(id, "ask_run_1_0") << "a request settled before its card takes no number";
    cancel.cancel();
    EXPECT_EQ(ask.outcome.get(), ApprovalOutcome::cancelled);
    EXPECT_FALSE(broker.resolve(id, ApprovalDecision::approve)) << "an answer after the cancel is not delivered";
    EXPECT_EQ(app.events("agent://approval_settled").back().payload["outcome"], "cancelled");
  }
  {
    RecordingApp app;
    app.windows.clear();
    ApprovalBroker broker;
    EXPECT_EQ(broker.ask(&app, identity, "bash", "t", "d", CancelToken()), ApprovalOutcome::no_channel);
    EXPECT_EQ(broker.ask(nullptr, identity, "bash", "t", "d", CancelToken()), ApprovalOutcome::no_channel);
    EXPECT_TRUE(app.events().empty());
    EXPECT_FALSE(broker.resolve("ask_run_1_0", ApprovalDecision::approve)) << "no entry is left behind";
  }
  {
    RecordingApp app;
    ApprovalBroker broker(std::chrono::milliseconds(300));
    ParkedAsk ask(broker, app, identity, "bash", CancelToken());
    const std::string id = approval_card_id(app, 0);
    EXPECT_EQ(ask.outcome.get(), ApprovalOutcome::timed_out);
    EXPECT_FALSE(broker.resolve(id, ApprovalDecision::approve));
    EXPECT_EQ(app.events("agent://approval_settled").back().payload["outcome"], "timed_out");
  }
}

// An answer that races the end of the wait is either used (resolve true) or reported as not delivered.
TEST(ApprovalBroker, AnAcceptedAnswerIsAlwaysUsed) {
  std::mt19937 random(7);
  for (int round = 0; round < 6; ++round) {
    RecordingApp app;
    ApprovalBroker broker(std::chrono::milliseconds(1));
    ParkedAsk ask(broker, app, approval_identity("run_1", "ses_1"), "bash", CancelToken());
    const std::string id = approval_card_id(app, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(120, 180)(random)));
    const bool delivered = broker.resolve(id, ApprovalDecision::approve);
    EXPECT_EQ(ask.outcome.get(), delivered ? ApprovalOutcome::approved : ApprovalOutcome::timed_out);
  }
}

}  // namespace
