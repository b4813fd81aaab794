/*
 * Undoes journalled file changes in two steps, a plan and its application. Planning splits the
 * journal by message count, turns each recorded path into one relative to the workspace, checks
 * it, and then decides file by file whether to undo or leave it. Applying takes the plan, walks
 * its entries from newest to oldest and puts back saved bytes or removes created files. Both steps
 * work through the one directory descriptor that the plan holds, and the two wrappers at the end
 * run them in that order.
 */
#include "run_records/workspace_rollback.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

namespace run_records::workspace_backup {

namespace {

using run_records::worktree_task::strip_verbatim_prefix;

constexpr std::string_view kRollbackLinkRefusal = "拒绝回滚经过工作区内符号链接的路径：";

// The temporary file of a restored file: its name with the extension replaced by "rollback-tmp-<pid>",
// cut to fit the file-name limit.
std::string rb_temp_name(const std::filesystem::path& relative) {
  // For "docs/report.md" in process 4242 the stem is "report" and the suffix ".rollback-tmp-4242",
  // so the result is "report.rollback-tmp-4242" when it fits. The folder part is dropped here; the
  // caller passes `relative` separately.
  const std::string suffix = ".rollback-tmp-" + std::to_string(::getpid());
  const std::string stem = std::filesystem::path(relative.filename()).replace_extension().string();
  return run_records::undo_writes::fitted_name("", stem, suffix);
}

// The components of `path` after `root` when `root` is a whole-component prefix of it.
std::optional<std::vector<std::filesystem::path>> below(const std::filesystem::path& path,
                                                         const std::filesystem::path& root) {
  // Comparing components rather than characters keeps "/w/app2/a" from counting as inside
  // "/w/app", while "/w/app/src/a.c" gives {"src", "a.c"}. A path equal to the root gives an empty
  // list, not nullopt. The test is purely lexical, so a ".." after the root is handed back for the
  // caller to judge.
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r) {
    if (r->empty()) continue;  // a trailing separator of the root
    if (p == path.end() || *p != *r) return std::nullopt;
    ++p;
  }
  return std::vector<std::filesystem::path>(p, path.end());
}

}  // namespace

