#include "converter_bridge/bridge.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "common/record.h"
#include "common/settings.h"
#include "common/text.h"

namespace converter_bridge {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kProtocolVersion = "1.0";
constexpr size_t kPairingFileLimit = 1048576;

std::string system_error(int code) { return std::strerror(code); }

std::int64_t now_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return seconds < 0 ? 0 : seconds;
}

oxv::Json client_identity() { return oxv::Json{{"product_id", kClientProductId}}; }

oxv::Json hello_params() {
  oxv::Json params = oxv::Json::object();
  params["protocol_versions"] = oxv::Json::array({kProtocolVersion});
  params["client"] = client_identity();
  return params;
}

struct PairingRequest {
  std::string request_id;
  std::string challenge_id;
  std::string code;
  std::int64_t expires_at = 0;
  std::string socket_path;
  std::string protocol_version;
  std::string server_product_id;
};

oxv::Result<PairingRequest> parse_pairing(std::string_view text) {
  OXV_TRY(const oxv::Json doc, oxv::json::parse(text));
  if (!doc.is_object()) return oxv::fail(oxv::record_detail::invalid_type(doc, "struct PairingRequest"));
  PairingRequest out;
  auto text_member = [&doc](std::string_view key, std::string& into) -> oxv::Status {
    auto it = doc.find(key);
    if (it == doc.end()) return oxv::fail(fmt::format("missing field `{}`", key));
    return oxv::record_detail::read_text(*it, into);
  };
  OXV_TRY_VOID(text_member("request_id", out.request_id));
  OXV_TRY_VOID(text_member("challenge_id", out.challenge_id));
  OXV_TRY_VOID(text_member("code", out.code));
  auto expires = doc.find("expires_at");
  if (expires == doc.end()) return oxv::fail("missing field `expires_at`");
  OXV_TRY_VOID(oxv::record_detail::read_signed(*expires, std::numeric_limits<std::int64_t>::min(),
                                               std::numeric_limits<std::int64_t>::max(), "i64", out.expires_at));
  OXV_TRY_VOID(text_member("socket_path", out.socket_path));
  OXV_TRY_VOID(text_member("protocol_version", out.protocol_version));
  OXV_TRY_VOID(text_member("server_product_id", out.server_product_id));
  return out;
}

// Why a pairing file could not be read: absent or unreadable (`refused` empty, the system's text in
// `detail`), or a file that is not safely this user's own (`refused` says what is wrong with it).
struct PairingReadError {
  std::string refused;
  std::string detail;
};

PairingReadError refuse(std::string_view text) { return PairingReadError{std::string(text), {}}; }

// The pairing file lies in a folder other users may write to: only a regular file of this user that
// nobody else can write is taken, opened without following a link and without blocking on a FIFO.
std::expected<std::string, PairingReadError> read_pairing_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int code = errno;
    if (code == ELOOP) return std::unexpected(refuse(kPairingFileLink));
    return std::unexpected(PairingReadError{{}, system_error(code)});
  }
  Socket closer(fd);
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::unexpected(PairingReadError{{}, system_error(errno)});
  if (!S_ISREG(info.st_mode)) return std::unexpected(refuse(kPairingFileNotRegular));
  if (info.st_uid != ::geteuid()) return std::unexpected(refuse(kPairingFileForeign));
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) return std::unexpected(refuse(kPairingFileWritable));
  if (static_cast<uint64_t>(info.st_size) > kPairingFileLimit) return std::unexpected(refuse(kPairingFileTooLarge));
  std::string bytes;
  char buffer[8192];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(PairingReadError{{}, system_error(errno)});
    }
    if (got == 0) break;
    bytes.append(buffer, static_cast<size_t>(got));
    if (bytes.size() > kPairingFileLimit) return std::unexpected(refuse(kPairingFileTooLarge));
  }
  return bytes;
}

