/*
 * Plans, copies, removes and relocates files and folder trees inside one workspace directory that
 * is held open for the whole act. A plan comes from guarding the paths, settling the collision and
 * scanning the source; the copy step replays that plan at a staging path, and a commit then
 * renames the staged content onto the target. relocate first tries a direct rename and falls back
 * to staging, commit and source removal, in that order, so the source is deleted only once its
 * copy stands under its final name. The renames of a commit or relocation go through a FileOps
 * object that the caller supplies. Failures travel back as ToolResult errors, and where old
 * content was set aside the code tries to put it back or says where it stayed.
 */
#include "agent/tools/fs_manage_transfer.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <memory>
#include <string>
#include <system_error>

#include "agent/tools/fs_text.h"
#include "common/fs.h"
#include "path_guard/fs_manage_guard.h"
#include "path_guard/tool_paths.h"
#include "path_guard/workspace_door.h"

namespace agent::tools::fs_manage {

namespace {

namespace stdfs = std::filesystem;
using oxv::fs::BeneathDir;
using oxv::fs::BeneathError;
using agent_records::tool::tool_error;
using agent_records::tool::ToolResult;

// Owns one descriptor and closes it when the scope ends, so each early error return in
// copy_regular_file releases both files. Copying is disabled because two owners would close the
// same number twice.
class TransferFd {
 public:
  explicit TransferFd(int fd) : fd_(fd) {}
  ~TransferFd() { reset(); }
  TransferFd(const TransferFd&) = delete;
  TransferFd& operator=(const TransferFd&) = delete;
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  // The close result, for writes whose last error only close reports.
  int reset() {
    // The descriptor is forgotten even when close reports an error, so the destructor cannot close
    // a number that another thread may have been given since. A second call finds -1 and returns
    // 0.
    int err = 0;
    if (fd_ >= 0 && ::close(fd_) != 0) err = errno;
    fd_ = -1;
    return err;
  }

