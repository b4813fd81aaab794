// Pasted user servers prepared on real folders (an npx link into an npm tree, PATH search, refusals),
// and the "mcp_manage" and "mcp_connect" tools the manager offers every run: their pinned texts, the
// approval kinds and cards, the status object, saving into the real user file, and a connect of the
// scripted server after approval; a script command starts from its path, and only as approved.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <utility>

#include "common/command_sandbox.h"
#include "common/crypto.h"
#include "common/settings.h"
#include "mcp/manager.h"
#include "mcp/user_config.h"
#include "mcp/user_prepare.h"
#include "process/launch.h"
#include "support/card_texts.h"
#include "support/temp_home.h"
#include "support/test_files.h"

namespace {

using oxv::Json;
namespace manage_fs = std::filesystem;

// Follows a user's server from pasted JSON to a started process. The preparer turns the JSON into
// a configuration with a resolved command, mcp_manage saves or removes it after asking, and a
// fresh snapshot of the manager then offers mcp_connect for it. Connecting has two halves: a
// preparation, which holds the card's text and the digests, and the start, which acts on that
// preparation. The recording broker stands in for the person who approves, so the tests can
// compare what was shown with what was saved or started. Tests that write files do so under a
// temporary home, and PATH and other variables are changed through scoped overrides.
void manage_write(const manage_fs::path& path, const std::string& text) {
  manage_fs::create_directories(path.parent_path());
  // Opening the stream truncates, so a second write to the same path replaces the content but
  // keeps the file's mode. The script test below relies on both.
  std::ofstream(path) << text;
}

// Records every card and answers with the preset outcome.
class ManageRecordingBroker : public agent::approval::ApprovalBroker {
 public:
  // Answers at once instead of waiting for a person. The card is stored before the outcome is
  // returned, so denied requests count in cards too.
  agent::approval::ApprovalOutcome ask(platform::AppHandle*, const run_records::RunIdentity&, std::string_view kind,
                                       std::string_view title, std::string_view detail,
                                       const agent_records::CancelToken&) override {
    cards.push_back(Json{{"kind", kind}, {"title", title}, {"detail", detail}});
    return outcome;
  }
  // Tests change this between calls to deny one request and approve the next with the same broker.
  agent::approval::ApprovalOutcome outcome = agent::approval::ApprovalOutcome::approved;
  std::vector<Json> cards;
};

// Gives a null pointer when no tool has the name, which tests use to check that a tool is not
// offered.
agent::registry::ToolPtr manage_find(const std::vector<agent::registry::ToolPtr>& tools, const std::string& name) {
  for (const auto& tool : tools) {
    if (tool->name() == name) return tool;
  }
  return nullptr;
}

// A success becomes the marker "<ok>", so a call that should have been refused shows up as a plain
// text mismatch instead of a read of an error that is not there.
std::string manage_error(const agent_records::tool::ToolResult<agent_records::tool::ToolOutput>& result) {
  return result ? std::string("<ok>") : result.error().message;
}

// An npm tree the way a package manager installs it: bin/npx a link to the entry script, node beside it.
struct ManageNodeTree {
  manage_fs::path bin;
  // The link's target is relative and so is resolved from bin: bin/npx leads to
  // bin/node_modules/npm/bin/npx-cli.js. Node must lie in the same folder as the link, because the
  // tests expect it to become the command.
  explicit ManageNodeTree(const manage_fs::path& root) : bin(root / "bin") {
    manage_write(bin / "node", "#!/bin/sh\n");
    manage_write(bin / "node_modules/npm/bin/npx-cli.js", "// npx\n");
    manage_fs::create_symlink("node_modules/npm/bin/npx-cli.js", bin / "npx");
  }
};

// The command npx is replaced by the node beside it, and the script the link leads to becomes the
// first argument, ahead of the user's own.
TEST(McpUserPrepare, NpxWrapperBecomesNodeWithTheEntryScript) {
  oxv::testing::TempHome home;
  ManageNodeTree tree(home.root());
  oxv::settings::ScopedOverrides path;
  // The first entry names a folder that was not created, so the search has to pass over it and go
  // on to the tree.
  path.set("PATH", (home.root() / "empty").string() + ":" + tree.bin.string());
  auto prepared = mcp::user_config::prepare_user_server(
      Json::parse(R"({"mcpServers":{"rea":{"id":"other","command":"npx","args":["-y","pkg"]}}})"));
  ASSERT_TRUE(prepared) << prepared.error().to_string();
  // The key in mcpServers wins over the id inside the entry: "rea" replaces "other" and then gets
  // the "user." prefix.
  EXPECT_EQ(prepared->id, "user.rea");
  EXPECT_EQ(prepared->command, manage_fs::canonical(tree.bin / "node").string());
  EXPECT_EQ(prepared->args, (std::vector<std::string>{
                                manage_fs::canonical(tree.bin / "node_modules/npm/bin/npx-cli.js").string(), "-y", "pkg"}));
  // With no time-outs given, an npx server gets two minutes both to start and to answer a call.
  EXPECT_EQ(prepared->timeouts.startup_ms, 120000u);
  EXPECT_EQ(prepared->timeouts.call_ms, 120000u);
  EXPECT_EQ(prepared->environment.inherit,
            (std::vector<std::string>{"PATH", "PATHEXT", "SYSTEMROOT", "TEMP", "TMP", "TMPDIR", "LANG"}));

  // The absolute npx is treated like the bare name; a given inherit list and time-outs are kept.
  auto absolute = mcp::user_config::prepare_user_server(Json{{"id", "rea"},
                                                             {"command", (tree.bin / "npx").string()},
                                                             {"timeouts", Json{{"call_ms", 5000}}},
                                                             {"environment", Json{{"inherit", {"LANG"}}}}});
  ASSERT_TRUE(absolute) << absolute.error().to_string();
  EXPECT_EQ(absolute->id, "user.rea");
  EXPECT_EQ(absolute->command, manage_fs::canonical(tree.bin / "node").string());
  // No arguments were given, so the entry script stands alone.
  EXPECT_EQ(absolute->args.size(), 1u);
  // Giving only call_ms is enough to turn off the longer npx values: the start time-out is then
  // 15000, not 120000.
  EXPECT_EQ(absolute->timeouts.startup_ms, 15000u);
  EXPECT_EQ(absolute->environment.inherit, std::vector<std::string>{"LANG"});
}

// The node of the format converter and the programs of pasted servers are looked for in the same folders.
TEST(McpUserPrepare, SearchFoldersArePathEntriesThenTheInstallFolders) {
  // These folders follow the PATH entries in this order, also when PATH is unset.
  const std::vector<manage_fs::path> fallback{"/opt/homebrew/bin", "/usr/local/bin", "/usr/bin"};
  struct Case {
    std::optional<std::string> path;
    std::vector<manage_fs::path> entries;
  } cases[] = {
      {std::nullopt, {}},
      {"/a", {"/a"}},
      {"/a::rel:/b/", {"/a", "", "rel", "/b/"}},
      {":/a:", {"", "/a", ""}},
  };
  // PATH is split at each colon and nothing is dropped or tidied: "/a::rel:/b/" gives four
  // entries, with the empty one, the relative one and the trailing slash kept. A colon at either
  // end gives an empty entry there, so ":/a:" gives three.
  for (const auto& c : cases) {
    oxv::settings::ScopedOverrides vars;
    vars.set("PATH", c.path);
    std::vector<manage_fs::path> want = c.entries;
    want.insert(want.end(), fallback.begin(), fallback.end());
    // Paths compare by their parts, so "/b/" and "/b" differ and a lost trailing slash would be
    // noticed.
    EXPECT_EQ(mcp::user_config::command_search_folders(), want) << c.path.value_or("(unset)");
  }
}

// Covers the two lookups below the preparer, by name and by path, and then the refusals of the
// preparer with their exact texts.
TEST(McpUserPrepare, CommandsAreFoundOrRefused) {
  oxv::testing::TempHome home;
  const auto first = home.root() / "first";
  const auto second = home.root() / "second";
  manage_fs::create_directories(first / "tool");  // a folder of the same name is not taken
  manage_write(second / "tool", "#!/bin/sh\n");
  manage_write(home.root() / "plain/npx", "#!/bin/sh\n");  // npx without its npm tree
  manage_fs::create_symlink(second / "tool", home.root() / "linked");
  oxv::settings::ScopedOverrides path;
  // The folder named "tool" comes first in PATH and the real file second, so a search that only
  // asked whether the name exists would stop too early.
  path.set("PATH", first.string() + ":" + second.string());

  auto found = mcp::user_config::resolve_command("tool");
  ASSERT_TRUE(found);
  // The search by name returns the folder joined with the name, without resolving links; that is
  // left to canonical_command_file.
  EXPECT_EQ(*found, second / "tool");
  EXPECT_EQ(mcp::user_config::canonical_command_file(home.root() / "linked").value(), manage_fs::canonical(second / "tool"));
  // A path that does not exist comes back unchanged instead of as an error, while an existing
  // folder is refused.
  EXPECT_EQ(mcp::user_config::canonical_command_file("/no/such/program").value(), manage_fs::path("/no/such/program"));
  EXPECT_EQ(mcp::user_config::canonical_command_file(first).error().message, "MCP 命令路径不是普通文件");
  {
    // Without PATH only the fixed install folders are left. The first five characters are compared
    // because sh may be found in either /usr/local/bin or /usr/bin.
    oxv::settings::ScopedOverrides unset;
    unset.set("PATH", std::nullopt);
    EXPECT_EQ(mcp::user_config::resolve_command("sh").value().parent_path().string().substr(0, 5), "/usr/");
  }
  auto linked = mcp::user_config::prepare_user_server(Json{{"id", "user.t"}, {"command", (home.root() / "linked").string()}});
  ASSERT_TRUE(linked);
  // The configuration keeps the file the link leads to, not the link.
  EXPECT_EQ(linked->command, manage_fs::canonical(second / "tool").string());

  const std::string wrong_path = "命令必须是绝对路径或 PATH 中的程序名";
  // Each input has one fault. Where the command is not that fault it is "tool", which the PATH set
  // above can find, so the expected message cannot be hidden by a failed lookup. A command with a
  // slash must be absolute, so "./server" and "bin/server" get the same text as an empty one.
  const struct {
    Json input;
    std::string message;
  } cases[] = {
      {Json::parse(R"({"mcpServers":{"a":{"command":"tool"},"b":{"command":"tool"}}})"), "请一次添加一个 MCP 服务"},
      {Json::parse(R"({"mcpServers":{}})"), "请一次添加一个 MCP 服务"},
      {Json::parse(R"({"mcpServers":[]})"), "mcpServers 必须是对象"},
      {Json::parse(R"({"mcpServers":{"a":"tool"}})"), "MCP 服务必须是对象"},
      {Json::parse(R"({"mcpServers":{"a":{"command":"tool","env":{"K":"v"}}}})"),
       "请将 env 明文改为 environment.variables 的 SecretRef 引用"},
      {Json::array({"tool"}), "MCP 配置必须是 JSON 对象"},
      {Json{{"id", "a"}, {"command", "./server"}}, wrong_path},
      {Json{{"id", "a"}, {"command", "bin/server"}}, wrong_path},
      {Json{{"id", "a"}, {"command", ""}}, wrong_path},
      {Json{{"id", "a"}, {"command", "oxv-no-such-program"}},
       "未找到程序 oxv-no-such-program；请安装相应运行时，或填写可执行文件绝对路径"},
      {Json{{"id", "a"}, {"command", (home.root() / "plain/npx").string()}},
       "找不到 npm/npx 的 JS 入口，请填写 node 与已安装 MCP 入口脚本"},
      {Json{{"id", "a"}, {"command", "tool"}, {"startup", "eager"}}, "用户 MCP 必须按需启动，工具使用 ask 审批策略"},
      {Json{{"id", "a"}, {"command", "tool"}, {"tools", Json::array({Json{{"id", "x"}, {"approval", "trusted"}}})}},
       "用户 MCP 必须按需启动，工具使用 ask 审批策略"},
  };
  // The code is the same for all of these, so only the message tells the faults apart.
  for (const auto& c : cases) {
    auto prepared = mcp::user_config::prepare_user_server(c.input);
    ASSERT_FALSE(prepared) << c.input.dump();
    EXPECT_EQ(prepared.error().code, "mcp_user_config_invalid") << c.input.dump();
    EXPECT_EQ(prepared.error().message, c.message) << c.input.dump();
  }
  // Keys another host writes are refused by the reader itself.
  for (const char* key : {"type", "env", "disabled"}) {
    // The entry is good apart from the one added key.
    auto prepared = mcp::user_config::prepare_user_server(Json{{"id", "a"}, {"command", "tool"}, {key, "x"}});
    ASSERT_FALSE(prepared) << key;
    EXPECT_EQ(prepared.error().code, "mcp_user_config_invalid");
    // Only the name of the key is looked for, as the rest of this text is not fixed here.
    EXPECT_NE(prepared.error().message.find(key), std::string::npos) << prepared.error().message;
  }
}

// The temporary home is declared first, so it is in place before the manager is built and is
// destroyed after it. The manager starts with no servers.
struct ManageFixture {
  oxv::testing::TempHome home;
  std::shared_ptr<mcp::manager::McpManager> manager = mcp::manager::McpManager::create(mcp::config::McpConfig{});
  std::shared_ptr<ManageRecordingBroker> broker = std::make_shared<ManageRecordingBroker>();
  agent::tool::ToolContext context;
  ManageFixture() {
    // The context shares the broker with the fixture, so an outcome set on the fixture applies to
    // the next call of a tool.
    context.approvals = broker;
    context.approval_mode = agent::registry::AgentMode::automatic;
  }
  // Takes a new snapshot for each call, so a tool fetched after a save reflects the saved
  // configuration.
  agent::registry::ToolPtr tool(const std::string& name) const { return manage_find(manager->snapshot(), name); }
};

// The texts a model sees are compared in full, so a change of wording, of a limit or of the order
// of keys in the schema has to be made here as well.
TEST(McpManageTool, DescriptionAndSchemaArePinned) {
  ManageFixture f;
  const auto tool = f.tool("mcp_manage");
  ASSERT_NE(tool, nullptr);
  EXPECT_EQ(f.manager->snapshot().size(), 1u);  // no server to connect: no mcp_connect
  // The digests are compared instead of the texts, so a failure prints two hashes and not the
  // description that differs.
  EXPECT_EQ(oxv::crypto::sha256_hex(tool->description()),
            oxv::crypto::sha256_hex(
                "管理沃凡缇自己的 MCP 扩展。status 返回配置位置、服务和状态；save/remove 由本工具展示精确配置并等待 Host 审批，直接调用，不要再要求用户文字确认。server 参数有完整 schema；command 可用 node/npx，Host 负责定位、解析符号链接和补齐 PATH，不传 env 明文。保存不等于连接；用户要求安装接入时继续调用 mcp_connect，只有用户要求仅保存才停止。tools 是精确远端 ID 策略，空数组可发现但不授权调用。不要运行其他客户端 setup 或索要配置截图。"));
  // The schema of one server is used twice in the expected text: once for a server given directly,
  // and once as the value type under mcpServers, where exactly one entry is allowed.
  const std::string server =
      R"({"type":"object","properties":{"id":{"type":"string","description":"服务 ID，如 user.rea；原生配置也可用外层 server_id 提供"},"transport":{"type":"string","enum":["stdio"]},"command":{"type":"string","description":"可执行文件绝对路径或程序名，例如 npx；Host 自动定位并解析符号链接"},"args":{"type":"array","items":{"type":"string"}},"cwd":{"type":["string","null"]},"startup":{"type":"string","enum":["on_demand"]},"approval":{"type":"string","enum":["ask"]},"timeouts":{"type":"object","properties":{"startup_ms":{"type":"integer","minimum":100,"maximum":300000},"call_ms":{"type":"integer","minimum":100,"maximum":3600000},"shutdown_ms":{"type":"integer","minimum":100,"maximum":60000}},"additionalProperties":false},"environment":{"type":"object","description":"通常省略，Host 自动补齐运行时 PATH；禁止 env 明文凭据","properties":{"inherit":{"type":"array","items":{"type":"string"},"description":"非敏感环境变量名称数组，例如 [PATH,LANG]，不能是布尔值"},"variables":{"type":"array","items":{"type":"object","properties":{"name":{"type":"string"},"value":{"oneOf":[{"type":"object","properties":{"source":{"const":"environment"},"name":{"type":"string"}},"required":["source","name"],"additionalProperties":false}]}},"required":["name","value"],"additionalProperties":false},"description":"引用数组，例如 [{name:API_KEY,value:{source:environment,name:REA_API_KEY}}]；禁止明文值"}},"additionalProperties":false},"limits":{"type":"object","description":"可选资源上限，省略用默认（内存 4096MB、Windows 进程数 64、Unix 文件句柄 1024、CPU 不限）；0 表示不限","properties":{"memory_mb":{"type":"integer","minimum":0,"maximum":1048576},"cpu_seconds":{"type":"integer","minimum":0,"maximum":2592000},"max_processes":{"type":"integer","minimum":0,"maximum":4096},"max_open_files":{"type":"integer","minimum":0,"maximum":65536}},"additionalProperties":false},"tools":{"type":"array","description":"精确获授权远端工具 ID；空数组可连接和发现，但不会授权调用","items":{"type":"object","properties":{"id":{"type":"string"},"approval":{"type":["string","null"],"enum":["ask",null]}},"required":["id"],"additionalProperties":false}}},"required":["command"],"additionalProperties":false})";
  const std::string expected =
      R"({"type":"object","properties":{"action":{"type":"string","enum":["status","save","remove"]},"server":{"description":"save 必填。推荐 {id:user.rea,command:npx,args:[-y,rea-agents@6.4.0,mcp],tools:[]}；也可单个 mcpServers 导入，不传 env","anyOf":[)" +
      server + R"(,{"type":"object","properties":{"mcpServers":{"type":"object","minProperties":1,"maxProperties":1,"additionalProperties":)" +
      server +
      R"(}},"required":["mcpServers"],"additionalProperties":false}]},"server_id":{"type":"string","description":"remove 必填；save 可提供服务 ID，必须与 server 中的服务 ID 一致"}},"required":["action"],"additionalProperties":false})";
  EXPECT_EQ(tool->params_schema().dump(), expected);
  const auto metadata = agent::tool::normalize_tool_metadata(*tool);
  // The descriptor is read after normalising, which is the form that combines what the tool
  // declares.
  EXPECT_EQ(metadata.descriptor.provider_module_id, "com.oxvantis.core.mcp");
  EXPECT_EQ(metadata.descriptor.permissions, std::vector<std::string>{"external_side_effect"});
  EXPECT_EQ(metadata.descriptor.danger, agent::tool::ToolDangerClass::privileged);
  EXPECT_FALSE(metadata.descriptor.supports_cancel);
}

// Runs one manager through status, refusals, a denied save, an approved save and a removal. Later
// steps count on earlier ones: the card indexes include the denied request, and only a saved
// server can be removed.
TEST(McpManageTool, StatusSaveAndRemoveGoThroughApproval) {
  ManageFixture f;
  const auto tool = f.tool("mcp_manage");
  const auto user_file = mcp::user_config::user_config_path();
  // No id is given, so the save below must take it from server_id. The empty tools list is there
  // to bring out the warning.
  const Json server{{"command", "/bin/sh"}, {"args", {"-c", "true"}}, {"tools", Json::array()}};

  // A read-only run may look, not change; an unknown action is refused as a change there.
  f.context.approval_mode = agent::registry::AgentMode::read_only;
  auto status = tool->execute(Json{{"action", "status"}}, f.context);
  ASSERT_TRUE(status) << status.error().message;
  for (const char* action : {"save", "remove", "list"}) {
    EXPECT_EQ(manage_error(tool->execute(Json{{"action", action}, {"server", server}}, f.context)),
              "只读模式不允许修改 MCP 配置");
  }
  EXPECT_EQ(status->structured["config_path"], user_file.string());
  // Nothing has been saved yet, and status still answers with a complete, empty configuration.
  EXPECT_EQ(status->structured["config"], (Json{{"schema_version", 1}, {"servers", Json::array()}}));
  EXPECT_TRUE(status->structured["saved_server_id"].is_null());
  EXPECT_TRUE(status->structured["next_action"].is_null());

  f.context.approval_mode = agent::registry::AgentMode::automatic;
  const struct {
    Json args;
    std::string message;
  } refusals[] = {
      {Json::object(), "缺少 action"},
      {Json{{"action", "list"}}, "未知 MCP 操作"},
      {Json{{"action", "save"}}, "缺少 server"},
      {Json{{"action", "remove"}}, "缺少 server_id"},
      {Json{{"action", "save"}, {"server_id", "user.x"}, {"server", Json{{"id", "user.y"}, {"command", "/bin/sh"}}}},
       "mcp_user_config_invalid: server_id 必须与 server 中的服务 ID 一致"},
  };
  for (const auto& r : refusals) EXPECT_EQ(manage_error(tool->execute(r.args, f.context)), r.message) << r.args.dump();
  // None of the refusals above reached the broker: faulty arguments are turned down before anyone
  // is asked.
  EXPECT_TRUE(f.broker->cards.empty());

  // A denied save writes nothing.
  f.broker->outcome = agent::approval::ApprovalOutcome::denied;
  EXPECT_EQ(manage_error(tool->execute(Json{{"action", "save"}, {"server_id", "rea"}, {"server", server}}, f.context)),
            agent::approval::refusal_text(agent::approval::ApprovalOutcome::denied));
  EXPECT_FALSE(manage_fs::exists(user_file));

  f.broker->outcome = agent::approval::ApprovalOutcome::approved;
  // The short id "rea" is accepted here and stored as "user.rea".
  auto saved = tool->execute(Json{{"action", "save"}, {"server_id", "rea"}, {"server", server}}, f.context);
  ASSERT_TRUE(saved) << saved.error().message;
  // One card from the denied save and one from this one.
  ASSERT_EQ(f.broker->cards.size(), 2u);
  const std::string text = f.broker->cards[1]["detail"];
  EXPECT_EQ(f.broker->cards[0], f.broker->cards[1]);  // the same text asks under the same kind
  // The kind ends in the digest of the card's text, so a configuration that differs in any shown
  // character asks under a different kind.
  EXPECT_EQ(f.broker->cards[1]["kind"], "mcp.config.save:" + oxv::crypto::sha256_hex(text));
  EXPECT_EQ(f.broker->cards[1]["title"], "保存沃凡缇 MCP 扩展");
  EXPECT_EQ(Json::parse(text)["id"], "user.rea");
  // The card shows the resolved program. Where /bin/sh is a link, that is the file behind it.
  EXPECT_EQ(Json::parse(text)["command"], manage_fs::canonical("/bin/sh").string());
  const Json& answer = saved->structured;
  // Collected in the order of the answer, so the order of the keys is checked along with their
  // names.
  std::vector<std::string> keys;
  for (auto it = answer.begin(); it != answer.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"config_path", "config", "statuses", "discovered_tools", "catalog_refresh",
                                            "new_provider_grants", "saved_does_not_mean_connected", "saved_server_id",
                                            "next_action", "warnings"}));
  // "tools": [] authorises nothing: the answer and the server's status say why no tool will be offered.
  EXPECT_EQ(answer["warnings"], Json::array({std::string(mcp::manager::kNoToolsWarning)}));
  ASSERT_EQ(answer["statuses"].size(), 1u);
  EXPECT_EQ(answer["statuses"][0]["warning"], std::string(mcp::manager::kNoToolsWarning));
  EXPECT_EQ(answer["saved_server_id"], "user.rea");
  EXPECT_EQ(answer["saved_does_not_mean_connected"], true);
  EXPECT_EQ(answer["next_action"]["tool"], "mcp_connect");
  // The arguments can be passed to mcp_connect as they are, with the prefixed id.
  EXPECT_EQ(answer["next_action"]["arguments"], (Json{{"server_id", "user.rea"}}));
  EXPECT_EQ(answer["config"]["servers"][0]["id"], "user.rea");
  EXPECT_TRUE(manage_fs::exists(user_file));
  // The saved server is connectable from the next snapshot on.
  const auto connect = f.tool("mcp_connect");
  ASSERT_NE(connect, nullptr);
  // The schema lists the connectable ids themselves, so the saved server must appear in it by its
  // full id.
  EXPECT_EQ(connect->params_schema()["properties"]["server_id"]["enum"], Json::array({"user.rea"}));

  // Removal takes the exact id, without the prefix.
  EXPECT_EQ(manage_error(tool->execute(Json{{"action", "remove"}, {"server_id", "rea"}}, f.context)),
            "只能移除用户添加的 MCP 服务");
  // Saving took "rea", but removing needs the stored id "user.rea".
  auto removed = tool->execute(Json{{"action", "remove"}, {"server_id", "user.rea"}}, f.context);
  ASSERT_TRUE(removed) << removed.error().message;
  // Built like the kind of a save, over the text of the removal card.
  EXPECT_EQ(f.broker->cards.back()["kind"],
            "mcp.config.remove:" + oxv::crypto::sha256_hex(f.broker->cards.back()["detail"].get<std::string>()));
  EXPECT_EQ(f.broker->cards.back()["title"], "移除沃凡缇 MCP 扩展");
  // Checked in the answer of the removal itself, without asking for the status again.
  EXPECT_TRUE(removed->structured["config"]["servers"].empty());
  EXPECT_TRUE(removed->structured["next_action"].is_null());
}

