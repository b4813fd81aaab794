// The program end to end: `oxvantis --headless` and the shell test program as real child processes.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/headless.h"
#include "support/temp_home.h"

namespace {

using oxv::Json;
using oxv::testing::HeadlessApp;
using oxv::testing::HeadlessAppOptions;

// A log that does not exist yields an empty string instead of an error, so the failure shows up in
// the caller's search of the text.
std::string e2e_log(const oxv::testing::TempHome& home) {
  std::ifstream in(home.state_dir() / "oxvantis" / "logs" / "startup-crash.log");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The search resumes one character after each hit, so overlapping matches count too: "aa" occurs
// twice in "aaa".
size_t e2e_count(const std::string& text, std::string_view needle) {
  size_t n = 0;
  for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
  return n;
}

// OXV_BINARY_DIR has to be a string literal, because it is joined to the path at compile time. The
// args are replaced even when none are given, so a default list held by the options is not passed
// on.
HeadlessAppOptions e2e_test_app(std::vector<std::string> args = {}) {
  HeadlessAppOptions options;
  options.program = OXV_BINARY_DIR "/tests/shell_test_app";
  options.args = std::move(args);
  return options;
}

// The result points into `windows`, so that array must outlive it. It is null when no window has
// the label.
const Json* e2e_window(const Json& windows, std::string_view label) {
  for (const auto& w : windows)
    if (w.value("label", "") == label) return &w;
  return nullptr;
}

TEST(AppEndToEnd, StartUpBuildsWindowMenuTrayAndShortcut) {
  HeadlessApp app;
  // Kept in a variable because `main` points into it for the checks below.
  Json windows = app.shell("windows");
  const Json* main = e2e_window(windows, "main");
  ASSERT_NE(main, nullptr) << windows.dump();
  EXPECT_EQ((*main)["width"], 1200);
  EXPECT_EQ((*main)["height"], 760);
  EXPECT_EQ((*main)["min_width"], 1024);
  EXPECT_EQ((*main)["min_height"], 640);
  EXPECT_EQ((*main)["visible"], true);
  EXPECT_EQ((*main)["title"], "沃凡缇");

  std::string menu = app.shell("menu").dump();
  // Each part includes its JSON quotes, so the bare program name has to be a whole string and is
  // not satisfied by the longer quit label that contains it.
  for (const char* part : {"\"沃凡缇\"", "\"编辑\"", "\"窗口\"", "\"quit\"", "\"退出沃凡缇\"", "\"CmdOrCtrl+Q\""})
    EXPECT_NE(menu.find(part), std::string::npos) << part << " in " << menu;
  std::string tray = app.shell("tray").dump();
  for (const char* part : {"\"open\"", "\"打开沃凡缇\"", "\"退出\"", "\"沃凡缇\""})
    EXPECT_NE(tray.find(part), std::string::npos) << part << " in " << tray;
  EXPECT_NE(app.shell("shortcuts").dump().find("CmdOrCtrl+Shift+."), std::string::npos);

  // The leading bracket ends the line's prefix and the newline ends its text, so a longer message
  // with the same words would not match.
  EXPECT_NE(e2e_log(app.home()).find("] starting oxvantis desktop\n"), std::string::npos);
}

TEST(AppEndToEnd, UnknownCommandsAndMalformedLines) {
  HeadlessApp app;
  EXPECT_EQ(app.err("Agent_Run"), "command Agent_Run not found");
  app.send_line("this is not json");
  app.send_line("[1,2]");
  app.send_line(R"({"cmd":"office_projects"})");
  app.send_line(R"({"id":{"x":1},"cmd":"office_projects"})");
  // One reply with a null id is awaited for each of the four lines above: text that is not JSON,
  // an array, an object without an id, and an id that is itself an object.
  for (int i = 0; i < 4; ++i) {
    auto reply = app.wait_reply(nullptr);
    EXPECT_TRUE(reply.arrived());
    EXPECT_FALSE(reply.error().empty());
  }
  // From here the id is a usable string, so the error has to come back under that id although the
  // rest of the line is wrong.
  app.send_line(R"({"id":"s1","cmd":5})");
  EXPECT_FALSE(app.wait_reply("s1").error().empty());
  app.send_line(R"({"id":"s2","cmd":"x","args":[1]})");
  EXPECT_FALSE(app.wait_reply("s2").error().empty());
  // Still reading after all of that.
  EXPECT_EQ(app.err("still_here"), "command still_here not found");
  EXPECT_EQ(app.quit().code, 0);
}

// Every case starts a fresh app, quits it one way and reads the log only after the process has
// ended, when nothing more can be written to it.
TEST(AppEndToEnd, QuitPathsRunTheShutdownOnceAndExitZero) {
  struct Case {
    const char* name;
    std::function<void(HeadlessApp&)> quit;
  } cases[] = {
      {"menu quit", [](HeadlessApp& a) { a.inject("menu", {{"id", "quit"}}); }},
      {"tray quit", [](HeadlessApp& a) { a.inject("tray", {{"kind", "menu"}, {"id", "quit"}}); }},
      {"end of input", [](HeadlessApp& a) { a.close_input(); }},
      {"exit event then menu quit",
       [](HeadlessApp& a) {
         // Two quit requests in a row: the second must not add another shutdown line.
         a.inject("exit");
         a.inject("menu", {{"id", "quit"}});
       }},
  };
  for (auto& c : cases) {
    HeadlessApp app;
    EXPECT_EQ(app.err("nothing_yet"), "command nothing_yet not found");  // the loop is running
    c.quit(app);
    auto status = app.wait_exit();
    EXPECT_EQ(status.code, 0) << c.name;
    std::string log = e2e_log(app.home());
    // Counted rather than just found, because a shutdown that ran twice would still contain the
    // line. The zero holds because no case starts a process.
    EXPECT_EQ(e2e_count(log, "] shutdown stopped 0 process task(s)\n"), 1u) << c.name << "\n" << log;
  }
}

// The about item and the right click come first and must have no lasting effect: had either ended
// the app, the window query after them would get no answer.
TEST(AppEndToEnd, ClosingMainHidesItAndTheTrayBringsItBack) {
  HeadlessApp app;
  app.inject("menu", {{"id", "about"}});
  app.inject("tray", {{"kind", "right_click"}});
  app.inject("window", {{"label", "main"}, {"event", "close_requested"}});
  // The window is copied within this statement, since the pointer leads into a temporary array
  // that is gone at its end.
  Json main = *e2e_window(app.shell("windows"), "main");
  EXPECT_EQ(main["visible"], false);
  EXPECT_EQ(app.err("ping"), "command ping not found");  // not quit
  app.inject("tray", {{"kind", "left_click"}});
  main = *e2e_window(app.shell("windows"), "main");
  EXPECT_EQ(main["visible"], true);
  EXPECT_EQ(main["focused"], true);
  EXPECT_EQ(app.quit().code, 0);
  EXPECT_EQ(e2e_count(e2e_log(app.home()), "shutdown stopped"), 1u);
}

// Setting args replaces the list, so --headless has to be repeated next to --background.
TEST(AppEndToEnd, BackgroundStartDropsAndShortcut) {
  HeadlessAppOptions options;
  options.args = {"--headless", "--background"};
  HeadlessApp app(options);
  EXPECT_EQ((*e2e_window(app.shell("windows"), "main"))["visible"], false);

  // One path is an existing directory and the other does not exist, so the items show both values
  // of is_dir, and an unknown path is still passed on rather than dropped.
  app.inject("drop", {{"label", "main"}, {"phase", "drop"}, {"x", 10}, {"y", 20},
                      {"paths", Json::array({app.home().root().string(), "/no/such/path"})}});
  Json drop = *app.wait_event("oxvantis://window-file-drop");
  EXPECT_EQ(drop["target"], "all");
  // Comparing the compact text pins key order and number format as well as values: x goes in as
  // the integer 10 and comes out as 10.0.
  EXPECT_EQ(oxv::json::compact(drop["payload"]),
            R"({"phase":"drop","x":10.0,"y":20.0,"items":[{"path":")" + app.home().root().string() +
                R"(","is_dir":true},{"path":"/no/such/path","is_dir":false}]})");
  app.inject("drop", {{"label", "main"}, {"phase", "cancel"}});
  EXPECT_EQ(oxv::json::compact(app.wait_event_payload("oxvantis://window-file-drop")),
            R"({"phase":"cancel","x":null,"y":null,"items":[]})");

  // The same accelerator the start-up test finds registered. Nothing was started here, yet the
  // event still reports stopped as true.
  app.inject("shortcut", {{"accelerator", "CmdOrCtrl+Shift+."}});
  Json stop = *app.wait_event("local-exec://active");
  EXPECT_EQ(stop["target"], "all");
  EXPECT_EQ(oxv::json::compact(stop["payload"]), R"({"active":false,"stopped":true})");
  EXPECT_EQ(app.quit().code, 0);
}

