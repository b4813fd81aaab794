// The disk half of market installs: unpacking a package archive into a stage, the package file
// inventory against the signed file list, and the recovery pass over the market tree.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/crypto.h"
#include "common/json.h"
#include "common/text.h"
#include "module_market/market_archive.h"
#include "module_market/market_package_files.h"
#include "module_market/market_recovery.h"
#include "support/market_packages.h"
#include "support/market_tree.h"
#include "support/raw_zip.h"
#include "support/temp_home.h"
#include "support/test_files.h"

namespace {

namespace fs = std::filesystem;
using oxv::Json;
using oxv::testing::RawZipEntry;

// Every path below `root` with its kind and, for files, its digest: a refusal must leave it unchanged.
std::map<std::string, std::string> mpkg_tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  // A root that does not exist gives an empty map; iterating over it would throw. States without a
  // store can therefore be compared as well.
  if (!fs::exists(fs::symlink_status(root))) return out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    // The status is taken without following links, so a link to a folder is recorded as a link,
    // and the iterator does not descend into it by default.
    const auto status = fs::symlink_status(entry.path());
    std::string what = fs::is_directory(status) ? "dir" : fs::is_symlink(status) ? "link" : "file";
    const std::string relative = entry.path().lexically_relative(root).string();
    if (relative.starts_with("market/.locks")) continue;  // the empty lock files of the modules
    // The digest reveals a rewrite that keeps the file's length, which a comparison of names or
    // sizes would miss.
    if (what == "file") what = *oxv::crypto::sha256_file_hex(entry.path());
    out[relative] = what;
  }
  return out;
}

// ---- Extraction ----

TEST(MarketArchive, UnpacksFilesFoldersAndLinksAsPlainFilesWithSafeModes) {
  oxv::testing::TempHome home;
  const fs::path stage = home.root() / "stage";
  fs::create_directories(stage);
  const std::string archive = oxv::testing::raw_zip({
      {.name = "docs/", .unix_mode = 040755},
      {.name = "docs/readme.md", .data = "hello", .deflate = true, .unix_mode = 0100644},
      {.name = "deep/inner/file.txt", .data = "inner"},  // no folder entries for its parents
      {.name = "link", .data = "/etc/passwd", .unix_mode = 0120777},
      {.name = "tool", .data = "#!/bin/sh\n", .unix_mode = 0106777},
      {.name = "a/../b.txt", .data = "b"},
  });
  // The last entry, "a/../b.txt", steps back but never above the stage, so it is accepted and
  // lands at "b.txt".
  ASSERT_TRUE(module_market::extract_market_archive(stage, archive));
  EXPECT_EQ(oxv::testing::read_file(stage / "docs/readme.md"), "hello");
  EXPECT_EQ(oxv::testing::read_file(stage / "deep/inner/file.txt"), "inner");
  // The entry is marked as a symbolic link in its mode, 0120777, yet it becomes a regular file
  // holding the target path as text. Nothing unpacked later can be led out of the stage through
  // it.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(stage / "link")));
  EXPECT_EQ(oxv::testing::read_file(stage / "link"), "/etc/passwd");
  // The entry asks for 06777, that is setuid, setgid and write access for everyone. What arrives
  // is 0755: the special bits and the write bits of group and others are gone, the execute bits
  // stay.
  EXPECT_EQ(oxv::testing::file_mode(stage / "tool") & 07777, 0755u);
  EXPECT_EQ(oxv::testing::read_file(stage / "b.txt"), "b");
}

