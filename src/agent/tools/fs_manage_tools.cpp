/*
 * Runs the agent's calls that inspect, create, copy, move, rename and permanently delete entries
 * in a workspace, and describes their JSON inputs and outputs. An execute method turns the tool
 * context into an FsOpContext, hands the arguments to an operation and wraps the JSON that comes
 * back. Operations that change the disk decode and guard the paths first, settle collisions or
 * scan the source, answer a skip or dry run, test for cancellation, and only then act. OXV_TRY
 * passes a failure straight up, so later steps don't run after an error. Move, rename and delete
 * also record the workspace state before they start, which has to happen while the source is still
 * in place.
 */
#include "agent/tools/fs_manage_tools.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <system_error>

#include "agent/tools/fs_manage_params.h"
#include "agent/tools/fs_manage_transfer.h"
#include "agent/tools/fs_text.h"
#include "agent/tools/tool_args.h"
#include "common/text.h"
#include "path_guard/fs_manage_guard.h"
#include "path_guard/tool_paths.h"
#include "run_records/workspace_backup.h"

namespace agent::tools::fs_manage {

namespace {

using agent_records::tool::tool_error;
using agent_records::tool::ToolResult;

// Shared by the input schema and the check in execute, so the advertised and the enforced limit
// stay equal. The requested folder has depth 0; with max_depth 64, folders at depth 64 are still
// listed but theirs are not entered.
constexpr uint64_t kStatMaxDepth = 64;

// ---- fs_stat -------------------------------------------------------------------------------------------

struct StatWalk {
  // entries counts each listed name once, whatever its kind, and is the number max_entries limits;
  // the root is not in it. The other counters can overlap: a regular file whose lstat fails adds
  // to both files and unreadable, and a subfolder that can't be opened is already in directories.
  uint64_t entries = 0, files = 0, directories = 0, symlinks = 0, bytes = 0, unreadable = 0;
  // Either flag means the totals cover only part of the tree. The counts gathered up to that point
  // are kept and reported, not thrown away.
  bool truncated = false, cancelled = false;
};

// Adds up the tree under `root` into `walk` with an explicit stack instead of recursion, so depth
// costs heap and not call stack. A folder's whole listing is counted before any of its subfolders
// is entered. With a/, b/ and c.txt in the root, those three are counted first, then b is entered
// before a, because the last folder pushed is popped first.
void stat_summarize(const std::filesystem::path& root, uint64_t max_depth, uint64_t max_entries,
                    const agent_records::CancelToken& cancel, StatWalk& walk) {
  std::vector<std::pair<std::filesystem::path, uint64_t>> stack{{root, 0}};
  while (!stack.empty()) {
    // The pair is moved out before pop_back destroys the element; a reference into the stack would
    // dangle after the pop and after later pushes.
    auto [folder, depth] = std::move(stack.back());
    stack.pop_back();
    // Cancellation is looked at once per folder, so a single very large folder is finished before
    // the walk stops.
    if (cancel.is_cancelled()) {
      walk.cancelled = true;
      return;
    }
    struct stat info {};
    // The type is taken anew with lstat, because the entry may have changed since its parent was
    // listed. A folder replaced by a symlink fails S_ISDIR here and is counted as unreadable
    // instead of being followed.
    if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
      ++walk.unreadable;
      continue;
    }
    // The deleter closes the handle on whichever way the loop body is left, including an exception
    // while names are collected.
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
    if (!dir) {
      ++walk.unreadable;
      continue;
    }
    // Names are copied out because the dirent that readdir returns may be overwritten by the next
    // call.
    std::vector<std::pair<std::string, unsigned char>> listed;
    while (const dirent* item = ::readdir(dir.get())) {
      const std::string_view name = item->d_name;
      if (name == "." || name == "..") continue;
      listed.emplace_back(std::string(name), item->d_type);
    }
    // The listing is complete, so the handle is given back before the entries are examined; the
    // walk never holds more than one folder open.
    dir.reset();
    // readdir gives no fixed order. Sorting by name makes a walk cut short by max_entries count
    // the same entries each time on an unchanged tree.
    std::sort(listed.begin(), listed.end());
    for (const auto& [name, listed_type] : listed) {
      // Tested before an entry is counted, so truncated is set only when there is one more entry
      // than allowed. With max_entries 2, a folder of exactly two files ends with entries 2 and
      // truncated false; a third file sets truncated and ends the walk.
      if (walk.entries >= max_entries) {
        walk.truncated = true;
        walk.cancelled = false;
        return;
      }
      const auto path = folder / name;
      unsigned char type = listed_type;
      // Some file systems don't fill in d_type, so the kind is looked up with lstat. If that
      // fails, type stays DT_UNKNOWN and the branches below leave the entry alone, since it has
      // just been counted as unreadable.
      if (type == DT_UNKNOWN) {
        struct stat probe {};
        if (::lstat(path.c_str(), &probe) != 0) {
          ++walk.unreadable;
        } else {
          // DT_FIFO stands here for whatever is not a folder, link or regular file, sockets and
          // devices included; the last branch below treats those kinds alike.
          type = S_ISDIR(probe.st_mode) ? DT_DIR : S_ISLNK(probe.st_mode) ? DT_LNK : S_ISREG(probe.st_mode) ? DT_REG : DT_FIFO;
        }
      }
      if (type == DT_DIR) {
        ++walk.directories;
        // A folder at the depth limit is counted but not entered, and it sets truncated even if it
        // is empty, since its content was not looked at. With max_depth 0 the root's own entries
        // are counted and any subfolder among them marks the result as truncated.
        if (depth < max_depth) {
          stack.emplace_back(path, depth + 1);
        } else {
          walk.truncated = true;
        }
      } else if (type == DT_LNK) {
        ++walk.symlinks;
      } else if (type == DT_REG) {
        // The listing gives no size, so regular files need this lstat. It also shows a file
        // swapped for a symlink since the listing, which is then counted as a link and adds no
        // bytes.
        struct stat file {};
        if (::lstat(path.c_str(), &file) != 0) {
          ++walk.unreadable;
          ++walk.files;
        } else if (S_ISLNK(file.st_mode)) {
          ++walk.symlinks;
        } else {
          const auto size = static_cast<uint64_t>(file.st_size);
          // The sum stops at the largest uint64_t instead of wrapping round. The test subtracts
          // from the maximum because adding first would already have overflowed.
          walk.bytes = size > std::numeric_limits<uint64_t>::max() - walk.bytes ? std::numeric_limits<uint64_t>::max()
                                                                                 : walk.bytes + size;
          ++walk.files;
        }
      } else if (type != DT_UNKNOWN) {
        ++walk.unreadable;
      }
      // Reached for unreadable entries too, so they use up the max_entries budget like the others.
      ++walk.entries;
    }
  }
}

// ---- results of copy, move and rename ------------------------------------------------------------------

oxv::Json transfer_result(std::string_view operation, std::string_view status, const FsOpContext& context,
                          const std::filesystem::path& source, const std::filesystem::path& destination,
                          std::optional<bool> renamed, CollisionPolicy collision, bool dry_run,
                          const OperationSummary& summary) {
  oxv::Json out = oxv::Json::object();
  out["operation"] = operation;
  out["status"] = status;
  out["source"] = path_guard::display_path(context.workspace, source);
  out["destination"] = path_guard::display_path(context.workspace, destination);
  if (renamed) out["renamed_on_collision"] = *renamed;
  out["collision"] = collision_word(collision);
  out["dry_run"] = dry_run;
  out["summary"] = summary.to_json();
  return out;
}

// Input schema used for both fs_copy and fs_move, so a change here alters both tools.
oxv::Json copy_move_params_schema() {
  oxv::Json destination = path_property_schema();
  destination["description"] = "精确目标路径，不使用 cp 的目录内隐式语义";
  return fs_object({{"type", "object"},
                       {"additionalProperties", false},
                       {"properties", fs_object({{"source", path_property_schema()},
                                                    {"destination", destination},
                                                    {"collision", collision_property_schema()},
                                                    {"dry_run", dry_run_property_schema()},
                                                    {"max_entries", max_entries_property_schema()},
                                                    {"max_bytes", max_bytes_property_schema()}})},
                       {"required", {"source", "destination"}}});
}

// The status list covers copy and move together; fs_rename builds on this schema and replaces that
// list. renamed_on_collision is not required because skipped results lack it.
oxv::Json copy_move_output_schema(std::string_view tool_name) {
  return fs_object(
      {{"type", "object"},
       {"additionalProperties", false},
       {"properties", fs_object({{"operation", string_const_schema(tool_name)},
                                    {"status", string_enum_schema({"planned", "copied", "moved", "skipped"})},
                                    {"source", {{"type", "string"}}},
                                    {"destination", {{"type", "string"}}},
                                    {"renamed_on_collision", {{"type", "boolean"}}},
                                    {"collision", collision_schema()},
                                    {"dry_run", {{"type", "boolean"}}},
                                    {"summary", summary_schema()}})},
       {"required", {"operation", "status", "source", "destination", "collision", "dry_run", "summary"}}});
}

// Creates `target` and, with `recursive`, its missing parents, every folder made and entered relative to
// the workspace held open. True when the folder was made; false when a folder stood there by then.
ToolResult<bool> mkdir_create(const path_guard::WorkspaceDoor& door, const std::filesystem::path& target, bool recursive) {
  // From here on the target is handled as a path below the open workspace, not as an absolute path
  // that would be looked up again from the root.
  OXV_TRY(auto relative, door.below(target));
  // Turns a low-level error into the tool's error for this target, with the cause in the text. The
  // steps below share it so that they report failures alike.
  const auto failed = [&](const oxv::fs::BeneathError& error) {
    return std::unexpected(
        door.refusal(target, error, fmt::format("创建目录失败 {}：{}", path_guard::path_text(target), error.cause())));
  };
  // For a relative target a/b/c, the recursive form makes whatever is lacking of a/b, while the
  // other form needs a/b to be there already. Only c is made below, so its outcome can be told
  // apart from that of its parents.
  auto parent = recursive ? door.root().make_dirs(relative.parent_path()) : door.root().open_dir(relative.parent_path());
  if (!parent) return failed(parent.error());
  const std::string name = relative.filename().native();
  auto made = parent->make_dir(name);
  if (made) return true;
  // EEXIST is not yet a failure: someone may have made the entry after the caller's existence
  // check. Only a folder counts as success; for a file or link the original EEXIST error is
  // reported.
  if (made.error().code != EEXIST) return failed(made.error());
  auto there = parent->stat(name);
  if (!there) return failed(there.error());
  if (!S_ISDIR(there->st_mode)) return failed(made.error());
  return false;
}

// Settles the target twice, once for the plan and once just before the change, and lets
// mkdir_create decide the last race. A folder already standing at the target gives "unchanged", or
// "planned_unchanged" in a dry run, instead of an error, as long as the collision policy let the
// call get that far.
ToolResult<oxv::Json> run_fs_mkdir(const oxv::Json& args, const FsOpContext& context) {
  OXV_TRY(auto params, decode_tool_args<MkdirParams>(args));
  OXV_TRY(auto resolved, path_guard::guard_workspace_path(context.workspace, params.path, false));
  OXV_TRY_VOID(path_guard::refuse_reserved_sidecar(resolved));
  const auto word = collision_word(params.collision);
  // `renamed` doubles as the sign that a folder was made or planned: "created" and "planned" pass
  // a value and so also report recursive, while skipped and unchanged answers pass nullopt and
  // carry neither key.
  auto answer = [&](std::string_view status, const std::filesystem::path& path, std::optional<bool> renamed,
                    bool dry_run) {
    oxv::Json out = oxv::Json::object();
    out["operation"] = "fs_mkdir";
    out["status"] = status;
    out["path"] = path_guard::display_path(context.workspace, path);
    if (renamed) out["renamed_on_collision"] = *renamed;
    out["collision"] = word;
    if (renamed) out["recursive"] = params.recursive;
    out["dry_run"] = dry_run;
    return out;
  };
  OXV_TRY(auto outcome, resolve_collision(resolved, params.collision));
  // The skip test must come before the dereference below, since a skipped outcome has no target to
  // use.
  if (outcome.skip()) return answer("skipped", resolved, std::nullopt, params.dry_run);
  auto target = *outcome.target;
  bool renamed = outcome.renamed_on_collision;

  // Captures `target` by reference, so the later calls look at the path chosen by the recheck and
  // not at the first one. An existing file is refused: overwrite never swaps a file for a folder.
  auto existing = [&](bool dry_run) -> ToolResult<oxv::Json> {
    OXV_TRY(auto meta, path_guard::entry_metadata(target));
    if (!meta.is_dir()) return tool_error("collision=overwrite 不会用目录替换现有文件");
    return answer(dry_run ? "planned_unchanged" : "unchanged", target, std::nullopt, dry_run);
  };
  OXV_TRY(bool exists, path_guard::path_exists(target));
  if (exists) return existing(params.dry_run);
  // Without recursive the parent is checked before the dry-run answer, so a plan fails on a bad
  // parent as the real call would. With recursive, missing parents are made later and this check
  // would refuse them.
  if (!params.recursive) OXV_TRY_VOID(path_guard::check_target_parent(context.workspace, target));
  if (params.dry_run) return answer("planned", target, renamed, true);

  OXV_TRY_VOID(check_cancelled(context.cancel));
  // The first collision result may be out of date by now. The recheck can end in a skip or choose
  // another target, and the final checks and the creation must use that one.
  OXV_TRY(auto rechecked, recheck_target(target, params.collision));
  if (rechecked.skip()) return answer("skipped", target, std::nullopt, false);
  if (!path_guard::same_path(*rechecked.target, target)) {
    target = *rechecked.target;
    renamed = true;
  }
  OXV_TRY(bool now_exists, path_guard::path_exists(target));
  if (now_exists) return existing(false);
  OXV_TRY_VOID(path_guard::check_resolved_path(context.workspace, target));
  OXV_TRY(auto door, path_guard::WorkspaceDoor::open(context.workspace));
  OXV_TRY(bool created, mkdir_create(door, target, params.recursive));
  // The folder appeared between the existence check and the creation. This call didn't make it, so
  // the answer is "unchanged" and not "created".
  if (!created) return existing(false);
  return answer("created", target, renamed, false);
}

// A copy or move up to its first change on disk: the call, its plan and checked destination, or the
// answer that ends it before then (a skip by the collision policy, or the plan of a dry run).
struct TransferStart {
  CopyMoveParams params;
  TransferPlan plan;
  std::filesystem::path destination;
  bool renamed = false;
  // When set, the call is over and must be returned as it is. It is set for a skip, where
  // destination stays empty, and for a dry run.
  std::optional<oxv::Json> answer;
};

// Common first half of copy and move; `operation` only labels an early answer. The caller must
// look at `answer` before it uses destination, which is filled only when the plan has one.
ToolResult<TransferStart> start_transfer(std::string_view operation, const oxv::Json& args,
                                         const FsOpContext& context) {
  TransferStart start;
  OXV_TRY(start.params, decode_tool_args<CopyMoveParams>(args));
  OXV_TRY(start.plan, plan_transfer(start.params, context));
  const CopyMoveParams& params = start.params;
  const TransferPlan& plan = start.plan;
  // A plan without a destination means the collision policy chose to skip. The requested path is
  // resolved again only so that the answer can show it.
  if (!plan.destination) {
    OXV_TRY(auto requested, path_guard::guard_workspace_path(context.workspace, params.destination, false));
    start.answer = transfer_result(operation, "skipped", context, plan.source, requested, std::nullopt,
                                   params.collision, params.dry_run, plan.summary);
    return start;
  }
  // Copied out of the plan because the callers may change it when a later collision check settles
  // on another name.
  start.destination = *plan.destination;
  start.renamed = plan.renamed_on_collision;
  if (params.dry_run) {
    start.answer = transfer_result(operation, "planned", context, plan.source, start.destination, start.renamed,
                                   params.collision, true, plan.summary);
    return start;
  }
  // No second look at the paths here: every act below names its target relative to the open
  // workspace and refuses a link or a swapped folder itself.
  OXV_TRY_VOID(check_cancelled(context.cancel));
  return start;
}

// Copies in two stages: the content goes to a temporary path, then a commit puts it at the
// destination under the collision policy. A failure while copying therefore returns before the
// commit that fills the destination.
ToolResult<oxv::Json> run_fs_copy(const oxv::Json& args, const FsOpContext& context) {
  OXV_TRY(auto start, start_transfer("fs_copy", args, context));
  if (start.answer) return std::move(*start.answer);
  const CopyMoveParams& params = start.params;
  const TransferPlan& plan = start.plan;
  // These are references into `start`, so a change at commit time updates the same values that the
  // final answer reports.
  std::filesystem::path& destination = start.destination;
  bool& renamed = start.renamed;
  // A destination that the file system takes for the source itself (another letter case) would be
  // replaced by its own copy: it is the same path.
  if (context.ops.one_entry(plan.source, destination)) return tool_error("源路径与目标路径相同");
  OXV_TRY(auto root, open_workspace_dir(context.workspace));
  OXV_TRY(auto staging, allocate_temp_path(destination, "copy"));
  OXV_TRY_VOID(copy_to_staging(root, plan, staging, context));
  // The collision policy is applied again at this point because the copy may have taken long
  // enough for something to appear at the destination. The commit can still end in a skip or under
  // another name.
  OXV_TRY(auto committed, commit_settled_below(root, staging, destination, params.collision, context.ops));
  if (committed.skip()) {
    return transfer_result("fs_copy", "skipped", context, plan.source, destination, std::nullopt, params.collision,
                           false, plan.summary);
  }
  // The name really used is reported. If the plan had a free destination, but the commit had to
  // take another one, renamed goes from false to true; it is never set back to false.
  if (!path_guard::same_path(*committed.target, destination)) {
    destination = *committed.target;
    renamed = true;
  }
  return transfer_result("fs_copy", "copied", context, plan.source, destination, renamed, params.collision, false,
                         plan.summary);
}

// Works like a move whose destination is derived from the source and new_name. It doesn't use
// start_transfer, because it scans the source even when the collision policy says skip, so that
// answer still carries a full summary.
ToolResult<oxv::Json> run_fs_rename(const oxv::Json& args, const FsOpContext& context) {
  OXV_TRY(auto params, decode_tool_args<RenameParams>(args));
  OXV_TRY_VOID(check_limits(params.max_entries, params.max_bytes));
  OXV_TRY_VOID(path_guard::check_new_name(params.new_name));
  OXV_TRY(auto source, path_guard::guard_workspace_path(context.workspace, params.path, false));
  OXV_TRY(const auto destination, path_guard::rename_destination(context.workspace, source, params.new_name));
  OXV_TRY_VOID(path_guard::refuse_reserved_sidecar(destination));
  OXV_TRY_VOID(path_guard::check_path_relation(source, destination));
  OXV_TRY(auto outcome, resolve_collision(destination, params.collision));
  OXV_TRY_VOID(check_limits(params.max_entries, params.max_bytes));
  OXV_TRY(auto plan, scan_source(source, context.cancel, params.max_entries, params.max_bytes));
  // Placed before the skip and dry-run answers, so a reserved entry in the source makes those fail
  // as well and a plan never promises what the real call would refuse.
  OXV_TRY_VOID(refuse_reserved_in_plan(plan, true));
  if (outcome.skip()) {
    return transfer_result("fs_rename", "skipped", context, source, destination, std::nullopt, params.collision,
                           params.dry_run, plan.summary);
  }
  auto target = *outcome.target;
  bool renamed = outcome.renamed_on_collision;
  // The relation was checked for the requested name. Collision handling may have picked another
  // target, so the pair that will really be used is checked too.
  OXV_TRY_VOID(path_guard::check_path_relation(source, target));
  if (params.dry_run) {
    return transfer_result("fs_rename", "planned", context, source, target, renamed, params.collision, true,
                           plan.summary);
  }
  OXV_TRY_VOID(check_cancelled(context.cancel));
  // Scanning a large tree takes time, so both paths are checked again after it and before the
  // first change.
  OXV_TRY_VOID(path_guard::check_resolved_path(context.workspace, source));
  OXV_TRY_VOID(path_guard::check_resolved_path(context.workspace, target));
  OXV_TRY(auto rechecked, recheck_target(target, params.collision));
  if (rechecked.skip()) {
    return transfer_result("fs_rename", "skipped", context, source, destination, std::nullopt, params.collision, false,
                           plan.summary);
  }
  if (!path_guard::same_path(*rechecked.target, target)) {
    target = *rechecked.target;
    renamed = true;
  }
  // Must follow the recheck: relocate gets this plan as well as the target, and both have to name
  // the same place.
  plan.destination = target;
  OXV_TRY(auto door, path_guard::WorkspaceDoor::open(context.workspace));
  // relocate is passed as a callback and run only if rename_below calls it. It captures by
  // reference, so `target` and `plan` must not change until the call returns; the new name is
  // taken over below.
  OXV_TRY(auto placed, rename_below(door, source, target, params.collision, context.ops,
                                    [&] { return relocate(source, target, plan, context, params.collision); }));
  if (placed.skip()) {
    return transfer_result("fs_rename", "skipped", context, source, destination, std::nullopt, params.collision, false,
                           plan.summary);
  }
  // The placement may settle on yet another name, for instance when the target was taken after the
  // recheck. The answer has to show the place where the entry now is.
  if (!path_guard::same_path(*placed.target, target)) {
    target = *placed.target;
    renamed = true;
  }
  return transfer_result("fs_rename", "renamed", context, source, target, renamed, params.collision, false,
                         plan.summary);
}

// Scans before it deletes, so that limits, reserved entries and a missing recursive flag are
// refused while the tree is still whole. The summary in the answer comes from that scan and not
// from a count of what was removed.
ToolResult<oxv::Json> run_fs_delete(const oxv::Json& args, const FsOpContext& context) {
  OXV_TRY(auto params, decode_tool_args<DeleteParams>(args));
  // Comes before the path is looked at, so even a dry run needs the confirmation.
  if (!params.confirm_irreversible) return tool_error("永久删除要求 confirm_irreversible=true；普通删除请使用 fs_trash");
  OXV_TRY_VOID(check_limits(params.max_entries, params.max_bytes));
  OXV_TRY(auto path, path_guard::guard_workspace_path(context.workspace, params.path, false));
  OXV_TRY_VOID(check_limits(params.max_entries, params.max_bytes));
  OXV_TRY(auto plan, scan_source(path, context.cancel, params.max_entries, params.max_bytes));
  OXV_TRY_VOID(refuse_reserved_in_plan(plan, true));
  // The source folder counts as one entry itself: an empty folder has 1 and passes, a folder with
  // a single file has 2 and needs recursive.
  if (plan.source_is_dir && !params.recursive && plan.summary.entries > 1) {
    return tool_error("永久删除非空目录要求 recursive=true；普通删除请使用 fs_trash");
  }
  auto answer = [&](std::string_view status, bool dry_run) {
    oxv::Json out = oxv::Json::object();
    out["operation"] = "fs_delete";
    out["status"] = status;
    out["path"] = path_guard::display_path(context.workspace, path);
    out["danger"] = "irreversible";
    out["recoverable"] = false;
    out["recursive"] = params.recursive;
    out["dry_run"] = dry_run;
    out["summary"] = plan.summary.to_json();
    return out;
  };
  // The plan is answered after the checks on limits, reserved names and recursive, so a dry run
  // fails on these as the real call would.
  if (params.dry_run) return answer("planned", true);
  OXV_TRY_VOID(check_cancelled(context.cancel));
  OXV_TRY_VOID(path_guard::check_resolved_path(context.workspace, path));
  OXV_TRY(auto door, path_guard::WorkspaceDoor::open(context.workspace));
  if (plan.source_is_dir && !params.recursive) {
    // Entries created since the scan keep the folder: it is not emptied behind the caller's back.
    OXV_TRY(auto relative, door.below(path));
    if (auto removed = door.root().remove(relative); !removed) {
      return std::unexpected(door.refusal(
          path, removed.error(), fmt::format("删除空目录失败 {}：{}", path_guard::path_text(path), removed.error().cause())));
    }
  } else {
    // Takes single files, with or without recursive, and folders whose removal with content was
    // asked for.
    OXV_TRY_VOID(remove_below(door, path));
  }
  return answer("deleted", false);
}

}  // namespace

