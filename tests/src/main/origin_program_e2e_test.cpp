// A compiled program that finds its library beside itself ($ORIGIN) runs as it runs outside the
// program, through `oxvantis --headless` with the scripted gateway program as the model: started by the
// agent's own process_start, and as a user MCP server connected by the agent's own mcp_connect. The card
// names the library and its digest; the library replaced after the card is approved is refused, and the
// card that then shows the other library's digest is denied, so that library never loads. As root and
// as the user nobody.
#include <gtest/gtest.h>

#include <unistd.h>

#include <thread>

#include "common/crypto.h"
#include "common/fs.h"
#include "support/flip_loop.h"
#include "support/headless.h"
#include "support/origin_program.h"
#include "support/scripted_gateway.h"
#include "support/temp_home.h"
#include "support/test_files.h"

namespace {

using oxv::Json;
using oxv::testing::HeadlessApp;
namespace fs = std::filesystem;

constexpr const char* kOpeToken = "tok-origin-program-E2E-1";

struct OpeRoad {
  std::string name;
  std::string tool;    // the agent's tool that starts it
  bool mcp;            // a user MCP server rather than a process task
  std::string title;   // its card's title
  std::string refused; // what the model is told of a start refused as changed
};

std::vector<OpeRoad> ope_roads() {
  return {{"process task", "process_start", false, "运行进程？", "process_binary_changed"},
          {"user MCP server", "mcp_connect", true, "启动本地 MCP 服务",
           "MCP 服务 user.origin 的命令文件在授权后发生变化，已拒绝启动"}};
}

// Three starts: the first card is approved as it is and the library replaced right after, the second
// shows the replacement and is denied, the third (the library put back) is approved and starts it.
TEST(OriginProgramEndToEnd, RunsWithTheLibraryTheCardShowed) {
  for (const auto& road : ope_roads())
    for (bool nobody : {false, true}) {
      if (nobody && ::geteuid() != 0) continue;
      SCOPED_TRACE(road.name + (nobody ? ", as nobody" : ", as root"));
      oxv::testing::TempHome home;
      const fs::path root = oxv::fs::canonical(home.root()).value();
      const fs::path ws = root / "ws", other = root / "other", record = root / "requests.jsonl";
      const fs::path log = ws / "ran.log", program = ws / "prog", library = ws / "libh.so";
      fs::create_directories(ws);
      fs::create_directories(other);
      ASSERT_TRUE(oxv::testing::build_origin_library(other / "good.so", "OK"));
      ASSERT_TRUE(oxv::testing::build_origin_library(other / "bad.so", "BAD"));
      fs::copy_file(other / "good.so", library);
      ASSERT_TRUE(oxv::testing::build_origin_program(program, ws, {"-Wl,-rpath,$ORIGIN"},
                                                     road.mcp ? oxv::testing::kOriginMcpServer
                                                              : oxv::testing::kOriginProgram));
      const std::string good_sha = oxv::crypto::sha256_hex(oxv::testing::read_file(library));
      const std::string bad_sha = oxv::crypto::sha256_hex(oxv::testing::read_file(other / "bad.so"));
      Json args;
      if (road.mcp) {
        const Json saved{{"schema_version", 1},
                         {"servers", Json::array({{{"id", "user.origin"},
                                                   {"command", program.string()},
                                                   {"args", Json::array({log.string()})},
                                                   {"cwd", ws.string()},
                                                   {"startup", "on_demand"},
                                                   {"approval", "ask"}}})}};
        oxv::testing::write_file(home.app_home() / "mcp" / "user-servers.json", oxv::json::compact(saved));
        args = {{"server_id", "user.origin"}};
      } else {
        args = {{"program", "./prog"}, {"args", {"ran.log"}}};
      }
      if (nobody) oxv::testing::hand_to_nobody(root);

      const Json replies = oxv::testing::repeated_tool_calls(road.tool, args, 3, "o", "都启动过了");
      oxv::testing::FlipRun flip_run(home, record, replies, kOpeToken, 8, nobody);
      ASSERT_TRUE(flip_run.app());
      HeadlessApp& app = *flip_run.app();
      std::string run_id;
      if (road.mcp)
        run_id = app.ok("agent_run", {{"prompt", "连接 user.origin"}, {"workspace", ws.string()}, {"approvalMode", "auto"}})
                     .value("run_id", "");
      else
        run_id = oxv::testing::start_command_run(app, ws, "启动 ./prog");
      ASSERT_FALSE(run_id.empty());

      // The library is replaced by a file renamed over it, as someone else in the folder would.
      const auto place = [&](const fs::path& from) {
        const fs::path next = ws / ".libh.next";
        fs::copy_file(from, next, fs::copy_options::overwrite_existing);
        if (nobody) ::lchown(next.c_str(), oxv::testing::kNobody, oxv::testing::kNobody);
        fs::rename(next, library);
      };
      int cards = 0;
      std::vector<std::string> shown;
      oxv::testing::answer_cards(app, run_id, [&](const Json& card) -> std::string {
        if (card.value("title", "") != road.title) return "approve";
        const std::string detail = card.value("detail", "");
        ++cards;
        EXPECT_NE(detail.find("程序从自身目录加载的库：" + library.string()), std::string::npos) << detail;
        shown.push_back(oxv::testing::card_digest(card, "库 SHA-256："));
        if (cards == 1) {
          place(other / "bad.so");
          return "approve";
        }
        if (cards == 2) {
          place(other / "good.so");
          return "deny";
        }
        return "approve";
      });
      EXPECT_EQ(cards, 3);
      EXPECT_EQ(shown, (std::vector<std::string>{good_sha, bad_sha, good_sha}));
      EXPECT_EQ(oxv::testing::tool_results_containing(record, road.refused), 1);
      // The task ends at once; the server is stopped with the application.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      EXPECT_EQ(app.quit().code, 0);
      EXPECT_EQ(oxv::testing::read_file_or_missing(log), "LIB OK " + program.string() + "\n");
      // The server answered: it started with its library and stayed up.
      if (road.mcp) {
        EXPECT_EQ(oxv::testing::tool_results_containing(record, "\"connected\":true"), 1);
      }
    }
}

}  // namespace
