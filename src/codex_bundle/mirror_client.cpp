#include "codex_bundle/mirror_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/settings.h"
#include "common/text.h"
#include "common/url.h"
#include "common/url_redaction.h"
#include "updates/bundle_mirror.h"

namespace codex_bundle {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kHttpScheme = "http://";
constexpr int kConnectTimeoutMs = 8000;
constexpr int kHeaderReadTimeoutSecs = 20;
constexpr int kBodyReadTimeoutSecs = 120;
constexpr int kWriteTimeoutSecs = 30;
constexpr size_t kReadPiece = 8192;
// A response head is a few hundred bytes; a peer that never ends its header must not grow the buffer
// without end.
constexpr size_t kMaxHeaderBytes = 64 * 1024;
// A chunk size line is a few hex digits; the same reasoning bounds it.
constexpr size_t kMaxChunkSizeLine = 1024;
// No bundle comes near this; a mirror that sends more (or never stops) is cut off here.
constexpr std::uint64_t kDefaultMaxBundleBytes = std::uint64_t{4} << 30;
// The per-read time-outs never end a body that trickles in; this bounds the whole request.
constexpr std::uint64_t kDefaultDownloadTimeoutSecs = 3600;
// Observers publish every report as an event: a few per second are enough for a progress bar.
constexpr auto kProgressInterval = std::chrono::milliseconds(250);

using Clock = std::chrono::steady_clock;

// The limits of one request, read from the settings when it starts.
struct RequestLimits {
  std::uint64_t max_bytes = kDefaultMaxBundleBytes;
  std::uint64_t timeout_secs = kDefaultDownloadTimeoutSecs;
  Clock::time_point deadline;

  static RequestLimits from_settings() {
    RequestLimits limits;
    limits.max_bytes = oxv::settings::get_u64(kDownloadMaxBytesSetting, kDefaultMaxBundleBytes, 1, UINT64_MAX);
    limits.timeout_secs =
        oxv::settings::get_u64(kDownloadTimeoutSetting, kDefaultDownloadTimeoutSecs, 1, 7 * 24 * 3600);
    limits.deadline = Clock::now() + std::chrono::seconds(limits.timeout_secs);
    return limits;
  }
  std::string too_large() const {
    return fmt::format("controlled mirror response exceeds {} byte limit", max_bytes);
  }
  std::string timed_out() const {
    return fmt::format("controlled mirror download timed out after {} seconds", timeout_secs);
  }
};

// Hands the body's progress to the observer, at most once per interval, and always the last report:
// a download that stops part-way (a failure returns early) still reports the bytes it got when the pace
// goes.
class ProgressPace {
 public:
  explicit ProgressPace(const ProgressObserver& observer) : observer_(observer) {}
  ProgressPace(const ProgressPace&) = delete;
  ProgressPace& operator=(const ProgressPace&) = delete;
  ~ProgressPace() {
    if (held_) observer_(held_->first, held_->second);
  }
  void report(std::uint64_t done, std::optional<std::uint64_t> total, bool last = false) {
    if (!observer_) return;
    const auto now = Clock::now();
    if (!last && reported_ && now - last_report_ < kProgressInterval) {
      held_.emplace(done, total);
      return;
    }
    held_.reset();
    reported_ = true;
    last_report_ = now;
    observer_(done, total);
  }

 private:
  const ProgressObserver& observer_;
  bool reported_ = false;
  Clock::time_point last_report_{};
  std::optional<std::pair<std::uint64_t, std::optional<std::uint64_t>>> held_;
};

std::string os_text(int err) { return std::strerror(err); }

bool mirror_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::string_view strip_trailing_slashes(std::string_view text) {
  while (text.ends_with('/')) text.remove_suffix(1);
  return text;
}

// Host and port of a whole base URL "http://host[:port]/...": the LAN mirror's endpoint.
std::pair<std::string, std::uint16_t> base_host_port(std::string_view base) {
  std::string_view rest = base;
  if (rest.starts_with(kHttpScheme)) rest.remove_prefix(kHttpScheme.size());
  const std::string_view authority = rest.substr(0, rest.find('/'));
  const size_t colon = authority.rfind(':');
  std::uint16_t port = 80;
  std::string_view host = authority;
  if (colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    const std::string_view digits = authority.substr(colon + 1);
    std::uint16_t parsed = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), parsed);
    if (ec == std::errc() && end == digits.data() + digits.size()) port = parsed;
  }
  return {std::string(oxv::text::trim(host)), port};
}

