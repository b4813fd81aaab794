/*
 * Keeps the tables of configured MCP servers and their statuses, and turns requests into messages
 * for a runtime started on first need. Connecting, disconnecting and calling a tool each send a
 * command holding a reply channel, then wait on that channel for a bounded time or, for calls, in
 * a polling loop. A start that needs approval goes through two steps: prepare_connect builds the
 * card text and a scope hash, and connect_prepared checks again that nothing behind that card has
 * moved. Edits to user servers hold registration_lock_ and then connect_lock_, so they cannot
 * interleave with an approved start.
 */
#include "mcp/manager.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "common/command_sandbox.h"
#include "common/crypto.h"
#include "common/fs.h"
#include "common/redaction.h"
#include "common/sealed_program.h"
#include "common/settings.h"
#include "common/text.h"
#include "mcp/adapter.h"
#include "mcp/manage_tools.h"
#include "mcp/user_config.h"
#include "platform/shell.h"

namespace mcp::manager {

namespace {

// Clamps before the signed cast. Without the clamp 18446744073709551615 would turn into -1 ms, a
// wait that is over at once, where the configuration asked for a very long one.
std::chrono::milliseconds saturating_ms(std::uint64_t value) {
  const auto max = static_cast<std::uint64_t>(std::chrono::milliseconds::max().count());
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(value, max)));
}

// Compares against max - b, so the test itself cannot wrap: with a = max - 5 and b = 1000, a is
// above max - 1000 and the result is max.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}
// The b != 0 test comes first because the overflow check divides by b; a zero factor falls through
// to the plain product, 0.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  return b != 0 && a > std::numeric_limits<std::uint64_t>::max() / b ? std::numeric_limits<std::uint64_t>::max() : a * b;
}

// A closed channel means no answer can come any more, so it gets a plain error; only the timeout
// is built as a retryable one.
McpError runtime_channel_error(std::string_view label, bool closed) {
  if (closed) return McpError("mcp_runtime_closed", fmt::format("{}通道已关闭", label));
  return retryable_error("mcp_runtime_timeout", fmt::format("{}超时", label));
}

// Returned wherever a command cannot be queued, which is what happens after shutdown has closed
// the command channel.
McpError runtime_closed() { return McpError("mcp_runtime_closed", "MCP 运行时已停止"); }

// The variable names the server's child environment will hold, resolved the way its start resolves
// them. When that resolution fails (a source variable missing), the start fails too; the card then
// names what the configuration declares.
std::vector<std::string> passed_environment_names(const config::McpStdioServerConfig& config) {
  std::vector<std::string> names;
  if (auto resolved = runtime::resolve_environment(config)) {
    for (const auto& [name, value] : resolved->variables) names.push_back(name);
    return names;
  }
  // Inherited and declared names can overlap, and std::unique drops only neighbouring duplicates,
  // hence the sort first: PATH in both lists is shown once.
  for (const auto& name : config.environment.inherit) names.push_back(name);
  for (const auto& variable : config.environment.variables) names.push_back(variable.name);
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

// OXVANTIS_MCP_CONFIG is taken as the whole file path, not as a folder. Otherwise HOME wins over
// USERPROFILE, and with neither set the path is relative to the current directory.
std::filesystem::path default_config_path() {
  if (auto path = oxv::settings::get("OXVANTIS_MCP_CONFIG")) return *path;
  std::filesystem::path home = ".";
  if (auto h = oxv::settings::get("HOME")) home = *h;
  else if (auto p = oxv::settings::get("USERPROFILE")) home = *p;
  return home / ".oxvantis" / "mcp" / "servers.json";
}

// The id need not belong to a configured server: from_default_config passes "__config__" and
// "__user_config__" so that a load error shows up among the statuses. The tool count goes to zero
// along with the state, as a failed server offers none.
void set_failed(ManagerState& state, const std::string& id, const std::string& error) {
  set_status(state, id, [&](McpServerStatus& s) {
    s.state = McpServerState::failed;
    s.tool_count = 0;
    s.error = error;
  });
}

// A command (or an interpreter's script) that is no longer what the card showed.
McpError command_changed_error(const std::string& id) {
  return McpError("mcp_connect_command_changed", fmt::format("MCP 服务 {} 的命令文件在授权后发生变化，已拒绝启动", id));
}

// What limits the files a server's scripts read unpinned: only what its write line says, which for a
// server without listed folders is not the workspace.
constexpr std::string_view kServerUnpinnedBound = "它们所受的限制见上方“写入范围”";

// The card's line on where the server writes, as StdioClient::spawn starts it: in the instance's
// namespace, which keeps only the program's private areas and its system and program folders from it;
// in namespaces of its own where its entry lists the folders it writes; in none where the namespace
// cannot be made. Each folder is quoted and escaped, so that no name passes for another line or folder.
std::string write_scope_line(const config::McpStdioServerConfig& config, const oxv::process::SandboxState& sandbox) {
  // Tested before the folder list, because without the namespace a configured list restricts
  // nothing; the line then says so instead of naming folders as if they were a limit.
  if (!sandbox.shielded) {
    return fmt::format("\n写入范围：不受隔离，因为{}；此服务将直接以当前用户的身份运行，能读写当前用户可访问的任何位置，"
                       "包括本程序自己的数据{}",
                       process_task::argument_shown(sandbox.reason),
                       config.limits.writable_dirs ? "，配置的 limits.writable_dirs 也不起作用" : "");
  }
  // An absent list and an empty one mean opposite things. Absent lets the server write wherever
  // the user can; an empty list reaches the folders.empty() case below, where only its own
  // temporary folders are writable.
  if (!config.limits.writable_dirs) {
    return "\n写入范围：当前用户可写的任何位置，工作区之外也可以（主目录、/tmp 及其他文件夹）；只有本程序的私有数据对它隐藏，"
           "系统和程序文件夹对它只读。要只让它写入指定的文件夹，请在该服务配置的 limits.writable_dirs 中列出这些文件夹";
  }
  std::string folders;
  for (const std::string& folder : *config.limits.writable_dirs) {
    if (!folders.empty()) folders += "、";
    folders += process_task::code_shown(folder);
    // The start writes the folder the path leads to then: the card says where it leads now.
    std::error_code ec;
    // A link is shown with both names: a listed /data/out that leads to /mnt/disk is printed as
    // itself followed by the resolved path. A folder that does not exist stays on the card with a
    // note that the server will not start.
    auto canonical = oxv::fs::canonical(folder);
    if (!canonical || !std::filesystem::is_directory(*canonical, ec))
      folders += "（不是已存在的文件夹，服务将无法启动）";
    else if (canonical->string() != folder)
      folders += "（即 " + process_task::code_shown(canonical->string()) + "）";
  }
  if (folders.empty()) {
    return "\n写入范围：只能写入它自己的 /tmp、/var/tmp、/dev/shm；文件系统的其余部分对它只读"
           "（它对主目录的改动只写入它自己的副本，服务停止后即消失）";
  }
  return fmt::format("\n写入范围：只能写入 {}，以及它自己的 /tmp、/var/tmp、/dev/shm；文件系统的其余部分对它只读"
                     "（对所列文件夹之外的主目录的改动只写入它自己的副本，服务停止后即消失）",
                     folders);
}

}  // namespace

