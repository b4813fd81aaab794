// The path guard, the operation frame and the copy and relocation engines of the file-management tools,
// on real trees in a temporary folder; failing renames come through the FileOps seam.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <memory>
#include <string>

#include "agent/tools/fs_manage_params.h"
#include "agent/tools/fs_manage_transfer.h"
#include "common/fs.h"
#include "path_guard/fs_manage_guard.h"
#include "support/recording_app.h"
#include "support/temp_home.h"
#include "support/test_files.h"

namespace fsm = agent::tools::fs_manage;
namespace stdfs = std::filesystem;

namespace {

using oxv::testing::file_mode;
using oxv::testing::read_file_or_missing;
using oxv::testing::write_file;

// Names in `folder` that start with ".oxvantis-": what a failed or finished step must not leave behind.
int eng_hidden_temporaries(const stdfs::path& folder) {
  int n = 0;
  // Looks at direct children and does not recurse. A temporary left deeper in a tree would not be
  // counted, so callers pass the folder that holds the target.
  for (const auto& entry : stdfs::directory_iterator(folder)) {
    if (entry.path().filename().native().starts_with(".oxvantis-")) ++n;
  }
  return n;
}

void eng_clear(const stdfs::path& folder) {
  // The names are collected before anything is removed, because the standard leaves it unspecified
  // whether a directory iterator sees entries removed during the walk. The folder itself stays, so
  // `ws` remains usable for the next round of a loop.
  std::vector<stdfs::path> entries;
  for (const auto& entry : stdfs::directory_iterator(folder)) entries.push_back(entry.path());
  for (const auto& entry : entries) stdfs::remove_all(entry);
}

// GoogleTest builds a new fixture for each test, so the tree, the cancel token and any replaced
// operation in `context.ops` do not carry over between tests. Within one test they do: a loop that
// installs failing renames has to reset or replace them itself.
class FsEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    ws = home.root() / "ws";
    stdfs::create_directories(ws);
    // Resolves links in the path of the temporary home. Many tests compare messages with `(ws /
    // ...).string()` byte for byte, so `ws` must have the spelling the guards report.
    ws = *oxv::fs::canonical(ws);
    context.workspace = ws;
  }

  // Renames fail with `err` on the calls numbered in `failing` (1-based), others go through.
  // Renames of either kind are counted together.
  void fail_renames(std::vector<int> failing, int err) {
    // The counter is shared because three separate closures are stored below and each is copied; a
    // plain captured int would give every copy its own numbering. Each call of this helper starts
    // a new counter at 0 and wraps the system operations, not the wrappers from an earlier call,
    // so failures do not pile up.
    auto count = std::make_shared<int>(0);
    const auto failing_rename = [count, failing, err](auto system) {
      return [count, failing, err, system](const stdfs::path& from, const stdfs::path& to) {
        ++*count;
        // The error is returned before the system call, so a failing step leaves the disk
        // untouched. Failed calls are counted as well: with {2, 3}, call 1 goes through, call 2
        // fails, and call 3, typically the rollback of call 2, fails too.
        if (std::find(failing.begin(), failing.end(), *count) != failing.end()) return err;
        return system(from, to);
      };
    };
    context.ops.rename = failing_rename(fsm::system_file_ops().rename);
    context.ops.rename_no_replace = failing_rename(fsm::system_file_ops().rename_no_replace);
    // Needs its own closure because the signature also carries the open root and the no-replace
    // flag. It increments the same counter, so a test can number renames without knowing which
    // kind the engine picks.
    const auto system = fsm::system_file_ops().rename_below;
    context.ops.rename_below = [count, failing, err, system](const oxv::fs::BeneathDir& root, const stdfs::path& from,
                                                             const stdfs::path& to, bool no_replace) {
      ++*count;
      if (std::find(failing.begin(), failing.end(), *count) != failing.end()) return err;
      return system(root, from, to, no_replace);
    };
  }

  oxv::fs::BeneathDir root() const { return std::move(*oxv::fs::BeneathDir::open(ws)); }

  fsm::TransferPlan plan_of(const stdfs::path& source) {
    // 100000 entries and 1 << 40 = 1099511627776 bytes are the highest values `check_limits`
    // accepts, so limits do not get in the way of tests about other things.
    auto plan = fsm::scan_source(source, context.cancel, 100000, 1ULL << 40);
    EXPECT_TRUE(plan) << plan.error().message;
    // ASSERT macros cannot be used in a function that returns a value. A failed scan is therefore
    // recorded as a non-fatal failure and the test goes on with an empty plan.
    return plan ? *plan : fsm::TransferPlan{};
  }

  oxv::testing::TempHome home;
  stdfs::path ws;
  fsm::FsOpContext context;
};

