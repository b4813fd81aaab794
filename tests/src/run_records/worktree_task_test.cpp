// Task worktrees on real repositories made by the tests with Debian git: ids and slugs, a repository
// without commits, create/status/probe (also from inside a linked worktree), merging (dirty main
// refused, pending work auto-committed, nothing ahead, a conflict aborted), removal after the folder
// was deleted by hand, and the verification of a session's claimed worktree path.
#include <gtest/gtest.h>

#include <regex>

#include "common/process.h"
#include "run_records/worktree_task.h"
#include "support/temp_home.h"
#include "support/test_files.h"

namespace {

namespace fs = std::filesystem;
namespace wt = run_records::worktree_task;

// A git call of the test itself; a failure fails the test.
std::string wtt_git(const fs::path& dir, std::vector<std::string> args) {
  // The identity is given on the command line, before the subcommand as git requires, so commits
  // work on a machine with no git configuration.
  std::vector<std::string> argv{"git", "-c", "user.name=t", "-c", "user.email=t@example.invalid"};
  argv.insert(argv.end(), args.begin(), args.end());
  oxv::process::RunOptions options;
  options.working_dir = dir;
  auto out = oxv::process::run(argv, options);
  // EXPECT is used because the ASSERT macros return without a value and cannot stand in a function
  // returning a string. After a failure the test goes on, with empty output if git could not be
  // run.
  EXPECT_TRUE(out && out->success()) << args[0] << ": " << (out ? out->err : out.error());
  return out ? out->out : std::string();
}

// A throwaway repository on branch main, with one committed file unless the test asks for none.
// The tests make worktrees from it through the module under test, then use plain git calls to
// prepare changes and to check branches, HEAD and status independently.
struct WttRepo {
  oxv::testing::TempHome home;
  // Initialised from home, so home has to stay declared above it.
  fs::path root = home.root() / "repo";

  explicit WttRepo(bool commit = true) {
    // A missing git is a failure and not a skip, so these tests cannot drop out unnoticed.
    if (!oxv::process::find_in_path("git")) ADD_FAILURE() << "git is missing: install it with apt-get install git";
    fs::create_directories(root);
    // The branch is named here because git's default depends on configuration, and the merge and
    // probe tests expect "main".
    wtt_git(root, {"init", "-q", "-b", "main"});
    if (!commit) return;
    oxv::testing::write_file(root / "a.txt", "one\n");
    wtt_git(root, {"add", "a.txt"});
    wtt_git(root, {"commit", "-q", "-m", "first"});
  }
  // The module reports resolved paths, so expectations are built from this and not from root,
  // which may pass through a symlink.
  fs::path canonical() const { return fs::canonical(root); }
};

TEST(WorktreeTask, IdsAndSlugs) {
  // An empty error means the id is accepted. Blanks around it are ignored, so two spaces fail on
  // length, and ".." has a valid length but fails on its characters.
  struct IdCase {
    std::string id;
    std::string error;
  } ids[] = {{" task-1_A ", ""},
             {std::string(48, 'a'), ""},
             {std::string(49, 'a'), "invalid_worktree_id: 长度需为 1..=48"},
             {"  ", "invalid_worktree_id: 长度需为 1..=48"},
             {"a/b", "invalid_worktree_id: 仅允许字母、数字、连字符与下划线"},
             {"..", "invalid_worktree_id: 仅允许字母、数字、连字符与下划线"},
             {"任务", "invalid_worktree_id: 仅允许字母、数字、连字符与下划线"}};
  for (const auto& c : ids) {
    auto checked = wt::check_worktree_id(c.id);
    EXPECT_EQ(checked ? std::string() : checked.error(), c.error) << c.id;
  }
  // The whole title would become quarterly-report-q3-review; the slug stops after 18 characters,
  // in the middle of "q3".
  EXPECT_EQ(wt::worktree_slug("Quarterly Report: Q3 review!"), "quarterly-report-q");
  // Each run of other characters becomes one hyphen, with none left at either end.
  EXPECT_EQ(wt::worktree_slug("  --Fix  bug #12--  "), "fix-bug-12");
  // No usable character gives an empty slug, which is valid here; creation then falls back to the
  // prefix "wt".
  EXPECT_EQ(wt::worktree_slug("!!! 中文"), "");
}

TEST(WorktreeTask, NoCommitsAndNoRepository) {
  WttRepo repo(false);
  auto created = wt::create_worktree(repo.root, std::string("x"));
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error(), "git_repo_has_no_commits: 仓库尚无初始提交，无法切出隔离工作树");
  // The refusal comes before the managed folder is made, so a failed call leaves no trace in the
  // repository.
  EXPECT_FALSE(fs::exists(repo.root / ".oxvantis"));

