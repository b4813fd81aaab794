// Install plans, downloads with progress and the OpenClaw preparation against a loopback mirror, and the
// uninstall of market apps, on real files in a temporary home: normalisation, the download layout, reuse
// of a verified package without network, updates that fetch again, digest mismatches that leave nothing
// behind, and an uninstall that removes only what the bundle store placed in its folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "codex_bundle/app_config.h"
#include "codex_bundle/bundle_lifecycle.h"
#include "codex_bundle/install_plan.h"
#include "common/crypto.h"
#include "common/json.h"
#include "common/settings.h"
#include "support/loopback_server.h"
#include "support/mount_namespace.h"
#include "support/temp_home.h"
#include "support/test_files.h"

namespace {

namespace fsys = std::filesystem;
using oxv::testing::LoopbackConnection;
using oxv::testing::ReceivedRequest;

// One mirror path answering `body`; `cut` announces more than it sends.
struct IplMirror {
  std::mutex mutex;
  std::string body;
  bool cut = false;
  bool chunked = false;
  int hits = 0;
  oxv::testing::LoopbackServer server{[this](const ReceivedRequest&, LoopbackConnection& conn) {
    std::string reply;
    {
      std::lock_guard lock(mutex);
      ++hits;
      reply = oxv::testing::http_reply(200, "application/octet-stream", body);
      if (cut) reply.resize(reply.size() - body.size() / 2);
      if (chunked) {
        reply = oxv::testing::http_chunked_head(200, "application/octet-stream") + oxv::testing::http_chunk(body) +
                std::string(oxv::testing::kHttpLastChunk);
      }
    }
    conn.write(reply);
    conn.close();
  }};
  std::string base() const { return server.url("/downloads/oxvantis-bundles"); }
  std::string url(std::string_view rest) const { return base() + "/" + std::string(rest); }
  int count() {
    std::lock_guard lock(mutex);
    return hits;
  }
};

struct IplHome {
  oxv::testing::TempHome home;
  IplMirror mirror;
  oxv::settings::ScopedOverrides env;
  IplHome() {
    env.set("OXVANTIS_OFFLINE_BUNDLES_DIR", (home.root() / "offline").string());
    env.set("OXVANTIS_BUNDLE_MIRROR_BASE", mirror.base() + "/");
    env.set("OXVANTIS_DISABLE_LAN_MIRROR_FALLBACK", "1");
    for (const char* name : {"LOCALAPPDATA", "USERPROFILE", "OXVANTIS_INSTALLER_DRY_RUN", "OXVANTIS_BIN_DIR"}) {
      env.set(name, std::nullopt);
    }
  }
  fsys::path store() const { return home.home() / ".oxvantis" / "claude-code-bundle"; }
  void claude(const std::string& body, std::optional<std::string> digest, std::string_view version = "2.1.201") {
    mirror.body = body;
    env.set("OXVANTIS_CLAUDE_CODE_BUNDLE_URL", mirror.url("claude-code/claude"));
    env.set("OXVANTIS_CLAUDE_CODE_SHA256", digest);
    env.set("OXVANTIS_CLAUDE_CODE_VERSION", std::string(version));
  }
};

const std::string kIplProgram = "#!/bin/sh\necho claude-standin \"$@\"\n";

TEST(InstallPlan, NormalisesIds) {
  for (auto [in, out] : std::vector<std::pair<std::string, std::string>>{{"Claude-Code", "claude_code"},
                                                                          {" CLAUDE ", "claude_code"},
                                                                          {"claudecode", "claude_code"},
                                                                          {"Hermes", "hermes_agent"},
                                                                          {"open-claw", "open_claw"},
                                                                          {"Codex ", "codex"}}) {
    EXPECT_EQ(codex_bundle::normalize_market_app_id(in), out) << in;
  }
  EXPECT_EQ(codex_bundle::market_install_plan("open-claw").error(), "unknown market app: open_claw");
  EXPECT_EQ(codex_bundle::uninstall_market_app("claude-code").error(), "unknown market app: claude-code");
}

TEST(InstallPlan, PlanLayoutAndDigestRules) {
  IplHome h;
  h.claude(kIplProgram, std::nullopt);
  auto plan = codex_bundle::market_install_plan("claude");
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_EQ(plan->message, "ready to download from controlled mirror");
  EXPECT_EQ(plan->bundle_kind, "executable");
  EXPECT_EQ(plan->source_path, (h.store() / ".downloads" / "2.1.201" / "claude").string());
  EXPECT_EQ(plan->executable_path, (h.store() / "2.1.201" / "claude").string());
  EXPECT_FALSE(plan->package_ready);
  EXPECT_FALSE(plan->launch_ready);
  EXPECT_FALSE(plan->install_command);
  EXPECT_EQ(codex_bundle::download_bundle_with_progress("claude_code", nullptr).error(),
            "Claude Code sha256 is required when download url is set");
  h.env.set("OXVANTIS_CLAUDE_CODE_SHA256", std::string(63, 'a'));
  EXPECT_EQ(codex_bundle::download_bundle_with_progress("claude_code", nullptr).error(),
            "Claude Code bundle sha256 is invalid");

  // The file name: the URL's last segment unless it is empty or holds "..".
  auto config = codex_bundle::market_app_config("claude_code", true);
  ASSERT_TRUE(config);
  config->version = "1.2.3 beta/x";
  EXPECT_EQ(*codex_bundle::download_path_for_config(*config, "http://m/a/pkg.tgz"),
            h.store() / ".downloads" / "1.2.3_beta_x" / "pkg.tgz");
  EXPECT_EQ(*codex_bundle::download_path_for_config(*config, "http://m/a/"), h.store() / ".downloads" / "1.2.3_beta_x" / "claude");
  EXPECT_EQ(*codex_bundle::download_path_for_config(*config, "http://m/a/x..y"),
            h.store() / ".downloads" / "1.2.3_beta_x" / "claude");
  EXPECT_EQ(codex_bundle::download_temp_path("/s/Codex.dmg"), fsys::path("/s/Codex.download"));
}

TEST(InstallPlan, DownloadReuseUpdateAndMismatch) {
  IplHome h;
  h.claude(kIplProgram, oxv::crypto::sha256_hex(kIplProgram));
  std::vector<std::pair<uint64_t, std::optional<uint64_t>>> reports;
  auto observer = [&](uint64_t written, std::optional<uint64_t> total) { reports.emplace_back(written, total); };
  auto plan = codex_bundle::download_bundle_with_progress("claude", observer);
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_TRUE(plan->package_ready);
  EXPECT_TRUE(plan->launch_ready);
  EXPECT_EQ(h.mirror.count(), 1);
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back(), (std::pair<uint64_t, std::optional<uint64_t>>{kIplProgram.size(), kIplProgram.size()}));
  const fsys::path package = h.store() / ".downloads" / "2.1.201" / "claude";
  EXPECT_EQ(oxv::testing::read_file_or_missing(package), kIplProgram);
  EXPECT_FALSE(fsys::exists(h.store() / ".downloads" / "2.1.201" / "claude.download"));

