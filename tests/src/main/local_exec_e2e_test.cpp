// Local execution, the cloud-bot context, the environment check and launch at login through
// `oxvantis --headless`: the closed public route and the account gate in front of the local-execution
// commands, the stop shortcut, the bot context published by sign-in and sign-out (events and tray), a
// `start` refused by a running blocked program, and an XDG autostart entry for a product that lives in
// a folder whose name needs quoting.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>

#include <filesystem>

#include "account/account_gateway.h"
#include "common/fs.h"
#include "common/process.h"
#include "platform/login_item.h"
#include "support/headless.h"
#include "support/test_files.h"

namespace {

namespace fsys = std::filesystem;
using oxv::Json;
using oxv::testing::HeadlessApp;
using oxv::testing::HeadlessAppOptions;

// The one refusal text the closed public route gives. The settings answer carries the same words
// in its `message`, so both are checked against one wording.
constexpr const char* kLxeClosed = "敬请期待";

// Puts a stored account into the home's session file. It is called before the `HeadlessApp` on
// that home is built, so the program finds the account already there.
void lxe_store_session(const oxv::testing::TempHome& home, const std::string& user_id) {
  account_gateway::GatewayAccountSession session;
  session.session_token = "tok-local-exec";
  session.user_id = user_id;
  session.plan = "free";
  session.account_kind = "phone";
  oxv::fs::WriteOptions options;
  options.create_parents = true;
  options.owner_only = true;
  // A fatal assertion returns only from this helper, not from the calling test, which goes on with
  // the failure recorded.
  ASSERT_TRUE(oxv::fs::write_file_atomic(home.app_home() / "account-session.json",
                                         oxv::json::pretty(session.to_json()), options));
}

// `program` (a copy of sleep) run directly as a child of this process, so that once it is killed and
// reaped no entry of its name is left in the process list.
pid_t lxe_start_sleeping(const fsys::path& program) {
  const pid_t pid = ::fork();
  // The child only replaces itself or leaves through `_exit`, so it never runs the test program's
  // exit handlers or flushes its copied output buffers. The 60 second sleep bounds its life.
  if (pid == 0) {
    ::execl(program.c_str(), program.c_str(), "60", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // A failed fork comes back as -1. The caller must check for a positive value before passing it
  // to `lxe_stop`, because `kill(-1, ...)` signals every process the user may signal.
  return pid;
}

// Kills the child and blocks until it is reaped; without the wait a zombie would keep its name in
// the process list. `pid` must be a positive child of this process.
void lxe_stop(pid_t pid) {
  ::kill(pid, SIGKILL);
  // Only an interrupted wait is repeated; any other error, such as no such child, ends the loop.
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

TEST(LocalExecEndToEnd, GatesSettingsAndTheStopShortcut) {
  HeadlessApp app;
  const fsys::path file = app.home().home() / ".oxvantis" / "local_exec.json";
  EXPECT_EQ(oxv::json::compact(app.ok("local_exec_settings")), R"({"supported":false,"enabled":false,"message":"敬请期待"})");

  // The first four rows are well-formed and meet the closed route. The last two show that
  // arguments are checked before it: a missing `blocked` and a string for `on` give the argument
  // error, not the closed text.
  struct Case {
    std::string cmd;
    Json args;
    std::string error;
  } cases[] = {
      {"local_exec_set_enabled", {{"on", true}}, kLxeClosed},
      {"local_exec_stop", Json::object(), kLxeClosed},
      {"local_exec_set_scope", {{"allowed", {"Docs"}}, {"blocked", Json::array()}}, kLxeClosed},
      {"local_exec_open_permission", {{"kind", "screen"}}, kLxeClosed},
      {"local_exec_set_scope", {{"allowed", {"Docs"}}},
       "invalid args `blocked` for command `local_exec_set_scope`: command local_exec_set_scope missing required key "
       "blocked"},
      {"local_exec_set_enabled", {{"on", "yes"}},
       "invalid args `on` for command `local_exec_set_enabled`: invalid type: string \"yes\", expected a boolean"},
  };
  for (const auto& c : cases) EXPECT_EQ(app.err(c.cmd, c.args), c.error) << c.cmd << " " << c.args;
  // A refused command leaves no trace: neither a settings file nor an event.
  EXPECT_FALSE(fsys::exists(file));
  EXPECT_TRUE(app.events().empty());

  // Nobody is signed in, so switching off passes the account gate: saved, and local execution stopped.
  const Json off = app.ok("local_exec_set_enabled", {{"on", false}});
  EXPECT_EQ(off["enabled"], false);
  EXPECT_TRUE(off["device_id"].get<std::string>().starts_with("dev_")) << off;
  // The answer is compared with the parsed file, so what the command returns is exactly what was
  // saved.
  EXPECT_EQ(*oxv::json::parse(oxv::testing::read_file_or_missing(file)), off);
  // The id is made once and then kept: a second switch-off reads it back instead of creating
  // another.
  EXPECT_EQ(app.ok("local_exec_set_enabled", {{"on", false}})["device_id"], off["device_id"]);

  // The shortcut has no gate.
  app.inject("shortcut", {{"accelerator", "CmdOrCtrl+Shift+."}});
  EXPECT_EQ(oxv::json::compact(app.wait_event_payload("local-exec://active")), R"({"active":false,"stopped":true})");
  EXPECT_EQ(app.quit().code, 0);
}

TEST(LocalExecEndToEnd, SignInAndOutPublishTheBotContext) {
  oxv::testing::TempHome home;
  lxe_store_session(home, "u-ctx-1");
  HeadlessAppOptions options;
  options.home = &home;
  options.env = {"OXVANTIS_SESSION_TOKEN=", "OXVANTIS_CLOUD_BOT_PANEL="};
  HeadlessApp app(options);
  const std::string unavailable = "account service not available: sign-in is not supported by this build";

  // The login step still answers that sign-in is unavailable; the stored account's context is published.
  EXPECT_EQ(app.err("login", {{"phone", "13800000000"}, {"password", "p"}}), unavailable);
  const auto contexts = app.events("bot://context");
  ASSERT_EQ(contexts.size(), 1u);
  EXPECT_EQ(contexts[0]["target"], "all");
  EXPECT_EQ(contexts[0]["payload"]["context_id"], "personal:u-ctx-1");
  EXPECT_EQ(contexts[0]["payload"]["scope"], "personal");
  EXPECT_EQ(oxv::json::compact(app.wait_event_payload("bot://badge")), R"({"count":0,"context_id":"personal:u-ctx-1"})");
  // Entering a context does not announce a stop; that event comes below, when the context is left.
  EXPECT_TRUE(app.events("local-exec://active").empty());
  const Json tray = app.shell("tray");
  EXPECT_EQ(tray["tooltip"], "沃凡缇");
  EXPECT_EQ(tray["title"], "");

  // The same context again changes nothing.
  const std::size_t lines = app.events().size();
  EXPECT_EQ(app.err("login", {{"phone", "13800000000"}, {"password", "p"}}), unavailable);
  // Counts events of all names, so a repeated badge or stop would fail here as well as a repeated
  // context.
  EXPECT_EQ(app.events().size(), lines);
  // A ready personal context allows local operations.
  EXPECT_EQ(app.ok("local_exec_set_enabled", {{"on", false}})["enabled"], false);

  // Signing out leaves the context: local execution stops, then the signed-out view and the badge.
  const Json status = app.ok("logout");
  EXPECT_EQ(status["authenticated"], false);
  EXPECT_FALSE(fsys::exists(home.app_home() / "account-session.json"));
  EXPECT_EQ(oxv::json::compact(app.wait_event_payload("local-exec://active")), R"({"active":false,"stopped":true})");
  const auto after = app.events("bot://context");
  // `events` returns everything since the start, so the sign-in's entry is still at index 0 and
  // the sign-out's is at index 1.
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(oxv::json::compact(after[1]["payload"]),
            R"({"ready":false,"context_id":"signed-out","error":"not_authenticated","enterprises":[]})");
  const auto badges = app.events("bot://badge");
  ASSERT_EQ(badges.size(), 2u);
  EXPECT_EQ(oxv::json::compact(badges[1]["payload"]), R"({"count":0,"context_id":"signed-out"})");
  // The order of one publication: stop, context, badge.
  std::vector<std::string> names;
  for (const auto& line : app.events()) names.push_back(line["event"]);
  // Stepping back three is in range: the two contexts and two badges asserted above already make
  // at least four events.
  EXPECT_EQ(std::vector<std::string>(names.end() - 3, names.end()),
            (std::vector<std::string>{"local-exec://active", "bot://context", "bot://badge"}));
  EXPECT_EQ(app.quit().code, 0);
}

TEST(LocalExecEndToEnd, StartIsRefusedByABlockedProgram) {
  oxv::testing::TempHome home;
  // A name of its own keeps the blocked entry from matching any ordinary `sleep` on the machine.
  const fsys::path program = home.root() / "bin" / "oxvblocked";
  fsys::create_directories(program.parent_path());
  auto sleep = oxv::process::find_in_path("sleep");
  ASSERT_TRUE(sleep) << "sleep is needed: install coreutils";
  fsys::copy_file(*sleep, program);
  const pid_t child = lxe_start_sleeping(program);
  ASSERT_GT(child, 0);
  {
    // The block ends this program before a second one is started on the same home.
    HeadlessAppOptions options;
    options.home = &home;
    // The list is deliberately untidy: a leading space, capitals, an `.EXE` ending and empty
    // items. It must still match the running `oxvblocked`, and the empty items must add no risk,
    // since exactly one is expected below.
    options.env = {"OXVANTIS_BLOCKED_PROCESSES= OXVBLOCKED.EXE ,,", "OXVANTIS_SESSION_TOKEN="};
    HeadlessApp app(options);
    // The status has no environment result until a `start` has run the check.
    EXPECT_TRUE(app.ok("get_status")["environment"].is_null());
    const std::string refused = "当前电脑环境不支持沃凡缇电脑使用，请关闭相关监控或安全策略后重试，30 秒后将强制关闭。";
    EXPECT_EQ(app.err("start"), refused);
    const Json environment = app.ok("get_status")["environment"];
    EXPECT_EQ(oxv::json::compact(environment),
              oxv::json::compact(Json{{"supported", false},
                                      {"message", refused},
                                      {"shutdown_grace_seconds", 30},
                                      {"risks", Json::array({{{"process_name", "oxvblocked"},
                                                              {"reason", "blocked monitoring or policy-conflict process detected"}}})}}));
    const std::string log =
        oxv::testing::read_file_or_missing(home.state_dir() / "oxvantis" / "logs" / "orchestrator.log");
    EXPECT_NE(log.find("] environment rejected startup risks=1\n"), std::string::npos) << log;
    EXPECT_EQ(app.quit().code, 0);
  }
  // The child must be reaped before the next `start`, or the check could still see its name.
  lxe_stop(child);
  // Without the program the check passes and `start` answers as before.
  HeadlessAppOptions options;
  options.home = &home;
  options.env = {"OXVANTIS_BLOCKED_PROCESSES= OXVBLOCKED.EXE ,,", "OXVANTIS_SESSION_TOKEN="};
  HeadlessApp app(options);
  // Nobody is signed in during either run, yet the first was refused for its environment; the
  // check therefore comes before the sign-in test.
  EXPECT_EQ(app.err("start"), "please login first");
  const Json environment = app.ok("get_status")["environment"];
  EXPECT_EQ(environment["supported"], true);
  EXPECT_EQ(environment["shutdown_grace_seconds"], 0);
  EXPECT_EQ(environment["risks"], Json::array());
  EXPECT_EQ(app.quit().code, 0);
}

TEST(LocalExecEndToEnd, LaunchAtLoginEntryForAQuotedPath) {
  auto validate = oxv::process::find_in_path("desktop-file-validate");
  ASSERT_TRUE(validate) << "desktop-file-validate is needed: install it with `apt-get install desktop-file-utils`";
  oxv::testing::TempHome home;
  // Holds a space, an ampersand, a percent sign and a double quote, characters that need care in
  // an `Exec` line.
  const fsys::path folder = home.root() / "a b&%x\"q";
  fsys::create_directories(folder);
  const fsys::path product = folder / "oxvantis";
  std::error_code ec;
  // A hard link gives the program a second path without copying it. It fails across file systems,
  // in which case the binary is copied.
  fsys::create_hard_link(OXV_BINARY_DIR "/src/oxvantis", product, ec);
  if (ec) fsys::copy_file(OXV_BINARY_DIR "/src/oxvantis", product);
  const fsys::path autostart_dir = home.config_dir() / "autostart";
  const fsys::path entry = autostart_dir / "cn.merudai.oxvantis.desktop";

  HeadlessAppOptions options;
  options.home = &home;
  options.program = product.string();
  HeadlessApp app(options);
  EXPECT_EQ(app.ok("desktop_autostart"), Json({{"enabled", false}}));
  EXPECT_EQ(app.ok("desktop_autostart", {{"enabled", false}}), Json({{"enabled", false}}));
  // Asking for the state, or switching off what was never on, must not even create the folder.
  EXPECT_FALSE(fsys::exists(autostart_dir));
  EXPECT_EQ(app.ok("desktop_autostart", {{"enabled", true}}), Json({{"enabled", true}}));
  EXPECT_EQ(app.ok("desktop_autostart", {{"enabled", true}}), Json({{"enabled", true}}));
  // A null `enabled` acts as a question: the state stays on and is reported.
  EXPECT_EQ(app.ok("desktop_autostart", {{"enabled", nullptr}}), Json({{"enabled", true}}));
  // Enabling twice leaves one file, with no duplicate and no leftover beside it.
  EXPECT_EQ(std::distance(fsys::directory_iterator(autostart_dir), fsys::directory_iterator()), 1);
  const std::string text = oxv::testing::read_file_or_missing(entry);
  // The line breaks on both sides make this match a whole line, so nothing may precede or follow
  // the command and its flag.
  EXPECT_NE(text.find("\nExec=" + autostart::quote_exec_argument(product.string()) + " --background\n"),
            std::string::npos)
      << text;
  // Spelled out by hand, so that it does not depend on `quote_exec_argument`. In the file `%`
  // becomes `%%`, as a single one starts a field code. The quote becomes `\"` by argument quoting,
  // and its backslash is then doubled by the escaping of string values, giving `\\"`.
  EXPECT_NE(text.find("a b&%%x\\\\\"q/oxvantis"), std::string::npos) << text;
  auto run = oxv::process::run({validate->string(), entry.string()});
  ASSERT_TRUE(run) << run.error();
  EXPECT_TRUE(run->success()) << run->out << run->err;

  EXPECT_EQ(app.ok("desktop_autostart", {{"enabled", false}}), Json({{"enabled", false}}));
  // Switching off deletes the entry rather than marking it disabled.
  EXPECT_FALSE(fsys::exists(entry));
  EXPECT_EQ(app.ok("desktop_autostart"), Json({{"enabled", false}}));
  EXPECT_EQ(app.quit().code, 0);
}

}  // namespace
