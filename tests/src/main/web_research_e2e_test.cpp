// web_research and web_render in agent runs through `oxvantis --headless`, with the real render worker
// (Node.js, playwright-core and Debian's Chromium): the prompt names the loopback site and its
// corroborating site, the run's authorized origins. A research of six pages reads the product page
// before /news, never requests what robots.txt disallows, recovers the 503 cookie challenge through the
// browser, finds the percentage conflict and ranks the certificate first; a render returns the text a
// script wrote and a canvas capture; a corroborating URL on a third origin fails the call. A second run
// is cancelled while its research is under way; a render of a page that stalls or spins is cancelled
// at once, its worker and Chromium with it.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "common/process.h"
#include "support/headless.h"
#include "support/process_probe.h"
#include "support/research_site.h"
#include "support/scripted_gateway.h"
#include "support/test_files.h"
#include "support/web_tool_run.h"

namespace {

using oxv::Json;
namespace fs = std::filesystem;

// The render worker of the checkout with its playwright-core; `env_worker` false leaves the render to the
// browser runtime installed in the home.
std::vector<std::string> wr_worker_env(bool env_worker = true) {
  std::vector<std::string> env = {"OXVANTIS_PLAYWRIGHT_WORKER=" OXV_SOURCE_DIR "/web-render/web_render_worker.mjs",
                                  "NODE_PATH=" OXV_PLAYWRIGHT_MODULES};
  if (!env_worker) env.push_back("OXVANTIS_PLAYWRIGHT_WORKER=");
  return env;
}

// A site of one page: the home page, and 404 for anything else.
void wr_answer_home(const oxv::testing::ReceivedRequest& request, oxv::testing::LoopbackConnection& c) {
  if (request.target == "/") {
    c.write(oxv::testing::http_reply(200, "text/html", "<title>Home</title><main>Founded in 2001 with 40 staff.</main>"));
    return;
  }
  c.write(oxv::testing::http_reply(404, "text/plain", "gone"));
}

// A run whose model researches the site's home page, statically and one page only.
std::unique_ptr<oxv::testing::WebToolRun> wr_static_research(const oxv::testing::LoopbackServer& site) {
  return std::make_unique<oxv::testing::WebToolRun>(
      std::vector<std::pair<std::string, Json>>{
          {"web_research", {{"url", site.url("/")}, {"render_mode", "static"}, {"max_pages", 1}}}},
      "127.0.0.1:" + std::to_string(site.port()), wr_worker_env());
}

TEST(RealBrowser, WebResearchAndRenderInARun) {
  const std::string missing = oxv::testing::browser_render_missing();
  ASSERT_TRUE(missing.empty()) << missing;
  oxv::testing::ResearchSite site;
  oxv::testing::WebToolRun r({{"web_research", {{"url", site.site("/")}, {"max_pages", 6},
                             {"corroborating_urls", {site.source("/report")}}}},
           {"web_render", {{"url", site.site("/scripted")}}},
           {"web_research", {{"url", site.site("/")}, {"corroborating_urls", {"http://127.0.0.2:9/x"}}}},
           {"web_render", {{"url", site.site("/leave")}}}},
          site.allowed_hosts(), wr_worker_env());
  const std::string run_id = r.start("请调研 " + site.site("/") + " ，佐证来源 " + site.source("/report"));
  ASSERT_FALSE(run_id.empty());
  const Json done = r.app->done_approving(run_id);
  EXPECT_EQ(done["reply"], "完成") << done;
  auto results = oxv::testing::recorded_tool_results(r.record, 1);
  ASSERT_EQ(results.size(), 4u);

  // The research.
  const Json research = Json::parse(results["c0"]);
  const fs::path root = research.value("root", "");
  EXPECT_EQ(root.parent_path(), r.workspace / ".oxvantis" / "research") << research;
  EXPECT_EQ(research["manifest_path"], (root / "research-manifest.json").string());
  EXPECT_TRUE(fs::exists(root / "research-brief.md"));
  // The model is given the run's paths and its index; the session keeps the whole result with the preview.
  bool preview = false;
  for (const auto& stored : oxv::testing::session_tool_results(*r.app, r.session_id)) {
    if (stored.is_object() && stored.value("root", "") == root.string()) {
      preview = stored.value("brief_preview", "").starts_with("# Website research\n\nSeed: " + site.site("/"));
    }
  }
  EXPECT_TRUE(preview);
  const Json manifest = Json::parse(oxv::testing::read_file(root / "research-manifest.json"));
  EXPECT_EQ(manifest["schema_version"], 2);
  ASSERT_EQ(manifest["pages"].size(), 6u) << manifest["warnings"];
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(manifest["pages"][i]["id"], "p00" + std::to_string(i + 1));
    EXPECT_TRUE(fs::exists(manifest["pages"][i]["local_text_path"].get<std::string>()));
  }
  EXPECT_EQ(manifest["assets"][0]["id"].get<std::string>().substr(0, 1), "a");
  EXPECT_TRUE(site.site_order("/products") >= 0 && site.site_order("/products") < site.site_order("/news"));
  EXPECT_FALSE(site.site_requested("/private"));
  bool challenge = false;
  for (const auto& page : manifest["pages"]) {
    if (page["url"] == site.site("/challenge")) {
      challenge = page["method"] == "playwright" && page["browser_reason"] == "http_js_cookie_challenge";
    }
  }
  EXPECT_TRUE(challenge) << manifest["warnings"];
  EXPECT_EQ(manifest["browser_pages"], 1);
  bool numeric = false;
  for (const auto& c : manifest["conflicts"]) numeric |= c["topic"].get<std::string>().starts_with("numeric-claim:");
  EXPECT_TRUE(numeric) << manifest["conflicts"];
  EXPECT_EQ(manifest["assets"][0]["url"], site.site("/img/cert.png"));
  EXPECT_EQ(manifest["assets"][0]["priority_tier"], "high");