  const fs::path plain = repo.home.root() / "plain";
  fs::create_directories(plain);
  const auto probe = wt::probe_repo(plain);
  // For a probe, a plain folder is an ordinary answer, with the repository path and branch left
  // out of the JSON; resolving the primary root of the same folder is an error.
  EXPECT_EQ(probe.to_json(), oxv::Json::parse(R"({"is_git_repo":false,"managed_worktrees":[]})"));
  auto root = wt::resolve_primary_repo_root(plain);
  ASSERT_FALSE(root.has_value());
  EXPECT_TRUE(root.error().starts_with("git rev-parse failed: ")) << root.error();
}

TEST(WorktreeTask, CreateStatusProbeAndExclude) {
  WttRepo repo;
  auto created = wt::create_worktree(repo.root, std::string("Quarterly Report: Q3 review!"));
  ASSERT_TRUE(created.has_value()) << created.error();
  // Six digits follow the slug and differ between calls, so the id is matched by pattern and later
  // checks use the returned value.
  EXPECT_TRUE(std::regex_match(created->worktree_id, std::regex("quarterly-report-q-[0-9]{6}"))) << created->worktree_id;
  EXPECT_EQ(created->branch, "oxvantis/task-" + created->worktree_id);
  EXPECT_EQ(created->path, (repo.canonical() / ".oxvantis/worktrees" / created->worktree_id).string());
  EXPECT_EQ(created->repo_root, repo.canonical().string());
  EXPECT_TRUE(created->exists);
  EXPECT_EQ(created->changed_files + created->untracked_files + created->ahead_commits, 0u);

  // Besides the fallback prefix, this second creation shows that the exclude line is not added
  // again.
  auto symbols = wt::create_worktree(repo.root, std::string("!!!"));
  ASSERT_TRUE(symbols.has_value()) << symbols.error();
  EXPECT_TRUE(std::regex_match(symbols->worktree_id, std::regex("wt-[0-9]{6}"))) << symbols->worktree_id;
  const std::string exclude = oxv::testing::read_file(repo.root / ".git/info/exclude");
  // Equal first and last positions mean at most one occurrence. They would also be equal if the
  // text were absent, which the next check rules out.
  EXPECT_EQ(exclude.find("/.oxvantis/"), exclude.rfind("/.oxvantis/")) << exclude;
  EXPECT_NE(exclude.find("/.oxvantis/"), std::string::npos);
  // The worktrees lie inside the main folder; without the exclude line git would list .oxvantis/
  // as untracked here.
  EXPECT_EQ(wtt_git(repo.root, {"status", "--porcelain"}), "");

  // Work in the worktree: a changed file, a new file and a commit ahead.
  const fs::path path = created->path;
  // Each change should raise one count: b.txt is committed and counts as ahead, a.txt is tracked
  // and modified, and c.txt stays untracked.
  oxv::testing::write_file(path / "b.txt", "new\n");
  wtt_git(path, {"add", "b.txt"});
  wtt_git(path, {"commit", "-q", "-m", "b"});
  oxv::testing::write_file(path / "a.txt", "changed\n");
  oxv::testing::write_file(path / "c.txt", "untracked\n");
  auto status = wt::status_worktree(repo.root, created->worktree_id);
  ASSERT_TRUE(status.has_value()) << status.error();
  EXPECT_EQ(status->changed_files, 1u);
  EXPECT_EQ(status->untracked_files, 1u);
  EXPECT_EQ(status->ahead_commits, 1u);
  // Git prints an unstaged change as " M a.txt"; the samples come without the leading blank.
  EXPECT_EQ(status->sample_changes, (std::vector<std::string>{"M a.txt", "?? c.txt"}));

  // From inside the linked worktree the primary repository is found.
  const auto probe = wt::probe_repo(path);
  EXPECT_TRUE(probe.is_git_repo);
  EXPECT_EQ(probe.repo_root, repo.canonical().string());
  // This is the branch of the primary repository, not the task branch checked out in the folder
  // that was probed.
  EXPECT_EQ(probe.current_branch, "main");
  ASSERT_EQ(probe.managed_worktrees.size(), 2u);
  EXPECT_EQ(probe.to_json()["managed_worktrees"][0]["worktree_id"], created->worktree_id);

  // Asking for the status of an unknown id succeeds with exists set to false and a branch name
  // formed from the id, whereas merging such an id is an error.
  auto missing = wt::status_worktree(repo.root, "nope");
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->exists);
  EXPECT_EQ(missing->branch, "oxvantis/task-nope");
}