 private:
  int fd_;
};

// A failed rename's errno as the failure of an act at `path`.
std::unexpected<agent_records::tool::ToolError> transfer_rename_failure(const BeneathDir& root, const stdfs::path& path, int err, std::string text) {
  // Wraps a bare errno in a BeneathError with its other fields empty, so that renames share the
  // link check of beneath_failure.
  return beneath_failure(root, path, BeneathError{err, {}, {}}, std::move(text));
}

// The entry itself at `path` through the open workspace, with the kind check's messages: a regular file
// or a folder.
ToolResult<struct ::stat> transfer_meta(const BeneathDir& root, const stdfs::path& path) {
  OXV_TRY(auto relative, below_root(root, path));
  auto st = root.stat(relative);
  if (!st) {
    return beneath_failure(root, path, st.error(),
                           fmt::format("路径不存在或无法访问 {}：{}", path_guard::path_text(path), st.error().cause()));
  }
  // The stat describes the entry itself, so a link shows up here as a link and is refused instead
  // of being judged by what it points to.
  if (S_ISLNK(st->st_mode)) return tool_error(fmt::format("符号链接或 junction 不可用于此操作：{}", path_guard::path_text(path)));
  if (!S_ISDIR(st->st_mode) && !S_ISREG(st->st_mode)) {
    return tool_error(fmt::format("仅支持普通文件和目录：{}", path_guard::path_text(path)));
  }
  return *st;
}

// Whether anything is at `path` below the open workspace (the existence probe of the commits).
ToolResult<bool> transfer_exists(const BeneathDir& root, const stdfs::path& path) {
  OXV_TRY(auto relative, below_root(root, path));
  auto exists = root.exists(relative);
  if (!exists) {
    return beneath_failure(root, path, exists.error(),
                           fmt::format("无法检查路径 {}：{}", path_guard::path_text(path), exists.error().cause()));
  }
  return *exists;
}

// Returns 0 or an errno rather than a ToolResult, because the callers branch on the value: EEXIST
// means the name was taken, and anything else can send relocate to the copy path. A path outside
// the root, or one with an empty relative part, yields EXDEV without any rename being tried.
int transfer_rename(const FsOpContext& context, const BeneathDir& root, const stdfs::path& from,
                    const stdfs::path& to, bool no_replace) {
  auto from_rel = oxv::fs::relative_below(from, root.path());
  auto to_rel = oxv::fs::relative_below(to, root.path());
  if (!from_rel || !to_rel || from_rel->empty() || to_rel->empty()) return EXDEV;
  return context.ops.rename_below(root, *from_rel, *to_rel, no_replace);
}

// Best-effort cleanup after another failure. Its own errors are dropped so that the caller still
// reports the first cause, and a path that holds nothing is left alone because remove_below treats
// a missing entry as an error.
void transfer_discard(const BeneathDir& root, const stdfs::path& path) {
  auto exists = transfer_exists(root, path);
  if (exists && *exists) (void)remove_below(root, path);
}

// Replays the plan and never lists the source again, so entries added after the scan are not
// copied. It leaves partial output behind on failure; copy_to_staging is the caller that clears
// it.
ToolResult<void> transfer_copy_entries(const BeneathDir& root, const TransferPlan& plan, const stdfs::path& staging,
                                       const FsOpContext& context) {
  const auto cancelled = [&context] { return context.is_cancelled(); };
  if (!plan.source_is_dir) {
    OXV_TRY(uint64_t copied, copy_regular_file(root, plan.source, staging, cancelled));
    // For a single file the summary holds just that file, so its byte total is the size seen by
    // the scan. A file planned at 100 bytes that yields 120 is refused rather than committed as a
    // mixture of two states.
    if (copied != plan.summary.bytes) {
      return tool_error(fmt::format("源文件在复制期间发生变化（计划 {}B，实际 {}B）", plan.summary.bytes, copied));
    }
    return {};
  }
  const auto make_dir = [&root](const stdfs::path& path) -> ToolResult<void> {
    OXV_TRY(auto relative, below_root(root, path));
    if (auto made = root.make_dir(relative, 0777); !made) {
      return beneath_failure(root, path, made.error(),
                             fmt::format("创建目标目录失败 {}：{}", path_guard::path_text(path), made.error().cause()));
    }
    return {};
  };
  // The staging root must exist before the entries go in. The loop then relies on the plan's sort
  // order, in which a folder precedes its contents, so each parent is already there when a child
  // is created.
  OXV_TRY_VOID(make_dir(staging));
  for (const auto& entry : plan.entries) {
    OXV_TRY_VOID(check_cancelled(context.cancel));
    const auto target = staging / entry.relative_path;
    if (entry.is_dir) {
      OXV_TRY_VOID(make_dir(target));
      continue;
    }
    OXV_TRY(uint64_t copied, copy_regular_file(root, entry.source_path, target, cancelled));
    if (copied != entry.size) {
      return tool_error(fmt::format("源文件在复制期间发生变化 {}（计划 {}B，实际 {}B）", path_guard::path_text(entry.source_path),
                                    entry.size, copied));
    }
  }
  // Folders were created writable and are given the source's bits only now, innermost first, so that a
  // read-only source folder can still be filled.
  const auto carry_mode = [&root](const stdfs::path& from, const stdfs::path& to,
                                  std::string_view failure) -> ToolResult<void> {
    OXV_TRY(auto meta, transfer_meta(root, from));
    OXV_TRY(auto relative, below_root(root, to));
    // The mask drops the file type and keeps the permission, setuid, setgid and sticky bits: a
    // folder with st_mode 040555 gives 0555.
    if (auto set = root.chmod(relative, meta.st_mode & 07777); !set) {
      return beneath_failure(root, to, set.error(), fmt::format("{}：{}", failure, set.error().cause()));
    }
    return {};
  };
  // Walking the sorted list backwards reaches "a/b" before "a". If "a" got its mode first and that
  // mode lacked search permission, "a/b" could no longer be reached. The staging root is an
  // ancestor of them all and so comes last.
  for (auto it = plan.entries.rbegin(); it != plan.entries.rend(); ++it) {
    if (!it->is_dir) continue;
    OXV_TRY_VOID(carry_mode(it->source_path, staging / it->relative_path, "设置目标目录权限失败"));
  }
  // The root's mode is read from the source now, not from the plan, which stores no modes.
  return carry_mode(plan.source, staging, "设置目标根目录权限失败");
}

// Moves a source onto a name that the file system takes for the source itself (a case-only rename on a
// file system that ignores case). Setting the "old target" aside would set the source aside, so the
// entry goes through a temporary name instead and nothing is ever removed.
ToolResult<void> transfer_rename_same_entry(const BeneathDir& root, const stdfs::path& source, const stdfs::path& target,
                                            const FsOpContext& context) {
  OXV_TRY(auto temporary, allocate_temp_path(target, "rename"));
  // The first step refuses to replace anything at the temporary name. If it fails, the source
  // still has its old name and there is nothing to roll back.
  if (const int err = transfer_rename(context, root, source, temporary, true); err != 0) {
    return transfer_rename_failure(
        root, source, err, fmt::format("重命名失败 {} -> {}：{}", path_guard::path_text(source), path_guard::path_text(target), os_error_text(err)));
  }
  if (const int err = transfer_rename(context, root, temporary, target, false); err != 0) {
    // The rollback also refuses to replace, so an entry that has meanwhile taken the source name
    // survives. The message then reports the rollback as failed and the content remains under the
    // temporary name.
    const bool restored = transfer_rename(context, root, temporary, source, true) == 0;
    return tool_error(fmt::format("重命名失败 {} -> {}：{}；回滚{}", path_guard::path_text(source), path_guard::path_text(target),
                                  os_error_text(err), restored ? "成功" : "失败"));
  }
  return {};
}

// The tree below the open folder `top` (shown as `folder`): each folder reached from `top` without a
// link and listed through its own descriptor, each entry looked at without following it. With a
// workspace `root` a link met on the way is refused in the workspace's words.
ToolResult<std::vector<TreeEntry>> transfer_scan_below(const BeneathDir& top, const stdfs::path& folder,
                                                       const BeneathDir* root, const agent_records::CancelToken& cancel,
                                                       OperationSummary& summary, uint64_t max_entries,
                                                       uint64_t max_bytes) {
  std::vector<TreeEntry> entries;
  // An explicit stack replaces recursion, so deep trees do not use up the call stack. The empty
  // path stands for `top` itself.
  std::vector<stdfs::path> stack{stdfs::path()};
  while (!stack.empty()) {
    const stdfs::path relative = std::move(stack.back());
    stack.pop_back();
    const stdfs::path current = relative.empty() ? folder : folder / relative;
    OXV_TRY_VOID(check_cancelled(cancel));
    auto dir = top.open_dir(relative);
    if (!dir) {
      const BeneathError& error = dir.error();
      // The empty text is never shown, because beneath_failure uses its text argument only when no
      // link was met.
      if (error.link_met() && root != nullptr) return beneath_failure(*root, current, error, {});
      if (error.link_met()) {
        return tool_error(fmt::format("目录在扫描期间变为 symlink、junction 或非目录：{}", path_guard::path_text(current)));
      }
      return tool_error(fmt::format("读取目录元数据失败 {}：{}", path_guard::path_text(current), error.cause()));
    }
    std::vector<std::string> names;
    {
      // closedir closes the descriptor its stream was built on. Listing through a duplicate keeps
      // dir->fd() open for the fstatat calls further down.
      const int listing = ::fcntl(dir->fd(), F_DUPFD_CLOEXEC, 0);
      std::unique_ptr<DIR, int (*)(DIR*)> stream(listing < 0 ? nullptr : ::fdopendir(listing), ::closedir);
      if (!stream) {
        // errno is saved before close can overwrite it. The duplicate must be closed by hand here,
        // since a failed fdopendir does not take ownership of it.
        const int err = errno;
        if (listing >= 0) ::close(listing);
        return tool_error(fmt::format("读取目录失败 {}：{}", path_guard::path_text(current), os_error_text(err)));
      }
      for (;;) {
        // readdir returns null both at the end and on failure, and only errno tells them apart.
        // Without the reset, a value left by an earlier call would turn a normal end into an
        // error.
        errno = 0;
        const dirent* item = ::readdir(stream.get());
        if (item == nullptr) {
          if (errno != 0) return tool_error(fmt::format("读取目录项失败：{}", os_error_text(errno)));
          break;
        }
        const std::string_view name = item->d_name;
        if (name == "." || name == "..") continue;
        names.emplace_back(name);
      }
    }
    // Directory order is arbitrary. Sorting before the checks makes the entry that is refused
    // first, or that first exceeds a limit, the same on each run over an unchanged folder.
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
      OXV_TRY_VOID(check_cancelled(cancel));
      TreeEntry entry;
      entry.source_path = current / name;
      entry.relative_path = relative.empty() ? stdfs::path(name) : relative / name;
      if (!path_guard::path_is_under(entry.source_path, folder)) {
        return tool_error(fmt::format("目录扫描越界：{}", path_guard::path_text(entry.source_path)));
      }
      struct stat child {};
      // The name is looked up in the folder that was listed, through its descriptor, so replacing
      // that folder's path in the meantime cannot redirect the lookup. A link is described as a
      // link and refused below.
      if (::fstatat(dir->fd(), name.c_str(), &child, AT_SYMLINK_NOFOLLOW) != 0) {
        return tool_error(
            fmt::format("无法读取文件元数据 {}：{}", path_guard::path_text(entry.source_path), os_error_text(errno)));
      }
      if (S_ISLNK(child.st_mode)) {
        return tool_error(fmt::format("目录树包含符号链接或 junction，已拒绝：{}", path_guard::path_text(entry.source_path)));
      }
      if (S_ISDIR(child.st_mode)) {
        // A folder's size stays 0, so only file contents count towards the byte limit.
        entry.is_dir = true;
      } else if (S_ISREG(child.st_mode)) {
        entry.size = static_cast<uint64_t>(child.st_size);
      } else {
        return tool_error(fmt::format("目录树包含特殊文件，已拒绝：{}", path_guard::path_text(entry.source_path)));
      }
      // Recording comes before the entry is stored, so a scan over the limits stops here instead
      // of collecting the rest of the tree.
      OXV_TRY_VOID(summary.record(entry.is_dir, entry.size, max_entries, max_bytes));
      // This must come before the push below, which moves the entry and leaves its relative_path
      // unspecified.
      if (entry.is_dir) stack.push_back(entry.relative_path);
      entries.push_back(std::move(entry));
    }
  }
  // Component by component, so a folder comes before everything inside it ("a/b" before "a.txt").
  std::sort(entries.begin(), entries.end(),
            [](const TreeEntry& a, const TreeEntry& b) { return a.relative_path.compare(b.relative_path) < 0; });
  return entries;
}

}  // namespace

