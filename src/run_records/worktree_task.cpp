/*
 * Creates, inspects, merges and removes git worktrees for tasks, each in a folder and on a branch
 * named after the task's id. An operation that takes an id checks it first, then finds the primary
 * repository and derives the folder and branch names from the two, so nothing is remembered
 * between calls: git and the disk are the only record. Creating, merging and probing all read the
 * result back through status_worktree. git is reached through run_git, which turns a failed
 * command into an error text; a step whose result is cast to void or given a default does not stop
 * its operation. Merging leaves the worktree in place, and remove_worktree is a separate last
 * step.
 */
#include "run_records/worktree_task.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "common/clock.h"
#include "common/process.h"
#include "common/program_git.h"
#include "common/text.h"

namespace run_records::worktree_task {

namespace fs = std::filesystem;

namespace {

// Both commits are made by the product, never by the user: a fixed local identity that cannot be
// mistaken for a person's.
constexpr std::string_view kWorktreeCommitter = "user.name=OXVANTIS Worktree";
// The .invalid top-level domain is reserved, so this address cannot belong to a real mailbox.
constexpr std::string_view kWorktreeEmail = "user.email=worktree@oxvantis.invalid";
// The limit holds for one git call, not for an operation: a merge makes several calls and can take
// longer in total.
constexpr std::chrono::minutes kGitTimeout{2};
// Caps only the listed lines; the changed and untracked counters still cover every status line.
constexpr std::size_t kSampleChanges = 8;

// Repairs the bytes before trimming, because git may print file names that are not valid UTF-8 and
// the text ends up in JSON and error messages. The copy is taken while the repaired temporary is
// still alive, as trim only returns a view.
std::string wt_trimmed(std::string_view bytes) { return std::string(oxv::text::trim(oxv::text::to_valid_utf8(bytes))); }

// For text shown or reported only: the UTF-8 repair can change a name, so file access and git
// calls use the path itself.
std::string wt_display(const fs::path& path) { return oxv::text::to_valid_utf8(strip_verbatim_prefix(path).native()); }

// A path that does not exist or cannot be resolved comes back without its links resolved instead
// of as an error, so callers that must know the path is real have to test that themselves.
fs::path wt_canonical_or_same(const fs::path& path) {
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  return strip_verbatim_prefix(ec ? path : canonical);
}

// The error_code overload keeps a missing or unreadable path from throwing; both simply count as
// no directory.
bool wt_is_dir(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

fs::path wt_worktrees_dir(const fs::path& root) { return root / std::string(kWorktreesDir); }

// Expects an id that has passed check_worktree_id. Creation, status and removal must agree on this
// name, since the branch is found again by deriving it, not by looking it up.
std::string wt_task_branch(std::string_view id) { return std::string(kTaskBranchPrefix) + std::string(id); }

// Every line of `git status --porcelain` that is not blank.
std::vector<std::string> wt_status_lines(const std::string& output) {
  std::vector<std::string> lines;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) {
    if (!oxv::text::trim(line).empty()) lines.push_back(line);
  }
  return lines;
}

// The exclude entry keeps the managed folder out of the main worktree's untracked files; failing to
// write it costs only that, so every failure here is ignored.
void wt_add_exclude(const fs::path& root) {
  // The exclude file lives in the common git directory, which the linked worktrees share. git may
  // answer with a relative path such as ".git", which is then joined to the root.
  auto common = run_git(root, {"rev-parse", "--git-common-dir"});
  if (!common) return;
  fs::path dir(*common);
  if (dir.is_relative()) dir = root / dir;
  std::error_code ec;
  fs::create_directories(dir / "info", ec);
  if (ec) return;
  const fs::path file = dir / "info" / "exclude";
  std::string text;
  {
    std::ifstream in(file, std::ios::binary);
    if (in) text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::istringstream lines(text);
  // Either spelling of the entry ends the work, so repeated creations do not pile up duplicates.
  for (std::string line; std::getline(lines, line);) {
    const std::string_view t = oxv::text::trim(line);
    if (t == ".oxvantis/" || t == "/.oxvantis/") return;
  }
  // Without this newline the entry would be glued to an unterminated last line: "*.log" has to
  // become "*.log", newline, "/.oxvantis/", not one merged pattern.
  if (!text.empty() && !text.ends_with('\n')) text += '\n';
  text += "/.oxvantis/\n";
  // The whole file is rewritten from the text read above, so the user's own entries survive the
  // truncation. The reading stream was closed by its block before this one opens.
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
}

}  // namespace

fs::path strip_verbatim_prefix(const fs::path& path) {
  const std::string& text = path.native();
  constexpr std::string_view kVerbatim = "\\\\?\\";
  if (!text.starts_with(kVerbatim) || !oxv::text::is_valid_utf8(text)) return path;
  const std::string_view rest = std::string_view(text).substr(kVerbatim.size());
  // The four characters dropped are "UNC" and its backslash: "\\?\UNC\srv\share" becomes
  // "\\srv\share". A mixed-case "Unc" does not match here and is returned as it came.
  if (rest.starts_with("UNC\\") || rest.starts_with("unc\\")) return fs::path("\\\\" + std::string(rest.substr(4)));
  const auto is_letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  // Only a drive letter with a colon has a plain form; other verbatim names, such as volume paths,
  // keep their prefix.
  if (rest.size() >= 2 && is_letter(rest[0]) && rest[1] == ':') return fs::path(std::string(rest));
  return path;
}

oxv::Json ManagedWorktreeStatus::to_json() const {
  oxv::Json out = oxv::Json::object();
  out["worktree_id"] = worktree_id;
  out["branch"] = branch;
  out["path"] = path;
  out["repo_root"] = repo_root;
  out["exists"] = exists;
  out["changed_files"] = changed_files;
  out["untracked_files"] = untracked_files;
  out["ahead_commits"] = ahead_commits;
  out["sample_changes"] = sample_changes;
  return out;
}

oxv::Json RepoWorktreeProbe::to_json() const {
  oxv::Json out = oxv::Json::object();
  out["is_git_repo"] = is_git_repo;
  if (repo_root) out["repo_root"] = *repo_root;
  if (current_branch) out["current_branch"] = *current_branch;
  oxv::Json list = oxv::Json::array();
  for (const auto& status : managed_worktrees) list.push_back(status.to_json());
  out["managed_worktrees"] = std::move(list);
  return out;
}

oxv::Json WorktreeMergeResult::to_json() const {
  oxv::Json out = oxv::Json::object();
  out["merged"] = merged;
  out["auto_committed_task"] = auto_committed_task;
  out["target_branch"] = target_branch;
  out["source_branch"] = source_branch;
  out["summary"] = summary;
  return out;
}

oxv::Result<std::string> run_git(const fs::path& folder, const std::vector<std::string>& args) {
  oxv::process::RunOptions options;
  options.timeout = kGitTimeout;
  // git goes to the repository's folder itself (-C) once it runs; the process starts in the program's
  // own folder, not in one a command can write.
  std::vector<std::string> call{"-C", folder.string()};
  call.insert(call.end(), args.begin(), args.end());
  auto out = oxv::git::run(call, options);
  if (!out) return oxv::fail("git_exec_failed: " + out.error());
  if (!out->success()) {
    std::string cause = wt_trimmed(out->err);
    // git reports some failures on standard output, merge conflicts among them, so that text is
    // the second choice. A time-out is named only when the command left no text at all.
    if (cause.empty()) cause = wt_trimmed(out->out);
    if (cause.empty() && out->timed_out) cause = "timed out";
    return oxv::fail(fmt::format("git {} failed: {}", args.empty() ? std::string() : args.front(), cause));
  }
  return wt_trimmed(out->out);
}

// The gate for each id that becomes part of a path or branch name. With dots and separators
// refused, the id stays a single name directly below the worktrees folder and cannot climb out
// with "..". The length is taken after trimming, and callers must go on with the returned text,
// not with their argument.
oxv::Result<std::string> check_worktree_id(std::string_view id) {
  const std::string_view trimmed = oxv::text::trim(id);
  if (trimmed.empty() || trimmed.size() > kMaxWorktreeIdChars) {
    return oxv::fail("invalid_worktree_id: 长度需为 1..=48");
  }
  for (char c : trimmed) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return oxv::fail("invalid_worktree_id: 仅允许字母、数字、连字符与下划线");
  }
  return std::string(trimmed);
}

// Works on bytes: each one that is not an ASCII letter or digit turns into "-", and empty pieces
// between dashes are dropped. "Fix Login  Bug!" is mapped to "fix-login--bug-" and joined as
// "fix-login-bug". A label without ASCII letters or digits gives an empty slug, which the caller
// must handle.
std::string worktree_slug(std::string_view label) {
  std::string mapped;
  for (char c : oxv::text::trim(label)) {
    if ((c >= 'A' && c <= 'Z')) mapped += static_cast<char>(c - 'A' + 'a');
    else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) mapped += c;
    else mapped += '-';
  }
  std::string slug;
  std::istringstream pieces(mapped);
  for (std::string piece; std::getline(pieces, piece, '-');) {
    if (piece.empty()) continue;
    if (!slug.empty()) slug += '-';
    slug += piece;
  }
  // Only ASCII is left at this point, so cutting by bytes cannot split a character.
  if (slug.size() > 18) slug.resize(18);
  return slug;
}

