// write and edit against a real temporary workspace: creation with folders, overwrite, exact edits and
// their counting rules, the line summary, the stamped "agent://file_change" event, the backup journal
// entry left before each change, documents held open by an office editor, and special files (a folder,
// a FIFO) that must be refused without blocking.
#include "agent/tools/fs_write.h"

#include <gtest/gtest.h>
#include <sys/stat.h>


#include "run_records/workspace_backup.h"
#include "common/crypto.h"
#include "common/fs.h"
#include "office_store/office_open_lock.h"
#include "support/test_files.h"
#include "support/tool_workspace.h"

namespace {

namespace fs = std::filesystem;
using agent::tools::fs_write::EditTool;
using agent::tools::fs_write::summarize_file_change;
using agent::tools::fs_write::WriteTool;

using oxv::testing::read_file;
using oxv::testing::write_file;

// The base also provides app, which records the events a tool emits, so a test can check the file,
// the answer, the events and the backup journal of one call.
class FsWriteTools : public ::testing::Test, protected oxv::testing::RecordingToolWorkspace {
 protected:
  // These two ids come back in the event payload, and the session id is also the key under which
  // the tests read the journal.
  FsWriteTools() : RecordingToolWorkspace("run_1") { context.identity.session_id = "ses_1"; }

  // The structured result as compact JSON, or "ERR:" + the message.
  template <class T>
  std::string run(const T& tool, const oxv::Json& args) const {
    auto out = tool.execute(args, context);
    if (!out) return "ERR:" + out.error().message;
    // On success these tools answer with structured data only, so any text block would be a change
    // in behaviour.
    EXPECT_TRUE(out->blocks.empty());
    return oxv::json::compact(out->structured);
  }
  std::string write(std::string_view path, std::string_view content) const {
    return run(WriteTool(), oxv::Json{{"path", path}, {"content", content}});
  }
  // The flag is sent even when it is false, so calls through this helper do not exercise the
  // tool's own default.
  std::string edit(std::string_view path, std::string_view old_text, std::string_view new_text, bool all = false) const {
    return run(EditTool(), oxv::Json{{"path", path}, {"old_string", old_text}, {"new_string", new_text},
                                     {"replace_all", all}});
  }
  // Answers and error messages carry the absolute path, so expected texts have to be built from
  // the actual workspace.
  std::string p(std::string_view relative) const { return (ws / relative).string(); }
};

TEST(FsWriteSummary, CountsLinesBetweenEqualEnds) {
  // A previous value of nullopt means that there was no earlier text, and this alone makes the
  // change "created". Equal lines at both ends are set aside and what lies between is counted: 1 2
  // 3 4 5 against 1 2 X 4 5 leaves 3 and X. Line endings do not count as a difference, and a last
  // line without a line feed is still a line.
  struct Case {
    std::optional<std::string> previous;
    std::string next;
    std::string change;
    uint64_t added, removed;
    std::string preview;
  } cases[] = {
      {std::nullopt, "a\nb\n", "created", 2, 0, "+a\n+b"},
      {std::nullopt, "", "created", 0, 0, ""},
      {"same\ntext\n", "same\ntext\n", "modified", 0, 0, ""},
      {"a\nb\n", "a\r\nb\r\n", "modified", 0, 0, ""},
      {"a\nb\nc\n", "", "modified", 0, 3, "-a\n-b\n-c"},
      {"1\n2\n3\n4\n5\n", "1\n2\nX\n4\n5\n", "modified", 1, 1, "-3\n+X"},
      {"a\nb\na\n", "a\na\n", "modified", 0, 1, "-b"},
      {"a\n", "a\nb\nc", "modified", 2, 0, "+b\n+c"},
  };
  for (const auto& c : cases) {
    const auto s = summarize_file_change(c.previous, c.next);
    EXPECT_EQ(s.change, c.change) << c.next;
    EXPECT_EQ(s.added_lines, c.added) << c.next;
    EXPECT_EQ(s.removed_lines, c.removed) << c.next;
    EXPECT_EQ(s.preview, c.preview) << c.next;
  }
  std::string many;
  // Fifty lines exceed what the preview shows: it stops after 40 added lines (0 to 39), while the
  // count still says 50.
  for (int i = 0; i < 50; ++i) many += std::to_string(i) + "\n";
  const auto created = summarize_file_change(std::nullopt, many);
  EXPECT_EQ(created.added_lines, 50u);
  EXPECT_TRUE(created.preview.ends_with("\n+39"));
  const auto replaced = summarize_file_change(many, "x\n");
  // When a long text is replaced, the preview shows the first 20 removed lines and then the added
  // one, so the new text is not crowded out. The lambda is called on the spot to build that
  // string.
  EXPECT_EQ(replaced.preview, [] {
    std::string want;
    for (int i = 0; i < 20; ++i) want += "-" + std::to_string(i) + "\n";
    return want + "+x";
  }());
}

TEST_F(FsWriteTools, WriteCreatesAndAnnounces) {
  // Inside the raw string \n is a backslash and an n, just as JSON writes a line feed. The count
  // of 8 bytes includes both line feeds.
  EXPECT_EQ(write("new/deep/f.txt", "one\ntwo\n"),
            R"({"path":")" + p("new/deep/f.txt") +
                R"(","change":"created","added_lines":2,"removed_lines":0,"preview":"+one\n+two","bytes":8})");
  EXPECT_EQ(read_file(ws / "new/deep/f.txt"), "one\ntwo\n");
  const auto events = app.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event, "agent://file_change");
  EXPECT_EQ(events[0].target, "main");
  EXPECT_EQ(events[0].payload["change"], "created");
  // The event carries the summary and the ids, but the byte count belongs to the tool's answer
  // alone.
  EXPECT_FALSE(events[0].payload.contains("bytes"));
  EXPECT_EQ(events[0].payload["run_id"], "run_1");
  EXPECT_EQ(events[0].payload["session_id"], "ses_1");

  // Over it again: the old text is compared and backed up before the overwrite.
  EXPECT_EQ(write("new/deep/f.txt", ""),
            R"({"path":")" + p("new/deep/f.txt") +
                R"(","change":"modified","added_lines":0,"removed_lines":2,"preview":"-one\n-two","bytes":0})");
  // The journal has one entry for each write, in order. The first only notes that the file did not
  // exist; the second points to the saved old text.
  const auto journal = run_records::workspace_backup::read_session_journal("ses_1");
  ASSERT_EQ(journal.size(), 2u);
  EXPECT_FALSE(journal[0].existed_before);
  EXPECT_EQ(journal[0].tool_name, "write");
  EXPECT_EQ(journal[0].run_id, "run_1");
  EXPECT_TRUE(journal[1].existed_before);
  // This must be an ASSERT, since the hash is dereferenced on the next line.
  ASSERT_TRUE(journal[1].blob_sha256.has_value());
  EXPECT_EQ(read_file(run_records::workspace_backup::blob_path(*journal[1].blob_sha256)), "one\ntwo\n");

  // Without a main window the write still succeeds, silently.
  app.windows.clear();
  EXPECT_TRUE(write("quiet.txt", "x").starts_with(R"({"path":)"));
  // The two events are those of the earlier writes; the quiet one adds none.
  EXPECT_EQ(app.events().size(), 2u);
}

