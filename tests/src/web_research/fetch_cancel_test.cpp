// A cancel ends a page fetch, and a research, while a loopback site holds the request (reads it and
// never answers): each returns its cancelled text instead of waiting out the request time-out, and
// the research asks for nothing after the cancel.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "common/settings.h"
#include "support/loopback_server.h"
#include "support/temp_home.h"
#include "web_research/page_fetch.h"
#include "web_research/research_run.h"

namespace {

using oxv::testing::LoopbackConnection;
using oxv::testing::LoopbackServer;
using oxv::testing::ReceivedRequest;

// Holds `held`, answers the seed page, 404 for the rest; notes every path asked for.
struct FcSite {
  explicit FcSite(std::string held_path)
      : held(std::move(held_path)), server([this](const ReceivedRequest& request, LoopbackConnection& c) {
          {
            std::lock_guard lock(mutex);
            asked.push_back(request.target);
          }
          if (request.target == held) {
            arrived = true;
            c.pause_ms(60000);
            return;
          }
          if (request.target == "/") {
            c.write(oxv::testing::http_reply(200, "text/html", "<title>Home</title><main>Home page.</main>"));
            return;
          }
          c.write(oxv::testing::http_reply(404, "text/plain", "gone"));
        }) {}

  std::string held;
  std::atomic<bool> arrived{false};
  std::mutex mutex;
  std::vector<std::string> asked;
  LoopbackServer server;
};

// Sets the flag once the held request has arrived, and notes when.
struct FcCanceller {
  std::atomic<bool> cancelled{false};
  std::chrono::steady_clock::time_point at;
  std::thread thread;
  explicit FcCanceller(FcSite& site) {
    thread = std::thread([this, &site] {
      // Bounded, so a fetch that failed before reaching the site never leaves this waiting.
      for (int i = 0; i < 3000 && !site.arrived; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      at = std::chrono::steady_clock::now();
      cancelled = true;
    });
  }
  ~FcCanceller() { thread.join(); }
  long long ms_since() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - at).count();
  }
};

TEST(FetchCancel, APageFetchEndsWhileTheSiteHoldsIt) {
  oxv::settings::ScopedOverrides env;
  env.set("OXVANTIS_WEB_ALLOW_PRIVATE", "1");
  FcSite site("/slow");
  std::optional<long long> ended_after;
  {
    FcCanceller canceller(site);
    auto fetched = web_research::fetch_page(site.server.url("/slow"), web_research::FetchFormat::markdown,
                                            std::nullopt, web_research::system_resolver(),
                                            [&] { return canceller.cancelled.load(); });
    ASSERT_FALSE(fetched);
    EXPECT_EQ(fetched.error(), web_research::kFetchCancelled);
    ended_after = canceller.ms_since();
  }
  // Far below the 30 s a request waits for a site that never answers.
  EXPECT_LT(*ended_after, 10000);
  // A fetch cancelled before it starts sends nothing.
  auto early = web_research::fetch_page(site.server.url("/"), web_research::FetchFormat::markdown, std::nullopt,
                                        web_research::system_resolver(), [] { return true; });
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error(), web_research::kFetchCancelled);
  std::lock_guard lock(site.mutex);
  EXPECT_EQ(site.asked, std::vector<std::string>{"/slow"});
}

// Held at robots.txt, at sitemap.xml and at the seed: the research ends cancelled and asks for nothing
// past the held request.
TEST(FetchCancel, AResearchEndsAtEveryRequestItWaitsOn) {
  oxv::settings::ScopedOverrides env;
  env.set("OXVANTIS_WEB_ALLOW_PRIVATE", "1");
  for (const char* held : {"/robots.txt", "/sitemap.xml", "/llms.txt"}) {
    SCOPED_TRACE(held);
    oxv::testing::TempHome workspace;
    FcSite site(held);
    long long ended_after = 0;
    {
      FcCanceller canceller(site);
      auto researched = web_research::web_research_with_sources(
          site.server.url("/"), "", web_research::RenderMode::static_only, 5, workspace.root(), {},
          web_research::system_resolver(), [&] { return canceller.cancelled.load(); });
      ASSERT_FALSE(researched);
      EXPECT_EQ(researched.error(), web_research::kResearchCancelled);
      ended_after = canceller.ms_since();
    }
    EXPECT_LT(ended_after, 10000);
    std::lock_guard lock(site.mutex);
    ASSERT_FALSE(site.asked.empty());
    EXPECT_EQ(site.asked.back(), held);
  }
}

}  // namespace
