// A server connected by the model's own mcp_connect is usable at the next step of the same run, through
// `oxvantis --headless` with the scripted gateway program as the model: the next request offers the
// server's tool among its tools, and the model's call of it at that step reaches the server.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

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

// The scripted model answering `replies` (its requests recorded in `record`) and the model catalog
// beside it; `options` starts the program on `home` against both.
struct MccModel {
  MccModel(oxv::testing::TempHome& home, const Json& replies, const mcc_fs::path& record)
      : gateway(OXV_BINARY_DIR "/tests/scripted_gateway", script_file(home, replies), record) {
    catalog.push(Json{{"path", kMccCatalogPath}, {"json", mcc_script::one_model_catalog()}, {"times", 100}});
    options.home = &home;
    options.env = mcc_script::headless_env(
        gateway.base_url(), "http://127.0.0.1:" + std::to_string(catalog.port()) + kMccCatalogPath, "tok-mcc");
  }

  static mcc_fs::path script_file(oxv::testing::TempHome& home, const Json& replies) {
    const mcc_fs::path path = home.root() / "script.json";
    oxv::testing::write_file(path, oxv::json::compact(Json{{"replies", replies}}));
    return path;
  }

  oxv::testing::ScriptedGatewayProgram gateway;
  oxv::testing::ScriptedGateway catalog;
  oxv::testing::HeadlessAppOptions options;
};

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
  const Json replies = Json::array({mcc_script::tool_call("c1", "mcp_connect", {{"server_id", "user.echo"}}),
                                    mcc_script::tool_call("e1", exposed, {{"word", "回声-7"}}),
                                    mcc_script::text_stream({"用过了"})});
  MccModel model(home, replies, record);
  oxv::testing::HeadlessApp app(model.options);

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

// One run of the scripted model in a project session: the user's saved servers, the project's agent
// policy edited before the run, the replies the model gives. The recorded requests and the run's end.
struct MccProjectRun {
  std::vector<Json> requests;
  // The tool results the last request carried, by call id.
  std::map<std::string, std::string> results;
  Json done;
  // The MCP servers' statuses once the run ended.
  Json statuses;
};

MccProjectRun mcc_project_run(const Json& saved_servers, const std::vector<std::string>& allowed_tool_ids,
                              const Json& replies) {
  oxv::testing::TempHome home;
  const mcc_fs::path ws = home.root() / "ws";
  if (!saved_servers.empty()) {
    oxv::testing::write_file(home.app_home() / "mcp" / "user-servers.json",
                             oxv::json::compact(Json{{"schema_version", 1}, {"servers", saved_servers}}));
  }
  MccProjectRun out;
  const mcc_fs::path record = home.root() / "requests.jsonl";
  MccModel model(home, replies, record);
  oxv::testing::HeadlessApp app(model.options);
  const Json project = app.ok("office_project_create", {{"parent", home.root().string()}, {"name", "ws"}});
  if (!allowed_tool_ids.empty()) {
    Json policy = app.ok("agent_project_policy_get", {{"projectId", project.value("id", "")}})["policy"];
    policy["allowed_tool_ids"] = allowed_tool_ids;
    std::vector<std::string> sorted = allowed_tool_ids;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(app.ok("agent_project_policy_set", {{"policy", policy}})["policy"]["allowed_tool_ids"], Json(sorted));
  }
  const Json session =
      app.ok("office_session_create", {{"mode", "agent"}, {"workspace", ws.string()}, {"allowWrite", true}});
  const std::string run_id =
      app.ok("agent_run", {{"prompt", "连上服务然后用它"}, {"sessionId", session.value("id", "")}})
          .value("run_id", "");
  EXPECT_FALSE(run_id.empty());
  out.done = app.done_approving(run_id);
  EXPECT_TRUE(out.done.is_object()) << app.stderr_text();
  out.requests = oxv::testing::recorded_requests(record);
  if (!out.requests.empty()) out.results = oxv::testing::recorded_tool_results(record, out.requests.size() - 1);
  out.statuses = app.ok("mcp_servers_status");
  EXPECT_EQ(app.quit().code, 0);
  return out;
}

Json mcc_echo_server(const std::string& id) {
  return Json{{"id", id},
              {"command", OXV_BINARY_DIR "/tests/mcp_script_server"},
              {"args", Json::array({"--tools=echo"})},
              {"tools", Json::array({{{"id", "echo"}}})}};
}