bool set_timeout(int fd, int option, int seconds, std::string& error) {
  timeval tv{};
  tv.tv_sec = seconds;
  if (::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) != 0) {
    error = os_text(errno);
    return false;
  }
  return true;
}

// "ip:port", with brackets around an IPv6 address.
std::string socket_address_text(const sockaddr* address) {
  char buffer[INET6_ADDRSTRLEN] = {};
  if (address->sa_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
    ::inet_ntop(AF_INET6, &v6->sin6_addr, buffer, sizeof buffer);
    return fmt::format("[{}]:{}", buffer, ntohs(v6->sin6_port));
  }
  const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
  ::inet_ntop(AF_INET, &v4->sin_addr, buffer, sizeof buffer);
  return fmt::format("{}:{}", buffer, ntohs(v4->sin_port));
}

// Connects one address within the time-out; the connect error otherwise.
oxv::Result<TcpStream> connect_address(const addrinfo& info) {
  const int fd = ::socket(info.ai_family, info.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, info.ai_protocol);
  if (fd < 0) return oxv::fail(os_text(errno));
  TcpStream stream(fd);
  if (::connect(fd, info.ai_addr, info.ai_addrlen) != 0) {
    if (errno != EINPROGRESS) return oxv::fail(os_text(errno));
    pollfd waiting{fd, POLLOUT, 0};
    int ready = 0;
    do {
      ready = ::poll(&waiting, 1, kConnectTimeoutMs);
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) return oxv::fail(os_text(errno));
    if (ready == 0) return oxv::fail(os_text(ETIMEDOUT));
    int so_error = 0;
    socklen_t length = sizeof so_error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &length) != 0) return oxv::fail(os_text(errno));
    if (so_error != 0) return oxv::fail(os_text(so_error));
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return oxv::fail(os_text(errno));
  return stream;
}

// One read of up to `size` bytes, waiting at most `read_timeout_secs` and never past the request's
// deadline; 0 at the end of the stream.
oxv::Result<size_t> read_some(int fd, char* buffer, size_t size, int read_timeout_secs, const RequestLimits& limits) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(limits.deadline - Clock::now());
    if (left.count() <= 0) return oxv::fail(limits.timed_out());
    const auto wait = std::min<std::int64_t>(left.count(), std::int64_t{read_timeout_secs} * 1000);
    pollfd waiting{fd, POLLIN, 0};
    const int ready = ::poll(&waiting, 1, static_cast<int>(wait));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return oxv::fail(fmt::format("controlled mirror read failed: {}", os_text(errno)));
    }
    if (ready == 0) {
      if (Clock::now() >= limits.deadline) return oxv::fail(limits.timed_out());
      return oxv::fail(fmt::format("controlled mirror read failed: {}", os_text(EAGAIN)));
    }
    const ssize_t got = ::recv(fd, buffer, size, 0);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno == EINTR) continue;
    return oxv::fail(fmt::format("controlled mirror read failed: {}", os_text(errno)));
  }
}

oxv::Status write_all_fd(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t put = ::write(fd, bytes.data(), bytes.size());
    if (put < 0) {
      if (errno == EINTR) continue;
      return oxv::fail(os_text(errno));
    }
    bytes.remove_prefix(static_cast<size_t>(put));
  }
  return {};
}

class FileHandle {
 public:
  explicit FileHandle(int fd) : fd_(fd) {}
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

oxv::Result<std::uint16_t> parse_status(std::string_view first_line) {
  std::vector<std::string_view> tokens;
  size_t i = 0;
  while (i < first_line.size()) {
    while (i < first_line.size() && mirror_space(first_line[i])) ++i;
    const size_t start = i;
    while (i < first_line.size() && !mirror_space(first_line[i])) ++i;
    if (i > start) tokens.push_back(first_line.substr(start, i - start));
  }
  if (tokens.size() < 2) return oxv::fail("controlled mirror response missing status");
  std::uint16_t status = 0;
  const std::string_view token = tokens[1];
  auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), status);
  if (ec != std::errc() || end != token.data() + token.size()) {
    return oxv::fail("controlled mirror response missing status");
  }
  return status;
}

std::optional<std::uint64_t> declared_length(const std::vector<std::string>& lines) {
  for (const auto& line : lines) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    if (oxv::text::ascii_lower(oxv::text::trim(std::string_view(line).substr(0, colon))) != "content-length") continue;
    const std::string_view value = oxv::text::trim(std::string_view(line).substr(colon + 1));
    std::uint64_t length = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
    if (ec == std::errc() && end == value.data() + value.size() && !value.empty()) return length;
  }
  return std::nullopt;
}

