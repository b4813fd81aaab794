/*
 * Drives the project loader against throwaway folders and compares error texts, page lists and
 * revision digests. Path checks come first: the syntax of relative paths, then how a folder or
 * file is resolved to one main file. The load tests write a project with write_project, load it
 * with load_deck and change files between loads, so the order of writes and loads inside a test
 * matters. The revision is recomputed by a Python script, which keeps a mistake in the C++ hashing
 * from confirming itself. Messages are compared literally, so rewording one in the loader breaks
 * these tests.
 */
#include "pptd/project.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>

#include "pptd_fixture.h"

namespace {

namespace fs = std::filesystem;
using pptd_test::kMain;
using pptd_test::kPage;
using pptd_test::write_project;

// Records a failure if the load succeeds and then returns an empty string, so the caller's
// comparison fails too instead of reading an error that is not there.
std::string pptd_load_error(const fs::path& entry) {
  auto deck = pptd::load_deck(entry);
  EXPECT_FALSE(deck.has_value()) << entry;
  return deck ? "" : deck.error();
}

std::string pptd_main_listing(const std::vector<std::string>& pages) {
  std::string text = "version: v2\npages:\n";
  // Double quotes make YAML keep a leading space in the path; a path holding a quote or backslash
  // would need escaping first.
  for (const auto& p : pages) text += "  - \"" + p + "\"\n";
  return text;
}

TEST(PptdPaths, SafeRelativePaths) {
  // Backslashes count as separators, so a `..` between them is refused like its slash form. Only a
  // whole `..` component is unsafe: `a..b/c.page` passes. The empty path passes this check as
  // well.
  struct Case {
    std::string path;
    bool safe;
  } cases[] = {{"../x.page", false},      {"/abs/x.page", false},         {"C:\\x.page", false},
               {"pages\\..\\x.page", false}, {"//server/x", false},       {"a/../b.page", false},
               {"./pages/p1.page", true},   {"pages\\p1.page", true},      {"", true},
               {"a..b/c.page", true},       {"pages/P1.PAGE", true}};
  for (const auto& c : cases) EXPECT_EQ(pptd::is_safe_relative_path(c.path), c.safe) << c.path;
  EXPECT_TRUE(pptd::is_usable_page_path("pages/P1.PAGE"));
  EXPECT_FALSE(pptd::is_usable_page_path("pages/p1.yaml"));
  // Outer spaces are trimmed, the host is lowercased and the inner space becomes %20. A plain http
  // URL gives no value.
  EXPECT_EQ(pptd::parse_https_url("  https://Example.com/a b.png "), "https://example.com/a%20b.png");
  EXPECT_FALSE(pptd::parse_https_url("http://example.com/a.png"));
}

TEST(PptdPaths, MainFileResolution) {
  oxv::testing::TempHome home;
  const fs::path one = home.root() / "one";
  fs::create_directories(one);
  oxv::testing::write_file(one / "Presentation.PPTD", kMain);
  // The expected path is canonical because the temporary folder may itself lie behind a symlink.
  // The upper-case extension is accepted.
  EXPECT_EQ(pptd::resolve_main_file(one).value(), fs::canonical(one / "Presentation.PPTD"));

  const fs::path two = home.root() / "two";
  fs::create_directories(two);
  oxv::testing::write_file(two / "a.pptd", kMain);
  oxv::testing::write_file(two / "b.pptd", kMain);
  EXPECT_EQ(pptd::resolve_main_file(two).error(), "PPTD 项目目录根部只能有一个 .pptd 主文件");

  const fs::path linked = home.root() / "linked";
  fs::create_directories(linked);
  // The link has a valid name and its target exists, but the target lies in a sibling folder, so
  // the refusal has to come from resolving the link.
  fs::create_symlink(one / "Presentation.PPTD", linked / "x.pptd");
  EXPECT_EQ(pptd::resolve_main_file(linked).error(), "PPTD 主文件不能通过符号链接逃逸出项目目录");

  oxv::testing::write_file(home.root() / "deck.yaml", kMain);
  EXPECT_EQ(pptd::resolve_main_file(home.root() / "deck.yaml").error(), "PPTD 主文件必须使用 .pptd 扩展名");
  // rfind with position 0 matches only at the start, so this compares the prefix and leaves the
  // rest of the message open.
  EXPECT_EQ(pptd::resolve_main_file(home.root() / "empty-dir-missing").error().rfind("PPTD 项目无法访问：", 0), 0u);
  fs::create_directories(home.root() / "empty");
  EXPECT_EQ(pptd::resolve_main_file(home.root() / "empty").error(), "PPTD 项目目录根部缺少 .pptd 主文件");
}

// The revision as an independent implementation computes it: each field as its little-endian u64
// length, then its bytes, through Python's hashlib.
std::string pptd_python_revision(const fs::path& root, const std::string& main_name, const std::vector<std::string>& pages) {
  // The main file's name and bytes go in first, then each page's path and bytes in manifest order.
  // The lengths keep field borders in the digest: without them "ab","c" and "a","bc" would hash
  // alike.
  std::string script = "import hashlib,struct,sys\nh=hashlib.sha256()\nroot=sys.argv[1]\n"
                       "def f(b):\n  h.update(struct.pack('<Q',len(b)));h.update(b)\n"
                       "f(sys.argv[2].encode());f(open(root+'/'+sys.argv[2],'rb').read())\n"
                       "for p in sys.argv[3:]:\n  f(p.encode());f(open(root+'/'+p,'rb').read())\n"
                       "print(h.hexdigest())\n";
  // The script lies beside the project folder, not in it, so it adds nothing to the project under
  // test.
  const fs::path script_path = root.parent_path() / "revision.py";
  oxv::testing::write_file(script_path, script);
  // The command goes through a shell, so arguments are single-quoted and must not hold a single
  // quote themselves.
  std::string command = "python3 '" + script_path.string() + "' '" + root.string() + "' '" + main_name + "'";
  for (const auto& p : pages) command += " '" + p + "'";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return "python3 missing: apt-get install python3";
  char buffer[128] = {};
  // fread blocks until the count is reached or the output ends. A digest is 64 hex digits plus a
  // newline, well within the 127 bytes asked for.
  const size_t n = fread(buffer, 1, sizeof buffer - 1, pipe);
  pclose(pipe);
  std::string out(buffer, n);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST(PptdLoad, DeckAndRevision) {
  oxv::testing::TempHome home;
  const std::string main = pptd_main_listing({"pages/p1.page", "pages/p2.page"});
  const fs::path root = write_project(home, main, {{"pages/p1.page", kPage}, {"pages/p2.page", "elements: []\n"},
                                                   {"pictures/a.png", "png"}});
  auto deck = pptd::load_deck(root);
  ASSERT_TRUE(deck) << deck.error();
  EXPECT_EQ(deck->revision, pptd_python_revision(root, "presentation.pptd", {"pages/p1.page", "pages/p2.page"}));
  const oxv::Json json = deck->to_json();
  std::vector<std::string> keys;
  for (const auto& [k, v] : json.items()) keys.push_back(k);
  // Comparing vectors fixes the order of the keys as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "pptdContent", "pages", "basePath", "pptdPath", "revision"}));
  EXPECT_EQ(json["pages"][1]["path"], "pages/p2.page");
  EXPECT_EQ(json["basePath"], fs::canonical(root).string());
  // Loading by folder and loading by main file must agree on the revision.
  EXPECT_EQ(pptd::load_deck(root / "presentation.pptd")->revision, deck->revision);

  // A picture outside the manifest does not count; a byte of a page or the main file's name does.
  oxv::testing::write_file(root / "pictures" / "a.png", "other");
  EXPECT_EQ(pptd::load_deck(root)->revision, deck->revision);
  oxv::testing::write_file(root / "pages" / "p2.page", "elements: [] \n");
  // Taken before the rename below, so that the rename alone has to account for the next
  // difference.
  const std::string edited = pptd::load_deck(root)->revision;
  EXPECT_NE(edited, deck->revision);
  fs::rename(root / "presentation.pptd", root / "deck.pptd");
  EXPECT_NE(pptd::load_deck(root)->revision, edited);
  EXPECT_EQ(pptd::load_deck(root)->revision, pptd_python_revision(root, "deck.pptd", {"pages/p1.page", "pages/p2.page"}));
}

TEST(PptdLoad, RefusesBadProjects) {
  oxv::testing::TempHome home;
  auto project = [&](const std::string& name, const std::string& main,
                     const std::vector<std::pair<std::string, std::string>>& pages) {
    return write_project(home, main, pages, name);
  };
  std::vector<std::string> many;
  // 501 is one over the limit. None of these pages is written to disk, so the count must be
  // refused before a missing page is reported.
  for (int i = 0; i < 501; ++i) many.push_back("p" + std::to_string(i) + ".page");
  struct Case {
    fs::path root;
    std::string error;
  } cases[] = {
      {project("dup", pptd_main_listing({"pages/a.page", "./pages/a.page"}), {{"pages/a.page", kPage}}),
       "PPTD 页面清单包含重复文件：./pages/a.page"},
      {project("space", pptd_main_listing({" pages/a.page"}), {{"pages/a.page", kPage}}),
       "文件不存在或无法访问： pages/a.page (No such file or directory)"},
      {project("unsafe", pptd_main_listing({"../x.page"}), {}), "PPTD 页面路径无效：../x.page"},
      {project("yamlpage", pptd_main_listing({"pages/p1.yaml"}), {}), "PPTD 页面路径无效：pages/p1.yaml"},
      {project("many", pptd_main_listing(many), {}), "PPTD 页面数超过 500 页限制"},
      {project("nopages", "version: v2\n", {}), "PPTD 主文件无法读取页面清单：主文件需要 pages 数组"},
      {project("badyaml", "a: [\n", {}), "PPTD 主文件无法读取页面清单：while parsing a flow node: did not find expected node content"},
      {project("utf8", pptd_main_listing({"p.page"}), {{"p.page", "a: \xff\xfe\n"}}), "文件不是有效 UTF-8 文本"},
  };
  // Duplicates are found after normalising, as `./pages/a.page` equals `pages/a.page`, yet the
  // message quotes the path as written. A leading space is not trimmed and leads to a missing
  // file.
  for (const auto& c : cases) EXPECT_EQ(pptd_load_error(c.root), c.error) << c.root;

  // An empty page list is a valid deck, unlike the missing `pages` key in the table above.
  const fs::path empty = project("empty", "version: v2\npages: []\n", {});
  ASSERT_TRUE(pptd::load_deck(empty));
  EXPECT_TRUE(pptd::load_deck(empty)->pages.empty());

  const fs::path escape = project("escape", pptd_main_listing({"pages/out.page"}), {});
  oxv::testing::write_file(home.root() / "outside.page", kPage);
  fs::create_directories(escape / "pages");
  // The listed path has no `..` and passes the syntax check; only following the link shows that it
  // leaves the project.
  fs::create_symlink(home.root() / "outside.page", escape / "pages" / "out.page");
  EXPECT_EQ(pptd_load_error(escape), "引用路径经符号链接逃逸出项目目录");
}

TEST(PptdLoad, SizeLimitsAndSpecialFiles) {
  oxv::testing::TempHome home;
  // Sparse files: the bytes are zeros (valid UTF-8) and cost no disk.
  const fs::path big = write_project(home, pptd_main_listing({"a.page"}), {{"a.page", ""}}, "big");
  // One byte over 20 * 1024 * 1024 = 20971520.
  fs::resize_file(big / "a.page", 20971521);
  EXPECT_EQ(pptd_load_error(big), "文件超过 20 MB 限制");

  std::vector<std::string> seven;
  std::vector<std::pair<std::string, std::string>> files;
  for (int i = 0; i < 7; ++i) {
    seven.push_back("p" + std::to_string(i) + ".page");
    files.push_back({seven.back(), ""});
  }
  const fs::path total = write_project(home, pptd_main_listing(seven), files, "total");
  // Each page sits exactly on the single-file limit and passes it. Six make 125829120 bytes, under
  // 128 MiB (134217728); the seventh brings 146800640 and crosses it.
  for (const auto& name : seven) fs::resize_file(total / name, 20971520);
  EXPECT_EQ(pptd_load_error(total), "PPTD 项目原文总量超过 128 MB 限制");

  const fs::path fifo = write_project(home, pptd_main_listing({"f.page"}), {}, "fifo");
  ASSERT_EQ(mkfifo((fifo / "f.page").c_str(), 0600), 0);
  // Opening a FIFO for reading blocks while it has no writer, so the load runs on its own thread
  // under a time limit. The explicit async policy matters: a deferred task would not start until
  // get().
  auto loading = std::async(std::launch::async, [&] { return pptd_load_error(fifo); });
  ASSERT_EQ(loading.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "a FIFO page hangs the load";
  EXPECT_EQ(loading.get(), "目标不是文件");

  const fs::path dir = write_project(home, pptd_main_listing({"d.page"}), {}, "dirpage");
  fs::create_directories(dir / "d.page");
  EXPECT_EQ(pptd_load_error(dir), "目标不是文件");
}

}  // namespace