// The preview shows a person which variables a server will receive. It may name them but must not
// hold what they contain.
TEST(McpUserConnect, PreviewNamesThePassedEnvironmentNeverItsValues) {
  ManageFixture f;
  oxv::settings::ScopedOverrides env;
  // A value that would not occur in the preview by chance, so finding it there can only mean that
  // it leaked.
  env.set("REA_SECRET_SOURCE", std::string("rea-secret-value-123"));
  env.set("LANG", std::string("C.UTF-8"));
  mcp::config::McpStdioServerConfig server;
  server.id = "user.rea";
  server.command = manage_fs::canonical("/bin/sh").string();
  server.environment.inherit = {"LANG"};
  // The server sees API_KEY, and its value is read from REA_SECRET_SOURCE; only the name of the
  // source is stored.
  server.environment.variables.push_back(
      {"API_KEY", {mcp::config::SecretRef::Source::environment, "REA_SECRET_SOURCE"}});
  server.tools.push_back({"search", std::nullopt});
  ASSERT_TRUE(f.manager->save_user_server(server));
  auto preview = f.manager->user_connect_preview("user.rea");
  ASSERT_TRUE(preview) << preview.error().to_string();
  // HOME and PATH are listed although the configuration asks for neither, since they are passed as
  // well. The names come out sorted.
  EXPECT_EQ((*preview)["environment"], Json::array({"API_KEY", "HOME", "LANG", "PATH"}));
  // The whole preview is searched, not just its list of variables.
  EXPECT_EQ(preview->dump().find("rea-secret-value-123"), std::string::npos);
  // A server whose tools list authorises something carries no warning.
  for (const auto& status : f.manager->statuses()) EXPECT_FALSE(status.warning) << status.id;

  // The program's own credentials cannot be named as a source, whatever the server calls them.
  server.environment.variables[0].value.key = "OXV_IMAGE_API_KEY";
  // The same server was saved a few lines above, so the refusal comes from the new source name
  // alone; the server's own name for the variable is still API_KEY.
  auto refused = f.manager->save_user_server(server);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("mcp_config_reserved_environment"), std::string::npos) << refused.error().message;
}

