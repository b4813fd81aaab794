/*
 * Runs MCP servers as child processes under the control of one command thread. Commands pass
 * through a forwarder into that thread's queue; it alone keeps the table of live connections and
 * active calls, and gives work that may block to worker threads, which report back through the
 * same command channel. Each connect or disconnect moves its server to a new generation, and a
 * late report from an older generation no longer changes that server's status. Statuses, tools and
 * redactors live in the shared ManagerState. Shutdown closes the connections and then signals that
 * the loop has ended.
 */
#include "mcp/runtime.h"

#include <atomic>
#include <condition_variable>
#include <limits>
#include <unordered_map>

#include <fmt/format.h>

#include "common/redaction.h"
#include "common/sealed_program.h"
#include "common/settings.h"
#include "common/text.h"
#include "common/url.h"
#include "mcp/client.h"

namespace mcp::runtime {

using client::ProcessTermination;
using client::RpcError;
using client::StdioClient;
using manager::ManagerState;
using manager::McpServerState;
using manager::McpServerStatus;

namespace {

// How often the command loop looks for servers whose connection has closed, and so about the
// longest it sleeps without a command.
constexpr auto kTick = std::chrono::milliseconds(100);
// The limit for one connection at shutdown. They are closed in turn, so three servers that do not
// react take about 9 seconds.
constexpr auto kShutdownClose = std::chrono::seconds(3);
// The cancellation notice to a server is best effort: a server that does not take it in this long is
// stopped by the steps after it anyway.
constexpr auto kNoticeWriteLimit = std::chrono::milliseconds(500);

void start_worker(std::move_only_function<void()> body) {
  // Dropping the handle lets the work run on unobserved; the runtime's guard keeps a throw contained.
  (void)oxv::runtime::spawn_named("oxvantis-mcp-worker", std::move(body));
}

}  // namespace

// The connection types have namespace scope: the task reports, declared in the header, carry them.

// Brings each progress notification of one connection to the call waiting for its token.
class ProgressRouter {
 public:
  // The token becomes compact JSON so that the number 7 and the string "7" stay different keys. A
  // note for a finished call is dropped, one for a registered call goes to its queue, and one for
  // an unknown token is parked, because a server can report progress before run_call has
  // registered the token.
  void route(const client::ProgressNote& note) {
    const std::string key = oxv::json::compact(note.token);
    ProgressNotification n{note.progress, note.total, note.message};
    std::lock_guard lock(mutex_);
    if (std::find(finished_.begin(), finished_.end(), key) != finished_.end()) return;
    if (auto it = routes_.find(key); it != routes_.end()) {
      it->second->offer(std::move(n));
      return;
    }
    // At 64 parked notes the oldest gives way, so tokens that nobody registers cannot fill the
    // memory.
    if (pending_.size() >= 64) pending_.pop_front();
    pending_.emplace_back(key, std::move(n));
  }
  // Hands over the parked notes in their order of arrival. This happens under the same lock as
  // route, so a newer note cannot overtake them.
  void register_token(const std::string& key, std::shared_ptr<ProgressQueue> queue) {
    std::lock_guard lock(mutex_);
    // A token used again must leave the finished list, or route would drop its notes.
    std::erase(finished_, key);
    routes_[key] = queue;
    std::deque<std::pair<std::string, ProgressNotification>> rest;
    for (auto& [k, n] : pending_) {
      if (k == key) queue->offer(std::move(n));
      else rest.emplace_back(std::move(k), std::move(n));
    }
    pending_ = std::move(rest);
  }
  // Ends the delivery for a token and remembers it, so that a late note is dropped and not parked.
  // Only the last 128 finished tokens are kept.
  void finish(const std::string& key) {
    std::lock_guard lock(mutex_);
    routes_.erase(key);
    std::erase_if(pending_, [&](const auto& p) { return p.first == key; });
    if (std::find(finished_.begin(), finished_.end(), key) == finished_.end()) {
      if (finished_.size() >= 128) finished_.pop_front();
      finished_.push_back(key);
    }
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<ProgressQueue>> routes_;
  std::deque<std::pair<std::string, ProgressNotification>> pending_;
  std::deque<std::string> finished_;
};

// What one connection shares between its handler, its tasks and the command loop.
struct Connection {
  config::McpStdioServerConfig config;
  // The server's generation when this connection was started. State changes made for the
  // connection carry it and have no effect once the server has moved on.
  std::uint64_t generation = 0;
  std::vector<std::string> secrets;
  // Built from the secrets above. Text that comes from the server passes through it before it is
  // put into an error message or a status.
  oxv::redaction::SecretRedactor redactor;
  std::shared_ptr<ManagerState> state;
  std::shared_ptr<StdioClient> client;
  ProgressRouter router;
  // The last number given to a tool listing. A listing that finds a higher number here leaves the
  // installing to the newer one.
  std::atomic<std::uint64_t> list_sequence{0};
  // Held for a whole listing, network wait included, so listings of one connection run one after
  // another.
  std::mutex list_mutex;
  // The newest listing number whose turn has ended (installed, refused or failed), under list_mutex.
  std::uint64_t list_finished = 0;
  // Signalled whenever list_finished may have grown; connect_server waits on it for a refresh that
  // overtook its own listing.
  std::condition_variable list_done;
};

// A single-use flag: true, the requester cancelled; false, the connection is gone.
class CancelSignal {
 public:
  // The first value wins and later calls do nothing. The callback is moved out and run after the
  // lock is released, so it may use this signal itself without a deadlock.
  void fire(bool value) {
    std::function<void()> callback;
    {
      std::lock_guard lock(mutex_);
      if (value_) return;
      value_ = value;
      callback = std::move(on_fire_);
    }
    if (callback) callback();
  }
  // When the signal has already fired the callback runs at once on the caller's thread, so a
  // cancellation that came just before is not lost. There is one slot: a second callback set
  // before the signal fires replaces the first.
  void on_fire(std::function<void()> callback) {
    {
      std::lock_guard lock(mutex_);
      if (!value_) {
        on_fire_ = std::move(callback);
        return;
      }
    }
    callback();
  }
  // Empty until the signal has fired, so callers can tell "not yet" from a closed connection
  // (false).
  std::optional<bool> value() {
    std::lock_guard lock(mutex_);
    return value_;
  }

