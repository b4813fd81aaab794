/*
 * Accepts connections on a loopback address, parses one HTTP/1.1 request from each and hands it to
 * the caller's handler, which writes the reply bytes itself. The constructor binds the socket and
 * starts the accept thread; that thread gives each connection its own thread, which reads the
 * request, runs the handler and closes the socket. Stopping goes through a flag and condition
 * variable shared with the connections, a pipe that wakes the accept thread, and a locked list of
 * open sockets. The http_ functions only build strings for a handler to write.
 */
#include "support/loopback_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <stdexcept>

#include "common/text.h"

namespace oxv::testing {
namespace {

constexpr std::size_t kLoopbackMaxHead = 64 * 1024;
// A larger Content-Length is cut down to this, while a chunked body that would pass it makes the
// read return false.
constexpr std::size_t kLoopbackMaxBody = 64 * 1024 * 1024;

std::string_view loopback_trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

const char* loopback_reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// Leaves out the blank line that ends a head, so the caller can still add its framing header,
// Content-Length or Transfer-Encoding.
std::string loopback_head(int status, std::string_view content_type, const std::vector<std::string>& extra) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + loopback_reason(status) + "\r\n";
  if (!content_type.empty()) head += "Content-Type: " + std::string(content_type) + "\r\n";
  for (const auto& line : extra) head += line + "\r\n";
  head += "Connection: close\r\n";
  return head;
}

// Reads one request; false when the peer sent nothing usable.
bool loopback_read_request(int fd, ReceivedRequest& out) {
  std::string data;
  char buffer[16384];
  std::size_t head_end = std::string::npos;
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    if (data.size() > kLoopbackMaxHead) return false;
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  // A view into data, which must stay unchanged until the headers are parsed; later reads append
  // to rest, a copy.
  std::string_view head(data.data(), head_end);
  std::size_t line_end = head.find("\r\n");
  std::string_view request_line = head.substr(0, line_end);
  auto sp1 = request_line.find(' ');
  // When sp1 is npos, sp1 + 1 wraps to 0 and this search fails too, so the check below covers
  // both. For "GET /a?b=1 HTTP/1.1", sp1 is 3 and sp2 is 10, and the target is the 6 characters
  // from 4.
  auto sp2 = request_line.find(' ', sp1 + 1);
  if (sp1 == std::string_view::npos || sp2 == std::string_view::npos) return false;
  out.method = std::string(request_line.substr(0, sp1));
  out.target = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
  std::size_t content_length = 0;
  bool chunked = false;
  std::size_t pos = line_end == std::string_view::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    std::size_t end = head.find("\r\n", pos);
    // The last header line has no CRLF of its own, since head stops before the blank line.
    if (end == std::string_view::npos) end = head.size();
    std::string_view line = head.substr(pos, end - pos);
    if (auto colon = line.find(':'); colon != std::string_view::npos) {
      std::string name(loopback_trim(line.substr(0, colon)));
      std::string value(loopback_trim(line.substr(colon + 1)));
      const std::string lowered = oxv::text::ascii_lower(name);
      // The leading "0" makes an empty or non-numeric value read as 0 instead of throwing.
      if (lowered == "content-length") content_length = std::min<std::size_t>(std::stoull("0" + value), kLoopbackMaxBody);
      if (lowered == "transfer-encoding" && oxv::text::ascii_lower(value).find("chunked") != std::string::npos) chunked = true;
      out.headers.emplace_back(std::move(name), std::move(value));
    }
    pos = end + 2;
  }
  std::string rest = data.substr(head_end + 4);
  // Chunked framing wins over any Content-Length.
  if (chunked) {
    // Chunked request bodies: size line, data, CRLF, until the zero chunk.
    std::string body;
    while (true) {
      std::size_t size_end;
      while ((size_end = rest.find("\r\n")) == std::string::npos) {
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return false;
        rest.append(buffer, static_cast<std::size_t>(n));
      }
      // The size is hexadecimal and parsing stops at the first other character, so "1a;x=y" gives
      // 26 and the extension is ignored.
      std::size_t size = std::stoull("0" + rest.substr(0, size_end), nullptr, 16);
      if (body.size() + size > kLoopbackMaxBody) return false;
      // Waits for the size line, the data and the CRLF after it: "5\r\nhello\r\n" has size_end 1
      // and needs 1 + 2 + 5 + 2 = 10 bytes.
      while (rest.size() < size_end + 2 + size + 2) {
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return false;
        rest.append(buffer, static_cast<std::size_t>(n));
      }
      body.append(rest, size_end + 2, size);
      rest.erase(0, size_end + 2 + size + 2);
      if (size == 0) break;
    }
    out.body = std::move(body);
    return true;
  }
  while (rest.size() < content_length) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    rest.append(buffer, static_cast<std::size_t>(n));
  }
  // Drops bytes past the declared length, as a connection carries one request.
  rest.resize(content_length);
  out.body = std::move(rest);
  return true;
}

}  // namespace