// Goes through the tool as a run would: refused arguments, a denied card, an approved connect, and
// a second connect that is turned down. The scripted server is a real child process.
TEST(McpConnectTool, ConnectsTheScriptedServerAfterApproval) {
  oxv::testing::TempHome home;
  mcp::config::McpStdioServerConfig config;
  config.id = "script";
  config.command = OXV_BINARY_DIR "/tests/mcp_script_server";
  config.tools.push_back({"echo", std::nullopt});
  // A copy that differs only in its id and in being disabled, to show that such a server is
  // neither listed nor accepted.
  mcp::config::McpStdioServerConfig off = config;
  off.id = "off";
  off.startup = mcp::config::McpStartupMode::disabled;
  mcp::config::McpConfig all;
  all.servers = {config, off};
  auto manager = mcp::manager::McpManager::create(all);
  auto broker = std::make_shared<ManageRecordingBroker>();
  agent::tool::ToolContext context;
  context.approvals = broker;

  const auto tool = manage_find(manager->snapshot(), "mcp_connect");
  ASSERT_NE(tool, nullptr);
  EXPECT_EQ(tool->description(),
            "连接当前目录中的精确 MCP 服务。直接调用本工具；Host 自动计算可执行文件 SHA-256、展示服务 ID/命令/完整参数并等待用户审批，批准后继续连接。不要自行读取哈希、要求先回复确认连接或绕过审批。拒绝、取消或真实连接错误时报告原因。");
  // The list of ids holds "script" alone; the disabled server is left out.
  EXPECT_EQ(tool->params_schema().dump(),
            R"({"type":"object","properties":{"server_id":{"type":"string","enum":["script"],"description":"当前 Host 配置中已启用且尚未连接的精确 MCP server ID"}},"required":["server_id"],"additionalProperties":false})");
  const auto metadata = agent::tool::normalize_tool_metadata(*tool);
  EXPECT_EQ(metadata.descriptor.capabilities, std::vector<std::string>{"external_tools"});
  EXPECT_EQ(metadata.descriptor.permissions, std::vector<std::string>{"process_spawn"});
  EXPECT_TRUE(metadata.descriptor.supports_cancel);

  // A value of the wrong type and an id that is not on the list get different messages, and
  // neither produces a card, as the count below shows.
  EXPECT_EQ(manage_error(tool->execute(Json{{"server_id", 7}}, context)), "server_id 必须是当前列表中的字符串");
  EXPECT_EQ(manage_error(tool->execute(Json{{"server_id", "off"}}, context)), "该 MCP 服务不在当前可连接列表中");
  broker->outcome = agent::approval::ApprovalOutcome::denied;
  EXPECT_EQ(manage_error(tool->execute(Json{{"server_id", "script"}}, context)),
            agent::approval::refusal_text(agent::approval::ApprovalOutcome::denied));
  ASSERT_EQ(broker->cards.size(), 1u);
  EXPECT_EQ(broker->cards[0]["title"], "启动本地 MCP 服务");
  // Prepared again from the unchanged program, this gives the same scope and text as the denied
  // card, so the card is exactly what prepare_connect returns.
  auto preparation = manager->prepare_connect("script");
  ASSERT_TRUE(preparation);
  EXPECT_EQ(broker->cards[0]["kind"], preparation->scope);
  EXPECT_EQ(broker->cards[0]["detail"], preparation->detail);

  broker->outcome = agent::approval::ApprovalOutcome::approved;
  auto connected = tool->execute(Json{{"server_id", "script"}}, context);
  ASSERT_TRUE(connected) << connected.error().message;
  EXPECT_EQ(connected->structured["connected"], true);
  EXPECT_EQ(connected->structured["server"]["state"], "connected");
  // The new tools are not part of the current step's catalog; they come with the next one.
  EXPECT_EQ(connected->structured["catalog_refresh"], "next_agent_step");
  // Connected now: the next snapshot holds its tool and no longer offers mcp_connect.
  const auto next = manager->snapshot();
  EXPECT_EQ(manage_find(next, "mcp_connect"), nullptr);
  EXPECT_NE(manage_find(next, "mcp_manage"), nullptr);
  // These are mcp_manage and the server's echo tool.
  EXPECT_EQ(next.size(), 2u);
  // The tool from the first snapshot can still be called after the catalog has changed, so the
  // state must be checked when it runs and not only when it is offered. The code is carried in the
  // error's details.
  auto failed = tool->execute(Json{{"server_id", "script"}}, context);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().details.value()["code"], "mcp_server_connected");
  manager->shutdown_and_wait(std::chrono::seconds(5));
}