 private:
  std::mutex mutex_;
  std::optional<bool> value_;
  std::function<void()> on_fire_;
};

// What the loop needs to stop a call. The generation tells calls on an old connection from those
// on its successor.
struct ActiveCall {
  std::shared_ptr<CancelSignal> signal;
  std::string server_id;
  std::uint64_t generation = 0;
};

// A worker's report on a connect; error has a meaning only when connected is null.
struct ConnectFinished {
  config::McpStdioServerConfig config;
  std::shared_ptr<ReplySender<StatusResult>> reply;
  std::uint64_t generation = 0;
  std::shared_ptr<Connection> connected;  // null: failed
  std::uint64_t tool_count = 0;
  McpError error;
};
struct DisconnectFinished {
  std::shared_ptr<ReplySender<StatusResult>> reply;
  std::string server_id;
  std::uint64_t generation = 0;
  // Empty when the server closed in time, and also when there was no connection to close.
  std::optional<McpError> error;
};
struct CallFinished {
  std::shared_ptr<ReplySender<CallResult>> reply;
  std::string call_id;
  std::string server_id;
  CallResult result;
  std::uint64_t generation = 0;
  // Set when the connection can no longer be used; the loop then drops it and ends the other calls
  // on it.
  bool close = false;
};
// Carries a worker's report through the command channel, so that the loop thread applies it in
// turn with the commands.
struct Internal {
  std::variant<ConnectFinished, DisconnectFinished, CallFinished> report;
};

// A full queue drops the new note and keeps the old ones. It never waits for the reader, which
// matters because ProgressRouter calls it with its own lock held.
void ProgressQueue::offer(ProgressNotification note) {
  std::lock_guard lock(mutex_);
  if (items_.size() >= kCapacity) return;
  items_.push_back(std::move(note));
}

// Takes everything queued so far in order and leaves the queue empty; with nothing queued the
// result is empty.
std::vector<ProgressNotification> ProgressQueue::drain() {
  std::lock_guard lock(mutex_);
  std::vector<ProgressNotification> out(std::make_move_iterator(items_.begin()), std::make_move_iterator(items_.end()));
  items_.clear();
  return out;
}

// The upper limit for a call, whatever its progress: four times its time-out, so 60000 ms gives
// 240000 ms. Where four times is not more than the time-out itself, one second is added: 0 gives
// 1000 ms. Both steps stop at the largest value.
std::chrono::milliseconds absolute_call_timeout(std::chrono::milliseconds call_timeout) {
  using ms = std::chrono::milliseconds;
  const auto max = ms::max().count();
  const auto t = call_timeout.count();
  // Compared by division before multiplying, because overflow of a signed number is undefined.
  const auto times_four = t > max / 4 ? max : t * 4;
  if (times_four > t) return ms(times_four);
  return ms(t > max - 1000 ? max : t + 1000);
}

// Judges an argument by its form alone, without knowing any secret. Letter case does not count, so
// "--TOKEN=x" is found as well; other arguments count only when they parse as a URL with
// credentials in it.
bool argument_looks_secret_bearing(std::string_view argument) {
  const std::string lower = oxv::text::ascii_lower(argument);
  for (std::string_view prefix : {"--api-key=", "--api_key=", "--authorization=", "--bearer=", "--password=",
                                  "--secret=", "--token="}) {
    if (lower.starts_with(prefix)) return true;
  }
  if (lower.starts_with("bearer ")) return true;
  auto url = oxv::url::Url::parse(argument);
  return url && url->has_credentials();
}

// Builds the variables and the list of values to redact. Inherited names may be absent and count
// as secret only when the name looks like one; configured variables must exist and always count as
// secret. Configured ones are written second, so they win over an inherited variable of the same
// name.
std::expected<manager::ResolvedEnvironment, McpError> resolve_environment(const config::McpStdioServerConfig& config) {
  manager::ResolvedEnvironment out;
  // Redaction replaces the value wherever it occurs in text. A value that is not UTF-8 would not
  // be found in JSON text, and a very short one would also match ordinary words, so both refuse
  // the start. The minimum is 8 characters, not bytes.
  const auto register_secret = [&](const std::string& name, const std::string& value) -> std::expected<void, McpError> {
    if (!oxv::text::is_valid_utf8(value)) {
      return std::unexpected(McpError("mcp_secret_not_utf8", fmt::format("MCP 环境变量 {} 的凭据不是 UTF-8，无法安全脱敏", name)));
    }
    if (oxv::text::char_count(value) < 8) {
      return std::unexpected(McpError("mcp_secret_too_short", fmt::format("MCP 环境变量 {} 的凭据过短，无法安全脱敏", name)));
    }
    out.secrets.push_back(value);
    return {};
  };
  for (const auto& name : config.environment.inherit) {
    auto value = oxv::settings::get(name);
    // An inherited variable that is not set is left out, without an error.
    if (!value) continue;
    if (oxv::redaction::name_looks_secret(name)) {
      if (auto ok = register_secret(name, *value); !ok) return std::unexpected(ok.error());
    }
    out.variables[name] = *value;
  }
  for (const auto& variable : config.environment.variables) {
    if (variable.value.source == config::SecretRef::Source::credential_store) {
      return std::unexpected(McpError(
          "mcp_credential_store_unavailable",
          fmt::format("系统凭据存储引用 {} 不受支持（配置校验应已拒绝），请改用 environment 来源", variable.value.key)));
    }
    auto value = oxv::settings::get(variable.value.key);
    if (!value) {
      return std::unexpected(McpError("mcp_environment_missing", fmt::format("MCP 环境变量来源 {} 不存在", variable.value.key)));
    }
    if (auto ok = register_secret(variable.name, *value); !ok) return std::unexpected(ok.error());
    out.variables[variable.name] = *value;
  }
  // A user's server gets its command's folder first on PATH, so programs installed beside it are
  // found: a command in /opt/tool/bin with PATH=/usr/bin gets /opt/tool/bin:/usr/bin.
  if (config.id.starts_with("user.")) {
    std::string folder = std::filesystem::path(config.command).parent_path().string();
    if (folder.empty()) folder = "/";
    // PATH has no way to escape a colon. A folder with one in its name would be read as two
    // entries, so PATH then stays as it was.
    if (folder.find(':') == std::string::npos) {
      std::string path = folder;
      if (auto it = out.variables.find("PATH"); it != out.variables.end()) path += ":" + it->second;
      out.variables["PATH"] = path;
    }
    // Filled in only where the configuration has not already set them, and skipped when this
    // process has no value either.
    for (const char* name : {"HOME", "USERPROFILE"}) {
      if (out.variables.contains(name)) continue;
      if (auto value = oxv::settings::get(name)) out.variables[name] = *value;
    }
  }
  return out;
}

// Looks at the path itself without following it. A missing file passes here, since it is not a
// link; callers that need the file to exist check that themselves.
std::expected<void, McpError> refuse_linked_command(const std::string& command) {
  std::error_code ec;
  if (!std::filesystem::is_symlink(std::filesystem::symlink_status(command, ec))) return {};
  std::string text = fmt::format("MCP 命令必须是非符号链接普通文件：{}", command);
  // The message names the target only when the link leads to a regular file; a broken link or one
  // to a folder gets the plain refusal.
  const auto target = std::filesystem::canonical(command, ec);
  if (!ec && std::filesystem::is_regular_file(target, ec)) text += fmt::format("；请改用它指向的文件 {}", target.string());
  return std::unexpected(McpError("mcp_command_not_regular_file", std::move(text)));
}

namespace {

// The order decides the message: a missing file first, then a link with its hint, then folders,
// devices and the like. The status is read without following links, since otherwise a link would
// look like its target.
std::expected<void, McpError> validate_command(const std::string& command) {
  std::error_code ec;
  const auto status = std::filesystem::symlink_status(command, ec);
  if (ec || status.type() == std::filesystem::file_type::not_found) {
    // The error code can be empty for a file that does not exist, hence the fixed text.
    return std::unexpected(McpError("mcp_command_unavailable",
                                    fmt::format("MCP 命令 {} 不可访问：{}", command, ec ? ec.message() : "No such file or directory")));
  }
  OXV_TRY_VOID(refuse_linked_command(command));
  if (status.type() != std::filesystem::file_type::regular) {
    return std::unexpected(McpError("mcp_command_not_regular_file", fmt::format("MCP 命令必须是非符号链接普通文件：{}", command)));
  }
  return {};
}

// Closes a connected client within the close time-out, then confirms its process group is gone.
std::expected<void, McpError> disconnect_client(const std::shared_ptr<Connection>& connection,
                                                std::chrono::milliseconds close_timeout) {
  const auto& id = connection->config.id;
  auto client = connection->client;
  // The close may block, so it runs on a worker while this thread waits with a limit. The worker
  // holds its own reference, which keeps the client alive if the wait gives up first.
  start_worker([client] { client->close(); });
  if (!client->wait_closed(close_timeout)) {
    // Past the limit the process is stopped by force. The call still reports a failure, with the
    // outcome of the stop added to the text.
    const auto outcome = client->termination()->terminate(client->pid());
    return std::unexpected(retryable_error(
        "mcp_disconnect_timeout",
        fmt::format("断开 MCP 服务 {} 超过 {}ms{}", id, close_timeout.count(), client::termination_message(outcome))));
  }
  // Done after an orderly close as well, because children the server started can outlive it. A
  // value here is the text of a failure; empty means success.
  const auto outcome = client->termination()->terminate(client->pid());
  if (outcome) {
    return std::unexpected(McpError("mcp_process_tree_cleanup_failed",
                                    fmt::format("MCP 服务 {} 已断开，但进程树回收失败：{}", id, *outcome)));
  }
  return {};
}

// The connection fails for `reason` before its server is stopped: the stop closes the server's pipes,
// and the reaper that notices must not put "process exited" in the reason's place. The stop's outcome is
// added to the reason once known, unless the server has moved on meanwhile.
void fail_after_termination(const std::shared_ptr<Connection>& connection, const std::string& reason) {
  const auto& id = connection->config.id;
  const bool failed = manager::fail_connection_if_current(*connection->state, id, connection->generation, reason);
  const auto outcome = connection->client->termination()->terminate(connection->client->pid());
  if (!failed) return;
  // The failure moved the connection to the next generation; a reconnect since would have moved it on.
  manager::set_status_if_current(*connection->state, id, connection->generation + 1, [&](McpServerStatus& s) {
    // The text is compared too, so that a different error written in the meantime is kept.
    if (s.state == McpServerState::failed && s.error == reason) s.error = reason + client::termination_message(outcome);
  });
}

void refresh_tools_locked(const std::shared_ptr<Connection>& connection, std::uint64_t number);

// Marks the turn as ended on every way out of refresh_tools_locked, early returns included,
// because connect_server waits for that. The maximum is kept since workers can get the lock out of
// order: if 3 ends before 2, the value stays 3.
void refresh_tools(const std::shared_ptr<Connection>& connection, std::uint64_t number) {
  std::lock_guard lock(connection->list_mutex);
  refresh_tools_locked(connection, number);
  connection->list_finished = std::max(connection->list_finished, number);
  connection->list_done.notify_all();
}

// Expects list_mutex to be held. Fetches the catalog and installs it, unless the connection or
// this listing is out of date.
void refresh_tools_locked(const std::shared_ptr<Connection>& connection, std::uint64_t number) {
  auto& state = *connection->state;
  const auto& id = connection->config.id;
  if (!manager::is_connection_generation_current(state, id, connection->generation)) return;
  // A burst of change notices costs few listings: with 2, 3 and 4 waiting for the lock, 2 and 3
  // return here and only 4 asks the server.
  if (connection->list_sequence.load() != number) return;
  if (!state.configurations.read_ignoring_poison()->contains(id)) return;
  const auto timeout = std::chrono::milliseconds(connection->config.timeouts.startup_ms);
  auto tools = connection->client->list_all_tools(timeout);
  if (tools) {
    // Checked again because a new notice can arrive during the listing. Its own worker is then
    // waiting for the lock and will install the later catalog.
    if (connection->list_sequence.load() == number) {
      manager::replace_server_tools_if_current(state, connection->config, connection->generation, *tools,
                                               connection->redactor);
    }
    return;
  }
  const std::string error = tools.error().kind == RpcError::Kind::timeout
                                ? fmt::format("刷新 MCP 工具列表超过 {}ms", timeout.count())
                                : "刷新 MCP 工具列表失败：" + connection->redactor.redact_text(tools.error().text());
  // A failed refresh changes only the error text; the server stays connected and keeps the tools
  // it had.
  manager::set_status_if_current(state, id, connection->generation, [&](McpServerStatus& s) { s.error = error; });
}

using Outcome = std::expected<std::pair<std::shared_ptr<Connection>, std::uint64_t>, McpError>;

// One error for each kind of mismatch with what was approved, so callers can recognise it by a
// single code.
McpError command_changed(const std::string& id) {
  return McpError("mcp_connect_command_changed", fmt::format("MCP 服务 {} 的命令文件在授权后发生变化，已拒绝启动", id));
}

// The approved command opened once and hashed from that descriptor, just before the start: what runs
// is the bytes that were compared, so a file renamed over the path or rewritten in place after the
// card never starts. A script is compared the same way and served to its interpreter, which runs
// from the bytes it was checked on (process/launch.h) and must be the one on the card.
std::expected<client::CheckedCommand, McpError> check_approved_command(const std::string& id,
                                                                        const ApprovedCommand& approved,
                                                                        const config::McpStdioServerConfig& config,
                                                                        std::string_view search_path) {
  using oxv::sealed_program::CheckFailure;
  auto checked = oxv::sealed_program::check_served_program(approved.path, approved.sha256);
  if (!checked) {
    const auto& error = checked.error();
    // Each kind of failure gets the code that fits what the user can do about it; a failed copy
    // falls through to the general start error below.
    switch (error.failure) {
      case CheckFailure::changed: return std::unexpected(command_changed(id));
      case CheckFailure::folder:
      case CheckFailure::not_regular:
        return std::unexpected(McpError("mcp_command_not_file", fmt::format("MCP 命令路径不是文件：{}", approved.path)));
      case CheckFailure::open:
      case CheckFailure::inspect:
        return std::unexpected(McpError("mcp_command_unavailable",
                                        fmt::format("无法读取 MCP 命令文件 {}：{}", approved.path, error.cause())));
      case CheckFailure::read:
        return std::unexpected(McpError("mcp_command_unavailable",
                                        fmt::format("无法校验 MCP 命令文件 {}：{}", approved.path, error.cause())));
      case CheckFailure::copy: break;
    }
    return std::unexpected(McpError("mcp_process_spawn_failed", fmt::format("启动 MCP 服务 {} 失败：{}", id, error.cause())));
  }
  // A check that succeeded is not taken for a match; the digest is compared here as well.
  if (checked->sha256 != approved.sha256) return std::unexpected(command_changed(id));
  std::error_code ec;
  // Without a configured folder the server starts in this process's current one.
  const std::filesystem::path workdir = config.cwd ? std::filesystem::path(*config.cwd) : std::filesystem::current_path(ec);
  // The later interpreters are passed only together with a first one, and libraries only when the
  // approval has a list of them; a null pointer means there is nothing to compare.
  auto start = process_task::checked_start(approved.path, *checked, workdir, search_path, approved.interpreter,
                                           approved.interpreter ? &approved.later_interpreters : nullptr,
                                           approved.libraries ? &*approved.libraries : nullptr);
  if (!start && start.error().changed) return std::unexpected(command_changed(id));
  if (!start) {
    return std::unexpected(McpError("mcp_process_spawn_failed", fmt::format("启动 MCP 服务 {} 失败：{}", id, start.error().reason())));
  }
  // Files the command reads by name are held to their approved digests as well. A file that is
  // missing or unreadable counts as changed, so the start is refused.
  for (const auto& pinned : approved.read_by_name) {
    auto file = oxv::sealed_program::check_served_program(pinned.path, pinned.sha256);
    if (!file || file->sha256 != pinned.sha256) return std::unexpected(command_changed(id));
    // One only root can change is read from its path.
    if (file->sealed) start->served.emplace_back(pinned.path, std::move(file->program));
  }
  return client::CheckedCommand{approved.path, std::move(*start)};
}

// Runs on a worker and takes a server from the closed old connection to a listed tool catalog. It
// does not touch the loop's tables: the connection it returns becomes usable for calls only when
// finished(ConnectFinished) accepts it.
Outcome connect_server(const std::shared_ptr<ManagerState>& state, const config::McpStdioServerConfig& config,
                       std::uint64_t generation, const std::shared_ptr<Connection>& previous,
                       const std::optional<manager::ResolvedEnvironment>& prepared,
                       const std::optional<ApprovedCommand>& approved) {
  const std::string& id = config.id;
  const auto startup = std::chrono::milliseconds(config.timeouts.startup_ms);
  // The old process goes first, so that two copies of one server do not run side by side. If it
  // cannot be closed in order, the new one is not started.
  if (previous) {
    if (auto closed = disconnect_client(previous, std::chrono::milliseconds(config.timeouts.shutdown_ms)); !closed) {
      return std::unexpected(closed.error());
    }
  }
  // Closing can take as long as the shutdown limit. A newer connect or disconnect in that time
  // makes this one pointless, so it stops before a process is started.
  if (!manager::is_connection_generation_current(*state, id, generation)) {
    return std::unexpected(McpError("mcp_connection_superseded", fmt::format("MCP 服务 {} 连接已被更新操作替代", id)));
  }
  if (auto valid = validate_command(config.command); !valid) return std::unexpected(valid.error());
  manager::ResolvedEnvironment environment;
  // A prepared environment is used as it is; otherwise it is resolved now, from the current
  // settings.
  if (prepared) {
    environment = *prepared;
  } else {
    auto resolved = resolve_environment(config);
    if (!resolved) return std::unexpected(resolved.error());
    environment = std::move(*resolved);
  }
  // Built before the start, so the server's very first message can already be redacted.
  auto redactor = oxv::redaction::SecretRedactor::try_new(environment.secrets);
  if (!redactor) {
    return std::unexpected(McpError("mcp_secret_redaction_capacity",
                                    fmt::format("MCP 服务 {} 的凭据无法安全脱敏：{}", id, redactor.error().to_string())));
  }
  // Other processes on the machine can often read a command line. Arguments are therefore checked
  // against the actual secret values and also by their form.
  for (const auto& arg : config.args) {
    if (redactor->contains_secret(arg) || argument_looks_secret_bearing(arg)) {
      return std::unexpected(McpError("mcp_secret_in_argv", fmt::format("MCP 服务 {} 的启动参数不得包含凭据", id)));
    }
  }
  auto connection = std::make_shared<Connection>();
  connection->config = config;
  connection->generation = generation;
  connection->secrets = environment.secrets;
  connection->redactor = *redactor;
  connection->state = state;
  // The connection owns the client and the client holds these handlers. A shared pointer in them
  // would close a circle, and neither would ever be freed.
  std::weak_ptr<Connection> weak = connection;
  client::Handlers handlers;
  handlers.on_progress = [weak](client::ProgressNote note) {
    auto c = weak.lock();
    if (!c) return;
    // Redacted before routing, so neither a parked nor a queued note holds a secret.
    if (note.message) note.message = c->redactor.redact_text(*note.message);
    c->router.route(note);
  };
  handlers.on_tool_list_changed = [weak] {
    auto c = weak.lock();
    if (!c) return;
    // The number is taken in the handler, so numbers follow the order of the notices. The listing
    // waits for replies from the server and therefore runs on a worker.
    const std::uint64_t number = ++c->list_sequence;
    start_worker([c, number] { refresh_tools(c, number); });
  };
  std::vector<std::string> env;
  for (const auto& [name, value] : environment.variables) env.push_back(name + "=" + value);
  std::optional<client::CheckedCommand> checked;
  if (approved) {
    // Points into environment.variables, which outlives the check. It stays empty when the server
    // gets no PATH.
    std::string_view search_path;
    for (const auto& [name, value] : environment.variables)
      if (name == "PATH") search_path = value;
    auto held = check_approved_command(id, *approved, config, search_path);
    if (!held) return std::unexpected(held.error());
    checked = std::move(*held);
  }
  auto spawned = StdioClient::spawn(config, env, std::move(handlers), checked);
  if (!spawned) {
    return std::unexpected(McpError("mcp_process_spawn_failed", fmt::format("启动 MCP 服务 {} 失败：{}", id, spawned.error())));
  }
  connection->client = *spawned;
  // Tracked right after the start, long before the loop's table knows it, so that the shared state
  // also knows a process that is still negotiating.
  state->track(connection->client);
  // On every failure below the client goes with the connection; closing it ends its process group.
  struct CloseOnFailure {
    std::shared_ptr<StdioClient> client;
    bool armed = true;
    ~CloseOnFailure() {
      if (armed) client->close();
    }
  } guard{connection->client};
  const auto& redact = connection->redactor;
  auto peer = connection->client->initialize(startup);
  if (!peer) {
    if (peer.error().kind == RpcError::Kind::timeout) {
      return std::unexpected(retryable_error("mcp_initialize_timeout", fmt::format("MCP 服务 {} 生命周期协商超时", id)));
    }
    return std::unexpected(McpError("mcp_initialize_failed",
                                    fmt::format("MCP 服务 {} 生命周期协商失败：{}", id, redact.redact_text(peer.error().text()))));
  }
  auto ping = connection->client->request("ping", oxv::Json::object(), client::RequestOptions{startup, false, std::nullopt});
  if (!ping) {
    const auto& e = ping.error();
    if (e.kind == RpcError::Kind::timeout) {
      return std::unexpected(retryable_error("mcp_ping_timeout", fmt::format("MCP 服务 {} ping 超时", id)));
    }
    // -32601 is JSON-RPC's "method not found". A server that answers so has no ping but is alive,
    // which is all this step asks.
    if (!(e.kind == RpcError::Kind::rpc && e.code == -32601)) {
      return std::unexpected(McpError("mcp_ping_failed", fmt::format("MCP 服务 {} ping 失败：{}", id, redact.redact_text(e.text()))));
    }
  }
  // Taken before the lock: a change notice from here on gets a higher number, and its refresh
  // waits until this listing is over.
  const std::uint64_t number = ++connection->list_sequence;
  // Kept until the function returns. The wait further down releases it for its duration, which is
  // what lets the newer refresh run.
  std::unique_lock lock(connection->list_mutex);
  auto tools = connection->client->list_all_tools(startup);
  if (!tools) {
    if (tools.error().kind == RpcError::Kind::timeout) {
      return std::unexpected(retryable_error("mcp_tools_list_timeout", fmt::format("MCP 服务 {} tools/list 超时", id)));
    }
    return std::unexpected(McpError("mcp_tools_list_failed",
                                    fmt::format("MCP 服务 {} tools/list 失败：{}", id, redact.redact_text(tools.error().text()))));
  }
  std::uint64_t count = 0;
  if (connection->list_sequence.load() == number) {
    auto installed = manager::replace_server_tools_if_current(*state, config, generation, *tools, redact);
    // The generation moved on during the listing and nothing was installed, so the new process
    // must not be kept.
    if (!installed.applied) {
      return std::unexpected(McpError("mcp_connection_superseded", fmt::format("MCP 服务 {} 连接已被更新连接替代", id)));
    }
    count = installed.count;
  } else {
    // A refresh started meanwhile installs a newer catalog: let it finish, then take its count.
    connection->list_done.wait_for(lock, startup, [&] { return connection->list_finished >= connection->list_sequence.load(); });
    auto statuses = state->statuses.read_ignoring_poison();
    auto it = statuses->find(id);
    if (it == statuses->end()) {
      return std::unexpected(McpError("mcp_tools_list_superseded", fmt::format("MCP 服务 {} 最新工具目录不可用", id)));
    }
    count = it->second.tool_count;
  }
  // From here the caller owns the running server; each earlier return has closed it.
  guard.armed = false;
  return std::make_pair(connection, count);
}

// Sends one tools/call on a worker thread and waits for its end. It fills in the report but sends
// no reply, as the loop has to update its tables first. The signal ends the wait early: true for a
// cancelled call, false for a closed connection.
CallFinished run_call(const std::shared_ptr<Connection>& connection, const CallTool& call,
                      const std::shared_ptr<CancelSignal>& signal) {
  CallFinished out;
  out.call_id = call.call_id;
  out.server_id = call.server_id;
  out.generation = connection->generation;
  const auto& id = call.server_id;
  auto& client = connection->client;
  const auto& redact = connection->redactor;
  client::RequestOptions options{call.timeout, true, absolute_call_timeout(call.timeout)};
  const auto timed_out = [&] {
    fail_after_termination(connection, "MCP 工具调用超时，完成状态未知");
    // Not marked as retryable: the server may have done the work before it was stopped, and a
    // second call could do it twice.
    out.result = std::unexpected(
        McpError("mcp_call_timeout_unknown", "MCP 工具调用超时，服务进程已终止；远端副作用是否完成未知，不应自动重试"));
    out.close = true;
  };
  // Stops the server as a time-out does, but reports a cancellation, since that is what the caller
  // asked for.
  const auto cancel_unanswered = [&] {
    fail_after_termination(connection, "MCP 工具调用取消超时");
    out.result = std::unexpected(McpError("mcp_call_cancelled", "MCP 工具调用取消后未及时结束，服务进程已终止"));
    out.close = true;
  };
  // A request too large for a server that has stopped reading its input is given up like an
  // unanswered one: at the call's time limit, or at once on a cancellation or the connection's end.
  auto sent = client->send_request("tools/call", {{"name", call.tool}, {"arguments", call.arguments}}, options,
                                   [&signal] { return signal->value().has_value(); });
  if (!sent && sent.error().kind == RpcError::Kind::timeout) {
    timed_out();
    return out;
  }
  // A cancellation or the connection's end decides the outcome, even where the close it caused was
  // what stopped the write.
  if (!sent && (sent.error().kind == RpcError::Kind::interrupted || signal->value().has_value())) {
    if (signal->value() == true) cancel_unanswered();
    else out.result = std::unexpected(McpError("mcp_server_closed", "MCP 服务已关闭"));
    return out;
  }
  if (!sent) {
    // Only a closed transport condemns the connection. After another send error the server stays
    // connected and can take further calls.
    const bool closed = sent.error().kind == RpcError::Kind::transport_closed;
    if (closed) {
      manager::fail_connection_if_current(*connection->state, id, connection->generation,
                                          fmt::format("MCP 服务 {} 连接已关闭", id));
    }
    out.result = std::unexpected(McpError("mcp_call_failed", "发送 MCP 工具调用失败：" + redact.redact_text(sent.error().text())));
    out.close = closed;
    return out;
  }
  // The request id in compact JSON is the same key that route builds from a note's token. The id
  // exists only after sending, so notes that were faster are waiting among the parked ones.
  const std::string token = oxv::json::compact(oxv::Json(sent->id));
  connection->router.register_token(token, call.progress);
  const client::StdioClient::Pending pending = *sent;
  // Set only now because the interrupt needs the pending request. If the signal fired since the
  // send, the callback runs at once and the wait below ends immediately.
  signal->on_fire([client, pending] { client->interrupt(pending); });
  auto response = client->await_response(pending);
  if (!response && response.error().kind == RpcError::Kind::interrupted) {
    if (signal->value() == true) {
      oxv::Json note{{"jsonrpc", "2.0"},
                     {"method", "notifications/cancelled"},
                     {"params", {{"requestId", pending.id}, {"reason", "user cancelled"}}}};
      (void)client->write_line(oxv::json::compact(note), std::chrono::steady_clock::now() + kNoticeWriteLimit);
      // The server has half a second to end the call. An answer in that time is thrown away and
      // the call still counts as cancelled, but the server is kept; silence gets it stopped.
      auto late = client->await_response_for(pending, std::chrono::milliseconds(500));
      if (!late && late.error().kind == RpcError::Kind::timeout) {
        cancel_unanswered();
      } else {
        out.result = std::unexpected(McpError("mcp_call_cancelled", "MCP 工具调用已取消"));
      }
    } else {
      // Nobody will wait for this answer any more, so the client need not keep the request.
      client->forget(pending);
      out.result = std::unexpected(McpError("mcp_server_closed", "MCP 服务已关闭"));
    }
  } else if (!response && response.error().kind == RpcError::Kind::timeout) {
    oxv::Json note{{"jsonrpc", "2.0"},
                   {"method", "notifications/cancelled"},
                   {"params", {{"requestId", pending.id}, {"reason", "request timeout"}}}};
    (void)client->write_line(oxv::json::compact(note), std::chrono::steady_clock::now() + kNoticeWriteLimit);
    // Leaves the server a moment to act on the notice before it is stopped. An answer that arrives
    // now is not used.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    timed_out();
  } else if (!response) {
    const bool closed = response.error().kind == RpcError::Kind::transport_closed;
    if (closed) {
      manager::fail_connection_if_current(*connection->state, id, connection->generation,
                                          fmt::format("MCP 服务 {} 连接已关闭", id));
    }
    out.result = std::unexpected(McpError("mcp_call_failed", "MCP 工具调用失败：" + redact.redact_text(response.error().text())));
    out.close = closed;
  } else if (response->is_object() && response->contains("task")) {
    out.result = std::unexpected(McpError("mcp_tasks_unsupported", "当前版本尚未启用 MCP Tasks"));
  } else if (response->is_object() && (response->contains("content") || response->contains("structuredContent"))) {
    out.result = std::move(*response);
  } else if (response->is_object() && (response->contains("inputRequests") || response->contains("elicitation"))) {
    out.result = std::unexpected(McpError("mcp_input_required_unsupported", "当前版本尚未启用 MCP Elicitation/Input Required"));
  } else {
    out.result = std::unexpected(McpError("mcp_unexpected_response", "MCP 服务返回了非 tools/call 结果"));
  }
  // Progress notes sent just before the answer may still be on their way; after finish they would
  // be dropped.
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  connection->router.finish(token);
  return out;
}

// The tables clients_ and calls_ have no lock because only the loop thread touches them. Workers
// get copies of what they need and answer through commands_.
class CommandLoop {
 public:
  CommandLoop(std::shared_ptr<ManagerState> state, oxv::runtime::Channel<RuntimeCommand> commands,
              std::shared_ptr<oxv::runtime::Channel<bool>> ended)
      : state_(std::move(state)), commands_(std::move(commands)), ended_(std::move(ended)) {}