TEST(MarketArchive, RefusesHostileArchivesWithTheirCodes) {
  struct Case {
    std::string name;
    std::string archive;
    // Compared as a prefix: the codes that end in ": " are followed by a detail this test does not
    // fix.
    std::string prefix;
  };
  // The name is built piece by piece because a plain literal with a NUL inside would be cut at
  // that NUL on conversion to std::string.
  std::string nul_name = "a";
  nul_name.push_back('\0');
  nul_name += "b";
  // "a/../../x" goes down one level and up two, so it ends above the stage, unlike the
  // "a/../b.txt" accepted earlier. The size row declares 4 bytes for 10 bytes of data and is
  // caught while the data is copied, not when the headers are read.
  const std::vector<Case> cases = {
      {"parent", oxv::testing::raw_zip({{.name = "../x", .data = "x"}}), "market-zip-path-traversal"},
      {"climbs", oxv::testing::raw_zip({{.name = "a/../../x", .data = "x"}}), "market-zip-path-traversal"},
      {"absolute", oxv::testing::raw_zip({{.name = "/abs", .data = "x"}}), "market-zip-path-traversal"},
      {"nul", oxv::testing::raw_zip({{.name = nul_name, .data = "x"}}), "market-zip-path-traversal"},
      {"not a zip", "plain text, not an archive", "market-zip: "},
      {"encrypted", oxv::testing::raw_zip({{.name = "x", .data = "x", .encrypted = true}}), "market-zip-entry: "},
      {"lies about its size",
       oxv::testing::raw_zip({{.name = "x", .data = "0123456789", .deflate = true, .declared_size = 4}}),
       "market-extract-copy: "},
  };
  for (const auto& c : cases) {
    oxv::testing::TempHome home;
    const fs::path stage = home.root() / "stage";
    fs::create_directories(stage);
    auto result = module_market::extract_market_archive(stage, c.archive);
    ASSERT_FALSE(result) << c.name;
    EXPECT_TRUE(result.error().starts_with(c.prefix)) << c.name << ": " << result.error();
  }
}

TEST(MarketArchive, DeclaredSizesUpToTheLimitPass) {
  oxv::testing::TempHome home;
  const fs::path stage = home.root() / "stage";
  fs::create_directories(stage);
  // Exactly the limit passes the size check (the short data then fails the copy); one more byte does not.
  const std::string at_limit = oxv::testing::raw_zip({{.name = "huge", .data = "x", .deflate = true, .declared_size = 2147483648ULL}});
  auto at = module_market::extract_market_archive(stage, at_limit);
  ASSERT_FALSE(at);
  EXPECT_TRUE(at.error().starts_with("market-extract-copy: ")) << at.error();
  // A second folder keeps leftovers of the first attempt out of the existence checks below.
  const fs::path fresh = home.root() / "fresh";
  fs::create_directories(fresh);
  // The one byte of "first" plus 2147483648 declared for "huge" is one byte over the default
  // limit, so the sum over the entries counts, not the largest entry.
  const std::string over = oxv::testing::raw_zip({{.name = "first", .data = "1"},
                                                  {.name = "huge", .data = "x", .deflate = true, .declared_size = 2147483648ULL}});
  EXPECT_EQ(module_market::extract_market_archive(fresh, over).error(), "market-extracted-too-large");
  // Entries are written as they are reached, so a refusal can leave earlier files in the stage.
  // The entry that breaks the limit is not even created.
  EXPECT_TRUE(fs::exists(fresh / "first"));
  EXPECT_FALSE(fs::exists(fresh / "huge"));
  // A small limit: 4 + 6 passes, 4 + 7 stops before the second entry.
  EXPECT_TRUE(module_market::extract_market_archive(
      stage, oxv::testing::raw_zip({{.name = "a", .data = "1234"}, {.name = "b", .data = "123456"}}), 10));
  // The count starts at zero with this call: the 10 bytes that the previous call put into the same
  // stage do not matter, or "c" could not have been written.
  EXPECT_EQ(module_market::extract_market_archive(
                stage, oxv::testing::raw_zip({{.name = "c", .data = "1234"}, {.name = "d", .data = "1234567"}}), 10)
                .error(),
            "market-extracted-too-large");
  EXPECT_TRUE(fs::exists(stage / "c"));
  EXPECT_FALSE(fs::exists(stage / "d"));
}

// ---- Inventory ----

struct MpkgPackage {
  oxv::testing::TempHome home;
  // Initialised from `home`, so it must stay declared after it; members are initialised in the
  // order of their declaration.
  fs::path root = home.root() / "pkg";
  module_market::AgentPackageManifest manifest;

