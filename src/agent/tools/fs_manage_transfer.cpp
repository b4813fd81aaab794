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
#include "path_guard/fs_manage_guard.h"
#include "path_guard/tool_paths.h"

namespace agent::tools::fs_manage {

namespace {

using tool::tool_error;
using tool::ToolResult;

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
    int err = 0;
    if (fd_ >= 0 && ::close(fd_) != 0) err = errno;
    fd_ = -1;
    return err;
  }

 private:
  int fd_;
};

// Sets a folder's permission bits through a descriptor, so a folder swapped for a link is never followed.
int transfer_chmod_dir(const std::filesystem::path& path, mode_t mode) {
  TransferFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.ok()) return errno;
  return ::fchmod(fd.get(), mode) == 0 ? 0 : errno;
}

void transfer_discard_staging(const std::filesystem::path& staging) {
  auto exists = path_exists(staging);
  if (exists && *exists) (void)remove_path_no_follow(staging);
}

ToolResult<void> transfer_copy_entries(const TransferPlan& plan, const std::filesystem::path& staging,
                                       const FsOpContext& context) {
  const auto cancelled = [&context] { return context.is_cancelled(); };
  if (!plan.source_is_dir) {
    OXV_TRY(uint64_t copied, copy_regular_file(plan.source, staging, cancelled));
    if (copied != plan.summary.bytes) {
      return tool_error(fmt::format("源文件在复制期间发生变化（计划 {}B，实际 {}B）", plan.summary.bytes, copied));
    }
    return {};
  }
  if (::mkdir(staging.c_str(), 0777) != 0) {
    return tool_error(fmt::format("创建目标目录失败 {}：{}", path_text(staging), os_error_text(errno)));
  }
  for (const auto& entry : plan.entries) {
    OXV_TRY_VOID(check_cancelled(context.cancel));
    const auto target = staging / entry.relative_path;
    if (entry.is_dir) {
      if (::mkdir(target.c_str(), 0777) != 0) {
        return tool_error(fmt::format("创建目标目录失败 {}：{}", path_text(target), os_error_text(errno)));
      }
      continue;
    }
    OXV_TRY(uint64_t copied, copy_regular_file(entry.source_path, target, cancelled));
    if (copied != entry.size) {
      return tool_error(fmt::format("源文件在复制期间发生变化 {}（计划 {}B，实际 {}B）", path_text(entry.source_path),
                                    entry.size, copied));
    }
  }
  // Folders were created writable and are given the source's bits only now, innermost first, so that a
  // read-only source folder can still be filled.
  for (auto it = plan.entries.rbegin(); it != plan.entries.rend(); ++it) {
    if (!it->is_dir) continue;
    OXV_TRY(auto meta, entry_metadata(it->source_path));
    if (const int err = transfer_chmod_dir(staging / it->relative_path, meta.mode); err != 0) {
      return tool_error(fmt::format("设置目标目录权限失败：{}", os_error_text(err)));
    }
  }
  OXV_TRY(auto root_meta, entry_metadata(plan.source));
  if (const int err = transfer_chmod_dir(staging, root_meta.mode); err != 0) {
    return tool_error(fmt::format("设置目标根目录权限失败：{}", os_error_text(err)));
  }
  return {};
}

// Moves a source onto a name that the file system takes for the source itself (a case-only rename on a
// file system that ignores case). Setting the "old target" aside would set the source aside, so the
// entry goes through a temporary name instead and nothing is ever removed.
ToolResult<void> transfer_rename_same_entry(const std::filesystem::path& source, const std::filesystem::path& target,
                                            const FsOpContext& context) {
  OXV_TRY(auto temporary, allocate_temp_path(target, "rename"));
  if (const int err = context.ops.rename(source, temporary); err != 0) {
    return tool_error(fmt::format("重命名失败 {} -> {}：{}", path_text(source), path_text(target), os_error_text(err)));
  }
  if (const int err = context.ops.rename(temporary, target); err != 0) {
    const bool restored = context.ops.rename(temporary, source) == 0;
    return tool_error(fmt::format("重命名失败 {} -> {}：{}；回滚{}", path_text(source), path_text(target),
                                  os_error_text(err), restored ? "成功" : "失败"));
  }
  return {};
}

}  // namespace

