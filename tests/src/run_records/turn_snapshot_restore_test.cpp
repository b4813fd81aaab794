// Restoring files from turn snapshots and purging a workspace's snapshots, on real trees: both engines,
// refusals before any write, files the capture could not hold kept, files too large to hold recorded,
// listed and never touched, a failing git refusing instead of deleting, links planted at the temporary
// name, and the bytes a purge frees.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include <fmt/format.h>

#include "common/fs.h"
#include "common/process.h"
#include "common/settings.h"
#include "office_store/managed_workspace.h"
#include "run_records/turn_snapshot.h"
#include "run_records/workspace_backup.h"
#include "run_records/workspace_rollback.h"
#include "support/temp_home.h"
#include "support/test_files.h"

namespace {

namespace fs = std::filesystem;
namespace ts = run_records::turn_snapshot;
using oxv::testing::read_file;
using oxv::testing::read_file_or_missing;
using oxv::testing::write_file;

void rs_git(const fs::path& dir, std::vector<std::string> args) {
  std::vector<std::string> argv{"git", "-C", dir.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  auto out = oxv::process::run(argv);
  ASSERT_TRUE(out.has_value()) << "git is needed: apt-get install git";
  ASSERT_TRUE(out->success()) << out->err;
}

void rs_sparse(const fs::path& path, uint64_t size) {
  std::ofstream out(path, std::ios::binary);
  out.seekp(static_cast<std::streamoff>(size) - 1);
  out.put('x');
}

class TurnRestore : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    root_ = oxv::fs::canonical(home_.root()).value();
    ws_ = root_ / "ws";
    fs::create_directories(ws_);
    if (GetParam()) {
      rs_git(ws_, {"init", "-q"});
    } else {
      env_.set("OXVANTIS_FORCE_CAS_SNAPSHOT", "1");
    }
  }
  std::string capture() {
    auto ref = ts::capture_workspace_snapshot(ws_);
    EXPECT_TRUE(ref.has_value()) << ref.error();
    EXPECT_EQ(ref->engine, GetParam() ? "shadow_git" : "cas_manifest");
    return ref ? ref->id : std::string();
  }
  oxv::testing::TempHome home_;
  oxv::settings::ScopedOverrides env_;
  fs::path root_;
  fs::path ws_;
};

TEST_P(TurnRestore, RestoresDeletesAndPrunes) {
  write_file(ws_ / "a.txt", "before\n");
  write_file(ws_ / "run.sh", "#!/bin/sh\n");
  fs::permissions(ws_ / "run.sh", fs::perms::owner_exec | fs::perms::group_exec, fs::perm_options::add);
  write_file(ws_ / "deck.pptx", "deck-v1");
  const std::string start = capture();
  write_file(ws_ / "a.txt", "after\n");
  fs::remove(ws_ / "run.sh");
  write_file(ws_ / "deck.pptx", "deck-v2");
  write_file(ws_ / "made" / "deeper" / "new.txt", "new");
  const std::string end = capture();

  std::map<std::string, std::string> map{{"a.txt", start},      {"run.sh", start},    {"deck.pptx", start},
                                         {"made/deeper/new.txt", start}, {"never.txt", start}};
  auto outcome = ts::restore_paths_from_map(ws_, map);
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  EXPECT_EQ(outcome->restored, (std::vector<std::string>{"a.txt", "deck.pptx", "run.sh"}));
  EXPECT_EQ(outcome->deleted, (std::vector<std::string>{"made/deeper/new.txt"}));
  EXPECT_EQ(read_file(ws_ / "a.txt"), "before\n");
  EXPECT_EQ(read_file(ws_ / "deck.pptx"), "deck-v1");
  EXPECT_NE(oxv::testing::file_mode(ws_ / "run.sh") & 0100, 0u);
  EXPECT_FALSE(fs::exists(ws_ / "made"));
  EXPECT_TRUE(fs::exists(ws_));
  // No temporary file is left behind.
  for (const auto& entry : fs::directory_iterator(ws_)) EXPECT_EQ(entry.path().filename().native().find(".tmp"), std::string::npos);

  // Forward again from the end snapshot; the cache must not hide the restored files from the next capture.
  auto forward = ts::restore_paths_from_map(ws_, {{"a.txt", end}, {"made/deeper/new.txt", end}});
  ASSERT_TRUE(forward.has_value()) << forward.error();
  EXPECT_EQ(read_file(ws_ / "a.txt"), "after\n");
  EXPECT_EQ(read_file(ws_ / "made" / "deeper" / "new.txt"), "new");
  const std::string again = capture();
  EXPECT_TRUE(ts::diff_snapshot_summaries(ws_, end, again)->size() <= 2u);
  EXPECT_TRUE(ts::restore_paths_from_map(root_ / "nowhere", {}).has_value());
}