  // The render.
  const Json render = Json::parse(results["c1"]);
  EXPECT_NE(render["text"].get<std::string>().find("Text written by script 7781"), std::string::npos) << render;
  EXPECT_TRUE(render["runtime"].get<std::string>().starts_with("env:")) << render["runtime"];
  ASSERT_EQ(render["canvas_screenshots"].size(), 1u);
  const fs::path capture = render["canvas_screenshots"][0].get<std::string>();
  EXPECT_EQ(capture.parent_path().parent_path(), r.workspace / ".oxvantis" / "research" / "browser-direct");
  EXPECT_TRUE(capture.parent_path().filename().string().starts_with("c1-"));
  EXPECT_TRUE(fs::is_regular_file(capture));

  EXPECT_NE(results["c2"].find("web-origin-not-authorized: http://127.0.0.2:9; 仅允许研究用户提示词中明确给出的站点"),
            std::string::npos)
      << results["c2"];
  // A render whose page redirects to another site, authorised for the run or not, never gets there.
  EXPECT_NE(results["c3"].find("browser_render_failed: "), std::string::npos) << results["c3"];
  EXPECT_NE(results["c3"].find("ERR_BLOCKED_BY_CLIENT"), std::string::npos) << results["c3"];
  EXPECT_EQ(results["c3"].find("Industry report"), std::string::npos) << results["c3"];
}

TEST(WebResearchEndToEnd, RenderThroughTheInstalledBrowserRuntime) {
  const auto node = oxv::process::find_in_path("node");
  ASSERT_TRUE(node) << "Node.js is missing: apt-get install nodejs (scripts/setup.sh --test)";
  oxv::testing::LoopbackServer site([](const oxv::testing::ReceivedRequest&, oxv::testing::LoopbackConnection& c) {
    c.write(oxv::testing::http_reply(200, "text/html", "<title>Page</title><p>hello</p>"));
  });
  oxv::testing::WebToolRun r({{"web_render", {{"url", site.url("/page")}}}}, "127.0.0.1:" + std::to_string(site.port()),
                             wr_worker_env(false));
  // An installed runtime as the installer leaves it: the version folder and the pointer to it.
  const fs::path runtime_root = r.home.app_home() / "office" / "browser-runtime";
  const fs::path version = runtime_root / "2.0.1";
  fs::create_directories(version / "bin");
  fs::create_directories(version / "browsers");
  fs::create_symlink(*node, version / "bin" / "node");
  fs::copy_file(OXV_SOURCE_DIR "/tests/support/render_worker_standin.mjs", version / "web_render_worker.mjs");
  oxv::testing::write_file(runtime_root / "current.json",
                           oxv::json::pretty(Json{{"version", "2.0.1"}, {"path", version.string()}}));

  const std::string run_id = r.start("请渲染 " + site.url("/page"));
  ASSERT_FALSE(run_id.empty());
  const Json done = r.app->done_approving(run_id);
  EXPECT_EQ(done["reply"], "完成") << done;
  auto results = oxv::testing::recorded_tool_results(r.record, 1);
  ASSERT_EQ(results.size(), 1u);
  const Json render = Json::parse(results["c0"]);
  const std::string runtime = render.value("runtime", "");
  EXPECT_TRUE(runtime.starts_with("managed:standin ")) << render;
  EXPECT_TRUE(runtime.ends_with("|" + (version / "browsers").string())) << runtime;
  EXPECT_EQ(render["text"], "stand-in text") << render;
}

