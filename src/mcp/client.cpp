/*
 * Runs one MCP server as a child process and exchanges newline-delimited JSON-RPC 2.0 messages
 * with it over its stdin and stdout. spawn starts the child and a reader thread; that thread cuts
 * the output into lines, and handle_line puts each reply into the slot in pending_ that
 * send_request made for it, where await_response, waiting on cv_, picks it up. mutex_ guards those
 * slots, while writers take turns under a mutex of their own, so a blocked write never holds up a
 * waiter. end_service only refuses new requests and fails the unanswered ones; close also shuts
 * stdin and kills the process tree.
 */
#include "mcp/client.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "common/command_scope.h"
#include "common/process.h"
#include "common/runtime.h"

namespace mcp::client {

namespace {

// Bounds each single run of /bin/kill; terminate also measures its whole duration against it, with
// 100 ms on top.
constexpr std::chrono::milliseconds kKillLimit{500};
// How often a writer blocked on a child that does not read looks at its deadline, abandon and close.
constexpr std::chrono::milliseconds kWriteSlice{50};
// A reply to a server's own request is not worth waiting longer for.
constexpr std::chrono::milliseconds kReplyWriteLimit{1000};
// Rounds of the look below a server's group leader for what left its group.
constexpr int kStrayRounds = 20;

std::string os_error(int error) { return fmt::format("{} (os error {})", std::strerror(error), error); }

// Runs /bin/kill with the arguments; the exit status, or the error text when it could not run in time.
std::expected<int, std::string> run_kill(const std::vector<std::string>& args, std::chrono::milliseconds limit) {
  std::vector<std::string> argv{"/bin/kill"};
  argv.insert(argv.end(), args.begin(), args.end());
  oxv::process::RunOptions options;
  options.timeout = limit;
  options.stdout_limit = 0;
  options.stderr_limit = 0;
  auto out = oxv::process::run(argv, options);
  if (!out) return std::unexpected(out.error());
  if (out->timed_out) return std::unexpected(std::string("timed out"));
  // A run that ended without an exit code becomes -1, which callers see as a non-zero status and
  // not as a failure to run.
  return out->status.code.value_or(-1);
}

}  // namespace

// Only the limit and rpc kinds show the message. The transport_closed text leaves it out, so a
// caller that wants the cause, as notify does, must read message itself.
std::string RpcError::text() const {
  switch (kind) {
    case Kind::timeout: return "request timed out";
    case Kind::transport_closed: return "transport closed";
    case Kind::interrupted: return "request interrupted";
    case Kind::limit: return message;
    case Kind::rpc: break;
  }
  return fmt::format("Mcp error: {}: {}", code, message);
}

namespace {

// What a server started may have left its group (setsid(), a daemon's double fork), out of reach of a
// signal to the group. The group's leader is the subreaper of everything below it, so all of that stays
// below it while it lives: the group is stopped first (nothing in it forks any more), then whatever is
// below the leader outside the group is killed, round after round until a look finds nothing (what a
// killed process leaves comes back below the leader), and only then is the group itself killed.
void kill_strays_below(pid_t leader) {
  (void)::kill(-leader, SIGSTOP);
  // The rounds are bounded because a process outside the stopped group can go on forking while it
  // is hunted.
  for (int round = 0; round < kStrayRounds; ++round) {
    auto below = oxv::process::running_descendants(leader);
    // Without a process list the hunt ends early; the caller still kills the group itself.
    if (!below) return;
    bool found = false;
    for (const auto& process : *below) {
      // Members of the group are already stopped and die with the group. The leader in particular
      // must outlive this loop, or orphans would no longer come back below it.
      if (process.group == leader) continue;
      found = true;
      (void)::kill(process.pid, SIGKILL);
    }
    if (!found) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace

// An empty outcome means success, a string is the failure text. The pid must lead its own process
// group, because the negated number addresses a group; spawn checks this before it stores the pid.
ProcessTermination::Outcome kill_process_group(std::optional<pid_t> pid) {
  if (!pid) return std::string("子进程 PID 不可用");
  kill_strays_below(*pid);
  // For pid 4321 the target is "-4321"; the "--" before it keeps kill from reading it as an
  // option.
  const std::string target = "-" + std::to_string(*pid);
  auto killed = run_kill({"-KILL", "--", target}, kKillLimit);
  if (!killed) return fmt::format("kill {} 启动失败：{}", target, killed.error());
  if (*killed == 0) return std::nullopt;
  // A non-zero status may only mean that the group was already gone. Signal 0 delivers nothing and
  // merely tests for existence, so the kill counts as failed only when this probe still finds the
  // group.
  auto probe = run_kill({"-0", "--", target}, kKillLimit);
  if (!probe) return fmt::format("kill -0 {} 启动失败：{}", target, probe.error());
  if (*probe == 0) return fmt::format("kill {} 返回 {}，进程组仍存在", target, *killed);
  return std::nullopt;
}

// The kill runs once per object: the first caller does it, callers arriving meanwhile wait, and
// later ones get the stored outcome, whatever pid they pass. The lock is not held during the kill
// itself.
ProcessTermination::Outcome ProcessTermination::terminate(std::optional<pid_t> pid) {
  {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return state_ != State::running; });
    if (state_ == State::finished) return outcome_;
    state_ = State::running;
  }
  const auto started = std::chrono::steady_clock::now();
  Outcome outcome = kill_process_group(pid);
  // A kill that worked but took more than 600 ms (500 + 100) is still reported as a failure. When
  // the kill itself failed, its own text is kept.
  if (std::chrono::steady_clock::now() - started > kKillLimit + std::chrono::milliseconds(100) && !outcome) {
    outcome = fmt::format("强制终止请求超过 {}ms", kKillLimit.count());
  }
  {
    std::lock_guard lock(mutex_);
    outcome_ = outcome;
    state_ = State::finished;
  }
  changed_.notify_all();
  return outcome;
}

std::string termination_message(const ProcessTermination::Outcome& outcome) {
  if (!outcome) return "；已请求强制终止 MCP 子进程树";
  return "；强制终止 MCP 子进程树失败：" + *outcome;
}

// Until the reader thread starts, the local pointer is the only owner, so an early return after
// the process has started destroys the client, and with it the child handle that ends the process.
oxv::Result<std::shared_ptr<StdioClient>> StdioClient::spawn(const config::McpStdioServerConfig& config,
                                                             const std::vector<std::string>& environment,
                                                             Handlers handlers,
                                                             const std::optional<CheckedCommand>& checked) {
  // A checked command replaces only the program path; the arguments still come from the
  // configuration.
  std::vector<std::string> argv{checked ? checked->path : config.command};
  argv.insert(argv.end(), config.args.begin(), config.args.end());
  oxv::process::SpawnOptions options;
  options.environment = environment;
  options.stdin_mode = oxv::process::Stdio::piped;
  options.stdout_mode = oxv::process::Stdio::piped;
  options.stderr_mode = oxv::process::Stdio::piped;
  if (config.cwd) options.working_dir = *config.cwd;
  // Memory and process-count limits stay unapplied: RLIMIT_AS breaks runtimes that reserve address
  // space, and RLIMIT_NPROC counts every process of the user.
  const config::McpEffectiveLimits limits = config.limits.effective();
  options.cpu_limit_seconds = limits.cpu_seconds;
  options.open_files_limit = limits.max_open_files;
  options.strict_limits = true;
  options.confined = true;
  // An entry that lists the folders its server writes narrows it to those and scratch of its own.
  if (config.limits.writable_dirs) {
    auto scope = oxv::process::own_command_scope(config.id, *config.limits.writable_dirs);
    if (!scope) return oxv::fail(scope.error());
    options.scope = std::move(*scope);
  }
  // Applied last, once argv and options are filled in, so nothing set above can overwrite what it
  // does to them.
  if (checked) checked->start.apply(argv, options);
  auto child = oxv::process::spawn(argv, options);
  if (!child) return oxv::fail(child.error());
  std::shared_ptr<StdioClient> client(new StdioClient());
  client->handlers_ = std::move(handlers);
  client->child_ = std::make_unique<oxv::process::Child>(std::move(*child));
  const pid_t pid = client->child_->pid();
  if (pid <= 0) return oxv::fail("MCP child PID is unavailable");
  // Termination signals the group numbered like the child. If the child were in another group,
  // that signal would miss it, so a mismatch is refused here.
  const pid_t group = ::getpgid(pid);
  if (group < 0) return oxv::fail(os_error(errno));
  if (group != pid) return oxv::fail(fmt::format("MCP child process group {} does not match PID {}", group, pid));
  client->pid_ = pid;
  // The descriptors now belong to the client: stdin is closed by close or the destructor, stdout
  // by the destructor alone, and stderr by the thread that drains it.
  client->stdin_fd_ = client->child_->take_stdin_fd();
  client->stdout_fd_ = client->child_->take_stdout_fd();
  client->stderr_fd_ = client->child_->take_stderr_fd();
  if (client->stdin_fd_ < 0) return oxv::fail("MCP child stdin was not piped");
  // Writes never block: a full pipe is waited on with poll, under a deadline (write_line).
  if (const int flags = ::fcntl(client->stdin_fd_, F_GETFL); flags < 0 ||
      ::fcntl(client->stdin_fd_, F_SETFL, flags | O_NONBLOCK) != 0) {
    return oxv::fail(os_error(errno));
  }
  if (client->stdout_fd_ < 0) return oxv::fail("MCP child stdout was not piped");
  if (client->stderr_fd_ >= 0) {
    // Standard error is drained and dropped, so a chatty child never blocks on a full pipe.
    const int fd = std::exchange(client->stderr_fd_, -1);
    // The thread captures the descriptor and not the client, so it does not keep the client alive.
    // It ends when the last holder of the pipe's write end is gone.
    oxv::runtime::spawn_named("oxvantis-mcp-worker", [fd] {
      char buffer[4096];
      for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof(buffer));
        if (n > 0) continue;
        if (n < 0 && errno == EINTR) continue;
        break;
      }
      ::close(fd);
    });
  }
  // The reader thread holds a reference until read_loop returns. Dropping every outside pointer
  // therefore does not stop the server: that takes close, or the end of the server's output.
  auto self = client;
  auto started = oxv::runtime::try_spawn_named("oxvantis-mcp-worker", [self] { self->read_loop(); });
  if (!started) return oxv::fail(started.error());
  return client;
}