// Decodes a chunked body piece by piece as it arrives, handing the data on without holding it: a size
// line, the chunk's data, two bytes after the data (skipped unchecked), until a size of 0.
class ChunkedDecoder {
 public:
  using Sink = std::function<oxv::Status(std::string_view data)>;

  oxv::Status feed(std::string_view bytes, const Sink& sink) {
    while (!bytes.empty() && !done_) {
      switch (state_) {
        case State::size_line: {
          const char c = bytes.front();
          bytes.remove_prefix(1);
          if (c == '\n' && line_.ends_with('\r')) {
            line_.pop_back();
            OXV_TRY_VOID(take_size_line());
          } else {
            line_.push_back(c);
            if (line_.size() > kMaxChunkSizeLine) return oxv::fail("invalid chunk size: size line too long");
          }
          break;
        }
        case State::data: {
          const size_t take = static_cast<size_t>(std::min<std::uint64_t>(remaining_, bytes.size()));
          OXV_TRY_VOID(sink(bytes.substr(0, take)));
          bytes.remove_prefix(take);
          remaining_ -= take;
          if (remaining_ == 0) {
            state_ = State::data_end;
            remaining_ = 2;
          }
          break;
        }
        case State::data_end: {
          const size_t skip = static_cast<size_t>(std::min<std::uint64_t>(remaining_, bytes.size()));
          bytes.remove_prefix(skip);
          remaining_ -= skip;
          if (remaining_ == 0) state_ = State::size_line;
          break;
        }
      }
    }
    return {};
  }

  // Whether the final chunk has been read: trailers and anything after them are not needed.
  bool done() const { return done_; }

  // The body's end: an error unless the final chunk was read.
  oxv::Status finish() const {
    if (done_) return {};
    if (state_ == State::size_line) return oxv::fail("chunked body missing size line");
    return oxv::fail("chunked body truncated");
  }

 private:
  enum class State { size_line, data, data_end };

  oxv::Status take_size_line() {
    const std::string line = oxv::text::to_valid_utf8(line_);
    line_.clear();
    const std::string_view digits = oxv::text::trim(line);
    size_t size = 0;
    if (digits.empty()) return oxv::fail("invalid chunk size: cannot parse integer from empty string");
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), size, 16);
    if (ec == std::errc::result_out_of_range) {
      return oxv::fail("invalid chunk size: number too large to fit in target type");
    }
    if (ec != std::errc() || end != digits.data() + digits.size()) {
      return oxv::fail("invalid chunk size: invalid digit found in string");
    }
    if (size == 0) {
      done_ = true;
      return {};
    }
    state_ = State::data;
    remaining_ = size;
    return {};
  }

  State state_ = State::size_line;
  std::string line_;
  std::uint64_t remaining_ = 0;
  bool done_ = false;
};

}  // namespace

TcpStream& TcpStream::operator=(TcpStream&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

TcpStream::~TcpStream() {
  if (fd_ >= 0) ::close(fd_);
}

std::string mirror_bundle_base() {
  return std::string(strip_trailing_slashes(updates::bundle_mirror::bundle_mirror_base()));
}

oxv::Status validate_controlled_mirror_url(std::string_view url) {
  const std::string base = mirror_bundle_base();
  if (url == base) return {};
  if (url.size() > base.size() && oxv::url::stays_under(url, base)) return {};
  // The refused URL is named as it was given, so the user can find it in the manifest or setting; a
  // user part or a credential query value in it is masked, since the text reaches the screen and logs.
  return oxv::fail(fmt::format("OXVANTIS only downloads bundles from {}/; rejected {}", base,
                               oxv::redaction::redact_secrets(url)));
}

oxv::Result<ControlledMirrorUrl> parse_http_url(std::string_view url) {
  OXV_TRY_VOID(validate_controlled_mirror_url(url));
  std::string_view rest = url.substr(kHttpScheme.size());
  const size_t slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  ControlledMirrorUrl parsed;
  parsed.path = slash == std::string_view::npos ? "/" : "/" + std::string(rest.substr(slash + 1));
  const size_t colon = authority.rfind(':');
  std::string_view host = authority;
  parsed.port = 80;
  if (colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    const std::string_view digits = authority.substr(colon + 1);
    std::uint16_t port = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) {
      return oxv::fail(fmt::format("invalid controlled mirror port: {}", digits));
    }
    parsed.port = port;
  }
  parsed.host = std::string(oxv::text::trim(host));
  if (parsed.host.empty()) return oxv::fail(fmt::format("controlled mirror URL has no host: {}", url));
  return parsed;
}