  // A tool pack with an entrypoint and one more file, unpacked into `root`.
  MpkgPackage() {
    const std::vector<oxv::testing::MarketPackageFile> files = {{"bin/run.sh", "#!/bin/sh\n", 0755},
                                                                {"data/notes.txt", "notes"}};
    const std::string archive = oxv::testing::market_package_archive(files);
    // The manifest is made from the same file list as the archive, so lengths and digests agree
    // until a test changes one side.
    manifest = oxv::testing::market_package_manifest("com.test.pack", module_market::MarketPackageType::kToolPack,
                                                     "1.0.0", files, archive);
    // The entrypoint repeats the digest of its file record, the first in the list. Both have to
    // agree, so reordering `files` means changing this index too.
    manifest.entrypoint = module_market::ModuleEntrypoint{"mcp_process", "bin/run.sh", manifest.files[0].sha256, {}, {}};
    fs::create_directories(root);
    // EXPECT and not ASSERT, because a fatal assertion returns from the function and cannot be
    // used in a constructor.
    EXPECT_TRUE(module_market::extract_market_archive(root, archive));
  }
  // Gives "" for a package that passes, otherwise the error text. `installed` chooses between the
  // form in a stage and the form after installation, which may hold metadata files in its root.
  std::string check(bool installed = false) const {
    auto result = module_market::verify_market_package_files(manifest, root, installed);
    return result ? "" : result.error();
  }
};

TEST(MarketPackageFiles, APackageMatchingItsListPasses) {
  MpkgPackage pkg;
  // A folder that no record mentions is no fault; the inventory compares files.
  fs::create_directories(pkg.root / "empty");
  EXPECT_EQ(pkg.check(), "");
  // Digests in capitals must match as well, both against the files on disk and between the
  // entrypoint and its record, so both places are changed.
  for (auto& file : pkg.manifest.files) file.sha256 = oxv::text::ascii_upper(file.sha256);
  pkg.manifest.entrypoint->sha256 = oxv::text::ascii_upper(pkg.manifest.entrypoint->sha256);
  EXPECT_EQ(pkg.check(), "");
  EXPECT_EQ(*module_market::file_sha256_hex(pkg.root / "data/notes.txt"), oxv::crypto::sha256_hex("notes"));
}

TEST(MarketPackageFiles, RefusesEveryFaultWithItsText) {
  struct Case {
    std::string name;
    // Each change gets its own freshly unpacked package and may alter the manifest, the folder or
    // both.
    std::function<void(MpkgPackage&)> change;
    std::string expected;  // empty: passes
  };
  // "NOTES" has the same 5 bytes in length as "notes", so only the digest can tell them apart,
  // while "notes!" is already stopped by its length. The control character in the entrypoint kind
  // appears escaped in the message. ROOT stands for the package folder, whose path is not known
  // until the package exists.
  const std::vector<Case> cases = {
      {"schema", [](MpkgPackage& p) { p.manifest.schema_version = "2.0.0"; },
       "market package com.test.pack has unsupported schema 2.0.0"},
      {"built-in", [](MpkgPackage& p) { p.manifest.distribution = module_market::ModuleDistribution::kBuiltIn; },
       "com.test.pack is not a market package"},
      {"duplicate", [](MpkgPackage& p) { p.manifest.files.push_back(p.manifest.files[1]); },
       "market package com.test.pack declares duplicate file data/notes.txt"},
      {"parent path", [](MpkgPackage& p) { p.manifest.files[1].path = "../x"; },
       "invalid market package file path \"../x\""},
      {"current dir path", [](MpkgPackage& p) { p.manifest.files[1].path = "./data/notes.txt"; },
       "invalid market package file path \"./data/notes.txt\""},
      {"length", [](MpkgPackage& p) { oxv::testing::write_file(p.root / "data/notes.txt", "notes!"); },
       "market package file data/notes.txt length mismatch: expected 5, got 6"},
      {"digest", [](MpkgPackage& p) { oxv::testing::write_file(p.root / "data/notes.txt", "NOTES"); },
       "market package file data/notes.txt digest mismatch"},
      {"hidden file", [](MpkgPackage& p) { oxv::testing::write_file(p.root / ".hidden", "x"); },
       "market process package file .hidden is absent from the integrity file list"},
      {"link", [](MpkgPackage& p) { fs::create_symlink("data/notes.txt", p.root / "alias"); },
       "market package path " + (fs::path("ROOT") / "alias").string() + " contains a symbolic link"},
      {"fifo", [](MpkgPackage& p) { ::mkfifo((p.root / "pipe").c_str(), 0600); },
       "market package path " + (fs::path("ROOT") / "pipe").string() + " is not a regular file"},
      {"non-UTF-8 name", [](MpkgPackage& p) { oxv::testing::write_file(p.root / "bad\xff", "x"); },
       "package file " + oxv::text::to_valid_utf8((fs::path("ROOT") / "bad\xff").string()) + " is not valid UTF-8"},
      {"receipt in stage", [](MpkgPackage& p) { oxv::testing::write_file(p.root / "receipt.json", "{}"); },
       "market process package file receipt.json uses a reserved metadata name"},
      {"no entrypoint", [](MpkgPackage& p) { p.manifest.entrypoint.reset(); },
       "market process package com.test.pack is missing its entrypoint"},
      {"entrypoint kind", [](MpkgPackage& p) { p.manifest.entrypoint->kind = "wasm\n"; },
       "market package com.test.pack has unsupported entrypoint kind \"wasm\\n\""},
      {"undeclared entrypoint", [](MpkgPackage& p) { p.manifest.entrypoint->path = "bin/other.sh"; },
       "market package entrypoint bin/other.sh is absent from the integrity file list"},
      {"entrypoint digest", [](MpkgPackage& p) { p.manifest.entrypoint->sha256 = std::string(64, 'b'); },
       "market package entrypoint bin/run.sh digest differs from its file record"},
      {"directory declared", [](MpkgPackage& p) { p.manifest.files[1].path = "data"; },
       "market package path ROOT/data is not a file"},
      {"agent with extras",
       [](MpkgPackage& p) {
         // An agent package may carry files that its list does not name. The same extra file in a
         // tool pack is refused, as the ".hidden" row shows.
         p.manifest.package_type = module_market::MarketPackageType::kAgent;
         oxv::testing::write_file(p.root / "extra", "x");
       },
       ""},
  };
  for (const auto& c : cases) {
    MpkgPackage pkg;
    c.change(pkg);
    std::string expected = c.expected;
    // Replaces the first ROOT only, so an expected text can name the package folder once.
    if (auto at = expected.find("ROOT"); at != std::string::npos) expected.replace(at, 4, pkg.root.string());
    EXPECT_EQ(pkg.check(), expected) << c.name;
  }
}

