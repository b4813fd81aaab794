// The browser render with stand-in workers (real child processes): the worker choice and its command
// line, the browsers folder, every error text, the time limit and output cap, the final URL admission,
// the private folder the worker writes into and what of it is published in the render folder.
#include "web_research/browser_render.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>
#include <map>

#include "common/beneath.h"
#include "common/settings.h"
#include "support/render_standin.h"
#include "support/temp_home.h"
#include "support/test_files.h"
#include "common/process.h"
#include "support/process_probe.h"

namespace {

namespace wr = web_research;

const std::string kBrStandin = std::string(OXV_SOURCE_DIR) + "/tests/support/render_worker_standin.mjs";

// page.test resolves to a public address; nothing is ever requested from it.
class BrTableResolver final : public wr::Resolver {
 public:
  oxv::Result<std::vector<wr::IpAddress>> resolve(const std::string& host, std::uint16_t) const override {
    if (host == "page.test" || host == "other.test") return std::vector<wr::IpAddress>{*wr::IpAddress::parse("93.184.216.34")};
    return oxv::fail("no such host");
  }
};

struct BrEnv {
  oxv::settings::ScopedOverrides env;
  explicit BrEnv(const char* mode) {
    env.set("OXVANTIS_PLAYWRIGHT_WORKER", oxv::testing::render_standin_worker(mode));
    env.set("OXVANTIS_PLAYWRIGHT_NODE", std::nullopt);
    env.set("OXVANTIS_WEB_ALLOW_PRIVATE", std::nullopt);
  }
};

// The render folder `dir` below its parent, held open as the renders' callers hold theirs.
struct BrFolder {
  oxv::fs::BeneathDir within;
  wr::RenderFolder folder;
  std::vector<std::filesystem::path> published;
  explicit BrFolder(const std::filesystem::path& dir) : BrFolder(dir.parent_path(), dir.filename()) {}
  BrFolder(const std::filesystem::path& top, const std::filesystem::path& relative)
      : within(*oxv::fs::BeneathDir::open(top)), folder{&within, relative, top, &published} {}
};

// The worker's own folder as the stand-in echoes it after "--output-dir ": never the render folder.
std::string br_worker_dir(std::string_view runtime) {
  const auto at = runtime.find("--output-dir ");
  if (at == std::string_view::npos) return {};
  const auto start = at + 13;
  return std::string(runtime.substr(start, runtime.find_first_of(" |", start) - start));
}

// "ok " and the runtime with the worker's own folder written as <private>, or the error.
std::string br_render(const std::filesystem::path& dir, std::string_view url = "https://page.test/a",
                      std::optional<std::string> origin = std::nullopt) {
  const BrTableResolver resolver;
  BrFolder at(dir);
  auto result = origin ? wr::web_render_from_origin(url, at.folder, *origin, resolver)
                       : wr::web_render(url, at.folder, resolver);
  if (!result) return result.error();
  std::string runtime = result->runtime;
  if (const std::string worker = br_worker_dir(runtime); !worker.empty()) {
    runtime.replace(runtime.find(worker), worker.size(), "<private>");
  }
  return "ok " + runtime;
}

TEST(BrowserRender, EnvWorkerCommandLine) {
  oxv::testing::TempHome dir;
  BrEnv env("ok");
  const BrTableResolver resolver;
  BrFolder out(dir.root() / "out");
  auto result = wr::web_render_from_origin("https://page.test:443/a?b#c", out.folder, "https://page.test", resolver);
  ASSERT_TRUE(result) << result.error();
  // The worker writes into a private folder of the program's, never into the render folder itself; what
  // it wrote there is published into the render folder, and is gone from the private one.
  const std::string worker = br_worker_dir(result->runtime);
  ASSERT_FALSE(worker.empty()) << result->runtime;
  EXPECT_TRUE(oxv::fs::relative_below(worker, *oxv::fs::instance_private_dir())) << worker;
  EXPECT_FALSE(std::filesystem::exists(worker)) << worker;
  EXPECT_EQ(result->runtime, "env:standin --url https://page.test/a?b#c --output-dir " + worker +
                                 " --allowed-origin https://page.test|-");
  EXPECT_EQ(result->status, 200);
  EXPECT_EQ(oxv::testing::read_file(dir.root() / "out" / "ran.txt"), "ran");
  EXPECT_EQ(out.published, std::vector<std::filesystem::path>{dir.root() / "out" / "ran.txt"});
  // No origin: no --allowed-origin; a result without status is accepted.
  BrEnv no_status("no-status");
  EXPECT_EQ(br_render(dir.root() / "o2"), "ok env:standin --url https://page.test/a --output-dir <private>|-");
}

TEST(BrowserRender, ErrorTexts) {
  oxv::testing::TempHome dir;
  struct Case {
    const char* mode;
    std::string expected;
  };
  const Case cases[] = {
      {"silent-fail", "browser_render_failed: "},
      {"stderr-fail", "browser_render_failed: chromium crashed"},
      {"color-fail", "browser_render_failed: page.goto: Timeout exceeded"},
      {"status-404", "browser_render_http_error: 404"},
      {"nothing", "browser_render_parse_failed: "},
      {"garbage", "browser_render_parse_failed: "},
      {"log-first", "browser_render_parse_failed: "},
      {"huge", "browser_render_parse_failed: output exceeds 67108864 bytes"},
      {"private-url", "web-private-address-blocked: 10.0.0.5"},
  };
  int n = 0;
  for (const auto& c : cases) {
    BrEnv env(c.mode);
    const std::string got = br_render(dir.root() / std::to_string(++n));
    EXPECT_TRUE(got.starts_with(c.expected)) << c.mode << ": " << got;
    EXPECT_EQ(got.find('\x1b'), std::string::npos) << c.mode;
    if (std::string_view(c.mode) == "silent-fail") {
      EXPECT_EQ(got, c.expected);  // nothing after the prefix
    }
  }
}

TEST(BrowserRender, FinalPageIsHeldToTheOrigin) {
  oxv::testing::TempHome dir;
  BrEnv env("other-origin");
  // A page that ended on another origin (a redirect the browser followed, a script) is refused with
  // the origin; without an allowed origin it is only admitted.
  EXPECT_EQ(br_render(dir.root() / "a", "https://page.test/a", "https://page.test"),
            "web-cross-origin-redirect-blocked: https://other.test");
  EXPECT_EQ(br_render(dir.root() / "b"), "ok env:standin --url https://page.test/a --output-dir <private>|-");
}

TEST(BrowserRender, WorkerIsToldTheCheckedAddresses) {
  oxv::testing::TempHome dir;
  BrEnv env("echo-pin");
  env.env.set("OXVANTIS_RENDER_PINNED_HOST", "page.test:443=10.0.0.1");  // never passed on from outside
  EXPECT_EQ(br_render(dir.root() / "a", "https://page.test:8443/a"), "ok env:pin page.test:8443=93.184.216.34");
  EXPECT_EQ(br_render(dir.root() / "b", "https://93.184.216.34/a"), "ok env:pin -");
}

TEST(BrowserRender, HungWorkerIsKilledAtTheLimit) {
  oxv::testing::TempHome dir;
  BrEnv env("hang");
  env.env.set("OXVANTIS_BROWSER_RENDER_TIMEOUT_SECS", "1");
  EXPECT_EQ(br_render(dir.root() / "h"), "browser_render_failed: worker timed out after 1 s");
}

// A cancel ends a worker that would never end by itself, with everything it started.
TEST(BrowserRender, CancelEndsTheWorkerAtOnce) {
  oxv::testing::TempHome dir;
  BrEnv env("hang");
  std::atomic<bool> stop{false};
  // The worker is known by its URL: its folder is a private one of the program's.
  const std::string url = "https://page.test/cancel-" + std::to_string(::getpid());
  std::thread canceller([&] {
    while (oxv::testing::processes_with_argument(url).empty()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    stop = true;
  });
  const BrTableResolver resolver;
  BrFolder out(dir.root() / "c");
  auto result = wr::web_render(url, out.folder, resolver, [&] { return stop.load(); });
  canceller.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), wr::kRenderCancelled);
  EXPECT_TRUE(oxv::testing::processes_with_argument_gone(url, std::chrono::seconds(5)));
}

