// The copy and relocation engines of the file-management tools: the transfer planner that resolves a
// source and a destination and scans the source tree against the limits, the chunked file copy, the staged
// copy that shows up under the target's name only through one commit, and the relocation engine that
// moves by one rename or by staged copy, commit and removal. fs_copy, fs_move and fs_rename call them.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "agent/tools/fs_manage_frame.h"
#include "agent/tools/fs_manage_params.h"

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

// Lists the whole tree below `folder` before anything is written, refusing links and special files, and
// records every entry in `summary`.
tool::ToolResult<std::vector<TreeEntry>> scan_tree(const std::filesystem::path& folder, const CancelToken& cancel,
                                                   OperationSummary& summary, uint64_t max_entries, uint64_t max_bytes);

// Records the source in a fresh summary and, for a folder, scans its tree: the plan part shared by the
// planner and fs_rename.
tool::ToolResult<TransferPlan> scan_source(const std::filesystem::path& source, const CancelToken& cancel,
                                           uint64_t max_entries, uint64_t max_bytes);

tool::ToolResult<TransferPlan> plan_transfer(const CopyMoveParams& params, const FsOpContext& context);

// Refuses a plan that would create, move or remove a deck sidecar only the program writes: any entry
// below a folder source, and the source itself when it leaves its place (`source_leaves`: move, rename,
// trash, delete; a copy only reads it).
tool::ToolResult<void> refuse_reserved_in_plan(const TransferPlan& plan, bool source_leaves);

// Copies one regular file into a newly created `target` in 64 KiB chunks, asking `cancelled` before every
// read; returns the bytes copied. The target gets the source's permission bits.
tool::ToolResult<uint64_t> copy_regular_file(const std::filesystem::path& source, const std::filesystem::path& target,
                                             const std::function<bool()>& cancelled);

// Builds the whole copy of the plan's source at `staging`; on failure nothing remains at `staging`.
tool::ToolResult<void> copy_to_staging(const TransferPlan& plan, const std::filesystem::path& staging,
                                       const FsOpContext& context);

// Moves `source` onto `target` (after the collision policy and the recheck): one rename when it can,
// else a staged copy committed onto the target and the source removed. A replaced target is set aside
// first and put back when the move fails. The name is taken without replacing anything another writer
// put there meanwhile; such a name is settled by `policy` again, so the outcome says where the source
// went (another free name under rename) or that it stayed (skip).
tool::ToolResult<CollisionOutcome> relocate(const std::filesystem::path& source, const std::filesystem::path& target,
                                            const TransferPlan& plan, const FsOpContext& context,
                                            CollisionPolicy policy);

}  // namespace agent::tools::fs_manage
