// The git this program runs for itself: turn snapshots in their shadow repositories, task worktrees in
// the user's repository, a project folder's first commit. These run outside the commands' namespace, so
// nothing a command can write may decide what they execute: the git file is one commands cannot replace,
// no variable of this process that git honours (GIT_*, HOME, XDG_CONFIG_HOME, PATH) and no system or
// user configuration reaches it, and hooks, fsmonitor, signing, automatic maintenance, every transport
// (a remote's ssh command or credential helper), submodules, the user's attribute file and every
// filter, merge and diff driver a configuration defines are switched off for the call and what it starts.
//
// A repository's own configuration (a workspace's .git/config, which a command can write) is still read
// by git: the drivers it defines, in it or in the files it includes under any condition, are listed just
// before the call and read as empty by it. A driver added between that listing and the call is not caught.
// A shadow repository named by GIT_DIR where no command can write, with no include, is not listed: its
// configuration is the program's own.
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

// Runs git `args` with `options`. The environment of `options` holds only what the call adds (GIT_DIR,
// GIT_INDEX_FILE …); the rest is the program's own. Leading options of `args` (-C, --git-dir, -c …) choose
// the configuration that is listed for its drivers; a configuration that cannot be listed is not run
// with, and the listing's failed output is the answer. Errors only when no git can be found or started.
Result<process::RunOutput> run(const std::vector<std::string>& args, process::RunOptions options);

}  // namespace oxv::git
