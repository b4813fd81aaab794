/*
 * Drives the headless shell through its line protocol: requests, shell queries and injections go
 * in on one pipe as JSON, and replies and events come back on another. For tests in this process,
 * ShellRig runs the event loop on a second thread and turns handler calls into emitted events, so
 * the order of output lines is the evidence. Such a test starts the rig, talks through the client,
 * ends the loop, joins it with finish() and may then read the whole output with all_lines(). The
 * harness tests at the end talk to a fixture program in a child process instead.
 */
#include <fcntl.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "common/json.h"
#include "common/process.h"
#include "common/runtime.h"
#include "platform/shell.h"
#include "support/headless.h"

namespace {

using oxv::Json;
using oxv::testing::HeadlessClient;
using std::chrono::milliseconds;

// Bounds both the client's waits for output and the join in finish(), where running over it ends
// the whole test program.
constexpr milliseconds kShellTestTimeout{15000};

// The title and sizes are repeated as literal JSON in the state query test, so a change here has
// to be made there too.
platform::WindowConfig shell_test_window(std::string label, bool visible = true, bool focused = true) {
  platform::WindowConfig window;
  window.label = label;
  window.title = "title of " + label;
  window.width = 1200;
  window.height = 760;
  window.min_width = 1024;
  window.min_height = 640;
  window.visible = visible;
  window.focused = focused;
  return window;
}

// The state query test spells out this menu and tray word for word, including the empty title of
// "copy" and the empty accelerators.
platform::AppConfig shell_test_config() {
  platform::AppConfig config;
  config.product_name = "test";
  config.menu = {{"App",
                  {platform::MenuItem::standard("about", "Test"), platform::MenuItem::separator(),
                   platform::MenuItem::custom("quit", "Quit Test", "CmdOrCtrl+Q")}},
                 {"Edit", {platform::MenuItem::standard("copy")}}};
  // The closing false comes back from the tray query as menu_on_left_click.
  config.tray = platform::TrayConfig{{platform::MenuItem::custom("open", "Open"), platform::MenuItem::separator(),
                                      platform::MenuItem::custom("quit", "Quit")},
                                     "Test tray",
                                     false};
  config.windows.push_back(shell_test_window("main"));
  return config;
}

// There is no default case, so a compiler that warns about unhandled enumerators can point here
// when a kind is added. The "?" is reached only by a value outside the listed kinds.
const char* shell_test_kind(platform::RunEvent::Kind kind) {
  switch (kind) {
    case platform::RunEvent::Kind::kExitRequested:
      return "exit";
    case platform::RunEvent::Kind::kCloseRequested:
      return "close";
    case platform::RunEvent::Kind::kFocusChanged:
      return "focus";
    case platform::RunEvent::Kind::kFileDrop:
      return "drop";
    case platform::RunEvent::Kind::kWindowOther:
      return "window_other";
    case platform::RunEvent::Kind::kOther:
      return "other";
  }
  return "?";
}

// A headless shell on pipes, its event loop on a thread that stands in for the main thread, and a
// client on the other ends of the pipes. The handlers report everything they receive as events, so
// that tests read what happened from the output alone.
class ShellRig {
 public:
  // The shell reads from in[0] and writes to out[1]; the client holds the opposite ends. The rig
  // closes its own copies of the shell's two ends once the shell is made, because the client sees
  // the end of the output only when no write end is left open.
  ShellRig() {
    int in[2], out[2];
    // Close-on-exec keeps these ends out of programs started by exec elsewhere in the test
    // process. An inherited write end would hold a pipe open and delay its end of file.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
    shell = platform::make_headless_shell({"/opt/test/prog", "--flag"}, in[0], out[1]);
    ::close(in[0]);
    ::close(out[1]);
    client = std::make_unique<HeadlessClient>(in[1], out[0], kShellTestTimeout);
  }

  // Covers tests that return without calling finish(), also after a failed ASSERT. Closing the
  // input ends the loop, and joining it here keeps the shell and the handlers' captured rig alive
  // until the loop thread is done.
  ~ShellRig() {
    if (running_) {
      client->close_input();
      (void)finish();
    }
  }

  // Window labels whose close the run-event handler prevents.
  std::set<std::string> prevent_close = {"main"};
  // The async command waits for a value here before it replies.
  oxv::runtime::Channel<int> async_gate;

