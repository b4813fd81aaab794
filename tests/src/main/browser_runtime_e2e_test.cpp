// The browser runtime commands through `oxvantis --headless`, against a loopback bundle mirror that
// serves a manifest signed by a test key (handed over as the verifying key in the settings) and holds
// the archive back until the test releases it.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "common/crypto.h"
#include "common/json.h"
#include "common/zip.h"
#include "support/headless.h"
#include "support/loopback_server.h"
#include "support/market_tree.h"
#include "support/temp_home.h"
#include "support/test_files.h"

namespace {

namespace fsys = std::filesystem;
using oxv::Json;

// Builds the runtime archive in memory; the flag decides only whether a browsers folder goes in.
// Failed steps use EXPECT because gtest's ASSERT macros return without a value and so cannot be
// used in a function that returns a string.
std::string bre_zip(bool browsers) {
  auto writer = oxv::zip::Writer::to_memory();
  oxv::zip::EntryOptions exec;
  exec.permissions = 0755;
  EXPECT_TRUE(writer.add_file("runtime/bin/node", "#!/bin/sh\n", exec));
  EXPECT_TRUE(writer.add_file("runtime/web_render_worker.mjs", "export {};\n"));
  // A bare directory entry with no browser program inside is all that separates the two archives.
  if (browsers) {
    EXPECT_TRUE(writer.add_directory("runtime/browsers/chromium-1"));
  }
  EXPECT_TRUE(writer.finish());
  return writer.take_bytes();
}

// The mirror: "browser-runtime/latest.json" answers at once; the archive waits while `hold` is set.
class BreMirror {
 public:
  // The handler captures this and calls serve, so it touches the mutex, the condition variable and
  // the strings.
  explicit BreMirror(const fsys::path& key_dir)
      : signer_(key_dir), server_([this](const oxv::testing::ReceivedRequest& request, oxv::testing::LoopbackConnection& conn) {
          serve(request, conn);
        }) {}

  // The trailing slash matters, because publish appends to it directly: version 1.0.0 gives
  // /downloads/oxvantis-bundles/browser-runtime/1.0.0.zip.
  std::string base() const { return server_.url("/downloads/oxvantis-bundles/"); }
  std::vector<std::string> env() const {
    return {"OXVANTIS_BUNDLE_MIRROR_BASE=" + base(), "OXVANTIS_MARKET_PUBLIC_KEY=" + signer_.public_base64()};
  }

  void publish(const std::string& version, const std::string& archive) {
    Json v{{"version", version}, {"released_at", "2026-01-01T00:00:00Z"},
           {"archive_url", base() + "browser-runtime/" + version + ".zip"}, {"sha256", oxv::crypto::sha256_hex(archive)}};
    // The right side is evaluated first, so the signature covers the canonical form of the four
    // fields above and not itself.
    v["signature"] = signer_.sign(oxv::json::canonical(v));
    // Manifest and archive change under one lock, so a request cannot see the new hash beside the
    // old bytes.
    std::lock_guard lock(mutex_);
    manifest_ = oxv::json::compact(v);
    archive_ = archive;
  }
  // Each call also forgets earlier archive requests, so wait_archive_requested reports only one
  // that arrives after the latest hold.
  void hold(bool on) {
    {
      std::lock_guard lock(mutex_);
      held_ = on;
      archive_waiting_ = false;
    }
    changed_.notify_all();
  }
  // Returns false after 30 seconds without an archive request. The predicate reads the flag, so a
  // request that came before this call is still noticed.
  bool wait_archive_requested() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return archive_waiting_; });
  }
  size_t requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  // Any target that does not end in /latest.json gets the archive.
  void serve(const oxv::testing::ReceivedRequest& request, oxv::testing::LoopbackConnection& conn) {
    std::unique_lock lock(mutex_);
    // Counted before the target is looked at, so a manifest lookup raises the number just as a
    // download does.
    ++requests_;
    if (request.target.ends_with("/latest.json")) {
      conn.write(oxv::testing::http_reply(200, "application/json", manifest_));
      return;
    }
    archive_waiting_ = true;
    changed_.notify_all();
    // Waiting gives up the mutex, which lets the test call hold, publish and requests meanwhile.
    // The bytes sent are those published when the wait ends.
    changed_.wait(lock, [&] { return !held_; });
    conn.write(oxv::testing::http_reply(200, "application/zip", archive_));
  }

  oxv::testing::OpensslSigner signer_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string manifest_;
  std::string archive_;
  bool held_ = false;
  bool archive_waiting_ = false;
  size_t requests_ = 0;
  // Declared last so that it is built after the state its handler uses and destroyed before it.
  oxv::testing::LoopbackServer server_;
};

