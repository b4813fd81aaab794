// A TLS front on 127.0.0.1 for a raw loopback server: each connection is accepted with OpenSSL, its one
// request is read and passed on in the clear to the server behind, and that server's whole reply goes
// back encrypted. The certificate (for the IP address 127.0.0.1) is made at start with
// `openssl req -x509`; pointing OXVANTIS_TLS_CA_FILE at ca_file() makes the program trust it.
//
//   oxv::testing::TlsLoopbackFront tls(mirror_port, temp_dir);
//   settings "OXVANTIS_DOWNLOAD_BASE" = tls.url("/downloads/oxvantis-bundles/")
#pragma once
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace oxv::testing {

class TlsLoopbackFront {
 public:
  // Throws std::runtime_error when the certificate cannot be made or no socket can be had.
  TlsLoopbackFront(std::uint16_t backend_port, const std::filesystem::path& cert_dir);
  ~TlsLoopbackFront();
  TlsLoopbackFront(const TlsLoopbackFront&) = delete;
  TlsLoopbackFront& operator=(const TlsLoopbackFront&) = delete;

  std::uint16_t port() const { return port_; }
  // "https://127.0.0.1:<port>" followed by `path`.
  std::string url(std::string_view path = "") const;
  // The PEM certificate to trust.
  std::filesystem::path ca_file() const { return cert_; }
  // Connections accepted so far.
  size_t accepted() const { return accepted_.load(); }

  void stop();

 private:
  void accept_loop();
  void serve(int fd);

  std::uint16_t backend_port_;
  std::filesystem::path cert_;
  std::filesystem::path key_;
  void* ctx_ = nullptr;  // SSL_CTX
  int listen_fd_ = -1;
  int wake_pipe_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::thread acceptor_;
  std::mutex threads_mutex_;
  std::vector<std::thread> threads_;
  std::atomic<bool> stopped_{false};
  std::atomic<size_t> accepted_{0};
};

}  // namespace oxv::testing
