// Reading and saving a PPTD project as a whole for the slides workbench and the pptd tools: one
// process-wide lock around every read and save, batches of file changes written one file at a time by
// atomic replacement, and the revision check that refuses a save based on a stale read.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/lock.h"
#include "common/record.h"
#include "common/result.h"
#include "pptd/project.h"
#include "pptd/workspace_hold.h"

namespace pptd {

struct PptdChange {
  std::string path;
  std::optional<std::string> operate;  // "write" (default) or "delete"
  std::optional<std::string> content;
};
const oxv::Record<PptdChange>& record_fields(oxv::Of<PptdChange>);

inline constexpr size_t kMaxChanges = 2000;

// The lock every deck read, save and round-trip export holds ("PPTD 项目锁不可用" once poisoned).
oxv::Mutex<>& deck_lock();

oxv::Result<PptdDeck> read_slides_deck(const std::filesystem::path& entry);

// The batch validated as a whole, then carried out change by change; returns the PptdSaveResult. Every
// write and removal acts in the target's folder opened below the project folder, which is opened below
// `workspace` when one is given (a link met on the way is refused naming the path, as that change's
// failure).
oxv::Result<oxv::Json> apply_changes(const std::filesystem::path& base, const std::vector<PptdChange>& changes,
                                     const WorkspaceHold& workspace = {});
// apply_changes under the lock, without a revision check.
oxv::Result<oxv::Json> save_slides_deck(const std::filesystem::path& base, const std::vector<PptdChange>& changes,
                                        const WorkspaceHold& workspace = {});
// Applies the batch only when `expected_revision` is current and every target is one the project lists
// or the batch's new main file adds; the result carries the revision a fresh read would give.
oxv::Result<oxv::Json> save_slides_deck_if_current(const std::filesystem::path& base,
                                                   const std::filesystem::path& entry,
                                                   const std::string& expected_revision,
                                                   const std::vector<PptdChange>& changes,
                                                   const WorkspaceHold& workspace = {});

}  // namespace pptd