// Follows links first and then takes type, digest and returned path all from the canonical file,
// so the path and the hash describe the same target. The type test precedes hashing, so a
// directory or device gets its own error instead of being read.
std::expected<CommandIdentity, McpError> command_identity(const std::string& command) {
  std::error_code ec;
  const auto canonical = std::filesystem::canonical(command, ec);
  if (ec) return std::unexpected(McpError("mcp_command_unavailable", fmt::format("无法解析 MCP 命令文件 {}：{}", command, ec.message())));
  const auto status = std::filesystem::status(canonical, ec);
  if (ec) return std::unexpected(McpError("mcp_command_unavailable", fmt::format("无法读取 MCP 命令文件 {}：{}", command, ec.message())));
  if (status.type() != std::filesystem::file_type::regular) {
    return std::unexpected(McpError("mcp_command_not_file", fmt::format("MCP 命令路径不是文件：{}", canonical.string())));
  }
  auto digest = oxv::crypto::sha256_file_hex(canonical);
  if (!digest) {
    return std::unexpected(McpError("mcp_command_unavailable", fmt::format("无法校验 MCP 命令文件 {}：{}", command, digest.error())));
  }
  return CommandIdentity{canonical.string(), *digest};
}

// Only fills the tables; no server is started here. Both tables get the same ids, and if an id
// occurs twice in the configuration the later entry replaces the earlier one in both.
std::shared_ptr<McpManager> McpManager::create(const config::McpConfig& config) {
  std::shared_ptr<McpManager> manager(new McpManager());
  manager->state_ = std::make_shared<ManagerState>();
  {
    auto configurations = manager->state_->configurations.write_ignoring_poison();
    auto statuses = manager->state_->statuses.write_ignoring_poison();
    for (const auto& server : config.servers) {
      (*configurations)[server.id] = server;
      (*statuses)[server.id] = McpServerStatus::initial(server);
    }
  }
  return manager;
}

// Always yields a manager, even when a file is bad: the error becomes a failed status and the
// servers that did load stay usable.
std::shared_ptr<McpManager> McpManager::from_default_config() {
  const auto path = default_config_path();
  std::error_code ec;
  std::shared_ptr<McpManager> manager;
  // A missing file is the normal case of nothing configured and leaves no error behind, unlike a
  // file that exists but does not load.
  if (!std::filesystem::exists(path, ec)) {
    manager = create(config::McpConfig{});
  } else if (auto config = config::McpConfig::from_json_path(path)) {
    manager = create(*config);
  } else {
    manager = create(config::McpConfig{});
    set_failed(*manager->state_, "__config__", config.error().to_string());
  }
  auto users = user_config::load_user_config(user_config::user_config_path());
  if (!users) {
    set_failed(*manager->state_, "__user_config__", users.error().to_string());
    return manager;
  }
  {
    // Looks for clashes over the whole user list before registering anything, so one duplicate id
    // keeps all user servers out: with A free and B taken, A is not registered either. The read
    // lock must end with this block, since register_user_server takes the write lock on the same
    // table.
    auto configurations = manager->state_->configurations.read_ignoring_poison();
    for (const auto& server : users->servers) {
      if (configurations->contains(server.id)) {
        set_failed(*manager->state_, "__user_config__",
                   McpError("mcp_server_duplicate", fmt::format("MCP 服务 ID 冲突：{}", server.id)).to_string());
        return manager;
      }
    }
  }
  for (const auto& server : users->servers) manager->register_user_server(server);
  return manager;
}

// Asks for the stop but does not wait for it; a caller that needs the child processes gone uses
// shutdown_and_wait first.
McpManager::~McpManager() { shutdown(); }

// The lock and the idle test make concurrent first requests start a single runtime. After shutdown
// the state is no longer idle, so this returns without starting one and the caller's send then
// fails.
void McpManager::ensure_runtime() const {
  std::lock_guard lock(runtime_start_lock_);
  if (runtime_start_ != RuntimeStart::idle) return;
  runtime::start_runtime_on(state_, runtime_);
  runtime_start_ = RuntimeStart::started;
}

// Copies the rows under the read lock, so callers can take their time over them. Load errors
// recorded under "__config__" or "__user_config__" are in the list as well.
std::vector<McpServerStatus> McpManager::statuses() const {
  std::vector<McpServerStatus> out;
  auto table = state_->statuses.read_ignoring_poison();
  for (const auto& [id, status] : *table) out.push_back(status);
  return out;
}

void McpManager::shutdown() const {
  std::lock_guard lock(runtime_start_lock_);
  if (runtime_start_ == RuntimeStart::idle) {
    // Never started: there is no server to close; later requests fail at once, as after a stop.
    runtime_start_ = RuntimeStart::shut;
    // Closing the command channel makes later sends fail at once. The value sent on ended, before
    // it is closed, releases shutdown_and_wait, which would otherwise sit out its full limit for a
    // runtime that was never there.
    runtime_.commands.close();
    runtime_.ended->send(true);
    runtime_.ended->close();
    return;
  }
  // A started runtime does the closing itself; this only queues the request and returns.
  runtime_.commands.send(runtime::Shutdown{});
}

