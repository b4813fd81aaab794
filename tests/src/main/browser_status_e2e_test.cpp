// "browser_runtime_status" through `oxvantis --headless` checks what the model's web_render calls use:
// the worker named by OXVANTIS_PLAYWRIGHT_WORKER (a copy without playwright-core beside it is not
// ready, and a render says why in the same words), the browser named by OXVANTIS_CHROMIUM when it is a
// launcher script (its browser removed, or the launcher itself removed, is "chromium_missing"), and a
// launcher it cannot read through is probed again once a render has failed to start it.
#include <gtest/gtest.h>

#include "support/headless.h"
#include "support/loopback_server.h"
#include "support/test_files.h"
#include "support/web_tool_run.h"

namespace {

using oxv::Json;
namespace fs = std::filesystem;

constexpr const char* kBsChromium = "/usr/lib/chromium/chromium";

Json bs_status(oxv::testing::WebToolRun& r) { return r.app->ok("browser_runtime_status", {{"projectId", "proj-a"}})["runtime"]; }

void bs_write_script(const fs::path& path, const std::string& text) {
  oxv::testing::write_file(path, text);
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

oxv::testing::LoopbackServer bs_site() {
  return oxv::testing::LoopbackServer([](const oxv::testing::ReceivedRequest&, oxv::testing::LoopbackConnection& c) {
    c.write(oxv::testing::http_reply(200, "text/html", "<title>Page</title><main>page</main>"));
  });
}

// The worker a render runs is the one the status probes: a copy of the real worker with no
// playwright-core beside it (and none on NODE_PATH) is "playwright_core_missing", and the render fails
// with the same words.
TEST(BrowserStatus, ChecksTheWorkerThatRendersRun) {
  const auto node = oxv::process::find_in_path("node");
  ASSERT_TRUE(node) << "Node.js is missing: apt-get install nodejs (scripts/setup.sh)";
  auto site = bs_site();
  oxv::testing::TempHome scratch;
  const fs::path worker = scratch.root() / "lone-worker" / "web_render_worker.mjs";
  fs::create_directories(worker.parent_path());
  fs::copy_file(OXV_SOURCE_DIR "/web-render/web_render_worker.mjs", worker);
  oxv::testing::WebToolRun r({{"web_render", {{"url", site.url("/")}}}}, "127.0.0.1:" + std::to_string(site.port()),
                             {"OXVANTIS_PLAYWRIGHT_WORKER=" + worker.string(), "OXVANTIS_PLAYWRIGHT_NODE=" + node->string(),
                              "NODE_PATH="});

  const Json status = bs_status(r);
  EXPECT_EQ(status["state"], "failed") << status;
  EXPECT_EQ(status["health"], Json({{"state", "unavailable"}, {"reason_code", "playwright_core_missing"}})) << status;
  EXPECT_EQ(status["availability"]["reason_codes"], Json::array({"playwright_core_missing"})) << status;
  const std::string reason = status["availability"].value("reason", "");
  EXPECT_TRUE(reason.starts_with("playwright-core is not installed beside the worker")) << reason;
  EXPECT_EQ(status["chromium_available"], false);

  auto results = r.run("请渲染 " + site.url("/"), 1);
  EXPECT_NE(results["c0"].find("playwright-core is not installed beside the worker"), std::string::npos) << results["c0"];
}

// OXVANTIS_CHROMIUM names a launcher script that execs the browser from a folder of its own: ready
// while the browser is there; "chromium_missing" once the browser behind the launcher is gone; ready
// again when it is back; "chromium_missing" when the launcher itself is removed.
TEST(RealBrowser, StatusFollowsTheBrowserBehindALauncher) {
  const std::string missing = oxv::testing::browser_render_missing();
  ASSERT_TRUE(missing.empty()) << missing;
  ASSERT_TRUE(fs::is_regular_file(kBsChromium)) << "Debian's Chromium is missing: apt-get install chromium";
  oxv::testing::TempHome scratch;
  const fs::path folder = scratch.root() / "browser";
  fs::create_directories(folder);
  const fs::path browser = folder / "chrome";
  const fs::path launcher = scratch.root() / "launch-chromium";
  fs::create_symlink(kBsChromium, browser);
  bs_write_script(launcher, "#!/bin/sh\n# starts the browser of this folder\nBROWSER_DIR=" + folder.string() +
                                "\nexec $BROWSER_DIR/chrome \"$@\"\n");
  auto site = bs_site();
  oxv::testing::WebToolRun r({{"web_render", {{"url", site.url("/")}}}}, "127.0.0.1:" + std::to_string(site.port()),
                             {"OXVANTIS_PLAYWRIGHT_WORKER=" OXV_SOURCE_DIR "/web-render/web_render_worker.mjs",
                              "NODE_PATH=" OXV_PLAYWRIGHT_MODULES, "OXVANTIS_CHROMIUM=" + launcher.string()});

  const Json ready = bs_status(r);
  ASSERT_EQ(ready["state"], "ready") << ready;
  EXPECT_EQ(ready["chromium_available"], true);

  fs::remove(browser);
  const Json gone = bs_status(r);
  EXPECT_EQ(gone["state"], "failed") << gone;
  EXPECT_EQ(gone["health"], Json({{"state", "unavailable"}, {"reason_code", "chromium_missing"}})) << gone;
  EXPECT_EQ(gone["availability"]["reason_codes"], Json::array({"chromium_missing"})) << gone;
  EXPECT_NE(gone["availability"].value("reason", "").find(browser.string()), std::string::npos) << gone;
  EXPECT_EQ(gone["chromium_available"], false);

  fs::create_symlink(kBsChromium, browser);
  EXPECT_EQ(bs_status(r)["state"], "ready");

  fs::remove(launcher);
  const Json no_launcher = bs_status(r);
  EXPECT_EQ(no_launcher["state"], "failed") << no_launcher;
  EXPECT_EQ(no_launcher["availability"]["reason_codes"], Json::array({"chromium_missing"})) << no_launcher;
  EXPECT_EQ(no_launcher["chromium_available"], false);
}

// A launcher whose target the status cannot read off (it is computed when the script runs) keeps its
// verdict while the launcher stays the same file; a render that then fails to start the browser makes
// the status probe again, and it says the browser could not be started.
TEST(RealBrowser, StatusProbesAgainAfterARenderCouldNotStartTheBrowser) {
  const std::string missing = oxv::testing::browser_render_missing();
  ASSERT_TRUE(missing.empty()) << missing;
  ASSERT_TRUE(fs::is_regular_file(kBsChromium)) << "Debian's Chromium is missing: apt-get install chromium";
  oxv::testing::TempHome scratch;
  const fs::path browser = scratch.root() / "chrome";
  const fs::path launcher = scratch.root() / "launch-chromium";
  fs::create_symlink(kBsChromium, browser);
  bs_write_script(launcher, "#!/bin/sh\nexec \"$(dirname \"$0\")/chrome\" \"$@\"\n");
  auto site = bs_site();
  oxv::testing::WebToolRun r({{"web_render", {{"url", site.url("/")}}}}, "127.0.0.1:" + std::to_string(site.port()),
                             {"OXVANTIS_PLAYWRIGHT_WORKER=" OXV_SOURCE_DIR "/web-render/web_render_worker.mjs",
                              "NODE_PATH=" OXV_PLAYWRIGHT_MODULES, "OXVANTIS_CHROMIUM=" + launcher.string()});
  const Json ready = bs_status(r);
  ASSERT_EQ(ready["state"], "ready") << ready;

  fs::remove(browser);
  auto results = r.run("请渲染 " + site.url("/"), 1);
  EXPECT_NE(results["c0"].find("Chromium could not be started"), std::string::npos) << results["c0"];
  const Json after = bs_status(r);
  EXPECT_EQ(after["state"], "failed") << after;
  EXPECT_EQ(after["availability"]["reason_codes"], Json::array({"chromium_launch_failed"})) << after;
  EXPECT_EQ(after["chromium_available"], false);
}

}  // namespace
