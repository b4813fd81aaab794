// The MCP runtime, stdio client and manager against a scripted MCP server run as a real child process:
// the fall-back handshake, ping without support, paged listing, a list change during the first listing,
// calls, progress up to the absolute limit, a hang, cancellation answered and ignored, an exit reaped,
// oversized and broken lines, a server's own request, and a shutdown that leaves no process.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <limits>
#include <thread>

#include "agent_records/cancel.h"
#include "mcp/client.h"
#include "mcp/manager.h"
#include "mcp/runtime.h"
#include "support/process_probe.h"
#include "support/temp_home.h"

namespace {

using mcp::config::McpApprovalPolicy;
using mcp::config::McpStdioServerConfig;
using mcp::manager::McpManager;
using mcp::manager::McpServerState;
using oxv::Json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The names the configuration allows, not those the server offers. added_later is listed by the
// server only with --list-changed, so the usual count is eight and not nine.
const std::vector<std::string> kTools = {"echo", "progress", "hang", "cancel_ok", "exit_now",
                                         "line", "garbage", "ask_client", "added_later"};

// Lists the tools by name without an approval policy of their own. The id "script" is fixed, and
// it reappears in the error texts the tests compare.
McpStdioServerConfig scripted(std::vector<std::string> args = {}) {
  McpStdioServerConfig config;
  config.id = "script";
  config.command = OXV_BINARY_DIR "/tests/mcp_script_server";
  config.args = std::move(args);
  for (const auto& tool : kTools) config.tools.push_back({tool, std::nullopt});
  return config;
}

// Reads once and does not wait, so callers connect first and rely on the server having written its
// file by then. A file that cannot be opened leaves -1.
pid_t read_pid(const fs::path& file) {
  std::ifstream in(file);
  pid_t pid = -1;
  in >> pid;
  return pid;
}

// True once bytes the server has not read lie in its input pipe: a request is on its way to it.
bool input_waiting(pid_t pid) {
  // Opening the descriptor through /proc gives this process its own handle on the server's input
  // pipe, and FIONREAD then counts the unread bytes without taking any. Every failure, such as a
  // process already gone, reads as "nothing waiting".
  const int fd = ::open(("/proc/" + std::to_string(pid) + "/fd/0").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  int queued = 0;
  const bool waiting = ::ioctl(fd, FIONREAD, &queued) == 0 && queued > 0;
  ::close(fd);
  return waiting;
}

// The condition is tested before the clock, so it runs at least once and a condition already true
// costs no sleep. The time limit does not interrupt a condition that itself blocks.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// One manager with one scripted server, not connected until connect() is called. The order of the
// members matters: the pid file paths are built from home, which must therefore be declared before
// them, and home is destroyed after the manager, so its directory outlasts the server.
struct Connected {
  oxv::testing::TempHome home;
  std::shared_ptr<McpManager> manager;
  McpStdioServerConfig config;
  fs::path pid_file = home.root() / "server.pid";
  fs::path grandchild_file = home.root() / "grandchild.pid";

  explicit Connected(std::vector<std::string> args = {}, std::uint64_t call_ms = 120000) {
    // Both files lie in this object's own home, so several Connected objects in one test do not
    // overwrite each other's pids.
    args.push_back("--pid-file=" + pid_file.string());
    args.push_back("--grandchild=" + grandchild_file.string());
    config = scripted(std::move(args));
    // This is the time limit of a single call. Tests of time-outs lower it; the default of 120
    // seconds keeps it out of the way of the others.
    config.timeouts.call_ms = call_ms;
    mcp::config::McpConfig all;
    all.servers.push_back(config);
    manager = McpManager::create(all);
  }
  // The manager's end closes its servers on its own thread, forking /bin/kill for each group; waited for
  // here, as the program waits at its exit, so that no fork runs while the test process exits.
  ~Connected() { manager->shutdown_and_wait(5s); }
  // A copy would share the manager, and the end of either object would shut it down for both.
  Connected(const Connected&) = delete;
  Connected& operator=(const Connected&) = delete;
  mcp::manager::McpServerStatus connect() {
    // EXPECT and not ASSERT, because ASSERT returns without a value and this method has one to
    // return. After a failure the caller goes on with an empty status and its own checks report
    // the rest.
    auto status = manager->connect_config(config);
    EXPECT_TRUE(status) << status.error().to_string();
    return status ? *status : mcp::manager::McpServerStatus{};
  }
  // The call id is derived from the tool, "call-echo" for echo. The default token is a fresh one
  // that nobody cancels, so such a call ends by its answer, its time limit or the end of the
  // server.
  std::expected<Json, mcp::McpError> call(const std::string& tool, Json args = Json::object(),
                                          agent_records::CancelToken cancel = {}) {
    return manager->call_tool("call-" + tool, config.id, tool, args, {}, cancel);
  }
  // A server without a status reads as disabled, so a test that expects failed or connected also
  // notices an entry that is missing.
  McpServerState state() {
    for (const auto& s : manager->statuses()) {
      if (s.id == config.id) return s.state;
    }
    return McpServerState::disabled;
  }
  // Empty text stands for two cases alike: no status for the server, or a status without an error.
  std::string error() {
    for (const auto& s : manager->statuses()) {
      if (s.id == config.id) return s.error.value_or("");
    }
    return {};
  }
};

TEST(McpRuntime, HandshakeFallbackPingPagesAndListChange) {
  // Two deviations at once: the server does not support ping, and it spreads its tools over three
  // pages. A connected state with all eight tools shows that neither ends the handshake or cuts
  // the listing short.
  Connected plain({"--ping-unsupported", "--pages=3"});
  const auto status = plain.connect();
  EXPECT_EQ(status.state, McpServerState::connected);
  EXPECT_EQ(status.protocol_version, "2025-11-25");
  EXPECT_EQ(status.server_name, "scripted-mcp");
  EXPECT_EQ(status.tool_count, 8u);
  // The eight remote tools and mcp_manage; the connected server is not offered to mcp_connect.
  EXPECT_EQ(plain.manager->snapshot().size(), 9u);
  // echo returns its arguments as JSON text, so the comparison covers the way of the arguments to
  // the server and back.
  EXPECT_EQ(plain.call("echo", {{"a", 1}}).value()["content"][0]["text"], R"({"a":1})");
  // A request of the server is answered "method not found".
  const Json asked = Json::parse(plain.call("ask_client").value()["content"][0]["text"].get<std::string>());
  // The tool's text is itself the JSON reply which the server received to its own request, hence
  // the second parse above.
  EXPECT_EQ(asked["error"]["code"], -32601);

  // The list changes while it is first being read. Nine tools instead of eight show that the
  // connect reports the list with added_later and not the outdated one.
  Connected changing({"--list-changed"});
  EXPECT_EQ(changing.connect().tool_count, 9u);
}

TEST(McpRuntime, DisconnectLeavesNoProcessAndReconnectWorks) {
  Connected c;
  c.connect();
  // The pids are taken while the first server runs, because the reconnect at the end starts
  // another server with the same pid file.
  const pid_t server = read_pid(c.pid_file);
  const pid_t grandchild = read_pid(c.grandchild_file);
  ASSERT_TRUE(oxv::testing::process_is_running(server));
  auto status = c.manager->disconnect(c.config.id);
  ASSERT_TRUE(status) << status.error().to_string();
  // The whole object is compared, so protocol version, server name and error must be absent after
  // a disconnect and not merely empty.
  EXPECT_EQ(status->to_json(), (Json{{"id", "script"}, {"state", "disconnected"}, {"tool_count", 0}}));
  EXPECT_TRUE(wait_until([&] { return !oxv::testing::process_is_running(server) && !oxv::testing::process_is_running(grandchild); }));
  // Only the two management tools remain, mcp_connect offering the disconnected server again.
  EXPECT_EQ(c.manager->snapshot().size(), 2u);
  // A call does not reconnect the server by itself; it is refused until connect is called again.
  EXPECT_EQ(c.call("echo").error().code, "mcp_server_not_connected");
  EXPECT_EQ(c.connect().state, McpServerState::connected);
}

TEST(McpRuntime, HangEndsInTimeoutAndKillsTheGroup) {
  // A whole second, so that a loaded machine still has the call under way when its time runs out.
  Connected c({}, 1000);
  c.connect();
  // The grandchild is watched because killing the server alone would leave it running; its end
  // shows that the kill reached the group.
  const pid_t grandchild = read_pid(c.grandchild_file);
  const auto started = std::chrono::steady_clock::now();
  auto hung = c.call("hang");
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error().code, "mcp_call_timeout_unknown");
  EXPECT_EQ(hung.error().message, "MCP 工具调用超时，服务进程已终止；远端副作用是否完成未知，不应自动重试");
  // The call may take its one second plus the time for killing the group. Five seconds leave room
  // for a slow machine and still catch a call that hangs.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_TRUE(wait_until([&] { return !oxv::testing::process_is_running(grandchild); }));
  // The caller and the status get different texts for the same event. The status must say failed,
  // since nobody asked for a disconnect.
  EXPECT_EQ(c.state(), McpServerState::failed);
  EXPECT_EQ(c.error(), "MCP 工具调用超时，完成状态未知；已请求强制终止 MCP 子进程树");
}

TEST(McpRuntime, ProgressKeepsACallAliveUpToTheAbsoluteLimit) {
  // Progress every 100 ms restarts the 300 ms time-out; four times it (1.2 s) ends the call all the same.
  Connected c({}, 300);
  c.connect();
  const auto started = std::chrono::steady_clock::now();
  auto call = c.call("progress");
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(call);
  EXPECT_EQ(call.error().code, "mcp_call_timeout_unknown");
  // Without the restart by progress the call would end near 300 ms, so the lower bound proves the
  // restarts. It lies a little under the 1.2 seconds of the absolute limit.
  EXPECT_GE(took, 1100ms);
  // The upper bound proves the other half: progress that keeps coming cannot prolong the call
  // beyond the absolute limit.
  EXPECT_LT(took, 4s);
}

TEST(McpRuntime, CancellationAnsweredAndIgnored) {
  Connected c;
  c.connect();
  agent_records::CancelToken answered;
  // The lambda holds a copy of the token, and its cancel still reaches the call: copies share one
  // cancellation state.
  std::thread stop([answered] {
    // The pause lets the request reach the server first, so that a running call is cancelled and
    // the server gets to answer it.
    std::this_thread::sleep_for(200ms);
    answered.cancel();
  });
  auto call = c.call("cancel_ok", Json::object(), answered);
  // Joined before any check, since destroying a thread that is still joinable terminates the
  // process.
  stop.join();
  EXPECT_EQ(call.error().message, "MCP 工具调用已取消");
  // A server that answers the cancellation keeps its connection, and the same server is used for
  // the next call.
  EXPECT_EQ(c.state(), McpServerState::connected);

  agent_records::CancelToken ignored;
  // Cancelled before the call even begins. The hang tool does not answer the cancellation, so the
  // call ends by killing the process and the connection is lost with it.
  ignored.cancel();
  auto hung = c.call("hang", Json::object(), ignored);
  EXPECT_EQ(hung.error().code, "mcp_call_cancelled");
  EXPECT_EQ(hung.error().message, "MCP 工具调用取消后未及时结束，服务进程已终止");
  EXPECT_EQ(c.state(), McpServerState::failed);
}

TEST(McpRuntime, ExitIsReapedAndBadLinesEndTheConnection) {
  Connected exiting;
  exiting.connect();
  const pid_t server = read_pid(exiting.pid_file);
  ::kill(server, SIGKILL);
  const auto killed = std::chrono::steady_clock::now();
  // No call is under way, so the exit has to be noticed without a request that fails. The wait of
  // two seconds only bounds the polling; the requirement is the one second checked next.
  EXPECT_TRUE(wait_until([&] { return exiting.state() == McpServerState::failed; }, 2s));
  EXPECT_LT(std::chrono::steady_clock::now() - killed, 1s);
  EXPECT_EQ(exiting.error(), "MCP 服务 script 进程已退出");

  Connected lines;
  lines.connect();
  // The two sizes bracket the limit for a line: 4194304 bytes (4 MiB) must arrive whole, while 5 *
  // 1048576 = 5242880 bytes (5 MiB) must end the connection.
  auto fits = lines.call("line", {{"bytes", 4194304}});
  ASSERT_TRUE(fits) << fits.error().to_string();
  auto over = lines.call("line", {{"bytes", 5 * 1048576}});
  ASSERT_FALSE(over);
  // Either code is right, as the failing call and the end of the connection race each other. The
  // state is polled below for the same reason.
  EXPECT_TRUE(over.error().code == "mcp_call_failed" || over.error().code == "mcp_server_closed") << over.error().code;
  EXPECT_TRUE(wait_until([&] { return lines.state() == McpServerState::failed; }));

  Connected garbage;
  garbage.connect();
  // The call fails with the closed transport, or the reaper ends the connection first.
  const std::string code = garbage.call("garbage").error().code;
  EXPECT_TRUE(code == "mcp_call_failed" || code == "mcp_server_closed") << code;
  EXPECT_TRUE(wait_until([&] { return garbage.state() == McpServerState::failed; }));
}

TEST(McpRuntime, ShutdownClosesServersThatIgnoreTheirInput) {
  // The server goes on running when its input closes, so a shutdown that only closed the pipe and
  // waited would not end it.
  Connected c({"--ignore-eof"});
  c.connect();
  const pid_t server = read_pid(c.pid_file);
  const auto started = std::chrono::steady_clock::now();
  c.manager->shutdown_and_wait(3s);
  // The shutdown gets three seconds; the fourth is tolerance for the machine.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
  EXPECT_TRUE(wait_until([&] { return !oxv::testing::process_is_running(server); }));
  // Unlike a disconnect, a shutdown is final for the manager, and even the same configuration is
  // refused afterwards.
  EXPECT_EQ(c.manager->connect_config(c.config).error().code, "mcp_runtime_closed");
}

// Runtime threads of this process (the kernel keeps the first 15 bytes of a thread's name).
std::size_t runtime_threads() {
  std::size_t count = 0;
  // With an error code a directory that cannot be opened gives an empty loop and the count 0
  // instead of an exception.
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/self/task", ec)) {
    // A thread may end between the listing and this read. Its name then stays empty and matches
    // nothing.
    std::ifstream in(task.path() / "comm");
    std::string name;
    std::getline(in, name);
    // The comparison uses the cut name "oxvantis-mcp-ru", as the full one does not fit and would
    // match no thread.
    if (name == std::string("oxvantis-mcp-runtime").substr(0, 15)) ++count;
  }
  return count;
}

