// Turning a path argument from the model into a canonical path that lies inside an allowed root: the
// workspace (or another named root) for writing, the workspace or the session's read roots for reading.
// Every tool that touches the file system resolves its path arguments here first; the tools that write
// also ask here whether the target is a file only the program may write. Nothing on disk is created or
// changed; the answer reflects the file system at the moment of the call.
#pragma once
#include <filesystem>
#include <string_view>
#include <vector>

#include "agent_records/tool_result.h"

namespace path_guard {

// The argument (white space trimmed) joined onto `base` unless it is absolute, then "." and ".."
// folded without touching the disk; ".." stops at the root. "~" and "$VAR" are ordinary names.
// Error: "path 不能为空" for a blank argument.
agent_records::tool::ToolResult<std::filesystem::path> lexical_join(const std::filesystem::path& base, std::string_view argument);

// `path` equals `root`, or `root` is an existing folder and `path` lies below it, component by
// component. Callers pass canonical paths.
bool path_within_root(const std::filesystem::path& path, const std::filesystem::path& root);

// A target that need not exist yet, whose deepest existing ancestor (links resolved) lies inside `root`;
// `label` names the root in messages ("工作区", "桌面目录", "隔离区").
agent_records::tool::ToolResult<std::filesystem::path> resolve_in_named_root(const std::filesystem::path& root, std::string_view argument,
                                                        std::string_view label);

// What a refusal of a path outside the workspace adds: what the tools may write, and that the setting
// that widens the commands' reach does not widen theirs.
inline constexpr std::string_view kToolWritableHint =
    "；文件工具只能写入工作区内的路径，OXVANTIS_COMMAND_WRITABLE_DIRS 只放宽命令（bash 与进程任务）的可写目录";

// resolve_in_named_root with the label "工作区"; a path outside it is refused with kToolWritableHint
// added.
agent_records::tool::ToolResult<std::filesystem::path> resolve_in_workspace(const std::filesystem::path& workspace,
                                                       std::string_view argument);
// The same, handing back the canonical workspace it resolved against, for the callers that go on to act
// below it (workspace_door.h) without resolving the workspace again.
agent_records::tool::ToolResult<std::filesystem::path> resolve_in_workspace(const std::filesystem::path& workspace,
                                                       std::string_view argument,
                                                       std::filesystem::path& canonical_workspace);

// An existing target inside the workspace or one of the read roots (first match in list order).
// Relative arguments are always taken from the workspace.
agent_records::tool::ToolResult<std::filesystem::path> resolve_in_read_roots(const std::filesystem::path& workspace,
                                                        const std::vector<std::filesystem::path>& read_roots,
                                                        std::string_view argument);

// A file name of the deck sidecars the program alone writes ("<stem>.run_state.json",
// "<stem>.resolved.json"): the delivery gates read them back to decide, so no file tool may create,
// change, move or remove one. Letter case and trailing dots or spaces do not count, as some file
// systems ignore them.
bool is_reserved_sidecar_name(std::string_view file_name);

// Refuses a path whose last component is a reserved sidecar name: "<name> 是程序保留的状态文件，不能由工具写入".
// Reading such a file stays allowed; only the tools that create, change, move or remove files ask.
agent_records::tool::ToolResult<void> refuse_reserved_sidecar(const std::filesystem::path& target);

}  // namespace path_guard