// Kept outside the unnamed namespace, so it can be called from elsewhere. The records before and
// after a move, and finish_with_change, belong to FsMoveTool::execute; a direct caller has to see
// to them itself.
ToolResult<oxv::Json> run_fs_move(const oxv::Json& args, const FsOpContext& context) {
  OXV_TRY(auto start, start_transfer("fs_move", args, context));
  // Runs before `answer` is looked at, so a dry run or a skip is refused for reserved entries just
  // like a real move.
  OXV_TRY_VOID(refuse_reserved_in_plan(start.plan, true));
  if (start.answer) return std::move(*start.answer);
  const CopyMoveParams& params = start.params;
  const TransferPlan& plan = start.plan;
  std::filesystem::path& destination = start.destination;
  bool& renamed = start.renamed;
  // The destination was settled before the source scan was used, so the collision is looked at
  // once more. Either this check or relocate may skip or choose another name, and both results are
  // carried into the answer.
  OXV_TRY(auto rechecked, recheck_target(destination, params.collision));
  if (rechecked.skip()) {
    return transfer_result("fs_move", "skipped", context, plan.source, destination, std::nullopt, params.collision,
                           false, plan.summary);
  }
  if (!path_guard::same_path(*rechecked.target, destination)) {
    destination = *rechecked.target;
    renamed = true;
  }
  OXV_TRY(auto placed, relocate(plan.source, destination, plan, context, params.collision));
  if (placed.skip()) {
    return transfer_result("fs_move", "skipped", context, plan.source, destination, std::nullopt, params.collision,
                           false, plan.summary);
  }
  if (!path_guard::same_path(*placed.target, destination)) {
    destination = *placed.target;
    renamed = true;
  }
  return transfer_result("fs_move", "moved", context, plan.source, destination, renamed, params.collision, false,
                         plan.summary);
}

