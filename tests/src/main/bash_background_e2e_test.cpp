// What the model learns of the background processes its `bash` commands start, through `oxvantis
// --headless` with the scripted gateway program as the model, as root and as nobody: the tool's
// description says they end with the call and names process_start; a call that left a nohup server or a
// setsid sleeper running says in its result that they were ended, and the server indeed no longer
// answers; a call that left nothing gets no such line.
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>

#include "common/process.h"
#include "support/headless.h"
#include "support/loopback_server.h"
#include "support/scripted_agent_program.h"
#include "support/scripted_gateway.h"
#include "support/test_files.h"
#include "support/unprivileged.h"

namespace {

using oxv::Json;
using oxv::testing::HeadlessApp;
namespace fs = std::filesystem;
namespace script = oxv::testing::gateway_script;

constexpr const char* kBbDescription =
    "执行一条 shell 命令（高危，默认关闭）。params: {command, workdir?, timeout_ms?} "
    "命令启动的后台进程（nohup、setsid、& 等）在命令结束时随之结束；需要持续运行的服务器请用 process_start "
    "作为进程任务启动。";

std::string bb_strays_line(int count) {
  return "\n[后台] 命令结束时仍在运行的 " + std::to_string(count) +
         " 个后台进程（nohup、setsid、& 等启动的）已随命令一起结束，现在没有在运行。要让服务器等程序持续运行，请用 "
         "process_start 把它作为进程任务的前台程序启动（不要放到后台，需要时把 timeout_ms 设长些），再用 "
         "process_poll 查看它的输出。";
}

TEST(BashBackgroundEndToEnd, ACallSaysWhichBackgroundProcessesEndedWithIt) {
  ASSERT_TRUE(oxv::process::find_in_path("python3")) << "python3 is missing: apt-get install python3";
  for (const bool nobody : oxv::testing::command_users()) {
    SCOPED_TRACE(nobody ? "as nobody" : "as the test's user");
    oxv::testing::TempHome home;
    const fs::path workspace = home.root() / "ws";
    const fs::path record = home.root() / "requests.jsonl";
    fs::create_directories(workspace);
    const int port = oxv::testing::free_loopback_port();
    ASSERT_GT(port, 0);
    // "up" while something answers on the port, else "down".
    const std::string probe = "python3 -c \"import socket; print('up' if socket.socket().connect_ex(('127.0.0.1', " +
                              std::to_string(port) + ")) == 0 else 'down')\"";
    struct Call {
      std::string command;
      std::string result;
    } calls[] = {
        // Up and answering before the call ends, so that the call's end is what stops it.
        {"nohup python3 -m http.server --bind 127.0.0.1 " + std::to_string(port) +
             " >/dev/null 2>&1 &\nfor i in $(seq 300); do [ \"$(" + probe + ")\" = up ] && break; sleep 0.1; done; " +
             probe,
         "exit=0\nup\n" + bb_strays_line(1)},
        {"setsid -f sleep 30; sleep 30 & echo started", "exit=0\nstarted\n" + bb_strays_line(2)},
        {"echo plain", "exit=0\nplain\n"},
        {probe, "exit=0\ndown\n"},
    };
    Json replies = Json::array();
    for (std::size_t i = 0; i < std::size(calls); ++i)
      replies.push_back(script::tool_calls({{"bash", {{"command", calls[i].command}}}}, "b" + std::to_string(i) + "-"));
    replies.push_back(script::text_stream({"好了"}));
    oxv::testing::ScriptedAgentProgram program(home, nobody, workspace, replies, record);
    ASSERT_TRUE(program.app && program.app->started());
    HeadlessApp& app = *program.app;
    const std::string& session = program.session;
    ASSERT_FALSE(session.empty());

    std::map<std::string, Json> results;
    const Json done = oxv::testing::run_collecting_results(app, session, "起个服务器", results);
    EXPECT_EQ(done.value("reply", ""), "好了") << done;
    for (std::size_t i = 0; i < std::size(calls); ++i)
      EXPECT_EQ(oxv::testing::collected_text(results, "b" + std::to_string(i) + "-0"), calls[i].result) << calls[i].command;

    // The model was told from the first request on.
    const auto bodies = oxv::testing::recorded_chat_bodies(record);
    ASSERT_FALSE(bodies.empty());
    std::string described = "<no bash tool>";
    for (const auto& tool : bodies.front()["tools"])
      if (tool["function"].value("name", "") == "bash") described = tool["function"].value("description", "");
    EXPECT_EQ(described, kBbDescription);
    EXPECT_EQ(app.quit().code, 0);
  }
}

}  // namespace