// The length limit counts characters and not bytes. "文" takes 3 bytes in UTF-8, so the accepted
// string of 4096 characters is 12288 bytes long, and one more character is refused.
TEST_F(FsEngine, PathArgumentChecks) {
  const std::string chinese4096 = [] {
    std::string s;
    for (int i = 0; i < 4096; ++i) s += "文";
    return s;
  }();
  // The NUL row gives its length explicitly. Built from the bare literal, the string would stop at
  // the NUL and become a harmless "a".
  struct Case {
    std::string raw;
    std::string error;  // empty: accepted
  } cases[] = {
      {"   ", "path 不能为空"},
      {" notes.txt ", ""},
      {chinese4096, ""},
      {chinese4096 + "文", "path 过长，最多允许 4096 个字符"},
      {std::string("a\0b", 3), "path 包含 NUL，已拒绝"},
  };
  for (const auto& c : cases) {
    auto checked = path_guard::validate_path_arg(c.raw);
    EXPECT_EQ(checked ? "" : checked.error().message, c.error) << c.raw.size();
  }
}

TEST_F(FsEngine, WriteAndReadGuards) {
  write_file(ws / "sub" / "a.txt", "a");
  stdfs::create_directory_symlink(ws / "sub", ws / "link");
  // The workspace reached through a link: paths written against either form pass.
  stdfs::create_directory_symlink(ws, home.root() / "ws-link");

  // The last argument says whether the workspace root itself is an acceptable result; the loop
  // below runs both values against the same paths.
  auto ok = path_guard::guard_workspace_path(ws, "sub/a.txt", false);
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(*ok, ws / "sub" / "a.txt");
  // None of these components exist. A path to be created has to pass, so the guard cannot depend
  // on resolving the full path on disk.
  EXPECT_TRUE(path_guard::guard_workspace_path(ws, "new/a/b", false));
  EXPECT_TRUE(path_guard::guard_workspace_path(home.root() / "ws-link", (ws / "sub/a.txt").string(), false));
  EXPECT_TRUE(path_guard::guard_workspace_path(home.root() / "ws-link", (home.root() / "ws-link/sub/a.txt").string(), false));

  // The link leads to a folder inside the same workspace and is refused all the same: what counts
  // is the link in the path, not where it ends. The message names the link component, not the file
  // behind it.
  auto through_link = path_guard::guard_workspace_path(ws, "link/a.txt", false);
  ASSERT_FALSE(through_link);
  EXPECT_EQ(through_link.error().message, "路径包含符号链接或 junction，已拒绝：" + (ws / "link").string());

  // Relative and absolute spellings of the root must get the same answer, otherwise one of them
  // would let an operation act on the whole workspace. Reading the root is allowed.
  for (std::string root : {std::string("."), ws.string()}) {
    auto refused = path_guard::guard_workspace_path(ws, root, false);
    ASSERT_FALSE(refused) << root;
    EXPECT_EQ(refused.error().message, "不允许对工作区根目录执行此操作");
    EXPECT_TRUE(path_guard::guard_workspace_path(ws, root, true));
    EXPECT_TRUE(path_guard::guard_read_path(ws, {}, root));
  }

  // A reference root outside the workspace is readable, and shown with its full path.
  write_file(home.root() / "refs" / "r.txt", "r");
  // The same path is refused at the end of the test when the list of reference roots is empty, so
  // it is the list that grants access.
  auto ref = path_guard::guard_read_path(ws, {home.root() / "refs"}, (home.root() / "refs/r.txt").string());
  ASSERT_TRUE(ref) << ref.error().message;
  EXPECT_EQ(path_guard::display_path(ws, *ref), (home.root() / "refs/r.txt").string());
  EXPECT_FALSE(path_guard::guard_read_path(ws, {}, (home.root() / "refs/r.txt").string()));
}

TEST_F(FsEngine, KindChecksAndDisplay) {
  write_file(ws / "a" / "b.txt", "b");
  ASSERT_EQ(::mkfifo((ws / "fifo").c_str(), 0600), 0);
  // The target "gone" is not created. The check must examine the link itself; following it would
  // report a missing path and hide the real reason for the refusal.
  stdfs::create_symlink(ws / "gone", ws / "dangling");

  EXPECT_EQ(path_guard::entry_metadata(ws / "fifo").error().message, "仅支持普通文件和目录：" + (ws / "fifo").string());
  EXPECT_EQ(path_guard::entry_metadata(ws / "dangling").error().message,
            "符号链接或 junction 不可用于此操作：" + (ws / "dangling").string());
  // Only the beginning is compared, since the text after the colon gives the cause of the failure.
  EXPECT_TRUE(path_guard::entry_metadata(ws / "missing").error().message.starts_with("路径不存在或无法访问 " +
                                                                               (ws / "missing").string() + "："));
  // A dangling link still occupies its name, so it counts as existing. `stdfs::exists` follows
  // links and would call the name free.
  EXPECT_TRUE(*path_guard::path_exists(ws / "dangling"));
  EXPECT_FALSE(*path_guard::path_exists(ws / "missing"));

  EXPECT_EQ(path_guard::display_path(ws, ws), ".");
  EXPECT_EQ(path_guard::display_path(ws, ws / "a" / "b.txt"), "a/b.txt");
  // The parent of the target is the regular file b.txt, and the message names that parent instead
  // of the target.
  EXPECT_EQ(path_guard::check_target_parent(ws, ws / "a" / "b.txt" / "x").error().message,
            "目标父路径不是目录：" + (ws / "a" / "b.txt").string());
}

