// The run directory of one deck review, made below the workspace without following links: a
// workspace whose ".oxvantis" (or any folder further down) is a link to elsewhere cannot make the
// review write its evidence outside the workspace.
#pragma once
#include <filesystem>
#include <string_view>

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

// The next run directory of this process for the deck (evidence::next_run_directory), made below the
// canonical workspace with make_directories_below. Returns its path under the canonical workspace.
oxv::Result<std::filesystem::path> create_run_directory(const std::filesystem::path& workspace,
                                                        std::string_view deck_sha256);

// The review's outcome when the run directory cannot be made: "inspection_failed",
// "visual_evidence_failed" and the message.
oxv::Json run_directory_failure(std::string_view message);

}  // namespace agent::tools::inspect_deck