TEST(BrowserRender, TerminalEscapesAreStripped) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"\x1b[31mred\x1b[39m and \x1b[1;4mbold\x1b[0m", "red and bold"},
      {"\x1b]0;title\x07" "after", "after"},
      {"\x1b]8;;http://x\x1b\\link\x1b]8;;\x1b\\", "link"},
      {"a\x1b(Bb\x1b=c", "abc"},
      {"cut \x1b[3", "cut "},
      {"中文\x1b[2K行", "中文行"},
  };
  for (const auto& c : cases) EXPECT_EQ(wr::without_terminal_escapes(c.in), c.out) << c.in;
}

TEST(BrowserRender, AdmissionBeforeAnyWork) {
  oxv::testing::TempHome dir;
  BrEnv env("ok");
  EXPECT_TRUE(br_render(dir.root() / "p", "http://127.0.0.1/x").starts_with("web-private-address-blocked: 127.0.0.1"));
  EXPECT_FALSE(std::filesystem::exists(dir.root() / "p"));
  EXPECT_EQ(br_render(dir.root() / "q", "https://other.test/x", "https://page.test"),
            "web-origin-not-authorized: https://other.test");
  EXPECT_FALSE(std::filesystem::exists(dir.root() / "q"));
  // A folder that cannot be made.
  oxv::testing::write_file(dir.root() / "file", "x");
  const BrTableResolver resolver;
  BrFolder below_file(dir.root(), "file/sub");
  auto made = wr::web_render("https://page.test/a", below_file.folder, resolver);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error(), "web-render-dir: Not a directory");
}

