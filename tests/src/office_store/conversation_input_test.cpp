// Pasted attachments on a real store: the name rules, the Base64 and content limits at their exact
// boundaries, the published file (0600, content-addressed, never replaced), concurrent imports of the
// same bytes; and file URIs as the clipboard gives them.
#include "office_store/conversation_input.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "common/crypto.h"
#include "common/settings.h"
#include "office_store/session.h"
#include "platform/clipboard.h"
#include "support/temp_home.h"
#include "support/test_files.h"

namespace {

namespace fs = std::filesystem;
using oxv::testing::TempHome;

std::string ci_new_session() {
  auto session = office_store::office_session_create_for_agent(std::nullopt, std::nullopt, "agent", false, false,
                                                               "com.oxvantis.agent.general");
  // A fatal assertion cannot be used in a function that returns a value, so a failure is recorded
  // and an empty id is returned.
  EXPECT_TRUE(session) << (session ? "" : session.error());
  return session ? session->id : std::string();
}

// Every regular file below the session's attachment folder.
std::vector<fs::path> ci_attachment_files(const std::string& session) {
  std::vector<fs::path> out;
  const fs::path root = office_store::reference_dir(session) / "files";
  // A refused import may leave no folder at all, and the directory iterator would throw on a
  // missing path.
  if (!fs::exists(root)) return out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) out.push_back(entry.path());
  }
  return out;
}

TEST(AttachmentNames, Rules) {
  // Device names are refused in any letter case and with an extension, as in com1.png, but only
  // when the whole stem matches: COM10 and console pass. The longest name allowed is 240 bytes.
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {"photo.png", true},       {"COM10.txt", true},    {"console.log", true},   {"截图 1.png", true},
      {"CON.txt", false},        {"com1.png", false},    {"LPT9", false},         {"nul", false},
      {"a/b.png", false},        {"a\\b", false},        {"c:d", false},          {"line\nfeed", false},
      {"tail.", false},          {"tail ", false},       {" ", false},            {".", false},
      {"..", false},             {"q?.png", false},      {"x\u0085y", false},     {"del\x7f", false},
      {std::string(240, 'a'), true}, {std::string(241, 'a'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(office_store::is_valid_attachment_name(c.name), c.ok) << c.name;
}

class ConversationImport : public ::testing::Test {
 protected:
  TempHome home_;
  // Members are built in declaration order, so the temporary home must stay above this one;
  // otherwise the session would be created before that home exists.
  std::string session_ = ci_new_session();
};

TEST_F(ConversationImport, SameBytesOnceOtherBytesApart) {
  const std::string png = "\x89PNG\r\n\x1a\nfake";
  auto first = office_store::conversation_file_import(session_, "shot.png", oxv::crypto::base64_encode(png));
  ASSERT_TRUE(first) << first.error();
  ASSERT_EQ(first->size(), 1u);
  // The content's digest names the folder and the given name is kept inside it, so equal bytes
  // under one name lead to one path.
  const fs::path stored = office_store::reference_dir(session_) / "files" / oxv::crypto::sha256_hex(png) / "shot.png";
  EXPECT_EQ((*first)[0].path, fs::canonical(stored).string());
  EXPECT_EQ((*first)[0].kind, "image");
  struct stat st {};
  ASSERT_EQ(::stat(stored.c_str(), &st), 0);
  // The mask drops the file type bits, leaving read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto again = office_store::conversation_file_import(session_, "shot.png", oxv::crypto::base64_encode(png));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  // One more byte changes the digest, so a second shot.png lands in its own folder and the
  // returned list grows to two.
  auto other = office_store::conversation_file_import(session_, "shot.png", oxv::crypto::base64_encode(png + "!"));
  ASSERT_TRUE(other);
  EXPECT_EQ(other->size(), 2u);
  // Empty content is a valid attachment, not an encoding error.
  auto empty = office_store::conversation_file_import(session_, "empty.txt", "");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), 3u);
  // Four imports leave three files, because the repeated one adds nothing.
  EXPECT_EQ(ci_attachment_files(session_).size(), 3u);

  // A file of that name with other bytes (put there by someone else) is never replaced.
  oxv::testing::write_file(stored.parent_path() / "taken.png", "other");
  // taken.png was placed in the folder for this very digest, so the import meets an occupied path
  // with different bytes.
  EXPECT_EQ(office_store::conversation_file_import(session_, "taken.png", oxv::crypto::base64_encode(png)).error(),
            "已有附件内容冲突，未覆盖");
  EXPECT_EQ(oxv::testing::read_file(stored.parent_path() / "taken.png"), "other");
  // The fourth file is the one written by hand; the refused import leaves nothing behind.
  EXPECT_EQ(ci_attachment_files(session_).size(), 4u);
}