  // Two of the handlers capture the rig itself, so it has to outlive the loop. A test may replace
  // single handlers in the returned value before it calls start().
  platform::AppHandlers handlers() {
    platform::AppHandlers h;
    h.setup = [](platform::AppHandle& app) -> oxv::Status {
      // The callback keeps a reference to the handle and uses it long after setup has returned,
      // whenever the shortcut is triggered.
      return app.register_global_shortcut("CmdOrCtrl+Shift+.", [&app] { (void)app.emit_all("shortcut", "stop"); });
    };
    h.invoke = [this](platform::AppHandle& app, platform::Invocation call) { invoke(app, std::move(call)); };
    h.on_menu = [](platform::AppHandle& app, const platform::MenuEvent& e) {
      (void)app.emit_all("menu", Json{{"id", e.id}, {"label", e.window_label}});
    };
    h.on_tray = [](platform::AppHandle& app, const platform::TrayEvent& e) {
      // Indexed by the numeric value of the kind, so the names must stay in the order of the
      // enumerators. The phases table for file drops depends on its enum in the same way.
      static const char* kinds[] = {"menu", "left_click", "right_click", "double_click"};
      (void)app.emit_all("tray", Json{{"kind", kinds[static_cast<int>(e.kind)]}, {"id", e.id}});
    };
    h.on_system_wake = [](platform::AppHandle& app, const platform::SystemWake& wake) {
      (void)app.emit_all("wake", Json{{"sleep_gap_ms", wake.sleep_gap_ms}});
    };
    h.on_run_event = [this](platform::AppHandle& app, platform::RunEvent& e) {
      Json report = {{"kind", shell_test_kind(e.kind)}, {"label", e.window_label}};
      if (e.kind == platform::RunEvent::Kind::kFocusChanged) report["focused"] = e.focused;
      if (e.kind == platform::RunEvent::Kind::kFileDrop) {
        static const char* phases[] = {"hover", "drop", "cancel"};
        report["phase"] = phases[static_cast<int>(e.drop_phase)];
        report["paths"] = Json::array();
        for (const auto& path : e.paths) report["paths"].push_back(path.string());
        // Asked for inside the handler because the position is available only while the drop event
        // is being delivered. An injection without x and y yields null here.
        auto cursor = app.cursor_position(e.window_label);
        report["cursor"] = cursor ? Json::array({cursor->first, cursor->second}) : Json(nullptr);
      }
      // The answer travels back in the event itself, which is why it is taken by non-const
      // reference. With the flag left unset the window is destroyed, as the close test shows for
      // "aux".
      if (e.kind == platform::RunEvent::Kind::kCloseRequested && prevent_close.contains(e.window_label))
        e.prevent_close = true;
      (void)app.emit_all("run", report);
    };
    return h;
  }

  void start(platform::AppConfig config = shell_test_config()) { start(std::move(config), handlers()); }

  void start(platform::AppConfig config, platform::AppHandlers h) {
    running_ = true;
    // The config and handlers are moved into the thread, so the caller's copies may go away at
    // once. The lambda is mutable because it moves them on into build_and_run.
    loop_ = oxv::runtime::spawn_named("test-main", [this, config = std::move(config), h = std::move(h)]() mutable {
      return shell->build_and_run(std::move(config), std::move(h));
    });
  }

  // What build_and_run returned. A loop that does not end is reported, and the test program ends:
  // the shell cannot be taken down under a running loop.
  oxv::Result<int> finish() {
    // Cleared before the join so that the destructor does not try to join the same loop again.
    running_ = false;
    auto joined = loop_.join_for(kShellTestTimeout);
    if (!joined) {
      ADD_FAILURE() << "the event loop did not end within " << kShellTestTimeout.count() << " ms";
      // abort() does not promise to flush stdio buffers, so without this the failure message could
      // be lost.
      std::fflush(stdout);
      std::abort();
    }
    // The join result has three layers: empty for a time-out, an error if the thread itself
    // failed, and inside that the Result<int> of build_and_run, which is returned unchanged.
    if (!*joined) return oxv::fail("the loop thread failed: " + joined->error());
    return **joined;
  }

  // Output lines after the shell is gone (and so its output closed): everything it ever wrote.
  std::vector<Json> all_lines() {
    // Must come after finish(), since it destroys the shell. That closes the last write end, the
    // client then reaches the end of the output, and the list of lines is final. rig.shell is null
    // from here on.
    shell.reset();
    EXPECT_TRUE(client->wait_output_closed());
    return client->lines();
  }

  std::unique_ptr<platform::Shell> shell;
  std::unique_ptr<HeadlessClient> client;

 private:
  // Takes the call by value and so owns its reply: each path resolves it, rejects it, hands it on,
  // or lets it be destroyed, which itself produces an error reply. Without a label in the
  // arguments a window command applies to "main".
  void invoke(platform::AppHandle& app, platform::Invocation call) {
    const Json& args = call.args();
    const std::string& cmd = call.command();
    const std::string label = args.value("label", std::string("main"));
    if (cmd == "echo") return call.resolve(Json{{"args", args}, {"window", call.window_label()}});
    if (cmd == "fail") return call.reject(args.value("text", std::string()));
    // Leaves without answering on purpose: destroying the call sends "command drop was dropped
    // without a reply".
    if (cmd == "drop") return;
    if (cmd == "args") return call.resolve(Json(app.startup_args()));
    if (cmd == "async") {
      // The thread takes the call and its own handle on the gate, so it needs nothing from the rig
      // while it waits. args and cmd refer into the call and must not be read after this move,
      // hence the return straight after.
      std::thread([gate = async_gate, call = std::move(call)]() mutable {
        (void)gate.recv();
        call.resolve("late");
      }).detach();
      return;
    }
    // Maps a Status to a reply: success becomes ok with null, failure becomes err with the status
    // text, such as "window ghost not found".
    auto answer = [&](oxv::Status status) { status ? call.resolve(nullptr) : call.reject(status.error()); };
    if (cmd == "show") return answer(app.show_window(label));
    if (cmd == "hide") return answer(app.hide_window(label));
    if (cmd == "focus") return answer(app.focus_window(label));
    if (cmd == "unminimize") return answer(app.unminimize_window(label));
    if (cmd == "emit_to") return answer(app.emit_to(label, "to", args.value("payload", Json())));
    if (cmd == "emit_from") return answer(app.emit_from(label, "from", args.value("payload", Json())));
    if (cmd == "cursor") {
      auto cursor = app.cursor_position(label);
      return call.resolve(cursor ? Json::array({cursor->first, cursor->second}) : Json(nullptr));
    }
    call.reject("command " + cmd + " not found");
  }

