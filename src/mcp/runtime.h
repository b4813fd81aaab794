// The MCP runtime: the thread "oxvantis-mcp-runtime" runs the command loop that owns the tables of
// connected clients and active calls; "oxvantis-mcp-command-forwarder" relays the manager's commands
// into it; every slow piece of work (connecting, disconnecting, calling, terminating) runs on a thread
// "oxvantis-mcp-worker" of its own and reports back as a command, so no server delays the loop or
// another server. Reaping runs every 100 ms.
#pragma once
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/json.h"
#include "common/runtime.h"
#include "mcp/config.h"
#include "mcp/error.h"
#include "mcp/state.h"
#include "process/launch.h"

namespace mcp::runtime {

// A single-use reply: sent once, or closed when the sender ends unsent.
template <class T>
class ReplySender {
 public:
  ReplySender() = default;
  explicit ReplySender(oxv::runtime::Channel<T> channel) : channel_(std::make_shared<oxv::runtime::Channel<T>>(channel)) {}
  ReplySender(ReplySender&&) noexcept = default;
  ReplySender& operator=(ReplySender&& other) noexcept {
    finish();
    channel_ = std::move(other.channel_);
    return *this;
  }
  ~ReplySender() { finish(); }
  void send(T value) {
    if (!channel_) return;
    channel_->send(std::move(value));
    finish();
  }

 private:
  void finish() {
    if (channel_) channel_->close();
    channel_.reset();
  }
  std::shared_ptr<oxv::runtime::Channel<T>> channel_;
};

using StatusResult = std::expected<manager::McpServerStatus, McpError>;
// The tools/call result object as the server gave it, or the error of the call.
using CallResult = std::expected<oxv::Json, McpError>;

struct ProgressNotification {
  double progress = 0;
  std::optional<double> total;
  std::optional<std::string> message;
};

// The requester's bounded progress channel (32 places); offers never wait and drop what does not fit.
class ProgressQueue {
 public:
  static constexpr std::size_t kCapacity = 32;
  void offer(ProgressNotification note);
  std::vector<ProgressNotification> drain();

 private:
  std::mutex mutex_;
  std::deque<ProgressNotification> items_;
};

// The command file the user approved: its canonical path and the SHA-256 of its bytes; and files the
// command reads by name (a script it is given to run), each with the digest it must have. Those are
// served to the command from the bytes checked at the start (common/served_files.h).
struct ApprovedCommand {
  struct Pinned {
    std::string path;
    std::string sha256;
  };
  std::string path;
  std::string sha256;
  std::vector<Pinned> read_by_name;
  // For a script: the interpreter the card showed (empty: none could be found then). Absent: the
  // interpreter is checked at the start only.
  std::optional<process_task::InterpreterIdentity> interpreter;
  // The interpreters after the first of a "#!" chain, as the card showed them; a start whose chain
  // differs (or grew) is refused.
  std::vector<process_task::InterpreterIdentity> later_interpreters;
  // The libraries a compiled command loads from beside it, as the card showed them; a start that finds
  // others (or other bytes) is refused. Absent: they are checked and served as the start finds them.
  std::optional<std::vector<process_task::OriginLibrary>> libraries;
};

struct Connect {
  config::McpStdioServerConfig config;
  std::shared_ptr<ReplySender<StatusResult>> reply;
  std::optional<manager::ResolvedEnvironment> environment;
  // Set: the start opens this file once, compares its digest ("mcp_connect_command_changed") and runs
  // those bytes, argument zero the canonical path.
  std::optional<ApprovedCommand> approved = std::nullopt;
};
struct Disconnect {
  std::shared_ptr<ReplySender<StatusResult>> reply;
  std::string server_id;
  std::chrono::milliseconds timeout;
};
struct CallTool {
  std::shared_ptr<ProgressQueue> progress;
  std::shared_ptr<ReplySender<CallResult>> reply;
  std::string call_id;
  std::string server_id;
  std::string tool;
  oxv::Json arguments;
  std::chrono::milliseconds timeout;
};
struct CancelCall {
  std::string call_id;
};
struct Shutdown {};
struct Internal;  // the reports of the runtime's own tasks

using RuntimeCommand = std::variant<Connect, Disconnect, CallTool, CancelCall, Shutdown, std::shared_ptr<Internal>>;

// The command channel of one manager and the runtime behind it.
struct RuntimeHandle {
  oxv::runtime::Channel<RuntimeCommand> commands;
  // Set when the command loop has ended (after Shutdown closed every client).
  std::shared_ptr<oxv::runtime::Channel<bool>> ended = std::make_shared<oxv::runtime::Channel<bool>>();
};

// Starts the runtime thread over the state; "__runtime__" fails when it cannot start.
RuntimeHandle start_runtime(std::shared_ptr<manager::ManagerState> state);
// The same over a handle made earlier, whose queued commands the thread then takes in order.
void start_runtime_on(std::shared_ptr<manager::ManagerState> state, RuntimeHandle& handle);

// Four times the call time-out, at least the time-out plus one second, saturating.
std::chrono::milliseconds absolute_call_timeout(std::chrono::milliseconds call_timeout);

// The host environment the child gets: inherited names, secret references and, for user servers, the
// command's folder first on PATH and the host's HOME.
std::expected<manager::ResolvedEnvironment, McpError> resolve_environment(const config::McpStdioServerConfig& config);
bool argument_looks_secret_bearing(std::string_view argument);

// A command that is a symbolic link is refused "mcp_command_not_regular_file", naming the file it leads
// to so that the user can write that instead; any other command (missing ones included) passes here.
// Saving, previewing and connecting a server all apply it, so that they agree.
std::expected<void, McpError> refuse_linked_command(const std::string& command);

}  // namespace mcp::runtime
