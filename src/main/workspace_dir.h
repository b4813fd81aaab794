// The folder a command or a run works in, from the workspace text the front end sends: a given path is
// created when missing and canonicalised; no path at all gives a fresh managed workspace of the office
// store. The agent run commands, project command discovery and the worktree task commands use it. The
// session and project commands, and the agent run command for a folder typed for the run, check a folder
// the user chooses first.
#pragma once
#include <string>
#include <string_view>

#include "common/result.h"

namespace main_app {

// The canonical directory as text (invalid UTF-8 replaced). The messages quote the trimmed text:
// "工作区路径不是目录：<path>（请在会话设置里改为一个目录）", "工作区目录不存在且无法创建：<path> (<cause>)；请在会话设置
// 里改选一个可写目录", "工作区路径无法规范化：<path> (<cause>)"; the office store's text when no managed
// workspace can be made.
oxv::Result<std::string> resolve_workspace_dir(std::string_view workspace);

// A workspace a user chooses for a new session, checked before anything is stored, so that a typing
// mistake is refused where it was made rather than at the first run: the trimmed text must be an
// absolute path (a relative one would be taken from the program's current folder) to a folder that
// exists. A blank text passes: the session then gets a new managed workspace. The messages quote the
// trimmed text: "workspace must be an absolute path: <path> (…)", "workspace folder does not exist:
// <path> (…)", "workspace is not a folder: <path> (…)", "workspace folder cannot be checked: <path>
// (<cause>)".
oxv::Status check_chosen_workspace(std::string_view workspace);

// A workspace typed for one run, checked before resolve_workspace_dir would make it: the same refusals of
// a text that is not absolute ("~/ws" included: nothing expands the "~") and of a folder that does not
// exist, so nothing is made in the program's current folder or anywhere else. A blank text passes (a new
// managed workspace); a file or a folder that cannot be read is left to resolve_workspace_dir.
oxv::Status check_typed_run_workspace(std::string_view workspace);

// The same rule for a folder registered as a project: "project folder must be an absolute path: <path>
// (…)". Whether it exists and is a folder is the office store's check.
oxv::Status check_chosen_project_folder(std::string_view folder);

}  // namespace main_app
