#include "run_records/workspace_rollback.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "common/beneath.h"
#include "common/fs.h"
#include "office_store/office_open_lock.h"
#include "office_store/store.h"
#include "run_records/undo_writes.h"
#include "run_records/workspace_backup.h"
#include "run_records/worktree_task.h"

namespace agent::workspace_backup {

namespace {

using agent::worktree_task::strip_verbatim_prefix;

struct PlannedEntry {
  const BackupEntry* entry;
  std::filesystem::path path;      // rebuilt below the canonical root; empty for a skipped entry
  std::filesystem::path relative;  // the same below the root, for every act
};

constexpr std::string_view kRollbackLinkRefusal = "拒绝回滚经过工作区内符号链接的路径：";

// The temporary file of a restored file: its name with the extension replaced by "rollback-tmp-<pid>",
// cut to fit the file-name limit.
std::string rb_temp_name(const std::filesystem::path& relative) {
  const std::string suffix = ".rollback-tmp-" + std::to_string(::getpid());
  const std::string stem = std::filesystem::path(relative.filename()).replace_extension().string();
  return agent::undo_writes::fitted_name("", stem, suffix);
}

// The components of `path` after `root` when `root` is a whole-component prefix of it.
std::optional<std::vector<std::filesystem::path>> below(const std::filesystem::path& path,
                                                         const std::filesystem::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r) {
    if (r->empty()) continue;  // a trailing separator of the root
    if (p == path.end() || *p != *r) return std::nullopt;
    ++p;
  }
  return std::vector<std::filesystem::path>(p, path.end());
}

oxv::Result<WorkspaceRollbackSummary> rollback_workspace(std::string_view session_id,
                                                         const std::filesystem::path& workspace_root,
                                                         uint32_t keep_messages, const std::set<std::string>* skip,
                                                         const std::vector<undo_guard::SnapshotMark>& after,
                                                         bool destructive) {
  if (!office_store::is_safe_id(session_id)) return oxv::fail("invalid session_id");
  auto canonical = oxv::fs::canonical(workspace_root);
  if (!canonical) return oxv::fail(fmt::format("工作区目录无法访问 {}: {}", workspace_root.string(), canonical.error()));
  const std::filesystem::path plain_root = strip_verbatim_prefix(*canonical);

  const std::vector<BackupEntry> entries = read_session_journal(session_id);
  std::vector<BackupEntry> kept;
  std::vector<const BackupEntry*> undo;
  for (const BackupEntry& entry : entries) {
    if (entry.message_count_before < keep_messages) kept.push_back(entry);
    else undo.push_back(&entry);
  }
  WorkspaceRollbackSummary summary;
  summary.session_id = std::string(session_id);
  summary.keep_messages = keep_messages;
  if (undo.empty()) return summary;

  // Every look and every act below the workspace goes through this one descriptor, so a folder swapped
  // for a link while the rollback runs is met as a link, never passed through.
  auto opened = oxv::fs::BeneathDir::open(plain_root);
  if (!opened) return oxv::fail(fmt::format("工作区目录无法访问 {}: {}", workspace_root.string(), opened.error()));
  const oxv::fs::BeneathDir& dir = *opened;
  auto link_refusal = [&](const std::filesystem::path& relative) {
    return oxv::fail(std::string(kRollbackLinkRefusal) + agent::undo_writes::link_named(dir, relative).string());
  };

  // Checking: nothing changes until every entry passed.
  std::vector<PlannedEntry> plan;
  for (const BackupEntry* entry : undo) {
    if (entry->skipped_reason) {
      plan.push_back({entry, {}, {}});
      continue;
    }
    const std::filesystem::path recorded(entry->target_path);
    const std::filesystem::path plain = strip_verbatim_prefix(recorded);
    if (plain.empty() || !plain.native().starts_with('/'))
      return oxv::fail("回滚路径必须为绝对路径：" + entry->target_path);
    std::optional<std::vector<std::filesystem::path>> rest = below(plain, plain_root);
    if (!rest) rest = below(plain, strip_verbatim_prefix(workspace_root));
    if (!rest) rest = below(recorded, *canonical);
    if (!rest) rest = below(recorded, workspace_root);
    if (!rest) return oxv::fail("拒绝回滚超出工作区边界的路径：" + entry->target_path);
    std::filesystem::path rebuilt = plain_root;
    std::filesystem::path relative;
    for (const std::filesystem::path& part : *rest) {
      if (part.empty() || part == ".") continue;
      if (part == ".." || part.has_root_name() || part.has_root_directory())
        return oxv::fail("回滚路径包含非法相对段：" + entry->target_path);
      rebuilt /= part;
      relative /= part;
      auto st = dir.stat(relative);
      if (st ? S_ISLNK(st->st_mode) : st.error().link_met())
        return oxv::fail(std::string(kRollbackLinkRefusal) + rebuilt.string());
    }
    if (skip && !skip->empty() && skip->count(relative.generic_string())) continue;
    if (auto st = dir.stat(relative); st && S_ISREG(st->st_mode))
      OXV_TRY_VOID(office_open_lock::ensure_not_open_locked(rebuilt, false));
    if (entry->existed_before) {
      if (!entry->blob_sha256) return oxv::fail("回滚快照缺少内容哈希：" + rebuilt.string());
      // A digest names the blob file; anything but 64 hex digits could name a file elsewhere.
      const std::string& digest = *entry->blob_sha256;
      const bool hex = digest.size() == 64 && digest.find_first_not_of("0123456789abcdef") == std::string::npos;
      struct stat blob{};
      if (!hex || ::stat(blob_path(digest).c_str(), &blob) != 0 || !S_ISREG(blob.st_mode))
        return oxv::fail("回滚快照数据块已过期或缺失（" + rebuilt.string() + "），已中止文件回滚以保护当前工作区");
    }
    plan.push_back({entry, rebuilt, relative});
  }

  // Later work: per file, what the undone turns left against what is there now.
  std::set<std::string> restored, deleted, skipped;
  std::map<std::string, std::vector<const BackupEntry*>> by_path;
  std::map<std::string, std::filesystem::path> relative_of;
  for (const PlannedEntry& planned : plan) {
    if (planned.entry->skipped_reason) continue;
    by_path[planned.path.string()].push_back(planned.entry);
    relative_of.emplace(planned.path.string(), planned.relative);
  }
  std::set<std::string> keep, copy;
  for (const auto& [path, path_entries] : by_path) {
    const std::filesystem::path& relative = relative_of.at(path);
    const undo_guard::TurnLeft left = undo_guard::turn_left(plain_root, relative.generic_string(), path_entries, after);
    const undo_guard::Verdict verdict = undo_guard::judge(dir, relative, path, left, summary.kept_files);
    if (verdict == undo_guard::Verdict::keep) {
      keep.insert(path);
      skipped.insert(path);
    } else if (verdict == undo_guard::Verdict::undo_keeping_copy) {
      copy.insert(path);
    }
  }
  std::erase_if(plan, [&](const PlannedEntry& planned) { return keep.contains(planned.path.string()); });
  for (const std::string& path : copy) {
    OXV_TRY_VOID(undo_guard::keep_copy_beside(dir, relative_of.at(path), path, kRollbackLinkRefusal, summary.kept_files));
  }

  // Applying, newest first, so the oldest state of each file is the one left.
  for (auto it = plan.rbegin(); it != plan.rend(); ++it) {
    const BackupEntry& entry = *it->entry;
    const std::filesystem::path& path = it->path;
    if (entry.skipped_reason) {
      if (skipped.insert(entry.target_path).second)
        summary.kept_files.push_back({entry.target_path, *entry.skipped_reason, entry.target_path});
      continue;
    }
    if (entry.existed_before) {
      const std::filesystem::path blob = blob_path(*entry.blob_sha256);
      auto bytes = oxv::fs::read_regular_file(blob);
      if (!bytes) return oxv::fail(fmt::format("读取快照块失败 {}：{}", blob.string(), bytes.error().cause));
      auto written = agent::undo_writes::put_back(dir, it->relative, rb_temp_name(it->relative), *bytes, false);
      if (!written) {
        const agent::undo_writes::PutError& error = written.error();
        if (error.error.link_met()) return link_refusal(it->relative);
        const char* what = error.stage == agent::undo_writes::PutStage::parent   ? "恢复父目录失败"
                           : error.stage == agent::undo_writes::PutStage::commit ? "提交回滚恢复文件失败"
                                                                                 : "写入回滚临时文件失败";
        const std::filesystem::path shown = error.stage == agent::undo_writes::PutStage::parent ? path.parent_path() : path;
        return oxv::fail(fmt::format("{} {}：{}", what, shown.string(), error.error.cause()));
      }
      deleted.erase(path.string());
      restored.insert(path.string());
    } else {
      auto removed = agent::undo_writes::remove_entry(dir, it->relative, /*regular_only=*/false);
      if (!removed) {
        if (removed.error().link_met()) return link_refusal(it->relative);
        return oxv::fail(fmt::format("清理本轮新建文件失败 {}：{}", path.string(), removed.error().cause()));
      }
      restored.erase(path.string());
      deleted.insert(path.string());
    }
    ++summary.entries_reverted;
  }

  if (destructive) OXV_TRY_VOID(write_session_journal(session_id, kept));
  summary.restored_files.assign(restored.begin(), restored.end());
  summary.deleted_created_files.assign(deleted.begin(), deleted.end());
  summary.skipped_files.assign(skipped.begin(), skipped.end());
  return summary;
}

}  // namespace

oxv::Json WorkspaceRollbackSummary::to_json() const {
  oxv::Json out = oxv::Json::object();
  out["session_id"] = session_id;
  out["keep_messages"] = keep_messages;
  out["entries_reverted"] = entries_reverted;
  out["restored_files"] = restored_files;
  out["deleted_created_files"] = deleted_created_files;
  out["skipped_files"] = skipped_files;
  out["kept_files"] = undo_guard::to_json_value(kept_files);
  return out;
}

oxv::Result<WorkspaceRollbackSummary> rollback_workspace_for_session(std::string_view session_id,
                                                                     const std::filesystem::path& workspace_root,
                                                                     uint32_t keep_messages,
                                                                     const std::vector<undo_guard::SnapshotMark>& after) {
  return rollback_workspace(session_id, workspace_root, keep_messages, nullptr, after, true);
}

oxv::Result<WorkspaceRollbackSummary> rollback_workspace_non_destructive_for_session(
    std::string_view session_id, const std::filesystem::path& workspace_root, uint32_t keep_messages,
    const std::set<std::string>& skip, const std::vector<undo_guard::SnapshotMark>& after) {
  return rollback_workspace(session_id, workspace_root, keep_messages, &skip, after, false);
}

}  // namespace agent::workspace_backup