// A `#!` command: compared with the card's digest where it starts, then started under its path (served
// to its interpreter), so that it sees its own name (and finds the file beside it) and holds no
// descriptor of ours; its interpreter (here a copy of sh beside it) is on the card after the existing
// lines and part of what is approved. One whose script or interpreter changed after its card never
// starts.
TEST(McpConnectTool, AScriptCommandStartsUnderItsPathOnlyAsApproved) {
  oxv::testing::TempHome home;
  // Canonical from the start, because the script's own name and the interpreter's path are later
  // compared as text.
  const manage_fs::path folder = manage_fs::canonical(home.root()) / "bin";
  const manage_fs::path script = folder / "server.sh", marker = folder / "ran.txt", interpreter = folder / "interp";
  // When it runs, the script appends three things to the marker: the name it was started under,
  // the content of the file beside it, and the open descriptors. The last are those of ls, which
  // has the three standard ones and 3 for the folder it is reading, so "0 1 2 3 " means nothing
  // else was inherited.
  const std::string text = "#!" + interpreter.string() +
                           "\n{ echo \"$0\"; cat \"$(dirname \"$0\")/beside.txt\"; ls /proc/self/fd | tr '\\n' ' '; echo; } >> '" +
                           marker.string() + "'\n";
  // The bytes of the real shell, written out as the interpreter for each case, so the test can
  // alter its interpreter without touching the system's.
  const std::string shell = oxv::testing::read_file(manage_fs::canonical("/bin/sh"));
  manage_write(script, text);
  // Set once, since rewriting the file in the loop keeps its mode.
  manage_fs::permissions(script, manage_fs::perms(0755));
  manage_write(folder / "beside.txt", "found beside\n");
  mcp::config::McpStdioServerConfig config;
  config.id = "script-file";
  config.command = script.string();
  // Bounds the wait for a handshake that this script does not answer.
  config.timeouts.startup_ms = 2000;
  mcp::config::McpConfig all;
  all.servers = {config};
  auto manager = mcp::manager::McpManager::create(all);
  struct Case {
    const char* name;
    const char* changed_after_card;  // "script", "interpreter" or nothing
    std::string code;
    std::string ran;
  } cases[] = {
      {"as approved", "", "mcp_initialize_failed", script.string() + "\nfound beside\n0 1 2 3 \n"},
      {"script changed after its card", "script", "mcp_connect_command_changed", ""},
      {"interpreter changed after its card", "interpreter", "mcp_connect_command_changed", ""},
  };
  // Each case restores the files, prepares the card, makes its change, and only then connects; the
  // change has to fall between card and start to be the one under test.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The script appends, so output left from an earlier case would be taken for output of this
    // one. Removing a file that does not exist is not an error.
    manage_fs::remove(marker);
    manage_write(script, text);
    manage_write(interpreter, shell);
    manage_fs::permissions(interpreter, manage_fs::perms(0755));
    auto preparation = manager->prepare_connect("script-file");
    ASSERT_TRUE(preparation) << preparation.error().to_string();
    // This digest covers the script's bytes; the interpreter has its own digest on the card.
    EXPECT_EQ(preparation->command_digest, oxv::crypto::sha256_hex(text));
    // The line on where it writes stands between the command and its interpreter.
    EXPECT_NE(preparation->detail.find("\n命令文件 SHA-256：" + oxv::crypto::sha256_hex(text) + "\n写入范围："),
              std::string::npos)
        << preparation->detail;
    // The interpreter's lines come after the others and are followed only by the fixed line on
    // files that are not pinned.
    EXPECT_TRUE(preparation->detail.ends_with("\n解释器：" + interpreter.string() + "\n解释器 SHA-256：" +
                                              oxv::crypto::sha256_hex(shell) + "\n" + oxv::testing::kServerUnpinnedFilesLine))
        << preparation->detail;
    // Compared as string views because comparing the two pointers would not compare the text. The
    // added line would leave "tampered" in the marker if the changed script ran.
    if (std::string_view(c.changed_after_card) == "script")
      manage_write(script, text + "echo tampered >> '" + marker.string() + "'\n");
    // The replacement is itself a runnable script that writes to the marker, so starting it would
    // leave a trace too.
    if (std::string_view(c.changed_after_card) == "interpreter")
      manage_write(interpreter, "#!/bin/sh\necho tampered >> '" + marker.string() + "'\n");
    // The stand-in ends without answering, so a start that ran it fails its handshake.
    auto connected = manager->connect_prepared(*preparation);
    // The connect fails in all three cases. The error code and the marker together tell a script
    // that ran without answering from one that was not started.
    ASSERT_FALSE(connected);
    EXPECT_EQ(connected.error().code, c.code) << connected.error().to_string();
    // Where nothing ran there is no marker; the stream then fails to open and reads as an empty
    // string, which is what the two changed cases expect.
    std::ifstream in(marker);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.ran);
  }
  manager->shutdown_and_wait(std::chrono::seconds(5));
}

