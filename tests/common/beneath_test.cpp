/*
 * Runs the file operations of `BeneathDir` against real folders made for each test, with a second
 * folder outside the opened one that must stay as it was. The parameterised tests run once per way
 * of resolving a path, and the race test loops over both itself. Operations go through a
 * `BeneathDir` opened on the workspace, while results are mostly checked with plain filesystem
 * calls, so a mistake in the class cannot hide itself. The choice of resolver outlives any one
 * object: it has to be set before the operations and put back afterwards, or later tests would
 * inherit it.
 */
#include "common/beneath.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>

#include "common/crypto.h"
#include "support/path_swapper.h"
#include "support/special_files.h"
#include "support/temp_home.h"
#include "support/unprivileged.h"

namespace {

namespace stdfs = std::filesystem;
using oxv::fs::BeneathDir;

// The stream is a temporary, so the file is flushed and closed when the statement ends and can be
// read back at once. The parent folder must exist already, as a failed open is not reported here.
void write_file(const stdfs::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}
// A file that cannot be opened reads as empty text, so a comparison with expected content fails
// instead of throwing.
std::string read_file(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Both ways of resolving below a folder: the kernel's openat2 and the component walk.
class BeneathModes : public ::testing::TestWithParam<bool> {
 protected:
  // Runs before the test body, so the folder is opened and used under the chosen resolver.
  void SetUp() override { oxv::fs::beneath_detail::use_openat2(GetParam()); }
  void TearDown() override { oxv::fs::beneath_detail::use_openat2(true); }
};

// A workspace with a file and a folder, and a user folder outside it that every planted link points at.
struct Tree {
  // Must stay the first member: the two paths below are initialised from it, in declaration order.
  oxv::testing::TempHome home;
  stdfs::path ws = home.root() / "ws";
  stdfs::path outside = home.root() / "user";
  // Both sides hold `a.txt` and a `sub` folder, so a path led through a planted link finds a real
  // target: `link/a.txt` would reach `user/a.txt`. A refusal in the tests therefore cannot come
  // from a name that is merely missing.
  Tree() {
    stdfs::create_directories(ws / "sub");
    stdfs::create_directories(outside / "sub");
    write_file(ws / "sub" / "a.txt", "inside");
    write_file(outside / "a.txt", "user");
    write_file(outside / "sub" / "a.txt", "user");
  }
  BeneathDir root() const { return std::move(*BeneathDir::open(ws)); }
  // Puts each entry's path and, for regular files, its content into one text, so an entry added,
  // removed, renamed or rewritten outside changes it. Modes are not part of it; the chmod cases
  // rest on the returned refusal. The paths include the temporary folder, so digests compare only
  // within one `Tree`.
  std::string outside_digest() const {
    std::string all;
    for (auto& e : stdfs::recursive_directory_iterator(outside))
      all += e.path().string() + "=" + (e.is_regular_file() ? read_file(e.path()) : std::string()) + "\n";
    return all;
  }
};

// `link` stands for a folder on the way and `filelink` for the last name of a path, so links are
// met in both positions.
TEST_P(BeneathModes, EveryActRefusesAPlantedLinkAndLeavesTheOutsideAlone) {
  struct Case {
    const char* name;
    std::function<bool(const BeneathDir&)> act;  // true: it succeeded
  } acts[] = {
      {"write_atomic", [](const BeneathDir& d) { return d.write_atomic("link/a.txt", "x").has_value(); }},
      {"write_in_place", [](const BeneathDir& d) { return d.write_in_place("link/a.txt", "x").has_value(); }},
      {"open_file", [](const BeneathDir& d) {
         // `O_TRUNC` would empty the target during the open itself, so even an open with no write
         // after it would show up in the digest.
         auto fd = d.open_file("link/a.txt", O_WRONLY | O_TRUNC);
         if (fd) ::close(*fd);
         return fd.has_value();
       }},
      {"read_file", [](const BeneathDir& d) { return d.read_file("link/a.txt").has_value(); }},
      {"make_dirs", [](const BeneathDir& d) { return d.make_dirs("link/new/deeper").has_value(); }},
      {"open_dir", [](const BeneathDir& d) { return d.open_dir("link").has_value(); }},
      {"remove", [](const BeneathDir& d) { return d.remove("link/a.txt").has_value(); }},
      {"remove_all below", [](const BeneathDir& d) { return d.remove_all("link/sub").has_value(); }},
      {"chmod", [](const BeneathDir& d) { return d.chmod("link/a.txt", 0777).has_value(); }},
      {"chmod of the link", [](const BeneathDir& d) { return d.chmod("filelink", 0777).has_value(); }},
      {"truncate", [](const BeneathDir& d) { return d.truncate("filelink", 0).has_value(); }},
      {"write to a linked file", [](const BeneathDir& d) { return d.write_in_place("filelink", "x").has_value(); }},
      {"rename into", [](const BeneathDir& d) { return d.rename("sub/a.txt", d, "link/b.txt").has_value(); }},
  };
  for (const auto& act : acts) {
    // A new tree for each act, so what one act does cannot decide the outcome of the next.
    Tree tree;
    stdfs::create_directory_symlink(tree.outside, tree.ws / "link");
    stdfs::create_symlink(tree.outside / "a.txt", tree.ws / "filelink");
    const std::string before = tree.outside_digest();
    const BeneathDir root = tree.root();
    EXPECT_FALSE(act.act(root)) << act.name;
    EXPECT_EQ(tree.outside_digest(), before) << act.name;
    // Matters most for the rename case, whose source is this file: a refused rename must leave it
    // in place.
    EXPECT_EQ(read_file(tree.ws / "sub" / "a.txt"), "inside") << act.name;
  }
}

TEST_P(BeneathModes, RefusalsSayALinkWasMetAndNamesBelowAreChecked) {
  Tree tree;
  stdfs::create_directory_symlink(tree.outside, tree.ws / "link");
  const BeneathDir root = tree.root();
  auto refused = root.write_atomic("link/a.txt", "x");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().link_met()) << refused.error().cause();
  EXPECT_EQ(refused.error().relative, "link/a.txt");
  // The first name would end up inside the workspace again, yet it is refused like the absolute
  // one and the one that climbs out: `sub/../../x` goes down one folder and up two. The code is
  // `EINVAL`, which tells a bad name from a link that was met.
  for (const char* bad : {"../ws/sub/a.txt", "/etc/passwd", "sub/../../x"}) {
    auto out = root.write_atomic(bad, "x");
    ASSERT_FALSE(out) << bad;
    EXPECT_EQ(out.error().code, EINVAL) << bad;
  }
  // A file where a folder should be is not a link either.
  auto through_file = root.write_atomic("sub/a.txt/x", "x");
  ASSERT_FALSE(through_file);
  EXPECT_EQ(through_file.error().code, ENOTDIR);
  EXPECT_FALSE(through_file.error().link_met());
  // A missing file is not a link.
  auto missing = root.read_file("sub/none.txt");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().not_found());
  EXPECT_FALSE(missing.error().link_met());
}

