// How the children of `oxvantis --headless` end, as root and as the user nobody: a proxy core or a market
// app that ends at once fails its start with its exit code and the last lines it logged (never
// "running"), a proxy core whose script names a missing interpreter fails naming the interpreter, and
// process tasks that the model starts and cancels through its own process_start and process_cancel
// calls (each start approved on its card) leave no zombie under the program, also when what they
// started left their process group.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <sstream>
#include <thread>

#include "common/process.h"
#include "common/settings.h"
#include "support/headless.h"
#include "support/process_probe.h"
#include "support/scripted_gateway.h"
#include "support/test_files.h"
#include "support/unprivileged.h"

namespace {

using oxv::Json;
using oxv::testing::HeadlessApp;
namespace fs = std::filesystem;
namespace script = oxv::testing::gateway_script;

constexpr const char* kCeToken = "tok-child-ends-E2E-7";
constexpr const char* kCeCatalogPath = "/api/oxvantis/model-catalog";

// The users the program runs as: this test's, and nobody where the test runs as root.
std::vector<bool> ce_as_nobody() {
  std::vector<bool> out{false};
  if (::geteuid() == 0) out.push_back(true);
  return out;
}

void ce_give_to_nobody(const fs::path& root) {
  ::lchown(root.c_str(), oxv::testing::kNobody, oxv::testing::kNobody);
  for (const auto& entry : fs::recursive_directory_iterator(root))
    ::lchown(entry.path().c_str(), oxv::testing::kNobody, oxv::testing::kNobody);
}

// The program as the user nobody: setpriv in front of it, which execs it in place.
void ce_run_as_nobody(oxv::testing::HeadlessAppOptions& options) {
  const auto setpriv = oxv::process::find_in_path("setpriv");
  ASSERT_TRUE(setpriv) << "setpriv is missing: apt-get install util-linux";
  options.program = setpriv->string();
  options.args = {"--reuid=" + std::to_string(oxv::testing::kNobody), "--regid=" + std::to_string(oxv::testing::kNobody),
                  "--clear-groups", "--", OXV_BINARY_DIR "/src/oxvantis", "--headless"};
  options.from_shell = true;
}

// The children of `pid` that have ended and wait to be reaped.
std::vector<std::string> ce_zombies_of(pid_t pid) {
  std::vector<std::string> found;
  for (pid_t child : oxv::testing::process_children(pid)) {
    const std::string line = oxv::testing::process_stat_line(std::to_string(child));
    if (!line.empty() && !oxv::testing::process_is_running(child)) found.push_back(line);
  }
  return found;
}

// The zombies under the program once it has had a moment to reap what it adopted.
std::vector<std::string> ce_settled_zombies(pid_t program) {
  std::vector<std::string> zombies = ce_zombies_of(program);
  for (int i = 0; i < 1000 && !zombies.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    zombies = ce_zombies_of(program);
  }
  return zombies;
}

void ce_write_script(const fs::path& path, const std::string& text) {
  oxv::testing::write_file(path, text);
  ::chmod(path.c_str(), 0755);
}

TEST(ChildEndsEndToEnd, AProxyCoreOrAppThatEndsAtOnceFailsItsStart) {
  for (bool nobody : ce_as_nobody()) {
    SCOPED_TRACE(nobody ? "as nobody" : "as the test's user");
    oxv::testing::TempHome home;
    const fs::path core = home.root() / "proxy-core-standin";
    const fs::path app_program = home.root() / "hermes-standin";
    ce_write_script(core, "#!/bin/sh\necho loading policy $2\necho listen 127.0.0.1:18080 refused >&2\nexit 5\n");
    ce_write_script(app_program, "#!/bin/sh\necho hermes starting\nexit 5\n");
    if (nobody) ce_give_to_nobody(home.root());
    oxv::testing::HeadlessAppOptions options;
    options.home = &home;
    options.env = {std::string("OXVANTIS_SESSION_TOKEN=") + kCeToken,
                   "OXVANTIS_OFFLINE_BUNDLES_DIR=" + (home.root() / "offline").string(),
                   "OXVANTIS_PROXY_HOME=" + (home.root() / "proxy-home").string(),
                   "VANTIS_PROXY_CMD=" + core.string() + " --config policy.json",
                   "VANTIS_HERMES_AGENT_CMD=" + app_program.string()};
    if (nobody) ce_run_as_nobody(options);
    if (::testing::Test::HasFatalFailure()) return;
    HeadlessApp app(options);
    const pid_t program = app.program_pid();

    // Every try answers the same: the exit code and what the core logged, never "running".
    for (int attempt = 0; attempt < 3; ++attempt) {
      EXPECT_EQ(app.err("start"),
                "proxy-core exited with code 5 during start; last lines of proxy-core.log:\n"
                "loading policy policy.json\nlisten 127.0.0.1:18080 refused");
      EXPECT_EQ(app.ok("get_status")["state"], "stopped");
    }
    EXPECT_EQ(app.err("launch_market_app", {{"appId", "hermes_agent"}}),
              "hermes_agent exited with code 5 during start; last lines of hermes_agent.log:\nhermes starting");
    EXPECT_EQ(ce_settled_zombies(program), std::vector<std::string>());

    // A core whose interpreter is missing is refused naming the interpreter, not the script.
    ce_write_script(core, "#!/opt/no-such-runtime/bin/proxy-interpreter\nserve\n");
    if (nobody) ce_give_to_nobody(home.root());
    EXPECT_EQ(app.err("start"), "failed to start " + core.string() +
                                    ": 解释器不存在或不可执行：/opt/no-such-runtime/bin/proxy-interpreter: "
                                    "No such file or directory");
    EXPECT_EQ(app.ok("get_status")["state"], "stopped");

    // One that keeps running is running.
    ce_write_script(core, "#!/bin/sh\necho serving\nexec sleep 300\n");
    if (nobody) ce_give_to_nobody(home.root());
    EXPECT_EQ(app.ok("start")["state"], "running");
    EXPECT_EQ(app.ok("stop")["state"], "stopped");
    EXPECT_EQ(app.quit().code, 0);
  }
}

// Ten tasks, five at a time, each with a child that puts itself in a session of its own: the model
// starts them, waits until every child runs, and cancels them. Nothing of them runs afterwards and no
// zombie is left under the program.
TEST(ChildEndsEndToEnd, CancelledTasksWithASetsidChildLeaveNoZombie) {
  for (bool nobody : ce_as_nobody()) {
    SCOPED_TRACE(nobody ? "as nobody" : "as the test's user");
    oxv::testing::TempHome home;
    const fs::path workspace = home.root() / "ws";
    fs::create_directories(workspace);
    const std::string marker = "ce-setsid-" + std::to_string(::getpid()) + (nobody ? "-nobody" : "");
    const std::string task = "setsid sh -c 'touch started.$$; sleep 300; :' " + marker + " & wait";
    Json replies = Json::array();
    for (int round = 0; round < 2; ++round) {
      std::vector<std::pair<std::string, Json>> starts, cancels;
      for (int i = 0; i < 5; ++i) {
        starts.emplace_back("process_start", Json{{"program", "/bin/sh"}, {"args", {"-c", task}}});
        cancels.emplace_back("process_cancel", Json{{"task_id", "{{capture:" + std::to_string(round * 5 + i) + "}}"}});
      }
      const std::string tag = std::to_string(round);
      replies.push_back(script::tool_calls(starts, "s" + tag + "_"));
      replies.push_back(script::tool_calls(
          {{"bash", {{"command", "while [ $(ls started.* 2>/dev/null | wc -l) -lt " + std::to_string(5 * (round + 1)) +
                                     " ]; do sleep 0.05; done; echo all started"}}}},
          "w" + tag + "_"));
      Json cancel = script::tool_calls(cancels, "c" + tag + "_");
      cancel["captures"] = "process_[0-9]+_[0-9]+";
      replies.push_back(cancel);
    }
    replies.push_back(script::text_stream({"都取消了"}));
    const fs::path script_path = home.root() / "script.json";
    oxv::testing::write_file(script_path, oxv::json::compact(Json{{"replies", replies}}));
    const fs::path record = home.root() / "requests.jsonl";
    if (nobody) ce_give_to_nobody(home.root());

    oxv::testing::ScriptedGateway catalog;
    catalog.push(Json{{"path", kCeCatalogPath}, {"json", script::one_model_catalog()}, {"times", 100}});
    oxv::testing::ScriptedGatewayProgram gateway(OXV_BINARY_DIR "/tests/scripted_gateway", script_path, record);
    oxv::testing::HeadlessAppOptions options;
    options.home = &home;
    options.env = script::headless_env(gateway.base_url(),
                                       "http://127.0.0.1:" + std::to_string(catalog.port()) + kCeCatalogPath, kCeToken);
    if (nobody) ce_run_as_nobody(options);
    if (::testing::Test::HasFatalFailure()) return;
    HeadlessApp app(options);
    const pid_t program = app.program_pid();
    const Json session = app.ok("office_session_create", {{"mode", "agent"},
                                                          {"workspace", workspace.string()},
                                                          {"allowWrite", true},
                                                          {"allowBash", true}});
    const Json started = app.ok("agent_run", {{"prompt", "启动并取消十个任务"}, {"sessionId", session.value("id", "")}});
    const Json done = app.done_approving(started.value("run_id", ""));
    EXPECT_EQ(done.value("stopped_reason", ""), "finished") << done;

    // What the model was told at the end: ten distinct tasks, the stop of each requested by its cancel.
    const std::string requests = oxv::testing::read_file_or_missing(record);
    Json last_body;
    std::istringstream lines(requests);
    for (std::string line; std::getline(lines, line);) {
      auto request = oxv::json::parse(line);
      if (!request || !request->contains("body")) continue;
      if (auto body = oxv::json::parse((*request)["body"].get<std::string>()); body && body->contains("messages"))
        last_body = *body;
    }
    std::set<std::string> cancelled;
    for (const auto& message : last_body.value("messages", Json::array())) {
      if (message.value("name", "") != "process_cancel") continue;
      auto content = oxv::json::parse(message.value("content", ""));
      if (content && content->value("cancel_requested", false)) cancelled.insert(content->value("task_id", ""));
    }
    EXPECT_EQ(cancelled.size(), 10u) << last_body.dump().substr(0, 2000);

    EXPECT_TRUE(oxv::testing::processes_with_argument_gone(marker, std::chrono::milliseconds(10000)));
    EXPECT_EQ(ce_settled_zombies(program), std::vector<std::string>());
    EXPECT_EQ(app.quit().code, 0);
  }
}

}  // namespace
