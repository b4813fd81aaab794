// The headless shell: the application's shell when there is no display (and for every end-to-end test).
// Requests, replies, events and injected shell input travel as compact JSON lines over two descriptors;
// windows, menu, tray and shortcuts exist only as recorded state that the "shell" queries report.
//
// Threads: a named reader thread turns input lines into parsed values and queues them; the thread that
// calls build_and_run (the main thread) takes them in order and runs every handler. Output lines are
// written under one lock from whichever thread emits or replies.
//
// The end of input is not a quit: a file of requests piped in gets its answers. The shell hands the end
// to the application (on_input_end), waits until every call it read has had its reply, and only then
// delivers the exit event. The exit injection, and an output nobody reads any more, end the loop at once.
//
// The shell keeps its own close-on-exec copies of the two descriptors. When they are the process's
// standard input and output, fd 0 is then pointed at /dev/null and fd 1 at standard error, so that
// nothing else (a stray print, a child process that inherits the streams) can read protocol input or
// write into the protocol output.
//
// Injected window and drop input is delivered whatever the label (a real shell can report an event for a
// window that is going away; the handlers decide); only the recorded table ignores unknown labels. The
// resource folder is "resources" beside the program, when that folder exists.
//
// Windows the application opens at run time (the enterprise portal) join the table; the "windows" query
// lists them with their address, its credentials and the secrets the application named masked, and
// their data folder. Nothing loads the address: there is no web view here.
#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spdlog/spdlog.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>

#include "common/json.h"
#include "common/runtime.h"
#include "common/url_redaction.h"
#include "platform/shell.h"

namespace platform {
namespace {

// A longer line is skipped with an error, so that a runaway writer cannot exhaust memory.
constexpr std::size_t kHeadlessMaxLine = std::size_t{64} << 20;
// Parsed lines waiting for the main thread; past this the reader stops reading and the writer of the
// input feels the back-pressure of the pipe.
constexpr std::size_t kHeadlessQueueCapacity = 1024;
constexpr std::size_t kHeadlessReadChunk = 64 * 1024;
// exit_process waits this long for a line that is being written; a reader of the output that stopped
// reading must not keep the process alive.
constexpr auto kHeadlessExitWriteWait = std::chrono::seconds(2);

using HeadlessLine = oxv::Result<oxv::Json>;

std::string headless_os_error(int error) { return std::system_category().message(error); }

// The lines between the reader thread and the main thread. Closing it refuses further lines; what was
// queued before is still handed out.
class HeadlessLineQueue {
 public:
  bool push(HeadlessLine line) {
    std::unique_lock lock(mutex_);
    not_full_.wait(lock, [&] { return closed_ || items_.size() < kHeadlessQueueCapacity; });
    if (closed_) return false;
    items_.push_back(std::move(line));
    lock.unlock();
    not_empty_.notify_one();
    return true;
  }

  // Nothing once the queue is closed and empty.
  std::optional<HeadlessLine> pop() {
    std::unique_lock lock(mutex_);
    not_empty_.wait(lock, [&] { return closed_ || !items_.empty(); });
    if (items_.empty()) return std::nullopt;
    HeadlessLine line = std::move(items_.front());
    items_.pop_front();
    lock.unlock();
    not_full_.notify_one();
    return line;
  }

  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    not_empty_.notify_all();
    not_full_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::deque<HeadlessLine> items_;
  bool closed_ = false;
};

// What the shell, its reader thread and every pending reply share. Replies may outlive the shell, so
// they hold this, never the shell.
struct HeadlessCore {
  int in_fd = -1;
  int out_fd = -1;
  int wake_fd = -1;  // eventfd that tells the reader thread to stop
  std::string open_error;
  HeadlessLineQueue queue;

  std::timed_mutex out_mutex;
  bool out_broken = false;  // guarded by out_mutex

  // Calls whose reply has not been written yet.
  std::mutex replies_mutex;
  std::condition_variable replies_changed;
  std::size_t replies_owed = 0;  // guarded by replies_mutex

