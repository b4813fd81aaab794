// The bridge to the paired format-converter app ("岩舟"): pairing through a pairing file in the
// temporary folder, the JSON-RPC session on its Unix domain socket (one compact JSON line each way per
// request), the resume of a broken session, the calls of the converter's methods and the wait for a
// conversion job. One bridge state exists per process, behind one mutex; every exchange with the
// converter runs with that lock held.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/lock.h"
#include "common/result.h"
#include "converter_bridge/external_tool.h"

namespace converter_bridge {

inline constexpr std::string_view kStatePoisoned = "沃凡缇 Bridge 状态不可用";
inline constexpr std::string_view kInvalidRequestId = "沃凡缇连接请求 ID 无效";
inline constexpr std::string_view kOutsideTempFolder = "岩舟连接地址不在受保护的临时目录内";
// A pairing file that is not safely this user's own is refused with what is wrong with it.
inline constexpr std::string_view kPairingFileLink = "岩舟连接请求文件是符号链接，已拒绝";
inline constexpr std::string_view kPairingFileNotRegular = "岩舟连接请求文件不是普通文件，已拒绝";
inline constexpr std::string_view kPairingFileForeign = "岩舟连接请求文件属于其他用户，已拒绝";
inline constexpr std::string_view kPairingFileWritable = "岩舟连接请求文件可被其他用户修改，已拒绝";
inline constexpr std::string_view kPairingFileTooLarge = "岩舟连接请求文件过大，已拒绝";
inline constexpr std::string_view kNotPaired = "沃凡缇尚未连接岩舟，请在岩舟桌面点击“连接沃凡缇”";
inline constexpr std::string_view kClientProductId = "cn.oxvantis.desktop";
inline constexpr std::string_view kServerProductId = "com.talq.converter";
inline constexpr size_t kFrameLimit = 1048576;

// An open socket, closed when dropped.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket();
  Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Socket& operator=(Socket&& other) noexcept;
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// Request ids: 1 to 96 bytes of ASCII letters, digits, "-" and "_".
bool valid_request_id(std::string_view id);

// The temporary folder (TMPDIR, else "/tmp") and the pairing file of a request id in it.
std::filesystem::path temp_folder();
std::filesystem::path pairing_file(std::string_view request_id);

struct BridgeStatus {
  bool connected = false;
  std::optional<std::string> session_id;
  std::optional<std::string> socket_path;
  std::optional<std::string> last_error;

  // {"connected", "session_id", "socket_path", "last_error"}, absent values as null.
  oxv::Json to_json_value() const;
};

struct BridgeConnection {
  std::string session_id;
  std::filesystem::path socket_path;
  std::string resume_token;
  std::uint64_t next_request_id = 3;
  Socket socket;
};

struct ResumableSession {
  std::string session_id;
  std::filesystem::path socket_path;
  std::string resume_token;
};

// One request on the socket and its reply's result; `next_id` is taken and advanced.
oxv::Result<oxv::Json> rpc_request(int socket, std::uint64_t& next_id, std::string_view method, const oxv::Json& params);

class ConverterBridge : public external_tool::ExternalToolProvider {
 public:
  ConverterBridge() = default;

  oxv::Result<BridgeStatus> connect_request(std::string_view request_id);
  oxv::Result<BridgeStatus> resume();
  oxv::Status connect_if_needed(const std::optional<std::string>& request_id);
  void disconnect();
  BridgeStatus status() const;

  // Stores the text as the last error and returns it as an error value.
  std::unexpected<std::string> record_error(std::string text);

  // One converter method on the session: adds "protocol_version" and "session_id" to the params; any
  // failure of the exchange turns the connection into a resumable session.
  oxv::Result<oxv::Json> call(std::string_view method, oxv::Json params);
  oxv::Result<oxv::Json> invoke(external_tool::ExternalToolMethod method, oxv::Json params) override;

  // The read and write time-out of the socket, set right after connecting (15 s).
  void set_io_timeout(std::chrono::milliseconds timeout) { io_timeout_ = timeout; }

  bool has_connection() const { return connection_.has_value(); }

 private:
  oxv::Result<Socket> open_socket(const std::filesystem::path& path);
  void commit(BridgeConnection connection);

  std::optional<BridgeConnection> connection_;
  std::optional<ResumableSession> resumable_;
  std::optional<std::string> last_error_;
  std::chrono::milliseconds io_timeout_{15000};
};

using SharedBridge = std::shared_ptr<oxv::Mutex<ConverterBridge>>;

// A new bridge state, disconnected.
SharedBridge shared();

// Locks the bridge and pairs with the request; the status or the error text.
oxv::Result<BridgeStatus> connect_request(const SharedBridge& bridge, std::string_view request_id);
oxv::Result<BridgeStatus> status(const SharedBridge& bridge);
oxv::Result<oxv::Json> invoke(const SharedBridge& bridge, external_tool::ExternalToolMethod method, oxv::Json params);

// A copy of the newest snapshot of the job among the event items ("job" before "payload"), or none.
std::optional<oxv::Json> find_job_event(const oxv::Json& items, std::string_view job_id);

// Waits for the job to finish, through the event stream when a subscription is given and the job query;
// the lock is taken per request, never across the 250 ms sleeps.
struct PollOptions {
  std::chrono::milliseconds sleep{250};
  std::chrono::seconds limit{86399};
};
oxv::Result<oxv::Json> poll_job(const SharedBridge& bridge, std::string_view job_id,
                                const std::optional<std::string>& subscription_id, std::int64_t after_sequence,
                                const PollOptions& options = {});

bool is_finished_status(const oxv::Json& status);

}  // namespace converter_bridge
