// Deployment of prepared packages: the Claude Code shim run as a real child, its mirror copy, installer
// packages, the Codex disk image on this platform, old version removal and the folder copy.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "codex_bundle/deployment.h"
#include "common/process.h"
#include "common/settings.h"
#include "support/temp_home.h"

namespace {

namespace fsys = std::filesystem;

// Each test builds a status or config by hand, calls the deployment functions on files beneath a
// temporary home, and compares the returned flags, commands and messages and the folders left on
// disk. The statuses start out verified and prepared, so a test changes just the field whose
// effect it wants to see. Settings are overridden per test and pile up inside it: later calls
// still see earlier values, so blocks cannot be reordered freely. Most messages are compared in
// full, which makes the "; " separators and the order of their parts count.
std::string dep_read(const fsys::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// An ofstream does not create folders, so the parents come first. The stream is a temporary that
// closes at the end of its statement, so the bytes are in the file before the next step reads or
// runs it. An existing file is truncated.
void dep_write(const fsys::path& path, const std::string& text) {
  fsys::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Sets the four preparation flags but leaves command, deployed and launch_ready at their defaults,
// so whatever a test finds there came from the call or from the test itself. The message
// "prepared" is the prefix that the expected texts extend.
codex_bundle::ManagedAppBundleStatus dep_status(std::string app_id, std::string kind, std::string path) {
  codex_bundle::ManagedAppBundleStatus status;
  status.app_id = std::move(app_id);
  // zerak and codex get "App" here, yet the expected messages say Zerak and Codex.app, so those
  // names do not come from display_name.
  status.display_name = status.app_id == "claude_code" ? "Claude Code" : status.app_id == "openclaw" ? "OpenClaw" : "App";
  status.bundle_kind = std::move(kind);
  status.enabled = status.installed = status.verified = status.prepared = true;
  status.executable_path = std::move(path);
  status.message = "prepared";
  return status;
}

TEST(Deployment, ClaudeCodeShimRunsTheProgramWithItsArguments) {
  oxv::testing::TempHome home;
  oxv::settings::ScopedOverrides env;
  // The program lives under a path with a quote and a space; it prints its arguments one per line.
  const fsys::path program = home.root() / "it's a store" / "claude";
  dep_write(program, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done\n");
  // The shim execs this file directly, and a file written through ofstream has no execute bit.
  fsys::permissions(program, fsys::perms(0755));

  auto deployed = codex_bundle::deploy_prepared_app(dep_status("claude_code", "executable", program.string()));
  ASSERT_TRUE(deployed) << deployed.error();
  const fsys::path shim = home.home() / ".oxvantis" / "bin" / "claude";
  EXPECT_EQ(deployed->command, (std::vector<std::string>{shim.string()}));
  EXPECT_TRUE(deployed->deployed && deployed->launch_ready);
  EXPECT_EQ(deployed->message, "prepared; Claude Code managed shim is ready at " + shim.string());
  // Inside single quotes the shell cannot escape an apostrophe, so the quoting is closed, an
  // escaped apostrophe added and the quoting reopened: it's becomes 'it'\''s'. The C++ literal
  // doubles the backslash. The temporary root is inserted as it is, so this expectation needs a
  // root without an apostrophe.
  EXPECT_EQ(dep_read(shim), "#!/bin/sh\nexec '" + home.root().string() + "/it'\\''s a store/claude' \"$@\"\n");
  struct stat info {};
  ASSERT_EQ(::stat(shim.c_str(), &info), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(info.st_mode & 0777, 0755u);

  auto ran = oxv::process::run({shim.string(), "two words", "quote\"d", "it's", ""}, {});
  ASSERT_TRUE(ran) << ran.error();
  ASSERT_TRUE(ran->success()) << ran->err;
  // The last two newlines are separate results: one ends the line of it's, the other is the whole
  // line of the empty argument. With an unquoted $@ in the shim, "two words" would become two
  // lines and the empty argument would vanish.
  EXPECT_EQ(ran->out, "two words\nquote\"d\nit's\n\n");

  // A separate managed folder gets an identical copy; skipping the mirror leaves only the first.
  const fsys::path managed = home.root() / "managed-bin";
  env.set("OXVANTIS_BIN_DIR", managed.string());
  auto mirrored = codex_bundle::ensure_claude_code_shim(dep_status("claude_code", "executable", program.string()));
  // Two layers are tested: the outer result says whether the call failed, the inner optional
  // whether a shim applies to this app at all. Hence the double dereference below.
  ASSERT_TRUE(mirrored && *mirrored);
  EXPECT_EQ(**mirrored, managed / "claude");
  // The shim's text was pinned above, so this match cannot come from two unreadable files that
  // both read as empty.
  EXPECT_EQ(dep_read(managed / "claude"), dep_read(shim));
  // The earlier copy has to go first, or the check below would find it and say nothing about the
  // second call.
  fsys::remove_all(managed);
  env.set("OXVANTIS_SKIP_USER_BIN_SHIM", "1");
  ASSERT_TRUE(codex_bundle::ensure_claude_code_shim(dep_status("claude_code", "executable", program.string())));
  EXPECT_FALSE(fsys::exists(managed / "claude"));

  // Not applicable, or refused.
  auto other = dep_status("zerak", "installer", "x");
  // Another app is not an error: the call succeeds and the inner optional is empty.
  EXPECT_FALSE(codex_bundle::ensure_claude_code_shim(other)->has_value());
  auto no_path = dep_status("claude_code", "executable", "");
  // The helper always sets a path, even an empty one; reset makes it absent.
  no_path.executable_path.reset();
  EXPECT_EQ(codex_bundle::ensure_claude_code_shim(no_path).error(), "Claude Code executable path is missing");
  auto unverified = dep_status("claude_code", "executable", program.string());
  unverified.verified = false;
  // With verified off, the refusal is about the kind: "executable" is not an installer.
  EXPECT_EQ(codex_bundle::deploy_prepared_app(unverified).error(), "Claude Code bundle is not an installer");
}

TEST(Deployment, InstallersAndCodex) {
  oxv::testing::TempHome home;
  oxv::settings::ScopedOverrides env;
  auto openclaw = codex_bundle::deploy_prepared_app(dep_status("openclaw", "installer", "/s/openclaw-setup.exe"));
  ASSERT_TRUE(openclaw) << openclaw.error();
  EXPECT_EQ(openclaw->message,
            "prepared; installer execution is Windows-only; verified package is prepared; OpenClaw installer prepared; "
            "deployed app detection skipped until Windows install");
  EXPECT_FALSE(openclaw->launch_ready);

  // Stays on for the rest of this test.
  env.set("OXVANTIS_INSTALLER_DRY_RUN", "yes");
  auto dry = codex_bundle::deploy_prepared_app(dep_status("zerak", "installer", "/s/Zerak-Setup.exe"));
  ASSERT_TRUE(dry);
  EXPECT_EQ(dry->message, "prepared; installer dry run: explorer.exe /s/Zerak-Setup.exe; Zerak installer prepared; "
                          "deployed app detection skipped until Windows install");
  const fsys::path app = home.root() / "Zerak.exe";
  dep_write(app, "x");
  env.set("OXVANTIS_ZERAK_APP_PATH", app.string());
  dry = codex_bundle::deploy_prepared_app(dep_status("zerak", "installer", "/s/Zerak-Setup.exe"));
  // The installer status is the same as in the previous call; the file named by the setting is
  // what turns it into a deployed, launchable app.
  EXPECT_TRUE(dry->deployed && dry->launch_ready);
  EXPECT_EQ(dry->command, (std::vector<std::string>{app.string()}));
  EXPECT_TRUE(dry->message.ends_with("detected deployed Zerak app at " + app.string()));

  auto launching = dep_status("openclaw", "installer", "/s/o.exe");
  launching.command = {"/bin/oc"};
  // Dry run is still on, but its text is absent: a status that already carries a command keeps it,
  // and no installer step is reported.
  EXPECT_EQ(codex_bundle::deploy_prepared_app(launching)->message, "prepared; using existing OpenClaw launch command");

  // Codex: a disk image stays prepared but cannot be deployed here; a plain program runs as prepared.
  auto dmg = dep_status("codex", "executable", "/store/Codex.dmg");
  // Filled in on purpose, so that the empty command below shows that deployment cleared it.
  dmg.command = {"/store/Codex.dmg"};
  auto image = codex_bundle::deploy_prepared_app(dmg);
  ASSERT_TRUE(image);
  EXPECT_FALSE(image->launch_ready || image->deployed);
  EXPECT_TRUE(image->command.empty());
  EXPECT_EQ(image->message, "prepared; Codex.app deployment needs macOS");
  auto plain = dep_status("codex", "executable", "/store/codex");
  plain.command = {"/store/codex", "--flag"};
  auto runs = codex_bundle::deploy_prepared_app(plain);
  EXPECT_TRUE(runs->launch_ready);
  EXPECT_EQ(runs->message, "prepared; Codex.app is extracted and ready to launch");
  // executable_path still names /store/codex, so it is the command that decides whether Codex
  // counts as runnable.
  plain.command.clear();
  EXPECT_EQ(codex_bundle::deploy_prepared_app(plain)->message,
            "prepared; Codex.app extraction did not produce a runnable executable");

  codex_bundle::MarketAppConfig config;
  config.app_id = "codex";
  config.bundle_kind = codex_bundle::MarketBundleKind::executable;
  for (const char* name : {"Codex.dmg", "codex.DMG"}) {
    config.executable_name = name;
    EXPECT_TRUE(codex_bundle::is_codex_dmg_config(config)) << name;
  }
  config.executable_name = "codex";
  EXPECT_FALSE(codex_bundle::is_codex_dmg_config(config));
}

TEST(Deployment, PrunesOtherVersionsOnly) {
  oxv::testing::TempHome home;
  codex_bundle::MarketAppConfig config;
  config.app_id = "openclaw";
  config.executable_name = "openclaw-setup";
  config.install_dir = home.root() / "store";
  config.version = "2.0";
  // 1.0 is an earlier version's folder (its record names its download), 1.2 a folder of today's store
  // (marked), 1.5 only holds a file named like the package: not the store's.
  const std::string record = "{\"version\": \"1.0\", \"source_path\": \"" +
                             (config.install_dir / ".downloads" / "1.0" / "pkg").string() + "\"}";
  dep_write(config.install_dir / "1.0" / "openclaw-bundle.json", record);
  dep_write(config.install_dir / "1.2" / ".oxvantis-bundle-store.json", R"({"app_id": "openclaw", "version": "1.2"})");
  dep_write(config.install_dir / "1.2" / "openclaw-setup", "old");
  // The marker file is there but names another app, so its content decides and not its presence.
  dep_write(config.install_dir / "1.3" / ".oxvantis-bundle-store.json", R"({"app_id": "zerak"})");
  dep_write(config.install_dir / "1.5" / "openclaw-setup", "old");
  // The record is empty; the folder is kept because its name is the configured version.
  dep_write(config.install_dir / "2.0" / "openclaw-bundle.json", "{}");
  dep_write(config.install_dir / "notes" / "readme", "keep");
  dep_write(config.install_dir / ".downloads" / "2.0" / "pkg", "current");
  // This download has no marker. What ties it to the store is the source_path in the record of
  // 1.0; the download 1.4 looks the same but no record names it, so it stays.
  dep_write(config.install_dir / ".downloads" / "1.0" / "pkg", "old");
  dep_write(config.install_dir / ".downloads" / "1.1" / ".oxvantis-bundle-store.json",
            R"({"app_id": "openclaw", "version": "1.1"})");
  dep_write(config.install_dir / ".downloads" / "1.4" / "pkg", "not the store's");
  // A link to a folder outside the store is never followed or removed through.
  const fsys::path outside = home.root() / "outside";
  dep_write(outside / "openclaw-bundle.json", "{}");
  fsys::create_directory_symlink(outside, config.install_dir / "linked");
  ASSERT_TRUE(codex_bundle::prune_stale_bundles(config));
  EXPECT_FALSE(fsys::exists(config.install_dir / "1.0"));
  EXPECT_FALSE(fsys::exists(config.install_dir / "1.2"));
  EXPECT_TRUE(fsys::exists(config.install_dir / "1.3" / ".oxvantis-bundle-store.json"));
  EXPECT_TRUE(fsys::exists(config.install_dir / "1.5" / "openclaw-setup"));
  EXPECT_TRUE(fsys::exists(config.install_dir / "2.0"));
  EXPECT_TRUE(fsys::exists(config.install_dir / "notes"));
  EXPECT_TRUE(fsys::exists(config.install_dir / ".downloads" / "2.0"));
  EXPECT_FALSE(fsys::exists(config.install_dir / ".downloads" / "1.0"));
  EXPECT_FALSE(fsys::exists(config.install_dir / ".downloads" / "1.1"));
  EXPECT_TRUE(fsys::exists(config.install_dir / ".downloads" / "1.4" / "pkg"));
  EXPECT_TRUE(fsys::exists(outside / "openclaw-bundle.json"));

  // A version that cannot name a folder prunes nothing.
  config.version = "..";
  EXPECT_EQ(codex_bundle::prune_stale_bundles(config).error(), "invalid bundle version: ..");
  EXPECT_TRUE(fsys::exists(config.install_dir / "2.0"));
  config.version = "2.0";
  config.install_dir = home.root() / "absent";
  // A missing install folder is a success with nothing to do.
  EXPECT_TRUE(codex_bundle::prune_stale_bundles(config));
}

TEST(Deployment, CopiesFoldersAndParsesVersions) {
  oxv::testing::TempHome home;
  const fsys::path source = home.root() / "Codex.app";
  dep_write(source / "Contents" / "MacOS" / "Codex", "bin");
  // The target is relative to Contents, the folder that holds the link.
  fsys::create_symlink("MacOS/Codex", source / "Contents" / "link");
  const fsys::path dest = home.root() / "copy" / "Codex.app";
  // Shows that the copy replaces the destination: a merge would leave this file behind.
  dep_write(dest / "stale", "old");
  ASSERT_TRUE(codex_bundle::copy_dir_recursive(source, dest));
  EXPECT_EQ(dep_read(dest / "Contents" / "MacOS" / "Codex"), "bin");
  // The link is copied as a link with its relative text, so it resolves inside the copy and not
  // back into the source.
  EXPECT_EQ(fsys::read_symlink(dest / "Contents" / "link"), fsys::path("MacOS/Codex"));
  EXPECT_FALSE(fsys::exists(dest / "stale"));
  EXPECT_EQ(codex_bundle::copy_dir_recursive(home.root() / "none", dest).error(),
            "source is not a directory: " + (home.root() / "none").string());

  // Surrounding spaces are ignored and a third part is dropped, so " 14.6.1 " gives 14 and 6. A
  // missing or unreadable minor counts as 0, as in "12" and "11.x", but an unreadable major gives
  // no version. 99999999999 is above 4294967295, the largest 32-bit value, and is rejected instead
  // of wrapping.
  struct Case {
    const char* text;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> parsed;
  } cases[] = {{"12", std::make_pair(12u, 0u)}, {" 14.6.1 ", std::make_pair(14u, 6u)}, {"11.x", std::make_pair(11u, 0u)},
               {"x.1", std::nullopt}, {"", std::nullopt}, {"99999999999", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(codex_bundle::parse_major_minor(c.text), c.parsed) << c.text;
}

}  // namespace