// The path is made canonical first because below_root compares other paths with root.path(); a
// root opened under another spelling would make valid workspace paths look as if they lay outside.
ToolResult<BeneathDir> open_workspace_dir(const stdfs::path& workspace) {
  OXV_TRY(auto canonical, path_guard::canonical_workspace_root(workspace));
  return path_guard::open_workspace_root(canonical);
}

ToolResult<stdfs::path> below_root(const BeneathDir& root, const stdfs::path& path) {
  auto relative = oxv::fs::relative_below(path, root.path());
  if (!relative) return tool_error(fmt::format("路径超出工作区，已拒绝：{}", path_guard::path_text(path)));
  return std::move(*relative);
}

std::unexpected<agent_records::tool::ToolError> beneath_failure(const BeneathDir& root, const stdfs::path& path, const BeneathError& error,
                                std::string text) {
  // When a link was met, the guard's refusal replaces `text` entirely, so callers can build their
  // ordinary message without checking for that case.
  if (error.link_met()) return tool_error(path_guard::beneath_refusal_text(root.path(), path, error, {}));
  return tool_error(std::move(text));
}

ToolResult<std::vector<TreeEntry>> scan_tree(const stdfs::path& folder, const agent_records::CancelToken& cancel,
                                             OperationSummary& summary, uint64_t max_entries, uint64_t max_bytes) {
  OXV_TRY_VOID(check_cancelled(cancel));
  struct stat info {};
  // lstat does not follow a final link, so a link to a folder fails the folder test below instead
  // of being scanned.
  if (::lstat(folder.c_str(), &info) != 0) {
    return tool_error(fmt::format("读取目录元数据失败 {}：{}", path_guard::path_text(folder), os_error_text(errno)));
  }
  if (!S_ISDIR(info.st_mode)) {
    return tool_error(fmt::format("目录在扫描期间变为 symlink、junction 或非目录：{}", path_guard::path_text(folder)));
  }
  auto top = BeneathDir::open(folder);
  if (!top) return tool_error(fmt::format("读取目录失败 {}", top.error()));
  // The null root selects the general message for a link met during the scan, as there is no
  // workspace to word the refusal with.
  return transfer_scan_below(*top, folder, nullptr, cancel, summary, max_entries, max_bytes);
}

