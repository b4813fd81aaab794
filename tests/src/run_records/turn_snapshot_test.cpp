// Turn snapshots on real trees: ids and manifests, the content-addressed walk with its bounds and cache,
// the shadow git engine in real repositories (with and without commits, linked worktree, home top level,
// nested repository, git missing), the line diff's fixed examples, summaries and details of both
// engines with patches checked by `git apply --check`, and the finalizing of a turn.
#include "run_records/turn_snapshot.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/crypto.h"
#include "common/fs.h"
#include "common/process.h"
#include "common/settings.h"
#include "run_records/turn_snapshot_engine.h"
#include "run_records/worktree_task.h"
#include "support/temp_home.h"
#include "support/test_files.h"

namespace {

namespace fs = std::filesystem;
namespace ts = run_records::turn_snapshot;
using oxv::testing::read_file;
using oxv::testing::write_file;

// git in `dir`; the test fails when git is missing or the call fails.
std::string ts_git(const fs::path& dir, std::vector<std::string> args) {
  // Identity and default branch are passed with each call, so a commit works on a machine with no
  // git configuration and the result does not depend on the user's own settings.
  std::vector<std::string> argv{"git", "-C", dir.string(), "-c", "user.name=t", "-c", "user.email=t@example.com",
                                "-c", "init.defaultBranch=main"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto out = oxv::process::run(argv);
  EXPECT_TRUE(out.has_value()) << "git is needed: apt-get install git";
  // EXPECT only records a failure and goes on, so this return keeps the lines below from reading a
  // result that is not there.
  if (!out) return {};
  EXPECT_TRUE(out->success()) << fmt::format("{}", fmt::join(args, " ")) << ": " << out->err;
  return out->out;
}

// Makes a file of exactly `size` bytes by seeking to the last one and writing it; the gap reads as
// zeros and on most file systems takes no disk space, so files just over a limit stay cheap. For
// 8,388,609 it seeks to 8,388,608 and puts one byte. Size 0 returns early, since the offset would
// be -1.
void sparse_file(const fs::path& path, uint64_t size) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  if (size == 0) return;
  out.seekp(static_cast<std::streamoff>(size) - 1);
  out.put('x');
}

// The workspace is a folder below the temporary root, not the root itself, so a test can put
// copies, a linked worktree or an empty bin folder beside it without the capture walking over
// them.
class TurnSnapshot : public ::testing::Test {
 protected:
  void SetUp() override {
    // Resolved first because tests compare paths as text, such as `abs_path` and the object
    // folder; a temporary folder reached through a link would otherwise give a different spelling
    // of the same place.
    root_ = oxv::fs::canonical(home_.root()).value();
    ws_ = root_ / "ws";
    fs::create_directories(ws_);
  }
  // Needs an id that names a manifest: a "cas:" id has one, a two-part "git:h:t" does not. When
  // loading fails the caller gets an empty manifest, so its own expectations fail as well instead
  // of the process stopping.
  ts::StoredManifest manifest_of(const ts::TurnSnapshotRef& ref) {
    auto id = ts::parse_snapshot_id(ref.id);
    EXPECT_TRUE(id.has_value());
    auto manifest = ts::load_manifest(*id->manifest_id);
    EXPECT_TRUE(manifest.has_value()) << manifest.error();
    return manifest.value_or(ts::StoredManifest{});
  }
  // Keeps the order of the manifest's own container. The expected lists are in byte order, where
  // "big/exact.PDF" comes before "big/exact.png" because capitals sort first.
  std::vector<std::string> paths_of(const ts::StoredManifest& m) {
    std::vector<std::string> out;
    for (const auto& [path, entry] : m.files) out.push_back(path);
    return out;
  }
  oxv::testing::TempHome home_;
  fs::path root_;
  fs::path ws_;
};

TEST(TurnSnapshotIds, ParseAndManifestIds) {
  // Space around the text and around a cas id is dropped, a fourth git field is ignored, and an
  // empty manifest field counts as none: " git:h:t:m:extra " gives h, t and m, while "git:h:t:"
  // gives h and t alone. An empty hash or a missing tree is an error that quotes the input.
  struct Case {
    std::string text;
    std::string expect;  // "git:<hash>|<tree>|<manifest>", "cas:<manifest>" or the error
  } cases[] = {
      {"git:h:t", "git:h|t|"},
      {" git:h:t:m:extra ", "git:h|t|m"},
      {"git:h:t:", "git:h|t|"},
      {"git:", "invalid git snapshot id: git:"},
      {"git::t", "invalid git snapshot id: git::t"},
      {"git:h", "invalid git snapshot id: git:h"},
      {"cas:  m1 ", "cas:m1"},
      {"cas:   ", "empty cas manifest id"},
      {"zip:1", "unsupported snapshot id: zip:1"},
  };
  for (const auto& c : cases) {
    auto id = ts::parse_snapshot_id(c.text);
    std::string got;
    if (!id) got = id.error();
    else if (id->kind == ts::SnapshotId::Kind::cas) got = "cas:" + *id->manifest_id;
    else got = "git:" + id->workspace_hash + "|" + id->tree_id + "|" + id->manifest_id.value_or("");
    EXPECT_EQ(got, c.expect) << c.text;
  }
  oxv::testing::TempHome home;
  // The id becomes part of a file name, so separators and ".." are refused wherever they stand;
  // "x..y" is refused too, which shows the rule looks at the text and not at path components.
  for (const char* bad : {"", "  ", "a/b", "a\\b", "..", "x..y"}) {
    EXPECT_EQ(ts::load_manifest(bad).error(), "invalid manifest id") << bad;
  }
  // The refused loads must not create the snapshot folder as a side effect. The next id is well
  // formed but absent, so it gets a read error instead; only the start is compared, as the reason
  // after it comes from the system.
  EXPECT_FALSE(fs::exists(ts::snapshots_root()));
  EXPECT_TRUE(ts::load_manifest("cas_1_1").error().starts_with("读取轮次快照清单失败 (cas_1_1): "));
  const std::string a = ts::make_manifest_id("cas"), b = ts::make_manifest_id("cas");
  EXPECT_TRUE(a.starts_with("cas_") && a != b);
  EXPECT_EQ(ts::workspace_hash("/w").size(), 16u);
  // The workspace hash is the first 16 hex digits, or 64 bits, of the SHA-256 of the path text, so
  // two spellings of one folder would hash differently here.
  EXPECT_EQ(ts::workspace_hash("/w"), oxv::crypto::sha256_hex("/w").substr(0, 16));
}

TEST(TurnSnapshotIds, VerbatimPrefixIsATextRule) {
  struct Case {
    // The prefix goes only before a letter with a colon, or before UNC in either case, where two
    // backslashes take its place. "1:" and a lone "C" keep it, and so does a path holding a byte
    // that is not valid UTF-8.
    std::string in, out;
  } cases[] = {{"\\\\?\\C:\\work", "C:\\work"},           {"\\\\?\\UNC\\srv\\share", "\\\\srv\\share"},
               {"\\\\?\\unc\\srv\\s", "\\\\srv\\s"},       {"\\\\?\\1:\\x", "\\\\?\\1:\\x"},
               {"\\\\?\\C", "\\\\?\\C"},                   {"/home/u/ws", "/home/u/ws"},
               {std::string("\\\\?\\C:\xff"), std::string("\\\\?\\C:\xff")}};
  for (const auto& c : cases) EXPECT_EQ(run_records::worktree_task::strip_verbatim_prefix(c.in).native(), c.out) << c.in;
}

TEST(TurnSnapshotLineDiff, WorkedExamples) {
  const ts::LineDiff abc = ts::line_diff("p", "a\nb\nc\n", "a\nB\nc\n", true);
  EXPECT_EQ(abc.added, 1u);
  EXPECT_EQ(abc.deleted, 1u);
  EXPECT_EQ(abc.patch, "--- a/p\n+++ b/p\n@@ -1,3 +1,3 @@\n a\n-b\n+B\n c\n");

  // A missing final newline is not a changed line: both counts stay 0, yet the texts differ, so a
  // patch of context lines alone comes out. Identical texts, checked below, give an empty patch.
  const ts::LineDiff eol = ts::line_diff("p", "a\nb", "a\nb\n", true);
  EXPECT_EQ(eol.added, 0u);
  EXPECT_EQ(eol.deleted, 0u);
  EXPECT_EQ(eol.patch, "--- a/p\n+++ b/p\n@@ -1,2 +1,2 @@\n a\n b\n");

  // An empty old side is written as "-0,0". The CR of a CRLF ending is stripped, and the last line
  // counts without a newline, which makes three added lines.
  EXPECT_EQ(ts::line_diff("n", "", "x\ny\r\nz", true).patch, "--- a/n\n+++ b/n\n@@ -0,0 +1,3 @@\n+x\n+y\n+z\n");
  EXPECT_EQ(ts::line_diff("n", "same", "same", true).patch, "");

  // Context: three lines each side of the change at most.
  const ts::LineDiff mid = ts::line_diff("f", "1\n2\n3\n4\n5\n6\n7\n8\n9\n", "1\n2\n3\n4\nV\n6\n7\n8\n9\n", true);
  EXPECT_EQ(mid.patch, "--- a/f\n+++ b/f\n@@ -2,7 +2,7 @@\n 2\n 3\n 4\n-5\n+V\n 6\n 7\n 8\n");

  // Past 1,200 script lines the patch is cut; the counts are not.
  std::string many;
  for (int i = 0; i < 1500; ++i) many += "l" + std::to_string(i) + "\n";
  // The cut falls after l0 to l1199, which is 1,200 lines, so the file and hunk headers do not use
  // up the allowance.
  const ts::LineDiff big = ts::line_diff("g", "", many, true);
  EXPECT_EQ(big.added, 1500u);
  EXPECT_TRUE(big.patch.ends_with("+l1199\n... (diff truncated)\n")) << big.patch.substr(big.patch.size() - 40);

  // Over 400,000 cells: delete all, then insert all, even where lines match.
  std::string before, after;
  for (int i = 0; i < 700; ++i) {
    before += "s" + std::to_string(i) + "\n";
    after += (i % 2 ? "s" : "t") + std::to_string(i) + "\n";
  }
  const ts::LineDiff wide = ts::line_diff("w", "head\n" + before + "tail\n", "head\n" + after + "tail\n", false);
  // 699 x 699 middle lines: past the bound.
  EXPECT_EQ(wide.added, 699u);
  EXPECT_EQ(wide.deleted, 699u);
  // About 200 x 200: compared line by line, so only the changed half counts.
  const ts::LineDiff narrow = ts::line_diff("w", before.substr(0, 1000), after.substr(0, 1000), false);
  EXPECT_LT(narrow.added, 150u);
  EXPECT_EQ(narrow.added, narrow.deleted);
}

TEST_F(TurnSnapshot, ContentAddressedWalkAndLimits) {
  oxv::settings::ScopedOverrides env;
  // Forcing the engine keeps the result the same even if the temporary folder lies inside a
  // repository. The spaces check that the value is trimmed.
  env.set("OXVANTIS_FORCE_CAS_SNAPSHOT", " 1 ");
  write_file(ws_ / "b.txt", "same\n");
  write_file(ws_ / "a.txt", "same\n");
  write_file(ws_ / "run.sh", "#!/bin/sh\n");
  fs::permissions(ws_ / "run.sh", fs::perms::owner_exec, fs::perm_options::add);
  // Names are matched at any depth: `sub/.git` is skipped as well as folders at the top. Office
  // lock files are caught by their "~$" start and not by their extension.
  for (const char* skipped : {".DS_Store", "Thumbs.db", "~$report.docx", "node_modules/x.js", "build/y.txt",
                              ".oxvantis/z", "sub/.git/HEAD"})
    write_file(ws_ / skipped, "skip");
  // The link is not followed or recorded, though its target is an ordinary file: "link.txt" is
  // missing from the expected paths.
  fs::create_symlink(ws_ / "a.txt", ws_ / "link.txt");
  std::string deep = "d";
  for (int i = 0; i < 9; ++i) deep += "/d";
  write_file(ws_ / deep / "ten.txt", "10");          // ten folders below: kept
  write_file(ws_ / deep / "e" / "eleven.txt", "11");  // eleven: not
  // Both limits include their own value: 8,388,608 bytes is kept and one more is not. A PDF has
  // the larger limit of 33,554,432 whatever the case of its extension, while a PNG falls under the
  // ordinary one.
  sparse_file(ws_ / "big" / "exact.png", ts::kLargeFileBytes);
  sparse_file(ws_ / "big" / "over.png", ts::kLargeFileBytes + 1);
  sparse_file(ws_ / "big" / "over.txt", ts::kLargeFileBytes + 1);
  sparse_file(ws_ / "big" / "exact.PDF", ts::kOfficeFileBytes);
  sparse_file(ws_ / "big" / "over.pdf", ts::kOfficeFileBytes + 1);

  auto ref = ts::capture_workspace_snapshot(ws_);
  ASSERT_TRUE(ref.has_value()) << ref.error();
  EXPECT_EQ(ref->engine, "cas_manifest");
  EXPECT_TRUE(ref->id.starts_with("cas:cas_"));
  EXPECT_EQ(ref->workspace_hash, ts::workspace_hash(ws_));
  const ts::StoredManifest m = manifest_of(*ref);
  std::vector<std::string> expected{"a.txt", "b.txt", "big/exact.PDF", "big/exact.png", deep + "/ten.txt", "run.sh"};
  EXPECT_EQ(paths_of(m), expected);
  EXPECT_EQ(m.files.at("a.txt").sha256, m.files.at("b.txt").sha256);
  EXPECT_TRUE(m.files.at("run.sh").executable);
  EXPECT_FALSE(m.files.at("a.txt").executable);
  EXPECT_EQ(m.git_object_dir, std::nullopt);
  // Left out for their size alone, and so recorded; what the walk never reaches is not.
  std::vector<std::string> unheld;
  for (const auto& [path, file] : m.unheld) unheld.push_back(path + ":" + std::to_string(file.size));
  EXPECT_EQ(unheld, (std::vector<std::string>{"big/over.pdf:33554433", "big/over.png:8388609",
                                              "big/over.txt:8388609"}));

  // Compact JSON, "mtime_ns" a plain number, "git_object_dir" null.
  const std::string text = read_file(ts::manifest_path(m.id));
  EXPECT_EQ(text.find(' '), std::string::npos);
  EXPECT_NE(text.find(",\"git_object_dir\":null,"), std::string::npos);
  // Nanoseconds since 1970 are about 1.7e18, past the 2^53 (about 9.0e15) up to which a double
  // holds every integer, so the digits are compared exactly to catch a detour through floating
  // point.
  EXPECT_NE(text.find("\"mtime_ns\":" + std::to_string(m.files.at("a.txt").mtime_ns) + ","), std::string::npos);
  EXPECT_TRUE(text.starts_with("{\"id\":\"" + m.id + "\",\"workspace_hash\":"));
}

TEST_F(TurnSnapshot, EmptyWorkspaceCacheAndBlobs) {
  oxv::settings::ScopedOverrides env;
  env.set("OXVANTIS_FORCE_CAS_SNAPSHOT", "1");
  auto empty = ts::capture_workspace_snapshot(ws_);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(manifest_of(*empty).files.empty());
  // Nothing left out: no "unheld" key, so the manifest reads as before it existed.
  EXPECT_TRUE(read_file(ts::manifest_path(manifest_of(*empty).id)).ends_with(",\"files\":{}}"));

  write_file(ws_ / "a.txt", "alpha\n");
  auto first = ts::capture_workspace_snapshot(ws_);
  ASSERT_TRUE(first.has_value());
  const std::string digest = manifest_of(*first).files.at("a.txt").sha256;
  const fs::path blob = ts::cas_blob_path(digest);
  EXPECT_EQ(read_file(blob), "alpha\n");
  EXPECT_EQ(blob.parent_path().filename(), digest.substr(0, 2));
  // An unchanged file comes from the cache: the blob stays as it was.
  const auto blob_time = fs::last_write_time(blob);
  auto second = ts::capture_workspace_snapshot(ws_);
  ASSERT_TRUE(second.has_value());
  // Every capture here writes a manifest under a new id, even when no file changed; what the
  // captures share are the blobs.
  EXPECT_NE(second->id, first->id);
  EXPECT_EQ(fs::last_write_time(blob), blob_time);
  // A blob deleted by hand is written again from the file.
  fs::remove(blob);
  // A cache entry is not enough by itself: the capture also has to notice that the blob is gone.
  // Otherwise the new manifest would name content that nothing can restore.
  ASSERT_TRUE(ts::capture_workspace_snapshot(ws_).has_value());
  EXPECT_EQ(read_file(blob), "alpha\n");
  EXPECT_EQ(ts::read_cas_blob(digest).value(), "alpha\n");
  EXPECT_TRUE(ts::read_cas_blob(std::string(64, 'f')).error().starts_with("读取快照数据块失败 (ffff"));
  // A digest turns into a path below the blob store, so text that is not a digest is refused
  // instead of being followed upwards.
  EXPECT_FALSE(ts::read_cas_blob("../../x").has_value());

  EXPECT_TRUE(ts::capture_workspace_snapshot(root_ / "missing").error().starts_with(
      "工作区目录不可访问 " + (root_ / "missing").string() + ": "));
}

TEST_F(TurnSnapshot, PoisonedLocksAreTakenOver) {
  oxv::settings::ScopedOverrides env;
  env.set("OXVANTIS_FORCE_CAS_SNAPSHOT", "1");
  write_file(ws_ / "a.txt", "a");
  // The exception exists only to unwind through both guards, which marks their locks as poisoned;
  // the empty handler then lets the test go on as a later caller in the same process would.
  try {
    auto held = ts::engine::snapshot_lock().lock_ignoring_poison();
    auto cache = ts::engine::entry_cache().lock_ignoring_poison();
    throw std::runtime_error("a holder crashed");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(ts::engine::snapshot_lock().is_poisoned());
  ASSERT_TRUE(ts::engine::entry_cache().is_poisoned());
  auto ref = ts::capture_workspace_snapshot(ws_);
  ASSERT_TRUE(ref.has_value());
  // The file still has its captured content, and is listed as restored all the same.
  EXPECT_EQ(ts::restore_paths_from_map(ws_, {{"a.txt", ref->id}})->restored, std::vector<std::string>{"a.txt"});
}

TEST_F(TurnSnapshot, AtMostFourThousandFiles) {
  oxv::settings::ScopedOverrides env;
  env.set("OXVANTIS_FORCE_CAS_SNAPSHOT", "1");
  // The numbers are padded to four digits so that name order is number order; the walk then keeps
  // f0000 to f3999 and drops exactly the last file.
  for (int i = 0; i < 4001; ++i) write_file(ws_ / "many" / fmt::format("f{:04}.txt", i), "x");
  auto ref = ts::capture_workspace_snapshot(ws_);
  ASSERT_TRUE(ref.has_value());
  const ts::StoredManifest m = manifest_of(*ref);
  EXPECT_EQ(m.files.size(), 4000u);
  EXPECT_TRUE(m.files.count("many/f3999.txt"));
  EXPECT_FALSE(m.files.count("many/f4000.txt"));

  // Files left out for their size are recorded up to the same bound; one that grew past its limit after
  // the walk saw it is recorded with its size as read.
  std::vector<ts::CandidateFile> oversize;
  // The path given for these candidates does not exist, so their entries can only come from the
  // size handed in and the files are never read.
  for (int i = 0; i < 4001; ++i)
    oversize.push_back({fmt::format("o{:04}.bin", i), ws_ / "absent", ts::kLargeFileBytes + 1, 0644, 1});
  sparse_file(ws_ / "grew.txt", 9u << 20);
  // The candidate claims 5 bytes while the file holds 9 MiB, as if it had grown in between. With
  // the 4,001 others that makes 4,002 files to record for 4,000 places, and the grown one must
  // still get its place.
  auto written = ts::write_cas_manifest(ts::make_manifest_id("cas"), ts::workspace_hash(ws_), std::nullopt,
                                        {{"grew.txt", ws_ / "grew.txt", 5, 0644, 1}}, oversize);
  ASSERT_TRUE(written.has_value()) << written.error();
  EXPECT_EQ(written->unheld.size(), 4000u);
  EXPECT_EQ(written->unheld.at("grew.txt").size, 9u << 20);
  EXPECT_FALSE(written->files.contains("grew.txt"));
  EXPECT_EQ(ts::load_manifest(written->id)->unheld, written->unheld);
}

// A repository made by the test, with the workspace inside it.
class TurnSnapshotGit : public TurnSnapshot {
 protected:
  // The base set-up runs first because it makes the workspace folder. The repository starts with
  // no commit; tests that need one make it themselves.
  void SetUp() override {
    TurnSnapshot::SetUp();
    repo_ = ws_;
    ts_git(repo_, {"init", "-q"});
  }
  fs::path repo_;
};

TEST_F(TurnSnapshotGit, ShadowCaptureWithAndWithoutCommits) {
  write_file(ws_ / "a.txt", "one\n");
  // Before any commit.
  auto first = ts::capture_workspace_snapshot(ws_);
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(first->engine, "shadow_git");
  auto id = ts::parse_snapshot_id(first->id).value();
  EXPECT_EQ(id.kind, ts::SnapshotId::Kind::git);
  EXPECT_EQ(id.workspace_hash, ts::workspace_hash(ws_));
  ASSERT_TRUE(id.manifest_id && id.manifest_id->starts_with("supp_"));
  const fs::path shadow = ts::shadow_repo_path(id.workspace_hash);
  EXPECT_TRUE(fs::is_regular_file(shadow / "HEAD"));
  // Zero turns off git's automatic garbage collection, which can prune objects that no ref
  // reaches. The next setting makes git print non-ASCII paths as they are instead of as quoted
  // octal escapes.
  EXPECT_EQ(ts_git(root_, {"--git-dir", shadow.string(), "config", "gc.auto"}), "0\n");
  EXPECT_EQ(ts_git(root_, {"--git-dir", shadow.string(), "config", "core.quotepath"}), "false\n");
  // The user's repository is left alone: no index, no objects from the capture.
  EXPECT_FALSE(fs::exists(repo_ / ".git" / "index"));

  ts_git(repo_, {"add", "a.txt"});
  ts_git(repo_, {"commit", "-q", "-m", "c1"});
  write_file(ws_ / "deck.pptx", "pk");
  // Three files of 10 MiB sit between the two limits. All are too big for the git tree, but the
  // .pptx is under the office limit and so goes into the supplementary manifest; the .bin and the
  // .png are in neither. The small deck is in both.
  sparse_file(ws_ / "huge.bin", 10u << 20);
  sparse_file(ws_ / "huge.pptx", 10u << 20);
  sparse_file(ws_ / "huge.png", 10u << 20);
  write_file(ws_ / "nested" / ".git" / "HEAD", "x");
  write_file(ws_ / "nested" / "pic.png", "png");
  auto second = ts::capture_workspace_snapshot(ws_);
  ASSERT_TRUE(second.has_value()) << second.error();
  const auto id2 = ts::parse_snapshot_id(second->id).value();
  const std::string exclude = read_file(shadow / "info" / "exclude");
  EXPECT_TRUE(exclude.starts_with(".git\n.oxvantis/\nnode_modules/\ntarget/\n.venv/\nvenv/\n__pycache__/\n.DS_Store\n"
                                  "Thumbs.db\n~$*\n"));
  // The leading slash ties the pattern to the workspace top, so a file of the same name in a
  // subfolder is not excluded with it.
  EXPECT_NE(exclude.find("\n/huge.bin\n"), std::string::npos);
  const std::string tree = ts_git(root_, {"--git-dir", shadow.string(), "ls-tree", "-r", "--name-only", id2.tree_id});
  EXPECT_NE(tree.find("a.txt\n"), std::string::npos);
  EXPECT_NE(tree.find("deck.pptx\n"), std::string::npos);
  EXPECT_EQ(tree.find("huge."), std::string::npos) << tree;
  const ts::StoredManifest supp = ts::load_manifest(*id2.manifest_id).value();
  // Nothing below "nested" is listed, since the walk stops at a folder with its own `.git`.
  EXPECT_EQ(paths_of(supp), (std::vector<std::string>{"deck.pptx", "huge.pptx"}));
  EXPECT_EQ(supp.git_object_dir, oxv::fs::canonical(repo_ / ".git" / "objects").value().string());

  auto blob = ts::read_git_blob(shadow, ws_, std::nullopt, id2.tree_id, "a.txt");
  ASSERT_TRUE(blob.has_value());
  EXPECT_EQ(blob->bytes, "one\n");
  EXPECT_EQ(blob->mode, "100644");
  // A path that is not in the tree and a folder both give no blob, so a caller has to handle an
  // empty result before using the bytes or mode.
  EXPECT_FALSE(ts::read_git_blob(shadow, ws_, std::nullopt, id2.tree_id, "missing.txt"));
  EXPECT_FALSE(ts::read_git_blob(shadow, ws_, std::nullopt, id2.tree_id, "nested"));
}

TEST_F(TurnSnapshotGit, DetectionRules) {
  write_file(ws_ / "sub" / "f.txt", "f");
  EXPECT_TRUE(ts::detect_git_object_dir(ws_).has_value());
  EXPECT_TRUE(ts::detect_git_object_dir(ws_ / "sub").has_value());
  {
    oxv::settings::ScopedOverrides env;
    // Only the value 1, after trimming, forces the other engine; "yes" leaves detection as it was.
    env.set("OXVANTIS_FORCE_CAS_SNAPSHOT", "yes");
    EXPECT_TRUE(ts::detect_git_object_dir(ws_).has_value());
    env.set("OXVANTIS_FORCE_CAS_SNAPSHOT", " 1 ");
    EXPECT_FALSE(ts::detect_git_object_dir(ws_).has_value());
    EXPECT_EQ(ts::capture_workspace_snapshot(ws_)->engine, "cas_manifest");
  }
  {
    // A repository whose top level is the home folder: its top level is captured by git, a folder
    // below it is not.
    oxv::settings::ScopedOverrides env;
    env.set("HOME", ws_.string());
    EXPECT_TRUE(ts::detect_git_object_dir(ws_).has_value());
    EXPECT_FALSE(ts::detect_git_object_dir(ws_ / "sub").has_value());
    EXPECT_EQ(ts::capture_workspace_snapshot(ws_ / "sub")->engine, "cas_manifest");
  }
  {
    // Without git on PATH: content-addressed.
    oxv::settings::ScopedOverrides env;
    // The folder exists but is empty, so the search for git finds nothing there, while the
    // repository itself is still in place.
    fs::create_directories(root_ / "emptybin");
    env.set("PATH", (root_ / "emptybin").string());
    EXPECT_FALSE(ts::detect_git_object_dir(ws_).has_value());
    auto ref = ts::capture_workspace_snapshot(ws_);
    ASSERT_TRUE(ref.has_value());
    EXPECT_EQ(ref->engine, "cas_manifest");
  }
  // Outside any repository.
  fs::create_directories(root_ / "plain");
  // This folder lies beside the workspace, not below it, because git looks for a repository
  // upwards through the parents.
  EXPECT_FALSE(ts::detect_git_object_dir(root_ / "plain").has_value());
}

TEST_F(TurnSnapshotGit, LinkedWorktreeAndNestedRepository) {
  write_file(ws_ / "a.txt", "a\n");
  ts_git(repo_, {"add", "a.txt"});
  ts_git(repo_, {"commit", "-q", "-m", "c1"});
  const fs::path linked = root_ / "linked";
  // Adding a worktree needs a commit to check out, hence the one above. In the linked folder
  // `.git` is a file pointing back to the main repository, so the object folder found must be the
  // main one.
  ts_git(repo_, {"worktree", "add", "-q", linked.string()});
  auto objects = ts::detect_git_object_dir(linked);
  ASSERT_TRUE(objects.has_value());
  EXPECT_EQ(*objects, oxv::fs::canonical(repo_ / ".git" / "objects").value());
  write_file(linked / "b.txt", "b\n");
  auto ref = ts::capture_workspace_snapshot(linked);
  ASSERT_TRUE(ref.has_value());
  EXPECT_EQ(ref->engine, "shadow_git");

  const fs::path nested = ws_ / "inner";
  fs::create_directories(nested);
  ts_git(nested, {"init", "-q"});
  // The innermost repository wins, although the folder also lies inside the outer one.
  EXPECT_EQ(*ts::detect_git_object_dir(nested), oxv::fs::canonical(nested / ".git" / "objects").value());
}

// Patches of text files apply to the before tree.
void expect_patch_applies(const fs::path& before_tree, const std::string& patch) {
  // The patch is stored beside the tree, so it is not part of what it is checked against.
  // `--check` only tests whether it would apply and changes no file, so one tree can serve several
  // calls.
  const fs::path file = before_tree / ".." / "change.patch";
  write_file(file, patch);
  auto out = oxv::process::run({"git", "-C", before_tree.string(), "apply", "--check", file.string()});
  ASSERT_TRUE(out.has_value());
  EXPECT_TRUE(out->success()) << out->err << "\n" << patch;
}

TEST_F(TurnSnapshot, ContentAddressedDiffs) {
  oxv::settings::ScopedOverrides env;
  env.set("OXVANTIS_FORCE_CAS_SNAPSHOT", "1");
  write_file(ws_ / "keep.txt", "k\n");
  write_file(ws_ / "edit.txt", "1\n2\n3\n4\n5\n");
  write_file(ws_ / "gone.txt", "g1\ng2\n");
  // The length is given because the bytes hold a NUL, at which a plain C string would end. That
  // NUL also makes the file binary for the diff, so it shows no line counts and an empty patch.
  write_file(ws_ / "pic.png", std::string("\x89PNG\0\x01", 6));
  auto start = ts::capture_workspace_snapshot(ws_).value();
  // Copied after the capture and before the edits, so this folder matches the start snapshot that
  // the patches are made against.
  fs::copy(ws_, root_ / "before", fs::copy_options::recursive);
  write_file(ws_ / "edit.txt", "1\n2\nthree\n4\n5\n6\n");
  fs::remove(ws_ / "gone.txt");
  write_file(ws_ / "new.txt", "x\ny\nz\n");
  write_file(ws_ / "pic.png", std::string("\x89PNG\0\x02", 6));
  write_file(ws_ / "big.txt", std::string(200000, 'a') + "\n");

  auto changes = ts::finalize_turn_changes(ws_, start);
  ASSERT_TRUE(changes.has_value()) << changes.error();
  std::vector<std::string> lines;
  for (const auto& s : changes->changed_files)
    lines.push_back(fmt::format("{} {} +{} -{}{}", s.path, s.status, s.added, s.deleted, s.is_binary ? " bin" : ""));
  EXPECT_EQ(lines, (std::vector<std::string>{"big.txt added +1 -0", "edit.txt modified +2 -1",
                                             "gone.txt deleted +0 -2", "new.txt added +3 -0",
                                             "pic.png modified +0 -0 bin"}));
  // Added lines are 1 + 2 + 3 and deleted ones 1 + 2; the binary file adds nothing to either.
  EXPECT_EQ(changes->total_added, 6u);
  EXPECT_EQ(changes->total_deleted, 3u);
  ASSERT_EQ(changes->deliverables.size(), 1u);
  EXPECT_EQ(ts::to_json_value(changes->deliverables[0]),
            oxv::Json({{"path", "pic.png"}, {"abs_path", (ws_ / "pic.png").string()}, {"ext", "png"},
                       {"size_bytes", 6}, {"status", "modified"}}));

  const std::string end_id = changes->end_snapshot->id;
  auto details = ts::diff_snapshot_details(ws_, start.id, end_id, std::nullopt).value();
  ASSERT_EQ(details.size(), 5u);
  EXPECT_FALSE(details[0].before_text);
  EXPECT_FALSE(details[0].after_text);  // 200,001 bytes: no preview, still a patch
  EXPECT_FALSE(details[0].patch.empty());
  EXPECT_EQ(details[1].before_text, "1\n2\n3\n4\n5\n");
  EXPECT_TRUE(details[3].patch.find("@@ -0,0 +1,3 @@") != std::string::npos);
  EXPECT_EQ(details[4].patch, "");
  // The patches are joined and checked in one go, so each must also end cleanly enough for the
  // next to follow it.
  std::string all;
  for (const auto& d : details)
    if (!d.summary.is_binary && d.summary.path != "big.txt") all += d.patch;
  expect_patch_applies(root_ / "before", all);

  auto one = ts::diff_snapshot_details(ws_, start.id, end_id, std::string(" edit.txt ")).value();
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(ts::to_json_value(one[0])["added"], 2);
  EXPECT_TRUE(ts::diff_snapshot_summaries(ws_, start.id, start.id)->empty());
  // The git id points at nothing that exists, so the mismatch must be found from the kinds of the
  // ids before either snapshot is loaded.
  EXPECT_EQ(ts::diff_snapshot_summaries(ws_, "git:h:t", start.id).error(), "快照引擎类型不匹配，无法跨引擎对比");

  // Without a start snapshot there is nothing to compare with, so no end snapshot is returned and
  // the turn still finalizes without an error.
  auto none = ts::finalize_turn_changes(ws_, std::nullopt).value();
  EXPECT_FALSE(none.start_snapshot || none.end_snapshot);
  EXPECT_TRUE(none.changed_files.empty() && none.deliverables.empty());
}

TEST_F(TurnSnapshotGit, ShadowDiffsWithRenameAndExtras) {
  // Twenty lines stay the same and one is added after the move, which keeps the files similar
  // enough for git to pair them as a rename.
  std::string body;
  for (int i = 0; i < 20; ++i) body += "line " + std::to_string(i) + "\n";
  write_file(ws_ / "old.txt", body);
  write_file(ws_ / "dir" / "keep.md", "k\n");
  write_file(ws_ / "doc.docx", "d1");
  auto start = ts::capture_workspace_snapshot(ws_).value();
  ASSERT_EQ(start.engine, "shadow_git");
  fs::copy(ws_, root_ / "before", fs::copy_options::recursive);
  fs::remove_all(root_ / "before" / ".git");
  fs::remove(ws_ / "old.txt");
  write_file(ws_ / "new.txt", body + "added line\n");
  write_file(ws_ / "dir" / "sub" / "x.TXT", "x\n");
  fs::remove(ws_ / "doc.docx");
  // At 20 MiB the deck is too large for the git tree, so it is reported through the supplementary
  // manifest alone, with no line counts.
  sparse_file(ws_ / "large.pptx", 20u << 20);
  write_file(ws_ / "Shot.PNG", "png");

  auto changes = ts::finalize_turn_changes(ws_, start);
  ASSERT_TRUE(changes.has_value()) << changes.error();
  std::vector<std::string> lines;
  for (const auto& s : changes->changed_files)
    lines.push_back(fmt::format("{} {}{} +{} -{}", s.path, s.status, s.old_path ? " from " + *s.old_path : "",
                                s.added, s.deleted));
  EXPECT_EQ(lines, (std::vector<std::string>{"Shot.PNG added +1 -0", "dir/sub/x.TXT added +1 -0",
                                             "doc.docx deleted +0 -1", "large.pptx added +0 -0",
                                             "new.txt renamed from old.txt +1 -0"}));
  std::vector<std::string> deliverables;
  for (const auto& d : changes->deliverables) deliverables.push_back(d.path + ":" + d.ext);
  // The deleted document is no deliverable, and the extension is given in lower case while the
  // path keeps its own.
  EXPECT_EQ(deliverables, (std::vector<std::string>{"Shot.PNG:png", "large.pptx:pptx"}));

  auto details = ts::diff_snapshot_details(ws_, start.id, changes->end_snapshot->id, std::nullopt).value();
  ASSERT_EQ(details.size(), 5u);
  const auto& renamed = details[4];
  EXPECT_EQ(renamed.before_text, body);
  EXPECT_EQ(renamed.after_text, body + "added line\n");
  EXPECT_TRUE(renamed.patch.starts_with("diff --git ")) << renamed.patch;
  // The rename patch has to find old.txt in the copied tree, while the other creates a file in a
  // folder that tree does not have yet.
  expect_patch_applies(root_ / "before", renamed.patch + details[1].patch);
  EXPECT_EQ(ts::diff_snapshot_summaries(ws_, start.id, "cas:x").error(), "快照引擎类型不匹配，无法跨引擎对比");
}

}  // namespace