TEST(McpRuntime, TheThreadStartsWithTheFirstConnectAndNotAfterAStop) {
  {
    // The counts are compared with each other and not with fixed numbers, because threads of
    // earlier tests may still be ending. That is also why the check below allows fewer threads
    // than before.
    const std::size_t before = runtime_threads();
    Connected c;
    const std::size_t idle = runtime_threads();
    EXPECT_LE(idle, before);
    c.connect();
    EXPECT_EQ(c.state(), McpServerState::connected);
    // The same object had no additional thread while idle, so the new one comes from the connect.
    EXPECT_GT(runtime_threads(), idle);
    c.manager->shutdown_and_wait(3s);
  }
  // Stopped before anything needed it: the stop returns at once and no thread ever starts.
  Connected idle;
  const std::size_t before = runtime_threads();
  const auto started = std::chrono::steady_clock::now();
  idle.manager->shutdown_and_wait(3s);
  // The bound is below the three seconds passed in, so a stop that waited out its whole limit
  // would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_EQ(idle.manager->connect_config(idle.config).error().code, "mcp_runtime_closed");
  // The server was not connected either, but the closed runtime is what gets reported: that check
  // comes before the one for the connection.
  EXPECT_EQ(idle.call("echo").error().code, "mcp_runtime_closed");
  EXPECT_LE(runtime_threads(), before);
}

