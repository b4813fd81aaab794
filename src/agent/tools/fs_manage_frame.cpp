/*
 * Supplies the common steps of the file-management tools: limits and counting, collision handling,
 * temporary names, commits, removal, result events and schema pieces. A write settles its final
 * name through settle_and_place, which probes the target, lets a callback try to take the name and
 * probes again if another writer got there first. The probes are only hints; the no-replace
 * renames decide who owns a name, and an overwritten target is first moved aside to a backup so
 * that it can be put back. The system calls for renaming pass through FileOps, which reports an
 * errno value, with 0 for success.
 */
#include "agent/tools/fs_manage_frame.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <limits>
#include <system_error>

#include "agent/tools/fs_manage_params.h"
#include "common/fs.h"
#include "common/text.h"
#include "path_guard/fs_manage_guard.h"
#include "platform/shell.h"

namespace agent::tools::fs_manage {

namespace {

using agent_records::tool::tool_error;
using agent_records::tool::ToolResult;

std::string frame_os_error(int err) { return std::generic_category().message(err); }

// Replaces an existing target, unlike the no-replace operations.
int frame_system_rename(const std::filesystem::path& from, const std::filesystem::path& to) {
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

// Flags 0 replaces an existing target; RENAME_NOREPLACE reports EEXIST instead.
int frame_system_rename_at(int from_dir, const std::string& from, int to_dir, const std::string& to, unsigned flags) {
  return ::renameat2(from_dir, from.c_str(), to_dir, to.c_str(), flags) == 0 ? 0 : errno;
}

// The folder holding `path` below the workspace, opened, and the entry's own name.
struct FrameParent {
  // Held open so that later renames act on this very folder, even if its path is renamed or
  // swapped in the meantime.
  oxv::fs::BeneathDir dir;
  std::string name;
};

// Splits "a/b.txt" below the workspace into the opened folder "a" and the name "b.txt". The
// workspace root itself has no such split and is refused.
ToolResult<FrameParent> frame_parent(const path_guard::WorkspaceDoor& door, const std::filesystem::path& path,
                                     std::string_view what) {
  OXV_TRY(auto relative, door.below(path));
  if (relative.empty()) return tool_error("不允许对工作区根目录执行此操作");
  auto dir = door.root().open_dir(relative.parent_path());
  if (!dir) {
    return std::unexpected(door.refusal(path, dir.error(), fmt::format("{} {}：{}", what, path_guard::path_text(path), dir.error().cause())));
  }
  return FrameParent{std::move(*dir), relative.filename().native()};
}

int frame_rename_below(const oxv::fs::BeneathDir& root, const std::filesystem::path& from,
                       const std::filesystem::path& to, bool no_replace) {
  auto renamed = root.rename(from, root, to, no_replace);
  return renamed ? 0 : renamed.error().code;
}

// Feeds temporary names only. A clock set before the epoch gives 0 rather than a wrapped value.
uint64_t frame_now_nanos() {
  timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  if (now.tv_sec < 0) return 0;
  return static_cast<uint64_t>(now.tv_sec) * 1000000000ULL + static_cast<uint64_t>(now.tv_nsec);
}

// Splits at the last dot; a leading dot does not start an extension.
std::string frame_candidate_name(const std::string& name, int n) {
  // For n = 1, "a.tar.gz" becomes "a.tar (1).gz", "notes" becomes "notes (1)" and ".env" becomes
  // ".env (1)".
  const auto dot = name.rfind('.');
  if (dot != std::string::npos && dot > 0) {
    return fmt::format("{} ({}).{}", name.substr(0, dot), n, name.substr(dot + 1));
  }
  return fmt::format("{} ({})", name, n);
}

// Returns the first numbered name that is free at the moment of the probe, without reserving it.
// Another writer can still take it, so the caller must place its content with a no-replace rename
// and come back here when that loses.
ToolResult<CollisionOutcome> frame_rename_rule(const std::filesystem::path& target) {
  const auto parent = target.parent_path();
  const std::string name = target.filename().native();
  for (int n = 1; n <= kRenameCandidates; ++n) {
    if (parent.empty() || name.empty()) return tool_error("目标路径没有父目录");
    if (!oxv::text::is_valid_utf8(name)) return tool_error("collision=rename 要求 UTF-8 目标文件名");
    std::string candidate = frame_candidate_name(name, n);
    // Counts characters, not bytes. The number lengthens the name, so a name that fits by itself
    // can fail here.
    if (oxv::text::char_count(candidate) > path_guard::kMaxNameChars) return tool_error("collision=rename 生成的目标名超过 255 个字符");
    auto path = parent / candidate;
    OXV_TRY(bool exists, path_guard::path_exists(path));
    if (!exists) return CollisionOutcome{std::move(path), true};
  }
  return tool_error("无法生成无碰撞目标名");
}

}  // namespace

// The initializer is positional: its order must follow the member order of FileOps. The table is
// built once and lives for the whole process, so references to it stay valid.
const FileOps& system_file_ops() {
  static const FileOps ops{frame_system_rename, rename_no_replace, path_guard::names_one_entry, frame_system_rename_at,
                           frame_rename_below};
  return ops;
}

// An empty id counts as no session, so callers have one case to test.
std::optional<std::string> journal_session_id(const tool::ToolContext& context) {
  const auto& id = context.identity.session_id;
  if (!id || id->empty()) return std::nullopt;
  return id;
}

FsOpContext FsOpContext::from_tool_context(const tool::ToolContext& context) {
  FsOpContext out;
  out.run_id = context.identity.run_id;
  out.session_id = journal_session_id(context);
  out.workspace = context.workspace;
  out.read_roots = context.read_roots;
  out.cancel = context.cancel;
  out.services = context.services;
  return out;
}

// Cancellation comes back as an ordinary tool error, so long operations have to call this between
// steps.
ToolResult<void> check_cancelled(const agent_records::CancelToken& cancel) {
  if (cancel.is_cancelled()) return tool_error("操作已取消");
  return {};
}

// Both bounds are inclusive and zero is refused, so a limit of 0 cannot be used to mean unlimited.
ToolResult<void> check_limits(uint64_t max_entries, uint64_t max_bytes) {
  if (max_entries < 1 || max_entries > kMaxEntriesLimit) {
    return tool_error(fmt::format("max_entries 必须在 1..={} 范围内", kMaxEntriesLimit));
  }
  if (max_bytes < 1 || max_bytes > kMaxBytesLimit) {
    return tool_error(fmt::format("max_bytes 必须在 1..={} 范围内", kMaxBytesLimit));
  }
  return {};
}

// Counts one entry and then judges the totals, so a refused entry is already included: with
// max_entries = 2 the third call leaves entries at 3 and fails. Drop the summary after an error.
// The limit messages say that nothing was carried out, so call this while planning, before the
// first change on disk.
ToolResult<void> OperationSummary::record(bool is_dir, uint64_t size, uint64_t max_entries, uint64_t max_bytes) {
  if (entries == std::numeric_limits<uint64_t>::max()) return tool_error("条目计数溢出");
  ++entries;
  if (entries > max_entries) return tool_error(fmt::format("操作超过 max_entries={}，未执行", max_entries));
  // Folders use up the entry limit but add nothing to the byte total.
  if (is_dir) {
    ++directories;
    return {};
  }
  ++files;
  // Tested before the addition, because an unsigned sum would wrap to a small number and slip
  // under max_bytes.
  if (size > std::numeric_limits<uint64_t>::max() - bytes) return tool_error("文件大小累计溢出");
  bytes += size;
  if (bytes > max_bytes) return tool_error(fmt::format("操作超过 max_bytes={}，未执行", max_bytes));
  return {};
}

// The keys must match summary_schema, which requires these four and allows no others.
oxv::Json OperationSummary::to_json() const {
  oxv::Json out = oxv::Json::object();
  out["entries"] = entries;
  out["files"] = files;
  out["directories"] = directories;
  out["bytes"] = bytes;
  return out;
}

std::string_view collision_word(CollisionPolicy policy) {
  switch (policy) {
    case CollisionPolicy::error: return "error";
    case CollisionPolicy::skip: return "skip";
    case CollisionPolicy::overwrite: return "overwrite";
    case CollisionPolicy::rename: return "rename";
  }
  // Reached only by a value outside the enum; "error" is the policy that replaces nothing.
  return "error";
}

// Decides on a name without touching the disk. A free target keeps its name under every policy;
// the policy matters only for a taken one. An outcome without a target means skip, and the flag is
// true only for a generated name. Overwrite returns the same outcome for a taken target as for a
// free one, so a caller that must tell them apart has to probe again.
ToolResult<CollisionOutcome> resolve_collision(const std::filesystem::path& target, CollisionPolicy policy) {
  OXV_TRY(bool exists, path_guard::path_exists(target));
  if (!exists) return CollisionOutcome{target, false};
  switch (policy) {
    case CollisionPolicy::error:
      return tool_error(fmt::format("目标已存在；请选择 skip、overwrite 或 rename：{}", path_guard::path_text(target)));
    case CollisionPolicy::skip: return CollisionOutcome{};
    case CollisionPolicy::overwrite: return CollisionOutcome{target, false};
    case CollisionPolicy::rename: return frame_rename_rule(target);
  }
  return tool_error(fmt::format("目标已存在；请选择 skip、overwrite 或 rename：{}", path_guard::path_text(target)));
}

// Repeats the collision decision just before a commit, since the target may have changed after
// planning. A symbolic link found there is refused under every policy, even skip and rename.
ToolResult<CollisionOutcome> recheck_target(const std::filesystem::path& target, CollisionPolicy policy) {
  OXV_TRY(bool exists, path_guard::path_exists(target));
  if (exists) {
    struct stat info {};
    // lstat looks at the link itself; stat would describe what it points to and hide it from the
    // test below.
    if (::lstat(target.c_str(), &info) != 0) {
      return tool_error(fmt::format("检查目标失败 {}：{}", path_guard::path_text(target), frame_os_error(errno)));
    }
    if (S_ISLNK(info.st_mode)) {
      return tool_error(fmt::format("目标在提交前变为符号链接或 junction，已拒绝：{}", path_guard::path_text(target)));
    }
  }
  return resolve_collision(target, policy);
}

// Only finds a free name and creates nothing, so the caller must still create or rename without
// replacing. The name sits beside the target, which lets the later commit be a rename within one
// folder. It joins label, process id, clock and attempt: in process 4120 the third try for
// "backup" starts with ".oxvantis-backup-4120-" and ends with "-2".
ToolResult<std::filesystem::path> allocate_temp_path(const std::filesystem::path& target, std::string_view label) {
  const auto parent = target.parent_path();
  if (parent.empty() || target.filename().empty()) return tool_error("目标路径没有父目录");
  const auto pid = static_cast<long long>(::getpid());
  for (int attempt = 0; attempt < kTempAttempts; ++attempt) {
    auto candidate = parent / fmt::format(".oxvantis-{}-{}-{}-{}", label, pid, frame_now_nanos(), attempt);
    OXV_TRY(bool exists, path_guard::path_exists(candidate));
    if (!exists) return candidate;
  }
  return tool_error("无法分配安全的临时路径");
}

// Puts the temporary content at the target. A free name takes one no-replace rename. A taken one
// takes three steps: target to backup, temporary to target, backup removed. An error therefore
// does not always mean an unchanged target, and the message tells which step failed.
ToolResult<void> commit_replace(const std::filesystem::path& temporary, const std::filesystem::path& target,
                                const FileOps& ops) {
  OXV_TRY(bool exists, path_guard::path_exists(target));
  if (!exists) {
    const int err = ops.rename_no_replace(temporary, target);
    if (err == 0) return {};
    // A target that appeared since the probe is replaced the same way as one that was there: through
    // a backup, never silently.
    if (err != EEXIST) {
      return tool_error(
          fmt::format("提交临时内容失败 {} -> {}：{}", path_guard::path_text(temporary), path_guard::path_text(target), frame_os_error(err)));
    }
  }
  OXV_TRY(auto backup, allocate_temp_path(target, "backup"));
  // If this fails, the target and the temporary are both still in place.
  if (const int err = ops.rename_no_replace(target, backup); err != 0) {
    return tool_error(fmt::format("无法暂存被覆盖目标 {}：{}", path_guard::path_text(target), frame_os_error(err)));
  }
  if (const int err = ops.rename(temporary, target); err != 0) {
    // Restores without replacing, so anything that took the target name meanwhile survives. The
    // error reports whether the old content came back; the temporary is left where it was.
    const bool restored = ops.rename_no_replace(backup, target) == 0;
    return tool_error(
        fmt::format("提交替换失败 {}：{}；回滚{}", path_guard::path_text(target), frame_os_error(err), restored ? "成功" : "失败"));
  }
  // The new content is already live here, so a failure reports a leftover backup and undoes
  // nothing.
  if (auto removed = remove_path_no_follow(backup); !removed) {
    return tool_error(fmt::format("目标已替换，但旧内容备份清理失败 {}：{}", path_guard::path_text(backup), removed.error().message));
  }
  return {};
}

// Runs probe and placement until one holds. `place` returns true to stop, false when the name was
// lost and an error to give up. Under rename with "a.txt" taken, the first round settles on "a
// (1).txt"; if another writer grabs that name, `place` returns false and the next round settles on
// "a (2).txt". True means only that the loop is over: rename_below also returns it for a failed
// rename and judges the errno later.
ToolResult<CollisionOutcome> settle_and_place(
    const std::filesystem::path& target, CollisionPolicy policy,
    const std::function<ToolResult<bool>(const std::filesystem::path& settled, bool exists)>& place) {
  // Every round that finds its name taken has lost it to another writer; the bound only stops a
  // writer that keeps winning.
  for (int round = 0; round < kRenameCandidates; ++round) {
    OXV_TRY(auto outcome, recheck_target(target, policy));
    // A skip ends here without calling `place`, so callers must handle an outcome that has no
    // target.
    if (outcome.skip()) return outcome;
    // Only overwrite can settle on a taken name. For the other policies `exists` stays false,
    // which sends `place` down the no-replace path.
    bool exists = false;
    if (policy == CollisionPolicy::overwrite) {
      OXV_TRY(exists, path_guard::path_exists(*outcome.target));
    }
    OXV_TRY(bool placed, place(*outcome.target, exists));
    if (placed) return outcome;
  }
  return tool_error("无法生成无碰撞目标名");
}

// Commits prepared temporary content and decides what becomes of it. It is removed when the policy
// skips or when no name could be settled, and kept when the commit itself failed, so the prepared
// content is not lost along with the error.
ToolResult<CollisionOutcome> commit_settled(const std::filesystem::path& temporary, const std::filesystem::path& target,
                                            CollisionPolicy policy, const FileOps& ops) {
  // Tells the two kinds of error apart after the loop, where both arrive as a plain failed
  // outcome.
  bool commit_failed = false;
  auto outcome = settle_and_place(target, policy, [&](const std::filesystem::path& settled, bool exists) -> ToolResult<bool> {
    if (exists) {
      auto replaced = commit_replace(temporary, settled, ops);
      commit_failed = !replaced;
      if (!replaced) return std::unexpected(std::move(replaced).error());
      return true;
    }
    const int err = ops.rename_no_replace(temporary, settled);
    if (err == 0) return true;
    // Losing the name is not a failure. The next round applies the policy to the newcomer: error
    // reports the collision, skip gives up, rename picks another number and overwrite goes through
    // a backup.
    if (err == EEXIST) return false;
    commit_failed = true;
    return tool_error(
        fmt::format("提交临时内容失败 {} -> {}：{}", path_guard::path_text(temporary), path_guard::path_text(settled), frame_os_error(err)));
  });
  if ((!outcome && !commit_failed) || (outcome && outcome->skip())) {
    auto exists = path_guard::path_exists(temporary);
    // The result of the cleanup is dropped so that it cannot mask the outcome being returned.
    if (exists && *exists) (void)remove_path_no_follow(temporary);
  }
  return outcome;
}

// Removes a regular file or a whole folder tree by path. A missing path is an error, so callers
// for whom absence is fine must probe first, as commit_settled does. A path that is itself a
// symbolic link is refused.
ToolResult<void> remove_path_no_follow(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    return tool_error(fmt::format("无法检查待移除路径 {}：{}", path_guard::path_text(path), frame_os_error(errno)));
  }
  if (S_ISDIR(info.st_mode)) {
    // Links inside the tree are unlinked, never followed, even when the tree changes meanwhile.
    if (auto removed = oxv::fs::remove_all(path); !removed) {
      return tool_error(fmt::format("删除目录失败 {}：{}", path_guard::path_text(path), removed.error()));
    }
    return {};
  }
  if (S_ISLNK(info.st_mode)) return tool_error(fmt::format("拒绝移除符号链接：{}", path_guard::path_text(path)));
  if (S_ISREG(info.st_mode)) {
    if (::unlink(path.c_str()) != 0) {
      return tool_error(fmt::format("删除文件失败 {}：{}", path_guard::path_text(path), frame_os_error(errno)));
    }
    return {};
  }
  // Sockets, pipes and devices end up here and stay untouched.
  return tool_error(fmt::format("拒绝移除特殊文件：{}", path_guard::path_text(path)));
}

// Applies the rules of remove_path_no_follow, but works relative to the opened workspace root
// instead of resolving the full path again. Failures of the root's calls go through door.refusal,
// which is given both the path and the underlying error.
ToolResult<void> remove_below(const path_guard::WorkspaceDoor& door, const std::filesystem::path& path) {
  OXV_TRY(auto relative, door.below(path));
  const auto& root = door.root();
  auto info = root.stat(relative);
  if (!info) {
    return std::unexpected(
        door.refusal(path, info.error(), fmt::format("无法检查待移除路径 {}：{}", path_guard::path_text(path), info.error().cause())));
  }
  if (S_ISDIR(info->st_mode)) {
    // Links inside the tree are unlinked, never followed, even when the tree changes meanwhile.
    if (auto removed = root.remove_all(relative); !removed) {
      return std::unexpected(
          door.refusal(path, removed.error(), fmt::format("删除目录失败 {}：{}", path_guard::path_text(path), removed.error().cause())));
    }
    return {};
  }
  if (S_ISLNK(info->st_mode)) return tool_error(fmt::format("拒绝移除符号链接：{}", path_guard::path_text(path)));
  if (S_ISREG(info->st_mode)) {
    if (auto removed = root.remove(relative); !removed) {
      return std::unexpected(
          door.refusal(path, removed.error(), fmt::format("删除文件失败 {}：{}", path_guard::path_text(path), removed.error().cause())));
    }
    return {};
  }
  return tool_error(fmt::format("拒绝移除特殊文件：{}", path_guard::path_text(path)));
}

// Moves an entry inside the workspace by rename and calls `elsewhere` when a rename cannot do the
// job. The callback only records the errno in `direct`; the code after the loop then finishes,
// rolls back or hands over. `elsewhere` has to settle the target name again, because the outcome
// found here is not passed to it.
ToolResult<CollisionOutcome> rename_below(const path_guard::WorkspaceDoor& door, const std::filesystem::path& source,
                                          const std::filesystem::path& target, CollisionPolicy policy,
                                          const FileOps& ops,
                                          const std::function<ToolResult<CollisionOutcome>()>& elsewhere) {
  OXV_TRY(bool target_exists, path_guard::path_exists(target));
  // Two different paths can name one entry. Moving the target aside would then take the source
  // away with it, so this case is handed over before anything is renamed.
  if (target_exists && !path_guard::same_path(source, target) && ops.one_entry(source, target)) return elsewhere();
  OXV_TRY(auto from, frame_parent(door, source, "重命名失败"));

  int direct = 0;  // the failed rename's errno
  // Declared outside the callback because cleanup and rollback need the target folder still open.
  // Each round opens it again for the name just settled.
  std::optional<FrameParent> to;
  std::optional<std::string> backup;
  OXV_TRY(auto outcome, settle_and_place(target, policy, [&](const std::filesystem::path& settled,
                                                             bool exists) -> ToolResult<bool> {
    OXV_TRY(to, frame_parent(door, settled, "重命名失败"));
    if (!exists) {
      direct = ops.rename_at(from.dir.fd(), from.name, to->dir.fd(), to->name, RENAME_NOREPLACE);
      // Only a lost name asks for another round. Success and every other errno end the loop and
      // are judged below.
      return direct != EEXIST;
    }
    OXV_TRY(auto aside, allocate_temp_path(settled, "backup"));
    std::string aside_name = aside.filename().native();
    if (const int err = ops.rename_at(to->dir.fd(), to->name, to->dir.fd(), aside_name, RENAME_NOREPLACE); err != 0) {
      return tool_error(fmt::format("无法暂存被覆盖目标 {}：{}", path_guard::path_text(settled), frame_os_error(err)));
    }
    // Set only once the old target has really been moved, so a value here means there is something
    // to remove or restore.
    backup = std::move(aside_name);
    direct = ops.rename_at(from.dir.fd(), from.name, to->dir.fd(), to->name, 0);
    return true;
  }));
  if (outcome.skip()) return outcome;
  const std::filesystem::path placed = *outcome.target;

  if (direct == 0) {
    if (backup) {
      // The backup may be a file or a folder tree. The move stands even if this fails; the error
      // names the leftover.
      if (auto removed = to->dir.remove_all(*backup); !removed) {
        return tool_error(fmt::format("移动已完成，但旧目标备份清理失败 {}：{}", path_guard::path_text(placed.parent_path() / *backup),
                                      removed.error().cause()));
      }
    }
    return outcome;
  }
  // The old target goes back before any error or handover, so `elsewhere` meets the same collision
  // this function started with. The restore refuses to replace a newcomer, and its failure is
  // reported together with the errno of the move.
  if (backup) {
    if (const int err = ops.rename_at(to->dir.fd(), *backup, to->dir.fd(), to->name, RENAME_NOREPLACE); err != 0) {
      return tool_error(fmt::format("移动失败且目标回滚失败 {}：{}；{}", path_guard::path_text(placed), frame_os_error(direct),
                                    frame_os_error(err)));
    }
  }
  // Between two folders held open a rename fails across file systems only by EXDEV; any other failure
  // (the source gone, no permission) is the call's, and no copy by name follows it.
  if (direct == EXDEV) return elsewhere();
  return tool_error(
      fmt::format("重命名失败 {} -> {}：{}", path_guard::path_text(source), path_guard::path_text(placed), frame_os_error(direct)));
}

// Judges by the result object alone: {"status": "moved"} counts as a change, but the same object
// with "dry_run": true does not, nor does a missing or unlisted status. A tool that introduces a
// new status word for a change must add it to this list, or finish_with_change sends no event for
// it.
bool changes_workspace(const oxv::Json& result) {
  if (!result.is_object()) return false;
  if (auto it = result.find("dry_run"); it != result.end() && it->is_boolean() && it->get<bool>()) return false;
  auto status = result.find("status");
  if (status == result.end() || !status->is_string()) return false;
  const auto& word = status->get_ref<const std::string&>();
  for (std::string_view changed :
       {"created", "copied", "moved", "renamed", "trashed", "deleted", "archived", "unarchived", "restored"}) {
    if (word == changed) return true;
  }
  return false;
}

// Works on a copy, so the added "operation" key and the identity stamp do not show up in the
// tool's own result. Without an app or a "main" window it does nothing.
void emit_file_change(const tool::ToolContext& context, std::string_view tool_name, const oxv::Json& result) {
  if (context.app == nullptr || !context.app->has_window("main")) return;
  oxv::Json payload = result;
  if (payload.is_object()) payload["operation"] = tool_name;
  // A failed emission is the window's loss, not the operation's.
  (void)context.app->emit_to("main", "agent://file_change", context.identity.stamp(std::move(payload)));
}

std::vector<std::string> read_capabilities() { return {"workspace_read", "file_management"}; }
std::vector<std::string> write_capabilities() { return {"workspace_write", "file_management"}; }
std::vector<std::string> archive_capabilities() { return {"workspace_write", "file_management", "archive"}; }

oxv::Json string_const_schema(std::string_view word) { return {{"type", "string"}, {"const", word}}; }

// Starts from an explicit array, so an empty word list still gives an "enum" array.
oxv::Json string_enum_schema(const std::vector<std::string_view>& words) {
  oxv::Json list = oxv::Json::array();
  for (auto word : words) list.push_back(word);
  return {{"type", "string"}, {"enum", std::move(list)}};
}

// These words must stay the same as those of collision_word.
oxv::Json collision_schema() { return string_enum_schema({"error", "skip", "overwrite", "rename"}); }

// Mirrors OperationSummary::to_json. Extra properties are forbidden and all four are required, so
// a new counter has to be added there and in both lists here.
oxv::Json summary_schema() {
  oxv::Json properties = oxv::Json::object();
  for (const char* key : {"entries", "files", "directories", "bytes"}) properties[key] = {{"type", "integer"}};
  return {{"type", "object"},
          {"additionalProperties", false},
          {"properties", std::move(properties)},
          {"required", {"entries", "files", "directories", "bytes"}}};
}

oxv::Json path_property_schema() { return {{"type", "string"}, {"minLength", 1}, {"maxLength", path_guard::kMaxPathChars}}; }
oxv::Json dry_run_property_schema() { return {{"type", "boolean"}, {"default", false}}; }
// Defaults to "error", so a call that names no policy cannot replace an existing target.
oxv::Json collision_property_schema() {
  oxv::Json out = collision_schema();
  out["default"] = "error";
  return out;
}
// Shares its maximum with check_limits, so the schema and the runtime check agree.
oxv::Json max_entries_property_schema() {
  return {{"type", "integer"}, {"minimum", 1}, {"maximum", kMaxEntriesLimit}, {"default", 20000}};
}
// The default is 100 * 1024^3 bytes, or 100 GiB.
oxv::Json max_bytes_property_schema() {
  return {{"type", "integer"}, {"minimum", 1}, {"maximum", kMaxBytesLimit}, {"default", 107374182400ULL}};
}

agent_records::tool::ToolOutput structured_output(oxv::Json result) {
  agent_records::tool::ToolOutput out;
  out.structured = std::move(result);
  return out;
}

// The event is sent first because the return statement moves the result away.
agent_records::tool::ToolOutput finish_with_change(const tool::ToolContext& context, std::string_view name, oxv::Json result) {
  if (changes_workspace(result)) emit_file_change(context, name, result);
  return structured_output(std::move(result));
}

// Values are copied, since an initializer list gives only const access. If a key appears twice,
// the later value wins.
oxv::Json fs_object(std::initializer_list<std::pair<const char*, oxv::Json>> members) {
  oxv::Json out = oxv::Json::object();
  for (const auto& [key, value] : members) out[key] = value;
  return out;
}

}  // namespace agent::tools::fs_manage