TEST_P(TurnRestore, RefusesBeforeAnyWrite) {
  write_file(ws_ / "a.txt", "v1");
  write_file(ws_ / "report.docx", "doc");
  fs::create_directories(root_ / "outside");
  fs::create_symlink(root_ / "outside", ws_ / "out");
  fs::create_symlink(ws_ / "a.txt", ws_ / "alias.txt");
  const std::string start = capture();
  write_file(ws_ / "a.txt", "v2");

  struct Case {
    std::string key;
    std::string id;
    std::string error;
  } cases[] = {
      {"", start, "非法回滚相对路径："},
      {"  ", start, "非法回滚相对路径：  "},
      {"/etc/passwd", start, "非法回滚相对路径：/etc/passwd"},
      {std::string("a\0b", 3), start, std::string("非法回滚相对路径：a\0b", 3 + std::string("非法回滚相对路径：").size())},
      {"x/../a.txt", start, "回滚路径包含越界片段：x/../a.txt"},
      {"out/f.txt", start, "拒绝恢复经过符号链接的路径：" + (ws_ / "out").string()},
      {"alias.txt", start, "拒绝恢复经过符号链接的路径：" + (ws_ / "alias.txt").string()},
      {"b.txt", "zip:1", "unsupported snapshot id: zip:1"},
      {"b.txt", "cas:../m", "invalid manifest id"},
  };
  for (const auto& c : cases) {
    // The valid key sorts first, so it would have been written before the bad one was reached.
    auto outcome = ts::restore_paths_from_map(ws_, {{"a.txt", start}, {c.key, c.id}});
    ASSERT_FALSE(outcome.has_value()) << c.key;
    EXPECT_EQ(outcome.error(), c.error) << c.key;
    EXPECT_EQ(read_file(ws_ / "a.txt"), "v2");
  }
  EXPECT_TRUE(fs::is_empty(root_ / "outside"));

  // A document open in an office editor (its lock file beside it).
  write_file(ws_ / "~$report.docx", "owner");
  auto locked = ts::restore_paths_from_map(ws_, {{"a.txt", start}, {"report.docx", start}});
  ASSERT_FALSE(locked.has_value());
  EXPECT_TRUE(locked.error().starts_with("office_target_open_locked: ")) << locked.error();
  EXPECT_EQ(read_file(ws_ / "a.txt"), "v2");
}

TEST_P(TurnRestore, KeepsFilesTheCaptureCouldNotHold) {
  write_file(ws_ / ".gitignore", ".env\n");
  const std::string start = capture();
  write_file(ws_ / ".env", "SECRET=1");
  rs_sparse(ws_ / "big.pdf", 40u << 20);
  write_file(ws_ / "node_modules" / "m.js", "m");
  write_file(ws_ / "created.txt", "c");
  auto outcome = ts::restore_paths_from_map(
      ws_, {{".env", start}, {"big.pdf", start}, {"node_modules/m.js", start}, {"created.txt", start}});
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  EXPECT_TRUE(outcome->restored.empty());
  const std::vector<std::string> deleted =
      GetParam() ? std::vector<std::string>{"created.txt"} : std::vector<std::string>{".env", "created.txt"};
  EXPECT_EQ(outcome->deleted, deleted);
  EXPECT_EQ(read_file(ws_ / "node_modules" / "m.js"), "m");
  EXPECT_TRUE(fs::exists(ws_ / "big.pdf"));
  // Git honours the workspace's ignore file; the content-addressed store holds any small file, so
  // there a .env created later is deleted like any other.
  EXPECT_EQ(fs::exists(ws_ / ".env"), GetParam());
}

