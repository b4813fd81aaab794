// The session's backup journal on disk: the three entry shapes, the 32 MiB limit, content-addressed
// blobs, the 16-file walk of file-management calls, move and rename bookkeeping, unsafe session ids,
// malformed journal lines, pruning and rewriting.
#include "run_records/workspace_backup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "common/crypto.h"
#include "common/fs.h"
#include "support/temp_home.h"
#include "support/test_files.h"

namespace {

namespace fs = std::filesystem;
namespace wb = run_records::workspace_backup;

using oxv::testing::read_file;
using oxv::testing::write_file;

// The tests pass tool calls to the recording functions, change files in a temporary workspace, and
// read the journal of one session back to see what was saved. Snapshots are taken before a change
// and created-file records are made on their own, so the order of calls in a test is the order of
// entries it expects. The fixture keeps the workspace path and a helper that turns the journal
// into short strings.
class WorkspaceBackup : public ::testing::Test {
 protected:
  void SetUp() override {
    // Resolved first because targets() relates paths purely as text; a symlink in one path and not
    // in the other would give "../" chains instead of names such as "tree/f00.txt".
    ws_ = oxv::fs::canonical(home_.root()).value() / "ws";
    fs::create_directories(ws_);
  }
  // Keeps journal order and marks an entry whose file did not exist before with "+new", so one
  // string comparison covers path, order and kind, as in "r.txt+new".
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& entry : wb::read_session_journal("ses_a")) {
      out.push_back(fs::path(entry.target_path).lexically_relative(ws_).string() + (entry.existed_before ? "" : "+new"));
    }
    return out;
  }
  oxv::testing::TempHome home_;
  fs::path ws_;
};

TEST_F(WorkspaceBackup, EntryShapes) {
  write_file(ws_ / "small.txt", "old bytes");
  write_file(ws_ / "twin.txt", "old bytes");
  fs::create_directories(ws_ / "folder");
  fs::create_symlink(ws_ / "small.txt", ws_ / "link");
  // Opening a FIFO for reading blocks until a writer appears, and none does here, so a snapshot
  // that opened the path before looking at its type would hang the test.
  ASSERT_EQ(::mkfifo((ws_ / "pipe").c_str(), 0600), 0);
  {
    std::ofstream exact(ws_ / "exact.bin", std::ios::binary);
    // Seeking to 33554431 and writing one byte makes a file of exactly 33554432 bytes without
    // writing the rest; the second file seeks one further and ends one byte over. The enclosing
    // block closes both streams, so the sizes are on disk before the snapshots.
    exact.seekp(static_cast<std::streamoff>(wb::kMaxBackupBytes) - 1);
    exact.put('e');
    std::ofstream over(ws_ / "over.bin", std::ios::binary);
    over.seekp(static_cast<std::streamoff>(wb::kMaxBackupBytes));
    over.put('o');
  }
  for (const char* name : {"small.txt", "twin.txt", "missing.txt", "folder", "link", "pipe", "exact.bin", "over.bin"}) {
    // The padding around the session and run ids must be gone in the entries, and the journal must
    // be found under the trimmed id.
    wb::record_pre_write_snapshot(std::string(" ses_a "), " run_1 ", "write", ws_ / name);
  }
  wb::record_created_file_post(std::string("ses_a"), "run_1", "quillmark_write", ws_ / "made.docx");

  const auto entries = wb::read_session_journal("ses_a");
  // Eight snapshots and one created-file record leave six entries: the folder, the link and the
  // pipe are passed over, while the missing file gets an entry that says it did not exist.
  ASSERT_EQ(entries.size(), 6u);
  const std::string digest = oxv::crypto::sha256_hex("old bytes");
  EXPECT_EQ(entries[0].session_id, "ses_a");
  EXPECT_EQ(entries[0].run_id, "run_1");
  EXPECT_EQ(entries[0].message_count_before, 0u);
  EXPECT_EQ(entries[0].blob_sha256, digest);
  EXPECT_EQ(entries[0].size_bytes, 9u);
  EXPECT_EQ(entries[1].blob_sha256, digest);  // the same content is stored once
  EXPECT_EQ(read_file(wb::blob_path(digest)), "old bytes");
  EXPECT_EQ(wb::blob_path(digest), wb::blobs_dir() / digest.substr(0, 2) / (digest + ".blob"));
  EXPECT_FALSE(entries[2].existed_before);
  EXPECT_EQ(entries[2].size_bytes, 0u);
  EXPECT_FALSE(entries[2].blob_sha256.has_value());
  // The limit is inclusive: a file of exactly the limit gets a blob, while one more byte leaves
  // just the size and the reason.
  EXPECT_EQ(entries[3].size_bytes, wb::kMaxBackupBytes);
  EXPECT_TRUE(entries[3].blob_sha256.has_value());
  EXPECT_EQ(entries[4].size_bytes, wb::kMaxBackupBytes + 1);
  EXPECT_EQ(entries[4].skipped_reason, "exceeds_max_backup_bytes");
  EXPECT_FALSE(entries[4].blob_sha256.has_value());
  EXPECT_EQ(entries[5].tool_name, "quillmark_write");
  EXPECT_FALSE(entries[5].existed_before);
  // Ids must differ even where content, session and run are the same, as for small.txt and
  // twin.txt.
  EXPECT_NE(entries[0].entry_id, entries[1].entry_id);
  EXPECT_TRUE(entries[0].entry_id.starts_with("bkp_"));

  // The journal is compact JSON lines with the optional keys left out when absent.
  const std::string journal = read_file(*office_store::backup_journal::session_journal_path("ses_a"));
  const std::string first_line = journal.substr(0, journal.find('\n'));
  EXPECT_TRUE(first_line.ends_with(R"(,"existed_before":true,"blob_sha256":")" + digest + R"(","size_bytes":9})"))
      << first_line;
  EXPECT_EQ(journal.find("skipped_reason\":null"), std::string::npos);
}

