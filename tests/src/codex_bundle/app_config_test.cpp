// The market app configurations: defaults, every override, the enabled rules and the offline bundle
// manifest's resolution (platform entry, built URLs, rejections).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "codex_bundle/app_config.h"
#include "common/settings.h"
#include "support/temp_home.h"

namespace {

namespace fsys = std::filesystem;

struct AcfHome {
  oxv::testing::TempHome home;
  oxv::settings::ScopedOverrides env;
  fsys::path offline = home.root() / "offline";

  AcfHome() {
    fsys::create_directories(offline);
    env.set("OXVANTIS_OFFLINE_BUNDLES_DIR", offline.string());
  }
  void manifest(const std::string& text) { std::ofstream(offline / "bundle-manifest.json") << text; }
};

TEST(AppConfig, DefaultsAndEnabledRules) {
  AcfHome acf;
  auto claude = *codex_bundle::market_app_config("claude_code", false);
  EXPECT_EQ(claude.version, "pending-mirror");
  EXPECT_EQ(claude.executable_name, "claude");
  EXPECT_EQ(claude.install_dir, acf.home.home() / ".oxvantis" / "claude-code-bundle");
  EXPECT_FALSE(claude.source_path || claude.download_url || claude.sha256 || claude.command_override);
  EXPECT_TRUE(claude.run_args.empty());
  EXPECT_FALSE(claude.enabled);
  EXPECT_TRUE(codex_bundle::market_app_config("claude_code", true)->enabled);
  EXPECT_EQ(codex_bundle::market_app_config("hermes_agent", false)->executable_name, "hermes-agent-offline.zip");
  EXPECT_EQ(codex_bundle::market_app_config("hermes_agent", false)->bundle_kind,
            codex_bundle::MarketBundleKind::archive_installer);
  EXPECT_EQ(codex_bundle::market_app_config("zerak", false)->executable_name, "Zerak-Setup");
  auto openclaw = codex_bundle::openclaw_config(false);
  EXPECT_EQ(openclaw.version, "0.3.25-0.1.0-dev");
  EXPECT_FALSE(openclaw.enabled);
  EXPECT_TRUE(codex_bundle::openclaw_config(true).enabled);
  auto codex = codex_bundle::codex_config();
  EXPECT_TRUE(codex.enabled);
  EXPECT_EQ(codex.version, "official-macos-dmg");
  EXPECT_EQ(codex.executable_name, "Codex.dmg");
  EXPECT_FALSE(codex.sha256);  // no built-in digest on this platform

  for (const char* id : {"Codex", "CODEX", " codex", "claude"}) {
    EXPECT_EQ(codex_bundle::market_app_config(id, true).error(), std::string("unknown market app: ") + id);
  }

  // Each of these enables Claude Code on its own.
  struct Case {
    const char* name;
    const char* value;
  } enables[] = {{"OXVANTIS_CLAUDE_CODE_ENABLED", "YES"},
                 {"OXVANTIS_CLAUDE_CODE_BUNDLE_PATH", ""},
                 {"OXVANTIS_CLAUDE_CODE_BUNDLE_URL", "http://x/y"}};
  for (const auto& c : enables) {
    oxv::settings::ScopedOverrides one;
    one.set(c.name, c.value);
    EXPECT_TRUE(codex_bundle::market_app_config("claude_code", false)->enabled) << c.name;
  }
  acf.env.set("OXVANTIS_CLAUDE_CODE_ENABLED", "True");
  EXPECT_FALSE(codex_bundle::market_app_config("claude_code", false)->enabled);
  acf.env.set("OXVANTIS_CLAUDE_CODE_BUNDLE_PATH", "");
  EXPECT_EQ(codex_bundle::market_app_config("claude_code", false)->source_path, fsys::path(""));
  acf.env.set("OXVANTIS_CLAUDE_CODE_BUNDLE_PATH", std::nullopt);

  // A prepared package in the store enables the app.
  const fsys::path prepared = acf.home.home() / ".oxvantis" / "openclaw-bundle" / "0.3.25-0.1.0-dev" / "openclaw-setup";
  fsys::create_directories(prepared.parent_path());
  std::ofstream(prepared) << "x";
  EXPECT_TRUE(codex_bundle::openclaw_config(false).enabled);
  acf.env.set("OXVANTIS_ENABLE_OPENCLAW", "1");
  acf.env.set("OXVANTIS_OPENCLAW_VERSION", "..");  // a version that cannot name a folder has no package
  EXPECT_TRUE(codex_bundle::openclaw_config(false).enabled);
  acf.env.set("OXVANTIS_ENABLE_OPENCLAW", std::nullopt);
  EXPECT_FALSE(codex_bundle::openclaw_config(false).enabled);
}

TEST(AppConfig, OverridesWinInOrder) {
  AcfHome acf;
  acf.env.set("OXVANTIS_ZERAK_BUNDLE_PATH", " /pkg/zerak.exe ");
  acf.env.set("OXVANTIS_ZERAK_BUNDLE_URL", "  http://u/z ");
  acf.env.set("OXVANTIS_ZERAK_VERSION", " 2.0 ");
  acf.env.set("OXVANTIS_ZERAK_INSTALL_DIR", "/opt/zerak");
  acf.env.set("OXVANTIS_ZERAK_EXECUTABLE_NAME", " Zerak.exe ");
  acf.env.set("OXVANTIS_ZERAK_SHA256", " abc ");
  acf.env.set("OXVANTIS_ZERAK_RUN_ARGS", " --a  \"b c\" ");
  acf.env.set("VANTIS_ZERAK_CMD", "  /usr/bin/zerak   --go ");
  auto zerak = *codex_bundle::market_app_config("zerak", false);
  EXPECT_EQ(zerak.source_path, fsys::path(" /pkg/zerak.exe "));  // taken as given
  EXPECT_EQ(zerak.download_url, "http://u/z");
  EXPECT_EQ(zerak.version, "2.0");
  EXPECT_EQ(zerak.install_dir, fsys::path("/opt/zerak"));
  EXPECT_EQ(zerak.executable_name, "Zerak.exe");
  EXPECT_EQ(zerak.sha256, "abc");
  EXPECT_EQ(zerak.run_args, (std::vector<std::string>{"--a", "\"b", "c\""}));
  EXPECT_EQ(zerak.command_override, (std::vector<std::string>{"/usr/bin/zerak", "--go"}));
  EXPECT_TRUE(zerak.enabled);
  EXPECT_EQ(zerak.bundle_kind, codex_bundle::MarketBundleKind::installer);
}

TEST(AppConfig, OfflineManifestResolution) {
  AcfHome acf;
  const std::string key = std::string(codex_bundle::manifest_platform_key());
  const std::string arch = codex_bundle::current_arch() == "arm64" ? "linux-arm64" : "linux-x64";
  const std::string digest(64, 'c');
  std::ofstream(acf.offline / "claude") << "binary";
  acf.manifest(R"({"claude_code":{"version":"2.1.201",")" + key + R"(":{"sha256":")" + digest +
               R"(","executable":"claude"}},"codex":{"x64":{"sha256":"1"},"macos_x64":{"sha256":"2"},"macos_arm64":{"sha256":"3"}}})");
  auto claude = *codex_bundle::market_app_config("claude_code", false);
  EXPECT_EQ(claude.version, "2.1.201");
  EXPECT_EQ(claude.sha256, digest);
  EXPECT_EQ(claude.source_path, acf.offline / "claude");
  EXPECT_EQ(claude.executable_name, "claude");
  EXPECT_FALSE(claude.download_url);  // no URL, and no mirror base set
  EXPECT_TRUE(claude.enabled);
  // The macOS and plain architecture entries are not consulted.
  auto codex = codex_bundle::codex_config();
  EXPECT_FALSE(codex.sha256);
  EXPECT_EQ(codex.version, "official-macos-dmg");

  // With the mirror base set: URLs built from the default relative path, none for Hermes Agent.
  acf.env.set("OXVANTIS_BUNDLE_MIRROR_BASE", "http://127.0.0.1:9/downloads/oxvantis-bundles/");
  acf.manifest(R"({"claude_code":{")" + key + R"(":{"sha256":"d"}},"hermes_agent":{")" + key + R"(":{"sha256":"e"}},)" +
               R"("zerak":{")" + key + R"(":{"sha256":"f","installer":"/sub/Zerak Setup.exe"}}})");
  EXPECT_EQ(codex_bundle::resolve_offline_bundle("claude_code").download_url,
            "http://127.0.0.1:9/downloads/oxvantis-bundles/claude-code/2.1.201/" + arch + "/claude");
  EXPECT_FALSE(codex_bundle::resolve_offline_bundle("hermes_agent").download_url);
  auto zerak = codex_bundle::resolve_offline_bundle("zerak");
  EXPECT_EQ(zerak.download_url, "http://127.0.0.1:9/downloads/oxvantis-bundles/sub/Zerak Setup.exe");
  EXPECT_EQ(zerak.executable_name, "Zerak Setup.exe");
  EXPECT_FALSE(zerak.source_path);
  EXPECT_FALSE(codex_bundle::resolve_offline_bundle("codex").sha256);

  // Rejections: a URL anywhere outside the mirror, truncated JSON; an entry without "sha256" silences
  // the whole manifest.
  acf.manifest(R"({"claude_code":{")" + key + R"(":{"sha256":"d"}},"extra":{"links":["x","https://elsewhere/p"]}})");
  auto rejected = codex_bundle::resolve_offline_bundle("claude_code");
  ASSERT_TRUE(rejected.manifest_error);
  EXPECT_TRUE(rejected.manifest_error->ends_with(" in bundle-manifest.json at $.extra.links[1]")) << *rejected.manifest_error;
  EXPECT_FALSE(rejected.sha256 || rejected.version);
  EXPECT_EQ(codex_bundle::market_app_config("claude_code", false)->manifest_error, rejected.manifest_error);
  acf.manifest(R"({"claude_code":{"version":"1")");
  EXPECT_TRUE(codex_bundle::resolve_offline_bundle("claude_code").manifest_error);
  acf.manifest(R"({"claude_code":{")" + key + R"(":{"sha256":"d"}},"zerak":{"x64":{"url":"http://127.0.0.1:9/downloads/oxvantis-bundles/z"}}})");
  auto silent = codex_bundle::resolve_offline_bundle("claude_code");
  EXPECT_FALSE(silent.sha256 || silent.manifest_error || silent.download_url);
  acf.manifest(R"({"claude_code":{"version":3}})");
  EXPECT_FALSE(codex_bundle::resolve_offline_bundle("claude_code").version);

  // A blank digest setting falls back to the manifest's.
  acf.manifest(R"({"claude_code":{")" + key + R"(":{"sha256":"from-manifest"}}})");
  acf.env.set("OXVANTIS_CLAUDE_CODE_SHA256", "   ");
  EXPECT_EQ(codex_bundle::market_app_config("claude_code", false)->sha256, "from-manifest");
}

}  // namespace