TEST(McpRuntime, AServerThatStopsReadingCannotHoldACall) {
  // After its listing the server reads nothing and answers nothing. A request too large for the pipe
  // and a small one alike end at the call's time limit, at a cancellation of the run, or at a
  // disconnect; a call that had to be given up leaves the server failed and its process ended.
  enum class End { time_limit, cancel, disconnect };
  // The two sizes block at different points. 1u << 20 is 1048576 bytes, more than the 65536 a
  // Linux pipe holds by default, so the write itself cannot finish. Sixteen bytes fit, so the
  // write succeeds and only the answer is missing.
  const struct {
    std::size_t bytes;
    End end;
    std::string code;
    std::string message;
  } cases[] = {
      {1u << 20, End::time_limit, "mcp_call_timeout_unknown",
       "MCP 工具调用超时，服务进程已终止；远端副作用是否完成未知，不应自动重试"},
      {16, End::time_limit, "mcp_call_timeout_unknown",
       "MCP 工具调用超时，服务进程已终止；远端副作用是否完成未知，不应自动重试"},
      {1u << 20, End::cancel, "mcp_call_cancelled", "MCP 工具调用取消后未及时结束，服务进程已终止"},
      {16, End::cancel, "mcp_call_cancelled", "MCP 工具调用取消后未及时结束，服务进程已终止"},
      {1u << 20, End::disconnect, "mcp_server_closed", "MCP 服务已关闭"},
  };
  for (const auto& c : cases) {
    const std::string label = std::to_string(c.bytes) + " bytes, end " + std::to_string(static_cast<int>(c.end));
    // Only the time limit cases get a short limit. In the others 120 seconds lie far beyond the
    // ten allowed below, so the end must come from the cancellation or the disconnect.
    Connected server({"--stop-reading"}, c.end == End::time_limit ? 1000 : 120000);
    server.connect();
    const pid_t pid = read_pid(server.pid_file);
    agent_records::CancelToken cancel;
    // Written by the other thread and read only after the join, which is what makes the
    // unsynchronised access sound.
    std::expected<mcp::manager::McpServerStatus, mcp::McpError> disconnected;
    // Everything is captured by reference, so the thread must end before these locals do. For a
    // time limit case it only waits and then changes nothing.
    std::thread stop([&] {
      // The run is stopped once the call is under way, however slow the machine.
      (void)wait_until([&] { return input_waiting(pid); }, 10s);
      std::this_thread::sleep_for(100ms);
      if (c.end == End::cancel) cancel.cancel();
      if (c.end == End::disconnect) disconnected = server.manager->disconnect(server.config.id);
    });
    const auto started = std::chrono::steady_clock::now();
    auto call = server.call("echo", {{"text", std::string(c.bytes, 'x')}}, cancel);
    const auto took = std::chrono::steady_clock::now() - started;
    // The join stands before the first ASSERT, because an early return with the thread still
    // joinable would terminate the process.
    stop.join();
    ASSERT_FALSE(call) << label;
    EXPECT_EQ(call.error().code, c.code) << label;
    EXPECT_EQ(call.error().message, c.message) << label;
    EXPECT_LT(took, 10s) << label;
    // A disconnect that was asked for leaves the server disconnected even though a call was lost
    // with it; the other two ends leave it failed.
    if (c.end == End::disconnect) {
      ASSERT_TRUE(disconnected) << disconnected.error().to_string();
      EXPECT_EQ(disconnected->state, McpServerState::disconnected);
    } else {
      EXPECT_EQ(server.state(), McpServerState::failed) << label;
    }
    // Ending the call is not enough; the process that no longer reads must be gone as well in each
    // case.
    EXPECT_TRUE(wait_until([&] { return !oxv::testing::process_is_running(pid); })) << label;
  }
}