  // Prepared: a first install answers from the store; with the prepared folder gone the verified
  // package is reused, still without network.
  plan = codex_bundle::download_bundle_with_progress("claude", nullptr);
  ASSERT_TRUE(plan);
  EXPECT_EQ(h.mirror.count(), 1);
  fsys::remove_all(h.store() / "2.1.201");
  plan = codex_bundle::download_bundle_with_progress("claude", nullptr);
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_EQ(h.mirror.count(), 1);
  EXPECT_EQ(plan->message.substr(0, 54), "reused verified local Claude Code installer without do");

  // The update fetches again.
  plan = codex_bundle::update_bundle_with_progress("claude", nullptr);
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_EQ(h.mirror.count(), 2);

  // A body with another digest, then a body cut half-way: the package stays, no temporary file is left
  // after the mismatch, and the upper-case digest of the right body is accepted.
  h.mirror.body = "other bytes";
  const std::string expected = oxv::crypto::sha256_hex(kIplProgram);
  EXPECT_EQ(codex_bundle::update_bundle_with_progress("claude", nullptr).error(),
            "Claude Code download sha256 mismatch: expected " + expected + ", got " + oxv::crypto::sha256_hex("other bytes"));
  EXPECT_FALSE(fsys::exists(h.store() / ".downloads" / "2.1.201" / "claude.download"));
  h.mirror.body = kIplProgram;
  h.mirror.cut = true;
  EXPECT_FALSE(codex_bundle::update_bundle_with_progress("claude", nullptr));
  EXPECT_FALSE(fsys::exists(package));
  h.mirror.cut = false;
  // A chunked body (the client holds it whole, so its size is reported with it).
  h.mirror.chunked = true;
  reports.clear();
  ASSERT_TRUE(codex_bundle::update_bundle_with_progress("claude", observer));
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back().first, kIplProgram.size());
  h.mirror.chunked = false;
  std::string upper = expected;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  h.env.set("OXVANTIS_CLAUDE_CODE_SHA256", upper);
  ASSERT_TRUE(codex_bundle::update_bundle_with_progress("claude", nullptr));
  auto installed = codex_bundle::install_market_prepared_app("Claude");
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_TRUE(installed->launch_ready);
}