TEST(WorktreeTask, MergeRules) {
  WttRepo repo;
  auto created = wt::create_worktree(repo.root, std::string("merge"));
  ASSERT_TRUE(created.has_value()) << created.error();
  const std::string id = created->worktree_id;
  const fs::path path = created->path;

  // Having nothing to merge is a success with merged set to false, so callers must read that flag
  // and not just test for an error.
  auto nothing = wt::merge_worktree(repo.root, id);
  ASSERT_TRUE(nothing.has_value()) << nothing.error();
  EXPECT_FALSE(nothing->merged);
  EXPECT_EQ(nothing->summary, "隔离工作树没有任何领先提交或文件变更，无需合并。");

  // A dirty main worktree refuses before anything is committed.
  oxv::testing::write_file(path / "only-untracked.txt", "u\n");
  oxv::testing::write_file(repo.root / "a.txt", "dirty\n");
  auto dirty = wt::merge_worktree(repo.root, id);
  ASSERT_FALSE(dirty.has_value());
  EXPECT_EQ(dirty.error(), "main_worktree_dirty: 主工作区存在未提交的已跟踪修改，请先在主工作区提交或暂存后再合并隔离分支");
  // The file is still untracked, which shows that the main worktree is checked before the task's
  // work is committed.
  EXPECT_EQ(wt::status_worktree(repo.root, id)->untracked_files, 1u);
  // Puts the committed content back so that the next merge is not refused for the same reason.
  wtt_git(repo.root, {"checkout", "--", "a.txt"});

  // Only untracked work: committed in the worktree, then merged.
  auto merged = wt::merge_worktree(repo.root, id);
  ASSERT_TRUE(merged.has_value()) << merged.error();
  EXPECT_TRUE(merged->merged);
  EXPECT_TRUE(merged->auto_committed_task);
  EXPECT_EQ(merged->target_branch, "main");
  EXPECT_EQ(merged->source_branch, "oxvantis/task-" + id);
  // The single commit counted here is the one the merge made itself for the untracked file.
  EXPECT_EQ(merged->summary, "已将 oxvantis/task-" + id + " 的 1 个提交合并回 main");
  EXPECT_TRUE(fs::exists(repo.root / "only-untracked.txt"));

  // A conflicting change is aborted: the main worktree stays as it was.
  oxv::testing::write_file(path / "a.txt", "theirs\n");
  // Both sides replace the only line of a.txt. This side is committed, as an uncommitted change
  // would be refused as dirty before any conflict could arise.
  oxv::testing::write_file(repo.root / "a.txt", "ours\n");
  wtt_git(repo.root, {"commit", "-q", "-am", "ours"});
  // Taken after that commit, so an equal value later means the failed merge added nothing to main.
  const std::string head = wtt_git(repo.root, {"rev-parse", "HEAD"});
  auto conflict = wt::merge_worktree(repo.root, id);
  ASSERT_FALSE(conflict.has_value());
  EXPECT_TRUE(conflict.error().starts_with("worktree_merge_conflict: 合并存在冲突已自动回滚主工作区，请手动检查分支 oxvantis/task-" + id + "（git -c failed: "))
      << conflict.error();
  EXPECT_EQ(wtt_git(repo.root, {"rev-parse", "HEAD"}), head);
  // An empty status rules out a merge left half done, with conflicted files in the main worktree.
  EXPECT_EQ(wtt_git(repo.root, {"status", "--porcelain"}), "");
  EXPECT_EQ(oxv::testing::read_file(repo.root / "a.txt"), "ours\n");

  auto unknown = wt::merge_worktree(repo.root, "nope");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error(), "worktree_not_found: nope");
}