  // Alternates between commands and the regular look for closed servers until Shutdown arrives or
  // the queue closes.
  void run() {
    oxv::runtime::Channel<RuntimeCommand> queue;
    queue_ = queue;
    auto inbound = commands_;
    // The forwarder stops after passing on a Shutdown, so a command sent later does not reach the
    // loop's queue.
    auto relay = oxv::runtime::try_spawn_named("oxvantis-mcp-command-forwarder", [inbound, queue]() mutable {
      for (;;) {
        auto command = inbound.recv();
        if (!command) return;
        const bool shutdown = std::holds_alternative<Shutdown>(*command);
        if (!queue.send(std::move(*command))) return;
        if (shutdown) return;
      }
    });
    // Without the forwarder no command would arrive. The channel is closed so that senders fail
    // and do not wait, and the reason is put under a status id of its own.
    if (!relay) {
      manager::set_status(*state_, "__runtime__", [&](McpServerStatus& s) {
        s.state = McpServerState::failed;
        s.error = "创建 MCP 异步运行时失败：" + relay.error();
      });
      commands_.close();
      return;
    }
    auto next_tick = std::chrono::steady_clock::now() + kTick;
    for (;;) {
      const auto now = std::chrono::steady_clock::now();
      // Tested before each receive, so a steady stream of commands cannot put off the look for
      // closed servers.
      if (now >= next_tick) {
        reap_closed_clients();
        next_tick = std::chrono::steady_clock::now() + kTick;
        continue;
      }
      // The cast cuts off fractions: with 0.4 ms left it gives 0, and the loop would spin until
      // the tick. The extra millisecond makes it wait just past the tick.
      auto command = queue.recv_for(std::chrono::duration_cast<std::chrono::milliseconds>(next_tick - now) +
                                    std::chrono::milliseconds(1));
      if (!command) {
        // A closed queue ends the loop; a time-out only means that the tick is due.
        if (command.error() == oxv::runtime::RecvError::closed) break;
        continue;
      }
      if (std::holds_alternative<Shutdown>(*command)) {
        shutdown();
        break;
      }
      handle(std::move(*command));
    }
    queue.close();
    // Later requests fail at once; whatever waits behind Shutdown is dropped unanswered, which closes
    // its reply channels.
    commands_.close();
    while (queue.try_recv()) {
    }
    while (commands_.try_recv()) {
    }
    // Sent after the connections are closed and the queues emptied, so whoever waits for it knows
    // that the loop handles nothing more.
    ended_->send(true);
    ended_->close();
  }