TEST(InstallPlan, MismatchKeepsAnEarlierPackage) {
  IplHome h;
  h.claude(kIplProgram, oxv::crypto::sha256_hex(kIplProgram));
  auto config = codex_bundle::market_app_config("claude_code", true);
  const fsys::path package = *codex_bundle::download_path_for_config(*config, h.mirror.url("claude-code/claude"));
  oxv::testing::write_file(package, "an earlier package");
  h.mirror.body = "wrong";
  EXPECT_FALSE(codex_bundle::download_bundle_with_progress("claude", nullptr));
  EXPECT_EQ(oxv::testing::read_file_or_missing(package), "an earlier package");
  EXPECT_FALSE(fsys::exists(codex_bundle::download_temp_path(package)));
  // A folder where the package goes is never emptied.
  fsys::remove(package);
  fsys::create_directories(package / "keep");
  h.mirror.body = kIplProgram;
  EXPECT_FALSE(codex_bundle::download_bundle_with_progress("claude", nullptr));
  EXPECT_TRUE(fsys::exists(package / "keep"));
}

TEST(OpenClawBundle, SettingStoreAndMirror) {
  IplHome h;
  const std::string installer = "openclaw installer bytes";
  const std::string digest = oxv::crypto::sha256_hex(installer);
  // A local source with the right and the wrong digest.
  const fsys::path source = h.home.root() / "OpenClaw Setup.exe";
  oxv::testing::write_file(source, installer);
  h.env.set("OXVANTIS_OPENCLAW_BUNDLE_PATH", source.string());
  h.env.set("OXVANTIS_OPENCLAW_SHA256", digest);
  auto prepared = codex_bundle::prepare_openclaw_bundle();
  ASSERT_TRUE(prepared) << prepared.error();
  EXPECT_TRUE(prepared->verified);
  EXPECT_EQ(h.mirror.count(), 0);
  h.env.set("OXVANTIS_OPENCLAW_SHA256", std::string(64, 'b'));
  EXPECT_EQ(codex_bundle::prepare_openclaw_bundle().error().find("OpenClaw bundle sha256 mismatch: expected"), 0u);

  // The mirror: the digest is required; a mismatch leaves nothing; a match downloads; a second call
  // reuses the prepared install.
  oxv::testing::TempHome fresh;
  IplHome m;
  m.env.set("HOME", fresh.home().string());
  m.env.set("OXVANTIS_OPENCLAW_BUNDLE_PATH", std::nullopt);
  m.env.set("OXVANTIS_OPENCLAW_SHA256", std::nullopt);
  m.mirror.body = installer;
  m.env.set("OXVANTIS_OPENCLAW_BUNDLE_URL", m.mirror.url("openclaw/OpenClaw.exe"));
  EXPECT_EQ(codex_bundle::install_openclaw_bundle().error(), "OpenClaw sha256 is required when download url is set");
  m.env.set("OXVANTIS_OPENCLAW_SHA256", std::string(64, 'c'));
  EXPECT_FALSE(codex_bundle::prepare_openclaw_bundle());
  auto config = codex_bundle::openclaw_config(true);
  const fsys::path package = *codex_bundle::download_path_for_config(config, m.mirror.url("openclaw/OpenClaw.exe"));
  EXPECT_FALSE(fsys::exists(codex_bundle::download_temp_path(package)));
  EXPECT_FALSE(fsys::exists(package));
  m.env.set("OXVANTIS_OPENCLAW_SHA256", digest);
  prepared = codex_bundle::prepare_openclaw_bundle();
  ASSERT_TRUE(prepared) << prepared.error();
  EXPECT_EQ(prepared->message, "downloaded verified OpenClaw bundle from controlled mirror");
  EXPECT_EQ(prepared->source_path, m.mirror.url("openclaw/OpenClaw.exe"));
  EXPECT_EQ(m.mirror.count(), 2);
  // The package on disk with the prepared folder gone: reused without the mirror.
  fsys::remove_all(package.parent_path().parent_path().parent_path() / config.version);
  prepared = codex_bundle::prepare_openclaw_bundle();
  ASSERT_TRUE(prepared) << prepared.error();
  EXPECT_EQ(prepared->message, "downloaded verified OpenClaw bundle from controlled mirror");
  EXPECT_EQ(m.mirror.count(), 2);
}