TEST(McpRuntime, EndlessToolPagingStopsAtItsCaps) {
  // Each page size reaches one cap well before the other. A hundred pages of 8 bytes come to about
  // 800 bytes, so the page count stops them. Pages of 1048576 bytes reach 16777216 at about the
  // sixteenth page, so the size stops them.
  const struct {
    std::string page_bytes;
    std::string message;
  } cases[] = {
      {"8", "MCP 服务 script tools/list 失败：tools/list 超过 100 页上限"},
      {"1048576", "MCP 服务 script tools/list 失败：tools/list 结果超过 16777216 字节上限"},
  };
  for (const auto& c : cases) {
    Connected server({"--endless=" + c.page_bytes});
    // Called directly, as connect() of the fixture would report the expected refusal as a test
    // failure.
    auto status = server.manager->connect_config(server.config);
    ASSERT_FALSE(status) << c.page_bytes;
    EXPECT_EQ(status.error().code, "mcp_tools_list_failed");
    EXPECT_EQ(status.error().message, c.message);
    // A server whose first connect failed stays listed here, with the message the caller got.
    // Market servers are unregistered in that case.
    EXPECT_EQ(server.state(), McpServerState::failed);
    EXPECT_EQ(server.error(), c.message);
  }
}

TEST(McpRuntime, WhatLeftTheServersGroupEndsWithIt) {
  // A child of the server that called setsid() is outside its process group and its session; a
  // disconnect and a shutdown end it all the same.
  for (const bool shutdown : {false, true}) {
    // A home of its own is needed because the path goes into the arguments of Connected, whose own
    // home does not exist before it is constructed.
    oxv::testing::TempHome files;
    const fs::path escaped_file = files.root() / "escaped.pid";
    Connected server({"--setsid-child=" + escaped_file.string()});
    server.connect();
    const pid_t escaped = read_pid(escaped_file);
    ASSERT_TRUE(oxv::testing::process_is_running(escaped));
    // Checks the setup: a process whose session id is its own pid leads its own session, so a
    // signal to the server's group does not reach it. Without this the test could pass for the
    // wrong reason.
    ASSERT_EQ(::getsid(escaped), escaped);
    if (shutdown) {
      server.manager->shutdown_and_wait(5s);
    } else {
      auto status = server.manager->disconnect(server.config.id);
      ASSERT_TRUE(status) << status.error().to_string();
    }
    EXPECT_TRUE(wait_until([&] { return !oxv::testing::process_is_running(escaped); })) << "shutdown " << shutdown;
  }
}