// Where the program made no command namespace (as in this test program), a server runs unconfined: its
// card says so and why, also for an entry that lists the folders it writes, which then do nothing.
TEST(McpConnectTool, TheCardOfAServerNoNamespaceConfinesSaysSo) {
  // The namespace plan belongs to the whole process, so this case can only be checked while no
  // other test has set it up.
  if (oxv::process::command_sandbox_plan()) GTEST_SKIP() << "an earlier test of this program configured the namespace";
  const std::string unconfined =
      "写入范围：不受隔离，因为命令没有在独立的命名空间中运行（程序未为命令配置隔离）；此服务将直接以当前用户的身份运行，"
      "能读写当前用户可访问的任何位置，包括本程序自己的数据";
  // The second server lists "/", the widest folder there is, and its card must still say that the
  // list has no effect.
  struct Case {
    const char* id;
    std::optional<std::vector<std::string>> writable_dirs;
    std::string line;
  } cases[] = {
      {"plain", std::nullopt, unconfined},
      {"listed", std::vector<std::string>{"/"}, unconfined + "，配置的 limits.writable_dirs 也不起作用"},
  };
  oxv::testing::TempHome home;
  const manage_fs::path script = manage_fs::canonical(home.root()) / "serve.sh";
  manage_write(script, "#!/bin/sh\nexit 0\n");
  manage_fs::permissions(script, manage_fs::perms(0755));
  mcp::config::McpConfig all;
  // Both servers run the same script and differ only in id and writable_dirs, so a difference in
  // the line on writing comes from that list.
  for (const auto& c : cases) {
    mcp::config::McpStdioServerConfig config;
    config.id = c.id;
    config.command = script.string();
    config.limits.writable_dirs = c.writable_dirs;
    all.servers.push_back(config);
  }
  auto manager = mcp::manager::McpManager::create(all);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto preparation = manager->prepare_connect(c.id);
    ASSERT_TRUE(preparation) << preparation.error().to_string();
    // The card is compared by whole lines because the text for "plain" is also the beginning of
    // the one for "listed"; a plain search would find it on both cards.
    std::vector<std::string> lines;
    // The added line break closes the last line, which would otherwise be left out. The exchange
    // hands over the finished line and leaves an empty one for the next.
    for (std::string line; const char ch : preparation->detail + "\n") {
      if (ch != '\n') {
        line.push_back(ch);
        continue;
      }
      lines.push_back(std::exchange(line, {}));
    }
    // Exactly once each: a line that is absent and a line that is repeated both fail.
    for (const std::string& line : {c.line, std::string(oxv::testing::kServerUnpinnedFilesLine)})
      EXPECT_EQ(std::count(lines.begin(), lines.end(), line), 1) << preparation->detail;
  }
  manager->shutdown_and_wait(std::chrono::seconds(5));
}

}  // namespace