TEST_P(TurnRestore, LinkAtAnyTemporaryNameIsNeverFollowed) {
  write_file(ws_ / "a.txt", "v1");
  const std::string start = capture();
  write_file(ws_ / "a.txt", "v2");
  write_file(root_ / "victim.txt", "untouched");
  // The restore's and the rollback's temporary names, planted as links to a file outside: removed,
  // never followed.
  fs::create_symlink(root_ / "victim.txt", ws_ / (".a.txt.oxv-restore-" + std::to_string(::getpid())));
  fs::create_symlink(root_ / "victim.txt", ws_ / ("a.rollback-tmp-" + std::to_string(::getpid())));
  ASSERT_TRUE(ts::restore_paths_from_map(ws_, {{"a.txt", start}}).has_value());
  EXPECT_EQ(read_file(ws_ / "a.txt"), "v1");
  EXPECT_EQ(read_file(root_ / "victim.txt"), "untouched");
}

TEST_P(TurnRestore, PurgeFreesManifestsAndRepositoryKeepsBlobs) {
  write_file(ws_ / "a.txt", "content");
  write_file(ws_ / "p.png", "png");
  const std::string first = capture();
  capture();
  const fs::path snapshots = home_.app_home() / "office" / "snapshots";
  uint64_t expected = 0;
  for (const auto& entry : fs::directory_iterator(snapshots / "manifests")) expected += fs::file_size(entry.path());
  const fs::path shadow_hash_dir = snapshots / "git" / ts::workspace_hash(ws_);
  if (GetParam()) expected += office_store::dir_size_bytes(shadow_hash_dir);
  write_file(snapshots / "manifests" / "junk.json", "not json");
  write_file(snapshots / "manifests" / "other.txt", "{}");
  size_t blobs = 0;
  for (const auto& entry : fs::recursive_directory_iterator(snapshots / "cas")) blobs += entry.is_regular_file();
  ASSERT_GT(blobs, 0u);

  EXPECT_EQ(ts::purge_workspace_snapshots_in_root(home_.app_home() / "office", ws_), expected);
  EXPECT_FALSE(fs::exists(shadow_hash_dir));
  EXPECT_TRUE(fs::exists(snapshots / "manifests" / "junk.json"));
  size_t blobs_after = 0;
  for (const auto& entry : fs::recursive_directory_iterator(snapshots / "cas")) blobs_after += entry.is_regular_file();
  EXPECT_EQ(blobs_after, blobs);
  EXPECT_EQ(ts::purge_workspace_snapshots_in_root(home_.app_home() / "office", ws_), 0u);

  // The ids no longer resolve; a git id is refused rather than read as "absent" and deleted.
  write_file(ws_ / "a.txt", "changed");
  auto after = ts::restore_paths_from_map(ws_, {{"a.txt", first}});
  EXPECT_FALSE(after.has_value());
  EXPECT_EQ(read_file(ws_ / "a.txt"), "changed");
}

