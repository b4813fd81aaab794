// Inspections of the five apps from their settings, the prepared-app query and the values of the
// orchestrator's runtime status.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "codex_bundle/inspection.h"
#include "common/crypto.h"
#include "common/settings.h"
#include "support/temp_home.h"

namespace {

namespace fsys = std::filesystem;

// Inspections are driven through settings and a few files, taking mainly claude_code from disabled
// through fallback, mirror and verified package to a command override, with the status checked at
// each stage. The second test reads inspections as JSON, where the list leaves failures out while
// a single value passes them on. Overrides pile up within a test, so each block starts from the
// settings of the previous ones and has to clear those that would disturb it.
constexpr const char* kInspClaudeUnavailable = "Claude Code 尚未上架到沃凡缇组件源；请先将安装包和 sha256 放入 55 镜像清单";

TEST(BundleInspection, ChoosesTheStatus) {
  oxv::testing::TempHome home;
  oxv::settings::ScopedOverrides env;
  // Points at a folder the test never creates, so bundles present on the machine cannot change the
  // results.
  env.set("OXVANTIS_OFFLINE_BUNDLES_DIR", (home.root() / "offline").string());
  auto disabled = codex_bundle::inspect_market_app_bundle("claude_code");
  ASSERT_TRUE(disabled) << disabled.error();
  EXPECT_FALSE(disabled->enabled);
  EXPECT_EQ(disabled->message, "Claude Code optional bundle is disabled");

  env.set("OXVANTIS_CLAUDE_CODE_ENABLED", "yes");
  auto fallback = codex_bundle::inspect_market_app_bundle("claude_code");
  EXPECT_TRUE(fallback->fallback);
  EXPECT_EQ(fallback->command, (std::vector<std::string>{"sh", "-c", "while true; do sleep 60; done"}));
  EXPECT_EQ(fallback->message, kInspClaudeUnavailable);

  auto codex = codex_bundle::inspect_codex_bundle();
  ASSERT_TRUE(codex);
  // Codex reaches its fallback without an enabling setting, unlike claude_code above.
  EXPECT_TRUE(codex->fallback);
  EXPECT_EQ(codex->message,
            "Codex is optional; install a verified macOS package from the marketplace to use this integration");

  // The test starts no server here. A mirror URL and a well-formed digest are enough for
  // "available"; the inspection does not need the download itself.
  const std::string base = "http://127.0.0.1:9/downloads/oxvantis-bundles";
  env.set("OXVANTIS_BUNDLE_MIRROR_BASE", base + "/");
  env.set("OXVANTIS_CLAUDE_CODE_BUNDLE_URL", base + "/claude-code/claude");
  env.set("OXVANTIS_CLAUDE_CODE_SHA256", std::string(64, 'b'));
  auto mirror = codex_bundle::inspect_market_app_bundle("claude_code");
  EXPECT_EQ(mirror->message, "controlled mirror bundle is available but not installed");
  EXPECT_EQ(mirror->source_path, base + "/claude-code/claude");

  // A URL outside the mirror is the error, even for a disabled app.
  env.set("OXVANTIS_ZERAK_BUNDLE_URL", "https://elsewhere/z");
  // The command override is set as well, to show that it does not hide the rejected URL.
  env.set("VANTIS_ZERAK_CMD", "/bin/true");
  EXPECT_EQ(codex_bundle::inspect_market_app_bundle("zerak").error(),
            "OXVANTIS only downloads bundles from " + base + "/; rejected https://elsewhere/z");
  // Cleared so that the zerak query near the end reports a missing package and not this URL.
  env.set("OXVANTIS_ZERAK_BUNDLE_URL", std::nullopt);
  env.set("VANTIS_ZERAK_CMD", std::nullopt);

  // The override wins over a verified prepared package.
  const std::string content = "claude program";
  // The earlier digest of 64 b's would not match the file written below.
  env.set("OXVANTIS_CLAUDE_CODE_SHA256", oxv::crypto::sha256_hex(content));
  // No version is set at this point, and pending-mirror is the version folder looked up in that
  // case.
  const fsys::path store = home.home() / ".oxvantis" / "claude-code-bundle" / "pending-mirror";
  fsys::create_directories(store);
  std::ofstream(store / "claude") << content;
  // No install record is written: the file in its place with the right digest is enough to be
  // verified.
  EXPECT_TRUE(codex_bundle::inspect_market_app_bundle("claude_code")->verified);
  env.set("VANTIS_CLAUDE_CODE_CMD", "/usr/bin/claude --x");
  auto overridden = codex_bundle::inspect_market_app_bundle("claude_code");
  EXPECT_EQ(overridden->message, "using Claude Code command override");
  // The override is split at the space into a program and its argument.
  EXPECT_EQ(overridden->command, (std::vector<std::string>{"/usr/bin/claude", "--x"}));
  env.set("VANTIS_CLAUDE_CODE_CMD", std::nullopt);
  // As a folder name, ".." would lead out of the store, so the version is refused even though a
  // verified package exists.
  env.set("OXVANTIS_CLAUDE_CODE_VERSION", "..");
  EXPECT_EQ(codex_bundle::inspect_market_app_bundle("claude_code").error(), "invalid bundle version: ..");

  // An installed app found outside the store.
  const fsys::path shim = home.root() / "hermes" / "hermes.cmd";
  fsys::create_directories(shim.parent_path());
  std::ofstream(shim) << "x";
  env.set("OXVANTIS_HERMES_AGENT_ENABLED", "1");
  env.set("OXVANTIS_HERMES_AGENT_APP_PATH", shim.string());
  auto detected = codex_bundle::inspect_market_app_bundle("hermes_agent");
  // An app found outside the store is launchable while verified stays false, since no digest was
  // checked.
  EXPECT_TRUE(detected->installed && detected->deployed && detected->launch_ready && !detected->verified);
  EXPECT_EQ(detected->command, (std::vector<std::string>{shim.string()}));
  EXPECT_EQ(detected->message,
            "detected already installed Hermes Agent managed shim; package checksum is not required for launch");

  // The id is taken literally here: the capitalised short name is not mapped to claude_code.
  EXPECT_EQ(codex_bundle::inspect_market_app_bundle("Claude").error(), "unknown market app: Claude");
  EXPECT_EQ(codex_bundle::status_for_market_prepared_app("zerak").error(), "Zerak installer is not prepared");
  // With the bad version gone, the lookup returns to pending-mirror, where the program file still
  // lies.
  env.set("OXVANTIS_CLAUDE_CODE_VERSION", std::nullopt);
  EXPECT_TRUE(codex_bundle::status_for_market_prepared_app("claude_code")->verified);
}

TEST(BundleInspection, RuntimeStatusValues) {
  oxv::testing::TempHome home;
  oxv::settings::ScopedOverrides env;
  env.set("OXVANTIS_OFFLINE_BUNDLES_DIR", (home.root() / "offline").string());
  auto codex = codex_bundle::codex_bundle_status_json();
  ASSERT_TRUE(codex);
  EXPECT_EQ((*codex)["app_id"], "codex");
  EXPECT_EQ((*codex)["fallback"], true);
  auto openclaw = codex_bundle::openclaw_bundle_status_json();
  ASSERT_TRUE(openclaw);
  EXPECT_EQ((*openclaw)["message"], "OpenClaw optional bundle is disabled");
  auto list = codex_bundle::market_bundles_status_json();
  // Codex and OpenClaw have calls of their own and are not part of this list.
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["app_id"], "claude_code");
  EXPECT_EQ(list[1]["app_id"], "hermes_agent");
  EXPECT_EQ(list[2]["app_id"], "zerak");

  // Failed inspections drop out of the list and fail the single values.
  env.set("OXVANTIS_CLAUDE_CODE_BUNDLE_URL", "https://elsewhere/c");
  env.set("OXVANTIS_CODEX_BUNDLE_URL", "https://elsewhere/c");
  list = codex_bundle::market_bundles_status_json();
  // Claude Code is skipped and the others keep their order, so hermes_agent moves up to index 0.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["app_id"], "hermes_agent");
  EXPECT_FALSE(codex_bundle::codex_bundle_status_json());
  env.set("OXVANTIS_HERMES_AGENT_BUNDLE_URL", "https://elsewhere/c");
  env.set("OXVANTIS_ZERAK_BUNDLE_URL", "https://elsewhere/c");
  // When all three inspections fail, the list is empty; it has no way to report an error.
  EXPECT_TRUE(codex_bundle::market_bundles_status_json().empty());
}

}  // namespace