TEST(McpRuntime, GenerationsSaturateAndStaleResultsChangeNothing) {
  // The bookkeeping works on a bare state, so these rules are checked without a manager, a thread
  // or a process.
  mcp::manager::ManagerState state;
  (*state.generations.write_ignoring_poison())["s"] = std::numeric_limits<std::uint64_t>::max();
  // The number stays at its maximum. Wrapping round to 0 would make new connections look older
  // than earlier ones.
  EXPECT_EQ(mcp::manager::bump_connection_generation(state, "s"), std::numeric_limits<std::uint64_t>::max());
  const auto g = mcp::manager::bump_connection_generation(state, "t");
  // g - 1 stands for a connection replaced in the meantime. Its late failure is dropped: the call
  // returns false and does not even create a status.
  EXPECT_FALSE(mcp::manager::fail_connection_if_current(state, "t", g - 1, "x"));
  EXPECT_TRUE(state.statuses.read_ignoring_poison()->empty());
  // With the current number the failure counts, and a status is created although "t" had none
  // before.
  EXPECT_TRUE(mcp::manager::fail_connection_if_current(state, "t", g, "gone"));
  EXPECT_EQ(state.statuses.read_ignoring_poison()->at("t").to_json(),
            (Json{{"id", "t"}, {"state", "failed"}, {"tool_count", 0}, {"error", "gone"}}));
  // Four times the limit of a call: 4 * 30 s = 120 s.
  EXPECT_EQ(mcp::runtime::absolute_call_timeout(30s), 120s);
  // Four times zero would end a call at once, so one second is the floor.
  EXPECT_EQ(mcp::runtime::absolute_call_timeout(0ms), 1s);
  // Multiplying the largest value by four would overflow, so the result stays at the maximum.
  EXPECT_EQ(mcp::runtime::absolute_call_timeout(std::chrono::milliseconds::max()), std::chrono::milliseconds::max());
}

