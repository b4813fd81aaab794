// The controlled-mirror client against loopback servers standing in for the mirror and the LAN
// mirror: the URL policy, the exact request, chunked and length-delimited bodies, the byte cap and the
// request limit, paced progress, the failure texts per endpoint and the manifest URL walk.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "codex_bundle/mirror_client.h"
#include "common/json.h"
#include "common/settings.h"
#include "support/climbing_urls.h"
#include "support/loopback_server.h"
#include "support/temp_home.h"

namespace {

namespace fsys = std::filesystem;
using oxv::testing::LoopbackConnection;
using oxv::testing::LoopbackServer;
using oxv::testing::ReceivedRequest;

constexpr std::string_view kMclPath = "/downloads/oxvantis-bundles";

// A port nothing listens on: bound, then closed.
std::uint16_t mcl_refusing_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

std::string mcl_read(const fsys::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The mirror and the LAN mirror, each answering with the handler the test sets, recording requests.
struct MclMirrors {
  std::mutex mutex;
  std::vector<std::pair<std::string, ReceivedRequest>> seen;
  std::function<void(const ReceivedRequest&, LoopbackConnection&)> mirror_reply;
  std::function<void(const ReceivedRequest&, LoopbackConnection&)> lan_reply;
  LoopbackServer mirror{[this](const ReceivedRequest& r, LoopbackConnection& c) { handle("mirror", r, c); }};
  LoopbackServer lan{[this](const ReceivedRequest& r, LoopbackConnection& c) { handle("lan", r, c); }};
  oxv::testing::TempHome home;
  oxv::settings::ScopedOverrides env;

  MclMirrors() {
    env.set("OXVANTIS_BUNDLE_MIRROR_BASE", mirror.url(std::string(kMclPath) + "/"));
    env.set("OXVANTIS_LAN_MIRROR_BASE", lan.url(std::string(kMclPath) + "/"));
  }
  void handle(const std::string& who, const ReceivedRequest& request, LoopbackConnection& conn) {
    std::function<void(const ReceivedRequest&, LoopbackConnection&)> reply;
    {
      std::lock_guard lock(mutex);
      seen.emplace_back(who, request);
      reply = who == "mirror" ? mirror_reply : lan_reply;
    }
    if (reply) reply(request, conn);
    else conn.write(oxv::testing::http_reply(404, "text/plain", "none"));
  }
  std::string base() const { return mirror.url(kMclPath); }
  std::string url(std::string_view rest) const { return base() + "/" + std::string(rest); }
  fsys::path dest() const { return home.root() / "downloads" / "pkg.bin"; }
};

std::function<void(const ReceivedRequest&, LoopbackConnection&)> mcl_raw(std::string bytes) {
  return [bytes](const ReceivedRequest&, LoopbackConnection& conn) { conn.write(bytes); };
}

TEST(MirrorClient, UrlPolicyAndParsing) {
  MclMirrors mirrors;
  const std::string base = mirrors.base();
  EXPECT_EQ(codex_bundle::mirror_bundle_base(), base);
  struct Case {
    std::string url;
    bool ok;
  } cases[] = {{base, true},
               {base + "/", true},
               {base + "/claude-code/2.1.201/linux-x64/claude", true},
               {base + "-extra/x", false},
               {"https" + base.substr(4) + "/x", false},
               // A user part is refused too; its text, masked, is checked in mirror_url_refusal_test.
               {"http://127.0.0.1:1" + base.substr(base.find('/', 7)) + "/x", false},
               {" " + base + "/x", false},
               {"HTTP" + base.substr(4) + "/x", false},
               // Dot segments would climb out of the bundle folder once the server resolves them.
               {base + "/../x", false},
               {base + "/a/..", false},
               {base + "/a/%2e%2e/b", false},
               {base + "/%2E%2e/b", false},
               {base + "/.%2E/b", false},
               {base + "/%2e./b", false},
               {base + "/a/..?x", false},
               {base + "/a..b/..c/c..", true},
               {base + "/a/%2e/b", true}};
  for (const auto& tail : oxv::testing::climbing_url_tails()) {
    const std::string url = base + "/" + tail;
    EXPECT_EQ(codex_bundle::validate_controlled_mirror_url(url).error(),
              "OXVANTIS only downloads bundles from " + base + "/; rejected " + url);
  }
  for (const auto& c : cases) {
    auto checked = codex_bundle::validate_controlled_mirror_url(c.url);
    EXPECT_EQ(checked.has_value(), c.ok) << c.url;
    if (!c.ok) {
      EXPECT_EQ(checked.error(), "OXVANTIS only downloads bundles from " + base + "/; rejected " + c.url);
    }
  }
  auto exact = codex_bundle::parse_http_url(base);
  ASSERT_TRUE(exact) << exact.error();
  EXPECT_EQ(exact->path, kMclPath);
  EXPECT_EQ(exact->host, "127.0.0.1");
  EXPECT_EQ(exact->port, mirrors.mirror.port());
  auto nested = codex_bundle::parse_http_url(base + "/a/b?x=1#f");
  EXPECT_EQ(nested->path, std::string(kMclPath) + "/a/b?x=1#f");
  EXPECT_EQ(codex_bundle::parse_http_url(base + "-extra").error(),
            "OXVANTIS only downloads bundles from " + base + "/; rejected " + base + "-extra");

  // The built-in mirror when nothing is set.
  mirrors.env.set("OXVANTIS_BUNDLE_MIRROR_BASE", std::nullopt);
  EXPECT_EQ(codex_bundle::mirror_bundle_base(), "http://mirror.oxvantis.com:9999/downloads/oxvantis-bundles");
  auto builtin = codex_bundle::parse_http_url("http://mirror.oxvantis.com:9999/downloads/oxvantis-bundles");
  EXPECT_EQ(builtin->port, 9999);
}

TEST(MirrorClient, EndpointsFollowTheFallbackSwitch) {
  MclMirrors mirrors;
  auto url = *codex_bundle::parse_http_url(mirrors.url("x"));
  struct Case {
    std::optional<std::string> value;
    size_t count;
  } cases[] = {{std::nullopt, 2}, {" yes ", 1}, {"Yes", 2}, {"1", 1}, {"off", 2}};
  for (const auto& c : cases) {
    mirrors.env.set("OXVANTIS_DISABLE_LAN_MIRROR_FALLBACK", c.value);
    auto endpoints = codex_bundle::controlled_mirror_endpoints(url);
    ASSERT_EQ(endpoints.size(), c.count) << c.value.value_or("unset");
    EXPECT_EQ(endpoints[0].label, "public");
    EXPECT_EQ(endpoints[0].port, mirrors.mirror.port());
    if (c.count == 2) {
      EXPECT_EQ(endpoints[1].label, "lan fallback");
      EXPECT_EQ(endpoints[1].host, "127.0.0.1");
      EXPECT_EQ(endpoints[1].port, mirrors.lan.port());
    }
  }
}

TEST(MirrorClient, DownloadsBodiesAndSendsTheExactRequest) {
  MclMirrors mirrors;
  mirrors.env.set("OXVANTIS_DISABLE_LAN_MIRROR_FALLBACK", "1");
  std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> calls;
  auto progress = [&calls](std::uint64_t done, std::optional<std::uint64_t> total) { calls.emplace_back(done, total); };

  // Length-delimited.
  mirrors.mirror_reply = mcl_raw(oxv::testing::http_reply(200, "application/octet-stream", "hello world"));
  ASSERT_TRUE(codex_bundle::http_download_to_path(mirrors.url("a/pkg"), mirrors.dest(), progress));
  EXPECT_EQ(mcl_read(mirrors.dest()), "hello world");
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back(), std::make_pair(std::uint64_t{11}, std::optional<std::uint64_t>(11)));
  {
    std::lock_guard lock(mirrors.mutex);
    const auto& request = mirrors.seen.back().second;
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.target, std::string(kMclPath) + "/a/pkg");
    EXPECT_EQ(request.headers, (oxv::testing::HeaderList{{"Host", "127.0.0.1"}, {"Accept", "*/*"}, {"Connection", "close"}}));
  }