// A turn's large files, on both engines: made (10 and 40 MiB, an image over its limit), appended to,
// grown past the limit from a small file (also one whose old text reappears under a new name, and a
// deck), shrunk below it, deleted and left alone. The snapshots record what they left out, the diffs
// name every change, and a restore from a snapshot that left a file out never touches it.
TEST_P(TurnRestore, FilesTooLargeToHoldAreRecordedNamedAndKept) {
  constexpr uint64_t kMiB = 1u << 20;
  std::string twenty;
  for (int i = 0; i < 20; ++i) twenty += "line " + std::to_string(i) + "\n";
  write_file(ws_ / "grow.txt", "small\n");
  write_file(ws_ / "orig.txt", twenty);
  write_file(ws_ / "deck.pptx", "pk");
  rs_sparse(ws_ / "shrink.bin", 10 * kMiB);
  rs_sparse(ws_ / "huge.bin", 40 * kMiB);
  rs_sparse(ws_ / "steady.bin", 10 * kMiB);
  rs_sparse(ws_ / "gone.bin", 10 * kMiB);
  auto start = ts::capture_workspace_snapshot(ws_);
  ASSERT_TRUE(start.has_value()) << start.error();

  rs_sparse(ws_ / "new10.bin", 10 * kMiB);
  rs_sparse(ws_ / "new40.bin", 40 * kMiB);
  rs_sparse(ws_ / "big.png", 10 * kMiB);
  rs_sparse(ws_ / "large.pptx", 20 * kMiB);
  std::ofstream(ws_ / "huge.bin", std::ios::binary | std::ios::app) << "tail";
  fs::resize_file(ws_ / "grow.txt", 9 * kMiB);
  fs::resize_file(ws_ / "orig.txt", 9 * kMiB);
  write_file(ws_ / "orig-copy.txt", twenty);
  fs::resize_file(ws_ / "deck.pptx", 20 * kMiB);
  write_file(ws_ / "shrink.bin", "tiny\n");
  fs::remove(ws_ / "gone.bin");
  write_file(ws_ / "s.txt", "s\n");
  auto changes = ts::finalize_turn_changes(ws_, *start);
  ASSERT_TRUE(changes.has_value()) << changes.error();
  ASSERT_TRUE(changes->end_snapshot.has_value());
  EXPECT_EQ(changes->end_snapshot->engine, GetParam() ? "shadow_git" : "cas_manifest");
  const std::string start_id = start->id, end_id = changes->end_snapshot->id;

  // What each snapshot left out for its size alone (the 20 MiB decks are held; so is everything small).
  auto unheld_of = [](const std::string& id) {
    std::map<std::string, uint64_t> out;
    auto manifest = ts::load_manifest(*ts::parse_snapshot_id(id)->manifest_id);
    EXPECT_TRUE(manifest.has_value());
    if (manifest)
      for (const auto& [path, file] : manifest->unheld) out[path] = file.size;
    return out;
  };
  EXPECT_EQ(unheld_of(start_id), (std::map<std::string, uint64_t>{
                                     {"gone.bin", 10 * kMiB}, {"huge.bin", 40 * kMiB},
                                     {"shrink.bin", 10 * kMiB}, {"steady.bin", 10 * kMiB}}));
  EXPECT_EQ(unheld_of(end_id), (std::map<std::string, uint64_t>{{"big.png", 10 * kMiB},
                                                                {"grow.txt", 9 * kMiB},
                                                                {"huge.bin", 40 * kMiB + 4},
                                                                {"new10.bin", 10 * kMiB},
                                                                {"new40.bin", 40 * kMiB},
                                                                {"orig.txt", 9 * kMiB},
                                                                {"steady.bin", 10 * kMiB}}));
  const std::string text = read_file(ts::manifest_path(*ts::parse_snapshot_id(end_id)->manifest_id));
  EXPECT_NE(text.find("},\"unheld\":{\"big.png\":{\"size\":10485760,\"mtime_ns\":"), std::string::npos) << text;

  using Kind = ts::SnapshotFileState::Kind;
  struct StateCase {
    std::string id, path;
    Kind kind;
    uint64_t size;
  } states[] = {
      {start_id, "huge.bin", Kind::too_large, 40 * kMiB},
      {start_id, "grow.txt", Kind::held, 0},
      {end_id, "grow.txt", Kind::too_large, 9 * kMiB},  // out of the tree too, though staged before
      {start_id, "shrink.bin", Kind::too_large, 10 * kMiB},
      {end_id, "shrink.bin", Kind::held, 0},
      {start_id, "s.txt", Kind::absent, 0},
      // Not there at the start, too large now: without a record of it the snapshot can only not know.
      {start_id, "new10.bin", Kind::unknown, 0},
  };
  for (const auto& c : states) {
    auto state = ts::snapshot_file_state(ws_, c.id, c.path);
    ASSERT_TRUE(state.has_value()) << c.path << ": " << state.error();
    EXPECT_EQ(state->kind, c.kind) << c.path << (c.id == start_id ? " at the start" : " at the end");
    EXPECT_EQ(state->size, c.size) << c.path;
    EXPECT_EQ(state->mtime_ns != 0, c.kind == Kind::too_large) << c.path;
  }

  std::vector<std::string> lines;
  for (const auto& f : changes->changed_files)
    lines.push_back(fmt::format("{} {}{} +{} -{}{}", f.path, f.status, f.old_path ? " from " + *f.old_path : "",
                                f.added, f.deleted, f.is_binary ? " bin" : ""));
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "big.png added +0 -0 bin",       "deck.pptx modified +0 -0 bin",
                       "gone.bin deleted +0 -0 bin",    "grow.txt modified +0 -0 bin",
                       "huge.bin modified +0 -0 bin",   "large.pptx added +0 -0 bin",
                       "new10.bin added +0 -0 bin",     "new40.bin added +0 -0 bin",
                       "orig-copy.txt added +20 -0",    "orig.txt modified +0 -0 bin",
                       "s.txt added +1 -0",             "shrink.bin modified +0 -0 bin"}));
  // The side left out has no text; the other side's is shown.
  struct DetailCase {
    std::string path;
    std::optional<std::string> before, after;
  } detail_cases[] = {{"grow.txt", "small\n", std::nullopt}, {"shrink.bin", std::nullopt, "tiny\n"}};
  for (const auto& c : detail_cases) {
    auto details = ts::diff_snapshot_details(ws_, start_id, end_id, c.path);
    ASSERT_TRUE(details.has_value()) << details.error();
    ASSERT_EQ(details->size(), 1u) << c.path;
    EXPECT_EQ((*details)[0].patch, "") << c.path;
    EXPECT_EQ((*details)[0].before_text, c.before) << c.path;
    EXPECT_EQ((*details)[0].after_text, c.after) << c.path;
  }

  // Undoing the turn from its start: the files the start snapshot left out stay exactly as they are,
  // also the one that is small now; the small file the turn made goes.
  struct stat huge_before{}, shrink_before{};
  ASSERT_EQ(::stat((ws_ / "huge.bin").c_str(), &huge_before), 0);
  ASSERT_EQ(::stat((ws_ / "shrink.bin").c_str(), &shrink_before), 0);
  auto undone = ts::restore_paths_from_map(
      ws_, {{"huge.bin", start_id}, {"shrink.bin", start_id}, {"gone.bin", start_id}, {"steady.bin", start_id},
            {"s.txt", start_id}});
  ASSERT_TRUE(undone.has_value()) << undone.error();
  EXPECT_TRUE(undone->restored.empty());
  EXPECT_EQ(undone->deleted, std::vector<std::string>{"s.txt"});
  struct stat huge_after{}, shrink_after{};
  ASSERT_EQ(::stat((ws_ / "huge.bin").c_str(), &huge_after), 0);
  ASSERT_EQ(::stat((ws_ / "shrink.bin").c_str(), &shrink_after), 0);
  EXPECT_EQ(huge_after.st_ino, huge_before.st_ino);
  EXPECT_EQ(huge_after.st_size, static_cast<off_t>(40 * kMiB + 4));
  EXPECT_EQ(huge_after.st_mtim.tv_nsec, huge_before.st_mtim.tv_nsec);
  EXPECT_EQ(shrink_after.st_ino, shrink_before.st_ino);
  EXPECT_TRUE(read_file(ws_ / "shrink.bin") == "tiny\n");  // not printed: it could be megabytes
  EXPECT_FALSE(fs::exists(ws_ / "gone.bin"));
  EXPECT_EQ(fs::file_size(ws_ / "steady.bin"), 10 * kMiB);

  // Forward to the end: grow.txt, now small again, is left as it is rather than deleted or rewritten.
  write_file(ws_ / "grow.txt", "hand edit\n");
  auto forward = ts::restore_paths_from_map(ws_, {{"grow.txt", end_id}, {"new40.bin", end_id}});
  ASSERT_TRUE(forward.has_value()) << forward.error();
  EXPECT_TRUE(forward->restored.empty() && forward->deleted.empty());
  EXPECT_TRUE(read_file(ws_ / "grow.txt") == "hand edit\n");
  EXPECT_EQ(fs::file_size(ws_ / "new40.bin"), 40 * kMiB);
}