std::vector<MirrorEndpoint> controlled_mirror_endpoints(const ControlledMirrorUrl& url) {
  std::vector<MirrorEndpoint> endpoints{{url.host, "public", url.port}};
  // Every accepted URL lies under the bundle base, so a LAN mirror serves it too; one is asked only
  // when the user named it.
  const auto lan = updates::bundle_mirror::lan_mirror_base();
  if (lan && !env_flag("OXVANTIS_DISABLE_LAN_MIRROR_FALLBACK")) {
    auto [host, port] = base_host_port(*lan);
    endpoints.push_back({std::move(host), "lan fallback", port});
  }
  return endpoints;
}

oxv::Result<TcpStream> connect_http_endpoint(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) {
    const std::string cause = rc == EAI_SYSTEM ? os_text(errno) : ::gai_strerror(rc);
    return oxv::fail(fmt::format("{}:{} resolve failed: {}", host, port, cause));
  }
  if (found == nullptr) return oxv::fail(fmt::format("{}:{} resolved to no addresses", host, port));
  std::string last_error;
  for (const addrinfo* info = found; info != nullptr; info = info->ai_next) {
    auto stream = connect_address(*info);
    if (stream) {
      ::freeaddrinfo(found);
      return std::move(*stream);
    }
    last_error = fmt::format("{}: {}", socket_address_text(info->ai_addr), stream.error());
  }
  ::freeaddrinfo(found);
  return oxv::fail(std::move(last_error));
}

