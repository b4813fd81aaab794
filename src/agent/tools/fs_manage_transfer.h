// The copy and relocation engines of the file-management tools: the transfer planner that resolves a
// source and a destination and scans the source tree against the limits, the chunked file copy, the staged
// copy that shows up under the target's name only through one commit, and the relocation engine that
// moves by one rename or by staged copy, commit and removal. fs_copy, fs_move, fs_rename, fs_trash and the
// archive tools call them. Paths are resolved by the guard as before; every act on them (open, create,
// mkdir, chmod, rename, unlink) is then named relative to the workspace held open (common/beneath.h), so a
// link planted on the way or a folder swapped in since the plan makes the act fail instead of reaching
// outside the workspace.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "agent/tools/fs_manage_frame.h"
#include "agent/tools/fs_manage_params.h"
#include "common/beneath.h"

namespace agent::tools::fs_manage {

// Bytes copied between two cancellation polls. The kernel copies in place (copy_file_range) where it can,
// so a chunk costs one system call; a few MiB keep a cancel prompt while the call count stays small.
inline constexpr size_t kCopyChunkBytes = 4 * 1024 * 1024;

struct TreeEntry {
  std::filesystem::path source_path;
  std::filesystem::path relative_path;
  uint64_t size = 0;
  bool is_dir = false;
};

struct TransferPlan {
  std::filesystem::path source;
  // None when the collision policy said skip.
  std::optional<std::filesystem::path> destination;
  bool renamed_on_collision = false;
  // Everything below a folder source, sorted by relative path; empty for a file.
  std::vector<TreeEntry> entries;
  OperationSummary summary;
  bool source_is_dir = false;
};

// The canonical workspace held open: the folder every act of the engines is named relative to; its
// path() is the canonical workspace. "工作区根目录无法访问：..." when it cannot be opened.
agent_records::tool::ToolResult<oxv::fs::BeneathDir> open_workspace_dir(const std::filesystem::path& workspace);

// `path` (canonical, as the guard resolved it) relative to the open workspace `root`;
// "路径超出工作区，已拒绝：<path>" when it does not lie there.
agent_records::tool::ToolResult<std::filesystem::path> below_root(const oxv::fs::BeneathDir& root, const std::filesystem::path& path);

// The failure of an act below `root` at `path`: when a link or a swapped folder was met, the refusal
// that names the workspace path and says nothing was written; otherwise `text`.
std::unexpected<agent_records::tool::ToolError> beneath_failure(const oxv::fs::BeneathDir& root, const std::filesystem::path& path,
                                const oxv::fs::BeneathError& error, std::string text);

// Lists the whole tree below `folder` before anything is written, refusing links and special files, and
// records every entry in `summary`. Each folder is opened without following a link and listed through
// its descriptor.
agent_records::tool::ToolResult<std::vector<TreeEntry>> scan_tree(const std::filesystem::path& folder, const agent_records::CancelToken& cancel,
                                                   OperationSummary& summary, uint64_t max_entries, uint64_t max_bytes);
// The same for a folder of the open workspace, every folder reached from `root` without a link.
agent_records::tool::ToolResult<std::vector<TreeEntry>> scan_tree(const oxv::fs::BeneathDir& root, const std::filesystem::path& folder,
                                                   const agent_records::CancelToken& cancel, OperationSummary& summary,
                                                   uint64_t max_entries, uint64_t max_bytes);

// Records the source in a fresh summary and, for a folder, scans its tree: the plan part shared by the
// planner and fs_rename.
agent_records::tool::ToolResult<TransferPlan> scan_source(const std::filesystem::path& source, const agent_records::CancelToken& cancel,
                                           uint64_t max_entries, uint64_t max_bytes);
// The same through the open workspace.
agent_records::tool::ToolResult<TransferPlan> scan_source(const oxv::fs::BeneathDir& root, const std::filesystem::path& source,
                                           const agent_records::CancelToken& cancel, uint64_t max_entries, uint64_t max_bytes);

agent_records::tool::ToolResult<TransferPlan> plan_transfer(const CopyMoveParams& params, const FsOpContext& context);

// Refuses a plan that would create, move or remove a deck sidecar only the program writes: any entry
// below a folder source, and the source itself when it leaves its place (`source_leaves`: move, rename,
// trash, delete; a copy only reads it).
agent_records::tool::ToolResult<void> refuse_reserved_in_plan(const TransferPlan& plan, bool source_leaves);

// Copies one regular file of the open workspace into a newly created `target` in chunks, asking
// `cancelled` before every one; returns the bytes copied. The target gets the source's permission bits.
// A FIFO, socket or device in the source's place is refused without blocking.
agent_records::tool::ToolResult<uint64_t> copy_regular_file(const oxv::fs::BeneathDir& root, const std::filesystem::path& source,
                                             const std::filesystem::path& target, const std::function<bool()>& cancelled);

// Builds the whole copy of the plan's source at `staging`; on failure nothing remains at `staging`.
agent_records::tool::ToolResult<void> copy_to_staging(const TransferPlan& plan, const std::filesystem::path& staging,
                                       const FsOpContext& context);
agent_records::tool::ToolResult<void> copy_to_staging(const oxv::fs::BeneathDir& root, const TransferPlan& plan,
                                       const std::filesystem::path& staging, const FsOpContext& context);

// remove_path_no_follow below the open workspace: a file, or a folder with everything below it; a link
// or special file at `path` is refused.
agent_records::tool::ToolResult<void> remove_below(const oxv::fs::BeneathDir& root, const std::filesystem::path& path);

// commit_replace and commit_settled below the open workspace: the temporary is moved onto the target
// (a free name taken without replacing, an existing one under overwrite through a backup that is put
// back when the final rename fails), every rename named relative to `root`.
agent_records::tool::ToolResult<void> commit_replace_below(const oxv::fs::BeneathDir& root, const std::filesystem::path& temporary,
                                            const std::filesystem::path& target, const FileOps& ops = system_file_ops());
agent_records::tool::ToolResult<CollisionOutcome> commit_settled_below(const oxv::fs::BeneathDir& root,
                                                        const std::filesystem::path& temporary,
                                                        const std::filesystem::path& target, CollisionPolicy policy,
                                                        const FileOps& ops = system_file_ops());

// Moves `source` onto `target` (after the collision policy and the recheck): one rename when it can,
// else a staged copy committed onto the target and the source removed. A replaced target is set aside
// first and put back when the move fails. The name is taken without replacing anything another writer
// put there meanwhile; such a name is settled by `policy` again, so the outcome says where the source
// went (another free name under rename) or that it stayed (skip).
agent_records::tool::ToolResult<CollisionOutcome> relocate(const std::filesystem::path& source, const std::filesystem::path& target,
                                            const TransferPlan& plan, const FsOpContext& context,
                                            CollisionPolicy policy);

}  // namespace agent::tools::fs_manage