// Works in three passes: split the journal, check every path to be undone, then judge each file.
// An unusable path, a locked document or a missing blob is an error, but obstacles come back
// inside a successful plan, so a caller must look at `obstacles` or let the apply step refuse.
oxv::Result<RollbackPlan> plan_workspace_rollback(std::string_view session_id,
                                                  const std::filesystem::path& workspace_root, uint32_t keep_messages,
                                                  const std::set<std::string>* skip,
                                                  const std::vector<undo_guard::TurnMark>& turns) {
  if (!office_store::is_safe_id(session_id)) return oxv::fail("invalid session_id");
  auto canonical = oxv::fs::canonical(workspace_root);
  if (!canonical) return oxv::fail(fmt::format("工作区目录无法访问 {}: {}", workspace_root.string(), canonical.error()));
  const std::filesystem::path plain_root = strip_verbatim_prefix(*canonical);

  RollbackPlan plan;
  plan.session_id = std::string(session_id);
  plan.keep_messages = keep_messages;
  plan.summary.session_id = plan.session_id;
  plan.summary.keep_messages = keep_messages;
  // `by_path`, `placed` and `unplaced_too_large` below hold pointers into this vector, so it must
  // not grow or be reordered once the split is done. With keep_messages 4, an entry made at count
  // 3 is kept and one made at 4 is undone.
  std::vector<BackupEntry> undo;
  for (BackupEntry& entry : read_session_journal(session_id)) {
    if (entry.message_count_before < keep_messages) plan.kept_entries.push_back(std::move(entry));
    else undo.push_back(std::move(entry));
  }
  // This plan has no open directory and `anything` is false, which makes the apply step return the
  // bare summary without touching the journal.
  if (undo.empty()) return plan;
  plan.anything = true;

  // Every look and every act below the workspace goes through this one descriptor, so a folder swapped
  // for a link while the rollback runs is met as a link, never passed through.
  auto opened = oxv::fs::BeneathDir::open(plain_root);
  if (!opened) return oxv::fail(fmt::format("工作区目录无法访问 {}: {}", workspace_root.string(), opened.error()));
  // Moved into the plan so that applying acts on the same directory that was checked here, even if
  // its name points elsewhere by then.
  plan.dir = std::move(*opened);
  const oxv::fs::BeneathDir& dir = *plan.dir;

  // Checking: nothing changes until every entry passed. A path that leaves the workspace or climbs out
  // of it refuses at once; what stands in the way of a path is gathered, so the refusal names them all.
  std::vector<const BackupEntry*> unplaced_too_large;
  std::map<std::string, std::vector<const BackupEntry*>> by_path;  // relative -> entries, journal order
  std::set<std::string> blocked;
  std::vector<std::pair<const BackupEntry*, std::filesystem::path>> placed;  // journal order
  for (const BackupEntry& entry : undo) {
    const std::filesystem::path recorded(entry.target_path);
    const std::filesystem::path plain = strip_verbatim_prefix(recorded);
    const bool absolute = !plain.empty() && plain.native().starts_with('/');
    std::optional<std::vector<std::filesystem::path>> rest;
    // An entry may spell the workspace as it was given or as it resolves, so both spellings are
    // tried. If "/w/link" resolves to "/data/ws", the entry "/w/link/a.txt" fails the first test
    // and the second gives "a.txt".
    if (absolute) {
      rest = below(plain, plain_root);
      if (!rest) rest = below(plain, strip_verbatim_prefix(workspace_root));
      if (!rest) rest = below(recorded, *canonical);
      if (!rest) rest = below(recorded, workspace_root);
    }
    std::filesystem::path relative;
    bool climbs = false;
    // Any ".." counts as climbing, even in "src/../a.txt", which would stay inside. A rooted part
    // counts too, because appending it would replace `relative` instead of extending it. With no
    // `rest` the loop does not run and `relative` stays empty.
    for (const std::filesystem::path& part : rest.value_or(std::vector<std::filesystem::path>{})) {
      if (part.empty() || part == ".") continue;
      if (part == ".." || part.has_root_name() || part.has_root_directory()) climbs = true;
      relative /= part;
    }
    if (entry.skipped_reason && (!rest || climbs || relative.empty())) {
      // Saved without content and never written to: named by its recorded path, as it stands.
      unplaced_too_large.push_back(&entry);
      continue;
    }
    if (!absolute) return oxv::fail("回滚路径必须为绝对路径：" + entry.target_path);
    if (!rest) return oxv::fail("拒绝回滚超出工作区边界的路径：" + entry.target_path);
    if (climbs || relative.empty()) return oxv::fail("回滚路径包含非法相对段：" + entry.target_path);
    const std::string key = relative.generic_string();
    // A path left to the caller drops out before it reaches `handled`, and it is not checked for
    // obstacles, locks or blobs.
    if (skip && skip->contains(key)) continue;
    plan.handled.insert(key);
    by_path[key].push_back(&entry);
    placed.emplace_back(&entry, relative);
    // An entry without content is never applied, so it needs no further check, but it is already
    // in `by_path` and therefore still counts when its file is judged.
    if (entry.skipped_reason) continue;
    // One obstacle per path is enough; later entries of the same path would only repeat it.
    if (blocked.contains(key)) continue;
    if (auto obstacle = undo_guard::in_the_way(dir, relative, entry.existed_before)) {
      plan.obstacles.push_back(std::move(*obstacle));
      blocked.insert(key);
      continue;
    }
    const std::filesystem::path rebuilt = plain_root / relative;
    if (auto st = dir.stat(relative); st && S_ISREG(st->st_mode))
      OXV_TRY_VOID(office_open_lock::ensure_not_open_locked(rebuilt, false));
    if (entry.existed_before) {
      if (!entry.blob_sha256) return oxv::fail("回滚快照缺少内容哈希：" + rebuilt.string());
      // A digest names the blob file; anything but 64 hex digits could name a file elsewhere.
      const std::string& digest = *entry.blob_sha256;
      const bool hex = digest.size() == 64 && digest.find_first_not_of("0123456789abcdef") == std::string::npos;
      struct stat blob{};
      // Looking for each blob now finds a missing one before the first write instead of halfway
      // through the undo. The hex test comes first, so blob_path never sees an unchecked digest.
      if (!hex || ::stat(blob_path(digest).c_str(), &blob) != 0 || !S_ISREG(blob.st_mode))
        return oxv::fail("回滚快照数据块已过期或缺失（" + rebuilt.string() + "），已中止文件回滚以保护当前工作区");
    }
  }
  if (!plan.obstacles.empty()) return plan;

  // Per file: what the undone turns left, at every boundary, against what is there now.
  std::set<std::string> skipped, recreated;
  std::set<std::string> undone_paths;
  for (const auto& [key, path_entries] : by_path) {
    const std::filesystem::path relative(key);
    const std::filesystem::path path = plain_root / relative;
    // A change the journal could only note the size of: what it replaced is lost to the undo.
    auto unsaved = std::find_if(path_entries.begin(), path_entries.end(),
                                [](const BackupEntry* entry) { return entry->skipped_reason.has_value(); });
    // With entries made at counts 4 and 6, the goal is the state before the one at 4, since the
    // list is in journal order. If any entry lacks its content, the oldest such entry sets the
    // goal instead.
    const undo_guard::PathState goal =
        undo_guard::state_before(unsaved != path_entries.end() ? **unsaved : *path_entries.front());
    const undo_guard::PathHistory history = undo_guard::path_history(plain_root, key, path_entries, turns);
    const undo_guard::Judgement judged = undo_guard::judge(dir, relative, path, history, goal, plan.summary.kept_files);
    // The verdict covers the whole file, so either all its saved entries are applied or none.
    // `keep` reports the file as skipped and `leave` passes over it without adding it to a list
    // here; undo_keeping_copy also falls through to the undo, after noting the copy.
    if (judged.verdict == undo_guard::Verdict::keep) {
      skipped.insert(path.string());
      continue;
    }
    if (judged.verdict == undo_guard::Verdict::leave) continue;
    if (judged.verdict == undo_guard::Verdict::undo_keeping_copy) plan.copies.insert(path.string());
    if (judged.recreates) recreated.insert(path.string());
    undone_paths.insert(key);
  }
  for (const BackupEntry* entry : unplaced_too_large) {
    // The insert succeeds once per recorded path, so several oversized entries for one file give a
    // single kept_files item.
    if (skipped.insert(entry->target_path).second)
      plan.summary.kept_files.push_back({entry->target_path, *entry->skipped_reason, entry->target_path});
  }
  // The entries to apply: those of the files to undo, but for entries saved without content, which
  // put nothing back (a file whose oldest state is such was kept above).
  for (const auto& [entry, relative] : placed) {
    if (entry->skipped_reason) continue;
    if (!undone_paths.contains(relative.generic_string())) continue;
    // Entries are copied because `undo` ends with this function. The two pushes must stay paired:
    // the apply step reads to_apply[i] and relative_of[i] together.
    plan.to_apply.push_back(*entry);
    plan.relative_of.push_back(relative);
  }
  plan.summary.skipped_files.assign(skipped.begin(), skipped.end());
  plan.summary.recreated_files.assign(recreated.begin(), recreated.end());
  return plan;
}