  bool running_ = false;
  oxv::runtime::JoinHandle<oxv::Result<int>> loop_;
};

// Strips the event name and target and keeps arrival order. Callers first wait for the answer to a
// later request, which shows that the events sent before it have already come in.
std::vector<Json> shell_test_payloads(const HeadlessClient& client, std::string_view event) {
  std::vector<Json> out;
  for (const auto& line : client.events(event)) out.push_back(line["payload"]);
  return out;
}

// ---- Invocation ----

TEST(Invocation, RepliesExactlyOnceAndMovesTakeTheReply) {
  std::vector<std::string> replies;
  // Each answer is recorded as text, so one list shows which calls were answered, with what, and
  // in what order.
  auto record = [&](oxv::Result<Json> r) {
    replies.push_back(r ? "ok " + oxv::json::compact(*r) : "err " + r.error());
  };

  {
    platform::Invocation call("c1", Json::object(), "main", record);
    EXPECT_FALSE(call.replied());
    call.resolve(1);
    call.reject("second");  // ignored
    EXPECT_TRUE(call.replied());
  }
  { platform::Invocation dropped("c2", Json::object(), "main", record); }
  {
    platform::Invocation first("c3", Json::object(), "main", record);
    platform::Invocation moved(std::move(first));
    EXPECT_TRUE(first.replied());  // the moved-from call has no reply left
    platform::Invocation target("c4", Json::object(), "main", record);
    target = std::move(moved);  // c4 was not answered: it is dropped with an error
    target.reject("from c3");
  }
  // The order counts: c1 is answered by resolve, c2 at the end of its block, c4 when the
  // assignment replaces it, and c3 last, through target. The objects "first" and "moved" have
  // given their reply away, so destroying them adds no entry.
  EXPECT_EQ(replies, (std::vector<std::string>{"ok 1", "err command c2 was dropped without a reply",
                                               "err command c4 was dropped without a reply", "err from c3"}));
}

// ---- Requests and replies ----

TEST(HeadlessShell, RequestsGetOneReplyWithTheirOwnId) {
  ShellRig rig;
  rig.start();
  auto& c = *rig.client;
  // The ids cover an integer, a string, a fraction, a large unsigned and a negative number, since
  // a reply has to carry the id back with its type and value intact.
  c.send_line(R"({"id":1,"cmd":"echo","args":{"a":[1,2]}})");
  c.send_line(R"({"id":"req-2","cmd":"echo"})");
  c.send_line(R"({"id":2.5,"cmd":"fail","args":{"text":"nope"}})");
  // This is the largest unsigned 64-bit value, 2^64 - 1. It would be altered if ids were stored as
  // signed integers or as doubles, which would round it to 2^64.
  c.send_line(R"({"id":18446744073709551615,"cmd":"drop"})");
  c.send_line(R"({"id":-4,"cmd":"args"})");

  // Comparing the compact text also pins the order of the keys and the form of the numbers, which
  // comparing JSON values would let pass.
  EXPECT_EQ(oxv::json::compact(c.wait_reply(1).line), R"({"id":1,"ok":{"args":{"a":[1,2]},"window":"main"}})");
  // The request had no args, and the handler saw an empty object rather than null.
  EXPECT_EQ(oxv::json::compact(c.wait_reply("req-2").line), R"({"id":"req-2","ok":{"args":{},"window":"main"}})");
  EXPECT_EQ(oxv::json::compact(c.wait_reply(2.5).line), R"({"id":2.5,"err":"nope"})");
  EXPECT_EQ(c.wait_reply(18446744073709551615ull).error(), "command drop was dropped without a reply");
  EXPECT_EQ(c.wait_reply(-4).value(), Json::array({"/opt/test/prog", "--flag"}));

  c.close_input();
  EXPECT_EQ(rig.finish(), 0);
  EXPECT_EQ(rig.all_lines().size(), 6u);  // five replies and the exit report
}

TEST(HeadlessShell, MalformedLinesGetErrorRepliesAndReadingGoesOn) {
  // id is what the error reply must carry: the request's own id if it was usable, otherwise null,
  // as for injections, which have none. err is a prefix, so the parser's own wording after
  // "invalid JSON: " is not pinned.
  struct Case {
    std::string line;
    Json id;
    std::string err;
  } cases[] = {
      {"not json", nullptr, "invalid JSON: "},
      {R"({"id":1,"cmd":)", nullptr, "invalid JSON: "},
      {"[1,2]", nullptr, "request is not a JSON object"},
      {"\"text\"", nullptr, "request is not a JSON object"},
      {R"({"cmd":"echo"})", nullptr, "request has no id"},
      {R"({"id":true,"cmd":"echo"})", nullptr, "request id must be a number or a string"},
      {R"({"id":null,"cmd":"echo"})", nullptr, "request id must be a number or a string"},
      {R"({"id":{"n":1},"cmd":"echo"})", nullptr, "request id must be a number or a string"},
      {R"({"id":5})", 5, "request has no cmd"},
      {R"({"id":6,"cmd":7})", 6, "cmd must be a string"},
      {R"({"id":"s","cmd":"echo","args":[1]})", "s", "args must be an object"},
      {R"({"id":8,"cmd":"echo","args":null})", 8, "args must be an object"},
      {R"({"id":9,"shell":"nope"})", 9, "unknown shell query: nope"},
      {R"({"inject":"teleport"})", nullptr, "unknown injection: teleport"},
      {R"({"inject":"window","label":"main","event":"melted"})", nullptr, "unknown window event: melted"},
      {R"({"inject":"wake","sleep_gap_ms":-5})", nullptr, "wake injection needs an unsigned sleep_gap_ms"},
  };
  ShellRig rig;
  rig.start();
  auto& c = *rig.client;
  for (const auto& k : cases) {
    c.send_line(k.line);
    c.send_line("");     // blank lines get no reply
    c.send_line(" \r");  // nor do lines of white space
  }
  // An ordinary request after the bad ones shows that reading went on. Its reply also marks the
  // point where the lines before it have been dealt with.
  c.send_line(R"({"id":"last","cmd":"echo"})");
  EXPECT_TRUE(c.wait_reply("last").ok());

  for (const auto& k : cases) {
    // Many cases share the null id but expect different texts, so the waits must hand out replies
    // with equal ids one after the other, in arrival order.
    auto reply = c.wait_reply(k.id);
    EXPECT_TRUE(reply.line.contains("id") && reply.line["id"] == k.id) << k.line << " -> " << reply;
    EXPECT_TRUE(reply.error().starts_with(k.err)) << k.line << " -> " << reply;
  }
  rig.client->close_input();
  EXPECT_EQ(rig.finish(), 0);
  // One reply per line that was not blank, in input order, and the exit report.
  auto lines = rig.all_lines();
  // The two extra lines are the reply to "last" and the exit report: 16 cases make 18 lines, and a
  // reply to a blank line would make more.
  ASSERT_EQ(lines.size(), std::size(cases) + 2);
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(lines[i]["id"], cases[i].id) << i;
}

TEST(HeadlessShell, OverlongLineIsSkippedWithAnErrorAndReadingGoesOn) {
  ShellRig rig;
  rig.start();
  // Written from a thread of its own: the pipe fills long before the line ends.
  std::thread writer([&] {
    // 64 chunks of 1 MiB are exactly 67108864 bytes, the limit named in the error. The "xx" and
    // the text sent after them take the line past it.
    std::string chunk(1 << 20, 'x');
    for (int i = 0; i < 64; ++i) rig.client->send_bytes(chunk);
    // The tail of the long line looks like a valid request. It must be skipped up to the line
    // break; a reply to id 0 would show up as a third line in the count at the end.
    rig.client->send_line(R"(xx{"id":0,"cmd":"echo"})");
    rig.client->send_line(R"({"id":1,"cmd":"echo"})");
  });
  EXPECT_EQ(rig.client->wait_reply(nullptr).error(), "line longer than 67108864 bytes");
  EXPECT_TRUE(rig.client->wait_reply(1).ok());
  // The writer uses the rig's client, so it is joined before the rig is destroyed.
  writer.join();
  EXPECT_EQ(rig.client->lines().size(), 2u);
}

TEST(HeadlessShell, AsyncReplyFromAnotherThreadMayOvertakeLaterOnes) {
  ShellRig rig;
  rig.start();
  auto& c = *rig.client;
  Json slow = c.send("async");
  Json fast = c.send("echo");
  EXPECT_TRUE(c.wait_reply(fast).ok());
  // The gate is opened only after the fast reply has been seen, so the order checked below does
  // not depend on timing. It also shows that the pending call does not hold up the loop.
  rig.async_gate.send(1);
  EXPECT_EQ(c.wait_reply(slow).value(), "late");
  auto lines = c.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["id"], fast);
  EXPECT_EQ(lines[1]["id"], slow);
}

