// What a command can plant for the program's own git never runs: an fsmonitor, a hooks folder, filter
// and merge drivers in the user's configuration, in the workspace repository's .git/config (one of them
// in a file it includes only on the task worktree's branch) and selected by the workspace's, the
// repository's and the user's attribute files; and a `git` put first on PATH. Real repositories, real
// git, a turn snapshot, a restore and a task worktree's whole life, as root and as nobody.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "common/command_sandbox.h"
#include "common/fs.h"
#include "common/process.h"
#include "common/settings.h"
#include "office_store/project.h"
#include "run_records/turn_snapshot.h"
#include "run_records/worktree_task.h"
#include "support/temp_home.h"
#include "support/test_files.h"
#include "support/unprivileged.h"

namespace {

namespace fs = std::filesystem;
namespace ts = run_records::turn_snapshot;
namespace wt = run_records::worktree_task;
using oxv::testing::read_file_or_missing;
using oxv::testing::write_file;

void pgs_executable(const fs::path& path, const std::string& text) {
  write_file(path, text);
  ::chmod(path.c_str(), 0755);
}

// A git call of the test itself, as any git on the machine would run it (the user's configuration
// read); "" and a note in `errors` when it fails.
std::string pgs_git(const fs::path& dir, std::vector<std::string> args, std::string& errors) {
  std::vector<std::string> argv{"/usr/bin/git", "-c", "user.name=t", "-c", "user.email=t@example.invalid"};
  argv.insert(argv.end(), args.begin(), args.end());
  oxv::process::RunOptions options;
  options.working_dir = dir;
  auto out = oxv::process::run(argv, options);
  if (!out || !out->success()) errors += fmt::format("test git {} failed: {}\n", args[0], out ? out->err : out.error());
  return out ? out->out : std::string();
}

// A repository with one commit whose .gitattributes names drivers, then everything a command could
// plant for it; every planted program writes a line into the marker file.
struct PgsWorld {
  oxv::testing::TempHome home;
  fs::path ws = home.root() / "ws";
  fs::path marker = home.root() / "ran.log";
  fs::path script = home.root() / "planted.sh";
  fs::path hooks = home.root() / "hooks";
  std::string errors;

  PgsWorld() {
    fs::create_directories(ws);
    pgs_git(ws, {"init", "-q", "-b", "main"}, errors);
    write_file(ws / "a.txt", "one\n");
    write_file(ws / "b.md", "bee\n");
    write_file(ws / ".gitattributes", "* filter=x merge=m\n");
    pgs_git(ws, {"add", "-A"}, errors);
    pgs_git(ws, {"commit", "-q", "-m", "first"}, errors);
  }

  void plant() {
    pgs_executable(script, fmt::format("#!/bin/sh\necho \"$*\" >> '{}'\nexec cat\n", marker.string()));
    const std::string s = script.string();
    for (const fs::path& dir : {hooks, ws / ".git" / "hooks"})
      for (const char* hook : {"post-checkout", "pre-commit", "prepare-commit-msg", "commit-msg", "post-commit",
                               "pre-merge-commit", "post-merge", "reference-transaction", "post-index-change",
                               "pre-auto-gc"})
        pgs_executable(dir / hook, fmt::format("#!/bin/sh\necho 'hook {}' >> '{}'\n", hook, marker.string()));
    write_file(home.home() / ".gitconfig",
               fmt::format("[core]\n\tfsmonitor = {0} fsmonitor-user\n\thooksPath = {1}\n"
                           "[filter \"x\"]\n\tclean = {0} clean-user\n\tsmudge = {0} smudge-user\n\trequired = true\n"
                           "[merge \"m\"]\n\tdriver = {0} merge-user %O %A %B\n",
                           s, hooks.string()));
    write_file(home.config_dir() / "git" / "attributes", "* filter=x\n");
    const fs::path branch_config = home.root() / "branch.cfg";
    write_file(branch_config, fmt::format("[filter \"z\"]\n\tsmudge = {} smudge-on-task-branch\n", s));
    std::string config = oxv::testing::read_file(ws / ".git" / "config");
    config += fmt::format("[core]\n\tfsmonitor = {0} fsmonitor-repo\n\thooksPath = {1}\n"
                          "[filter \"y\"]\n\tprocess = {0} process-repo\n\tclean = {0} clean-repo\n\trequired = true\n"
                          "[includeIf \"onbranch:oxvantis/**\"]\n\tpath = {2}\n",
                          s, hooks.string(), branch_config.string());
    write_file(ws / ".git" / "config", config);
    write_file(ws / ".git" / "info" / "attributes", "*.txt filter=y\n*.md filter=z\n");
  }

  std::string ran() const { return fs::exists(marker) ? oxv::testing::read_file(marker) : ""; }