// Stops at the first failure and does not take back what it has already changed. The journal is
// written last, so after such a failure it still holds the undone entries.
oxv::Result<WorkspaceRollbackSummary> apply_workspace_rollback(RollbackPlan& plan, bool destructive) {
  WorkspaceRollbackSummary summary = plan.summary;
  if (!plan.obstacles.empty()) return oxv::fail(undo_guard::refusal_text(plan.obstacles));
  if (!plan.anything || !plan.dir) return summary;
  const oxv::fs::BeneathDir& dir = *plan.dir;
  auto link_refusal = [&](const std::filesystem::path& relative) {
    return oxv::fail(std::string(kRollbackLinkRefusal) + run_records::undo_writes::link_named(dir, relative).string());
  };
  // Copies come before any restore or removal, which would otherwise destroy the later content
  // they are meant to preserve.
  for (const std::string& path : plan.copies) {
    const std::filesystem::path relative = std::filesystem::path(path).lexically_relative(dir.path());
    OXV_TRY_VOID(undo_guard::keep_copy_beside(dir, relative, path, kRollbackLinkRefusal, summary.kept_files));
  }

  // Applying, newest first, so the oldest state of each file is the one left.
  std::set<std::string> restored, deleted;
  // The test decrements after comparing, so three entries visit 2, 1, 0 and an empty list visits
  // none. For a file created at count 4 and edited at 6, the edit's entry first restores the
  // created content, then the creation's entry removes the file.
  for (std::size_t i = plan.to_apply.size(); i-- > 0;) {
    const BackupEntry& entry = plan.to_apply[i];
    const std::filesystem::path& relative = plan.relative_of[i];
    const std::filesystem::path path = dir.path() / relative;
    if (entry.existed_before) {
      const std::filesystem::path blob = blob_path(*entry.blob_sha256);
      auto bytes = oxv::fs::read_regular_file(blob);
      if (!bytes) return oxv::fail(fmt::format("读取快照块失败 {}：{}", blob.string(), bytes.error().cause));
      auto written = run_records::undo_writes::put_back(dir, relative, rb_temp_name(relative), *bytes, false);
      if (!written) {
        const run_records::undo_writes::PutError& error = written.error();
        if (error.error.link_met()) return link_refusal(relative);
        const char* what = error.stage == run_records::undo_writes::PutStage::parent   ? "恢复父目录失败"
                           : error.stage == run_records::undo_writes::PutStage::commit ? "提交回滚恢复文件失败"
                                                                                 : "写入回滚临时文件失败";
        const std::filesystem::path shown = error.stage == run_records::undo_writes::PutStage::parent ? path.parent_path() : path;
        return oxv::fail(fmt::format("{} {}：{}", what, shown.string(), error.error.cause()));
      }
      // A path sits in at most one of the two sets, and the last step applied to it, its oldest
      // entry, decides which.
      deleted.erase(path.string());
      restored.insert(path.string());
    } else {
      auto removed = run_records::undo_writes::remove_entry(dir, relative, /*regular_only=*/false);
      if (!removed) {
        if (removed.error().link_met()) return link_refusal(relative);
        return oxv::fail(fmt::format("清理本轮新建文件失败 {}：{}", path.string(), removed.error().cause()));
      }
      restored.erase(path.string());
      deleted.insert(path.string());
    }
    // Counts entries, not files: three undone edits of one file add 3 here but one path to
    // `restored`.
    ++summary.entries_reverted;
  }

  // Reached only when every entry went through. It replaces the whole journal with the entries the
  // plan set aside when it read it.
  if (destructive) OXV_TRY_VOID(write_session_journal(plan.session_id, plan.kept_entries));
  summary.restored_files.assign(restored.begin(), restored.end());
  summary.deleted_created_files.assign(deleted.begin(), deleted.end());
  return summary;
}

