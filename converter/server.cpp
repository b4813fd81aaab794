/*
 * Runs the socket side of the converter: one thread accepts connections and each accepted
 * connection gets a thread that reads lines, passes them to the service and sends back one reply
 * line each. The mutex guards the set of open descriptors and the list of connection threads,
 * which the acceptor, the connection threads and stop() share. Stopping wakes the acceptor through
 * a pipe and joins it, then shuts the connections down and joins their threads, and that order
 * matters.
 */
#include "converter/server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <spdlog/spdlog.h>

namespace converter {

namespace fs = std::filesystem;

namespace {

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of SIGPIPE. send
    // may take only part of the bytes, hence the loop.
    const ssize_t wrote = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;  // includes the send time-out: a client that stopped reading
    bytes.remove_prefix(static_cast<std::size_t>(wrote));
  }
  return true;
}

bool same_user(int fd) {
  struct ucred peer {};
  socklen_t size = sizeof peer;
  // A failed credential lookup counts as another user, so the connection is refused.
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.uid == ::geteuid();
}

}  // namespace

oxv::Result<std::unique_ptr<Server>> Server::listen(const fs::path& socket_path, Service& service, ServerLimits limits) {
  struct sockaddr_un address {};
  // Equality is refused too, which leaves room for the terminating zero that the zeroed address
  // supplies.
  if (socket_path.string().size() >= sizeof address.sun_path)
    return oxv::fail("the socket path " + socket_path.string() + " is too long for a Unix domain socket");
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.string().size());
  // bind fails on a path that exists, so a left-over socket has to go first. ENOENT just means
  // there was none.
  if (::unlink(socket_path.c_str()) != 0 && errno != ENOENT)
    return oxv::fail("cannot remove the old socket " + socket_path.string() + ": " + std::strerror(errno));
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return oxv::fail(std::string("cannot make a socket: ") + std::strerror(errno));
  // 0777 without 0177 leaves 0600, so the socket has its narrow mode from the moment bind makes
  // it. The mask belongs to the whole process and is therefore put back straight after.
  const mode_t old_mask = ::umask(0177);
  const int bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  const int bind_errno = errno;
  ::umask(old_mask);
  if (bound != 0 || ::chmod(socket_path.c_str(), 0600) != 0 || ::listen(fd, 64) != 0) {
    const std::string cause = std::strerror(bound != 0 ? bind_errno : errno);
    ::close(fd);
    return oxv::fail("cannot listen on " + socket_path.string() + ": " + cause);
  }
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) {
    ::close(fd);
    return oxv::fail(std::string("cannot make a pipe: ") + std::strerror(errno));
  }
  std::unique_ptr<Server> server(new Server(fd, wake[0], wake[1], service, limits));
  // The thread holds a bare pointer to the server, which is why the destructor goes through stop()
  // and its join before closing the descriptors.
  server->acceptor_ = oxv::runtime::spawn_named("converter-accept", [raw = server.get()] { raw->accept_loop(); });
  return server;
}

Server::Server(int listen_fd, int wake_read, int wake_write, Service& service, ServerLimits limits)
    : listen_fd_(listen_fd), wake_read_(wake_read), wake_write_(wake_write), service_(service), limits_(limits) {}

Server::~Server() {
  stop();
  ::close(listen_fd_);
  ::close(wake_read_);
  ::close(wake_write_);
}

void Server::stop() {
  // Only the first caller gets past this line; a later one, such as the destructor after an
  // explicit stop, returns at once.
  if (stopping_.exchange(true)) return;
  const char byte = 1;
  (void)!::write(wake_write_, &byte, 1);
  (void)acceptor_.join();
  // The acceptor has been joined by now, so nothing can add a connection after the swap below.
  std::vector<oxv::runtime::JoinHandle<void>> connections;
  {
    std::lock_guard lock(mutex_);
    // shutdown wakes a thread waiting in poll or recv but leaves the descriptor number taken;
    // serve() closes it itself.
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    connections.swap(connections_);
  }
  // Joined without the mutex, because serve() takes it on its way out and would otherwise deadlock
  // with this loop.
  for (auto& connection : connections) (void)connection.join();
}

