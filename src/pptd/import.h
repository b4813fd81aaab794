// The import of one PowerPoint file as a new PPTD project: checks before anything is created, a hidden
// staging folder beside the target, the walk, the binding of the source for the source-preserving
// export, the project check, and publication by one rename that never replaces anything. Every attempt
// that created its staging folder leaves "import-report.json" saying what happened.
#pragma once
#include <filesystem>

#include "common/json.h"
#include "common/result.h"

namespace pptd::convert {

oxv::Result<oxv::Json> convert_project(const std::filesystem::path& source, const std::filesystem::path& output);

}  // namespace pptd::convert
