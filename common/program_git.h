// The git this program runs for itself: turn snapshots in their shadow repositories, task worktrees in
// the user's repository, a project folder's first commit. These run outside the commands' namespace, so
// nothing a command can write may decide what they execute: the git file is one commands cannot replace,
// no system or user configuration is read, and hooks, fsmonitor, the user's attribute file and every
// filter or merge driver a configuration defines are switched off for the call and what it starts.
//
// A repository's own configuration (a workspace's .git/config, which a command can write) is still read
// by git: the drivers it defines, in it or in the files it includes under any condition, are listed just
// before the call and read as empty by it. A driver added between that listing and the call is not caught.
#pragma once
#include <filesystem>
#include <string>
#include <vector>

#include "common/process.h"
#include "common/result.h"

namespace oxv::git {

// The git file to run: the first PATH copy commands cannot replace (process::unreplaceable_on_path).
// Where no namespace shields the program from the commands, they run as this user with nothing withheld
// and could replace any copy, so the first git on PATH serves. The error says why there is none.
Result<std::filesystem::path> program();

// The variables every call gets, in place of those of this process that git would read: no GIT_*
// variable of this process (an outer git's GIT_DIR, GIT_CONFIG_PARAMETERS, GIT_EXEC_PATH …), HOME and
// XDG_CONFIG_HOME that hold nothing, no system or global configuration file, no prompts, PATH only the
// git's own folder and /usr/bin:/bin, and the fixed settings below as command-line configuration.
std::vector<std::string> environment(const std::filesystem::path& git);

// Runs git `args` with `options`. The environment of `options` holds only what the call adds (GIT_DIR,
// GIT_INDEX_FILE …); the rest is environment(). Errors only when no git can be found or started.
Result<process::RunOutput> run(const std::vector<std::string>& args, process::RunOptions options);

}  // namespace oxv::git