TEST(ShellFrameEndToEnd, DecodingAsyncAndFailingJobs) {
  HeadlessApp app(e2e_test_app());
  EXPECT_EQ(app.ok("echo", {{"text", "ab"}, {"times", 2}}), "abab");
  // A null for the optional `times` acts like leaving it out, and the text comes back once.
  EXPECT_EQ(app.ok("echo", {{"text", "ab"}, {"times", nullptr}}), "ab");
  EXPECT_EQ(app.ok("nothing"), Json());
  EXPECT_EQ(app.err("echo"), "invalid args `text` for command `echo`: command echo missing required key text");
  EXPECT_EQ(app.err("echo", {{"text", 5}}),
            "invalid args `text` for command `echo`: invalid type: integer `5`, expected a string");
  // A negative number has the right type but lies outside u32, so the message says invalid value,
  // where the number given for `text` above was an invalid type.
  EXPECT_EQ(app.err("echo", {{"text", "x"}, {"times", -1}}),
            "invalid args `times` for command `echo`: invalid value: integer `-1`, expected u32");
  EXPECT_EQ(app.err("sleep_async"), "invalid args `ms` for command `sleep_async`: command sleep_async missing required key ms");

  // An async reply overtakes nothing: the sync call sent after it answers first.
  Json slow = app.send("sleep_async", {{"ms", 400}});
  // Sent while the 400 ms sleep is still pending.
  Json fast = app.send("echo", {{"text", "quick"}});
  EXPECT_EQ(app.wait_reply(fast).value(), "quick");
  EXPECT_EQ(app.wait_reply(slow).value(), Json({{"slept", 400}}));
  std::vector<Json> order;
  // wait_reply looks replies up by id and says nothing of arrival order, so the order is taken
  // from the raw output lines.
  for (const auto& line : app.lines())
    if (line.contains("id") && (line["id"] == slow || line["id"] == fast)) order.push_back(line["id"]);
  ASSERT_EQ(order.size(), 2u);
  EXPECT_EQ(order[0], fast);

  // The job's failure comes back as an error reply, and the echo after it shows that the process
  // lived on.
  EXPECT_EQ(app.err("broken_job"), "blocking_task_join_failed: job fell over");
  EXPECT_EQ(app.ok("echo", {{"text", "alive"}}), "alive");

  app.ok("emit", {{"name", "agent://text"}});
  Json event = *app.wait_event("agent://text");
  // This event goes to the main window alone, unlike the drop and shortcut events, whose target is
  // "all".
  EXPECT_EQ(event["target"], "main");
  EXPECT_EQ(app.quit().code, 0);
}