StdioClient::~StdioClient() {
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  // It stays open until here because the reader may be blocked in a read on it; the reader's own
  // reference keeps this destructor from running before the loop is over.
  if (stdout_fd_ >= 0) ::close(stdout_fd_);
  // The child handle's end kills what is left of the group while the leader is still unreaped, then
  // reaps it; the group number is never signalled after that.
}

// Waits for the reader thread to finish, not merely for the service to end; false means the time
// ran out. Called from a handler it could only time out, since handlers run on that very thread.
bool StdioClient::wait_closed(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, timeout, [&] { return reader_done_; });
}

// A read may end in the middle of a line or bring several, so line carries the unfinished part
// over. After the reads `{"a":1}\n{"b"` and `:2}\n`, two lines have been handled. An unterminated
// rest at the end of the output is dropped.
void StdioClient::read_loop() {
  std::string line;
  line.reserve(8192);
  std::vector<char> buffer(65536);
  bool overflow = false;
  for (;;) {
    const ssize_t n = ::read(stdout_fd_, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string_view chunk(buffer.data(), static_cast<std::size_t>(n));
    bool stop = false;
    while (!chunk.empty()) {
      const std::size_t newline = chunk.find('\n');
      const std::string_view piece = chunk.substr(0, newline);
      // Checked before the append, so line never grows beyond the limit. A longer line ends the
      // connection, as there is no way to answer the request it belonged to.
      if (line.size() + piece.size() > kMaxLineBytes) {
        overflow = true;
        stop = true;
        break;
      }
      line.append(piece);
      if (newline == std::string_view::npos) break;
      chunk.remove_prefix(newline + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!line.empty()) {
        handle_line(line);
        // handle_line ends the service on a malformed message; the rest of the chunk is then left
        // unhandled.
        if (closed_.load()) {
          stop = true;
          break;
        }
      }
      line.clear();
    }
    if (stop) break;
  }
  (void)overflow;
  end_service();
  close();
  {
    // Set last, after this thread's call to close, and under the mutex so that a waiter cannot
    // miss the notification between its test and its sleep.
    std::lock_guard lock(mutex_);
    reader_done_ = true;
  }
  cv_.notify_all();
}

// Only the first call does anything. Setting closed_ under mutex_ pairs with the test in
// send_request: a request is either already in pending_ and failed here, or it sees closed_ and is
// refused, so none is left waiting. A reply that has already arrived is kept for its waiter.
void StdioClient::end_service() {
  std::lock_guard lock(mutex_);
  if (closed_.exchange(true)) return;
  for (auto& [id, slot] : pending_) {
    if (!slot.response) slot.response = std::unexpected(RpcError{RpcError::Kind::transport_closed, 0, {}});
  }
  cv_.notify_all();
}

void StdioClient::handle_line(std::string_view text) {
  auto parsed = oxv::json::parse(text);
  if (!parsed || !parsed->is_object() || parsed->value("jsonrpc", "") != "2.0") {
    end_service();
    return;
  }
  const oxv::Json& message = *parsed;
  const bool has_method = message.contains("method") && message["method"].is_string();
  const bool has_id = message.contains("id") && !message["id"].is_null();
  if (has_method && has_id) {
    // A request of the server: nothing is served to servers.
    oxv::Json reply{{"jsonrpc", "2.0"}, {"id", message["id"]},
                    {"error", {{"code", -32601}, {"message", "Method not found"}}}};
    (void)write_line(oxv::json::compact(reply), std::chrono::steady_clock::now() + kReplyWriteLimit);
    return;
  }
  if (has_method) {
    const std::string& method = message["method"].get_ref<const std::string&>();
    const oxv::Json params = message.value("params", oxv::Json::object());
    if (method == "notifications/progress" && params.is_object()) {
      ProgressNote note;
      note.token = params.value("progressToken", oxv::Json());
      const oxv::Json progress = params.value("progress", oxv::Json());
      // A note without a numeric progress value is dropped whole and does not extend the request's
      // deadline.
      if (!progress.is_number()) return;
      note.progress = progress.get<double>();
      if (params.contains("total") && params["total"].is_number()) note.total = params["total"].get<double>();
      if (params.contains("message") && params["message"].is_string()) note.message = params["message"].get<std::string>();
      // send_request uses the request id as its progress token, so the token finds the slot
      // directly: a note with token 7 restarts the timeout of request 7, if its options ask for
      // that. The notification makes the waiter compute its deadline anew.
      if (note.token.is_number_integer()) {
        std::lock_guard lock(mutex_);
        auto it = pending_.find(note.token.get<std::int64_t>());
        if (it != pending_.end() && it->second.options.reset_on_progress) {
          it->second.last_progress = std::chrono::steady_clock::now();
          cv_.notify_all();
        }
      }
      // Called after the lock is released and for any token, including one that matches no pending
      // request.
      if (handlers_.on_progress) handlers_.on_progress(std::move(note));
    } else if (method == "notifications/tools/list_changed") {
      if (handlers_.on_tool_list_changed) handlers_.on_tool_list_changed();
    }
    return;
  }
  // Requests go out with integer ids only, so a reply with any other id cannot belong to one.
  if (!has_id || !message["id"].is_number_integer()) return;
  const std::int64_t id = message["id"].get<std::int64_t>();
  std::lock_guard lock(mutex_);
  auto it = pending_.find(id);
  // A reply that comes after its request timed out or was forgotten finds no slot, and of two
  // replies to one id the first wins.
  if (it == pending_.end() || it->second.response) return;
  if (message.contains("error")) {
    const oxv::Json& error = message["error"];
    RpcError e{RpcError::Kind::rpc, error.value("code", std::int64_t{0}), error.value("message", std::string())};
    it->second.response = std::unexpected(std::move(e));
  } else {
    // A reply with neither error nor result counts as success with an empty object.
    it->second.response = message.value("result", oxv::Json::object());
  }
  cv_.notify_all();
}

// Writers take turns for a whole line, so two messages never mix in the pipe. The line must hold
// no raw newline, which compact JSON satisfies. The deadline and abandon are consulted only when
// the write has to wait: a line the pipe accepts at once goes out even if the deadline has passed.
RpcResult<void> StdioClient::write_line(const std::string& line, std::chrono::steady_clock::time_point deadline,
                                        const std::function<bool()>& abandon) {
  using Clock = std::chrono::steady_clock;
  const auto closed = [](std::string why) { return std::unexpected(RpcError{RpcError::Kind::transport_closed, 0, std::move(why)}); };
  const auto given_up = [&]() -> std::optional<RpcError> {
    if (abandon && abandon()) return RpcError{RpcError::Kind::interrupted, 0, {}};
    if (closing_.load()) return RpcError{RpcError::Kind::transport_closed, 0, "MCP stdin is closed"};
    if (Clock::now() >= deadline) return RpcError{RpcError::Kind::timeout, 0, {}};
    return std::nullopt;
  };
  {
    std::unique_lock turn(write_turn_mutex_);
    while (write_turn_taken_) {
      if (auto stop = given_up()) return std::unexpected(std::move(*stop));
      // Waits in slices because nothing signals this condition when abandon turns true, closing_
      // is set or the deadline passes.
      write_turn_cv_.wait_for(turn, kWriteSlice);
    }
    write_turn_taken_ = true;
  }
  const auto give_turn_back = [this] {
    {
      std::lock_guard turn(write_turn_mutex_);
      write_turn_taken_ = false;
    }
    write_turn_cv_.notify_all();
  };
  // Tested only while holding the turn. close shuts the descriptor only when no turn is taken, so
  // it cannot vanish, or be reused for another file, in the middle of a write.
  if (stdin_fd_ < 0) {
    give_turn_back();
    return closed("MCP stdin is closed");
  }
  std::string bytes = line;
  bytes.push_back('\n');
  std::size_t written = 0;
  std::optional<RpcError> failure;
  while (written < bytes.size()) {
    const ssize_t n = ::write(stdin_fd_, bytes.data() + written, bytes.size() - written);
    if (n > 0) {
      written += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      failure = RpcError{RpcError::Kind::transport_closed, 0, os_error(errno)};
      break;
    }
    if ((failure = given_up())) break;
    // The wait is clamped to 1 to 50 ms: with 200 ms left it polls for 50, and with 0.4 ms left
    // the cast gives 0, which is raised to 1. A negative value, which would make poll wait without
    // end, cannot occur.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd ready{stdin_fd_, POLLOUT, 0};
    (void)::poll(&ready, 1, static_cast<int>(std::clamp(left, std::chrono::milliseconds(1), kWriteSlice).count()));
  }
  give_turn_back();
  if (!failure) return {};
  // Once part of a line is in the pipe, the next message would be glued to it and be unreadable,
  // so the service ends. If nothing was written the stream is intact and later requests may go on.
  if (written > 0) end_service();
  return std::unexpected(std::move(*failure));
}

oxv::Status StdioClient::notify(const std::string& method, oxv::Json params, std::chrono::milliseconds limit) {
  oxv::Json message{{"jsonrpc", "2.0"}, {"method", method}};
  if (!params.is_null()) message["params"] = std::move(params);
  auto written = write_line(oxv::json::compact(message), std::chrono::steady_clock::now() + limit);
  // The message, where there is one, holds the cause that text() leaves out for a closed
  // transport; a timeout has no message and falls back to "request timed out".
  if (!written) return oxv::fail(written.error().message.empty() ? written.error().text() : written.error().message);
  return {};
}

// On success the slot stays in pending_ until await_response takes the reply or times out, or
// forget drops it, so the caller must see to one of these.
RpcResult<StdioClient::Pending> StdioClient::send_request(const std::string& method, oxv::Json params,
                                                          const RequestOptions& options,
                                                          const std::function<bool()>& abandon) {
  std::int64_t id = 0;
  {
    // The slot is entered before the line is written, because the reply can arrive before
    // write_line returns and handle_line drops replies without a slot. The request's clock also
    // starts here, so time spent writing counts against its timeout.
    std::lock_guard lock(mutex_);
    if (closed_.load()) return std::unexpected(RpcError{RpcError::Kind::transport_closed, 0, {}});
    id = ++next_id_;
    Slot slot;
    slot.started = slot.last_progress = std::chrono::steady_clock::now();
    slot.options = options;
    pending_.emplace(id, std::move(slot));
  }
  if (!params.is_object()) params = oxv::Json::object();
  // Replaces any _meta the caller put into params.
  params["_meta"] = {{"progressToken", id}};
  oxv::Json message{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}};
  auto deadline = std::chrono::steady_clock::now() + options.timeout;
  // The shorter bound wins: a timeout of 30 s with a max_total of 10 s gives the write 10 s.
  if (options.max_total) deadline = std::min(deadline, std::chrono::steady_clock::now() + *options.max_total);
  if (auto written = write_line(oxv::json::compact(message), deadline, abandon); !written) {
    std::lock_guard lock(mutex_);
    pending_.erase(id);
    return std::unexpected(written.error());
  }
  return Pending{id};
}