  HeadlessCore() = default;
  HeadlessCore(const HeadlessCore&) = delete;
  HeadlessCore& operator=(const HeadlessCore&) = delete;
  ~HeadlessCore() {
    for (int fd : {in_fd, out_fd, wake_fd})
      if (fd >= 0) ::close(fd);
  }

  void open(int given_in, int given_out) {
    in_fd = ::fcntl(given_in, F_DUPFD_CLOEXEC, 3);
    if (in_fd < 0) {
      open_error = fmt::format("failed to open the shell's input: {}", headless_os_error(errno));
      return;
    }
    out_fd = ::fcntl(given_out, F_DUPFD_CLOEXEC, 3);
    if (out_fd < 0) {
      open_error = fmt::format("failed to open the shell's output: {}", headless_os_error(errno));
      return;
    }
    wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd < 0) {
      open_error = fmt::format("failed to open the shell's input: {}", headless_os_error(errno));
      return;
    }
    if (given_in == STDIN_FILENO) {
      int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (null_fd >= 0) {
        ::dup2(null_fd, STDIN_FILENO);
        ::close(null_fd);
      }
    }
    if (given_out == STDOUT_FILENO) {
      std::fflush(stdout);
      ::dup2(STDERR_FILENO, STDOUT_FILENO);
    }
  }

  // Ends the reading of input: no further line is queued, and the reader thread returns.
  void stop_input() {
    queue.close();
    if (wake_fd >= 0) {
      const std::uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(wake_fd, &one, sizeof one);
    }
  }

  void owe_reply() {
    std::lock_guard lock(replies_mutex);
    ++replies_owed;
  }

  void reply_settled() {
    {
      std::lock_guard lock(replies_mutex);
      --replies_owed;
    }
    replies_changed.notify_all();
  }

  void await_replies() {
    std::unique_lock lock(replies_mutex);
    replies_changed.wait(lock, [&] { return replies_owed == 0; });
  }

  bool output_broken() {
    std::lock_guard lock(out_mutex);
    return out_broken;
  }

  // One whole line, newline added. False when the output is broken (or was before); a broken output
  // ends the input too, which lets the event loop wind down in order.
  bool write_line(std::string text) {
    text.push_back('\n');
    std::unique_lock lock(out_mutex);
    if (out_broken || out_fd < 0) return false;
    std::string_view rest = text;
    while (!rest.empty()) {
      ssize_t n = ::write(out_fd, rest.data(), rest.size());
      if (n >= 0) {
        rest.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        pollfd ready{out_fd, POLLOUT, 0};
        ::poll(&ready, 1, -1);
        continue;
      }
      if (errno != EPIPE) spdlog::error("headless shell output failed: {}", headless_os_error(errno));
      out_broken = true;
      lock.unlock();
      stop_input();
      return false;
    }
    return true;
  }
};

std::string headless_reply_text(const oxv::Json& id, oxv::Result<oxv::Json> result) {
  oxv::Json line = oxv::Json::object();
  line["id"] = id;
  if (result)
    line["ok"] = std::move(*result);
  else
    line["err"] = std::move(result).error();
  return oxv::json::compact(line);
}

std::string headless_event_text(std::string_view event, std::string_view target, const oxv::Json& payload) {
  std::string text = "{\"event\":";
  oxv::json::append_compact(text, oxv::Json(std::string(event)));
  text += ",\"target\":";
  oxv::json::append_compact(text, oxv::Json(std::string(target)));
  text += ",\"payload\":";
  oxv::json::append_compact(text, payload);
  text += '}';
  return text;
}

// Whole sizes are written as integers (1200, not 1200.0), as a front end would see them.
oxv::Json headless_number(double value) {
  if (std::isfinite(value) && value == std::trunc(value) && std::fabs(value) < 9.0e15)
    return oxv::Json(static_cast<std::int64_t>(value));
  return oxv::Json(value);
}

oxv::Json headless_item_json(const MenuItem& item) {
  oxv::Json out = oxv::Json::object();
  switch (item.kind) {
    case MenuItem::Kind::kSeparator:
      out["kind"] = "separator";
      return out;
    case MenuItem::Kind::kStandard:
      out["kind"] = "standard";
      break;
    case MenuItem::Kind::kCustom:
      out["kind"] = "custom";
      break;
  }
  out["id"] = item.id;
  out["title"] = item.title;
  out["accelerator"] = item.accelerator;
  return out;
}

oxv::Json headless_items_json(const std::vector<MenuItem>& items) {
  oxv::Json out = oxv::Json::array();
  for (const auto& item : items) out.push_back(headless_item_json(item));
  return out;
}

// Parses one complete input line and queues it; blank lines are skipped. False once the queue is closed.
bool headless_queue_line(HeadlessCore& core, std::string& line, bool overlong) {
  if (overlong) return core.queue.push(oxv::fail(fmt::format("line longer than {} bytes", kHeadlessMaxLine)));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.find_first_not_of(" \t\r") == std::string::npos) return true;
  auto parsed = oxv::json::parse(line);
  if (!parsed) return core.queue.push(oxv::fail("invalid JSON: " + parsed.error()));
  return core.queue.push(std::move(parsed));
}

