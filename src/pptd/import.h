// The import of one PowerPoint file as a new PPTD project: checks before anything is created, a hidden
// staging folder beside the target, the walk, the binding of the source for the source-preserving
// export, the project check, and publication by one rename that never replaces anything. Every attempt
// that created its staging folder leaves "import-report.json" saying what happened.
//
// The folders the import names are reached through descriptors: the output's parent is opened once (below
// the workspace held open, for the agent's tool, so a link on the way is refused), the staging folder is
// made and held below it, and the project goes in through that descriptor. The walk, the binding and the
// check themselves run in a private folder of the program's that no command reaches; what they made is
// copied into the staging folder, and the staging folder is published by a rename relative to the parent.
//
// A cancelled import publishes nothing and removes its staging folder; an import past its time budget
// fails like any other conversion failure, its report saying so. A failure report whose loss list would
// not fit one generated document keeps the first losses that fit; "loss_count" counts them all.
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "pptd/workspace_hold.h"

namespace pptd::convert {

inline constexpr std::string_view kImportTimeBudgetSetting = "OXVANTIS_PPTD_IMPORT_TIMEOUT_SECS";

struct ImportOptions {
  // Asked between slides, between elements and before each chart; true ends the import with
  // "Conversion cancelled". May be empty.
  std::function<bool()> cancelled;
  // The time the whole import may take; the setting's value when not given.
  std::optional<std::chrono::seconds> time_budget;
  // The workspace the output must lie below. When given, the output's parent is opened below it with no
  // link followed (instead of by its canonical path), and a link met on the way is refused naming the
  // path.
  pptd::WorkspaceHold workspace;
};

// The import's time budget in seconds: the setting, 120 by default, 1 to 3600.
uint64_t import_time_budget_secs();

oxv::Result<oxv::Json> convert_project(const std::filesystem::path& source, const std::filesystem::path& output,
                                       const ImportOptions& options = {});

}  // namespace pptd::convert