// ---- fs_stat -------------------------------------------------------------------------------------------

std::string FsStatTool::description() const {
  return "读取工作区或会话参考资料文件/目录元数据；目录摘要有深度和条目上限，不跟随 symlink。";
}

oxv::Json FsStatTool::params_schema() const {
  oxv::Json max_entries = max_entries_property_schema();
  // Changes only this schema's own copy of the shared property, so the default shown by the other
  // tools stays as it is.
  max_entries["default"] = 10000;
  return fs_object(
      {{"type", "object"},
       {"additionalProperties", false},
       {"properties",
        fs_object({{"path", path_property_schema()},
                      {"summarize", {{"type", "boolean"}, {"default", false}}},
                      {"max_depth", fs_object({{"type", "integer"}, {"minimum", 0}, {"maximum", kStatMaxDepth}, {"default", 8}})},
                      {"max_entries", max_entries}})},
       {"required", {"path"}}});
}

oxv::Json FsStatTool::output_schema() const {
  oxv::Json summary_properties = oxv::Json::object();
  oxv::Json required = oxv::Json::array();
  // One list feeds both the properties and the required names. The keys must equal those that
  // execute writes into summary: the schema permits no others, and leaving one out would break
  // `required`.
  for (const char* key : {"entries", "files", "directories", "symlinks_not_followed", "bytes", "unreadable", "truncated",
                          "cancelled", "max_depth", "max_entries"}) {
    const bool flag = std::string_view(key) == "truncated" || std::string_view(key) == "cancelled";
    summary_properties[key] = {{"type", flag ? "boolean" : "integer"}};
    required.push_back(key);
  }
  return fs_object(
      {{"type", "object"},
       {"additionalProperties", false},
       {"properties",
        fs_object({{"operation", string_const_schema("fs_stat")},
                      {"status", string_enum_schema({"ok"})},
                      {"path", {{"type", "string"}}},
                      {"kind", string_enum_schema({"file", "directory"})},
                      {"size", {{"type", "integer"}}},
                      {"readonly", {{"type", "boolean"}}},
                      {"modified_unix_ms", {{"type", {"integer", "null"}}}},
                      {"summary", fs_object({{"type", "object"},
                                                {"additionalProperties", false},
                                                {"properties", summary_properties},
                                                {"required", required}})}})},
       {"required", {"operation", "path", "kind", "size", "readonly", "modified_unix_ms"}}});
}