// ---- Injected shell input ----

TEST(HeadlessShell, InjectionsReachTheirHandlersOnTheLoopInOrder) {
  ShellRig rig;
  rig.start();
  auto& c = *rig.client;
  c.inject("menu", {{"id", "quit"}});
  c.inject("menu", {{"id", "other"}, {"label", "aux"}});
  c.inject("tray", {{"kind", "left_click"}});
  c.inject("tray", {{"kind", "right_click"}});
  c.inject("tray", {{"kind", "double_click"}});
  c.inject("tray", {{"kind", "menu"}, {"id", "open"}});
  c.inject("shortcut", {{"accelerator", "CmdOrCtrl+Shift+."}});
  c.inject("shortcut", {{"accelerator", "CmdOrCtrl+Shift+,"}});  // nothing registered: ignored
  c.inject("wake", {{"sleep_gap_ms", 60000}});
  // Leaving out sleep_gap_ms is allowed and counts as 0, unlike the negative value in the
  // malformed lines test.
  c.inject("wake");
  c.inject("window", {{"label", "main"}, {"event", "blurred"}});
  c.inject("window", {{"label", "main"}, {"event", "focused"}});
  c.inject("window", {{"label", "main"}, {"event", "moved"}});
  c.inject("window", {{"label", "main"}, {"event", "resized"}});
  c.ok("echo");  // handled after everything above

  // The first injection had no label and is reported for "main"; the second keeps its "aux".
  EXPECT_EQ(shell_test_payloads(c, "menu"),
            (std::vector<Json>{{{"id", "quit"}, {"label", "main"}}, {{"id", "other"}, {"label", "aux"}}}));
  EXPECT_EQ(shell_test_payloads(c, "tray"), (std::vector<Json>{{{"kind", "left_click"}, {"id", ""}},
                                                               {{"kind", "right_click"}, {"id", ""}},
                                                               {{"kind", "double_click"}, {"id", ""}},
                                                               {{"kind", "menu"}, {"id", "open"}}}));
  EXPECT_EQ(shell_test_payloads(c, "shortcut"), std::vector<Json>{"stop"});
  EXPECT_EQ(shell_test_payloads(c, "wake"), (std::vector<Json>{{{"sleep_gap_ms", 60000}}, {{"sleep_gap_ms", 0}}}));
  // Focus changes carry their direction, while "moved" and "resized" both arrive as the same
  // window_other kind.
  EXPECT_EQ(shell_test_payloads(c, "run"),
            (std::vector<Json>{{{"kind", "focus"}, {"label", "main"}, {"focused", false}},
                               {{"kind", "focus"}, {"label", "main"}, {"focused", true}},
                               {{"kind", "window_other"}, {"label", "main"}},
                               {{"kind", "window_other"}, {"label", "main"}}}));
  // Injections answer with nothing but their effects: no reply lines.
  for (const auto& line : c.lines()) EXPECT_TRUE(line.contains("event") || line["id"] != nullptr) << line;
}

