// The desktop shell as the application sees it: the configuration of menus, tray and windows, the events
// it delivers (menu, tray, window and run events, global shortcuts), the invoke bridge that carries IPC
// calls and their one reply each, and event emission to windows. The application (src/main) codes
// against these types only; which shell runs (the headless line shell, a desktop window later) is
// chosen in src/platform and nowhere else.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "platform/state_registry.h"

namespace platform {

// ---- Configuration, given before the application is built -------------------------------------------

struct MenuItem {
  enum class Kind { kStandard, kCustom, kSeparator };
  Kind kind = Kind::kSeparator;
  // kStandard: the platform item ("about", "hide", "hide_others", "show_all", "undo", "redo", "cut",
  // "copy", "paste", "select_all", "minimize", "zoom", "close_window"); kCustom: the item id.
  std::string id;
  std::string title;        // kCustom (and the about item's product name)
  std::string accelerator;  // kCustom, may be empty ("CmdOrCtrl+Q")

  static MenuItem standard(std::string role, std::string title = {}) {
    return {Kind::kStandard, std::move(role), std::move(title), {}};
  }
  static MenuItem custom(std::string id, std::string title, std::string accelerator = {}) {
    return {Kind::kCustom, std::move(id), std::move(title), std::move(accelerator)};
  }
  static MenuItem separator() { return {}; }
};

struct Submenu {
  std::string title;
  std::vector<MenuItem> items;
};

struct TrayConfig {
  std::vector<MenuItem> items;
  std::string tooltip;
  bool menu_on_left_click = false;
  // The text beside the icon (the bot's badge); empty: none.
  std::string title = {};
};

struct WindowConfig {
  std::string label;
  std::string title;
  std::string url;
  double width = 800;
  double height = 600;
  double min_width = 0;
  double min_height = 0;
  bool visible = true;
  bool focused = true;
  bool resizable = true;
  bool file_drop = true;
  // Windows opened at run time (the enterprise portal): the folder that keeps the window's web data
  // apart from every other window's, and the parts of `url` that are secret (a sign-on ticket), which
  // the shell never shows, logs or records.
  std::filesystem::path data_dir = {};
  std::vector<std::string> url_secrets = {};
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::vector<Submenu> menu;
  std::optional<TrayConfig> tray;
  std::vector<WindowConfig> windows;
};

// ---- Events delivered on the main thread ---------------------------------------------------------------

struct MenuEvent {
  std::string id;            // the custom item's id
  std::string window_label;  // the window in whose menu bar it was chosen
};

struct TrayEvent {
  enum class Kind { kMenuItem, kLeftClick, kRightClick, kDoubleClick };
  Kind kind = Kind::kLeftClick;
  std::string id;  // kMenuItem: the item's id
};

struct RunEvent {
  enum class Kind {
    kExitRequested,   // the application is about to end
    kCloseRequested,  // a window was asked to close; set `prevent_close` to keep it
    kFocusChanged,    // `focused`: true when gained
    kFileDrop,        // `drop_phase`, `paths`
    kWindowOther,     // moved, resized, destroyed, scale or theme changed
    kOther,           // ready, resumed, loop iteration ended
  };
  enum class DropPhase { kHover, kDrop, kCancel };

  Kind kind = Kind::kOther;
  std::string window_label;
  bool focused = false;
  DropPhase drop_phase = DropPhase::kCancel;
  std::vector<std::filesystem::path> paths;
  bool prevent_close = false;
};

// The machine woke from sleep (the headless shell: a "wake" injection). Delivered on the main thread.
struct SystemWake {
  uint64_t sleep_gap_ms = 0;  // how far the wall clock advanced across the sleep
};

// ---- The invoke bridge -------------------------------------------------------------------------------

// One IPC call of the front end. Exactly one of resolve/reject is delivered, once, from any thread; an
// invocation dropped without a reply answers an error so that the caller never waits forever.
class Invocation {
 public:
  using Reply = std::function<void(oxv::Result<oxv::Json>)>;

  Invocation(std::string command, oxv::Json args, std::string window_label, Reply reply);
  Invocation(Invocation&&) noexcept;
  Invocation& operator=(Invocation&&) noexcept;
  Invocation(const Invocation&) = delete;
  Invocation& operator=(const Invocation&) = delete;
  ~Invocation();

  const std::string& command() const { return command_; }
  // Always an object (a call without arguments has an empty one).
  const oxv::Json& args() const { return args_; }
  const std::string& window_label() const { return window_label_; }