TEST(MarketUninstall, NothingThereDryRunAndForeignFiles) {
  IplHome h;
  auto gone = codex_bundle::uninstall_market_app("zerak");
  ASSERT_TRUE(gone) << gone.error();
  EXPECT_EQ(gone->message, "未发现Zerak托管安装或缓存，无需卸载");
  EXPECT_FALSE(gone->installed);
  EXPECT_TRUE(gone->command.empty());

  h.claude(kIplProgram, oxv::crypto::sha256_hex(kIplProgram));
  ASSERT_TRUE(codex_bundle::download_bundle_with_progress("claude", nullptr));
  h.env.set("OXVANTIS_INSTALLER_DRY_RUN", "1");
  auto removed = codex_bundle::uninstall_market_app("claude_code");
  ASSERT_TRUE(removed) << removed.error();
  std::string command;
  for (const auto& part : codex_bundle::uninstall_command("claude_code")) command += (command.empty() ? "" : " ") + part;
  EXPECT_EQ(removed->message, "uninstaller dry run: " + command + "; removed managed bundle cache " + h.store().string());
  EXPECT_EQ(command.substr(0, 68), "powershell.exe -NoProfile -ExecutionPolicy Bypass -Command $roots = ");
  EXPECT_FALSE(fsys::exists(h.store()));
  EXPECT_FALSE(removed->verified);
  EXPECT_FALSE(removed->executable_path);

  // An install folder pointed at a folder of the user's: only the store's entries go.
  const fsys::path mine = h.home.root() / "my files";
  h.env.set("OXVANTIS_CLAUDE_CODE_INSTALL_DIR", mine.string());
  h.env.set("OXVANTIS_INSTALLER_DRY_RUN", std::nullopt);
  oxv::testing::write_file(mine / "notes.txt", "mine");
  oxv::testing::write_file(mine / "photos" / "a.jpg", "jpg");
  ASSERT_TRUE(codex_bundle::download_bundle_with_progress("claude", nullptr));
  ASSERT_TRUE(fsys::exists(mine / "2.1.201" / "claude"));
  removed = codex_bundle::uninstall_market_app("claude_code");
  ASSERT_TRUE(removed) << removed.error();
  // The folder stays, and the message never says it was removed.
  EXPECT_EQ(removed->message, "uninstaller execution is Windows-only; removed the bundle store's entries from managed "
                              "bundle cache " + mine.string() + " and kept the folder with entries the bundle store "
                              "did not place there: notes.txt, photos");
  EXPECT_TRUE(fsys::exists(mine / "notes.txt"));
  EXPECT_TRUE(fsys::exists(mine / "photos" / "a.jpg"));
  EXPECT_FALSE(fsys::exists(mine / "2.1.201"));
  EXPECT_FALSE(fsys::exists(mine / ".downloads"));

  // An install folder setting that names a file: the file stays, and is said to stay.
  const fsys::path file = h.home.root() / "not a folder";
  oxv::testing::write_file(file, "mine");
  h.env.set("OXVANTIS_CLAUDE_CODE_INSTALL_DIR", file.string());
  removed = codex_bundle::uninstall_market_app("claude_code");
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ(removed->message, "uninstaller execution is Windows-only; kept managed bundle cache " + file.string() +
                                  ": it is not a real folder");
  EXPECT_EQ(oxv::testing::read_file(file), "mine");
}