 private:
  // The type of the command selects the overload of on. The command is passed as an lvalue, so a
  // handler may move parts out of it.
  void handle(RuntimeCommand command) {
    std::visit([this](auto& c) { this->on(c); }, command);
  }

  // Without a generation it ends every call on the server, with one only the calls on that
  // connection. The callers are still answered: each worker wakes, reports mcp_server_closed and
  // the reply goes out when that report is handled.
  void cancel_server_calls(const std::string& server_id, std::optional<std::uint64_t> generation) {
    // Collected first, because erasing while walking the map would invalidate the iterator.
    std::vector<std::string> ids;
    for (const auto& [id, call] : calls_) {
      if (call.server_id == server_id && (!generation || call.generation == *generation)) ids.push_back(id);
    }
    for (const auto& id : ids) {
      auto it = calls_.find(id);
      it->second.signal->fire(false);
      calls_.erase(it);
    }
  }

  // Closing and stopping can block, so a worker does both while the loop goes on.
  void terminate_in_background(std::shared_ptr<Connection> connection) {
    start_worker([connection] {
      connection->client->close();
      (void)connection->client->termination()->terminate(connection->client->pid());
    });
  }

  void reap_closed_clients() {
    std::vector<std::pair<std::string, std::uint64_t>> closed;
    for (const auto& [id, connection] : clients_) {
      if (connection->client->closed()) closed.emplace_back(id, connection->generation);
    }
    // A second pass, since entries are erased here. The generation found in the first pass goes
    // along, so only calls on the closed connection end.
    for (const auto& [id, generation] : closed) {
      if (auto it = clients_.find(id); it != clients_.end()) {
        terminate_in_background(it->second);
        clients_.erase(it);
      }
      cancel_server_calls(id, generation);
      // Has no effect when a failed call has already recorded its reason: that moved the server to
      // the next generation, so the more exact text stays.
      manager::fail_connection_if_current(*state_, id, generation, fmt::format("MCP 服务 {} 进程已退出", id));
    }
  }