ToolResult<agent_records::tool::ToolOutput> FsStatTool::execute(oxv::Json args, const tool::ToolContext& tool_context) const {
  const auto context = FsOpContext::from_tool_context(tool_context);
  OXV_TRY(auto params, decode_tool_args<StatParams>(args));
  // The schema states the same ranges, but the values are tested again here before any path is
  // touched. max_depth 64 passes and 65 is refused; max_entries 0 is refused as well.
  if (params.max_depth > kStatMaxDepth) return tool_error(fmt::format("max_depth 必须在 0..={} 范围内", kStatMaxDepth));
  if (params.max_entries < 1 || params.max_entries > kMaxEntriesLimit) {
    return tool_error(fmt::format("max_entries 必须在 1..={} 范围内", kMaxEntriesLimit));
  }
  // Unlike the operations that change files, this one also gets the context's read roots, so it
  // can report on reference material outside the workspace.
  OXV_TRY(auto path, path_guard::guard_read_path(context.workspace, context.read_roots, params.path));
  OXV_TRY(auto meta, path_guard::entry_metadata(path));
  oxv::Json out = oxv::Json::object();
  out["operation"] = "fs_stat";
  out["path"] = path_guard::display_path(context.workspace, path);
  out["kind"] = meta.is_dir() ? "directory" : "file";
  out["size"] = meta.size;
  // True only if no write bit is set for owner, group or others: mode 0444 gives true, 0644 leaves
  // 0200 and gives false. It describes the mode bits, not whether this process could write.
  out["readonly"] = (meta.mode & 0222) == 0;
  // null marks an unknown time; the key itself is required and must stay in the answer.
  out["modified_unix_ms"] = meta.modified_unix_ms ? oxv::Json(*meta.modified_unix_ms) : oxv::Json(nullptr);
  // Asking for a summary of a file is not an error; the key is just left out. A cancelled walk
  // also counts as success here, with the partial counts and cancelled set to true.
  if (meta.is_dir() && params.summarize) {
    StatWalk walk;
    stat_summarize(path, params.max_depth, params.max_entries, context.cancel, walk);
    out["summary"] = fs_object({{"entries", walk.entries},
                                   {"files", walk.files},
                                   {"directories", walk.directories},
                                   {"symlinks_not_followed", walk.symlinks},
                                   {"bytes", walk.bytes},
                                   {"unreadable", walk.unreadable},
                                   {"truncated", walk.truncated},
                                   {"cancelled", walk.cancelled},
                                   {"max_depth", params.max_depth},
                                   {"max_entries", params.max_entries}});
  }
  return structured_output(std::move(out));
}