TEST(HeadlessShell, CloseRequestPreventedKeepsTheWindowOtherwiseItIsDestroyed) {
  ShellRig rig;
  auto config = shell_test_config();
  config.windows.push_back(shell_test_window("aux", true, false));
  rig.start(std::move(config));
  auto& c = *rig.client;
  // "main" is in the rig's prevent_close set from the start and "aux" is not, so the same request
  // has two outcomes.
  c.inject("window", {{"label", "main"}, {"event", "close_requested"}});
  c.inject("window", {{"label", "aux"}, {"event", "close_requested"}});
  // The query goes in after the injections on the same pipe, so its answer shows the state after
  // both close requests.
  Json windows = c.shell("windows");
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_EQ(windows[0]["label"], "main");
  // The prevented close leaves one event. The other is followed by a window_other event for "aux",
  // which tells that the window is gone.
  EXPECT_EQ(shell_test_payloads(c, "run"), (std::vector<Json>{{{"kind", "close"}, {"label", "main"}},
                                                              {{"kind", "close"}, {"label", "aux"}},
                                                              {{"kind", "window_other"}, {"label", "aux"}}}));
  EXPECT_EQ(c.err("emit_to", {{"label", "aux"}}), "window aux not found");
}

TEST(HeadlessShell, DropGivesTheCursorPositionDuringItsEventOnly) {
  ShellRig rig;
  rig.start();
  auto& c = *rig.client;
  // The four drops differ in what they carry: both coordinates, no coordinates, a cancel whose
  // paths are to be discarded, and an unknown window without paths.
  c.inject("drop", {{"label", "main"}, {"phase", "hover"}, {"x", 10}, {"y", 20.5}, {"paths", {"/a", "/b c"}}});
  c.inject("drop", {{"label", "main"}, {"phase", "drop"}, {"paths", {"/a"}}});
  c.inject("drop", {{"label", "main"}, {"phase", "cancel"}, {"x", 1}, {"y", 2}, {"paths", {"/ignored"}}});
  c.inject("drop", {{"label", "gone"}, {"phase", "drop"}, {"x", 1}, {"y", 2}});
  // The cancel event had just placed the cursor of "main" at 1, 2. A null here shows that the
  // position did not outlast its event.
  EXPECT_EQ(c.ok("cursor"), nullptr);
  EXPECT_EQ(
      shell_test_payloads(c, "run"),
      (std::vector<Json>{
          {{"kind", "drop"},
           {"label", "main"},
           {"phase", "hover"},
           {"paths", {"/a", "/b c"}},
           {"cursor", {10.0, 20.5}}},
          {{"kind", "drop"}, {"label", "main"}, {"phase", "drop"}, {"paths", {"/a"}}, {"cursor", nullptr}},
          {{"kind", "drop"}, {"label", "main"}, {"phase", "cancel"}, {"paths", Json::array()}, {"cursor", {1.0, 2.0}}},
          // A window the shell does not know still gets its event: the handler decides.
          {{"kind", "drop"}, {"label", "gone"}, {"phase", "drop"}, {"paths", Json::array()}, {"cursor", {1.0, 2.0}}}}));
}

