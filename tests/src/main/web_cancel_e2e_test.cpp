// A cancel through `oxvantis --headless` ends every web fetch the agent's tools make while a site holds
// the request (accepts it and never answers): web_fetch, web_research in static, auto and browser mode
// (whose first read is a static fetch, before any worker starts), and the robots.txt and sitemap.xml
// reads of a research. Each run ends cancelled soon after the cancel, well before the client's own 30 s
// request time-out, and the program hangs up on the site: nothing is left fetching.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "support/headless.h"
#include "support/loopback_server.h"
#include "support/web_tool_run.h"

namespace {

using oxv::Json;
using Clock = std::chrono::steady_clock;

// A raw-socket site on 127.0.0.1: one path is held (the request is read, then nothing is sent until
// the client hangs up), the others are answered from a table, 404 for the rest. It notes when the held
// request arrived and when the client closed that connection.
class HoldingSite {
 public:
  HoldingSite(std::string held, std::map<std::string, std::string> pages)
      : held_(std::move(held)), pages_(std::move(pages)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listen_fd_, 16) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("no loopback socket");
    }
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~HoldingSite() {
    stopping_ = true;
    acceptor_.join();
    for (auto& t : connections_) t.join();
    ::close(listen_fd_);
  }

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

  bool wait_held(std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return held_at_.has_value(); });
  }
  // When the client closed the held connection; none when it did not within `limit`.
  std::optional<Clock::time_point> wait_hung_up(std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [&] { return hung_up_at_.has_value(); });
    return hung_up_at_;
  }

 private:
  void accept_loop() {
    while (!stopping_) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      connections_.emplace_back([this, fd] { serve(fd); });
    }
  }

  void serve(int fd) {
    std::string request;
    char buffer[4096];
    while (!stopping_ && request.find("\r\n\r\n") == std::string::npos) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      request.append(buffer, static_cast<std::size_t>(got));
    }
    const std::size_t start = request.find(' ') + 1;
    const std::string target = request.substr(start, request.find(' ', start) - start);
    if (target == held_) {
      {
        std::lock_guard lock(mutex_);
        held_at_ = Clock::now();
      }
      changed_.notify_all();
      while (!stopping_) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        if (::recv(fd, buffer, sizeof buffer, 0) <= 0) {
          std::lock_guard lock(mutex_);
          hung_up_at_ = Clock::now();
          break;
        }
      }
      changed_.notify_all();
    } else {
      const auto page = pages_.find(target);
      const std::string reply = page != pages_.end() ? oxv::testing::http_reply(200, "text/html", page->second)
                                                     : oxv::testing::http_reply(404, "text/plain", "gone");
      (void)::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
    }
    ::close(fd);
  }

  std::string held_;
  std::map<std::string, std::string> pages_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::vector<std::thread> connections_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<Clock::time_point> held_at_, hung_up_at_;
};

TEST(WebCancel, EveryWebRoadEndsSoonAfterTheCancel) {
  struct Case {
    const char* name;
    const char* tool;
    const char* render_mode;  // web_research only
    const char* held;
    const char* stage;
  } cases[] = {
      {"web_fetch", "web_fetch", nullptr, "/", "after_fetch"},
      {"static research, its first page", "web_research", "static", "/", "after_research"},
      {"auto research, its first page", "web_research", "auto", "/", "after_research"},
      {"browser research, its first static fetch", "web_research", "browser", "/", "after_research"},
      {"research, robots.txt", "web_research", "static", "/robots.txt", "after_research"},
      {"research, sitemap.xml", "web_research", "auto", "/sitemap.xml", "after_research"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HoldingSite site(c.held, {{"/", "<title>Home</title><main>Founded in 2001 with 40 staff.</main>"}});
    Json args = {{"url", site.url("/")}};
    if (c.render_mode) {
      args["render_mode"] = c.render_mode;
      args["max_pages"] = 2;
    }
    // The browser-mode research has a worker to go to, so only the cancel can keep it from rendering.
    oxv::testing::WebToolRun r({{c.tool, args}}, site.host(),
                               {"OXVANTIS_PLAYWRIGHT_WORKER=" OXV_SOURCE_DIR "/web-render/web_render_worker.mjs",
                                "NODE_PATH=" OXV_PLAYWRIGHT_MODULES});
    const std::string run_id = r.start("请调研 " + site.url("/"));
    ASSERT_FALSE(run_id.empty());
    ASSERT_TRUE(site.wait_held(std::chrono::seconds(60))) << "the held request never arrived";
    std::this_thread::sleep_for(std::chrono::seconds(5));

    const auto cancelled_at = Clock::now();
    r.app->ok("agent_cancel", {{"runId", run_id}});
    const Json done = r.app->done_approving(run_id);
    const auto ended = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - cancelled_at);
    EXPECT_EQ(done["stopped_reason"], "cancelled") << done;
    // Generous, yet far below the request time-out of 30 s that a fetch deaf to the cancel waits out.
    EXPECT_LT(ended.count(), 10000) << "the run ended " << ended.count() << " ms after the cancel";
    const auto hung_up = site.wait_hung_up(std::chrono::seconds(10));
    ASSERT_TRUE(hung_up.has_value()) << "the program still holds the site's connection";
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(*hung_up - cancelled_at).count(), 10000);

    std::string preview;
    for (const auto& event : r.app->events("agent://tool_result")) {
      if (event["payload"].value("name", "") == c.tool) preview = event["payload"].value("preview", "");
    }
    EXPECT_NE(preview.find(std::string("\"stage\":\"") + c.stage + "\""), std::string::npos) << preview;
    EXPECT_NE(preview.find("\"status\":\"cancelled\""), std::string::npos) << preview;
  }
}

}  // namespace