  void report(Internal internal) { commands_.send(std::make_shared<Internal>(std::move(internal))); }

  // Old calls end and the generation moves on before anything else, so whatever is still under way
  // for the old connection fails its check. Status, tools and redactor are then reset, and the
  // slow part goes to a worker.
  void on(Connect& c) {
    const std::string id = c.config.id;
    cancel_server_calls(id, std::nullopt);
    const std::uint64_t generation = manager::bump_connection_generation(*state_, id);
    manager::set_status(*state_, id, [](McpServerStatus& s) {
      s.state = McpServerState::connecting;
      s.tool_count = 0;
      s.protocol_version.reset();
      s.server_name.reset();
      s.error.reset();
    });
    manager::clear_server_tools(*state_, id);
    manager::clear_server_redactor(*state_, id);
    // Taken out of the table at once, so calls made during the reconnect are refused as not
    // connected. The worker closes it before starting the new process.
    std::shared_ptr<Connection> previous;
    if (auto it = clients_.find(id); it != clients_.end()) {
      previous = it->second;
      clients_.erase(it);
    }
    auto commands = commands_;
    start_worker([state = state_, config = c.config, reply = c.reply, environment = c.environment,
                  approved = c.approved, generation, previous, commands]() mutable {
      auto outcome = connect_server(state, config, generation, previous, environment, approved);
      ConnectFinished finished;
      finished.config = std::move(config);
      finished.reply = std::move(reply);
      finished.generation = generation;
      if (outcome) {
        finished.connected = outcome->first;
        finished.tool_count = outcome->second;
      } else {
        finished.error = outcome.error();
      }
      // Copied because the report is moved into the message, and the connection is needed if
      // sending fails.
      auto connected = finished.connected;
      // Sending fails once the loop has closed the channel. Nobody would then own the new server,
      // so it is closed here.
      if (!commands.send(std::make_shared<Internal>(Internal{std::move(finished)})) && connected) {
        connected->client->close();
      }
    });
  }

