// The MCP commands through `oxvantis --headless` with the real filesystem MCP server under Node.js: a
// user server saved, previewed with its exact command digest, connected, and called from an agent run
// whose scripted model uses the exposed read_text_file tool (an approval card, then none once the whole
// service is approved, and the server's own refusal outside its workspace); disconnect, a scope made
// stale by an edit, removal, and the end of input stopping every server.
#include <gtest/gtest.h>

#include <dirent.h>

#include <fstream>

#include "common/crypto.h"
#include "common/process.h"
#include "mcp/state.h"
#include "support/card_texts.h"
#include "support/headless.h"
#include "support/mcp_fs_server.h"
#include "support/process_probe.h"
#include "support/scripted_gateway.h"
#include "support/test_files.h"

namespace {

using oxv::Json;
using oxv::testing::HeadlessApp;
using oxv::testing::process_stat_line;
using oxv::testing::read_proc_file;
namespace fs = std::filesystem;
namespace script = oxv::testing::gateway_script;

// Takes a user's MCP server through save, preview, connect, an agent run, disconnect, edit and
// removal, and checks the refusals at save, preview and connect. The order matters: the preview
// needs a saved server and returns a scope, and the connect takes that scope back, so an edit
// between the two makes it stale. The model is a separate scripted program that records each
// request on a line of a file, which is how the test sees what tool results reached it. Server
// processes are found in /proc by the workspace path in their arguments, so their start and end
// are checked against the system and not just the replies.
constexpr const char* kToken = "tok-mcp-E2E-41";
constexpr const char* kCatalogPath = "/api/oxvantis/model-catalog";

// The stream carries one call at index 0 with its arguments in a single piece of compact JSON.
Json call_reply(const std::string& id, const std::string& tool, const Json& args) {
  return script::tool_call_stream({script::tool_call_events(0, id, tool, {oxv::json::compact(args)})});
}

// Processes whose command line mentions `marker` (the test's own folder).
std::vector<pid_t> processes_mentioning(const std::string& marker) {
  std::vector<pid_t> out;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return out;
  while (dirent* entry = ::readdir(proc)) {
    // atoi gives 0 for names that do not start with a digit, such as "self" or "meminfo", so only
    // process folders pass the next check.
    const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (pid <= 0) continue;
    // The arguments in cmdline are separated by NUL bytes. std::string keeps them, so the search
    // also covers what follows the first argument.
    const std::string cmdline = read_proc_file("/proc/" + std::to_string(pid) + "/cmdline");
    const std::string line = process_stat_line(std::to_string(pid));
    // The process name sits in parentheses and may itself contain ')' or spaces, so the search
    // runs from the right. In "12 (a) b) Z 1" the last ')' is at index 8 and the state letter at
    // index 10. An empty or cut line counts as no zombie.
    const auto close = line.rfind(')');
    const bool zombie = close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
    // A zombie has already exited and only waits to be reaped, so it does not count as running.
    if (!zombie && cmdline.find(marker) != std::string::npos) out.push_back(pid);
  }
  ::closedir(proc);
  return out;
}

// Looks up to 300 times with 10 ms between, about three seconds, and returns at the first empty
// result, so a process that ends slightly after the reply still counts as gone.
bool none_left(const std::string& marker) {
  for (int i = 0; i < 300; ++i) {
    if (processes_mentioning(marker).empty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(McpCommandsEndToEnd, UserFilesystemServerInAnAgentRun) {
  const auto fs_server = oxv::testing::mcp_fs_server();
  ASSERT_TRUE(fs_server) << fs_server.error();
  const std::string& entry = fs_server->entry;
  const std::string& node = fs_server->node;

  oxv::testing::TempHome home;
  // The workspace is the one directory passed to the server. The other file lies just above it in
  // the same home, so it exists and is refused for its place alone.
  const fs::path workspace = home.root() / "mcp-ws";
  fs::create_directories(workspace);
  oxv::testing::write_file(workspace / "note.txt", "hello from the filesystem server");
  const fs::path outside = home.root() / "secret.txt";
  oxv::testing::write_file(outside, "never shown");

  // The script must call the tool by the name the model is offered, so the name comes from the
  // program's own function.
  const std::string exposed = mcp::manager::exposed_tool_name("user.fs", "read_text_file");
  const fs::path record = home.root() / "requests.jsonl";
  const fs::path script_path = home.root() / "script.json";
  // One reply for each model request: c1 raises the approval card, c2 repeats the call after the
  // approval, c3 leaves the workspace, and the text ends the run.
  const Json replies = Json::array({
      call_reply("c1", exposed, {{"path", (workspace / "note.txt").string()}}),
      call_reply("c2", exposed, {{"path", (workspace / "note.txt").string()}}),
      call_reply("c3", exposed, {{"path", outside.string()}}),
      script::text_stream({"读完了"}),
  });
  oxv::testing::write_file(script_path, oxv::json::compact(Json{{"replies", replies}}));
  oxv::testing::ScriptedGateway catalog_server;
  // The catalog entry can be served 100 times, so repeated fetches do not use it up.
  catalog_server.push(Json{{"path", kCatalogPath}, {"json", script::one_model_catalog()}, {"times", 100}});
  oxv::testing::ScriptedGatewayProgram gateway(OXV_BINARY_DIR "/tests/scripted_gateway", script_path, record);
  oxv::testing::HeadlessAppOptions options;
  options.home = &home;
  options.env = script::headless_env(gateway.base_url(),
                                     "http://127.0.0.1:" + std::to_string(catalog_server.port()) + kCatalogPath, kToken);
  options.timeout = std::chrono::milliseconds(30000);
  HeadlessApp app(options);

  // Two tools are named here; the connect reports a tool_count of 2, and the approval card lists
  // the same two in sorted order.
  Json server{{"id", "user.fs"},
              {"command", node},
              {"args", Json::array({entry, workspace.string()})},
              {"tools", Json::array({{{"id", "read_text_file"}}, {{"id", "list_allowed_directories"}}})}};
  EXPECT_EQ(app.ok("mcp_user_save", {{"server", server}}), Json());
  // Saving starts nothing: the server is listed as disconnected with no tools.
  EXPECT_EQ(app.ok("mcp_servers_status"), Json::array({{{"id", "user.fs"}, {"state", "disconnected"}, {"tool_count", 0}}}));

  const Json preview = app.ok("mcp_user_connect_preview", {{"serverId", "user.fs"}});
  const std::string scope = preview.value("scope", "");
  // The scope is a 26-character prefix followed by 64 characters, the length of a SHA-256 in hex,
  // so 90 in all.
  ASSERT_EQ(scope.size(), std::string("process.spawn:mcp:user.fs:").size() + 64) << preview;
  EXPECT_TRUE(scope.starts_with("process.spawn:mcp:user.fs:"));
  // The system's sha256sum gives a digest independent of the program's own hashing; its output
  // begins with the 64 hex digits.
  auto sum = oxv::process::run({"sha256sum", node});
  ASSERT_TRUE(sum && sum->success());
  const std::string node_digest = sum->out.substr(0, 64);
  // node's script is pinned like the command: by its real path and digest; the card says where the
  // server writes and what is not pinned.
  const std::string script = std::filesystem::canonical(entry).string();
  // The whole text is compared, so a missing or extra line fails. The command appears as it was
  // saved, and the arguments as a JSON array, which keeps their boundaries visible.
  EXPECT_EQ(preview.value("detail", ""),
            "MCP server ID：user.fs\n\n命令：" + node + "\n完整参数（JSON）：" +
                oxv::json::compact(Json::array({entry, workspace.string()})) + "\n命令文件 SHA-256：" + node_digest +
                "\n" + oxv::testing::kServerWritesAnywhereLine + "\n解释器运行的脚本：" + script + "\n脚本 SHA-256：" +
                oxv::crypto::sha256_file_hex(script).value() + "\n" + oxv::testing::kServerUnpinnedFilesLine);

  const Json connected = app.ok("mcp_user_connect", {{"serverId", "user.fs"}, {"scope", scope}});
  EXPECT_EQ(connected.value("state", ""), "connected") << connected;
  EXPECT_EQ(connected.value("tool_count", 0), 2);
  EXPECT_EQ(connected.value("protocol_version", ""), "2025-11-25");

  // An agent run in mode "auto" whose model calls the exposed tool three times.
  const Json session = app.ok("office_session_create", {{"mode", "agent"},
                                                         {"workspace", workspace.string()},
                                                         {"allowWrite", true},
                                                         {"allowBash", true}});
  // The reply brings the run id while the run is still going on; the card and the end of the run
  // arrive later as events.
  const std::string run_id = app.ok("agent_run", {{"prompt", "读 note.txt"}, {"sessionId", session.value("id", "")}})
                                 .value("run_id", "");
  const auto card = app.wait_event("agent://approval");
  ASSERT_TRUE(card);
  const Json payload = (*card)["payload"];
  EXPECT_EQ(payload.value("kind", ""), "mcp:user.fs:read_text_file");
  EXPECT_EQ(payload.value("title", ""), "调用外部 MCP 工具");
  // The card names the argument fields but not their values, so the path itself does not appear.
  EXPECT_EQ(payload.value("detail", ""), "MCP 服务：user.fs\n工具：read_text_file\n参数字段：path");
  EXPECT_EQ(payload["mcp"], (Json{{"server_id", "user.fs"}, {"tools", Json::array({"list_allowed_directories", "read_text_file"})}}));
  // approve_service covers the server and not this call alone, which is why c2 and c3 go through
  // without a card and the count below stays at one.
  EXPECT_EQ(app.ok("agent_approve", {{"requestId", payload["id"]}, {"decision", "approve_service"}}), true);
  const auto done = app.wait_line(
      [&](const Json& l) { return l.value("event", "") == "agent://done" && l["payload"].value("run_id", "") == run_id; },
      "the end of the run");
  ASSERT_TRUE(done);
  EXPECT_EQ((*done)["payload"].value("reply", ""), "读完了") << (*done)["payload"];
  EXPECT_EQ(app.events("agent://approval").size(), 1u);

  std::vector<std::string> bodies;
  std::ifstream in(record);
  for (std::string line; std::getline(in, line);) bodies.push_back(line);
  // Three tool calls and the closing text make four requests. A call's result travels in the
  // request after it, so c1's first appears in bodies[1] and c3's in bodies[3].
  ASSERT_EQ(bodies.size(), 4u);
  EXPECT_NE(bodies[1].find("hello from the filesystem server"), std::string::npos);
  EXPECT_NE(bodies[2].find("hello from the filesystem server"), std::string::npos);
  EXPECT_NE(bodies[3].find("Access denied - path outside allowed directories"), std::string::npos) << bodies[3].substr(0, 2000);
  // The refusal reaches the model, but the content of the outside file must not.
  EXPECT_EQ(bodies[3].find("never shown"), std::string::npos);

  const std::string marker = workspace.string();
  // Without a running process here, finding none after the disconnect would prove nothing.
  EXPECT_FALSE(processes_mentioning(marker).empty());
  const Json disconnected = app.ok("mcp_server_disconnect", {{"serverId", "user.fs"}});
  EXPECT_EQ(disconnected, (Json{{"id", "user.fs"}, {"state", "disconnected"}, {"tool_count", 0}}));
  EXPECT_TRUE(none_left(marker));

  // A scope from before an edit of the arguments starts nothing.
  const std::string old_scope = app.ok("mcp_user_connect_preview", {{"serverId", "user.fs"}}).value("scope", "");
  // Only the arguments change, by one more directory; the command and the id stay the same, so the
  // arguments alone make the old scope stale.
  server["args"] = Json::array({entry, workspace.string(), home.root().string()});
  EXPECT_EQ(app.ok("mcp_user_save", {{"server", server}}), Json());
  EXPECT_EQ(app.err("mcp_user_connect", {{"serverId", "user.fs"}, {"scope", old_scope}}),
            "mcp_connect_config_changed: 配置或命令在确认后变化，请重新连接");
  // There is no waiting here, because a refused connect must not have started a process at all.
  // The edited arguments still contain the workspace path, so one would be found.
  EXPECT_TRUE(processes_mentioning(marker).empty());
  EXPECT_EQ(app.ok("mcp_user_remove", {{"serverId", "user.fs"}}), Json());
  EXPECT_EQ(app.ok("mcp_servers_status"), Json::array());

  // End of input with a server connected leaves none running.
  server["args"] = Json::array({entry, workspace.string()});
  app.ok("mcp_user_save", {{"server", server}});
  // The server was removed and saved again, so the connect takes its scope from a new preview.
  const std::string fresh = app.ok("mcp_user_connect_preview", {{"serverId", "user.fs"}}).value("scope", "");
  EXPECT_EQ(app.ok("mcp_user_connect", {{"serverId", "user.fs"}, {"scope", fresh}}).value("state", ""), "connected");
  EXPECT_FALSE(processes_mentioning(marker).empty());
  // The server is still connected when the input ends. The check after the exit would find a
  // process that had outlived the program.
  EXPECT_EQ(app.quit().code, 0);
  EXPECT_TRUE(none_left(marker));
}

TEST(McpCommandsEndToEnd, RefusalsLeaveNothingWritten) {
  // Without options the program brings its own home, reached through app.home().
  HeadlessApp app;
  const fs::path file = app.home().app_home() / "mcp" / "user-servers.json";
  const Json base{{"id", "user.x"}, {"command", "/bin/true"}};
  // Lays the given fields over a copy of the base server, so a case differs from the base only in
  // what it patches.
  const auto with = [&](Json patch) {
    Json s = base;
    s.update(patch);
    return s;
  };
  struct Case {
    Json server;
    std::string error;
  };
  // These cases are compared by this prefix alone; the others must match their whole text.
  const std::string invalid_args = "invalid args `server` for command `mcp_user_save`: ";
  // The first two cases fail while the argument is being decoded, the rest on the rules for a
  // user's server. A relative command fails as not absolute, while "/bin/../bin/true" is absolute
  // and so gets as far as the rule on '..'. An eager start and a trusted tool share one message.
  const std::vector<Case> cases = {
      {with({{"env", Json::object()}}), invalid_args},
      {with({{"approval", "Ask"}}), invalid_args},
      {with({{"command", "true"}}), "mcp_user_config_invalid: invalid MCP config at servers[0].command [mcp_config_path_not_absolute]: must be an absolute path"},
      {with({{"command", "/bin/../bin/true"}}), "mcp_user_config_invalid: invalid MCP config at servers[0].command [mcp_config_path_not_normalized]: must not contain '.' or '..' components"},
      {with({{"environment", {{"inherit", Json::array({"OXVANTIS_TOKEN"})}}}}), "mcp_user_config_invalid: invalid MCP config at servers[0].environment.inherit[0] [mcp_config_reserved_environment]: \"OXVANTIS_TOKEN\" is host-sensitive and cannot be exposed to an MCP server"},
      {with({{"environment", {{"variables", Json::array({{{"name", "K"}, {"value", {{"source", "credential_store"}, {"id", "a/b"}}}}})}}}}),
       "mcp_user_config_invalid: invalid MCP config at servers[0].environment.variables[0].value [mcp_config_credential_store_unsupported]: source \"credential_store\" is not supported yet; use {\"source\":\"environment\",\"name\":...}"},
      {with({{"args", Json::array({"--token=abcdef"})}}), "mcp_user_config_invalid: 启动参数不能包含凭据，请使用 environment.variables 的 SecretRef"},
      {with({{"id", "x"}}), "mcp_user_config_invalid: 用户 MCP 服务 ID 必须以 user. 开头，例如 user.rea"},
      {with({{"startup", "eager"}}), "mcp_user_config_invalid: 用户 MCP 必须按需启动，工具使用 ask 审批策略"},
      {with({{"tools", Json::array({{{"id", "t"}, {"approval", "trusted"}}})}}), "mcp_user_config_invalid: 用户 MCP 必须按需启动，工具使用 ask 审批策略"},
  };
  for (const auto& c : cases) {
    const std::string error = app.err("mcp_user_save", {{"server", c.server}});
    if (c.error == invalid_args) EXPECT_TRUE(error.starts_with(invalid_args)) << error;
    else EXPECT_EQ(error, c.error) << c.server;
  }
  // A missing key has its own message, distinct from that of a malformed server.
  EXPECT_TRUE(app.err("mcp_user_save", Json::object()).find("command mcp_user_save missing required key server") != std::string::npos);
  // The file does not exist even after all the refused saves, so a refusal comes before the first
  // write.
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(app.ok("mcp_servers_status"), Json::array());
  // Preview and removal share an error code but not a text, and the disconnect has a code of its
  // own.
  EXPECT_EQ(app.err("mcp_user_connect_preview", {{"serverId", "other"}}), "mcp_user_server_not_found: 请选择用户 MCP 服务");
  EXPECT_EQ(app.err("mcp_user_remove", {{"serverId", "user.none"}}), "mcp_user_server_not_found: 只能移除用户添加的 MCP 服务");
  EXPECT_EQ(app.err("mcp_server_disconnect", {{"serverId", "nope"}}), "mcp_server_not_found: 未知 MCP 服务 nope");

  // A command that is a folder, and a user file over 1 MiB.
  EXPECT_EQ(app.ok("mcp_user_save", {{"server", with({{"command", app.home().root().string()}})}}), Json());
  // A folder passes the save and is refused at the preview, with its resolved path in the message.
  EXPECT_EQ(app.err("mcp_user_connect_preview", {{"serverId", "user.x"}}),
            "mcp_command_not_file: MCP 命令路径不是文件：" + fs::canonical(app.home().root()).string());
  const Json config = app.ok("mcp_user_config");
  // The failed preview leaves the saved server in the configuration.
  EXPECT_EQ(config["config"]["servers"].size(), 1u);
  EXPECT_EQ(config["config_path"], file.string());
  std::string big = oxv::testing::read_file(file);
  // 1048577 is one byte over 1024 * 1024. Padding with spaces keeps the JSON valid, so the size
  // alone causes the refusal.
  big.resize(1048577, ' ');
  oxv::testing::write_file(file, big);
  EXPECT_EQ(app.err("mcp_user_config"), "mcp_user_config_invalid: MCP 配置超过 1 MB");
}

// A command that is a symbolic link is refused when it is saved, naming the file it leads to; preparing
// a pasted server resolves the same link to that file, which saves. A saved command that has since become
// a link is refused alike by the preview and by the connect.
TEST(McpCommandsEndToEnd, CommandThatIsALinkIsRefusedAtSavePreviewAndConnect) {
  HeadlessApp app;
  const fs::path bin = app.home().root() / "bin";
  fs::create_directories(bin);
  const fs::path real = bin / "server-1.2";
  // copy_file follows links, so the copy is a regular file even where /bin/true is a link itself.
  fs::copy_file("/bin/true", real);
  const fs::path link = bin / "server";
  // The link holds just the file name, resolved inside bin, while the refusal must name the full
  // path of the file.
  fs::create_symlink(real.filename(), link);
  const std::string target = fs::canonical(real).string();
  // The message names the command as it was given and then the file to use instead.
  const auto refusal = [&](const fs::path& command) {
    return "mcp_command_not_regular_file: MCP 命令必须是非符号链接普通文件：" + command.string() + "；请改用它指向的文件 " + target;
  };

  EXPECT_EQ(app.err("mcp_user_save", {{"server", {{"id", "user.x"}, {"command", link.string()}}}}), refusal(link));
  EXPECT_EQ(app.ok("mcp_servers_status"), Json::array());
  EXPECT_FALSE(fs::exists(app.home().app_home() / "mcp" / "user-servers.json"));

  // Besides resolving the link, preparing turns the id "x" into "user.x", the id the preview below
  // asks for.
  const Json prepared = app.ok("mcp_user_prepare", {{"server", {{"id", "x"}, {"command", link.string()}}}});
  EXPECT_EQ(prepared["command"], target) << prepared;
  EXPECT_EQ(app.ok("mcp_user_save", {{"server", prepared}}), Json());
  // The preview works while the command is a regular file, so the later refusal comes from the
  // swap.
  EXPECT_TRUE(app.ok("mcp_user_connect_preview", {{"serverId", "user.x"}}).contains("scope"));

  // The saved file replaced by a link to it.
  const fs::path moved = bin / "server-1.3";
  // The saved path keeps its text, but a link now stands there and the file has moved to
  // server-1.3.
  fs::rename(real, moved);
  fs::create_symlink(moved.filename(), real);
  const std::string moved_target = fs::canonical(moved).string();
  // The roles have shifted: the former target is now the link being refused, and the moved file is
  // the one to use.
  const std::string later = "mcp_command_not_regular_file: MCP 命令必须是非符号链接普通文件：" + target + "；请改用它指向的文件 " + moved_target;
  EXPECT_EQ(app.err("mcp_user_connect_preview", {{"serverId", "user.x"}}), later);
  // This scope has the right form but comes from no preview. The answer is still the link refusal
  // and not the changed-configuration error, so the command's file is checked before the scope is
  // compared.
  EXPECT_EQ(app.err("mcp_user_connect", {{"serverId", "user.x"}, {"scope", "process.spawn:mcp:user.x:" + std::string(64, '0')}}), later);
}

}  // namespace