void Server::accept_loop() {
  for (;;) {
    struct pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_read_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      spdlog::error("the converter's socket failed: {}", std::strerror(errno));
      return;
    }
    if (stopping_ || (fds[1].revents & POLLIN)) return;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // Out of descriptors the listener stays readable: wait a little instead of spinning on it.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
        ::poll(nullptr, 0, 100);
      continue;
    }
    if (!same_user(fd)) {
      spdlog::warn("refused a connection from another user");
      ::close(fd);
      continue;
    }
    std::lock_guard lock(mutex_);
    // Handles of ended threads are dropped here, when the next connection arrives, so the list
    // does not grow for the life of the server.
    std::erase_if(connections_, [](const auto& handle) { return handle.is_finished(); });
    if (open_fds_.size() >= limits_.max_connections) {
      (void)send_all(fd, error_line(nullptr, rpc_code::kRefused, "the converter has too many connections") + "\n");
      ::close(fd);
      continue;
    }
    // Recorded before its thread starts, so that the erase at the end of serve() always finds it
    // and stop() can reach it.
    open_fds_.insert(fd);
    connections_.push_back(oxv::runtime::spawn_named("converter-conn", [this, fd] { serve(fd); }));
  }
}

void Server::serve(int fd) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limits_.line_timeout).count();
  // Whole seconds only, and at least 1: a limit of 500 ms would be cut to 0, which the kernel
  // takes as no time-out at all.
  struct timeval send_timeout {static_cast<time_t>(std::max<long long>(seconds, 1)), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof send_timeout);

  Connection connection;
  std::string pending;
  char buffer[65536];
  bool open = true;
  while (open && !stopping_) {
    // One read may bring several requests, so bytes left from the last round are searched before
    // more are awaited.
    std::size_t newline = pending.find('\n');
    // A begun line must be complete by one deadline, however slowly its bytes trickle in.
    auto line_deadline = std::chrono::steady_clock::now() + limits_.line_timeout;
    while (newline == std::string::npos) {
      if (pending.size() >= kMaxFrameBytes) break;
      // The idle limit applies while nothing is buffered; with part of a line waiting, only the
      // time left to its deadline is allowed.
      auto wait = limits_.idle_timeout;
      if (!pending.empty()) {
        wait = std::chrono::duration_cast<std::chrono::milliseconds>(line_deadline - std::chrono::steady_clock::now());
        if (wait.count() <= 0) {
          open = false;
          break;
        }
      }
      struct pollfd watch {fd, POLLIN, 0};
      const int ready = ::poll(&watch, 1, static_cast<int>(wait.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) {
        open = false;
        break;
      }
      const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        open = false;
        break;
      }
      // Only the new bytes are searched: with 100 buffered and 50 arriving, the search starts at
      // 100.
      const std::size_t searched = pending.size();
      // Idle time does not count against the line, so its deadline starts anew when the first
      // bytes come.
      if (searched == 0) line_deadline = std::chrono::steady_clock::now() + limits_.line_timeout;
      pending.append(buffer, static_cast<std::size_t>(got));
      newline = pending.find('\n', searched);
    }
    if (!open) break;
    // The line with its newline may take up the whole frame and no more; past that the framing is lost,
    // so the client gets one error and the connection ends.
    if (newline == std::string::npos || newline + 1 > kMaxFrameBytes) {
      (void)send_all(fd, error_line(nullptr, rpc_code::kFrameTooLarge,
                                    "the request line is longer than the limit of 1048576 bytes") + "\n");
      break;
    }
    const std::string line = pending.substr(0, newline);
    pending.erase(0, newline + 1);
    // The next line is taken only after this reply is sent, so a connection's requests run one at
    // a time and in order.
    if (!send_all(fd, service_.handle_line(connection, line) + "\n")) break;
  }
  {
    std::lock_guard lock(mutex_);
    // Erased before the close: once closed, the number may be given to a new connection, whose
    // entry this would then remove.
    open_fds_.erase(fd);
  }
  ::close(fd);
}

}  // namespace converter