// The limit bounds the wait for an orderly stop and nothing else. Whether the runtime ended or the
// time ran out, kill_live_clients runs afterwards, so clients still alive are not left behind.
void McpManager::shutdown_and_wait(std::chrono::milliseconds limit) const {
  shutdown();
  (void)runtime_.ended->recv_for(limit);
  state_->kill_live_clients();
}

// Returns a copy, so the table lock is released before the caller goes on to wait for the runtime
// or to take the write lock.
std::expected<config::McpStdioServerConfig, McpError> McpManager::server_config(const std::string& id) const {
  auto table = state_->configurations.read_ignoring_poison();
  auto it = table->find(id);
  if (it == table->end()) return std::unexpected(McpError("mcp_server_not_found", fmt::format("未知 MCP 服务 {}", id)));
  return it->second;
}

// Two kinds of failure leave here. A missing reply is turned into a closed or timeout error
// carrying the label, while an error the runtime itself replied with is passed on as it came.
std::expected<McpServerStatus, McpError> McpManager::wait_status(oxv::runtime::Channel<runtime::StatusResult>& reply,
                                                                 std::chrono::milliseconds limit,
                                                                 std::string_view label) const {
  auto got = reply.recv_for(limit);
  if (!got) return std::unexpected(runtime_channel_error(label, got.error() == oxv::runtime::RecvError::closed));
  return std::move(*got);
}

// Sends neither a run environment nor an approved command with the request. probe_wake_health uses
// it for eager servers; starts confirmed on a card go through connect_prepared instead.
std::expected<McpServerStatus, McpError> McpManager::connect_config(const config::McpStdioServerConfig& config) const {
  return connect_with_environment(config, std::nullopt);
}

std::expected<McpServerStatus, McpError> McpManager::connect_with_environment(
    const config::McpStdioServerConfig& config, std::optional<ResolvedEnvironment> environment,
    std::optional<runtime::ApprovedCommand> approved) const {
  if (config.startup == config::McpStartupMode::disabled) {
    return std::unexpected(McpError("mcp_server_disabled", fmt::format("MCP 服务 {} 已禁用", config.id)));
  }
  oxv::runtime::Channel<runtime::StatusResult> reply;
  auto sender = std::make_shared<runtime::ReplySender<runtime::StatusResult>>(reply);
  // Must precede the send, as the runtime that takes commands from the channel may not have been
  // started yet.
  ensure_runtime();
  if (!runtime_.commands.send(
          runtime::Connect{config, std::move(sender), std::move(environment), std::move(approved)})) {
    return std::unexpected(runtime_closed());
  }
  const auto& t = config.timeouts;
  // Allows three startup periods, one shutdown period and a second to spare, so the runtime's own
  // limits should expire before this wait does. With startup_ms 10000 and shutdown_ms 2000 it is
  // 30000 + 2000 + 1000 = 33000 ms. The saturating steps keep huge configured values from wrapping
  // round to a short wait.
  const std::uint64_t limit = saturating_add(saturating_add(saturating_mul(t.startup_ms, 3), t.shutdown_ms), 1000);
  return wait_status(reply, saturating_ms(limit), "连接 MCP 服务");
}

// Refuses disabled, connecting and connected servers; disconnected and failed ones pass, and so
// does an id with no status yet. The answer holds only for the moment of the call, which is why
// connect_prepared asks again under connect_lock_.
std::expected<void, McpError> McpManager::ensure_connectable(const config::McpStdioServerConfig& config) const {
  const auto disabled = McpError("mcp_server_disabled", fmt::format("MCP 服务 {} 已禁用", config.id));
  if (config.startup == config::McpStartupMode::disabled) return std::unexpected(disabled);
  auto table = state_->statuses.read_ignoring_poison();
  auto it = table->find(config.id);
  if (it == table->end()) return {};
  switch (it->second.state) {
    case McpServerState::disabled: return std::unexpected(disabled);
    case McpServerState::connecting:
      return std::unexpected(McpError("mcp_server_connecting", fmt::format("MCP 服务 {} 正在连接", config.id)));
    case McpServerState::connected:
      return std::unexpected(McpError("mcp_server_connected", fmt::format("MCP 服务 {} 已连接", config.id)));
    default: return {};
  }
}