TEST_F(FsEngine, PathRelationRule) {
  write_file(ws / "a" / "b" / "f.txt", "f");
  // Paths are compared by component: "ab" begins with the text "a" but is a sibling, so that row
  // passes. A trailing slash does not make a different path. The row below f.txt passes because
  // the source is a file and cannot contain its destination; the bad parent is left to
  // `check_target_parent`.
  struct Case {
    stdfs::path source, destination;
    std::string error;
  } cases[] = {
      {ws / "a", ws / "a" / "b", "目标不能位于源目录内部"},
      {ws / "a" / "b", ws / "a", "目标是源路径的祖先；替换目标会同时破坏源路径"},
      {ws / "a", ws / "ab", ""},
      {ws / "a", ws.string() + "/a/", "源路径与目标路径相同"},
      {ws / "a" / "b" / "f.txt", ws / "a" / "b" / "f.txt" / "x", ""},
      {ws / "nope", ws / "x", "路径不存在或无法访问 "},
  };
  for (const auto& c : cases) {
    auto checked = path_guard::check_path_relation(c.source, c.destination);
    if (c.error.empty()) {
      EXPECT_TRUE(checked) << c.destination;
    } else {
      ASSERT_FALSE(checked) << c.destination;
      EXPECT_TRUE(checked.error().message.starts_with(c.error)) << checked.error().message;
    }
  }
}

TEST_F(FsEngine, OneEntryUnderTwoNames) {
  write_file(ws / "a.txt", "a");
  write_file(ws / "b.txt", "b");
  // A hard link gives both names the same device and inode, so comparing those alone would treat
  // them as one entry. They are two directory entries, and moving one onto the other is not a mere
  // change of spelling.
  ASSERT_EQ(::link((ws / "a.txt").c_str(), (ws / "hard.txt").c_str()), 0);
  EXPECT_TRUE(path_guard::names_one_entry(ws / "a.txt", ws / "./a.txt"));
  EXPECT_FALSE(path_guard::names_one_entry(ws / "a.txt", ws / "hard.txt"));  // two entries of one file
  EXPECT_FALSE(path_guard::names_one_entry(ws / "a.txt", ws / "b.txt"));
  EXPECT_FALSE(path_guard::names_one_entry(ws / "a.txt", ws / "missing"));
}

TEST_F(FsEngine, CollisionRenameRule) {
  write_file(ws / "report.pdf", "");
  write_file(ws / "report (1).pdf", "");
  write_file(ws / ".bashrc", "");
  write_file(ws / "archive.tar.gz", "");
  stdfs::create_directory(ws / "data");
  write_file(ws / "draft.", "");
  // The suffix " (1)" adds 4 characters: 251 + 4 = 255 just fits, while 252 + 4 = 256 is over the
  // limit and must give an error instead of a shortened name.
  const std::string n251(251, 'n'), n252(252, 'n');
  write_file(ws / n251, "");
  write_file(ws / n252, "");
  struct Case {
    std::string name, expected;
  } cases[] = {
      {"report.pdf", "report (2).pdf"}, {".bashrc", ".bashrc (1)"}, {"archive.tar.gz", "archive.tar (1).gz"},
      {"data", "data (1)"},             {"draft.", "draft (1)."},   {n251, n251 + " (1)"},
      {"free.txt", "free.txt"},
  };
  for (const auto& c : cases) {
    auto outcome = fsm::resolve_collision(ws / c.name, fsm::CollisionPolicy::rename);
    ASSERT_TRUE(outcome) << c.name << ": " << outcome.error().message;
    EXPECT_EQ(outcome->target->filename().string(), c.expected);
    EXPECT_EQ(outcome->renamed_on_collision, c.name != "free.txt");
  }
  EXPECT_EQ(fsm::resolve_collision(ws / n252, fsm::CollisionPolicy::rename).error().message,
            "collision=rename 生成的目标名超过 255 个字符");
  EXPECT_EQ(fsm::resolve_collision(ws / "data", fsm::CollisionPolicy::error).error().message,
            "目标已存在；请选择 skip、overwrite 或 rename：" + (ws / "data").string());
  EXPECT_TRUE(fsm::resolve_collision(ws / "data", fsm::CollisionPolicy::skip)->skip());
  // Plays the part of a target that became a link after the collision was resolved.
  // `recheck_target` refuses it even under overwrite, the policy that otherwise permits replacing
  // what is there.
  stdfs::create_symlink(ws / "data", ws / "became-link");
  EXPECT_EQ(fsm::recheck_target(ws / "became-link", fsm::CollisionPolicy::overwrite).error().message,
            "目标在提交前变为符号链接或 junction，已拒绝：" + (ws / "became-link").string());
}