TEST(ShellFrameEndToEnd, ACrashedChildWorkerIsLoggedBeforeItsFailureIsReported) {
  HeadlessApp app(e2e_test_app());
  EXPECT_EQ(app.ok("worker_crash"), "agent_worker_panicked: 后台任务异常，本次运行已停止，请重试。");
  // The crash line is in the log by the time the guard has answered.
  const std::string log = e2e_log(app.home());
  // Later searches start from this offset, so they concern this crash and not text logged before
  // it.
  const auto panic = log.find("runtime panic version=0.3.25 os=linux arch=");
  ASSERT_NE(panic, std::string::npos) << log;
  EXPECT_EQ(log.find("thread=unnamed", panic), std::string::npos) << log;
  const auto location = log.find("location=", panic);
  ASSERT_NE(location, std::string::npos) << log;
  // Cut at the end of the line, so a file name on a later line cannot satisfy the check.
  EXPECT_NE(log.substr(location, log.find('\n', location) - location).find("shell_test_app.cpp:"), std::string::npos)
      << log;
  // A crash contained in a worker must not be logged as a failed start.
  EXPECT_EQ(log.find("startup panic"), std::string::npos) << log;
  EXPECT_EQ(app.ok("echo", {{"text", "alive"}}), "alive");
  EXPECT_EQ(app.quit().code, 0);
}

