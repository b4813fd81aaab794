// The test side of the headless line protocol. HeadlessClient writes request, injection and raw lines
// to a headless shell and collects its reply and event lines on a background thread, so that waiting
// never deadlocks; HeadlessApp starts a program (by default `oxvantis --headless`) as a real child
// process in a temporary home and talks to it through such a client. Every wait has a time-out that
// ends in a test failure naming what was awaited and what did arrive, never in a hang.
//
//   oxv::testing::HeadlessApp app;
//   EXPECT_EQ(app.ok("local_exec_settings")["message"], "敬请期待");
//   app.inject("menu", {{"id", "quit"}});
//   EXPECT_EQ(app.wait_exit().code, 0);
#pragma once
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/json.h"
#include "common/process.h"
#include "support/temp_home.h"

namespace oxv::testing {

// How long a reply, event or exit is awaited by default: the test build is sanitized, and on a two-core
// machine busy with other tests a program under the sanitizers can take several times its usual time.
inline constexpr std::chrono::milliseconds kHeadlessTimeout{60000};

// A reply line, {"id": ..., "ok": value} or {"id": ..., "err": text}; `line` is null when none came.
struct HeadlessReply {
  oxv::Json line;

  bool arrived() const { return line.is_object(); }
  bool ok() const { return arrived() && line.contains("ok"); }
  // The "ok" value; null for an error reply or none.
  oxv::Json value() const;
  // The "err" text; empty for a value reply or none.
  std::string error() const;
};
void PrintTo(const HeadlessReply& reply, std::ostream* os);
std::ostream& operator<<(std::ostream& os, const HeadlessReply& reply);

class HeadlessClient {
 public:
  using Duration = std::chrono::milliseconds;

  // Takes over both descriptors: `input_fd` writes to the shell's input, `output_fd` reads its output.
  HeadlessClient(int input_fd, int output_fd, Duration timeout = kHeadlessTimeout);
  // Output lines that were not JSON objects are reported here as a test failure: a headless shell
  // writes nothing else.
  virtual ~HeadlessClient();
  HeadlessClient(const HeadlessClient&) = delete;
  HeadlessClient& operator=(const HeadlessClient&) = delete;

  // The time-out of every wait that is not given one.
  void set_timeout(Duration timeout) { timeout_ = timeout; }
  Duration timeout() const { return timeout_; }

  // ---- Writing (a failed write is a test failure) ----

  // Sends {"id": <next number>, "cmd": cmd, "args": args} and returns the id, for replies awaited later.
  oxv::Json send(std::string_view cmd, oxv::Json args = oxv::Json::object());
  // {"inject": kind} followed by the members of `fields`.
  void inject(std::string_view kind, oxv::Json fields = oxv::Json::object());
  void send_json(const oxv::Json& line);
  void send_line(std::string_view text);    // a newline is added
  void send_bytes(std::string_view bytes);  // written as they are
  // The end of the shell's input: an orderly quit.
  void close_input();

  // ---- Requests ----

  HeadlessReply request(std::string_view cmd, oxv::Json args = oxv::Json::object());
  HeadlessReply request(std::string_view cmd, oxv::Json args, Duration timeout);
  // The value of a call that must succeed, or the error text of one that must fail; the other outcome
  // is a test failure (and gives null or "").
  oxv::Json ok(std::string_view cmd, oxv::Json args = oxv::Json::object());
  std::string err(std::string_view cmd, oxv::Json args = oxv::Json::object());
  // The reply with this id that no earlier wait took (id null: a line-level error reply).
  HeadlessReply wait_reply(const oxv::Json& id, std::optional<Duration> timeout = std::nullopt);
  // A state query: "windows", "menu", "tray" or "shortcuts"; null (and a test failure) on an error.
  oxv::Json shell(std::string_view what);

  // ---- Events ----

  // The earliest event of this name that no earlier wait took: the whole line (event, target, payload).
  std::optional<oxv::Json> wait_event(std::string_view name, std::optional<Duration> timeout = std::nullopt);
  // Its payload; null when none came.
  oxv::Json wait_event_payload(std::string_view name, std::optional<Duration> timeout = std::nullopt);
  // Every event line seen so far, in order; with a name, only those.
  std::vector<oxv::Json> events(std::string_view name = {}) const;
  // Approves every approval card until the run's "agent://done" arrives and returns its payload (null,
  // after a failure, when it never came). With `on_checkpoint`, each design checkpoint's payload goes to
  // it as it comes.
  oxv::Json done_approving(const std::string& run_id,
                           const std::function<void(const oxv::Json&)>& on_checkpoint = nullptr);
  // A checkpoint handler that lets the run of that session continue.
  std::function<void(const oxv::Json&)> continuing_checkpoints(const std::string& run_id, const std::string& session_id);

  // ---- Lines ----

  // The earliest line that matches and that no earlier wait took; `what` names it in the failure.
  std::optional<oxv::Json> wait_line(const std::function<bool(const oxv::Json&)>& match, std::string_view what,
                                     std::optional<Duration> timeout = std::nullopt);
  // Every JSON object line seen so far, in order.
  std::vector<oxv::Json> lines() const;
  // Output lines that were not JSON objects.
  std::vector<std::string> bad_lines() const;
  // Whether the shell closed its output within the time-out (no failure when not).
  bool wait_output_closed(std::optional<Duration> timeout = std::nullopt);
  bool output_closed() const;

