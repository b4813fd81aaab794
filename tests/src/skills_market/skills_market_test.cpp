// The skills market in-process: the catalog (manifest rows on the allowlist, then local rows from front
// matter), the install steps against a loopback mirror with a test allowlist (every file fetched and
// checked before anything is written, staging, rename, marker, active version), skill creation with its
// id derivations, and uninstall.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <array>
#include <filesystem>

#include "common/crypto.h"
#include "common/fs.h"
#include "common/json.h"
#include "common/settings.h"
#include "common/text.h"
#include "skills_market/paths.h"
#include "skills_market/skill_install.h"
#include "skills_market/skills_manifest.h"
#include "support/bundle_mirror.h"
#include "support/temp_home.h"
#include "support/test_files.h"
#include "support/unprivileged.h"

namespace {

namespace fsys = std::filesystem;
using oxv::Json;
using oxv::testing::MirrorServer;

// Of these two, "slides" is never published by the tests, which gives an id that is allowed but
// absent from the manifest.
constexpr std::array<std::string_view, 2> kSkmTestAllowlist = {"pdf-helper", "slides"};

// Gives each test a fresh home, a loopback mirror and the settings that lead the installer to it.
// A test puts files on the mirror with file(), wraps them with entry(), makes them visible with
// publish() and then calls install().
struct SkmFixture : ::testing::Test {
  // Must stay the first member: the mirror's key folder and the skill root are both derived from
  // it during construction.
  oxv::testing::TempHome home;
  oxv::testing::BundleMirror mirror{home.root() / "keys"};
  oxv::settings::ScopedOverrides overrides;
  fsys::path root = home.app_home() / "market" / "skill_pack";