oxv::Json WorkspaceRollbackSummary::to_json() const {
  oxv::Json out = oxv::Json::object();
  out["session_id"] = session_id;
  out["keep_messages"] = keep_messages;
  out["entries_reverted"] = entries_reverted;
  out["restored_files"] = restored_files;
  out["deleted_created_files"] = deleted_created_files;
  out["skipped_files"] = skipped_files;
  out["kept_files"] = undo_guard::to_json_value(kept_files);
  out["recreated_files"] = recreated_files;
  if (std::string notice = undo_guard::notice_text(kept_files, recreated_files); !notice.empty()) out["notice"] = notice;
  return out;
}

oxv::Result<WorkspaceRollbackSummary> rollback_workspace_for_session(std::string_view session_id,
                                                                     const std::filesystem::path& workspace_root,
                                                                     uint32_t keep_messages,
                                                                     const std::vector<undo_guard::TurnMark>& turns) {
  OXV_TRY(RollbackPlan plan, plan_workspace_rollback(session_id, workspace_root, keep_messages, nullptr, turns));
  return apply_workspace_rollback(plan, true);
}

oxv::Result<WorkspaceRollbackSummary> rollback_workspace_non_destructive_for_session(
    std::string_view session_id, const std::filesystem::path& workspace_root, uint32_t keep_messages,
    const std::set<std::string>& skip, const std::vector<undo_guard::TurnMark>& turns) {
  OXV_TRY(RollbackPlan plan, plan_workspace_rollback(session_id, workspace_root, keep_messages, &skip, turns));
  // With false the journal keeps the undone entries, so a later plan for the same point finds them
  // again.
  return apply_workspace_rollback(plan, false);
}

}  // namespace run_records::workspace_backup