TEST(MarketPackageFiles, TheInstalledFormToleratesMetadataInTheRootOnly) {
  MpkgPackage pkg;
  // These names are accepted in the root because the check runs in its installed form. In a stage,
  // "receipt.json" is refused as a reserved name.
  oxv::testing::write_file(pkg.root / "receipt.json", "{}");
  oxv::testing::write_file(pkg.root / "plugin-v2.json", "{}");
  oxv::testing::write_file(pkg.root / "manifest-v1.json", "{}");
  EXPECT_EQ(pkg.check(true), "");
  // The tolerance depends on the whole relative path, not on the file name: one folder down, the
  // same name is an ordinary unlisted file.
  oxv::testing::write_file(pkg.root / "data/receipt.json", "{}");
  EXPECT_EQ(pkg.check(true), "market process package file data/receipt.json is absent from the integrity file list");
}

TEST(MarketPackageFiles, ResolvesDeclaredPathsWithoutFollowingLinks) {
  MpkgPackage pkg;
  // The doubled slash is accepted here, and the result is the canonical path on disk.
  EXPECT_EQ(*module_market::resolve_market_package_file(pkg.root, "data//notes.txt"),
            fs::canonical(pkg.root / "data/notes.txt"));
  // The link points to a folder of the same package and is still refused. The path is checked part
  // by part, so the message names the link itself and not the file asked for behind it.
  fs::create_symlink(pkg.root / "data", pkg.root / "linked");
  EXPECT_EQ(module_market::resolve_market_package_file(pkg.root, "linked/notes.txt").error(),
            "market package path " + (pkg.root / "linked").string() + " contains a symbolic link");
  EXPECT_EQ(module_market::resolve_market_package_file(pkg.root, "/etc/passwd").error(),
            "invalid market package file path \"/etc/passwd\"");
  // A regular file in the middle of a path ends the walk, and the message names that file instead
  // of the missing "x" below it.
  EXPECT_EQ(module_market::resolve_market_package_file(pkg.root, "bin/run.sh/x").error(),
            "market package path " + (pkg.root / "bin/run.sh").string() + " is not a directory");
}

