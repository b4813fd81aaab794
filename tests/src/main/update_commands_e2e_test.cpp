// The update commands through `oxvantis --headless` against a TLS loopback update mirror whose manifests
// are signed by a test key: a manifest checked and applied, a tampered one rejected with nothing written,
// the same version applied twice, plain HTTP refused before any request, and the desktop update checked
// and downloaded (async) as a verified release archive; and two programs on one home applying at once.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <thread>

#include "common/fs.h"
#include "common/json.h"
#include "support/headless.h"
#include "support/temp_home.h"
#include "support/update_mirror.h"

namespace {

namespace fsys = std::filesystem;
using oxv::Json;
using oxv::testing::update_module;

TEST(UpdateCommandsEndToEnd, CheckApplyAndDesktopDownload) {
  oxv::testing::TempHome keys;
  oxv::testing::UpdateMirror mirror(keys.root() / "mirror");
  oxv::testing::HeadlessApp app(oxv::testing::HeadlessAppOptions{.env = mirror.env(), .timeout = std::chrono::seconds(30)});
  const fsys::path modules = app.home().home() / ".oxvantis" / "modules";

  mirror.put("updates/pkg/proxy-core.tar.gz", "proxy v1.2");
  const Json manifest =
      mirror.manifest("1.2.0", {update_module("proxy-core", "1.2.0", "./pkg/proxy-core.tar.gz", "proxy v1.2")});
  mirror.put("updates/latest.json", manifest.dump());
  Json tampered = manifest;
  tampered["modules"][0]["version"] = "1.2.1";
  mirror.put("updates/tampered.json", tampered.dump());
  const std::string source = mirror.url("updates/latest.json");

  const Json checked = app.ok("check_update_manifest", {{"source", source}});
  EXPECT_EQ(checked["accepted"], true);
  EXPECT_EQ(checked["modules"][0]["artifact_path"], nullptr);

  const Json rejected = app.ok("check_update_manifest", {{"source", mirror.url("updates/tampered.json")}});
  EXPECT_EQ(rejected["accepted"], false);
  EXPECT_TRUE(rejected["rejection_reason"].get<std::string>().starts_with("signature rejected: signature verify failed: "));
  EXPECT_TRUE(app.err("apply_update_manifest", {{"source", mirror.url("updates/tampered.json")}})
                  .starts_with("signature rejected: signature verify failed: "));
  EXPECT_FALSE(fsys::exists(modules));

  const Json applied = app.ok("apply_update_manifest", {{"source", source}});
  EXPECT_EQ(applied["installed_modules"][0]["installed_path"], (modules / "proxy-core" / "proxy-core.tar.gz").string());
  EXPECT_EQ(*oxv::fs::read_file(modules / "proxy-core" / "proxy-core.tar.gz"), "proxy v1.2");
  EXPECT_EQ(app.err("apply_update_manifest", {{"source", source}}),
            "rollback rejected: manifest version 1.2.0 is not newer than installed 1.2.0");

  const size_t before = mirror.requests();
  const std::string plain = mirror.plain_base() + "updates/latest.json";
  const std::string refusal = "OXVANTIS only downloads updates from " + mirror.base() + "; rejected " + plain;
  EXPECT_EQ(app.err("check_update_manifest", {{"source", plain}}), refusal);
  EXPECT_EQ(app.err("apply_update_manifest", {{"source", plain}}), refusal);
  EXPECT_EQ(mirror.requests(), before);
  EXPECT_EQ(app.err("check_update_manifest"),
            "invalid args `source` for command `check_update_manifest`: command check_update_manifest missing required key source");

  // The desktop update of this platform's folder.
  EXPECT_EQ(app.err("download_app_update"), "HTTPS update download failed: HTTP status 404 for url (" +
                                                mirror.url("updates/oxvantis/linux-x86_64/latest.json") + ")");
  const std::string archive = "desktop release archive";
  mirror.put("updates/oxvantis/linux-x86_64/vantis-shell-0.4.0.tar.gz", archive);
  mirror.put("updates/oxvantis/linux-x86_64/latest.json",
             mirror.manifest("0.4.0", {update_module("vantis-shell", "0.4.0", "./vantis-shell-0.4.0.tar.gz", archive)},
                             {{"rollout_policy", "mandatory"}})
                 .dump());
  const Json app_check = app.ok("check_app_update", {{"ignored", 1}});
  EXPECT_EQ(app_check["update_available"], true);
  EXPECT_EQ(app_check["mandatory"], true);
  EXPECT_EQ(app_check["download_url"], mirror.url("updates/oxvantis/linux-x86_64/vantis-shell-0.4.0.tar.gz"));
  const Json path = app.ok("download_app_update");
  ASSERT_TRUE(path.is_string()) << path.dump();
  const fsys::path file(path.get<std::string>());
  EXPECT_EQ(file.filename(), "vantis-shell-0.4.0.tar.gz");
  EXPECT_TRUE(file.string().starts_with(app.home().runtime_dir().string())) << file;
  EXPECT_EQ(*oxv::fs::read_file(file), archive);
  // Nothing was installed or run: the modules folder holds only the module update.
  EXPECT_FALSE(fsys::exists(modules / "vantis-shell"));
}

}  // namespace