TEST_F(FsEngine, LimitsAndCounting) {
  // Both ranges include their ends: the last row sits on both maxima, and the rows before it each
  // step outside by one.
  struct Case {
    uint64_t entries, bytes;
    std::string error;
  } cases[] = {
      {0, 1, "max_entries 必须在 1..=100000 范围内"},
      {100001, 1, "max_entries 必须在 1..=100000 范围内"},
      {1, 0, "max_bytes 必须在 1..=1099511627776 范围内"},
      {1, 1099511627777ULL, "max_bytes 必须在 1..=1099511627776 范围内"},
      {100000, 1099511627776ULL, ""},
  };
  for (const auto& c : cases) {
    auto checked = fsm::check_limits(c.entries, c.bytes);
    EXPECT_EQ(checked ? "" : checked.error().message, c.error);
  }
  // The arguments of `record` are: is it a directory, its size, the entry limit and the byte
  // limit. After three calls the summary holds 3 entries and 0 + 4 + 6 = 10 bytes, and only
  // exceeding a limit is an error.
  fsm::OperationSummary summary;
  EXPECT_TRUE(summary.record(true, 0, 3, 10));
  EXPECT_TRUE(summary.record(false, 4, 3, 10));
  EXPECT_TRUE(summary.record(false, 6, 3, 10));  // exactly at both limits
  EXPECT_EQ(summary.record(true, 0, 3, 10).error().message, "操作超过 max_entries=3，未执行");
  fsm::OperationSummary bytes;
  EXPECT_EQ(bytes.record(false, 11, 3, 10).error().message, "操作超过 max_bytes=10，未执行");
  // The refused fourth record has already raised `entries` to 4, but the directory count is still
  // 1. After a refusal the totals therefore no longer add up, and the summary should not be read
  // as a tally of accepted entries.
  EXPECT_EQ(summary.to_json().dump(), R"({"entries":4,"files":2,"directories":1,"bytes":10})");
}

TEST_F(FsEngine, TemporaryNames) {
  auto temp = fsm::allocate_temp_path(ws / "target.txt", "copy");
  ASSERT_TRUE(temp);
  // The temporary sits beside its target so that the final step is a rename within one folder; a
  // rename cannot cross file systems.
  EXPECT_EQ(temp->parent_path(), ws);
  const std::string name = temp->filename().string();
  // The process id in the name keeps processes working in the same folder at the same time from
  // choosing the same temporary.
  EXPECT_TRUE(name.starts_with(".oxvantis-copy-" + std::to_string(::getpid()) + "-")) << name;
  EXPECT_TRUE(name.ends_with("-0")) << name;
}

TEST_F(FsEngine, ReplacingCommit) {
  // By path, and below the open workspace: the same steps and the same outcomes.
  const auto dir = root();
  using Commit = std::function<agent_records::tool::ToolResult<void>(const stdfs::path&, const stdfs::path&,
                                                                         const fsm::FileOps&)>;
  // The lambdas bring two different signatures to one type, so every expectation below runs
  // against both variants and a difference in behaviour shows up under its trace name.
  const std::pair<const char*, Commit> commits[] = {
      {"by path", [](const stdfs::path& t, const stdfs::path& g, const fsm::FileOps& ops) {
         return fsm::commit_replace(t, g, ops);
       }},
      {"below", [&dir](const stdfs::path& t, const stdfs::path& g, const fsm::FileOps& ops) {
         return fsm::commit_replace_below(dir, t, g, ops);
       }},
  };
  for (const auto& [name, commit] : commits) {
    SCOPED_TRACE(name);
    // The previous round ended with failing renames installed; without this reset the first commit
    // of the second round would run through them.
    context.ops = fsm::system_file_ops();
    // Target absent, then present: no backup remains either way.
    write_file(ws / "t1", "new1");
    ASSERT_TRUE(commit(ws / "t1", ws / "out", context.ops));
    write_file(ws / "t2", "new2");
    ASSERT_TRUE(commit(ws / "t2", ws / "out", context.ops));
    EXPECT_EQ(read_file_or_missing(ws / "out"), "new2");
    EXPECT_EQ(eng_hidden_temporaries(ws), 0);

    // The second rename (temporary onto target) fails: the old target is put back, the temporary stays.
    write_file(ws / "t3", "new3");
    // With a target present, call 1 sets the old target aside, call 2 moves the temporary onto its
    // name and call 3 is the rollback. Failing only call 2 lets the rollback succeed.
    fail_renames({2}, EACCES);
    auto failed = commit(ws / "t3", ws / "out", context.ops);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "提交替换失败 " + (ws / "out").string() + "：Permission denied；回滚成功");
    EXPECT_EQ(read_file_or_missing(ws / "out"), "new2");
    EXPECT_EQ(read_file_or_missing(ws / "t3"), "new3");
    EXPECT_EQ(eng_hidden_temporaries(ws), 0);

    // The rollback fails too: the old content stays under its hidden backup name.
    fail_renames({2, 3}, EXDEV);
    failed = commit(ws / "t3", ws / "out", context.ops);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().message.ends_with("；回滚失败")) << failed.error().message;
    EXPECT_FALSE(stdfs::exists(ws / "out"));
    // The hidden file is now the only holder of "new2", so the commit must not tidy it away after
    // a failed rollback.
    EXPECT_EQ(eng_hidden_temporaries(ws), 1);
    // The leftover backup would otherwise break the count of 0 expected in the next round.
    eng_clear(ws);
  }
}

