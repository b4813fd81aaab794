// A signed bundle mirror on 127.0.0.1 for the tests of runtime downloads: three loopback servers stand
// in for the HTTPS download host, the controlled plain-HTTP mirror and the LAN mirror, all serving the
// same files below "/downloads/oxvantis-bundles/". Each request is recorded with its server, path and
// Host header. A file may answer a status, a redirect, a body cut short, or a stream of zeros of any
// length; a server may be told to answer one status for everything. Manifests are signed by an openssl
// key pair whose public half the mirror's settings hand to the program as the market verifying key.
#pragma once
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/crypto.h"
#include "common/json.h"
#include "common/settings.h"
#include "support/loopback_server.h"
#include "support/market_tree.h"

namespace oxv::testing {

enum class MirrorServer { https = 0, mirror = 1, lan = 2 };

struct MirrorHit {
  MirrorServer server;
  std::string path;  // the target as sent
  std::string host;  // the Host header
};

struct MirrorRoute {
  int status = 200;
  std::string body{};
  std::optional<std::string> location{};       // a redirect's Location
  std::optional<uint64_t> zeros{};             // a body of this many zero bytes, streamed
  std::optional<std::filesystem::path> file{};  // a body read from this file, streamed
  bool cut = false;                           // announce more than is sent, then close
  // While set, the body stops half-way (its first half sent) and goes on once it is cleared.
  std::shared_ptr<std::atomic<bool>> hold{};
};

class BundleMirror {
 public:
  explicit BundleMirror(const std::filesystem::path& key_dir) : signer_(key_dir) {
    for (int i = 0; i < 3; ++i) {
      servers_[i] = std::make_unique<LoopbackServer>(
          [this, i](const ReceivedRequest& request, LoopbackConnection& conn) { serve(static_cast<MirrorServer>(i), request, conn); });
    }
  }

  static constexpr std::string_view kPath = "/downloads/oxvantis-bundles/";

  std::string base(MirrorServer server) const { return servers_[static_cast<int>(server)]->url(kPath); }
  std::string url(MirrorServer server, std::string_view rest) const { return base(server) + std::string(rest); }
  std::string host(MirrorServer server) const {
    return "127.0.0.1:" + std::to_string(servers_[static_cast<int>(server)]->port());
  }
  const OpensslSigner& signer() const { return signer_; }

  // The settings that point the program at this mirror and its key, as NAME=VALUE texts.
  std::vector<std::string> env() const {
    return {"OXVANTIS_DOWNLOAD_BASE=" + base(MirrorServer::https),
            "OXVANTIS_BUNDLE_MIRROR_BASE=" + base(MirrorServer::mirror),
            "OXVANTIS_LAN_MIRROR_BASE=" + base(MirrorServer::lan),
            "OXVANTIS_MARKET_PUBLIC_KEY=" + signer_.public_base64()};
  }
  // The same settings as overrides for in-process code.
  void apply(oxv::settings::ScopedOverrides& overrides) const {
    for (const auto& entry : env()) {
      const auto eq = entry.find('=');
      overrides.set(entry.substr(0, eq), entry.substr(eq + 1));
    }
  }

  void put(std::string rest, MirrorRoute route) {
    std::lock_guard lock(mutex_);
    routes_[std::move(rest)] = std::move(route);
  }
  void put(std::string rest, std::string body) { put(std::move(rest), MirrorRoute{.body = std::move(body)}); }
  // Every request to `server` answers `status` (0: serve normally again).
  void set_down(MirrorServer server, int status) {
    std::lock_guard lock(mutex_);
    down_[static_cast<int>(server)] = status;
  }

  // A signed manifest; `extra` members are added after signing (they are not part of the payload).
  std::string manifest(std::string_view version, std::string_view archive_url, std::string_view sha256,
                       const oxv::Json& extra = oxv::Json::object()) const {
    oxv::Json value{{"version", version}, {"released_at", "2026-01-01T00:00:00Z"}, {"archive_url", archive_url},
                    {"sha256", sha256}};
    value["signature"] = signer_.sign(oxv::json::canonical(value));
    for (auto it = extra.begin(); it != extra.end(); ++it) value[it.key()] = it.value();
    return oxv::json::compact(value);
  }