TEST_F(WorkspaceBackup, UnsafeOrMissingSessionsRecordNothing) {
  write_file(ws_ / "f.txt", "x");
  // The ids are absent, blank once trimmed, holding a path separator, and 129 characters long.
  for (const std::optional<std::string>& id :
       {std::optional<std::string>(), std::optional<std::string>("  "), std::optional<std::string>("a/b"),
        std::optional<std::string>(std::string(129, 'a'))}) {
    wb::record_pre_write_snapshot(id, "r", "write", ws_ / "f.txt");
    EXPECT_TRUE(wb::record_pre_fs_manage(id, "r", ws_, "fs_delete", oxv::Json{{"path", "f.txt"}}).empty());
  }
  // Even the directory is not created, so the id is refused before anything touches the disk.
  EXPECT_FALSE(fs::exists(office_store::backup_journal::journals_dir()));
  EXPECT_TRUE(wb::read_session_journal("a/b").empty());
  EXPECT_TRUE(wb::write_session_journal("a/b", {}).has_value());
}

TEST_F(WorkspaceBackup, FileManagementCalls) {
  // Twenty files exceed the walk's limit of 16, and the two-digit names make text order equal
  // number order, so the cut falls after f15.txt.
  for (int i = 0; i < 20; ++i) write_file(ws_ / "tree" / fmt::format("f{:02}.txt", i), "t");
  // This name sorts before f00.txt. As the result still starts at f00.txt and holds 16 files, the
  // link is neither recorded nor counted against the limit.
  fs::create_symlink(ws_ / "tree" / "f00.txt", ws_ / "tree" / "a_link");
  const std::optional<std::string> ses = "ses_a";

  EXPECT_TRUE(wb::record_pre_fs_manage(ses, "r", ws_, "fs_trash", oxv::Json{{"path", "tree"}, {"dry_run", true}}).empty());
  EXPECT_TRUE(targets().empty());
  // Only the JSON boolean counts as a dry run; the string "true" is an ordinary call and is
  // recorded.
  wb::record_pre_fs_manage(ses, "r", ws_, "fs_trash", oxv::Json{{"path", "tree"}, {"dry_run", "true"}});
  auto got = targets();
  ASSERT_EQ(got.size(), 16u);
  EXPECT_EQ(got.front(), "tree/f00.txt");
  EXPECT_EQ(got.back(), "tree/f15.txt");
  // Writing an empty list removes the file instead of leaving an empty one, and clears the journal
  // for the exact lists below.
  ASSERT_TRUE(wb::write_session_journal("ses_a", {}).has_value());
  EXPECT_FALSE(fs::exists(*office_store::backup_journal::session_journal_path("ses_a")));

  // A move onto an existing file records both, and afterwards nothing at the destination.
  write_file(ws_ / "src.txt", "s");
  write_file(ws_ / "dst.txt", "d");
  const auto existed =
      wb::record_pre_fs_manage(ses, "r", ws_, "fs_move", oxv::Json{{"source", "src.txt"}, {"destination", "dst.txt"}});
  // The returned set names destinations that were there before the move. It has to be handed to
  // the call made after the move, which otherwise could not tell an overwritten file from a new
  // one.
  EXPECT_EQ(existed, wb::PathSet{ws_ / "dst.txt"});
  fs::rename(ws_ / "src.txt", ws_ / "dst.txt");
  wb::record_post_fs_move_or_rename(ses, "r", ws_, "fs_move", oxv::Json{{"status", "moved"}, {"destination", "dst.txt"}},
                                    existed);
  EXPECT_EQ(targets(), (std::vector<std::string>{"src.txt", "dst.txt"}));

  // A rename to a free name: the old path saved, the new one recorded as created.
  const auto none = wb::record_pre_fs_manage(ses, "r", ws_, "fs_rename", oxv::Json{{"path", "dst.txt"}, {"new_name", "r.txt"}});
  EXPECT_TRUE(none.empty());
  fs::rename(ws_ / "dst.txt", ws_ / "r.txt");
  wb::record_post_fs_move_or_rename(ses, "r", ws_, "fs_rename", oxv::Json{{"status", "renamed"}, {"destination", "r.txt"}},
                                    none);
  // A "planned" status means nothing was moved, so this second call must not add another r.txt
  // entry.
  wb::record_post_fs_move_or_rename(ses, "r", ws_, "fs_rename", oxv::Json{{"status", "planned"}, {"destination", "r.txt"}},
                                    none);
  EXPECT_EQ(targets(), (std::vector<std::string>{"src.txt", "dst.txt", "dst.txt", "r.txt+new"}));

  // Unresolvable or missing arguments are passed over; other tools record nothing.
  wb::record_pre_fs_manage(ses, "r", ws_, "fs_delete", oxv::Json{{"path", "../../etc"}});
  wb::record_pre_fs_manage(ses, "r", ws_, "fs_delete", oxv::Json{{"path", 5}});
  wb::record_pre_fs_manage(ses, "r", ws_, "fs_copy", oxv::Json{{"source", "r.txt"}, {"destination", "c.txt"}});
  EXPECT_EQ(targets().size(), 4u);
}