TEST(McpConnectCatalogEndToEnd, AServerSavedDuringTheRunIsCalledAfterItsConnect) {
  // The model saves a server the project's run did not know when it started, connects it, and calls its
  // tool at the next step: the project's grants for the user's servers are read again after the connect.
  const std::string exposed = mcp::manager::exposed_tool_name("user.fresh", "echo");
  const Json replies = Json::array({mcc_script::tool_call("s1", "mcp_manage",
                                                          {{"action", "save"}, {"server", mcc_echo_server("user.fresh")}}),
                                    mcc_script::tool_call("c1", "mcp_connect", {{"server_id", "user.fresh"}}),
                                    mcc_script::tool_call("e1", exposed, {{"word", "新服务-3"}}),
                                    mcc_script::text_stream({"用过了"})});
  const MccProjectRun run = mcc_project_run(Json::array(), {}, replies);
  EXPECT_EQ(run.done.value("reply", ""), "用过了") << run.done;
  ASSERT_EQ(run.requests.size(), 4u);
  const auto connecting = mcc_offered(run.requests[1]), after = mcc_offered(run.requests[2]);
  EXPECT_EQ(std::count(connecting.begin(), connecting.end(), "mcp_connect"), 1);
  EXPECT_EQ(std::count(after.begin(), after.end(), exposed), 1) << run.requests[2].value("body", "").substr(0, 4000);
  const auto& results = run.results;
  ASSERT_TRUE(results.contains("c1"));
  EXPECT_NE(results.at("c1").find("next_agent_step"), std::string::npos) << results.at("c1");
  ASSERT_TRUE(results.contains("e1"));
  EXPECT_NE(results.at("e1").find("新服务-3"), std::string::npos) << results.at("e1");
}

// The state the statuses name for one server ("" when they do not name it).
std::string mcc_state_of(const Json& statuses, const std::string& id) {
  for (const auto& status : statuses) {
    if (status.value("id", "") == id) return status.value("state", "");
  }
  return "";
}

TEST(McpConnectCatalogEndToEnd, AProjectPolicyThatNamesToolsDecidesAtTheConnect) {
  // A project whose agent policy names the tools its runs may use. When it names the server's tool, the
  // connected tool is offered and called at the next step; when it does not, the connect itself says so
  // and nothing is started.
  const std::string exposed = mcp::manager::exposed_tool_name("user.echo", "echo");
  Json saved = mcc_echo_server("user.echo");
  saved["startup"] = "on_demand";
  {
    SCOPED_TRACE("the policy names the server's tool");
    const Json replies = Json::array({mcc_script::tool_call("c1", "mcp_connect", {{"server_id", "user.echo"}}),
                                      mcc_script::tool_call("e1", exposed, {{"word", "许可-5"}}),
                                      mcc_script::text_stream({"用过了"})});
    const MccProjectRun run = mcc_project_run(Json::array({saved}), {"mcp_connect", exposed}, replies);
    EXPECT_EQ(run.done.value("reply", ""), "用过了") << run.done;
    ASSERT_EQ(run.requests.size(), 3u);
    EXPECT_EQ(mcc_offered(run.requests[0]), std::vector<std::string>{"mcp_connect"});
    EXPECT_EQ(mcc_offered(run.requests[1]), std::vector<std::string>{exposed});
    ASSERT_TRUE(run.results.contains("e1"));
    EXPECT_NE(run.results.at("e1").find("许可-5"), std::string::npos) << run.results.at("e1");
    EXPECT_EQ(mcc_state_of(run.statuses, "user.echo"), "connected") << run.statuses;
  }
  {
    SCOPED_TRACE("the policy does not name it");
    const Json replies = Json::array({mcc_script::tool_call("c1", "mcp_connect", {{"server_id", "user.echo"}}),
                                      mcc_script::text_stream({"没连上"}), mcc_script::text_stream({"没连上"})});
    const MccProjectRun run = mcc_project_run(Json::array({saved}), {"mcp_connect", "plan"}, replies);
    ASSERT_GE(run.requests.size(), 2u);
    const auto after = mcc_offered(run.requests[1]);
    EXPECT_EQ(std::count(after.begin(), after.end(), exposed), 0);
    ASSERT_TRUE(run.results.contains("c1"));
    const std::string& refused = run.results.at("c1");
    EXPECT_NE(refused.find("工具授权不允许使用 MCP 服务 user.echo"), std::string::npos) << refused;
    EXPECT_NE(refused.find("tool_not_allowed"), std::string::npos) << refused;
    EXPECT_EQ(refused.find("next_agent_step"), std::string::npos) << refused;
    EXPECT_NE(mcc_state_of(run.statuses, "user.echo"), "connected") << run.statuses;
  }
}

}  // namespace