TEST_F(FsWriteTools, WriteEdgeCases) {
  // The byte 0xE9 before a line feed is not valid UTF-8, so there is no old text to compare with.
  // The summary then reads like that of a new file, with "created" and no removed lines, although
  // the file existed.
  write_file(ws / "latin1.txt", "caf\xe9\n");
  EXPECT_EQ(write("latin1.txt", "cafe\n"),
            R"({"path":")" + p("latin1.txt") +
                R"(","change":"created","added_lines":1,"removed_lines":0,"preview":"+cafe","bytes":5})");
  fs::create_directories(ws / "folder");
  EXPECT_EQ(write("folder", "x"), "ERR:写入失败 " + p("folder") + ": Is a directory");
  // A FIFO would block the writer until a reader came: refused at once, nothing written anywhere.
  ASSERT_EQ(::mkfifo((ws / "pipe").c_str(), 0600), 0);
  EXPECT_EQ(write("pipe", "x"), "ERR:写入失败 " + p("pipe") + ": not a regular file");
  EXPECT_EQ(edit("pipe", "a", "b"), "ERR:读取失败 " + p("pipe") + ": not a regular file");
  write_file(root / "outside" / "o.txt", "o");
  // The path itself looks like one inside the workspace; only resolving the link reveals that it
  // leads out. The file behind it must keep its content.
  fs::create_symlink(root / "outside", ws / "out_link");
  EXPECT_TRUE(write("out_link/o.txt", "pwned").starts_with("ERR:路径超出工作区范围或经符号链接逃逸，已拒绝："));
  EXPECT_EQ(read_file(root / "outside" / "o.txt"), "o");
  EXPECT_EQ(run(WriteTool(), oxv::Json{{"path", "a"}}), "ERR:参数无效：missing field `content`");
  // With several fields missing, the first in the order path, content is the one reported.
  EXPECT_EQ(run(WriteTool(), oxv::Json::object()), "ERR:参数无效：missing field `path`");
  EXPECT_EQ(run(EditTool(), oxv::Json{{"path", "a"}, {"old_string", "x"}}), "ERR:参数无效：missing field `new_string`");
  // Arguments may also come as an array by position. The fourth is replace_all, for which null is
  // not taken as the default.
  EXPECT_EQ(run(EditTool(), oxv::Json::array({"a", "x", "y", nullptr})),
            "ERR:参数无效：invalid type: null, expected a boolean");
}

