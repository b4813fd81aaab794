// The shell's handlers in-process: setup, run and window events, shortcut and wake.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "account/cloud_config.h"
#include "cloud_bot/bot_sync.h"
#include "main/quit.h"
#include "main/run_events.h"
#include "main/setup.h"
#include "main/wake.h"
#include "support/recording_app.h"
#include "support/temp_home.h"

namespace {

using oxv::Json;
using oxv::testing::RecordingApp;

// Calls the shell's handlers directly and checks what they leave behind in a RecordingApp: window
// flags, registered shortcuts and emitted events. handlers_event builds the input for
// on_run_event, which answers a close request by writing prevent_close into that same event, so
// the tests keep it in a variable and read it afterwards. The foreground flag, the quit flag and
// the bundled coordinator path belong to the process and not to the app object. They outlast a
// RecordingApp, so the tests preset or restore the two flags, and the order of the setup calls
// matters for the path.
platform::RunEvent handlers_event(platform::RunEvent::Kind kind, std::string label, bool focused = false) {
  platform::RunEvent event;
  event.kind = kind;
  event.window_label = std::move(label);
  event.focused = focused;
  return event;
}

TEST(Setup, ConverterDeepLinks) {
  // The longest id that is accepted: 96 characters pass, and the same id with one more "a" gives
  // no id.
  const std::string ninety_six(96, 'a');
  struct Case {
    std::string arg;
    std::optional<std::string> id;
  } cases[] = {
      {"oxvantis://converter/connect?request=abc_123-X", "abc_123-X"},
      {"OXVANTIS://converter/connect?request=abc", "abc"},
      {"  oxvantis://converter/connect?request=abc\n", "abc"},
      {"oxvantis://converter/connect?request=abc%2D1", "abc-1"},
      {"oxvantis://converter/connect?x=1&request=ok&y", "ok"},
      {"oxvantis://converter/./connect?request=ok", "ok"},
      {"oxvantis://converter/connect?request=" + ninety_six, ninety_six},
      {"oxvantis://converter/connect?request=" + ninety_six + "a", std::nullopt},
      {"oxvantis://converter/connect?request=abc&request=abc", std::nullopt},
      {"oxvantis://converter/connect?request=", std::nullopt},
      {"oxvantis://converter/connect?request", std::nullopt},
      {"oxvantis://converter/connect?request=a%20b", std::nullopt},
      {"oxvantis://converter/connect?request=a+b", std::nullopt},
      {"oxvantis://converter/connect/?request=abc", std::nullopt},
      {"oxvantis://Converter/connect?request=abc", std::nullopt},
      {"oxvantis://bridge/connect?request=abc", std::nullopt},
      {"other://converter/connect?request=abc", std::nullopt},
      {"oxvantis://converter/connect", std::nullopt},
      {"oxvantis:converter/connect?request=abc", std::nullopt},
      {"--background", std::nullopt},
      {"", std::nullopt},
  };
  // The scheme ignores case but the host does not. The id is checked after percent-decoding, so
  // "abc%2D1" passes as "abc-1" while "a%20b" fails on the decoded space. A "." path segment is
  // resolved away, yet a trailing slash is refused. Two request parameters are refused even when
  // their values are equal.
  for (const auto& c : cases) EXPECT_EQ(main_app::converter_link_request_id(c.arg), c.id) << c.arg;

  // The program path is never a link; the first valid link wins.
  EXPECT_EQ(main_app::converter_request_id({"oxvantis://converter/connect?request=prog"}), std::nullopt);
  // A refused link does not end the search: the link with two request values is passed over, the
  // next one gives "first", and the valid link after it changes nothing.
  EXPECT_EQ(main_app::converter_request_id({"prog", "oxvantis://converter/connect?request=a&request=b",
                                            "oxvantis://converter/connect?request=first",
                                            "oxvantis://converter/connect?request=second"}),
            "first");
}

TEST(Setup, BackgroundStartShortcutCoordinatorAndDeepLinkEvent) {
  {
    // The flag must match exactly. Neither "--background=1" nor "--Background" counts, so the
    // window stays visible. The empty services also show that setup succeeds with no callback
    // supplied.
    RecordingApp app({"oxvantis", "--background=1", "--Background"});
    // Preset because the flag is process-wide; the check after setup then shows that a normal
    // start does not clear it.
    bot_sync::set_foreground(true);
    ASSERT_TRUE(main_app::setup(app, {}));
    EXPECT_TRUE(app.windows["main"].visible);
    EXPECT_TRUE(bot_sync::is_foreground());
    EXPECT_TRUE(app.shortcuts.contains("CmdOrCtrl+Shift+."));
    EXPECT_TRUE(app.events().empty());
  }
  {
    RecordingApp app({"oxvantis", "--background", "oxvantis://converter/connect?request=abc"});
    // Must be set before setup, which derives the coordinator path from it. The first path
    // registered stays for the whole process, so the setup in the block above, where no resources
    // are given, has to leave none registered.
    app.resources = "/opt/oxvantis/resources";
    std::vector<std::string> connected;
    main_app::SetupServices services;
    // A failing connection must not fail the start: setup still returns true, and the error text
    // reaches the windows as a status event with "ok" false.
    services.connect_converter = [&](const std::string& id) -> oxv::Result<Json> {
      connected.push_back(id);
      return oxv::fail("沃凡缇 Bridge 状态不可用");
    };
    bool stopped = false;
    services.stop_local_exec = [&] { stopped = true; };
    ASSERT_TRUE(main_app::setup(app, services));
    EXPECT_FALSE(app.windows["main"].visible);
    EXPECT_FALSE(bot_sync::is_foreground());
    EXPECT_EQ(connected, std::vector<std::string>{"abc"});
    auto events = app.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].event, "converter-bridge-status");
    EXPECT_EQ(events[0].target, "all");
    EXPECT_EQ(oxv::json::compact(events[0].payload), R"({"ok":false,"error":"沃凡缇 Bridge 状态不可用"})");
    EXPECT_EQ(cloud_config::bundled_coordinator(),
              std::filesystem::path("/opt/oxvantis/resources/_up_/scripts/personal-agent-pilot/coordinator.py"));