// Whether the socket path lies under the temporary folder once links and ".." in its folder are
// resolved; the socket itself must not be a link.
bool socket_in_temp_folder(const fs::path& socket_path) {
  std::error_code ec;
  const fs::path absolute = fs::absolute(socket_path, ec);
  if (ec) return false;
  const fs::path name = absolute.filename();
  if (name.empty() || name == "." || name == "..") return false;
  const fs::path folder = fs::weakly_canonical(absolute.parent_path(), ec);
  if (ec) return false;
  const fs::path root = fs::weakly_canonical(temp_folder(), ec);
  if (ec) return false;
  const fs::path resolved = folder / name;
  auto r = root.begin();
  auto p = resolved.begin();
  for (; r != root.end(); ++r, ++p) {
    if (r->empty() && std::next(r) == root.end()) break;  // a trailing separator of the root
    if (p == resolved.end() || *p != *r) return false;
  }
  return true;
}

void set_timeout(int fd, int option, std::chrono::milliseconds timeout, oxv::Status& status) {
  if (!status) return;
  struct timeval value {};
  value.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  value.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  if (::setsockopt(fd, SOL_SOCKET, option, &value, sizeof value) != 0) {
    status = oxv::fail("设置岩舟连接超时失败: " + system_error(errno));
  }
}

// Reads one line (newline included) without taking any byte after it from the socket: the bytes are
// looked at before they are taken.
oxv::Result<std::string> read_reply_line(int fd) {
  std::string line;
  char buffer[8192];
  for (;;) {
    const ssize_t peeked = ::recv(fd, buffer, sizeof buffer, MSG_PEEK);
    if (peeked < 0) {
      if (errno == EINTR) continue;
      return oxv::fail("读取岩舟 Agent API 响应失败: " + system_error(errno));
    }
    if (peeked == 0) break;
    const void* newline = std::memchr(buffer, '\n', static_cast<size_t>(peeked));
    const size_t take = newline ? static_cast<size_t>(static_cast<const char*>(newline) - buffer) + 1
                                : static_cast<size_t>(peeked);
    size_t taken = 0;
    while (taken < take) {
      const ssize_t got = ::recv(fd, buffer + taken, take - taken, 0);
      if (got < 0) {
        if (errno == EINTR) continue;
        return oxv::fail("读取岩舟 Agent API 响应失败: " + system_error(errno));
      }
      if (got == 0) break;
      taken += static_cast<size_t>(got);
    }
    line.append(buffer, taken);
    if (line.size() > kFrameLimit) return oxv::fail("岩舟 Agent API 响应超过协议帧大小限制");
    if (newline) break;
  }
  if (!oxv::text::is_valid_utf8(line)) {
    return oxv::fail("读取岩舟 Agent API 响应失败: stream did not contain valid UTF-8");
  }
  return line;
}

}  // namespace

Socket::~Socket() {
  if (fd_ >= 0) ::close(fd_);
}

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

bool valid_request_id(std::string_view id) {
  if (id.empty() || id.size() > 96) return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

fs::path temp_folder() {
  auto value = oxv::settings::get("TMPDIR");
  if (value && !value->empty()) return fs::path(*value);
  return fs::path("/tmp");
}

fs::path pairing_file(std::string_view request_id) {
  return temp_folder() / "talqconverter" / "pairing" / (std::string(request_id) + ".json");
}

oxv::Json BridgeStatus::to_json_value() const {
  oxv::Json out = oxv::Json::object();
  out["connected"] = connected;
  out["session_id"] = session_id ? oxv::Json(*session_id) : oxv::Json(nullptr);
  out["socket_path"] = socket_path ? oxv::Json(*socket_path) : oxv::Json(nullptr);
  out["last_error"] = last_error ? oxv::Json(*last_error) : oxv::Json(nullptr);
  return out;
}

oxv::Result<oxv::Json> rpc_request(int socket, std::uint64_t& next_id, std::string_view method,
                                   const oxv::Json& params) {
  const std::uint64_t id = next_id;
  if (next_id != std::numeric_limits<std::uint64_t>::max()) ++next_id;
  oxv::Json request = oxv::Json::object();
  request["jsonrpc"] = "2.0";
  request["id"] = id;
  request["method"] = method;
  request["params"] = params;
  std::string bytes = oxv::json::compact(request);
  if (bytes.size() > kFrameLimit) return oxv::fail("沃凡缇请求超过本地协议帧大小限制");
  bytes.push_back('\n');
  size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t wrote = ::send(socket, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return oxv::fail("写入岩舟 Agent API 失败: " + system_error(errno));
    }
    sent += static_cast<size_t>(wrote);
  }
  const int reader = ::fcntl(socket, F_DUPFD_CLOEXEC, 0);
  if (reader < 0) return oxv::fail("读取岩舟 Agent API 失败: " + system_error(errno));
  Socket reader_handle(reader);
  OXV_TRY(const std::string line, read_reply_line(reader));
  auto reply = oxv::json::parse(oxv::text::trim_end(line));
  if (!reply) return oxv::fail("岩舟 Agent API 返回无效 JSON: " + reply.error());
  if (reply->is_object()) {
    if (auto error = reply->find("error"); error != reply->end()) {
      if (error->is_object()) {
        if (auto data = error->find("data"); data != error->end() && data->is_object()) {
          if (auto key = data->find("message_key"); key != data->end() && key->is_string()) {
            return oxv::fail(key->get<std::string>());
          }
        }
        if (auto message = error->find("message"); message != error->end() && message->is_string()) {
          return oxv::fail(message->get<std::string>());
        }
      }
      return oxv::fail("岩舟 Agent API 请求失败");
    }
    if (auto result = reply->find("result"); result != reply->end()) return *result;
  }
  return oxv::fail("岩舟 Agent API 响应缺少 result");
}

