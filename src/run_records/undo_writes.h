// How an undo reaches the files of a workspace. Restoring from turn snapshots, rolling back from the
// backup journal and keeping a file's later bytes beside it all act below a workspace that the run's
// commands may be changing while the undo runs: every check and every act here names its target
// relative to the canonical workspace held open (common/beneath.h), so a link planted on the way or a
// folder swapped for one between the check and the act makes the act fail instead of reaching outside.
// The snapshot restore, the workspace rollback, the undo guard and the session revert are the callers.
#pragma once
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/beneath.h"

namespace run_records::undo_writes {

// The first entry on the way to `relative` below `root`, the target itself included, that is a symbolic
// link (or where the walk met one swapped in), as a path relative to `root`. A component that does not
// exist (or cannot be examined) ends the walk: nothing below it can be a link yet.
std::optional<std::filesystem::path> link_on_way(const oxv::fs::BeneathDir& root, const std::filesystem::path& relative);

// The path to name when an act below `root` met a link at `relative`: the link still found on the way,
// else (the tree changed back meanwhile) the target itself; absolute, below the root's path.
std::filesystem::path link_named(const oxv::fs::BeneathDir& root, const std::filesystem::path& relative);

// Which step of putting a file back failed.
enum class PutStage {
  parent,  // the target's folder could not be made or opened
  temp,    // the temporary file could not be created
  write,   // the bytes could not be written to it
  commit,  // it could not be renamed over the target
};

struct PutError {
  PutStage stage = PutStage::parent;
  oxv::fs::BeneathError error;
};

// `bytes` in place of the file at `relative` below `root`: the target's folder is made (missing folders
// created, no link followed) and held open; in it the temporary file `temp_name` is created afresh (an
// entry left at that name, a link or a hard link to a file elsewhere included, is unlinked first, never
// opened), written, synced, given the execute bits 0o111 when `executable`, and renamed over the
// target. Every step is relative to the folder's descriptor; a failure after the temporary file was
// made removes it, and the target is never left half-written.
std::expected<void, PutError> put_back(const oxv::fs::BeneathDir& root, const std::filesystem::path& relative,
                                       const std::string& temp_name, std::string_view bytes, bool executable);

// What removing an entry found.
enum class Removed { removed, absent, not_regular };

// Removes the entry at `relative` below `root` by unlinking it in its folder's descriptor (a link is
// removed itself, never followed). With `regular_only`, anything but a regular file is left
// (not_regular). A missing folder or entry is absent.
oxv::fs::Beneath<Removed> remove_entry(const oxv::fs::BeneathDir& root, const std::filesystem::path& relative,
                                       bool regular_only);

// Removes the folders that a deletion left empty, from `relative`'s folder up to (not including) the
// root: stops at a folder that cannot be listed, holds any entry, or cannot be removed. A folder is only
// ever removed as an empty folder (rmdir in its parent's descriptor), never through a link.
void prune_empty_folders(const oxv::fs::BeneathDir& root, const std::filesystem::path& relative);

// `prefix`, `name` and `suffix` joined, the name cut (by bytes) so that the whole fits the file-name limit:
// the fixed temporary names of the undo stay usable beside a file whose own name is near the limit.
std::string fitted_name(std::string_view prefix, const std::string& name, std::string_view suffix);

}  // namespace run_records::undo_writes
