// A delegation in the real application process (tests/programs/delegate_app: the product's start-up
// with its plugin host, stores and run registry) against the scripted gateway program: the child runs
// on its own thread through the product's run loop and its "agent://done", stamped with the child's
// identity, arrives on standard output. A refused delegation answers its text and registers nothing.
#include <gtest/gtest.h>

#include "module_market/store.h"
#include "support/headless.h"
#include "support/scripted_gateway.h"
#include "support/test_files.h"

namespace {

using oxv::Json;
namespace script = oxv::testing::gateway_script;

// The delegating side: the refusal text below names it as the parent.
constexpr const char* kDeGeneral = "com.oxvantis.agent.general";
constexpr const char* kDeCode = "com.oxvantis.agent.code";

TEST(DelegateE2e, ChildDoneReachesStandardOutput) {
  oxv::testing::TempHome home;
  const auto workspace = home.root() / "ws";
  std::filesystem::create_directories(workspace);
  {
    // The policy is saved before the application starts, and the block ends this store before
    // another process works on the same home.
    module_market::ModuleStore modules(home.app_home());
    Json policy{{"schema_version", "1.0.0"}, {"project_id", "prj_e2e"}, {"updated_at", 1}};
    policy["enabled_agent_ids"] = {kDeGeneral, kDeCode};
    policy["budgets"] = {{"max_parallel_runs", 4}, {"max_delegation_depth", 3}};
    // The general agent may delegate to the code agent and to no other, which is why the ppt agent
    // is refused below.
    policy["delegation_rules"] = {{kDeGeneral, {kDeCode}}};
    auto saved = modules.project_policy_set(oxv::decode<module_market::ProjectAgentPolicy>(policy).value());
    ASSERT_TRUE(saved.has_value()) << saved.error();
  }
  const auto script_path = home.root() / "script.json";
  script::StreamOptions with_usage;
  with_usage.usage = {{"prompt_tokens", 5}, {"completion_tokens", 2}, {"total_tokens", 7}};
  // There is one reply for the whole test, and it is the child's. The refused delegation goes
  // first, so had it reached the gateway, the child would find the script used up. The text comes
  // in two pieces that the reply must join.
  oxv::testing::write_file(script_path, oxv::json::compact(Json{{"replies", Json::array({script::text_stream({"子任务", "已完成"}, with_usage)})}}));
  oxv::testing::ScriptedGatewayProgram gateway(OXV_BINARY_DIR "/tests/scripted_gateway", script_path);
  ASSERT_FALSE(gateway.base_url().empty());
  oxv::testing::HeadlessAppOptions options;
  options.program = OXV_BINARY_DIR "/tests/delegate_app";
  options.home = &home;
  // The application is a separate process, so its settings have to travel in its environment;
  // overrides made in this process would not reach it.
  options.env = {"OXVANTIS_GATEWAY_BASE_URL=" + gateway.base_url(), "OXVANTIS_AGENT_GATEWAY_RETRY_DELAY_MS=0",
                 "OXVANTIS_AGENT_GATEWAY_MAX_ATTEMPTS=1"};
  oxv::testing::HeadlessApp app(options);

  const Json base{{"projectId", "prj_e2e"}, {"workspace", workspace.string()}, {"agentId", kDeCode}};
  Json refused_args = base;
  refused_args["agentId"] = "com.oxvantis.agent.ppt";
  refused_args["prompt"] = "x";
  EXPECT_EQ(app.err("fixture_delegate", refused_args),
            "delegation is not allowed by project policy: com.oxvantis.agent.general -> com.oxvantis.agent.ppt");

  Json args = base;
  args["prompt"] = "统计工作区文件";
  const Json started = app.ok("fixture_delegate", args);
  // The call answers while the child is still running; the result comes later as an event.
  ASSERT_EQ(started["status"], "running") << started;
  const std::string child = started.value("run_id", "");
  // The event name is tested first, so the payload is read only on a done event. The run id then
  // keeps another run's done from being taken for the child's.
  auto done = app.wait_line(
      [&](const Json& l) { return l.value("event", "") == "agent://done" && l["payload"].value("run_id", "") == child; },
      "the child's agent://done");
  ASSERT_TRUE(done.has_value());
  const Json payload = (*done)["payload"];
  EXPECT_EQ((*done)["target"], "main");
  EXPECT_EQ(payload["reply"], "子任务已完成");
  EXPECT_EQ(payload["stopped_reason"], "finished");
  EXPECT_EQ(payload["parent_run_id"], started["parent_run_id"]);
  // The parent was not delegated itself, so it is also the root and both ids are equal. The child
  // is one level below it, hence depth 1.
  EXPECT_EQ(payload["root_run_id"], started["parent_run_id"]);
  EXPECT_EQ(payload["delegation_depth"], 1);
  EXPECT_EQ(payload["principal_id"], std::string("agent:") + kDeCode);
  EXPECT_EQ(payload["project_id"], "prj_e2e");
}

}  // namespace
