// Whether a document is open elsewhere, read from real files: lock-file names and owners, stale locks,
// the in-house editor's registry with live and dead processes, and waivers.
#include "office_store/office_open_lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "common/fs.h"
#include "common/settings.h"
#include "support/temp_home.h"

namespace {

namespace fs = std::filesystem;
namespace ol = office_open_lock;

// Creates the parent first, because an ofstream on a missing folder fails without a sound. The
// stream is a temporary, so it is closed and its bytes are written when the statement ends.
void ol_write(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// Moves a file's times into the past so that a lock looks old without waiting. The ASSERT inside
// returns only from this helper; the calling test goes on.
void ol_age(const fs::path& path, long seconds) {
  struct timeval now {};
  ::gettimeofday(&now, nullptr);
  // utimes takes the access time first and the modification time second; both get the same value.
  const struct timeval times[2] = {{now.tv_sec - seconds, 0}, {now.tv_sec - seconds, 0}};
  ASSERT_EQ(::utimes(path.c_str(), times), 0);
}

class OfficeOpenLock : public ::testing::Test {
 protected:
  void SetUp() override {
    // Resolved first, because the temporary root may lead through a symbolic link and the tests
    // compare reported lock paths with strings built from dir_.
    dir_ = oxv::fs::canonical(home_.root()).value() / "docs";
    fs::create_directories(dir_);
    // Points the editor's data folder into the temporary home, so an editor really running on the
    // machine cannot influence the result.
    overrides_.set("QUILLMARK_USER_DATA", (home_.root() / "editor").string());
  }
  oxv::testing::TempHome home_;
  oxv::settings::ScopedOverrides overrides_;
  fs::path dir_;
};

TEST(OfficeOpenLockNames, DocumentsAndCandidates) {
  // The two questions are independent: a .wps file is a document the registry does not cover, and
  // a .pdf is the reverse. The extension is matched in any case and with a trailing space, but a
  // name that is nothing except an extension does not count.
  struct Case {
    std::string path;
    bool document;
    bool registry;
  } cases[] = {{"/d/a.PPTX", true, true}, {"/d/a.wps", true, false}, {"/d/a.pdf", false, true},
               {"/d/notes.txt", false, false}, {"/d/.pptx", false, false}, {"/d/a.docx ", true, true}};
  for (const auto& c : cases) {
    EXPECT_EQ(ol::is_office_document_path(c.path), c.document) << c.path;
    EXPECT_EQ(ol::is_editor_registry_path(c.path), c.registry) << c.path;
  }
  const auto names = [](const fs::path& path) {
    std::vector<std::string> out;
    for (const auto& candidate : ol::candidate_lockfile_paths(path)) out.push_back(candidate.filename().string());
    return out;
  };
  // The second candidate drops leading characters depending on the length of the stem: "Quarterly"
  // (9) loses two, "Seventy" (7) loses one, and "Short" (5) loses none, so it has three candidates
  // instead of four.
  EXPECT_EQ(names("/d/Quarterly.pptx"),
            (std::vector<std::string>{"~$Quarterly.pptx", "~$arterly.pptx", ".~lock.Quarterly.pptx#",
                                      ".~Quarterly.pptx"}));
  EXPECT_EQ(names("/d/Seventy.docx"), (std::vector<std::string>{"~$Seventy.docx", "~$eventy.docx",
                                                                ".~lock.Seventy.docx#", ".~Seventy.docx"}));
  EXPECT_EQ(names("/d/Short.xlsx"),
            (std::vector<std::string>{"~$Short.xlsx", ".~lock.Short.xlsx#", ".~Short.xlsx"}));
  // Length is counted in characters, not bytes: this stem has 8 characters in 24 bytes and loses
  // its first two whole characters.
  EXPECT_EQ(names("/d/季度汇报材料终稿.pptx")[1], "~$汇报材料终稿.pptx");
  // A file that is itself named like a lock has no candidates, and neither has a bare file name
  // without a folder or a name that is not valid UTF-8.
  EXPECT_TRUE(names("/d/~$deck.pptx").empty());
  EXPECT_TRUE(names("/d/.~deck.pptx").empty());
  EXPECT_TRUE(names("deck.pptx").empty());
  EXPECT_TRUE(names(std::string("/d/bad\xff.pptx")).empty());
}

TEST(OfficeOpenLockNames, OwnerCleaning) {
  // Letters of any script, inner spaces and . @ _ - are kept, while other signs and control bytes
  // are dropped. Fewer than two characters left means no owner, and a long name is cut to 48. The
  // literal before "b" is split because "\x02b" would be read as a single hex escape.
  struct Case {
    std::string raw;
    std::optional<std::string> owner;
  } cases[] = {{"Bob Smith", "Bob Smith"},      {"  a.b@c_d-e  ", "a.b@c_d-e"}, {"张三", "张三"},
               {"x", std::nullopt},             {"!!", std::nullopt},         {"a\x01\x02" "b", "ab"},
               {std::string(60, 'n'), std::string(48, 'n')}, {"Zoë (Paris)", "Zoë Paris"}};
  for (const auto& c : cases) EXPECT_EQ(ol::lock_owner_name(c.raw), c.owner) << c.raw;
}

TEST_F(OfficeOpenLock, LockFiles) {
  const fs::path deck = dir_ / "deck.pptx";
  ol_write(deck, "pptx");
  ol_write(dir_ / "notes.txt", "n");
  EXPECT_FALSE(ol::check_path_open_lock(dir_ / "missing.pptx").locked);
  // With no lock found, the reason, lock path, holder and message are left out of the JSON instead
  // of being written as null.
  EXPECT_EQ(oxv::json::compact(ol::check_path_open_lock(dir_ / "notes.txt").to_json()),
            R"({"status":"ok","locked":false,"target_path":")" + (dir_ / "notes.txt").string() +
                R"(","stale_suspected":false})");
  EXPECT_FALSE(ol::check_path_open_lock(deck).locked);
  EXPECT_TRUE(ol::ensure_not_open_locked(deck, false).has_value());

