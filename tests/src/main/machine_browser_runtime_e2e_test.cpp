// Page rendering and web research through `oxvantis --headless` in a fresh home with no setting for the
// browser: the program runs the render worker beside it with the Node.js and the Chromium of the search
// path. A run renders a script-built page (text and screenshot) and researches a small loopback site
// through the browser; pages that never finish loading, that try to leave for a local file or that are
// refused end with a clear result; a Chromium that cannot be driven is named with its version; and
// nothing the renders started is left running once the program has quit.
#include <gtest/gtest.h>

#include <dirent.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/process.h"
#include "support/headless.h"
#include "support/loopback_server.h"
#include "support/process_probe.h"
#include "support/research_site.h"
#include "support/test_files.h"
#include "support/web_tool_run.h"

namespace {

using oxv::Json;
namespace fs = std::filesystem;

// The processes of this user whose environment carries the home's OXVANTIS_HOME, with their command lines.
std::vector<std::string> mb_processes_of(const fs::path& home) {
  const std::string marker = "OXVANTIS_HOME=" + home.string();
  std::vector<std::string> found;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return found;
  while (dirent* entry = ::readdir(proc)) {
    if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
    const std::string pid = entry->d_name;
    if (!oxv::testing::process_is_running(std::stoi(pid))) continue;
    const std::string environ = oxv::testing::read_proc_file("/proc/" + pid + "/environ");
    std::size_t at = 0;
    bool ours = false;
    while (!ours && at < environ.size()) {
      const std::size_t end = std::min(environ.find('\0', at), environ.size());
      ours = environ.compare(at, end - at, marker) == 0;
      at = end + 1;
    }
    if (!ours) continue;
    std::string command = oxv::testing::read_proc_file("/proc/" + pid + "/cmdline");
    std::replace(command.begin(), command.end(), '\0', ' ');
    found.push_back(pid + ": " + command);
  }
  ::closedir(proc);
  return found;
}

// The environment a child would inherit must not name the browser for the program to find it.
std::vector<std::string> mb_no_browser_settings() {
  return {"OXVANTIS_PLAYWRIGHT_WORKER=", "OXVANTIS_PLAYWRIGHT_NODE=", "NODE_PATH=", "PLAYWRIGHT_BROWSERS_PATH=",
          "OXVANTIS_CHROMIUM=", "OXVANTIS_BROWSER_RUNTIME_MANIFEST_URL="};
}

TEST(RealBrowser, RendersAndResearchesWithTheMachinesOwnBrowser) {
  const std::string missing = oxv::testing::browser_render_missing();
  ASSERT_TRUE(missing.empty()) << missing;
  oxv::testing::ResearchSite site;
  oxv::testing::WebToolRun r({{"web_render", {{"url", site.site("/scripted")}}},
           {"web_research", {{"url", site.site("/")}, {"max_pages", 2}, {"render_mode", "browser"}}}},
          site.allowed_hosts(), mb_no_browser_settings());

  const Json status = r.app->ok("browser_runtime_status", {{"projectId", "proj-a"}})["runtime"];
  EXPECT_EQ(status["state"], "ready") << status;
  EXPECT_EQ(status["installed"], Json({{"state", "installed"}})) << status;
  EXPECT_EQ(status["availability"], Json({{"state", "ready"}, {"reason_codes", Json::array()}})) << status;
  EXPECT_EQ(status["chromium_available"], true);

  auto results = r.run("请调研 " + site.site("/"), 2);
  const Json render = Json::parse(results["c0"]);
  EXPECT_NE(render.value("text", "").find("Text written by script 7781"), std::string::npos) << render;
  EXPECT_TRUE(render.value("runtime", "").starts_with("managed:node ")) << render["runtime"];
  ASSERT_TRUE(render["diagnostic_screenshot"].is_string()) << render;
  const std::string screenshot = oxv::testing::read_file(render["diagnostic_screenshot"].get<std::string>());
  EXPECT_TRUE(screenshot.starts_with("\x89PNG")) << render["diagnostic_screenshot"];

  const Json research = Json::parse(results["c1"]);
  const Json manifest = Json::parse(oxv::testing::read_file(research.value("manifest_path", "")));
  std::size_t rendered = 0;
  for (const auto& page : manifest["pages"]) rendered += page["method"] == "playwright" ? 1 : 0;
  EXPECT_GE(rendered, 1u) << manifest;
  EXPECT_EQ(manifest["browser_pages"], rendered) << manifest;

  EXPECT_EQ(r.app->quit().code, 0);
  r.gateway.reset();
  EXPECT_EQ(mb_processes_of(r.home.app_home()), std::vector<std::string>{});
}

TEST(RealBrowser, PagesThatHangLeaveOrAreRefusedEndClearly) {
  const std::string missing = oxv::testing::browser_render_missing();
  ASSERT_TRUE(missing.empty()) << missing;
  std::mutex mutex;
  std::condition_variable released_cv;
  bool released = false;
  oxv::testing::LoopbackServer site([&](const oxv::testing::ReceivedRequest& request, oxv::testing::LoopbackConnection& c) {
    if (request.target == "/hang") {
      // The head and the start of the page, then nothing until the test ends.
      c.write("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n<title>Slow</title><p>partial");
      std::unique_lock lock(mutex);
      released_cv.wait_for(lock, std::chrono::seconds(60), [&] { return released; });
      return;
    }
    if (request.target == "/to-file") {
      c.write(oxv::testing::http_reply(200, "text/html",
                                       "<title>Stay</title><p>stays here</p><script>addEventListener('load', () => "
                                       "setTimeout(() => { location.href = 'file:///etc/passwd'; }, 10));</script>"));
      return;
    }
    c.write(oxv::testing::http_reply(404, "text/plain", "none"));
  });
  const std::string host = "127.0.0.1:" + std::to_string(site.port());
  std::vector<std::string> env = mb_no_browser_settings();
  // The hanging page ends at this budget; the other renders run beside it, each with a browser of its
  // own, and on a loaded machine one such render alone takes several seconds.
  env.push_back("OXVANTIS_RENDER_WORKER_BUDGET_MS=20000");
  oxv::testing::WebToolRun r({{"web_render", {{"url", site.url("/hang")}}},
           {"web_render", {{"url", site.url("/to-file")}}},
           {"web_render", {{"url", "file:///etc/passwd"}}},
           {"web_render", {{"url", "http://127.0.0.2:9/x"}}}},
          host, env);
  auto results = r.run("请渲染 " + site.url("/hang"), 4);
  {
    std::lock_guard lock(mutex);
    released = true;
  }
  released_cv.notify_all();

  EXPECT_NE(results["c0"].find("browser_render_failed: render did not finish within 20000 ms"), std::string::npos)
      << results["c0"];
  const Json stayed = Json::parse(results["c1"], nullptr, false);
  ASSERT_FALSE(stayed.is_discarded()) << results["c1"];
  EXPECT_EQ(stayed["url"], site.url("/to-file")) << stayed;
  EXPECT_EQ(stayed["text"], "stays here") << stayed;
  EXPECT_NE(results["c2"].find("只允许无凭据的公开 HTTP/HTTPS URL"), std::string::npos) << results["c2"];
  EXPECT_NE(results["c3"].find("web-origin-not-authorized: http://127.0.0.2:9"), std::string::npos) << results["c3"];

  EXPECT_EQ(r.app->quit().code, 0);
  r.gateway.reset();
  EXPECT_EQ(mb_processes_of(r.home.app_home()), std::vector<std::string>{});
}

// The quit item while a render waits on a page: the program ends at once and takes the worker and its
// browser with it.
TEST(RealBrowser, QuittingDuringARenderLeavesNothingRunning) {
  const std::string missing = oxv::testing::browser_render_missing();
  ASSERT_TRUE(missing.empty()) << missing;
  std::mutex mutex;
  std::condition_variable changed;
  bool reached = false, released = false;
  oxv::testing::LoopbackServer site([&](const oxv::testing::ReceivedRequest&, oxv::testing::LoopbackConnection& c) {
    c.write("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n<title>Slow</title><p>partial");
    std::unique_lock lock(mutex);
    reached = true;
    changed.notify_all();
    changed.wait_for(lock, std::chrono::seconds(60), [&] { return released; });
  });
  oxv::testing::WebToolRun r({{"web_render", {{"url", site.url("/hang")}}}}, "127.0.0.1:" + std::to_string(site.port()),
          mb_no_browser_settings());
  const Json session = r.app->ok("office_session_create", {{"mode", "agent"}, {"workspace", r.workspace.string()}});
  r.app->ok("agent_run", {{"prompt", "请渲染 " + site.url("/hang")}, {"sessionId", session.value("id", "")}, {"allowWeb", true}});
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(60), [&] { return reached; })) << "the page was never asked for";
  }
  r.app->inject("menu", {{"id", "quit"}});
  r.app->wait_exit(std::chrono::seconds(20));
  {
    std::lock_guard lock(mutex);
    released = true;
  }
  changed.notify_all();
  r.gateway.reset();
  // The worker's group is ended from outside the program; give it the moment a kill takes.
  std::vector<std::string> left = mb_processes_of(r.home.app_home());
  for (int i = 0; i < 50 && !left.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    left = mb_processes_of(r.home.app_home());
  }
  EXPECT_EQ(left, std::vector<std::string>{});
}