// Asks for the common git directory because a linked worktree shares it with the primary
// repository: from /repo/.oxvantis/worktrees/a the answer is /repo/.git, and its parent /repo is
// the root. --show-toplevel alone would name the linked worktree instead.
oxv::Result<fs::path> resolve_primary_repo_root(const fs::path& folder) {
  const fs::path start = strip_verbatim_prefix(folder);
  auto common = run_git(start, {"rev-parse", "--path-format=absolute", "--git-common-dir"});
  // The second form serves a git that refuses --path-format. Its answer may be relative to the
  // folder git ran in, hence the join with start below.
  if (!common) common = run_git(start, {"rev-parse", "--git-common-dir"});
  if (!common) return oxv::fail(common.error());
  fs::path dir(*common);
  if (dir.is_relative()) dir = start / dir;
  dir = wt_canonical_or_same(dir);
  if (dir.filename() == ".git") return strip_verbatim_prefix(dir.parent_path());
  // Reached when the common directory is not called ".git", as with a submodule or a separate git
  // directory; its parent would then not be the working tree.
  OXV_TRY(const std::string top, run_git(start, {"rev-parse", "--show-toplevel"}));
  return wt_canonical_or_same(fs::path(top));
}

oxv::Result<ManagedWorktreeStatus> status_worktree(const fs::path& folder, std::string_view worktree_id) {
  OXV_TRY(const std::string id, check_worktree_id(worktree_id));
  OXV_TRY(const fs::path root, resolve_primary_repo_root(folder));
  const fs::path path = wt_worktrees_dir(root) / id;
  ManagedWorktreeStatus status;
  status.worktree_id = id;
  status.branch = wt_task_branch(id);
  status.repo_root = wt_display(root);
  // A missing folder is a normal answer, not an error: exists stays false, the counters stay 0,
  // and branch and path hold the names the task would have.
  if (!wt_is_dir(path)) {
    status.path = wt_display(path);
    return status;
  }
  // Reports what is really checked out, which can differ from the derived name if someone switched
  // branches in the worktree.
  if (auto branch = run_git(path, {"rev-parse", "--abbrev-ref", "HEAD"})) status.branch = *branch;
  for (const auto& line : wt_status_lines(run_git(path, {"status", "--porcelain"}).value_or(std::string()))) {
    if (line.starts_with("?? ")) ++status.untracked_files;
    else ++status.changed_files;
    if (status.sample_changes.size() < kSampleChanges) status.sample_changes.emplace_back(oxv::text::trim(line));
  }
  const std::string main_branch = run_git(root, {"rev-parse", "--abbrev-ref", "HEAD"}).value_or(std::string());
  // A detached main worktree answers "HEAD", which names no branch to compare with; the count is
  // then left at 0, as it is when both sides are on the same branch.
  if (!main_branch.empty() && main_branch != "HEAD" && main_branch != status.branch) {
    // The range counts commits the task branch has and the main branch lacks. Two task commits
    // give 2, even if the main branch has gained five of its own since.
    if (auto count = run_git(path, {"rev-list", "--count", main_branch + ".." + status.branch})) {
      try {
        status.ahead_commits = std::stoull(*count);
      } catch (const std::exception&) {
        status.ahead_commits = 0;
      }
    }
  }
  status.path = wt_display(wt_canonical_or_same(path));
  status.exists = true;
  return status;
}

