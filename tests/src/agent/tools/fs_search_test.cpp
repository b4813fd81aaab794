// glob and grep against a real temporary workspace: the segment matcher (never exponential in the
// number of stars), the bounded walk with its skipped folders and 100-file cap, links that must not
// lead the search outside the allowed roots, a FIFO that must not block, binary sniffing at 4000 bytes,
// line endings, result limits and the 200-character cut.
#include "agent/tools/fs_search.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "common/fs.h"
#include "support/test_files.h"
#include "support/tool_workspace.h"

namespace {

namespace fs = std::filesystem;
using agent::tools::fs_search::glob_match;
using agent::tools::fs_search::GlobTool;
using agent::tools::fs_search::GrepTool;
using agent::tools::fs_search::walk_files;

using oxv::testing::write_file;

// The order of a walk depends on how the system lists a folder, so tests that care only about the
// set of results sort them first. An empty text gives one empty line, not zero lines.
std::vector<std::string> fsr_sorted_lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  // A missing line feed makes end the text's size, so the last piece is still taken; start then
  // becomes size + 1 and ends the loop. For "a\nb" the pieces are [0,1) and [2,3).
  while (start <= text.size()) {
    const size_t end = std::min(text.find('\n', start), text.size());
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The tools see the workspace through context, which a test may alter between calls. Failures come
// back as "ERR:" plus the message, so one string comparison covers success and refusal.
class FsSearchTools : public ::testing::Test, protected oxv::testing::ToolWorkspace {
 protected:
  template <class T>
  std::string run(const T& tool, std::string_view args) const {
    auto out = tool.execute(oxv::json::parse(args).value(), context);
    if (!out) return "ERR:" + out.error().message;
    return out->to_model_string();
  }
  std::string glob(std::string_view args) const { return run(GlobTool(), args); }
  std::string grep(std::string_view args) const { return run(GrepTool(), args); }
};

TEST(FsSearchGlob, MatchesSegments) {
  struct Case {
    std::string pattern;
    std::string path;
    bool want;
  } cases[] = {
      {"**", "a", true},
      {"**", "a/b/c.md", true},
      {"*.md", "readme.md", true},
      {"*.md", "docs/readme.md", false},
      {"*.MD", "readme.md", false},
      {"src/**/*.rs", "src/a.rs", true},
      {"src/**/*.rs", "src/x/y/b.rs", true},
      {"src/**/*.rs", "src.rs", false},
      {"src/**/*.rs", "lib/a.rs", false},
      {"a?c", "abc", true},
      {"a?c", "a中c", true},
      {"a?c", "ac", false},
      {"docs/", "docs/a", false},
      {"", "a", false},
      {"/a", "a", false},
      {"a//b", "a/b", false},
      {"a**b", "axyzb", true},
      {"a*b*c", "aXbYbZc", true},
      {"a*b*c", "aXbYbZ", false},
      {"*", "", true},
      {"**/x/**", "x", true},
      {"**/x/**", "a/x/b/c", true},
      {"[ab]", "a", false},
      {"{a,b}", "{a,b}", true},
  };
  for (const auto& c : cases) EXPECT_EQ(glob_match(c.pattern, c.path), c.want) << c.pattern << " ~ " << c.path;
}

TEST(FsSearchGlob, ManyStarsStayPolynomial) {
  // With backtracking over every split these would not finish in the lifetime of the test.
  std::string stars;
  for (int i = 0; i < 40; ++i) stars += "*a";
  // The text holds no 'b', so the match must fail, but a naive matcher learns this only after
  // trying every way to spread 40 stars over 200 letters.
  EXPECT_FALSE(glob_match(stars + "*b", std::string(200, 'a')));
  std::string globstars;
  for (int i = 0; i < 40; ++i) globstars += "**/";
  std::string deep;
  for (int i = 0; i < 60; ++i) deep += "d/";
  EXPECT_FALSE(glob_match(globstars + "x", deep + "y"));
  // The same depth with a matching last segment shows that the refusal above comes from the name
  // and not from the number of segments.
  EXPECT_TRUE(glob_match(globstars + "y", deep + "y"));
}

TEST_F(FsSearchTools, WalkSkipsBulkyFoldersAndLinks) {
  // The names are skipped only as folders: plain files called the same under files/ must still be
  // gathered.
  for (const char* skipped : {".git", "node_modules", "target", "dist", ".cache"}) {
    write_file(ws / skipped / "inner.md", "x");
    write_file(ws / "files" / skipped, "a file with a skipped name");
  }
  write_file(ws / "docs" / "a.md", "x");
  write_file(ws / "top.md", "x");
  // Here the backslash is part of one file name, but the walk reports it as a slash, so the entry
  // looks like a file in a folder "back".
  write_file(ws / "back\\slash.md", "x");
  write_file(ws / std::string("bad\xff.md"), "x");
  fs::create_directories(root / "outside");
  write_file(root / "outside" / "o.md", "x");
  fs::create_symlink(root / "outside", ws / "linkdir");
  ASSERT_EQ(::mkfifo((ws / "pipe").c_str(), 0600), 0);

  std::vector<std::string> gathered;
  // The counter is passed by reference and belongs to the caller, so each separate walk in these
  // tests starts it at zero.
  uint64_t examined = 0;
  walk_files(ws, ws, gathered, examined);
  std::sort(gathered.begin(), gathered.end());
  // The link to a folder and the FIFO are gathered as plain entries. The link is not entered, so
  // o.md behind it is absent.
  const std::vector<std::string> want = {"back/slash.md", "bad\xEF\xBF\xBD.md", "docs/a.md",      "files/.cache",
                                         "files/.git",    "files/dist",       "files/node_modules", "files/target",
                                         "linkdir",       "pipe",             "top.md"};
  EXPECT_EQ(gathered, want);

  // A star stays within one segment, so docs/a.md is left out, and so is the backslash name, which
  // now has two segments.
  EXPECT_EQ(fsr_sorted_lines(glob(R"({"pattern":"*.md"})")),
            (std::vector<std::string>{"bad\xEF\xBF\xBD.md", "top.md"}));
  EXPECT_EQ(glob(R"({"pattern":"**/o.md"})"), "（无匹配文件）");
  // Limit 0 gives no results in glob; grep treats the same value differently.
  EXPECT_EQ(glob(R"({"pattern":"**","limit":0})"), "（无匹配文件）");
  EXPECT_EQ(glob(R"({"pattern":""})"), "（无匹配文件）");
  // A file as the starting point is no error but an empty search, whereas a path that does not
  // exist is refused.
  EXPECT_EQ(glob(R"({"pattern":"**","path":"top.md"})"), "（无匹配文件）");
  // Results are relative to the starting folder, not to the workspace.
  EXPECT_EQ(glob(R"({"pattern":"*.md","path":"docs"})"), "a.md");
  EXPECT_TRUE(glob(R"({"pattern":"**","path":"nowhere"})").starts_with("ERR:路径不存在或无法访问："));
  EXPECT_EQ(glob(R"({"pattern":"*/slash.md"})"), "back/slash.md");
  EXPECT_EQ(glob(R"({"path":"docs"})"), "ERR:参数无效：missing field `pattern`");
}

TEST_F(FsSearchTools, OnlyTheFirstHundredFilesAreCandidates) {
  for (int i = 0; i < 130; ++i) write_file(ws / "many" / ("f" + std::to_string(i) + ".txt"), "plain\n");
  std::vector<std::string> gathered;
  uint64_t examined = 0;
  walk_files(ws, ws, gathered, examined);
  ASSERT_EQ(gathered.size(), 100u);
  // With 130 files and 100 gathered, at least 30 names are left over; the first of these is
  // picked, because which files fall inside the cap depends on the walk order.
  std::string beyond;
  for (int i = 0; i < 130 && beyond.empty(); ++i) {
    const std::string name = "many/f" + std::to_string(i) + ".txt";
    if (std::find(gathered.begin(), gathered.end(), name) == gathered.end()) beyond = name;
  }
  // The file is rewritten under its old name, so there are still 130 files and the cap still
  // applies.
  write_file(ws / beyond, "needle\n");
  EXPECT_EQ(grep(R"({"pattern":"needle"})"), "（无匹配内容）");
  // A higher limit does not lift the cap of 100 candidates; a lower one cuts the results further.
  EXPECT_EQ(fsr_sorted_lines(glob(R"({"pattern":"**","limit":500})")).size(), 100u);
  EXPECT_EQ(fsr_sorted_lines(glob(R"({"pattern":"**","limit":7})")).size(), 7u);
}

TEST_F(FsSearchTools, GrepFindsLiteralLines) {
  // Without its outer blanks this line has 150 + 6 + 144 = 300 characters. The cut at 200 keeps
  // 150 + 6 + 44, so the blanks must be removed before counting.
  const std::string long_line = "  \t" + std::string(150, 'x') + "needle" + std::string(144, 'y') + "  ";
  write_file(ws / "a.rs", "needle first\r\nsecond\n  needle   indented  \nneedle needle twice\n");
  write_file(ws / "b.ts", "has needle\n");
  write_file(ws / "long.txt", long_line + "\n");
  // The name ends in a dot, so its extension is empty, which is what an empty include asks for
  // below.
  write_file(ws / "dot.", "needle in a name ending with a dot\n");
  write_file(ws / "cr.txt", "x\r\nx\ry\n");
  // The literal is split because a hex escape takes every hex digit that follows, and the 'b'
  // would be read as part of it.
  write_file(ws / "bad.txt", "a\xff" "b\n");

  // Line numbers start at 0, outer blanks are trimmed while inner ones stay, and a line with two
  // hits is reported once.
  EXPECT_EQ(grep(R"({"pattern":"needle","include":".rs"})"),
            "a.rs:0: needle first\na.rs:2: needle   indented\na.rs:3: needle needle twice");
  // Leading dots in include make no difference. The 22 characters compared are the first result,
  // its line feed and the first letter of the next.
  for (const char* include : {"rs", ".rs", "..rs"}) {
    EXPECT_EQ(grep(std::string(R"({"pattern":"needle","include":")") + include + "\"}").substr(0, 22),
              "a.rs:0: needle first\na")
        << include;
  }
  // The include text is an extension and not a pattern, so a star in it matches nothing here.
  EXPECT_EQ(grep(R"({"pattern":"needle","include":"*.rs"})"), "（无匹配内容）");
  EXPECT_EQ(grep(R"({"pattern":"needle","include":""})"), "dot.:0: needle in a name ending with a dot");
  EXPECT_EQ(grep(R"({"pattern":"needle","include":"txt"})"),
            "long.txt:0: " + std::string(150, 'x') + "needle" + std::string(44, 'y'));
  EXPECT_EQ(grep(R"({"pattern":"needle","include":"rs","limit":2})"),
            "a.rs:0: needle first\na.rs:2: needle   indented");
  // Limit 0 still returns one hit, as limit 1 would.
  EXPECT_EQ(grep(R"({"pattern":"needle","include":"rs","limit":0})"), "a.rs:0: needle first");
  // A carriage return is part of a line only when no line feed follows it.
  EXPECT_EQ(grep(R"({"pattern":"x\r","include":"txt"})"), "cr.txt:1: x\ry");
  // The pattern is compared with the decoded text, so U+FFFD finds the place where an invalid byte
  // was replaced.
  EXPECT_EQ(grep(R"({"pattern":"\ufffd","include":"txt"})"), "bad.txt:0: a\xEF\xBF\xBD" "b");
  EXPECT_EQ(grep(R"({"pattern":"a\ufffdb"})"), "bad.txt:0: a\xEF\xBF\xBD" "b");
  EXPECT_EQ(grep(R"({"pattern":" "})").empty(), false);
  EXPECT_EQ(grep(R"({"pattern":""})"), "ERR:pattern 不能为空");
  // The empty pattern is reported before the path is judged, even when that path leads out of the
  // workspace.
  EXPECT_EQ(grep(R"({"pattern":"","path":"../x"})"), "ERR:pattern 不能为空");
  EXPECT_EQ(grep(R"({"pattern":"needle","path":"b.ts"})"), "（无匹配内容）");
}

TEST_F(FsSearchTools, GrepSkipsBinarySpecialAndEscapingFiles) {
  // The zero byte at index 3999 is within the first 4000 bytes, so this file counts as binary and
  // its needle must stay unseen. The next one has it at index 4000 and is searched.
  std::string nul_3999(3999, 'a');
  nul_3999 += std::string("\0needle\n", 8);
  std::string nul_4000(4000, 'a');
  nul_4000 += std::string("\0\nneedle\n", 9);
  write_file(ws / "bin3999", nul_3999);
  write_file(ws / "bin4000", nul_4000);
  write_file(ws / "in" / "real.txt", "needle inside\n");
  // This link stays inside the workspace, so the same line is reported under both names.
  fs::create_symlink(ws / "in" / "real.txt", ws / "inner_link");
  write_file(root / "outside" / "secret.txt", "needle secret\n");
  fs::create_symlink(root / "outside" / "secret.txt", ws / "escape_link");
  ASSERT_EQ(::mkfifo((ws / "pipe").c_str(), 0600), 0);
  // The walk turns the backslash into a slash, and no file exists under that path, so this needle
  // is not found.
  write_file(ws / "back\\slash.txt", "needle behind a backslash\n");

  EXPECT_EQ(fsr_sorted_lines(grep(R"({"pattern":"needle"})")),
            (std::vector<std::string>{"bin4000:1: needle", "in/real.txt:0: needle inside",
                                      "inner_link:0: needle inside"}));

  // A read root makes the same link's target readable.
  context.read_roots = {root / "outside"};
  EXPECT_EQ(grep(R"({"pattern":"secret"})"), "escape_link:0: needle secret");
}

// Many candidates (searched by several threads) and a file longer than one read block: the results
// are those of reading every candidate line by line in walk order, cut at the limit.
TEST_F(FsSearchTools, GrepKeepsWalkOrderAcrossThreadsAndBlocks) {
  for (int i = 0; i < 60; ++i) {
    std::string text;
    for (int line = 0; line < 5; ++line) text += (line == i % 5 ? "hit " : "miss ") + std::to_string(i) + "\r\n";
    write_file(ws / ("d" + std::to_string(i % 3)) / ("f" + std::to_string(i) + ".txt"), text);
  }
  std::string big;
  int big_lines = 0;
  while (big.size() < 2600000) {
    // Besides every 9973rd line, each line that starts within 1500 bytes of 1 MiB is a hit. At
    // about 17 bytes a line that makes well over a hundred, so a line lost, doubled or misnumbered
    // at the block's end would show.
    const bool hit = big_lines % 9973 == 0 || (big.size() > (1u << 20) - 1500 && big.size() < (1u << 20) + 1500);
    big += (hit ? "a hit here " : "nothing at all ") + std::to_string(big_lines++) + "\n";
  }
  big += "hit without a final line feed";
  write_file(ws / "big.txt", big);

  std::vector<std::string> gathered;
  uint64_t examined = 0;
  walk_files(ws, ws, gathered, examined);
  // The expected results are built the simple way, one file after another in the order of the
  // walk; grep has to match them exactly, so nothing is sorted here.
  std::vector<std::string> expected;
  for (const std::string& relative : gathered) {
    auto read = oxv::fs::read_file(ws / relative);
    ASSERT_TRUE(read.has_value()) << relative;
    const std::string& content = *read;
    uint64_t index = 0;
    for (size_t start = 0; start < content.size(); ++index) {
      size_t end = content.find('\n', start);
      if (end == std::string::npos) end = content.size();
      std::string line = content.substr(start, end - start);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // Trimming and the 200-character cut can be ignored, because these lines are short and have
      // no outer blanks.
      if (line.find("hit") != std::string::npos) expected.push_back(relative + ":" + std::to_string(index) + ": " + line);
      start = end + 1;
    }
  }
  // More than 100 hits are needed for the default limit to cut anything, and joined(100) would
  // otherwise index past the end.
  ASSERT_GT(expected.size(), 100u);
  const auto joined = [&](size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += (i ? "\n" : "") + expected[i];
    return out;
  };
  EXPECT_EQ(grep(R"({"pattern":"hit"})"), joined(100));
  EXPECT_EQ(grep(R"({"pattern":"hit","limit":37})"), joined(37));
  // Only the big file holds "hit here"; some of its hits lie just around the end of the first block.
  std::string big_hits;
  size_t counted = 0;
  for (const auto& line : expected) {
    // The count stops at 100 to mirror the default limit, as the query for "hit here" gives none.
    if (line.find("hit here") == std::string::npos || counted == 100) continue;
    big_hits += (counted++ ? "\n" : "") + line;
  }
  EXPECT_GT(counted, 20u);
  EXPECT_EQ(grep(R"({"pattern":"hit here"})"), big_hits);
  // The counter has already moved past the last full line, so it is the zero-based number of the
  // unfinished one.
  EXPECT_EQ(grep(R"({"pattern":"without a final"})"),
            "big.txt:" + std::to_string(big_lines) + ": hit without a final line feed");
}

TEST_F(FsSearchTools, Metadata) {
  const GlobTool glob_tool;
  const GrepTool grep_tool;
  EXPECT_EQ(glob_tool.description(), "按通配模式查找文件（* ? **）。params: {pattern, path?, limit?}，如 pattern=\"src/**/*.rs\"");
  // The text is compared as a whole, so the wording, the order of the keys and the default of 100
  // are all fixed by it.
  EXPECT_EQ(oxv::json::compact(grep_tool.params_schema()),
            R"({"type":"object","properties":{"pattern":{"type":"string"},"path":{"type":"string"},)"
            R"("include":{"type":"string","description":"只搜此扩展名，如 .rs / .ts"},)"
            R"("limit":{"type":"integer","default":100}},"required":["pattern"]})");
  EXPECT_EQ(oxv::json::compact(glob_tool.params_schema()),
            R"({"type":"object","properties":{"pattern":{"type":"string"},)"
            R"("path":{"type":"string","description":"搜索起点，默认工作区根"},)"
            R"("limit":{"type":"integer","default":100}},"required":["pattern"]})");
  EXPECT_EQ(grep_tool.danger_class(), agent::tool::ToolDangerClass::safe_read);
}

}  // namespace
