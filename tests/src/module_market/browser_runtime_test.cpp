// The browser runtime installed from a signed loopback mirror: manifests signed by an openssl key that
// the settings hand over as the verifying key, archives made by the product's ZIP writer (hostile ones
// byte by byte), real files and modes in a temporary home.
#include "module_market/browser_runtime.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>

#include "common/crypto.h"
#include "common/json.h"
#include "common/process.h"
#include "common/runtime.h"
#include "common/settings.h"
#include "common/text.h"
#include "common/zip.h"
#include "platform/app_home.h"
#include "updates/bundle_mirror.h"
#include "support/bundle_mirror.h"
#include "support/climbing_urls.h"
#include "support/raw_zip.h"
#include "support/temp_home.h"
#include "support/test_files.h"

namespace {

namespace fsys = std::filesystem;
using oxv::Json;
using oxv::testing::MirrorServer;

struct BrtFile {
  std::string name;
  std::string data;
  uint32_t mode = 0644;
};

std::string brt_zip(const std::vector<BrtFile>& files) {
  auto writer = oxv::zip::Writer::to_memory();
  for (const auto& file : files) {
    oxv::zip::EntryOptions options;
    options.permissions = file.mode;
    if (file.name.ends_with("/")) {
      EXPECT_TRUE(writer.add_directory(file.name, options));
    } else {
      EXPECT_TRUE(writer.add_file(file.name, file.data, options));
    }
  }
  EXPECT_TRUE(writer.finish());
  return writer.take_bytes();
}

// One top folder holding Node.js, the worker and (optionally) the browsers.
std::string brt_runtime_zip(bool browsers = true) {
  std::vector<BrtFile> files{{"rt/bin/node", "#!/bin/sh\n", 0755}, {"rt/web_render_worker.mjs", "export {};\n"}};
  if (browsers) files.push_back({"rt/browsers/chromium/VERSION", "1\n"});
  return brt_zip(files);
}

std::vector<std::string> brt_names(const fsys::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& entry : fsys::directory_iterator(folder, ec)) out.push_back(entry.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class BrowserRuntimeTest : public ::testing::Test {
 protected:
  BrowserRuntimeTest() : mirror_(home_.root() / "keys") { mirror_.apply(overrides_); }

  fsys::path root() const { return browser_runtime::runtime_root(); }

  // Publishes a manifest (given as JSON, signed here unless it carries its own signature) and archive.
  void publish(const std::string& version, const std::string& archive, const Json& extra = Json::object()) {
    mirror_.put("browser-runtime/" + version + ".zip", archive);
    mirror_.put("browser-runtime/latest.json",
                mirror_.manifest(version, mirror_.url(MirrorServer::mirror, "browser-runtime/" + version + ".zip"),
                                 oxv::crypto::sha256_hex(archive), extra));
  }
  // A manifest signed over exactly `value` (the signature member added afterwards).
  void put_signed(Json value) {
    value["signature"] = mirror_.signer().sign(oxv::json::canonical(value));
    mirror_.put("browser-runtime/latest.json", oxv::json::compact(value));
  }
  Json fields(const std::string& version, const std::string& archive) const {
    return {{"version", version}, {"released_at", "2026-01-01T00:00:00Z"},
            {"archive_url", mirror_.url(MirrorServer::mirror, "browser-runtime/" + version + ".zip")},
            {"sha256", oxv::crypto::sha256_hex(archive)}};
  }

  oxv::testing::TempHome home_;
  oxv::settings::ScopedOverrides overrides_;
  oxv::testing::BundleMirror mirror_;
};

TEST_F(BrowserRuntimeTest, InstallsOnceReportsReadyAndUninstalls) {
  const Json fresh = browser_runtime::status();
  EXPECT_EQ(fresh, Json::parse(R"({"schema_version":"1.0.0","module_id":"com.oxvantis.tool.browser",
    "state":"not_installed","installed":{"state":"missing"},"compatible":{"state":"unknown"},
    "health":{"state":"unavailable"},"availability":{"state":"unavailable","reason_codes":["chromium_missing"]},
    "chromium_available":false})"));
  EXPECT_FALSE(browser_runtime::current_runtime());

  publish("1.2.3", brt_runtime_zip());
  auto installed = browser_runtime::install();
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(installed->root, root() / "1.2.3");
  EXPECT_EQ(installed->node_path, root() / "1.2.3" / "bin" / "node");
  EXPECT_EQ(installed->worker_path, root() / "1.2.3" / "web_render_worker.mjs");
  EXPECT_EQ(installed->browsers_path, root() / "1.2.3" / "browsers");
  EXPECT_EQ(brt_names(root()), (std::vector<std::string>{"1.2.3", "current.json"}));
  EXPECT_EQ(oxv::testing::read_file(root() / "current.json"),
            oxv::json::pretty(Json{{"version", "1.2.3"}, {"path", (root() / "1.2.3").string()}}));
  struct stat st{};
  ASSERT_EQ(::stat(installed->node_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);

  // Installed and complete to look at, but its "node" is an empty shell script: the probe finds no
  // worker that starts a browser, so the runtime is not ready (a real one is, below).
  const Json ready = browser_runtime::status();
  EXPECT_EQ(ready["state"], "failed");
  EXPECT_EQ(ready["installed"], Json({{"state", "installed"}, {"version", "1.2.3"}, {"root", (root() / "1.2.3").string()}}));
  EXPECT_EQ(ready["health"], Json({{"state", "unavailable"}, {"reason_code", "browser_probe_failed"}}));
  EXPECT_EQ(ready["availability"]["reason_codes"], Json::array({"browser_probe_failed"}));
  EXPECT_FALSE(ready.contains("progress"));
  EXPECT_EQ(ready["chromium_available"], false);

  const size_t requests = mirror_.hits().size();
  auto again = browser_runtime::ensure_installed();
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->version, "1.2.3");
  EXPECT_EQ(mirror_.hits().size(), requests);

  ASSERT_TRUE(browser_runtime::uninstall());
  EXPECT_TRUE(fsys::is_directory(root()));
  EXPECT_TRUE(brt_names(root()).empty());
  EXPECT_EQ(browser_runtime::status()["state"], "not_installed");
  EXPECT_TRUE(browser_runtime::uninstall());
}

TEST_F(BrowserRuntimeTest, RuntimeAtTopOrWithoutBrowsersAndBrokenPointers) {
  // The runtime at the archive's top, without a browsers folder: installed but degraded.
  publish("2.0", brt_zip({{"node", "x", 0755}, {"worker.mjs", "y"}}));
  ASSERT_TRUE(browser_runtime::install());
  Json degraded = browser_runtime::status();
  EXPECT_EQ(degraded["state"], "failed");
  EXPECT_EQ(degraded["health"]["state"], "degraded");
  EXPECT_EQ(degraded["availability"], Json({{"state", "unavailable"}, {"reason_codes", {"chromium_missing"}}}));
  EXPECT_EQ(degraded["chromium_available"], false);

  // A pointer to a folder without Node.js: invalid, and the next install installs afresh.
  fsys::remove(root() / "2.0" / "node");
  Json invalid = browser_runtime::status();
  EXPECT_EQ(invalid["installed"], Json({{"state", "invalid"}, {"version", "2.0"}, {"root", (root() / "2.0").string()}}));
  EXPECT_EQ(invalid["compatible"]["state"], "incompatible");
  EXPECT_EQ(invalid["state"], "not_installed");
  EXPECT_FALSE(browser_runtime::current_runtime());
  publish("2.1", brt_runtime_zip());
  auto fresh = browser_runtime::install();
  ASSERT_TRUE(fresh) << fresh.error();
  EXPECT_EQ(fresh->version, "2.1");
}

// What the machine offers: the worker beside the program, and Node.js and Chromium from the search path.
TEST_F(BrowserRuntimeTest, TheMachinesOwnRuntime) {
  const fsys::path program = home_.root() / "program";
  const fsys::path worker = program / "tool-packs" / "web-render" / "web_render_worker.mjs";
  const fsys::path bin = home_.root() / "bin";
  fsys::create_directories(bin);
  struct Case {
    const char* name;
    bool worker, node, chromium;
  } cases[] = {{"all there", true, true, true},
               {"no chromium", true, true, false},
               {"no worker", false, true, true},
               {"no node", true, false, true}};
  for (const auto& c : cases) {
    fsys::remove_all(program);
    for (const char* tool : {"node", "chromium"}) fsys::remove(bin / tool);
    if (c.worker) oxv::testing::write_file(worker, "export {};\n");
    for (const auto& [wanted, tool] : {std::pair{c.node, "node"}, std::pair{c.chromium, "chromium"}}) {
      if (!wanted) continue;
      oxv::testing::write_file(bin / tool, "#!/bin/sh\n");
      fsys::permissions(bin / tool, fsys::perms::owner_all);
    }
    overrides_.set("PATH", bin.string());
    const auto runtime = browser_runtime::local_runtime(program);
    ASSERT_EQ(runtime.has_value(), c.worker && c.node) << c.name;
    if (!runtime) continue;
    EXPECT_TRUE(runtime->machine_own) << c.name;
    EXPECT_EQ(runtime->worker_path, worker) << c.name;
    EXPECT_EQ(runtime->node_path, bin / "node") << c.name;
    EXPECT_EQ(runtime->browsers_path, c.chromium ? std::optional(bin) : std::nullopt) << c.name;
  }
  // This test program has no worker beside it: no runtime and no pointer read as "not_installed".
  EXPECT_FALSE(browser_runtime::local_runtime());
  EXPECT_EQ(browser_runtime::status()["state"], "not_installed");
}

// The status is "ready" only when the worker loads playwright-core and starts the browser: a runtime
// whose worker has no playwright-core beside it says so and how to install it; once the packages are
// there it is ready. The probe runs once and again only when a file it rests on changes.
TEST_F(BrowserRuntimeTest, ReadyOnlyWhenTheWorkerStartsItsBrowser) {
  const auto node = oxv::process::find_in_path("node");
  ASSERT_TRUE(node) << "Node.js is missing: apt-get install nodejs (scripts/setup.sh --test)";
  const auto chromium = oxv::process::find_in_path("chromium");
  ASSERT_TRUE(chromium) << "chromium is missing: apt-get install chromium (scripts/setup.sh --test)";
  ASSERT_TRUE(fsys::exists(fsys::path(OXV_PLAYWRIGHT_MODULES) / "playwright-core"))
      << "playwright-core is missing: run scripts/setup.sh (npm ci in web-render/)";
  overrides_.set("NODE_PATH", std::nullopt);
  overrides_.set("OXVANTIS_CHROMIUM", std::nullopt);
  // A runtime folder as an install leaves it; its "node" notes every start, then runs the real one.
  const fsys::path folder = root() / "9.0";
  const fsys::path starts = home_.root() / "node-starts.log";
  fsys::create_directories(folder / "bin");
  fsys::create_directories(folder / "browsers");
  fsys::create_symlink(*chromium, folder / "browsers" / "chromium");
  oxv::testing::write_file(folder / "bin" / "node",
                           "#!/bin/sh\necho start >> '" + starts.string() + "'\nexec '" + node->string() + "' \"$@\"\n");
  fsys::permissions(folder / "bin" / "node", fsys::perms::owner_all);
  fsys::copy_file(OXV_SOURCE_DIR "/web-render/web_render_worker.mjs", folder / "web_render_worker.mjs");
  oxv::testing::write_file(root() / "current.json", oxv::json::pretty(Json{{"version", "9.0"}, {"path", folder.string()}}));
  const auto starts_seen = [&] {
    const std::string log = fsys::exists(starts) ? oxv::testing::read_file(starts) : std::string();
    return std::count(log.begin(), log.end(), '\n');
  };

  const Json missing = browser_runtime::status();
  EXPECT_EQ(missing["state"], "failed") << missing;
  EXPECT_EQ(missing["installed"]["state"], "installed");
  EXPECT_EQ(missing["health"], Json({{"state", "unavailable"}, {"reason_code", "playwright_core_missing"}}));
  EXPECT_EQ(missing["availability"]["state"], "unavailable");
  EXPECT_EQ(missing["availability"]["reason_codes"], Json::array({"playwright_core_missing"}));
  const std::string reason = missing["availability"].value("reason", "");
  EXPECT_TRUE(reason.starts_with("playwright-core is not installed beside the worker")) << reason;
  EXPECT_NE(reason.find("scripts/setup.sh"), std::string::npos) << reason;
  EXPECT_EQ(missing["chromium_available"], false);
  EXPECT_EQ(browser_runtime::status(), missing);
  EXPECT_EQ(starts_seen(), 1);

  // The packages arrive beside the worker: probed again, and ready.
  fsys::create_symlink(OXV_PLAYWRIGHT_MODULES, folder / "node_modules");
  const Json ready = browser_runtime::status();
  EXPECT_EQ(ready["state"], "ready") << ready;
  EXPECT_EQ(ready["health"], Json({{"state", "healthy"}}));
  EXPECT_EQ(ready["availability"], Json({{"state", "ready"}, {"reason_codes", Json::array()}}));
  EXPECT_EQ(ready["chromium_available"], true);
  EXPECT_EQ(browser_runtime::status(), ready);
  EXPECT_EQ(starts_seen(), 2);

  // A changed worker is probed again.
  oxv::testing::write_file(folder / "web_render_worker.mjs", oxv::testing::read_file(folder / "web_render_worker.mjs") + "\n");
  EXPECT_EQ(browser_runtime::status()["state"], "ready");
  EXPECT_EQ(starts_seen(), 3);
}

TEST_F(BrowserRuntimeTest, ManifestChecks) {
  const std::string archive = brt_runtime_zip();
  mirror_.put("browser-runtime/v1.zip", archive);
  const std::string good_signature = mirror_.signer().sign(oxv::json::canonical(fields("v1", archive)));
  struct Case {
    const char* label;
    std::function<void()> serve;
    std::string expected;  // prefix of the error; empty: installs
  };
  const std::vector<Case> cases{
      {"blank member", [&] { Json v = fields("v1", archive); v["released_at"] = "  "; put_signed(v); },
       "browser-runtime-manifest-fields"},
      {"missing member", [&] { Json v = fields("v1", archive); v.erase("sha256"); put_signed(v); },
       "browser-runtime-manifest-json: "},
      {"version climbing out", [&] { put_signed(fields("..", archive)); }, "browser-runtime-manifest-fields"},
      {"version with a slash", [&] { put_signed(fields("a/b", archive)); }, "browser-runtime-manifest-fields"},
      {"63 digits", [&] { Json v = fields("v1", archive); v["sha256"] = v["sha256"].get<std::string>().substr(1); put_signed(v); },
       "browser-runtime-manifest-sha256"},
      {"archive outside the base",
       [&] { Json v = fields("v1", archive); v["archive_url"] = "http://127.0.0.1:1/elsewhere.zip"; put_signed(v); },
       "browser-runtime-untrusted-url: http://127.0.0.1:1/elsewhere.zip"},
      {"63-byte signature", [&] {
         Json v = fields("v1", archive);
         v["signature"] = oxv::crypto::base64_encode(std::string(63, 'a'));
         mirror_.put("browser-runtime/latest.json", oxv::json::compact(v)); },
       "browser-runtime-signature-length"},
      {"bad padding", [&] {
         Json v = fields("v1", archive);
         v["signature"] = good_signature.substr(0, good_signature.size() - 2);
         mirror_.put("browser-runtime/latest.json", oxv::json::compact(v)); },
       "Invalid"},
      {"signed over other bytes", [&] {
         Json v = fields("v1", archive);
         v["signature"] = mirror_.signer().sign("other");
         mirror_.put("browser-runtime/latest.json", oxv::json::compact(v)); },
       "browser-runtime-signature: "},
      {"not JSON", [&] { mirror_.put("browser-runtime/latest.json", "{"); }, "browser-runtime-manifest-json: "},
      {"an extra member", [&] { publish("v1", archive, Json{{"channel", "stable"}}); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_TRUE(browser_runtime::uninstall());
    c.serve();
    auto result = browser_runtime::install();
    if (c.expected.empty()) {
      EXPECT_TRUE(result) << result.error();
    } else {
      ASSERT_FALSE(result);
      EXPECT_TRUE(result.error().starts_with(c.expected)) << result.error();
      EXPECT_FALSE(fsys::exists(root() / "current.json"));
    }
    EXPECT_FALSE(browser_runtime::install_progress());
  }
}

TEST_F(BrowserRuntimeTest, UpperCaseDigestPasses) {
  const std::string archive = brt_runtime_zip();
  mirror_.put("browser-runtime/v1.zip", archive);
  Json v = fields("v1", archive);
  v["sha256"] = oxv::text::ascii_upper(v["sha256"].get<std::string>());
  put_signed(v);
  auto result = browser_runtime::install();
  EXPECT_TRUE(result) << result.error();
}

TEST_F(BrowserRuntimeTest, DotDotVersionLeavesTheOfficeRootAlone) {
  const fsys::path session = platform::office_root() / "sessions" / "s1.json";
  oxv::testing::write_file(session, "{}");
  const std::string archive = brt_runtime_zip();
  mirror_.put("browser-runtime/...zip", archive);
  put_signed(fields("..", archive));
  auto result = browser_runtime::install();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "browser-runtime-manifest-fields");
  EXPECT_EQ(oxv::testing::read_file(session), "{}");
}

TEST_F(BrowserRuntimeTest, EncodedClimbsOutOfTheBaseAreUntrusted) {
  const std::string base = updates::bundle_mirror::bundle_mirror_base();
  EXPECT_TRUE(browser_runtime::require_trusted_url(base + "browser-runtime/v1.zip"));
  for (const auto& tail : oxv::testing::climbing_url_tails()) {
    const std::string url = base + "browser-runtime/" + tail;
    EXPECT_EQ(browser_runtime::require_trusted_url(url).error(), "browser-runtime-untrusted-url: " + url);
  }
}

// A signed manifest whose archive URL climbs out of the base once decoded: the install stops before
// asking for the archive, whatever the encoding.
TEST_F(BrowserRuntimeTest, SignedArchiveUrlClimbingOutIsNeverRequested) {
  const std::string archive = brt_runtime_zip();
  mirror_.put("pack-1.zip", archive);
  for (const auto& tail : oxv::testing::climbing_url_tails()) {
    SCOPED_TRACE(tail);
    Json v = fields("v1", archive);
    const std::string url = mirror_.url(MirrorServer::mirror, "browser-runtime/" + tail);
    v["archive_url"] = url;
    put_signed(v);
    const size_t before = mirror_.hits().size();
    auto result = browser_runtime::install();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "browser-runtime-untrusted-url: " + url);
    const auto hits = mirror_.hits();
    ASSERT_EQ(hits.size(), before + 1);
    EXPECT_TRUE(hits.back().path.ends_with("browser-runtime/latest.json")) << hits.back().path;
    EXPECT_EQ(mirror_.count("pack-1.zip"), 0U);
    EXPECT_FALSE(fsys::exists(root() / "current.json"));
  }
}

TEST_F(BrowserRuntimeTest, ManifestUrlOutsideTheBaseIsNeverRequested) {
  overrides_.set("OXVANTIS_BROWSER_RUNTIME_MANIFEST_URL", mirror_.url(MirrorServer::https, "browser-runtime/latest.json"));
  auto result = browser_runtime::install();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            "browser-runtime-untrusted-url: " + mirror_.url(MirrorServer::https, "browser-runtime/latest.json"));
  EXPECT_TRUE(mirror_.hits().empty());
  const Json status = browser_runtime::status();
  EXPECT_FALSE(status.contains("progress"));
  EXPECT_EQ(status["state"], "not_installed");
}

TEST_F(BrowserRuntimeTest, ManifestSizeCap) {
  const std::string archive = brt_runtime_zip();
  mirror_.put("browser-runtime/v1.zip", archive);
  Json v = fields("v1", archive);
  v["signature"] = mirror_.signer().sign(oxv::json::canonical(v));
  v["pad"] = "";
  const size_t bare = oxv::json::compact(v).size();
  v["pad"] = std::string(1048576 - bare, 'p');
  std::string body = oxv::json::compact(v);
  ASSERT_EQ(body.size(), 1048576u);
  mirror_.put("browser-runtime/latest.json", body);
  auto exact = browser_runtime::install();
  EXPECT_TRUE(exact) << exact.error();

  ASSERT_TRUE(browser_runtime::uninstall());
  v["pad"] = std::string(1048576 - bare + 1, 'p');
  mirror_.put("browser-runtime/latest.json", oxv::json::compact(v));
  auto over = browser_runtime::install();
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "browser-runtime-response-too-large");
}

