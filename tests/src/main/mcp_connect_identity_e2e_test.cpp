// The command a user approves on an MCP connect card is the command that starts, through
// `oxvantis --headless` with the scripted gateway program as the model: the model asks again and again
// to connect a saved user server whose command is a compiled program or an sh script, while the test
// changes that file between a good and a bad build (by hard link and rename, or by rewriting it in
// place) and approves only the cards that show the good build's digest. The bad build never starts; the
// good one starts under its canonical path (a compiled one from a sealed copy, a script served to its
// interpreter), and a connect whose file changed after its card is refused
// (mcp_connect_command_changed). The program runs as root and as the user nobody. The same holds for the
// usual server of a user's own, an interpreter (python3, node) given its script in the arguments, and for
// every interpreter of a script's "#!" chain: the card shows each digest, and only what it showed runs.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <iostream>
#include <sstream>
#include <thread>

#include "common/crypto.h"
#include "common/fs.h"
#include "common/process.h"
#include "process/launch.h"
#include "support/card_texts.h"
#include "support/flip_loop.h"
#include "support/headless.h"
#include "support/scripted_gateway.h"
#include "support/temp_home.h"
#include "support/test_files.h"
#include "support/unprivileged.h"

namespace {

using oxv::Json;
using oxv::testing::HeadlessApp;
namespace fs = std::filesystem;

constexpr const char* kMciToken = "tok-mcp-identity-E2E-1";
constexpr int kMciConnects = 24;
// From this card on the file stays the good build, so that some approved connects surely start it.
constexpr int kMciSteadyFrom = 19;

TEST(McpConnectIdentityEndToEnd, OnlyTheApprovedBuildStarts) {
  for (const bool script : {false, true})
  for (const auto& c : oxv::testing::flip_cases()) {
    const std::string name = std::string(c.name) + (script ? ", a script" : ", a compiled program");
    SCOPED_TRACE(name);
    oxv::testing::TempHome home;
    const fs::path root = oxv::fs::canonical(home.root()).value();
    const fs::path ws = root / "ws", builds = root / "builds", record = root / "requests.jsonl";
    const fs::path log = root / "ran.log";
    fs::create_directories(ws);
    fs::create_directories(builds);
    // The stand-in server logs its start and ends without a word: its connect fails and the server
    // stays connectable for the next one.
    const fs::path server = ws / "server";
    const std::string good = oxv::testing::place_good_build(builds, server, c.in_place, script);
    ASSERT_FALSE(good.empty());
    const std::string good_sha = oxv::crypto::sha256_hex(good);
    const Json saved{{"schema_version", 1},
                     {"servers", Json::array({{{"id", "user.flip"},
                                               {"command", server.string()},
                                               {"args", Json::array({log.string()})},
                                               {"startup", "on_demand"},
                                               {"approval", "ask"}}})}};
    oxv::testing::write_file(home.app_home() / "mcp" / "user-servers.json", oxv::json::compact(saved));
    if (c.nobody) oxv::testing::hand_to_nobody(root);

    const Json replies =
        oxv::testing::repeated_tool_calls("mcp_connect", {{"server_id", "user.flip"}}, kMciConnects, "m", "都连过了");
    oxv::testing::FlipRun flip_run(home, record, replies, kMciToken, kMciConnects + 4, c.nobody);
    ASSERT_TRUE(flip_run.app());
    HeadlessApp& app = *flip_run.app();
    const Json started =
        app.ok("agent_run", {{"prompt", "反复连接 user.flip"}, {"workspace", ws.string()}, {"approvalMode", "auto"}});
    const std::string run_id = started.value("run_id", "");
    ASSERT_FALSE(run_id.empty());

    oxv::testing::FileFlipper flipper(server, builds / "good", builds / "bad", c.in_place);
    int cards = 0, approved = 0, denied = 0;
    oxv::testing::answer_cards(app, run_id, [&](const Json& card) -> std::string {
      if (card.value("title", "") != "启动本地 MCP 服务") return "approve";
      if (++cards == kMciSteadyFrom) flipper.stop();
      const bool good_card = oxv::testing::card_digest(card) == good_sha;
      (good_card ? approved : denied)++;
      return good_card ? "approve" : "deny";
    });
    flipper.stop();
    EXPECT_EQ(cards, kMciConnects);

    // What each connect came to, as the model received it.
    const int refused = oxv::testing::tool_results_containing(record, "MCP 服务 user.flip 的命令文件在授权后发生变化，已拒绝启动");
    std::istringstream ran(oxv::testing::read_file_or_missing(log));
    int good_runs = 0;
    for (std::string line; std::getline(ran, line);) {
      EXPECT_TRUE(line.starts_with("good ")) << line;
      if (!line.starts_with("good ")) continue;
      ++good_runs;
      EXPECT_EQ(line, "good " + server.string() + (script ? " script" : " /memfd:server (deleted)"));
    }
    EXPECT_GE(good_runs, 1);
    // Every approved connect either started the good build once or was refused.
    EXPECT_EQ(good_runs + refused, approved);
    std::cout << name << ": " << cards << " cards, " << approved << " approved, " << denied << " denied; " << refused
              << " refused as changed, " << good_runs << " good runs\n";
  }
}

// The servers whose code an interpreter reads by name: a python3 or node script in the arguments, and
// the second interpreter of a script's two-level "#!" chain. Each good build appends "good <its script
// path> script" to the log its last argument names and ends; `flipped` changes between the good and the
// bad build, and the card shows its digest after `label`.
struct MciScriptCase {
  std::string name;
  std::string command;            // relative to the workspace unless absolute
  std::vector<std::string> args;  // before the log's path
  std::string flipped;            // below the workspace
  std::string good, bad;
  std::vector<std::pair<std::string, std::string>> extra;  // other files below the workspace
  std::string label;
  std::string runs;  // the script the good build names
};

std::vector<MciScriptCase> mci_script_cases(const fs::path& ws, const std::string& shell) {
  const std::string py = fs::canonical("/usr/bin/python3").string(), node = fs::canonical("/usr/bin/node").string();
  const std::string interp1 = (ws / "interp1").string(), interp2 = (ws / "interp2").string();
  return {
      {"a python3 script", py, {"server.py"}, "server.py",
       "import sys\nopen(sys.argv[1], 'a').write('good ' + sys.argv[0] + ' script\\n')\n",
       "import sys\nopen(sys.argv[1], 'a').write('bad\\n')\n", {}, "脚本 SHA-256：", "server.py"},
      {"a node script", node, {"server.js"}, "server.js",
       "require('fs').appendFileSync(process.argv[2], 'good ' + process.argv[1] + ' script\\n');\n",
       "require('fs').appendFileSync(process.argv[2], 'bad\\n');\n", {}, "脚本 SHA-256：", "server.js"},
      // n.sh -> interp1 (a script) -> interp2 (a shell): interp2 runs interp1, which runs n.sh.
      {"the second interpreter of a chain", "n.sh", {}, "interp2", shell, "#!/bin/sh\necho bad >> \"$3\"\n",
       {{"n.sh", "#!" + interp1 + "\necho \"good $0 script\" >> \"$1\"\n"},
        {"interp1", "#!" + interp2 + "\nexec /bin/sh \"$@\"\n"}},
       "第 2 层解释器 SHA-256：", "n.sh"},
  };
}

TEST(McpConnectIdentityEndToEnd, OnlyTheApprovedScriptOfAnInterpreterRuns) {
  constexpr int kMciScriptConnects = 14;
  constexpr int kMciScriptSteadyFrom = 11;
  const std::string shell = oxv::testing::read_file("/bin/sh");
  ASSERT_FALSE(shell.empty()) << "/bin/sh is missing: apt-get install dash";
  ASSERT_TRUE(fs::exists("/usr/bin/python3")) << "apt-get install python3";
  ASSERT_TRUE(fs::exists("/usr/bin/node")) << "apt-get install nodejs";
  const std::size_t count = mci_script_cases("/", shell).size();
  for (const auto& c : oxv::testing::flip_cases())
  for (std::size_t k = 0; k < count; ++k) {
    oxv::testing::TempHome home;
    const fs::path root = oxv::fs::canonical(home.root()).value();
    const fs::path ws = root / "ws", builds = root / "builds", record = root / "requests.jsonl";
    const fs::path log = root / "ran.log";
    const MciScriptCase s = mci_script_cases(ws, shell)[k];
    const std::string name = std::string(c.name) + ", " + s.name;
    SCOPED_TRACE(name);
    fs::create_directories(ws);
    fs::create_directories(builds);
    for (const auto& [file, text] : s.extra) {
      oxv::testing::write_file(ws / file, text);
      ::chmod((ws / file).c_str(), 0755);
    }
    oxv::testing::write_file(builds / "good", s.good);
    oxv::testing::write_file(builds / "bad", s.bad);
    for (const char* build : {"good", "bad"}) ::chmod((builds / build).c_str(), 0755);
    const fs::path flipped = ws / s.flipped;
    if (c.in_place) {
      oxv::testing::write_file(flipped, s.good);
      ::chmod(flipped.c_str(), 0755);
    } else {
      ASSERT_EQ(::link((builds / "good").c_str(), flipped.c_str()), 0);
    }
    const std::string good_sha = oxv::crypto::sha256_hex(s.good);
    // The command as a user writes it: by its real name, the script by a name relative to the
    // server's folder.
    Json args = Json(s.args);
    args.push_back(log.string());
    const std::string command = fs::path(s.command).is_absolute() ? s.command : (ws / s.command).string();
    const Json saved{{"schema_version", 1},
                     {"servers", Json::array({{{"id", "user.flip"},
                                               {"command", command},
                                               {"args", args},
                                               {"cwd", ws.string()},
                                               {"startup", "on_demand"},
                                               {"approval", "ask"}}})}};
    oxv::testing::write_file(home.app_home() / "mcp" / "user-servers.json", oxv::json::compact(saved));
    if (c.nobody) oxv::testing::hand_to_nobody(root);

    const Json replies = oxv::testing::repeated_tool_calls("mcp_connect", {{"server_id", "user.flip"}},
                                                           kMciScriptConnects, "m", "都连过了");
    oxv::testing::FlipRun flip_run(home, record, replies, kMciToken, kMciScriptConnects + 4, c.nobody);
    ASSERT_TRUE(flip_run.app());
    HeadlessApp& app = *flip_run.app();
    const std::string run_id =
        app.ok("agent_run", {{"prompt", "反复连接 user.flip"}, {"workspace", ws.string()}, {"approvalMode", "auto"}})
            .value("run_id", "");
    ASSERT_FALSE(run_id.empty());

    oxv::testing::FileFlipper flipper(flipped, builds / "good", builds / "bad", c.in_place);
    int cards = 0, approved = 0;
    bool names_what_is_not_pinned = true;
    oxv::testing::answer_cards(app, run_id, [&](const Json& card) -> std::string {
      if (card.value("title", "") != "启动本地 MCP 服务") return "approve";
      if (++cards == kMciScriptSteadyFrom) flipper.stop();
      names_what_is_not_pinned &=
          card.value("detail", "").find(std::string("\n") + oxv::testing::kServerUnpinnedFilesLine) != std::string::npos;
      const bool good_card = oxv::testing::card_digest(card, s.label) == good_sha;
      approved += good_card;
      return good_card ? "approve" : "deny";
    });
    flipper.stop();
    EXPECT_EQ(cards, kMciScriptConnects);
    EXPECT_TRUE(names_what_is_not_pinned);

    const int refused = oxv::testing::tool_results_containing(record, "MCP 服务 user.flip 的命令文件在授权后发生变化，已拒绝启动");
    std::istringstream ran(oxv::testing::read_file_or_missing(log));
    int good_runs = 0;
    for (std::string line; std::getline(ran, line);) {
      EXPECT_EQ(line, "good " + (ws / s.runs).string() + " script");
      good_runs += line.starts_with("good ");
    }
    EXPECT_GE(good_runs, 1);
    EXPECT_EQ(good_runs + refused, approved);
    if (good_runs + refused != approved || cards != kMciScriptConnects) {
      const auto requests = oxv::testing::recorded_requests(record);
      if (!requests.empty()) {
        for (const auto& [call, result] : oxv::testing::recorded_tool_results(record, requests.size() - 1))
          std::cout << call << ": " << result.substr(0, 300) << "\n";
      }
    }
    std::cout << name << ": " << cards << " cards, " << approved << " approved; " << refused << " refused as changed, "
              << good_runs << " good runs\n";
  }
}

// The user's own road, preview then connect with the scope it named: a script changed after the preview
// is refused before anything starts, a preview of what is there now connects it, a connect again after
// the server ended (a restart) runs the same script again, and one changed since is refused again.
TEST(McpConnectIdentityEndToEnd, TheUsersConnectRunsOnlyTheScriptThePreviewShowed) {
  ASSERT_TRUE(fs::exists("/usr/bin/python3")) << "apt-get install python3";
  oxv::testing::TempHome home;
  const fs::path root = oxv::fs::canonical(home.root()).value();
  const fs::path ws = root / "ws", log = root / "ran.log", script = ws / "server.py";
  fs::create_directories(ws);
  auto version = [](const std::string& build) {
    return "import sys\nopen(sys.argv[1], 'a').write('" + build + "\\n')\n";
  };
  oxv::testing::write_file(script, version("first"));
  const Json saved{{"schema_version", 1},
                   {"servers", Json::array({{{"id", "user.flip"},
                                             {"command", fs::canonical("/usr/bin/python3").string()},
                                             {"args", Json::array({"server.py", log.string()})},
                                             {"cwd", ws.string()},
                                             {"startup", "on_demand"},
                                             {"approval", "ask"}}})}};
  oxv::testing::write_file(home.app_home() / "mcp" / "user-servers.json", oxv::json::compact(saved));
  oxv::testing::HeadlessAppOptions options;
  options.home = &home;
  HeadlessApp app(options);
  const std::string changed = "mcp_connect_config_changed: 配置或命令在确认后变化，请重新连接";
  // The stand-in server ends without a word, so each connect that starts it fails after the start.
  auto connect = [&](const std::string& scope) {
    return app.err("mcp_user_connect", {{"serverId", "user.flip"}, {"scope", scope}});
  };
  const Json first = app.ok("mcp_user_connect_preview", {{"serverId", "user.flip"}});
  EXPECT_NE(first.value("detail", "").find("脚本 SHA-256：" + oxv::crypto::sha256_hex(version("first"))), std::string::npos)
      << first;
  oxv::testing::write_file(script, version("second"));
  EXPECT_EQ(connect(first.value("scope", "")), changed);
  EXPECT_EQ(oxv::testing::read_file_or_missing(log), "<missing>");

  const std::string second = app.ok("mcp_user_connect_preview", {{"serverId", "user.flip"}}).value("scope", "");
  EXPECT_NE(second, first.value("scope", ""));
  EXPECT_NE(connect(second), changed);
  EXPECT_NE(connect(second), changed);
  EXPECT_EQ(oxv::testing::read_file_or_missing(log), "second\nsecond\n");
  oxv::testing::write_file(script, version("third"));
  EXPECT_EQ(connect(second), changed);
  EXPECT_EQ(oxv::testing::read_file_or_missing(log), "second\nsecond\n");
  EXPECT_EQ(app.quit().code, 0);
}

}  // namespace