// A "chromium" on the search path that is too old to be driven: the render names it and its version,
// and the status still counts it as the machine's browser. It lies where the run's commands cannot
// replace it (the application home, read-only to them): a browser they could replace is passed over.
TEST(RealBrowser, AChromiumThatCannotBeDrivenIsNamedWithItsVersion) {
  const std::string missing = oxv::testing::browser_render_missing();
  ASSERT_TRUE(missing.empty()) << missing;
  oxv::testing::LoopbackServer site([](const oxv::testing::ReceivedRequest&, oxv::testing::LoopbackConnection& c) {
    c.write(oxv::testing::http_reply(200, "text/html", "<title>Page</title><p>hello</p>"));
  });
  fs::path bin;
  const auto machine_bin = [&](const oxv::testing::TempHome& home, std::vector<std::string>& env) {
    bin = home.app_home() / "machine-bin";
    fs::create_directories(bin);
    fs::create_symlink(*oxv::process::find_in_path("node"), bin / "node");
    oxv::testing::write_file(bin / "chromium",
                             "#!/bin/sh\n[ \"$1\" = --version ] && { echo 'Chromium 90.0.4430.212'; exit 0; }\n"
                             "echo 'unsupported' >&2\nexit 1\n");
    fs::permissions(bin / "chromium", fs::perms::owner_all);
    env.push_back("PATH=" + bin.string());
  };
  oxv::testing::WebToolRun r({{"web_render", {{"url", site.url("/page")}}}}, "127.0.0.1:" + std::to_string(site.port()),
                             mb_no_browser_settings(), machine_bin);
  // The status does not call such a browser ready: it names it, as the render does.
  const Json status = r.app->ok("browser_runtime_status", {{"projectId", "proj-a"}})["runtime"];
  EXPECT_EQ(status["state"], "failed") << status;
  EXPECT_EQ(status["availability"]["reason_codes"], Json::array({"chromium_launch_failed"})) << status;
  EXPECT_TRUE(status["availability"].value("reason", "").starts_with("Chromium could not be started: " +
                                                                       (bin / "chromium").string() +
                                                                       " (Chromium 90.0.4430.212)"))
      << status;
  auto results = r.run("请渲染 " + site.url("/page"), 1);
  EXPECT_NE(results["c0"].find("browser_render_failed: Chromium could not be started: " + (bin / "chromium").string() +
                               " (Chromium 90.0.4430.212); playwright-core "),
            std::string::npos)
      << results["c0"];
  EXPECT_EQ(r.app->quit().code, 0);
}

}  // namespace
