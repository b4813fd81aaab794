/*
 * Starts the program under test with piped standard streams and talks to it in lines of JSON. A
 * reader thread stores each output line, and the waiting calls search that list under one mutex
 * and mark the line they return as taken, so a later wait finds the next match. Requests carry
 * rising ids by which their replies are recognised. Two ways of starting the program sit behind
 * one interface, and teardown closes its input first and kills it if it outlives a grace time. The
 * functions at the end read back recorded model requests and the tool results of a session.
 */
#include "support/headless.h"
#include "support/unprivileged.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <system_error>

namespace oxv::testing {
namespace {

using HeadlessClock = std::chrono::steady_clock;

// The newest 16 << 20 bytes (16 MiB) of standard error are kept in memory. The two limits below
// are much smaller because they bound what a failure message quotes.
constexpr std::size_t kHeadlessStderrKeep = 16u << 20;
constexpr std::size_t kHeadlessRecentLines = 20;
constexpr std::size_t kHeadlessRecentStderr = 4000;
// How long the destructor of HeadlessApp waits for an orderly quit before it kills.
constexpr std::chrono::milliseconds kHeadlessQuitGrace{5000};

// Reads errno, so it has to run before any other call that could change it.
std::string headless_errno_text() { return std::system_category().message(errno); }

// Resetting the variable to -1 makes a second close do nothing, where closing the old number again
// could hit a descriptor opened since.
void headless_close(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// An eventfd takes exactly eight bytes per write. The counter is not read back, so the descriptor
// stays readable and a pump that polls it later still sees the stop.
void headless_signal(int fd) {
  if (fd < 0) return;
  const std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
}

// Reads `fd` until its end, a read error or a signal on `stop_fd`, handing each chunk to `sink`.
void headless_pump(int fd, int stop_fd, const std::function<void(std::string_view)>& sink) {
  char buffer[64 * 1024];
  for (;;) {
    // Waiting on both descriptors lets a stop end the thread even while some other process holds
    // the pipe's write end open; a plain read would block there.
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The stop is looked at before the data, so bytes still unread in the pipe at that moment are
    // dropped.
    if (fds[1].revents != 0) return;
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return;
    sink(std::string_view(buffer, static_cast<std::size_t>(n)));
  }
}

HeadlessClock::time_point headless_deadline(std::chrono::milliseconds timeout) {
  return HeadlessClock::now() + timeout;
}

}  // namespace

// ---- HeadlessReply ----

oxv::Json HeadlessReply::value() const { return ok() ? line["ok"] : oxv::Json(nullptr); }

// The result is empty when no reply came, when the reply has no "err" and when that member is not
// a string, so an empty text alone does not mean success.
std::string HeadlessReply::error() const {
  if (!arrived()) return {};
  auto it = line.find("err");
  return it != line.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// GoogleTest finds this function through the argument's namespace and uses it to show the reply's
// JSON in failed assertions.
void PrintTo(const HeadlessReply& reply, std::ostream* os) {
  *os << (reply.arrived() ? oxv::json::compact(reply.line) : std::string("(no reply)"));
}

std::ostream& operator<<(std::ostream& os, const HeadlessReply& reply) {
  PrintTo(reply, &os);
  return os;
}

// ---- HeadlessClient ----

HeadlessClient::HeadlessClient(Duration timeout) : timeout_(timeout) {
  // A shell that went away must show up as a failed write, not end the test program.
  ::signal(SIGPIPE, SIG_IGN);
}

// The client takes over both descriptors and closes them in its destructor.
HeadlessClient::HeadlessClient(int input_fd, int output_fd, Duration timeout) : HeadlessClient(timeout) {
  attach(input_fd, output_fd);
}

// The reader thread has to be joined before the descriptors are closed, as it still reads from one
// of them. Lines that were not JSON objects fail the test here, even when every wait succeeded.
HeadlessClient::~HeadlessClient() {
  detach();
  headless_close(input_fd_);
  headless_close(output_fd_);
  std::lock_guard lock(mutex_);
  for (const auto& line : bad_lines_) ADD_FAILURE() << "the shell wrote a line that is not a JSON object: " << line;
}

// Starts the reader thread, so it is called once per client. HeadlessApp passes -1 for both ends
// when its program could not be started.
void HeadlessClient::attach(int input_fd, int output_fd) {
  input_fd_ = input_fd;
  output_fd_ = output_fd;
  stop_fd_ = output_fd < 0 ? -1 : ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop_fd_ < 0) {
    // Without an output every wait fails at once instead of running into its time-out.
    if (output_fd >= 0) ADD_FAILURE() << "eventfd failed: " << headless_errno_text();
    std::lock_guard lock(mutex_);
    output_closed_ = true;
    return;
  }
  reader_ = std::thread([this] { read_output(); });
}

// May be called again: the second call finds the stop descriptor at -1 and no thread to join.
// HeadlessApp relies on this, since its destructor detaches before the base destructor does.
void HeadlessClient::detach() {
  headless_signal(stop_fd_);
  if (reader_.joinable()) reader_.join();
  // The descriptor is closed only after the join, because the thread polls it until it ends.
  headless_close(stop_fd_);
}

void HeadlessClient::read_output() {
  std::string partial;
  // Parsing is done before the lock is taken, so a long line does not hold up waiting threads.
  // lines_ and taken_ grow together under the lock, as taken_[i] belongs to lines_[i].
  auto take_line = [this](std::string text) {
    if (!text.empty() && text.back() == '\r') text.pop_back();
    auto parsed = oxv::json::parse(text);
    std::lock_guard lock(mutex_);
    if (parsed && parsed->is_object()) {
      lines_.push_back(std::move(*parsed));
      taken_.push_back(false);
    } else {
      bad_lines_.push_back(std::move(text));
    }
  };
  headless_pump(output_fd_, stop_fd_, [&](std::string_view chunk) {
    std::size_t newline;
    // Chunks can be cut anywhere: {"id":1} with its newline followed by {"ev completes one line
    // and leaves {"ev in partial, to which the next chunk is added.
    while ((newline = chunk.find('\n')) != std::string_view::npos) {
      partial.append(chunk.substr(0, newline));
      take_line(std::move(partial));
      // The string was moved from and its content is unspecified, so it is emptied before the next
      // line is collected.
      partial.clear();
      chunk.remove_prefix(newline + 1);
    }
    partial.append(chunk);
    changed_.notify_all();
  });
  // A last line without a newline still counts. It has to be stored before output_closed_ is set,
  // or a waiting thread could report the end of the output and miss it.
  if (!partial.empty()) take_line(std::move(partial));
  {
    std::lock_guard lock(mutex_);
    output_closed_ = true;
  }
  changed_.notify_all();
}

// The lock is held until the last byte is out, because a pipe may accept only part of the bytes at
// a time and two threads' lines would otherwise mix.
void HeadlessClient::write_all(std::string_view bytes) {
  std::lock_guard lock(write_mutex_);
  if (input_fd_ < 0) {
    ADD_FAILURE() << "write to the shell after its input was closed: " << bytes;
    return;
  }
  while (!bytes.empty()) {
    ssize_t n = ::write(input_fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // describe_peer runs with write_mutex_ held here, so an override must not write to the shell
      // or close its input.
      ADD_FAILURE() << "could not write to the shell's input: " << headless_errno_text() << describe_peer();
      return;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Returns the id without waiting; wait_reply collects the answer later. The lock covers only the
// drawing of the id, because write_all takes the same mutex. Two threads may therefore write their
// lines in another order than their ids.
oxv::Json HeadlessClient::send(std::string_view cmd, oxv::Json args) {
  oxv::Json id;
  {
    std::lock_guard lock(write_mutex_);
    id = next_id_++;
  }
  oxv::Json line = oxv::Json::object();
  line["id"] = id;
  line["cmd"] = std::string(cmd);
  line["args"] = std::move(args);
  send_json(line);
  return id;
}

// Fields are copied after the kind, so one named "inject" would replace it. Anything but an object
// is ignored. The line has no id, so no reply can be matched to it.
void HeadlessClient::inject(std::string_view kind, oxv::Json fields) {
  oxv::Json line = oxv::Json::object();
  line["inject"] = std::string(kind);
  if (fields.is_object())
    for (auto& [key, value] : fields.items()) line[key] = value;
  send_json(line);
}

void HeadlessClient::send_json(const oxv::Json& line) { send_line(oxv::json::compact(line)); }

// The text need not be JSON, which lets a test send a malformed line.
void HeadlessClient::send_line(std::string_view text) {
  std::string bytes(text);
  bytes.push_back('\n');
  write_all(bytes);
}

// No newline is added, so a test can spread one line over several calls.
void HeadlessClient::send_bytes(std::string_view bytes) { write_all(bytes); }

// Taking the write lock keeps the descriptor from being closed in the middle of another thread's
// write.
void HeadlessClient::close_input() {
  std::lock_guard lock(write_mutex_);
  headless_close(input_fd_);
}

HeadlessReply HeadlessClient::request(std::string_view cmd, oxv::Json args) {
  return request(cmd, std::move(args), timeout_);
}

HeadlessReply HeadlessClient::request(std::string_view cmd, oxv::Json args, Duration timeout) {
  oxv::Json id = send(cmd, std::move(args));
  // The id alone is not enough: the line must also carry "ok" or "err". Replies to other requests
  // stay untaken for their own waits.
  auto line = wait_line(
      [&](const oxv::Json& l) { return l.contains("id") && l["id"] == id && (l.contains("ok") || l.contains("err")); },
      "the reply to " + std::string(cmd) + " (id " + oxv::json::compact(id) + ")", timeout);
  // After a time-out the line is null, and wait_line has already failed the test.
  return HeadlessReply{line.value_or(oxv::Json(nullptr))};
}

// Fails the test on an error reply and answers null then. A reply that never came is not reported
// a second time, as the wait has done so.
oxv::Json HeadlessClient::ok(std::string_view cmd, oxv::Json args) {
  HeadlessReply reply = request(cmd, std::move(args));
  if (reply.arrived() && !reply.ok()) ADD_FAILURE() << cmd << " failed: " << reply;
  return reply.value();
}

// The counterpart of ok: success fails the test. When no reply came, the answer is an empty text.
std::string HeadlessClient::err(std::string_view cmd, oxv::Json args) {
  HeadlessReply reply = request(cmd, std::move(args));
  if (reply.ok()) ADD_FAILURE() << cmd << " succeeded where it should fail: " << reply;
  return reply.error();
}

HeadlessReply HeadlessClient::wait_reply(const oxv::Json& id, std::optional<Duration> timeout) {
  auto line = wait_line(
      [&](const oxv::Json& l) { return l.contains("id") && l["id"] == id && (l.contains("ok") || l.contains("err")); },
      "the reply with id " + oxv::json::compact(id), timeout);
  return HeadlessReply{line.value_or(oxv::Json(nullptr))};
}

oxv::Json HeadlessClient::shell(std::string_view what) {
  oxv::Json id;
  {
    std::lock_guard lock(write_mutex_);
    // Shell queries draw from the same counter as commands, so a wait by id cannot confuse the
    // two.
    id = next_id_++;
  }
  oxv::Json line = oxv::Json::object();
  line["id"] = id;
  line["shell"] = std::string(what);
  send_json(line);
  HeadlessReply reply = wait_reply(id);
  if (reply.arrived() && !reply.ok()) ADD_FAILURE() << "shell query " << what << " failed: " << reply;
  return reply.value();
}

std::optional<oxv::Json> HeadlessClient::wait_event(std::string_view name, std::optional<Duration> timeout) {
  return wait_line(
      [&](const oxv::Json& l) {
        auto it = l.find("event");
        return it != l.end() && it->is_string() && it->get_ref<const std::string&>() == name;
      },
      "the event " + std::string(name), timeout);
}

// Null stands both for an event that did not arrive, which has failed the test, and for one that
// has no payload.
oxv::Json HeadlessClient::wait_event_payload(std::string_view name, std::optional<Duration> timeout) {
  auto line = wait_event(name, timeout);
  return line ? line->value("payload", oxv::Json(nullptr)) : oxv::Json(nullptr);
}

// Looks at every stored event, whether or not a wait has taken it, and takes none itself. An empty
// name selects all events.
std::vector<oxv::Json> HeadlessClient::events(std::string_view name) const {
  std::lock_guard lock(mutex_);
  std::vector<oxv::Json> out;
  for (const auto& line : lines_) {
    auto it = line.find("event");
    if (it == line.end() || !it->is_string()) continue;
    if (name.empty() || it->get_ref<const std::string&>() == name) out.push_back(line);
  }
  return out;
}

// Returns the oldest untaken line that matches, including one that arrived before the call. match
// runs with mutex_ held, so it must not call methods that lock it, such as events or lines.
std::optional<oxv::Json> HeadlessClient::wait_line(const std::function<bool(const oxv::Json&)>& match,
                                                   std::string_view what, std::optional<Duration> timeout) {
  const Duration limit = timeout.value_or(timeout_);
  const auto deadline = headless_deadline(limit);
  std::unique_lock lock(mutex_);
  for (;;) {
    for (std::size_t i = 0; i < lines_.size(); ++i) {
      if (!taken_[i] && match(lines_[i])) {
        taken_[i] = true;
        return lines_[i];
      }
    }
    // The stored lines are searched before the end of output and the deadline are considered, so a
    // line already there is found even with a time-out of zero.
    if (output_closed_) {
      std::string recent = recent_output();
      // recent_output needs the lock, but describe_peer looks at the child and its standard error,
      // so the lock is released first and does not hold up the reader.
      lock.unlock();
      ADD_FAILURE() << "the shell's output ended before " << what << " arrived" << recent << describe_peer();
      return std::nullopt;
    }
    if (HeadlessClock::now() >= deadline) {
      std::string recent = recent_output();
      lock.unlock();
      ADD_FAILURE() << "timed out after " << limit.count() << " ms waiting for " << what << recent << describe_peer();
      return std::nullopt;
    }
    // An early or spurious wake-up only leads to another search; the deadline is fixed, so
    // repeated wake-ups do not lengthen the wait.
    changed_.wait_until(lock, deadline);
  }
}

std::vector<oxv::Json> HeadlessClient::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::vector<std::string> HeadlessClient::bad_lines() const {
  std::lock_guard lock(mutex_);
  return bad_lines_;
}

// Unlike wait_line, this answers false on a time-out and leaves it to the caller to fail the test.
bool HeadlessClient::wait_output_closed(std::optional<Duration> timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout.value_or(timeout_), [&] { return output_closed_; });
}

bool HeadlessClient::output_closed() const {
  std::lock_guard lock(mutex_);
  return output_closed_;
}

// The caller must hold mutex_, as lines_, taken_ and bad_lines_ are read without locking here.
std::string HeadlessClient::recent_output() const {
  std::string out = "\nlast output lines:";
  // With 50 stored lines the listing starts at index 30; with 20 or fewer it starts at 0, which
  // also keeps the unsigned subtraction from wrapping.
  const std::size_t first = lines_.size() > kHeadlessRecentLines ? lines_.size() - kHeadlessRecentLines : 0;
  if (first == lines_.size()) out += " (none)";
  for (std::size_t i = first; i < lines_.size(); ++i) {
    out += "\n  ";
    out += oxv::json::compact(lines_[i]);
    if (taken_[i]) out += "  (taken)";
  }
  for (const auto& bad : bad_lines_) out += "\n  not JSON: " + bad.substr(0, 200);
  return out;
}

// ---- HeadlessApp ----

// The started program, however it was started; the pipe ends stay with it until the app dups them.
class HeadlessProgram {
 public:
  virtual ~HeadlessProgram() = default;
  virtual pid_t pid() const = 0;
  virtual pid_t program_pid() const = 0;
  virtual int stdin_fd() const = 0;
  virtual int stdout_fd() const = 0;
  virtual int stderr_fd() const = 0;
  virtual void close_stdin() = 0;
  // An empty optional means that the program was still running when the time was up; an error
  // means that the waiting itself failed.
  virtual oxv::Result<std::optional<oxv::process::ExitStatus>> wait_for(std::chrono::milliseconds timeout) = 0;
  oxv::Result<std::optional<oxv::process::ExitStatus>> try_wait() { return wait_for(std::chrono::milliseconds(0)); }
  // Built on the timed wait: each hour without an end just starts another round, so this returns
  // only on an exit or an error.
  oxv::Result<oxv::process::ExitStatus> wait() {
    for (;;) {
      auto status = wait_for(std::chrono::hours(1));
      if (!status) return std::unexpected(status.error());
      if (*status) return **status;
    }
  }
  virtual void kill() = 0;
};

namespace {

// Started through oxv::process::spawn: the pid is the supervisor's, the program its only child.
class SpawnedProgram : public HeadlessProgram {
 public:
  explicit SpawnedProgram(oxv::process::Child child) : child_(std::move(child)) {}
  pid_t pid() const override { return child_.pid(); }
  // The kernel lists child process ids separated by spaces, and stol stops after the first: "4711
  // " gives 4711. An empty or unreadable list gives -1.
  pid_t program_pid() const override {
    const std::string children = headless_read_text("/proc/" + std::to_string(child_.pid()) + "/task/" +
                                                    std::to_string(child_.pid()) + "/children");
    return children.empty() ? -1 : static_cast<pid_t>(std::stol(children));
  }
  int stdin_fd() const override { return child_.stdin_fd(); }
  int stdout_fd() const override { return child_.stdout_fd(); }
  int stderr_fd() const override { return child_.stderr_fd(); }
  void close_stdin() override { child_.close_stdin(); }
  oxv::Result<std::optional<oxv::process::ExitStatus>> wait_for(std::chrono::milliseconds timeout) override {
    return child_.wait_for(timeout);
  }
  void kill() override { child_.kill(); }

 private:
  static std::string headless_read_text(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  oxv::process::Child child_;
};

// Started with posix_spawn, as a shell starts a program: the pid is the program's, the leader of its
// own process group. It is reaped only by wait_for, so kill() never reaches a group that reused the number.
class ShellStartedProgram : public HeadlessProgram {
 public:
  // On success the returned object owns the process and this side's three pipe ends; on failure
  // every pipe opened so far is closed again.
  static oxv::Result<std::unique_ptr<HeadlessProgram>> start(const std::vector<std::string>& argv,
                                                             const std::vector<std::string>& environment,
                                                             const std::filesystem::path& working_dir) {
    int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
    auto close_all = [&] {
      for (int* pair : {in, out, err})
        for (int i = 0; i < 2; ++i) headless_close(pair[i]);
    };
    // The chain stops at the first pipe that fails. Later pairs still hold -1, which close_all
    // skips.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
      // The text is taken before close_all, since closing could overwrite errno.
      const std::string why = headless_errno_text();
      close_all();
      return oxv::fail("pipe2 failed: " + why);
    }
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawnattr_init(&attributes);
    // dup2 clears close-on-exec on the copies; everything else of this process stays out of the program.
    ::posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    ::posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    ::posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    ::posix_spawn_file_actions_addchdir_np(&actions, working_dir.c_str());
    ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    // Blocked and ignored signals survive an exec, and this process ignores SIGPIPE. The program
    // therefore starts with an empty mask and all signals at their defaults.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    ::posix_spawnattr_setpgroup(&attributes, 0);
    ::posix_spawnattr_setsigmask(&attributes, &none);
    ::posix_spawnattr_setsigdefault(&attributes, &all);
    ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    // The pointers borrow from argv and environment, which outlive the spawn call. Both arrays
    // must end in a null pointer.
    std::vector<char*> args, env;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : environment) env.push_back(const_cast<char*>(e.c_str()));
    env.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawn does not search PATH, so the first argument has to be a usable path. There must
    // be at least one argument.
    const int spawned = ::posix_spawn(&pid, args[0], &actions, &attributes, args.data(), env.data());
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attributes);
    // The program's ends are closed on this side whether or not the start worked. If the write
    // ends stayed open here, reading the program's output would never reach its end.
    headless_close(in[0]);
    headless_close(out[1]);
    headless_close(err[1]);
    if (spawned != 0) {
      close_all();
      // posix_spawn returns its error number, so the text comes from that value and not from
      // errno.
      return oxv::fail(std::string("posix_spawn failed: ") + std::strerror(spawned));
    }
    // The constructor is private, so make_unique cannot be used.
    std::unique_ptr<ShellStartedProgram> program(new ShellStartedProgram());
    program->pid_ = pid;
    program->stdin_ = in[1];
    program->stdout_ = out[0];
    program->stderr_ = err[0];
    return std::unique_ptr<HeadlessProgram>(std::move(program));
  }
  // A program still running is killed with its group, and the wait then reaps it so that no zombie
  // stays behind.
  ~ShellStartedProgram() override {
    auto status = try_wait();
    if (status && !*status) kill();
    (void)wait();
    headless_close(stdin_);
    headless_close(stdout_);
    headless_close(stderr_);
  }
  pid_t pid() const override { return pid_; }
  pid_t program_pid() const override { return pid_; }
  int stdin_fd() const override { return stdin_; }
  int stdout_fd() const override { return stdout_; }
  int stderr_fd() const override { return stderr_; }
  void close_stdin() override { headless_close(stdin_); }
  // Checks every 10 ms, because waitpid has no time-out. The lock is released during the sleep so
  // that kill can get in between.
  oxv::Result<std::optional<oxv::process::ExitStatus>> wait_for(std::chrono::milliseconds timeout) override {
    const auto deadline = headless_deadline(timeout);
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        // Once reaped, the process can no longer be waited for, so every later call answers from
        // the stored status.
        if (status_) return status_;
        // Seen ended but not reaped yet, the program keeps its pid and group number reserved while what
        // it left in its group goes with it.
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0 && errno != EINTR)
          return oxv::fail("waitid failed: " + headless_errno_text());
        // With WNOHANG, si_pid stays 0 while the program is running, so only an ended program gets
        // past this test.
        if (info.si_pid == pid_) {
          ::killpg(pid_, SIGKILL);
          int raw = 0;
          if (::waitpid(pid_, &raw, 0) != pid_) return oxv::fail("waitpid failed: " + headless_errno_text());
          // One member of the status is set: the exit code after a normal end, or the signal
          // number otherwise.
          status_ = WIFEXITED(raw) ? oxv::process::ExitStatus{WEXITSTATUS(raw), std::nullopt}
                                   : oxv::process::ExitStatus{std::nullopt, WTERMSIG(raw)};
          return status_;
        }
      }
      // The deadline is tested after the state, so a time-out of zero makes one check and does not
      // sleep.
      if (HeadlessClock::now() >= deadline) return std::optional<oxv::process::ExitStatus>();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // Only sends the signal; a later wait_for collects the status. The shared mutex keeps another
  // thread from reaping the program between the check and the signal.
  void kill() override {
    std::lock_guard lock(mutex_);
    if (!status_) ::killpg(pid_, SIGKILL);
  }

 private:
  ShellStartedProgram() = default;
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  int stderr_ = -1;
  std::mutex mutex_;
  std::optional<oxv::process::ExitStatus> status_;
};

}  // namespace

HeadlessApp::HeadlessApp() : HeadlessApp(HeadlessAppOptions{}) {}

// A failed start fails the test but still leaves a usable object: child_ is null, and waits for
// output end at once.
HeadlessApp::HeadlessApp(HeadlessAppOptions options) : HeadlessClient(options.timeout) {
  if (options.home) {
    home_ = options.home;
  } else {
    own_home_ = std::make_unique<TempHome>();
    home_ = own_home_.get();
  }
  program_ = options.program.empty() ? std::string(OXV_BINARY_DIR "/src/oxvantis") : options.program;

  std::vector<std::string> environment = home_->child_environment();
  for (const auto& entry : options.env) {
    const std::string name = entry.substr(0, entry.find('='));
    // An entry from the options replaces the inherited one of the same name. The comparison
    // includes the equals sign, so HOME=/x removes HOME=/root but not HOMEPAGE=y.
    std::erase_if(environment, [&](const std::string& e) { return e.compare(0, name.size() + 1, name + "=") == 0; });
    environment.push_back(entry);
  }

  std::vector<std::string> argv{program_};
  argv.insert(argv.end(), options.args.begin(), options.args.end());
  // Either branch leaves a started program in child_, and from here on the rest of the class does
  // not depend on how it was started.
  if (options.from_shell) {
    auto program = ShellStartedProgram::start(argv, environment, home_->root());
    if (!program) {
      ADD_FAILURE() << "could not start " << program_ << ": " << program.error();
      attach(-1, -1);
      return;
    }
    child_ = std::move(*program);
  } else {
    oxv::process::SpawnOptions spawn_options;
    spawn_options.working_dir = home_->root();
    spawn_options.environment = std::move(environment);
    spawn_options.stdin_mode = oxv::process::Stdio::piped;
    spawn_options.stdout_mode = oxv::process::Stdio::piped;
    spawn_options.stderr_mode = oxv::process::Stdio::piped;
    auto child = oxv::process::spawn(argv, spawn_options);
    if (!child) {
      ADD_FAILURE() << "could not start " << program_ << ": " << child.error();
      attach(-1, -1);
      return;
    }
    child_ = std::make_unique<SpawnedProgram>(std::move(*child));
  }

  // Own copies of the pipe ends, so that closing the input here is the child's end of input.
  int input = ::fcntl(child_->stdin_fd(), F_DUPFD_CLOEXEC, 3);
  child_->close_stdin();
  int output = ::fcntl(child_->stdout_fd(), F_DUPFD_CLOEXEC, 3);
  stderr_fd_ = ::fcntl(child_->stderr_fd(), F_DUPFD_CLOEXEC, 3);
  stderr_stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (input < 0 || output < 0 || stderr_fd_ < 0 || stderr_stop_fd_ < 0)
    ADD_FAILURE() << "could not take over the pipes of " << program_ << ": " << headless_errno_text();
  attach(input, output);
  // The error stream is drained all the time, not only on request, as a program that fills its
  // pipe would block on the next write.
  if (stderr_fd_ >= 0 && stderr_stop_fd_ >= 0) stderr_reader_ = std::thread([this] { read_stderr(); });
}

// The readers keep running until the program has ended. If they stopped earlier, a program writing
// much while it quits could block on a full pipe and lose its chance of an orderly end.
HeadlessApp::~HeadlessApp() {
  if (child_) {
    close_input();
    auto status = child_->wait_for(kHeadlessQuitGrace);
    if (!status || !*status) child_->kill();
  }
  detach();
  headless_signal(stderr_stop_fd_);
  if (stderr_reader_.joinable()) stderr_reader_.join();
  headless_close(stderr_fd_);
  headless_close(stderr_stop_fd_);
}

void HeadlessApp::read_stderr() {
  headless_pump(stderr_fd_, stderr_stop_fd_, [&](std::string_view chunk) {
    {
      // The lock is released before the notification, so a woken waiter does not run straight into
      // it.
      std::lock_guard lock(stderr_mutex_);
      stderr_.append(chunk);
      // A chatty program keeps its latest output.
      if (stderr_.size() > kHeadlessStderrKeep) stderr_.erase(0, stderr_.size() - kHeadlessStderrKeep);
    }
    stderr_changed_.notify_all();
  });
}

// A time-out fails the test, kills the program and still waits for its end, so the status answered
// then is that of the killed program.
oxv::process::ExitStatus HeadlessApp::wait_exit(std::optional<Duration> timeout) {
  if (!child_) {
    ADD_FAILURE() << program_ << " was never started";
    return {};
  }
  // The parameter hides the method of the same name, hence the explicit this.
  const Duration limit = timeout.value_or(this->timeout());
  auto status = child_->wait_for(limit);
  if (status && *status) return **status;
  if (!status)
    ADD_FAILURE() << "waiting for " << program_ << " failed: " << status.error();
  else
    ADD_FAILURE() << program_ << " did not exit within " << limit.count() << " ms; killed" << describe_peer();
  child_->kill();
  auto killed = child_->wait();
  return killed ? *killed : oxv::process::ExitStatus{};
}

// The end of its input is what asks the program to quit; no command is sent.
oxv::process::ExitStatus HeadlessApp::quit(std::optional<Duration> timeout) {
  close_input();
  return wait_exit(timeout);
}

void HeadlessApp::kill() {
  if (child_) child_->kill();
}

pid_t HeadlessApp::pid() const { return child_ ? child_->pid() : -1; }

pid_t HeadlessApp::program_pid() const { return child_ ? child_->program_pid() : -1; }

std::string HeadlessApp::stderr_text() const {
  std::lock_guard lock(stderr_mutex_);
  return stderr_;
}

// Searches all the text kept so far, so text printed before the call counts too, unless newer
// output has pushed it out. A time-out answers false without failing the test.
bool HeadlessApp::wait_stderr(std::string_view text, std::optional<Duration> timeout) {
  std::unique_lock lock(stderr_mutex_);
  return stderr_changed_.wait_for(lock, timeout.value_or(this->timeout()),
                                  [&] { return stderr_.find(text) != std::string::npos; });
}

std::string HeadlessApp::describe_peer() const {
  std::string out = "\nprogram: " + program_;
  if (child_) {
    // try_wait may be the call that first sees the end of the program. A program started as from a
    // shell is reaped by it, and the stored status still serves a later wait_exit.
    auto status = child_->try_wait();
    if (status && *status) {
      const auto& s = **status;
      out +=
          s.code ? "\nexited with code " + std::to_string(*s.code) : "\nended by signal " + std::to_string(*s.signal);
    } else {
      out += "\nstill running";
    }
  }
  std::string err = stderr_text();
  if (err.size() > kHeadlessRecentStderr) err = "..." + err.substr(err.size() - kHeadlessRecentStderr);
  out += "\nstandard error:" + (err.empty() ? std::string(" (empty)") : "\n" + err);
  return out;
}

// Each wait takes the line it returns, so no card is answered twice. Approvals are accepted
// whatever run they name, while the end must name this run. Null is returned when a wait fails.
oxv::Json HeadlessClient::done_approving(const std::string& run_id,
                                         const std::function<void(const oxv::Json&)>& on_checkpoint) {
  for (;;) {
    auto line = wait_line(
        [&](const oxv::Json& l) {
          const std::string name = l.value("event", "");
          return name == "agent://approval" || (on_checkpoint && name == "agent://ppt_checkpoint") ||
                 (name == "agent://done" && l["payload"].value("run_id", "") == run_id);
        },
        "an approval or the end of " + run_id);
    if (!line) return oxv::Json();
    const std::string name = (*line)["event"];
    if (name == "agent://done") return (*line)["payload"];
    if (name == "agent://approval") {
      EXPECT_EQ(ok("agent_approve", {{"requestId", (*line)["payload"]["id"]}, {"decision", "approve"}}), true);
    } else {
      on_checkpoint((*line)["payload"]);
    }
  }
}

// The returned function holds a pointer to this client and must not outlive it; the two ids are
// copied.
std::function<void(const oxv::Json&)> HeadlessClient::continuing_checkpoints(const std::string& run_id,
                                                                             const std::string& session_id) {
  return [this, run_id, session_id](const oxv::Json& payload) {
    ok("agent_ppt_checkpoint_resolve",
       {{"requestId", payload["request_id"]}, {"runId", run_id}, {"sessionId", session_id}, {"decision", "continue"}});
  };
}

// A file that does not exist yet gives an empty list, not a failure.
std::vector<oxv::Json> recorded_requests(const std::filesystem::path& record) {
  std::vector<oxv::Json> requests;
  std::ifstream in(record);
  // A line without its newline is still being written by the gateway: it is not a request yet.
  for (std::string line; std::getline(in, line) && !in.eof();) requests.push_back(oxv::Json::parse(line));
  return requests;
}

// The index counts from 0. When several tool messages share a call id, the last one is kept.
std::map<std::string, std::string> recorded_tool_results(const std::filesystem::path& record, std::size_t index) {
  const auto requests = recorded_requests(record);
  std::map<std::string, std::string> results;
  if (requests.size() <= index) {
    ADD_FAILURE() << "only " << requests.size() << " model requests";
    return results;
  }
  // The request's body is itself JSON text inside the recorded JSON line, so it needs a parse of
  // its own.
  const oxv::Json body = oxv::Json::parse(requests[index]["body"].get<std::string>());
  for (const auto& message : body["messages"])
    if (message.value("role", "") == "tool") results[message.value("tool_call_id", "")] = message.value("content", "");
  return results;
}

oxv::Json latest_recorded_tool_result(const std::filesystem::path& record, const std::string& id) {
  const auto requests = recorded_requests(record);
  // Testing before decrementing suits the unsigned index: three requests are visited as 2, 1, 0,
  // and an empty list not at all. Going backwards makes the newest request that holds the call id
  // decide.
  for (std::size_t i = requests.size(); i-- > 0;) {
    const oxv::Json body = oxv::json::parse(requests[i].value("body", "")).value_or(oxv::Json());
    if (!body.is_object() || !body.contains("messages")) continue;
    for (const auto& message : body["messages"])
      if (message.value("role", "") == "tool" && message.value("tool_call_id", "") == id) {
        const std::string content = message["content"].is_string() ? message["content"].get<std::string>() : "";
        // Content that is not JSON comes back as a plain string, so null at the end of the
        // function can stand for a call id that was not found.
        return oxv::json::parse(content).value_or(oxv::Json(content));
      }
  }
  return nullptr;
}

// Keeps only requests whose body has "messages". Unlike recorded_requests it also looks at a last
// line without a newline; one that is only half written does not parse and is skipped.
std::vector<oxv::Json> recorded_chat_bodies(const std::filesystem::path& record) {
  std::vector<oxv::Json> out;
  std::ifstream in(record);
  for (std::string line; std::getline(in, line);) {
    auto request = oxv::json::parse(line);
    if (!request || !request->contains("body") || !(*request)["body"].is_string()) continue;
    auto body = oxv::json::parse((*request)["body"].get<std::string>());
    if (body && body->is_object() && body->contains("messages")) out.push_back(std::move(*body));
  }
  return out;
}

// Gives one entry for each tool message in the order of the session's messages; content that does
// not parse is kept as a string.
std::vector<oxv::Json> session_tool_results(HeadlessClient& app, const std::string& session_id) {
  std::vector<oxv::Json> out;
  for (const auto& m : app.ok("office_messages", {{"sessionId", session_id}}))
    if (m["msg"].value("role", "") == "tool") {
      auto parsed = oxv::json::parse(m["msg"].value("content", ""));
      out.push_back(parsed ? *parsed : oxv::Json(m["msg"].value("content", "")));
    }
  return out;
}

// The messages are read only after the run has ended, so its results are there by then. The map is
// not cleared: results of earlier runs stay in it unless a call id repeats.
oxv::Json run_collecting_results(HeadlessClient& app, const std::string& session_id, const std::string& prompt,
                                 std::map<std::string, oxv::Json>& results) {
  const std::string run_id = app.ok("agent_run", {{"prompt", prompt}, {"sessionId", session_id}}).value("run_id", "");
  const oxv::Json done = app.done_approving(run_id, app.continuing_checkpoints(run_id, session_id));
  for (const auto& m : app.ok("office_messages", {{"sessionId", session_id}}))
    if (m["msg"].value("role", "") == "tool") {
      const std::string content = m["msg"].value("content", "");
      results[m["msg"].value("tool_call_id", "")] = oxv::json::parse(content).value_or(oxv::Json(content));
    }
  return done;
}

// setpriv changes the user and then executes the program in the same process, so the pid of the
// started process is the program's own. When setpriv is missing, the options are left unchanged.
bool launch_as_nobody(HeadlessAppOptions& options) {
  const auto setpriv = oxv::process::find_in_path("setpriv");
  EXPECT_TRUE(setpriv) << "setpriv is missing: apt-get install util-linux";
  if (!setpriv) return false;
  options.from_shell = true;
  options.program = setpriv->string();
  options.args = {"--reuid=" + std::to_string(kNobody), "--regid=" + std::to_string(kNobody), "--clear-groups", "--",
                  OXV_BINARY_DIR "/src/oxvantis", "--headless"};
  return true;
}

}  // namespace oxv::testing