INSTANTIATE_TEST_SUITE_P(Engines, TurnRestore, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "ShadowGit" : "ContentAddressed"; });

TEST(TurnRestoreGit, GitMissingRefusesInsteadOfDeleting) {
  oxv::testing::TempHome home;
  const fs::path ws = oxv::fs::canonical(home.root()).value() / "ws";
  fs::create_directories(ws);
  rs_git(ws, {"init", "-q"});
  write_file(ws / "a.txt", "v1");
  auto start = ts::capture_workspace_snapshot(ws);
  ASSERT_TRUE(start.has_value());
  ASSERT_EQ(start->engine, "shadow_git");
  write_file(ws / "a.txt", "v2");
  oxv::settings::ScopedOverrides env;
  fs::create_directories(home.root() / "emptybin");
  env.set("PATH", (home.root() / "emptybin").string());
  auto outcome = ts::restore_paths_from_map(ws, {{"a.txt", start->id}});
  ASSERT_FALSE(outcome.has_value());
  EXPECT_TRUE(outcome.error().starts_with("git ls-tree failed: ")) << outcome.error();
  EXPECT_EQ(read_file(ws / "a.txt"), "v2");
}

}  // namespace

namespace {

// The fixed temporary names ("." + name + ".oxv-restore-<pid>", name + ".rollback-tmp-<pid>") are cut
// to fit beside a file whose own name is at the file-name limit, so such a file is still put back.
TEST(TurnRestoreNames, AFileNamedAtTheLimitIsPutBack) {
  oxv::testing::TempHome home;
  oxv::settings::ScopedOverrides env;
  env.set("OXVANTIS_FORCE_CAS_SNAPSHOT", "1");
  const fs::path ws = oxv::fs::canonical(home.root()).value() / "ws";
  const std::string name = std::string(251, 'n') + ".txt";
  write_file(ws / name, "before");
  auto start = ts::capture_workspace_snapshot(ws);
  ASSERT_TRUE(start.has_value()) << start.error();
  run_records::workspace_backup::record_pre_write_snapshot(std::string("ses_limit"), "run_1", "write", ws / name);
  write_file(ws / name, "after");
  auto restored = ts::restore_paths_from_map(ws, {{name, start->id}});
  ASSERT_TRUE(restored.has_value()) << restored.error();
  EXPECT_EQ(read_file(ws / name), "before");
  write_file(ws / name, "after");
  // As the run's end records what it left: the undo then needs no copy of the file beside it.
  run_records::workspace_backup::record_run_results(std::string("ses_limit"), 0);
  auto rolled = run_records::workspace_backup::rollback_workspace_for_session("ses_limit", ws, 0);
  ASSERT_TRUE(rolled.has_value()) << rolled.error();
  EXPECT_EQ(read_file(ws / name), "before");
}

}  // namespace