 protected:
  explicit HeadlessClient(Duration timeout);
  void attach(int input_fd, int output_fd);
  // Stops the background reader; a derived class calls it before its own members go.
  void detach();
  // More to say when a wait fails (a child's standard error, its exit status).
  virtual std::string describe_peer() const { return {}; }

 private:
  void write_all(std::string_view bytes);
  void read_output();
  std::string recent_output() const;  // callers hold mutex_

  Duration timeout_;
  std::mutex write_mutex_;
  int input_fd_ = -1;
  int output_fd_ = -1;
  int stop_fd_ = -1;
  std::thread reader_;
  std::int64_t next_id_ = 1;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<oxv::Json> lines_;
  std::vector<bool> taken_;
  std::vector<std::string> bad_lines_;
  bool output_closed_ = false;
};

struct HeadlessAppOptions {
  // The program; empty: the product, OXV_BINARY_DIR "/src/oxvantis".
  std::string program{};
  std::vector<std::string> args = {"--headless"};
  // NAME=VALUE texts added to the home's environment (replacing a value of the same name).
  std::vector<std::string> env{};
  // The home to run in; none: a fresh one that lives as long as the app object.
  const TempHome* home = nullptr;
  std::chrono::milliseconds timeout = kHeadlessTimeout;
  // Start the program as a user's shell starts it (fork and exec, in a process group of its own, with
  // this test process's privileges) instead of through oxv::process::spawn, which withholds from every
  // child, root included, the capabilities no command may hold (CAP_SYS_ADMIN among them): for a test of
  // what the program does with the privileges its user really has.
  bool from_shell = false;
};

// Sets `options` to start the product as `nobody` would from a shell (setpriv, the groups cleared). False,
// after a test failure naming the package to install, when setpriv is missing.
bool launch_as_nobody(HeadlessAppOptions& options);

// How the program was started (through oxv::process::spawn, or as a shell starts it).
class HeadlessProgram;

// A program started as a child process with piped standard streams, in its own temporary home. The
// destructor closes its input, gives it a moment for an orderly quit and kills what is left.
class HeadlessApp : public HeadlessClient {
 public:
  HeadlessApp();
  explicit HeadlessApp(HeadlessAppOptions options);
  ~HeadlessApp() override;

  // False (after a test failure) when the program could not be started.
  bool started() const { return child_ != nullptr; }
  // The pid the harness holds: the program's supervisor (the leader of its process group), or with
  // `from_shell` the program itself.
  pid_t pid() const;
  // The program's own pid (the only child of its supervisor); -1 when it cannot be told.
  pid_t program_pid() const;
  const TempHome& home() const { return *home_; }

  // Waits for the program to end. Past the time-out it is killed, which is a test failure, and the
  // status after the kill is returned.
  oxv::process::ExitStatus wait_exit(std::optional<Duration> timeout = std::nullopt);
  // The orderly quit: close_input(), then wait_exit().
  oxv::process::ExitStatus quit(std::optional<Duration> timeout = std::nullopt);
  // SIGKILL to the program's process group.
  void kill();

  // What the program wrote to standard error so far.
  std::string stderr_text() const;
  // Whether standard error came to hold `text` within the time-out (no failure when not).
  bool wait_stderr(std::string_view text, std::optional<Duration> timeout = std::nullopt);

 protected:
  std::string describe_peer() const override;

 private:
  void read_stderr();

  std::unique_ptr<TempHome> own_home_;
  const TempHome* home_ = nullptr;
  std::string program_;
  // Mutable: asking whether the child has ended reaps it, which a failure message may do.
  mutable std::unique_ptr<HeadlessProgram> child_;
  int stderr_fd_ = -1;
  int stderr_stop_fd_ = -1;
  std::thread stderr_reader_;
  mutable std::mutex stderr_mutex_;
  std::condition_variable stderr_changed_;
  std::string stderr_;
};

// Every request a scripted gateway program appended to its record file, in order.
std::vector<oxv::Json> recorded_requests(const std::filesystem::path& record);
// The tool results that recorded request `index` carries back to the model, by call id (a failure is added
// when fewer requests were recorded).
std::map<std::string, std::string> recorded_tool_results(const std::filesystem::path& record, std::size_t index);
// The result of tool call `id` as the model last received it in a recorded request: its JSON, or its text
// where it is none; null when no recorded request carries it.
oxv::Json latest_recorded_tool_result(const std::filesystem::path& record, const std::string& id);
// The bodies of the chat requests (those with "messages") a scripted gateway program recorded, in order.
std::vector<oxv::Json> recorded_chat_bodies(const std::filesystem::path& record);
// The tool results stored in the session's messages, parsed as JSON where they are JSON, in order.
std::vector<oxv::Json> session_tool_results(HeadlessClient& app, const std::string& session_id);
// Runs `prompt` in the session, approving every card and letting checkpoints continue; the run's
// "agent://done", and in `results` each tool result stored in the session by call id (parsed, or its text).
oxv::Json run_collecting_results(HeadlessClient& app, const std::string& session_id, const std::string& prompt,
                                 std::map<std::string, oxv::Json>& results);

}  // namespace oxv::testing