  struct Case {
    std::string name;
    std::string reply;
    std::string body;
  } cases[] = {
      {"chunked, header in mixed case", "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n",
       "hello world"},
      {"no space: not chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding:chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       "5\r\nhello\r\n0\r\n\r\n"},
      {"no length, any size", "HTTP/1.1 200 OK\r\nX-Length: none\r\n\r\nstream to the end", "stream to the end"},
      {"unparsable length skipped", "HTTP/1.1 204 OK\r\nContent-Length: many\r\ncontent-length : 3\r\n\r\nabc", "abc"},
  };
  for (const auto& c : cases) {
    calls.clear();
    mirrors.mirror_reply = mcl_raw(c.reply);
    auto done = codex_bundle::http_download_to_path(mirrors.url("b"), mirrors.dest(), progress);
    ASSERT_TRUE(done) << c.name << ": " << done.error();
    EXPECT_EQ(mcl_read(mirrors.dest()), c.body) << c.name;
  }
  // A chunked body reports an unknown total while it streams and the decoded length at the end; no
  // length reports an unknown total.
  mirrors.mirror_reply = mcl_raw(cases[0].reply);
  calls.clear();
  ASSERT_TRUE(codex_bundle::http_download_to_path(mirrors.url("b"), mirrors.dest(), progress));
  ASSERT_GE(calls.size(), 2u);
  EXPECT_FALSE(calls.front().second.has_value());
  EXPECT_EQ(calls.back(), std::make_pair(std::uint64_t{11}, std::optional<std::uint64_t>(11)));
  mirrors.mirror_reply = mcl_raw(cases[2].reply);
  calls.clear();
  ASSERT_TRUE(codex_bundle::http_download_to_path(mirrors.url("b"), mirrors.dest(), progress));
  EXPECT_FALSE(calls.back().second.has_value());

  // The header a byte at a time, then a slow body.
  mirrors.mirror_reply = [](const ReceivedRequest&, LoopbackConnection& conn) {
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\n";
    for (char c : head) conn.write(std::string(1, c));
    for (const char* piece : {"ab", "cd", "ef"}) {
      conn.pause_ms(30);
      conn.write(piece);
    }
  };
  calls.clear();
  ASSERT_TRUE(codex_bundle::http_download_to_path(mirrors.url("slow"), mirrors.dest(), progress));
  EXPECT_EQ(mcl_read(mirrors.dest()), "abcdef");
  EXPECT_GE(calls.size(), 2u);
}

TEST(MirrorClient, FailuresAreJoinedPerEndpoint) {
  MclMirrors mirrors;
  mirrors.env.set("OXVANTIS_DISABLE_LAN_MIRROR_FALLBACK", "1");
  const std::string prefix = "controlled mirror download failed: public=";
  struct Case {
    std::string name;
    std::function<void(const ReceivedRequest&, LoopbackConnection&)> reply;
    std::string error;
  } cases[] = {
      {"redirect", mcl_raw("HTTP/1.1 301 Moved\r\nLocation: /elsewhere\r\nContent-Length: 0\r\n\r\n"),
       "controlled mirror returned 301"},
      {"long body", mcl_raw("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n123456789012"),
       "controlled mirror response truncated: downloaded 12 of 10 bytes"},
      {"short body", mcl_raw("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n1234"),
       "controlled mirror response truncated: downloaded 4 of 10 bytes"},
      {"close after the status line", mcl_raw("HTTP/1.1 200 OK\r\n"), "controlled mirror response missing header separator"},
      {"no status", mcl_raw("HTTP/1.1 OK\r\n\r\n"), "controlled mirror response missing status"},
      {"header that never ends",
       [](const ReceivedRequest&, LoopbackConnection& conn) {
         conn.write("HTTP/1.1 200 OK\r\n");
         const std::string line = "X-Pad: " + std::string(1000, 'p') + "\r\n";
         for (int i = 0; i < 100; ++i) {
           if (!conn.write(line)) break;
         }
       },
       "controlled mirror response header too large"},
      {"bad chunk size", mcl_raw("HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\nzz\r\n"),
       "invalid chunk size: invalid digit found in string"},
      {"chunk extension", mcl_raw("HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n5;x=1\r\nhello\r\n0\r\n\r\n"),
       "invalid chunk size: invalid digit found in string"},
      {"truncated chunk", mcl_raw("HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n5\r\nhel"), "chunked body truncated"},
  };
  for (const auto& c : cases) {
    mirrors.mirror_reply = c.reply;
    auto done = codex_bundle::http_download_to_path(mirrors.url("f"), mirrors.dest(), nullptr);
    ASSERT_FALSE(done) << c.name;
    EXPECT_EQ(done.error(), prefix + c.error) << c.name;
  }
}

TEST(MirrorClient, FallsBackToTheLanMirrorWithTheMirrorsHost) {
  MclMirrors mirrors;
  mirrors.mirror_reply = mcl_raw(oxv::testing::http_reply(404, "text/plain", "gone"));
  mirrors.lan_reply = mcl_raw(oxv::testing::http_reply(200, "application/octet-stream", "from lan"));
  ASSERT_TRUE(codex_bundle::http_download_to_path(mirrors.url("pkg"), mirrors.dest(), nullptr));
  EXPECT_EQ(mcl_read(mirrors.dest()), "from lan");
  {
    std::lock_guard lock(mirrors.mutex);
    ASSERT_EQ(mirrors.seen.size(), 2u);
    EXPECT_EQ(mirrors.seen[1].first, "lan");
    EXPECT_EQ(mirrors.seen[1].second.target, std::string(kMclPath) + "/pkg");
    EXPECT_EQ(mirrors.seen[1].second.header("Host"), "127.0.0.1");
  }

  // Both failing: the public 404 and the fallback's refused connection, in order.
  const std::uint16_t refusing = mcl_refusing_port();
  mirrors.env.set("OXVANTIS_LAN_MIRROR_BASE", "http://127.0.0.1:" + std::to_string(refusing) + std::string(kMclPath) + "/");
  auto done = codex_bundle::http_download_to_path(mirrors.url("pkg"), mirrors.dest(), nullptr);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "controlled mirror download failed: public=controlled mirror returned 404; lan fallback=127.0.0.1:" +
                              std::to_string(refusing) + ": Connection refused");
  // Nothing listening anywhere.
  mirrors.env.set("OXVANTIS_BUNDLE_MIRROR_BASE",
                  "http://127.0.0.1:" + std::to_string(refusing) + std::string(kMclPath) + "/");
  done = codex_bundle::http_download_to_path(
      "http://127.0.0.1:" + std::to_string(refusing) + std::string(kMclPath) + "/pkg", mirrors.dest(), nullptr);
  ASSERT_FALSE(done);
  const std::string refused = "127.0.0.1:" + std::to_string(refusing) + ": Connection refused";
  EXPECT_EQ(done.error(), "controlled mirror download failed: public=" + refused + "; lan fallback=" + refused);

