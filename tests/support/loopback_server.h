// A raw-socket HTTP/1.1 server on 127.0.0.1 for tests that need exact control of the wire: the handler
// gets each parsed request and writes the reply bytes itself, with pauses, partial bodies or an abrupt
// close. One request per connection, each connection on its own thread. The scripted model gateway and
// the HTTP client tests build on it. The destructor closes every connection and joins every thread.
//
//   oxv::testing::LoopbackServer server([](const ReceivedRequest& req, LoopbackConnection& conn) {
//     conn.write(oxv::testing::http_reply(200, "application/json", "{}"));
//   });
//   request.url = server.url("/v1/chat/completions");
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace oxv::testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The first header of `headers` named `name`, ASCII case ignored.
std::optional<std::string> find_header(const HeaderList& headers, std::string_view name);

// A loopback port nothing listens on at this moment (0 when none could be found), for a server a test
// has a program start there.
int free_loopback_port();

struct ReceivedRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first header of this name, ASCII case ignored.
  std::optional<std::string> header(std::string_view name) const;
};

struct LoopbackStop {
  std::mutex mutex;
  std::condition_variable changed;
  bool stopping = false;
};

class LoopbackConnection {
 public:
  // False once the peer has gone or the server is stopping.
  bool write(std::string_view bytes);
  // Waits, but returns early (false) when the server is stopping.
  bool pause_ms(int milliseconds);
  // Ends the connection at once, whatever the reply said about its length.
  void close();

 private:
  friend class LoopbackServer;
  LoopbackConnection(int fd, std::shared_ptr<LoopbackStop> stop) : fd_(fd), stop_(std::move(stop)) {}
  int fd_;
  std::shared_ptr<LoopbackStop> stop_;
  bool closed_ = false;
};

class LoopbackServer {
 public:
  using Handler = std::function<void(const ReceivedRequest&, LoopbackConnection&)>;

  // Listens on 127.0.0.1 (or another address of 127.0.0.0/8, for a second host) on a free port. Throws
  // std::runtime_error when no socket can be had.
  explicit LoopbackServer(Handler handler, std::string_view address = "127.0.0.1");
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://<address>:<port>" followed by `path`.
  std::string url(std::string_view path = "") const;

  // Stops accepting, wakes pauses, closes live connections and joins their threads. Idempotent.
  void stop();

 private:
  void accept_loop();
  void serve(int fd);

  Handler handler_;
  std::string address_;
  int listen_fd_ = -1;
  int wake_pipe_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::shared_ptr<LoopbackStop> stop_ = std::make_shared<LoopbackStop>();
  std::thread acceptor_;
  std::mutex threads_mutex_;
  std::vector<std::thread> threads_;
  std::vector<int> open_fds_;
  std::atomic<bool> stopped_{false};
};

// A whole reply with Content-Length and "Connection: close"; `extra` lines are "Name: value".
std::string http_reply(int status, std::string_view content_type, std::string_view body,
                       const std::vector<std::string>& extra = {});

// The head of a chunked reply, and the framing of one chunk and of the end.
std::string http_chunked_head(int status, std::string_view content_type, const std::vector<std::string>& extra = {});
std::string http_chunk(std::string_view data);
inline constexpr std::string_view kHttpLastChunk = "0\r\n\r\n";

}  // namespace oxv::testing
