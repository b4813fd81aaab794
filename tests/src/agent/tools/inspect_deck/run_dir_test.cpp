// The review's run directory is made below the workspace without following links: a linked
// ".oxvantis" or deeper folder cannot carry the evidence elsewhere.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <unistd.h>

#include "agent/tools/inspect_deck/run_dir.h"
#include "common/json.h"
#include "support/review_evidence.h"

namespace {

namespace stdfs = std::filesystem;
namespace idk = agent::tools::inspect_deck;

// Sets up a workspace with an empty sibling folder, then asks create_run_directory and
// make_directories_below for folders under the workspace. Success is checked by path and run
// number; refusal is checked by the message and by the sibling folder staying empty.
struct RundirSpace {
  oxv::testing::TempHome home;
  stdfs::path root, workspace, outside;
  RundirSpace() {
    // Canonical, because results are compared with paths built from root; a temporary folder
    // reached through a link would otherwise differ in spelling.
    root = stdfs::canonical(home.root());
    workspace = root / "ws";
    outside = root / "elsewhere";
    stdfs::create_directories(workspace);
    stdfs::create_directories(outside);
  }
  // Anything created through a followed link would show up here as an entry.
  bool outside_empty() const { return stdfs::is_empty(outside); }
};

TEST(InspectDeckRunDir, MakesNumberedRunDirectoriesInsideWorkspace) {
  RundirSpace space;
  // The workspace is reached through a link; the run directory is named under its canonical path.
  stdfs::create_directory_symlink(space.workspace, space.root / "ws-link");
  auto first = idk::create_run_directory(space.root / "ws-link", "abc123");
  ASSERT_TRUE(first) << first.error();
  auto second = idk::create_run_directory(space.workspace, "abc123");
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(first->path.parent_path(), space.workspace / ".oxvantis" / "deck-inspect" / "abc123");
  EXPECT_TRUE(stdfs::is_directory(first->path));
  EXPECT_TRUE(stdfs::is_directory(second->path));
  EXPECT_TRUE(first->dir.ok());
  // Names have the form run-pid-counter.
  const std::string prefix = "run-" + std::to_string(::getpid()) + "-";
  const std::string a = first->path.filename().string(), b = second->path.filename().string();
  ASSERT_TRUE(a.starts_with(prefix)) << a;
  ASSERT_TRUE(b.starts_with(prefix)) << b;
  // The counter grows by one per call within the process, even though the two calls name the
  // workspace differently: run-4242-7 is followed by run-4242-8.
  EXPECT_EQ(std::stoull(b.substr(prefix.size())), std::stoull(a.substr(prefix.size())) + 1);
}

TEST(InspectDeckRunDir, RefusesLinksOnTheWay) {
  struct Case {
    std::string linked;  // relative to the workspace
  };
  for (const Case& c : {Case{".oxvantis"}, Case{".oxvantis/deck-inspect"}, Case{".oxvantis/deck-inspect/abc"}}) {
    // A fresh space per case, so an earlier link cannot be the one that is met.
    RundirSpace space;
    const stdfs::path link = space.workspace / c.linked;
    // Makes real folders down to the link's parent, so the link is the only irregular step on the
    // way.
    stdfs::create_directories(link.parent_path());
    stdfs::create_directory_symlink(space.outside, link);
    auto made = idk::create_run_directory(space.workspace, "abc");
    ASSERT_FALSE(made) << c.linked << " -> " << made->path;
    // Refused by name: the link met, and the run directory it was on the way to.
    EXPECT_TRUE(made.error().starts_with("证据目录越出当前工作区：路径途中遇到符号链接或被替换的目录")) << made.error();
    EXPECT_NE(made.error().find("deck-inspect"), std::string::npos) << made.error();
    EXPECT_TRUE(space.outside_empty()) << c.linked;
  }
}

TEST(InspectDeckRunDir, RefusesFilesAndEscapingNames) {
  RundirSpace space;
  oxv::testing::write_file(space.workspace / ".oxvantis", "not a folder");
  auto blocked = idk::create_run_directory(space.workspace, "abc");
  ASSERT_FALSE(blocked);
  EXPECT_NE(blocked.error().find(".oxvantis"), std::string::npos) << blocked.error();

  // A new space is needed because the file named .oxvantis would block every later call in the
  // first one.
  RundirSpace other;
  // From the workspace, a/../.. climbs to its parent, so the path would end in the sibling folder
  // elsewhere.
  auto up = idk::make_directories_below(other.workspace, "a/../../elsewhere/x");
  ASSERT_FALSE(up);
  EXPECT_EQ(up.error(), "证据目录越出当前工作区");
  auto absolute = idk::make_directories_below(other.workspace, other.outside / "x");
  ASSERT_FALSE(absolute);
  EXPECT_EQ(absolute.error(), "证据目录越出当前工作区");
  // The digest is used as a folder name. Three steps up from .oxvantis/deck-inspect lead to the
  // workspace's parent, so this would also reach elsewhere.
  auto sha_escape = idk::create_run_directory(other.workspace, "../../../elsewhere");
  ASSERT_FALSE(sha_escape);
  EXPECT_TRUE(other.outside_empty());

  EXPECT_EQ(oxv::json::compact(idk::run_directory_failure("证据目录越出当前工作区")),
            R"({"status":"inspection_failed","reason_code":"visual_evidence_failed","detail":"证据目录越出当前工作区","visual_qa":{"status":"not_run","inspection_complete":false}})");
}

}  // namespace