  // In a "~$" file the first byte gives the length of the name that follows. A length of 1 leaves
  // too short a name, 0x31 is 49 and thus over 48, and a length of 5 with three bytes behind it
  // runs past the end. In a ".~lock" file the name ends at the first comma. Content that cannot be
  // read costs only the holder: the file still counts as a lock.
  struct Case {
    std::string lock_name;
    std::string bytes;
    std::optional<std::string> holder;
  } cases[] = {
      {"~$deck.pptx", std::string("\x05" "Alice", 6) + std::string(10, '\0'), "Alice"},
      {"~$deck.pptx", std::string("\x01" "Alice", 6), std::nullopt},
      {"~$deck.pptx", std::string("\x31") + std::string(60, 'a'), std::nullopt},
      {"~$deck.pptx", std::string("\x05" "Ali", 4), std::nullopt},
      {".~lock.deck.pptx#", "Bob Smith,host,1234\nsecond", "Bob Smith"},
      {".~deck.pptx", "anything", std::nullopt},
  };
  for (const auto& c : cases) {
    const fs::path lock = dir_ / c.lock_name;
    ol_write(lock, c.bytes);
    const auto status = ol::check_path_open_lock(deck);
    EXPECT_TRUE(status.locked) << c.lock_name;
    EXPECT_EQ(status.status, "locked");
    EXPECT_EQ(status.reason, "lockfile");
    EXPECT_EQ(status.lock_path, lock.string());
    EXPECT_EQ(status.holder_hint, c.holder) << c.lock_name;
    EXPECT_FALSE(status.stale_suspected);
    // Several rows share a file name and all concern the same deck, so each lock has to go before
    // the next row is tried.
    fs::remove(lock);
  }

  ol_write(dir_ / ".~lock.deck.pptx#", "Bob,host\n");
  ol_age(dir_ / ".~lock.deck.pptx#", 11 * 3600);
  EXPECT_FALSE(ol::check_path_open_lock(deck).stale_suspected);
  // A lock turns suspect after twelve hours: eleven is still fresh, and one second over twelve is
  // not.
  ol_age(dir_ / ".~lock.deck.pptx#", 12 * 3600 + 1);
  const auto stale = ol::check_path_open_lock(deck);
  EXPECT_TRUE(stale.stale_suspected);
  EXPECT_EQ(stale.message, "检测到「deck.pptx」存在较早的外部打开锁文件（占用者：Bob）。若外部办公软件仍在打开该文件，"
                           "请先保存并关闭；若确认软件早已关闭，可能是异常退出残留锁，可选择忽略锁继续。");
  // A stale lock still blocks the write, and the caller has to pass true to go ahead. The error
  // carries the same message behind a fixed prefix.
  EXPECT_EQ(ol::ensure_not_open_locked(deck, false).error(), "office_target_open_locked: " + *stale.message);
  EXPECT_TRUE(ol::ensure_not_open_locked(deck, true).has_value());