TEST_F(FsEngine, RemovalNeverFollowsLinks) {
  write_file(home.root() / "outside" / "keep.txt", "keep");
  write_file(ws / "tree" / "f.txt", "f");
  // A link inside the tree is removed as an entry, and the folder it points to outside the
  // workspace keeps its file. A link given as the path itself is refused instead, as "toplink"
  // shows.
  stdfs::create_directory_symlink(home.root() / "outside", ws / "tree" / "dirlink");
  stdfs::create_symlink(home.root() / "outside" / "keep.txt", ws / "toplink");
  ASSERT_EQ(::mkfifo((ws / "fifo").c_str(), 0600), 0);

  ASSERT_TRUE(fsm::remove_path_no_follow(ws / "tree"));
  EXPECT_FALSE(stdfs::exists(ws / "tree"));
  EXPECT_EQ(read_file_or_missing(home.root() / "outside" / "keep.txt"), "keep");
  EXPECT_EQ(fsm::remove_path_no_follow(ws / "toplink").error().message, "拒绝移除符号链接：" + (ws / "toplink").string());
  EXPECT_EQ(fsm::remove_path_no_follow(ws / "fifo").error().message, "拒绝移除特殊文件：" + (ws / "fifo").string());
  EXPECT_TRUE(stdfs::is_symlink(ws / "toplink"));
}

TEST_F(FsEngine, ChangeEventsOnlyForCompletedChanges) {
  // A missing `dry_run` counts as a real run, as the "deleted" row shows. A status that is absent
  // or not a string means no change and must not throw.
  struct Case {
    std::string json;
    bool changes;
  } cases[] = {
      {R"({"status":"copied","dry_run":false})", true},   {R"({"status":"deleted"})", true},
      {R"({"status":"copied","dry_run":true})", false},   {R"({"status":"planned","dry_run":false})", false},
      {R"({"status":"skipped"})", false},                 {R"({"status":"unchanged"})", false},
      {R"({"status":1})", false},                         {R"({"dry_run":false})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(fsm::changes_workspace(oxv::Json::parse(c.json)), c.changes) << c.json;

  oxv::testing::RecordingApp app;
  agent::tool::ToolContext tool_context;
  tool_context.app = &app;
  tool_context.identity.run_id = "run_1";
  tool_context.identity.session_id = "ses_1";
  // The result carries its own "operation" with the value "x"; the payload must show the tool name
  // passed in, "fs_copy".
  fsm::emit_file_change(tool_context, "fs_copy", oxv::Json::parse(R"({"operation":"x","status":"copied"})"));
  // With the window gone, the second call must send nothing, which is why exactly one event is
  // expected below.
  app.windows.erase("main");
  fsm::emit_file_change(tool_context, "fs_copy", oxv::Json::parse(R"({"operation":"x","status":"copied"})"));
  auto events = app.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event, "agent://file_change");
  EXPECT_EQ(events[0].target, "main");
  EXPECT_EQ(events[0].payload["operation"], "fs_copy");
  EXPECT_EQ(events[0].payload["run_id"], "run_1");
  EXPECT_EQ(events[0].payload["session_id"], "ses_1");
}

TEST_F(FsEngine, TreeScanOrderAndRefusals) {
  write_file(ws / "src" / "a.txt", "12");
  write_file(ws / "src" / "a" / "b", "345");
  stdfs::create_directory(ws / "src" / "z");
  auto plan = plan_of(ws / "src");
  std::vector<std::string> order;
  for (const auto& e : plan.entries) order.push_back(e.relative_path.string());
  // The order is by path component, so a folder comes directly before its contents. Sorting whole
  // strings would put "a.txt" before "a/b", because '.' sorts before '/', and split the folder
  // from its child.
  EXPECT_EQ(order, (std::vector<std::string>{"a", "a/b", "a.txt", "z"}));
  // The summary includes the source folder, which is not among the four listed entries: 4 + 1 = 5
  // entries, with src, a and z as the 3 directories and 2 + 3 = 5 bytes.
  EXPECT_EQ(plan.summary.to_json().dump(), R"({"entries":5,"files":2,"directories":3,"bytes":5})");

  stdfs::create_symlink(ws / "src" / "a.txt", ws / "src" / "a" / "link");
  auto refused = fsm::scan_source(ws / "src", context.cancel, 100, 100);
  EXPECT_EQ(refused.error().message, "目录树包含符号链接或 junction，已拒绝：" + (ws / "src/a/link").string());
  // The link has to go first, so that the next refusal can only come from the fifo.
  stdfs::remove(ws / "src" / "a" / "link");
  ASSERT_EQ(::mkfifo((ws / "src" / "z" / "p").c_str(), 0600), 0);
  refused = fsm::scan_source(ws / "src", context.cancel, 100, 100);
  EXPECT_EQ(refused.error().message, "目录树包含特殊文件，已拒绝：" + (ws / "src/z/p").string());
}

TEST_F(FsEngine, ChunkedCopyCancelsAfterChunks) {
  write_file(ws / "big", std::string(5 * fsm::kCopyChunkBytes + 7, 'x'));
  int polls = 0;
  const auto dir = root();
  // Cancellation is polled before each chunk. Polls 1 to 3 return false and let three chunks
  // through; poll 4 returns true and stops the copy, which explains both the 4 polls and the size
  // of three chunks.
  auto copied = fsm::copy_regular_file(dir, ws / "big", ws / "out", [&polls] { return ++polls > 3; });
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().message, "操作已取消");
  EXPECT_EQ(polls, 4);
  EXPECT_EQ(stdfs::file_size(ws / "out"), 3 * fsm::kCopyChunkBytes);  // the caller removes partial output

  ::chmod((ws / "big").c_str(), 0640);
  auto whole = fsm::copy_regular_file(dir, ws / "big", ws / "out2", [] { return false; });
  ASSERT_TRUE(whole) << whole.error().message;
  // The source is 7 bytes longer than five chunks, so this also covers a short last chunk.
  EXPECT_EQ(*whole, 5 * fsm::kCopyChunkBytes + 7);
  EXPECT_EQ(file_mode(ws / "out2"), 0640u);
  // out2 already exists from the copy above. The destination must be newly created, so an existing
  // file gives an error and is not overwritten.
  EXPECT_TRUE(fsm::copy_regular_file(dir, ws / "big", ws / "out2", {}).error().message.starts_with("创建目标文件失败 "));
}