oxv::Result<ManagedWorktreeStatus> create_worktree(const fs::path& folder, const std::optional<std::string>& label_hint) {
  OXV_TRY(const fs::path root, resolve_primary_repo_root(folder));
  // The new branch starts at HEAD, so a repository without a first commit is refused here with a
  // clear message instead of git's.
  if (!run_git(root, {"rev-parse", "--verify", "HEAD"})) {
    return oxv::fail("git_repo_has_no_commits: 仓库尚无初始提交，无法切出隔离工作树");
  }
  // Done before the folder appears, so that the main worktree does not list it as untracked.
  wt_add_exclude(root);
  std::error_code ec;
  fs::create_directories(wt_worktrees_dir(root), ec);
  if (ec) return oxv::fail("create_worktrees_dir_failed: " + ec.message());
  const std::string slug = worktree_slug(label_hint.value_or(std::string("task")));
  // The last six digits of the millisecond clock: 1700000012345 gives "012345". They repeat every
  // 1000 seconds, and if a name does come back while its branch exists, git refuses "-b" and the
  // creation fails instead of reusing the branch.
  const std::string digits = fmt::format("{:06}", oxv::clock::now_ms() % 1000000);
  // The longest result is 18 + 1 + 6 = 25 characters, well inside the id limit. Without a label
  // the id reads "task-012345"; with a label that leaves no slug it reads "wt-012345".
  OXV_TRY(const std::string id, check_worktree_id(slug.empty() ? "wt-" + digits : slug + "-" + digits));
  const fs::path path = wt_worktrees_dir(root) / id;
  if (!oxv::text::is_valid_utf8(path.native())) return oxv::fail("worktree_path_non_utf8");
  OXV_TRY_VOID(run_git(root, {"worktree", "add", "-b", wt_task_branch(id), path.string(), "HEAD"}));
  return status_worktree(root, id);
}