// Each round tests for an interrupt, then a reply, then the deadline, so a reply that is already
// there is returned even when time is up. A reply or timeout removes the slot, and a second wait
// then gets transport_closed; an interrupt leaves it, so the caller can wait again or forget it.
RpcResult<oxv::Json> StdioClient::await_response(const Pending& pending) {
  std::unique_lock lock(mutex_);
  for (;;) {
    auto it = pending_.find(pending.id);
    if (it == pending_.end()) return std::unexpected(RpcError{RpcError::Kind::transport_closed, 0, {}});
    Slot& slot = it->second;
    if (slot.interrupted) {
      slot.interrupted = false;
      return std::unexpected(RpcError{RpcError::Kind::interrupted, 0, {}});
    }
    if (slot.response) {
      RpcResult<oxv::Json> out = std::move(*slot.response);
      pending_.erase(it);
      return out;
    }
    // Computed anew in each round because progress moves it. With a timeout of 30 s, a max_total
    // of 60 s and progress at 50 s, the result would be 80 s and is cut to 60 s after the start.
    auto deadline = (slot.options.reset_on_progress ? slot.last_progress : slot.started) + slot.options.timeout;
    if (slot.options.max_total) deadline = std::min(deadline, slot.started + *slot.options.max_total);
    if (std::chrono::steady_clock::now() >= deadline) {
      pending_.erase(it);
      return std::unexpected(RpcError{RpcError::Kind::timeout, 0, {}});
    }
    cv_.wait_until(lock, deadline);
  }
}