  void SetUp() override {
    overrides.set("OXVANTIS_BUNDLE_MIRROR_BASE", mirror.base(MirrorServer::mirror));
    // The blanks around the address are deliberate: the setting has to be trimmed before use, or
    // no test here would reach its manifest.
    overrides.set("OXVANTIS_SKILLS_MANIFEST_URL", " " + mirror.url(MirrorServer::mirror, "skills/skills-manifest.json") + " ");
  }
  // Serves the content and returns the matching manifest row, so the digest agrees with the served
  // bytes. `path` is the place inside the installed skill, `rest` the place on the mirror, and the
  // two may differ.
  Json file(const std::string& path, const std::string& rest, const std::string& content) {
    mirror.put(rest, content);
    return {{"path", path}, {"url", mirror.url(MirrorServer::mirror, rest)}, {"sha256", oxv::crypto::sha256_hex(content)}};
  }
  // Fills in the fields a manifest row needs; leaving out "origin" alone makes the whole manifest
  // unreadable, as CatalogRowsOfflineAndOddFolders shows.
  Json entry(const std::string& id, const std::string& version, Json files) {
    return {{"id", id},           {"name", "Name " + id}, {"category", "docs"},      {"summary", "sum"},
            {"version", version}, {"origin", "market"},   {"files", std::move(files)}};
  }
  // Writes the manifest to the one path the settings name, so a later call takes the place of the
  // earlier list.
  void publish(Json skills) { mirror.put("skills/skills-manifest.json", Json({{"skills", std::move(skills)}}).dump()); }
  // Goes through the entry point that accepts an allowlist. skill_install has its own, which does
  // not offer "pdf-helper".
  oxv::Result<skills_market::SkillInstallResult> install(std::string_view id) {
    return skills_market::install_listed_skill(id, kSkmTestAllowlist);
  }
};

TEST_F(SkmFixture, InstallFetchesChecksStagesAndActivates) {
  publish({entry("pdf-helper", "1.0.0",
                 {file("SKILL.md", "skills/pdf/SKILL.md", "---\nname: pdf-helper\ndescription: d\n---\nbody\n"),
                  file("scripts/run.py", "skills/pdf/run.py", "print(1)\n")}),
           entry("not-listed", "1.0.0", Json::array())});
  auto installed = install("pdf-helper");
  ASSERT_TRUE(installed) << installed.error();
  const fsys::path skill = root / "pdf-helper";
  EXPECT_EQ(installed->to_json(), Json({{"skill_id", "pdf-helper"}, {"version", "1.0.0"},
                                        {"installed_path", (skill / "1.0.0").string()}, {"file_count", 2}}));
  // The row's path has a folder in it, so the install had to create "scripts" inside the version
  // folder.
  EXPECT_EQ(*oxv::fs::read_file(skill / "1.0.0" / "scripts" / "run.py"), "print(1)\n");
  EXPECT_EQ(*oxv::fs::read_file(skill / ".active-version"), "1.0.0\n");
  const Json marker = Json::parse(*oxv::fs::read_file(skill / "1.0.0" / ".oxvantis-skill.json"));
  EXPECT_EQ(marker["origin"], "market");
  // Checks the text and not just the parsed value: the marker is indented by two spaces and begins
  // with "id" and then "version", an order that a comparison of parsed objects might not notice.
  EXPECT_TRUE(oxv::fs::read_file(skill / "1.0.0" / ".oxvantis-skill.json")->starts_with("{\n  \"id\": \"pdf-helper\",\n  \"version\""));
  // Files are staged in a sibling of the version folder that carries this suffix, and the rename
  // at the end must leave no such folder.
  EXPECT_FALSE(fsys::exists(skill / "1.0.0.tmp-install"));
  // "not-listed" is published but not allowed, "slides" is allowed but not published. Both get the
  // same answer, so an id needs both to be installable.
  EXPECT_EQ(install("not-listed").error(), "skill_not_found");
  EXPECT_EQ(install("slides").error(), "skill_not_found");

  // The catalog: the allowed manifest row, marked installed.
  auto catalog = skills_market::skills_catalog_with_allowlist(kSkmTestAllowlist);
  ASSERT_TRUE(catalog);
  EXPECT_EQ(catalog->source, "remote");
  ASSERT_EQ(catalog->skills.size(), 1u);
  EXPECT_EQ(catalog->skills[0].to_json()["installed_version"], "1.0.0");

  // Reinstalling replaces the version folder; a stale staging folder is cleared first.
  oxv::testing::write_file(skill / "1.0.0" / "stray.txt", "x");
  oxv::testing::write_file(skill / "1.0.0.tmp-install" / "left.txt", "x");
  ASSERT_TRUE(install("pdf-helper"));
  // The stray file goes because the staged folder replaces the old one whole; the new files are
  // not merged into it.
  EXPECT_FALSE(fsys::exists(skill / "1.0.0" / "stray.txt"));
  EXPECT_FALSE(fsys::exists(skill / "1.0.0.tmp-install"));
  EXPECT_EQ(*oxv::fs::read_file(skill / ".active-version"), "1.0.0\n");
}

// Each refusal is provoked by one bad value in an otherwise valid entry, and the skill root must
// not even be created.
TEST_F(SkmFixture, BadInputWritesNothing) {
  const std::string body = "data";
  const std::string digest = oxv::crypto::sha256_hex(body);
  mirror.put("skills/f", body);
  // Publishes a correct SKILL.md followed by the file under test. As the first file is good, an
  // installer that wrote files while still checking would leave it behind and fail the checks on
  // `root`.
  auto with_file = [&](const std::string& path, const std::string& url, const std::string& sha) {
    publish({entry("pdf-helper", "1.0.0", {{{"path", "SKILL.md"}, {"url", mirror.url(MirrorServer::mirror, "skills/f")}, {"sha256", digest}},
                                           {{"path", path}, {"url", url}, {"sha256", sha}}})});
    return install("pdf-helper");
  };
  const std::string good_url = mirror.url(MirrorServer::mirror, "skills/f");
  struct Case {
    std::string path, url, sha, error;
  };
  const std::string https_url = "https://127.0.0.1:" + mirror.host(MirrorServer::mirror).substr(10) + "/downloads/oxvantis-bundles/skills/f";
  // The path rows cover climbing out, empty segments, absolute paths, a drive prefix, backslashes,
  // a "." segment and the empty path. They keep a good URL and digest, so only the path can be the
  // cause.
  const std::vector<Case> cases = {
      {"x", https_url, digest, "uncontrolled_source"},
      {"x", mirror.url(MirrorServer::lan, "skills/f"), digest, "uncontrolled_source"},
      {"x", mirror.url(MirrorServer::https, "skills/f"), digest, "uncontrolled_source"},
      {"../x", good_url, digest, "invalid_file_path"},
      {"a//b", good_url, digest, "invalid_file_path"},
      {"/x", good_url, digest, "invalid_file_path"},
      {"C:x", good_url, digest, "invalid_file_path"},
      {"a\\b", good_url, digest, "invalid_file_path"},
      {"./x", good_url, digest, "invalid_file_path"},
      {"", good_url, digest, "invalid_file_path"},
      {"x", good_url, std::string(64, '0'), "checksum_mismatch"},
      {"x", mirror.url(MirrorServer::mirror, "skills/none"), digest, "skill file fetch failed: HTTP 404"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(with_file(c.path, c.url, c.sha).error(), c.error) << c.path << " " << c.url;
    // Holds after every row only because none of them gets as far as writing; the accepted install
    // further down creates the folder, which is why it is cleared before the size check.
    EXPECT_FALSE(fsys::exists(root)) << c.path;
  }
  // Upper case and spaces around a digest match.
  EXPECT_TRUE(with_file("x", good_url, "  " + oxv::text::ascii_upper(digest) + " "));

  // One byte over 8 MiB.
  fsys::remove_all(root);
  // 8 * 1024 * 1024 = 8388608, so this body is one byte over. Its digest is wrong too, but the
  // size is what must be reported.
  mirror.put("skills/big", oxv::testing::MirrorRoute{.zeros = 8388609});
  EXPECT_EQ(with_file("big", mirror.url(MirrorServer::mirror, "skills/big"), digest).error(),
            "skill file too large (over 8388608 bytes)");
  EXPECT_FALSE(fsys::exists(root));

  // Ids and versions.
  for (const char* id : {"Pdf", "a/b", "../x"}) EXPECT_EQ(skills_market::skill_install(id).error(), "invalid_skill_id") << id;
  // One character more than the longest id accepted.
  EXPECT_EQ(skills_market::skill_install(std::string(65, 'a')).error(), "invalid_skill_id");
  // The request count is taken first to show that an id outside the built-in allowlist is refused
  // without asking the mirror for anything.
  const size_t before = mirror.hits().size();
  EXPECT_EQ(skills_market::skill_install("pdf-helper").error(), "skill_not_found");
  EXPECT_EQ(mirror.hits().size(), before);
  // The id is fine here and the file list is empty, so the version is the only thing left to
  // refuse. It would become a folder name, and "../1" would lead out of the skill's folder.
  publish({entry("pdf-helper", "../1", Json::array())});
  EXPECT_EQ(install("pdf-helper").error(), "invalid_skill_version");
}

TEST_F(SkmFixture, WriteFailureRemovesStagingAndKeepsTheActiveVersion) {
  publish({entry("pdf-helper", "1.0.0", {file("SKILL.md", "skills/s1", "---\nname: p\n---\n")})});
  // Leaves 1.0.0 active, the state that the failed update below has to preserve.
  ASSERT_TRUE(install("pdf-helper"));
  // The third file needs "two" as a folder, but the second wrote it as a file.
  publish({entry("pdf-helper", "2.0.0", {file("SKILL.md", "skills/s1", "---\nname: p\n---\n"), file("two", "skills/s2", "2"),
                                         file("two/three.md", "skills/s3", "3")})});
  // Compared by prefix because the path or system message that follows can vary.
  EXPECT_TRUE(install("pdf-helper").error().starts_with("failed to create skill subdir: "));
  EXPECT_FALSE(fsys::exists(root / "pdf-helper" / "2.0.0.tmp-install"));
  EXPECT_FALSE(fsys::exists(root / "pdf-helper" / "2.0.0"));
  // The active version is switched only after the new folder is in place, so a failure while
  // staging leaves the marker at the old version.
  EXPECT_EQ(*oxv::fs::read_file(root / "pdf-helper" / ".active-version"), "1.0.0\n");
}

TEST_F(SkmFixture, FailedFirstInstallLeavesNoSkillFolder) {
  // The second file is written as "two", so the third cannot make "two" a folder.
  publish({entry("pdf-helper", "1.0.0", {file("SKILL.md", "skills/s1", "---\nname: p\n---\n"), file("two", "skills/s2", "2"),
                                         file("two/three.md", "skills/s3", "3")})});
  EXPECT_TRUE(install("pdf-helper").error().starts_with("failed to create skill subdir: "));
  // With no earlier version to keep, the skill's own folder is removed as well; otherwise the
  // catalog could list the remains as a skill in need of repair. The skill root above it stays.
  EXPECT_FALSE(fsys::exists(root / "pdf-helper"));
  EXPECT_TRUE(fsys::exists(root));
}

// A skill folder without a usable active version (copied or linked in by hand, or left by an older
// program) is never installed; the catalog lists it with its problem and the step that mends it, and
// folders of the module market or with nothing of a skill in them are not skills.
TEST_F(SkmFixture, CatalogNamesSkillsThatNeedRepair) {
  publish({entry("pdf-helper", "1.0.0", {file("SKILL.md", "skills/s1", "---\nname: pdf-helper\n---\n")})});
  // Looks complete but has no .active-version. As the manifest offers this id, the repair is
  // "reinstall"; the local folders that follow can only be removed.
  oxv::testing::write_file(root / "pdf-helper" / "1.0.0" / "SKILL.md", "---\nname: pdf-helper\n---\n");
  oxv::testing::write_file(root / "hand-copied" / "1.0" / "SKILL.md", "---\nname: hand-copied\n---\n");
  // The marker file alone, without a SKILL.md, is enough for a folder to count as a skill.
  oxv::testing::write_file(root / "marker-only" / "1.0" / ".oxvantis-skill.json", "{}");
  oxv::testing::write_file(root / "bad-active" / "1.0" / "SKILL.md", "x");
  // Names a version that is not there. That is reported as active_version_invalid, while a skill
  // without this file gets active_version_missing.
  oxv::testing::write_file(root / "bad-active" / ".active-version", "2.0\n");
  oxv::testing::write_file(root / "staged-only" / "1.0.tmp-install" / "SKILL.md", "x");
  oxv::testing::write_file(home.root() / "elsewhere" / "1.0" / "SKILL.md", "x");
  fsys::create_symlink(home.root() / "elsewhere", root / "linked");
  // This file makes the folder a module's, so it stays out of the list even though its version
  // folder holds a SKILL.md.
  oxv::testing::write_file(root / "a-module" / "active.json", "{}");
  oxv::testing::write_file(root / "a-module" / "1.0.0" / "SKILL.md", "x");
  oxv::testing::write_file(root / "half-module" / "1.0.0" / "receipt.json", "{}");  // a module caught mid-install
  oxv::testing::write_file(root / "half-module" / "1.0.0" / "SKILL.md", "x");
  fsys::create_directories(root / "empty-folder");
  ASSERT_TRUE(skills_market::skill_create("Works", "s", "i"));

  const Json rows = skills_market::skills_catalog_with_allowlist(kSkmTestAllowlist)->to_json()["skills"];
  std::vector<std::string> listed;
  // Reduces each row to "id problem repair", with "-" for a missing key and a suffix when
  // installed, so that a single comparison covers order, content and absent folders.
  for (const auto& row : rows) {
    listed.push_back(row["id"].get<std::string>() + " " + row.value("problem", "-") + " " + row.value("repair", "-") +
                     (row["installed"].get<bool>() ? " installed" : ""));
    if (row.contains("status")) {
      EXPECT_EQ(row["status"], "needs_repair") << row.dump();
    }
  }
  // The manifest row comes first and the local ones follow in id order. The two module folders and
  // the empty folder must not appear.
  EXPECT_EQ(listed, (std::vector<std::string>{"pdf-helper active_version_missing reinstall",
                                              "bad-active active_version_invalid remove",
                                              "hand-copied active_version_missing remove",
                                              "linked skill_folder_linked remove",
                                              "marker-only active_version_missing remove",
                                              "staged-only active_version_missing remove",
                                              "works - - installed"}));
  EXPECT_FALSE(rows[6].contains("status"));

  // Each repair path mends its skill.
  ASSERT_TRUE(install("pdf-helper"));
  // Uninstall has to work on skills that are not properly installed, since it is the repair the
  // catalog names for these five.
  for (const char* id : {"bad-active", "hand-copied", "linked", "marker-only", "staged-only"}) {
    EXPECT_TRUE(skills_market::skill_uninstall(id)) << id;
  }
  EXPECT_TRUE(fsys::exists(home.root() / "elsewhere" / "1.0" / "SKILL.md"));  // a link goes, not its target
  const Json after = skills_market::skills_catalog_with_allowlist(kSkmTestAllowlist)->to_json()["skills"];
  // What remains is "pdf-helper", now installed over the folder that was placed by hand, and
  // "works".
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0]["installed"], true);
  EXPECT_FALSE(after[0].contains("status"));
}