// ---- Recorded state and window operations ----

TEST(HeadlessShell, StateQueriesReportWhatStartUpBuiltAndWindowOperations) {
  ShellRig rig;
  auto config = shell_test_config();
  config.windows.push_back(shell_test_window("aux", false, true));  // hidden: does not take the focus
  rig.start(std::move(config));
  auto& c = *rig.client;

  // "aux" asked for the focus in its config but is reported unfocused because it starts hidden.
  EXPECT_EQ(oxv::json::compact(c.shell("windows")),
            R"([{"label":"main","title":"title of main","width":1200,"height":760,"min_width":1024,)"
            R"("min_height":640,"visible":true,"minimized":false,"focused":true},)"
            R"({"label":"aux","title":"title of aux","width":1200,"height":760,"min_width":1024,)"
            R"("min_height":640,"visible":false,"minimized":false,"focused":false}])");
  // A separator has nothing but its kind, while other items list their title and accelerator even
  // when these are empty.
  EXPECT_EQ(oxv::json::compact(c.shell("menu")),
            R"([{"title":"App","items":[{"kind":"standard","id":"about","title":"Test","accelerator":""},)"
            R"({"kind":"separator"},{"kind":"custom","id":"quit","title":"Quit Test","accelerator":"CmdOrCtrl+Q"}]},)"
            R"({"title":"Edit","items":[{"kind":"standard","id":"copy","title":"","accelerator":""}]}])");
  EXPECT_EQ(oxv::json::compact(c.shell("tray")),
            R"({"tooltip":"Test tray","title":"","menu_on_left_click":false,"items":[{"kind":"custom","id":"open",)"
            R"("title":"Open","accelerator":""},{"kind":"separator"},{"kind":"custom","id":"quit","title":"Quit",)"
            R"("accelerator":""}]})");
  EXPECT_EQ(c.shell("shortcuts"), Json::array({"CmdOrCtrl+Shift+."}));

  // The state is read after all four calls, so the checks show that the focus ends at "aux" alone,
  // not which call took it from "main".
  c.ok("hide", {{"label", "main"}});
  c.ok("show", {{"label", "aux"}});
  c.ok("focus", {{"label", "aux"}});
  c.ok("unminimize", {{"label", "aux"}});
  Json windows = c.shell("windows");
  EXPECT_EQ(windows[0]["visible"], false);
  EXPECT_EQ(windows[0]["focused"], false);
  EXPECT_EQ(windows[1]["visible"], true);
  EXPECT_EQ(windows[1]["focused"], true);
  // Each operation has to report an unknown label as an error instead of quietly succeeding.
  for (const char* op : {"show", "hide", "focus", "unminimize", "emit_to", "emit_from"})
    EXPECT_EQ(c.err(op, {{"label", "ghost"}}), "window ghost not found") << op;

  // emit_to names the one window as its target. emit_from goes out to "all", and its source label
  // does not appear in the line.
  c.ok("emit_to", {{"label", "aux"}, {"payload", {{"n", 1}}}});
  c.ok("emit_from", {{"label", "main"}, {"payload", "x"}});
  EXPECT_EQ(oxv::json::compact(*c.wait_event("to")), R"({"event":"to","target":"aux","payload":{"n":1}})");
  EXPECT_EQ(oxv::json::compact(*c.wait_event("from")), R"({"event":"from","target":"all","payload":"x"})");
}

// ---- The end of the loop ----