ToolResult<std::vector<TreeEntry>> scan_tree(const BeneathDir& root, const stdfs::path& folder, const agent_records::CancelToken& cancel,
                                             OperationSummary& summary, uint64_t max_entries, uint64_t max_bytes) {
  OXV_TRY(auto relative, below_root(root, folder));
  OXV_TRY_VOID(check_cancelled(cancel));
  auto top = root.open_dir(relative);
  if (!top) {
    return beneath_failure(root, folder, top.error(),
                           fmt::format("读取目录元数据失败 {}：{}", path_guard::path_text(folder), top.error().cause()));
  }
  return transfer_scan_below(*top, folder, &root, cancel, summary, max_entries, max_bytes);
}

ToolResult<TransferPlan> scan_source(const stdfs::path& source, const agent_records::CancelToken& cancel, uint64_t max_entries,
                                     uint64_t max_bytes) {
  OXV_TRY(auto meta, path_guard::entry_metadata(source));
  TransferPlan plan;
  plan.source = source;
  plan.source_is_dir = meta.is_dir();
  // The source is recorded before its contents and in the same summary, so the limits cover both:
  // a folder holding three files is recorded four times.
  OXV_TRY_VOID(plan.summary.record(meta.is_dir(), meta.size, max_entries, max_bytes));
  if (meta.is_dir()) {
    OXV_TRY(plan.entries, scan_tree(source, cancel, plan.summary, max_entries, max_bytes));
  }
  return plan;
}

