// The one door through which the program's own writers act below a workspace: the model's path is
// resolved as before (resolve_in_workspace), then the canonical workspace is held open and the target is
// named relative to it, so the act itself refuses a link planted on the way or a folder swapped in since
// the path was resolved (common/beneath.h). The file tools, the deck road and the other writers of
// workspace files are the callers; a refusal names the workspace path and says that a link or a
// swapped folder was met and that nothing was written.
#pragma once
#include <filesystem>
#include <string_view>

#include "agent_records/tool_result.h"
#include "common/beneath.h"

namespace path_guard {

struct WorkspaceTarget {
  oxv::fs::BeneathDir root;             // the canonical workspace, open
  std::filesystem::path canonical_root;  // its canonical path
  std::filesystem::path relative;        // the target below it; empty for the workspace itself
  std::filesystem::path path;            // canonical_root / relative: for messages and records only
};

// The workspace opened: "工作区根目录无法访问：<workspace> (<reason>)" when it cannot be.
agent_records::tool::ToolResult<oxv::fs::BeneathDir> open_workspace_root(const std::filesystem::path& canonical_root);

// resolve_in_workspace, then the workspace opened with the target below it.
agent_records::tool::ToolResult<WorkspaceTarget> workspace_target(const std::filesystem::path& workspace, std::string_view argument);

// The same for a path a caller already resolved (canonical, below the canonical workspace `workspace`).
agent_records::tool::ToolResult<WorkspaceTarget> workspace_target_of(const std::filesystem::path& workspace,
                                                const std::filesystem::path& resolved);

// The text of a failed act below the workspace (common/beneath.h).
using oxv::fs::beneath_refusal_text;
agent_records::tool::ToolError beneath_refusal(const WorkspaceTarget& target, const oxv::fs::BeneathError& error, std::string_view what);

}  // namespace path_guard
