// Detection of apps installed outside the bundle store, the deployed detections and the shim folders,
// on real folders and files.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "codex_bundle/detection.h"
#include "common/settings.h"
#include "support/temp_home.h"

namespace {

namespace fsys = std::filesystem;

// Detection is steered here through settings and real files: first which paths are looked at and
// in what order, then what the deployed detections make of a status, and last how the shim folders
// are chosen. A small regular file is enough to count as an installed app. Overrides pile up
// within a test, so each block builds on the roots and flags left by the ones before it.
void det_touch(const fsys::path& path) {
  fsys::create_directories(path.parent_path());
  std::ofstream(path) << "app";
}

TEST(Detection, CandidatesRootsAndOrder) {
  oxv::testing::TempHome home;
  oxv::settings::ScopedOverrides env;
  EXPECT_FALSE(codex_bundle::detect_openclaw_app());
  EXPECT_FALSE(codex_bundle::detect_zerak_app());
  EXPECT_FALSE(codex_bundle::detect_hermes_agent_shim());
  EXPECT_TRUE(codex_bundle::openclaw_candidates().empty());

  const fsys::path a = home.root() / "a";
  const fsys::path b = home.root() / "b";
  // Entries are split at semicolons and trimmed, and the blank one is dropped, so this value
  // yields two roots, a and b. LOCALAPPDATA adds the third.
  env.set("OXVANTIS_OPENCLAW_DETECTION_ROOTS", " " + a.string() + " ; ;" + b.string() + "// ");
  env.set("LOCALAPPDATA", (home.root() / "local").string());
  auto candidates = codex_bundle::openclaw_candidates();
  ASSERT_EQ(candidates.size(), 3u * 27u);  // three roots, 3 + 4 * 6 candidates each
  EXPECT_EQ(candidates[0], a / "OpenClaw Desktop.exe");
  // The list runs in groups of three: from index 0 the files directly in the root, from 3 those in
  // an app folder, from 6 the same folder under Programs.
  EXPECT_EQ(candidates[3], a / "OpenClaw Desktop" / "OpenClaw Desktop.exe");
  EXPECT_EQ(candidates[6], a / "Programs" / "OpenClaw Desktop" / "OpenClaw Desktop.exe");
  env.set("OXVANTIS_OPENCLAW_DETECTION_ROOTS_ONLY", "1");
  // The flag drops the LOCALAPPDATA root, which leaves 54 candidates.
  EXPECT_EQ(codex_bundle::openclaw_candidates().size(), 2u * 27u);
  env.set("OXVANTIS_OPENCLAW_DETECTION_ROOTS", std::nullopt);
  EXPECT_EQ(codex_bundle::openclaw_candidates().size(), 27u);  // the flag alone changes nothing

  // A later place in the order loses to an earlier one.
  env.set("OXVANTIS_OPENCLAW_DETECTION_ROOTS", a.string());
  det_touch(a / "Programs" / "openclaw" / "OpenClaw.exe");
  EXPECT_EQ(codex_bundle::detect_openclaw_app(), a / "Programs" / "openclaw" / "OpenClaw.exe");
  det_touch(a / "OpenClaw Desktop.exe");
  // Both files exist now, so the answer depends on order alone.
  EXPECT_EQ(codex_bundle::detect_openclaw_app(), a / "OpenClaw Desktop.exe");
  // A root that is itself an .EXE file; a folder named like the app is not a match.
  const fsys::path direct = home.root() / "Tool.EXE";
  det_touch(direct);
  env.set("OXVANTIS_ZERAK_DETECTION_ROOTS", direct.string());
  env.set("OXVANTIS_ZERAK_DETECTION_ROOTS_ONLY", "yes");
  // The root itself is returned: the extension matches in upper case, and the name need not
  // resemble the app's.
  EXPECT_EQ(codex_bundle::detect_zerak_app(), direct);
  const fsys::path folder_app = home.root() / "z" / "Zerak.exe";
  // Makes Zerak.exe itself a folder, so the path exists but is not a file.
  fsys::create_directories(folder_app);
  env.set("OXVANTIS_ZERAK_DETECTION_ROOTS", (home.root() / "z").string());
  EXPECT_FALSE(codex_bundle::detect_zerak_app());
  // The explicit path comes first, whatever the roots hold.
  const fsys::path explicit_app = home.root() / "mine" / "oc";
  det_touch(explicit_app);
  env.set("OXVANTIS_OPENCLAW_APP_PATH", explicit_app.string());
  // The match under root a still exists, and the explicit file has no .exe ending.
  EXPECT_EQ(codex_bundle::detect_openclaw_app(), explicit_app);

  env.set("OXVANTIS_HERMES_AGENT_APP_DIR", (home.root() / "h").string());
  det_touch(home.root() / "h" / "hermes-acp.cmd");
  EXPECT_EQ(codex_bundle::detect_hermes_agent_shim(), home.root() / "h" / "hermes-acp.cmd");
}

TEST(Detection, DeployedDetectionsAndShimFolders) {
  oxv::testing::TempHome home;
  oxv::settings::ScopedOverrides env;
  codex_bundle::ManagedAppBundleStatus status;
  status.app_id = "zerak";
  auto other_app = codex_bundle::detect_deployed_openclaw(status);
  // The status is unverified, yet there is no error: the app id is compared before verification,
  // and a foreign id gives an empty result.
  ASSERT_TRUE(other_app);
  EXPECT_FALSE(other_app->has_value());
  EXPECT_EQ(codex_bundle::detect_deployed_zerak(status).error(), "Zerak package must be verified before deployment detection");
  status.app_id = "hermes_agent";
  // Being installed is not enough; without verified the detection still refuses.
  status.installed = true;
  EXPECT_EQ(codex_bundle::detect_deployed_hermes_agent(status).error(),
            "Hermes Agent package must be verified before deployment detection");
  status.app_id = "openclaw";
  EXPECT_EQ(codex_bundle::detect_deployed_openclaw(status).error(),
            "OpenClaw installer must be verified before deployment detection");
  status.verified = true;
  // Verified, but no app is on disk: an empty result, not an error.
  EXPECT_FALSE(codex_bundle::detect_deployed_openclaw(status)->has_value());
  const fsys::path app = home.root() / "OpenClaw.exe";
  det_touch(app);
  env.set("OXVANTIS_OPENCLAW_APP_PATH", app.string());
  auto found = codex_bundle::detect_deployed_openclaw(status);
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->command, (std::vector<std::string>{app.string()}));