// A folder that cannot be opened gives an empty list through the error code, the same as an empty
// folder. Names are sorted because directory iteration has no fixed order.
std::vector<std::string> bre_names(const fsys::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& entry : fsys::directory_iterator(folder, ec)) out.push_back(entry.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(BrowserRuntimeEndToEnd, StatusInstallWhileHeldAndUninstall) {
  oxv::testing::TempHome keys;
  BreMirror mirror(keys.root() / "keys");
  // A machine without Node.js on its search path offers no runtime of its own.
  std::vector<std::string> env = mirror.env();
  env.push_back("PATH=" + (keys.root() / "keys").string());
  oxv::testing::HeadlessApp app(oxv::testing::HeadlessAppOptions{.env = env, .timeout = std::chrono::seconds(30)});
  const fsys::path root = app.home().app_home() / "office" / "browser-runtime";
  const Json project{{"projectId", "proj-a"}};

  const Json fresh = app.ok("browser_runtime_status", project);
  // Comparing the names as a vector catches a reordered key as well as a missing or extra one.
  std::vector<std::string> keys_in_order;
  for (const auto& [key, value] : fresh.items()) keys_in_order.push_back(key);
  EXPECT_EQ(keys_in_order, (std::vector<std::string>{"schema_version", "project_id", "project_enabled", "module", "runtime",
                                                     "server", "profiles", "browser_profile_persist_approved"}));
  EXPECT_EQ(fresh["runtime"]["state"], "not_installed");
  EXPECT_EQ(fresh["runtime"]["installed"], Json({{"state", "missing"}}));
  EXPECT_EQ(fresh["runtime"]["availability"]["reason_codes"], Json::array({"chromium_missing"}));
  EXPECT_FALSE(fresh["runtime"].contains("progress"));
  EXPECT_TRUE(fresh["server"].is_null());
  EXPECT_EQ(fresh["project_enabled"], false);
  EXPECT_EQ(fresh["browser_profile_persist_approved"], false);
  EXPECT_EQ(app.err("browser_runtime_install", Json::object()).find("projectId") != std::string::npos, true);

  // The install waits on the held archive; the status shows it downloading.
  mirror.publish("1.0.0", bre_zip(true));
  // Set before the install is sent; otherwise the archive could be delivered before the status is
  // read.
  mirror.hold(true);
  // Only sent here, with the reply collected by wait_reply later, since the install cannot finish
  // until hold(false).
  const Json id = app.send("browser_runtime_install", project);
  ASSERT_TRUE(mirror.wait_archive_requested());
  const Json during = app.ok("browser_runtime_status", project)["runtime"];
  EXPECT_EQ(during["state"], "installing");
  EXPECT_EQ(during["progress"], "downloading");
  mirror.hold(false);
  const auto reply = app.wait_reply(id);
  ASSERT_TRUE(reply.ok()) << reply;
  // Installed, but its "node" is an empty script that starts no browser: not ready.
  const Json installed = reply.value()["runtime"];
  EXPECT_EQ(installed["state"], "failed");
  EXPECT_EQ(installed["installed"]["state"], "installed");
  EXPECT_EQ(installed["availability"]["reason_codes"], Json::array({"browser_probe_failed"}));
  EXPECT_EQ(installed["chromium_available"], false);
  EXPECT_FALSE(installed.contains("progress"));
  // The exact list also shows that no download or unpacking leftovers remain beside the version
  // folder and the pointer.
  EXPECT_EQ(bre_names(root), (std::vector<std::string>{"1.0.0", "current.json"}));
  const Json pointer = Json::parse(oxv::testing::read_file(root / "current.json"));
  EXPECT_EQ(pointer, Json({{"version", "1.0.0"}, {"path", (root / "1.0.0").string()}}));

  // An unchanged count proves that installing again contacts the mirror for neither manifest nor
  // archive.
  const size_t requests = mirror.requests();
  EXPECT_EQ(app.ok("browser_runtime_install", project)["runtime"]["installed"]["state"], "installed");
  EXPECT_EQ(mirror.requests(), requests);

  EXPECT_EQ(app.ok("browser_runtime_uninstall", project)["runtime"]["state"], "not_installed");
  // Checked separately because bre_names would also return an empty list if the folder itself were
  // gone.
  EXPECT_TRUE(fsys::is_directory(root));
  EXPECT_TRUE(bre_names(root).empty());

  // A runtime without browsers is installed but degraded.
  mirror.publish("1.0.1", bre_zip(false));
  // The mirror is no longer held, so this install can run to its end within one call.
  const Json degraded = app.ok("browser_runtime_install", project)["runtime"];
  EXPECT_EQ(degraded["state"], "failed");
  EXPECT_EQ(degraded["health"]["state"], "degraded");
  EXPECT_EQ(degraded["chromium_available"], false);
  EXPECT_EQ(app.quit().code, 0);
}

}  // namespace