// The body of the reader thread. It ends at the end of input, on a read error or when stop_input() is
// called, and closes the queue in every case so that the main thread sees the end.
void headless_read_input(HeadlessCore& core) {
  struct QueueCloser {
    HeadlessCore& core;
    ~QueueCloser() { core.queue.close(); }
  } closer{core};

  std::string line;
  bool overlong = false;
  // Left uninitialised: a read touches only the pages it fills, where zeroing would touch all sixteen.
  const auto buffer = std::make_unique_for_overwrite<char[]>(kHeadlessReadChunk);
  for (;;) {
    pollfd fds[2] = {{core.in_fd, POLLIN, 0}, {core.wake_fd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      spdlog::error("headless shell input: poll failed: {}", headless_os_error(errno));
      return;
    }
    if (fds[1].revents != 0) return;
    ssize_t n = ::read(core.in_fd, buffer.get(), kHeadlessReadChunk);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      spdlog::error("headless shell input: read failed: {}", headless_os_error(errno));
      break;
    }
    if (n == 0) break;
    std::string_view chunk(buffer.get(), static_cast<std::size_t>(n));
    while (!chunk.empty()) {
      const auto newline = chunk.find('\n');
      const std::string_view part = chunk.substr(0, newline);
      if (!overlong) {
        if (line.size() + part.size() > kHeadlessMaxLine) {
          overlong = true;
          line = std::string();  // gives the memory back at once
        } else {
          line.append(part);
        }
      }
      if (newline == std::string_view::npos) break;
      chunk.remove_prefix(newline + 1);
      if (!headless_queue_line(core, line, overlong)) return;
      overlong = false;
      if (line.capacity() > kHeadlessReadChunk)
        line = std::string();
      else
        line.clear();
    }
  }
  // The last line may end without a newline.
  if (!line.empty() || overlong) headless_queue_line(core, line, overlong);
}

struct HeadlessWindow {
  std::string label;
  std::string title;
  // Windows opened at run time: the address with its secrets masked, and the data folder.
  std::string url;
  std::filesystem::path data_dir;
  double width = 0;
  double height = 0;
  double min_width = 0;
  double min_height = 0;
  bool visible = true;
  bool minimized = false;
  bool focused = false;
};

struct HeadlessCursor {
  std::string label;
  double x = 0;
  double y = 0;
};

enum class HeadlessNext { kGoOn, kExit };