// The flag stays set until a wait consumes it, so an interrupt sent before the wait begins is not
// lost.
void StdioClient::interrupt(const Pending& pending) {
  std::lock_guard lock(mutex_);
  if (auto it = pending_.find(pending.id); it != pending_.end()) it->second.interrupted = true;
  cv_.notify_all();
}

// Gives a pending request, for instance an interrupted one, a fresh wait: the clock starts again,
// progress no longer extends it, the total bound is gone and an unconsumed interrupt is cleared. A
// reply that came in between is returned at once, even with a zero timeout.
RpcResult<oxv::Json> StdioClient::await_response_for(const Pending& pending, std::chrono::milliseconds timeout) {
  {
    std::lock_guard lock(mutex_);
    auto it = pending_.find(pending.id);
    if (it == pending_.end()) return std::unexpected(RpcError{RpcError::Kind::transport_closed, 0, {}});
    it->second.started = it->second.last_progress = std::chrono::steady_clock::now();
    it->second.options = RequestOptions{timeout, false, std::nullopt};
    it->second.interrupted = false;
  }
  return await_response(pending);
}

// Tells the server nothing; a reply that still comes finds no slot and is ignored.
void StdioClient::forget(const Pending& pending) {
  std::lock_guard lock(mutex_);
  pending_.erase(pending.id);
}

