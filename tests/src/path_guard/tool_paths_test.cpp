// Path arguments resolved inside a real temporary workspace: lexical joining, containment by whole
// components, escapes through "..", absolute paths and links (escaping, dangling, looping), a sibling
// folder sharing the workspace's name prefix, a workspace reached through a linked parent, and read roots.
#include "path_guard/tool_paths.h"

#include <gtest/gtest.h>


#include "common/fs.h"
#include "support/temp_home.h"
#include "support/test_files.h"

namespace {

namespace fs = std::filesystem;
using path_guard::lexical_join;
using path_guard::path_within_root;
using path_guard::resolve_in_named_root;
using path_guard::resolve_in_read_roots;
using path_guard::resolve_in_workspace;

// The tests compare paths and never read the files, so one fixed letter is content enough.
void tp_write(const fs::path& path) { oxv::testing::write_file(path, "x"); }

// Turns a result into text that can be compared directly. A success becomes "<ok path>", which
// matches none of the expected messages, so a path admitted by mistake shows up in the failure
// together with where it led.
std::string tp_error(const agent_records::tool::ToolResult<fs::path>& result) {
  return result ? "<ok " + result->string() + ">" : result.error().message;
}

// root/ws is the workspace; root/outside, root/wsx (a sibling sharing the name prefix) and the reference
// material lie beside it.
class ToolPaths : public ::testing::Test {
 protected:
  void SetUp() override {
    // The resolvers return canonical paths. If the temporary folder itself were reached through a
    // link, expected values built from the raw path would never match.
    root_ = oxv::fs::canonical(home_.root()).value();
    ws_ = root_ / "ws";
    tp_write(ws_ / "a.txt");
    tp_write(ws_ / "sub" / "b.txt");
    // A folder really named "~", used to show that the character is an ordinary name and is not
    // expanded to the home folder.
    tp_write(ws_ / "~" / "t.txt");
    tp_write(root_ / "outside" / "secret.txt");
    tp_write(root_ / "wsx" / "f.txt");
    tp_write(root_ / "refs" / "r.txt");
    tp_write(root_ / "docs" / "doc.pdf");
    tp_write(root_ / "docs" / "other.pdf");
    // Each link plays one part: "link" and "secret_link" lead out to a folder and a file, "inner"
    // stays inside, "bad" dangles, and the two loops point at each other. A symlink can be made
    // before its target exists, so the order of the loops does not matter.
    fs::create_symlink(root_ / "outside", ws_ / "link");
    fs::create_symlink(ws_ / "sub", ws_ / "inner");
    fs::create_symlink(root_ / "nowhere", ws_ / "bad");
    fs::create_symlink(ws_ / "loop2", ws_ / "loop1");
    fs::create_symlink(ws_ / "loop1", ws_ / "loop2");
    fs::create_symlink(root_ / "outside" / "secret.txt", ws_ / "secret_link");
  }