  // Publishes an archive under `archive_rest` and its signed manifest under `manifest_rest`.
  void publish(const std::string& manifest_rest, const std::string& version, const std::string& archive_rest,
               const std::string& archive) {
    put(archive_rest, archive);
    put(manifest_rest, manifest(version, url(MirrorServer::https, archive_rest), oxv::crypto::sha256_hex(archive)));
  }

  std::vector<MirrorHit> hits() const {
    std::lock_guard lock(mutex_);
    return hits_;
  }
  // Requests whose path ends with `rest`, on any server.
  size_t count(std::string_view rest) const {
    std::lock_guard lock(mutex_);
    size_t n = 0;
    for (const auto& hit : hits_)
      if (hit.path.ends_with(rest)) ++n;
    return n;
  }

 private:
  void serve(MirrorServer server, const ReceivedRequest& request, LoopbackConnection& conn) {
    MirrorRoute route;
    bool found = false;
    int down = 0;
    {
      std::lock_guard lock(mutex_);
      hits_.push_back({server, request.target, request.header("Host").value_or("")});
      down = down_[static_cast<int>(server)];
      if (request.target.starts_with(kPath)) {
        auto it = routes_.find(request.target.substr(kPath.size()));
        if (it != routes_.end()) {
          route = it->second;
          found = true;
        }
      }
    }
    if (down != 0) {
      conn.write(http_reply(down, "text/plain", "down"));
      return;
    }
    if (!found) {
      conn.write(http_reply(404, "text/plain", "not found"));
      return;
    }
    if (route.location) {
      conn.write(http_reply(route.status, "text/plain", "", {"Location: " + *route.location}));
      return;
    }
    if (route.cut) {
      conn.write("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                 std::to_string(route.body.size() + 4096) + "\r\nConnection: close\r\n\r\n" + route.body);
      conn.close();
      return;
    }
    if (route.zeros || route.file) {
      uint64_t size = route.zeros ? *route.zeros : std::filesystem::file_size(*route.file);
      std::string head = "HTTP/1.1 " + std::to_string(route.status) + " OK\r\nContent-Type: application/octet-stream\r\n"
                         "Content-Length: " + std::to_string(size) + "\r\nConnection: close\r\n\r\n";
      if (!conn.write(head)) return;
      std::string chunk(1 << 20, '\0');
      int fd = route.file ? ::open(route.file->c_str(), O_RDONLY | O_CLOEXEC) : -1;
      while (size > 0) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(size, chunk.size()));
        if (fd >= 0) {
          ssize_t got = ::read(fd, chunk.data(), n);
          if (got <= 0) break;
          n = static_cast<size_t>(got);
        }
        if (!conn.write(std::string_view(chunk.data(), n))) break;
        size -= n;
      }
      if (fd >= 0) ::close(fd);
      return;
    }
    if (route.hold) {
      const size_t half = route.body.size() / 2;
      std::string head = "HTTP/1.1 " + std::to_string(route.status) + " OK\r\nContent-Type: application/octet-stream\r\n"
                         "Content-Length: " + std::to_string(route.body.size()) + "\r\nConnection: close\r\n\r\n";
      if (!conn.write(head + route.body.substr(0, half))) return;
      while (route.hold->load()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      conn.write(std::string_view(route.body).substr(half));
      return;
    }
    conn.write(http_reply(route.status, "application/octet-stream", route.body));
  }

  OpensslSigner signer_;
  std::unique_ptr<LoopbackServer> servers_[3];
  mutable std::mutex mutex_;
  std::map<std::string, MirrorRoute, std::less<>> routes_;
  int down_[3] = {0, 0, 0};
  std::vector<MirrorHit> hits_;
};

}  // namespace oxv::testing