  auto resolve = codex_bundle::connect_http_endpoint("no-such-host.invalid", 80);
  ASSERT_FALSE(resolve);
  EXPECT_TRUE(resolve.error().starts_with("no-such-host.invalid:80 resolve failed: ")) << resolve.error();
}

// Endless or stalled bodies end at the byte cap or the request limit (both small here), the partial
// file is removed, and a large body reports progress a few times a second, not per read.
TEST(MirrorClient, BodiesAreCappedTimedAndPaced) {
  MclMirrors mirrors;
  mirrors.env.set("OXVANTIS_DISABLE_LAN_MIRROR_FALLBACK", "1");
  mirrors.env.set(std::string(codex_bundle::kDownloadMaxBytesSetting), "16384");
  const std::string piece(1024, 'x');
  const std::string prefix = "controlled mirror download failed: public=";
  const std::string too_large = "controlled mirror response exceeds 16384 byte limit";
  // Without a cap these would run until the server gives up after 64 MiB.
  auto endless = [piece](std::string head, bool chunked) {
    return [=](const ReceivedRequest&, LoopbackConnection& conn) {
      conn.write(head);
      for (int i = 0; i < 65536; ++i) {
        if (!conn.write(chunked ? oxv::testing::http_chunk(piece) : piece)) return;
      }
    };
  };
  struct Case {
    std::string name;
    std::function<void(const ReceivedRequest&, LoopbackConnection&)> reply;
  } cases[] = {
      {"endless chunked", endless(oxv::testing::http_chunked_head(200, "application/octet-stream"), true)},
      {"endless without length", endless("HTTP/1.1 200 OK\r\n\r\n", false)},
      {"length over the cap", endless("HTTP/1.1 200 OK\r\nContent-Length: 16385\r\n\r\n", false)},
  };
  for (const auto& c : cases) {
    mirrors.mirror_reply = c.reply;
    auto done = codex_bundle::http_download_to_path(mirrors.url("big"), mirrors.dest(), nullptr);
    ASSERT_FALSE(done) << c.name;
    EXPECT_EQ(done.error(), prefix + too_large) << c.name;
    EXPECT_FALSE(fsys::exists(mirrors.dest())) << c.name;
  }
  // Exactly the cap is a whole download.
  mirrors.mirror_reply = mcl_raw(oxv::testing::http_reply(200, "application/octet-stream", std::string(16384, 'y')));
  ASSERT_TRUE(codex_bundle::http_download_to_path(mirrors.url("big"), mirrors.dest(), nullptr));
  EXPECT_EQ(fsys::file_size(mirrors.dest()), 16384u);

  // A body that stops arriving while the connection stays open ends at the request limit, not after
  // the long per-read time-out.
  mirrors.env.set(std::string(codex_bundle::kDownloadTimeoutSetting), "1");
  mirrors.mirror_reply = [](const ReceivedRequest&, LoopbackConnection& conn) {
    conn.write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc");
    conn.pause_ms(600000);
  };
  auto stalled = codex_bundle::http_download_to_path(mirrors.url("stall"), mirrors.dest(), nullptr);
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error(), prefix + "controlled mirror download timed out after 1 seconds");
  EXPECT_FALSE(fsys::exists(mirrors.dest()));

  // 1 MiB in 1 KiB writes: progress comes at most every quarter second, plus the first and last.
  mirrors.env.set(std::string(codex_bundle::kDownloadTimeoutSetting), std::nullopt);
  mirrors.env.set(std::string(codex_bundle::kDownloadMaxBytesSetting), std::nullopt);
  mirrors.mirror_reply = [piece](const ReceivedRequest&, LoopbackConnection& conn) {
    conn.write("HTTP/1.1 200 OK\r\nContent-Length: 1048576\r\n\r\n");
    for (int i = 0; i < 1024; ++i) conn.write(piece);
  };
  std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> calls;
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(codex_bundle::http_download_to_path(
      mirrors.url("paced"), mirrors.dest(),
      [&calls](std::uint64_t done, std::optional<std::uint64_t> total) { calls.emplace_back(done, total); }));
  const auto quarters = (std::chrono::steady_clock::now() - started) / std::chrono::milliseconds(250);
  EXPECT_LE(calls.size(), static_cast<size_t>(quarters) + 2);
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back(), std::make_pair(std::uint64_t{1048576}, std::optional<std::uint64_t>(1048576)));
}