TEST(McpRuntime, LaunchRefusalsBeforeAnythingStarts) {
  oxv::testing::TempHome home;
  // The link points to a program that works in the other tests, so it is refused for being a link
  // and not for its target.
  const fs::path link = home.root() / "link";
  fs::create_symlink(OXV_BINARY_DIR "/tests/mcp_script_server", link);
  auto config = scripted();
  mcp::config::McpConfig all;
  auto manager = McpManager::create(all);
  // Each case edits a copy of one valid configuration, so the expected code belongs to that single
  // change.
  struct Case {
    std::function<void(McpStdioServerConfig&)> change;
    std::string code;
  };
  const std::vector<Case> cases = {
      {[&](auto& c) { c.command = link.string(); }, "mcp_command_not_regular_file"},
      {[&](auto& c) { c.command = home.root().string(); }, "mcp_command_not_regular_file"},
      {[&](auto& c) { c.command = (home.root() / "missing").string(); }, "mcp_command_unavailable"},
      {[&](auto& c) { c.environment.variables.push_back({"API_TOKEN", {mcp::config::SecretRef::Source::environment, "OXV_TEST_ABSENT"}}); },
       "mcp_environment_missing"},
      {[&](auto& c) {
         // Seven characters are too short for a secret. The one in the next case has sixteen and
         // passes this check, so that case gets as far as the arguments.
         oxv::settings::set_override("OXV_TEST_SHORT", std::string("1234567"));
         c.environment.variables.push_back({"API_TOKEN", {mcp::config::SecretRef::Source::environment, "OXV_TEST_SHORT"}});
       },
       "mcp_secret_too_short"},
      {[&](auto& c) {
         oxv::settings::set_override("OXV_TEST_SECRET", std::string("s3cret-value-123"));
         c.environment.variables.push_back({"API_TOKEN", {mcp::config::SecretRef::Source::environment, "OXV_TEST_SECRET"}});
         // The secret is only part of the argument, so comparing whole arguments with it would not
         // find it.
         c.args.push_back("--config=s3cret-value-123");
       },
       "mcp_secret_in_argv"},
      {[&](auto& c) { c.args.push_back("https://user:pw@example.com/"); }, "mcp_secret_in_argv"},
  };
  for (const auto& c : cases) {
    // A fresh copy for each round, because the changes append variables and arguments that would
    // otherwise pile up.
    auto changed = config;
    c.change(changed);
    auto status = manager->connect_config(changed);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().code, c.code);
  }
  // The name is recognised in upper case too, and the value behind "=" is what makes the argument
  // a secret: the bare --api-key below is accepted.
  EXPECT_TRUE(mcp::runtime::argument_looks_secret_bearing("--API-KEY=x"));
  EXPECT_TRUE(mcp::runtime::argument_looks_secret_bearing("Bearer abc"));
  EXPECT_FALSE(mcp::runtime::argument_looks_secret_bearing("--api-key"));
  // The same host with a user and password is refused in the cases above, so the user part decides
  // and not the address.
  EXPECT_FALSE(mcp::runtime::argument_looks_secret_bearing("https://example.com/"));
}

}  // namespace