// ---- Recovery ----

struct MrecTree {
  oxv::testing::TempHome home;
  fs::path root = home.root() / "store";
  // The layout the recovery pass reads: market, package type, module id, and in the module folder
  // one folder per version beside the active receipt and the transaction marker. Nothing of it
  // exists until a helper below writes it, so a test sets up just the state it needs.
  fs::path module = root / "market" / "tool_pack" / "com.test.pack";

  // The fixed default time makes the receipts of one version identical in the version folder, the
  // active file and the marker, so a mismatch in a test comes from the version.
  Json receipt(std::string_view version, uint64_t at = 1700000000000ULL) const {
    Json r = oxv::testing::market_receipt("com.test.pack", "tool_pack", version);
    r["installed_at"] = at;
    return r;
  }
  // Writes a version folder that holds nothing but its receipt.
  void version(std::string_view v) const {
    oxv::testing::write_file(module / std::string(v) / "receipt.json", oxv::json::pretty(receipt(v)));
  }
  void active(std::string_view v) const { oxv::testing::write_file(module / "active.json", oxv::json::pretty(receipt(v))); }
  // Describes a switch from `previous` to `next`. Without a previous version the field is written
  // as null, which marks a first install.
  void marker(bool committed, std::string_view next, std::optional<std::string_view> previous,
              std::string_view schema = "1.0.0") const {
    Json m{{"schema_version", schema}, {"committed", committed}, {"next", receipt(next)},
           {"previous", previous ? receipt(*previous) : Json()}};
    oxv::testing::write_file(module / "market-transaction-v1.json", oxv::json::pretty(m));
  }
  // Runs the pass over the whole store, not just this module; "" means that it succeeded.
  std::string recover() const {
    auto result = module_market::recover_market_transactions(root);
    return result ? "" : result.error();
  }
  // Reads the receipt back from disk, so it shows what the pass left there.
  std::string active_version() const {
    return Json::parse(oxv::testing::read_file(module / "active.json"))["version"].get<std::string>();
  }
};

TEST(MarketRecovery, FinishesOrRollsBackEveryConsistentState) {
  {
    MrecTree t;
    EXPECT_EQ(t.recover(), "");  // no market folder
  }
  {
    MrecTree t;  // committed, clean-up deferred
    t.version("1.0.0");
    t.version("2.0.0");
    t.active("2.0.0");
    // The new version is committed and active, so just the marker goes. The folder of the previous
    // version stays.
    t.marker(true, "2.0.0", "1.0.0");
    EXPECT_EQ(t.recover(), "");
    EXPECT_FALSE(fs::exists(t.module / "market-transaction-v1.json"));
    EXPECT_TRUE(fs::exists(t.module / "1.0.0"));
    EXPECT_TRUE(fs::exists(t.module / "2.0.0"));
  }
  {
    MrecTree t;  // first install activated, not committed
    t.version("1.0.0");
    t.active("1.0.0");
    // With no previous version to return to, rolling back means removing the version, its active
    // receipt and the module folder itself.
    t.marker(false, "1.0.0", std::nullopt);
    EXPECT_EQ(t.recover(), "");
    EXPECT_FALSE(fs::exists(t.module));
  }
  {
    MrecTree t;  // pending over a previous version, active receipt gone
    t.version("1.0.0");
    t.version("2.0.0");
    // The marker is all that still tells which version was in use. The pass writes the active
    // receipt again from the previous version and deletes the folder of the one that was not
    // committed.
    t.marker(false, "2.0.0", "1.0.0");
    EXPECT_EQ(t.recover(), "");
    EXPECT_EQ(t.active_version(), "1.0.0");
    EXPECT_FALSE(fs::exists(t.module / "2.0.0"));
  }
  {
    MrecTree t;  // pending, still the previous active, next never activated
    t.version("1.0.0");
    t.active("1.0.0");
    // The folder of 2.0.0 was never made, and rolling back does not demand it: the active receipt
    // is already right and the marker is dropped.
    t.marker(false, "2.0.0", "1.0.0");
    EXPECT_EQ(t.recover(), "");
    EXPECT_EQ(t.active_version(), "1.0.0");
    EXPECT_FALSE(fs::exists(t.module / "market-transaction-v1.json"));
  }
  {
    MrecTree t;  // the mend: a module folder left empty goes
    fs::create_directories(t.module);
    EXPECT_EQ(t.recover(), "");
    EXPECT_FALSE(fs::exists(t.module));
  }
}

