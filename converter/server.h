// The converter's Unix domain socket: accepts connections of this user only (checked by the peer's
// credentials), serves each on a thread of its own with line framing and time-outs, and hands every
// request line to the service.
#pragma once
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "common/result.h"
#include "common/runtime.h"
#include "converter/service.h"

namespace converter {

struct ServerLimits {
  std::size_t max_connections = 32;
  // A connection may sit idle between requests this long (the workbench keeps one open for its session).
  std::chrono::milliseconds idle_timeout{std::chrono::hours(1)};
  // Once a request line has begun, the rest must come within this; a reply must be taken within it too.
  std::chrono::milliseconds line_timeout{std::chrono::seconds(30)};
};

class Server {
 public:
  // Listens at `socket_path` (mode 0600, made under a umask that never opens it to others). Whatever is
  // at the path is removed first: the caller holds the converter's lock, so it can only be stale.
  static oxv::Result<std::unique_ptr<Server>> listen(const std::filesystem::path& socket_path, Service& service,
                                                     ServerLimits limits = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Stops accepting, closes every connection and joins the threads. Idempotent.
  void stop();

 private:
  Server(int listen_fd, int wake_read, int wake_write, Service& service, ServerLimits limits);
  void accept_loop();
  void serve(int fd);

  int listen_fd_;
  int wake_read_;
  int wake_write_;
  Service& service_;
  ServerLimits limits_;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::set<int> open_fds_;
  std::vector<oxv::runtime::JoinHandle<void>> connections_;
  oxv::runtime::JoinHandle<void> acceptor_;
};

}  // namespace converter