// The LAN mirror is asked only when a setting names it; a mirror setting that is not a whole base is
// refused, not replaced by a built-in host.
TEST(MirrorClient, LanMirrorOnlyWhenConfiguredAndBadBasesRefused) {
  MclMirrors mirrors;
  mirrors.env.set("OXVANTIS_LAN_MIRROR_BASE", std::nullopt);
  auto url = *codex_bundle::parse_http_url(mirrors.url("x"));
  ASSERT_EQ(codex_bundle::controlled_mirror_endpoints(url).size(), 1u);
  mirrors.mirror_reply = mcl_raw(oxv::testing::http_reply(404, "text/plain", "gone"));
  mirrors.lan_reply = mcl_raw(oxv::testing::http_reply(200, "application/octet-stream", "from lan"));
  auto done = codex_bundle::http_download_to_path(mirrors.url("pkg"), mirrors.dest(), nullptr);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "controlled mirror download failed: public=controlled mirror returned 404");
  {
    std::lock_guard lock(mirrors.mutex);
    ASSERT_EQ(mirrors.seen.size(), 1u);
    EXPECT_EQ(mirrors.seen[0].first, "mirror");
  }

  struct Case {
    const char* setting;
    std::string value;
  } cases[] = {
      {"OXVANTIS_LAN_MIRROR_BASE", mirrors.lan.url("/")},
      {"OXVANTIS_LAN_MIRROR_BASE", mirrors.lan.url("/downloads/oxvantis-bundles")},
      {"OXVANTIS_BUNDLE_MIRROR_BASE", mirrors.mirror.url("/downloads/")},
  };
  for (const auto& c : cases) {
    oxv::settings::ScopedOverrides bad;
    bad.set(c.setting, c.value);
    auto refused = codex_bundle::http_download_to_path(mirrors.url("pkg"), mirrors.dest(), nullptr);
    ASSERT_FALSE(refused) << c.value;
    EXPECT_EQ(refused.error(), std::string(c.setting) + " must be a URL ending in /downloads/oxvantis-bundles/") << c.value;
  }
  std::lock_guard lock(mirrors.mutex);
  EXPECT_EQ(mirrors.seen.size(), 1u);
}