TEST(WorktreeTask, RemoveAndVerify) {
  WttRepo repo;
  auto kept = wt::create_worktree(repo.root, std::string("kept"));
  auto gone = wt::create_worktree(repo.root, std::string("gone"));
  ASSERT_TRUE(kept.has_value() && gone.has_value());

  // A link to the managed folder passes; any other folder does not.
  const fs::path link = repo.home.root() / "link";
  // The link lies outside the repository, so it can pass only if it is resolved before the
  // comparison.
  fs::create_directory_symlink(kept->path, link);
  auto verified = wt::verify_managed_worktree(repo.root, kept->worktree_id, link);
  ASSERT_TRUE(verified.has_value()) << verified.error();
  // The result is the managed path and not the link that was passed in.
  EXPECT_EQ(verified->string(), kept->path);
  auto outside = wt::verify_managed_worktree(repo.root, kept->worktree_id, repo.root);
  ASSERT_FALSE(outside.has_value());
  EXPECT_EQ(outside.error(), "worktree_boundary_violation: 非受管隔离工作树路径");
  // This path is managed too, but it belongs to another id; the path has to match the id given
  // with it.
  auto other = wt::verify_managed_worktree(repo.root, kept->worktree_id, gone->path);
  EXPECT_FALSE(other.has_value());
  // The path is valid here, so the refusal comes from the id alone.
  auto traversal = wt::verify_managed_worktree(repo.root, "../" + kept->worktree_id, kept->path);
  ASSERT_FALSE(traversal.has_value());
  EXPECT_EQ(traversal.error(), "invalid_worktree_id: 仅允许字母、数字、连字符与下划线");

  // A folder deleted by hand: the prune replaces the removal, and the branch goes too.
  fs::remove_all(gone->path);
  // Creation did make this worktree, so a deleted folder gets its own error and is not reported as
  // a boundary violation.
  auto missing = wt::verify_managed_worktree(repo.root, gone->worktree_id, gone->path);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().starts_with("worktree_missing_on_disk: ")) << missing.error();
  // No force is needed once the folder is gone.
  ASSERT_TRUE(wt::remove_worktree(repo.root, gone->worktree_id, false).has_value());
  // With --list git prints nothing for a branch that does not exist, so empty output means it was
  // deleted.
  EXPECT_EQ(wtt_git(repo.root, {"branch", "--list", gone->branch}), "");

  // A worktree with pending work needs the force flag.
  oxv::testing::write_file(fs::path(kept->path) / "a.txt", "pending\n");
  auto refused = wt::remove_worktree(repo.root, kept->worktree_id, false);
  ASSERT_FALSE(refused.has_value());
  // Git itself refuses to remove a worktree with modified files, and its message is passed on.
  EXPECT_TRUE(refused.error().starts_with("git worktree failed: ")) << refused.error();
  ASSERT_TRUE(wt::remove_worktree(repo.root, kept->worktree_id, true).has_value());
  EXPECT_FALSE(fs::exists(kept->path));
  // The forced removal deletes the branch as well as the folder, so commits held only by that
  // branch would lose their name.
  EXPECT_EQ(wtt_git(repo.root, {"branch", "--list", kept->branch}), "");
}

}  // namespace