TEST_F(FsEngine, StagedCopyRefusesAFileThatChanged) {
  write_file(ws / "one.txt", "abc");
  write_file(ws / "tree" / "in.txt", "abc");
  auto file_plan = plan_of(ws / "one.txt");
  auto tree_plan = plan_of(ws / "tree");
  // The plan keeps the size of 3 bytes found by the scan. The check has to work in both
  // directions: 6 bytes would exceed what the limits were checked against, and 1 byte would mean a
  // truncated copy.
  write_file(ws / "one.txt", "abcdef");       // grew since the scan
  write_file(ws / "tree" / "in.txt", "a");   // shrank since the scan

  auto staging = *fsm::allocate_temp_path(ws / "copy.txt", "copy");
  EXPECT_EQ(fsm::copy_to_staging(file_plan, staging, context).error().message, "源文件在复制期间发生变化（计划 3B，实际 6B）");
  // On failure `copy_to_staging` removes its own partial output; the caller gets an error and has
  // nothing to clean up.
  EXPECT_FALSE(stdfs::exists(staging));
  staging = *fsm::allocate_temp_path(ws / "copy", "copy");
  EXPECT_EQ(fsm::copy_to_staging(tree_plan, staging, context).error().message,
            "源文件在复制期间发生变化 " + (ws / "tree/in.txt").string() + "（计划 3B，实际 1B）");
  EXPECT_EQ(eng_hidden_temporaries(ws), 0);
}

TEST_F(FsEngine, StagedCopyOfAReadOnlyTree) {
  write_file(ws / "ro" / "sub" / "f.txt", "f");
  ::chmod((ws / "ro" / "sub").c_str(), 0500);
  ::chmod((ws / "ro").c_str(), 0555);
  auto plan = plan_of(ws / "ro");
  auto staging = *fsm::allocate_temp_path(ws / "copy", "copy");
  // A folder with mode 0500 or 0555 refuses new entries, to its ordinary owner too. The copy must
  // therefore fill each folder before giving it its final mode; setting the mode at creation would
  // make writing sub/f.txt fail.
  ASSERT_TRUE(fsm::copy_to_staging(plan, staging, context));
  EXPECT_EQ(file_mode(staging), 0555u);
  EXPECT_EQ(file_mode(staging / "sub"), 0500u);
  EXPECT_EQ(read_file_or_missing(staging / "sub" / "f.txt"), "f");
  ::chmod((ws / "ro" / "sub").c_str(), 0755);  // so the temporary home can be removed
  ::chmod((ws / "ro").c_str(), 0755);
  ::chmod((staging / "sub").c_str(), 0755);
  ::chmod(staging.c_str(), 0755);
}