namespace {

// A server whose interpreter runs code no file pins says so on its card, the code shown escaped; one
// without says nothing of it.
TEST(McpConnectTool, CodeAnInterpreterIsGivenInlineOrReadsFromStandardInputIsOnTheCard) {
  // Without python3 the test fails instead of being skipped, with the package to install in the
  // message.
  ASSERT_TRUE(manage_fs::exists("/usr/bin/python3")) << "apt-get install python3";
  const std::string python = manage_fs::canonical("/usr/bin/python3").string();
  const std::string cat = manage_fs::canonical("/bin/cat").string();
  // Three commands: code given as an argument, code read from standard input, and a program that
  // is no interpreter. The line break inside the first one's code must appear on the card as a
  // backslash and an n, within quotes, so that the code cannot add lines of its own to the card.
  struct Case {
    const char* id;
    std::string command;
    std::vector<std::string> args;
    std::string lines;  // what the card says of the code; empty: nothing
  } cases[] = {
      {"inline", python, {"-c", "import sys\nprint(1)"},
       "\n未固定：解释器运行参数中给出的代码（-c）：\"import sys\\nprint(1)\""},
      {"stdin", python, {"-"}, "\n未固定：解释器从标准输入读取要运行的代码，之后写入其标准输入的内容就是代码"},
      {"plain", cat, {}, ""},
  };
  mcp::config::McpConfig all;
  for (const auto& c : cases) {
    mcp::config::McpStdioServerConfig config;
    config.id = c.id;
    config.command = c.command;
    config.args = c.args;
    all.servers.push_back(config);
  }
  auto manager = mcp::manager::McpManager::create(all);
  // The servers are only prepared and not connected, so none of this code runs.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto preparation = manager->prepare_connect(c.id);
    ASSERT_TRUE(preparation) << preparation.error().to_string();
    const std::string& detail = preparation->detail;
    // The first line of this sort must stand exactly where the expected text begins, so an extra
    // one ahead of it fails. For the plain program there must be none at all.
    EXPECT_EQ(detail.find("\n未固定：解释器"), c.lines.empty() ? std::string::npos : detail.find(c.lines)) << detail;
    // Needed beside the check above, which would also hold if the card had neither the expected
    // text nor any such line, both searches then giving npos.
    if (!c.lines.empty()) { EXPECT_NE(detail.find(c.lines), std::string::npos) << detail; }
    // Its standard input carries the program's own messages: no write is asked for.
    EXPECT_EQ(detail.find("先单独询问"), std::string::npos) << detail;
  }
  manager->shutdown_and_wait(std::chrono::seconds(5));
}

}  // namespace