ToolResult<TransferPlan> scan_source(const BeneathDir& root, const stdfs::path& source, const agent_records::CancelToken& cancel,
                                     uint64_t max_entries, uint64_t max_bytes) {
  OXV_TRY(auto meta, transfer_meta(root, source));
  TransferPlan plan;
  plan.source = source;
  plan.source_is_dir = S_ISDIR(meta.st_mode);
  // st_size of a folder is the file system's own bookkeeping, often 4096, and not content.
  // Counting it would distort the byte total and the limit check.
  const uint64_t size = plan.source_is_dir ? 0 : static_cast<uint64_t>(meta.st_size);
  OXV_TRY_VOID(plan.summary.record(plan.source_is_dir, size, max_entries, max_bytes));
  if (plan.source_is_dir) {
    OXV_TRY(plan.entries, scan_tree(root, source, cancel, plan.summary, max_entries, max_bytes));
  }
  return plan;
}

// Entries are checked by their path below the source, the source itself only when it leaves.
// plan_transfer passes false and relocate does not check at all, so a caller that moves or removes
// the source has to call this with true first.
ToolResult<void> refuse_reserved_in_plan(const TransferPlan& plan, bool source_leaves) {
  if (source_leaves) OXV_TRY_VOID(path_guard::refuse_reserved_sidecar(plan.source));
  for (const TreeEntry& entry : plan.entries) OXV_TRY_VOID(path_guard::refuse_reserved_sidecar(entry.relative_path));
  return {};
}

// Writes nothing, so it can serve a dry run. Limits are checked before the disk is touched, and
// the paths are guarded before they are compared or scanned. The result describes the moment of
// planning; the engines that write probe the target again.
ToolResult<TransferPlan> plan_transfer(const CopyMoveParams& params, const FsOpContext& context) {
  OXV_TRY_VOID(check_limits(params.max_entries, params.max_bytes));
  OXV_TRY(auto source, path_guard::guard_workspace_path(context.workspace, params.source, false));
  // Only the error matters here: a missing or unsupported source is reported before anything is
  // said about the destination.
  OXV_TRY_VOID(path_guard::entry_metadata(source));
  OXV_TRY(auto destination, path_guard::guard_workspace_path(context.workspace, params.destination, false));
  OXV_TRY_VOID(path_guard::refuse_reserved_sidecar(destination));
  OXV_TRY_VOID(path_guard::check_path_relation(source, destination));
  OXV_TRY(auto outcome, resolve_collision(destination, params.collision));
  if (!outcome.skip()) {
    // The policy may have settled on a different name than the one requested, so the relation is
    // checked again for the name that will be used. Under skip there is no target, and
    // dereferencing it would be undefined.
    OXV_TRY_VOID(path_guard::check_path_relation(source, *outcome.target));
    OXV_TRY_VOID(path_guard::check_target_parent(context.workspace, *outcome.target));
  }
  OXV_TRY(auto root, open_workspace_dir(context.workspace));
  OXV_TRY(auto plan, scan_source(root, source, context.cancel, params.max_entries, params.max_bytes));
  OXV_TRY_VOID(refuse_reserved_in_plan(plan, false));
  // Stays empty under skip, yet the source was still scanned, so the summary is filled in that
  // case too. Callers must test it before use.
  plan.destination = outcome.target;
  plan.renamed_on_collision = outcome.renamed_on_collision;
  return plan;
}

