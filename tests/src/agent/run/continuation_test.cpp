// The texts and decisions that keep a run going to a real answer: their pinned sizes, when a broken
// stream may be recovered (decided on the gateway's failure kind), when an MCP connection can be
// forced, and the give-up replies.
#include "agent/run/continuation.h"

#include <gtest/gtest.h>

namespace {

using oxv::Json;

TEST(Continuation, TextsAndDecisions) {
  EXPECT_EQ(agent::kLastStepNotice.size(), 246u);
  EXPECT_EQ(agent::kTransportRecoveryNotice.size(), 330u);
  EXPECT_EQ(agent::kEmptyAnswerNudge.size(), 323u);

  const std::vector<Json> tools = {Json::parse(
      R"({"type":"function","function":{"name":"mcp_connect","parameters":{"properties":{"server_id":{"enum":["s1"]}}}}})")};
  EXPECT_TRUE(agent::mcp_connect_offers(tools, "s1"));
  EXPECT_FALSE(agent::mcp_connect_offers(tools, "s2"));
  EXPECT_TRUE(agent::mcp_continuation_notice("s1").find(R"(参数 {"server_id":"s1"}。)") != std::string::npos);

  const std::vector<agent::tool::TrackedPlanStep> plan = {{"a", "done"}, {"b", "blocked"}};
  EXPECT_FALSE(agent::plan_unfinished(plan));
  EXPECT_EQ(agent::plan_stop_reply("  ", true), "任务尚未完成，当前文件和进度已保留。本轮执行步数已用尽，不能标记完成。");
}

// The run loop decides on the kind the gateway client gave a failure: the same text with another kind
// decides the other way.
TEST(Continuation, RecoveryDecidedByTheFailureKind) {
  using Kind = model_gateway::GatewayErrorKind;
  struct Case {
    Kind kind;
    bool last_step, used, ppt, recovers;
  } cases[] = {
      {Kind::read_failed, false, false, true, true},
      {Kind::stream_incomplete, false, false, true, true},
      {Kind::worker_disconnected, false, false, true, true},
      {Kind::transient_stream_error, false, false, true, true},
      {Kind::other, false, false, true, false},
      {Kind::read_failed, true, false, true, false},
      {Kind::read_failed, false, true, true, false},
      {Kind::read_failed, false, false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(agent::transport_recovery_applies(c.kind, c.last_step, c.used, c.ppt), c.recovers)
        << static_cast<int>(c.kind) << c.last_step << c.used << c.ppt;
  }
}

}  // namespace
