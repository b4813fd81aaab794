// Task worktrees: a session whose workspace is a git repository can run its agent in a git worktree of
// its own, on the branch "oxvantis/task-<id>" under ".oxvantis/worktrees/<id>" of the primary repository,
// and later merge that branch back into the main worktree or throw it away. Every operation finds the
// primary repository itself (also from inside a linked worktree) and runs `git` as a child process on
// the calling thread; git's own locks protect the repository. The worktree IPC commands and the agent-run
// command bodies are the callers.
//
// The path rule the task worktrees share with the snapshots and the rollback: a path written with the
// Windows verbatim prefix is compared in its plain form. Paths of this platform never carry the prefix,
// so the rule leaves them as they are; it is kept as a text rule so that recorded paths from elsewhere
// compare the same way everywhere.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace run_records::worktree_task {

// "\\?\UNC\x" or "\\?\unc\x" -> "\\x"; "\\?\C:..." -> "C:..."; anything else (also text that is not
// valid UTF-8) unchanged.
std::filesystem::path strip_verbatim_prefix(const std::filesystem::path& path);

inline constexpr std::string_view kWorktreesDir = ".oxvantis/worktrees";
inline constexpr std::string_view kTaskBranchPrefix = "oxvantis/task-";
inline constexpr std::size_t kMaxWorktreeIdChars = 48;

struct ManagedWorktreeStatus {
  std::string worktree_id;
  std::string branch;
  std::string path;
  std::string repo_root;
  bool exists = false;
  uint64_t changed_files = 0;
  uint64_t untracked_files = 0;
  uint64_t ahead_commits = 0;
  std::vector<std::string> sample_changes;

  oxv::Json to_json() const;
};

struct RepoWorktreeProbe {
  bool is_git_repo = false;
  std::optional<std::string> repo_root;
  std::optional<std::string> current_branch;
  std::vector<ManagedWorktreeStatus> managed_worktrees;

  // Absent root and branch are left out.
  oxv::Json to_json() const;
};

struct WorktreeMergeResult {
  bool merged = false;
  bool auto_committed_task = false;
  std::string target_branch;
  std::string source_branch;
  std::string summary;

  oxv::Json to_json() const;
};

// The program's own git (common/program_git.h: no prompts, no hooks, no drivers of the repository's
// configuration) in `folder` with a time-out: the trimmed standard output, or "git_exec_failed: <cause>"
// (also when there is no git commands cannot replace), "git <first argument> failed: <standard error,
// else standard output>".
oxv::Result<std::string> run_git(const std::filesystem::path& folder, const std::vector<std::string>& args);

// The trimmed id with 1 to 48 ASCII letters, digits, "-" and "_": "invalid_worktree_id: 长度需为 1..=48",
// "invalid_worktree_id: 仅允许字母、数字、连字符与下划线".
oxv::Result<std::string> check_worktree_id(std::string_view id);
// The label as an id stem: lower-case ASCII letters and digits joined by single "-", at most 18 chars.
std::string worktree_slug(std::string_view label);

oxv::Result<std::filesystem::path> resolve_primary_repo_root(const std::filesystem::path& folder);
RepoWorktreeProbe probe_repo(const std::filesystem::path& folder);
oxv::Result<ManagedWorktreeStatus> create_worktree(const std::filesystem::path& folder,
                                                   const std::optional<std::string>& label_hint);
oxv::Result<ManagedWorktreeStatus> status_worktree(const std::filesystem::path& folder, std::string_view worktree_id);
oxv::Result<WorktreeMergeResult> merge_worktree(const std::filesystem::path& folder, std::string_view worktree_id);
oxv::Status remove_worktree(const std::filesystem::path& folder, std::string_view worktree_id, bool force);
// The canonical managed worktree path when `candidate` is that folder (a link to it counts):
// "worktree_missing_on_disk: <path>", "worktree_canonicalize_failed: <cause>",
// "worktree_boundary_violation: 非受管隔离工作树路径".
oxv::Result<std::filesystem::path> verify_managed_worktree(const std::filesystem::path& folder,
                                                           std::string_view worktree_id,
                                                           const std::filesystem::path& candidate);

}  // namespace run_records::worktree_task