TEST_F(BrowserRuntimeTest, ArchiveChecksLeaveNothingBehind) {
  browser_runtime::InstallLimits limits;
  limits.max_archive_bytes = 16384;
  limits.max_extracted_bytes = 1000;
  struct Case {
    const char* label;
    std::function<void()> serve;
    std::string expected;
    bool part_left;
  };
  const std::string good = brt_runtime_zip();
  const std::vector<Case> cases{
      {"announced above the cap",
       [&] {
         mirror_.put("browser-runtime/big.zip", oxv::testing::MirrorRoute{.zeros = 16385});
         put_signed(fields("big", std::string(16385, '\0')));
       },
       "browser-runtime-archive-too-large", false},
      {"digest mismatch",
       [&] {
         mirror_.put("browser-runtime/v1.zip", good);
         Json v = fields("v1", good);
         v["sha256"] = std::string(64, '0');
         put_signed(v);
       },
       "browser-runtime-checksum-mismatch", false},
      {"body cut short", [&] {
         mirror_.put("browser-runtime/v1.zip", oxv::testing::MirrorRoute{.body = good, .cut = true});
         put_signed(fields("v1", good)); },
       "browser-runtime-archive-read: ", true},
      {"path traversal", [&] { publish("v1", oxv::testing::raw_zip({{.name = "../x", .data = "x"}})); },
       "browser-runtime-zip-path-traversal", false},
      {"two top folders",
       [&] { publish("v1", brt_zip({{"a/bin/node", "n", 0755}, {"a/worker.mjs", "w"}, {"b/node", "n", 0755}})); },
       "browser-runtime-layout-invalid", false},
      {"declared content above the cap",
       [&] { publish("v1", oxv::testing::raw_zip({{.name = "rt/node", .data = "n", .declared_size = 1001}})); },
       "browser-runtime-extracted-too-large", false},
      {"not a ZIP", [&] { publish("v1", "not a zip archive"); }, "browser-runtime-zip: ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_TRUE(browser_runtime::uninstall());
    c.serve();
    auto result = browser_runtime::install(limits);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with(c.expected)) << result.error();
    std::vector<std::string> left = brt_names(root());
    if (c.part_left) {
      ASSERT_EQ(left.size(), 1u);
      EXPECT_TRUE(left.front().ends_with(".zip.part"));
    } else {
      EXPECT_TRUE(left.empty()) << ::testing::PrintToString(left);
    }
  }
}