oxv::Status http_download_to_path_from_endpoint(const ControlledMirrorUrl& url, const MirrorEndpoint& endpoint,
                                                 const fs::path& destination, const ProgressObserver& progress) {
  const RequestLimits limits = RequestLimits::from_settings();
  OXV_TRY(TcpStream stream, connect_http_endpoint(endpoint.host, endpoint.port));
  const int fd = stream.fd();
  std::string error;
  if (!set_timeout(fd, SO_RCVTIMEO, kHeaderReadTimeoutSecs, error) ||
      !set_timeout(fd, SO_SNDTIMEO, kWriteTimeoutSecs, error)) {
    return oxv::fail(error);
  }

  // The Host line names the URL's host even at the LAN mirror, which serves the mirror's folder by it.
  const std::string request = fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\nAccept: */*\r\nConnection: close\r\n\r\n",
                                          url.path, url.host);
  std::string_view pending = request;
  while (!pending.empty()) {
    const ssize_t put = ::send(fd, pending.data(), pending.size(), MSG_NOSIGNAL);
    if (put < 0) {
      if (errno == EINTR) continue;
      return oxv::fail(fmt::format("controlled mirror write failed: {}", os_text(errno)));
    }
    pending.remove_prefix(static_cast<size_t>(put));
  }

  std::string buffer;
  size_t separator = std::string::npos;
  char piece[kReadPiece];
  while (separator == std::string::npos) {
    OXV_TRY(const size_t got, read_some(fd, piece, sizeof piece, kHeaderReadTimeoutSecs, limits));
    if (got == 0) return oxv::fail("controlled mirror response missing header separator");
    buffer.append(piece, got);
    separator = buffer.find("\r\n\r\n");
    if ((separator == std::string::npos && buffer.size() > kMaxHeaderBytes + 3) ||
        (separator != std::string::npos && separator > kMaxHeaderBytes)) {
      return oxv::fail("controlled mirror response header too large");
    }
  }
  if (!set_timeout(fd, SO_RCVTIMEO, kBodyReadTimeoutSecs, error)) return oxv::fail(error);

  const std::string header = oxv::text::to_valid_utf8(std::string_view(buffer).substr(0, separator));
  std::vector<std::string> lines;
  size_t start = 0;
  for (;;) {
    const size_t end = header.find('\n', start);
    std::string line = header.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (line.ends_with('\r')) line.pop_back();
    lines.push_back(std::move(line));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  OXV_TRY(const std::uint16_t status, parse_status(lines.front()));
  if (status < 200 || status > 299) return oxv::fail(fmt::format("controlled mirror returned {}", status));

  std::string_view early_body = std::string_view(buffer).substr(separator + 4);
  bool chunked = false;
  for (const auto& line : lines) {
    if (oxv::text::ascii_lower(line) == "transfer-encoding: chunked") chunked = true;
  }

  const int out = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) return oxv::fail(os_text(errno));
  FileHandle file(out);
  ProgressPace pace(progress);
  std::uint64_t total = 0;
  // Every body goes to the file as it arrives, never held whole, and stops at the byte cap.
  auto write_body = [&](std::string_view bytes) -> oxv::Status {
    if (bytes.size() > limits.max_bytes - total) return oxv::fail(limits.too_large());
    OXV_TRY_VOID(write_all_fd(out, bytes));
    total += bytes.size();
    return {};
  };

  if (chunked) {
    ChunkedDecoder decoder;
    OXV_TRY_VOID(decoder.feed(early_body, write_body));
    pace.report(total, std::nullopt);
    while (!decoder.done()) {
      OXV_TRY(const size_t got, read_some(fd, piece, sizeof piece, kBodyReadTimeoutSecs, limits));
      if (got == 0) break;
      OXV_TRY_VOID(decoder.feed(std::string_view(piece, got), write_body));
      pace.report(total, std::nullopt);
    }
    OXV_TRY_VOID(decoder.finish());
    pace.report(total, total, true);
    return {};
  }

  const std::optional<std::uint64_t> declared = declared_length(lines);
  if (declared && *declared > limits.max_bytes) return oxv::fail(limits.too_large());
  OXV_TRY_VOID(write_body(early_body));
  pace.report(total, declared);
  for (;;) {
    OXV_TRY(const size_t got, read_some(fd, piece, sizeof piece, kBodyReadTimeoutSecs, limits));
    if (got == 0) break;
    OXV_TRY_VOID(write_body(std::string_view(piece, got)));
    pace.report(total, declared);
  }
  if (declared && total != *declared) {
    return oxv::fail(fmt::format("controlled mirror response truncated: downloaded {} of {} bytes", total, *declared));
  }
  pace.report(total, declared, true);
  return {};
}

oxv::Status http_download_to_path(std::string_view url, const fs::path& destination, const ProgressObserver& progress) {
  OXV_TRY_VOID(updates::bundle_mirror::validate_settings());
  OXV_TRY(const ControlledMirrorUrl parsed, parse_http_url(url));
  if (destination.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(destination.parent_path(), ec);
    if (ec) return oxv::fail(ec.message());
  }
  std::vector<std::string> failures;
  for (const auto& endpoint : controlled_mirror_endpoints(parsed)) {
    std::error_code ignored;
    fs::remove(destination, ignored);
    auto done = http_download_to_path_from_endpoint(parsed, endpoint, destination, progress);
    if (done) return {};
    failures.push_back(fmt::format("{}={}", endpoint.label, done.error()));
  }
  // A partial body is of no use to anyone and may be large.
  std::error_code ignored;
  fs::remove(destination, ignored);
  return oxv::fail(fmt::format("controlled mirror download failed: {}", fmt::join(failures, "; ")));
}

oxv::Result<std::string> decode_chunked_body(std::string_view body) {
  std::string out;
  ChunkedDecoder decoder;
  OXV_TRY_VOID(decoder.feed(body, [&out](std::string_view data) -> oxv::Status {
    out.append(data);
    return {};
  }));
  OXV_TRY_VOID(decoder.finish());
  return out;
}

oxv::Status validate_manifest_urls(const oxv::Json& value, std::string_view path) {
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    if (text.starts_with("http://") || text.starts_with("https://")) {
      auto accepted = validate_controlled_mirror_url(text);
      if (!accepted) return oxv::fail(fmt::format("{} in bundle-manifest.json at {}", accepted.error(), path));
    }
    return {};
  }
  if (value.is_array()) {
    size_t index = 0;
    for (const auto& element : value) {
      OXV_TRY_VOID(validate_manifest_urls(element, fmt::format("{}[{}]", path, index)));
      ++index;
    }
    return {};
  }
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      OXV_TRY_VOID(validate_manifest_urls(it.value(), fmt::format("{}.{}", path, it.key())));
    }
  }
  return {};
}

std::optional<std::string> validate_configured_download_url(const MarketAppConfig& config) {
  if (config.manifest_error) return config.manifest_error;
  if (config.download_url) {
    auto accepted = validate_controlled_mirror_url(*config.download_url);
    if (!accepted) return accepted.error();
  }
  return std::nullopt;
}

}  // namespace codex_bundle