// Checks the main worktree, commits whatever the task left open, then merges into the branch the
// main worktree has checked out. Having nothing to merge is a success with merged left false.
oxv::Result<WorktreeMergeResult> merge_worktree(const fs::path& folder, std::string_view worktree_id) {
  OXV_TRY(const std::string id, check_worktree_id(worktree_id));
  OXV_TRY(const fs::path root, resolve_primary_repo_root(folder));
  OXV_TRY(ManagedWorktreeStatus status, status_worktree(root, id));
  if (!status.exists) return oxv::fail("worktree_not_found: " + id);
  // Comes before anything is committed, so a refusal leaves the task as it was. Tracked changes
  // would also make it uncertain that an aborted merge can restore them; untracked files are let
  // through.
  OXV_TRY(const std::string main_changes, run_git(root, {"status", "--porcelain", "--untracked-files=no"}));
  if (!oxv::text::trim(main_changes).empty()) {
    return oxv::fail("main_worktree_dirty: 主工作区存在未提交的已跟踪修改，请先在主工作区提交或暂存后再合并隔离分支");
  }
  WorktreeMergeResult result;
  const fs::path path = wt_worktrees_dir(root) / id;
  if (status.changed_files > 0 || status.untracked_files > 0) {
    // Stages new and deleted files too, since only committed work travels with the branch; ignored
    // files stay behind.
    OXV_TRY_VOID(run_git(path, {"add", "-A"}));
    // The -c options must stand before the subcommand. They set the identity for this one call and
    // leave the repository's configuration alone.
    OXV_TRY_VOID(run_git(path, {"-c", std::string(kWorktreeCommitter), "-c", std::string(kWorktreeEmail), "commit",
                                "-m", "chore(worktree): snapshot isolated task " + id}));
    result.auto_committed_task = true;
  }
  // Read again because the snapshot commit moves the branch: a task with three edited files and no
  // commits was 0 ahead before and is 1 ahead now.
  OXV_TRY(status, status_worktree(root, id));
  OXV_TRY(result.target_branch, run_git(root, {"rev-parse", "--abbrev-ref", "HEAD"}));
  result.source_branch = status.branch;
  if (status.ahead_commits == 0) {
    result.summary = "隔离工作树没有任何领先提交或文件变更，无需合并。";
    return result;
  }
  // --no-edit keeps git from opening an editor for the merge message. If the merge fails, the
  // snapshot commit remains on the task branch.
  auto merged = run_git(root, {"-c", std::string(kWorktreeCommitter), "-c", std::string(kWorktreeEmail), "merge",
                               "--no-edit", status.branch});
  if (!merged) {
    // The main worktree is never left half merged.
    (void)run_git(root, {"merge", "--abort"});
    return oxv::fail(fmt::format("worktree_merge_conflict: 合并存在冲突已自动回滚主工作区，请手动检查分支 {}（{}）",
                                 status.branch, merged.error()));
  }
  result.merged = true;
  result.summary =
      fmt::format("已将 {} 的 {} 个提交合并回 {}", result.source_branch, status.ahead_commits, result.target_branch);
  return result;
}