TEST_F(BrowserRuntimeTest, ArchiveOfExactlyTheCapAndModesAreMasked) {
  const std::string archive = oxv::testing::raw_zip({{.name = "rt/bin/node", .data = "n", .unix_mode = 0106777},
                                                     {.name = "rt/worker.mjs", .data = "w", .unix_mode = 0100666}});
  browser_runtime::InstallLimits limits;
  limits.max_archive_bytes = archive.size();
  limits.chunk_bytes = 7;
  publish("v1", archive);
  auto result = browser_runtime::install(limits);
  ASSERT_TRUE(result) << result.error();
  struct stat st{};
  ASSERT_EQ(::stat(result->node_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat(result->worker_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

// Bytes past the announced length are not part of the archive: the digest covers what was announced.
TEST_F(BrowserRuntimeTest, BytesBeyondTheAnnouncedLengthAreIgnored) {
  const std::string archive = brt_runtime_zip();
  std::string manifest;
  oxv::testing::LoopbackServer padded([&](const oxv::testing::ReceivedRequest& request,
                                          oxv::testing::LoopbackConnection& conn) {
    if (request.target.ends_with("latest.json")) {
      conn.write(oxv::testing::http_reply(200, "application/json", manifest));
      return;
    }
    conn.write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(archive.size()) +
               "\r\nConnection: close\r\n\r\n" + archive + std::string(4096, 'x'));
  });
  const std::string base = padded.url("/downloads/oxvantis-bundles/");
  overrides_.set("OXVANTIS_BUNDLE_MIRROR_BASE", base);
  Json v{{"version", "p1"}, {"released_at", "2026-01-01T00:00:00Z"}, {"archive_url", base + "browser-runtime/p1.zip"},
         {"sha256", oxv::crypto::sha256_hex(archive)}};
  v["signature"] = mirror_.signer().sign(oxv::json::canonical(v));
  manifest = oxv::json::compact(v);
  auto result = browser_runtime::install();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(brt_names(root()), (std::vector<std::string>{"current.json", "p1"}));
}

// The archive is held back until the test lets it go; meanwhile the status shows the install.
TEST_F(BrowserRuntimeTest, StatusShowsTheRunningInstall) {
  const std::string archive = brt_runtime_zip();
  std::mutex mutex;
  std::condition_variable changed;
  bool requested = false;
  bool released = false;
  int archive_requests = 0;
  std::string manifest;
  oxv::testing::LoopbackServer held([&](const oxv::testing::ReceivedRequest& request,
                                        oxv::testing::LoopbackConnection& conn) {
    std::unique_lock lock(mutex);
    if (request.target.ends_with("latest.json")) {
      conn.write(oxv::testing::http_reply(200, "application/json", manifest));
      return;
    }
    requested = true;
    ++archive_requests;
    changed.notify_all();
    changed.wait(lock, [&] { return released; });
    conn.write(oxv::testing::http_reply(200, "application/zip", archive));
  });
  const std::string base = held.url("/downloads/oxvantis-bundles/");
  overrides_.set("OXVANTIS_BUNDLE_MIRROR_BASE", base);
  {
    Json v{{"version", "h1"}, {"released_at", "2026-01-01T00:00:00Z"}, {"archive_url", base + "browser-runtime/h1.zip"},
           {"sha256", oxv::crypto::sha256_hex(archive)}};
    v["signature"] = mirror_.signer().sign(oxv::json::canonical(v));
    std::lock_guard lock(mutex);
    manifest = oxv::json::compact(v);
  }
  auto running = oxv::runtime::spawn_blocking([] { return browser_runtime::install(); });
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return requested; }));
  }
  // A second install waits on the install lock and then finds the first one's runtime.
  auto waiting = oxv::runtime::spawn_blocking([] { return browser_runtime::install(); });
  const Json during = browser_runtime::status();
  EXPECT_EQ(during["state"], "installing");
  EXPECT_EQ(during["progress"], "downloading");
  EXPECT_EQ(during["installed"]["state"], "missing");
  {
    std::lock_guard lock(mutex);
    released = true;
  }
  changed.notify_all();
  auto joined = running.join();
  ASSERT_TRUE(joined);
  ASSERT_TRUE(*joined) << joined->error();
  auto second = waiting.join();
  ASSERT_TRUE(second);
  ASSERT_TRUE(*second) << second->error();
  EXPECT_EQ((*second)->root, (*joined)->root);
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(archive_requests, 1);
  }
  const Json after = browser_runtime::status();
  EXPECT_EQ(after["state"], "failed");  // installed, but a stand-in that starts no browser
  EXPECT_EQ(after["installed"]["state"], "installed");
  EXPECT_FALSE(after.contains("progress"));
}

}  // namespace