TEST_F(FsWriteTools, EditCountsExactOccurrences) {
  const std::string not_found = "ERR:old_string 在文件中未找到（需逐字符精确匹配，含缩进空白）；请先 read 确认原文";
  // Matches are counted without overlap: "aaaa" holds "aa" twice, "aaa" once, which leaves "ba".
  // An empty old_string matches before each character and at the end, so "ab" has 3 places and
  // "a中" also 3, as characters count and not bytes. Tabs, blanks and CRLF are compared exactly, so
  // a near match is not found.
  struct Case {
    std::string before;
    std::string old_text, new_text;
    bool all;
    std::string result;  // "replaced" count, or the error
    std::string after;
  } cases[] = {
      {"aaaa", "aa", "b", false, "ERR:old_string 匹配到 2 处；请补足上下文使其唯一，或设 replace_all=true", "aaaa"},
      {"aaa", "aa", "b", false, "1", "ba"},
      {"x1 x2 x3", "x", "y", true, "3", "y1 y2 y3"},
      {"x1 x2 x3", "x", "y", false, "ERR:old_string 匹配到 3 处；请补足上下文使其唯一，或设 replace_all=true",
       "x1 x2 x3"},
      {"    indented\n", "  indented", "z", false, "1", "  z\n"},
      {"\tindented\n", "  indented", "z", false, not_found, "\tindented\n"},
      {"a\r\nb\n", "a\nb", "z", false, not_found, "a\r\nb\n"},
      {"", "", "new", false, "1", "new"},
      {"ab", "", "-", false, "ERR:old_string 匹配到 3 处；请补足上下文使其唯一，或设 replace_all=true", "ab"},
      {"a中", "", "-", true, "3", "-a-中-"},
      {"same", "s", "s", false, "ERR:old_string 与 new_string 相同，无需修改", "same"},
  };
  for (const auto& c : cases) {
    // The file is written anew for each case, so no edit can influence the next.
    write_file(ws / "e.txt", c.before);
    const std::string got = edit("e.txt", c.old_text, c.new_text, c.all);
    if (c.result.starts_with("ERR:")) {
      EXPECT_EQ(got, c.result) << c.before;
    } else {
      const auto json = oxv::json::parse(got);
      ASSERT_TRUE(json.has_value()) << got;
      // The number is dumped to text because the table keeps counts and error messages in the same
      // string field.
      EXPECT_EQ((*json)["replaced"].dump(), c.result) << c.before;
      EXPECT_EQ((*json)["change"], "modified");
    }
    // This check covers both outcomes: a refused edit must leave the file exactly as it was.
    EXPECT_EQ(read_file(ws / "e.txt"), c.after) << c.before;
  }
}

