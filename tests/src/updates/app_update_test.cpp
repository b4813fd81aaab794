// The desktop update on Linux: the default manifest address, the check's fields (newer, mandatory,
// download address), and the download of the verified ".tar.gz" release archive into a new private
// folder, with every refusal.
#include "updates/app_update.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "common/fs.h"
#include "common/json.h"
#include "common/settings.h"
#include "support/temp_home.h"
#include "support/test_files.h"
#include "support/update_mirror.h"

namespace {

namespace fsys = std::filesystem;
using oxv::Json;
using oxv::testing::update_module;

struct AppUpdFixture : ::testing::Test {
  oxv::testing::TempHome home;
  oxv::testing::UpdateMirror mirror{home.root() / "mirror"};
  oxv::settings::ScopedOverrides overrides;
  const std::string manifest_rest = "updates/oxvantis/linux-x86_64/latest.json";

  void SetUp() override { mirror.apply(overrides); }
  std::string key() const { return mirror.signer().public_base64(); }
  void publish(const Json& manifest) { mirror.put(manifest_rest, manifest.dump()); }
};

TEST_F(AppUpdFixture, CheckFields) {
  EXPECT_EQ(updates::default_app_update_manifest_url("linux-x86_64"), mirror.url(manifest_rest));
  publish(mirror.manifest("0.3.26-beta", {update_module("vantis-shell", "0.3.26-beta", "./vantis-0.3.26.tar.gz", "shell")},
                          {{"rollout_policy", " Critical "}}));
  auto check = updates::check_default_app_update(key(), "linux-x86_64");
  ASSERT_TRUE(check) << check.error();
  const Json reply = check->to_json();
  EXPECT_EQ(reply["current_version"], "0.3.25");
  EXPECT_EQ(reply["update_available"], true);
  EXPECT_EQ(reply["mandatory"], true);
  EXPECT_EQ(reply["source"], mirror.url(manifest_rest));
  EXPECT_EQ(reply["download_url"], mirror.url("updates/oxvantis/linux-x86_64/vantis-0.3.26.tar.gz"));
  std::vector<std::string> keys;
  for (const auto& [k, v] : reply.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"current_version", "latest_version", "update_available", "mandatory", "source",
                                           "released_at", "rollout_policy", "min_shell_version", "accepted", "signature_valid",
                                           "rejection_reason", "download_url", "modules"}));

  // Not newer: nothing available, a mandatory word changes nothing.
  publish(mirror.manifest("0.3.25-rc.1", {update_module("vantis-shell", "1", "./a.tar.gz", "s")}, {{"rollout_policy", "forced"}}));
  check = updates::check_default_app_update(key(), "linux-x86_64");
  EXPECT_FALSE(check->update_available);
  EXPECT_FALSE(check->mandatory);
  EXPECT_EQ(check->rollout_policy, "forced");
  EXPECT_EQ(updates::download_verified_app_update(key(), "linux-x86_64").error(), "no verified newer desktop update available");

  // No shell module: the first required module's address; the download finds no desktop update.
  publish(mirror.manifest("0.4.0", {update_module("proxy-core", "1", "./proxy.tar.gz", "p")}));
  check = updates::check_default_app_update(key(), "linux-x86_64");
  EXPECT_EQ(check->download_url, mirror.url("updates/oxvantis/linux-x86_64/proxy.tar.gz"));
  EXPECT_EQ(check->rollout_policy, "all");
  EXPECT_FALSE(check->mandatory);
  EXPECT_EQ(updates::download_verified_app_update(key(), "linux-x86_64").error(), "desktop update missing");

  // A bad signature is reported, not an error; the download refuses.
  Json tampered = mirror.manifest("0.4.0", {update_module("vantis-shell", "1", "./a.tar.gz", "s")});
  tampered["released_at"] = "other";
  publish(tampered);
  check = updates::check_default_app_update(key(), "linux-x86_64");
  EXPECT_FALSE(check->accepted);
  EXPECT_EQ(check->download_url, std::nullopt);
  EXPECT_TRUE(check->rejection_reason->starts_with("signature rejected: "));
  EXPECT_EQ(updates::download_verified_app_update(key(), "linux-x86_64").error(), "no verified newer desktop update available");

  // The setting: empty, and a local file (checked, never downloaded).
  overrides.set("OXVANTIS_UPDATE_MANIFEST_URL", "");
  EXPECT_EQ(updates::check_default_app_update(key(), "linux-x86_64").error(), "update manifest source is required");
  EXPECT_EQ(updates::download_verified_app_update(key(), "linux-x86_64").error(),
            "OXVANTIS only downloads updates from " + mirror.base() + "; rejected ");
  const fsys::path local = home.root() / "local" / "latest.json";
  oxv::testing::write_file(local, mirror.manifest("0.5.0", {update_module("vantis-shell", "1", "./a.tar.gz", "s")}).dump());
  overrides.set("OXVANTIS_UPDATE_MANIFEST_URL", local.string());
  EXPECT_EQ(updates::check_default_app_update(key(), "linux-x86_64")->latest_version, "0.5.0");
  EXPECT_EQ(updates::download_verified_app_update(key(), "linux-x86_64").error(),
            "OXVANTIS only downloads updates from " + mirror.base() + "; rejected " + local.string());
}

TEST_F(AppUpdFixture, DownloadOfTheVerifiedArchive) {
  const std::string archive = "release archive bytes";
  mirror.put("updates/oxvantis/linux-x86_64/vantis-0.3.26.tar.gz", archive);
  publish(mirror.manifest("0.3.26", {update_module("vantis-shell", "0.3.26", "./vantis-0.3.26.tar.gz", archive)}));
  auto path = updates::download_verified_app_update(key(), "linux-x86_64");
  ASSERT_TRUE(path) << path.error();
  const fsys::path file(*path);
  EXPECT_EQ(file.filename(), "vantis-0.3.26.tar.gz");
  EXPECT_EQ(file.parent_path().filename(), "vantis-shell");
  const fsys::path folder = file.parent_path().parent_path();
  EXPECT_TRUE(folder.filename().string().starts_with("oxvantis-update-"));
  EXPECT_EQ(folder.parent_path(), *oxv::fs::private_temp_dir());
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(*oxv::fs::read_file(file), archive);

  // Another installer type; a digest that differs leaves no folder behind.
  publish(mirror.manifest("0.3.26", {update_module("vantis-shell", "0.3.26", "./vantis-0.3.26.DMG", archive)}));
  EXPECT_EQ(updates::download_verified_app_update(key(), "linux-x86_64").error(), "unexpected desktop installer type");
  Json wrong = update_module("vantis-shell", "0.3.26", "./vantis-0.3.26.tar.gz", archive);
  wrong["sha256"] = oxv::crypto::sha256_hex("other");
  publish(mirror.manifest("0.3.26", {wrong}));
  const auto before = std::distance(fsys::directory_iterator(folder.parent_path()), fsys::directory_iterator());
  EXPECT_EQ(updates::download_verified_app_update(key(), "linux-x86_64").error(), "vantis-shell artifact hash mismatch");
  EXPECT_EQ(std::distance(fsys::directory_iterator(folder.parent_path()), fsys::directory_iterator()), before);
}

}  // namespace
