// The bundle records and helpers: environment readers, digests, the version folder check, the
// sanitised download folder name, the status constructors and the streamed file digest.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "codex_bundle/bundle_records.h"
#include "codex_bundle/proxy_args.h"
#include "common/crypto.h"
#include "common/settings.h"
#include "support/temp_home.h"

namespace {

namespace fsys = std::filesystem;

codex_bundle::MarketAppConfig cbr_config(codex_bundle::MarketBundleKind kind) {
  codex_bundle::MarketAppConfig config;
  config.app_id = "claude_code";
  config.display_name = "Claude Code";
  config.bundle_kind = kind;
  config.enabled = true;
  config.version = "1.0";
  config.install_dir = "/store/claude";
  config.executable_name = "claude";
  config.run_args = {"--fast"};
  config.unavailable_message = "none here";
  config.source_path = fsys::path("/src/claude");
  config.sha256 = std::string(64, 'A');
  config.download_url = "http://mirror/x";
  return config;
}

TEST(BundleRecords, EnvironmentReaders) {
  oxv::testing::TempHome home;
  oxv::settings::ScopedOverrides env;
  env.set("CBR_BLANK", "   ");
  env.set("CBR_SPACED", "  value \t");
  env.set("CBR_BAD_UTF8", "\xff\xfe");
  EXPECT_FALSE(codex_bundle::env_value("CBR_BLANK"));
  EXPECT_FALSE(codex_bundle::env_value("CBR_UNSET_NAME"));
  EXPECT_FALSE(codex_bundle::env_value("CBR_BAD_UTF8"));
  EXPECT_EQ(codex_bundle::env_value("CBR_SPACED"), "value");
  EXPECT_EQ(codex_bundle::env_raw("CBR_BLANK"), "   ");

  struct Case {
    const char* value;
    bool flag;
  } cases[] = {{"1", true},  {"true", true},  {"TRUE", true},  {"yes", true},   {"YES", true}, {" yes ", true},
               {"True", false}, {"on", false}, {"Yes", false}, {"0", false}, {"", false}};
  for (const auto& c : cases) {
    env.set("CBR_FLAG", c.value);
    EXPECT_EQ(codex_bundle::env_flag("CBR_FLAG"), c.flag) << c.value;
  }

  EXPECT_TRUE(codex_bundle::current_arch() == "x64" || codex_bundle::current_arch() == "arm64");
  EXPECT_EQ(codex_bundle::default_bundle_dir("claude-code-bundle"), home.home() / ".oxvantis" / "claude-code-bundle");
  env.set("HOME", std::nullopt);
  env.set("USERPROFILE", "/profile");
  EXPECT_EQ(codex_bundle::default_bundle_dir("x"), fsys::path("/profile/.oxvantis/x"));
  env.set("USERPROFILE", std::nullopt);
  EXPECT_EQ(codex_bundle::default_bundle_dir("x"), fsys::path("./.oxvantis/x"));
  ASSERT_TRUE(codex_bundle::current_exe_dir());
}

TEST(BundleRecords, DigestsVersionsAndSanitisedNames) {
  struct Case {
    std::string digest;
    bool ok;
  } digests[] = {{std::string(64, 'a'), true},        {std::string(64, 'F'), true}, {std::string(63, 'a'), false},
                 {std::string(65, 'a'), false},       {std::string(63, 'a') + "g", false}, {"", false}};
  for (const auto& c : digests) {
    auto checked = codex_bundle::validate_sha256(c.digest, "Zerak");
    EXPECT_EQ(checked.has_value(), c.ok) << c.digest;
    if (!c.ok) {
      EXPECT_EQ(checked.error(), "Zerak bundle sha256 is invalid");
    }
  }

  struct Version {
    std::string text;
    bool ok;
  } versions[] = {{"1.2.3", true},  {"official-macos-dmg", true}, {"0.3.25-0.1.0-dev", true}, {"1.0+build_2", true},
                  {"pending-mirror", true}, {std::string(128, 'v'), true}, {std::string(129, 'v'), false},
                  {"..", false}, {".", false}, {"", false}, {"a/../../x", false}, {"a b", false}, {"版本", false}};
  for (const auto& v : versions) {
    auto checked = codex_bundle::validate_bundle_version(v.text);
    EXPECT_EQ(checked.has_value(), v.ok) << v.text;
    if (!v.ok) {
      EXPECT_EQ(checked.error(), "invalid bundle version: " + v.text);
    }
  }

  auto config = cbr_config(codex_bundle::MarketBundleKind::executable);
  EXPECT_EQ(*codex_bundle::prepared_dir(config), fsys::path("/store/claude/1.0"));
  EXPECT_EQ(*codex_bundle::prepared_package(config), fsys::path("/store/claude/1.0/claude"));
  config.version = "..";
  EXPECT_EQ(codex_bundle::prepared_dir(config).error(), "invalid bundle version: ..");

  EXPECT_EQ(codex_bundle::sanitized_version("1.2.3 beta/x"), "1.2.3_beta_x");
  EXPECT_EQ(codex_bundle::sanitized_version("a-b.c_9"), "a-b.c_9");
  config.version = "1.2.3 beta/x";
  EXPECT_EQ(codex_bundle::download_dir(config), fsys::path("/store/claude/.downloads/1.2.3_beta_x"));
}

TEST(BundleRecords, StatusConstructors) {
  const auto exe = cbr_config(codex_bundle::MarketBundleKind::executable);
  const auto disabled = codex_bundle::disabled_status(exe);
  EXPECT_FALSE(disabled.enabled);
  EXPECT_EQ(disabled.message, "Claude Code optional bundle is disabled");
  EXPECT_EQ(disabled.source_path, "/src/claude");
  EXPECT_TRUE(disabled.command.empty());

  const auto fallback = codex_bundle::fallback_status(exe);
  EXPECT_TRUE(fallback.fallback);
  EXPECT_EQ(fallback.command, (std::vector<std::string>{"sh", "-c", "while true; do sleep 60; done"}));
  EXPECT_EQ(fallback.message, "none here");
  EXPECT_FALSE(fallback.source_path);

  const auto mirror = codex_bundle::mirror_available_status(exe);
  EXPECT_EQ(mirror.source_path, "http://mirror/x");
  EXPECT_EQ(mirror.message, "controlled mirror bundle is available but not installed");

  const auto override_status = codex_bundle::command_override_status(exe, {"run", "it"});
  EXPECT_TRUE(override_status.launch_ready);
  EXPECT_EQ(override_status.message, "using Claude Code command override");
  EXPECT_FALSE(codex_bundle::command_override_status(exe, {}).launch_ready);

  // A configured digest in upper case matches the computed one in lower case.
  auto prepared = codex_bundle::deployed_bundle_status(exe, "/store/claude/1.0/claude", "/src/claude",
                                                       std::string(64, 'a'), "prepared");
  EXPECT_TRUE(prepared.verified && prepared.deployed && prepared.launch_ready && prepared.installed && prepared.prepared);
  EXPECT_EQ(prepared.command, (std::vector<std::string>{"/store/claude/1.0/claude", "--fast"}));
  auto no_digest = exe;
  no_digest.sha256.reset();
  EXPECT_FALSE(codex_bundle::deployed_bundle_status(no_digest, "/p", std::nullopt, std::string(64, 'a'), "m").verified);

  const auto installer = codex_bundle::deployed_bundle_status(cbr_config(codex_bundle::MarketBundleKind::installer),
                                                              "/p/setup", std::nullopt, "ab", "m");
  EXPECT_TRUE(installer.command.empty());
  EXPECT_FALSE(installer.deployed);
  EXPECT_FALSE(installer.launch_ready);
  EXPECT_FALSE(installer.verified);

  const oxv::Json json = prepared.to_json_value();
  std::vector<std::string> keys;
  for (auto it = json.begin(); it != json.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"app_id", "display_name", "bundle_kind", "enabled", "version", "install_dir",
                                            "executable_path", "source_path", "expected_sha256", "actual_sha256",
                                            "prepared", "deployed", "launch_ready", "installed", "verified", "fallback",
                                            "command", "message"}));
  EXPECT_TRUE(disabled.to_json_value()["actual_sha256"].is_null());
  EXPECT_EQ(json["bundle_kind"], "executable");
  EXPECT_EQ(installer.bundle_kind, "installer");
}

TEST(BundleRecords, FileDigestAndModeAndRunArgs) {
  oxv::testing::TempHome home;
  const fsys::path file = home.root() / "package.bin";
  std::string content(300000, 'z');
  std::ofstream(file, std::ios::binary) << content;
  EXPECT_EQ(codex_bundle::file_sha256(file), oxv::crypto::sha256_hex(content));
  EXPECT_FALSE(codex_bundle::file_sha256(home.root() / "missing"));
  auto folder = codex_bundle::file_sha256(home.root());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), "Is a directory");
  ASSERT_EQ(::mkfifo((home.root() / "fifo").c_str(), 0600), 0);
  EXPECT_FALSE(codex_bundle::file_sha256(home.root() / "fifo"));

  ASSERT_TRUE(codex_bundle::make_executable(file));
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0755u);
  EXPECT_EQ(codex_bundle::make_executable(home.root() / "missing").error(), "No such file or directory");

  EXPECT_EQ(proxy_core::split_run_args("  --a \t b\n\"two words\" c\\d "),
            (std::vector<std::string>{"--a", "b", "\"two", "words\"", "c\\d"}));
  EXPECT_TRUE(proxy_core::split_run_args("   ").empty());
}

}  // namespace