// ---- fs_mkdir ------------------------------------------------------------------------------------------

std::string FsMkdirTool::description() const {
  return "在工作区创建目录。支持 dry_run 和 error/skip/overwrite/rename 碰撞策略。";
}

oxv::Json FsMkdirTool::params_schema() const {
  return fs_object({{"type", "object"},
                       {"additionalProperties", false},
                       {"properties", fs_object({{"path", path_property_schema()},
                                                    {"recursive", {{"type", "boolean"}, {"default", true}}},
                                                    {"collision", collision_property_schema()},
                                                    {"dry_run", dry_run_property_schema()}})},
                       {"required", {"path"}}});
}

// Only the keys common to every answer are required. renamed_on_collision and recursive come with
// "planned" and "created" alone.
oxv::Json FsMkdirTool::output_schema() const {
  return fs_object(
      {{"type", "object"},
       {"additionalProperties", false},
       {"properties",
        fs_object({{"operation", string_const_schema("fs_mkdir")},
                      {"status", string_enum_schema({"planned", "planned_unchanged", "created", "unchanged", "skipped"})},
                      {"path", {{"type", "string"}}},
                      {"renamed_on_collision", {{"type", "boolean"}}},
                      {"collision", collision_schema()},
                      {"recursive", {{"type", "boolean"}}},
                      {"dry_run", {{"type", "boolean"}}}})},
       {"required", {"operation", "status", "path", "collision", "dry_run"}}});
}

