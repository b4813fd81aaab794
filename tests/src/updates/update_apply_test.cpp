// Applying update manifests: local and remote artifacts, backups kept until the apply succeeds, the
// rollback of a failed required module, optional skips, "current-version.json" and the newer-version
// rule, the cleanup that removes only backups, and the verified copy (a write fault and a file swapped
// after its check never leave a changed module behind).
#include "updates/update_apply.h"

#include <gtest/gtest.h>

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

// Names come back sorted, so a test can compare a whole folder in one go. The error_code overload
// turns a missing folder into an empty list instead of an exception, so an empty result means
// either that the folder is empty or that it does not exist.
std::vector<std::string> upa_names(const fsys::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fsys::directory_iterator(folder, ec)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Members are built in the order they are declared, and mirror, release and modules all take their
// paths from home, so home has to stay first.
struct UpaFixture : ::testing::Test {
  oxv::testing::TempHome home;
  oxv::testing::UpdateMirror mirror{home.root() / "mirror"};
  oxv::settings::ScopedOverrides overrides;
  fsys::path release = home.root() / "release";
  fsys::path modules = home.home() / ".oxvantis" / "modules";

  // The release folder is created here but the modules folder is not, because the signature test
  // relies on its absence to show that a refused manifest wrote nothing.
  void SetUp() override {
    mirror.apply(overrides);
    fsys::create_directories(release);
  }
  std::string key() const { return mirror.signer().public_base64(); }
  // Each call overwrites the same latest.json, so only the last manifest written can be applied.
  // The "./" URLs resolve against this folder, which is why the tests put their artifacts in
  // release.
  fsys::path write_manifest(const Json& manifest) {
    oxv::testing::write_file(release / "latest.json", manifest.dump());
    return release / "latest.json";
  }
};

TEST_F(UpaFixture, LocalApplyReplacesKeepsNoBackupsAndRefusesTheSameVersion) {
  EXPECT_EQ(updates::modules_dir(), modules);
  oxv::testing::write_file(modules / "proxy-core" / "proxy-core.tar.gz", "old proxy");
  // A leftover from an earlier apply: it ends in ".bak." plus digits, so a successful apply must
  // clear it together with the backup it makes itself.
  oxv::testing::write_file(modules / "proxy-core" / "proxy-core.tar.bak.1700000000", "earlier backup");
  oxv::testing::write_file(modules / "proxy-core" / "notes.bak.txt", "not a backup name");
  oxv::testing::write_file(release / "proxy-core.tar.gz", "new proxy");
  oxv::testing::write_file(release / "tool.bak.tar.gz", "switch tool");
  // The third module has an https URL inside a manifest read from disk. Such a module is listed as
  // skipped and does not fail the apply.
  const Json manifest = mirror.manifest(
      "1.2.0", {update_module("proxy-core", "1.2.0", "./proxy-core.tar.gz", "new proxy"),
                update_module("switch-core", "0.9.0", "./tool.bak.tar.gz", "switch tool", false),
                update_module("codex-bundle", "2.0.0", mirror.url("codex.tar.gz"), "remote", true)});
  const fsys::path path = write_manifest(manifest);

  // The padding shows that the source is trimmed before it is taken as a path.
  auto applied = updates::apply_manifest_source("  " + path.string() + " ", key());
  ASSERT_TRUE(applied) << applied.error();
  const Json reply = applied->to_json();
  EXPECT_EQ(reply["accepted"], true);
  EXPECT_EQ(reply["install_dir"], modules.string());
  ASSERT_EQ(reply["installed_modules"].size(), 2u);
  // backup_path is null although an old file was replaced: the backup is deleted once the apply
  // has succeeded, so there is no path left to report.
  EXPECT_EQ(reply["installed_modules"][0],
            Json({{"name", "proxy-core"}, {"version", "1.2.0"},
                  {"installed_path", (modules / "proxy-core" / "proxy-core.tar.gz").string()}, {"backup_path", nullptr}}));
  EXPECT_EQ(reply["skipped_modules"], Json::array({{{"name", "codex-bundle"}, {"reason", "artifact is not local"}}}));
  EXPECT_EQ(*oxv::fs::read_file(modules / "proxy-core" / "proxy-core.tar.gz"), "new proxy");
  // Only backup names go: the artifact whose name holds ".bak." stays installed.
  EXPECT_EQ(upa_names(modules / "proxy-core"), (std::vector<std::string>{"notes.bak.txt", "proxy-core.tar.gz"}));
  EXPECT_EQ(*oxv::fs::read_file(modules / "switch-core" / "tool.bak.tar.gz"), "switch tool");
  // The record is compared byte for byte, with its member order and final newline. It lists the
  // modules of the manifest, so codex-bundle appears with 2.0.0 even though it was skipped.
  EXPECT_EQ(*oxv::fs::read_file(modules / "current-version.json"),
            R"({"version":"1.2.0","released_at":"2026-12-01T00:00:00Z","modules":[{"name":"proxy-core","version":"1.2.0"},)"
            R"({"name":"switch-core","version":"0.9.0"},{"name":"codex-bundle","version":"2.0.0"}]})"
            "\n");

  // The artifact still matches its digest, so the refusal can only come from the version rule:
  // 1.2.0 against 1.2.0 is equal, and equal is not newer.
  oxv::testing::write_file(release / "proxy-core.tar.gz", "new proxy");
  EXPECT_EQ(updates::apply_manifest_source(path.string(), key()).error(),
            "rollback rejected: manifest version 1.2.0 is not newer than installed 1.2.0");
  // Parts are compared from the left, so 1.1.9 is older than 1.2.0 because 1 is below 2 in the
  // second place; the 9 is not reached.
  const Json older = mirror.manifest("1.1.9", {update_module("proxy-core", "1.1.9", "./proxy-core.tar.gz", "new proxy")});
  EXPECT_EQ(updates::apply_manifest_source(write_manifest(older).string(), key()).error(),
            "rollback rejected: manifest version 1.1.9 is not newer than installed 1.2.0");

  // A record that is not JSON, or whose version is a number, blocks nothing.
  for (const char* record : {"not json", R"({"version":3})"}) {
    // 0.0.1 is lower than any version used above, so it would be refused if either record were
    // read as an installed version.
    oxv::testing::write_file(modules / "current-version.json", record);
    EXPECT_TRUE(updates::ensure_newer_than_installed(modules, "0.0.1")) << record;
  }
}

TEST_F(UpaFixture, SignatureRejectedBeforeAnythingIsWritten) {
  oxv::testing::write_file(release / "proxy-core.tar.gz", "p");
  Json manifest = mirror.manifest("1.0.0", {update_module("proxy-core", "1.0.0", "./proxy-core.tar.gz", "p")});
  // The manifest was signed before this edit and released_at is part of the signed payload, so the
  // signature no longer fits. The artifact itself is present and correct, which leaves the
  // signature as the only cause of failure.
  manifest["released_at"] = "changed";
  const auto error = updates::apply_manifest_source(write_manifest(manifest).string(), key()).error();
  EXPECT_TRUE(error.starts_with("signature rejected: signature verify failed: ")) << error;
  EXPECT_FALSE(fsys::exists(modules));
}

TEST_F(UpaFixture, FailedRequiredModuleRestoresEarlierInstalls) {
  oxv::testing::write_file(modules / "proxy-core" / "proxy-core.tar.gz", "old proxy");
  oxv::testing::write_file(modules / "current-version.json", R"({"version":"1.0.0"})");
  oxv::testing::write_file(release / "proxy-core.tar.gz", "new proxy");
  oxv::testing::write_file(release / "switch.tar.gz", "tampered");
  // The order matters: proxy-core is installed first and switch-core then fails its digest check,
  // so there is a finished install to undo. With the two swapped, nothing would need restoring.
  const Json manifest = mirror.manifest("1.2.0", {update_module("proxy-core", "1.2.0", "./proxy-core.tar.gz", "new proxy"),
                                                  update_module("switch-core", "1.2.0", "./switch.tar.gz", "genuine")});
  EXPECT_EQ(updates::apply_manifest_source(write_manifest(manifest).string(), key()).error(),
            "switch-core artifact hash mismatch");
  EXPECT_EQ(*oxv::fs::read_file(modules / "proxy-core" / "proxy-core.tar.gz"), "old proxy");
  // The record still names 1.0.0, so a later try with 1.2.0 would still count as newer.
  EXPECT_EQ(*oxv::fs::read_file(modules / "current-version.json"), R"({"version":"1.0.0"})");
  // The backup of the failed apply stays; the next successful apply removes it.
  const auto names = upa_names(modules / "proxy-core");
  // The sorted order puts the backup first, since "proxy-core.tar.bak." and "proxy-core.tar.gz"
  // first differ at 'b' against 'g'.
  ASSERT_EQ(names.size(), 2u);
  EXPECT_TRUE(updates::is_backup_name(names[0])) << names[0];
  EXPECT_EQ(names[1], "proxy-core.tar.gz");
}

TEST_F(UpaFixture, WriteFaultAndSwappedFileLeaveModulesUnchanged) {
  oxv::testing::write_file(modules / "proxy-core" / "proxy-core.tar.gz", "old proxy");
  // 3 MiB is well past the 1 MiB mark at which the hook below fails, so the fault strikes with
  // part of the file already written.
  const std::string big(3 << 20, 'n');
  oxv::testing::write_file(release / "proxy-core.tar.gz", "new proxy");
  oxv::testing::write_file(release / "switch.tar.gz", big);
  const Json manifest = mirror.manifest("1.2.0", {update_module("proxy-core", "1.2.0", "./proxy-core.tar.gz", "new proxy"),
                                                  update_module("switch-core", "1.2.0", "./switch.tar.gz", big)});
  const fsys::path path = write_manifest(manifest);

  // The disk fills while the second module is copied: its partial copy goes, the first is restored.
  updates::ApplyHooks full_disk;
  // The hook is given the temporary path and the bytes written so far. It searches for the
  // artifact name because the temporary name has more text around it, and it lets proxy-core
  // through so that there is an install to roll back. Its error text becomes the error of the
  // whole apply.
  full_disk.write_fault = [](const fsys::path& temporary, uint64_t written) -> oxv::Status {
    if (temporary.filename().string().find("switch.tar.gz") != std::string::npos && written >= (1u << 20)) {
      return oxv::fail("No space left on device");
    }
    return {};
  };
  EXPECT_EQ(updates::apply_manifest_source(path.string(), key(), full_disk).error(), "No space left on device");
  EXPECT_EQ(*oxv::fs::read_file(modules / "proxy-core" / "proxy-core.tar.gz"), "old proxy");
  EXPECT_EQ(upa_names(modules / "switch-core"), std::vector<std::string>{});
  EXPECT_FALSE(fsys::exists(modules / "current-version.json"));

  // The artifact is changed after the check: the copy's digest no longer matches and nothing is placed.
  updates::ApplyHooks swap;
  // The hook runs between the first digest check and the copy. The same manifest can be applied
  // again here because the failed apply above left no version record that would make 1.2.0 old.
  swap.before_install = [](const fsys::path& artifact) {
    if (artifact.filename() == "proxy-core.tar.gz") oxv::testing::write_file(artifact, "evil proxy");
  };
  EXPECT_EQ(updates::apply_manifest_source(path.string(), key(), swap).error(), "proxy-core artifact hash mismatch");
  EXPECT_EQ(*oxv::fs::read_file(modules / "proxy-core" / "proxy-core.tar.gz"), "old proxy");
  // The failed applies may leave backups in this folder, so the loop looks only for temporary
  // names instead of expecting an exact list.
  for (const auto& name : upa_names(modules / "proxy-core")) EXPECT_EQ(name.find(".tmp-"), std::string::npos) << name;
}

TEST_F(UpaFixture, RemoteApplyDownloadsChecksAndRollsBack) {
  oxv::testing::write_file(modules / "proxy-core" / "proxy-core.tar.gz", "old proxy");
  mirror.put("updates/pkg/proxy-core.tar.gz", "new proxy");
  // "./pkg/" is resolved against the folder of the manifest URL, "updates", and so reaches the
  // file stored just above as updates/pkg/proxy-core.tar.gz.
  const Json proxy = update_module("proxy-core", "1.2.0", "./pkg/proxy-core.tar.gz", "new proxy");
  // The plain HTTP mirror address is rewritten to the HTTPS one before the download, so the
  // failure is a 404 from the mirror and not a refused URL. Nothing is ever stored under this
  // name.
  Json missing = update_module("switch-core", "1.2.0", mirror.plain_base() + "updates/pkg/missing.tar.gz", "gone");
  mirror.put("updates/required.json", mirror.manifest("1.2.0", {proxy, missing}).dump());
  const auto error = updates::apply_manifest_source(mirror.url("updates/required.json"), key()).error();
  EXPECT_TRUE(error.starts_with("HTTPS update download failed: HTTP status 404")) << error;
  EXPECT_EQ(*oxv::fs::read_file(modules / "proxy-core" / "proxy-core.tar.gz"), "old proxy");
  EXPECT_FALSE(fsys::exists(modules / "current-version.json"));

  // With required set to false, the same 404 turns from an error that undoes the apply into a skip
  // that carries the same text as its reason.
  missing["required"] = false;
  // This URL ends in a slash and so gives no file name; the artifact is then installed under the
  // module's own name, as openclaw-bundle/openclaw-bundle.
  Json named_by_module = update_module("openclaw-bundle", "1.2.0", "./pkg/", "folder url");
  mirror.put("updates/pkg/", "folder url");
  mirror.put("updates/optional.json", mirror.manifest("1.2.0", {proxy, missing, named_by_module}).dump());
  auto applied = updates::apply_manifest_source(mirror.url("updates/optional.json"), key());
  ASSERT_TRUE(applied) << applied.error();
  ASSERT_EQ(applied->skipped_modules.size(), 1u);
  EXPECT_EQ(applied->skipped_modules[0].name, "switch-core");
  EXPECT_TRUE(applied->skipped_modules[0].reason.starts_with("HTTPS update download failed: HTTP status 404"));
  EXPECT_EQ(*oxv::fs::read_file(modules / "proxy-core" / "proxy-core.tar.gz"), "new proxy");
  EXPECT_EQ(*oxv::fs::read_file(modules / "openclaw-bundle" / "openclaw-bundle"), "folder url");
  EXPECT_FALSE(fsys::exists(modules / ".downloads"));
  // This also covers the backup left by the failed apply above, which the successful one clears.
  EXPECT_EQ(upa_names(modules / "proxy-core"), std::vector<std::string>{"proxy-core.tar.gz"});
  const Json record = Json::parse(*oxv::fs::read_file(modules / "current-version.json"));
  EXPECT_EQ(record["modules"].size(), 3u);

  // Declared sizes against the body.
  mirror.put("a/nine", std::string(9, 'x'));
  mirror.put("a/eleven", std::string(11, 'x'));
  Json nine = update_module("proxy-core", "1", mirror.url("a/nine"), std::string(9, 'x'));
  // A body of 9 bytes stays under the declared 10, so the download runs to its end and only the
  // exact size comparison refuses it.
  nine["size"] = 10;
  EXPECT_EQ(updates::download_module_artifact(updates::parse_update_manifest(
                                                  Json({{"version", "1"}, {"released_at", "x"}, {"modules", {nine}}, {"signature", "s"}}).dump())
                                                  ->modules[0],
                                              mirror.base(), home.root() / "dl")
                .error(),
            "proxy-core artifact size 9 does not match declared 10");
  // The declared size also serves as the download limit: 11 bytes against 10 stop with the limit
  // message, before any size or digest comparison. The digest given is the right one, so only the
  // size can be at fault.
  updates::UpdateModule eleven{"proxy-core", "1", oxv::crypto::sha256_hex(std::string(11, 'x')), mirror.url("a/eleven"), true, 10};
  EXPECT_EQ(updates::download_module_artifact(eleven, mirror.base(), home.root() / "dl").error(),
            "update response exceeds 10 byte limit");
  // With no declared size only the digest can refuse the file; it is well formed but does not
  // belong to this body.
  updates::UpdateModule wrong{"proxy-core", "1", std::string(64, '0'), mirror.url("a/nine"), true, std::nullopt};
  EXPECT_EQ(updates::download_module_artifact(wrong, mirror.base(), home.root() / "dl").error(), "proxy-core artifact hash mismatch");
  // A refused download leaves no file behind, not even its temporary one.
  EXPECT_EQ(upa_names(home.root() / "dl" / "proxy-core"), std::vector<std::string>{});
}

// An apply that was cut off leaves its temporary copies, its downloads and the record's temporary file;
// the next apply removes them before it installs anything (here it then fails), and nothing else.
TEST_F(UpaFixture, NextApplyRemovesWhatAnInterruptedApplyLeft) {
  // The leftovers include switch-core, which the manifest below does not name, and downloads of
  // version 1.1.0, so the cleanup cannot be limited to the modules or the version being applied.
  const std::vector<fsys::path> leftovers = {modules / "proxy-core" / ".proxy-core.tar.gz.tmp-4242-1765000000000000000-0",
                                             modules / "switch-core" / ".switch.tar.gz.tmp-4242-1765000000000000001-1",
                                             modules / "current-version.json.tmp",
                                             modules / ".downloads" / "1.1.0" / "proxy-core" / "proxy-core.tar.gz"};
  for (const auto& path : leftovers) oxv::testing::write_file(path, "partial");
  oxv::testing::write_file(modules / "proxy-core" / "proxy-core.tar.gz", "old proxy");
  // It holds ".tmp-" but lacks the leading dot and the longer number suffix of a temporary copy,
  // so it must survive.
  oxv::testing::write_file(modules / "proxy-core" / "notes.tmp-1", "not ours");
  // The apply has to fail here: after a success, the test could not tell a cleanup at the start
  // from one at the end.
  oxv::testing::write_file(release / "proxy-core.tar.gz", "changed since signing");
  const Json manifest = mirror.manifest("1.2.0", {update_module("proxy-core", "1.2.0", "./proxy-core.tar.gz", "new proxy")});
  EXPECT_EQ(updates::apply_manifest_source(write_manifest(manifest).string(), key()).error(),
            "proxy-core artifact hash mismatch");
  for (const auto& path : leftovers) EXPECT_FALSE(fsys::exists(path)) << path;
  EXPECT_FALSE(fsys::exists(modules / ".downloads"));
  // No backup is listed either, so the digest check failed before the installed file was touched.
  EXPECT_EQ(upa_names(modules / "proxy-core"), (std::vector<std::string>{"notes.tmp-1", "proxy-core.tar.gz"}));
  EXPECT_EQ(*oxv::fs::read_file(modules / "proxy-core" / "proxy-core.tar.gz"), "old proxy");
}

TEST(UpdateApplyNames, BackupNames) {
  // A backup name ends in ".bak." followed by at least one digit and nothing else; the part before
  // it may be empty, as in ".bak.22".
  for (const char* yes : {"proxy-core.tar.bak.1700000000", "x.bak.1", ".bak.22"}) EXPECT_TRUE(updates::is_backup_name(yes)) << yes;
  // These fail in turn because text follows the marker, the digits are missing, a letter follows
  // the digits, the last dot is missing, and the dot before "bak" is missing.
  for (const char* no : {"tool.bak.tar.gz", "x.bak.", "x.bak.12a", "x.bak", "bak.12"}) EXPECT_FALSE(updates::is_backup_name(no)) << no;
}

}  // namespace
