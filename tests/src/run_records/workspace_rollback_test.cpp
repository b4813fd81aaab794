// Workspace rollback over the backup journal the file tools write: newest entry first, the K boundary,
// created files deleted, too-large entries skipped, every refusal before any change, the skip set and
// the journal kept or rewritten.
#include "run_records/workspace_rollback.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "common/fs.h"
#include "run_records/workspace_backup.h"
#include "support/temp_home.h"
#include "support/test_files.h"

namespace {

namespace fs = std::filesystem;
namespace wb = run_records::workspace_backup;
using oxv::testing::read_file;
using oxv::testing::write_file;

// Each test plays the part of a write tool: it records a snapshot or a created file, changes the
// workspace, and then rolls back to a message count K. The helpers stamp entries with chosen
// counts, since K decides which entries are undone. A rollback checks its entries first and then
// works backwards, so tests compare both the files and the journal afterwards.
class WorkspaceRollback : public ::testing::Test {
 protected:
  void SetUp() override {
    // The root is kept apart from the workspace so that tests can place files and folders just
    // outside the boundary.
    root_ = oxv::fs::canonical(home_.root()).value();
    ws_ = root_ / "ws";
    fs::create_directories(ws_);
  }
  // What a write tool records before writing `name`, stamped with `messages` stored messages.
  void before_write(const std::string& name, uint32_t messages) {
    // Must run before the test writes the new content, because the snapshot saves whatever bytes
    // are on disk at this moment.
    wb::record_pre_write_snapshot(std::string("ses_r"), "run_1", "write", ws_ / name);
    stamp_last(messages);
  }
  // Needs no file on disk, so a test can record a creation and write the content later, or never,
  // as with vanished.txt.
  void created(const std::string& name, uint32_t messages) {
    wb::record_created_file_post(std::string("ses_r"), "run_1", "write", ws_ / name);
    stamp_last(messages);
  }
  // Recording fills in the count by itself, so the newest entry is rewritten with the wanted one.
  // This relies on the entry having just been appended at the end; call it right after one
  // recording.
  void stamp_last(uint32_t messages) {
    auto entries = wb::read_session_journal("ses_r");
    ASSERT_FALSE(entries.empty());
    entries.back().message_count_before = messages;
    ASSERT_TRUE(wb::write_session_journal("ses_r", entries).has_value());
  }
  std::string journal_text() { return oxv::testing::read_file_or_missing(*office_store::backup_journal::session_journal_path("ses_r")); }

