/*
 * Carries out batches of file writes and deletions in a project folder and answers with a JSON
 * account of the outcome. Both savers take the deck lock and hand over to apply_changes, which
 * resolves and checks the whole batch before touching a file, then acts change by change through
 * folder handles. The revision-checked save first loads the deck afresh, works out which files the
 * batch may touch, and loads again afterwards for the new revision. A batch that fails a check
 * comes back as an error result; a stale revision or a file that could not be written is told
 * inside the JSON.
 */
#include "pptd/workbench.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <set>
#include <system_error>

#include "common/text.h"
#include "common/beneath.h"
#include "common/fs.h"
#include "path_guard/tool_paths.h"

namespace pptd {

namespace fs = std::filesystem;

const oxv::Record<PptdChange>& record_fields(oxv::Of<PptdChange>) {
  using C = PptdChange;
  // Keys other than these three are ignored, so a caller may send extra fields; a change without a
  // path is refused.
  static const oxv::Record<C> record("PptdChange", {.unknown = oxv::UnknownKeys::kIgnore},
                                     oxv::required("path", &C::path), oxv::optional("operate", &C::operate),
                                     oxv::optional("content", &C::content));
  return record;
}

oxv::Mutex<>& deck_lock() {
  // Built on first use and shared by every caller in the process, so a reader and a saver exclude
  // each other.
  static oxv::Mutex<> lock("PPTD 项目");
  return lock;
}

namespace {

constexpr std::string_view kPptdLockUnusable = "PPTD 项目锁不可用";
// 128 * 1024 * 1024 bytes, the 128 MB the refusal text names.
constexpr uint64_t kMaxBatchBytes = 134217728;

std::string pptd_os_error(int err) { return std::error_code(err, std::generic_category()).message(); }

// Turns a path from a change or a manifest into the resolved target, refusing reserved sidecars.
// The savers compare these results rather than the text sent.
oxv::Result<fs::path> pptd_change_target(const fs::path& base, std::string_view path) {
  auto resolved = path_guard::resolve_in_workspace(base, path);
  if (!resolved) return oxv::fail(resolved.error().message);
  if (auto reserved = path_guard::refuse_reserved_sidecar(*resolved); !reserved) return oxv::fail(reserved.error().message);
  return *resolved;
}

// The trim only tests for a blank name; the path itself is used untrimmed afterwards.
bool pptd_safe_change_path(const std::string& path) {
  return is_safe_relative_path(path) && !oxv::text::trim(path).empty();
}

// Only a missing value means "write". An empty string is kept as it is, and apply_changes refuses
// it as an unknown operation.
std::string pptd_operate_of(const PptdChange& change) { return change.operate.value_or("write"); }

// The project folder a batch is carried out in, open: below the held workspace with no link followed on
// the way, else by its path. `root` is what a refusal names as the folder held; `canonical` the folder's
// canonical path, which every target is resolved below.
struct PptdBase {
  oxv::fs::BeneathDir dir;
  fs::path canonical;
  fs::path root;
};

// Without a workspace the folder is made canonical and opened by that path. With one it is opened
// relative to the held folder, and `base` is only normalised as text.
oxv::Result<PptdBase> pptd_open_base(const fs::path& base, const WorkspaceHold& workspace) {
  PptdBase out;
  if (!workspace) {
    auto canonical = oxv::fs::canonical(base);
    if (!canonical) return oxv::fail("PPTD basePath 必须是已存在的项目目录");
    out.canonical = std::move(*canonical);
    auto opened = oxv::fs::BeneathDir::open(out.canonical);
    if (!opened) return oxv::fail("PPTD basePath 必须是已存在的项目目录");
    out.dir = std::move(*opened);
    out.root = out.canonical;
    return out;
  }
  // The callers resolved the folder in the workspace already: it is taken as given, never through a
  // link that may have been swapped in at its name since.
  out.root = workspace.root;
  out.canonical = base.lexically_normal();
  const auto relative = oxv::fs::relative_below(out.canonical, workspace.root);
  // A base outside the workspace has no relative path to open; EXDEV is put in by hand so the
  // refusal reads like the others made for this folder.
  if (!relative) {
    return oxv::fail(oxv::fs::beneath_refusal_text(workspace.root, out.canonical,
                                                   oxv::fs::BeneathError{EXDEV, out.canonical, {}}, ""));
  }
  auto opened = workspace.dir->open_dir(*relative);
  if (!opened) {
    // A link met on the way gets its own refusal; any other failure is told as a missing project
    // folder.
    if (opened.error().link_met()) return oxv::fail(oxv::fs::beneath_refusal_text(workspace.root, out.canonical, opened.error(), ""));
    return oxv::fail("PPTD basePath 必须是已存在的项目目录");
  }
  out.dir = std::move(*opened);
  return out;
}

// A failed act below the project folder: the fixed refusal naming the path for a link or a swapped
// folder met, else `what` and the system's text.
std::string pptd_below_text(const PptdBase& base, const fs::path& path, const oxv::fs::BeneathError& error,
                            std::string_view what) {
  if (error.link_met()) return oxv::fs::beneath_refusal_text(base.root, path, error, what);
  return std::string(what) + error.cause();
}

// One file written through a sibling temporary file, flushed and renamed over the target; every step in
// the target's folder opened below the project folder, so a folder swapped for a link on the way is
// refused instead of written through.
std::optional<std::string> pptd_write_one(const PptdBase& base, const fs::path& target, const fs::path& relative,
                                          const std::string& content) {
  if (target.parent_path().empty()) return path_text(target) + " 没有父目录";
  // An empty relative path means the target is the project folder itself, which cannot be replaced
  // by a file.
  if (relative.empty()) return "failed to replace " + path_text(target) + ": " + pptd_os_error(EISDIR);
  // Missing parent folders are created here and stay behind if a later step fails.
  auto dir = base.dir.make_dirs(relative.parent_path());
  if (!dir) return pptd_below_text(base, target.parent_path(), dir.error(), "创建目录失败：");
  const std::string file_name = relative.filename().native();
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const long long nanos = now.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  // For "pages/a.page" in process 42 this gives ".a.page.42.<nanoseconds>.tmp". It lies in the
  // target's own folder because a rename cannot cross file systems.
  const std::string tmp = "." + file_name + "." + std::to_string(::getpid()) + "." + std::to_string(nanos) + ".tmp";
  auto opened = dir->open_file(tmp, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!opened) return pptd_below_text(base, target.parent_path() / tmp, opened.error(), "创建临时文件失败：");
  const int fd = *opened;
  std::optional<std::string> failure;
  size_t written = 0;
  // write may take fewer bytes than offered, so the loop goes on from `written`; a call
  // interrupted by a signal is repeated. Empty content skips the loop and leaves an empty file.
  while (written < content.size()) {
    const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      failure = "写入临时文件失败：" + pptd_os_error(errno);
      break;
    }
    written += static_cast<size_t>(n);
  }
  // Flushed before the rename, so that after a crash the target's name does not stand for data
  // that had not reached the disk. Skipped after a failed write, which keeps the first failure as
  // the one reported.
  if (!failure && ::fsync(fd) != 0) failure = "同步临时文件失败：" + pptd_os_error(errno);
  ::close(fd);
  if (!failure) {
    if (auto replaced = dir->rename(tmp, *dir, file_name); !replaced) {
      failure = "failed to replace " + path_text(target) + ": " + replaced.error().cause();
    }
  }
  // Until the rename succeeds the old target is untouched, so dropping the temporary file undoes
  // the write. The outcome of this removal is ignored in favour of the failure already held.
  if (failure) (void)dir->remove(tmp);
  return failure;
}

// The file removed in its folder opened below the project folder; a file or folder that is not there
// counts as removed.
std::optional<std::string> pptd_delete_one(const PptdBase& base, const fs::path& target, const fs::path& relative) {
  const std::string shown = path_text(target);
  if (relative.empty()) return "删除 " + shown + " 失败：" + pptd_os_error(EISDIR);
  // The folder is opened but not created: if it is missing, the file in it is missing too and the
  // deletion is already done.
  auto dir = base.dir.open_dir(relative.parent_path());
  if (!dir) {
    if (dir.error().not_found()) return std::nullopt;
    return pptd_below_text(base, target, dir.error(), "删除 " + shown + " 失败：");
  }
  // With flags 0 this removes a file, or a link itself rather than what it points to; it does not
  // remove a folder.
  if (::unlinkat(dir->fd(), relative.filename().c_str(), 0) != 0 && errno != ENOENT) {
    return "删除 " + shown + " 失败：" + pptd_os_error(errno);
  }
  return std::nullopt;
}

}  // namespace