TEST(HeadlessShell, EndOfInputProcessesQueuedWorkThenDeliversExitOnceAndReturnsZero) {
  ShellRig rig;
  rig.start();
  // Sent without waiting for replies, so that requests may still be queued when the input closes;
  // none of them may be lost.
  for (int i = 0; i < 50; ++i) rig.client->send("echo", {{"n", i}});
  rig.client->close_input();
  EXPECT_EQ(rig.finish(), 0);
  auto lines = rig.all_lines();
  ASSERT_EQ(lines.size(), 51u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(lines[i]["ok"]["args"]["n"], i);
  // The exit report comes after the 50 replies and has an empty label, since it belongs to no
  // window.
  EXPECT_EQ(lines[50], (Json{{"event", "run"}, {"target", "all"}, {"payload", {{"kind", "exit"}, {"label", ""}}}}));
}

TEST(HeadlessShell, ExitInjectionEndsTheLoopWhileInputIsStillOpen) {
  ShellRig rig;
  rig.start();
  // The client keeps its end of the input open, so the end of the loop can come only from this
  // injection and not from an end of file.
  rig.client->inject("exit");
  EXPECT_EQ(rig.finish(), 0);
  // Emission still works after the loop ended.
  EXPECT_TRUE(rig.shell->handle().emit_all("after", 1));
  // all_lines() destroys the shell, so the late event has to be emitted before this call.
  auto lines = rig.all_lines();
  ASSERT_EQ(lines.size(), 2u);  // the exit event once, then the late one
  EXPECT_EQ(lines[0]["payload"]["kind"], "exit");
  EXPECT_EQ(lines[1]["event"], "after");
}

TEST(HeadlessShell, SetupHookErrorEndsTheBuild) {
  ShellRig rig;
  auto handlers = rig.handlers();
  // Replaces the rig's own hook. What it emits must still reach the client although the build then
  // fails.
  handlers.setup = [](platform::AppHandle& app) -> oxv::Status {
    (void)app.emit_all("setup", app.has_window("main"));  // the window exists when the hook runs
    return oxv::fail("no luck");
  };
  rig.start(shell_test_config(), std::move(handlers));
  // The shell puts its own prefix before the hook's text. The exact match also rules out the
  // message finish() gives when the loop thread itself fails.
  EXPECT_EQ(rig.finish(), std::unexpected(std::string("error encountered during setup hook: no luck")));
  EXPECT_EQ(rig.client->wait_event_payload("setup"), true);
}

TEST(HeadlessShell, BrokenOutputIsAnOrderlyQuit) {
  // Sets up its pipes by hand instead of using ShellRig, whose client would hold the reading end
  // of the output open.
  int in[2], out[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  ::signal(SIGPIPE, SIG_IGN);
  // With SIGPIPE ignored, a write to a pipe without a reader fails with EPIPE instead of killing
  // the test process. The setting applies to the whole process.
  auto shell = platform::make_headless_shell({}, in[0], out[1]);
  ::close(in[0]);
  ::close(out[1]);
  ::close(out[0]);  // nobody reads the output any more

  // The exit event is counted here because the broken output cannot carry it. It is atomic because
  // the loop's thread writes it and the test's thread reads it.
  std::atomic<int> exits = 0;
  platform::AppHandlers handlers;
  handlers.invoke = [](platform::AppHandle&, platform::Invocation call) { call.resolve(nullptr); };
  handlers.on_run_event = [&](platform::AppHandle&, platform::RunEvent& e) {
    if (e.kind == platform::RunEvent::Kind::kExitRequested) ++exits;
  };
  auto loop =
      oxv::runtime::spawn_named("test-main", [&] { return shell->build_and_run(shell_test_config(), handlers); });
  // The reply to this request is what meets the broken pipe and sets off the quit.
  const std::string request = "{\"id\":1,\"cmd\":\"x\"}\n";
  ASSERT_EQ(::write(in[1], request.data(), request.size()), static_cast<ssize_t>(request.size()));
  auto result = loop.join_for(kShellTestTimeout);  // the input stays open: only the broken output ends it
  ASSERT_TRUE(result.has_value()) << "the loop did not end";
  // Losing the reader counts as an ordinary end: the result is 0 and the exit event came once.
  // Emitting afterwards reports failure, unlike after an exit with the output intact.
  EXPECT_EQ(*result, oxv::Result<int>(0));
  EXPECT_EQ(exits, 1);
  EXPECT_FALSE(shell->handle().emit_all("late", nullptr));
  ::close(in[1]);
}

TEST(HeadlessShell, EventsFromManyThreadsArriveWholeAndInEachThreadsOrder) {
  ShellRig rig;
  rig.start();
  // 4 threads with 250 events of over 10000 bytes make about 10 MB, far more than a pipe holds by
  // default, so the writers depend on the client reading all the while.
  constexpr int kThreads = 4;
  constexpr int kEach = 250;
  // Longer than a pipe writes in one piece (PIPE_BUF), so only the shell's lock keeps lines whole.
  const std::string filler(10000, 'f');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i)
        EXPECT_TRUE(rig.shell->handle().emit_all("burst", {{"thread", t}, {"seq", i}, {"filler", filler}}));
    });
  }
  for (int i = 0; i < 20; ++i) rig.client->send("echo");  // replies of the loop interleave
  // Joined before all_lines() destroys the shell that the threads emit through.
  for (auto& thread : threads) thread.join();
  rig.client->close_input();
  EXPECT_EQ(rig.finish(), 0);

  auto lines = rig.all_lines();
  EXPECT_TRUE(rig.client->bad_lines().empty());
  // A thread's entry starts at 0 when first looked up, so its numbers must run 0, 1, 2 without
  // gaps or swaps. How the threads interleave is left open.
  std::map<int, int> next;
  int bursts = 0;
  for (const auto& line : lines) {
    // Replies have no event key and the exit report has another name; both are skipped here.
    if (line.value("event", "") != "burst") continue;
    ++bursts;
    const Json& p = line["payload"];
    const int thread = p["thread"];
    EXPECT_EQ(p["seq"], next[thread]++) << "thread " << thread;
    EXPECT_EQ(p["filler"], filler);
  }
  EXPECT_EQ(bursts, kThreads * kEach);
}

// ---- The shell as a child process, through the test harness ----

std::string shell_test_fixture() { return OXV_BINARY_DIR "/tests/headless_fixture"; }