// Works out everything a start would use and starts nothing. Its two main products are detail, the
// text the user reads, and scope, which hashes what that approval rests on. Something added to the
// card that can change on its own has to go into the hashed material too, or an old approval would
// still match after it changed.
std::expected<McpConnectPreparation, McpError> McpManager::prepare_connect(const std::string& id) const {
  auto config = server_config(id);
  if (!config) return std::unexpected(config.error());
  if (auto ok = ensure_connectable(*config); !ok) return std::unexpected(ok.error());
  // The card prints the full arguments, so a credential among them has to be caught before any
  // text is built.
  if (oxv::redaction::arguments_contain_secret(config->args)) {
    return std::unexpected(McpError("mcp_connect_sensitive_arguments",
                                    "MCP 启动参数包含凭据，已在审批前拒绝；请通过受控 SecretRef 环境变量注入"));
  }
  // No entry counts as revision 0. connect_prepared reads it by the same rule, so a server without
  // a run environment compares 0 with 0 and goes through.
  std::uint64_t revision = 0;
  {
    auto table = state_->environment_revisions.read_ignoring_poison();
    if (auto it = table->find(id); it != table->end()) revision = it->second;
  }
  std::optional<std::string> workspace;
  std::optional<std::vector<std::string>> environment_names;
  {
    auto table = state_->run_environments.read_ignoring_poison();
    if (auto it = table->find(id); it != table->end()) {
      if (auto w = it->second.variables.find("OXVANTIS_WORKSPACE"); w != it->second.variables.end()) workspace = w->second;
      // Makes the list present even when the run environment has no variables. Otherwise an empty
      // environment would look like none, and the names from the configuration would be shown
      // instead. Only names are kept, not values.
      environment_names.emplace();
      for (const auto& [name, value] : it->second.variables) environment_names->push_back(name);
    }
  }
  if (!environment_names) environment_names = passed_environment_names(*config);
  // Gets the command as it was configured. It has to come before command_identity, whose result
  // has the links already resolved.
  if (auto ok = runtime::refuse_linked_command(config->command); !ok) return std::unexpected(ok.error());
  auto identity = command_identity(config->command);
  if (!identity) return std::unexpected(identity.error());
  // A script runs what its interpreter is, as the server's PATH finds a "/usr/bin/env NAME" one.
  std::string search_path;
  {
    // A run environment, when there is one, decides alone: if it has no PATH the search path stays
    // empty and the configuration is not consulted. connect_prepared makes the same choice; if the
    // two drifted apart, it could find other scripts than the card showed and refuse the start.
    auto table = state_->run_environments.read_ignoring_poison();
    if (auto it = table->find(id); it != table->end()) {
      if (auto p = it->second.variables.find("PATH"); p != it->second.variables.end()) search_path = p->second;
    } else if (auto resolved = runtime::resolve_environment(*config)) {
      if (auto p = resolved->variables.find("PATH"); p != resolved->variables.end()) search_path = p->second;
    }
  }
  std::error_code cwd_error;
  // Without a configured cwd this is the current directory of this process. If even that cannot be
  // read the path is empty, since the error_code overload does not throw.
  const std::filesystem::path workdir =
      config->cwd ? std::filesystem::path(*config->cwd) : std::filesystem::current_path(cwd_error);
  const std::vector<process_task::InterpreterIdentity> chain =
      process_task::interpreter_chain(identity->path, workdir, search_path);
  // The first layer of the chain when there is one. With an empty chain the lookup is still made,
  // and an empty path in its result means there is no interpreter to show or hash; the code below
  // tests for that.
  const process_task::InterpreterIdentity interpreter =
      chain.empty() ? process_task::interpreter_identity(identity->path, workdir, search_path) : chain.front();
  // An interpreter's script is what really runs: pinned by its digest like the command.
  auto scripts = process_task::interpreter_scripts(identity->path, config->args, workdir, search_path);
  if (!scripts) return std::unexpected(McpError(scripts.error().code, scripts.error().message));
  if (const auto& env_runs = scripts->env_runs) {
    // env starts it by name: only a file no one but root can change starts as it was checked.
    auto held = oxv::sealed_program::check_program(env_runs->path);
    if (!held || held->sealed) {
      return std::unexpected(McpError("mcp_command_unsupported",
                                      fmt::format("env 要运行的程序 {} 可被 root 以外的用户修改，请直接把它作为命令",
                                                  env_runs->path.string())));
    }
  }
  // The same string is hashed and printed, so the arguments on the card cannot differ from those
  // the scope covers.
  const std::string args_json = oxv::json::compact(oxv::Json(config->args));
  const std::string config_json = oxv::json::compact(config->to_json_value());
  std::string material;
  // Each part ends in a NUL so that neighbours cannot run together: "ab","c" and "a","bc" would
  // both give "abc" without it. The order is part of the format: changing it gives every server a
  // new scope, and remembered grants no longer match.
  for (const std::string* part : std::initializer_list<const std::string*>{&id, &identity->path, &args_json, &identity->digest, &config_json}) {
    material += *part;
    material.push_back('\0');
  }
  // A script's interpreter is part of what is approved: a grant remembered without it is asked again.
  if (!interpreter.path.empty()) {
    for (const std::string& part : {interpreter.path.string(), interpreter.sha256}) {
      material += part;
      material.push_back('\0');
    }
  }
  // Starts at 1 because chain[0] went in above as interpreter.
  for (std::size_t i = 1; i < chain.size(); ++i) {
    for (const std::string& part : {chain[i].path.string(), chain[i].sha256}) {
      material += part;
      material.push_back('\0');
    }
  }
  if (scripts->env_runs) {
    for (const std::string& part : {scripts->env_runs->path.string(), scripts->env_runs->sha256}) {
      material += part;
      material.push_back('\0');
    }
  }
  for (const process_task::ScriptPin& pin : scripts->scripts) {
    for (const std::string& part : {pin.path.string(), pin.sha256}) {
      material += part;
      material.push_back('\0');
    }
  }
  // What the card says of code no file pins is approved with it, and so are a compiled command's
  // libraries beside it; only a command that has either adds them, so other grants stay.
  const std::string unpinned_code = process_task::unpinned_code_lines(*scripts, false);
  if (!unpinned_code.empty()) {
    material += unpinned_code;
    material.push_back('\0');
  }
  // Where the server writes is approved with the card where it rests on more than the configuration:
  // the folders its listed paths lead to now, or a namespace that cannot be made (a grant given while it
  // could is asked again).
  const oxv::process::SandboxState sandbox = oxv::process::command_sandbox_state();
  // Built once and used twice, in the hash and on the card. Calling write_scope_line a second time
  // could resolve the folders differently and show something other than what was hashed.
  const std::string write_line = write_scope_line(*config, sandbox);
  if (!sandbox.shielded || config->limits.writable_dirs) {
    material += write_line;
    material.push_back('\0');
  }
  std::vector<process_task::OriginLibrary> libraries;
  if (chain.empty()) libraries = process_task::origin_libraries(identity->path);
  if (!libraries.empty()) {
    // This marker sets the list apart from the script pins before it, which are written in the
    // same form of path, NUL, digest, NUL.
    material += std::string("libraries");
    material.push_back('\0');
    for (const process_task::OriginLibrary& library : libraries) {
      for (const std::string& part : {library.path.string(), library.sha256}) {
        material += part;
        material.push_back('\0');
      }
    }
  }
  // Appends the revision as eight bytes, lowest first: 258 gives 02 01 and six zero bytes. The
  // fixed width needs no closing NUL. A new run environment revision thus gives a new scope even
  // when all files and the configuration are the same.
  for (int i = 0; i < 8; ++i) material.push_back(static_cast<char>((revision >> (8 * i)) & 0xFF));
  McpConnectPreparation out;
  out.configuration = *config;
  out.command_path = identity->path;
  out.command_digest = identity->digest;
  out.interpreter = interpreter;
  {
    // A file shorter than two bytes fails the read and counts as no script. The flag decides
    // whether connect_prepared hands the interpreters on to the start.
    char head[2] = {};
    std::ifstream command(identity->path, std::ios::binary);
    out.command_is_script = command.read(head, 2) && head[0] == '#' && head[1] == '!';
  }
  // The id stays readable in front of the hash, so the scope shows which server it is for while
  // the hash ties it to the exact material.
  out.scope = fmt::format("process.spawn:mcp:{}:{}", id, oxv::crypto::sha256_hex(material));
  out.detail = fmt::format("MCP server ID：{}\n\n命令：{}\n完整参数（JSON）：{}\n命令文件 SHA-256：{}", id, identity->path,
                           args_json, identity->digest);
  if (workspace) out.detail += fmt::format("\n运行工作区：{}", *workspace);
  out.detail += write_line;
  if (!interpreter.path.empty())
    out.detail += fmt::format("\n解释器：{}\n解释器 SHA-256：{}", interpreter.path.string(), interpreter.sha256);
  // The first interpreter has its unnumbered line above, so chain[1] is printed as layer 2.
  for (std::size_t i = 1; i < chain.size(); ++i) {
    out.detail += fmt::format("\n第 {} 层解释器：{}\n第 {} 层解释器 SHA-256：{}", i + 1, chain[i].path.string(), i + 1,
                              chain[i].sha256);
  }
  // Leaves out the first layer, which travels separately in out.interpreter; connect_prepared
  // passes on both.
  if (chain.size() > 1) out.later_interpreters.assign(chain.begin() + 1, chain.end());
  if (scripts->env_runs) {
    out.detail += fmt::format("\nenv 运行的程序：{}\nenv 运行的程序 SHA-256：{}", scripts->env_runs->path.string(),
                              scripts->env_runs->sha256);
  }
  for (const process_task::ScriptPin& pin : scripts->scripts) {
    out.detail += fmt::format("\n解释器运行的脚本：{}\n脚本 SHA-256：{}", pin.path.string(), pin.sha256);
  }
  out.detail += unpinned_code;
  if (!scripts->scripts.empty() || !chain.empty())
    out.detail += "\n" + process_task::unpinned_files_notice(kServerUnpinnedBound);
  out.detail += process_task::origin_library_lines(libraries);
  // The moves come last on purpose: libraries and scripts are still read for the card text just
  // above.
  out.libraries = std::move(libraries);
  out.scripts = std::move(*scripts);
  out.environment_revision = revision;
  out.environment_names = std::move(*environment_names);
  return out;
}