namespace {

TEST(McpManagerState, ProgressMessagesAreCleanedAndPoisonedLocksTakenOver) {
  using mcp::manager::clean_progress_message;
  const std::vector<std::string> secrets = {"hunter22", "my-token"};
  // Runs of white space become one space, the line break and the tab included, and the secret is
  // replaced inside the text. The tab stands before "ab", which gives "to ab".
  EXPECT_EQ(clean_progress_message("copy  my-token\nto\tab  now", secrets, false), "copy [redacted] to ab now");
  // Longer messages are cut to 240 characters, without a mark where they end.
  EXPECT_EQ(clean_progress_message(std::string(1000, 'a'), {}, false), std::string(240, 'a'));
  EXPECT_EQ(clean_progress_message("anything", {}, true), "");
  // The escape byte becomes a space. The literal is split because "\x1bb" in one piece would be
  // read as one longer hexadecimal escape.
  EXPECT_EQ(clean_progress_message("a\x1b" "b", {}, false), "a b");

  auto manager = McpManager::create(mcp::config::McpConfig{});
  try {
    // The guard is still held when the exception leaves the block, and being released during that
    // unwinding is what poisons the lock.
    auto guard = manager->state().statuses.write_ignoring_poison();
    (*guard)["x"].id = "x";
    throw std::runtime_error("holder crashed");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(manager->state().statuses.is_poisoned());
  // The entry written before the throw is kept and served: poisoning marks the lock but neither
  // blocks readers nor discards data.
  ASSERT_EQ(manager->statuses().size(), 1u);
  EXPECT_EQ(manager->statuses()[0].id, "x");
  EXPECT_EQ(manager->snapshot().size(), 1u);  // mcp_manage alone
  EXPECT_TRUE(manager->user_provider_grants().empty());
}

}  // namespace