TEST(MirrorClient, DecodesChunkedBodies) {
  struct Case {
    std::string body;
    std::optional<std::string> decoded;
    std::string error;
  } cases[] = {
      {"5\r\nhello\r\n0\r\n\r\n", "hello", ""},
      {"5\r\nhello\r\n0\r\ntrailer: x\r\n\r\n", "hello", ""},
      {" a \r\n0123456789\r\n0\r\n", "0123456789", ""},
      {"5\r\nhel", std::nullopt, "chunked body truncated"},
      {"5\r\nhello", std::nullopt, "chunked body truncated"},
      {"zz\r\n", std::nullopt, "invalid chunk size: invalid digit found in string"},
      {"\r\n", std::nullopt, "invalid chunk size: cannot parse integer from empty string"},
      {"1ffffffffffffffff\r\n", std::nullopt, "invalid chunk size: number too large to fit in target type"},
      {"ffffffffffffffff\r\nx", std::nullopt, "chunked body truncated"},
      {"no line at all", std::nullopt, "chunked body missing size line"},
      {"5\r\nhelloXX3\r\nabc\r\n0\r\n", "helloabc", ""},
  };
  for (const auto& c : cases) {
    auto decoded = codex_bundle::decode_chunked_body(c.body);
    if (c.decoded) {
      ASSERT_TRUE(decoded) << c.body << ": " << decoded.error();
      EXPECT_EQ(*decoded, *c.decoded);
    } else {
      ASSERT_FALSE(decoded) << c.body;
      EXPECT_EQ(decoded.error(), c.error) << c.body;
    }
  }
}