TEST(MarketRecovery, InconsistentStatesStopThePassAndChangeNothing) {
  struct Case {
    std::string name;
    std::function<void(const MrecTree&)> make;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"committed differs",
       [](const MrecTree& t) {
         t.version("1.0.0");
         t.version("2.0.0");
         // The marker says that the change to 2.0.0 is final while the active receipt still names
         // 1.0.0. The pass does not choose between them.
         t.active("1.0.0");
         t.marker(true, "2.0.0", "1.0.0");
       },
       "committed market transaction for com.test.pack differs from active receipt"},
      {"pending conflicts",
       [](const MrecTree& t) {
         t.version("1.0.0");
         t.version("3.0.0");
         // 3.0.0 is neither the next nor the previous version of the marker, so neither finishing
         // nor rolling back would fit.
         t.active("3.0.0");
         t.marker(false, "2.0.0", "1.0.0");
       },
       "pending market transaction for com.test.pack conflicts with active receipt"},
      {"missing previous",
       [](const MrecTree& t) {
         t.version("2.0.0");
         t.active("2.0.0");
         // The active receipt agrees with the marker here, yet the pass stops, because a previous
         // version that the marker names must have its folder even after the commit.
         t.marker(true, "2.0.0", "1.0.0");
       },
       "market transaction for com.test.pack cannot restore missing version 1.0.0"},
      {"repeats version",
       [](const MrecTree& t) {
         t.version("1.0.0");
         t.active("1.0.0");
         // Next and previous are the same version, so removing the one would remove the other.
         t.marker(false, "1.0.0", "1.0.0");
       },
       "market transaction for com.test.pack repeats version 1.0.0"},
      {"schema",
       [](const MrecTree& t) {
         t.version("1.0.0");
         t.active("1.0.0");
         t.marker(false, "2.0.0", "1.0.0", "2.0.0");
       },
       "market transaction for com.test.pack has unsupported schema 2.0.0"},
      {"stage stem",
       [](const MrecTree& t) {
         t.version("1.0.0");
         t.active("1.0.0");
         // The name has the form of a stage, a dot, a version and a suffix with two numbers, so "1
         // 0" is taken out of it and checked as a version. A bad version stops the pass; the
         // folder is not skipped or deleted.
         fs::create_directories(t.module / ".1 0.tmp-install-1-2");
       },
       "invalid market package version \"1 0\""},
      {"module id", [](const MrecTree& t) { fs::create_directories(t.root / "market/tool_pack/bad id"); },
       "invalid market module id \"bad id\""},
      {"market a file", [](const MrecTree& t) { oxv::testing::write_file(t.root / "market", "x"); },
       "market root ROOT/market is not a regular directory"},
      {"linked module",
       [](const MrecTree& t) {
         t.version("1.0.0");
         t.active("1.0.0");
         // The target is a sound module, but a module folder must be a real one. Followed, the
         // link would bring the same module up under a second id.
         fs::create_symlink(t.module, t.root / "market/tool_pack/com.test.alias");
       },
       "module directory ROOT/market/tool_pack/com.test.alias is not a regular directory"},
  };
  for (const auto& c : cases) {
    MrecTree t;
    c.make(t);
    // Taken after the state is built and before the pass runs. Equality afterwards shows that the
    // checks come before any change, with the lock files left out of the comparison.
    const auto before = mpkg_tree(t.root);
    std::string expected = c.expected;
    if (auto at = expected.find("ROOT"); at != std::string::npos) expected.replace(at, 4, t.root.string());
    EXPECT_EQ(t.recover(), expected) << c.name;
    EXPECT_EQ(mpkg_tree(t.root), before) << c.name;
  }
}

