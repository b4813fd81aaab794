/*
 * Ends TLS in front of a plain loopback server. The constructor makes a certificate, listens on a
 * free port and starts one acceptor thread, which gives each connection a thread of its own; that
 * thread reads a request, relays it to the backend and encrypts the reply as it arrives. The
 * threads share the TLS context, so it is freed only after stop() has joined them.
 */
#include "support/tls_loopback_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace oxv::testing {

namespace {

// Runs the command in a child with its output discarded and waits for it. A failed exec ends the
// child with 127, which the parent reports like any other non-zero exit.
void tls_run_openssl(const std::vector<std::string>& argv) {
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const int null_fd = ::open("/dev/null", O_WRONLY);
    if (null_fd >= 0) {
      ::dup2(null_fd, 1);
      ::dup2(null_fd, 2);
    }
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("openssl req failed (install the openssl package: apt-get install openssl)");
  }
}

// send() may take only part of the bytes: if it takes 4 of 10, the loop goes on with the other 6.
// MSG_NOSIGNAL turns a closed peer into a false return instead of a SIGPIPE that would end the
// test process.
bool tls_write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

TlsLoopbackFront::TlsLoopbackFront(std::uint16_t backend_port, const std::filesystem::path& cert_dir)
    : backend_port_(backend_port), cert_(cert_dir / "tls-cert.pem"), key_(cert_dir / "tls-key.pem") {
  std::filesystem::create_directories(cert_dir);
  // -nodes leaves the key unencrypted, so loading it below needs no passphrase.
  tls_run_openssl({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                   "-keyout", key_.string(), "-out", cert_.string(), "-days", "2", "-subj", "/CN=127.0.0.1",
                   "-addext", "subjectAltName=IP:127.0.0.1", "-addext", "basicConstraints=critical,CA:TRUE"});
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx || SSL_CTX_use_certificate_file(ctx, cert_.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, key_.c_str(), SSL_FILETYPE_PEM) != 1) {
    if (ctx) SSL_CTX_free(ctx);
    throw std::runtime_error("TLS context set-up failed");
  }
  ctx_ = ctx;
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 64) != 0) {
    throw std::runtime_error("bind/listen failed");
  }
  // The port was left 0 in bind, so the kernel chose one; ask which.
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  if (::pipe2(wake_pipe_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  // Started last, because the loop uses the listening socket and the pipe at once.
  acceptor_ = std::thread([this] { accept_loop(); });
}

TlsLoopbackFront::~TlsLoopbackFront() {
  stop();
  if (ctx_) SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

std::string TlsLoopbackFront::url(std::string_view path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

// Only the first call does the work. The acceptor is joined before the serving threads are
// collected, so none can be added after the swap.
void TlsLoopbackFront::stop() {
  if (stopped_.exchange(true)) return;
  if (wake_pipe_[1] >= 0) (void)!::write(wake_pipe_[1], "x", 1);
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(threads_mutex_);
    threads.swap(threads_);
  }
  for (auto& thread : threads) thread.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  for (int fd : wake_pipe_) {
    if (fd >= 0) ::close(fd);
  }
  listen_fd_ = -1;
}

void TlsLoopbackFront::accept_loop() {
  while (!stopped_.load()) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    // Checked before the listening socket, so a stop wins over a waiting connection. The byte is
    // never read, which keeps the pipe readable.
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Counted before the handshake, so a client that rejects the certificate counts too.
    accepted_.fetch_add(1);
    std::lock_guard lock(threads_mutex_);
    threads_.emplace_back([this, fd] { serve(fd); });
  }
}

void TlsLoopbackFront::serve(int fd) {
  // A silent client fails its read after 20 seconds instead of holding up the join in stop().
  timeval timeout{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) != 1) {
    SSL_free(ssl);
    ::close(fd);
    return;
  }
  // One request: its head (and a Content-Length body, when there is one).
  std::string request;
  char buffer[16384];
  size_t head_end = std::string::npos;
  while (head_end == std::string::npos) {
    const int n = SSL_read(ssl, buffer, sizeof buffer);
    if (n <= 0) break;
    request.append(buffer, static_cast<size_t>(n));
    // Searches all bytes so far, as the blank line may be split between two reads.
    head_end = request.find("\r\n\r\n");
  }
  if (head_end != std::string::npos) {
    const int backend = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(backend_port_);
    if (backend >= 0 && ::connect(backend, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        tls_write_all(backend, request)) {
      std::string piece(1 << 20, '\0');
      while (true) {
        const ssize_t n = ::recv(backend, piece.data(), piece.size(), 0);
        // The backend marks the end of its reply by closing the connection; no length is parsed
        // here.
        if (n <= 0) break;
        if (SSL_write(ssl, piece.data(), static_cast<int>(n)) <= 0) break;
      }
    }
    if (backend >= 0) ::close(backend);
  }
  // Tells the client that the reply ended rather than was cut off.
  SSL_shutdown(ssl);
  SSL_free(ssl);
  ::close(fd);
}

}  // namespace oxv::testing