// A link where a skill keeps its folders (the active version folder, or the skill root itself) makes
// files of the user's look like a skill: the catalog reports the skill damaged, never installed, and
// the uninstall never removes anything through the link.
TEST_F(SkmFixture, LinkedSkillFoldersAreDamagedAndNeverRemovedThrough) {
  const fsys::path keep = home.root() / "keep" / "1.0";
  const std::vector<std::string> user_files = {"SKILL.md", "my-notes.md", "src/main.py"};
  for (const auto& file : user_files) oxv::testing::write_file(keep / file, "user's " + file);
  fsys::create_directories(root / "vl");
  fsys::create_directory_symlink(keep, root / "vl" / "1.0");
  oxv::testing::write_file(root / "vl" / ".active-version", "1.0\n");
  // Compares every user file with the text written above, so a changed file is noticed as well as
  // a deleted one.
  auto intact = [&](const fsys::path& folder) {
    for (const auto& file : user_files) {
      EXPECT_EQ(oxv::testing::read_file_or_missing(folder / file), "user's " + file) << folder / file;
    }
  };

  Json rows = skills_market::skills_catalog_with_allowlist(kSkmTestAllowlist)->to_json()["skills"];
  ASSERT_EQ(rows.size(), 1u) << rows.dump();
  EXPECT_EQ(rows[0]["id"], "vl");
  EXPECT_EQ(rows[0]["installed"], false);
  EXPECT_EQ(rows[0]["status"], "needs_repair");
  EXPECT_EQ(rows[0]["problem"], "version_folder_linked");
  EXPECT_EQ(rows[0]["repair"], "remove");
  // The resolver has to agree with the catalog: .active-version names "1.0", but a linked version
  // folder does not count as one.
  EXPECT_FALSE(skills_market::active_skill_version_dir(root / "vl"));
  // The repair named: the link goes, its target stays whole.
  ASSERT_TRUE(skills_market::skill_uninstall("vl"));
  // symlink_status looks at the entry itself, so a link left behind would be seen even if its
  // target were gone.
  EXPECT_FALSE(fsys::exists(fsys::symlink_status(root / "vl")));
  intact(keep);

  // The skill root a link to a folder of the user's: nothing there is a skill of this program's.
  const fsys::path elsewhere = home.root() / "elsewhere";
  for (const auto& file : user_files) oxv::testing::write_file(elsewhere / "victim" / "1.0" / file, "user's " + file);
  oxv::testing::write_file(elsewhere / "victim" / ".active-version", "1.0");
  fsys::remove_all(root);
  // The real root had to be removed first, because a link cannot be created where a folder exists.
  fsys::create_directory_symlink(elsewhere, root);
  rows = skills_market::skills_catalog_with_allowlist(kSkmTestAllowlist)->to_json()["skills"];
  ASSERT_EQ(rows.size(), 1u) << rows.dump();
  EXPECT_EQ(rows[0]["id"], "victim");
  EXPECT_EQ(rows[0]["installed"], false);
  EXPECT_EQ(rows[0]["problem"], "skill_root_linked");
  // The repair is "replace_link" and not "remove", since the uninstall below is refused while the
  // root is a link.
  EXPECT_EQ(rows[0]["repair"], "replace_link");
  auto removed = skills_market::skill_uninstall("victim");
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error(), "failed to remove skill: " + root.string() +
                                 " is a link, not the skills folder; nothing was removed (replace the link with a "
                                 "folder to manage skills there)");
  intact(elsewhere / "victim" / "1.0");
  // The uninstall must not deactivate the skill before it refuses, so the version file has to
  // survive along with the user's files.
  EXPECT_TRUE(fsys::is_regular_file(elsewhere / "victim" / ".active-version"));
}