ToolResult<agent_records::tool::ToolOutput> FsMkdirTool::execute(oxv::Json args, const tool::ToolContext& tool_context) const {
  // An error returns here, so finish_with_change sees only successful results; dry runs and skips
  // are among them.
  OXV_TRY(auto result, run_fs_mkdir(args, FsOpContext::from_tool_context(tool_context)));
  return finish_with_change(tool_context, "fs_mkdir", std::move(result));
}

// ---- fs_copy and fs_move -------------------------------------------------------------------------------

std::string FsCopyTool::description() const {
  return "复制工作区文件或目录到精确目标路径；拒绝 symlink/特殊文件，支持碰撞策略、上限和 dry_run。";
}
oxv::Json FsCopyTool::params_schema() const { return copy_move_params_schema(); }
oxv::Json FsCopyTool::output_schema() const { return copy_move_output_schema("fs_copy"); }

ToolResult<agent_records::tool::ToolOutput> FsCopyTool::execute(oxv::Json args, const tool::ToolContext& tool_context) const {
  OXV_TRY(auto result, run_fs_copy(args, FsOpContext::from_tool_context(tool_context)));
  return finish_with_change(tool_context, "fs_copy", std::move(result));
}

std::string FsMoveTool::description() const {
  return "移动工作区文件或目录到精确目标路径；支持碰撞策略、跨设备回退、上限和 dry_run。";
}
oxv::Json FsMoveTool::params_schema() const { return copy_move_params_schema(); }
oxv::Json FsMoveTool::output_schema() const { return copy_move_output_schema("fs_move"); }