    // The stop shortcut stops local execution without any gate and tells every window.
    app.shortcuts.at("CmdOrCtrl+Shift+.")();
    EXPECT_TRUE(stopped);
    // The recorder's list is cumulative, so the bridge status is still at index 0 and the
    // shortcut's event comes at index 1.
    events = app.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].event, "local-exec://active");
    EXPECT_EQ(oxv::json::compact(events[1].payload), R"({"active":false,"stopped":true})");
  }
  // A second coordinator path is ignored.
  cloud_config::register_bundled_coordinator("/elsewhere/coordinator.py");
  EXPECT_EQ(cloud_config::bundled_coordinator()->string(),
            "/opt/oxvantis/resources/_up_/scripts/personal-agent-pilot/coordinator.py");
}

TEST(RunEvents, CloseOfMainHidesUnlessQuitting) {
  RecordingApp app;
  app.windows["portal-1"] = {};
  platform::RunEvent close = handlers_event(platform::RunEvent::Kind::kCloseRequested, "main");
  bot_sync::set_foreground(true);
  // Closing the main window becomes hiding it: the close is vetoed, and the foreground flag is
  // cleared with it.
  main_app::on_run_event(app, close);
  EXPECT_TRUE(close.prevent_close);
  EXPECT_FALSE(app.windows["main"].visible);
  EXPECT_FALSE(bot_sync::is_foreground());

  platform::RunEvent other = handlers_event(platform::RunEvent::Kind::kCloseRequested, "portal-1");
  main_app::on_run_event(app, other);
  EXPECT_FALSE(other.prevent_close);

  // Focus on a window other than main is enough to bring back the foreground flag, which the close
  // above left false.
  platform::RunEvent focus = handlers_event(platform::RunEvent::Kind::kFocusChanged, "portal-1", true);
  main_app::on_run_event(app, focus);
  EXPECT_TRUE(bot_sync::is_foreground());

  // With the quit flag set, the same close request goes through. The flag is process-wide, so it
  // is reset at the end; otherwise a later close of main in this process would no longer be held
  // back.
  main_app::quit_requested().store(true);
  platform::RunEvent quitting = handlers_event(platform::RunEvent::Kind::kCloseRequested, "main");
  main_app::on_run_event(app, quitting);
  EXPECT_FALSE(quitting.prevent_close);
  main_app::quit_requested().store(false);
}