  oxv::testing::TempHome home_;
  fs::path root_;
  fs::path ws_;
};

TEST_F(WorkspaceRollback, UndoesNewestFirstFromK) {
  write_file(ws_ / "kept.txt", "k0");
  before_write("kept.txt", 2);  // K - 1: stays
  write_file(ws_ / "kept.txt", "k1");
  write_file(ws_ / "twice.txt", "t0");
  // Two entries for one file show the order: t0 is saved at 3 and t1 at 5. Undoing the newest
  // first writes t1 and then t0; the other way round would end on t1.
  before_write("twice.txt", 3);  // exactly K: undone
  write_file(ws_ / "twice.txt", "t1");
  before_write("twice.txt", 5);
  write_file(ws_ / "twice.txt", "t2");
  // The creation at 4 is followed by a snapshot of m1 at 6, so the undo first puts m1 back and
  // then deletes the file. That is why the summary lists it as deleted and not as restored.
  created("docs/made.txt", 4);
  write_file(ws_ / "docs" / "made.txt", "m1");
  before_write("docs/made.txt", 6);
  write_file(ws_ / "docs" / "made.txt", "m2");
  created("vanished.txt", 4);
  // Built by hand to stand for a 40 MiB file, above the 32 MiB limit, without writing one. It has
  // no blob, so there is nothing to restore from.
  wb::BackupEntry large;
  large.entry_id = "e_large";
  large.session_id = "ses_r";
  large.run_id = "run_1";
  large.message_count_before = 7;
  large.tool_name = "write";
  large.target_path = (ws_ / "huge.bin").string();
  large.existed_before = true;
  large.size_bytes = 40u << 20;
  large.skipped_reason = std::string(wb::kSkippedTooLarge);
  auto entries = wb::read_session_journal("ses_r");
  entries.push_back(large);
  ASSERT_TRUE(wb::write_session_journal("ses_r", entries).has_value());
  write_file(ws_ / "huge.bin", "h");
  wb::record_run_results(std::string("ses_r"), 0);  // as the run's end records what it left

  // The non-destructive form with a skip set leaves docs/made.txt and the journal alone.
  const std::string journal = journal_text();
  // Six of the seven entries are at 3 or later. Without the two for docs/made.txt and the one too
  // large to restore, three are reverted: two for twice.txt and one for vanished.txt.
  auto partial = wb::rollback_workspace_non_destructive_for_session("ses_r", ws_, 3, {"docs/made.txt"});
  ASSERT_TRUE(partial.has_value()) << partial.error();
  EXPECT_EQ(read_file(ws_ / "docs" / "made.txt"), "m2");
  EXPECT_EQ(read_file(ws_ / "twice.txt"), "t0");
  EXPECT_EQ(journal_text(), journal);
  EXPECT_EQ(partial->entries_reverted, 3u);

  // The partial rollback left t0 here; this brings back the content the run left before the full
  // rollback starts.
  write_file(ws_ / "twice.txt", "t2");
  auto summary = wb::rollback_workspace_for_session("ses_r", ws_, 3);
  ASSERT_TRUE(summary.has_value()) << summary.error();
  // All fields are compared at once. twice.txt appears once although two entries restored it, and
  // vanished.txt counts as deleted although it was never on disk.
  EXPECT_EQ(summary->to_json(),
            oxv::Json({{"session_id", "ses_r"},
                       {"keep_messages", 3},
                       {"entries_reverted", 5},
                       {"restored_files", {(ws_ / "twice.txt").string()}},
                       {"deleted_created_files", {(ws_ / "docs" / "made.txt").string(), (ws_ / "vanished.txt").string()}},
                       {"skipped_files", {(ws_ / "huge.bin").string()}},
                       {"kept_files",
                        {{{"path", (ws_ / "huge.bin").string()},
                          {"reason", "exceeds_max_backup_bytes"},
                          {"kept_at", (ws_ / "huge.bin").string()}}}},
                       {"recreated_files", oxv::Json::array()},
                       {"notice", "撤销没有照原样恢复以下文件：" + (ws_ / "huge.bin").string() +
                                      "（太大，没有保存撤销所需的内容，未恢复，需要手动恢复）。"}}));
  EXPECT_EQ(read_file(ws_ / "twice.txt"), "t0");
  EXPECT_EQ(read_file(ws_ / "kept.txt"), "k1");
  EXPECT_EQ(read_file(ws_ / "huge.bin"), "h");
  EXPECT_FALSE(fs::exists(ws_ / "docs" / "made.txt"));
  // Only the created file is removed; its folder stays, now empty.
  EXPECT_TRUE(fs::exists(ws_ / "docs"));
  // What remains is the entry stamped 2. The one too large to restore is at 7 and leaves the
  // journal with the others, although its file was not restored.
  ASSERT_EQ(wb::read_session_journal("ses_r").size(), 1u);

  // Nothing left to undo: the journal stays byte for byte.
  const std::string rest = journal_text();
  auto nothing = wb::rollback_workspace_for_session("ses_r", ws_, 3);
  ASSERT_TRUE(nothing.has_value());
  EXPECT_EQ(nothing->entries_reverted, 0u);
  EXPECT_EQ(journal_text(), rest);
}

TEST_F(WorkspaceRollback, RefusesBeforeAnyChange) {
  write_file(ws_ / "a.txt", "a0");
  before_write("a.txt", 1);
  write_file(ws_ / "a.txt", "a1");
  fs::create_directories(root_ / "outside");
  // A path through this link lies inside the workspace as text but leads outside it on disk.
  fs::create_symlink(root_ / "outside", ws_ / "lnk");
  write_file(ws_ / "report.docx", "d");

  // An absent blob with existed set to true is an entry that claims old content but has no hash to
  // find it by.
  struct Case {
    std::string target;
    bool existed;
    std::optional<std::string> blob;
    std::string error;
  } cases[] = {
      {"rel/a.txt", false, std::nullopt, "回滚路径必须为绝对路径：rel/a.txt"},
      {(root_ / "outside" / "x").string(), false, std::nullopt,
       "拒绝回滚超出工作区边界的路径：" + (root_ / "outside" / "x").string()},
      {(ws_ / "lnk" / "x").string(), false, std::nullopt, run_records::undo_guard::refusal_text({{ws_ / "lnk", true}})},
      {(ws_ / "sub" / ".." / ".." / "x").string(), false, std::nullopt,
       "回滚路径包含非法相对段：" + (ws_ / "sub" / ".." / ".." / "x").string()},
      {(ws_ / "b.txt").string(), true, std::nullopt, "回滚快照缺少内容哈希：" + (ws_ / "b.txt").string()},
      {(ws_ / "b.txt").string(), true, std::string(64, 'a'),
       "回滚快照数据块已过期或缺失（" + (ws_ / "b.txt").string() + "），已中止文件回滚以保护当前工作区"},
      {(ws_ / "b.txt").string(), true, std::string("../../../etc/passwd"),
       "回滚快照数据块已过期或缺失（" + (ws_ / "b.txt").string() + "），已中止文件回滚以保护当前工作区"},
  };
  const auto good = wb::read_session_journal("ses_r");
  for (const auto& c : cases) {
    auto entries = good;
    // Starts as a copy of a valid entry, so just the fields set below can cause the refusal. The
    // valid entry stays beside it, and a.txt still holding a1 shows that it was not undone on its
    // own.
    wb::BackupEntry bad = good.front();
    bad.entry_id = "e_bad";
    bad.target_path = c.target;
    bad.existed_before = c.existed;
    bad.blob_sha256 = c.blob;
    entries.push_back(bad);
    ASSERT_TRUE(wb::write_session_journal("ses_r", entries).has_value());
    auto result = wb::rollback_workspace_for_session("ses_r", ws_, 0);
    ASSERT_FALSE(result.has_value()) << c.target;
    EXPECT_EQ(result.error(), c.error);
    EXPECT_EQ(read_file(ws_ / "a.txt"), "a1");
    // Both entries survive a refusal, so the same rollback can be asked for again.
    EXPECT_EQ(wb::read_session_journal("ses_r").size(), 2u);
  }
  // Recording passes over an unsafe id in silence, but a rollback has to report it, as the caller
  // expects files to change.
  EXPECT_EQ(wb::rollback_workspace_for_session("../x", ws_, 0).error(), "invalid session_id");
  EXPECT_TRUE(wb::rollback_workspace_for_session("ses_r", root_ / "gone", 0)
                  .error()
                  .starts_with("工作区目录无法访问 " + (root_ / "gone").string() + ": "));

  // An open document stops everything.
  ASSERT_TRUE(wb::write_session_journal("ses_r", good).has_value());
  // Taken while the document is closed. The "~$" owner file written next is what Office leaves
  // beside an open document, and it blocks the whole rollback, including a.txt, which has a valid
  // entry of its own.
  before_write("report.docx", 1);
  write_file(ws_ / "~$report.docx", "owner");
  auto locked = wb::rollback_workspace_for_session("ses_r", ws_, 0);
  ASSERT_FALSE(locked.has_value());
  EXPECT_TRUE(locked.error().starts_with("office_target_open_locked: "));
  EXPECT_EQ(read_file(ws_ / "a.txt"), "a1");
}

TEST_F(WorkspaceRollback, LaterWorkIsKeptOrCopied) {
  write_file(ws_ / "a.txt", "a0");
  before_write("a.txt", 1);
  write_file(ws_ / "a.txt", "a1");
  created("made.txt", 1);
  write_file(ws_ / "made.txt", "m1");
  created("mine.txt", 1);
  write_file(ws_ / "mine.txt", "turn's");
  // Has to come after the run's last write and before the user's edit: it fixes the content
  // against which later changes are noticed.
  wb::record_run_results(std::string("ses_r"), 0);
  // After the run: the user rewrites one file it made; a later, interrupted run edits c.txt and never
  // records what it left.
  write_file(ws_ / "mine.txt", "the user's");
  write_file(ws_ / "c.txt", "c0");
  // Recorded after the run's results were stored, so nothing tells whether c1 is the run's work or
  // someone else's. The rollback restores c0 and keeps c1 in a copy.
  before_write("c.txt", 1);
  write_file(ws_ / "c.txt", "c1");

  auto summary = wb::rollback_workspace_for_session("ses_r", ws_, 0);
  ASSERT_TRUE(summary.has_value()) << summary.error();
  EXPECT_EQ(read_file(ws_ / "a.txt"), "a0");
  EXPECT_FALSE(fs::exists(ws_ / "made.txt"));
  EXPECT_EQ(read_file(ws_ / "mine.txt"), "the user's");
  EXPECT_EQ(read_file(ws_ / "c.txt"), "c0");
  const std::string mine = (ws_ / "mine.txt").string();
  EXPECT_EQ(summary->skipped_files, std::vector<std::string>{mine});
  EXPECT_EQ(summary->deleted_created_files, std::vector<std::string>{(ws_ / "made.txt").string()});
  ASSERT_EQ(summary->kept_files.size(), 2u);
  // The two entries are told apart by path, so the test does not depend on the order in which they
  // are reported.
  const auto& copied = summary->kept_files[0].path == mine ? summary->kept_files[1] : summary->kept_files[0];
  const auto& left = summary->kept_files[0].path == mine ? summary->kept_files[0] : summary->kept_files[1];
  EXPECT_EQ(left.reason, "changed_after_turn");
  EXPECT_EQ(left.kept_at, mine);
  EXPECT_EQ(copied.path, (ws_ / "c.txt").string());
  EXPECT_EQ(copied.reason, "turn_result_unknown");
  EXPECT_TRUE(fs::path(copied.kept_at).filename().string().starts_with("c-撤销前保留-")) << copied.kept_at;
  EXPECT_EQ(read_file(copied.kept_at), "c1");
  // A file left as it was must not also be reported as restored or deleted.
  for (const auto& list : {summary->restored_files, summary->deleted_created_files}) {
    EXPECT_EQ(std::count(list.begin(), list.end(), mine), 0);
  }
}

TEST_F(WorkspaceRollback, TemporaryNameIsNeverALinkTarget) {
  write_file(ws_ / "a.txt", "a0");
  before_write("a.txt", 1);
  write_file(ws_ / "a.txt", "a1");
  write_file(root_ / "victim.txt", "untouched");
  // The rollback runs in this same process, so the pid gives the temporary name it would use for
  // a.txt. Writing through that name would follow the link and put a0 into victim.txt.
  fs::create_symlink(root_ / "victim.txt", ws_ / ("a.rollback-tmp-" + std::to_string(::getpid())));
  // The occupied name must not make the rollback fail either; a.txt still has to get its old
  // content.
  ASSERT_TRUE(wb::rollback_workspace_for_session("ses_r", ws_, 0).has_value());
  EXPECT_EQ(read_file(ws_ / "a.txt"), "a0");
  EXPECT_EQ(read_file(root_ / "victim.txt"), "untouched");
}

}  // namespace