// Takes the preparation as a claim to be checked, not as the source of truth: configuration,
// command path, environment revision and scripts are looked up again and compared. connect_lock_
// is held until the connect has finished or timed out, so saving or removing a user server waits
// that long.
std::expected<McpServerStatus, McpError> McpManager::connect_prepared(const McpConnectPreparation& preparation) const {
  std::lock_guard lock(connect_lock_);
  const std::string& id = preparation.configuration.id;
  auto config = server_config(id);
  if (!config) return std::unexpected(config.error());
  if (auto ok = ensure_connectable(*config); !ok) return std::unexpected(ok.error());
  // Compares the whole configuration, so even a changed timeout or folder list after the approval
  // refuses the start.
  if (!(*config == preparation.configuration)) {
    return std::unexpected(McpError("mcp_connect_config_changed", fmt::format("MCP 服务 {} 的配置在授权后发生变化，已拒绝启动", id)));
  }
  // The digest is compared where the command starts, against the very bytes that then run; here only
  // that the configured command still leads to the approved file.
  std::error_code ec;
  const auto canonical = std::filesystem::canonical(config->command, ec);
  if (ec) {
    return std::unexpected(McpError("mcp_command_unavailable",
                                    fmt::format("无法解析 MCP 命令文件 {}：{}", config->command, ec.message())));
  }
  if (canonical.string() != preparation.command_path) return std::unexpected(command_changed_error(id));
  std::uint64_t revision = 0;
  std::optional<ResolvedEnvironment> environment;
  {
    auto table = state_->environment_revisions.read_ignoring_poison();
    if (auto it = table->find(id); it != table->end()) revision = it->second;
  }
  // Catches a run environment replaced between the card and the click, which the configuration
  // comparison cannot see because that environment is kept in a table of its own.
  if (revision != preparation.environment_revision) {
    return std::unexpected(McpError("mcp_connect_environment_changed",
                                    fmt::format("MCP service {} run environment changed after approval", id)));
  }
  {
    auto table = state_->run_environments.read_ignoring_poison();
    if (auto it = table->find(id); it != table->end()) environment = it->second;
  }
  // The interpreter's script, found again as the start will run it: another file (or env finding
  // another program) than the card showed is refused before anything starts.
  std::string search_path;
  // Same rule as in prepare_connect: a run environment without PATH leaves the search path empty
  // and does not fall back to the configuration.
  if (environment) {
    if (auto p = environment->variables.find("PATH"); p != environment->variables.end()) search_path = p->second;
  } else if (auto resolved = runtime::resolve_environment(*config)) {
    if (auto p = resolved->variables.find("PATH"); p != resolved->variables.end()) search_path = p->second;
  }
  std::error_code cwd_error;
  const std::filesystem::path workdir =
      config->cwd ? std::filesystem::path(*config->cwd) : std::filesystem::current_path(cwd_error);
  auto scripts = process_task::interpreter_scripts(preparation.command_path, config->args, workdir, search_path);
  if (!scripts || !(*scripts == preparation.scripts)) return std::unexpected(command_changed_error(id));
  runtime::ApprovedCommand approved;
  approved.path = preparation.command_path;
  approved.sha256 = preparation.command_digest;
  // A script is approved with its interpreter (empty on the card when none could be found then).
  if (preparation.command_is_script) {
    approved.interpreter = preparation.interpreter;
    approved.later_interpreters = preparation.later_interpreters;
  }
  // Each pinned script is opened by its canonical name and served from the bytes checked at the start,
  // which must be the ones the card showed.
  for (const process_task::ScriptPin& pin : preparation.scripts.scripts) {
    approved.read_by_name.push_back({pin.path.string(), pin.sha256});
  }
  approved.libraries = preparation.libraries;
  // The arguments are rewritten on a copy, so the registered configuration keeps them as the user
  // wrote them and a later comparison with a new preparation still holds.
  config::McpStdioServerConfig started = *config;
  preparation.scripts.apply(started.args);
  return connect_with_environment(started, std::move(environment), std::move(approved));
}