// A home with no mirror: its manifest address refuses connections, so the catalog is the offline one.
// The tests that fork keep to it: a child forked while the mirror's server threads start up can find
// the allocator locked by one of them and hang.
struct SkmNoMirror : ::testing::Test {
  oxv::testing::TempHome home;
  oxv::settings::ScopedOverrides overrides;
  fsys::path root = home.app_home() / "market" / "skill_pack";

  void SetUp() override {
    overrides.set("OXVANTIS_BUNDLE_MIRROR_BASE", "http://127.0.0.1:1/downloads/oxvantis-bundles/");
    overrides.set("OXVANTIS_SKILLS_MANIFEST_URL", "http://127.0.0.1:1/downloads/oxvantis-bundles/skills/skills-manifest.json");
  }
};

// A creation that fails after its folder was made (a full disk, shown by a file-size limit in a child
// process) leaves nothing behind.
TEST_F(SkmNoMirror, FailedCreateLeavesNothing) {
  // The limits pick the step that fails. With 400 bytes of instructions SKILL.md exceeds 200
  // bytes. With "i" it is 42 bytes long and fits into 60, so the larger marker file is the first
  // to fail.
  struct Case {
    std::string instructions;
    rlim_t limit;
    std::string error;
  } cases[] = {
      {std::string(400, 'i'), 200, "failed to write SKILL.md: "},
      {"i", 60, "failed to write skill marker: "},
  };
  for (const auto& c : cases) {
    // The limit is set in a child because it applies to the whole process and, with the hard limit
    // lowered too, could not be raised again by an ordinary user.
    const std::string outcome = oxv::testing::run_in_child(
        [&] {
          ::signal(SIGXFSZ, SIG_IGN);
          const rlimit limit{c.limit, c.limit};
          ::setrlimit(RLIMIT_FSIZE, &limit);
          auto created = skills_market::skill_create("Full Disk", "s", c.instructions);
          return created ? std::string("created") : created.error();
        },
        false);
    EXPECT_TRUE(outcome.starts_with(c.error)) << outcome;
    EXPECT_TRUE(fsys::exists(root));
    EXPECT_FALSE(fsys::exists(root / "full-disk")) << c.error;
  }
  // And the name is free again.
  EXPECT_TRUE(skills_market::skill_create("Full Disk", "s", "i"));
}