ToolResult<agent_records::tool::ToolOutput> FsMoveTool::execute(oxv::Json args, const tool::ToolContext& tool_context) const {
  const auto session = journal_session_id(tool_context);
  const auto& run_id = tool_context.identity.run_id;
  // Must run before the move, while the source is still at its old path. It gets the raw
  // arguments, so it also runs for calls that are refused later or are only dry runs.
  auto existed = run_records::workspace_backup::record_pre_fs_manage(session, run_id, tool_context.workspace, "fs_move", args);
  OXV_TRY(auto result, run_fs_move(args, FsOpContext::from_tool_context(tool_context)));
  // Needs both `existed` from before the move and the result, so it has to come before the result
  // is moved away in the return. A failed move has already returned and doesn't reach it.
  run_records::workspace_backup::record_post_fs_move_or_rename(session, run_id, tool_context.workspace, "fs_move", result, existed);
  return finish_with_change(tool_context, "fs_move", std::move(result));
}

// ---- fs_rename -----------------------------------------------------------------------------------------

std::string FsRenameTool::description() const {
  return "在原父目录内重命名文件或目录；new_name 只能是单个名称，支持碰撞策略和 dry_run。";
}

oxv::Json FsRenameTool::params_schema() const {
  return fs_object(
      {{"type", "object"},
       {"additionalProperties", false},
       {"properties",
        fs_object({{"path", path_property_schema()},
                      {"new_name", fs_object({{"type", "string"},
                                                 {"minLength", 1},
                                                 {"maxLength", path_guard::kMaxNameChars},
                                                 {"description", "不含路径分隔符的单个文件名"}})},
                      {"collision", collision_property_schema()},
                      {"dry_run", dry_run_property_schema()},
                      {"max_entries", max_entries_property_schema()},
                      {"max_bytes", max_bytes_property_schema()}})},
       {"required", {"path", "new_name"}}});
}

