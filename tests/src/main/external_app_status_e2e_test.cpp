// `external_app_status` through `oxvantis --headless`: the canonical id, the disabled, fallback and
// mirror statuses from the settings, a package placed in the bundle store reported prepared, verified
// and launch-ready through the Claude Code shim (run as a real child), and the manifest's URL policy.
#include <gtest/gtest.h>

#include <filesystem>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/crypto.h"
#include "common/json.h"
#include "common/process.h"
#include "support/headless.h"
#include "support/temp_home.h"

namespace {

namespace fsys = std::filesystem;
using oxv::Json;

// There is no slash at the end. The mirror setting below adds one, and the expected refusal has
// exactly one after the base. The tests start no server at this address and compare it as text.
constexpr const char* kEasBase = "http://127.0.0.1:9/downloads/oxvantis-bundles";

TEST(ExternalAppStatusE2e, DisabledUnknownAndMissingNames) {
  oxv::testing::TempHome home;
  oxv::testing::HeadlessApp app(oxv::testing::HeadlessAppOptions{
      .program = {},
      .args = {"--headless"},
      .env = {"OXVANTIS_OFFLINE_BUNDLES_DIR=" + (home.root() / "offline").string()}, .home = &home});
  // The id is matched after trimming the spaces, lowering the case and treating the hyphen as an
  // underscore, so "  Claude-Code " becomes "claude_code".
  const Json claude = app.ok("external_app_status", {{"appId", "  Claude-Code "}});
  EXPECT_EQ(claude["app_id"], "claude_code");
  EXPECT_EQ(claude["enabled"], false);
  EXPECT_EQ(claude["message"], "Claude Code optional bundle is disabled");
  EXPECT_EQ(claude["install_dir"], (home.home() / ".oxvantis" / "claude-code-bundle").string());
  std::vector<std::string> keys;
  for (auto it = claude.begin(); it != claude.end(); ++it) keys.push_back(it.key());
  // The fields are compared as an ordered list, so even a disabled bundle must report all of them
  // in this order.
  EXPECT_EQ(keys, (std::vector<std::string>{"app_id", "display_name", "bundle_kind", "enabled", "version", "install_dir",
                                            "executable_path", "source_path", "expected_sha256", "actual_sha256",
                                            "prepared", "deployed", "launch_ready", "installed", "verified", "fallback",
                                            "command", "message"}));
  EXPECT_EQ(app.ok("external_app_status", {{"appId", "HERMES"}})["app_id"], "hermes_agent");
  // The refusal repeats the name as it was given, with its spaces and capital, and not the
  // normalized form.
  EXPECT_EQ(app.err("external_app_status", {{"appId", " Cursor "}}), "unknown external app:  Cursor ");
  EXPECT_EQ(app.err("external_app_status"), "invalid args `appId` for command `external_app_status`: command "
                                            "external_app_status missing required key appId");
}

// The bundle is switched on with "yes", and the offline folder named in the settings is not
// created in this test.
TEST(ExternalAppStatusE2e, EnabledWithoutPackageFallsBack) {
  oxv::testing::TempHome home;
  oxv::testing::HeadlessApp app(oxv::testing::HeadlessAppOptions{
      .program = {},
      .args = {"--headless"},
      .env = {"OXVANTIS_OFFLINE_BUNDLES_DIR=" + (home.root() / "offline").string(), "OXVANTIS_CLAUDE_CODE_ENABLED=yes"},
      .home = &home});
  const Json status = app.ok("external_app_status", {{"appId", "claude"}});
  EXPECT_EQ(status["fallback"], true);
  // The fallback command is a shell loop that sleeps and never ends by itself, so a process
  // started from it stays alive without doing any work.
  EXPECT_EQ(status["command"], Json::array({"sh", "-c", "while true; do sleep 60; done"}));
  EXPECT_EQ(status["message"], "Claude Code 尚未上架到沃凡缇组件源；请先将安装包和 sha256 放入 55 镜像清单");

  // The runtime status carries the same inspection once its background refresh has run.
  Json bundles;
  // The field is null until the refresh has finished. There are at most 100 tries with 100 ms
  // between them, so about 9.9 seconds of waiting plus the calls, and no wait before the first
  // try.
  for (int i = 0; i < 100 && bundles.is_null(); ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    bundles = app.ok("get_status")["market_bundles"];
  }
  // The checks below iterate over the list and read its first element, so a refresh that never
  // arrived has to stop the test here.
  ASSERT_TRUE(bundles.is_array()) << bundles;
  std::vector<std::string> ids;
  for (const auto& bundle : bundles) ids.push_back(bundle.value("app_id", ""));
  EXPECT_EQ(ids, (std::vector<std::string>{"claude_code", "hermes_agent", "zerak"}));
  // The whole object is compared, so the runtime status and the direct command must agree in every
  // field.
  EXPECT_EQ(bundles.at(0), status);
  const Json full = app.ok("get_status");
  EXPECT_TRUE(full.contains("codex_bundle") && full.contains("openclaw_bundle")) << full;
}

TEST(ExternalAppStatusE2e, MirrorPreparedAndRejectedManifest) {
  oxv::testing::TempHome home;
  const fsys::path offline = home.root() / "offline";
  // The apostrophe and the space are there for the shim, which has to quote this path correctly to
  // start the package.
  const fsys::path store = home.root() / "it's store";
  // The package prints its arguments, one per line.
  const std::string program = "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done\n";
  // The digest covers the exact bytes of the script, which is why the file is later written in
  // binary mode.
  const std::string digest = oxv::crypto::sha256_hex(program);
  oxv::testing::HeadlessApp app(oxv::testing::HeadlessAppOptions{
      .program = {},
      .args = {"--headless"},
      .env = {"OXVANTIS_OFFLINE_BUNDLES_DIR=" + offline.string(),
              "OXVANTIS_BUNDLE_MIRROR_BASE=" + std::string(kEasBase) + "/",
              "OXVANTIS_CLAUDE_CODE_BUNDLE_URL=" + std::string(kEasBase) + "/claude-code/2.1.201/claude",
              "OXVANTIS_CLAUDE_CODE_SHA256=" + digest, "OXVANTIS_CLAUDE_CODE_VERSION=2.1.201",
              "OXVANTIS_CLAUDE_CODE_INSTALL_DIR=" + store.string()},
      .home = &home});
  // At this point the store has no package, so the status can only name the mirror as the source.
  Json status = app.ok("external_app_status", {{"appId", "claude_code"}});
  EXPECT_EQ(status["message"], "controlled mirror bundle is available but not installed");
  EXPECT_EQ(status["source_path"], std::string(kEasBase) + "/claude-code/2.1.201/claude");
  EXPECT_EQ(status["expected_sha256"], digest);

  // The package placed in the store by hand, under the version and install folder of the settings.
  const fsys::path package = store / "2.1.201" / "claude";
  fsys::create_directories(package.parent_path());
  // The stream is a temporary, closed at the end of this statement, so the bytes are on disk
  // before the next status computes their digest.
  std::ofstream(package, std::ios::binary) << program;
  fsys::permissions(package, fsys::perms(0755));
  status = app.ok("external_app_status", {{"appId", "claude_code"}});
  const fsys::path shim = home.home() / ".oxvantis" / "bin" / "claude";
  for (const char* flag : {"prepared", "verified", "deployed", "launch_ready", "installed"}) EXPECT_EQ(status[flag], true) << flag;
  EXPECT_EQ(status["fallback"], false);
  EXPECT_EQ(status["actual_sha256"], digest);
  EXPECT_EQ(status["executable_path"], package.string());
  // The command to launch is the shim in the home folder, while executable_path names the package
  // itself.
  EXPECT_EQ(status["command"], Json::array({shim.string()}));
  EXPECT_EQ(status["message"], "using verified prepared Claude Code bundle; Claude Code managed shim is ready at " + shim.string());
  // The run goes through the shim to the package, which prints each argument on its own line. A
  // space or a quote lost on the way would split or change a line of the output.
  auto ran = oxv::process::run({shim.string(), "a b", "it's \"quoted\""}, {});
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_EQ(ran->out, "a b\nit's \"quoted\"\n") << ran->err;

  // An offline manifest that names an https URL anywhere rejects every inspection.
  fsys::create_directories(offline);
  std::ofstream(offline / "bundle-manifest.json") << R"({"zerak":{"notes":["see https://example.com/zerak"]},)"
                                                     R"("extra":{"mirror":"https://example.com/z"}})";
  // The request is for claude_code, although the manifest only has entries named "zerak" and
  // "extra". One foreign URL is enough to refuse the inspection, and the error gives the file and
  // the JSON path where it was found.
  EXPECT_EQ(app.err("external_app_status", {{"appId", "claude_code"}}),
            "OXVANTIS only downloads bundles from " + std::string(kEasBase) +
                "/; rejected https://example.com/z in bundle-manifest.json at $.extra.mirror");
}

}  // namespace