  // A server without a connection takes the same path: there is nothing to close, and the report
  // sets it to disconnected.
  void on(Disconnect& d) {
    cancel_server_calls(d.server_id, std::nullopt);
    const std::uint64_t generation = manager::bump_connection_generation(*state_, d.server_id);
    manager::clear_server_tools(*state_, d.server_id);
    manager::clear_server_redactor(*state_, d.server_id);
    std::shared_ptr<Connection> removed;
    if (auto it = clients_.find(d.server_id); it != clients_.end()) {
      removed = it->second;
      clients_.erase(it);
    }
    auto commands = commands_;
    start_worker([removed, reply = d.reply, id = d.server_id, timeout = d.timeout, generation, commands]() mutable {
      DisconnectFinished finished{std::move(reply), id, generation, std::nullopt};
      if (removed) {
        if (auto closed = disconnect_client(removed, timeout); !closed) finished.error = closed.error();
      }
      commands.send(std::make_shared<Internal>(Internal{std::move(finished)}));
    });
  }

  // Refuses a call at once when its id is in use or its server has no usable connection; otherwise
  // records it and runs it on a worker.
  void on(CallTool& call) {
    if (calls_.contains(call.call_id)) {
      call.reply->send(std::unexpected(McpError("mcp_duplicate_call_id", fmt::format("MCP 调用 ID {} 正在使用中", call.call_id))));
      return;
    }
    auto it = clients_.find(call.server_id);
    if (it == clients_.end()) {
      call.reply->send(std::unexpected(McpError("mcp_server_not_connected", fmt::format("MCP 服务 {} 尚未连接", call.server_id))));
      return;
    }
    auto connection = it->second;
    // A server may have closed since the last tick. Handling it here gives the caller a clear
    // error and saves a send that must fail.
    if (connection->client->closed()) {
      clients_.erase(it);
      cancel_server_calls(call.server_id, connection->generation);
      terminate_in_background(connection);
      const std::string message = fmt::format("MCP 服务 {} 连接已关闭", call.server_id);
      manager::fail_connection_if_current(*state_, call.server_id, connection->generation, message);
      call.reply->send(std::unexpected(McpError("mcp_server_closed", message)));
      return;
    }
    auto signal = std::make_shared<CancelSignal>();
    // Recorded before the worker starts, so a CancelCall that is next in the queue already finds
    // the call.
    calls_[call.call_id] = ActiveCall{signal, call.server_id, connection->generation};
    auto commands = commands_;
    // The call is moved into the worker, so nothing after this may use it.
    start_worker([connection, call = std::move(call), signal, commands]() mutable {
      CallFinished finished = run_call(connection, call, signal);
      finished.reply = std::move(call.reply);
      commands.send(std::make_shared<Internal>(Internal{std::move(finished)}));
    });
  }

