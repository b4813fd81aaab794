// Preparing packages into the bundle store and recognising them again, on real files: the digest
// checks, the marker, modes, the Codex disk image on this platform and the version folder check.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "codex_bundle/app_config.h"
#include "codex_bundle/prepared_bundle.h"
#include "common/crypto.h"
#include "common/json.h"
#include "common/settings.h"
#include "support/temp_home.h"

namespace {

namespace fsys = std::filesystem;

std::string prep_read(const fsys::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

fsys::path prep_package(const fsys::path& dir, const std::string& name, const std::string& content) {
  fsys::create_directories(dir);
  std::ofstream(dir / name, std::ios::binary) << content;
  return dir / name;
}

std::string prep_upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

TEST(PreparedBundle, PreparesAndRecognisesClaudeCode) {
  oxv::testing::TempHome home;
  oxv::settings::ScopedOverrides env;
  const std::string content = "#!/bin/sh\necho claude\n";
  const fsys::path source = prep_package(home.root() / "pkgs", "claude", content);
  env.set("OXVANTIS_CLAUDE_CODE_SHA256", prep_upper(oxv::crypto::sha256_hex(content)));
  env.set("OXVANTIS_CLAUDE_CODE_VERSION", "2.1.201");
  env.set("OXVANTIS_CLAUDE_CODE_RUN_ARGS", "--print");
  const auto config = *codex_bundle::market_app_config("claude_code", true);

  auto prepared = codex_bundle::prepare_from_source(config, source);
  ASSERT_TRUE(prepared) << prepared.error();
  const fsys::path folder = home.home() / ".oxvantis" / "claude-code-bundle" / "2.1.201";
  const fsys::path target = folder / "claude";
  EXPECT_EQ(prep_read(target), content);
  struct stat info {};
  ASSERT_EQ(::stat(target.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0755u);
  EXPECT_TRUE(prepared->prepared && prepared->installed && prepared->verified && prepared->deployed && prepared->launch_ready);
  EXPECT_EQ(prepared->command, (std::vector<std::string>{target.string(), "--print"}));
  EXPECT_EQ(prepared->source_path, source.string());
  EXPECT_EQ(prepared->message, "prepared verified Claude Code bundle");
  auto marker = oxv::json::parse(prep_read(folder / "claude_code-bundle.json"));
  ASSERT_TRUE(marker);
  std::vector<std::string> keys;
  for (auto it = marker->begin(); it != marker->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"app_id", "display_name", "enabled", "version", "executable_path",
                                            "source_path", "sha256", "installed_at", "install_id"}));
  EXPECT_EQ((*marker)["sha256"], oxv::crypto::sha256_hex(content));
  EXPECT_TRUE(prep_read(folder / "claude_code-bundle.json").ends_with("}\n"));
  // Only the package, its record and the store's marker are left: no temporary copy.
  EXPECT_EQ(std::distance(fsys::directory_iterator(folder), fsys::directory_iterator()), 3);
  auto store_marker = oxv::json::parse(prep_read(folder / ".oxvantis-bundle-store.json"));
  ASSERT_TRUE(store_marker);
  EXPECT_EQ((*store_marker)["app_id"], "claude_code");
  // The folder's marker and the package's record name one install.
  EXPECT_EQ((*store_marker)["install_id"], (*marker)["install_id"]);
  EXPECT_EQ((*marker)["install_id"].get<std::string>().size(), 32u);

  // Recognition writes the shim and reports it as the command.
  auto recognised = codex_bundle::load_existing_install(config);
  ASSERT_TRUE(recognised && *recognised) << (recognised ? "none" : recognised.error());
  const fsys::path shim = home.home() / ".oxvantis" / "bin" / "claude";
  EXPECT_EQ((*recognised)->command, (std::vector<std::string>{shim.string()}));
  EXPECT_EQ((*recognised)->executable_path, target.string());
  EXPECT_EQ((*recognised)->message, "using verified prepared Claude Code bundle; Claude Code managed shim is ready at " + shim.string());

  // A changed configured digest makes the package unverified: an error, not a status.
  env.set("OXVANTIS_CLAUDE_CODE_SHA256", std::string(64, '0'));
  EXPECT_EQ(codex_bundle::load_existing_install(*codex_bundle::market_app_config("claude_code", true)).error(),
            "installed Claude Code bundle is present but checksum is not verified");
  env.set("OXVANTIS_CLAUDE_CODE_VERSION", "3.0");
  EXPECT_FALSE(codex_bundle::load_existing_install(*codex_bundle::market_app_config("claude_code", true))->has_value());
}

TEST(PreparedBundle, RefusesBadSourcesDigestsAndVersions) {
  oxv::testing::TempHome home;
  oxv::settings::ScopedOverrides env;
  const std::string content = "setup";
  const fsys::path source = prep_package(home.root() / "pkgs", "Zerak-Setup", content);
  env.set("OXVANTIS_ZERAK_SHA256", oxv::crypto::sha256_hex(content));
  auto config = *codex_bundle::market_app_config("zerak", true);

  // An installer is copied as it is, not made executable, and is not launch-ready.
  auto zerak = codex_bundle::prepare_from_source(config, source);
  ASSERT_TRUE(zerak) << zerak.error();
  EXPECT_TRUE(zerak->verified && zerak->installed);
  EXPECT_FALSE(zerak->deployed || zerak->launch_ready);
  EXPECT_TRUE(zerak->command.empty());
  struct stat info {};
  ASSERT_EQ(::stat(zerak->executable_path->c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0111, 0u);

  ASSERT_EQ(::mkfifo((home.root() / "fifo").c_str(), 0600), 0);
  for (const fsys::path& bad : {home.root() / "pkgs", home.root() / "fifo", home.root() / "missing"}) {
    EXPECT_EQ(codex_bundle::prepare_from_source(config, bad).error(), "Zerak bundle source does not exist: " + bad.string());
  }
  auto no_digest = config;
  no_digest.sha256.reset();
  EXPECT_EQ(codex_bundle::prepare_from_source(no_digest, source).error(), "Zerak sha256 is required when bundle path is set");
  auto short_digest = config;
  short_digest.sha256 = std::string(63, 'a');
  EXPECT_EQ(codex_bundle::prepare_from_source(short_digest, source).error(), "Zerak bundle sha256 is invalid");
  auto wrong = config;
  wrong.sha256 = std::string(64, 'A');
  wrong.version = "9.9";
  EXPECT_EQ(codex_bundle::prepare_from_source(wrong, source).error(),
            "Zerak bundle sha256 mismatch: expected " + std::string(64, 'A') + ", got " + oxv::crypto::sha256_hex(content));
  // Nothing but the store's marker in the folder it made.
  EXPECT_EQ(std::distance(fsys::directory_iterator(config.install_dir / "9.9"), fsys::directory_iterator()), 1);
  EXPECT_TRUE(fsys::exists(config.install_dir / "9.9" / ".oxvantis-bundle-store.json"));

  // A version that would lead out of the store is refused wherever a path is built from it.
  for (const char* version : {"..", "a/../../x", "."}) {
    auto outside = config;
    outside.version = version;
    EXPECT_EQ(codex_bundle::prepare_from_source(outside, source).error(), std::string("invalid bundle version: ") + version);
    EXPECT_EQ(codex_bundle::load_existing_install(outside).error(), std::string("invalid bundle version: ") + version);
  }
  EXPECT_FALSE(fsys::exists(home.home() / ".oxvantis" / "Zerak-Setup"));
  EXPECT_FALSE(fsys::exists(home.home() / "x"));
}

TEST(PreparedBundle, CodexDiskImageStaysPreparedAndOpenClawKeepsItsMessage) {
  oxv::testing::TempHome home;
  oxv::settings::ScopedOverrides env;
  const std::string image = "not really a disk image";
  const fsys::path source = prep_package(home.root() / "pkgs", "Codex.dmg", image);
  env.set("OXVANTIS_CODEX_SHA256", oxv::crypto::sha256_hex(image));
  const auto codex = codex_bundle::codex_config();
  auto prepared = codex_bundle::prepare_from_source(codex, source);
  ASSERT_TRUE(prepared) << prepared.error();
  EXPECT_TRUE(prepared->verified && prepared->installed);
  EXPECT_FALSE(prepared->launch_ready || prepared->deployed);
  EXPECT_EQ(prepared->message, "prepared verified Codex bundle; Codex.app deployment needs macOS");
  auto recognised = codex_bundle::load_existing_install(codex);
  ASSERT_TRUE(recognised && *recognised);
  EXPECT_FALSE((*recognised)->launch_ready);
  EXPECT_EQ((*recognised)->message, "using verified prepared Codex bundle; Codex.app deployment needs macOS");

  const fsys::path setup = prep_package(home.root() / "pkgs", "openclaw-setup", "oc");
  env.set("OXVANTIS_OPENCLAW_SHA256", oxv::crypto::sha256_hex("oc"));
  const auto openclaw = codex_bundle::openclaw_config(true);
  ASSERT_TRUE(codex_bundle::prepare_from_source(openclaw, setup));
  auto again = codex_bundle::load_existing_install(openclaw);
  ASSERT_TRUE(again && *again);
  EXPECT_EQ((*again)->message, "using verified prepared OpenClaw bundle");
}

}  // namespace