// A folder of the user's bound into an installed version folder is not emptied by the uninstall, which
// says what it left.
TEST(MarketUninstall, LeavesAFolderMountedInsideTheStore) {
  IplHome h;
  h.claude(kIplProgram, oxv::crypto::sha256_hex(kIplProgram));
  ASSERT_TRUE(codex_bundle::download_bundle_with_progress("claude", nullptr));
  const fsys::path user = h.home.root() / "user";
  oxv::testing::write_file(user / "diary.txt", "diary");
  oxv::testing::write_file(user / "sub" / "thesis.tex", "thesis");
  const fsys::path version = h.store() / "2.1.201";
  fsys::create_directories(version / "mounted");
  const std::string result = oxv::testing::run_in_mount_namespace([&]() -> std::string {
    if (auto failed = oxv::testing::bind_mount(user, version / "mounted"); !failed.empty()) return failed;
    auto removed = codex_bundle::uninstall_market_app("claude_code");
    std::string seen = removed ? "uninstalled: " + removed->message : removed.error();
    seen += oxv::testing::read_file_or_missing(version / "mounted" / "diary.txt") == "diary" ? " | mount intact"
                                                                                                : " | mount emptied";
    seen += fsys::exists(version / "claude") ? " | program kept" : " | program gone";
    return seen;
  });
  EXPECT_EQ(result, "failed to remove Claude Code managed bundle cache " + version.string() + ": " +
                        (version / "mounted").string() +
                        " left in place: another file system is mounted there | mount intact | program gone");
  EXPECT_EQ(oxv::testing::read_file_or_missing(user / "diary.txt"), "diary");
  EXPECT_EQ(oxv::testing::read_file_or_missing(user / "sub" / "thesis.tex"), "thesis");
}

// Copies of the store's marker and of the app's record, in folders of the user's in an install folder
// that is the home, never make those folders the store's: the install, the pruning of the next version
// and the uninstall leave them whole, while the store's own folders go.
TEST(MarketUninstall, CopiedMarkersAndRecordsLeaveTheUsersFiles) {
  IplHome h;
  const fsys::path home = h.home.home();
  const fsys::path package = h.home.root() / "package" / "claude";
  oxv::testing::write_file(package, kIplProgram);
  h.env.set("OXVANTIS_CLAUDE_CODE_INSTALL_DIR", home.string());
  h.env.set("OXVANTIS_CLAUDE_CODE_BUNDLE_PATH", package.string());
  h.env.set("OXVANTIS_CLAUDE_CODE_SHA256", oxv::crypto::sha256_hex(kIplProgram));
  h.env.set("OXVANTIS_CLAUDE_CODE_VERSION", "2.1.201");
  ASSERT_TRUE(codex_bundle::download_bundle_with_progress("claude", nullptr));
  const fsys::path store_folder = home / "2.1.201";
  const std::string marker = oxv::testing::read_file(store_folder / ".oxvantis-bundle-store.json");
  const std::string record = oxv::testing::read_file(store_folder / "claude_code-bundle.json");

  // Copies beside the user's files: today's marker, today's record, a marker and a record of the kind
  // earlier versions wrote (no id), the last naming a file of the user's as its program.
  const std::vector<std::string> user_files = {"copy-of-claude/diary.txt", "copy-of-claude/sub/thesis.tex",
                                               "copy-of-record/claude", "copy-of-record/notes.txt",
                                               "old-marker/diary.txt", "old-record/thesis.pdf",
                                               "old-record/claude"};
  for (const auto& file : user_files) oxv::testing::write_file(home / file, "user's " + file);
  oxv::testing::write_file(home / "copy-of-claude" / ".oxvantis-bundle-store.json", marker);
  oxv::testing::write_file(home / "copy-of-record" / "claude_code-bundle.json", record);
  oxv::testing::write_file(home / "old-marker" / ".oxvantis-bundle-store.json",
                           R"({"app_id": "claude_code", "version": "2.1.201"})");
  oxv::testing::write_file(home / "old-record" / "claude_code-bundle.json",
                           oxv::json::pretty({{"app_id", "claude_code"}, {"version", "2.1.201"},
                                              {"executable_path", (home / "old-record" / "thesis.pdf").string()}}));
  auto intact = [&](std::string_view when) {
    for (const auto& file : user_files) {
      EXPECT_EQ(oxv::testing::read_file_or_missing(home / file), "user's " + file) << when << ": " << file;
    }
  };

  // Installing the same version again, then the next one, which prunes the store's older version.
  ASSERT_TRUE(codex_bundle::download_bundle_with_progress("claude", nullptr));
  intact("after a second install");
  h.env.set("OXVANTIS_CLAUDE_CODE_VERSION", "2.2.0");
  ASSERT_TRUE(codex_bundle::download_bundle_with_progress("claude", nullptr));
  intact("after the next version's install");
  EXPECT_FALSE(fsys::exists(store_folder)) << "the store's own older version is pruned";
  EXPECT_TRUE(fsys::is_regular_file(home / "2.2.0" / "claude"));

  // A version named like a copy's folder is refused, not taken over.
  h.env.set("OXVANTIS_CLAUDE_CODE_VERSION", "copy-of-claude");
  auto refused = codex_bundle::download_bundle_with_progress("claude", nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Claude Code will not use " + (home / "copy-of-claude").string() +
                                 ": it was not made by the bundle store; choose another install folder or version");
  intact("after the refused install");

  h.env.set("OXVANTIS_CLAUDE_CODE_VERSION", "2.2.0");
  auto removed = codex_bundle::uninstall_market_app("claude_code");
  ASSERT_TRUE(removed) << removed.error();
  intact("after the uninstall");
  EXPECT_FALSE(fsys::exists(home / "2.2.0"));
  EXPECT_TRUE(fsys::exists(home / "copy-of-claude" / ".oxvantis-bundle-store.json"));
  EXPECT_TRUE(fsys::exists(home / "copy-of-record" / "claude_code-bundle.json"));
}