std::unexpected<std::string> ConverterBridge::record_error(std::string text) {
  last_error_ = text;
  return std::unexpected(std::move(text));
}

oxv::Result<Socket> ConverterBridge::open_socket(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return oxv::fail("无法连接岩舟本地 Agent API: " + system_error(errno));
  // Only a socket of this user is a converter of this user.
  if (!S_ISSOCK(info.st_mode) || info.st_uid != ::geteuid()) return oxv::fail(std::string(kOutsideTempFolder));
  struct sockaddr_un address {};
  address.sun_family = AF_UNIX;
  if (path.native().size() >= sizeof address.sun_path) {
    return oxv::fail("无法连接岩舟本地 Agent API: " + system_error(ENAMETOOLONG));
  }
  std::memcpy(address.sun_path, path.c_str(), path.native().size());
  Socket socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (socket.fd() < 0) return oxv::fail("无法连接岩舟本地 Agent API: " + system_error(errno));
  if (::connect(socket.fd(), reinterpret_cast<const struct sockaddr*>(&address), sizeof address) != 0) {
    return oxv::fail("无法连接岩舟本地 Agent API: " + system_error(errno));
  }
  // The time-outs bound the handshake too, so a silent peer cannot hold the bridge.
  oxv::Status timeouts;
  set_timeout(socket.fd(), SO_RCVTIMEO, io_timeout_, timeouts);
  set_timeout(socket.fd(), SO_SNDTIMEO, io_timeout_, timeouts);
  if (!timeouts) return oxv::fail(timeouts.error());
  struct ucred peer {};
  socklen_t length = sizeof peer;
  if (::getsockopt(socket.fd(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != ::geteuid()) {
    return oxv::fail(std::string(kOutsideTempFolder));
  }
  return socket;
}

void ConverterBridge::commit(BridgeConnection connection) {
  connection_.reset();
  connection_ = std::move(connection);
  last_error_.reset();
}

oxv::Result<BridgeStatus> ConverterBridge::connect_request(std::string_view request_id) {
  if (!valid_request_id(request_id)) return oxv::fail(std::string(kInvalidRequestId));
  auto bytes = read_pairing_file(pairing_file(request_id));
  if (!bytes) {
    if (!bytes.error().refused.empty()) return record_error(bytes.error().refused);
    return oxv::fail("找不到岩舟连接请求，请重新点击岩舟桌面的“连接沃凡缇”: " + bytes.error().detail);
  }
  auto pairing = parse_pairing(*bytes);
  if (!pairing) return oxv::fail("岩舟连接请求格式无效: " + pairing.error());
  if (pairing->protocol_version != kProtocolVersion) return record_error("TALQConverter 协议版本不兼容");
  if (pairing->server_product_id != kServerProductId) return record_error("连接目标不是岩舟格式转换工具");
  if (pairing->request_id != request_id) return record_error("岩舟连接请求 ID 不匹配");
  if (pairing->expires_at < now_seconds()) return record_error("沃凡缇连接请求已过期，请从岩舟桌面重新发起");
  const fs::path socket_path(pairing->socket_path);
  if (!socket_in_temp_folder(socket_path)) return record_error(std::string(kOutsideTempFolder));

  auto opened = open_socket(socket_path);
  if (!opened) {
    if (opened.error() == kOutsideTempFolder) return record_error(opened.error());
    return oxv::fail(opened.error());
  }
  Socket socket = std::move(*opened);
  std::uint64_t next_id = 1;
  OXV_TRY_VOID(rpc_request(socket.fd(), next_id, "system.hello", hello_params()));
  oxv::Json open = oxv::Json::object();
  open["protocol_version"] = kProtocolVersion;
  open["challenge_id"] = pairing->challenge_id;
  open["challenge_response"] = pairing->code;
  open["client"] = client_identity();
  OXV_TRY(const oxv::Json session, rpc_request(socket.fd(), next_id, "session.open", open));
  const oxv::Json* session_id = session.is_object() && session.contains("session_id") ? &session["session_id"] : nullptr;
  if (session_id == nullptr || !session_id->is_string()) return oxv::fail("岩舟未返回有效会话");
  const oxv::Json* token = session.contains("resume_token") ? &session["resume_token"] : nullptr;
  if (token == nullptr || !token->is_string()) return oxv::fail("岩舟未返回有效恢复令牌");

  BridgeConnection connection{session_id->get<std::string>(), socket_path, token->get<std::string>(), 3,
                              std::move(socket)};
  resumable_ = ResumableSession{connection.session_id, connection.socket_path, connection.resume_token};
  commit(std::move(connection));
  return status();
}

oxv::Result<BridgeStatus> ConverterBridge::resume() {
  if (!resumable_) return oxv::fail("尚未连接岩舟格式转换工具");
  const ResumableSession saved = *resumable_;
  OXV_TRY(Socket socket, open_socket(saved.socket_path));
  std::uint64_t next_id = 1;
  OXV_TRY_VOID(rpc_request(socket.fd(), next_id, "system.hello", hello_params()));
  oxv::Json params = oxv::Json::object();
  params["protocol_version"] = kProtocolVersion;
  params["session_id"] = saved.session_id;
  params["resume_token"] = saved.resume_token;
  params["client"] = client_identity();
  OXV_TRY_VOID(rpc_request(socket.fd(), next_id, "session.resume", params));
  commit(BridgeConnection{saved.session_id, saved.socket_path, saved.resume_token, 3, std::move(socket)});
  return status();
}

oxv::Status ConverterBridge::connect_if_needed(const std::optional<std::string>& request_id) {
  if (connection_) return {};
  if (resumable_) {
    OXV_TRY_VOID(resume());
    return {};
  }
  if (request_id && !oxv::text::trim(*request_id).empty()) {
    OXV_TRY_VOID(connect_request(*request_id));
    return {};
  }
  return oxv::fail(std::string(kNotPaired));
}

void ConverterBridge::disconnect() {
  if (connection_) {
    oxv::Json params = oxv::Json::object();
    params["protocol_version"] = kProtocolVersion;
    params["session_id"] = connection_->session_id;
    (void)rpc_request(connection_->socket.fd(), connection_->next_request_id, "session.close", params);
    connection_.reset();
  }
  resumable_.reset();
}

BridgeStatus ConverterBridge::status() const {
  BridgeStatus out;
  out.connected = connection_.has_value();
  if (connection_) {
    out.session_id = connection_->session_id;
    out.socket_path = oxv::text::to_valid_utf8(connection_->socket_path.native());
  } else if (resumable_) {
    out.session_id = resumable_->session_id;
    out.socket_path = oxv::text::to_valid_utf8(resumable_->socket_path.native());
  }
  out.last_error = last_error_;
  return out;
}

oxv::Result<oxv::Json> ConverterBridge::call(std::string_view method, oxv::Json params) {
  if (!connection_) {
    if (!resumable_) return oxv::fail("尚未连接岩舟格式转换工具，请先从岩舟桌面发起连接");
    OXV_TRY_VOID(resume());
  }
  if (!params.is_object()) return oxv::fail("Bridge 参数必须是 JSON 对象");
  // An existing member keeps its place; a new one goes after the caller's members.
  params["protocol_version"] = kProtocolVersion;
  params["session_id"] = connection_->session_id;
  auto result = rpc_request(connection_->socket.fd(), connection_->next_request_id, method, params);
  if (result) return result;
  resumable_ = ResumableSession{connection_->session_id, connection_->socket_path, connection_->resume_token};
  connection_.reset();
  return record_error(result.error());
}

oxv::Result<oxv::Json> ConverterBridge::invoke(external_tool::ExternalToolMethod method, oxv::Json params) {
  return call(external_tool::method_name(method), std::move(params));
}

SharedBridge shared() { return std::make_shared<oxv::Mutex<ConverterBridge>>("converter bridge"); }

oxv::Result<BridgeStatus> connect_request(const SharedBridge& bridge, std::string_view request_id) {
  auto guard = bridge->lock();
  if (!guard) return oxv::fail(std::string(kStatePoisoned));
  return (*guard)->connect_request(request_id);
}

oxv::Result<BridgeStatus> status(const SharedBridge& bridge) {
  auto guard = bridge->lock();
  if (!guard) return oxv::fail(std::string(kStatePoisoned));
  return (*guard)->status();
}

oxv::Result<oxv::Json> invoke(const SharedBridge& bridge, external_tool::ExternalToolMethod method, oxv::Json params) {
  auto guard = bridge->lock();
  if (!guard) return oxv::fail(std::string(kStatePoisoned));
  return (*guard)->invoke(method, std::move(params));
}

bool is_finished_status(const oxv::Json& status) {
  if (!status.is_string()) return false;
  const auto& text = status.get_ref<const std::string&>();
  return text == "succeeded" || text == "failed" || text == "cancelled" || text == "interrupted";
}

std::optional<oxv::Json> find_job_event(const oxv::Json& items, std::string_view job_id) {
  if (!items.is_array()) return std::nullopt;
  for (auto it = items.rbegin(); it != items.rend(); ++it) {
    if (!it->is_object()) continue;
    const oxv::Json* snapshot = nullptr;
    if (auto job = it->find("job"); job != it->end()) snapshot = &*job;
    else if (auto payload = it->find("payload"); payload != it->end()) snapshot = &*payload;
    if (snapshot == nullptr || !snapshot->is_object()) continue;
    auto id = snapshot->find("job_id");
    if (id != snapshot->end() && id->is_string() && id->get_ref<const std::string&>() == job_id) return *snapshot;
  }
  return std::nullopt;
}

oxv::Result<oxv::Json> poll_job(const SharedBridge& bridge, std::string_view job_id,
                                const std::optional<std::string>& subscription_id, std::int64_t after_sequence,
                                const PollOptions& options) {
  const auto start = std::chrono::steady_clock::now();
  std::int64_t cursor = after_sequence < 0 ? 0 : after_sequence;
  for (;;) {
    if (subscription_id) {
      oxv::Result<oxv::Json> batch = oxv::fail(std::string());
      if (auto guard = bridge->lock()) {
        oxv::Json params = oxv::Json::object();
        params["subscription_id"] = *subscription_id;
        params["after_sequence"] = cursor;
        params["wait_ms"] = 250;
        params["limit"] = 50;
        batch = (*guard)->invoke(external_tool::ExternalToolMethod::kEventsNext, std::move(params));
      }
      if (batch && batch->is_object()) {
        if (auto items = batch->find("items"); items != batch->end() && items->is_array()) {
          if (auto snapshot = find_job_event(*items, job_id); snapshot && is_finished_status((*snapshot).value("status", oxv::Json()))) {
            return *snapshot;
          }
        }
        if (auto next = batch->find("next_sequence"); next != batch->end()) {
          if (auto value = oxv::json::as_i64(*next); value && next->is_number_integer() && *value >= cursor) cursor = *value;
        }
      }
    }
    {
      auto guard = bridge->lock();
      if (!guard) return oxv::fail(std::string(kStatePoisoned));
      oxv::Json params = oxv::Json::object();
      params["job_id"] = job_id;
      OXV_TRY(oxv::Json job, (*guard)->invoke(external_tool::ExternalToolMethod::kJobGet, std::move(params)));
      if (job.is_object() && is_finished_status(job.value("status", oxv::Json()))) return job;
    }
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    if (elapsed > options.limit) return oxv::fail("岩舟转换任务等待超时");
    std::this_thread::sleep_for(options.sleep);
  }
}

}  // namespace converter_bridge