// An uninstall that cannot remove everything (a folder it may not empty, shown as the unprivileged user)
// leaves the skill installed: its instructions and its active version go last.
TEST_F(SkmNoMirror, FailedUninstallKeepsTheSkillInstalled) {
  // The first round blocks the removal in an old version's folder, the second in the active one
  // that skill_create made. The skill has to stay usable in both.
  for (const char* locked_in : {"0.0.9", "0.1.0"}) {
    SCOPED_TRACE(locked_in);
    ASSERT_TRUE(skills_market::skill_create("Stubborn", "s", "i"));
    const fsys::path skill = root / "stubborn";
    oxv::testing::write_file(skill / "0.0.9" / "SKILL.md", "old");
    const fsys::path locked = skill / locked_in / "locked";
    oxv::testing::write_file(locked / "keep.txt", "x");
    // Mode 0555 takes away write permission, without which keep.txt cannot be unlinked. Root is
    // not bound by mode bits, hence the unprivileged child. The mode stays on disk after the child
    // ends.
    const std::string outcome = oxv::testing::run_in_child(
        [&] {
          ::chmod(locked.c_str(), 0555);
          auto removed = skills_market::skill_uninstall("stubborn");
          return removed ? std::string("removed") : removed.error();
        },
        true, home.root());
    EXPECT_TRUE(outcome.starts_with("failed to remove skill: ")) << outcome;
    const Json rows = skills_market::skills_catalog()->to_json()["skills"];
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["id"], "stubborn");
    // The catalog reports a skill as installed only while its active version resolves, so this
    // shows that .active-version and SKILL.md both outlived the failed removal.
    EXPECT_EQ(rows[0]["installed"], true);
    // Lets the second attempt finish. It must succeed, or the next round's skill_create would meet
    // "skill_exists".
    fsys::permissions(locked, fsys::perms::owner_all);
    ASSERT_TRUE(skills_market::skill_uninstall("stubborn"));
    EXPECT_FALSE(fsys::exists(skill));
  }
}

