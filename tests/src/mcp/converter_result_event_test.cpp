// The format converter's result event, from the adapter of its format_convert tool over the Node stand-in
// worker: the plan id taken from the arguments or built from the run and call, no event for a trace id
// longer than 128 bytes.
#include <gtest/gtest.h>

#include "common/process.h"
#include "mcp/adapter.h"
#include "mcp/manager.h"
#include "support/recording_app.h"

namespace {

using oxv::Json;

TEST(FormatConverterResultEvent, AnnouncedForValidTraceIds) {
  const auto node = oxv::process::find_in_path("node");
  ASSERT_TRUE(node) << "node is missing; install it with: scripts/setup.sh --test (Debian nodejs)";
  mcp::config::McpStdioServerConfig worker;
  worker.id = std::string(mcp::adapter::kFormatConverterServerId);
  worker.command = std::filesystem::canonical(*node).string();
  worker.args = {OXV_SOURCE_DIR "/tests/support/converter_worker_standin.mjs"};
  worker.tools.push_back({"format_convert", mcp::config::McpApprovalPolicy::read_only});
  mcp::config::McpConfig config;
  config.servers.push_back(worker);
  auto manager = mcp::manager::McpManager::create(config);
  ASSERT_TRUE(manager->connect_config(worker));
  agent::registry::ToolPtr convert;
  for (auto& tool : manager->snapshot()) {
    if (tool->name() == mcp::manager::exposed_tool_name(worker.id, "format_convert")) convert = tool;
  }
  ASSERT_TRUE(convert);

  oxv::testing::RecordingApp app;
  agent::tool::ToolContext context;
  context.app = &app;
  context.identity.run_id = "run-9";
  context.tool_call_id = "call-1";
  ASSERT_TRUE(convert->execute(Json{{"plan_id", " plan-1 "}}, context));
  ASSERT_TRUE(convert->execute(Json{{"plan_id", 5}}, context));
  ASSERT_TRUE(convert->execute(Json{{"trace_id", std::string(200, 't')}}, context));
  const auto events = app.events("agent://format_conversion_result");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].target, "main");
  EXPECT_EQ(events[0].payload["plan_id"], "plan-1");
  EXPECT_EQ(events[0].payload["trace_id"], "trace-1");
  EXPECT_EQ(events[0].payload["tool_call_id"], "call-1");
  EXPECT_EQ(events[0].payload["result"]["ok"], true);
  EXPECT_EQ(events[0].payload["run_id"], "run-9");
  EXPECT_EQ(events[1].payload["plan_id"], "agent:run-9:call-1");
  manager->shutdown_and_wait(std::chrono::seconds(3));
}

}  // namespace