TEST(RunEvents, FileDropPayloads) {
  oxv::testing::TempHome home;
  auto folder = home.root() / "folder";
  std::filesystem::create_directories(folder);
  std::filesystem::create_directory_symlink(folder, home.root() / "link");
  std::ofstream(home.root() / "file.txt") << "x";

  RecordingApp app;
  app.cursor = std::make_pair(10.0, 600.0);
  platform::RunEvent drop = handlers_event(platform::RunEvent::Kind::kFileDrop, "main");
  drop.drop_phase = platform::RunEvent::DropPhase::kDrop;
  // Each path gets its own item. The link is followed, so it reports is_dir true, and the missing
  // path is kept with is_dir false instead of being dropped.
  drop.paths = {home.root() / "file.txt", home.root() / "link", home.root() / "gone"};
  main_app::on_run_event(app, drop);

  // No phase is set here, and the default is reported as "cancel". The cursor still stands at (10,
  // 600), yet the payload carries null coordinates.
  platform::RunEvent cancel = handlers_event(platform::RunEvent::Kind::kFileDrop, "main");
  main_app::on_run_event(app, cancel);

  // One unusable coordinate voids both: x is NaN and y is a valid 1.0, but the hover payload has
  // null for each.
  app.cursor = std::make_pair(std::nan(""), 1.0);
  platform::RunEvent hover = handlers_event(platform::RunEvent::Kind::kFileDrop, "main");
  hover.drop_phase = platform::RunEvent::DropPhase::kHover;
  main_app::on_run_event(app, hover);

  // A label with no window behind it emits nothing, which is why four calls leave three events.
  platform::RunEvent unknown = handlers_event(platform::RunEvent::Kind::kFileDrop, "nowhere");
  main_app::on_run_event(app, unknown);

  auto events = app.events();
  ASSERT_EQ(events.size(), 3u);
  for (const auto& e : events) {
    EXPECT_EQ(e.event, "oxvantis://window-file-drop");
    EXPECT_EQ(e.target, "from:main");
  }
  const std::string root = home.root().string();
  // The root is pasted into the JSON text unescaped, so this comparison relies on a temporary path
  // without characters that JSON escapes.
  EXPECT_EQ(oxv::json::compact(events[0].payload),
            R"({"phase":"drop","x":10.0,"y":600.0,"items":[{"path":")" + root + R"(/file.txt","is_dir":false},)" +
                R"({"path":")" + root + R"(/link","is_dir":true},{"path":")" + root + R"(/gone","is_dir":false}]})");
  EXPECT_EQ(oxv::json::compact(events[1].payload), R"({"phase":"cancel","x":null,"y":null,"items":[]})");
  EXPECT_EQ(oxv::json::compact(events[2].payload), R"({"phase":"hover","x":null,"y":null,"items":[]})");
}

TEST(Wake, OnlyClockJumpsReachTheWindows) {
  RecordingApp app;
  main_app::WakeSources sources;
  sources.active_runs = [] { return Json::array({Json{{"run_id", "r1"}}}); };
  sources.probe_mcp = [] { return main_app::McpWakeProbeReport{2, 1, {"a"}, {"b"}}; };
  // Both calls carry the same time and gap and differ only in the source, so it is the source that
  // decides whether the windows hear of the wake.
  main_app::on_system_wake(app, {1700000000000, 5000, "ui_probe"}, sources);
  EXPECT_TRUE(app.events().empty());
  main_app::on_system_wake(app, {1700000000000, 5000, "clock_jump"}, sources);
  auto events = app.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event, "agent://system_wake");
  EXPECT_EQ(oxv::json::compact(events[0].payload),
            R"({"wake_event":{"wake_at_ms":1700000000000,"sleep_gap_ms":5000,"source":"clock_jump"},)"
            R"("active_runs":[{"run_id":"r1"}],)"
            R"("mcp":{"checked_servers":2,"healthy_servers":1,"reconnected_servers":["a"],"failed_servers":["b"]}})");
}

TEST(Quit, TrayAndMenuEventsThatDoNotQuit) {
  RecordingApp app;
  app.windows["main"] = {.visible = false, .minimized = true, .focused = false};
  // None of these three may open the window; one check after them covers all, since the window
  // starts hidden.
  main_app::on_tray_event(app, {platform::TrayEvent::Kind::kRightClick, ""});
  main_app::on_tray_event(app, {platform::TrayEvent::Kind::kDoubleClick, ""});
  main_app::on_menu_event(app, {"about", "main"});
  EXPECT_FALSE(app.windows["main"].visible);
  // A left click has to undo all three states: a window that was shown but still minimized or
  // unfocused would not be in front of the user.
  main_app::on_tray_event(app, {platform::TrayEvent::Kind::kLeftClick, ""});
  EXPECT_TRUE(app.windows["main"].visible);
  EXPECT_FALSE(app.windows["main"].minimized);
  EXPECT_TRUE(app.windows["main"].focused);
  app.windows["main"] = {.visible = false, .minimized = true, .focused = false};
  main_app::on_tray_event(app, {platform::TrayEvent::Kind::kMenuItem, "open"});
  EXPECT_TRUE(app.windows["main"].visible);
  app.windows.clear();
  main_app::show_main_window(app);  // no window: nothing happens
}

}  // namespace