  // A FIFO named like a lock file is no lock and is never opened for long.
  fs::remove(dir_ / ".~lock.deck.pptx#");
  ASSERT_EQ(::mkfifo((dir_ / "~$deck.pptx").c_str(), 0600), 0);
  EXPECT_FALSE(ol::check_path_open_lock(deck).locked);
  // A pdf is checked against the editor's registry only.
  ol_write(dir_ / "doc.pdf", "%PDF");
  ol_write(dir_ / "~$doc.pdf", std::string("\x05" "Alice", 6));
  EXPECT_FALSE(ol::check_path_open_lock(dir_ / "doc.pdf").locked);
}

TEST_F(OfficeOpenLock, EditorRegistry) {
  const fs::path doc = dir_ / "doc.pdf";
  ol_write(doc, "%PDF");
  const fs::path registry = home_.root() / "editor" / "open-documents.json";
  // The listed path goes through "..", so it matches the document only if both are resolved and
  // not compared as plain text.
  const std::string listed = "[\"" + (dir_ / ".." / "docs" / "doc.pdf").string() + "\"]";

  // Yields a process id that surely belonged to a process which has ended. _exit keeps the child
  // from running the parent's exit handlers or flushing its buffers, and the wait below makes sure
  // the child is gone entirely.
  const pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ASSERT_GT(dead, 0);
  ::waitpid(dead, nullptr, 0);

  // Zero and negative numbers address process groups in kill(), so they must not pass for a live
  // process; 12.0 is not an integer, and the last one has ended.
  for (const std::string& pid : {std::string("0"), std::string("-5"), std::string("12.0"), std::to_string(dead)}) {
    ol_write(registry, "{\"pid\":" + pid + ",\"paths\":" + listed + "}");
    EXPECT_FALSE(ol::check_path_open_lock(doc).locked) << pid;
  }
  // The test's own process is certain to be alive. substr(1) drops the opening bracket of the
  // list, giving [1,"..."], and the entry that is not a string is passed over without spoiling the
  // rest.
  ol_write(registry, "{\"pid\":" + std::to_string(::getpid()) + ",\"paths\":[1," + listed.substr(1) + "}");
  const auto status = ol::check_path_open_lock(doc);
  EXPECT_TRUE(status.locked);
  EXPECT_EQ(status.reason, "quillmark_open_tab");
  EXPECT_EQ(status.lock_path, registry.string());
  EXPECT_EQ(status.holder_hint, "Quillmark (PID " + std::to_string(::getpid()) + ")");
  EXPECT_EQ(status.message, "检测到「doc.pdf」正在外部编辑器 Quillmark (PID " + std::to_string(::getpid()) +
                                ") 标签页中打开。直接改写磁盘文件可能被编辑器下次保存覆盖；请先在外部编辑器中保存并关闭该标签页后再试。");

  // Without the override the editor's folders are the three under the home folder.
  oxv::settings::ScopedOverrides unset;
  // A null value removes the variable, hiding the one the fixture set, so the folders are derived
  // from HOME.
  unset.set("QUILLMARK_USER_DATA", std::nullopt);
  unset.set("HOME", "/h");
  const auto dirs = ol::editor_user_data_dirs();
  ASSERT_EQ(dirs.size(), 3u);
  EXPECT_EQ(dirs[2], fs::path("/h/Library/Application Support/Quillmark Dev"));
}

TEST_F(OfficeOpenLock, Waivers) {
  const fs::path deck = dir_ / "deck.pptx";
  ol_write(deck, "pptx");
  // An empty lock file is enough to lock the document. As it names no owner, the message speaks of
  // office software in general.
  ol_write(dir_ / "~$deck.pptx", "");
  EXPECT_EQ(ol::ensure_not_open_locked(deck, false).error(),
            "office_target_open_locked: 检测到「deck.pptx」正在外部办公软件（如 PowerPoint / WPS / LibreOffice）中打开"
            "。继续写入可能导致未保存改动丢失或冲突，请先保存并关闭外部软件后再试。");
  // Granted under a path through ".." and found under the plain one, so a waiver belongs to the
  // resolved file and not to the spelling of its path.
  ol::grant_path_open_lock_waiver(dir_ / ".." / "docs" / "deck.pptx");
  EXPECT_TRUE(ol::has_active_open_lock_waiver(deck));
  EXPECT_TRUE(ol::ensure_not_open_locked(deck, false).has_value());
  // An expired waiver is as good as none.
  ol::grant_path_open_lock_waiver_for(deck, std::chrono::milliseconds(0));
  // The zero-length waiver replaced the one granted above, which would otherwise still apply here.
  EXPECT_FALSE(ol::has_active_open_lock_waiver(deck));
  EXPECT_FALSE(ol::ensure_not_open_locked(deck, false).has_value());
}

}  // namespace