TEST_F(ConversationImport, RefusalsLeaveNoFile) {
  // The encoding rows cover missing padding and the URL alphabet, both refused. The last two rows
  // separate the limits: 44739245 letters fail on length alone, while 44739244 unpadded letters
  // pass that test and decode to 44739244 / 4 * 3 = 33554433 bytes, one over 32 MiB.
  struct Case {
    std::string session, name, base64, error;
  } cases[] = {
      {"../x", "a.png", "AAAA", "not_found"},
      {session_, "a/b.png", "AAAA", "附件文件名无效"},
      {session_, std::string(241, 'n'), "AAAA", "附件文件名无效"},
      {session_, "a.png", "AAA", "附件内容编码无效"},
      {session_, "a.png", "AA-_", "附件内容编码无效"},
      {session_, "a.png", "QQ", "附件内容编码无效"},
      {session_, "a.png", std::string(44739245, 'A'), "粘贴或浏览器附件不能超过 32 MB；大文件请使用添加资料或桌面拖入"},
      // Exactly at the length limit: decodes to one byte more than 32 MiB.
      {session_, "a.png", std::string(44739244, 'A'), "附件不能超过 32 MB"},
  };
  for (const auto& c : cases) {
    auto result = office_store::conversation_file_import(c.session, c.name, c.base64);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name.substr(0, 20) << " " << c.base64.size();
  }
  EXPECT_TRUE(ci_attachment_files(session_).empty());
}

TEST_F(ConversationImport, ExactlyThirtyTwoMebibytes) {
  const std::string content(33554432, 'z');
  const std::string base64 = oxv::crypto::base64_encode(content);
  // 33554432 bytes leave a remainder of two when split into threes, so the last group carries one
  // padding sign. The text is as long as the refused one above, yet decodes to exactly the limit.
  ASSERT_EQ(base64.size(), 44739244u);
  auto imported = office_store::conversation_file_import(session_, "big.bin", base64);
  ASSERT_TRUE(imported) << imported.error();
  EXPECT_EQ((*imported)[0].size_bytes, 33554432u);
}

TEST_F(ConversationImport, ConcurrentImportsOfTheSameBytes) {
  const std::string base64 = oxv::crypto::base64_encode("same bytes");
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 6; ++i) {
    // Each success adds one, so a thread that finds the file already published must still report
    // success.
    threads.emplace_back([&] { ok += office_store::conversation_file_import(session_, "same.txt", base64).has_value(); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 6);
  // Six imports of the same bytes end as one file and one reference, with no temporary file left
  // in the folder.
  EXPECT_EQ(ci_attachment_files(session_).size(), 1u);
  EXPECT_EQ(office_store::office_references(session_)->size(), 1u);
}

TEST(ClipboardUris, FileUrisAndUriLists) {
  // Lines may end in either style, spaces around an entry are trimmed, and comments and blank
  // lines are skipped. Web addresses stay in the list; the conversion tested below gives them an
  // empty path.
  EXPECT_EQ(platform::parse_uri_list("# comment\r\nfile:///a/b.png\r\n\r\n https://x.test/ \nfile:///c"),
            (std::vector<std::string>{"file:///a/b.png", "https://x.test/", "file:///c"}));
  // An empty path means the URI names no local file. The scheme ignores case, localhost counts as
  // this machine, and query and fragment are cut off. A decoded byte that is not valid UTF-8
  // becomes U+FFFD, while an unfinished escape, as in "100%", stays as written.
  struct Case {
    std::string uri, path;
  } cases[] = {
      {"file:///tmp/a%20b.png", "/tmp/a b.png"},
      {"FILE:///tmp/%E4%B8%AD.txt", "/tmp/中.txt"},
      {"file://localhost/etc/x", "/etc/x"},
      {"file:/one/slash", "/one/slash"},
      {"file:///tmp/q.txt?x=1#frag", "/tmp/q.txt"},
      {"file:///tmp/%ff", "/tmp/\xEF\xBF\xBD"},
      {"file:///tmp/100%", "/tmp/100%"},
      {"https://example.test/a.png", ""},
      {"file://host", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(conversation_input::file_uri_path(c.uri), c.path) << c.uri;
}

TEST(ClipboardUris, NoDisplayIsAnEmptyList) {
  oxv::settings::ScopedOverrides overrides;
  // Both variables are cleared because either one could point to a running desktop, and the result
  // would then depend on its clipboard.
  overrides.set("DISPLAY", std::nullopt);
  overrides.set("WAYLAND_DISPLAY", std::nullopt);
  auto files = conversation_input::clipboard_files();
  // Having no display is a normal result with an empty list, not an error.
  ASSERT_TRUE(files);
  EXPECT_TRUE(files->empty());
}

}  // namespace