  void resolve(oxv::Json value);
  void reject(std::string error);
  void reply(oxv::Result<oxv::Json> result);
  bool replied() const { return !reply_; }

 private:
  std::string command_;
  oxv::Json args_;
  std::string window_label_;
  Reply reply_;
};

// ---- The application handle --------------------------------------------------------------------------

// What handlers and commands use to act on the shell. Every operation is safe from any thread.
class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // Emission. Events to a window that does not exist are dropped (an error the callers ignore).
  virtual oxv::Status emit_all(std::string_view event, const oxv::Json& payload) = 0;
  virtual oxv::Status emit_to(std::string_view window_label, std::string_view event, const oxv::Json& payload) = 0;
  // An event of window `source_label` that reaches every window listening for it.
  virtual oxv::Status emit_from(std::string_view source_label, std::string_view event, const oxv::Json& payload) = 0;

  // Windows by label.
  virtual bool has_window(std::string_view label) const = 0;
  virtual oxv::Status show_window(std::string_view label) = 0;
  virtual oxv::Status hide_window(std::string_view label) = 0;
  virtual oxv::Status unminimize_window(std::string_view label) = 0;
  virtual oxv::Status focus_window(std::string_view label) = 0;
  // Opens a window at run time; "window <label> already exists" when the label is taken. Without such
  // windows: "window creation not available".
  virtual oxv::Status create_window(const WindowConfig&) { return oxv::fail("window creation not available"); }
  // Closes and destroys a window at once, without a close request ("window <label> not found").
  virtual oxv::Status close_window(std::string_view) { return oxv::fail("window creation not available"); }
  // The cursor's position in the window's content area, in points from its top-left corner.
  virtual std::optional<std::pair<double, double>> cursor_position(std::string_view label) const = 0;

  // A global shortcut whose handler runs on the main thread at each press.
  virtual oxv::Status register_global_shortcut(std::string_view accelerator, std::function<void()> handler) = 0;

  // The tray icon's tooltip and the title beside it. Without a tray: "tray not available".
  virtual oxv::Status set_tray_tooltip(std::string_view) { return oxv::fail("tray not available"); }
  virtual oxv::Status set_tray_title(std::string_view) { return oxv::fail("tray not available"); }

  // The application's resource folder, when the shell knows one.
  virtual std::optional<std::filesystem::path> resource_dir() const = 0;

  // The start-up arguments, the program path first.
  virtual const std::vector<std::string>& startup_args() const = 0;

  // The shared values registered at start-up.
  virtual StateRegistry& state() = 0;

  // Ends the process at once with `code`, after what was already emitted has been written out.
  [[noreturn]] virtual void exit_process(int code) = 0;
};

// ---- The shell ---------------------------------------------------------------------------------------

struct AppHandlers {
  std::function<void(AppHandle&, const MenuEvent&)> on_menu;
  std::function<void(AppHandle&, const TrayEvent&)> on_tray;
  // Runs once after the tray and the windows exist, before the first event; an error ends the build.
  std::function<oxv::Status(AppHandle&)> setup;
  std::function<void(AppHandle&, Invocation)> invoke;
  std::function<void(AppHandle&, RunEvent&)> on_run_event;
  std::function<void(AppHandle&, const SystemWake&)> on_system_wake;
  // The shell's input ended (the headless shell: end of input, not a quit): nobody can answer a card any
  // more, yet what was asked is still finished. Runs on the main thread before the exit event;
  // `await_replies` returns once every call received so far has had its reply. The shell awaits the
  // replies itself after the handler returns (or when there is none), then delivers the exit event.
  std::function<void(AppHandle&, const std::function<void()>& await_replies)> on_input_end;
};

class Shell {
 public:
  virtual ~Shell() = default;

  // The registry of shared values; values are registered before build_and_run.
  virtual StateRegistry& state() = 0;
  virtual AppHandle& handle() = 0;

  // Builds the application (tray, then windows, then the setup hook) and runs the event loop on the
  // calling thread. Returns the build error ("error encountered during setup hook: ...", "error
  // encountered during tray setup: ...") or, when the loop ends, the process exit code.
  virtual oxv::Result<int> build_and_run(AppConfig config, AppHandlers handlers) = 0;
};

// The headless shell: requests, replies, events and injected shell input as JSON lines on the given
// descriptors (standard input and output for the program).
std::unique_ptr<Shell> make_headless_shell(std::vector<std::string> startup_args, int in_fd = 0, int out_fd = 1);

}  // namespace platform