oxv::Status remove_worktree(const fs::path& folder, std::string_view worktree_id, bool force) {
  OXV_TRY(const std::string id, check_worktree_id(worktree_id));
  OXV_TRY(const fs::path root, resolve_primary_repo_root(folder));
  const fs::path path = wt_worktrees_dir(root) / id;
  if (wt_is_dir(path)) {
    if (!oxv::text::is_valid_utf8(path.native())) return oxv::fail("worktree_path_non_utf8");
    // Without force, git itself refuses to remove a worktree that has modified or untracked files,
    // and that refusal ends the call before the branch is touched.
    if (force) {
      OXV_TRY_VOID(run_git(root, {"worktree", "remove", "--force", path.string()}));
    } else {
      OXV_TRY_VOID(run_git(root, {"worktree", "remove", path.string()}));
    }
  } else {
    (void)run_git(root, {"worktree", "prune"});
  }
  (void)run_git(root, {"branch", force ? "-D" : "-d", wt_task_branch(id)});
  // The branch goes last, because git will not delete one that a worktree has checked out; the
  // prune above drops the record of a vanished folder for the same reason. The outcome of the
  // deletion is not reported: without force, "-d" keeps an unmerged branch and the call still
  // succeeds.
  return {};
}

// Both paths are resolved on disk before they are compared, so links and ".." in the candidate
// make no difference. The match must be exact: a folder inside the worktree or above it is
// refused.
oxv::Result<fs::path> verify_managed_worktree(const fs::path& folder, std::string_view worktree_id,
                                              const fs::path& candidate) {
  OXV_TRY(const std::string id, check_worktree_id(worktree_id));
  OXV_TRY(const fs::path root, resolve_primary_repo_root(folder));
  const fs::path expected = wt_worktrees_dir(root) / id;
  if (!wt_is_dir(expected)) return oxv::fail("worktree_missing_on_disk: " + wt_display(expected));
  std::error_code ec;
  const fs::path expected_canonical = strip_verbatim_prefix(fs::canonical(expected, ec));
  if (ec) return oxv::fail("worktree_canonicalize_failed: " + ec.message());
  const fs::path candidate_canonical = strip_verbatim_prefix(fs::canonical(candidate, ec));
  if (ec) return oxv::fail("worktree_canonicalize_failed: " + ec.message());
  // Compares component by component; giving both ends makes paths of different depth unequal
  // instead of reading past the shorter one.
  if (!std::equal(expected_canonical.begin(), expected_canonical.end(), candidate_canonical.begin(),
                  candidate_canonical.end())) {
    return oxv::fail("worktree_boundary_violation: 非受管隔离工作树路径");
  }
  return expected_canonical;
}

RepoWorktreeProbe probe_repo(const fs::path& folder) {
  RepoWorktreeProbe probe;
  auto root = resolve_primary_repo_root(folder);
  // A folder outside any repository gives the default probe with is_git_repo false, not an error.
  if (!root) return probe;
  if (auto branch = run_git(*root, {"rev-parse", "--abbrev-ref", "HEAD"})) probe.current_branch = *branch;
  std::vector<std::string> names;
  std::error_code ec;
  // A missing worktrees folder sets ec at once and leaves the list empty; an error while stepping
  // ends the scan with the names found so far.
  for (fs::directory_iterator it(wt_worktrees_dir(*root), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().native();
    if (oxv::text::is_valid_utf8(name) && !name.starts_with('.')) names.push_back(name);
  }
  // Directory order is unspecified, so sorting gives a stable list.
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    auto status = status_worktree(*root, name);
    // Names that are not valid ids fail in status_worktree, and plain files come back with exists
    // false; both are left out.
    if (status && status->exists) probe.managed_worktrees.push_back(std::move(*status));
  }
  probe.is_git_repo = true;
  probe.repo_root = wt_display(*root);
  return probe;
}

}  // namespace run_records::worktree_task