ToolResult<std::vector<TreeEntry>> scan_tree(const std::filesystem::path& folder, const CancelToken& cancel,
                                             OperationSummary& summary, uint64_t max_entries, uint64_t max_bytes) {
  std::vector<TreeEntry> entries;
  // Folder to visit and its path relative to the scanned folder.
  std::vector<std::pair<std::filesystem::path, std::filesystem::path>> stack{{folder, {}}};
  while (!stack.empty()) {
    auto [current, relative] = std::move(stack.back());
    stack.pop_back();
    OXV_TRY_VOID(check_cancelled(cancel));
    struct stat info {};
    if (::lstat(current.c_str(), &info) != 0) {
      return tool_error(fmt::format("读取目录元数据失败 {}：{}", path_text(current), os_error_text(errno)));
    }
    if (!S_ISDIR(info.st_mode)) {
      return tool_error(fmt::format("目录在扫描期间变为 symlink、junction 或非目录：{}", path_text(current)));
    }
    std::vector<std::string> names;
    {
      std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(current.c_str()), ::closedir);
      if (!dir) return tool_error(fmt::format("读取目录失败 {}：{}", path_text(current), os_error_text(errno)));
      for (;;) {
        errno = 0;
        const dirent* item = ::readdir(dir.get());
        if (item == nullptr) {
          if (errno != 0) return tool_error(fmt::format("读取目录项失败：{}", os_error_text(errno)));
          break;
        }
        const std::string_view name = item->d_name;
        if (name == "." || name == "..") continue;
        names.emplace_back(name);
      }
    }
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
      OXV_TRY_VOID(check_cancelled(cancel));
      TreeEntry entry;
      entry.source_path = current / name;
      entry.relative_path = relative.empty() ? std::filesystem::path(name) : relative / name;
      if (!path_is_under(entry.source_path, folder)) {
        return tool_error(fmt::format("目录扫描越界：{}", path_text(entry.source_path)));
      }
      struct stat child {};
      if (::lstat(entry.source_path.c_str(), &child) != 0) {
        return tool_error(
            fmt::format("无法读取文件元数据 {}：{}", path_text(entry.source_path), os_error_text(errno)));
      }
      if (S_ISLNK(child.st_mode)) {
        return tool_error(fmt::format("目录树包含符号链接或 junction，已拒绝：{}", path_text(entry.source_path)));
      }
      if (S_ISDIR(child.st_mode)) {
        entry.is_dir = true;
      } else if (S_ISREG(child.st_mode)) {
        entry.size = static_cast<uint64_t>(child.st_size);
      } else {
        return tool_error(fmt::format("目录树包含特殊文件，已拒绝：{}", path_text(entry.source_path)));
      }
      OXV_TRY_VOID(summary.record(entry.is_dir, entry.size, max_entries, max_bytes));
      if (entry.is_dir) stack.emplace_back(entry.source_path, entry.relative_path);
      entries.push_back(std::move(entry));
    }
  }
  // Component by component, so a folder comes before everything inside it ("a/b" before "a.txt").
  std::sort(entries.begin(), entries.end(),
            [](const TreeEntry& a, const TreeEntry& b) { return a.relative_path.compare(b.relative_path) < 0; });
  return entries;
}

ToolResult<TransferPlan> scan_source(const std::filesystem::path& source, const CancelToken& cancel,
                                     uint64_t max_entries, uint64_t max_bytes) {
  OXV_TRY(auto meta, entry_metadata(source));
  TransferPlan plan;
  plan.source = source;
  plan.source_is_dir = meta.is_dir();
  OXV_TRY_VOID(plan.summary.record(meta.is_dir(), meta.size, max_entries, max_bytes));
  if (meta.is_dir()) {
    OXV_TRY(plan.entries, scan_tree(source, cancel, plan.summary, max_entries, max_bytes));
  }
  return plan;
}

