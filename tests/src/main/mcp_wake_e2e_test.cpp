// A wake through `oxvantis --headless` with MCP servers killed from outside: a user server is only
// reported failed (it needs the user to connect it again), an eager manual server (dev mode) is
// reconnected by the probe.
#include <gtest/gtest.h>

#include <signal.h>

#include <thread>

#include "support/headless.h"
#include "support/process_probe.h"
#include "support/test_files.h"

namespace {

using oxv::Json;
namespace wake_fs = std::filesystem;

// The server started with this pid file, found by its argument: the pid it writes is one of the PID
// namespace the program's commands run in, meaningless (or another process) here.
pid_t wake_server_pid(const wake_fs::path& pid_file) {
  const std::string marker = "--pid-file=" + pid_file.string();
  for (int i = 0; i < 500; ++i) {
    const auto found = oxv::testing::processes_with_argument(marker);
    if (found.size() == 1) return found[0];
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ADD_FAILURE() << "no single server runs with " << marker;
  return -1;
}

bool wake_until_failed(oxv::testing::HeadlessApp& app, const std::string& id) {
  for (int i = 0; i < 500; ++i) {
    for (const auto& status : app.ok("mcp_servers_status")) {
      if (status.value("id", "") == id && status.value("state", "") == "failed") return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(McpWakeEndToEnd, KilledServersAreReportedOrReconnected) {
  oxv::testing::TempHome home;
  const std::string program = OXV_BINARY_DIR "/tests/mcp_script_server";
  const auto user_pid = home.root() / "user.pid";
  const auto manual_pid = home.root() / "manual.pid";
  const auto manual_file = home.root() / "manual.json";
  oxv::testing::write_file(
      manual_file,
      oxv::json::compact(Json{{"schema_version", 1},
                              {"servers", Json::array({{{"id", "script"},
                                                        {"command", program},
                                                        {"args", Json::array({"--pid-file=" + manual_pid.string()})},
                                                        {"startup", "eager"},
                                                        {"tools", Json::array({{{"id", "echo"}}})}}})}}));
  oxv::testing::HeadlessAppOptions options;
  options.home = &home;
  options.env = {"OXVANTIS_MCP_DEV_MODE=1", "OXVANTIS_MCP_CONFIG=" + manual_file.string()};
  oxv::testing::HeadlessApp app(options);

  const Json user{{"id", "user.s"},
                  {"command", program},
                  {"args", Json::array({"--pid-file=" + user_pid.string()})},
                  {"tools", Json::array({{{"id", "echo"}}})}};
  ASSERT_EQ(app.ok("mcp_user_save", {{"server", user}}), Json());
  const std::string scope = app.ok("mcp_user_connect_preview", {{"serverId", "user.s"}}).value("scope", "");
  ASSERT_EQ(app.ok("mcp_user_connect", {{"serverId", "user.s"}, {"scope", scope}}).value("state", ""), "connected");
  // The first wake connects the eager manual server.
  app.ok("system_wake_probe", {{"source", "clock_jump"}});
  Json wake = app.wait_event_payload("agent://system_wake");
  EXPECT_EQ(wake["mcp"]["reconnected_servers"], Json::array({"script"})) << wake;

  const pid_t user_server = wake_server_pid(user_pid), manual_server = wake_server_pid(manual_pid);
  ASSERT_GT(user_server, 0);
  ASSERT_GT(manual_server, 0);
  ASSERT_EQ(::kill(user_server, SIGKILL), 0);
  ASSERT_EQ(::kill(manual_server, SIGKILL), 0);
  ASSERT_TRUE(wake_until_failed(app, "user.s")) << app.ok("mcp_servers_status");
  ASSERT_TRUE(wake_until_failed(app, "script")) << app.ok("mcp_servers_status");
  app.ok("system_wake_probe", {{"source", "clock_jump"}});
  const auto second = app.wait_line(
      [](const Json& l) { return l.value("event", "") == "agent://system_wake" && !l["payload"]["mcp"]["failed_servers"].empty(); },
      "the second wake");
  ASSERT_TRUE(second);
  const Json mcp = (*second)["payload"]["mcp"];
  EXPECT_EQ(mcp["failed_servers"], Json::array({"user.s"})) << mcp;
  EXPECT_EQ(mcp["reconnected_servers"], Json::array({"script"})) << mcp;
  EXPECT_EQ(app.quit().code, 0);
}

}  // namespace
