// The render worker script run directly (Node.js, playwright-core, Debian's Chromium): it refuses
// private addresses unless OXVANTIS_WEB_ALLOW_PRIVATE is set and keeps main-frame navigations on
// --allowed-origin, so a page scripting its way elsewhere never gets there.
#include <gtest/gtest.h>

#include <atomic>

#include "common/process.h"
#include "common/settings.h"
#include "support/loopback_server.h"
#include "support/temp_home.h"

namespace {

namespace fs = std::filesystem;

std::string rw_missing() {
  if (!oxv::process::find_in_path("chromium")) return "chromium is missing: apt-get install chromium (scripts/setup.sh --test)";
  if (!fs::exists(fs::path(OXV_PLAYWRIGHT_MODULES) / "playwright-core")) {
    return "playwright-core is missing: run scripts/setup.sh --test (npm install into build/npm/playwright-core)";
  }
  return {};
}

oxv::process::RunOutput rw_run(const std::string& url, const fs::path& out, const std::string& origin, bool allow_private) {
  std::vector<std::string> env;
  for (auto& entry : oxv::settings::child_environment()) {
    if (!entry.starts_with("OXVANTIS_WEB_ALLOW_PRIVATE=") && !entry.starts_with("NODE_PATH=")) env.push_back(entry);
  }
  env.push_back(std::string("NODE_PATH=") + OXV_PLAYWRIGHT_MODULES);
  if (allow_private) env.push_back("OXVANTIS_WEB_ALLOW_PRIVATE=1");
  oxv::process::RunOptions options;
  options.environment = env;
  options.timeout = std::chrono::seconds(120);
  auto ran = oxv::process::run({"node", OXV_SOURCE_DIR "/resources/web_render_worker.mjs", "--url", url, "--output-dir",
                                out.string(), "--allowed-origin", origin},
                               options);
  EXPECT_TRUE(ran) << ran.error();
  return ran ? *ran : oxv::process::RunOutput{};
}

TEST(RealBrowser, WorkerRefusesPrivateAndOffOriginNavigations) {
  const std::string missing = rw_missing();
  ASSERT_TRUE(missing.empty()) << missing;
  oxv::testing::TempHome home;
  std::atomic<int> other_hits{0};
  oxv::testing::LoopbackServer other([&](const oxv::testing::ReceivedRequest&, oxv::testing::LoopbackConnection& c) {
    ++other_hits;
    c.write(oxv::testing::http_reply(200, "text/html", "<title>Other</title><p>secret</p>"));
  });
  const std::string away = "http://localhost:" + std::to_string(other.port()) + "/";
  oxv::testing::LoopbackServer site([&](const oxv::testing::ReceivedRequest&, oxv::testing::LoopbackConnection& c) {
    c.write(oxv::testing::http_reply(200, "text/html",
                                     "<title>Start</title><p>start text</p><script>setTimeout(function(){location.href='" +
                                         away + "'},50)</script>"));
  });
  // Loopback is private: refused before anything is requested.
  auto refused = rw_run(site.url("/"), home.root() / "a", site.url(), false);
  EXPECT_EQ(refused.status.code, 1);
  EXPECT_NE(refused.err.find("ERR_BLOCKED_BY_CLIENT"), std::string::npos) << refused.err;

  // Allowed: the page renders, its scripted navigation to another origin is refused.
  auto rendered = rw_run(site.url("/"), home.root() / "b", site.url(), true);
  ASSERT_TRUE(rendered.success()) << rendered.err;
  EXPECT_NE(rendered.out.find("start text"), std::string::npos) << rendered.out.substr(0, 300);
  EXPECT_EQ(rendered.out.find("secret"), std::string::npos);
  EXPECT_EQ(other_hits.load(), 0);
}

}  // namespace