ToolResult<void> refuse_reserved_in_plan(const TransferPlan& plan, bool source_leaves) {
  if (source_leaves) OXV_TRY_VOID(tool::refuse_reserved_sidecar(plan.source));
  for (const TreeEntry& entry : plan.entries) OXV_TRY_VOID(tool::refuse_reserved_sidecar(entry.relative_path));
  return {};
}

ToolResult<TransferPlan> plan_transfer(const CopyMoveParams& params, const FsOpContext& context) {
  OXV_TRY_VOID(check_limits(params.max_entries, params.max_bytes));
  OXV_TRY(auto source, guard_workspace_path(context.workspace, params.source, false));
  OXV_TRY_VOID(entry_metadata(source));
  OXV_TRY(auto destination, guard_workspace_path(context.workspace, params.destination, false));
  OXV_TRY_VOID(tool::refuse_reserved_sidecar(destination));
  OXV_TRY_VOID(check_path_relation(source, destination));
  OXV_TRY(auto outcome, resolve_collision(destination, params.collision));
  if (!outcome.skip()) {
    OXV_TRY_VOID(check_path_relation(source, *outcome.target));
    OXV_TRY_VOID(check_target_parent(context.workspace, *outcome.target));
  }
  OXV_TRY(auto plan, scan_source(source, context.cancel, params.max_entries, params.max_bytes));
  OXV_TRY_VOID(refuse_reserved_in_plan(plan, false));
  plan.destination = outcome.target;
  plan.renamed_on_collision = outcome.renamed_on_collision;
  return plan;
}

ToolResult<uint64_t> copy_regular_file(const std::filesystem::path& source, const std::filesystem::path& target,
                                       const std::function<bool()>& cancelled) {
  OXV_TRY(auto meta, entry_metadata(source));
  if (meta.is_dir()) return tool_error(fmt::format("复制源不是普通文件：{}", path_text(source)));
  // No link is followed and nothing that turned into a FIFO since the check can block the copy.
  TransferFd in(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!in.ok()) return tool_error(fmt::format("打开源文件失败 {}：{}", path_text(source), os_error_text(errno)));
  struct stat opened {};
  if (::fstat(in.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) {
    return tool_error(fmt::format("打开源文件失败 {}：{}", path_text(source), "not a regular file"));
  }
  TransferFd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!out.ok()) return tool_error(fmt::format("创建目标文件失败 {}：{}", path_text(target), os_error_text(errno)));

  uint64_t count = 0;
  std::unique_ptr<char[]> buffer;  // only when the kernel refuses to copy between these file systems
  bool in_kernel = true;
  for (;;) {
    if (cancelled && cancelled()) return tool_error("操作已取消");
    ssize_t got = -1;
    if (in_kernel) {
      got = ::copy_file_range(in.get(), nullptr, out.get(), nullptr, kCopyChunkBytes, 0);
      // Any refusal or failure hands the rest to the byte copy: both descriptors' offsets stand where the
      // kernel left them, and a real read or write fault is then reported by the side that has it.
      if (got < 0) in_kernel = false;
    }
    if (!in_kernel) {
      if (!buffer) buffer.reset(new char[kCopyChunkBytes]);
      got = ::read(in.get(), buffer.get(), kCopyChunkBytes);
      if (got < 0) return tool_error(fmt::format("读取源文件失败：{}", os_error_text(errno)));
      size_t done = 0;
      while (done < static_cast<size_t>(got)) {
        const ssize_t wrote = ::write(out.get(), buffer.get() + done, static_cast<size_t>(got) - done);
        if (wrote < 0) {
          if (errno == EINTR) continue;
          return tool_error(fmt::format("写入目标文件失败：{}", os_error_text(errno)));
        }
        done += static_cast<size_t>(wrote);
      }
    }
    if (got == 0) break;
    if (static_cast<uint64_t>(got) > std::numeric_limits<uint64_t>::max() - count) return tool_error("复制字节计数溢出");
    count += static_cast<uint64_t>(got);
  }
  if (::fchmod(out.get(), meta.mode) != 0) return tool_error(fmt::format("设置目标权限失败：{}", os_error_text(errno)));
  if (const int err = out.reset(); err != 0) return tool_error(fmt::format("刷新目标文件失败：{}", os_error_text(err)));
  return count;
}

