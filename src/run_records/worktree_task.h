// The path rule the task worktrees share with the snapshots and the rollback: a path written with the
// Windows verbatim prefix is compared in its plain form. Paths of this platform never carry the prefix,
// so the rule leaves them as they are; it is kept as a text rule so that recorded paths from elsewhere
// compare the same way everywhere.
#pragma once
#include <filesystem>

namespace agent::worktree_task {

// "\\?\UNC\x" or "\\?\unc\x" -> "\\x"; "\\?\C:..." -> "C:..."; anything else (also text that is not
// valid UTF-8) unchanged.
std::filesystem::path strip_verbatim_prefix(const std::filesystem::path& path);

}  // namespace agent::worktree_task