// The caller shows detail and the environment names, and hands scope back to
// connect_user_confirmed as proof of what was shown. Nothing is kept in the manager between the
// two calls.
std::expected<oxv::Json, McpError> McpManager::user_connect_preview(const std::string& id) const {
  if (!id.starts_with("user.")) return std::unexpected(McpError("mcp_user_server_not_found", "请选择用户 MCP 服务"));
  auto prepared = prepare_connect(id);
  if (!prepared) return std::unexpected(prepared.error());
  return oxv::Json{{"scope", prepared->scope}, {"detail", prepared->detail}, {"environment", prepared->environment_names}};
}

std::expected<McpServerStatus, McpError> McpManager::connect_user_confirmed(const std::string& id,
                                                                           const std::string& scope) const {
  if (!id.starts_with("user.")) return std::unexpected(McpError("mcp_user_server_not_found", "请选择用户 MCP 服务"));
  auto prepared = prepare_connect(id);
  if (!prepared) return std::unexpected(prepared.error());
  // The preparation is made anew and its scope must equal the one confirmed. A command file whose
  // bytes changed has another digest, hence another scope, and the user has to look at a new card.
  if (prepared->scope != scope) {
    return std::unexpected(McpError("mcp_connect_config_changed", "配置或命令在确认后变化，请重新连接"));
  }
  return connect_prepared(*prepared);
}

std::expected<McpServerStatus, McpError> McpManager::disconnect(const std::string& id) const {
  auto config = server_config(id);
  if (!config) return std::unexpected(config.error());
  oxv::runtime::Channel<runtime::StatusResult> reply;
  auto sender = std::make_shared<runtime::ReplySender<runtime::StatusResult>>(reply);
  const auto timeout = saturating_ms(config->timeouts.shutdown_ms);
  ensure_runtime();
  if (!runtime_.commands.send(runtime::Disconnect{std::move(sender), id, timeout})) return std::unexpected(runtime_closed());
  // Waits a second longer than the time given to the runtime, so that a close that uses up its
  // whole shutdown_ms can still be reported: 5000 ms there means 6000 ms here.
  auto closed = wait_status(reply, saturating_ms(saturating_add(config->timeouts.shutdown_ms, 1000)), "断开 MCP 服务");
  // The active browser profile is forgotten only after a successful close; on an error or a
  // timeout the browser may still be running with it.
  if (closed && id == adapter::kBrowserServerId) {
    std::lock_guard lock(browser_profile_lock_);
    active_browser_profile_.reset();
  }
  return closed;
}

// Reads the file each time, so it can list servers that were never registered because of an id
// clash at load.
std::expected<config::McpConfig, McpError> McpManager::user_servers() const {
  return user_config::load_user_config(user_config::user_config_path());
}

std::expected<void, McpError> McpManager::save_user_server(const config::McpStdioServerConfig& config) const {
  config::McpConfig single;
  single.servers.push_back(config);
  // The new entry is checked alone, before any lock is taken or the file read, so a bad one costs
  // nothing and changes nothing.
  if (auto ok = user_config::validate_user_config(single); !ok) return ok;
  if (auto ok = runtime::refuse_linked_command(config.command); !ok) return ok;
  // remove_user_server takes these two locks in the same order; reversing it in one place could
  // deadlock the two against each other.
  std::lock_guard registration(registration_lock_);
  std::lock_guard connect(connect_lock_);
  const auto path = user_config::user_config_path();
  auto users = user_config::load_user_config(path);
  if (!users) return std::unexpected(users.error());
  // An id that is registered but not in the user file belongs to another source, such as the main
  // configuration, and must not be overwritten from here.
  const bool registered = state_->configurations.read_ignoring_poison()->contains(config.id);
  if (registered) {
    const bool in_file = std::any_of(users->servers.begin(), users->servers.end(),
                                     [&](const auto& s) { return s.id == config.id; });
    if (!in_file) return std::unexpected(McpError("mcp_server_duplicate", "该服务 ID 已由其他来源占用"));
    // A running server would go on with the old configuration while the tables showed the new one,
    // so it has to be disconnected first. This read lock ends with the block; register_user_server
    // needs the write lock on the same table.
    auto statuses = state_->statuses.read_ignoring_poison();
    if (auto it = statuses->find(config.id); it != statuses->end() &&
                                             (it->second.state == McpServerState::connecting ||
                                              it->second.state == McpServerState::connected)) {
      return std::unexpected(McpError("mcp_user_server_active", "请先断开服务再修改配置"));
    }
  }
  // Replaces rather than merges: the old entry is dropped and the new one goes to the end of the
  // list. A new id simply finds nothing to erase.
  std::erase_if(users->servers, [&](const auto& s) { return s.id == config.id; });
  users->servers.push_back(config);
  // The file is written before the tables change, so a failed save leaves the running manager as
  // it was. After a success, the tools known from the former configuration are cleared before the
  // new one is registered.
  if (auto saved = user_config::save_user_config(path, *users); !saved) return saved;
  clear_server_tools(*state_, config.id);
  register_user_server(config);
  return {};
}

// Each statement takes and releases its own lock, so no two tables are held at once. The
// configuration goes in last: a reader that finds a new server there also finds its status and
// digest. A server already present is replaced and returns to its initial status.
void McpManager::register_user_server(const config::McpStdioServerConfig& config) const {
  const std::string digest = oxv::crypto::sha256_hex(oxv::json::compact(config.to_json_value()));
  (*state_->provider_digests.write_ignoring_poison())[config.id] = digest;
  (*state_->statuses.write_ignoring_poison())[config.id] = McpServerStatus::initial(config);
  (*state_->configurations.write_ignoring_poison())[config.id] = config;
}

