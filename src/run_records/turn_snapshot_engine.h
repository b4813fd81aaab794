// What the parts of the turn snapshots share among themselves and nobody else needs: the two process-wide
// locks, the entry cache, the content-addressed capture and the git child processes of the shadow engine.
#pragma once
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/lock.h"
#include "common/process.h"
#include "common/result.h"
#include "run_records/turn_snapshot.h"

namespace run_records::turn_snapshot::engine {

// Serialises every capture, restore and purge, for all workspaces.
oxv::Mutex<>& snapshot_lock();

// workspace hash -> relative path -> the entry last stored for it. Taken only while the snapshot lock is
// held (snapshot lock first, this one second).
using EntryCache = std::map<std::string, std::map<std::string, ManifestFileEntry>>;
oxv::Mutex<EntryCache>& entry_cache();

// The content-addressed capture of a canonical workspace; the caller holds the snapshot lock.
oxv::Result<TurnSnapshotRef> capture_cas(const std::filesystem::path& workspace, const std::string& hash);

// The environment of a call on a shadow repository.
struct ShadowEnv {
  std::filesystem::path repo;
  std::filesystem::path workspace;
  std::optional<std::filesystem::path> object_dir;
  // Paths handed to git are file names, never patterns; check-ignore refuses the switch (and takes
  // plain paths anyway).
  bool literal_pathspecs = true;
};

// The program's own git (common/program_git.h) --no-optional-locks <args>, standard input closed (or fed
// `input`, then closed), both outputs collected. Errors only when git cannot be found (none commands
// cannot replace) or started.
oxv::Result<oxv::process::RunOutput> run_git(const std::vector<std::string>& args,
                                             const std::optional<ShadowEnv>& env,
                                             std::optional<std::string> input = std::nullopt);

// The status as the platform prints it ("exit status: 1", "signal: 9").
std::string exit_status_text(const oxv::process::RunOutput& out);

// read_git_blob that tells a git failure (error "git ls-tree failed …") from a path the tree lacks (none).
oxv::Result<std::optional<GitBlob>> read_git_blob_checked(const ShadowEnv& env, const std::string& tree_id,
                                                          const std::string& relative);

// The canonical workspace with the verbatim prefix rule applied; "工作区目录不可访问 <path>: <cause>".
oxv::Result<std::filesystem::path> canonical_workspace(const std::filesystem::path& workspace);

}  // namespace run_records::turn_snapshot::engine