RpcResult<oxv::Json> StdioClient::request(const std::string& method, oxv::Json params, const RequestOptions& options) {
  auto pending = send_request(method, std::move(params), options);
  if (!pending) return std::unexpected(pending.error());
  return await_response(*pending);
}

// The steps share one deadline: if discovery uses 3 s of 10 s, 7 s remain for the rest. Only
// "method not found" (-32601) leads to the older handshake; any other error, a timeout included,
// is returned as it is.
RpcResult<PeerInfo> StdioClient::initialize(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const auto left = [&] {
    return std::max(std::chrono::milliseconds(0), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                      deadline - std::chrono::steady_clock::now()));
  };
  const oxv::Json client_info{{"name", "oxvantis-mcp-client"}, {"version", "1.0.0"}};
  auto discovered = request("server/discover",
                            {{"supportedVersions", oxv::Json::array({kDiscoveryProtocolVersion})},
                             {"clientInfo", client_info}},
                            RequestOptions{left(), false, std::nullopt});
  oxv::Json result;
  if (discovered) {
    result = std::move(*discovered);
  } else if (discovered.error().kind == RpcError::Kind::rpc && discovered.error().code == -32601) {
    auto initialized = request("initialize",
                               {{"protocolVersion", kFallbackProtocolVersion},
                                {"capabilities", oxv::Json::object()},
                                {"clientInfo", client_info}},
                               RequestOptions{left(), false, std::nullopt});
    if (!initialized) return std::unexpected(initialized.error());
    result = std::move(*initialized);
    if (auto sent = notify("notifications/initialized", oxv::Json(), left()); !sent) {
      return std::unexpected(RpcError{RpcError::Kind::transport_closed, 0, sent.error()});
    }
  } else {
    return std::unexpected(discovered.error());
  }
  // Missing or wrongly typed fields keep their defaults and do not fail the handshake.
  PeerInfo info;
  if (result.is_object()) {
    if (result.contains("protocolVersion") && result["protocolVersion"].is_string()) {
      info.protocol_version = result["protocolVersion"].get<std::string>();
    }
    if (result.contains("serverInfo") && result["serverInfo"].is_object() && result["serverInfo"].contains("name") &&
        result["serverInfo"]["name"].is_string()) {
      info.server_name = result["serverInfo"]["name"].get<std::string>();
    }
  }
  peer_ = info;
  return info;
}