class HeadlessShell final : public Shell, public AppHandle {
 public:
  HeadlessShell(std::vector<std::string> args, std::shared_ptr<HeadlessCore> core)
      : args_(std::move(args)), core_(std::move(core)) {
    std::error_code ec;
    auto program = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) {
      auto resources = program.parent_path() / "resources";
      if (std::filesystem::is_directory(resources, ec)) resource_dir_ = resources;
    }
  }

  ~HeadlessShell() override {
    core_->stop_input();
    if (reader_started_) (void)reader_.join();
  }

  // ---- Shell ----

  StateRegistry& state() override { return state_; }
  AppHandle& handle() override { return *this; }

  oxv::Result<int> build_and_run(AppConfig config, AppHandlers handlers) override {
    if (built_.exchange(true)) return oxv::fail("the application was already built");
    if (!core_->open_error.empty()) return oxv::fail(core_->open_error);
    handlers_ = std::move(handlers);
    record(std::move(config));
    if (handlers_.setup) {
      auto status = handlers_.setup(*this);
      if (!status) return oxv::fail("error encountered during setup hook: " + status.error());
    }

    reader_ = oxv::runtime::spawn_named("headless-input", [core = core_] { headless_read_input(*core); });
    reader_started_ = true;
    // A reader that ended already either saw an empty input or never started.
    if (reader_.is_finished()) {
      reader_started_ = false;
      if (auto started = reader_.join(); !started)
        return oxv::fail("failed to start the shell's input reader: " + started.error());
    }
    bool exit_delivered = false;
    while (auto line = core_->queue.pop()) {
      if (dispatch(std::move(*line)) == HeadlessNext::kExit) {
        exit_delivered = true;
        break;
      }
    }
    core_->stop_input();
    if (reader_started_) {
      if (auto joined = reader_.join(); !joined) spdlog::error("headless shell input ended: {}", joined.error());
      reader_started_ = false;
    }
    if (exit_delivered) return 0;
    // Answers are worth waiting for only while somebody reads them.
    if (!core_->output_broken()) {
      const std::function<void()> await_replies = [core = core_] { core->await_replies(); };
      if (handlers_.on_input_end) handlers_.on_input_end(*this, await_replies);
      await_replies();
    }
    deliver_exit();
    return 0;
  }

  // ---- AppHandle ----

  oxv::Status emit_all(std::string_view event, const oxv::Json& payload) override {
    return write_event(event, "all", payload);
  }

  oxv::Status emit_to(std::string_view window_label, std::string_view event, const oxv::Json& payload) override {
    if (!has_window(window_label)) return window_missing(window_label);
    return write_event(event, window_label, payload);
  }

  oxv::Status emit_from(std::string_view source_label, std::string_view event, const oxv::Json& payload) override {
    if (!has_window(source_label)) return window_missing(source_label);
    return write_event(event, "all", payload);
  }

  bool has_window(std::string_view label) const override {
    std::lock_guard lock(mutex_);
    return find_window(label) != nullptr;
  }

  oxv::Status show_window(std::string_view label) override {
    return change_window(label, [](HeadlessWindow& w) { w.visible = true; });
  }

  oxv::Status hide_window(std::string_view label) override {
    return change_window(label, [](HeadlessWindow& w) {
      w.visible = false;
      w.focused = false;
    });
  }

  oxv::Status unminimize_window(std::string_view label) override {
    return change_window(label, [](HeadlessWindow& w) { w.minimized = false; });
  }

  oxv::Status focus_window(std::string_view label) override {
    std::lock_guard lock(mutex_);
    if (!find_window(label)) return window_missing(label);
    for (auto& window : windows_) window.focused = window.label == label;
    return {};
  }

  oxv::Status create_window(const WindowConfig& config) override {
    std::lock_guard lock(mutex_);
    if (find_window(config.label)) return oxv::fail(fmt::format("window {} already exists", config.label));
    HeadlessWindow created{config.label,
                           config.title,
                           oxv::redaction::redact_url_with_secrets(config.url, config.url_secrets),
                           config.data_dir,
                           config.width,
                           config.height,
                           config.min_width,
                           config.min_height,
                           config.visible,
                           false,
                           config.visible && config.focused};
    if (created.focused)
      for (auto& window : windows_) window.focused = false;
    windows_.push_back(std::move(created));
    return {};
  }

  oxv::Status close_window(std::string_view label) override {
    std::lock_guard lock(mutex_);
    for (auto it = windows_.begin(); it != windows_.end(); ++it) {
      if (it->label == label) {
        windows_.erase(it);
        return {};
      }
    }
    return window_missing(label);
  }

  std::optional<std::pair<double, double>> cursor_position(std::string_view label) const override {
    std::lock_guard lock(mutex_);
    if (!cursor_ || cursor_->label != label) return std::nullopt;
    return std::pair{cursor_->x, cursor_->y};
  }

  oxv::Status register_global_shortcut(std::string_view accelerator, std::function<void()> handler) override {
    if (accelerator.empty()) return oxv::fail("shortcut accelerator is empty");
    if (!handler) return oxv::fail(fmt::format("shortcut {} has no handler", accelerator));
    std::lock_guard lock(mutex_);
    for (const auto& [registered, _] : shortcuts_)
      if (registered == accelerator) return oxv::fail(fmt::format("shortcut {} is already registered", accelerator));
    shortcuts_.emplace_back(std::string(accelerator), std::make_shared<std::function<void()>>(std::move(handler)));
    return {};
  }

  oxv::Status set_tray_tooltip(std::string_view tooltip) override {
    std::lock_guard lock(mutex_);
    if (!tray_) return oxv::fail("tray not available");
    tray_->tooltip = std::string(tooltip);
    return {};
  }

  oxv::Status set_tray_title(std::string_view title) override {
    std::lock_guard lock(mutex_);
    if (!tray_) return oxv::fail("tray not available");
    tray_->title = std::string(title);
    return {};
  }

  std::optional<std::filesystem::path> resource_dir() const override { return resource_dir_; }

  const std::vector<std::string>& startup_args() const override { return args_; }

  [[noreturn]] void exit_process(int code) override {
    // A line being written is finished first; the lock is never released, so nothing starts after it.
    [[maybe_unused]] bool locked = core_->out_mutex.try_lock_for(kHeadlessExitWriteWait);
    std::fflush(nullptr);
    spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& logger) { logger->flush(); });
    ::_exit(code);
  }

 private:
  // ---- Building ----

  void record(AppConfig config) {
    std::lock_guard lock(mutex_);
    tray_ = std::move(config.tray);
    menu_ = std::move(config.menu);
    for (auto& window : config.windows) {
      HeadlessWindow recorded{std::move(window.label),
                              std::move(window.title),
                              {},
                              {},
                              window.width,
                              window.height,
                              window.min_width,
                              window.min_height,
                              window.visible,
                              false,
                              window.visible && window.focused};
      // Each window created focused takes the focus from the ones before it.
      if (recorded.focused)
        for (auto& earlier : windows_) earlier.focused = false;
      windows_.push_back(std::move(recorded));
    }
  }

  // ---- Input ----

  void reply(const oxv::Json& id, oxv::Result<oxv::Json> result) {
    core_->write_line(headless_reply_text(id, std::move(result)));
  }

  void line_error(std::string why) { reply(oxv::Json(nullptr), oxv::fail(std::move(why))); }

  HeadlessNext dispatch(HeadlessLine line) {
    if (!line) {
      line_error(std::move(line).error());
      return HeadlessNext::kGoOn;
    }
    oxv::Json& value = *line;
    if (!value.is_object()) {
      line_error("request is not a JSON object");
      return HeadlessNext::kGoOn;
    }
    if (value.contains("inject")) return inject(value);

    auto id_it = value.find("id");
    if (id_it == value.end()) {
      line_error("request has no id");
      return HeadlessNext::kGoOn;
    }
    if (!id_it->is_number() && !id_it->is_string()) {
      line_error("request id must be a number or a string");
      return HeadlessNext::kGoOn;
    }
    oxv::Json id = std::move(*id_it);

    if (auto shell = value.find("shell"); shell != value.end()) {
      reply(id, query(*shell));
      return HeadlessNext::kGoOn;
    }
    auto cmd = value.find("cmd");
    if (cmd == value.end()) {
      reply(id, oxv::fail("request has no cmd"));
      return HeadlessNext::kGoOn;
    }
    if (!cmd->is_string()) {
      reply(id, oxv::fail("cmd must be a string"));
      return HeadlessNext::kGoOn;
    }
    oxv::Json args = oxv::Json::object();
    if (auto given = value.find("args"); given != value.end()) {
      if (!given->is_object()) {
        reply(id, oxv::fail("args must be an object"));
        return HeadlessNext::kGoOn;
      }
      args = std::move(*given);
    }

    core_->owe_reply();
    Invocation::Reply answer = [core = core_, id](oxv::Result<oxv::Json> result) {
      // Settled even when the reply cannot be written, so that the end of input never waits for it.
      struct Settle {
        HeadlessCore& core;
        ~Settle() { core.reply_settled(); }
      } settle{*core};
      core->write_line(headless_reply_text(id, std::move(result)));
    };
    Invocation invocation(cmd->get<std::string>(), std::move(args), "main", std::move(answer));
    if (handlers_.invoke) handlers_.invoke(*this, std::move(invocation));
    return HeadlessNext::kGoOn;
  }

  oxv::Result<oxv::Json> query(const oxv::Json& what) {
    if (!what.is_string()) return oxv::fail("unknown shell query: " + oxv::json::compact(what));
    const std::string& name = what.get_ref<const std::string&>();
    std::lock_guard lock(mutex_);
    if (name == "windows") {
      oxv::Json out = oxv::Json::array();
      for (const auto& w : windows_) {
        oxv::Json item = oxv::Json::object();
        item["label"] = w.label;
        item["title"] = w.title;
        item["width"] = headless_number(w.width);
        item["height"] = headless_number(w.height);
        item["min_width"] = headless_number(w.min_width);
        item["min_height"] = headless_number(w.min_height);
        item["visible"] = w.visible;
        item["minimized"] = w.minimized;
        item["focused"] = w.focused;
        if (!w.data_dir.empty()) {
          item["url"] = w.url;
          item["data_dir"] = w.data_dir.string();
        }
        out.push_back(std::move(item));
      }
      return out;
    }
    if (name == "menu") {
      oxv::Json out = oxv::Json::array();
      for (const auto& submenu : menu_) {
        oxv::Json item = oxv::Json::object();
        item["title"] = submenu.title;
        item["items"] = headless_items_json(submenu.items);
        out.push_back(std::move(item));
      }
      return out;
    }
    if (name == "tray") {
      if (!tray_) return oxv::Json(nullptr);
      oxv::Json out = oxv::Json::object();
      out["tooltip"] = tray_->tooltip;
      out["title"] = tray_->title;
      out["menu_on_left_click"] = tray_->menu_on_left_click;
      out["items"] = headless_items_json(tray_->items);
      return out;
    }
    if (name == "shortcuts") {
      oxv::Json out = oxv::Json::array();
      for (const auto& entry : shortcuts_) out.push_back(entry.first);
      return out;
    }
    return oxv::fail("unknown shell query: " + name);
  }

  // A text field of an injection; `fallback` when absent.
  static std::optional<std::string> text_field(const oxv::Json& value, const char* key,
                                               std::optional<std::string> fallback = std::nullopt) {
    auto it = value.find(key);
    if (it == value.end()) return fallback;
    if (!it->is_string()) return std::nullopt;
    return it->get<std::string>();
  }

  HeadlessNext inject(const oxv::Json& value) {
    const oxv::Json& kind_value = value["inject"];
    if (!kind_value.is_string()) {
      line_error("unknown injection: " + oxv::json::compact(kind_value));
      return HeadlessNext::kGoOn;
    }
    const std::string& kind = kind_value.get_ref<const std::string&>();
    if (kind == "menu")
      inject_menu(value);
    else if (kind == "tray")
      inject_tray(value);
    else if (kind == "shortcut")
      inject_shortcut(value);
    else if (kind == "window")
      inject_window(value);
    else if (kind == "drop")
      inject_drop(value);
    else if (kind == "exit") {
      deliver_exit();
      return HeadlessNext::kExit;
    } else if (kind == "wake") {
      inject_wake(value);
    } else {
      line_error("unknown injection: " + kind);
    }
    return HeadlessNext::kGoOn;
  }

  void inject_wake(const oxv::Json& value) {
    SystemWake wake;
    if (auto gap = value.find("sleep_gap_ms"); gap != value.end()) {
      if (!gap->is_number_unsigned()) return line_error("wake injection needs an unsigned sleep_gap_ms");
      wake.sleep_gap_ms = gap->get<uint64_t>();
    }
    if (handlers_.on_system_wake) handlers_.on_system_wake(*this, wake);
  }

  void inject_menu(const oxv::Json& value) {
    auto id = text_field(value, "id");
    auto label = text_field(value, "label", "main");
    if (!id || !label) return line_error("menu injection needs a text id (and an optional text label)");
    if (handlers_.on_menu) handlers_.on_menu(*this, MenuEvent{std::move(*id), std::move(*label)});
  }

  void inject_tray(const oxv::Json& value) {
    auto kind = text_field(value, "kind");
    TrayEvent event;
    if (kind == "left_click")
      event.kind = TrayEvent::Kind::kLeftClick;
    else if (kind == "right_click")
      event.kind = TrayEvent::Kind::kRightClick;
    else if (kind == "double_click")
      event.kind = TrayEvent::Kind::kDoubleClick;
    else if (kind == "menu") {
      auto id = text_field(value, "id");
      if (!id) return line_error("tray menu injection needs a text id");
      event.kind = TrayEvent::Kind::kMenuItem;
      event.id = std::move(*id);
    } else if (kind) {
      return line_error("unknown tray input: " + *kind);
    } else {
      return line_error("tray injection needs a text kind");
    }
    {
      std::lock_guard lock(mutex_);
      if (!tray_) return line_error("tray input without a tray");
    }
    if (handlers_.on_tray) handlers_.on_tray(*this, event);
  }

  void inject_shortcut(const oxv::Json& value) {
    auto accelerator = text_field(value, "accelerator");
    if (!accelerator) return line_error("shortcut injection needs a text accelerator");
    std::shared_ptr<std::function<void()>> handler;
    {
      std::lock_guard lock(mutex_);
      for (const auto& [registered, registered_handler] : shortcuts_)
        if (registered == *accelerator) handler = registered_handler;
    }
    if (handler) (*handler)();
  }

  void inject_window(const oxv::Json& value) {
    auto label = text_field(value, "label");
    auto what = text_field(value, "event");
    if (!label || !what) return line_error("window injection needs a text label and a text event");
    RunEvent event;
    event.window_label = *label;
    if (*what == "close_requested") {
      event.kind = RunEvent::Kind::kCloseRequested;
      deliver(event);
      if (event.prevent_close) return;
      bool removed = false;
      {
        std::lock_guard lock(mutex_);
        for (auto it = windows_.begin(); it != windows_.end(); ++it) {
          if (it->label == *label) {
            windows_.erase(it);
            removed = true;
            break;
          }
        }
      }
      if (removed) {
        RunEvent destroyed;
        destroyed.kind = RunEvent::Kind::kWindowOther;
        destroyed.window_label = *label;
        deliver(destroyed);
      }
    } else if (*what == "focused" || *what == "blurred") {
      event.kind = RunEvent::Kind::kFocusChanged;
      event.focused = *what == "focused";
      {
        std::lock_guard lock(mutex_);
        if (find_window(*label)) {
          for (auto& window : windows_) {
            if (window.label == *label)
              window.focused = event.focused;
            else if (event.focused)
              window.focused = false;
          }
        }
      }
      deliver(event);
    } else if (*what == "moved" || *what == "resized") {
      event.kind = RunEvent::Kind::kWindowOther;
      deliver(event);
    } else {
      line_error("unknown window event: " + *what);
    }
  }

  void inject_drop(const oxv::Json& value) {
    auto label = text_field(value, "label");
    auto phase = text_field(value, "phase");
    if (!label || !phase) return line_error("drop injection needs a text label and a text phase");
    RunEvent event;
    event.kind = RunEvent::Kind::kFileDrop;
    event.window_label = *label;
    if (*phase == "hover")
      event.drop_phase = RunEvent::DropPhase::kHover;
    else if (*phase == "drop")
      event.drop_phase = RunEvent::DropPhase::kDrop;
    else if (*phase == "cancel")
      event.drop_phase = RunEvent::DropPhase::kCancel;
    else
      return line_error("unknown drop phase: " + *phase);

    if (auto paths = value.find("paths"); paths != value.end()) {
      if (!paths->is_array()) return line_error("drop paths must be an array of texts");
      for (const auto& path : *paths) {
        if (!path.is_string()) return line_error("drop paths must be an array of texts");
        if (event.drop_phase != RunEvent::DropPhase::kCancel)
          event.paths.emplace_back(path.get_ref<const std::string&>());
      }
    }

    auto x = value.find("x");
    auto y = value.find("y");
    const bool positioned = x != value.end() && y != value.end() && x->is_number() && y->is_number();
    {
      std::lock_guard lock(mutex_);
      if (positioned)
        cursor_ = HeadlessCursor{*label, x->get<double>(), y->get<double>()};
      else
        cursor_.reset();
    }
    struct CursorReset {
      HeadlessShell& shell;
      ~CursorReset() {
        std::lock_guard lock(shell.mutex_);
        shell.cursor_.reset();
      }
    } reset{*this};
    deliver(event);
  }

  void deliver(RunEvent& event) {
    if (handlers_.on_run_event) handlers_.on_run_event(*this, event);
  }

  void deliver_exit() {
    RunEvent event;
    event.kind = RunEvent::Kind::kExitRequested;
    deliver(event);
  }

  // ---- Output and windows ----

  oxv::Status write_event(std::string_view event, std::string_view target, const oxv::Json& payload) {
    if (!core_->write_line(headless_event_text(event, target, payload)))
      return oxv::fail("the shell's output is closed");
    return {};
  }

  static oxv::Status window_missing(std::string_view label) {
    return oxv::fail(fmt::format("window {} not found", label));
  }

  // Callers hold mutex_.
  const HeadlessWindow* find_window(std::string_view label) const {
    for (const auto& window : windows_)
      if (window.label == label) return &window;
    return nullptr;
  }

  template <class Change>
  oxv::Status change_window(std::string_view label, Change change) {
    std::lock_guard lock(mutex_);
    for (auto& window : windows_) {
      if (window.label == label) {
        change(window);
        return {};
      }
    }
    return window_missing(label);
  }

  const std::vector<std::string> args_;
  const std::shared_ptr<HeadlessCore> core_;
  std::optional<std::filesystem::path> resource_dir_;
  StateRegistry state_;
  AppHandlers handlers_;  // used on the main thread only
  std::atomic<bool> built_ = false;
  oxv::runtime::JoinHandle<void> reader_;
  bool reader_started_ = false;

  mutable std::mutex mutex_;  // the recorded state below
  std::vector<HeadlessWindow> windows_;
  std::vector<Submenu> menu_;
  std::optional<TrayConfig> tray_;
  std::vector<std::pair<std::string, std::shared_ptr<std::function<void()>>>> shortcuts_;
  std::optional<HeadlessCursor> cursor_;
};

}  // namespace

std::unique_ptr<Shell> make_headless_shell(std::vector<std::string> startup_args, int in_fd, int out_fd) {
  // A reader of the output that went away must end the loop in order, not kill the process.
  ::signal(SIGPIPE, SIG_IGN);
  auto core = std::make_shared<HeadlessCore>();
  core->open(in_fd, out_fd);
  return std::make_unique<HeadlessShell>(std::move(startup_args), std::move(core));
}

}  // namespace platform