// The source is opened and examined before the target is created, so a bad source leaves no empty
// target. A failure after that point leaves a partial target, which the caller has to remove, as
// copy_to_staging does.
ToolResult<uint64_t> copy_regular_file(const BeneathDir& root, const stdfs::path& source, const stdfs::path& target,
                                       const std::function<bool()>& cancelled) {
  OXV_TRY(auto from, below_root(root, source));
  OXV_TRY(auto to, below_root(root, target));
  // No link is followed on the way, and a FIFO or socket in the source's place is refused without
  // waiting for a writer.
  auto opened = root.open_file(from, O_RDONLY);
  if (!opened) {
    const BeneathError& error = opened.error();
    if (error.code == EISDIR) return tool_error(fmt::format("复制源不是普通文件：{}", path_guard::path_text(source)));
    if (!error.detail.empty()) return tool_error(fmt::format("仅支持普通文件和目录：{}", path_guard::path_text(source)));
    if (error.not_found()) {
      return tool_error(fmt::format("路径不存在或无法访问 {}：{}", path_guard::path_text(source), error.cause()));
    }
    return beneath_failure(root, source, error, fmt::format("打开源文件失败 {}：{}", path_guard::path_text(source), error.cause()));
  }
  TransferFd in(*opened);
  struct stat meta {};
  // Read from the open descriptor, so the mode belongs to the file whose bytes are copied, even if
  // its name is given to another file meanwhile.
  if (::fstat(in.get(), &meta) != 0) {
    return tool_error(fmt::format("打开源文件失败 {}：{}", path_guard::path_text(source), os_error_text(errno)));
  }
  // O_EXCL makes an existing target an error, so this never truncates or overwrites a file.
  auto created = root.open_file(to, O_WRONLY | O_CREAT | O_EXCL, 0666);
  if (!created) {
    return beneath_failure(root, target, created.error(),
                           fmt::format("创建目标文件失败 {}：{}", path_guard::path_text(target), created.error().cause()));
  }
  TransferFd out(*created);

  uint64_t count = 0;
  std::unique_ptr<char[]> buffer;  // only when the kernel refuses to copy between these file systems
  bool in_kernel = true;
  for (;;) {
    // An empty function means the copy cannot be cancelled. If each call fills its chunk, a 10 MiB
    // file moves as 4, 4 and 2 MiB plus a final call returning 0, which makes four polls.
    if (cancelled && cancelled()) return tool_error("操作已取消");
    ssize_t got = -1;
    if (in_kernel) {
      got = ::copy_file_range(in.get(), nullptr, out.get(), nullptr, kCopyChunkBytes, 0);
      // Any refusal or failure hands the rest to the byte copy: both descriptors' offsets stand where the
      // kernel left them, and a real read or write fault is then reported by the side that has it.
      if (got < 0) in_kernel = false;
    }
    // A separate test, not an else: when the kernel copy has just failed, the byte copy runs in
    // the same pass and overwrites the negative `got`. Once switched, the loop stays with the byte
    // copy.
    if (!in_kernel) {
      if (!buffer) buffer.reset(new char[kCopyChunkBytes]);
      got = ::read(in.get(), buffer.get(), kCopyChunkBytes);
      if (got < 0) return tool_error(fmt::format("读取源文件失败：{}", os_error_text(errno)));
      size_t done = 0;
      // write may accept fewer bytes than offered, so the rest is offered again from `done`. An
      // interrupted write moved nothing and is simply repeated.
      while (done < static_cast<size_t>(got)) {
        const ssize_t wrote = ::write(out.get(), buffer.get() + done, static_cast<size_t>(got) - done);
        if (wrote < 0) {
          if (errno == EINTR) continue;
          return tool_error(fmt::format("写入目标文件失败：{}", os_error_text(errno)));
        }
        done += static_cast<size_t>(wrote);
      }
    }
    // Zero marks the end of the source for both ways of copying. An empty file stops on the first
    // pass and returns 0.
    if (got == 0) break;
    // Tested before adding, because unsigned addition would wrap silently.
    if (static_cast<uint64_t>(got) > std::numeric_limits<uint64_t>::max() - count) return tool_error("复制字节计数溢出");
    count += static_cast<uint64_t>(got);
  }
  // Set after the last write, since Linux may clear setuid and setgid bits when a file is written.
  // Unlike the creation mode, fchmod is not reduced by the umask.
  if (::fchmod(out.get(), meta.st_mode & 07777) != 0) {
    return tool_error(fmt::format("设置目标权限失败：{}", os_error_text(errno)));
  }
  // Closed explicitly because the destructor would drop the error, and some file systems report a
  // failed write only at close.
  if (const int err = out.reset(); err != 0) return tool_error(fmt::format("刷新目标文件失败：{}", os_error_text(err)));
  return count;
}

ToolResult<void> copy_to_staging(const TransferPlan& plan, const stdfs::path& staging, const FsOpContext& context) {
  OXV_TRY(auto root, open_workspace_dir(context.workspace));
  return copy_to_staging(root, plan, staging, context);
}

// `staging` must be an unused name, such as one from allocate_temp_path: on failure whatever lies
// there is removed, whether or not this call created it.
ToolResult<void> copy_to_staging(const BeneathDir& root, const TransferPlan& plan, const stdfs::path& staging,
                                 const FsOpContext& context) {
  auto copied = transfer_copy_entries(root, plan, staging, context);
  if (!copied) transfer_discard(root, staging);
  return copied;
}