oxv::Json FsRenameTool::output_schema() const {
  oxv::Json schema = copy_move_output_schema("fs_rename");
  // Replaces the whole status entry, since a rename never answers "copied" or "moved"; the rest of
  // the schema is shared because transfer_result builds the answer here too.
  schema["properties"]["status"] = string_enum_schema({"planned", "renamed", "skipped"});
  return schema;
}

ToolResult<agent_records::tool::ToolOutput> FsRenameTool::execute(oxv::Json args, const tool::ToolContext& tool_context) const {
  const auto session = journal_session_id(tool_context);
  const auto& run_id = tool_context.identity.run_id;
  // As with a move, the state is recorded while the source still has its old name, and `existed`
  // is kept for the second record.
  auto existed = run_records::workspace_backup::record_pre_fs_manage(session, run_id, tool_context.workspace, "fs_rename", args);
  OXV_TRY(auto result, run_fs_rename(args, FsOpContext::from_tool_context(tool_context)));
  run_records::workspace_backup::record_post_fs_move_or_rename(session, run_id, tool_context.workspace, "fs_rename", result,
                                                  existed);
  return finish_with_change(tool_context, "fs_rename", std::move(result));
}

// ---- fs_delete -----------------------------------------------------------------------------------------

std::string FsDeleteTool::description() const {
  return "不可逆永久删除（danger=irreversible）。仅在 fs_trash 不适用且 confirm_irreversible=true 时使用。";
}

oxv::Json FsDeleteTool::params_schema() const {
  return fs_object(
      {{"type", "object"},
       {"additionalProperties", false},
       {"properties",
        fs_object({{"path", path_property_schema()},
                      {"recursive", {{"type", "boolean"}, {"default", false}}},
                      {"confirm_irreversible",
                       fs_object({{"type", "boolean"}, {"description", "必须显式为 true；此操作无法从工作区 trash 恢复"}})},
                      {"dry_run", dry_run_property_schema()},
                      {"max_entries", max_entries_property_schema()},
                      {"max_bytes", max_bytes_property_schema()}})},
       {"required", {"path", "confirm_irreversible"}}});
}

// danger and recoverable are constants that run_fs_delete writes into every answer, dry runs
// included, so a caller sees the warning before anything is deleted.
oxv::Json FsDeleteTool::output_schema() const {
  return fs_object({{"type", "object"},
                       {"additionalProperties", false},
                       {"properties", fs_object({{"operation", string_const_schema("fs_delete")},
                                                    {"status", string_enum_schema({"planned", "deleted"})},
                                                    {"path", {{"type", "string"}}},
                                                    {"danger", {{"type", "string"}, {"const", "irreversible"}}},
                                                    {"recoverable", {{"type", "boolean"}, {"const", false}}},
                                                    {"recursive", {{"type", "boolean"}}},
                                                    {"dry_run", {{"type", "boolean"}}},
                                                    {"summary", summary_schema()}})},
                       {"required", {"operation", "status", "path", "danger", "recoverable", "recursive", "dry_run",
                                     "summary"}}});
}

// Records the state first, because the content is gone once run_fs_delete succeeds. The return
// value is dropped on purpose: a delete has no second record that would need it, unlike move and
// rename.
ToolResult<agent_records::tool::ToolOutput> FsDeleteTool::execute(oxv::Json args, const tool::ToolContext& tool_context) const {
  (void)run_records::workspace_backup::record_pre_fs_manage(journal_session_id(tool_context), tool_context.identity.run_id,
                                               tool_context.workspace, "fs_delete", args);
  OXV_TRY(auto result, run_fs_delete(args, FsOpContext::from_tool_context(tool_context)));
  return finish_with_change(tool_context, "fs_delete", std::move(result));
}

}  // namespace agent::tools::fs_manage