std::optional<std::string> find_header(const HeaderList& headers, std::string_view name) {
  const std::string wanted = oxv::text::ascii_lower(name);
  for (const auto& [n, v] : headers)
    if (oxv::text::ascii_lower(n) == wanted) return v;
  return std::nullopt;
}

std::optional<std::string> ReceivedRequest::header(std::string_view name) const { return find_header(headers, name); }

bool LoopbackConnection::write(std::string_view bytes) {
  while (!bytes.empty() && !closed_) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a vanished peer
    // into an error return; without it SIGPIPE could end the test process.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return !closed_;
}

bool LoopbackConnection::pause_ms(int milliseconds) {
  std::unique_lock lock(stop_->mutex);
  return !stop_->changed.wait_for(lock, std::chrono::milliseconds(milliseconds), [&] { return stop_->stopping; });
}

// Only shuts the socket down; serve still owns the descriptor and closes it once the handler
// returns.
void LoopbackConnection::close() {
  if (closed_) return;
  closed_ = true;
  ::shutdown(fd_, SHUT_RDWR);
}

LoopbackServer::LoopbackServer(Handler handler, std::string_view address_text)
    : handler_(std::move(handler)), address_(address_text) {
  in_addr wanted{};
  if (::inet_pton(AF_INET, address_.c_str(), &wanted) != 1 || (ntohl(wanted.s_addr) >> 24) != 127) {
    throw std::runtime_error("loopback server: " + address_ + " is not a loopback address");
  }
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("loopback server: no socket");
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr = wanted;
  // Port 0 lets the kernel pick a free port, which getsockname reads back below.
  address.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listen_fd_, 64) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("loopback server: cannot listen on " + address_);
  }
  socklen_t length = sizeof address;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  // The destructor does not run when a constructor throws, so each failure path closes the
  // listening socket itself.
  if (::pipe2(wake_pipe_, O_CLOEXEC) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("loopback server: no pipe");
  }
  acceptor_ = std::thread([this] { accept_loop(); });
}

LoopbackServer::~LoopbackServer() { stop(); }

std::string LoopbackServer::url(std::string_view path) const {
  return "http://" + address_ + ":" + std::to_string(port_) + std::string(path);
}

// Must not be called from a handler, because it joins the handler's own thread.
void LoopbackServer::stop() {
  if (stopped_.exchange(true)) return;
  {
    std::lock_guard lock(stop_->mutex);
    // Set under the mutex so that pause_ms cannot miss the notification between testing the flag
    // and going to sleep.
    stop_->stopping = true;
  }
  stop_->changed.notify_all();
  char byte = 1;
  [[maybe_unused]] ssize_t ignored = ::write(wake_pipe_[1], &byte, 1);
  // Joined first, so no connection can be added after the list is taken below.
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(threads_mutex_);
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    // Moved out so the joins run without the lock, which serve needs to finish; holding it would
    // deadlock.
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
  ::close(listen_fd_);
  ::close(wake_pipe_[0]);
  ::close(wake_pipe_[1]);
}

void LoopbackServer::accept_loop() {
  while (true) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(threads_mutex_);
    open_fds_.push_back(fd);
    // Finished threads stay in the list until stop joins them.
    threads_.emplace_back([this, fd] { serve(fd); });
  }
}

void LoopbackServer::serve(int fd) {
  ReceivedRequest request;
  if (loopback_read_request(fd, request)) {
    LoopbackConnection connection(fd, stop_);
    handler_(request, connection);
  }
  ::shutdown(fd, SHUT_WR);
  // Let the peer read what was written before the socket goes.
  char sink[4096];
  // Closing with unread input can reset the connection and lose the reply, so input is drained
  // until the peer closes or 200 ms pass in silence.
  pollfd pfd{fd, POLLIN, 0};
  while (::poll(&pfd, 1, 200) > 0 && ::recv(fd, sink, sizeof sink, 0) > 0) {
  }
  std::lock_guard lock(threads_mutex_);
  // Removed and closed under one lock, so stop cannot shut down a descriptor number already
  // reused.
  open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
  ::close(fd);
}

std::string http_reply(int status, std::string_view content_type, std::string_view body, const std::vector<std::string>& extra) {
  return loopback_head(status, content_type, extra) + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         std::string(body);
}

std::string http_chunked_head(int status, std::string_view content_type, const std::vector<std::string>& extra) {
  return loopback_head(status, content_type, extra) + "Transfer-Encoding: chunked\r\n\r\n";
}

// "hello" becomes "5\r\nhello\r\n". Empty data gives the same bytes as kHttpLastChunk and so ends
// the body.
std::string http_chunk(std::string_view data) {
  char size[32];
  int n = std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return std::string(size, static_cast<std::size_t>(n)) + std::string(data) + "\r\n";
}

int free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0)
    port = ntohs(address.sin_port);
  ::close(fd);
  return port;
}

}  // namespace oxv::testing