TEST_P(BeneathModes, HonestWorkWorks) {
  Tree tree;
  const BeneathDir root = tree.root();
  // The returned handle stands for the deepest folder made, so `f.txt` written through it is
  // `new/deeper/f.txt` seen from the root.
  auto dir = root.make_dirs("new/deeper");
  ASSERT_TRUE(dir) << dir.error().cause();
  ASSERT_TRUE(dir->write_atomic("f.txt", "one"));
  EXPECT_EQ(*root.read_file("new/deeper/f.txt"), "one");
  ASSERT_TRUE(root.write_in_place("new/deeper/f.txt", "two!"));
  EXPECT_EQ(read_file(tree.ws / "new" / "deeper" / "f.txt"), "two!");
  ASSERT_TRUE(root.rename("new/deeper/f.txt", root, "sub/g.txt", /*no_replace=*/true));
  // The target name exists, so this must fail and leave `sub/g.txt` where it is; the steps below
  // go on using it.
  auto taken = root.rename("sub/g.txt", root, "sub/a.txt", /*no_replace=*/true);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().code, EEXIST);
  ASSERT_TRUE(root.chmod("sub/g.txt", 0600));
  EXPECT_EQ(root.stat("sub/g.txt")->st_mode & 0777, 0600u);
  // An atomic replace keeps the old mode when asked to.
  ASSERT_TRUE(root.write_atomic("sub/g.txt", "three", {.keep_mode = true}));
  EXPECT_EQ(root.stat("sub/g.txt")->st_mode & 0777, 0600u);
  ASSERT_TRUE(root.truncate("sub/g.txt", 2));
  EXPECT_EQ(read_file(tree.ws / "sub" / "g.txt"), "th");
  // The file's own links stay links: removal takes the link, never its target.
  stdfs::create_directory_symlink(tree.outside, tree.ws / "new" / "link");
  auto removed = root.remove_all("new");
  ASSERT_TRUE(removed) << removed.error().cause();
  // The three entries are `new`, `new/deeper` and the link `new/link`. The file `f.txt` no longer
  // counts, because the rename above moved it to `sub`.
  EXPECT_EQ(*removed, 3u);
  EXPECT_FALSE(*root.exists("new"));
  EXPECT_EQ(read_file(tree.outside / "a.txt"), "user");
  // Removing a name that is already gone succeeds with a count of zero.
  EXPECT_EQ(*root.remove_all("new"), 0u);
  // The source is passed as a descriptor the test opened itself, so it may lie outside the root;
  // only the destination name is resolved below it. The descriptor stays the caller's to close.
  int fd = ::open((tree.outside / "a.txt").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(root.copy_in(fd, "sub/copied.txt"));
  ::close(fd);
  EXPECT_EQ(read_file(tree.ws / "sub" / "copied.txt"), "user");
  // No temporary file is left beside what was written.
  for (auto& e : stdfs::directory_iterator(tree.ws / "sub"))
    EXPECT_NE(e.path().extension(), ".tmp") << e.path();
}