ToolResult<void> copy_to_staging(const TransferPlan& plan, const std::filesystem::path& staging,
                                 const FsOpContext& context) {
  auto copied = transfer_copy_entries(plan, staging, context);
  if (!copied) transfer_discard_staging(staging);
  return copied;
}

ToolResult<CollisionOutcome> relocate(const std::filesystem::path& source, const std::filesystem::path& target,
                                      const TransferPlan& plan, const FsOpContext& context, CollisionPolicy policy) {
  OXV_TRY_VOID(check_cancelled(context.cancel));
  OXV_TRY(bool target_exists, path_exists(target));
  if (target_exists && !same_path(source, target) && context.ops.one_entry(source, target)) {
    OXV_TRY_VOID(transfer_rename_same_entry(source, target, context));
    return CollisionOutcome{target, false};
  }

  int direct = 0;  // the failed direct rename's errno
  std::optional<std::filesystem::path> backup;
  OXV_TRY(auto outcome, settle_and_place(target, policy, [&](const std::filesystem::path& settled,
                                                             bool exists) -> ToolResult<bool> {
    if (!exists) {
      direct = context.ops.rename_no_replace(source, settled);
      return direct != EEXIST;
    }
    OXV_TRY(auto aside, allocate_temp_path(settled, "backup"));
    if (const int err = context.ops.rename_no_replace(settled, aside); err != 0) {
      return tool_error(fmt::format("无法暂存被覆盖目标 {}：{}", path_text(settled), os_error_text(err)));
    }
    backup = std::move(aside);
    direct = context.ops.rename(source, settled);
    return true;
  }));
  if (outcome.skip()) return outcome;
  const std::filesystem::path placed = *outcome.target;

  if (direct == 0) {
    if (backup) {
      if (auto removed = remove_path_no_follow(*backup); !removed) {
        return tool_error(
            fmt::format("移动已完成，但旧目标备份清理失败 {}：{}", path_text(*backup), removed.error().message));
      }
    }
    return outcome;
  }

  if (backup) {
    if (const int err = context.ops.rename_no_replace(*backup, placed); err != 0) {
      return tool_error(fmt::format("移动失败且目标回滚失败 {}：{}；{}", path_text(placed), os_error_text(direct),
                                    os_error_text(err)));
    }
  } else {
    OXV_TRY(bool appeared, path_exists(placed));
    if (appeared) {
      return tool_error(fmt::format("移动失败后出现未知目标 {}：{}", path_text(placed), os_error_text(direct)));
    }
  }

  // Across devices (or whenever the direct rename failed): copy, commit, then remove the source.
  OXV_TRY(auto staging, allocate_temp_path(placed, "copy"));
  OXV_TRY_VOID(copy_to_staging(plan, staging, context));
  OXV_TRY(auto committed, commit_settled(staging, placed, policy, context.ops));
  if (committed.skip()) return committed;
  if (auto removed = remove_path_no_follow(source); !removed) {
    return tool_error(
        fmt::format("跨设备移动已复制到目标，但源路径删除失败 {}：{}", path_text(source), removed.error().message));
  }
  committed.renamed_on_collision = committed.renamed_on_collision || outcome.renamed_on_collision;
  return committed;
}

}  // namespace agent::tools::fs_manage