  // An unknown id is ignored, as the call may just have ended. The entry stays until the worker
  // reports, which keeps the id taken meanwhile.
  void on(CancelCall& c) {
    if (auto it = calls_.find(c.call_id); it != calls_.end()) it->second.signal->fire(true);
  }

  // The loop handles Shutdown itself before dispatching; this overload exists because the visit
  // must cover every command type.
  void on(Shutdown&) {}

  void on(std::shared_ptr<Internal>& internal) {
    std::visit([this](auto& r) { this->finished(r); }, internal->report);
  }

  // The generation is compared first, because a newer connect or disconnect may have been handled
  // while the worker was busy. Only a current report may change the status or the table.
  void finished(ConnectFinished& f) {
    const std::string& id = f.config.id;
    if (!manager::is_connection_generation_current(*state_, id, f.generation)) {
      // The new server started for nothing and has no other owner, so it is closed in the
      // background within its own shutdown limit.
      if (f.connected) {
        auto connection = f.connected;
        const auto timeout = std::chrono::milliseconds(f.config.timeouts.shutdown_ms);
        start_worker([connection, timeout] { (void)disconnect_client(connection, timeout); });
      }
      f.reply->send(std::unexpected(McpError("mcp_connection_superseded", fmt::format("MCP 服务 {} 连接已被更新操作替代", id))));
      return;
    }
    if (!f.connected) {
      manager::clear_server_tools(*state_, id);
      manager::clear_server_redactor(*state_, id);
      manager::set_status(*state_, id, [&](McpServerStatus& s) {
        s.state = McpServerState::failed;
        s.tool_count = 0;
        s.protocol_version.reset();
        s.server_name.reset();
        s.error = f.error.message;
      });
      f.reply->send(std::unexpected(f.error));
      return;
    }
    const auto& peer = f.connected->client->peer();
    const auto& redact = f.connected->redactor;
    std::optional<std::string> protocol;
    std::optional<std::string> name;
    // The server chooses these texts itself, so they are redacted before they reach the status.
    if (peer.protocol_version) protocol = redact.redact_text(*peer.protocol_version);
    if (peer.server_name) name = redact.redact_text(*peer.server_name);
    // The redactor is in place before the status says connected, so anyone who sees that state
    // finds it.
    manager::set_server_redactor(*state_, id, f.connected->redactor);
    clients_[id] = f.connected;
    auto status = manager::set_status(*state_, id, [&](McpServerStatus& s) {
      s.state = McpServerState::connected;
      s.tool_count = f.tool_count;
      s.protocol_version = protocol;
      s.server_name = name;
      s.error.reset();
    });
    f.reply->send(status);
  }