// Nothing holds the other end of the FIFO, so an ordinary blocking open would wait forever and
// hang the test rather than fail it.
TEST_P(BeneathModes, FifosAndSocketsAreRefusedWithoutBlocking) {
  Tree tree;
  ASSERT_EQ(::mkfifo((tree.ws / "fifo").c_str(), 0666), 0);
  ASSERT_TRUE(oxv::testing::plant_socket(tree.ws / "sock"));
  const BeneathDir root = tree.root();
  for (const char* name : {"fifo", "sock"}) {
    auto read = root.read_file(name);
    ASSERT_FALSE(read) << name;
    EXPECT_EQ(read.error().cause(), oxv::fs::kNotRegularFile) << name;
    EXPECT_FALSE(root.write_in_place(name, "x")) << name;
    EXPECT_FALSE(root.truncate(name, 0)) << name;
  }
}

// A private folder of the program's (a render's output, an engine's result) copied in below: folders
// and regular files arrive, links and special files in it are left out, and the destination refuses a
// planted link like every act below.
TEST_P(BeneathModes, APrivateTreeIsCopiedInWithoutItsLinksAndListed) {
  Tree tree;
  auto scratch = oxv::fs::PrivateScratch::make("copy-test");
  ASSERT_TRUE(scratch) << scratch.error();
  // A copy of the path, still needed at the end to check that the folder has gone after its object
  // is destroyed.
  const stdfs::path from = scratch->path();
  EXPECT_EQ(stdfs::status(from).permissions() & stdfs::perms::all, stdfs::perms::owner_all);
  stdfs::create_directories(from / "pages" / "deep");
  write_file(from / "page.png", "png");
  write_file(from / "pages" / "deep" / "p1.txt", "text");
  stdfs::create_symlink(tree.outside / "a.txt", from / "pages" / "leak.txt");
  stdfs::create_directory_symlink(tree.outside, from / "leak-dir");
  ASSERT_EQ(::mkfifo((from / "fifo").c_str(), 0600), 0);
  const BeneathDir root = tree.root();
  auto copied = root.copy_tree_in(from, "sub/out");
  ASSERT_TRUE(copied) << copied.error().cause();
  // Only files are reported, relative to the source folder; the folders made for them are not.
  EXPECT_EQ(*copied, (std::vector<stdfs::path>{"page.png", "pages/deep/p1.txt"}));
  EXPECT_EQ(read_file(tree.ws / "sub" / "out" / "pages" / "deep" / "p1.txt"), "text");
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(tree.ws / "sub" / "out" / "pages" / "leak.txt")));
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(tree.ws / "sub" / "out" / "leak-dir")));
  auto listed = root.list("sub/out");
  ASSERT_TRUE(listed);
  std::vector<std::string> names;
  for (const auto& entry : *listed) names.push_back(entry.name + (S_ISDIR(entry.st.st_mode) ? "/" : ""));
  // Sorted so that the check does not depend on listing order. `page.png` comes before `pages/`
  // because a dot sorts before the letter s. `deep` is absent, since a listing covers one level
  // only.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"page.png", "pages/"}));
  // A link planted at the destination, or on the way to it, is refused by name.
  stdfs::create_directory_symlink(tree.outside, tree.ws / "linked");
  auto refused = root.copy_tree_in(from, "linked/out");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().link_met());
  EXPECT_FALSE(root.list("linked"));
  // With a link met, the text names the path and the workspace root, and the general failure text
  // passed last does not appear.
  EXPECT_EQ(oxv::fs::beneath_refusal_text(tree.ws, tree.ws / "linked", refused.error(), "写入失败"),
            "路径途中遇到符号链接或被替换的目录，已拒绝（未写入任何内容）：" + (tree.ws / "linked").string() + "（工作区根 " +
                tree.ws.string() + "）");
  EXPECT_FALSE(stdfs::exists(tree.outside / "out"));
  // The scratch goes with its object.
  { auto gone = std::move(*scratch); }
  EXPECT_FALSE(stdfs::exists(from));
}