TEST(BrowserRender, WorkerChoice) {
  oxv::testing::TempHome dir;
  BrEnv env("ok");
  // A folder or a missing file in OXVANTIS_PLAYWRIGHT_WORKER is ignored; with no runtime manager wired
  // the render is unavailable.
  wr::reset_runtime_provider();
  env.env.set("OXVANTIS_PLAYWRIGHT_WORKER", dir.root().string());
  EXPECT_EQ(br_render(dir.root() / "a"), "browser_runtime_unavailable");
  env.env.set("OXVANTIS_PLAYWRIGHT_WORKER", (dir.root() / "missing.mjs").string());
  EXPECT_EQ(br_render(dir.root() / "a"), "browser_runtime_unavailable");

  // An installed runtime folder: its Node.js and worker, OXVANTIS_PLAYWRIGHT_NODE without effect, the
  // browsers folder handed on.
  const auto runtime = dir.root() / "runtime";
  std::filesystem::create_directories(runtime / "bin");
  std::filesystem::create_symlink(*oxv::process::find_in_path("node"), runtime / "bin" / "node");
  std::filesystem::copy_file(kBrStandin, runtime / "worker.mjs");
  env.env.set("OXVANTIS_PLAYWRIGHT_NODE", "/nonexistent/node");
  wr::set_runtime_provider({[&] { return wr::runtime_in_folder(runtime, "1"); }, nullptr});
  std::string got = br_render(dir.root() / "m");
  EXPECT_TRUE(got.starts_with("ok managed:standin --url ")) << got;
  EXPECT_TRUE(got.ends_with("|-")) << got;
  std::filesystem::create_directories(runtime / "ms-playwright");
  got = br_render(dir.root() / "m2");
  EXPECT_TRUE(got.ends_with("|" + (runtime / "ms-playwright").string())) << got;

  // No installed runtime: the installer's runtime is labelled; its failure text is not passed on.
  wr::set_runtime_provider({[] { return std::optional<wr::ManagedRuntime>(); },
                            [&]() -> oxv::Result<wr::ManagedRuntime> { return *wr::runtime_in_folder(runtime, "1"); }});
  EXPECT_TRUE(br_render(dir.root() / "i").starts_with("ok managed-installed:standin"));
  wr::set_runtime_provider({[] { return std::optional<wr::ManagedRuntime>(); },
                            []() -> oxv::Result<wr::ManagedRuntime> { return oxv::fail("signature mismatch"); }});
  EXPECT_EQ(br_render(dir.root() / "i2"), "browser_runtime_unavailable");
  wr::reset_runtime_provider();

  // The env worker with a Node.js program that does not exist.
  env.env.set("OXVANTIS_PLAYWRIGHT_WORKER", kBrStandin);
  got = br_render(dir.root() / "n");
  EXPECT_TRUE(got.starts_with("browser_runtime_launch_failed: ")) << got;
  EXPECT_FALSE(wr::runtime_in_folder(dir.root() / "empty", "1"));
}

// The files the worker names are answered where they were published; a link it left, a path outside its
// folder or of nothing published is dropped, and a capture's bytes come from the program's own copy.
TEST(BrowserRender, CapturesAreAnsweredWherePublished) {
  oxv::testing::TempHome dir;
  BrEnv env("shots");
  const BrTableResolver resolver;
  const auto out = dir.root() / "out";
  BrFolder at(out);
  auto rendered = wr::render_page("https://page.test/a", at.folder, std::nullopt, resolver);
  ASSERT_TRUE(rendered) << rendered.error();
  EXPECT_EQ(rendered->result.canvas_screenshots,
            (std::vector<std::string>{(out / "canvas-001.png").string(), (out / "sub" / "canvas-002.png").string()}));
  EXPECT_EQ(rendered->result.diagnostic_screenshot, (out / "page.png").string());
  ASSERT_EQ(rendered->canvas_bytes.size(), 2u);
  const std::string png = oxv::testing::read_file(out / "canvas-001.png");
  EXPECT_TRUE(png.starts_with("\x89PNG"));
  EXPECT_EQ(rendered->canvas_bytes[0], png);
  EXPECT_EQ(rendered->canvas_bytes[1], png);
  // Only the regular files were copied in: no link, nothing else.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(out / "link.png")));
  std::vector<std::filesystem::path> published = at.published;
  std::sort(published.begin(), published.end());
  EXPECT_EQ(published, (std::vector<std::filesystem::path>{out / "canvas-001.png", out / "page.png",
                                                          out / "sub" / "canvas-002.png"}));
}

}  // namespace