ToolResult<void> remove_below(const BeneathDir& root, const stdfs::path& path) {
  OXV_TRY(auto relative, below_root(root, path));
  // The entry's own type chooses the removal. A missing entry is an error here, so callers that
  // accept absence must probe first.
  auto st = root.stat(relative);
  if (!st) {
    return beneath_failure(root, path, st.error(),
                           fmt::format("无法检查待移除路径 {}：{}", path_guard::path_text(path), st.error().cause()));
  }
  if (S_ISDIR(st->st_mode)) {
    // Links inside the tree are unlinked, never followed, even when the tree changes meanwhile.
    if (auto removed = root.remove_all(relative); !removed) {
      return beneath_failure(root, path, removed.error(),
                             fmt::format("删除目录失败 {}：{}", path_guard::path_text(path), removed.error().cause()));
    }
    return {};
  }
  if (S_ISLNK(st->st_mode)) return tool_error(fmt::format("拒绝移除符号链接：{}", path_guard::path_text(path)));
  if (S_ISREG(st->st_mode)) {
    if (auto removed = root.remove(relative); !removed) {
      return beneath_failure(root, path, removed.error(),
                             fmt::format("删除文件失败 {}：{}", path_guard::path_text(path), removed.error().cause()));
    }
    return {};
  }
  return tool_error(fmt::format("拒绝移除特殊文件：{}", path_guard::path_text(path)));
}

ToolResult<void> commit_replace_below(const BeneathDir& root, const stdfs::path& temporary, const stdfs::path& target,
                                      const FileOps& ops) {
  OXV_TRY(auto temp_rel, below_root(root, temporary));
  OXV_TRY(auto target_rel, below_root(root, target));
  OXV_TRY(bool exists, transfer_exists(root, target));
  if (!exists) {
    // Taking the name without replacing closes the gap between the probe and the rename. EEXIST
    // falls through to the backup path; other errors end the commit with the temporary still in
    // place.
    const int err = ops.rename_below(root, temp_rel, target_rel, true);
    if (err == 0) return {};
    // A target that appeared since the probe is replaced the same way as one that was there: through
    // a backup, never silently.
    if (err != EEXIST) {
      return transfer_rename_failure(
          root, target, err,
          fmt::format("提交临时内容失败 {} -> {}：{}", path_guard::path_text(temporary), path_guard::path_text(target), os_error_text(err)));
    }
  }
  OXV_TRY(auto backup, allocate_temp_path(target, "backup"));
  OXV_TRY(auto backup_rel, below_root(root, backup));
  // From here until the next rename succeeds the target name is empty, and the old content exists
  // only under the backup name.
  if (const int err = ops.rename_below(root, target_rel, backup_rel, true); err != 0) {
    return transfer_rename_failure(root, target, err,
                                   fmt::format("无法暂存被覆盖目标 {}：{}", path_guard::path_text(target), os_error_text(err)));
  }
  if (const int err = ops.rename_below(root, temp_rel, target_rel, false); err != 0) {
    const bool restored = ops.rename_below(root, backup_rel, target_rel, true) == 0;
    return tool_error(
        fmt::format("提交替换失败 {}：{}；回滚{}", path_guard::path_text(target), os_error_text(err), restored ? "成功" : "失败"));
  }
  // The backup goes last, once the new content is in place. A failure here is returned as an error
  // although the replacement has happened, so callers must not read it as "nothing changed".
  if (auto removed = remove_below(root, backup); !removed) {
    return tool_error(fmt::format("目标已替换，但旧内容备份清理失败 {}：{}", path_guard::path_text(backup), removed.error().message));
  }
  return {};
}

ToolResult<CollisionOutcome> commit_settled_below(const BeneathDir& root, const stdfs::path& temporary,
                                                  const stdfs::path& target, CollisionPolicy policy, const FileOps& ops) {
  // Separates a failed commit from a failure to settle the name, because only the second lets the
  // cleanup below remove the temporary.
  bool commit_failed = false;
  // The callback answers true when the content is placed and false when the name was taken in the
  // meantime, which makes the policy settle a name again. An error ends the attempt.
  auto outcome = settle_and_place(target, policy, [&](const stdfs::path& settled, bool exists) -> ToolResult<bool> {
    if (exists) {
      auto replaced = commit_replace_below(root, temporary, settled, ops);
      commit_failed = !replaced;
      if (!replaced) return std::unexpected(std::move(replaced).error());
      return true;
    }
    OXV_TRY(auto temp_rel, below_root(root, temporary));
    OXV_TRY(auto settled_rel, below_root(root, settled));
    const int err = ops.rename_below(root, temp_rel, settled_rel, true);
    if (err == 0) return true;
    if (err == EEXIST) return false;
    commit_failed = true;
    return transfer_rename_failure(
        root, settled, err,
        fmt::format("提交临时内容失败 {} -> {}：{}", path_guard::path_text(temporary), path_guard::path_text(settled), os_error_text(err)));
  });
  // The temporary is dropped when the policy skips or no commit rename failed. After a failed
  // commit it is kept, since it may hold the only finished copy of the new content.
  if ((!outcome && !commit_failed) || (outcome && outcome->skip())) transfer_discard(root, temporary);
  return outcome;
}