TEST_F(SkmFixture, CatalogRowsOfflineAndOddFolders) {
  // A manifest without "skills" is empty; an entry without "origin" makes it unreadable.
  mirror.put("skills/skills-manifest.json", "{\"version\":2}");
  EXPECT_EQ(skills_market::fetch_skills_manifest()->skills.size(), 0u);
  mirror.put("skills/skills-manifest.json", R"({"skills":[{"id":"a","name":"n","category":"c","summary":"s","version":"1"}]})");
  EXPECT_EQ(skills_market::fetch_skills_manifest().error(), "skills manifest parse failed: missing field `origin`");
  // Exactly 2 MiB of blanks passes the size check and fails as JSON; one byte more is refused for
  // its size. The different errors show on which side of the limit each one falls.
  mirror.put("skills/skills-manifest.json", std::string(2097152, ' ') );
  EXPECT_TRUE(skills_market::fetch_skills_manifest().error().starts_with("skills manifest parse failed: "));
  mirror.put("skills/skills-manifest.json", std::string(2097153, ' '));
  EXPECT_EQ(skills_market::fetch_skills_manifest().error(), "skills manifest too large (over 2097152 bytes)");
  // The manifest is still the oversized one, so a manifest that cannot be used leads to the
  // offline catalog instead of an error.
  EXPECT_EQ(skills_market::skills_catalog()->source, "offline");
  EXPECT_EQ(skills_market::kOfflineSkillsManifest.size(), 34u);

  // Each line break character in the summary becomes one blank, so "\n" gives one and "\r\n" gives
  // two: "line one line two  three".
  auto created = skills_market::skill_create("My Notes", "line one\nline two\r\nthree", "Do this.  \n\n");
  ASSERT_TRUE(created);
  // Builds a skill by hand with version folder "1". The blanks in .active-version have to be
  // trimmed for it to be found, and the marker is optional because rows differ without one.
  auto write_skill = [&](const std::string& id, const std::string& md, std::optional<Json> marker) {
    oxv::testing::write_file(root / id / "1" / "SKILL.md", md);
    oxv::testing::write_file(root / id / ".active-version", " 1 \n");
    if (marker) oxv::testing::write_file(root / id / "1" / ".oxvantis-skill.json", marker->dump());
  };
  // Within the front matter the later "name" wins, and the one after the closing line is body
  // text, so the row is called "second".
  write_skill("no-marker", "---\nname: first\nname: second\ndescription: about\n---\nname: third\n", std::nullopt);
  // The marker says it came from the market but the manifest does not list it, so it gets no row.
  // "Upper" and ".hidden" get none either, as neither is a valid id.
  write_skill("market-only", "---\nname: m\n---\n", Json({{"id", "market-only"}, {"version", "1"}, {"origin", "market"}, {"installed_at", 1}}));
  write_skill("Upper", "---\nname: u\n---\n", std::nullopt);
  write_skill(".hidden", "---\nname: h\n---\n", std::nullopt);
  write_skill("no-front", "# just text\n", std::nullopt);
  // A SKILL.md that is a FIFO, and one that links out of the root, never hold the catalog up.
  fsys::create_directories(root / "fifo-skill" / "1");
  // Opening a FIFO for reading blocks until a writer appears, so the catalog has to look at the
  // file type before it reads.
  ASSERT_EQ(::mkfifo((root / "fifo-skill" / "1" / "SKILL.md").c_str(), 0600), 0);
  oxv::testing::write_file(root / "fifo-skill" / ".active-version", "1");
  oxv::testing::write_file(home.root() / "outside.md", "---\nname: outside secret\n---\n");
  fsys::create_directories(root / "link-skill" / "1");
  fsys::create_symlink(home.root() / "outside.md", root / "link-skill" / "1" / "SKILL.md");
  oxv::testing::write_file(root / "link-skill" / ".active-version", "1");

  const Json rows = skills_market::skills_catalog()->to_json();
  EXPECT_EQ(rows["source"], "offline");
  std::vector<std::string> ids;
  for (const auto& row : rows["skills"]) ids.push_back(row["id"]);
  // The FIFO is no instructions file: that skill is listed as one needing repair, never installed.
  EXPECT_EQ(ids, (std::vector<std::string>{"fifo-skill", "link-skill", "my-notes", "no-front", "no-marker"}));
  EXPECT_EQ(rows["skills"][0]["installed"], false);
  EXPECT_EQ(rows["skills"][0]["problem"], "active_version_invalid");
  const Json& link = rows["skills"][1];
  // The name falls back to the id: the front matter behind the link must not be read, or "outside
  // secret" would show up here.
  EXPECT_EQ(link["name"], "link-skill");
  const Json& mine = rows["skills"][2];
  // Comparing the whole row also proves that a healthy skill has no "status", "problem" or
  // "repair" key. The name is the derived id, not the "My Notes" that was typed.
  EXPECT_EQ(mine, Json({{"id", "my-notes"}, {"name", "my-notes"}, {"category", "custom"},
                        {"summary", "line one line two  three"}, {"description", "line one line two  three"},
                        {"version", "0.1.0"}, {"requires", Json::array()}, {"origin", "user"}, {"files", Json::array()},
                        {"installed", true}, {"installed_version", "0.1.0"}}));
  EXPECT_EQ(rows["skills"][3]["name"], "no-front");
  EXPECT_EQ(rows["skills"][4]["name"], "second");
  EXPECT_EQ(rows["skills"][4]["description"], "about");
  // Without a marker the version is unknown: it is not taken from .active-version, although that
  // names folder "1".
  EXPECT_EQ(rows["skills"][4]["installed_version"], nullptr);
  EXPECT_EQ(rows["skills"][4]["version"], "");
}

