// The worktree task commands: probe a workspace for its repository and managed worktrees, and give an
// office session a worktree of its own (create, status, merge, remove), binding and unbinding it on the
// session record. The git work is the task worktree module's; these bodies resolve the session's
// workspace folder and keep the binding. The start-up routine adds them to the dispatcher.
#pragma once
#include <functional>
#include <map>
#include <string>

#include "main/dispatch.h"

namespace main_app {

inline constexpr std::string_view kSessionWithoutWorktree = "会话当前未绑定隔离工作树";

void add_worktree_commands(std::map<std::string, CommandBody, std::less<>>& bodies);

}  // namespace main_app