TEST(MirrorClient, ManifestUrlsAndConfiguredDownloads) {
  MclMirrors mirrors;
  const std::string base = mirrors.base();
  const std::string policy = "OXVANTIS only downloads bundles from " + base + "/; rejected ";
  struct Case {
    std::string manifest;
    std::string error;
  } cases[] = {
      {R"({"codex":{"linux_x64":{"sha256":"x","url":")" + base + R"(/c"}},"note":"https is fine as text"})", ""},
      {R"({"codex":{"macos_x64":{"url":"https://elsewhere/c"}}})",
       policy + "https://elsewhere/c in bundle-manifest.json at $.codex.macos_x64.url"},
      {R"({"other":{"list":[1,"http://127.0.0.1:1/x"]}})",
       policy + "http://127.0.0.1:1/x in bundle-manifest.json at $.other.list[1]"},
      {R"({"a":"https://one","b":"https://two"})", policy + "https://one in bundle-manifest.json at $.a"},
  };
  for (const auto& c : cases) {
    auto checked = codex_bundle::validate_manifest_urls(*oxv::json::parse(c.manifest), "$");
    EXPECT_EQ(checked ? std::string() : checked.error(), c.error) << c.manifest;
  }

  codex_bundle::MarketAppConfig config;
  EXPECT_FALSE(codex_bundle::validate_configured_download_url(config));
  config.download_url = base + "/ok";
  EXPECT_FALSE(codex_bundle::validate_configured_download_url(config));
  config.download_url = "https://elsewhere/x";
  EXPECT_EQ(codex_bundle::validate_configured_download_url(config), policy + "https://elsewhere/x");
  config.manifest_error = "manifest says no";
  EXPECT_EQ(codex_bundle::validate_configured_download_url(config), "manifest says no");
}

}  // namespace