  void finished(DisconnectFinished& f) {
    // A connect handled in the meantime owns the status now, so only the caller is told.
    if (!manager::is_connection_generation_current(*state_, f.server_id, f.generation)) {
      f.reply->send(std::unexpected(
          McpError("mcp_disconnect_superseded", fmt::format("MCP 服务 {} 断开已被更新操作替代", f.server_id))));
      return;
    }
    // The connection has already left the table, but its process may not have ended cleanly, so
    // the server shows as failed and not as disconnected.
    if (f.error) {
      manager::set_status(*state_, f.server_id, [&](McpServerStatus& s) {
        s.state = McpServerState::failed;
        s.error = f.error->message;
      });
      f.reply->send(std::unexpected(*f.error));
      return;
    }
    auto status = manager::set_status(*state_, f.server_id, [](McpServerStatus& s) {
      s.state = McpServerState::disconnected;
      s.tool_count = 0;
      s.protocol_version.reset();
      s.server_name.reset();
      s.error.reset();
    });
    f.reply->send(status);
  }

  void finished(CallFinished& f) {
    // Cancelling a server's calls frees their ids early, so the id may belong to a newer call by
    // now; the generation keeps that one from being erased.
    if (auto it = calls_.find(f.call_id); it != calls_.end() && it->second.generation == f.generation) calls_.erase(it);
    if (f.close) {
      // The same care for the connection: after a reconnect the table holds another one, which
      // this report must not close.
      if (auto it = clients_.find(f.server_id); it != clients_.end() && it->second->generation == f.generation) {
        terminate_in_background(it->second);
        clients_.erase(it);
        cancel_server_calls(f.server_id, f.generation);
      }
    }
    // Sent last, so a caller who has the reply can use the call id again at once.
    f.reply->send(std::move(f.result));
  }

  // Runs on the loop thread and blocks it until each connection is closed or given up. The calls
  // are ended first, so their workers stop waiting for servers that are going away.
  void shutdown() {
    for (auto& [id, call] : calls_) call.signal->fire(false);
    calls_.clear();
    auto clients = std::move(clients_);
    clients_.clear();
    for (auto& [id, connection] : clients) (void)disconnect_client(connection, kShutdownClose);
  }

  std::shared_ptr<ManagerState> state_;
  oxv::runtime::Channel<RuntimeCommand> commands_;
  std::shared_ptr<oxv::runtime::Channel<bool>> ended_;
  oxv::runtime::Channel<RuntimeCommand> queue_;
  // Connections accepted as current, by server id. A server that is still connecting is not in
  // here.
  std::unordered_map<std::string, std::shared_ptr<Connection>> clients_;
  // Calls that can still be cancelled, by call id.
  std::unordered_map<std::string, ActiveCall> calls_;
};

}  // namespace

RuntimeHandle start_runtime(std::shared_ptr<ManagerState> state) {
  RuntimeHandle handle;
  start_runtime_on(std::move(state), handle);
  return handle;
}

// The thread gets its own copies of the two channels, so it does not depend on the handle staying
// alive.
void start_runtime_on(std::shared_ptr<ManagerState> state, RuntimeHandle& handle) {
  auto commands = handle.commands;
  auto ended = handle.ended;
  auto started = oxv::runtime::try_spawn_named("oxvantis-mcp-runtime", [state, commands, ended] {
    CommandLoop loop(state, commands, ended);
    loop.run();
  });
  // Without the thread nobody would read commands or signal the end. Closing both channels makes
  // senders and waiters return, and the status keeps the reason.
  if (!started) {
    manager::set_status(*state, "__runtime__", [&](McpServerStatus& s) {
      s.state = McpServerState::failed;
      s.error = "创建 MCP 异步运行时失败：" + started.error();
    });
    handle.commands.close();
    ended->close();
  }
}

}  // namespace mcp::runtime