  // Each setting below is added without removing the weaker ones, so every step proves precedence.
  // For managed_bin_dir, OXVANTIS_BIN_DIR beats USERPROFILE, which beats the home; for
  // windows_bin_dir, LOCALAPPDATA beats USERPROFILE, which beats the home.
  EXPECT_EQ(codex_bundle::managed_bin_dir(), home.home() / ".oxvantis" / "bin");
  EXPECT_EQ(codex_bundle::windows_bin_dir(), home.home() / ".oxvantis" / "bin");
  env.set("USERPROFILE", "/profile");
  EXPECT_EQ(codex_bundle::managed_bin_dir(), fsys::path("/profile/.oxvantis/bin"));
  EXPECT_EQ(codex_bundle::windows_bin_dir(), fsys::path("/profile/AppData/Local/OXVANTIS/bin"));
  env.set("LOCALAPPDATA", "/local");
  EXPECT_EQ(codex_bundle::windows_bin_dir(), fsys::path("/local/OXVANTIS/bin"));
  env.set("OXVANTIS_BIN_DIR", "/bins");
  EXPECT_EQ(codex_bundle::managed_bin_dir(), fsys::path("/bins"));
  env.set("OXVANTIS_TEST_CODEX_STORE_INSTALLED", "yes");
  EXPECT_TRUE(codex_bundle::test_codex_store_installed());
}

}  // namespace