  // After each step: nothing planted ran, else a note.
  void nothing_ran(const std::string& step) {
    const std::string lines = ran();
    if (!lines.empty()) errors += step + " ran: " + lines;
    fs::remove(marker);
  }
};

// A turn snapshot, a second one, a restore, then a task worktree made, changed, merged and removed.
std::string pgs_every_road(PgsWorld& w) {
  auto first = ts::capture_workspace_snapshot(w.ws);
  if (!first || first->engine != "shadow_git") return "first capture: " + (first ? first->engine : first.error());
  w.nothing_ran("the turn snapshot");
  write_file(w.ws / "a.txt", "two\n");
  auto second = ts::capture_workspace_snapshot(w.ws);
  if (!second || second->engine != "shadow_git") return "second capture: " + (second ? second->engine : second.error());
  w.nothing_ran("the second snapshot");
  // The bytes were stored as they are, no filter in between.
  if (auto bytes = ts::snapshot_file_bytes(w.ws, second->id, "a.txt"); !bytes || *bytes != std::optional<std::string>("two\n"))
    w.errors += "the snapshot holds other bytes of a.txt\n";
  write_file(w.ws / "new.txt", "made after the first snapshot\n");
  auto restored = ts::restore_paths_from_map(w.ws, {{"a.txt", first->id}, {"new.txt", first->id}});
  if (!restored) return "restore: " + restored.error();
  if (read_file_or_missing(w.ws / "a.txt") != "one\n") w.errors += "a.txt not restored\n";
  if (fs::exists(w.ws / "new.txt")) w.errors += "new.txt not deleted\n";
  w.nothing_ran("the restore");

  auto created = wt::create_worktree(w.ws, std::string("shield"));
  if (!created) return "create: " + created.error();
  const fs::path tree = created->path;
  if (read_file_or_missing(tree / "b.md") != "bee\n") w.errors += "b.md not checked out\n";
  w.nothing_ran("the worktree add");
  write_file(tree / "c.txt", "sea\n");
  auto status = wt::status_worktree(w.ws, created->worktree_id);
  if (!status || status->untracked_files != 1) return "status: " + (status ? status->to_json().dump() : status.error());
  w.nothing_ran("the worktree status");
  auto merged = wt::merge_worktree(w.ws, created->worktree_id);
  if (!merged || !merged->merged) return "merge: " + (merged ? merged->to_json().dump() : merged.error());
  if (read_file_or_missing(w.ws / "c.txt") != "sea\n") w.errors += "c.txt not merged\n";
  w.nothing_ran("the merge");
  if (auto removed = wt::remove_worktree(w.ws, created->worktree_id, true); !removed) return "remove: " + removed.error();
  w.nothing_ran("the worktree remove");
  if (office_store::project_identity(w.ws).vcs != "git") w.errors += "the project is not known by its first commit\n";
  w.nothing_ran("the project's first commit");
  return "";
}

TEST(ProgramGitShield, NothingACommandPlantedRunsInSnapshotsRestoreOrWorktrees) {
  for (const bool nobody : {false, true}) {
    if (nobody && ::geteuid() != 0) continue;
    SCOPED_TRACE(nobody ? "as nobody" : "as this user");
    const std::string result = oxv::testing::run_in_child(
        [] {
          PgsWorld w;
          w.plant();
          std::string failure = pgs_every_road(w);
          // What was planted is live: git as anyone runs it would have run it.
          std::string ignored;
          pgs_git(w.ws, {"status", "--porcelain"}, ignored);
          pgs_git(w.ws, {"add", "-A"}, ignored);
          if (w.ran().find("fsmonitor-") == std::string::npos || w.ran().find("-repo") == std::string::npos)
            failure += "\nthe plants did not run for the test's own git: " + w.ran();
          return failure + w.errors;
        },
        nobody);
    EXPECT_EQ(result, "");
  }
}

// A `git` a command put first on PATH (a folder of the user's own) is passed over where the commands are
// shielded, or where the user can write that folder: the snapshot and the worktree run the system's.
// With only such a git, the snapshot falls back to the content-addressed engine and the worktree says
// why it has no git.
TEST(ProgramGitShield, AGitPlantedOnPathNeverRuns) {
  struct Case {
    const char* name;
    bool nobody;
    bool shielded;
  } cases[] = {{"shielded", false, true}, {"as nobody", true, false}, {"shielded, as nobody", true, true}};
  for (const auto& c : cases) {
    if (c.nobody && ::geteuid() != 0) continue;
    SCOPED_TRACE(c.name);
    const std::string result = oxv::testing::run_in_child(
        [&c] {
          PgsWorld w;
          if (!w.errors.empty()) return w.errors;
          if (c.shielded) {
            oxv::process::SandboxPlan plan = oxv::process::default_sandbox_plan();
            plan.hidden = {w.home.root() / "hidden"};
            oxv::process::configure_command_sandbox(plan);
            const auto state = oxv::process::command_sandbox_state();
            if (!state.shielded) return "<the commands' namespace could not be made: " + state.reason + ">";
          }
          const fs::path bin = w.home.home() / ".local" / "bin";
          pgs_executable(bin / "git", fmt::format("#!/bin/sh\necho \"planted git $*\" >> '{}'\nexit 1\n", w.marker.string()));
          oxv::settings::ScopedOverrides env;
          env.set("PATH", bin.string() + ":/usr/bin:/bin");
          std::string failure = pgs_every_road(w);
          if (!failure.empty() || !w.errors.empty() || !c.shielded) return failure + w.errors;

          // Unshielded, the commands run as this user with nothing withheld and the first git on PATH
          // serves; shielded, a git they could replace is no git.
          env.set("PATH", bin.string());
          write_file(w.ws / "a.txt", "three\n");
          auto capture = ts::capture_workspace_snapshot(w.ws);
          if (!capture || capture->engine != "cas_manifest")
            failure += "capture without a git: " + (capture ? capture->engine : capture.error()) + "\n";
          auto created = wt::create_worktree(w.ws, std::string("none"));
          const std::string why = "git_exec_failed: PATH 中没有命令无法改写的 git（" + (bin / "git").string() +
                                  " 可被命令替换），不运行它";
          if (created || created.error() != why) failure += "create without a git: " + (created ? created->path : created.error()) + "\n";
          if (office_store::project_identity(w.ws).vcs != "path") failure += "the project kept a git identity\n";
          w.nothing_ran("without a git");
          return failure + w.errors;
        },
        c.nobody);
    EXPECT_EQ(result, "");
  }
}

}  // namespace