oxv::Result<PptdDeck> read_slides_deck(const fs::path& entry) {
  // Held through the whole load, so the deck returned does not mix files from before and after a
  // save made under the same lock.
  auto guard = deck_lock().lock();
  if (!guard) return oxv::fail(std::string(kPptdLockUnusable));
  return load_deck(entry);
}

// Takes no lock itself; the two savers hold it around the call. The first loop only checks and
// resolves, so any refusal there leaves the disk as it was. The second loop has no rollback: a
// failed change is recorded and the rest still run.
oxv::Result<oxv::Json> apply_changes(const fs::path& base, const std::vector<PptdChange>& changes,
                                     const WorkspaceHold& workspace) {
  std::error_code ec;
  if (!fs::is_directory(base, ec)) return oxv::fail("PPTD basePath 必须是已存在的项目目录");
  if (changes.size() > kMaxChanges) return oxv::fail("PPTD 一次最多保存 2000 个文件变更");
  OXV_TRY(const PptdBase held, pptd_open_base(base, workspace));
  // Filled in step, one entry per change, so index i means the same change in `changes`, `targets`
  // and `relatives`.
  std::vector<fs::path> targets;
  std::vector<fs::path> relatives;
  uint64_t total = 0;
  for (const auto& change : changes) {
    if (!pptd_safe_change_path(change.path)) return oxv::fail("变更路径必须是项目目录内的相对路径：" + change.path);
    OXV_TRY(fs::path target, pptd_change_target(base, change.path));
    const std::string operate = pptd_operate_of(change);
    if (operate != "write" && operate != "delete") return oxv::fail("不支持的 PPTD 变更操作：" + operate);
    const uint64_t size = change.content ? change.content->size() : 0;
    // The sum stops at the largest value instead of wrapping to a small one that would pass the
    // limit. Content sent along with a deletion counts here too, though not against the per-file
    // limit below.
    total = total > UINT64_MAX - size ? UINT64_MAX : total + size;
    if (total > kMaxBatchBytes) return oxv::fail("PPTD 单批保存原文总量超过 128 MB 限制");
    if (operate == "write" && size > kMaxTextBytes) return oxv::fail("文件超过 20 MB 限制：" + change.path);
    // The resolved target lies below the canonical project folder; it is acted on by that relative path.
    auto relative = oxv::fs::relative_below(target, held.canonical);
    if (!relative) return oxv::fail("变更路径必须是项目目录内的相对路径：" + change.path);
    relatives.push_back(std::move(*relative));
    targets.push_back(std::move(target));
  }
  uint64_t written = 0;
  oxv::Json failures = oxv::Json::array();
  // Stands in for missing content, so such a write produces an empty file; being a static string,
  // it lets the call bind a reference without copying the content.
  static const std::string kEmpty;
  for (size_t i = 0; i < changes.size(); ++i) {
    const fs::path& target = targets[i];
    std::optional<std::string> failure;
    if (pptd_operate_of(changes[i]) == "delete") {
      failure = pptd_delete_one(held, target, relatives[i]);
    } else {
      failure = pptd_write_one(held, target, relatives[i], changes[i].content ? *changes[i].content : kEmpty);
    }
    if (failure) {
      oxv::Json entry = oxv::Json::object();
      // The resolved target is reported, not the path as the change spelled it.
      entry["path"] = path_text(target);
      entry["reason"] = *failure;
      failures.push_back(std::move(entry));
    } else {
      ++written;
    }
  }
  const uint64_t failed = failures.size();
  oxv::Json result = oxv::Json::object();
  // Nothing was written although there was something to do. Every change has then failed, so
  // `skipped` comes out as 0. An empty batch does not land here and is answered as "saved" with 0
  // written.
  if (!changes.empty() && written == 0) {
    result["ok"] = false;
    result["saveState"] = "failed";
    result["written"] = 0;
    result["failed"] = failed;
    result["failures"] = std::move(failures);
    result["skipped"] = changes.size() - failed;
    result["reason"] = "write-error";
    return result;
  }
  // With three changes and one failure this gives ok false, "partial", written 2 and failed 1.
  result["ok"] = failed == 0;
  result["saveState"] = failed == 0 ? "saved" : "partial";
  result["written"] = written;
  result["failed"] = failed;
  result["failures"] = std::move(failures);
  result["skipped"] = 0;
  return result;
}