TEST(WebResearchEndToEnd, CancelDuringResearch) {
  std::mutex mutex;
  std::condition_variable changed;
  bool reached = false, released = false;
  oxv::testing::LoopbackServer site([&](const oxv::testing::ReceivedRequest& request, oxv::testing::LoopbackConnection& c) {
    if (request.target == "/") {
      std::unique_lock lock(mutex);
      reached = true;
      changed.notify_all();
      changed.wait_for(lock, std::chrono::seconds(30), [&] { return released; });
    }
    wr_answer_home(request, c);
  });
  const auto run = wr_static_research(site);
  oxv::testing::WebToolRun& r = *run;
  const std::string run_id = r.start("请调研 " + site.url("/"));
  ASSERT_FALSE(run_id.empty());
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(60), [&] { return reached; })) << "the research never started";
  }
  r.app->ok("agent_cancel", {{"runId", run_id}});
  {
    std::lock_guard lock(mutex);
    released = true;
  }
  changed.notify_all();
  const Json done = r.app->done_approving(run_id);
  EXPECT_EQ(done["stopped_reason"], "cancelled") << done;
  std::string preview;
  for (const auto& event : r.app->events("agent://tool_result")) {
    if (event["payload"].value("name", "") == "web_research") preview = event["payload"].value("preview", "");
  }
  EXPECT_NE(preview.find("\"stage\":\"after_research\""), std::string::npos) << preview;
  EXPECT_NE(preview.find("\"status\":\"cancelled\""), std::string::npos) << preview;
}

// What a research wrote below the workspace's research folder goes with its turn when the session is
// rolled back, and the rollback names each file.
TEST(WebResearchEndToEnd, ARollbackTakesTheResearchWithIt) {
  oxv::testing::LoopbackServer site(wr_answer_home);
  const auto run = wr_static_research(site);
  oxv::testing::WebToolRun& r = *run;
  const std::string run_id = r.start("请调研 " + site.url("/"));
  ASSERT_FALSE(run_id.empty());
  EXPECT_EQ(r.app->done_approving(run_id)["reply"], "完成");
  const Json research = Json::parse(oxv::testing::recorded_tool_results(r.record, 1)["c0"]);
  const fs::path folder = research.value("root", "");
  ASSERT_TRUE(fs::exists(folder / "research-manifest.json")) << research;
  std::vector<std::string> written;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) written.push_back(entry.path().string());
  }
  std::sort(written.begin(), written.end());

  const Json summary = r.app->ok("office_session_rollback", {{"sessionId", r.session_id}})["workspace_rollback"];
  std::vector<std::string> deleted = summary["deleted_created_files"].get<std::vector<std::string>>();
  std::erase_if(deleted, [&](const std::string& path) { return !path.starts_with(folder.string() + "/"); });
  EXPECT_EQ(deleted, written) << summary;
  for (const std::string& path : written) EXPECT_FALSE(fs::exists(path)) << path;
  EXPECT_EQ(summary["kept_files"], Json::array()) << summary;
}