TEST_F(FsEngine, RelocateFallsBackWhenTheRenameFails) {
  // A rename across file systems is not the only reason to fall back to copying and deleting; a
  // permission error takes the same route.
  for (int err : {EXDEV, EACCES}) {
    SCOPED_TRACE(err);
    write_file(ws / "src" / "d" / "f.txt", "payload");
    ::chmod((ws / "src" / "d").c_str(), 0750);
    // The source is a folder and the old target a regular file, so overwrite also has to cope with
    // a change of kind.
    write_file(ws / "dst", "old target");
    auto plan = plan_of(ws / "src");
    fail_renames({2}, err);  // 1: target set aside, 2: the direct rename
    auto moved = fsm::relocate(ws / "src", ws / "dst", plan, context, fsm::CollisionPolicy::overwrite);
    ASSERT_TRUE(moved) << moved.error().message;
    EXPECT_FALSE(stdfs::exists(ws / "src"));
    EXPECT_EQ(read_file_or_missing(ws / "dst" / "d" / "f.txt"), "payload");
    // The content arrived through a copy and not a rename, so the mode is kept only because the
    // copy sets it.
    EXPECT_EQ(file_mode(ws / "dst" / "d"), 0750u);
    EXPECT_EQ(eng_hidden_temporaries(ws), 0);
    // The target is now a folder, and the next round needs to write a regular file under that
    // name.
    stdfs::remove_all(ws / "dst");
  }
}

TEST_F(FsEngine, RelocateRestoresTheTargetWhenTheFallbackFails) {
  write_file(ws / "src.txt", std::string(3 * fsm::kCopyChunkBytes, 's'));
  write_file(ws / "dst.txt", "old");
  auto plan = plan_of(ws / "src.txt");
  fail_renames({2}, EXDEV);
  // The cancelled call must not use up a rename. The counter installed above is still at 0
  // afterwards, and the next call relies on that: its second rename has to be the direct one.
  context.cancel.cancel();
  // Cancelled before the engine starts: nothing moves.
  EXPECT_EQ(fsm::relocate(ws / "src.txt", ws / "dst.txt", plan, context, fsm::CollisionPolicy::overwrite).error().message,
            "操作已取消");

  // A source that changed after the scan makes the copy fallback fail: the old target comes back.
  context.cancel = agent_records::CancelToken();
  // The plan still expects three chunks, but the file now has 7 bytes. Call 1 sets dst.txt aside,
  // call 2 fails, the copy stops at the size check, and call 3 restores dst.txt.
  write_file(ws / "src.txt", "changed");
  auto failed = fsm::relocate(ws / "src.txt", ws / "dst.txt", plan, context, fsm::CollisionPolicy::overwrite);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message.starts_with("源文件在复制期间发生变化")) << failed.error().message;
  EXPECT_EQ(read_file_or_missing(ws / "dst.txt"), "old");
  EXPECT_EQ(read_file_or_missing(ws / "src.txt"), "changed");
  EXPECT_EQ(eng_hidden_temporaries(ws), 0);

  // The direct rename and the restore both fail: the old target waits under its backup name.
  fail_renames({2, 3}, EXDEV);
  // The plan is still the outdated one, so the copy fails again before it needs a rename. That
  // makes the restore call 3, the second one set to fail.
  failed = fsm::relocate(ws / "src.txt", ws / "dst.txt", plan, context, fsm::CollisionPolicy::overwrite);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message.starts_with("移动失败且目标回滚失败 " + (ws / "dst.txt").string()));
  EXPECT_EQ(eng_hidden_temporaries(ws), 1);
  EXPECT_EQ(read_file_or_missing(ws / "src.txt"), "changed");
}

TEST_F(FsEngine, RenameNeverReplaces) {
  // The system call, and the fallback for file systems that refuse its flag.
  for (auto rename : {fsm::rename_no_replace, fsm::rename_no_replace_fallback}) {
    write_file(ws / "f", "file");
    write_file(ws / "taken", "taken");
    write_file(ws / "d" / "in", "in");
    // This is the telling case for folders: a plain POSIX rename replaces an empty directory
    // without complaint, so EEXIST here shows that the no-replace rule is enforced and not just
    // inherited.
    stdfs::create_directory(ws / "empty");
    EXPECT_EQ(rename(ws / "f", ws / "taken"), EEXIST);
    EXPECT_EQ(rename(ws / "d", ws / "empty"), EEXIST);
    // A plain rename of a folder onto a file gives ENOTDIR. Callers recognise a taken name by
    // EEXIST, so both variants have to report that one code.
    EXPECT_EQ(rename(ws / "d", ws / "taken"), EEXIST);
    EXPECT_EQ(read_file_or_missing(ws / "taken"), "taken");
    EXPECT_EQ(rename(ws / "f", ws / "free"), 0);
    EXPECT_EQ(rename(ws / "d", ws / "moved"), 0);
    EXPECT_FALSE(stdfs::exists(ws / "f"));
    EXPECT_FALSE(stdfs::exists(ws / "d"));
    EXPECT_EQ(read_file_or_missing(ws / "free"), "file");
    EXPECT_EQ(read_file_or_missing(ws / "moved" / "in"), "in");
    eng_clear(ws);
  }
}

