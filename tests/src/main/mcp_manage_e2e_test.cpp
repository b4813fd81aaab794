// The model's own MCP set-up through `oxvantis --headless`: a pasted npx server prepared against a test
// PATH, and an agent run whose scripted model asks for the status, saves the real filesystem server
// (approved), connects it with mcp_connect (approved) and then sees the server's tools in its next
// request; a read-only run may look but not save.
#include <gtest/gtest.h>

#include <fstream>

#include "common/process.h"
#include "common/settings.h"
#include "mcp/state.h"
#include "support/headless.h"
#include "support/mcp_fs_server.h"
#include "support/scripted_gateway.h"
#include "support/test_files.h"

namespace {

using oxv::Json;
namespace manage_e2e_fs = std::filesystem;
namespace manage_script = oxv::testing::gateway_script;

// The catalog server's scripted reply and the URL given to the app both use this path, so they
// have to stay the same.
constexpr const char* kManageCatalogPath = "/api/oxvantis/model-catalog";

// One scripted model turn holding a single tool call, at index 0, with its arguments sent as one
// compact JSON fragment. The id has to differ between the calls of a script so that results can be
// told apart.
Json manage_e2e_call(const std::string& id, const std::string& tool, const Json& args) {
  return manage_script::tool_call_stream({manage_script::tool_call_events(0, id, tool, {oxv::json::compact(args)})});
}

TEST(McpManageEndToEnd, PastedNpxServerIsPrepared) {
  oxv::testing::TempHome home;
  const auto bin = home.root() / "tools";
  oxv::testing::write_file(bin / "node", "#!/bin/sh\n");
  oxv::testing::write_file(bin / "node_modules/npm/bin/npx-cli.js", "// npx\n");
  // A relative link target is resolved from the folder of the link, so this one leads to
  // tools/node_modules/npm/bin/npx-cli.js.
  manage_e2e_fs::create_symlink("node_modules/npm/bin/npx-cli.js", bin / "npx");
  oxv::testing::HeadlessAppOptions options;
  options.home = &home;
  // The test folder comes first, so its node and npx are found before installed ones; the rest of
  // PATH stays usable.
  options.env = {"PATH=" + bin.string() + ":" + oxv::settings::get("PATH").value_or("/usr/bin:/bin")};
  oxv::testing::HeadlessApp app(options);

  // The key "rea" becomes the id user.rea, and the npx command turns into node with the CLI script
  // put ahead of the pasted arguments: npx -y pkg becomes node npx-cli.js -y pkg.
  const Json prepared =
      app.ok("mcp_user_prepare", {{"server", Json::parse(R"({"mcpServers":{"rea":{"command":"npx","args":["-y","pkg"]}}})")}});
  EXPECT_EQ(prepared["id"], "user.rea");
  EXPECT_EQ(prepared["command"], manage_e2e_fs::canonical(bin / "node").string());
  EXPECT_EQ(prepared["args"],
            Json::array({manage_e2e_fs::canonical(bin / "node_modules/npm/bin/npx-cli.js").string(), "-y", "pkg"}));
  // The pasted text names neither timeouts nor an environment, so these values are filled in by
  // the preparation.
  EXPECT_EQ(prepared["timeouts"]["startup_ms"], 120000);
  EXPECT_EQ(prepared["environment"]["inherit"],
            Json::array({"PATH", "PATHEXT", "SYSTEMROOT", "TEMP", "TMP", "TMPDIR", "LANG"}));
  // "./server" is neither an absolute path nor a bare program name, so it is refused.
  EXPECT_EQ(app.err("mcp_user_prepare", {{"server", Json{{"id", "a"}, {"command", "./server"}}}}),
            "mcp_user_config_invalid: 命令必须是绝对路径或 PATH 中的程序名");
  // Preparing only returns the configuration; nothing is saved by it.
  EXPECT_FALSE(manage_e2e_fs::exists(home.app_home() / "mcp" / "user-servers.json"));
}

TEST(McpManageEndToEnd, ModelSavesAndConnectsTheFilesystemServer) {
  const auto fs_server = oxv::testing::mcp_fs_server();
  ASSERT_TRUE(fs_server) << fs_server.error();
  // These references point into fs_server, which therefore has to live as long as they are used.
  const std::string& entry = fs_server->entry;
  const std::string& node = fs_server->node;

  oxv::testing::TempHome home;
  const auto workspace = home.root() / "ws";
  manage_e2e_fs::create_directories(workspace);
  const Json server{{"id", "user.fs"},
                    {"command", node},
                    {"args", Json::array({entry, workspace.string()})},
                    {"tools", Json::array({{{"id", "read_text_file"}}})}};
  const auto record = home.root() / "requests.jsonl";
  const auto script_path = home.root() / "script.json";
  // Both runs draw on this one list in order: the first takes four replies, the second three.
  // Adding or removing a reply shifts the request indexes checked below.
  const Json replies = Json::array({
      manage_e2e_call("c1", "mcp_manage", {{"action", "status"}}),
      manage_e2e_call("c2", "mcp_manage", {{"action", "save"}, {"server", server}}),
      manage_e2e_call("c3", "mcp_connect", {{"server_id", "user.fs"}}),
      manage_script::text_stream({"已接入"}),
      manage_e2e_call("r1", "mcp_manage", {{"action", "save"}, {"server", server}}),
      manage_e2e_call("r2", "mcp_manage", {{"action", "status"}}),
      manage_script::text_stream({"只读"}),
  });
  oxv::testing::write_file(script_path, oxv::json::compact(Json{{"replies", replies}}));
  oxv::testing::ScriptedGateway catalog_server;
  catalog_server.push(Json{{"path", kManageCatalogPath}, {"json", manage_script::one_model_catalog()}, {"times", 100}});
  // Declared before the app, so that it is destroyed after it and the app never outlives its model
  // endpoint.
  oxv::testing::ScriptedGatewayProgram gateway(OXV_BINARY_DIR "/tests/scripted_gateway", script_path, record);
  oxv::testing::HeadlessAppOptions options;
  options.home = &home;
  options.env = manage_script::headless_env(
      gateway.base_url(), "http://127.0.0.1:" + std::to_string(catalog_server.port()) + kManageCatalogPath,
      "tok-mcp-manage-85");
  options.timeout = std::chrono::milliseconds(30000);
  oxv::testing::HeadlessApp app(options);

  // The call returns while the run is still going, which lets this thread answer the run's cards
  // below.
  const std::string run_id =
      app.ok("agent_run", {{"prompt", "安装 fs MCP"}, {"workspace", workspace.string()}, {"approvalMode", "auto"}})
          .value("run_id", "");
  // The status call raises no card, so the first approval event belongs to the save. The run waits
  // for this answer before it goes on to connect.
  const auto save_card = app.wait_event("agent://approval");
  ASSERT_TRUE(save_card);
  const Json save = (*save_card)["payload"];
  EXPECT_EQ(save.value("title", ""), "保存沃凡缇 MCP 扩展");
  EXPECT_TRUE(save.value("kind", "").starts_with("mcp.config.save:")) << save;
  EXPECT_EQ(app.ok("agent_approve", {{"requestId", save["id"]}, {"decision", "approve"}}), true);
  // The title is matched as well as the event, to tell this card from the save card.
  const auto connect_card = app.wait_line(
      [](const Json& l) {
        return l.value("event", "") == "agent://approval" && l["payload"].value("title", "") == "启动本地 MCP 服务";
      },
      "the connect card");
  ASSERT_TRUE(connect_card);
  // The model asks to connect only after it has the save's result, so the file is already written
  // while this card is waiting.
  const auto saved = oxv::json::parse(oxv::testing::read_file(home.app_home() / "mcp" / "user-servers.json"));
  ASSERT_TRUE(saved);
  EXPECT_EQ((*saved)["servers"][0]["id"], "user.fs");
  EXPECT_EQ(app.ok("agent_approve", {{"requestId", (*connect_card)["payload"]["id"]}, {"decision", "approve"}}), true);
  const auto done = app.wait_line(
      [&](const Json& l) { return l.value("event", "") == "agent://done" && l["payload"].value("run_id", "") == run_id; },
      "the end of the run");
  ASSERT_TRUE(done);
  EXPECT_EQ((*done)["payload"].value("reply", ""), "已接入") << (*done)["payload"];

  // Each line of the record is one model request. A call's result travels in the request after it:
  // the answer to c1 is in bodies[1], to c2 in bodies[2] and to c3 in bodies[3].
  std::vector<std::string> bodies;
  {
    std::ifstream in(record);
    for (std::string line; std::getline(in, line);) bodies.push_back(line);
  }
  // Three tool calls and the closing text make four requests.
  ASSERT_EQ(bodies.size(), 4u);
  EXPECT_NE(bodies[1].find("config_path"), std::string::npos);  // the status answer
  EXPECT_NE(bodies[2].find("mcp_connect"), std::string::npos);   // the save's next action
  const std::string exposed = mcp::manager::exposed_tool_name("user.fs", "read_text_file");
  // Saving alone must not offer the server's tool to the model; its name may appear only in the
  // request that follows the connect.
  EXPECT_EQ(bodies[2].find(exposed), std::string::npos);
  EXPECT_NE(bodies[3].find(exposed), std::string::npos);

  // A read-only run: the save is refused, the status answered.
  const std::string ro_run =
      app.ok("agent_run", {{"prompt", "看看 MCP"}, {"workspace", workspace.string()}, {"approvalMode", "read_only"}})
          .value("run_id", "");
  const auto ro_done = app.wait_line(
      [&](const Json& l) { return l.value("event", "") == "agent://done" && l["payload"].value("run_id", "") == ro_run; },
      "the end of the read-only run");
  ASSERT_TRUE(ro_done);
  {
    // The file is read again from its start, so the earlier lines are dropped first; otherwise
    // they would count twice. The total is 4 requests from the first run plus 3 from this one.
    bodies.clear();
    std::ifstream in(record);
    for (std::string line; std::getline(in, line);) bodies.push_back(line);
  }
  ASSERT_EQ(bodies.size(), 7u);
  // bodies[4] opens the read-only run, so the refusal of r1 is in bodies[5] and the status answer
  // to r2 in bodies[6].
  EXPECT_NE(bodies[5].find("只读模式不允许修改 MCP 配置"), std::string::npos);
  EXPECT_NE(bodies[6].find("saved_does_not_mean_connected"), std::string::npos);
  // Both cards came from the first run: the read-only save was refused without asking the user.
  EXPECT_EQ(app.events("agent://approval").size(), 2u);
  EXPECT_EQ(app.quit().code, 0);
}

}  // namespace
