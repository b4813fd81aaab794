// Our MCP client over a child's standard input and output: JSON-RPC 2.0, one message a line (at most
// 4 MiB), request ids and progress tokens, time-outs that progress restarts under an absolute limit, the
// lifecycle with its fall-back handshake, ping, paged tools/list and tools/call. A reader thread owns the
// child's output; server requests are answered "method not found"; the connection ends (and its process
// group is terminated) on end of output, a read error, an oversized or non-JSON line.
#pragma once
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/process.h"
#include "process/launch.h"
#include "mcp/config.h"
#include "mcp/error.h"

namespace mcp::client {

inline constexpr std::size_t kMaxLineBytes = 4194304;
inline constexpr const char* kFallbackProtocolVersion = "2025-11-25";
inline constexpr const char* kDiscoveryProtocolVersion = "2026-07-28";
// A server that keeps announcing further pages would otherwise make the listing grow without end.
inline constexpr std::size_t kMaxToolListPages = 100;
inline constexpr std::size_t kMaxToolListBytes = 16u << 20;

// The single-flight forced termination of one child's process group; its outcome is decided once.
class ProcessTermination {
 public:
  // Success, or the error text.
  using Outcome = std::optional<std::string>;
  // Runs the kill at most once; later and concurrent callers get the same outcome.
  Outcome terminate(std::optional<pid_t> pid);

 private:
  enum class State { not_requested, running, finished };
  std::mutex mutex_;
  std::condition_variable changed_;
  State state_ = State::not_requested;
  Outcome outcome_;
};

// "；已请求强制终止 MCP 子进程树" / "；强制终止 MCP 子进程树失败：{}".
std::string termination_message(const ProcessTermination::Outcome& outcome);
ProcessTermination::Outcome kill_process_group(std::optional<pid_t> pid);

// One failed request: the JSON-RPC error of the server, a time-out, the connection's end, or a limit of
// ours that the server's answers went past (the message says which).
struct RpcError {
  enum class Kind { rpc, timeout, transport_closed, interrupted, limit };
  Kind kind = Kind::rpc;
  std::int64_t code = 0;
  std::string message;
  std::string text() const;
};

template <class T>
using RpcResult = std::expected<T, RpcError>;

struct ProgressNote {
  oxv::Json token;
  double progress = 0;
  std::optional<double> total;
  std::optional<std::string> message;
};

struct Handlers {
  std::function<void(ProgressNote)> on_progress;
  std::function<void()> on_tool_list_changed;
};

struct RequestOptions {
  std::chrono::milliseconds timeout{0};
  bool reset_on_progress = false;
  std::optional<std::chrono::milliseconds> max_total;
};

struct PeerInfo {
  std::optional<std::string> protocol_version;
  std::optional<std::string> server_name;
};

// A command checked just before its start: its canonical path (the child's argument zero, or a
// script's interpreter's script) and how it starts from the bytes the check read, whatever the path
// names by then (a script served to its interpreter, process/launch.h).
struct CheckedCommand {
  std::string path;
  process_task::CheckedStart start;
};

class StdioClient : public std::enable_shared_from_this<StdioClient> {
 public:
  // Starts the child: argv without a shell, exactly `environment`, its own process group, the CPU and
  // open-file limits set before the program runs. The reader thread starts with it.
  static oxv::Result<std::shared_ptr<StdioClient>> spawn(const config::McpStdioServerConfig& config,
                                                         const std::vector<std::string>& environment,
                                                         Handlers handlers,
                                                         const std::optional<CheckedCommand>& checked = std::nullopt);
  ~StdioClient();

  std::optional<pid_t> pid() const { return pid_; }
  const std::shared_ptr<ProcessTermination>& termination() const { return termination_; }
  // The connection's service has ended (end of output, a bad line, close).
  bool closed() const { return closed_.load(); }
  // Waits until the reader has ended, at most the time-out; true when it has.
  bool wait_closed(std::chrono::milliseconds timeout);

  struct Pending {
    std::int64_t id = 0;
  };
  // Sends a request; the id is also its progress token. Writing it is bounded by the request's
  // time-out and ends early ("interrupted") when `abandon` answers true.
  RpcResult<Pending> send_request(const std::string& method, oxv::Json params, const RequestOptions& options,
                                  const std::function<bool()>& abandon = {});
  RpcResult<oxv::Json> await_response(const Pending& pending);
  // Wakes the waiter of the request with an "interrupted" error; the request stays pending.
  void interrupt(const Pending& pending);
  // Waits once more, now with a time-out of its own counted from this call.
  RpcResult<oxv::Json> await_response_for(const Pending& pending, std::chrono::milliseconds timeout);
  // Drops a request nobody waits for any more.
  void forget(const Pending& pending);
  RpcResult<oxv::Json> request(const std::string& method, oxv::Json params, const RequestOptions& options);
  oxv::Status notify(const std::string& method, oxv::Json params,
                     std::chrono::milliseconds limit = std::chrono::milliseconds(1000));
  // One line written whole, under the same lock as every message, or given up: at the deadline
  // ("timeout"), when `abandon` answers true ("interrupted", looked at every 50 ms while the child does
  // not read) or when the client closes. A child that stops reading its input must not hold a writer,
  // and everything queued behind the writer lock (other calls, cancellation, close), for as long as it
  // likes. A line given up halfway leaves the input unreadable, so the connection then ends.
  RpcResult<void> write_line(const std::string& line, std::chrono::steady_clock::time_point deadline,
                             const std::function<bool()>& abandon = {});

  // The lifecycle: the discovery request, or on "method not found" initialize at the fall-back version.
  RpcResult<PeerInfo> initialize(std::chrono::milliseconds timeout);
  const PeerInfo& peer() const { return peer_; }
  // Every page of tools/list within the time-out.
  RpcResult<std::vector<oxv::Json>> list_all_tools(std::chrono::milliseconds timeout);

  // Closes standard input, terminates the process group, kills and waits for the child.
  void close();

 private:
  StdioClient() = default;
  void read_loop();
  void handle_line(std::string_view line);
  void end_service();

  std::unique_ptr<oxv::process::Child> child_;
  std::optional<pid_t> pid_;
  std::shared_ptr<ProcessTermination> termination_ = std::make_shared<ProcessTermination>();
  Handlers handlers_;
  // One writer at a time. A writer waiting for its turn looks at its deadline, its cancel and close
  // every slice of the wait.
  std::mutex write_turn_mutex_;
  std::condition_variable write_turn_cv_;
  bool write_turn_taken_ = false;
  // Set by close() before it takes the writer lock, so a writer waiting on the child lets go at once.
  std::atomic<bool> closing_{false};
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;

  struct Slot {
    std::optional<RpcResult<oxv::Json>> response;
    std::chrono::steady_clock::time_point started;
    std::chrono::steady_clock::time_point last_progress;
    RequestOptions options;
    bool interrupted = false;
  };
  std::mutex mutex_;
  std::condition_variable cv_;
  std::map<std::int64_t, Slot> pending_;
  std::int64_t next_id_ = 0;
  std::atomic<bool> closed_{false};
  bool reader_done_ = false;
  PeerInfo peer_;
  std::mutex close_mutex_;
  bool close_done_ = false;
};

}  // namespace mcp::client
