// The shadow git engine: the user's objects folder, the shadow bare repository per workspace, capture
// into its own index and tree, reading one file back out of a tree, and the entry point of capture.
#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "common/fs.h"
#include "common/program_git.h"
#include "common/settings.h"
#include "common/text.h"
#include "office_store/store.h"
#include "run_records/turn_snapshot.h"
#include "run_records/turn_snapshot_engine.h"
#include "run_records/worktree_task.h"

namespace run_records::turn_snapshot {

namespace {

// Blobs of up to 32 MiB come back through standard output whole.
constexpr std::size_t kGitOutputLimit = 64u << 20;
// The bound is tested on entering a folder, not for each file. With 511 extras gathered, a folder
// holding ten more is still read to its end and leaves 521.
constexpr std::size_t kMaxExtras = 512;

// Patterns ending in a slash match folders only, at any depth. Restore names the same folders in
// is_shadow_excluded_dir, so a file inside one is kept when the snapshot lacks it, not taken for a
// new file and deleted. Change the two lists together.
constexpr std::string_view kExcludeHead =
    ".git\n.oxvantis/\nnode_modules/\ntarget/\n.venv/\nvenv/\n__pycache__/\n.DS_Store\nThumbs.db\n~$*\n";

// Follows links, unlike the lstat calls of the walk below: a link to a regular file counts. A path
// that cannot be examined gives false, the same answer as a missing one.
bool is_regular(const std::filesystem::path& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_dir(const std::filesystem::path& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Git ends an object id with a newline, which must go before the id is put into a snapshot id.
// Error output may hold any bytes, so it is made valid UTF-8 before it enters a message.
std::string trimmed_text(const std::string& bytes) {
  return std::string(oxv::text::trim(oxv::text::to_valid_utf8(bytes)));
}

// An exclude line matches the one file: the characters git would read as a pattern are escaped.
std::string exclude_line(const std::string& relative) {
  // The leading slash ties the pattern to the top of the workspace, so a file of the same name in
  // a subfolder stays in the capture. For example "a[1]*.bin" becomes "/a\[1]\*.bin".
  std::string line = "/";
  for (char c : relative) {
    if (c == '\\' || c == '*' || c == '?' || c == '[') line.push_back('\\');
    line.push_back(c);
  }
  return line;
}

// Walks the workspace for two lists that may overlap: files over the size limit, which must stay
// out of the git tree, and office or media files for the supplementary manifest, whether or not
// git would ignore them. The workspace is depth 0. A folder that cannot be opened is skipped
// without an error.
void collect_git_extras(const std::filesystem::path& root, const std::filesystem::path& dir, uint32_t depth,
                        std::vector<CandidateFile>& large, std::vector<CandidateFile>& extras) {
  if (depth > kMaxWalkDepth || extras.size() >= kMaxExtras) return;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().native();
    if (!oxv::text::is_valid_utf8(name) || is_ignored_file_name(name)) continue;
    const std::filesystem::path path = it->path();
    // lstat looks at the entry itself, so links are skipped. The walk therefore cannot leave the
    // workspace through a link or go round in a loop.
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
    if (S_ISDIR(st.st_mode)) {
      struct stat nested{};
      // A ".git" of any kind, folder or file, marks a nested repository, and its contents are left
      // alone. The workspace's own ".git" does not trigger this, because only children are tested.
      if (is_excluded_dir_name(name) || ::lstat((path / ".git").c_str(), &nested) == 0) continue;
      collect_git_extras(root, path, depth + 1, large, extras);
      continue;
    }
    if (!S_ISREG(st.st_mode)) continue;
    const std::string relative = path.lexically_relative(root).generic_string();
    if (relative.empty() || relative == ".") continue;
    std::string ext = path.extension().string();
    // extension() keeps the dot, and the test below takes the bare lower-case form: "Plan.XLSX" is
    // looked up as "xlsx".
    if (!ext.empty()) ext.erase(0, 1);
    ext = oxv::text::ascii_lower(ext);
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    // Nanoseconds since the epoch in an unsigned number: 2 s and 5 ns give 2000000005. A time
    // before the epoch would wrap round to a huge value, so it becomes 0.
    const uint64_t mtime = st.st_mtim.tv_sec < 0 ? 0
                                                 : static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000000000ull +
                                                       static_cast<uint64_t>(st.st_mtim.tv_nsec);
    CandidateFile file{relative, path, size, st.st_mode, mtime};
    if (size > kLargeFileBytes) large.push_back(file);
    if (size <= kOfficeFileBytes && is_snapshot_media_ext(ext)) extras.push_back(std::move(file));
  }
}

// Turns both ways a step can fail, git not starting and git exiting with an error, into one error
// that names the step. Standard output is handed back only on success.
oxv::Result<std::string> git_step(std::string_view step, const std::vector<std::string>& args,
                                  const std::optional<engine::ShadowEnv>& env,
                                  std::optional<std::string> input = std::nullopt) {
  auto out = engine::run_git(args, env, std::move(input));
  if (!out) return oxv::fail(fmt::format("shadow git {} failed: {}", step, out.error()));
  if (!out->success())
    return oxv::fail(fmt::format("shadow git {} exited {}: {}", step, engine::exit_status_text(*out), trimmed_text(out->err)));
  return std::move(out->out);
}

// The caller holds the snapshot lock, since the exclude file and the index are shared by every
// capture of this workspace. The walk comes first because its list of large files decides what is
// excluded and unstaged before the add. An error returned here makes capture_workspace_snapshot
// use the content-addressed capture instead.
oxv::Result<TurnSnapshotRef> capture_shadow_git(const std::filesystem::path& workspace, const std::string& hash,
                                                const std::filesystem::path& object_dir) {
  std::vector<CandidateFile> large, extras;
  collect_git_extras(workspace, workspace, 0, large, extras);

  const std::filesystem::path repo = shadow_repo_path(hash);
  // HEAD serves as the sign of an initialised repository. After a purge has removed the folder,
  // the next capture creates it again here.
  if (!is_regular(repo / "HEAD")) {
    std::error_code ec;
    std::filesystem::create_directories(repo.parent_path(), ec);
    if (ec) return oxv::fail("create shadow git parent: " + ec.message());
    OXV_TRY_VOID(git_step("init", {"init", "--bare", "--quiet", repo.string()}, std::nullopt));
    // With autocrlf off, line endings are stored as they are on disk. Automatic gc is off because
    // the captured trees have no commit or ref pointing at them, and gc may prune unreachable
    // objects.
    for (auto [key, value] : {std::pair{"core.autocrlf", "false"}, {"core.quotepath", "false"}, {"gc.auto", "0"}})
      (void)engine::run_git({"--git-dir", repo.string(), "config", key, value}, std::nullopt);
  }
  std::error_code ec;
  std::filesystem::create_directories(repo / "info", ec);
  // Rebuilt from the fixed head at every capture, so a file that has shrunk below the limit is no
  // longer excluded.
  std::string exclude(kExcludeHead);
  std::string large_paths;
  for (const CandidateFile& file : large) {
    exclude += exclude_line(file.relative) + "\n";
    large_paths += file.relative;
    // The list goes to update-index with -z, which separates paths by NUL, so a path with spaces
    // or a newline stays one entry.
    large_paths.push_back('\0');
  }
  (void)oxv::fs::write_atomic(repo / "info" / "exclude", exclude, {.sync = false});

  const engine::ShadowEnv env{repo, workspace, object_dir, true};
  // The exclude file keeps out only files the index does not track yet: a file that grew past the limit
  // since an earlier capture staged it would stay in the tree, read whole at every capture. It leaves
  // the index first, so the tree holds no file over the limit.
  if (!large_paths.empty())
    OXV_TRY_VOID(git_step("update-index", {"update-index", "--force-remove", "-z", "--stdin"}, env, large_paths));
  // --all also stages deletions, so the index drops files that are gone from the workspace. The
  // index lives on between captures, which lets git skip reading files whose size and times have
  // not changed.
  OXV_TRY_VOID(git_step("add", {"add", "--all", "--", "."}, env));
  OXV_TRY(std::string tree_out, git_step("write-tree", {"write-tree"}, env));
  const std::string tree = trimmed_text(tree_out);
  if (tree.empty()) return oxv::fail("shadow git write-tree returned empty oid");

  // The large files the supplementary manifest does not hold are recorded there as left out.
  OXV_TRY(StoredManifest manifest,
          write_cas_manifest(make_manifest_id("supp"), hash, object_dir.string(), extras, large));
  // The id carries all that a restore needs: the hash finds the shadow repository, the tree is
  // searched first, and the manifest is searched for files the tree lacks.
  return TurnSnapshotRef{fmt::format("git:{}:{}:{}", hash, tree, manifest.id), "shadow_git", hash,
                         office_store::now_ms()};
}

}  // namespace

namespace engine {

oxv::Result<oxv::process::RunOutput> run_git(const std::vector<std::string>& args, const std::optional<ShadowEnv>& env,
                                             std::optional<std::string> input) {
  // This switch belongs to git itself, not to a subcommand, so it must stand before the caller's
  // arguments.
  std::vector<std::string> argv{"--no-optional-locks"};
  argv.insert(argv.end(), args.begin(), args.end());
  // Only the shadow repository's own variables; the rest of the environment is the program's git's.
  std::vector<std::string> environment;
  if (env) {
    environment.push_back("GIT_DIR=" + env->repo.string());
    environment.push_back("GIT_WORK_TREE=" + env->workspace.string());
    environment.push_back("GIT_INDEX_FILE=" + (env->repo / "index").string());
    // The user's object store is lent to the shadow repository for reading, while new objects go
    // to the shadow's own. Git does not write again what an alternate already holds, so a captured
    // tree may rest on objects found only there, and reading it back needs the same folder.
    if (env->object_dir && is_dir(*env->object_dir))
      environment.push_back("GIT_ALTERNATE_OBJECT_DIRECTORIES=" + env->object_dir->string());
    if (env->literal_pathspecs) environment.push_back("GIT_LITERAL_PATHSPECS=1");
  }
  oxv::process::RunOptions options;
  options.environment = std::move(environment);
  // Output past this limit is cut, not reported as an error. A caller that needs whole bytes must
  // look at out_truncated, as read_git_blob_checked does.
  options.stdout_limit = kGitOutputLimit;
  options.stdin_data = std::move(input);
  return oxv::git::run(argv, options);
}

std::string exit_status_text(const oxv::process::RunOutput& out) {
  // Tested first, so a child that ran out of time is reported as such even if its status also
  // holds a signal.
  if (out.timed_out) return "timed out";
  if (out.status.code) return fmt::format("exit status: {}", *out.status.code);
  if (out.status.signal) return fmt::format("signal: {}", *out.status.signal);
  return "unknown status";
}

oxv::Result<std::optional<GitBlob>> read_git_blob_checked(const ShadowEnv& env, const std::string& tree_id,
                                                          const std::string& relative) {
  // ls-tree succeeds with empty output for a path the tree lacks. That keeps "not there" apart
  // from a failure, and restore relies on the difference: it may delete a file on the first and
  // must refuse on the second.
  auto listed = run_git({"ls-tree", "-z", tree_id, "--", relative}, env);
  if (!listed) return oxv::fail("git ls-tree failed: " + listed.error());
  if (!listed->success())
    return oxv::fail(fmt::format("git ls-tree exited {}: {}", exit_status_text(*listed), trimmed_text(listed->err)));
  if (listed->out.empty()) return std::optional<GitBlob>();
  const std::string record = oxv::text::to_valid_utf8(listed->out.substr(0, listed->out.find('\0')));
  // A record reads "100644 blob <id>", a tab, then the path. The first tab is the separator,
  // because mode, type and id contain none.
  const auto tab = record.find('\t');
  // Only the entry of exactly this path counts: a folder's listing would name its children.
  if (tab == std::string::npos || record.substr(tab + 1) != relative) return std::optional<GitBlob>();
  std::vector<std::string> fields;
  for (std::string_view rest(record.data(), tab); !rest.empty();) {
    rest = oxv::text::trim_start(rest);
    const auto end = rest.find_first_of(" \t");
    if (!rest.empty()) fields.emplace_back(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  // A folder is listed as "tree" and a nested repository as "commit". Neither has file bytes, so
  // both count as no file.
  if (fields.size() < 3 || fields[1] != "blob") return std::optional<GitBlob>();
  auto content = run_git({"cat-file", "blob", fields[2]}, env);
  if (!content) return oxv::fail("git cat-file failed: " + content.error());
  // Cut output counts as a failure even when git exits with 0, since part of a file must not be
  // restored as the whole.
  if (!content->success() || content->out_truncated)
    return oxv::fail(fmt::format("git cat-file exited {}: {}", exit_status_text(*content), trimmed_text(content->err)));
  return std::optional<GitBlob>(GitBlob{fields[0], std::move(content->out)});
}

}  // namespace engine

// One folder per workspace hash; a purge removes that folder with the repository in it.
std::filesystem::path shadow_repo_path(std::string_view hash) {
  return snapshots_root() / "git" / std::string(hash) / "repo.git";
}

// No result means that the workspace gets the content-addressed capture, so every doubt here, from
// a failing git to an unresolvable path, ends in none and not in an error.
std::optional<std::filesystem::path> detect_git_object_dir(const std::filesystem::path& workspace) {
  if (auto force = oxv::settings::get("OXVANTIS_FORCE_CAS_SNAPSHOT"); force && oxv::text::trim(*force) == "1")
    return std::nullopt;
  if (!oxv::fs::may_be_in_git_repository(workspace)) return std::nullopt;
  // The common directory is asked for because linked worktrees keep their objects there, not in
  // their own git directory.
  auto out = engine::run_git({"-C", workspace.string(), "rev-parse", "--show-toplevel", "--git-common-dir"}, std::nullopt);
  if (!out || !out->success()) return std::nullopt;
  const std::string text = oxv::text::to_valid_utf8(out->out);
  std::vector<std::string> lines;
  // Output "/w/app\n.git\n" gives three lines, the last one empty. The caller's two answers are
  // the first two, and fewer than two lines are refused below.
  for (std::size_t start = 0; start <= text.size();) {
    const auto end = text.find('\n', start);
    lines.emplace_back(oxv::text::trim(std::string_view(text).substr(start, end == std::string::npos ? std::string::npos : end - start)));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  if (lines.size() < 2 || lines[0].empty() || lines[1].empty()) return std::nullopt;
  auto top = oxv::fs::canonical(lines[0]);
  if (!top) return std::nullopt;
  const std::filesystem::path plain_top = run_records::worktree_task::strip_verbatim_prefix(*top);
  const std::filesystem::path plain_ws = run_records::worktree_task::strip_verbatim_prefix(workspace);
  // A repository at the file system root is refused, as is a top level that does not contain the
  // workspace.
  if (!oxv::fs::is_within(plain_ws, plain_top) || plain_top == plain_top.root_path()) return std::nullopt;
  if (oxv::fs::normalize_lexical(plain_ws) != oxv::fs::normalize_lexical(plain_top)) {
    // A repository spanning the whole home folder would make every workspace in it a git capture of
    // everything the user keeps there; only its top level itself is captured that way.
    std::optional<std::string> home = oxv::settings::get("HOME");
    if (!home) home = oxv::settings::get("USERPROFILE");
    if (home) {
      if (auto canonical_home = oxv::fs::canonical(*home);
          canonical_home && run_records::worktree_task::strip_verbatim_prefix(*canonical_home) == plain_top)
        return std::nullopt;
    }
  }
  // Git may answer with a path relative to the folder given by -C: for workspace "/w/app", ".git"
  // becomes "/w/app/.git".
  const std::filesystem::path common = lines[1].front() == '/' ? std::filesystem::path(lines[1]) : workspace / lines[1];
  auto objects = oxv::fs::canonical(common / "objects");
  if (!objects) return std::nullopt;
  return *objects;
}

// A git failure and a missing file both come back as none. Code that would delete a file on that
// answer needs read_git_blob_checked.
std::optional<GitBlob> read_git_blob(const std::filesystem::path& repo, const std::filesystem::path& workspace,
                                     const std::optional<std::filesystem::path>& object_dir,
                                     const std::string& tree_id, const std::string& relative) {
  auto blob = engine::read_git_blob_checked(engine::ShadowEnv{repo, workspace, object_dir, true}, tree_id, relative);
  if (!blob) return std::nullopt;
  return std::move(*blob);
}

// The folder recorded at capture time goes first, because the tree may need objects from it and
// the workspace may belong to another repository by now. Detection is the fallback when there is
// no usable manifest or the recorded folder is gone.
std::optional<std::filesystem::path> resolve_git_object_dir(const std::filesystem::path& workspace,
                                                            const std::optional<std::string>& manifest_id) {
  if (manifest_id) {
    if (auto manifest = load_manifest(*manifest_id); manifest && manifest->git_object_dir &&
                                                     is_dir(*manifest->git_object_dir))
      return std::filesystem::path(*manifest->git_object_dir);
  }
  return detect_git_object_dir(workspace);
}

oxv::Result<TurnSnapshotRef> capture_workspace_snapshot(const std::filesystem::path& workspace) {
  // The hash is taken from the canonical path, so different spellings of one workspace share the
  // same repository, manifests and cache.
  OXV_TRY(const std::filesystem::path canonical, engine::canonical_workspace(workspace));
  // A holder that crashed leaves nothing half-changed that a capture depends on: take the lock over.
  auto held = engine::snapshot_lock().lock_ignoring_poison();
  const std::string hash = workspace_hash(canonical);
  if (auto objects = detect_git_object_dir(canonical)) {
    // A failed git capture is not reported: its error is dropped and the content-addressed capture
    // runs under the same lock.
    if (auto ref = capture_shadow_git(canonical, hash, *objects)) return ref;
  }
  return engine::capture_cas(canonical, hash);
}

}  // namespace run_records::turn_snapshot