oxv::testing::HeadlessAppOptions shell_test_fixture_options(std::vector<std::string> args = {}) {
  oxv::testing::HeadlessAppOptions options;
  options.program = shell_test_fixture();
  options.args = std::move(args);
  return options;
}

TEST(HeadlessHarness, TalksToAChildProcessOverItsStandardStreams) {
  // The argument with a space has to arrive as one piece, which the "args" reply below checks
  // together with the program path in front.
  oxv::testing::HeadlessApp app(shell_test_fixture_options({"--x", "y z"}));
  ASSERT_TRUE(app.started());
  EXPECT_EQ(app.ok("echo", {{"a", 1}}), (Json{{"a", 1}}));
  EXPECT_EQ(app.err("fail", {{"text", "broken"}}), "broken");
  EXPECT_EQ(app.ok("args"), Json::array({shell_test_fixture(), "--x", "y z"}));
  app.ok("emit", {{"event", "hello"}, {"payload", {1, 2}}});
  EXPECT_EQ(app.wait_event_payload("hello"), Json::array({1, 2}));
  // A stray print goes to standard error, never into the protocol.
  app.ok("print", {{"text", "stray text"}});
  EXPECT_TRUE(app.wait_stderr("stray text"));
  EXPECT_EQ(app.quit().code, 0);
  EXPECT_TRUE(app.wait_event("exiting").has_value());
  EXPECT_TRUE(app.bad_lines().empty());
}

TEST(HeadlessHarness, ExitProcessWritesWhatWasEmittedFirst) {
  oxv::testing::HeadlessApp app(shell_test_fixture_options());
  // Sent without waiting for a reply, because the command ends the process. The 200 events emitted
  // before that must still reach the output.
  app.send("exit_process", {{"count", 200}, {"code", 3}});
  // The status holds the exit code 3 and no signal, so the program ended by itself and was not
  // killed.
  EXPECT_EQ(app.wait_exit(), (oxv::process::ExitStatus{3, std::nullopt}));
  EXPECT_TRUE(app.wait_output_closed());
  EXPECT_EQ(app.events("pending").size(), 200u);
  EXPECT_TRUE(app.events("exiting").empty());  // the process ended at once, without an exit event
}

TEST(HeadlessHarness, TimeOutsAreTestFailuresAndAHangingChildIsKilled) {
  oxv::testing::HeadlessApp app(shell_test_fixture_options());
  // Keeps the fixture from answering, so that both the request and the quit below run into their
  // short time limits.
  app.send("block");
  oxv::testing::HeadlessReply reply;
  // The macro catches the failure the harness reports and passes only if there is exactly one,
  // containing this text. Unlike its fatal counterpart it lets the statement use local variables
  // such as reply.
  EXPECT_NONFATAL_FAILURE(reply = app.request("echo", Json::object(), milliseconds(200)),
                          "waiting for the reply to echo");
  EXPECT_FALSE(reply.arrived());
  oxv::process::ExitStatus status;
  EXPECT_NONFATAL_FAILURE(status = app.quit(milliseconds(200)), "did not exit within 200 ms");
  // After the time-out the harness kills the child, and the status it returns names the signal, so
  // no process is left behind.
  EXPECT_EQ(status.signal, SIGKILL);
}

TEST(HeadlessHarness, ABrokenStandardOutputEndsTheProgramInOrder) {
  // The reader of the program's output goes away at once; the program's input stays open, so only
  // the failed write can end it. Its status is reported on standard error.
  oxv::process::SpawnOptions options;
  options.stdin_mode = oxv::process::Stdio::piped;
  // The fixture's path follows the script and is therefore $0. "true" exits without reading, which
  // leaves the fixture writing to a pipe with no reader, and the echo passes on the fixture's own
  // status.
  auto child = oxv::process::spawn(
      {"/bin/sh", "-c", "{ \"$0\"; echo \"fixture status $?\" >&2; } | true", shell_test_fixture()}, options);
  ASSERT_TRUE(child.has_value()) << child.error();
  std::optional<oxv::process::ExitStatus> ended;
  // Up to 1500 rounds of 10 ms give about 15 seconds. The request is repeated because the first
  // reply may still fit into the pipe before "true" has exited; a later one then fails.
  for (int i = 0; i < 1500 && !ended; ++i) {
    (void)child->write_stdin("{\"id\":1,\"cmd\":\"echo\"}\n");
    auto status = child->wait_for(milliseconds(10));
    ASSERT_TRUE(status.has_value()) << status.error();
    ended = *status;
  }
  ASSERT_TRUE(ended.has_value()) << "the program did not end";
  std::string err;
  char buffer[4096];
  for (;;) {
    auto n = child->read_stderr(buffer);
    // Stops at the end of the stream or at a read error; what was collected so far is still
    // checked.
    if (!n || *n == 0) break;
    err.append(buffer, *n);
  }
  // The exit status of sh would prove nothing, since a pipeline reports the status of its last
  // command, here "true". The fixture's own 0 is visible only in this text.
  EXPECT_NE(err.find("fixture status 0"), std::string::npos) << err;
}

}  // namespace
