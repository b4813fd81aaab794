// A server connected by the model's own mcp_connect is usable at the next step of the same run, through
// `oxvantis --headless` with the scripted gateway program as the model: the next request offers the
// server's tool among its tools, and the model's call of it at that step reaches the server.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "mcp/state.h"
#include "support/headless.h"
#include "support/scripted_gateway.h"
#include "support/temp_home.h"
#include "support/test_files.h"

namespace {

namespace mcc_fs = std::filesystem;
using oxv::Json;
namespace mcc_script = oxv::testing::gateway_script;

constexpr const char* kMccCatalogPath = "/api/oxvantis/model-catalog";

// The names of the functions a recorded request offers.
std::vector<std::string> mcc_offered(const Json& request) {
  std::vector<std::string> names;
  const Json body = Json::parse(request.value("body", "{}"));
  for (const auto& tool : body.value("tools", Json::array())) names.push_back(tool["function"].value("name", ""));
  return names;
}

TEST(McpConnectCatalogEndToEnd, TheConnectedServersToolIsCalledAtTheNextStep) {
  // A run on a bare workspace, and one in a session of a project, whose tool grants name providers.
  for (const bool in_project : {false, true}) {
  SCOPED_TRACE(in_project ? "a project session" : "a workspace run");
  oxv::testing::TempHome home;
  const mcc_fs::path ws = home.root() / "ws";
  // The scripted MCP server test program, saved as the user's own server.
  const Json saved{{"schema_version", 1},
                   {"servers", Json::array({{{"id", "user.echo"},
                                             {"command", OXV_BINARY_DIR "/tests/mcp_script_server"},
                                             {"args", Json::array({"--tools=echo"})},
                                             {"startup", "on_demand"},
                                             {"tools", Json::array({{{"id", "echo"}}})}}})}};
  oxv::testing::write_file(home.app_home() / "mcp" / "user-servers.json", oxv::json::compact(saved));
  const std::string exposed = mcp::manager::exposed_tool_name("user.echo", "echo");
  const mcc_fs::path record = home.root() / "requests.jsonl";
  const mcc_fs::path script_path = home.root() / "script.json";
  const Json replies = Json::array({mcc_script::tool_call("c1", "mcp_connect", {{"server_id", "user.echo"}}),
                                    mcc_script::tool_call("e1", exposed, {{"word", "回声-7"}}),
                                    mcc_script::text_stream({"用过了"})});
  oxv::testing::write_file(script_path, oxv::json::compact(Json{{"replies", replies}}));
  oxv::testing::ScriptedGatewayProgram gateway(OXV_BINARY_DIR "/tests/scripted_gateway", script_path, record);
  oxv::testing::ScriptedGateway catalog;
  catalog.push(Json{{"path", kMccCatalogPath}, {"json", mcc_script::one_model_catalog()}, {"times", 100}});
  oxv::testing::HeadlessAppOptions options;
  options.home = &home;
  options.env = mcc_script::headless_env(gateway.base_url(),
                                         "http://127.0.0.1:" + std::to_string(catalog.port()) + kMccCatalogPath, "tok-mcc");
  oxv::testing::HeadlessApp app(options);

  Json start{{"prompt", "连上 user.echo 然后用它"}};
  if (in_project) {
    app.ok("office_project_create", {{"parent", home.root().string()}, {"name", "ws"}});
    const Json session =
        app.ok("office_session_create", {{"mode", "agent"}, {"workspace", ws.string()}, {"allowWrite", true}});
    start["sessionId"] = session.value("id", "");
  } else {
    mcc_fs::create_directories(ws);
    start["workspace"] = ws.string();
    start["approvalMode"] = "auto";
  }
  const std::string run_id = app.ok("agent_run", start).value("run_id", "");
  ASSERT_FALSE(run_id.empty());
  const Json done = app.done_approving(run_id);
  ASSERT_TRUE(done.is_object()) << app.stderr_text();
  EXPECT_EQ(done.value("reply", ""), "用过了") << done;

  const auto requests = oxv::testing::recorded_requests(record);
  ASSERT_EQ(requests.size(), 3u);
  const auto first = mcc_offered(requests[0]), second = mcc_offered(requests[1]);
  EXPECT_EQ(std::count(first.begin(), first.end(), exposed), 0);
  EXPECT_EQ(std::count(first.begin(), first.end(), "mcp_connect"), 1);
  EXPECT_EQ(std::count(second.begin(), second.end(), exposed), 1) << requests[1].value("body", "").substr(0, 4000);

  const auto results = oxv::testing::recorded_tool_results(record, 2);
  ASSERT_TRUE(results.contains("c1"));
  EXPECT_NE(results.at("c1").find("next_agent_step"), std::string::npos) << results.at("c1");
  ASSERT_TRUE(results.contains("e1"));
  EXPECT_NE(results.at("e1").find("回声-7"), std::string::npos) << results.at("e1");
  EXPECT_EQ(results.at("e1").find("未知工具"), std::string::npos) << results.at("e1");
  EXPECT_EQ(app.quit().code, 0);
  }
}

}  // namespace