std::expected<void, McpError> McpManager::remove_user_server(const std::string& id) const {
  std::lock_guard registration(registration_lock_);
  std::lock_guard connect(connect_lock_);
  const auto path = user_config::user_config_path();
  auto users = user_config::load_user_config(path);
  if (!users) return std::unexpected(users.error());
  const auto in_file = std::find_if(users->servers.begin(), users->servers.end(), [&](const auto& s) { return s.id == id; });
  if (in_file == users->servers.end()) {
    return std::unexpected(McpError("mcp_user_server_not_found", "只能移除用户添加的 MCP 服务"));
  }
  // An entry can be in the file without being registered, for example after an id clash at load;
  // disconnect would answer such an id with not found. For a registered one a failed disconnect
  // stops the removal, and file and tables stay as they are.
  if (state_->configurations.read_ignoring_poison()->contains(id)) {
    if (auto closed = disconnect(id); !closed) return std::unexpected(closed.error());
  }
  users->servers.erase(in_file);
  // As when saving, the file comes first: if it cannot be written the server stays registered,
  // though by now disconnected.
  if (auto saved = user_config::save_user_config(path, *users); !saved) return saved;
  state_->configurations.write_ignoring_poison()->erase(id);
  state_->statuses.write_ignoring_poison()->erase(id);
  state_->provider_digests.write_ignoring_poison()->erase(id);
  state_->discovered_tool_names.write_ignoring_poison()->erase(id);
  return {};
}

std::map<std::string, std::vector<std::string>> McpManager::user_discovered_tools() const {
  std::map<std::string, std::vector<std::string>> out;
  auto table = state_->discovered_tool_names.read_ignoring_poison();
  for (const auto& [id, names] : *table) {
    if (id.starts_with("user.")) out[id] = names;
  }
  return out;
}

// Pairs each user server with the digest of its configuration as registered. Saving a changed
// configuration changes the digest, so a grant tied to the old pair no longer matches.
std::vector<std::pair<std::string, std::string>> McpManager::user_provider_grants() const {
  std::vector<std::pair<std::string, std::string>> out;
  auto table = state_->provider_digests.read_ignoring_poison();
  for (const auto& [id, digest] : *table) {
    if (id.starts_with("user.")) out.emplace_back("mcp:" + id, digest);
  }
  return out;
}

std::vector<agent::registry::ToolPtr> McpManager::snapshot() const {
  std::vector<agent::registry::ToolPtr> out;
  std::vector<ExposedMcpTool> tools;
  {
    // Copies the tools out so that the table lock is not held while the adapters are built.
    auto table = state_->exposed_tools.read_ignoring_poison();
    for (const auto& [name, tool] : *table) tools.push_back(tool);
  }
  // Needs the manager to be owned by a shared_ptr, which create sees to.
  auto self = shared_from_this();
  for (auto& tool : tools) out.push_back(adapter::make_tool_adapter(std::move(tool), self));
  out.push_back(manage_tools::make_manage_tool(self));
  std::vector<std::string> connectable;
  {
    auto configurations = state_->configurations.read_ignoring_poison();
    auto statuses = state_->statuses.read_ignoring_poison();
    for (const auto& [id, config] : *configurations) {
      if (config.startup == config::McpStartupMode::disabled) continue;
      auto status = statuses->find(id);
      // Connecting and connected servers are left out, in line with what ensure_connectable
      // refuses. A server without a status counts as connectable there too.
      if (status == statuses->end() || status->second.state == McpServerState::disconnected ||
          status->second.state == McpServerState::failed) {
        connectable.push_back(id);
      }
    }
  }
  // With nothing to connect the tool is not offered at all, rather than offered with an empty
  // list.
  if (!connectable.empty()) out.push_back(manage_tools::make_connect_tool(self, std::move(connectable)));
  return out;
}

WakeProbeReport McpManager::probe_wake_health() const {
  WakeProbeReport report;
  // Works on copies of all three tables, because connect_config below can wait a long time for
  // each server and no table lock should be held meanwhile. The servers are tried one after
  // another, so those waits add up.
  const auto all = statuses();
  const auto configurations = *state_->configurations.read_ignoring_poison();
  const auto owners = *state_->market_owners.read_ignoring_poison();
  for (const auto& status : all) {
    if (status.state == McpServerState::disabled) continue;
    ++report.checked_servers;
    if (status.state == McpServerState::connected) {
      ++report.healthy_servers;
      continue;
    }
    // These servers are not restarted in the background: a failed one is reported, and one that is
    // merely disconnected is passed over in silence.
    const bool needs_user = status.id.starts_with("user.") || status.id == adapter::kBrowserServerId ||
                            status.id == adapter::kFormatConverterServerId || owners.contains(status.id);
    if (needs_user) {
      if (status.state == McpServerState::failed) report.failed_servers.push_back(status.id);
      continue;
    }
    // A server still connecting counts as checked, but as neither healthy nor failed.
    if (status.state != McpServerState::disconnected && status.state != McpServerState::failed) continue;
    auto config = configurations.find(status.id);
    // Only eager servers are brought back. Others that are disconnected are simply not in use and
    // go unreported, but a failed one is listed, and so is a load error such as "__config__",
    // which has no configuration.
    if (config != configurations.end() && config->second.startup == config::McpStartupMode::eager) {
      auto connected = connect_config(config->second);
      if (connected && connected->state == McpServerState::connected) {
        report.reconnected_servers.push_back(status.id);
        ++report.healthy_servers;
      } else {
        report.failed_servers.push_back(status.id);
      }
    } else if (status.state == McpServerState::failed) {
      report.failed_servers.push_back(status.id);
    }
  }
  return report;
}