TEST_F(SkmFixture, CreateDerivesIdsAndUninstallRemovesAll) {
  // Letters are lowered and runs of other characters become one hyphen, with none at the ends: "
  // PDF_tools 2 " gives "pdf-tools-2". Names are cut at 64, and 63 letters plus " more" would end
  // in a hyphen there, so 63 remain. Names with nothing usable get a number.
  struct Case {
    std::string name;
    std::string id;
  } cases[] = {{"Hello, World!", "hello-world"},
               {"  PDF_tools 2 ", "pdf-tools-2"},
               {std::string(70, 'a'), std::string(64, 'a')},
               {std::string(63, 'b') + " more", std::string(63, 'b')},
               {"报告助手", "custom-skill-1"},
               {"写作", "custom-skill-2"}};
  // The rows share one skill root and run in order: "custom-skill-2" comes out only because the
  // row before it has taken number 1.
  for (const auto& c : cases) {
    auto created = skills_market::skill_create(c.name, "s", "i");
    ASSERT_TRUE(created) << c.name << ": " << created.error();
    EXPECT_EQ(created->skill_id, c.id);
    EXPECT_EQ(created->path, (root / c.id / "0.1.0").string());
  }
  EXPECT_EQ(*oxv::fs::read_file(root / "hello-world" / "0.1.0" / "SKILL.md"),
            "---\nname: hello-world\ndescription: s\n---\n\ni\n");
  const std::string before = *oxv::fs::read_file(root / "hello-world" / "0.1.0" / "SKILL.md");
  // Differs from the first name in case and punctuation but derives the same id, so it must be
  // refused without touching the existing instructions.
  EXPECT_EQ(skills_market::skill_create("hello world", "other", "x").error(), "skill_exists");
  EXPECT_EQ(*oxv::fs::read_file(root / "hello-world" / "0.1.0" / "SKILL.md"), before);
  EXPECT_EQ(skills_market::skill_create("x", "s", " \n\t").error(), "empty_instructions");

  // Adds an older version, so that the check below covers the whole skill folder and not just the
  // active version.
  oxv::testing::write_file(root / "hello-world" / "0.0.9" / "SKILL.md", "old");
  EXPECT_TRUE(skills_market::skill_uninstall("hello-world"));
  EXPECT_FALSE(fsys::exists(root / "hello-world"));
  // Removing a skill that does not exist succeeds, but the id must still be valid, as the next two
  // checks show.
  EXPECT_TRUE(skills_market::skill_uninstall("never-there"));
  EXPECT_EQ(skills_market::skill_uninstall("Bad").error(), "invalid_skill_id");
  EXPECT_EQ(skills_market::skill_uninstall("../x").error(), "invalid_skill_id");
}

