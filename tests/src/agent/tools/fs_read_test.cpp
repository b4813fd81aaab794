// list and read against a real temporary workspace: ordering, paging and trailers, binary sniffing at
// the 8000-byte boundary, line endings, invalid UTF-8 in names and contents, links, a FIFO that must not
// block, read roots outside the workspace, and lines that straddle the reader's chunks.
#include "agent/tools/fs_read.h"

#include <gtest/gtest.h>
#include <sys/stat.h>


#include "common/fs.h"
#include "support/test_files.h"
#include "support/tool_workspace.h"

namespace {

namespace fs = std::filesystem;
using agent::tools::fs_read::ListTool;
using agent::tools::fs_read::ReadTool;

using oxv::testing::write_file;

// Each line's text repeats its own zero-based index, so in an expected "10\tl10" the number
// printed by the tool and the content it belongs to can be checked against each other.
std::string fr_lines(int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += "l" + std::to_string(i) + "\n";
  return out;
}

// The base supplies ws (the workspace), root (its parent, for paths outside the workspace) and
// context. A test may change context before a call, because run passes the current one to the tool
// each time.
class FsReadTools : public ::testing::Test, protected oxv::testing::ToolWorkspace {
 protected:
  // The text answer, or "ERR:" + the tool's message.
  template <class T>
  std::string run(const T& tool, std::string_view args) const {
    // The arguments must be well-formed JSON here; what the tests probe is how the tool judges
    // their shape and values.
    auto out = tool.execute(oxv::json::parse(args).value(), context);
    if (!out) return "ERR:" + out.error().message;
    // This has to be an EXPECT: an ASSERT returns without a value, which does not compile in a
    // function that returns a string.
    EXPECT_EQ(out->blocks.size(), 1u);
    return out->to_model_string();
  }
  std::string list(std::string_view args) const { return run(ListTool(), args); }
  std::string read(std::string_view args) const { return run(ReadTool(), args); }
};

TEST_F(FsReadTools, ListOrdersFoldersFirstByBytes) {
  fs::create_directories(ws / "d" / "b");
  fs::create_directories(ws / "d" / "a");
  write_file(ws / "d" / "C.txt", "ccc");
  write_file(ws / "d" / "A.txt", "a");
  write_file(ws / "d" / ".hidden", "hh");
  // The 5B expected for this entry is the length of the content, not of the name; the lone 0xFF
  // byte in the name must come out as U+FFFD.
  write_file(ws / "d" / std::string("bad\xff.txt"), "12345");
  fs::create_symlink(ws / "d" / "a", ws / "d" / "link");
  ASSERT_EQ(::mkfifo((ws / "d" / "pipe").c_str(), 0600), 0);
  // The size of a symbolic link is the length of its target path, which depends on where the
  // temporary workspace lies, so it is computed here. If no link was made, "?" makes the
  // comparison fail.
  const auto link_size = fs::symlink_status(ws / "d" / "link").type() == fs::file_type::symlink
                             ? std::to_string((ws / "d" / "a").native().size())
                             : std::string("?");
  // Only real folders come first: the link to a folder is sorted among the files and shows a size.
  // The rest follow byte order, '.' (0x2E), 'A' (0x41), 'C' (0x43), 'b' (0x62), so capitals
  // precede small letters.
  EXPECT_EQ(list(R"({"path":"d"})"), "a/\nb/\n.hidden\t2B\nA.txt\t1B\nC.txt\t3B\nbad\xEF\xBF\xBD.txt\t5B\nlink\t" +
                                         link_size + "B\npipe\t0B\n");
  // Offset 1 and limit 2 show entries 1 and 2 of the eight, so the trailer continues at 1 + 2 = 3.
  EXPECT_EQ(list(R"({"path":"d","offset":1,"limit":2})"), "b/\n.hidden\t2B\n… （共 8 项，用 offset=3 继续）\n");
  // An offset equal to the count gives an empty text without a trailer, since nothing is left to
  // continue with.
  EXPECT_EQ(list(R"({"path":"d","offset":8})"), "");
  // With limit 0 nothing is shown, yet entries remain, so the trailer appears and repeats the same
  // offset.
  EXPECT_EQ(list(R"({"path":"d","limit":0})"), "… （共 8 项，用 offset=0 继续）\n");
  fs::create_directories(ws / "empty");
  EXPECT_EQ(list(R"({"path":"empty"})"), "");
}

TEST_F(FsReadTools, ListAndReadRefuse) {
  write_file(ws / "f.txt", "x");
  fs::create_directories(ws / "dir");
  ASSERT_EQ(::mkfifo((ws / "pipe").c_str(), 0600), 0);
  write_file(root / "outside" / "secret.txt", "s");
  // Failures on an allowed path name the resolved absolute path, while the refusal of an outside
  // path echoes the argument as it was given.
  const std::string w = ws.native();
  // The calls run while the array is being initialised, so every file they need must be created
  // above it.
  struct Case {
    std::string got;
    std::string want;
  } cases[] = {
      {list(R"({"path":"f.txt"})"), "ERR:列目录失败 " + w + "/f.txt: Not a directory"},
      {read(R"({"path":"dir"})"), "ERR:读取失败 " + w + "/dir: Is a directory"},
      // A FIFO would block a plain open until a writer comes; it is refused at once.
      {read(R"({"path":"pipe"})"), "ERR:读取失败 " + w + "/pipe: not a regular file"},
      {read("{}"), "ERR:参数无效：missing field `path`"},
      {read(R"({"path":"f.txt","offset":null})"), "ERR:参数无效：invalid type: null, expected u64"},
      {read(R"(["f.txt",0,null,"extra"])"), "ERR:参数无效：invalid length 4, expected fewer elements in array"},
      {read(R"({"path":"../outside/secret.txt"})"),
       "ERR:路径超出允许范围，已拒绝：../outside/secret.txt（仅允许工作区或当前会话参考资料绝对路径）"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST_F(FsReadTools, ReadPagesLines) {
  write_file(ws / "12.txt", fr_lines(12));
  write_file(ws / "20.txt", fr_lines(20));
  write_file(ws / "2500.txt", fr_lines(2500));
  write_file(ws / "empty.txt", "");
  // The window is cut at the end of the file: 10 to 14 in 12 lines gives two lines and no trailer,
  // in 20 lines five and a trailer at 15. The offset 18446744073709551615 is the largest 64-bit
  // value, so adding any limit to it would wrap round. A null limit means the default, although a
  // null offset is refused, and an array gives path, offset and limit by position.
  struct Case {
    std::string args;
    std::string want;
  } cases[] = {
      {R"({"path":"12.txt","offset":10,"limit":5})", "10\tl10\n11\tl11\n"},
      {R"({"path":"20.txt","offset":10,"limit":5})",
       "10\tl10\n11\tl11\n12\tl12\n13\tl13\n14\tl14\n… （已截断，共 20 行，用 offset=15 继续）\n"},
      {R"({"path":"20.txt","offset":20})", ""},
      {R"({"path":"20.txt","offset":18446744073709551615})", ""},
      {R"({"path":"20.txt","limit":0,"offset":3})", "… （已截断，共 20 行，用 offset=3 继续）\n"},
      {R"({"path":"20.txt","limit":null,"offset":19})", "19\tl19\n"},
      {R"({"path":"empty.txt"})", ""},
      {R"(["12.txt",11])", "11\tl11\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(read(c.args), c.want) << c.args;

  // A limit of 5000 is lowered to 2000, so the last line shown is 1999 and the rest starts at
  // 2000.
  const std::string big = read(R"({"path":"2500.txt","limit":5000})");
  EXPECT_TRUE(big.starts_with("0\tl0\n1\tl1\n"));
  EXPECT_TRUE(big.ends_with("1999\tl1999\n… （已截断，共 2500 行，用 offset=2000 继续）\n")) << big.substr(big.size() - 80);
}

TEST_F(FsReadTools, ReadLineEndingsAndBytes) {
  // The zero byte sits at index 7999, the last one inside the first 8000 bytes; in the next text
  // it sits at index 8000, just outside.
  std::string nul_7999(7999, 'a');
  nul_7999 += '\0';
  std::string nul_8000(8000, 'a');
  // The explicit length is needed because a string built from a plain literal would end at the
  // zero byte.
  nul_8000 += std::string("\0b\n", 3);
  write_file(ws / "nul7999", nul_7999);
  write_file(ws / "nul8000", nul_8000);
  write_file(ws / "crlf", "a\r\nb");
  write_file(ws / "lf", "a\n");
  write_file(ws / "cr", "a\rb");
  write_file(ws / "trailing_cr", "a\r");
  write_file(ws / "blank_lines", "\n\n");
  write_file(ws / "bad", "ok\xff\xfe\n\xe4\xb8\n");

  EXPECT_EQ(read(R"({"path":"nul7999"})"), "ERR:这是二进制文件，无法按文本读取");
  // Past the sniffed range a zero byte is ordinary content and is returned unchanged.
  EXPECT_EQ(read(R"({"path":"nul8000"})"), "0\t" + std::string(8000, 'a') + std::string("\0b\n", 3));
  // The CR of a CRLF is dropped, and a last line without a line feed gets one in the output. A CR
  // that no LF follows stays, even at the very end of the file.
  EXPECT_EQ(read(R"({"path":"crlf"})"), "0\ta\n1\tb\n");
  EXPECT_EQ(read(R"({"path":"lf"})"), "0\ta\n");
  EXPECT_EQ(read(R"({"path":"cr"})"), "0\ta\rb\n");
  EXPECT_EQ(read(R"({"path":"trailing_cr"})"), "0\ta\r\n");
  // Two line feeds are two empty lines; no third line is counted after the last one.
  EXPECT_EQ(read(R"({"path":"blank_lines"})"), "0\t\n1\t\n");
  // 0xFF and 0xFE are each replaced on their own, while the cut-off sequence E4 B8 becomes a
  // single U+FFFD.
  EXPECT_EQ(read(R"({"path":"bad"})"), "0\tok\xEF\xBF\xBD\xEF\xBF\xBD\n1\t\xEF\xBF\xBD\n");
}

TEST_F(FsReadTools, ReadAcrossChunkBoundaries) {
  // The reader works in 128 KiB chunks: a CRLF, a three-byte character and a long line cross them.
  constexpr size_t kChunk = 128 * 1024;
  std::string text(kChunk - 1, 'x');
  text += "\r\n";  // the CR ends chunk 1, the LF starts chunk 2
  // Chunk 2 already holds the LF, so these bytes leave room for one more: the first byte of the
  // next character ends chunk 2 and its other two start chunk 3.
  text += std::string(kChunk - 2, 'y');
  text += "中\n";  // the character's bytes straddle chunks 2 and 3
  // It begins three bytes into chunk 3 and runs into chunk 6, so chunks 4 and 5 contain no line
  // feed at all.
  const std::string long_line(3 * kChunk, 'z');
  text += long_line + "\nend";
  write_file(ws / "chunks.txt", text);
  const std::string got = read(R"({"path":"chunks.txt"})");
  EXPECT_EQ(got, "0\t" + std::string(kChunk - 1, 'x') + "\n1\t" + std::string(kChunk - 2, 'y') + "中\n2\t" +
                     long_line + "\n3\tend\n");
  EXPECT_EQ(read(R"({"path":"chunks.txt","offset":3,"limit":1})"), "3\tend\n");
  // The trailer needs the total of 4 lines, so the rest of the file is counted even after the
  // limit is reached.
  EXPECT_EQ(read(R"({"path":"chunks.txt","limit":1})"),
            "0\t" + std::string(kChunk - 1, 'x') + "\n… （已截断，共 4 行，用 offset=1 继续）\n");
}

TEST_F(FsReadTools, ReadRootsAndLinks) {
  write_file(root / "refs" / "r.txt", "ref\n");
  write_file(root / "outside" / "secret.txt", "secret\n");
  // Both links lie in the workspace; only where they lead decides whether reading is allowed.
  fs::create_symlink(root / "outside" / "secret.txt", ws / "escape");
  fs::create_symlink(root / "refs" / "r.txt", ws / "to_ref");
  // This must be set before the calls below, or the paths under refs would be refused like the one
  // under outside.
  context.read_roots = {root / "refs"};
  EXPECT_EQ(read("{\"path\":\"" + (root / "refs" / "r.txt").string() + "\"}"), "0\tref\n");
  EXPECT_EQ(read(R"({"path":"to_ref"})"), "0\tref\n");
  EXPECT_TRUE(read(R"({"path":"escape"})").starts_with("ERR:路径超出允许范围，已拒绝：escape"));
  EXPECT_EQ(list("{\"path\":\"" + (root / "refs").string() + "\"}"), "r.txt\t4B\n");
}

TEST_F(FsReadTools, Metadata) {
  const ListTool list_tool;
  const ReadTool read_tool;
  EXPECT_EQ(list_tool.name(), "list");
  EXPECT_EQ(read_tool.danger(), agent::tool::Danger::safe);
  EXPECT_EQ(read_tool.capabilities(), std::vector<std::string>{"workspace_read"});
  // Comparing the compact text also fixes the order of the keys, not only their values.
  EXPECT_EQ(oxv::json::compact(read_tool.params_schema()),
            R"({"type":"object","properties":{"path":{"type":"string","description":"相对工作区根或绝对路径"},)"
            R"("offset":{"type":"integer","description":"起始行号，从 0 开始","default":0},)"
            R"("limit":{"type":"integer","description":"最多读多少行","default":2000}},"required":["path"]})");
  EXPECT_EQ(oxv::json::compact(list_tool.params_schema()),
            R"({"type":"object","properties":{"path":{"type":"string"},"offset":{"type":"integer","default":0},)"
            R"("limit":{"type":"integer","default":2000}},"required":["path"]})");
}

}  // namespace