TEST_F(FsEngine, RelocateSettlesANameTakenAtTheLastMoment) {
  // Another writer takes the free target between the recheck and the rename.
  using P = fsm::CollisionPolicy;
  // Each policy settles the late collision as it would an early one: rename picks the next free
  // name, skip leaves both files alone, error reports the taken target, and overwrite replaces the
  // newcomer.
  struct Case {
    P policy;
    std::string outcome;  // where the source went, "skip", or the error
    std::string at_target;
  } cases[] = {
      {P::rename, "dst (1).txt", "theirs"},
      {P::skip, "skip", "theirs"},
      {P::error, "目标已存在；请选择 skip、overwrite 或 rename：" + (ws / "dst.txt").string(), "theirs"},
      {P::overwrite, "dst.txt", "mine"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.outcome);
    write_file(ws / "src.txt", "mine");
    auto plan = plan_of(ws / "src.txt");
    bool raced = false;
    // Installed anew in each round because it captures `raced` and other locals of the loop body
    // by reference.
    context.ops.rename_below = [&](const oxv::fs::BeneathDir& dir, const stdfs::path& from, const stdfs::path& to,
                                   bool no_replace) {
      // The paths arrive relative to the open workspace, hence the comparison with a bare name.
      // The file is written just before the real call, so the system itself finds the name taken;
      // the flag keeps a retry from being disturbed again.
      if (!raced && no_replace && to == "dst.txt") {
        raced = true;
        write_file(ws / to, "theirs");
      }
      return fsm::system_file_ops().rename_below(dir, from, to, no_replace);
    };
    auto moved = fsm::relocate(ws / "src.txt", ws / "dst.txt", plan, context, c.policy);
    // Folds the three possible results into one string, so the table needs one column for an
    // error, a skip and a final name. The target may be read only when the outcome is not a skip.
    const std::string got = !moved ? moved.error().message : moved->skip() ? "skip" : moved->target->filename().string();
    EXPECT_EQ(got, c.outcome);
    EXPECT_EQ(read_file_or_missing(ws / "dst.txt"), c.at_target);
    if (moved && !moved->skip()) {
      EXPECT_EQ(moved->renamed_on_collision, c.policy == P::rename);
      EXPECT_EQ(read_file_or_missing(*moved->target), "mine");
      EXPECT_FALSE(stdfs::exists(ws / "src.txt"));
    } else {
      EXPECT_EQ(read_file_or_missing(ws / "src.txt"), "mine");
    }
    EXPECT_EQ(eng_hidden_temporaries(ws), 0);
    eng_clear(ws);
  }
}

TEST_F(FsEngine, CaseOnlyRenameGoesThroughATemporaryName) {
  // Simulates a file system that ignores case: "report.txt" is taken for the entry "Report.txt".
  write_file(ws / "Report.txt", "only copy");
  write_file(ws / "report.txt", "stands for the same entry");
  // The answer depends on argument order: the engine has to pass the source first and the target
  // second for the pair to match.
  context.ops.one_entry = [](const stdfs::path& a, const stdfs::path& b) {
    return a.filename() == "Report.txt" && b.filename() == "report.txt";
  };
  std::vector<std::pair<std::string, std::string>> renames;
  auto system_rename = fsm::system_file_ops().rename_below;
  context.ops.rename_below = [&](const oxv::fs::BeneathDir& dir, const stdfs::path& from, const stdfs::path& to,
                                 bool no_replace) {
    renames.emplace_back(from.filename().string(), to.filename().string());
    return system_rename(dir, from, to, no_replace);
  };
  auto plan = plan_of(ws / "Report.txt");
  ASSERT_TRUE(fsm::relocate(ws / "Report.txt", ws / "report.txt", plan, context, fsm::CollisionPolicy::overwrite));
  // Exactly two renames: the source to a hidden name, then that name to the target. A normal
  // overwrite would first set the target aside, and on a file system that ignores case that entry
  // is the source itself.
  ASSERT_EQ(renames.size(), 2u);
  EXPECT_EQ(renames[0].first, "Report.txt");  // the source is never set aside as "the old target"
  EXPECT_TRUE(renames[0].second.starts_with(".oxvantis-rename-"));
  EXPECT_EQ(renames[1].second, "report.txt");
  EXPECT_EQ(read_file_or_missing(ws / "report.txt"), "only copy");

  // The second step fails: the source gets its name back.
  write_file(ws / "Report.txt", "only copy");
  // Replaces the recording rename, while the `one_entry` override stays in force. Call 1 moves the
  // source to its hidden name, call 2 fails, and call 3 brings the source back.
  fail_renames({2}, EIO);
  auto failed = fsm::relocate(ws / "Report.txt", ws / "report.txt", plan, context, fsm::CollisionPolicy::overwrite);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message.ends_with("；回滚成功")) << failed.error().message;
  EXPECT_EQ(read_file_or_missing(ws / "Report.txt"), "only copy");
  EXPECT_EQ(eng_hidden_temporaries(ws), 0);
}

}  // namespace