TEST(SkillsMarketVersions, VersionRuleAndActiveSwitch) {
  // Blanks around a version are tolerated, those inside are not. "." and ".." consist of allowed
  // characters but are refused because they name other folders.
  for (const char* ok : {"1.0.0", " v1_2-rc ", "A"}) EXPECT_TRUE(skills_market::validate_skill_version(ok)) << ok;
  for (const char* bad : {"", " ", ".", "..", "1/2", "1 2", "é"}) {
    EXPECT_EQ(skills_market::validate_skill_version(bad).error(), "invalid_skill_version") << bad;
  }
  EXPECT_FALSE(skills_market::validate_skill_version(std::string(65, '1')));
  oxv::testing::TempHome home;
  const fsys::path skill = home.root() / "s";
  fsys::create_directories(skill / "2");
  // The version is checked before anything is written, since it would later be used as a folder
  // name.
  EXPECT_EQ(skills_market::set_active_skill_version(skill, "..").error(), "invalid_skill_version");
  ASSERT_TRUE(skills_market::set_active_skill_version(skill, "2"));
  EXPECT_EQ(*oxv::fs::read_file(skill / ".active-version"), "2\n");
  // The marker is written under a temporary name first, and nothing of that may remain after the
  // switch.
  EXPECT_FALSE(fsys::exists(skill / ".active-version.tmp"));
}

}  // namespace
