// The run directory of one deck review, made below the workspace without following links: a
// workspace whose ".oxvantis" (or any folder further down) is a link to elsewhere cannot make the
// review write its evidence outside the workspace.
#pragma once
#include <filesystem>
#include <string_view>

#include "common/beneath.h"
#include "common/json.h"
#include "common/result.h"

namespace agent::tools::inspect_deck {

inline constexpr std::string_view kRunDirectoryEscapes = "证据目录越出当前工作区";

// Makes (or opens) each folder of `relative` below `root` in turn, never following a link. A link on
// the way, or a component that would leave `root` (".." or absolute), fails with
// "证据目录越出当前工作区"; a file in the way or another system error fails with the path and the
// system's message. Returns root / relative.
oxv::Result<std::filesystem::path> make_directories_below(const std::filesystem::path& root,
                                                          const std::filesystem::path& relative);

// A review's run directory, held open: every file of the run's evidence is written, and every page
// image it vouches for read back, through `dir`, so a folder swapped for a link after it was made
// cannot carry the evidence elsewhere. `path` names it under the canonical workspace, for the records
// and messages only; `workspace` is that canonical workspace.
struct RunDirectory {
  oxv::fs::BeneathDir dir;
  std::filesystem::path path;
  std::filesystem::path workspace;
};

// The next run directory of this process for the deck (evidence::next_run_directory), made below the
// canonical workspace held open, no link followed. A link on the way, or a folder swapped in while it
// is made, fails with "证据目录越出当前工作区：" and the workspace's refusal text
// (path_guard::beneath_refusal_text); a file in the way or another system error with the path and the
// system's message.
oxv::Result<RunDirectory> create_run_directory(const std::filesystem::path& workspace, std::string_view deck_sha256);

// The review's outcome when the run directory cannot be made: "inspection_failed",
// "visual_evidence_failed" and the message.
oxv::Json run_directory_failure(std::string_view message);

}  // namespace agent::tools::inspect_deck