TEST_F(FsWriteTools, EditFailsOnMissingOrBinaryFiles) {
  EXPECT_EQ(edit("missing/e.txt", "a", "b"), "ERR:读取失败 " + p("missing/e.txt") + ": No such file or directory");
  // Unlike write, a failed edit must not leave new folders behind.
  EXPECT_FALSE(fs::exists(ws / "missing"));
  // The text does contain the "a" searched for, so the encoding alone is the reason for the
  // refusal.
  write_file(ws / "bin.txt", "a\xff");
  EXPECT_EQ(edit("bin.txt", "a", "b"), "ERR:读取失败 " + p("bin.txt") + ": stream did not contain valid UTF-8");
  // Equal strings are refused before the path is even resolved.
  EXPECT_EQ(edit("../../etc/passwd", "x", "x"), "ERR:old_string 与 new_string 相同，无需修改");

  write_file(ws / "five.txt", "1\n2\n3\n4\n5\n");
  EXPECT_EQ(edit("five.txt", "3", "three"),
            R"({"path":")" + p("five.txt") +
                R"(","change":"modified","added_lines":1,"removed_lines":1,"preview":"-3\n+three","replaced":1})");
  const auto journal = run_records::workspace_backup::read_session_journal("ses_1");
  // Only the successful edit is recorded; the refused ones above left no entry.
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0].tool_name, "edit");
  // The blob is named by the hash of the whole text before the edit, not of the replaced part.
  EXPECT_EQ(journal[0].blob_sha256, oxv::crypto::sha256_hex("1\n2\n3\n4\n5\n"));
}

TEST_F(FsWriteTools, OpenDocumentsAreRefusedUnlessWaived) {
  write_file(ws / "deck.pptx", "old deck");
  // A lock file beside the document marks it as open, and its first comma-separated field is shown
  // in the message as the holder.
  write_file(ws / ".~lock.deck.pptx#", "Bob Smith,host,1234,date\n");
  const std::string refused = write("deck.pptx", "new deck");
  EXPECT_EQ(refused,
            "ERR:office_target_open_locked: 检测到「deck.pptx」正在外部办公软件（如 PowerPoint / WPS / LibreOffice）中打开"
            "（占用者：Bob Smith）。继续写入可能导致未保存改动丢失或冲突，请先保存并关闭外部软件后再试。");
  EXPECT_TRUE(edit("deck.pptx", "old", "new").starts_with("ERR:office_target_open_locked: "));
  EXPECT_EQ(read_file(ws / "deck.pptx"), "old deck");
  // The refusal has to come before the backup and the event, so neither trace may exist.
  EXPECT_TRUE(run_records::workspace_backup::read_session_journal("ses_1").empty());
  EXPECT_TRUE(app.events().empty());

  // A new file is never open; a waiver lets the open one through.
  EXPECT_TRUE(write("fresh.pptx", "x").starts_with(R"({"path":)"));
  // The lock file is still in place; only the waiver for this path lets the write pass.
  office_open_lock::grant_path_open_lock_waiver(ws / "deck.pptx");
  EXPECT_TRUE(write("deck.pptx", "new deck").starts_with(R"({"path":)"));
  EXPECT_EQ(read_file(ws / "deck.pptx"), "new deck");
}

TEST_F(FsWriteTools, Metadata) {
  const WriteTool write_tool;
  const EditTool edit_tool;
  EXPECT_EQ(write_tool.danger(), agent::tool::Danger::destructive);
  EXPECT_EQ(edit_tool.permissions(), std::vector<std::string>{"workspace_write"});
  EXPECT_EQ(edit_tool.danger_class(), agent::tool::ToolDangerClass::workspace_mutation);
  EXPECT_TRUE(write_tool.allow_requirements().write);
  // The schema lists replace_all with a default but not as required, which agrees with edits being
  // refused only for the three missing texts.
  EXPECT_EQ(oxv::json::compact(edit_tool.params_schema()),
            R"({"type":"object","properties":{"path":{"type":"string"},)"
            R"("old_string":{"type":"string","description":"逐字符精确匹配的原文"},"new_string":{"type":"string"},)"
            R"("replace_all":{"type":"boolean","default":false}},"required":["path","old_string","new_string"]})");
  EXPECT_EQ(oxv::json::compact(write_tool.params_schema()),
            R"({"type":"object","properties":{"path":{"type":"string"},"content":{"type":"string"}},)"
            R"("required":["path","content"]})");
}

}  // namespace