INSTANTIATE_TEST_SUITE_P(Resolution, BeneathModes, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "openat2" : "walk"; });

// Every folder on the way and the file itself swapped with a link to the user's folder, as fast as a
// child can, as root and as nobody: no write reaches the outside, every failure says a link was met.
TEST(Beneath, WritesWhileEveryComponentIsSwappedNeverLeaveTheFolder) {
  for (const bool nobody : {false, true}) {
    // Only root can hand the trees to another user, so the second round is skipped for everyone
    // else.
    if (nobody && ::geteuid() != 0) continue;
    for (const bool openat2 : {true, false}) {
      oxv::fs::beneath_detail::use_openat2(openat2);
      Tree tree;
      stdfs::create_directories(tree.ws / "sub" / "deep");
      stdfs::create_directories(tree.outside / "sub" / "deep");
      // The same path exists on both sides, so a write that followed a swapped component would
      // overwrite this content and change the digest.
      write_file(tree.outside / "sub" / "deep" / "f.txt", "user");
      write_file(tree.ws / "sub" / "deep" / "f.txt", "inside");
      if (nobody) {
        for (const auto& top : {tree.ws, tree.outside}) {
          ::chown(top.c_str(), oxv::testing::kNobody, oxv::testing::kNobody);
          for (auto& e : stdfs::recursive_directory_iterator(top))
            ::lchown(e.path().c_str(), oxv::testing::kNobody, oxv::testing::kNobody);
        }
        // The folders above must let nobody through.
        for (auto p = tree.ws.parent_path(); !p.empty() && p != p.root_path(); p = p.parent_path()) {
          struct stat st {};
          if (::stat(p.c_str(), &st) == 0 && (st.st_mode & 0001) == 0) ::chmod(p.c_str(), st.st_mode | 0001);
        }
      }
      const std::string before = tree.outside_digest();
      const BeneathDir root = tree.root();
      oxv::testing::PathSwapper swapper(
          oxv::testing::swap_every_component(tree.ws, tree.ws / "sub" / "deep" / "f.txt", tree.outside),
          std::chrono::seconds(5), nobody);
      for (int i = 0; i < 2000; ++i) {
        auto atomic = root.write_atomic("sub/deep/f.txt", "written");
        auto in_place = root.write_in_place("sub/deep/f.txt", "in place");
        // The remainders keep the names few: seven files and five folders. At i = 7 `n0.txt` comes
        // round again, so the loop covers both creating names and meeting existing ones.
        auto created = root.write_in_place("sub/deep/n" + std::to_string(i % 7) + ".txt", "new");
        auto made = root.make_dirs("sub/deep/d" + std::to_string(i % 5));
        (void)made;
        // A success contributes a null pointer and is skipped; a failure passes only as a link met
        // or a name not found.
        for (const auto* error : {atomic ? nullptr : &atomic.error(), in_place ? nullptr : &in_place.error(),
                                  created ? nullptr : &created.error()})
          // A refusal for any other reason than the race would be an honest write refused.
          if (error != nullptr && !error->link_met() && !error->not_found())
            ADD_FAILURE() << error->cause() << " " << error->relative;
      }
      // Stopped before the final checks, so that nothing is still moving while the outside is
      // read.
      const uint64_t swaps = swapper.stop();
      oxv::fs::beneath_detail::use_openat2(true);
      // Without a single swap the loop would have proved nothing about the race.
      EXPECT_GT(swaps, 0u);
      // How many got through depends on the race; once it is over the same write goes through.
      EXPECT_TRUE(root.write_atomic("sub/deep/f.txt", "written")) << "nobody=" << nobody << " openat2=" << openat2;
      EXPECT_EQ(tree.outside_digest(), before) << "nobody=" << nobody << " openat2=" << openat2;
    }
  }
}

// Comparison goes by whole components: `/wa/b` shares its first letters with `/w` but is not below
// it. Dots are resolved first, so `/w/./a/../b` gives `b`, and a relative path is never below an
// absolute root.
TEST(Beneath, RelativeBelow) {
  struct Case {
    const char* path;
    const char* root;
    // `nullopt` means not below the root; the root itself still gives a value.
    std::optional<std::string> relative;
  } cases[] = {{"/w/a/b", "/w", "a/b"}, {"/w", "/w", ""},          {"/wa/b", "/w", std::nullopt},
               {"/x", "/w", std::nullopt}, {"w/a", "/w", std::nullopt}, {"/w/./a/../b", "/w/", "b"}};
  for (const auto& c : cases) {
    auto out = oxv::fs::relative_below(c.path, c.root);
    EXPECT_EQ(out ? std::optional<std::string>(out->string()) : std::nullopt, c.relative) << c.path;
  }
}

}  // namespace
