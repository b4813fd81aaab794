// The folder a command or a run works in, from the workspace text the front end sends: a given path is
// created when missing and canonicalised; no path at all gives a fresh managed workspace of the office
// store. The agent run commands, project command discovery and the worktree task commands use it.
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

}  // namespace main_app