// `plan` must describe `source` as it is now, because the fallback copies from the plan's entries.
// An error does not always mean an unchanged disk: the messages tell a failed move from one whose
// cleanup failed.
ToolResult<CollisionOutcome> relocate(const stdfs::path& source, const stdfs::path& target, const TransferPlan& plan,
                                      const FsOpContext& context, CollisionPolicy policy) {
  OXV_TRY_VOID(check_cancelled(context.cancel));
  OXV_TRY(auto root, open_workspace_dir(context.workspace));
  OXV_TRY_VOID(below_root(root, source));
  OXV_TRY_VOID(below_root(root, target));
  OXV_TRY(bool target_exists, transfer_exists(root, target));
  // Covers a rename such as "Readme.md" to "README.md" where both names reach one entry. Identical
  // paths are left out, as the names must differ for this detour to make sense.
  if (target_exists && !path_guard::same_path(source, target) && context.ops.one_entry(source, target)) {
    OXV_TRY_VOID(transfer_rename_same_entry(root, source, target, context));
    return CollisionOutcome{target, false};
  }

  int direct = 0;  // the failed direct rename's errno
  std::optional<stdfs::path> backup;
  OXV_TRY(auto outcome, settle_and_place(target, policy, [&](const stdfs::path& settled, bool exists) -> ToolResult<bool> {
    if (!exists) {
      direct = transfer_rename(context, root, source, settled, true);
      // Only EEXIST asks for another name. Success and other errors, EXDEV for example, both
      // answer true, so the settled name is kept and `direct` tells the code below which of the
      // two happened.
      return direct != EEXIST;
    }
    OXV_TRY(auto aside, allocate_temp_path(settled, "backup"));
    if (const int err = transfer_rename(context, root, settled, aside, true); err != 0) {
      return transfer_rename_failure(root, settled, err,
                                     fmt::format("无法暂存被覆盖目标 {}：{}", path_guard::path_text(settled), os_error_text(err)));
    }
    // Set only after the old target has really moved, so a value in `backup` means there is
    // something to put back or delete.
    backup = std::move(aside);
    direct = transfer_rename(context, root, source, settled, false);
    return true;
  }));
  // Must precede the next line, since a skipped outcome carries no target.
  if (outcome.skip()) return outcome;
  const stdfs::path placed = *outcome.target;

  if (direct == 0) {
    if (backup) {
      if (auto removed = remove_below(root, *backup); !removed) {
        return tool_error(
            fmt::format("移动已完成，但旧目标备份清理失败 {}：{}", path_guard::path_text(*backup), removed.error().message));
      }
    }
    return outcome;
  }

  // The old target returns to its name before the fallback starts, so the later commit finds it
  // there and applies the policy to it as usual. If it cannot be put back, the move stops without
  // copying.
  if (backup) {
    if (const int err = transfer_rename(context, root, *backup, placed, true); err != 0) {
      return tool_error(fmt::format("移动失败且目标回滚失败 {}：{}；{}", path_guard::path_text(placed), os_error_text(direct),
                                    os_error_text(err)));
    }
  } else {
    // Without a backup the name was free a moment ago. Something there now has an unknown origin,
    // so the move stops instead of treating it as a target to settle.
    OXV_TRY(bool appeared, transfer_exists(root, placed));
    if (appeared) {
      return tool_error(fmt::format("移动失败后出现未知目标 {}：{}", path_guard::path_text(placed), os_error_text(direct)));
    }
  }

  // Across devices (or whenever the direct rename failed, a link met on the way included): copy,
  // commit, then remove the source. The copy's own acts refuse what the rename met.
  OXV_TRY(auto staging, allocate_temp_path(placed, "copy"));
  // On failure the staged copy is cleared and the source has not been touched.
  OXV_TRY_VOID(copy_to_staging(root, plan, staging, context));
  OXV_TRY(auto committed, commit_settled_below(root, staging, placed, policy, context.ops));
  // The name may have been taken during the copy, and the policy can then say skip. Returning here
  // keeps the source, because no copy of it was placed.
  if (committed.skip()) return committed;
  // The source goes only after the commit succeeded. If removal fails, the finished target stays
  // and the error says that the content was copied.
  if (auto removed = remove_below(root, source); !removed) {
    return tool_error(
        fmt::format("跨设备移动已复制到目标，但源路径删除失败 {}：{}", path_guard::path_text(source), removed.error().message));
  }
  // The name is settled twice. If the first round turned "a.txt" into a free name, the second
  // finds that name free and reports no rename, so the first flag has to be carried over.
  committed.renamed_on_collision = committed.renamed_on_collision || outcome.renamed_on_collision;
  return committed;
}

}  // namespace agent::tools::fs_manage
