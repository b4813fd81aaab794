// A new user's first minutes with the real program: "--help" and an unknown option answer and end
// instead of starting a shell that waits silently, a shell started at a terminal says what it reads,
// the failures of an unconfigured program name the setting that fixes them (the gateway and its token,
// the model catalog that does not follow the gateway, a local web site), and a session's workspace is
// checked when it is chosen, not at the first run.
//
// The tests whose program may ask the built-in gateway run it in a network namespace of their own with
// only loopback up, so that such a request fails here and never leaves the machine.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/fs.h"
#include "common/json.h"
#include "common/process.h"
#include "support/headless.h"
#include "support/loopback_server.h"
#include "support/scripted_gateway.h"
#include "support/temp_home.h"
#include "support/test_files.h"
#include "support/web_tool_run.h"

namespace {

using oxv::Json;
using oxv::testing::HeadlessApp;
using oxv::testing::HeadlessAppOptions;
using oxv::testing::ScriptedGateway;
namespace fs = std::filesystem;

constexpr const char* kFrProgram = OXV_BINARY_DIR "/src/oxvantis";

bool fr_has(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// The settings of the machine that would decide where the catalog comes from are blanked; the case
// adds its own after them.
std::vector<std::string> fr_env(std::vector<std::string> more) {
  std::vector<std::string> env = {"OXVANTIS_GATEWAY_BASE_URL=",     "OXVANTIS_SESSION_TOKEN=",
                                  "OXVANTIS_MODEL_CATALOG_URL=",    "OXVANTIS_MODEL_LIST_URL=",
                                  "OXVANTIS_MODEL_CATALOG_SOURCE=", "OXVANTIS_DEFAULT_MODEL=",
                                  "OXV_CHAT_MODEL=",                "OXVANTIS_AGENT_GATEWAY_MAX_ATTEMPTS=1",
                                  "OXVANTIS_AGENT_GATEWAY_RETRY_DELAY_MS=0"};
  for (auto& entry : more) env.push_back(std::move(entry));
  return env;
}

// Runs `body` on a thread of its own inside a new network namespace with only loopback up: the
// loopback servers it starts and the programs it spawns live there, and nothing else of this process
// moves. A kernel that refuses the namespace is a failure that says so.
void fr_in_private_network(const std::function<void()>& body) {
  std::thread([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      ADD_FAILURE() << "this test needs a network namespace of its own (root, or a kernel that allows "
                       "unshare(CLONE_NEWNET)): "
                    << std::strerror(errno);
      return;
    }
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
    if (up) {
      ifr.ifr_flags |= IFF_UP;
      up = ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    }
    const int error = errno;
    ::close(fd);
    ASSERT_TRUE(up) << "loopback could not be brought up: " << std::strerror(error);
    body();
  }).join();
}

Json fr_hello() { return {{"messages", Json::array({{{"role", "user"}, {"content", "hi"}}})}}; }

// ---- The command line ----

TEST(FirstRunEndToEnd, HelpAndUnknownOptionsAnswerAndEnd) {
  oxv::testing::TempHome home;
  struct Case {
    std::vector<std::string> args;
    int code;
    // Each must appear on standard output (help) or standard error (refusal).
    std::vector<std::string> says;
  };
  const std::vector<std::string> help = {"Usage: oxvantis",
                                         "--headless",
                                         "--background",
                                         "--version",
                                         "-h, --help",
                                         "oxvantis://converter/connect?request=<id>",
                                         "standard input",
                                         "OXVANTIS_GATEWAY_BASE_URL",
                                         "OXVANTIS_SESSION_TOKEN",
                                         "OXVANTIS_MODEL_CATALOG_SOURCE=model_list",
                                         "OXVANTIS_MODEL_LIST_URL",
                                         "README.md"};
  const std::string known = "--headless, --background, --version, --help, -h";
  const Case cases[] = {
      {{"--help"}, 0, help},
      {{"-h"}, 0, help},
      {{"--headless", "--help"}, 0, help},
      {{"--help", "--bogus"}, 0, help},  // the first argument that decides wins
      {{"--bogus"}, 2, {"unknown option \"--bogus\"", known}},
      {{"--headless", "-x"}, 2, {"unknown option \"-x\"", known}},
      {{"--bogus", "--version"}, 2, {"unknown option \"--bogus\"", known}},
      // Only the exact marker counts, so a near miss is named rather than started without it.
      {{"--background=1"}, 2, {"unknown option \"--background=1\"", known}},
      {{"-"}, 2, {"unknown option \"-\"", known}},
      {{"--token=sk-abcdefghijklmnopqrstuvwx"}, 2, {"unknown option \"--token=[REDACTED]\"", known}},
  };
  for (const Case& c : cases) {
    std::string name;
    for (const auto& a : c.args) name += a + " ";
    SCOPED_TRACE(name);
    std::vector<std::string> argv = {kFrProgram};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    oxv::process::RunOptions options;
    options.environment = home.child_environment();
    // Standard input is null: a program that started its shell instead would read the end of input and
    // quit with status 0 and nothing on standard output.
    options.timeout = std::chrono::seconds(60);
    auto ran = oxv::process::run(argv, options);
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_FALSE(ran->timed_out);
    EXPECT_EQ(ran->status.code, c.code) << ran->err;
    const std::string& said = c.code == 0 ? ran->out : ran->err;
    for (const auto& part : c.says) EXPECT_TRUE(fr_has(said, part)) << part << " missing from:\n" << said;
    if (c.code == 0) {
      EXPECT_EQ(ran->err, "");
    } else {
      EXPECT_EQ(ran->out, "");
      // One line, and nothing of the application started: no start-up log, no data folder.
      EXPECT_EQ(std::count(ran->err.begin(), ran->err.end(), '\n'), 1) << ran->err;
      EXPECT_FALSE(fr_has(ran->err, "sk-abcdefghijklmnopqrstuvwx")) << ran->err;
    }
  }
  EXPECT_TRUE(fs::is_empty(home.app_home()));
  EXPECT_TRUE(fs::is_empty(home.state_dir()));
}

TEST(FirstRunEndToEnd, BackgroundAndLinksStillStart) {
  // The background marker hides the main window as before; an argument that is no option (a link that
  // is not a converter link, a file name) is left alone.
  HeadlessAppOptions options;
  options.args = {"--headless", "--background", "notes.txt", "oxvantis://other/path"};
  HeadlessApp app(options);
  bool found = false;
  for (const auto& window : app.shell("windows")) {
    if (window.value("label", "") != "main") continue;
    found = true;
    EXPECT_EQ(window["visible"], false) << window;
  }
  EXPECT_TRUE(found);
  EXPECT_TRUE(app.ok("office_projects").is_array());
  EXPECT_EQ(app.quit().code, 0);
  // Its standard input was a pipe: the terminal notice is for a person at a terminal only.
  EXPECT_FALSE(fr_has(app.stderr_text(), "reads JSON requests")) << app.stderr_text();
  EXPECT_EQ(app.events("converter-bridge-status").size(), 0u);
}

TEST(FirstRunEndToEnd, ATerminalInputIsToldWhatTheShellReads) {
  oxv::testing::TempHome home;
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0) << std::strerror(errno);
  int err_pipe[2];
  int out_pipe[2];
  ASSERT_EQ(::pipe2(err_pipe, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out_pipe, O_CLOEXEC), 0);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, slave, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  posix_spawn_file_actions_addclose(&actions, master);
  std::vector<std::string> env = home.child_environment();
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = kFrProgram, headless = "--headless";
  char* argv[] = {program.data(), headless.data(), nullptr};
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, kFrProgram, &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(slave);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  ASSERT_EQ(spawned, 0) << std::strerror(spawned);