TEST(ShellFrameEndToEnd, FailedAndCrashedStartUps) {
  // `stderr_text` may be just a part of the output, `log_line` ends with its newline, and
  // `panic_line` tells whether a runtime panic line is expected too.
  struct Case {
    std::vector<std::string> args;
    std::string stderr_text;
    std::string log_line;
    bool panic_line;
  } cases[] = {
      {{"--fail-startup"},
       "沃凡缇启动失败。\n\n原因：host kernel composition failed: missing_dependency: no such plugin",
       "] startup error: host kernel composition failed: missing_dependency: no such plugin\n", false},
      {{"--crash-startup"}, "沃凡缇启动时发生异常。\n\n异常：state already managed", "] startup panic: state already managed\n",
       true},
      {{"--fail-setup"}, "原因：error while building oxvantis app: error encountered during setup hook: setup refused",
       "] startup error: error while building oxvantis app: error encountered during setup hook: setup refused\n", false},
  };
  for (const auto& c : cases) {
    HeadlessApp app(e2e_test_app(c.args));
    auto status = app.wait_exit();
    EXPECT_EQ(status.code, 1) << c.args[0];
    EXPECT_TRUE(app.wait_stderr(c.stderr_text)) << app.stderr_text();
    std::string log = e2e_log(app.home());
    EXPECT_NE(log.find(c.log_line), std::string::npos) << log;
    // Checked in both directions: a start-up that returns an error must leave no panic line, and
    // one that crashes must leave it.
    EXPECT_EQ(log.find("runtime panic version=0.3.25 os=linux") != std::string::npos, c.panic_line) << log;
    if (c.panic_line) {
      EXPECT_NE(log.find("thread=main location="), std::string::npos) << log;
    }
  }
}

TEST(ShellFrameEndToEnd, AFaultInAHandlerAfterStartUpIsReportedAsACrash) {
  HeadlessApp app(e2e_test_app({"--crash-in-tray"}));
  // The answer proves that start-up is over before the fault is triggered.
  EXPECT_EQ(app.ok("echo", {{"text", "up"}}), "up");
  app.inject("tray", {{"kind", "left_click"}});
  EXPECT_EQ(app.wait_exit().code, 1);
  std::string log = e2e_log(app.home());
  auto panic = log.find("runtime panic version=0.3.25 os=linux");
  ASSERT_NE(panic, std::string::npos) << log;
  EXPECT_NE(log.find("shell_test_app.cpp:", panic), std::string::npos) << log;
  // Searched from the panic's offset, so the runtime panic line has to come before this one. The
  // wording says startup although the app was already serving commands.
  EXPECT_NE(log.find("] startup panic: tray handler broke\n", panic), std::string::npos) << log;
  EXPECT_TRUE(app.wait_stderr("异常：tray handler broke")) << app.stderr_text();
}

}  // namespace