RpcResult<std::vector<oxv::Json>> StdioClient::list_all_tools(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::vector<oxv::Json> tools;
  std::optional<std::string> cursor;
  std::size_t bytes = 0;
  for (std::size_t pages = 0;; ++pages) {
    // Tested before the request, so a server that keeps handing out cursors is asked at most
    // kMaxToolListPages times.
    if (pages == kMaxToolListPages) {
      return std::unexpected(RpcError{RpcError::Kind::limit, 0, fmt::format("tools/list 超过 {} 页上限", kMaxToolListPages)});
    }
    const auto left = std::max(std::chrono::milliseconds(0), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                                 deadline - std::chrono::steady_clock::now()));
    oxv::Json params = oxv::Json::object();
    if (cursor) params["cursor"] = *cursor;
    auto page = request("tools/list", std::move(params), RequestOptions{left, false, std::nullopt});
    if (!page) return std::unexpected(page.error());
    if (page->contains("tools") && (*page)["tools"].is_array()) {
      for (auto& tool : (*page)["tools"]) {
        if (!tool.is_object() || !tool.contains("name") || !tool["name"].is_string()) continue;
        // Counts the compact size across all pages, before the move empties the entry. Going over
        // the limit fails the whole listing instead of returning a shortened one; entries skipped
        // above are not counted.
        bytes += oxv::json::compact(tool).size();
        if (bytes > kMaxToolListBytes) {
          return std::unexpected(
              RpcError{RpcError::Kind::limit, 0, fmt::format("tools/list 结果超过 {} 字节上限", kMaxToolListBytes)});
        }
        tools.push_back(std::move(tool));
      }
    }
    // Any string counts as a cursor, even an empty one; the list is complete only when the field
    // is absent or not a string.
    if (page->contains("nextCursor") && (*page)["nextCursor"].is_string()) {
      cursor = (*page)["nextCursor"].get<std::string>();
    } else {
      return tools;
    }
  }
}

// Waiters are failed first, so they need not sit through the steps below. Only one caller carries
// those out; another returns at once, perhaps before the process is gone.
void StdioClient::close() {
  end_service();
  {
    std::lock_guard lock(close_mutex_);
    if (close_done_) return;
    close_done_ = true;
  }
  // Must be set before the wait for the turn: a writer stuck on a full pipe sees it within about
  // 50 ms and gives up, where otherwise it would hold the turn until its own deadline.
  closing_.store(true);
  {
    std::unique_lock turn(write_turn_mutex_);
    write_turn_cv_.wait(turn, [this] { return !write_turn_taken_; });
    if (stdin_fd_ >= 0) ::close(std::exchange(stdin_fd_, -1));
  }
  // The leader stays unreaped until the child handle ends, so the group number cannot have been reused.
  (void)termination_->terminate(pid_);
  // Done whatever terminate reported, since its outcome is not looked at here.
  if (child_) {
    child_->kill();
    (void)child_->wait();
  }
}

}  // namespace mcp::client