// A cancel while the browser waits on a page that never answers, or runs a script that never yields,
// ends the worker and Chromium at once: the run ends cancelled while the page still holds its request,
// the tool answers with the stage after the render, and nothing that carried the app's environment is
// left running. The browser-mode research renders its first page through the same worker.
TEST(RealBrowser, CancelEndsAStalledOrSpinningRender) {
  const std::string missing = oxv::testing::browser_render_missing();
  ASSERT_TRUE(missing.empty()) << missing;
  struct Case {
    const char* tool;
    const char* path;
    bool browser_mode_research;
    const char* stage;
  } cases[] = {
      {"web_render", "/stall", false, "after_render"},
      {"web_render", "/spin", false, "after_render"},
      {"web_research", "/", true, "after_research"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.path);
    std::mutex mutex;
    std::condition_variable changed;
    bool reached = false, released = false, answered = false;
    oxv::testing::LoopbackServer site([&](const oxv::testing::ReceivedRequest& request, oxv::testing::LoopbackConnection& conn) {
      const bool browser = !request.header("User-Agent").value_or("").starts_with("OXVANTIS-WebResearch");
      if (request.target == "/spin") {
        {
          std::lock_guard lock(mutex);
          reached = true;
        }
        changed.notify_all();
        conn.write(oxv::testing::http_reply(200, "text/html", "<title>Spin</title><p>spin</p><script>for (;;) {}</script>"));
      } else if (request.target == c.path && (browser || !c.browser_mode_research)) {
        std::unique_lock lock(mutex);
        reached = true;
        changed.notify_all();
        changed.wait_for(lock, std::chrono::seconds(180), [&] { return released; });
        answered = true;
        lock.unlock();
        conn.write(oxv::testing::http_reply(200, "text/html", "<title>Late</title><main>late page</main>"));
      } else if (request.target == "/") {
        conn.write(oxv::testing::http_reply(200, "text/html", "<title>Home</title><main>Founded in 2001.</main>"));
      } else {
        conn.write(oxv::testing::http_reply(404, "text/plain", "gone"));
      }
    });
    oxv::Json args = {{"url", site.url(c.path)}};
    if (c.browser_mode_research) {
      args["render_mode"] = "browser";
      args["max_pages"] = 1;
    }
    const std::string mark = "OXV_RENDER_CANCEL_MARK=" + std::to_string(::getpid()) + c.path;
    std::vector<std::string> env = wr_worker_env();
    env.push_back(mark);
    oxv::testing::WebToolRun r({{c.tool, args}}, "127.0.0.1:" + std::to_string(site.port()), env);
    const std::string run_id = r.start("请看 " + site.url("/"));
    ASSERT_FALSE(run_id.empty());
    {
      std::unique_lock lock(mutex);
      ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(90), [&] { return reached; })) << "the browser never asked";
    }
    r.app->ok("agent_cancel", {{"runId", run_id}});
    const Json done = r.app->done_approving(run_id);
    EXPECT_EQ(done["stopped_reason"], "cancelled") << done;
    {
      std::lock_guard lock(mutex);
      EXPECT_FALSE(answered) << "the run waited for the page";
    }
    std::string preview;
    for (const auto& event : r.app->events("agent://tool_result")) {
      if (event["payload"].value("name", "") == c.tool) preview = event["payload"].value("preview", "");
    }
    EXPECT_NE(preview.find(std::string("\"stage\":\"") + c.stage + "\""), std::string::npos) << preview;
    EXPECT_NE(preview.find("\"status\":\"cancelled\""), std::string::npos) << preview;
    // The worker, Chromium and its helpers all carry the mark; only the app itself (the program below
    // its supervisor) and its own forks (the holder of its commands' namespace, made when the render
    // asked whether commands are shielded) may still run.
    const std::vector<pid_t> app = oxv::testing::process_children(r.app->pid());
    const auto program = [](pid_t pid) {
      std::error_code ec;
      return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) == fs::path(OXV_BINARY_DIR "/src/oxvantis");
    };
    std::vector<pid_t> left;
    for (int look = 0; look < 100; ++look) {
      left = oxv::testing::processes_with_environment(mark);
      std::erase_if(left, [&](pid_t pid) { return pid == r.app->pid() || std::ranges::count(app, pid) > 0 || program(pid); });
      if (left.empty()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    for (pid_t pid : left) {
      ADD_FAILURE() << "left running: " << pid << " "
                    << oxv::testing::read_proc_file("/proc/" + std::to_string(pid) + "/cmdline");
    }
    {
      std::lock_guard lock(mutex);
      released = true;
    }
    changed.notify_all();
  }
}

}  // namespace