// A download mirror setting that is not a whole base stops the start with a text naming the setting;
// the program never runs on a built-in host in its place.
TEST(UpdateCommandsEndToEnd, AMirrorSettingThatIsNotAWholeBaseStopsTheStart) {
  struct Case {
    std::string setting;
    std::string value;
  } cases[] = {{"OXVANTIS_BUNDLE_MIRROR_BASE", "http://127.0.0.1:9/downloads/"},
               {"OXVANTIS_LAN_MIRROR_BASE", "http://127.0.0.1:9/"}};
  for (const auto& c : cases) {
    oxv::testing::HeadlessApp app(
        oxv::testing::HeadlessAppOptions{.env = {c.setting + "=" + c.value}, .timeout = std::chrono::seconds(30)});
    EXPECT_EQ(app.wait_exit().code, 1) << c.setting;
    EXPECT_TRUE(app.wait_stderr("原因：" + c.setting + " must be a URL ending in /downloads/oxvantis-bundles/"))
        << app.stderr_text();
  }
  // Values that end right but are no plain http(s) base.
  for (const std::string value : {"ftp://127.0.0.1:9/downloads/oxvantis-bundles/",
                                  "http://127.0.0.1:9/x?/downloads/oxvantis-bundles/",
                                  "http://127.0.0.1:9/x#/downloads/oxvantis-bundles/",
                                  "http://127.0.0.1:9/a/../downloads/oxvantis-bundles/",
                                  "http://127.0.0.1:9/a/%2E%2e/downloads/oxvantis-bundles/",
                                  "http:///downloads/oxvantis-bundles/"}) {
    oxv::testing::HeadlessApp app(oxv::testing::HeadlessAppOptions{.env = {"OXVANTIS_BUNDLE_MIRROR_BASE=" + value},
                                                                    .timeout = std::chrono::seconds(30)});
    EXPECT_EQ(app.wait_exit().code, 1) << value;
    EXPECT_TRUE(app.wait_stderr(
        "原因：OXVANTIS_BUNDLE_MIRROR_BASE must be an http or https URL without query, fragment or dot segments"))
        << value << "\n" << app.stderr_text();
  }
}

// Two programs on one home: while the first one's apply downloads (the mirror holds its artifact
// half-way), the second one's apply is refused with a message naming the lock, and leaves the first
// one's download alone; the first then finishes, and the second sees the version it installed.
TEST(UpdateCommandsEndToEnd, SecondProgramWaitsForTheFirstApply) {
  oxv::testing::TempHome home;
  oxv::testing::UpdateMirror mirror(home.root() / "mirror");
  const oxv::testing::HeadlessAppOptions options{.env = mirror.env(), .home = &home, .timeout = std::chrono::seconds(30)};
  oxv::testing::HeadlessApp first(options);
  oxv::testing::HeadlessApp second(options);
  const fsys::path modules = home.home() / ".oxvantis" / "modules";

  const std::string artifact(1 << 16, 'p');
  auto hold = std::make_shared<std::atomic<bool>>(true);
  mirror.mirror().put("updates/pkg/proxy-core.tar.gz", oxv::testing::MirrorRoute{.body = artifact, .hold = hold});
  mirror.put("updates/latest.json",
             mirror.manifest("1.2.0", {update_module("proxy-core", "1.2.0", "./pkg/proxy-core.tar.gz", artifact)}).dump());
  const std::string source = mirror.url("updates/latest.json");

  const Json id = first.send("apply_update_manifest", {{"source", source}});
  const fsys::path downloads = modules / ".downloads" / "1.2.0";
  for (int i = 0; i < 3000 && !fsys::exists(downloads); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(fsys::exists(downloads)) << "the first apply never started its download";

  const std::string refusal = second.err("apply_update_manifest", {{"source", source}});
  EXPECT_EQ(refusal, "another update is being applied on this computer (lock " + (modules / ".apply.lock").string() +
                         "); try again when it has finished");
  EXPECT_TRUE(fsys::exists(downloads));

  hold->store(false);
  const auto reply = first.wait_reply(id);
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_EQ(*oxv::fs::read_file(modules / "proxy-core" / "proxy-core.tar.gz"), artifact);
  EXPECT_EQ(second.err("apply_update_manifest", {{"source", source}}),
            "rollback rejected: manifest version 1.2.0 is not newer than installed 1.2.0");
}
