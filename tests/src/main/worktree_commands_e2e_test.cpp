// The worktree task commands through `oxvantis --headless` on a repository made by the test: a session
// gets a worktree named after its title, reports its status, merges its work back and lets it go; an
// unbound session answers null, refuses the merge and is simply unbound again; a workspace outside any
// repository probes as none; a repository without commits binds nothing.
#include <gtest/gtest.h>

#include <regex>

#include "common/process.h"
#include "support/headless.h"
#include "support/test_files.h"

namespace {

using oxv::Json;
namespace fs = std::filesystem;

// Runs git in dir and waits for it. The identity given with -c lets a commit work where no git
// user is configured. ASSERT_TRUE returns from this helper alone, so after a failed command the
// test is marked failed but its caller goes on. args needs at least one entry, since the failure
// message reads args[0].
void wce_git(const fs::path& dir, std::vector<std::string> args) {
  std::vector<std::string> argv{"git", "-c", "user.name=t", "-c", "user.email=t@example.invalid"};
  argv.insert(argv.end(), args.begin(), args.end());
  oxv::process::RunOptions options;
  options.working_dir = dir;
  auto out = oxv::process::run(argv, options);
  ASSERT_TRUE(out && out->success()) << args[0] << ": " << (out ? out->err : out.error());
}

// home comes first because repo is built from its root, and because members are destroyed in
// reverse order: the app goes before the folder it runs in.
struct WceApp {
  oxv::testing::TempHome home;
  fs::path repo = home.root() / "repo";
  std::unique_ptr<oxv::testing::HeadlessApp> app;

  // The repository is complete before the app starts. With commit false it stops after git init,
  // which leaves main as a branch name with no commit behind it.
  explicit WceApp(bool commit = true) {
    if (!oxv::process::find_in_path("git")) ADD_FAILURE() << "git is missing: install it with apt-get install git";
    fs::create_directories(repo);
    wce_git(repo, {"init", "-q", "-b", "main"});
    if (commit) {
      oxv::testing::write_file(repo / "a.txt", "one\n");
      wce_git(repo, {"add", "a.txt"});
      wce_git(repo, {"commit", "-q", "-m", "first"});
    }
    oxv::testing::HeadlessAppOptions options;
    options.home = &home;
    // Signed in, so that an agent run gets as far as its workspace.
    options.env = {"OXVANTIS_SESSION_TOKEN=tok-worktree-e2e"};
    app = std::make_unique<oxv::testing::HeadlessApp>(options);
  }

  std::string session(const std::string& title) {
    Json created = app->ok("office_session_create", {{"mode", "agent"}, {"workspace", repo.string()}, {"title", title}});
    return created.value("id", "");
  }
};

TEST(WorktreeCommandsE2e, SessionWorktreeFromCreateToRemove) {
  WceApp w;
  const std::string id = w.session("Quarterly Report: Q3 review!");
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(w.app->ok("worktree_task_status", {{"sessionId", id}}), nullptr);
  EXPECT_EQ(w.app->err("worktree_task_merge", {{"sessionId", id}}), "会话当前未绑定隔离工作树");

  const Json bound = w.app->ok("worktree_task_create", {{"sessionId", id}});
  const std::string worktree = bound.value("worktree_id", "");
  // The title is lowercased, joined with hyphens and cut: "Quarterly Report: Q3 review!" gives
  // quarterly-report-q, then six digits. regex_match has to fit the whole name, so a longer one
  // fails.
  EXPECT_TRUE(std::regex_match(worktree, std::regex("quarterly-report-q-[0-9]{6}"))) << bound;
  EXPECT_EQ(bound["worktree_branch"], "oxvantis/task-" + worktree);
  const fs::path path = bound.value("worktree_path", "");
  // The expected path starts from the canonical repository folder because the app reports a
  // resolved path.
  EXPECT_EQ(path, fs::canonical(w.repo) / ".oxvantis/worktrees" / worktree);

  // The test never adds this file to git. Status therefore counts it as untracked, and the merge
  // has to commit it on the task branch by itself before it can reach the main checkout.
  oxv::testing::write_file(path / "new.txt", "n\n");
  const Json status = w.app->ok("worktree_task_status", {{"sessionId", id}});
  EXPECT_EQ(status["untracked_files"], 1);
  EXPECT_EQ(status["exists"], true);
  const Json probe = w.app->ok("worktree_task_probe", {{"workspace", w.repo.string()}});
  EXPECT_EQ(probe["current_branch"], "main");
  EXPECT_EQ(probe["managed_worktrees"].size(), 1u);

  const Json merged = w.app->ok("worktree_task_merge", {{"sessionId", id}});
  EXPECT_EQ(merged["merged"], true) << merged;
  EXPECT_EQ(merged["auto_committed_task"], true);
  EXPECT_TRUE(fs::exists(w.repo / "new.txt"));
  // A merge keeps the binding; the remove below is what clears worktree_id and deletes the folder.
  EXPECT_EQ(w.app->ok("office_session_get", {{"sessionId", id}})["worktree_id"], worktree);

  const Json unbound = w.app->ok("worktree_task_remove", {{"sessionId", id}});
  EXPECT_EQ(unbound["worktree_id"], "");
  EXPECT_FALSE(fs::exists(path));
  // Removing again simply unbinds.
  EXPECT_EQ(w.app->ok("worktree_task_remove", {{"sessionId", id}, {"force", true}})["worktree_id"], "");

  const fs::path outside = w.home.root() / "plain";
  EXPECT_EQ(w.app->ok("worktree_task_probe", {{"workspace", outside.string()}}),
            Json::parse(R"({"is_git_repo":false,"managed_worktrees":[]})"));
  // The test does not create this folder, so its presence shows that it was made while the probe
  // was answered.
  EXPECT_TRUE(fs::is_directory(outside));
}

TEST(WorktreeCommandsE2e, AgentRunRefusesAWorktreeGoneFromDisk) {
  WceApp w;
  const std::string id = w.session("run");
  const Json bound = w.app->ok("worktree_task_create", {{"sessionId", id}, {"labelHint", "run"}});
  const fs::path path = bound.value("worktree_path", "");
  // Deleted directly on disk, so the session still holds its binding when the run starts.
  fs::remove_all(path);
  const std::string error = w.app->err("agent_run", {{"prompt", "整理"}, {"sessionId", id}});
  EXPECT_EQ(error, "worktree_missing_on_disk: " + path.string());
  EXPECT_EQ(w.app->ok("agent_runs_active"), Json::array());
}

TEST(WorktreeCommandsE2e, RepositoryWithoutCommitsBindsNothing) {
  WceApp w(false);
  const std::string id = w.session("t");
  EXPECT_EQ(w.app->err("worktree_task_create", {{"sessionId", id}, {"labelHint", "x"}}),
            "git_repo_has_no_commits: 仓库尚无初始提交，无法切出隔离工作树");
  // The error alone would not show a half-written binding, so the session is read back.
  EXPECT_EQ(w.app->ok("office_session_get", {{"sessionId", id}})["worktree_id"], "");
}

}  // namespace