TEST_F(WorkspaceBackup, ReadingPruningAndRewriting) {
  const fs::path journal = *office_store::backup_journal::session_journal_path("ses_a");
  write_file(journal,
           "not json\n"
           R"({"entry_id":"e1","session_id":"ses_a","run_id":"r","message_count_before":1,"timestamp_ms":1,)"
           R"("tool_name":"write","target_path":"/w/a","existed_before":false,"size_bytes":0})" "\n"
           "   \n"
           R"({"entry_id":"e2","session_id":"ses_a","run_id":"r","message_count_before":3,"timestamp_ms":2,)"
           R"("tool_name":"write","existed_before":false,"size_bytes":0})" "\n"
           R"({"entry_id":"e3","session_id":"ses_a","run_id":"r","message_count_before":5,"timestamp_ms":3,)"
           R"("tool_name":"edit","target_path":"/w/b","existed_before":true,"blob_sha256":"ab","size_bytes":2})");
  // Of the five lines, the plain text, the blank one and e2, which has no target_path, are
  // dropped; e3 is read although no newline follows it.
  auto entries = wb::read_session_journal("ses_a");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].entry_id, "e1");
  EXPECT_EQ(entries[1].entry_id, "e3");
  // The bound is inclusive: e3 carries 5, so it matches 5 but not 6.
  EXPECT_TRUE(wb::has_entries_at_or_after("ses_a", 5));
  EXPECT_FALSE(wb::has_entries_at_or_after("ses_a", 6));

  ASSERT_TRUE(wb::prune_session_journal_at_or_after("ses_a", 5).has_value());
  entries = wb::read_session_journal("ses_a");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].entry_id, "e1");
  EXPECT_FALSE(fs::exists(journal.string() + ".tmp"));
  // Every count is at least 0, so this empties the journal, and the file goes with it.
  ASSERT_TRUE(wb::prune_session_journal_at_or_after("ses_a", 0).has_value());
  EXPECT_FALSE(fs::exists(journal));

  wb::record_created_file_post(std::string("ses_a"), "r", "write", ws_ / "x");
  office_store::backup_journal::delete_session_backup_journal("ses_a");
  EXPECT_FALSE(fs::exists(journal));
}

}  // namespace