  // Standard error up to the notice's line (or the program's end, or a minute).
  std::string err;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!fr_has(err, "oxvantis: the headless shell reads JSON requests") || err.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{err_pipe[0], POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buffer[4096];
    const ssize_t n = ::read(err_pipe[0], buffer, sizeof buffer);
    if (n <= 0) break;
    err.append(buffer, static_cast<std::size_t>(n));
  }
  const std::string first_line = err.substr(0, err.find('\n'));
  EXPECT_TRUE(fr_has(first_line, "oxvantis: the headless shell reads JSON requests on standard input, one per line"))
      << err;
  EXPECT_TRUE(fr_has(first_line, "Ctrl-D quits")) << first_line;

  // Ctrl-D at the start of a line is the terminal's end of input: the orderly quit.
  ASSERT_EQ(::write(master, "\x04", 1), 1);
  int status = 0;
  pid_t waited = 0;
  while (std::chrono::steady_clock::now() < deadline + std::chrono::seconds(60)) {
    waited = ::waitpid(pid, &status, WNOHANG);
    if (waited != 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (waited == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    ADD_FAILURE() << "the program did not quit at the end of its terminal input";
  } else {
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  // The protocol output stays JSON only: the notice went to standard error.
  std::string out;
  char buffer[4096];
  for (ssize_t n; (n = ::read(out_pipe[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
  EXPECT_FALSE(fr_has(out, "headless shell reads")) << out;
  ::close(master);
  ::close(out_pipe[0]);
  ::close(err_pipe[0]);
}

// ---- Errors that name their fix ----

TEST(FirstRunEndToEnd, AnUnconfiguredAccountNamesTheSettings) {
  fr_in_private_network([] {
    ScriptedGateway gw;
    const std::string gateway = "OXVANTIS_GATEWAY_BASE_URL=" + gw.base_url();
    const std::string both =
        "not_authenticated; sign-in is not built: set OXVANTIS_SESSION_TOKEN to your OpenAI-style gateway's bearer "
        "token and OXVANTIS_GATEWAY_BASE_URL to its base address (e.g. https://gw.example/v1)";
    const std::string token_only =
        "not_authenticated; sign-in is not built: set OXVANTIS_SESSION_TOKEN to the bearer token of the gateway "
        "OXVANTIS_GATEWAY_BASE_URL names";
    const std::string built_in =
        "; OXVANTIS_GATEWAY_BASE_URL is not set, so the built-in gateway (gateway.oxvantis.com) was asked: set it to "
        "your OpenAI-style gateway's base address (e.g. https://gw.example/v1)";
    struct Case {
      const char* name;
      std::vector<std::string> env;
      std::string chat;   // the whole error of chat_send, or (starting with ";") the end it must have
      std::string model;  // the same for office_model_options and agent_run
    } cases[] = {
        {"nothing set", {}, both, both},
        {"a gateway, no token", {gateway}, token_only, token_only},
        {"a token, no gateway", {"OXVANTIS_SESSION_TOKEN=tok-first-run"}, built_in, built_in},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      HeadlessAppOptions options;
      options.env = fr_env(c.env);
      HeadlessApp app(options);
      const std::string chat = app.err("chat_send", fr_hello());
      const std::string model = app.err("office_model_options");
      const std::string run = app.err("agent_run", {{"prompt", "hi"}});
      for (const auto& [got, want] : {std::pair{chat, c.chat}, {model, c.model}, {run, c.model}}) {
        if (want.starts_with(";")) {
          EXPECT_TRUE(got.ends_with(want)) << got;
          EXPECT_FALSE(got.starts_with(";")) << got;  // the failure's own text stays first
        } else {
          EXPECT_EQ(got, want);
        }
      }
      EXPECT_EQ(app.quit().code, 0);
    }
    EXPECT_EQ(gw.request_count(), 0u);
  });
}

TEST(FirstRunEndToEnd, TheCatalogFailureNamesTheModelListSettings) {
  fr_in_private_network([] {
    ScriptedGateway gw;
    gw.push(Json{{"path", "/v1/chat/completions"},
                 {"json", {{"model", "deepseek-chat"},
                           {"choices", Json::array({{{"message", {{"role", "assistant"}, {"content", "你好"}}}}})}}},
                 {"times", 10}});
    gw.push(Json{{"path", "/v1/models"},
                 {"json", {{"object", "list"}, {"data", Json::array({{{"id", "deepseek-chat"}, {"object", "model"}}})}}},
                 {"times", 10}});
    const std::string base = gw.base_url();
    const std::string gateway_only[] = {"OXVANTIS_GATEWAY_BASE_URL=" + base, "OXVANTIS_SESSION_TOKEN=tok-first-run",
                                        "OXV_CHAT_MODEL=deepseek-chat"};
    const std::string both_settings =
        "; no cache for current account; the model catalog does not follow OXVANTIS_GATEWAY_BASE_URL: to take the "
        "models from your gateway's model list, set OXVANTIS_MODEL_CATALOG_SOURCE=model_list and "
        "OXVANTIS_MODEL_LIST_URL=" + base + "/models";
    const std::string list_setting =
        "; no cache for current account; the model list was read from the built-in host, not from "
        "OXVANTIS_GATEWAY_BASE_URL: set OXVANTIS_MODEL_LIST_URL=" + base + "/models";
    struct Case {
      const char* name;
      std::vector<std::string> env;
      std::string ends_with;  // empty: the plain failure, no hint
    } cases[] = {
        {"the gateway and token only", {}, both_settings},
        {"the list as source, at the built-in host", {"OXVANTIS_MODEL_CATALOG_SOURCE=model_list"}, list_setting},
        // An endpoint of the user's own that fails is their setting's failure: no hint.
        {"a catalog endpoint of one's own", {"OXVANTIS_MODEL_CATALOG_URL=http://127.0.0.1:9/catalog"},
         "; no cache for current account"},
    };
    const fs::path workspace = fs::temp_directory_path();
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      std::vector<std::string> env(std::begin(gateway_only), std::end(gateway_only));
      env.insert(env.end(), c.env.begin(), c.env.end());
      HeadlessAppOptions options;
      options.env = fr_env(env);
      HeadlessApp app(options);
      // The chat works against the gateway; the catalog does not follow it.
      EXPECT_EQ(app.ok("chat_send", fr_hello())["reply"], "你好");
      for (const char* command : {"office_model_options", "official_model_catalog"}) {
        const std::string error = app.err(command);
        EXPECT_TRUE(error.starts_with("model_catalog_unavailable: model catalog connect failed: ") ||
                    error.starts_with("model_catalog_unavailable: model list connect failed: "))
            << error;
        EXPECT_TRUE(error.ends_with(c.ends_with)) << error;
      }
      const std::string run = app.err("agent_run", {{"prompt", "hi"}, {"workspace", workspace.string()}});
      EXPECT_TRUE(run.starts_with("model_catalog_unavailable: ") && run.ends_with(c.ends_with)) << run;
      EXPECT_EQ(app.quit().code, 0);
    }

    // Doing what the hint says makes the catalog come from the gateway's list.
    std::vector<std::string> env(std::begin(gateway_only), std::end(gateway_only));
    env.push_back("OXVANTIS_MODEL_CATALOG_SOURCE=model_list");
    env.push_back("OXVANTIS_MODEL_LIST_URL=" + base + "/models");
    HeadlessAppOptions options;
    options.env = fr_env(env);
    HeadlessApp app(options);
    const Json models = app.ok("office_model_options");
    ASSERT_EQ(models.size(), 1u) << models;
    EXPECT_EQ(models[0]["id"], "deepseek-chat");
    EXPECT_EQ(app.quit().code, 0);
  });
}

// A token and a model list are set, the gateway is not: the run starts (its catalog comes from the
// list), its chat goes to the built-in gateway, and its end names the setting instead of leaving the
// user with a host that does not resolve.
TEST(FirstRunEndToEnd, ARunWithoutAGatewayNamesTheSetting) {
  fr_in_private_network([] {
    ScriptedGateway list;
    list.push(Json{{"path", "/v1/models"},
                   {"json", {{"object", "list"}, {"data", Json::array({{{"id", "deepseek-chat"}, {"object", "model"}}})}}},
                   {"times", 10}});
    HeadlessAppOptions options;
    options.env = fr_env({"OXVANTIS_SESSION_TOKEN=tok-first-run", "OXVANTIS_MODEL_CATALOG_SOURCE=model_list",
                          "OXVANTIS_MODEL_LIST_URL=" + list.base_url() + "/models"});
    HeadlessApp app(options);
    const fs::path workspace = app.home().root() / "ws";
    fs::create_directories(workspace);
    const std::string run_id =
        app.ok("agent_run", {{"prompt", "hi"}, {"workspace", workspace.string()}, {"approvalMode", "auto"}})
            .value("run_id", "");
    ASSERT_FALSE(run_id.empty());
    const auto done = app.wait_line(
        [&](const Json& l) { return l.value("event", "") == "agent://done" && l["payload"].value("run_id", "") == run_id; },
        "the end of the run");
    ASSERT_TRUE(done);
    const std::string hint =
        "; OXVANTIS_GATEWAY_BASE_URL is not set, so the built-in gateway (gateway.oxvantis.com) was asked: set it to "
        "your OpenAI-style gateway's base address (e.g. https://gw.example/v1)";
    const Json& payload = (*done)["payload"];
    EXPECT_EQ(payload.value("stopped_reason", ""), "error") << payload;
    const std::string reply = payload.value("reply", "");
    EXPECT_TRUE(reply.starts_with("gateway connect failed: ") && reply.ends_with(hint)) << reply;
    const Json error = app.wait_event_payload("agent://error");
    EXPECT_EQ(error.value("message", ""), reply) << error;
    EXPECT_EQ(app.quit().code, 0);
    // The catalog came from the list: the run got as far as its chat.
    EXPECT_GE(list.request_count(), 1u);
  });
}

TEST(FirstRunEndToEnd, LocalhostAgainstAnAddressEntryNamesTheEntryThatOpensIt) {
  // A site on loopback, opened by its address; the model asks for it by the name localhost.
  oxv::testing::LoopbackServer site([](const oxv::testing::ReceivedRequest&, oxv::testing::LoopbackConnection& c) {
    c.write(oxv::testing::http_reply(200, "text/html", "<title>Local</title><main>local page</main>"));
  });
  const std::string port = std::to_string(site.port());
  const std::string by_name = "http://localhost:" + port + "/page";
  oxv::testing::WebToolRun r({{"web_fetch", {{"url", by_name}}}}, "127.0.0.1:" + port);
  const auto results = r.run("请读取 " + by_name, 1);
  ASSERT_EQ(results.count("c0"), 1u);
  const std::string& result = results.at("c0");
  EXPECT_TRUE(fr_has(result, "web-private-host-blocked: localhost")) << result;
  EXPECT_TRUE(fr_has(result, "OXVANTIS_WEB_ALLOW_HOSTS 按写下的主机名匹配，不按解析出的地址：其中的 127.0.0.1:" + port +
                                 " 不放行 localhost；只需访问这一站点时，改设 OXVANTIS_WEB_ALLOW_HOSTS=localhost:" + port))
      << result;
  EXPECT_EQ(r.app->quit().code, 0);
}

// ---- A workspace checked when it is chosen ----

TEST(FirstRunEndToEnd, AWorkspaceIsCheckedWhenChosen) {
  HeadlessApp app;
  const fs::path root = app.home().root();
  const fs::path file = root / "notes.txt";
  oxv::testing::write_file(file, "not a folder");
  const fs::path missing = root / "no-such-folder";
  const Json projects_before = app.ok("office_projects");
  const Json sessions_before = app.ok("office_sessions");

  struct Case {
    std::string workspace;
    std::string error;
  } cases[] = {
      {file.string(), "workspace is not a folder: " + file.string() + " (name the folder to work in)"},
      {" " + missing.string() + " ",
       "workspace folder does not exist: " + missing.string() +
           " (create it first, or leave workspace out for a new managed workspace)"},
      {"ws", "workspace must be an absolute path: ws (it would be taken from the program's current folder)"},
      {"./ws", "workspace must be an absolute path: ./ws (it would be taken from the program's current folder)"},
      {"~/ws", "workspace must be an absolute path: ~/ws (it would be taken from the program's current folder)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.workspace);
    EXPECT_EQ(app.err("office_session_create", {{"mode", "agent"}, {"workspace", c.workspace}}), c.error);
  }
  EXPECT_EQ(app.err("office_project_attach", {{"workspace", "projects/report"}}),
            "project folder must be an absolute path: projects/report (it would be taken from the program's current "
            "folder)");
  // Nothing was stored and nothing was made: no session, no project, no folder, no managed workspace.
  EXPECT_EQ(app.ok("office_sessions"), sessions_before);
  EXPECT_EQ(app.ok("office_projects"), projects_before);
  EXPECT_FALSE(fs::exists(missing));
  EXPECT_FALSE(fs::exists(app.home().app_home() / "office" / "session" / "info") &&
               !fs::is_empty(app.home().app_home() / "office" / "session" / "info"));

  // A folder, or none at all, is taken as before.
  const fs::path folder = root / "ws";
  fs::create_directories(folder);
  EXPECT_EQ(app.ok("office_session_create", {{"mode", "agent"}, {"workspace", folder.string()}})["workspace"],
            folder.string());
  EXPECT_EQ(app.ok("office_session_create", {{"mode", "agent"}, {"workspace", "  "}})["workspace_managed"], true);
  EXPECT_EQ(app.ok("office_sessions").size(), sessions_before.size() + 2);
  EXPECT_EQ(app.quit().code, 0);
}

TEST(FirstRunEndToEnd, AStoredSessionWhoseWorkspaceBecameAFileLoadsAndIsRefusedAtTheRun) {
  HeadlessAppOptions options;
  // A token, so the run gets as far as its workspace; the gateway is never asked.
  options.env = fr_env({"OXVANTIS_SESSION_TOKEN=tok-first-run", "OXVANTIS_GATEWAY_BASE_URL=http://127.0.0.1:9/v1",
                        "OXVANTIS_MODEL_CATALOG_URL=http://127.0.0.1:9/catalog"});
  HeadlessApp app(options);
  const fs::path folder = app.home().root() / "ws";
  fs::create_directories(folder);
  const std::string id = app.ok("office_session_create", {{"mode", "agent"}, {"workspace", folder.string()}})["id"];
  fs::remove(folder);
  oxv::testing::write_file(folder, "now a file");

  EXPECT_EQ(app.ok("office_session_get", {{"sessionId", id}})["workspace"], folder.string());
  EXPECT_EQ(app.ok("office_sessions").size(), 1u);
  EXPECT_EQ(app.err("agent_run", {{"sessionId", id}, {"prompt", "hi"}}),
            "工作区路径不是目录：" + folder.string() + "（请在会话设置里改为一个目录）");
  EXPECT_EQ(app.quit().code, 0);
}

}  // namespace