  oxv::testing::TempHome home_;
  fs::path root_;
  fs::path ws_;
};

TEST(ToolPathsLexical, JoinsAndFolds) {
  // Joining works on the text alone, without looking at the disk. For "a/../../b" it goes from
  // /w/a to /w, to / and then to /b, and further ".." at the top stay at "/". An absolute argument
  // replaces the base, while "~" and "$HOME" are plain names.
  struct Case {
    std::string argument;
    std::string expected;
  } cases[] = {
      {"a/../../b", "/b"},       {"../../..", "/"},           {"  x/./y/ ", "/w/x/y"}, {"/abs/./y/../z", "/abs/z"},
      {"~/notes", "/w/~/notes"}, {"$HOME/x", "/w/$HOME/x"}, {".", "/w"},             {"\xE3\x80\x80q\t", "/w/q"},
  };
  for (const auto& c : cases) {
    auto joined = lexical_join("/w", c.argument);
    ASSERT_TRUE(joined.has_value()) << c.argument;
    EXPECT_EQ(joined->string(), c.expected) << c.argument;
  }
  // An argument made up of white space alone is refused. Trimmed to nothing and joined, it would
  // otherwise name the base folder itself.
  for (std::string blank : {"", "   ", "\n\t", "\xE3\x80\x80"}) EXPECT_EQ(tp_error(lexical_join("/w", blank)), "path 不能为空");
}

TEST_F(ToolPaths, ContainmentByWholeComponents) {
  EXPECT_TRUE(path_within_root(ws_, ws_));
  EXPECT_TRUE(path_within_root(ws_ / "sub" / "b.txt", ws_));
  // The text of this path starts with that of the workspace, as "wsx" starts with "ws", so a
  // comparison of strings would admit it. Comparing component by component does not.
  EXPECT_FALSE(path_within_root(root_ / "wsx" / "f.txt", ws_));
  EXPECT_FALSE(path_within_root(root_ / "wsx", ws_));
  // A file as root admits itself and nothing below or beside it.
  EXPECT_TRUE(path_within_root(root_ / "docs" / "doc.pdf", root_ / "docs" / "doc.pdf"));
  EXPECT_FALSE(path_within_root(root_ / "docs" / "doc.pdf" / "x", root_ / "docs" / "doc.pdf"));
  EXPECT_FALSE(path_within_root(root_ / "docs" / "other.pdf", root_ / "docs" / "doc.pdf"));
}

TEST_F(ToolPaths, WorkspaceAcceptsTargetsInside) {
  // A target need not exist: links are followed in the part that does, and the missing rest is
  // appended, so "inner/new.txt" becomes sub/new.txt. What counts is where the path ends up, so
  // "sub/../../ws/a.txt" may leave the workspace on its way and come back.
  struct Case {
    std::string argument;
    fs::path expected;
  } cases[] = {
      {"a.txt", ws_ / "a.txt"},
      {".", ws_},
      {"new/dir/file.txt", ws_ / "new" / "dir" / "file.txt"},
      {"  sub/b.txt  ", ws_ / "sub" / "b.txt"},
      {"inner/b.txt", ws_ / "sub" / "b.txt"},
      {"inner/new.txt", ws_ / "sub" / "new.txt"},
      {"~/t.txt", ws_ / "~" / "t.txt"},
      {(ws_ / "sub" / ".." / "a.txt").string(), ws_ / "a.txt"},
      {"sub/../../ws/a.txt", ws_ / "a.txt"},
  };
  for (const auto& c : cases) {
    auto resolved = resolve_in_workspace(ws_, c.argument);
    ASSERT_TRUE(resolved.has_value()) << c.argument << ": " << resolved.error().message;
    EXPECT_EQ(*resolved, c.expected) << c.argument;
  }
}

TEST_F(ToolPaths, WorkspaceRefusesEscapes) {
  const std::string outside_tail = "（工作区根 " + ws_.string() + "）" + std::string(path_guard::kToolWritableHint);
  // Refusal does not depend on the target existing, as "../wsx/new.txt" shows. The message repeats
  // the argument exactly as given, including the leading space of " ../wsx/f.txt", although the
  // space is trimmed for resolving.
  for (std::string argument : {"link/passwd", "link", "secret_link", "a/../../outside/secret.txt",
                               " ../wsx/f.txt", "/etc/passwd", "/", "../wsx/new.txt"}) {
    EXPECT_EQ(tp_error(resolve_in_workspace(ws_, argument)),
              "路径超出工作区范围或经符号链接逃逸，已拒绝：" + argument + outside_tail)
        << argument;
  }
  // The label passed in takes the place of the word for the workspace, both in the sentence and in
  // front of the root.
  EXPECT_EQ(tp_error(resolve_in_named_root(ws_, (root_ / "wsx" / "f.txt").string(), "桌面目录")),
            "路径超出桌面目录范围或经符号链接逃逸，已拒绝：" + (root_ / "wsx" / "f.txt").string() + "（桌面目录根 " +
                ws_.string() + "）");

  // The message names the link that cannot be followed and not the whole argument, so "bad/x" is
  // reported as ws/bad. For "bad" alone find returns npos, and substr then takes the full string.
  for (std::string argument : {"bad/x", "bad", "loop1/x"}) {
    const std::string link = argument.substr(0, argument.find('/'));
    const std::string error = tp_error(resolve_in_workspace(ws_, argument));
    // The reason in parentheses comes from the system, so just the text around it is compared.
    EXPECT_TRUE(error.starts_with("路径包含无效符号链接，已拒绝：" + (ws_ / link).string() + " (")) << error;
    EXPECT_TRUE(error.ends_with(")")) << error;
  }
}

// Only the refusal of a path that leaves the workspace carries the tools' writable hint.
TEST_F(ToolPaths, WritableHintOnlyOnEscapes) {
  // The cases without the hint fail for other reasons: a dangling link, a blank argument and a
  // workspace that does not exist.
  struct Case { fs::path workspace; std::string argument; bool hinted; } cases[] = {
      {ws_, "link/passwd", true},       {ws_, "../wsx/new.txt", true}, {ws_, "bad/x", false},
      {ws_, "  ", false},               {root_ / "no_ws", "a.txt", false},
  };
  for (const auto& c : cases) {
    const std::string error = tp_error(resolve_in_workspace(c.workspace, c.argument));
    EXPECT_EQ(error.ends_with(path_guard::kToolWritableHint), c.hinted) << c.argument << ": " << error;
  }
  // The hint belongs to resolve_in_workspace. Calling the named-root function with the workspace's
  // own label does not bring it back.
  EXPECT_FALSE(tp_error(resolve_in_named_root(ws_, "link/passwd", "工作区")).ends_with(path_guard::kToolWritableHint));
}

// The checks run in a fixed order. A blank argument is reported even when the root is missing as
// well, and a missing root is reported before the argument is resolved against it.
TEST_F(ToolPaths, NamedRootErrorsComeInOrder) {
  const fs::path missing = root_ / "no_desktop";
  EXPECT_EQ(tp_error(resolve_in_named_root(missing, "  ", "桌面目录")), "path 不能为空");
  const std::string error = tp_error(resolve_in_named_root(missing, "link/passwd", "桌面目录"));
  EXPECT_TRUE(error.starts_with("桌面目录根目录不存在或无法访问：" + missing.string() + " (")) << error;
}

TEST_F(ToolPaths, WorkspaceThroughLinkedParent) {
  tp_write(root_ / "real" / "proj" / "doc.txt");
  fs::create_symlink(root_ / "real", root_ / "alias");
  // The same folder has two spellings, through the link and canonical. Absolute arguments using
  // the linked spelling must count as inside, which works when both sides are made canonical
  // before they are compared.
  const fs::path linked_ws = root_ / "alias" / "proj";
  const fs::path canonical_ws = root_ / "real" / "proj";

  EXPECT_EQ(resolve_in_workspace(linked_ws, "doc.txt").value(), canonical_ws / "doc.txt");
  EXPECT_EQ(resolve_in_workspace(linked_ws, (linked_ws / "doc.txt").string()).value(), canonical_ws / "doc.txt");
  EXPECT_EQ(resolve_in_workspace(linked_ws, "out/new.pptx").value(), canonical_ws / "out" / "new.pptx");
  EXPECT_EQ(resolve_in_read_roots(linked_ws, {}, (linked_ws / "doc.txt").string()).value(), canonical_ws / "doc.txt");
  // The root shown in the refusal is the canonical one, not the linked spelling that was passed
  // in.
  EXPECT_EQ(tp_error(resolve_in_workspace(linked_ws, "../other")),
            "路径超出工作区范围或经符号链接逃逸，已拒绝：../other（工作区根 " + canonical_ws.string() + "）" +
                std::string(path_guard::kToolWritableHint));
}

TEST_F(ToolPaths, ReadRootsAdmitExistingTargetsOnly) {
  // The first root does not exist and must not spoil the others. The second is a folder that
  // admits what lies below it, and the third is a single file that admits itself but not other.pdf
  // beside it.
  const std::vector<fs::path> roots = {root_ / "gone", root_ / "refs", root_ / "docs" / "doc.pdf"};
  EXPECT_EQ(resolve_in_read_roots(ws_, roots, "a.txt").value(), ws_ / "a.txt");
  EXPECT_EQ(resolve_in_read_roots(ws_, roots, "inner/b.txt").value(), ws_ / "sub" / "b.txt");
  // Files in a read root are reached by absolute path, since relative arguments are joined to the
  // workspace.
  EXPECT_EQ(resolve_in_read_roots(ws_, roots, (root_ / "refs" / "r.txt").string()).value(), root_ / "refs" / "r.txt");
  EXPECT_EQ(resolve_in_read_roots(ws_, roots, (root_ / "docs" / "doc.pdf").string()).value(),
            root_ / "docs" / "doc.pdf");

  const std::string refused_tail = "（仅允许工作区或当前会话参考资料绝对路径）";
  // These targets all exist, so the refusal comes from where they lie. Links out of the workspace
  // are followed first and judged by their target.
  for (std::string argument : {(root_ / "docs" / "other.pdf").string(), (root_ / "wsx" / "f.txt").string(),
                               std::string("link/secret.txt"), std::string("secret_link"), std::string("../outside/secret.txt")}) {
    EXPECT_EQ(tp_error(resolve_in_read_roots(ws_, roots, argument)), "路径超出允许范围，已拒绝：" + argument + refused_tail)
        << argument;
  }

  // Missing targets, also inside the workspace; a relative path is never looked up in a read root.
  for (std::string argument : {"missing.txt", "r.txt", "bad", "loop1"}) {
    const std::string error = tp_error(resolve_in_read_roots(ws_, roots, argument));
    EXPECT_TRUE(error.starts_with("路径不存在或无法访问：" + (ws_ / argument).string() + " (")) << error;
  }
  EXPECT_EQ(tp_error(resolve_in_read_roots(ws_, roots, " ")), "path 不能为空");
}

}  // namespace