oxv::Result<oxv::Json> save_slides_deck(const fs::path& base, const std::vector<PptdChange>& changes,
                                        const WorkspaceHold& workspace) {
  auto guard = deck_lock().lock();
  if (!guard) return oxv::fail(std::string(kPptdLockUnusable));
  return apply_changes(base, changes, workspace);
}

oxv::Result<oxv::Json> save_slides_deck_if_current(const fs::path& base_dir, const fs::path& entry,
                                                   const std::string& expected_revision,
                                                   const std::vector<PptdChange>& changes,
                                                   const WorkspaceHold& workspace) {
  // Held from the revision check to the reload at the end; released in between, another save could
  // slip in after the comparison and be overwritten.
  auto guard = deck_lock().lock();
  if (!guard) return oxv::fail(std::string(kPptdLockUnusable));
  std::error_code ec;
  const fs::path base = fs::canonical(base_dir, ec);
  if (ec) return oxv::fail(ec.message());
  OXV_TRY(const fs::path main, resolve_main_file(entry));
  // The main file must lie directly in the base folder, not in one below it.
  if (main.parent_path() != base) return oxv::fail("保存入口不属于当前 PPTD 项目");
  OXV_TRY(const PptdDeck current, load_deck(main));
  // An empty revision counts as stale, so a caller cannot skip the check by leaving it out. The
  // conflict is a normal JSON result carrying the current revision, with the whole batch counted
  // as skipped.
  if (expected_revision.empty() || expected_revision != current.revision) {
    oxv::Json conflict = oxv::Json::object();
    conflict["ok"] = false;
    conflict["saveState"] = "conflict";
    conflict["reason"] = "revision-conflict";
    conflict["written"] = 0;
    conflict["failed"] = 0;
    conflict["skipped"] = changes.size();
    conflict["revision"] = current.revision;
    return conflict;
  }
  std::set<fs::path> listed;
  for (const auto& page : current.pages) {
    OXV_TRY(fs::path file, resolve_project_path(base, page.path));
    listed.insert(std::move(file));
  }
  // `listed` holds the pages of the deck on disk, `allowed` what the batch may touch, `referenced`
  // what must not be deleted. If the deck lists a and b and the new main file lists b and c,
  // `allowed` becomes a, b, c and the main file, and `referenced` b and c: a may be deleted, b may
  // not.
  std::set<fs::path> allowed = listed;
  allowed.insert(main);
  std::set<fs::path> referenced = listed;
  std::set<fs::path> seen;
  for (const auto& change : changes) {
    if (!pptd_safe_change_path(change.path)) return oxv::fail("变更路径必须是项目内相对路径");
    OXV_TRY(const fs::path target, pptd_change_target(base, change.path));
    // Compared by resolved target, so two spellings that resolve to one file count as a repeat. It
    // also means the main file is parsed at most once below.
    if (!seen.insert(target).second) return oxv::fail("同批保存不能重复修改同一文件");
    if (target != main) continue;
    if (pptd_operate_of(change) == "delete") return oxv::fail("版本保存不能删除 PPTD 主入口");
    IssueList issues;
    // Missing content is read as empty text, which holds no YAML document and is refused just
    // below.
    const std::string content = change.content.value_or("");
    auto loaded = yaml::load_safe(content, kDefaultMainName, issues);
    if (!loaded) return oxv::fail("新主文件无法解析");
    const Manifest manifest = read_manifest(loaded->root, kDefaultMainName, loaded->lines, issues);
    if (!issues.empty() || manifest.entries.size() > kMaxPages) return oxv::fail("新主文件页面清单无效");
    // The new manifest replaces the old list altogether, which is what frees a dropped page for
    // deletion.
    referenced.clear();
    for (const auto& page_path : manifest.entries) {
      if (!is_usable_page_path(page_path)) return oxv::fail("新页面必须是项目内相对 .page 路径");
      OXV_TRY(fs::path p, pptd_change_target(base, page_path));
      if (!referenced.insert(p).second) return oxv::fail("新页面清单包含重复文件");
      allowed.insert(std::move(p));
    }
  }
  // A second pass, because the main file may stand anywhere in the batch and both sets are final
  // only once it has been read.
  for (const auto& change : changes) {
    OXV_TRY(const fs::path target, pptd_change_target(base, change.path));
    // A file already on disk that the current deck does not list is refused even if the new
    // manifest names it, so a save cannot overwrite it as a "new" page. symlink_status does not
    // follow links, so a dangling link at that name counts as existing.
    const bool exists_unlisted = target != main && fs::exists(fs::symlink_status(target, ec)) && !listed.contains(target);
    if (!allowed.contains(target) || exists_unlisted) {
      return oxv::fail("版本保存只允许修改当前主文件、已列页面及新清单中的新增页面：" + change.path);
    }
    if (pptd_operate_of(change) == "delete" && referenced.contains(target)) return oxv::fail("不能删除新清单仍引用的页面");
  }
  OXV_TRY(oxv::Json result, apply_changes(base, changes, workspace));
  // The files are already changed at this point. If the deck no longer loads, for instance because
  // a newly listed page was not supplied, the save is marked invalid but not undone, and the
  // counts from apply_changes stay in the result.
  auto reloaded = load_deck(main);
  if (reloaded) {
    result["revision"] = reloaded->revision;
  } else {
    result["ok"] = false;
    result["saveState"] = "invalid_project";
    result["reason"] = reloaded.error();
  }
  return result;
}

}  // namespace pptd