// Makes a server's progress text fit to show: control characters out, known secrets masked, white
// space collapsed, at most 240 characters. On overflow the list of secrets is incomplete, so the
// whole message is dropped instead of being shown partly masked.
std::string clean_progress_message(std::string_view message, const std::vector<std::string>& secrets, bool overflow) {
  if (overflow) return {};
  std::string text;
  for (char32_t c : oxv::text::to_chars32(message)) {
    // Control characters turn into spaces, not into nothing, so the words on either side stay
    // apart: "one", newline, "two" comes out as "one two".
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) c = U' ';
    oxv::text::append_utf8(text, c);
  }
  for (const auto& secret : secrets) {
    std::string replaced;
    std::size_t at = 0;
    // Entries must not be empty: find would match at the same place for ever without moving on.
    // collect_strings keeps to this by skipping strings under three characters.
    for (std::size_t found; (found = text.find(secret, at)) != std::string::npos; at = found + secret.size()) {
      replaced.append(text, at, found - at);
      replaced += "[redacted]";
    }
    replaced.append(text, at);
    text = std::move(replaced);
  }
  std::string joined;
  std::size_t start = 0;
  // The cut to 240 comes after the masking. Done the other way round, a secret starting at
  // character 238 would lose its end, no longer match, and show its first characters.
  while (start < text.size() && oxv::text::char_count(joined) < 240) {
    // Words are separated by white space; the separators themselves are never kept.
    while (start < text.size() && oxv::text::is_white_space(oxv::text::char_at(text, start).c)) {
      start += oxv::text::char_at(text, start).len;
    }
    std::size_t end = start;
    while (end < text.size() && !oxv::text::is_white_space(oxv::text::char_at(text, end).c)) {
      end += oxv::text::char_at(text, end).len;
    }
    // Reached when only white space was left, so no trailing space is added.
    if (end == start) break;
    if (!joined.empty()) joined.push_back(' ');
    joined.append(text, start, end - start);
    start = end;
  }
  return std::string(oxv::text::first_chars(joined, 240));
}

namespace {

// Walks nested objects and arrays and gathers string values; keys, numbers and booleans are not
// taken.
void collect_strings(const oxv::Json& value, std::vector<std::string>& out, bool& overflow) {
  const auto take = [&](const std::string& text) {
    // Very short strings would mask ordinary text: an argument "a" would put [redacted] into
    // almost every word.
    if (oxv::text::char_count(text) < 3) return;
    // The 33rd string raises the flag instead of being stored. Duplicates count towards the 32, as
    // call_tool removes them only after collecting.
    if (out.size() >= 32) {
      overflow = true;
      return;
    }
    out.push_back(text);
  };
  if (value.is_string()) {
    take(value.get_ref<const std::string&>());
  } else if (value.is_object() || value.is_array()) {
    for (const auto& item : value) collect_strings(item, out, overflow);
  }
}

}  // namespace

// Sends the call and then alternates between waiting for the reply and forwarding progress. What
// could be echoed in a progress message is collected first, from the call's arguments, the
// server's arguments and its environment, so it can be masked before the first event goes out.
std::expected<oxv::Json, McpError> McpManager::call_tool(const std::string& call_id, const std::string& server_id,
                                                         const std::string& tool, const oxv::Json& arguments,
                                                         const ProgressContext& progress,
                                                         const agent_records::CancelToken& cancel) const {
  auto config = server_config(server_id);
  if (!config) return std::unexpected(config.error());
  std::vector<std::string> secrets;
  bool overflow = false;
  collect_strings(arguments, secrets, overflow);
  for (const auto& arg : config->args) collect_strings(oxv::Json(arg), secrets, overflow);
  for (const auto& name : config->environment.inherit) {
    if (auto value = oxv::settings::get(name)) collect_strings(oxv::Json(*value), secrets, overflow);
  }
  for (const auto& variable : config->environment.variables) {
    if (variable.value.source != config::SecretRef::Source::environment) continue;
    if (auto value = oxv::settings::get(variable.value.key)) collect_strings(oxv::Json(*value), secrets, overflow);
  }
  std::sort(secrets.begin(), secrets.end());
  secrets.erase(std::unique(secrets.begin(), secrets.end()), secrets.end());

  oxv::runtime::Channel<runtime::CallResult> reply;
  auto sender = std::make_shared<runtime::ReplySender<runtime::CallResult>>(reply);
  // Shared with the runtime, which gets it inside the request; the loop below drains it while the
  // call runs.
  auto queue = std::make_shared<runtime::ProgressQueue>();
  ensure_runtime();
  if (!runtime_.commands.send(runtime::CallTool{queue, std::move(sender), call_id, server_id, tool, arguments,
                                                saturating_ms(config->timeouts.call_ms)})) {
    return std::unexpected(runtime_closed());
  }
  std::optional<double> last;
  const auto emit = [&] {
    auto batch = queue->drain();
    // Must run before the sort: NaN compares false with everything, which breaks the ordering
    // std::stable_sort requires.
    std::erase_if(batch, [](const auto& n) { return !std::isfinite(n.progress); });
    std::stable_sort(batch.begin(), batch.end(), [](const auto& a, const auto& b) { return a.progress < b.progress; });
    for (const auto& note : batch) {
      // Progress never goes backwards for the listener. A batch of 3, 1, 2 is sent as 1, 2, 3; a 2
      // arriving in a later batch is dropped, while another 3 still passes because its message may
      // be new.
      if (last && *last > note.progress) continue;
      last = note.progress;
      if (progress.app == nullptr) continue;
      oxv::Json payload{{"tool_call_id", call_id},
                        {"name", progress.exposed_name},
                        {"server_id", progress.server_id},
                        {"progress", note.progress},
                        {"total", note.total && std::isfinite(*note.total) ? oxv::Json(*note.total) : oxv::Json()},
                        {"message", clean_progress_message(note.message.value_or(""), secrets, overflow)}};
      (void)progress.app->emit_to("main", "agent://tool_progress", progress.identity.stamp(std::move(payload)));
    }
  };
  bool cancel_sent = false;
  for (;;) {
    // The short wait sets the pace: progress and cancellation are looked at about every 50 ms. The
    // loop has no deadline of its own; call_ms went to the runtime with the request.
    auto got = reply.recv_for(std::chrono::milliseconds(50));
    if (got) {
      // Drains the queue once more, so progress queued just before the reply is not lost.
      emit();
      return std::move(*got);
    }
    if (got.error() == oxv::runtime::RecvError::closed) {
      return std::unexpected(McpError("mcp_runtime_closed", "MCP 调用通道意外关闭"));
    }
    emit();
    // Sends the cancellation once and keeps waiting, so the final result still comes from the
    // runtime and the call does not return while its outcome is open.
    if (cancel.is_cancelled() && !cancel_sent) {
      cancel_sent = true;
      if (!runtime_.commands.send(runtime::CancelCall{call_id})) return std::unexpected(runtime_closed());
    }
  }
}

}  // namespace mcp::manager