TEST(MarketRecovery, RemovesStaleStagesAndTombstonesByTheNameRule) {
  MrecTree t;
  t.version("1.0.0");
  t.active("1.0.0");
  const fs::path type = t.root / "market/tool_pack";
  // Only the first name fits the rule: a dot, a version, ".tmp-install-" and exactly two numbers.
  // The others have three numbers, one number, no version or no suffix, and they are left alone
  // without an error.
  for (const char* name : {".1.0.0.tmp-install-12-3", ".1.0.0.tmp-install-1-2-3", ".1.0.0.tmp-install-12",
                           "..tmp-install-1-2", ".other"}) {
    // The inner folder makes each one non-empty, so the removal has to take the contents too.
    fs::create_directories(t.module / name / "x");
  }
  // Tombstones of an uninstall lie beside the module folders, with the module id in the name,
  // while stages lie inside a module folder. The second name has a third number and therefore
  // stays.
  fs::create_directories(type / ".com.gone.tmp-uninstall-4-5" / "1.0.0");
  fs::create_directories(type / ".com.gone.tmp-uninstall-4-5-6");
  EXPECT_EQ(t.recover(), "");
  EXPECT_FALSE(fs::exists(t.module / ".1.0.0.tmp-install-12-3"));
  EXPECT_TRUE(fs::exists(t.module / ".1.0.0.tmp-install-1-2-3"));
  EXPECT_TRUE(fs::exists(t.module / ".1.0.0.tmp-install-12"));
  EXPECT_TRUE(fs::exists(t.module / "..tmp-install-1-2"));
  EXPECT_TRUE(fs::exists(t.module / ".other"));
  EXPECT_FALSE(fs::exists(type / ".com.gone.tmp-uninstall-4-5"));
  EXPECT_TRUE(fs::exists(type / ".com.gone.tmp-uninstall-4-5-6"));
  // A second pass changes nothing.
  const auto before = mpkg_tree(t.root);
  EXPECT_EQ(t.recover(), "");
  EXPECT_EQ(mpkg_tree(t.root), before);
}

// The copy a package runs from: links copied as links, nothing followed, and run folders that are
// links or another user's refused before anything is written.
TEST(MarketRunCopy, CopiesIntoPrivateFoldersOnlyAndRefusesALinkedOne) {
  oxv::testing::TempHome home;
  const fs::path store = home.root() / "store";
  const fs::path version = home.root() / "pkg" / "1.0.0";
  fs::create_directories(store);
  oxv::testing::write_file(version / "bin/serve.sh", "#!/bin/sh\n");
  // The target does not exist, so a copy that followed the link would fail or lose the entry; it
  // must arrive as a link.
  fs::create_symlink(home.root() / "elsewhere", version / "link");
  auto copy = module_market::copy_market_package_to_run(store, "com.a.pack", "1.0.0", version);
  ASSERT_TRUE(copy) << copy.error();
  EXPECT_EQ(oxv::testing::read_file(*copy / "bin/serve.sh"), "#!/bin/sh\n");
  EXPECT_TRUE(fs::is_symlink(*copy / "link"));
  auto again = module_market::copy_market_package_to_run(store, "com.a.pack", "1.0.0", version);
  ASSERT_TRUE(again) << again.error();
  // The second copy for the same module and version goes to a new folder, and the first is gone
  // afterwards. A path from an earlier call may therefore no longer exist after the next one.
  EXPECT_FALSE(fs::exists(*copy));

  const fs::path outside = home.root() / "outside";
  fs::create_directories(outside);
  const fs::path linked_store = home.root() / "linked-store";
  fs::create_directories(linked_store);
  // The run folder of this store is a link to a folder elsewhere. The refusal has to come before
  // the first write, which the empty target confirms.
  fs::create_symlink(outside, linked_store / "run");
  EXPECT_EQ(module_market::copy_market_package_to_run(linked_store, "com.a.pack", "1.0.0", version).error(),
            (linked_store / "run").string() + " is not a private folder of this program");
  EXPECT_TRUE(fs::is_empty(outside));
  // The module id becomes part of the run path, so it has to be one plain name: empty, "..", and a
  // name with a slash are refused. The version is held to the same kind of rule below.
  for (const std::string id : {"", "..", "a/b"}) {
    EXPECT_FALSE(module_market::copy_market_package_to_run(store, id, "1.0.0", version)) << id;
  }
  EXPECT_FALSE(module_market::copy_market_package_to_run(store, "com.a.pack", "../x", version));
}

}  // namespace