// An install folder shared with the user's own files: the install, its pruning and the uninstall touch
// only what the store placed. Paths are below the home; each row installs Claude Code from a local
// package and uninstalls it again.
struct IplStoreCase {
  std::string name;
  std::string install_dir;  // below the home ("" is the home itself)
  std::vector<std::pair<std::string, std::string>> settings;  // OXVANTIS_CLAUDE_CODE_<suffix>
  std::vector<std::string> user_files;                        // must survive everything
  std::vector<std::pair<std::string, std::string>> links;     // link, target
  std::string earlier;                     // a folder an earlier version prepared (record, no marker)
  std::string refused;                     // the install refuses this folder
  std::vector<std::string> never;          // never written
  std::vector<std::string> pruned;         // gone after the install
  bool download = false;                   // from the mirror instead of a local package
};

TEST(MarketUninstall, TouchesOnlyWhatTheStorePlaced) {
  const std::vector<IplStoreCase> cases = {
      {"home with ~/bin holding another tool", "", {}, {"bin/claude", "bin/other"}, {}, "", "", {}, {}},
      {"~/.local with bin/other", ".local", {{"EXECUTABLE_NAME", "other"}}, {".local/bin/other"}, {}, "", "", {}, {}},
      {"~/.local/bin as the version folder", ".local", {{"VERSION", "bin"}}, {".local/bin/other"}, {}, "",
       ".local/bin", {".local/bin/claude", ".local/bin/claude_code-bundle.json"}, {}},
      {"hand-made folders that look like the store's", ".oxvantis/claude-code-bundle", {},
       {".oxvantis/claude-code-bundle/2.0.0/claude", ".oxvantis/claude-code-bundle/2.0.0/notes.txt",
        ".oxvantis/claude-code-bundle/.downloads/2.0.0/claude"},
       {}, "", "", {}, {}},
      {"links to folders outside", "store", {},
       {"outside/claude", "outside/claude_code-bundle.json", "outside-downloads/1.0/claude"},
       {{"store/linked", "outside"}, {"store/.downloads", "outside-downloads"}}, "", "", {}, {}},
      {"the version folder is a link", "store", {}, {"outside/keep.txt"}, {{"store/2.1.201", "outside"}}, "",
       "store/2.1.201", {"outside/claude"}, {}},
      {"an earlier version's folders", "store", {}, {"store/1.9.0/mine.txt", "store/notes/claude"}, {}, "store/1.9.0",
       "", {}, {"store/1.9.0/claude", "store/1.9.0/claude_code-bundle.json", "store/.downloads/1.9.0"}},
      {"the downloads folder is a link", "store", {}, {"outside/1.0/claude"}, {{"store/.downloads", "outside"}}, "",
       "store/.downloads/2.1.201", {"outside/2.1.201"}, {}, true},
  };
  // Each row in a call of its own, so that a failed assertion ends only that row.
  auto run = [](const IplStoreCase& c) {
    IplHome h;
    const fsys::path home = h.home.home();
    const fsys::path package = h.home.root() / "package" / "claude";
    oxv::testing::write_file(package, kIplProgram);
    if (c.download) {
      h.claude(kIplProgram, oxv::crypto::sha256_hex(kIplProgram));
    } else {
      h.env.set("OXVANTIS_CLAUDE_CODE_BUNDLE_PATH", package.string());
      h.env.set("OXVANTIS_CLAUDE_CODE_SHA256", oxv::crypto::sha256_hex(kIplProgram));
      h.env.set("OXVANTIS_CLAUDE_CODE_VERSION", "2.1.201");
    }
    h.env.set("OXVANTIS_CLAUDE_CODE_INSTALL_DIR", (home / c.install_dir).string());
    for (const auto& [suffix, value] : c.settings) h.env.set("OXVANTIS_CLAUDE_CODE_" + suffix, value);
    for (const auto& file : c.user_files) oxv::testing::write_file(home / file, "user's " + file);
    for (const auto& [link, target] : c.links) {
      fsys::create_directories(home / target);
      fsys::create_directories((home / link).parent_path());
      fsys::create_directory_symlink(home / target, home / link);
    }
    if (!c.earlier.empty()) {
      const fsys::path download = home / c.install_dir / ".downloads" / "1.9.0" / "claude";
      oxv::testing::write_file(home / c.earlier / "claude", "old program");
      oxv::testing::write_file(download, "old program");
      const oxv::Json record = {{"app_id", "claude_code"}, {"version", "1.9.0"},
                                {"executable_path", (home / c.earlier / "claude").string()},
                                {"source_path", download.string()}};
      oxv::testing::write_file(home / c.earlier / "claude_code-bundle.json", oxv::json::pretty(record));
    }
    auto intact = [&](std::string_view when) {
      for (const auto& file : c.user_files) {
        EXPECT_EQ(oxv::testing::read_file_or_missing(home / file), "user's " + file) << when << ": " << file;
      }
      for (const auto& [link, target] : c.links) {
        EXPECT_TRUE(fsys::is_symlink(home / link)) << when << ": " << link;
      }
      for (const auto& path : c.never) EXPECT_FALSE(fsys::exists(home / path)) << when << ": " << path;
    };

    auto installed = codex_bundle::download_bundle_with_progress("claude", nullptr);
    if (c.refused.empty()) {
      ASSERT_TRUE(installed) << installed.error();
      const auto config = codex_bundle::market_app_config("claude_code", true);
      ASSERT_TRUE(config);
      EXPECT_TRUE(fsys::is_regular_file(home / c.install_dir / config->version / config->executable_name));
    } else {
      ASSERT_FALSE(installed);
      EXPECT_EQ(installed.error(), "Claude Code will not use " + (home / c.refused).string() +
                                       ": it was not made by the bundle store; choose another install folder or "
                                       "version");
    }
    intact("after the install");
    for (const auto& path : c.pruned) EXPECT_FALSE(fsys::exists(home / path)) << "pruned: " << path;

    auto removed = codex_bundle::uninstall_market_app("claude_code");
    ASSERT_TRUE(removed) << removed.error();
    intact("after the uninstall");
    if (c.refused.empty()) {
      EXPECT_FALSE(fsys::exists(fsys::symlink_status(home / c.install_dir / "2.1.201")));
    }
    EXPECT_TRUE(fsys::is_directory(home)) << "the home folder stays";
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run(c);
  }
}

}  // namespace

